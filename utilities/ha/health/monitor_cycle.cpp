// The monitor cycle that the periodic monitor job runs on every node, and the
// two small steps only it uses: the node list backup and the self-node
// monitoring notification.
#include "utilities/ha/health/monitor_cycle.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/cycle_deliveries.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/incidents.h"
#include "utilities/ha/health/local_time.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/health/peer_question.h"
#include "utilities/ha/health/role_truth.h"

namespace utilities::ha::health {

namespace {

constexpr unsigned kListNodesFileMode = 0744;

// The last resort when even the logger cannot be reached: the cycle must
// still return normally, and the monitor job's own output is all that is left.
void report_unloggable(const std::string& text) noexcept {
  try {
    std::cerr << MODULE_NAME << ": " << text << '\n';
  } catch (...) {
  }
}

// A ledger that cannot be read or written is said once, until it works again
// (`told` is the module's own: its monitor cycle's): the incidents are a
// record for operators and never fail the cycle.
class LedgerProblems {
 public:
  LedgerProblems(Context& context, bool& told) : context_(context), told_(told) {}
  void problem(const std::string& text) {
    if (told_) return;
    told_ = true;
    context_.logger().warning(text);
  }
  void works() { told_ = false; }

 private:
  Context& context_;
  bool& told_;
};

// The cycle's sink: every finding becomes or renews an incident of this
// node's ledger, and the notification policy says which of them are mailed.
// The ledger is saved whatever way the cycle ends, once its detection began.
class IncidentKeeper : public DetectionSink {
 public:
  // A secondary's missed heartbeat found while the store's outage ended less
  // than a heartbeat limit ago: an incident already open stays open (and is
  // not mailed), none is opened.
  struct MissedHeartbeatGrace {
    std::string primary_node_id;
    double outage_ended_at = 0;
    double until = 0;
  };

  IncidentKeeper(Context& context, Notifier& notifier, LedgerProblems problems, std::string path,
                 const NotificationPolicy& policy, std::int64_t now,
                 std::optional<MissedHeartbeatGrace> grace)
      : context_(context),
        notifier_(notifier),
        problems_(problems),
        path_(std::move(path)),
        policy_(policy),
        now_(now),
        grace_(std::move(grace)) {
    try {
      ledger_ = IncidentLedger::load(path_);
    } catch (const std::exception& error) {
      problems_.problem(std::string(error.what()) + "; keeping incidents afresh");
    }
  }
  ~IncidentKeeper() override {
    try {
      ledger_.save(*context_.siblings().common_utils, path_);
      problems_.works();
    } catch (const std::exception& error) {
      try {
        problems_.problem(std::string("cannot keep the incidents: ") + error.what());
      } catch (...) {
      }
    }
  }
  IncidentKeeper(const IncidentKeeper&) = delete;
  IncidentKeeper& operator=(const IncidentKeeper&) = delete;

  bool found(const std::string& node_id, const std::string& kind,
             const std::string& reason) override {
    if (grace_ && kind == "missed_heartbeat" && node_id != grace_->primary_node_id) {
      if (ledger_.has_open(node_id, kind))
        ledger_.observe(node_id, name_of(node_id), kind, reason, now_);
      context_.logger().info(
          "The missed heartbeat of node " + name_of(node_id) +
          " is not mailed: the store was down until " +
          context_.local_time().text(grace_->outage_ended_at) +
          ", and a secondary could not store its record before then; it is mailed from " +
          context_.local_time().text(grace_->until) + " if it is still missed");
      return false;
    }
    const Incident& incident = ledger_.observe(node_id, name_of(node_id), kind, reason, now_);
    const bool due = IncidentLedger::due(incident, policy_, now_);
    if (due) pending_.emplace_back(node_id, kind);
    return due;
  }

  void mailed() override {
    for (const auto& [node_id, kind] : pending_) ledger_.mark_notified(node_id, kind, now_);
    pending_.clear();
  }

  // The open incidents of `node_id` outlive this cycle unchanged.
  void hold_open(const std::string& node_id) { ledger_.hold_open(node_id); }

  // The detection ran to its end: what it did not see is over.
  void set_closing_note(std::string note) { closing_note_ = std::move(note); }
  std::string closing_note() const override { return closing_note_; }

  void detection_done() {
    const std::vector<Incident> closed = ledger_.close_unobserved(now_);
    if (!policy_.recovery || closed.empty()) return;
    std::string body = message_constants::INCIDENTS_RESOLVED_HEADING;
    for (const auto& incident : closed) {
      body += "Node: " + incident.node_name + "\n" +
              message_constants::fill_template(
                  message_constants::INCIDENT_RESOLVED_MSG,
                  {incident_text(incident), human_duration(now_ - incident.opened_at)}) +
              "\n\n";
    }
    body += message_constants::mconsts_140;
    notifier_.notify_node_failure(message_constants::INCIDENTS_RESOLVED_SUBJECT, body);
  }

 private:
  std::string name_of(const std::string& node_id) const {
    const NodeNameMap& names = context_.NODE_ID_TO_NODE_NAME_MAP;
    return names.contains(node_id) ? names.at(node_id) : node_id;
  }

  Context& context_;
  Notifier& notifier_;
  LedgerProblems problems_;
  std::string path_;
  NotificationPolicy policy_;
  std::int64_t now_;
  std::optional<MissedHeartbeatGrace> grace_;
  IncidentLedger ledger_;
  std::vector<std::pair<std::string, std::string>> pending_;
  std::string closing_note_;
};

}  // namespace

void MonitorCycle::_backup_list_nodes_output() {
  const auto& s = context_.siblings();
  const Document cluster_nodes = s.cluster->get_cluster_nodes();
  // The map is rebuilt from the same list before anything else in the cycle
  // reads it.
  query_._initialize_node_id_to_node_name_map(cluster_nodes);
  const std::string path = consts::LIST_NODES_FILE(s.config->state_dir());
  std::string content;
  try {
    // Encoded whole before any file is touched, so a list that cannot be
    // written leaves no trace.
    content = dumps_indented(cluster_nodes, 4);
  } catch (const ValueError& e) {
    throw ValueError("cannot write the node list backup " + path + ": " + e.what());
  } catch (const TypeError& e) {
    throw TypeError("cannot write the node list backup " + path + ": " + e.what());
  }
  s.common_utils->replace_file_whole(path, content, kListNodesFileMode);
}

// The notification of this node, whose id the caller has read.
void MonitorCycle::notify_self_node_monitoring_of(const std::string& self_node_id,
                                                  const Document& self_node_monitoring_result) {
  const std::string subject = message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT;
  std::string msg =
      "<b>Node name: " + context_.NODE_ID_TO_NODE_NAME_MAP.at(self_node_id) + "</b><br><br>";
  if (!self_node_monitoring_result.is_string()) {
    throw TypeError(std::string("the self-node monitoring result must be a text, not a ") +
                    self_node_monitoring_result.type_name() + " value");
  }
  msg += self_node_monitoring_result.get_ref<const std::string&>();
  msg += "<br>";
  msg += message_constants::mconsts_157;
  notifier_.notify_node_failure(subject, msg, "text/html");
}

void MonitorCycle::notify_self_node_monitoring(const Document& self_node_monitoring_result) {
  notify_self_node_monitoring_of(context_.siblings().cluster->SELF_NODE_ID(),
                                 self_node_monitoring_result);
}

const char* cycle_step_name(CycleStep step) {
  switch (step) {
    case CycleStep::backup_list_nodes:
      return "backup_list_nodes";
    case CycleStep::primary_node_id:
      return "primary_node_id";
    case CycleStep::other_nodes_health:
      return "other_nodes_health";
    case CycleStep::collection:
      return "collection";
    case CycleStep::store:
      return "store";
    case CycleStep::self_node_monitoring:
      return "self_node_monitoring";
    case CycleStep::detection:
      return "detection";
    case CycleStep::history:
      return "history";
  }
  return "unknown";
}

bool CycleResult::ran(CycleStep step) const {
  return std::any_of(steps.begin(), steps.end(),
                     [step](const StepRun& run) { return run.step == step; });
}

const char* cycle_kind_name(CycleKind kind) {
  switch (kind) {
    case CycleKind::succeeded:
      return "succeeded";
    case CycleKind::degraded:
      return "degraded";
    case CycleKind::failed:
      break;
  }
  return "failed";
}

CycleKind CycleResult::kind() const {
  // A cycle stopped by its deadline is failed in any step: it did not
  // finish what it was given the time for. The history step raises nothing
  // else (its errors are history_error).
  if (error && (error->step != CycleStep::detection || error->deadline_exceeded))
    return CycleKind::failed;
  if (primary_database_unreachable) return CycleKind::degraded;
  return CycleKind::succeeded;
}

std::string CycleResult::kind_reason() const {
  switch (kind()) {
    case CycleKind::failed:
      return error->info.message;
    case CycleKind::degraded:
      return primary_database_unreachable->reason;
    case CycleKind::succeeded:
      break;
  }
  return {};
}

bool CycleResult::logged_error() const {
  return error.has_value() || backup_error.has_value() ||
         std::any_of(notifications.begin(), notifications.end(),
                     [](const NotificationDelivery& d) { return d.logged_error(); });
}

namespace {

// Adds `step` to the result when it starts, so that a step that raises is
// the last one listed, and its duration when it ends either way.
class StepTimer {
 public:
  StepTimer(CycleResult& result, CycleStep step)
      : result_(result), index_(result.steps.size()), started_(Steady::now()) {
    result_.steps.push_back(StepRun{step, {}});
  }
  ~StepTimer() { result_.steps[index_].duration = Steady::now() - started_; }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  using Steady = std::chrono::steady_clock;
  CycleResult& result_;
  std::size_t index_;
  Steady::time_point started_;
};

template <typename Step>
auto timed(CycleResult& result, CycleStep step, Step&& run) {
  const StepTimer timer(result, step);
  return run();
}

bool is_database_error() noexcept {
  try {
    throw;
  } catch (const DBAPIError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_operational_error() noexcept {
  try {
    throw;
  } catch (const OperationalError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_deadline_exceeded() noexcept {
  try {
    throw;
  } catch (const DeadlineExceeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The error being handled, for the result (call from inside a catch block).
CycleError describe_cycle_error(const CycleResult& result) noexcept {
  CycleError error;
  try {
    error.info = describe_current_error();
  } catch (...) {
    error.info = ErrorInfo{};
    error.info.type = "unknown";
    error.info.message = "an error that could not be described";
  }
  error.database_error = is_database_error();
  error.store_unavailable = is_operational_error();
  error.deadline_exceeded = is_deadline_exceeded();
  if (!result.steps.empty()) error.step = result.steps.back().step;
  return error;
}

// A store failure that the cycle went on past becomes the cycle's error once
// the steps after it are done, whichever way they ended: the cycle is failed
// for it, as the count of failed cycles and the exit status tell. Only a
// deadline that stopped a later step (failed in any step) is kept instead;
// any other error of a later step is logged beside it.
void settle_store_failure(CycleResult& result, std::optional<CycleError>& failure,
                          Context& context) noexcept {
  if (!failure) return;
  if (result.error && result.error->deadline_exceeded) return;
  if (result.error) {
    const std::string text =
        std::string("after this node's health record could not be stored, step ") +
        (result.error->step ? cycle_step_name(*result.error->step) : "unknown") +
        " failed too: " + result.error->info.message;
    try {
      context.logger().error(text);
    } catch (...) {
      report_unloggable(text);
    }
  }
  result.error = std::exchange(failure, std::nullopt);
}

}  // namespace

void MonitorCycle::run_cycle_steps(bool notify_failure, std::optional<double> unreachable_since,
                                   const std::optional<StoreOutageGrace>& grace,
                                   CycleResult& result, std::optional<CycleError>& store_failure) {
  const auto& s = context_.siblings();
  // A cycle that an error ended may have left its judgements (they keep
  // every secondary's parsed record): let go before this cycle reads the
  // records again, not held beside them.
  detection_.forget_secondary_judgements();
  result.started_at = s.clock->time();
  timed(result, CycleStep::backup_list_nodes, [&] {
    // The backup is a copy for operators: a node whose disk is full must
    // still store its record (and so send its own disk alert). Reading the
    // registry and filling the name map still end the cycle when they fail.
    try {
      _backup_list_nodes_output();
    } catch (const FileWriteError& error) {
      result.backup_error = error.what();
      context_.logger().error(
          std::string("The node list backup was not written; the cycle goes on: ") + error.what());
    }
  });
  const std::string primary_node_id =
      timed(result, CycleStep::primary_node_id, [&] { return s.node->get_primary_node_id(); });
  // The other nodes' records, each stored text parsed once in the cycle's
  // state scope: this node's heartbeat details read them here, and
  // detection, after this node's write, reads the same parses again. Only
  // the records the rules can evaluate get details; detection reports the
  // others.
  Detection::SharedOtherNodes other_nodes = timed(result, CycleStep::other_nodes_health, [&] {
    return detection_.read_other_nodes_shared(primary_node_id);
  });
  Document system_health = timed(result, CycleStep::collection, [&] {
    // Without the records in its options the collector leaves the remote
    // section null; the details computed here take its place in the record.
    Document options = Document::object();
    options["monitor_heartbeat_miss"] = true;
    Document record = collection_._retrieve_system_health(options);
    if (record.is_object() && record.contains(consts::NODE_REMOTE))
      record[consts::NODE_REMOTE] = remote_section(other_nodes);
    return record;
  });
  other_nodes = Detection::SharedOtherNodes();
  // A store that cannot take the record (a full disk under the embedded
  // store) fails the cycle, but only once what can still be done without it
  // is done: the self-node monitoring that mails the disk alert, and the
  // watch over the other nodes from what the store still reads.
  timed(result, CycleStep::store, [&] {
    try {
      s.clusterhealth->update_node_health(system_health);
      store_own_facts(result);
    } catch (const ReadOnlyStoreError& error) {
      // The primary's database is unreachable and the store reads this
      // node's standby: the record cannot be stored, but what the standby
      // holds still lets this node watch the primary.
      result.primary_database_unreachable = CycleResult::PrimaryDatabaseUnreachable{
          error.what(), unreachable_since.value_or(error.unreachable_since())};
      context_.logger().warning(
          std::string("This node's health record cannot be stored; detection goes on "
                      "from this node's standby: ") +
          error.what());
    } catch (const OperationalError&) {
      // Busy, locked, full, read-only, an I/O error: the store cannot take
      // the record now. A constraint or a statement at fault ends the cycle.
      if (!notify_failure) throw;
      store_failure = describe_cycle_error(result);
    }
  });
  // Only the primary keeps the history (one observer judges every node), and
  // only with its own record stored: it judges from what it stored, and takes
  // what this cycle's detection judged of the secondaries (set once it ran).
  const SecondaryJudgements* judged = nullptr;
  const auto keep_history = [&] {
    if (result.primary_database_unreachable || primary_node_id != s.cluster->SELF_NODE_ID()) return;
    timed(result, CycleStep::history, [&] {
      try {
        history_.keep_history_samples(judged);
      } catch (const DeadlineExceeded&) {
        throw;
      } catch (const std::exception& error) {
        // The history is a record for operators: it never fails the cycle.
        result.history_error = error.what();
        context_.logger().warning(
            std::string("The health history was not kept; the cycle goes on: ") + error.what());
      }
    });
  };
  if (!notify_failure) {
    keep_history();
    return;
  }

  // What is found from here on becomes incidents of this node's ledger, and
  // the notification policy says which findings are mailed.
  std::vector<std::string> policy_problems;
  const Document ha_settings = s.tunable->get_ha_settings();
  const NotificationPolicy policy = notification_policy(ha_settings, &policy_problems);
  for (const auto& problem : policy_problems) context_.logger().warning(problem);
  // Said once a cycle, not at each use of the threshold.
  if (const auto fraction = _lag_threshold_fraction_warning(ha_settings))
    context_.logger().warning(*fraction);
  // The store's outage ends with the first cycle that stores its record.
  std::optional<IncidentKeeper::MissedHeartbeatGrace> missed_heartbeat_grace;
  if (grace) {
    const bool stored = !result.primary_database_unreachable && !store_failure;
    const std::optional<double> ended_at =
        grace->outage_before ? (stored ? std::optional<double>(result.started_at) : std::nullopt)
                             : grace->ended_at;
    std::optional<double> until;
    try {
      if (ended_at) until = *ended_at + static_cast<double>(_heartbeat_limit_in_sec(ha_settings));
    } catch (const HaError&) {
      // A heartbeat setting that is no number: detection fails on it.
    }
    if (until) {
      if (result.started_at < *until) {
        result.store_outage_ended_at = ended_at;
        result.missed_heartbeat_grace_until = until;
        missed_heartbeat_grace = {primary_node_id, *ended_at, *until};
      }
    }
  }
  IncidentKeeper incidents(context_, notifier_, LedgerProblems(context_, ledger_problem_logged_),
                           incident_ledger_file(s.config->state_dir()), policy,
                           to_whole_number(Document(result.started_at), "the cycle's start"),
                           std::move(missed_heartbeat_grace));
  if (result.primary_database_unreachable) {
    incidents.set_closing_note(
        message_constants::fill_template(message_constants::PRIMARY_DB_UNREACHABLE_LINE,
                                         {query_.convert_epoch_time_to_current_timezone(
                                             result.primary_database_unreachable->since)}));
  }

  timed(result, CycleStep::self_node_monitoring, [&] {
    const Document self_node_monitoring_result =
        s.monitor_self_node->perform_self_node_monitoring(system_health);
    // Only the empty text means "nothing to report"; anything else, a null
    // included, goes to the notification (which rejects what is not a text).
    if (!(self_node_monitoring_result.is_string() &&
          self_node_monitoring_result.get_ref<const std::string&>().empty())) {
      // Read once, for the incident and for the notification alike.
      const std::string self_node_id = s.cluster->SELF_NODE_ID();
      if (incidents.found(self_node_id, "self_monitoring",
                          display_text(self_node_monitoring_result))) {
        notify_self_node_monitoring_of(self_node_id, self_node_monitoring_result);
        incidents.mailed();
      }
    }
  });
  // This node's record is stored and judged: freed before detection, which
  // holds every secondary's record again (on a primary the record holds
  // every secondary's replication and reach).
  system_health = Document();
  // Detection reads the stored records afresh rather than reusing the ones
  // read before the collection.
  timed(result, CycleStep::detection, [&] {
    const std::string self_node_id = s.cluster->SELF_NODE_ID();
    if (result.primary_database_unreachable && primary_node_id != self_node_id) {
      // Before blaming the primary, learn whether the other secondaries
      // lost it too.
      result.peer_round =
          ask_other_secondaries(primary_node_id, result.primary_database_unreachable->since);
      if (result.cut_off()) {
        const std::string& name = result.peer_round->self_node_name;
        const std::string reason = "cut off from the primary's database";
        if (incidents.found(self_node_id, "cut_off", reason)) {
          notifier_.notify_node_failure(
              message_constants::fill_template(message_constants::CUT_OFF_SUBJECT, {name}),
              cut_off_message(*result.peer_round, query_.convert_epoch_time_to_current_timezone(
                                                      result.primary_database_unreachable->since)) +
                  message_constants::mconsts_140);
          incidents.mailed();
        }
        // This node does not see the primary: what it found of the primary
        // before stays open, neither renewed nor resolved (no all-clear for
        // a primary this node never saw recover), until a cycle of this node
        // that is not cut off judges the primary again.
        incidents.hold_open(primary_node_id);
        report_role_truth(primary_node_id, result, incidents);
        incidents.detection_done();
        return;
      }
      incidents.set_closing_note(incidents.closing_note() +
                                 unreachable_from_lines(*result.peer_round));
    }
    detection_.detect_node_failure(primary_node_id, incidents);
    judged = &detection_.secondary_judgements();
    report_role_truth(primary_node_id, result, incidents);
    incidents.detection_done();
  });
  keep_history();
  if (judged != nullptr) result.history_judgements = {judged->size(), judged->found()};
  // The judgements keep every secondary's parsed record: not held between
  // cycles.
  detection_.forget_secondary_judgements();
}

Document MonitorCycle::remote_section(const Detection::SharedOtherNodes& other_nodes) {
  // A secondary with no usable record of the primary knows no records.
  if (!other_nodes.watching_secondaries && other_nodes.primary_record->is_null()) return nullptr;
  try {
    return heartbeat_.heartbeat_miss_details(other_nodes.usable());
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& error) {
    // As the collector records a section that fails: its error text.
    return Document{{"error", error.what()}};
  }
}

void MonitorCycle::report_role_truth(const std::string& primary_node_id, const CycleResult& result,
                                     DetectionSink& sink) {
  const auto& s = context_.siblings();
  std::vector<RoleTruthFinding> findings;
  try {
    std::vector<std::string> registered;
    for (const Document& node : s.cluster->get_cluster_nodes())
      registered.push_back(display_text(get_lenient(node, "nodeId")));
    std::map<std::string, contracts::NodeFacts> facts = s.facts->get_node_facts();
    if (result.peer_round) facts = facts_with_answers(std::move(facts), *result.peer_round);
    findings =
        role_truth_findings(facts, registered, primary_node_id, context_.NODE_ID_TO_NODE_NAME_MAP,
                            to_whole_number(Document(s.clock->time()), "the current time"),
                            _heartbeat_limit_in_sec(s.tunable->get_ha_settings()),
                            !result.primary_database_unreachable);
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& error) {
    // The watch of the records is done; the roles are judged again next cycle.
    context_.logger().warning(std::string("The databases' roles were not judged: ") + error.what());
    return;
  }
  std::string body;
  for (const RoleTruthFinding& finding : findings) {
    context_.logger().warning(finding.text);
    // A split brain is the cluster's: its incident is kept under the primary.
    if (sink.found(finding.node_id.empty() ? primary_node_id : finding.node_id, finding.kind,
                   finding.text))
      body += finding.text + "\n";
  }
  if (body.empty()) return;
  notifier_.notify_node_failure(message_constants::ROLE_TRUTH_SUBJECT,
                                body + message_constants::mconsts_140);
  sink.mailed();
}

void MonitorCycle::store_own_facts(CycleResult& result) {
  const auto& s = context_.siblings();
  try {
    s.facts->store_node_facts(s.facts->observe_own_facts());
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& error) {
    // The facts are judged beside the record, never in place of it: a node
    // whose facts were not stored is "role unknown" until its next cycle.
    result.facts_error = error.what();
    context_.logger().warning(std::string("This node's database facts were not stored: ") +
                              error.what());
  }
}

PeerRound MonitorCycle::ask_other_secondaries(const std::string& primary_node_id,
                                              double unreachable_since) {
  const auto& s = context_.siblings();
  PeerRound round;
  round.asked_at = s.clock->time();
  round.self_node_id = s.cluster->SELF_NODE_ID();
  const NodeNameMap& names = context_.NODE_ID_TO_NODE_NAME_MAP;
  round.self_node_name =
      names.contains(round.self_node_id) ? names.at(round.self_node_id) : round.self_node_id;
  round.unreachable_since = unreachable_since;
  // The facts as the standby's copy holds them: where each secondary is
  // reached was stored while the primary's database answered.
  const std::vector<contracts::PeerQuestion> questions =
      peer_questions(s.cluster->get_cluster_nodes(), round.self_node_id, primary_node_id,
                     s.facts->get_node_facts());
  round.peers = judge_peer_answers(s.facts->ask_peers(questions),
                                   _heartbeat_limit_in_sec(s.tunable->get_ha_settings()), names);
  for (const PeerFinding& peer : round.peers) {
    context_.logger().info("Asked " + peer.node_name +
                           " whether it still receives from the primary: " +
                           (peer.kind == PeerFinding::Kind::receives ? std::string("it does")
                            : peer.kind == PeerFinding::Kind::does_not_receive
                                ? std::string("it does not")
                                : "it could not be asked: " + peer.why));
  }
  try {
    s.common_utils->replace_file_whole(peer_round_file(s.config->state_dir()),
                                       dumps_indented(peer_round_document(round), 2), 0640);
  } catch (const std::exception& error) {
    context_.logger().warning(std::string("The secondaries' answers were not kept: ") +
                              error.what());
  }
  return round;
}

CycleResult MonitorCycle::run_monitor_cycle(bool notify_failure,
                                            std::optional<double> unreachable_since,
                                            const std::optional<StoreOutageGrace>& grace) {
  const auto started = std::chrono::steady_clock::now();
  CycleResult result;
  result.notify_failure = notify_failure;
  std::optional<CycleError> store_failure;
  try {
    const CycleDeliveries deliveries(notifier_, result.notifications);
    run_cycle_steps(notify_failure, unreachable_since, grace, result, store_failure);
  } catch (...) {
    // The monitor job must survive every fault of one cycle; the next cycle
    // starts afresh.
    result.error = describe_cycle_error(result);
  }
  settle_store_failure(result, store_failure, context_);
  result.duration = std::chrono::steady_clock::now() - started;
  return result;
}

void MonitorCycle::log_cycle_error(const CycleResult& result) noexcept {
  if (!result.error) return;
  const ErrorInfo& info = result.error->info;
  try {
    contracts::HaLogger& log = context_.logger();
    log.error("Error while monitoring cluster health: " + info.message);
    log.debug(info.message, &info);
  } catch (...) {
    report_unloggable("Error while monitoring cluster health: " + info.message);
  }
}

void MonitorCycle::monitor_cluster_health(bool notify_failure) {
  log_cycle_error(run_monitor_cycle(notify_failure));
}

}  // namespace utilities::ha::health
