/*
 * Reads a view of the cluster, renders it as a table, a plugin line or JSON, and turns its verdict
 * into the exit status. The setup function collects options as texts and its callback validates
 * them before handing a runner to the command context. The runner loops over frames: read the
 * view, narrow it to the chosen nodes, judge it by the given bounds, render, write, then wait.
 * Without a watch the loop ends after one frame. A failed read still yields a frame, with an
 * UNKNOWN verdict, and during a watch the time of the last good read is kept to say how old the
 * knowledge is.
 */
#include "tools/ha-health/status_command.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/ha-health/bound_arguments.h"
#include "tools/ha-health/incidents_command.h"
#include "tools/ha-health/node_argument.h"
#include "tools/ha-health/periodic_job.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/check_bounds.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/platform/cluster_view_reading.h"

namespace tools::ha_health {

namespace health = utilities::ha::health;

namespace {

constexpr unsigned MAX_WATCH_SECONDS = 3600;
// Exit statuses are the severity values themselves, so the enum's numbering is part of the
// command's interface.
constexpr int STATUS_UNKNOWN = static_cast<int>(health::Severity::unknown);

// One frame's view: the view now, or the UNKNOWN view when the cluster
// cannot be read (`read` false). One snapshot of the store per view: each
// question is read once.
struct FrameView {
  health::ClusterView view;
  bool read = false;
};

FrameView current_view(Platform& platform, const StatusOptions& options) {
  // Taken before the read, and used only to date the UNKNOWN view when that read fails.
  const auto now = static_cast<std::int64_t>(platform.siblings().clock->time());
  FrameView frame;
  try {
    // Every frame tries the primary's database again; when it still does
    // not answer, the view is read from this node's standby and says so.
    frame.view = utilities::ha::platform::read_cluster_view(platform.module(), platform.database());
  } catch (const utilities::ha::DBAPIError& error) {
    frame.view = health::unknown_cluster_view(
        std::string("the cluster store cannot be read: ") + error.what(), now);
    // Returns before node selection and bounds: the UNKNOWN view is passed on as it is, with
    // `read` still false.
    return frame;
  } catch (const std::exception& error) {
    frame.view = health::unknown_cluster_view(
        std::string("the cluster view cannot be computed: ") + error.what(), now);
    return frame;
  }
  frame.read = true;
  // Names are resolved against the nodes of this very frame, so during a watch a node that is no
  // longer registered is noticed at the next frame. This happens outside the try above, so a bad
  // argument reaches the caller as an error instead of becoming an UNKNOWN view.
  if (!options.nodes.empty()) {
    Document registered = Document::array();
    for (const auto& node : frame.view.nodes) {
      registered.push_back({{"nodeId", node.node_id}, {"nodeName", node.node_name}});
    }
    std::vector<std::string> ids;
    for (const auto& given : options.nodes) ids.push_back(resolve_node_argument(registered, given));
    frame.view = health::select_nodes(frame.view, ids);
  }
  // Applied after the selection, so that the bounds judge only the nodes that remain.
  frame.view = health::apply_check_bounds(std::move(frame.view), options.bounds);
  return frame;
}

// The last view a watch could read: when (this node's clock) and since when
// (steady), for the frames that cannot be refreshed.
struct LastRead {
  // The wall-clock time is for printing; ages are computed from the steady time, which a clock
  // adjustment does not move.
  std::int64_t generated_at = 0;
  std::chrono::steady_clock::time_point at;
};

// The age of what a frame judges (seconds; nullopt: nothing read) and
// whether it could not be refreshed.
struct FrameAge {
  std::optional<double> seconds;
  bool stale = true;
};

// A ledger that cannot be read costs the frame its incidents, and is said on
// standard error.
void say_ledger_problem(const std::string& problem) {
  if (!problem.empty()) std::cerr << "ha-health: " << problem << '\n';
}

// Renders one frame in the chosen form. JSON wins over the plugin line, which wins over the table,
// although the command line already refuses the first two together. Age and staleness appear only
// in the JSON form.
std::string frame(Platform& platform, const health::ClusterView& view, const FrameAge& age,
                  const StatusOptions& options, bool colour, bool watching) {
  std::string ledger_problem;
  if (options.json) {
    Document snapshot = utilities::ha::map_with_room(2);
    // Rounded to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235. Without any
    // successful read the member holds an empty document rather than a number.
    snapshot[health::SNAPSHOT_AGE_MEMBER] =
        age.seconds ? Document(std::round(*age.seconds * 1000.0) / 1000.0) : Document();
    snapshot[health::SNAPSHOT_STALE_MEMBER] = age.stale;
    // Watched, one compact document per line; once, indented.
    std::string text = platform.module().status_text(view, snapshot, !watching, &ledger_problem);
    say_ledger_problem(ledger_problem);
    text += '\n';
    return text;
  }
  if (options.nagios) return health::render_plugin_line(view, options.bounds) + "\n";
  std::string table = platform.module().status_table(view, {colour}, &ledger_problem);
  say_ledger_problem(ledger_problem);
  return table;
}

// False once standard output is closed (a pager quit, a pipe's reader gone).
bool write_out(const std::string& text) {
  std::cout << text << std::flush;
  // The flush makes a failed write show in the stream state now, not at some later frame.
  return static_cast<bool>(std::cout);
}

}  // namespace

bool use_colour(ColourMode mode, bool stdout_is_terminal) {
  switch (mode) {
    case ColourMode::always:
      return true;
    case ColourMode::never:
      return false;
    case ColourMode::automatic:
      break;
  }
  // The terminal test applies to automatic mode alone; `always` has returned by now and paints
  // even into a pipe.
  if (!stdout_is_terminal) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not turn colour off; only the exact value "dumb" does.
  return !(term != nullptr && std::string(term) == "dumb");
}

void setup_status_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<StatusOptions>();
  CLI::App* status = app.add_subcommand(
      "status",
      "One row per registered node and one verdict for the cluster; exits 0 OK, 1 WARNING, "
      "2 CRITICAL, 3 UNKNOWN");
  // From here on the statuses are the plugin's: a bad command line or
  // configuration is UNKNOWN.
  status->preparse_callback([&context](std::size_t) {
    // Set before the subcommand's own arguments are parsed, so that an error in those arguments
    // already exits with 3 and a monitoring system does not take it for a WARNING or CRITICAL.
    context.usage_status = STATUS_UNKNOWN;
    context.failure_status = STATUS_UNKNOWN;
  });
  status->add_option("NODE", options->nodes, "Only these nodes (ids or names)");
  auto* nagios = status->add_flag("--nagios", options->nagios,
                                  "The monitoring-plugin line alone, with performance data");
  auto* json =
      status->add_flag("--json", options->json, "The view as one JSON document (schema 1)");
  nagios->excludes(json);
  // Kept as text because the number is optional: a bare --watch leaves it empty and the default of
  // 2 stands.
  auto watch_seconds = std::make_shared<std::string>();
  status->add_option("--watch", *watch_seconds, "Redraw every SECONDS (default 2) until Ctrl-C")
      ->expected(0, 1)
      ->type_name("[SECONDS]");
  // The bounds, as texts until the callback reads them.
  auto bound_texts = std::make_shared<std::array<std::string, 4>>();
  // The order carries meaning: the callback reads indexes 0 and 1 as lag bounds and 2 and 3 as age
  // bounds, with the warning first in each pair. The texts in the array above use the same
  // indexes.
  static constexpr std::array<const char*, 4> bound_options = {"--warning-lag", "--critical-lag",
                                                               "--warning-age", "--critical-age"};
  status
      ->add_option(bound_options[0], (*bound_texts)[0],
                   "WARNING when a secondary's replication lag is over SIZE (bytes: 1048576, "
                   "16MB, 1GB) or TIME (30s, 2min); default the view's lag bound")
      ->type_name("SIZE|TIME");
  status
      ->add_option(bound_options[1], (*bound_texts)[1],
                   "CRITICAL when a secondary's replication lag is over SIZE or TIME")
      ->type_name("SIZE|TIME");
  status
      ->add_option(bound_options[2], (*bound_texts)[2],
                   "WARNING when a node's record is older than SECONDS (90, 90s, 5min)")
      ->type_name("SECONDS");
  status
      ->add_option(bound_options[3], (*bound_texts)[3],
                   "CRITICAL when a node's record is older than SECONDS (a missed heartbeat is "
                   "CRITICAL whatever this says)")
      ->type_name("SECONDS");
  auto colour = std::make_shared<std::string>("auto");
  status
      ->add_option("--color,--colour", *colour,
                   "Colour of the status column and the verdict: auto (on a terminal, unless "
                   "NO_COLOR is set), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  status->callback([&context, options, status, watch_seconds, colour, bound_texts] {
    for (std::size_t i = 0; i < bound_options.size(); ++i) {
      const char* name = bound_options[i];
      const std::string& text = (*bound_texts)[i];
      // An option that was not given leaves its bound unset, which keeps the view's own judgement.
      if (status->count(name) == 0) continue;
      // Lag takes a size or a time, age takes a time alone, hence the two parsers. For example
      // --critical-lag 16MB is index 1 and lands in critical_lag, while --warning-age 5min is
      // index 2 and lands in warning_age_in_sec.
      if (i < 2) {
        const auto bound = parse_lag_bound(text);
        if (!bound) {
          throw CLI::ValidationError(name,
                                     "a byte count (1048576, 16MB, 1GB) or a time (30s, "
                                     "2min) as an upper bound, not '" +
                                         text + "'");
        }
        (i == 0 ? options->bounds.warning_lag : options->bounds.critical_lag) = *bound;
      } else {
        const auto bound = parse_age_bound(text);
        if (!bound) {
          throw CLI::ValidationError(
              name, "whole seconds (90, 90s, 5min, 1h) as an upper bound, not '" + text + "'");
        }
        (i == 2 ? options->bounds.warning_age_in_sec : options->bounds.critical_age_in_sec) =
            *bound;
      }
    }
    options->colour = *colour == "always"  ? ColourMode::always
                      : *colour == "never" ? ColourMode::never
                                           : ColourMode::automatic;
    // Counted rather than read from the text, since a bare --watch has no text to look at.
    options->watch = status->count("--watch") > 0;
    if (options->watch && !watch_seconds->empty()) {
      unsigned seconds = 0;
      // 1 and 3600 are accepted; 0, 3601 and text that is not a number are refused.
      if (!CLI::detail::lexical_cast(*watch_seconds, seconds) || seconds < 1 ||
          seconds > MAX_WATCH_SECONDS) {
        throw CLI::ValidationError("--watch", "SECONDS must be a whole number from 1 to " +
                                                  std::to_string(MAX_WATCH_SECONDS) + ", not '" +
                                                  *watch_seconds + "'");
      }
      options->watch_seconds = seconds;
    }
    // Reached only when every value above was accepted, since each refusal throws. The command
    // asks for read-only access to the store.
    context.choose([options](Platform& platform) { return run_status_command(platform, *options); },
                   utilities::ha::store::Access::read_only);
  });
}

int run_status_command(Platform& platform, const StatusOptions& options) {
  bootstrap_embedded_cluster(platform);
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const bool colour = use_colour(options.colour, terminal);
  // Redrawn in place on a terminal; elsewhere frame after frame.
  const bool redraw = options.watch && terminal && !options.json && !options.nagios;
  // Table frames sent to a file or pipe get a blank line between them. JSON and plugin output get
  // neither this nor the screen codes, so a reader can take them line by line.
  const bool separate = options.watch && !terminal && !options.json && !options.nagios;

  // Stays null without --watch; the loop condition and the break after the first frame both depend
  // on that.
  std::unique_ptr<StopSignals> stop;
  // With SIGPIPE ignored, writing to a closed pipe fails instead of killing the process, so
  // write_out returns false and the loop can end normally.
  if (options.watch) {
    // A reader that goes away ends the watch like Ctrl-C does: quietly.
    std::signal(SIGPIPE, SIG_IGN);
    stop = std::make_unique<StopSignals>();
  }
  // The exit status if a stop arrives before the first frame has been judged.
  int status = STATUS_UNKNOWN;
  std::optional<LastRead> last_read;
  for (bool first = true; !(stop && stop->requested()); first = false) {
    // Taken before the read and used for the next deadline as well, so reading counts towards the
    // interval: with 2 seconds and a read of 0.5, the wait is about 1.5.
    const auto started = std::chrono::steady_clock::now();
    FrameView current;
    try {
      current = current_view(platform, options);
    } catch (const NodeArgumentError& error) {
      // A node argument that cannot be resolved ends even a running watch, since repeating the
      // frame would not mend the argument.
      std::cerr << "ha-health: " << error.what() << '\n';
      return STATUS_UNKNOWN;
    }
    health::ClusterView& view = current.view;
    FrameAge age;
    if (current.read) {
      // Replaced only by a successful read, so a run of failures keeps pointing at the last good
      // one. Its start time is used, which makes the age include the time spent reading.
      last_read = LastRead{view.generated_at, started};
      age = {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
             false};
    } else if (last_read) {
      // A watch that read the cluster before: UNKNOWN, and since when.
      const double since =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - last_read->at).count();
      // If the last good read began 10 seconds ago, the age is 10 and stale. When nothing was ever
      // read, neither branch runs and the age keeps its defaults: no seconds, stale.
      age = {since, true};
      // The reason for the current failure is kept after the colon.
      view.summary =
          "no view of the cluster since " +
          platform.module().convert_epoch_time_to_current_timezone(last_read->generated_at) + " (" +
          health::human_duration(static_cast<std::int64_t>(since)) + "): " + view.summary;
    }
    // Set before the write, so a frame whose output fails still decides the exit status.
    status = static_cast<int>(view.verdict);
    std::string text = frame(platform, view, age, options, colour, options.watch);
    if (redraw) text = "\x1b[H\x1b[2J" + text;  // home and clear, then the frame
    if (separate && !first) text = "\n" + text;
    if (!write_out(text)) break;
    // Said for a single run only; a watch would repeat it with every frame.
    if (!options.watch) note_standby_copy(platform);
    if (!stop) break;
    // True means a stop was requested during the wait; otherwise the deadline has passed and the
    // next frame begins.
    if (stop->wait_until(started + std::chrono::seconds(options.watch_seconds))) break;
  }
  // After a watch this is the verdict of the last frame judged, not the worst one seen.
  return status;
}

}  // namespace tools::ha_health
