/*
 * Carries a command line from its parse result to an exit status, and holds helpers that the
 * subcommands share. A callback stores its command with choose(); run() then builds the platform
 * with the stored access, calls the command and maps exceptions to statuses. Parse errors go
 * through parse_failed instead, and both ways meet in usage_failed for the message. The validators
 * follow CLI11's convention: an empty string accepts the value, any other text is the refusal.
 */
#include "tools/ha-health/command_context.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <vector>

#include "tools/ha-health/http/http_settings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/store/backends.h"
#include "utilities/util/util.h"

namespace tools::ha_health {

namespace {

// The subcommands named on the command line, outermost first.
std::vector<const CLI::App*> parsed_chain(const CLI::App& root) {
  // Starts with the root, so the chain is never empty and callers may take back() unchecked.
  // Called without a filter, get_subcommands gives the subcommands that were parsed, not those
  // defined.
  std::vector<const CLI::App*> chain{&root};
  for (;;) {
    const auto subcommands = chain.back()->get_subcommands();
    if (subcommands.empty()) return chain;
    chain.push_back(subcommands.back());
  }
}

}  // namespace

int CommandContext::usage_failed(const CLI::App& root, const std::string& message) const {
  std::string command;
  for (const CLI::App* app : parsed_chain(root))
    command += (command.empty() ? "" : " ") + app->get_name();
  // Flushed first so that earlier output stays ahead of the error when both streams go to the same
  // place.
  std::cout.flush();
  std::cerr << "ha-health: " << message << "\nRun '" << command
            << " --help' for more information.\n";
  return usage_status;
}

int CommandContext::parse_failed(const CLI::App& root, const CLI::ParseError& error) const {
  // CLI11 reports a help request as a ParseError too, with the exit code of success.
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    // --help and --help-all print the help and succeed.
    return root.exit(error) == 0 ? EXIT_STATUS_SUCCESS : EXIT_STATUS_USAGE;
  }
  std::string message = error.what();
  // A missing option also raises RequiredError, so the deepest command decides: "cluster" demands
  // a subcommand and gets the list of names, while "cluster set-passive" without NODE demands none
  // and keeps CLI11's own text.
  const CLI::App& deepest = *parsed_chain(root).back();
  // CLI11 says only that a subcommand is required, also when the word given
  // is not one: name the word, the nearest command and the commands there are.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      deepest.get_require_subcommand_min() > 0) {
    std::vector<std::string> names;
    // The filter that accepts everything yields the defined subcommands; without it the list would
    // hold the parsed ones.
    for (const CLI::App* sub : deepest.get_subcommands([](const CLI::App*) { return true; }))
      names.push_back(sub->get_name());
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
    std::vector<std::string> words = deepest.remaining();
    // The unknown word may be kept at another level than the deepest one, so the whole tree is
    // searched next.
    if (words.empty()) words = root.remaining(true);
    if (words.empty()) {
      message = "a command is required: " + listed;
    } else {
      const std::string nearest = utilities::util::nearest_name(words.front(), names);
      message = "unknown command '" + words.front() + "'" +
                (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") +
                "; commands: " + listed;
    }
  }
  return usage_failed(root, message);
}

int CommandContext::run(const CLI::App& root) const {
  if (!run_) return usage_failed(root, "no command given");
  // The platform is built inside the try, so a bad configuration is handled like a failing
  // command. The first matching handler wins, so the general one has to stay last.
  try {
    // --verbose wins over --log-level when both are given.
    const std::string log_level = global.verbose ? "debug" : global.log_level;
    Platform platform(utilities::ha::platform::locate_config(global.config_path), log_level,
                      access_);
    const int status = run_(platform);
    std::cout.flush();
    return status;
  } catch (const UsageError& error) {
    return usage_failed(root, error.what());
  } catch (const utilities::config::InvalidConfiguration& error) {
    // A refused configuration is the operator's to mend, like a bad option;
    // its text names the file and the key, and no command line help would
    // add to it.
    std::cout.flush();
    std::cerr << "ha-health: " << error.what() << '\n';
    return usage_status;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "ha-health: " << error.what() << '\n';
    return failure_status;
  }
}

CLI::Validator whole_number_in(const std::string& unit, unsigned long long minimum,
                               unsigned long long maximum) {
  const std::string range = std::to_string(minimum) + " to " + std::to_string(maximum);
  return CLI::Validator(
      [unit, minimum, maximum, range](std::string& text) -> std::string {
        // Checked before the conversion because std::stoull accepts leading blanks and signs, and
        // would turn "-1" into a huge number.
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        if (!digits) return "'" + text + "' is not a whole number of " + unit;
        std::string outside = "'" + text + "' is outside " + range + " " + unit;
        try {
          // Too many digits for the type raise out_of_range, which gets the same refusal as a
          // value beyond the limits: for 1 to 60, both "61" and a 30-digit number are outside.
          const unsigned long long value = std::stoull(text);
          if (value < minimum || value > maximum) return outside;
        } catch (const std::out_of_range&) {
          return outside;
        }
        return {};
      },
      "");
}

CLI::Validator one_of(const std::vector<std::string>& words) {
  std::string listed;
  for (const std::string& word : words) listed += (listed.empty() ? "" : ", ") + word;
  return CLI::Validator(
      [words, listed](std::string& text) -> std::string {
        // The comparison is exact, so "On" does not pass for "on".
        if (std::find(words.begin(), words.end(), text) != words.end()) return {};
        return "'" + text + "' is not one of " + listed;
      },
      "");
}

CLI::Validator listen_address() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          // The parsed address is dropped; what counts here is whether parsing throws.
          http::parse_listen_address(text);
        } catch (const utilities::ha::ValueError& error) {
          return error.what();
        }
        return {};
      },
      "");
}

std::string store_in_use(const utilities::config::NodeConfig& config) {
  if (!config.uses_postgres()) {
    return "the embedded SQLite store " + utilities::ha::store::embedded_store_file(config);
  }
  // Read leniently and resolved, so the message shows the target with its defaults filled in.
  const auto target = utilities::ha::store::postgres_target(
      utilities::ha::get_lenient(config.sections(), utilities::ha::consts::POSTGRES_SECTION));
  return "the PostgreSQL store at " + target.host + ":" + std::to_string(target.port) + "/" +
         target.dbname;
}

void print_document(const Document& doc) {
  std::cout << utilities::ha::dumps_indented(doc) << '\n';
}

void note_standby_copy(Platform& platform) {
  const auto fallback = platform.database().standby_fallback();
  if (!fallback) return;
  std::string as_of;
  // The command's output is already printed, so a failed query for the replay time becomes part of
  // the note instead of failing the run.
  try {
    const auto replayed = utilities::ha::store::last_replay_time(platform.database());
    as_of = replayed ? platform.module().convert_epoch_time_to_current_timezone(*replayed)
                     : "none replayed yet";
  } catch (const std::exception& error) {
    as_of = std::string("unknown: ") + error.what();
  }
  std::cerr << "ha-health: the primary's database at " << fallback->configured
            << " is unreachable from this node; this is the copy of its standby at "
            << fallback->standby << " as of its last replayed transaction (" << as_of << ")\n";
}

void bootstrap_embedded_cluster(Platform& platform) {
  if (platform.node_config().uses_postgres()) return;
  try {
    // Tested before the bootstrap, which would have to write to the store.
    if (platform.database().read_only()) return;
  } catch (const utilities::ha::DBAPIError&) {
    // A store that cannot be opened (a folder this user may not read) is
    // the command's own to report, on its own path: its first read meets
    // the same error.
    return;
  }
  // True when this call registered the node, so later commands on the same store do not log the
  // line again.
  if (platform.cluster().bootstrap_if_empty()) {
    platform.logger("ha-health")
        .info("registered this node (" + platform.node_config().node_id() +
              ") as the primary of a one-node cluster in the embedded store");
  }
}

}  // namespace tools::ha_health
