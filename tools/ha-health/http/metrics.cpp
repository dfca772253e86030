/*
 * Renders Prometheus text from figures that other code has computed. JobMetrics gathers cycle
 * results under a mutex and writes them out on request; the render functions build an Exposition,
 * put each family's header ahead of its samples and return the text. Unknown numbers mostly travel
 * as empty optionals and become NaN at the last step, so a series stays present when its value is
 * missing. The cluster rendering builds one label set per node and shares it, by index, with the
 * replication figures.
 */
#include "tools/ha-health/http/metrics.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/cluster_view_render.h"

namespace tools::ha_health::http {

namespace health = utilities::ha::health;
using utilities::ha::Document;

namespace {

constexpr const char* PREFIX = "ha_health_";
// Stands for an unknown value. Writing 0 instead would look like a real measurement, for example
// no lag or an idle processor.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::string metric(const char* name) { return std::string(PREFIX) + name; }

// NaN, +Inf and -Inf are spelled as Prometheus writes them. The same function formats samples and
// the le labels of the histogram, so a change here would rename bucket series.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 go through an integer, so 1048576 is written out in full and not with
  // an exponent. The limit keeps the cast well inside the range of int64 and below 2^53, where a
  // double still holds each whole number exactly. Other values, such as 0.25, use fmt's shortest
  // form that reads back the same.
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<std::int64_t>(value));
  return fmt::format("{}", value);
}

// Stored records are loosely typed, so a value that is not a number, or a doc that is not an
// object, yields nullopt instead of an exception. The object test comes before the lookup for that
// reason.
std::optional<double> number_in(const Document& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const Document value = utilities::ha::get_lenient(doc, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A node's figures carry its id alone: the same series whatever its name
// and role.
Exposition::Labels node_labels(const health::NodeView& node) { return {{"node_id", node.node_id}}; }

// What changes about a node, on its info series.
Exposition::Labels info_labels(const health::NodeView& node) {
  return {{"node_id", node.node_id},
          {"node_name", node.node_name},
          {"role", node.primary ? "primary" : "secondary"}};
}

double optional_or_nan(const std::optional<double>& value) { return value ? *value : NaN; }

}  // namespace

std::string prometheus_label_value(std::string_view text) {
  // Control characters and bytes that are not UTF-8 are written out as the
  // status table writes them ("\x1b"), so the exposition stays valid UTF-8
  // on one line; then the exposition's own escapes.
  const std::string shown = health::escape_control_characters(text);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    // Runs after the control characters were written out, so the backslash of such an escape is
    // doubled as well: an ESC byte becomes \x1b and then \\x1b, which a reader of the exposition
    // decodes back to the visible text \x1b. In the opposite order the new backslashes would go
    // out unescaped.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The help text is appended as it is, so it must be a single line without backslashes. Call this
// once per name in an exposition, before the first sample of that name.
void Exposition::family(const std::string& name, const char* type, const std::string& help) {
  text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Writes one line, such as ha_health_node_load1{node_id="a"} 0.5, and leaves out the braces when
// there are no labels. Values are escaped here, so callers pass them raw; label names are not
// escaped and must already be valid.
void Exposition::sample(const std::string& name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [label, label_value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += label + "=\"" + prometheus_label_value(label_value) + "\"";
    }
    text_ += '}';
  }
  text_ += ' ' + number_text(value) + '\n';
}

// An empty optional compares unequal to each of the constants, so a node without a colour falls
// through to nullopt with no separate test.
std::optional<int> colour_number(const std::optional<std::string>& colour) {
  if (colour == utilities::ha::consts::NODE_HEALTH_GREEN) return 0;
  if (colour == utilities::ha::consts::NODE_HEALTH_YELLOW) return 1;
  if (colour == utilities::ha::consts::NODE_HEALTH_RED) return 2;
  return std::nullopt;
}

// The whole update happens under one lock, so a concurrent render sees a cycle either fully
// counted or not at all.
void JobMetrics::record(const health::CycleResult& result) {
  std::lock_guard lock(mutex_);
  const double seconds = std::chrono::duration<double>(result.duration).count();
  switch (result.kind()) {
    case health::CycleKind::succeeded:
      ++succeeded_;
      // Only a succeeded cycle moves this time. A degraded or failed one moves just
      // last_started_at_, so the gap between the two gauges shows how long cycles have gone
      // without a success.
      last_success_at_ = result.started_at;
      break;
    case health::CycleKind::degraded:
      ++degraded_;
      break;
    case health::CycleKind::failed:
      ++failed_;
      break;
  }
  last_started_at_ = result.started_at;
  // Buckets are cumulative, as the histogram type demands: a cycle of 0.3 s adds one to each bound
  // from 0.5 up to 120, eight in all. One of 200 s fits no bound and shows only in
  // duration_count_. Because the counts are stored this way, render must not add them up again.
  for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
    if (seconds <= DURATION_BUCKETS[i]) ++bucket_counts_[i];
  }
  ++duration_count_;
  duration_sum_ += seconds;
  for (const auto& delivery : result.notifications) {
    // The key is the status name, which render uses both for the lookup and as the outcome label.
    // The first delivery of a status creates its entry at zero before the increment.
    ++notifications_[health::delivery_status_name(delivery.status)];
  }
}

// Holds the lock until the last sample is written, so the buckets, the sum and the count describe
// the same set of cycles. The mutex is not recursive: nothing called from here may call record or
// render on the same object.
void JobMetrics::render(Exposition& out) const {
  std::lock_guard lock(mutex_);
  const std::string cycles = metric("monitor_cycles_total");
  out.family(cycles, "counter", "Monitor cycles run by this job, by outcome.");
  out.sample(cycles, {{"outcome", "success"}}, static_cast<double>(succeeded_));
  out.sample(cycles, {{"outcome", "degraded"}}, static_cast<double>(degraded_));
  out.sample(cycles, {{"outcome", "failure"}}, static_cast<double>(failed_));

  const std::string duration = metric("monitor_cycle_duration_seconds");
  out.family(duration, "histogram", "Wall time of one monitor cycle.");
  for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
    out.sample(duration + "_bucket", {{"le", number_text(DURATION_BUCKETS[i])}},
               static_cast<double>(bucket_counts_[i]));
  }
  // The +Inf bucket has no counter of its own. It equals the number of observations, which
  // includes the cycles longer than the last bound.
  out.sample(duration + "_bucket", {{"le", "+Inf"}}, static_cast<double>(duration_count_));
  out.sample(duration + "_sum", duration_sum_);
  out.sample(duration + "_count", static_cast<double>(duration_count_));

  const std::string notifications = metric("monitor_notifications_total");
  out.family(notifications, "counter",
             "Notifications handed to the mail connector by this job, by outcome of the delivery.");
  // Walks a fixed list and not the map, so an outcome that has not occurred yet is still exported
  // as 0 and a rate over it works from the first event. A status left out of this list would be
  // counted by record but not written.
  for (const auto status :
       {health::DeliveryStatus::handed_over, health::DeliveryStatus::command_failed,
        health::DeliveryStatus::no_recipient, health::DeliveryStatus::switched_off}) {
    const char* name = health::delivery_status_name(status);
    const auto it = notifications_.find(name);
    out.sample(notifications, {{"outcome", name}},
               static_cast<double>(it == notifications_.end() ? 0 : it->second));
  }

  const std::string last = metric("monitor_last_cycle_timestamp_seconds");
  out.family(last, "gauge", "Start of the last monitor cycle, seconds since the epoch.");
  // NaN until the first cycle has been recorded; a 0 would read as a cycle at the epoch.
  out.sample(last, optional_or_nan(last_started_at_));
  const std::string last_success = metric("monitor_last_success_timestamp_seconds");
  out.family(last_success, "gauge",
             "Start of the last monitor cycle that succeeded, seconds since the epoch.");
  out.sample(last_success, optional_or_nan(last_success_at_));
}

std::string render_node_metrics(const NodeFigures& figures, const JobMetrics* job) {
  Exposition out;
  const std::string build = metric("build_info");
  out.family(build, "gauge",
             "Always 1; the version of ha-health and the git revision it was built from.");
  out.sample(build, {{"version", figures.build.version}, {"revision", figures.build.revision}}, 1);

  // Written whether or not this node's own view is present, so a scrape can still tell an
  // unreadable store from a node without figures.
  render_snapshot_metrics(out, figures.store_readable, figures.snapshot_age_seconds,
                          figures.snapshot_stale);

  // Without a self view the node families are left out entirely, headers included, while the
  // build, snapshot and job figures still go out. Inside the block a missing value gives NaN
  // instead.
  if (figures.self) {
    const health::NodeView& self = *figures.self;
    const std::string info = metric("node_info");
    out.family(info, "gauge", "Always 1; this node's id, name and role in the cluster.");
    out.sample(info, info_labels(self), 1);
    const auto labels = node_labels(self);
    const std::string status = metric("node_status");
    out.family(status, "gauge",
               "This node's stored status colour: 0 green, 1 yellow, 2 red, NaN without a record.");
    const auto colour = colour_number(self.colour);
    out.sample(status, labels, colour ? *colour : NaN);
    const std::string record_age = metric("node_record_age_seconds");
    out.family(record_age, "gauge", "Age of this node's stored health record.");
    out.sample(record_age, labels, self.age_in_sec ? static_cast<double>(*self.age_in_sec) : NaN);

    // Stands in when there is no stored record. Not being an object, it makes the lookups below
    // yield empty Documents, and the samples built from them NaN. It is static so that the
    // reference bound to it stays valid and it is built just once.
    static const Document no_record;
    const Document& record = figures.self_record ? *figures.self_record : no_record;
    const Document cpu =
        record.is_object() ? utilities::ha::get_lenient(record, "cpu") : Document();
    const Document memory =
        record.is_object() ? utilities::ha::get_lenient(record, "memory") : Document();
    // The record holds percentages and the metrics are ratios, so 37.5 becomes 0.375.
    const auto ratio = [](const std::optional<double>& pct) { return pct ? *pct / 100.0 : NaN; };
    const std::string cpu_usage = metric("node_cpu_usage_ratio");
    out.family(cpu_usage, "gauge", "Busy share of the processors at the last collection.");
    out.sample(cpu_usage, labels, ratio(number_in(cpu, "usage_pct")));
    const std::string load = metric("node_load1");
    out.family(load, "gauge", "One-minute load average at the last collection.");
    out.sample(load, labels, optional_or_nan(number_in(cpu, "load_1")));
    // Each pass writes two families from the same part of the record, for example
    // node_memory_usage_ratio and node_memory_total_bytes from ram. When the part is missing, both
    // are written as NaN.
    for (const auto& [part, name, help] :
         {std::tuple{"ram", "node_memory", "memory"}, std::tuple{"swap", "node_swap", "swap"}}) {
      const Document section =
          memory.is_object() ? utilities::ha::get_lenient(memory, part) : Document();
      const std::string used = metric((std::string(name) + "_usage_ratio").c_str());
      out.family(used, "gauge",
                 std::string("Used share of the ") + help + " at the last collection.");
      out.sample(used, labels, ratio(number_in(section, "used_pct")));
      const std::string total = metric((std::string(name) + "_total_bytes").c_str());
      out.family(total, "gauge", std::string("Size of the ") + help + ".");
      out.sample(total, labels, optional_or_nan(number_in(section, "total")));
    }
    const std::string disk = metric("node_disk_usage_ratio");
    out.family(disk, "gauge", "Used share of each file system at the last collection.");
    const std::string disk_total = metric("node_disk_total_bytes");
    const Document disks =
        record.is_object() ? utilities::ha::get_lenient(record, "disk") : Document();
    // The totals are held back because the samples of one family must stay together: the usage
    // samples go out during the loop, and the sizes follow under their own header after it.
    std::vector<std::pair<Exposition::Labels, double>> totals;
    if (disks.is_array()) {
      for (const auto& entry : disks) {
        const Document mount =
            entry.is_object() ? utilities::ha::get_lenient(entry, "mount") : Document();
        // The mount is what tells one file system's series from another's. An entry without it
        // would repeat the node's bare label set, so it is skipped.
        if (!mount.is_string()) continue;
        auto disk_labels = labels;
        // Added to a copy, since the shared labels serve each entry of the loop.
        disk_labels.emplace_back("mount", mount.get<std::string>());
        out.sample(disk, disk_labels, ratio(number_in(entry, "used_pct")));
        totals.emplace_back(disk_labels, optional_or_nan(number_in(entry, "total")));
      }
    }
    out.family(disk_total, "gauge", "Size of each file system.");
    for (const auto& [disk_labels, value] : totals) out.sample(disk_total, disk_labels, value);
  }
  // A null job means its families are absent, not zero.
  if (job != nullptr) job->render(out);
  return out.text();
}

// Appends to an exposition the caller has begun, so these three gauges can share one text with
// other families. They must not be added twice to the same one.
void render_snapshot_metrics(Exposition& out, bool store_readable,
                             std::optional<double> snapshot_age_seconds, bool snapshot_stale) {
  const std::string readable = metric("store_readable");
  out.family(readable, "gauge", "1 when the last read of the cluster store succeeded, else 0.");
  out.sample(readable, store_readable ? 1 : 0);
  const std::string age = metric("snapshot_age_seconds");
  out.family(age, "gauge", "Age of the data these answers come from; NaN before the first read.");
  out.sample(age, optional_or_nan(snapshot_age_seconds));
  const std::string stale = metric("snapshot_stale");
  out.family(stale, "gauge",
             "1 when that data is older than max_staleness or there is none: no check judges it.");
  out.sample(stale, snapshot_stale ? 1 : 0);
}

namespace {

// The server's replication figures (replication_detail.h): each secondary's
// lag per stage, in bytes and in time (NaN where the server tells none), the
// time bound, and the primary's slots.
void render_replication_metrics(Exposition& out, const health::ClusterView& view,
                                const std::vector<Exposition::Labels>& labels) {
  // labels must run parallel to view.nodes: labels[i] is read for nodes[i] without a bounds check.
  const std::string time_bound = metric("cluster_lag_threshold_seconds");
  out.family(time_bound, "gauge",
             "Replay lag in time past which a secondary is WARNING; NaN while unset.");
  out.sample(time_bound, optional_or_nan(view.lag_threshold_in_sec));
  const std::string seconds = metric("cluster_node_replication_lag_seconds");
  out.family(seconds, "gauge",
             "A secondary's lag in time at each stage (write, flush, replay) as the server "
             "measures it; read on the secondary's own standby, an upper bound of the replay "
             "lag; NaN when unknown.");
  // Every node, the primary too (NaN): a switchover changes no series.
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    const health::NodeView& node = view.nodes[i];
    for (std::size_t k = 0; k < std::size(health::TIME_STAGES); ++k) {
      // The stage is appended to a copy of the node's labels, which gives one series per node and
      // stage. The name comes from TIME_STAGES[k] and the figure from lag_seconds[k], so both must
      // keep the same order.
      auto stage = labels[i];
      stage.emplace_back("stage", health::TIME_STAGES[k]);
      out.sample(
          seconds, stage,
          node.replication_detail ? optional_or_nan(node.replication_detail->lag_seconds[k]) : NaN);
    }
  }
  const std::string bytes = metric("cluster_node_replication_stage_lag_bytes");
  out.family(bytes, "gauge",
             "A secondary's lag in bytes behind the primary's WAL position at each stage (sent, "
             "write, flush, replay) as the server reports it; NaN when unknown.");
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    const health::NodeView& node = view.nodes[i];
    for (std::size_t k = 0; k < std::size(health::LAG_STAGES); ++k) {
      auto stage = labels[i];
      stage.emplace_back("stage", health::LAG_STAGES[k]);
      // The explicit empty optional gives both arms of the choice one type. No detail for the node
      // and no figure for the stage thus end alike, as NaN.
      const auto lag = node.replication_detail ? node.replication_detail->lag_bytes[k]
                                               : std::optional<std::int64_t>();
      out.sample(bytes, stage, lag ? static_cast<double>(*lag) : NaN);
    }
  }
  const std::string over = metric("cluster_node_lag_time_over_threshold");
  out.family(over, "gauge", "1 when the secondary's replay lag in time is over its bound, else 0.");
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    out.sample(over, labels[i], view.nodes[i].lag_time_over_threshold ? 1.0 : 0.0);
  }
  const std::string retained = metric("cluster_replication_slot_retained_bytes");
  out.family(retained, "gauge",
             "WAL a replication slot of the primary holds back (current position - restart_lsn); "
             "NaN for a slot that reserves none.");
  const std::string active = metric("cluster_replication_slot_active");
  out.family(active, "gauge", "1 while a replication slot of the primary has a consumer, else 0.");
  for (const auto& slot : view.slots) {
    const Exposition::Labels slot_labels = {{"slot_name", slot.name}};
    out.sample(retained, slot_labels,
               slot.retained_bytes ? static_cast<double>(*slot.retained_bytes) : NaN);
  }
  for (const auto& slot : view.slots) {
    out.sample(active, {{"slot_name", slot.name}}, slot.active ? 1.0 : 0.0);
  }
}

}  // namespace

std::string render_cluster_metrics(const health::ClusterView* view) {
  Exposition out;
  const std::string verdict = metric("cluster_verdict");
  out.family(verdict, "gauge",
             "The cluster's verdict as this node sees it: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.");
  // The enum's numeric value is exported directly, so renumbering the verdicts would change what
  // existing alerts read. Without a view the literal 3 says UNKNOWN, in line with the help text.
  out.sample(verdict, view != nullptr ? static_cast<double>(view->verdict) : 3.0);
  // Leaves after the verdict, so even an unreadable store yields one sample to alert on, and the
  // dereferences of view below need no further test.
  if (view == nullptr) return out.text();

  const std::string nodes = metric("cluster_nodes");
  out.family(nodes, "gauge", "Registered nodes.");
  out.sample(nodes, static_cast<double>(view->nodes.size()));
  const std::string heartbeat = metric("cluster_heartbeat_limit_seconds");
  out.family(heartbeat, "gauge", "Age past which a node's record is a missed heartbeat.");
  out.sample(heartbeat, static_cast<double>(view->heartbeat_limit_in_sec));
  const std::string lag_bound = metric("cluster_lag_threshold_bytes");
  out.family(lag_bound, "gauge", "Replication lag past which a secondary is WARNING.");
  out.sample(lag_bound, static_cast<double>(view->lag_threshold_in_bytes));
  const std::string info = metric("cluster_node_info");
  out.family(info, "gauge", "Always 1; each registered node's id, name and role.");
  for (const auto& node : view->nodes) out.sample(info, info_labels(node), 1);

  // One row per family that has a single value for each node. The value is a plain function
  // pointer, so a row's lambda cannot capture anything and must work from the NodeView alone. A
  // new figure of this shape needs just a new row.
  struct Family {
    const char* name;
    const char* help;
    double (*value)(const health::NodeView&);
  };
  static const Family families[] = {
      {"cluster_node_status",
       "Stored status colour: 0 green, 1 yellow, 2 red, NaN without a record.",
       [](const health::NodeView& n) {
         const auto c = colour_number(n.colour);
         return c ? *c : NaN;
       }},
      {"cluster_node_severity", "The node's severity: 0 OK, 1 WARNING, 2 CRITICAL.",
       [](const health::NodeView& n) { return static_cast<double>(n.severity); }},
      {"cluster_node_record_age_seconds", "Age of the node's stored health record.",
       [](const health::NodeView& n) {
         return n.age_in_sec ? static_cast<double>(*n.age_in_sec) : NaN;
       }},
      {"cluster_node_heartbeat_missed", "1 when the node missed its heartbeat, else 0.",
       [](const health::NodeView& n) { return n.stale ? 1.0 : 0.0; }},
      {"cluster_node_replication_lag_bytes",
       "A secondary's replication lag as the primary's record holds it; NaN when unknown.",
       [](const health::NodeView& n) {
         // The field is a Document and may hold something other than a number; that becomes NaN,
         // since 0 would claim a secondary that has caught up.
         return n.lag_in_bytes.is_number() ? n.lag_in_bytes.get<double>() : NaN;
       }},
      {"cluster_node_lag_over_threshold",
       "1 when the secondary's replication lag is over the lag threshold, else 0.",
       [](const health::NodeView& n) { return n.lag_over_threshold ? 1.0 : 0.0; }},
      {"cluster_node_out_of_sync",
       "1 when the primary's database does not replicate to the secondary.",
       [](const health::NodeView& n) {
         // Only out_of_sync counts as 1; any other replication state gives 0, so 0 alone does not
         // prove that replication is running.
         return n.replication == health::ReplicationState::out_of_sync ? 1.0 : 0.0;
       }},
      {"cluster_node_firedrill", "1 while the secondary is in a fire drill, else 0.",
       [](const health::NodeView& n) { return n.firedrill ? 1.0 : 0.0; }},
      {"cluster_node_clock_skew_seconds",
       "How far the stamp of the node's record runs ahead of the store's write of it "
       "(negative: behind); NaN when the store keeps no write time.",
       [](const health::NodeView& n) {
         return n.clock_skew_seconds ? static_cast<double>(*n.clock_skew_seconds) : NaN;
       }},
  };
  // Built once, in the order of view->nodes, and then used by index both in the loop below and in
  // render_replication_metrics. Sorting or filtering one of the two alone would put figures on the
  // wrong node.
  std::vector<Exposition::Labels> labels;
  labels.reserve(view->nodes.size());
  for (const auto& node : view->nodes) labels.push_back(node_labels(node));
  // Families are the outer loop and nodes the inner one, which keeps the samples of a family
  // together under its header. With the nine rows above, two nodes give 18 samples.
  for (const auto& family : families) {
    const std::string name = metric(family.name);
    out.family(name, "gauge", family.help);
    for (std::size_t i = 0; i < view->nodes.size(); ++i) {
      out.sample(name, labels[i], family.value(view->nodes[i]));
    }
  }
  render_replication_metrics(out, *view, labels);
  return out.text();
}

}  // namespace tools::ha_health::http
