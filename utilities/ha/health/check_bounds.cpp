// The cluster view judged again by a check's own bounds.
#include "utilities/ha/health/check_bounds.h"

#include <algorithm>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

namespace {

// Besides labelling new findings, these texts select the old ones to erase, so they must equal the
// kinds the view already uses; otherwise both would stand side by side.
constexpr const char* LAG_KIND = "lag_over_threshold";
constexpr const char* AGE_KIND = "record_age";
constexpr const char* TIME_KIND = "lag_time_over_threshold";

// A bound in either unit is enough, and then both lag figures are judged again.
bool has_lag_bound(const LagBound& bound) { return bound.bytes || bound.seconds; }

// Only appends; the node's severity is worked out later in apply_check_bounds, once all judging is
// done.
void add_finding(NodeView& node, Severity severity, const char* kind, std::string text) {
  node.findings.push_back({severity, kind, node.node_id, node.node_name, std::move(text)});
}

// Drops the earlier lag finding and adds at most one, critical before warning. With bounds of 100
// and 500 bytes, a lag of 100 gives none, 300 a warning and 501 a critical finding.
void judge_lag(NodeView& node, const FigureBounds& bounds) {
  std::erase_if(node.findings, [](const Finding& f) { return f.kind == LAG_KIND; });
  node.lag_over_threshold = false;
  // An unknown lag leaves the node with no lag finding and the flag cleared, since the erasing
  // came first.
  if (!node.lag_in_bytes.is_number() || node.replication == ReplicationState::out_of_sync) return;
  const std::int64_t lag = to_whole_number(node.lag_in_bytes, "the replication lag in bytes");
  const std::string shown =
      node.lag.is_null() ? std::to_string(lag) + " bytes" : display_text(node.lag);
  // The flag follows the warning bound alone. With a warning bound of 200 and a critical one of
  // 100, a lag of 150 is critical although the flag stays false.
  node.lag_over_threshold = lag > bounds.lag_warning_in_bytes;
  if (bounds.lag_critical_in_bytes && lag > *bounds.lag_critical_in_bytes) {
    add_finding(
        node, Severity::critical, LAG_KIND,
        "lag " + shown + " over " + std::to_string(*bounds.lag_critical_in_bytes) + " bytes");
  } else if (node.lag_over_threshold) {
    add_finding(node, Severity::warning, LAG_KIND,
                "lag " + shown + " over " + std::to_string(bounds.lag_warning_in_bytes) + " bytes");
  }
}

void judge_time_lag(NodeView& node, const FigureBounds& bounds) {
  std::erase_if(node.findings, [](const Finding& f) { return f.kind == TIME_KIND; });
  node.lag_time_over_threshold = false;
  if (!node.replication_detail || node.replication == ReplicationState::out_of_sync) return;
  const std::optional<double> seconds = node.replication_detail->replay_seconds();
  if (!seconds) return;
  const std::string shown =
      (node.replication_detail->upper_bound ? "at most " : "") + seconds_text(*seconds);
  // Without a warning bound in seconds the flag is false, and a critical bound can still raise a
  // finding below.
  node.lag_time_over_threshold = bounds.lag_warning_in_sec && *seconds > *bounds.lag_warning_in_sec;
  if (bounds.lag_critical_in_sec && *seconds > *bounds.lag_critical_in_sec) {
    add_finding(node, Severity::critical, TIME_KIND,
                "lag " + shown + " over " + seconds_text(*bounds.lag_critical_in_sec));
  } else if (node.lag_time_over_threshold) {
    add_finding(node, Severity::warning, TIME_KIND,
                "lag " + shown + " over " + seconds_text(*bounds.lag_warning_in_sec));
  }
}

// Adds to the existing findings and erases none. With bounds of 120 and 300 s, a record 200 s old
// gets the warning "record 200 s old, over 120 s".
void judge_age(NodeView& node, const CheckBounds& bounds) {
  // A missed heartbeat says it already; a record from ahead is no age.
  if (!node.age_in_sec || node.stale || *node.age_in_sec < 0) return;
  const std::int64_t age = *node.age_in_sec;
  const auto text = [age](std::int64_t bound) {
    return "record " + std::to_string(age) + " s old, over " + std::to_string(bound) + " s";
  };
  if (bounds.critical_age_in_sec && age > *bounds.critical_age_in_sec) {
    add_finding(node, Severity::critical, AGE_KIND, text(*bounds.critical_age_in_sec));
  } else if (bounds.warning_age_in_sec && age > *bounds.warning_age_in_sec) {
    add_finding(node, Severity::warning, AGE_KIND, text(*bounds.warning_age_in_sec));
  }
}

}  // namespace

FigureBounds figure_bounds(const ClusterView& view, const CheckBounds& bounds) {
  FigureBounds figures;
  figures.lag_warning_in_bytes = bounds.warning_lag.bytes.value_or(view.lag_threshold_in_bytes);
  figures.lag_critical_in_bytes = bounds.critical_lag.bytes;
  figures.lag_warning_in_sec =
      bounds.warning_lag.seconds ? bounds.warning_lag.seconds : view.lag_threshold_in_sec;
  figures.lag_critical_in_sec = bounds.critical_lag.seconds;
  figures.age_warning_in_sec = bounds.warning_age_in_sec;
  // A heartbeat limit of 180 s with an explicit 300 s gives 180; an explicit 90 s gives 90.
  figures.age_critical_in_sec = bounds.critical_age_in_sec ? std::min(*bounds.critical_age_in_sec,
                                                                      view.heartbeat_limit_in_sec)
                                                           : view.heartbeat_limit_in_sec;
  return figures;
}

// Works on its own copy of the view. The order matters: bounds are derived from the view's
// thresholds, those are then overwritten, nodes are judged, and only then are severities and
// verdict drawn.
ClusterView apply_check_bounds(ClusterView view, const CheckBounds& bounds) {
  const bool lag_bounds = has_lag_bound(bounds.warning_lag) || has_lag_bound(bounds.critical_lag);
  const bool age_bounds = bounds.warning_age_in_sec || bounds.critical_age_in_sec;
  if (view.verdict == Severity::unknown || (!lag_bounds && !age_bounds)) return view;
  const FigureBounds figures = figure_bounds(view, bounds);
  if (lag_bounds) {
    // If only a critical bound was given, this writes back the view's own threshold unchanged.
    view.lag_threshold_in_bytes = figures.lag_warning_in_bytes;
    view.lag_threshold_in_sec = figures.lag_warning_in_sec;
  }
  std::vector<std::string> ids;
  for (auto& node : view.nodes) {
    ids.push_back(node.node_id);
    // The primary is not judged for lag, so lag findings it already has stay.
    if (lag_bounds && !node.primary) {
      judge_lag(node, figures);
      judge_time_lag(node, figures);
    }
    if (age_bounds) judge_age(node, bounds);
    // Restarted from ok so that an erased lag finding no longer counts; the highest remaining
    // finding then decides, by the order of the Severity values.
    node.severity = Severity::ok;
    for (const auto& finding : node.findings)
      node.severity = std::max(node.severity, finding.severity);
  }
  // Every node kept: the findings, the verdict and the summary drawn anew
  // from the nodes' findings and the cluster-wide ones.
  return select_nodes(view, ids);
}

}  // namespace utilities::ha::health
