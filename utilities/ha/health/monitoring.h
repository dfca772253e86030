// Monitoring, failure detection and notification: the monitor cycle, the
// heartbeat test, the replication queries, the detection of failed nodes and
// the delivery of the notifications.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/health_model.h"

namespace utilities::ha::health {

// --- Monitor cycle -----------------------------------------------------------

// One cycle: node list backup and name map, this node's record collected and
// stored, then (when `notify_failure`) self-node monitoring and failure
// detection. Never raises: an error is logged ("Error while monitoring cluster
// health: " + its message at error level, the error with its origin at debug
// level) and ends the cycle. run_monitor_cycle followed by log_cycle_error.
void monitor_cluster_health(bool notify_failure = true);

// The steps of a cycle, in the order they run.
enum class CycleStep {
  backup_list_nodes,     // the registry's node list: backup file and name map
  primary_node_id,       // the primary's id from the node state
  other_nodes_health,    // the other nodes' stored records, by role
  collection,            // this node's fresh record
  store,                 // the record stored in the cluster-health table
  self_node_monitoring,  // self-node monitoring and its notification
  detection,             // failure detection by role and its notification
};

// The step's name as above ("backup_list_nodes", ...).
const char* cycle_step_name(CycleStep step);

// How the hand-over of one notification to the mail connector went.
enum class DeliveryStatus {
  switched_off,    // delivery is off: nothing logged, no command run
  no_recipient,    // no recipient set: an error entry, no command run
  command_failed,  // the management command exited non-zero: an error entry
  handed_over,     // the management command exited 0
};

// "switched_off", "no_recipient", "command_failed", "handed_over".
const char* delivery_status_name(DeliveryStatus status);

struct NotificationDelivery {
  std::string subject;
  // The recipients setting as it was passed on: the elements of a list, 1
  // for a text or any other value, 0 when none was read.
  std::size_t recipient_count = 0;
  DeliveryStatus status = DeliveryStatus::switched_off;
  int exit_status = 0;     // of the management command, when it ran
  std::string error_text;  // its error output, when it failed
  // Whether the delivery wrote an error entry (no recipient, failed command).
  bool logged_error() const;
};

// The error that ended a cycle.
struct CycleError {
  ErrorInfo info;               // type, message and origin, as the debug entry carries them
  bool database_error = false;  // a DBAPIError (or a subcategory)
  // A DeadlineExceeded: the deadline of the cycle passed and the step
  // stopped at its next wait.
  bool deadline_exceeded = false;
  // The step that raised it; none when the cycle could not read its clock.
  std::optional<CycleStep> step;
};

struct StepRun {
  CycleStep step;
  std::chrono::steady_clock::duration duration;
};

// What one cycle did.
struct CycleResult {
  bool notify_failure = true;
  double started_at = 0;  // seconds since the epoch, from the module's clock
  std::chrono::steady_clock::duration duration{};
  // The steps that ran, in order; when an error ended the cycle, the last one
  // is the step that raised it.
  std::vector<StepRun> steps;
  std::optional<CycleError> error;
  // Why the node list backup file was not written, when it was not: logged
  // at error level, and the cycle went on.
  std::optional<std::string> backup_error;
  // Every notification handed to notify_node_failure during the cycle whose
  // delivery returned, in order.
  std::vector<NotificationDelivery> notifications;
  // Set on a degraded cycle: this node's record could not be stored because
  // the store reads this node's standby, the primary's database being
  // unreachable from this node; detection ran on the standby's copy. Logged
  // once at warning level.
  struct PrimaryDatabaseUnreachable {
    std::string reason;  // the store's error
    double since = 0;    // seconds since the epoch
  };
  std::optional<PrimaryDatabaseUnreachable> primary_database_unreachable;

  bool ran(CycleStep step) const;
  // A degraded cycle (primary_database_unreachable is set).
  bool degraded() const { return primary_database_unreachable.has_value(); }
  // An error entry was written for the cycle: it ended with an error, the
  // backup was not written, or a notification could not be handed over.
  bool logged_error() const;
};

// The cycle of monitor_cluster_health, telling how it went. Never raises and
// does not log the error that ends it (log_cycle_error does); what the steps
// log themselves (detection's warnings, delivery's errors) is logged as ever.
// `unreachable_since`, when the caller knows that the primary's database has
// been unreachable from this node since an earlier cycle, is the time that a
// degraded cycle reports (else the store's first failed connect).
CycleResult run_monitor_cycle(bool notify_failure = true,
                              std::optional<double> unreachable_since = std::nullopt);

// The cycle's two entries for `result.error`, when there is one (the error
// text at error level, the error with its origin at debug level); on
// standard error when even the logger fails. Never raises.
void log_cycle_error(const CycleResult& result) noexcept;

// A step of replacing a file failed (creating the temporary file, writing,
// syncing, setting its bits, renaming it into place). The message names the
// path and the system's reason; error_number() is the errno value.
class FileWriteError : public HaError {
 public:
  FileWriteError(const std::string& message, int error_number);
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// Replaces the file at `path` whole with `content`, bits `mode`: a temporary
// file in the same folder, written and synced, renamed over the old one. A
// failure leaves the old file as it was and no temporary file behind; the
// temporary files that interrupted writes (a killed process) left are
// removed by the next write. Raises FileWriteError.
void _replace_file_whole(const std::string& path, const std::string& content, unsigned mode);

// The same, for a file that most writes leave as it was (what the monitor
// keeps between cycles): when `path` already is a regular file holding
// exactly `content` with bits `mode`, nothing is written, so an unchanged
// file costs a read instead of a synced write and a rename. The temporary
// files of interrupted writes are removed either way.
void _replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                    unsigned mode);

// Reads the registry's node list, fills the name map from it and rewrites the
// node list backup file (consts::LIST_NODES_FILE in the configuration's state
// folder) with it as 4-blank indented JSON, bits 0744. The file is replaced whole: the new content
// goes to a temporary file in the same folder, which is renamed over the old one only once it is
// written and synced; a failed write leaves the previous file as it was and no temporary file
// behind, and the temporary files that interrupted writes (a killed process) left are removed by
// the next write. The folder must exist. Raises ValueError when the list cannot be written as
// JSON, FileWriteError when a file-system step fails.
void _backup_list_nodes_output();

// Mails the self-node monitoring finding as an HTML body. Raises TypeError
// when the finding is not a text, KeyError when this node is not in the map.
void notify_self_node_monitoring(const Document& self_node_monitoring_result);

// --- Heartbeat -----------------------------------------------------------------

struct HeartbeatVerdict {
  bool is_heartbeat_failed = false;
  std::int64_t delay_in_sec = 0;  // now - timestamp; negative for a future timestamp
  bool operator==(const HeartbeatVerdict&) const = default;
};

// Whether the record's "timestamp" is older than interval x 60 x missed count
// (settings read afresh). Raises when the timestamp or a setting is not a
// whole number. When the timestamp is recent, the record still counts as
// missed if the store's own time of its last write (asked of the
// cluster-health table for the record's node_id) is older than the same
// limit on the store's clock; the delay is the timestamp's either way.
HeartbeatVerdict _is_node_heartbeat_failed(const Document& node_health_dict);

// interval x 60 x missed count of `ha_settings` (fallbacks for absent keys):
// the delay beyond which a heartbeat is missed. Raises ValueError when a
// setting is not a whole number.
std::int64_t _heartbeat_limit_in_sec(const Document& ha_settings);

// How far a node's clock may run ahead of the store's before it is reported.
inline constexpr std::int64_t CLOCK_SKEW_TOLERANCE_SEC = 60;

struct ClockSkew {
  bool skewed = false;            // ahead_by_sec > CLOCK_SKEW_TOLERANCE_SEC
  std::int64_t ahead_by_sec = 0;  // timestamp - the store's write time; negative when behind
  bool operator==(const ClockSkew&) const = default;
};

// The clock-skew judgement of a stored record: how far its timestamp runs
// ahead of the store's clock at the time the store wrote it. nullopt when
// the store keeps no write time for the record's node or the timestamp is
// not a whole number. Asks the cluster-health table; raises what it raises.
std::optional<ClockSkew> _node_clock_skew(const Document& node_health_dict);

// One detail per record of the option `other_nodes_health` (a list, or one
// map): node_id, node_name, status and role (when the registry lists the
// node), missed, delay, last_known_timestamp. Null when the option is null.
// Raises KeyError when the option is not given.
Document get_heartbeat_miss_details(const Document& options);

// A secondary's lag as the primary's replication entry for it holds it.
struct ReplicationLag {
  Document lag;           // total_lag as the entry holds it, or null
  Document lag_in_bytes;  // total_lag_in_bytes, or null
  bool operator==(const ReplicationLag&) const = default;
};

// --- Detection -----------------------------------------------------------------

// What detection finds, one finding at a time, and which findings it mails.
// Kinds: missed_heartbeat, failed, out_of_sync (the reason of each is the
// detection's failure reason), lag_over_threshold, firedrill (the lag as
// the primary's record shows it), self_monitoring (the finding's text).
class DetectionSink {
 public:
  virtual ~DetectionSink() = default;
  // True when the finding is to be listed in this cycle's mail.
  virtual bool found(const std::string& node_id, const std::string& kind,
                     const std::string& reason) = 0;
  // The mail listing the findings found() let through has been handed over.
  virtual void mailed() = 0;
  // A line that the primary's failure mail carries after its closing text:
  // on a degraded cycle, since when the primary's database is unreachable
  // from this node. Empty otherwise.
  virtual std::string closing_note() const { return {}; }
};

// The sink of the detection as it always was: every finding mailed.
DetectionSink& mail_every_finding();

// On the primary the secondaries' stored records, on a secondary the
// primary's stored record.
Document get_other_nodes_health(const std::string& primary_node_id);

// Runs the detection of this node's role. A record that the rules cannot
// evaluate makes its node failed with the reason why, and the watch goes on
// with the others (_read_other_nodes_health). A node whose clock runs ahead
// of the store's gets a warning entry first (_warn_of_clock_skew).
void detect_node_failure(const std::string& primary_node_id);
void detect_node_failure(const std::string& primary_node_id, DetectionSink& sink);

// A secondary's watch over the primary's stored record.
void _detect_primary_node_failure(const Document& node_health);
void _detect_primary_node_failure(const Document& node_health, DetectionSink& sink);

// What the watch over the primary finds in its stored record: a missed
// heartbeat fails it whatever the record says; otherwise its failure verdict
// decides, and a red status makes the mail an alert rather than a warning.
struct PrimaryNodeState {
  HeartbeatVerdict heartbeat;
  FailureVerdict verdict;  // the heartbeat reason when the heartbeat failed
  bool alert = false;      // subject mconsts_141 rather than mconsts_142
};
PrimaryNodeState _evaluate_primary_node(const Document& node_health);

// A node whose stored record the rules cannot evaluate, and why (see
// _record_unusable_reason; node_id is empty when the record names none).
struct UnusableRecord {
  std::string node_id;
  std::string reason;
  bool operator==(const UnusableRecord&) const = default;
};

// The primary's watch over its secondaries: one notification listing the
// fire-drill, failed and lag-threshold groups, or none.
void _detect_secondary_nodes_failure(const Document& nodes_health);
// The same, mailing only the findings that `sink` lets through, in the usual
// layout (the subject an alert only when a failed node is listed). The
// secondaries whose records cannot be evaluated (`unusable`) are failed with
// the reason "its stored health record is unreadable: ..." after the others,
// and listed in the lag group when their lag passes the threshold.
// `nodes_health` holds only usable records (_read_other_nodes_health): a
// record that fails the usability check raises, as in the watch above.
void _detect_secondary_nodes_failure(const Document& nodes_health, DetectionSink& sink,
                                     const std::vector<UnusableRecord>& unusable = {});

// The other nodes' stored health as the monitor cycle and the detection use
// it: get_other_nodes_health without what the rules cannot evaluate (the
// rows the store cannot read, the records that fail _record_unusable_reason;
// null and empty records are left out as no record), which is listed in
// `unusable`. `records` is the primary's record or null on a secondary, the
// list of usable records on the primary.
struct OtherNodesHealth {
  bool watching_secondaries = false;  // this node is the primary
  Document records;
  std::vector<UnusableRecord> unusable;
};
OtherNodesHealth _read_other_nodes_health(const std::string& primary_node_id);

// One warning entry for each record (a map, or a list of them) whose node's
// clock runs ahead of the store's by more than CLOCK_SKEW_TOLERANCE_SEC
// (_node_clock_skew). Detection gives it the records it watches, once per
// cycle.
void _warn_of_clock_skew(const Document& other_nodes_health);

// Which rule, in the watch's order of precedence, decided a secondary's state.
enum class SecondaryRule { none, firedrill, missed_heartbeat, out_of_sync, failure_verdict };

// What the watch over the secondaries finds for one secondary. The rules are
// tried in order and the first that applies wins: fire drill (never failed),
// missed heartbeat, out of sync, a red status with a failure verdict. The lag
// threshold is tested whatever the state. `out_of_sync` is only known when
// its rule was reached (`out_of_sync_tested`); `test_out_of_sync` false
// passes over that rule (a reader that cannot see the live replication view).
struct SecondaryNodeState {
  ReplicationLag lag;
  HeartbeatVerdict heartbeat;
  SecondaryRule rule = SecondaryRule::none;
  FailureVerdict verdict;
  bool out_of_sync_tested = false;
  bool out_of_sync = false;
  bool lag_threshold_reached = false;
};
SecondaryNodeState _evaluate_secondary_node(const Document& primary_node_health,
                                            const Document& node_health,
                                            std::int64_t lag_threshold_in_gb,
                                            bool test_out_of_sync = true);

// The lag threshold setting of `ha_settings` in whole GiB (its fallback when
// absent). Raises ValueError when it is not a whole number.
std::int64_t _lag_threshold_in_gb(const Document& ha_settings);

// The warning of a cycle whose lag threshold setting has a fraction, which
// _lag_threshold_in_gb drops ("... is 0.5 ...: 0 GiB applies ..."); nullopt
// for a whole number, an absent setting, or one that is no number at all
// (whose reader fails, saying why).
std::optional<std::string> _lag_threshold_fraction_warning(const Document& ha_settings);

// The opt-in lag bound in bytes of `ha_settings`, nullopt when it is not set.
// It bounds the cluster view's lag findings, and so the HTTP checks, the
// performance data and the metrics; the mails keep the GiB threshold alone.
// Raises ValueError naming the setting when it is not a whole number.
std::optional<std::int64_t> _lag_bytes_threshold(const Document& ha_settings);

// --- Replication queries ---------------------------------------------------------

ReplicationLag get_replication_lag_for_secondary_node_from_primary_node_health(
    const Document& primary_node_health, const std::string& secondary_nodeid);

bool is_firedrill_in_progress_in_primary_node_health(const Document& primary_node_health,
                                                     const std::string& secondary_nodeid);

// Whether `lag_in_bytes` is strictly greater than `lag_threshold_in_gb` GiB.
bool is_lag_threshold_reached(const Document& lag_threshold_in_gb,
                              const Document& lag_in_bytes = nullptr);

// True when the database does not replicate to the secondary (never with an
// external database).
bool _is_secondary_node_out_of_sync(const Document& node_health);

// False when the cluster's database is external to the nodes: their
// replication is then not watched.
bool _is_replication_watched();

// The primary's replication entries indexed by node id and by node name, for
// the questions about many secondaries in one pass: each answer (and each
// error) is the one the query of the same name gives, the first matching
// entry winning, without walking the entries again. Built from the record's
// replication section (raising as the queries do when it is missing or not a
// list); the record must outlive the index.
class ReplicationIndex {
 public:
  explicit ReplicationIndex(const Document& primary_node_health);
  ReplicationLag get_replication_lag(const std::string& secondary_nodeid) const;
  bool is_firedrill_in_progress(const std::string& secondary_nodeid) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const Document* entries_ = nullptr;  // null: no replication entries
  // Lag: the first entry with a lag naming the node by id, or by name.
  std::unordered_map<std::string, std::size_t> lag_by_id_;
  std::unordered_map<std::string, std::size_t> lag_by_name_;
  std::size_t first_lag_by_name_ = kNone;  // reaching it needs the node's name
  // Fire drill: per node id the first commented entry that decides (a drill,
  // or a comment that is no text); the first commented entry without an id.
  std::unordered_map<std::string, std::size_t> drill_by_id_;
  std::size_t first_comment_without_id_ = kNone;
};

// The out-of-sync test for the secondaries of one detection: the replication
// table the statistics component hands out is indexed by replica name once
// for as long as the component keeps handing out that same list. Each answer
// and error is that of _is_secondary_node_out_of_sync.
class OutOfSyncTest {
 public:
  bool operator()(const Document& node_health);

 private:
  std::shared_ptr<const Document> table_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::size_t first_without_name_ = 0;
};

// What the evaluation of many secondaries shares: the primary's replication
// entries, indexed on the first question, and the out-of-sync test with its
// index of the replication table. The record must outlive it.
struct SecondaryEvaluation {
  explicit SecondaryEvaluation(const Document& primary) : primary_node_health(primary) {}
  const Document& primary_node_health;
  std::optional<ReplicationIndex> replication;
  OutOfSyncTest is_out_of_sync;
};

// _evaluate_secondary_node for one of many secondaries: the same answers and
// errors, each without a walk over every replication entry and replica.
SecondaryNodeState _evaluate_secondary_node(SecondaryEvaluation& evaluation,
                                            const Document& node_health,
                                            std::int64_t lag_threshold_in_gb,
                                            bool test_out_of_sync = true);

// --- Notification ------------------------------------------------------------------

// Hands the notification to the integration runtime's mail connector. Returns
// normally when delivery is off, when no recipient is set (logged) and when
// the command fails (logged); errors of the settings, the encoding and the
// runner pass. deliver_notification without its answer.
void notify_node_failure(const std::string& subject, const std::string& message,
                         const std::string& body_format = "text/plain");

// The delivery of notify_node_failure, logging the same, telling how it went.
// Inside run_monitor_cycle the answer is also added to the cycle's result.
NotificationDelivery deliver_notification(const std::string& subject, const std::string& message,
                                          const std::string& body_format = "text/plain");

// The same with the settings given instead of read from the settings store
// (the notification settings the monitor kept, when the store may be the
// thing that is down). Not added to a cycle's result.
NotificationDelivery deliver_notification_with(const Document& ha_settings,
                                               const std::string& subject,
                                               const std::string& message,
                                               const std::string& body_format = "text/plain");

// A body made of node blocks in groups: each group's heading followed by its
// blocks, the groups in order, then the closing text. A group without blocks
// is left out.
struct NotificationGroup {
  std::string heading;
  std::vector<std::string> blocks;
};
struct GroupedNotification {
  std::vector<NotificationGroup> groups;
  std::string closing;
  // The whole body as one text.
  std::string text() const;
};

// The longest payload argument the management command takes, its terminating
// NUL included: the kernel's limit for one argument of a program it starts.
inline constexpr std::size_t kMaxPayloadArgument = 131072;

// Sends the grouped body as one notification, exactly as the text form does,
// when its Base64 payload fits kMaxPayloadArgument. A larger body is sent as
// several notifications, in order, split between node blocks: each part
// begins with the heading of the group it continues, ends with the closing
// text, and its subject ends in " (part i of n)". A single block too large
// for a part of its own still goes out alone (and its command fails, logged).
// Settings are read once for all the parts.
void notify_node_failure(const std::string& subject, const GroupedNotification& body,
                         const std::string& body_format = "text/plain");
// The same, telling how each of its notifications went (one per part).
std::vector<NotificationDelivery> deliver_notification(
    const std::string& subject, const GroupedNotification& body,
    const std::string& body_format = "text/plain");

}  // namespace utilities::ha::health
