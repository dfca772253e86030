// A check's own bounds on the cluster view, as a monitoring plugin takes
// them (`ha-health status --warning-lag 16MB --critical-lag 1GB
// --warning-age 120 --critical-age 300`): a figure over its bound raises its
// node to WARNING or CRITICAL, and the performance data shows the bounds
// that judged each figure.
//
// Lag, in bytes and in time, each on its own: the warning bound is an
// explicit bound first, then the view's own (in bytes lag_threshold_in_bytes:
// the setting pg_repl_lag_bytes_threshold, else the GiB rule; in time
// lag_threshold_in_sec: the setting pg_repl_lag_seconds_threshold, else
// none); a critical bound is explicit only. An explicit bound replaces the
// view's lag findings; the mails keep the GiB rule alone whatever a check
// asks. A lag that is not known (out of sync, no entry in the primary's
// record, no time measured by the server) is judged by no bound. The time
// lag is the replay lag (replication_detail.h); read on a standby it is an
// upper bound and judged as if it were the lag.
//
// Record age: a missed heartbeat stays CRITICAL whatever the bounds (the
// heartbeat limit is the module's rule); a bound adds a finding of kind
// record_age to a record older than it that has not missed its heartbeat.
// The critical bound the performance data shows is therefore the smaller of
// the explicit one and the heartbeat limit.
#pragma once

#include <cstdint>
#include <optional>

#include "utilities/ha/health/cluster_view.h"

namespace utilities::ha::health {

// A lag bound: in bytes or in seconds.
struct LagBound {
  std::optional<std::int64_t> bytes;
  std::optional<double> seconds;
};

struct CheckBounds {
  LagBound warning_lag;
  LagBound critical_lag;
  std::optional<std::int64_t> warning_age_in_sec;
  std::optional<std::int64_t> critical_age_in_sec;
};

// The bounds that judge each figure of `view` under `bounds`.
struct FigureBounds {
  std::int64_t lag_warning_in_bytes = 0;
  std::optional<std::int64_t> lag_critical_in_bytes;
  std::optional<double> lag_warning_in_sec;
  std::optional<double> lag_critical_in_sec;
  std::optional<std::int64_t> age_warning_in_sec;
  std::int64_t age_critical_in_sec = 0;
};

FigureBounds figure_bounds(const ClusterView& view, const CheckBounds& bounds);

// `view` judged again under `bounds` (see above): lag findings replaced
// when a lag bound is given, record_age findings added, each node's
// severity, the verdict and the summary drawn anew; lag_threshold_in_bytes
// is then the warning bound. Without any bound, `view` itself. An UNKNOWN
// view stays as it is.
ClusterView apply_check_bounds(ClusterView view, const CheckBounds& bounds);

}  // namespace utilities::ha::health
