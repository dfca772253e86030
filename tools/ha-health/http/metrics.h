// Prometheus text exposition (format 0.0.4) of ha-health: this node's own
// figures and the periodic job's (/metrics), and the cluster as this node sees
// it (/metrics/cluster). Names share the prefix "ha_health_", carry their
// unit ("_seconds", "_bytes", "_ratio"), counters end in "_total"; labels
// name a node or an outcome, never a value.
//
// Series stay the same series across a switchover, a rename and an upgrade:
// a node's figures carry its node_id alone (and a file system its mount),
// while what changes lives in info series of value 1 that a query joins on
// node_id: ha_health_node_info{node_id,node_name,role} (this node, /metrics),
// ha_health_cluster_node_info{node_id,node_name,role} (every node,
// /metrics/cluster) and ha_health_build_info{version,revision}.
//
// Every figure is a field of what the module already computed: the cluster
// view (cluster_view.h), this node's stored record, the cycle's result.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/monitor_cycle.h"

namespace tools::ha_health::http {

inline constexpr const char* PROMETHEUS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the exposition writes it between its quotes: control
// characters and bytes that are not UTF-8 as "\xNN" (escape_control_characters),
// then backslash and double quote escaped.
std::string prometheus_label_value(std::string_view text);

// Builds one exposition: each family's HELP and TYPE once, then its samples.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // Starts a family; `type` is "gauge", "counter" or "histogram".
  void family(const std::string& name, const char* type, const std::string& help);
  void sample(const std::string& name, const Labels& labels, double value);
  void sample(const std::string& name, double value) { sample(name, {}, value); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The periodic job's figures, filled by its loop and read by the HTTP side
// (safe across threads). A cycle counts under the outcome of its kind
// (CycleResult::kind): "success", "degraded" or "failure".
class JobMetrics {
 public:
  // Upper bounds of the cycle duration buckets, in seconds.
  static constexpr std::array<double, 11> DURATION_BUCKETS = {0.05, 0.1, 0.25, 0.5, 1,  2.5,
                                                              5,    10,  30,   60,  120};

  void record(const utilities::ha::health::CycleResult& result);
  void render(Exposition& out) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t succeeded_ = 0;
  std::uint64_t degraded_ = 0;
  std::uint64_t failed_ = 0;
  std::array<std::uint64_t, DURATION_BUCKETS.size()> bucket_counts_{};
  std::uint64_t duration_count_ = 0;
  double duration_sum_ = 0;
  std::map<std::string, std::uint64_t> notifications_;  // by delivery status
  std::optional<double> last_started_at_;
  std::optional<double> last_success_at_;
};

// What ha_health_build_info says: the version ("1.0.0") and the git
// revision it was built from, apart.
struct BuildInfo {
  std::string version;
  std::string revision;
};

// What /metrics says besides the job's figures.
struct NodeFigures {
  BuildInfo build;
  // From the last read of the store; absent while it could not be read.
  std::optional<utilities::ha::health::NodeView> self;
  // This node's stored record (shared with the snapshot), or null.
  std::shared_ptr<const utilities::ha::Document> self_record;
  bool store_readable = false;
  std::optional<double> snapshot_age_seconds;
  bool snapshot_stale = true;
};

// /metrics: build info, snapshot figures, this node's info, colour, record
// age and CPU, memory, swap and disk use (from a fresh view only), then the
// job's figures when `job` is given.
std::string render_node_metrics(const NodeFigures& figures, const JobMetrics* job);

// The figures of every exposition: whether the last read of the store
// succeeded, the age of the data, and whether it is past max_staleness (or
// there is none).
void render_snapshot_metrics(Exposition& out, bool store_readable,
                             std::optional<double> snapshot_age_seconds, bool snapshot_stale);

// /metrics/cluster past the snapshot figures: the verdict, the node count,
// the heartbeat limit and the lag bound, then per node its info, colour,
// severity, record age, heartbeat missed, replication lag, lag over the
// bound, out of sync and fire drill. `view` null (the store could not be
// read): the verdict is UNKNOWN and no node is shown.
std::string render_cluster_metrics(const utilities::ha::health::ClusterView* view);

// The status colour as a number: 0 green, 1 yellow, 2 red; nullopt for no or
// another colour.
std::optional<int> colour_number(const std::optional<std::string>& colour);

}  // namespace tools::ha_health::http
