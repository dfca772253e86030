// The monitor cycle: its steps, what one cycle returns (CycleResult), and
// the two small steps only it runs (the node list backup and the self-node
// monitoring notification).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/history.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/health/peer_question.h"

namespace utilities::ha::health {

// The steps of a cycle, in the order they run.
enum class CycleStep {
  backup_list_nodes,     // the registry's node list: backup file and name map
  primary_node_id,       // the primary's id from the node state
  other_nodes_health,    // the other nodes' stored records, by role
  collection,            // this node's fresh record
  store,                 // the record stored in the cluster-health table
  self_node_monitoring,  // self-node monitoring and its notification
  detection,             // failure detection by role and its notification
  history,               // on the primary: every node's sample kept in the history
};

// What a cycle of the periodic job is told of the store's last outage as
// this node counted it (cycles that failed because the store could not be
// reached, or ran degraded), so that the secondaries that could not store
// their records while it lasted are not mailed as failed the moment it ends.
// Given to every cycle of the job but its first; a single run is always a
// first cycle and gets none.
struct StoreOutageGrace {
  // The cycle before this one was of such an outage: a cycle that stores
  // its record ends it at its start.
  bool outage_before = false;
  // When the last such outage ended, seconds since the epoch, if it ended
  // before this cycle.
  std::optional<double> ended_at;
};

// The step's name as above ("backup_list_nodes", ...).
const char* cycle_step_name(CycleStep step);

// The error that ended a cycle.
struct CycleError {
  ErrorInfo info;               // type, message and origin, as the debug entry carries them
  bool database_error = false;  // a DBAPIError (or a subcategory)
  // An OperationalError: the store could not be reached or could not take
  // the write (refused or lost connection, busy, full, read-only).
  bool store_unavailable = false;
  // A DeadlineExceeded: the deadline of the cycle passed and the step
  // stopped at its next wait.
  bool deadline_exceeded = false;
  // The step that raised it; none when the cycle could not read its clock.
  std::optional<CycleStep> step;
};

// How a cycle went, judged once (CycleResult::kind) for everything that
// tells of it: the exit status of a single run, the job's metrics and status
// line, and the count of failed cycles with its monitoring alert.
//   failed     an error ended it before failure detection ran, or its
//              deadline stopped it in any step, or the store could not take
//              its record (an OperationalError of the write: a full disk;
//              the self-node monitoring and the detection after it still
//              ran): this node did not get its record stored and its watch
//              done;
//   degraded   this node's record could not be stored for want of the
//              primary's database (detection ran on the standby's copy);
//   succeeded  otherwise. An error of detection's own (not its deadline) is
//              logged and leaves the cycle succeeded, as does a backup that
//              was not written or a mail that was not handed over: those are
//              no kind of the cycle (CycleResult::logged_error tells them).
enum class CycleKind { succeeded, degraded, failed };

// "succeeded", "degraded", "failed".
const char* cycle_kind_name(CycleKind kind);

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
  // is the step that raised it. A store that refused the record is the
  // error of step store, with the steps that ran after it listed after it.
  std::vector<StepRun> steps;
  std::optional<CycleError> error;
  // Why the node list backup file was not written, when it was not: logged
  // at error level, and the cycle went on.
  std::optional<std::string> backup_error;
  // Why the primary's cycle could not keep the health history, when it could
  // not: logged at warning level, and the cycle counts as it went otherwise
  // (its deadline passing in that step still fails it).
  std::optional<std::string> history_error;
  // The judgements of the secondaries that this cycle's detection handed to
  // the history step, and how many of them the step took (0 and 0 when no
  // history was kept after a detection).
  struct HistoryJudgements {
    std::size_t handed = 0;
    std::size_t taken = 0;
  } history_judgements;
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
  // Until when (seconds since the epoch) a secondary's missed heartbeat
  // opens no incident and is not mailed: the store's outage ended at
  // store_outage_ended_at, and the heartbeat limit has not passed since.
  // Set only when the cycle was given a grace (StoreOutageGrace) and it is
  // still running.
  std::optional<double> store_outage_ended_at;
  std::optional<double> missed_heartbeat_grace_until;
  // On a degraded cycle of a secondary: what the other active secondaries
  // answered when asked whether they still receive from the primary
  // (peer_question.h).
  std::optional<PeerRound> peer_round;
  // Why this node's own facts were not stored beside its record, when they
  // were not: logged at warning level, and the cycle went on.
  std::optional<std::string> facts_error;

  bool ran(CycleStep step) const;
  // The judgement of the cycle (see CycleKind).
  CycleKind kind() const;
  // Why it was judged so: the message of the error that failed it, or why a
  // degraded one could not reach the primary's database; empty when it
  // succeeded.
  std::string kind_reason() const;
  // The primary's database was unreachable and this node's record was not
  // stored (primary_database_unreachable is set), whatever the cycle's kind.
  bool degraded() const { return primary_database_unreachable.has_value(); }
  // Another secondary still receives from the primary: this node alone is
  // cut off from the primary's database (its cycle is degraded all the same).
  bool cut_off() const { return peer_round && peer_round->someone_receives(); }
  // An error entry was written for the cycle: it ended with an error, the
  // backup was not written, or a notification could not be handed over.
  bool logged_error() const;
};

// The module's monitor cycle (part of health::Module).
class MonitorCycle {
 public:
  MonitorCycle(Context& context, Collection& collection, ClusterHealthQuery& query,
               Heartbeat& heartbeat, Detection& detection, Notifier& notifier, History& history)
      : context_(context),
        collection_(collection),
        query_(query),
        heartbeat_(heartbeat),
        detection_(detection),
        notifier_(notifier),
        history_(history) {}

  // One cycle: node list backup and name map, this node's record collected and
  // stored, then (when `notify_failure`) self-node monitoring and failure
  // detection, and on the primary (its record stored) the health history. Never raises: an error is
  // logged ("Error while monitoring cluster health: " + its message at error level, the error with
  // its origin at debug level) and ends the cycle. run_monitor_cycle followed by log_cycle_error.
  void monitor_cluster_health(bool notify_failure = true);

  // The cycle of monitor_cluster_health, telling how it went. Never raises and
  // does not log the error that ends it (log_cycle_error does); what the steps
  // log themselves (detection's warnings, delivery's errors) is logged as ever.
  // `unreachable_since`, when the caller knows that the primary's database has
  // been unreachable from this node since an earlier cycle, is the time that a
  // degraded cycle reports (else the store's first failed connect).
  // `grace`, when given (every cycle of the periodic job but its first),
  // holds off the mails and incidents of a secondary's missed heartbeat
  // until the heartbeat limit has passed since the end of the store's outage
  // too; the heartbeat rule and what it tells elsewhere are unchanged.
  CycleResult run_monitor_cycle(bool notify_failure = true,
                                std::optional<double> unreachable_since = std::nullopt,
                                const std::optional<StoreOutageGrace>& grace = std::nullopt);

  // The cycle's two entries for `result.error`, when there is one (the error
  // text at error level, the error with its origin at debug level); on
  // standard error when even the logger fails. Never raises.
  void log_cycle_error(const CycleResult& result) noexcept;

  // Reads the registry's node list, fills the name map from it and rewrites the
  // node list backup file (consts::LIST_NODES_FILE in the configuration's state
  // folder) with it as 4-blank indented JSON, bits 0744, replaced whole through
  // the common utilities (replace_file_whole: a failed write leaves the previous
  // file as it was). The folder must exist. Raises ValueError when the list
  // cannot be written as JSON, FileWriteError when a file-system step fails.
  void _backup_list_nodes_output();

  // Mails the self-node monitoring finding as an HTML body. Raises TypeError
  // when the finding is not a text, KeyError when this node is not in the map.
  void notify_self_node_monitoring(const Document& self_node_monitoring_result);

 private:
  void notify_self_node_monitoring_of(const std::string& self_node_id,
                                      const Document& self_node_monitoring_result);
  // A store failure that the steps went on past is left in `store_failure`.
  void run_cycle_steps(bool notify_failure, std::optional<double> unreachable_since,
                       const std::optional<StoreOutageGrace>& grace, CycleResult& result,
                       std::optional<CycleError>& store_failure);
  // The remote section of this node's record: the heartbeat miss details of
  // the other nodes' usable records (null on a secondary without one of the
  // primary), a failure recorded as the section's error text as the collector
  // records one (a deadline passes).
  Document remote_section(const Detection::SharedOtherNodes& other_nodes);
  // Stores what this node's own database says of its role beside its record.
  void store_own_facts(CycleResult& result);
  // Asks the other active secondaries whether they still receive from the
  // primary, and keeps the round in the state folder.
  PeerRound ask_other_secondaries(const std::string& primary_node_id, double unreachable_since);
  // Tells `sink` the role truth's findings (role_truth.h) from the node
  // facts the store holds, with what the cycle's round of questions told
  // when it asked, and mails those it lets through in one mail.
  void report_role_truth(const std::string& primary_node_id, const CycleResult& result,
                         DetectionSink& sink);

  Context& context_;
  Collection& collection_;
  ClusterHealthQuery& query_;
  Heartbeat& heartbeat_;
  Detection& detection_;
  Notifier& notifier_;
  History& history_;
  // Whether a problem of the incident ledger was logged and it has not
  // worked since: such a problem is logged once.
  bool ledger_problem_logged_ = false;
};

}  // namespace utilities::ha::health
