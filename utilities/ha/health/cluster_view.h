// The cluster view: how the whole cluster stands as this node sees it, as one
// value, and its verdict.
//
// The view is computed once (compute_cluster_view) with the module's own
// rules and nothing else: the heartbeat evaluation, the failure verdict, the
// fire-drill and lag queries of the primary's record, the lag threshold and
// the out-of-sync test, in the order of precedence that the detection of each
// role uses. Every output of it (the terminal table, the JSON document and the
// monitoring-plugin line of `ha-health status`, the HTTP answers, the metrics)
// is a renderer of this value that judges nothing itself
// (cluster_view_render.h).
//
// Verdict, in the monitoring-plugin convention (the exit status is the
// severity's number):
//   CRITICAL (2)  what the detection of each node's role reports: the primary
//                 failed by its failure verdict or its missed heartbeat; a
//                 secondary by a missed heartbeat, out of sync, or red with a
//                 failure verdict (a secondary in a fire drill is never
//                 failed); and no primary at all, a registered node without a
//                 record, a record the rules cannot evaluate, the primary's
//                 database unreachable from this node.
//                 A replication slot of the primary whose WAL is lost or
//                 unreserved (cluster-wide).
//   WARNING (1)   a fire drill, a lag over the threshold (lag_threshold_in_bytes),
//                 a replay lag in time over lag_threshold_in_sec (when set),
//                 a yellow secondary that has not failed, a certificate
//                 expiring soon or expired, clock skew; a slot inactive or
//                 retaining WAL over its bound (when set; cluster-wide).
//   OK (0)        none of these.
//   UNKNOWN (3)   the view could not be computed: the cluster store cannot be
//                 read (unknown_cluster_view).
//
// Reads: the registry's node list (and the name map filled from it), the
// primary's id, each node's stored record and passive state, the HA settings,
// the node configuration and the primary's live replication view (through the
// out-of-sync test). A database error (DBAPIError) passes to the caller;
// an error of one node's stored record makes that node CRITICAL instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/peer_question.h"
#include "utilities/ha/health/replication.h"
#include "utilities/ha/health/replication_detail.h"

namespace utilities::ha::health {

enum class Severity { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* severity_name(Severity severity);

// Where a secondary's replication stands. `primary` for the primary itself;
// `unknown` when it cannot be told (no usable record of the primary, the
// primary's database unreachable).
enum class ReplicationState { primary, streaming, out_of_sync, not_watched, unknown };

// "primary", "streaming", "out_of_sync", "not_watched", "unknown".
const char* replication_state_name(ReplicationState state);

// One judgement. `kind` is one of: missed_heartbeat, failed, out_of_sync,
// no_record, unreadable_record, no_primary, primary_database_unreachable,
// cut_off (this node alone cannot reach the primary's database), the role
// truth's writable_not_primary, split_brain, timeline_diverged (CRITICAL);
// firedrill, lag_over_threshold, lag_time_over_threshold, degraded,
// certificate, clock_skew (WARNING); slot_wal_status (CRITICAL),
// slot_inactive, slot_retention, replication_unreadable (WARNING), all four
// cluster-wide; and under a check's own bounds (check_bounds.h)
// lag_over_threshold past its critical bound (CRITICAL) and record_age
// (WARNING or CRITICAL). A cluster-wide finding has an empty node id.
struct Finding {
  Severity severity = Severity::ok;
  std::string kind;
  std::string node_id;
  std::string node_name;
  std::string text;  // "missed heartbeat (1202 s)", "out of sync", ...
  bool operator==(const Finding&) const = default;
};

struct NodeView {
  std::string node_id;
  std::string node_name;
  bool primary = false;
  bool passive = false;
  bool firedrill = false;
  bool has_record = false;
  std::optional<std::string> colour;  // the stored status colour
  std::optional<std::int64_t> timestamp;
  // The heartbeat evaluation: delay since the record's timestamp (negative
  // for a timestamp ahead of this node's clock), and whether it is missed.
  std::optional<std::int64_t> age_in_sec;
  bool stale = false;
  // On a view of a standby's copy (the primary's database unreachable):
  // `live`, this node's own row while its monitor runs (a cycle of it
  // started within the heartbeat limit: last_cycle), whatever its last
  // stored record (it could not store one since); `as_of`, another secondary's
  // row, judged as of the copy's last replayed transaction (seconds since
  // the epoch), its age and heartbeat from then rather than now. The
  // primary's row is judged now: its loss is the finding.
  bool live = false;
  std::optional<std::int64_t> as_of;
  // This node's own row: its last monitor cycle, as the monitor kept it in
  // the state folder (last_cycle.h); nullopt on the other rows and when none
  // is kept. `running` while it started within the heartbeat limit: only
  // then is the row live on a standby's copy; otherwise it is judged as of
  // the copy like the others.
  struct OwnCycle {
    std::int64_t started_at = 0;  // seconds since the epoch
    std::int64_t age_in_sec = 0;  // since its start, at the view's time
    std::string kind;             // "succeeded", "degraded", "failed"
    bool running = false;
    bool operator==(const OwnCycle&) const = default;
  };
  std::optional<OwnCycle> last_cycle;
  ReplicationState replication = ReplicationState::unknown;
  Document lag = nullptr;           // display form, as the primary's record holds it
  Document lag_in_bytes = nullptr;  // whole bytes, or null
  bool lag_over_threshold = false;
  // The server's view of its replication (replication_detail.h): the
  // primary's of this secondary, or this node's own standby's while the view
  // reads it; nullopt when the server lists none.
  std::optional<ReplicationDetail> replication_detail;
  // Its replay lag in time is over the view's time bound.
  bool lag_time_over_threshold = false;
  std::vector<std::string> failed_services;  // services/not_running
  std::vector<std::string> disconnected;     // connectivity/not_connected
  // Failed by its role's detection, with the detection's own reason.
  bool failed = false;
  std::optional<std::string> reason;
  // The certificate's expiry status and date, when expiring soon or expired.
  std::optional<std::string> certificate_status;
  std::optional<std::string> certificate_date;
  // The record's timestamp runs ahead of or behind the store's own time of
  // its write (_node_clock_skew), and by how much (negative: behind), when
  // the store keeps that time.
  bool clock_skew = false;
  std::optional<std::int64_t> clock_skew_seconds;
  // Why the rules could not evaluate the stored record, when they could not.
  std::optional<std::string> record_error;
  // What the node's own database says of its role (role_truth.h):
  // "writable", "in_recovery" or "unknown".
  std::string database_role = "unknown";
  // On a node reading its standby's copy: how long ago this secondary
  // answered this node's question (peer_question.h); it is alive then,
  // whatever the frozen copy's age of its record says.
  std::optional<std::int64_t> answered_age_in_sec;
  Severity severity = Severity::ok;  // the worst of its findings
  std::vector<Finding> findings;
  bool operator==(const NodeView&) const = default;
};

struct ClusterView {
  std::int64_t generated_at = 0;  // this node's clock, whole seconds
  std::string self_node_id;
  std::optional<std::string> primary_node_id;  // absent when no primary is known
  // True only when every read of this view went to the primary's database:
  // false while this node reads the cluster from its local standby because
  // the primary's database does not answer, and in the UNKNOWN view.
  bool primary_database_reachable = true;
  std::int64_t heartbeat_limit_in_sec = 0;
  std::int64_t lag_threshold_in_gb = 0;
  // The lag bound in bytes of this view's lag findings, of the HTTP checks,
  // the perfdata and the metrics (an explicit bound that a caller gives wins
  // over it): the setting pg_repl_lag_bytes_threshold when it is set, else
  // lag_threshold_in_gb in bytes. The mails keep the GiB rule alone.
  std::int64_t lag_threshold_in_bytes = 0;
  // The opt-in bounds of replication (no finding while unset): the replay
  // lag in time (pg_repl_lag_seconds_threshold), a slot's inactivity
  // (slot_inactive_threshold) and the WAL it retains (slot_retention_threshold,
  // in bytes here).
  std::optional<double> lag_threshold_in_sec;
  std::optional<std::int64_t> slot_inactive_threshold_in_sec;
  std::optional<std::int64_t> slot_retention_threshold_in_bytes;
  // The primary's replication slots, by name; empty when it has none or the
  // view reads no primary's database.
  std::vector<SlotView> slots;
  // The store's last outage as this node's monitor counted it (cycles that
  // failed because the store could not be reached, or ran degraded), told
  // while its grace lasts: until the heartbeat limit has passed since it
  // ended, a secondary's missed heartbeat is not mailed (StoreOutageGrace).
  // A note only: the findings and the verdict keep the heartbeat rule.
  struct StoreOutage {
    std::int64_t since = 0;  // its first counted cycle, seconds since the epoch
    std::int64_t until = 0;  // the cycle that ended it
    bool operator==(const StoreOutage&) const = default;
  };
  std::optional<StoreOutage> store_outage;
  std::vector<NodeView> nodes;    // the primary first, then the registry's order
  std::vector<Finding> findings;  // the most severe first, then in node order
  Severity verdict = Severity::ok;
  // What the verdict line says after the severity: the findings of the
  // verdict's severity joined by ", ", then the others; for OK the node count
  // and the primary.
  std::string summary;
  bool operator==(const ClusterView&) const = default;
};

class ClusterViewReuse;

struct ClusterViewOptions {
  // Set by a caller that reads from this node's standby because the primary's
  // database does not answer: the view then says so (CRITICAL), shows the
  // secondaries' replication as unknown and does not run the out-of-sync test.
  bool primary_database_reachable = true;
  // With primary_database_reachable false: when the copy's last replayed
  // transaction was committed (seconds since the epoch), as the standby
  // says; the secondaries other than this node are judged as of then.
  // Unknown (nothing replayed yet): they are judged now.
  std::optional<std::int64_t> copy_as_of;
  // Given by a caller that computes the view again and again: what the last
  // computation judged of each node, taken again where nothing it depends
  // on changed but time, and kept for the next one (cluster_view_reuse.h).
  // The view is the same as without it.
  ClusterViewReuse* reuse = nullptr;
  // Given by the monitor cycle's history step: what the cycle's detection
  // judged of the secondaries' records, taken for those same records
  // (Detection::_evaluate_secondary_node_again) instead of evaluating them
  // again. The view is the same as without it.
  const SecondaryJudgements* judged = nullptr;
};

// The view narrowed to the nodes of `node_ids` (in the view's order): their
// rows and findings and the cluster-wide findings, with the verdict and the
// summary drawn from those alone.
ClusterView select_nodes(const ClusterView& view, const std::vector<std::string>& node_ids);

// The view when the cluster cannot be read: verdict UNKNOWN, `reason` as its
// summary, no nodes, the primary's database not reached.
ClusterView unknown_cluster_view(const std::string& reason, std::int64_t generated_at);

// The module's view of the cluster (part of health::Module).
class ClusterViews {
 public:
  ClusterViews(Context& context, ClusterHealthQuery& query, Heartbeat& heartbeat,
               Replication& replication, Detection& detection)
      : context_(context),
        query_(query),
        heartbeat_(heartbeat),
        replication_(replication),
        detection_(detection) {}

  // The view of the cluster now. DBAPIError passes (the caller's UNKNOWN).
  ClusterView compute_cluster_view(const ClusterViewOptions& options = {});

 private:
  // Each node's database role from the node facts (on a node reading its
  // standby's copy, with what its last round of questions told of the
  // roles), and the role truth's findings (role_truth.h).
  void judge_database_roles(ClusterView& view, std::vector<Finding>& cluster_findings);
  // On a node reading its standby's copy: the answers of its last question
  // to the other secondaries (kept in the state folder by its cycle, used
  // while younger than the heartbeat limit): an answering secondary is
  // alive, and a node that others see receiving is cut off.
  void judge_peer_answers_kept(ClusterView& view, std::vector<Finding>& cluster_findings);
  // This node's last cycle, as its monitor kept it in the state folder.
  std::optional<NodeView::OwnCycle> own_cycle_kept(const ClusterView& view);
  // The store's outage that this node's monitor counted (kept in the state
  // folder), while its grace lasts.
  void note_store_outage_kept(ClusterView& view);
  // That last round of this node's, while younger than the heartbeat limit.
  std::optional<PeerRound> recent_peer_round(const ClusterView& view);
  Context& context_;
  ClusterHealthQuery& query_;
  Heartbeat& heartbeat_;
  Replication& replication_;
  Detection& detection_;
};

}  // namespace utilities::ha::health
