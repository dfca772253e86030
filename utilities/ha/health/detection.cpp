// Failure detection: every node watches the others through the records they
// store. A secondary watches the primary; the primary watches every
// secondary, and sends one notification per cycle that lists them all.
// Nothing is remembered between cycles: a failure is reported again on every
// cycle for as long as it lasts.
#include "utilities/ha/health/detection.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/health/replication.h"

namespace utilities::ha::health {

namespace mc = message_constants;

namespace {

bool has_red_status(const Document& node_health) {
  return get_lenient(node_health, "status") == consts::NODE_HEALTH_RED;
}

// The lag as the replication entry holds it: a text as it stands, a number
// as its digits. A secondary without a replication entry has no lag at all;
// where a block still names one (fire drill), it says so plainly.
std::string lag_text(const Document& lag) { return lag.is_null() ? "unknown" : display_text(lag); }

// The record's node id when it holds a text one, else empty.
std::string node_id_if_any(const Document& node_health) {
  if (!node_health.is_object()) return {};
  const auto it = node_health.find("node_id");
  return it != node_health.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The failure verdict; a record whose sections the verdict cannot read is
// failed for that reason (`unusable`) rather than stopping the watch.
FailureVerdict failure_verdict_of(const Document& node_health, bool& unusable) {
  unusable = false;
  try {
    return _is_node_failed(node_health);
  } catch (const DBAPIError&) {
    throw;
  } catch (const HaError& error) {
    unusable = true;
    return {true, _unusable_record_failure_reason(error.what())};
  }
}

// The secondaries of one cycle, sorted into the three groups of the mail.
struct FailedNode {
  std::string node_id;
  std::string reason;
  Document lag;
  bool unusable = false;  // its record could not be evaluated
};
struct LaggingNode {
  std::string node_id;
  Document lag;
};

// The kind of a failed secondary's finding, by the rule that failed it.
const char* failure_kind(SecondaryRule rule) {
  switch (rule) {
    case SecondaryRule::missed_heartbeat:
      return "missed_heartbeat";
    case SecondaryRule::out_of_sync:
      return "out_of_sync";
    default:
      return "failed";
  }
}

}  // namespace

// The display name of a node from the map when the node is in it, else its
// id; a record without an id is named for what it is.
std::string Detection::node_name_or_id(const std::string& node_id) const {
  if (node_id.empty()) return "(a stored record without a node id)";
  const NodeNameMap& names = context_.NODE_ID_TO_NODE_NAME_MAP;
  return names.contains(node_id) ? names.at(node_id) : node_id;
}

// The secondary's warning about a failed primary, and its mail when the sink
// lets the finding through.
void Detection::report_failed_primary(const std::string& subject, const std::string& node_id,
                                      const std::string& node_name, const char* kind,
                                      const std::string& reason, DetectionSink& sink) {
  const std::string message = mc::fill_template(mc::mconsts_122, {node_name, reason});
  context_.logger().warning(message);
  if (!sink.found(node_id, kind, reason)) return;
  notifier_.notify_node_failure(subject, message + mc::mconsts_140 + sink.closing_note());
  sink.mailed();
}

// --- Dispatch by role -----------------------------------------------------------

Document Detection::get_other_nodes_health(const std::string& primary_node_id) {
  const auto& s = context_.siblings();
  const std::string self_node_id = s.cluster->SELF_NODE_ID();
  if (primary_node_id == self_node_id)
    return s.clusterhealth->get_secondary_nodes_health(self_node_id);
  return s.clusterhealth->get_node_health(primary_node_id);
}

void Detection::detect_node_failure(const std::string& primary_node_id) {
  detect_node_failure(primary_node_id, every_finding_);
}

OtherNodesHealth Detection::_read_other_nodes_health(const std::string& primary_node_id) {
  const auto& s = context_.siblings();
  const std::string self_node_id = s.cluster->SELF_NODE_ID();
  OtherNodesHealth other;
  other.watching_secondaries = primary_node_id == self_node_id;
  Document records;
  try {
    records = other.watching_secondaries ? s.clusterhealth->get_secondary_nodes_health(self_node_id)
                                         : s.clusterhealth->get_node_health(primary_node_id);
  } catch (const contracts::UnreadableRecordError& error) {
    records = error.readable();
    for (const auto& [node_id, why] : error.unreadable().items())
      other.unusable.push_back({node_id, display_text(why)});
  }
  if (!other.watching_secondaries) {
    // A secondary watches the primary's one record.
    if (const auto why = _record_unusable_reason(records))
      other.unusable.push_back({primary_node_id, *why});
    const bool no_record = records.is_object() && records.empty();
    other.records = other.unusable.empty() && !no_record ? std::move(records) : Document();
    return other;
  }
  other.records = Document::array();
  if (!records.is_array()) {
    throw TypeError(
        std::string("the secondaries' stored health must be a list of records, not a ") +
        records.type_name() + " value");
  }
  for (auto& record : records) {
    if (record.is_null() || (record.is_object() && record.empty())) continue;
    if (const auto why = _record_unusable_reason(record)) {
      other.unusable.push_back({node_id_if_any(record), *why});
    } else {
      other.records.push_back(std::move(record));
    }
  }
  return other;
}

Detection::SharedOtherNodes Detection::read_other_nodes_shared(const std::string& primary_node_id) {
  const auto& s = context_.siblings();
  const std::string self_node_id = s.cluster->SELF_NODE_ID();
  SharedOtherNodes other;
  other.watching_secondaries = primary_node_id == self_node_id;
  if (!other.watching_secondaries) {
    // A secondary watches the primary's one record.
    std::shared_ptr<const Document> record;
    try {
      record = s.clusterhealth->shared_node_health(primary_node_id);
    } catch (const contracts::UnreadableRecordError& error) {
      record = std::make_shared<const Document>(error.readable());
      for (const auto& [node_id, why] : error.unreadable().items())
        other.unusable.push_back({node_id, display_text(why)});
    }
    if (const auto why = _record_unusable_reason(*record))
      other.unusable.push_back({primary_node_id, *why});
    const bool no_record = record->is_object() && record->empty();
    other.primary_record = other.unusable.empty() && !no_record
                               ? std::move(record)
                               : std::make_shared<const Document>(nullptr);
    return other;
  }
  contracts::ClusterHealthTable::SharedRecords read =
      s.clusterhealth->shared_secondary_nodes_health(self_node_id);
  for (const auto& [node_id, why] : read.unreadable.items())
    other.unusable.push_back({node_id, display_text(why)});
  other.records.reserve(read.records.size());
  for (std::shared_ptr<const Document>& record : read.records) {
    if (record->is_null() || (record->is_object() && record->empty())) continue;
    if (const auto why = _record_unusable_reason(*record)) {
      other.unusable.push_back({node_id_if_any(*record), *why});
    } else {
      other.records.push_back(std::move(record));
    }
  }
  return other;
}

std::vector<const Document*> Detection::SharedOtherNodes::usable() const {
  std::vector<const Document*> usable;
  if (!watching_secondaries) {
    if (primary_record && !primary_record->is_null()) usable.push_back(primary_record.get());
    return usable;
  }
  usable.reserve(records.size());
  for (const auto& record : records) usable.push_back(record.get());
  return usable;
}

void Detection::_warn_of_clock_skew(const Document& other_nodes_health) {
  // A secondary holds the primary's one record; the primary a list of them.
  std::vector<const Document*> records;
  if (other_nodes_health.is_object()) records.push_back(&other_nodes_health);
  if (other_nodes_health.is_array()) {
    for (const auto& record : other_nodes_health) records.push_back(&record);
  }
  warn_of_clock_skew(records);
}

void Detection::warn_of_clock_skew(const std::vector<const Document*>& records) {
  for (const Document* record : records) {
    const auto skew = heartbeat_._node_clock_skew(*record);
    if (!skew || !skew->skewed) continue;
    const std::string node_id = node_id_if_any(*record);
    const bool ahead = skew->ahead_by_sec > 0;
    const std::int64_t by = ahead ? skew->ahead_by_sec : -skew->ahead_by_sec;
    context_.logger().warning("The clock of node " + node_name_or_id(node_id) + " (" + node_id +
                              ") runs " + std::to_string(by) +
                              (ahead ? " s ahead of" : " s behind") +
                              " the store's clock: its stored record is stamped " +
                              display_text(get_lenient(*record, "timestamp")) +
                              (ahead ? ", later" : ", earlier") + " than the store wrote it");
  }
}

void Detection::detect_node_failure(const std::string& primary_node_id, DetectionSink& sink) {
  // Each record read as shared: the parse of a stored text serves every
  // later read of it in the state scope (the cluster view, the history).
  judgements_ = SecondaryJudgements();
  SharedOtherNodes other = read_other_nodes_shared(primary_node_id);
  if (other.watching_secondaries) {
    const std::vector<const Document*> records = other.usable();
    warn_of_clock_skew(records);
    SecondaryJudgements judgements;
    detect_secondaries(records, sink, other.unusable, &judgements);
    judgements.records_ = std::move(other.records);
    judgements_ = std::move(judgements);
  } else {
    if (other.primary_record->is_object()) warn_of_clock_skew({other.primary_record.get()});
    if (!other.unusable.empty()) {
      const UnusableRecord& primary = other.unusable.front();
      report_failed_primary(mc::mconsts_141, primary.node_id, node_name_or_id(primary.node_id),
                            "failed", _unusable_record_failure_reason(primary.reason), sink);
    } else {
      _detect_primary_node_failure(*other.primary_record, sink);
    }
  }
}

// --- A secondary's watch over the primary -----------------------------------------

PrimaryNodeState Detection::_evaluate_primary_node(const Document& node_health) {
  PrimaryNodeState state;
  state.heartbeat = heartbeat_._is_node_heartbeat_failed(node_health);
  // A primary that stopped storing its record is failed whatever its last
  // record says.
  if (state.heartbeat.is_heartbeat_failed) {
    state.verdict = {true, mc::mconsts_143};
    state.alert = true;
  } else {
    bool unusable = false;
    state.verdict = failure_verdict_of(node_health, unusable);
    // A record that cannot be read is as alarming as a red one.
    state.alert = unusable || has_red_status(node_health);
  }
  return state;
}

void Detection::_detect_primary_node_failure(const Document& node_health) {
  _detect_primary_node_failure(node_health, every_finding_);
}

void Detection::_detect_primary_node_failure(const Document& node_health, DetectionSink& sink) {
  const PrimaryNodeState state = _evaluate_primary_node(node_health);
  if (!state.verdict.node_failed) return;
  const std::string node_id = _stored_node_id(node_health);
  report_failed_primary(state.alert ? mc::mconsts_141 : mc::mconsts_142, node_id,
                        context_.NODE_ID_TO_NODE_NAME_MAP.at(node_id),
                        state.heartbeat.is_heartbeat_failed ? "missed_heartbeat" : "failed",
                        state.verdict.reason.value_or(""), sink);
}

// --- The primary's watch over its secondaries ---------------------------------------

std::int64_t _lag_threshold_in_gb(const Document& ha_settings) {
  return to_whole_number(
      get_lenient(ha_settings, consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD,
                  consts::DEFAULT_PG_REPL_LAG_THRESHOLD),
      std::string("the HA setting '") + consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD + "'");
}

std::optional<std::string> _lag_threshold_fraction_warning(const Document& ha_settings) {
  const Document value = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD);
  if (!value.is_number_float()) return std::nullopt;
  const double given = value.get<double>();
  if (std::trunc(given) == given) return std::nullopt;
  std::int64_t applied = 0;
  try {
    applied = _lag_threshold_in_gb(ha_settings);
  } catch (const HaError&) {
    return std::nullopt;
  }
  return std::string("The HA setting '") + consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD + "' is " +
         dumps(value) +
         ", but the lag threshold is a whole number of GiB: " + std::to_string(applied) +
         " GiB applies (for a finer bound set '" +
         consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD + "')";
}

std::optional<std::int64_t> _lag_bytes_threshold(const Document& ha_settings) {
  if (!has_key(ha_settings, consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD))
    return std::nullopt;
  return to_whole_number(
      ha_settings.at(consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD),
      std::string("the HA setting '") + consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD + "'");
}

SecondaryNodeState Detection::_evaluate_secondary_node(const Document& primary_node_health,
                                                       const Document& node_health,
                                                       std::int64_t lag_threshold_in_gb,
                                                       bool test_out_of_sync) {
  SecondaryEvaluation evaluation(primary_node_health, replication_);
  return _evaluate_secondary_node(evaluation, node_health, lag_threshold_in_gb, test_out_of_sync);
}

SecondaryNodeState Detection::_evaluate_secondary_node(SecondaryEvaluation& evaluation,
                                                       const Document& node_health,
                                                       std::int64_t lag_threshold_in_gb,
                                                       bool test_out_of_sync,
                                                       const HeartbeatVerdict* heartbeat) {
  const std::string node_id = _stored_node_id(node_health);
  SecondaryNodeState state;
  // The entries are indexed where the first lag question would have read them.
  if (!evaluation.replication)
    evaluation.replication.emplace(evaluation.primary_node_health, evaluation.names);
  state.lag = evaluation.replication->get_replication_lag(node_id);
  // Evaluated for every secondary, a fire drill included.
  state.heartbeat = heartbeat ? *heartbeat : heartbeat_._is_node_heartbeat_failed(node_health);

  // The first rule that applies wins; the later tests are not run.
  if (evaluation.replication->is_firedrill_in_progress(node_id)) {
    // A drill stops the node on purpose: it is reported, never as failed.
    state.rule = SecondaryRule::firedrill;
  } else if (state.heartbeat.is_heartbeat_failed) {
    state.rule = SecondaryRule::missed_heartbeat;
    state.verdict = {true, mc::mconsts_143};
  } else {
    state.out_of_sync_tested = test_out_of_sync;
    state.out_of_sync = test_out_of_sync && evaluation.is_out_of_sync(node_health);
    if (state.out_of_sync) {
      state.rule = SecondaryRule::out_of_sync;
      state.verdict = {true, std::string("\n") + mc::SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL};
    } else if (has_red_status(node_health)) {
      bool unusable = false;
      state.verdict = failure_verdict_of(node_health, unusable);
      if (state.verdict.node_failed) state.rule = SecondaryRule::failure_verdict;
    }
  }
  state.lag_threshold_reached =
      is_lag_threshold_reached(Document(lag_threshold_in_gb), state.lag.lag_in_bytes);
  return state;
}

std::optional<SecondaryNodeState> Detection::_evaluate_secondary_node_again(
    const SecondaryNodeState& judged, const Document& node_health) {
  SecondaryNodeState state = judged;
  state.heartbeat = heartbeat_._is_node_heartbeat_failed(node_health);
  if (state.heartbeat.is_heartbeat_failed != judged.heartbeat.is_heartbeat_failed)
    return std::nullopt;
  return state;
}

const SecondaryNodeState* SecondaryJudgements::find(const Document& primary_node_health,
                                                    const Document& node_health,
                                                    std::int64_t lag_threshold_in_gb) const {
  if (primary_record_.get() != &primary_node_health || lag_threshold_in_gb != lag_threshold_in_gb_)
    return nullptr;
  const auto it = states_.find(&node_health);
  if (it == states_.end()) return nullptr;
  ++found_;
  return &it->second;
}

void Detection::_detect_secondary_nodes_failure(const Document& nodes_health) {
  _detect_secondary_nodes_failure(nodes_health, every_finding_);
}

void Detection::_detect_secondary_nodes_failure(const Document& nodes_health, DetectionSink& sink,
                                                const std::vector<UnusableRecord>& unusable) {
  if (!is_true_like(nodes_health) && unusable.empty()) return;
  if (!nodes_health.is_array() && !(nodes_health.is_null() && !unusable.empty())) {
    throw TypeError(
        std::string("the secondaries' stored health must be a list of records, not a ") +
        nodes_health.type_name() + " value");
  }
  std::vector<const Document*> records;
  if (nodes_health.is_array()) {
    records.reserve(nodes_health.size());
    for (const auto& node_health : nodes_health) records.push_back(&node_health);
  }
  detect_secondaries(records, sink, unusable);
}

void Detection::detect_secondaries(const std::vector<const Document*>& nodes_health,
                                   DetectionSink& sink, const std::vector<UnusableRecord>& unusable,
                                   SecondaryJudgements* judgements) {
  if (nodes_health.empty() && unusable.empty()) return;
  const auto& s = context_.siblings();
  const NodeNameMap& names = context_.NODE_ID_TO_NODE_NAME_MAP;

  std::vector<FailedNode> failed_nodes;
  std::vector<LaggingNode> firedrill_in_progress_nodes;
  std::vector<LaggingNode> lag_threshold_reached_nodes;
  std::string subject = mc::mconsts_142;

  const std::string primary_node_id = s.node->get_primary_node_id();
  const std::shared_ptr<const Document> primary_record =
      s.clusterhealth->shared_node_health(primary_node_id);
  const Document& primary_node_health = *primary_record;
  const Document ha_settings = s.tunable->get_ha_settings();
  const std::int64_t lag_threshold_in_gb = _lag_threshold_in_gb(ha_settings);

  // The primary's replication entries and the replication table indexed
  // once for all the secondaries: the same answers, linear in their number.
  SecondaryEvaluation evaluation(primary_node_health, replication_);
  if (judgements != nullptr) {
    judgements->primary_record_ = primary_record;
    judgements->lag_threshold_in_gb_ = lag_threshold_in_gb;
  }
  for (const Document* record : nodes_health) {
    const Document& node_health = *record;
    const std::string node_id = _stored_node_id(node_health);
    const SecondaryNodeState state =
        _evaluate_secondary_node(evaluation, node_health, lag_threshold_in_gb);
    if (judgements != nullptr) judgements->states_.insert_or_assign(&node_health, state);
    // Every finding is told to the sink; the mail lists those it lets through.
    if (state.rule == SecondaryRule::firedrill &&
        sink.found(node_id, "firedrill", lag_text(state.lag.lag))) {
      firedrill_in_progress_nodes.push_back({node_id, state.lag.lag});
    }
    if (state.lag_threshold_reached &&
        sink.found(node_id, "lag_over_threshold", lag_text(state.lag.lag))) {
      lag_threshold_reached_nodes.push_back({node_id, state.lag.lag});
    }
    if (state.verdict.node_failed &&
        sink.found(node_id, failure_kind(state.rule), state.verdict.reason.value_or(""))) {
      subject = mc::mconsts_141;
      failed_nodes.push_back({node_id, state.verdict.reason.value_or(""), state.lag.lag});
    }
  }

  // The records the rules cannot evaluate are failed for that reason; their
  // lag still comes from the primary's own record.
  for (const auto& node : unusable) {
    Document lag;
    if (!node.node_id.empty()) {
      const ReplicationLag replication =
          replication_.get_replication_lag_for_secondary_node_from_primary_node_health(
              primary_node_health, node.node_id);
      lag = replication.lag;
      if (is_lag_threshold_reached(Document(lag_threshold_in_gb), replication.lag_in_bytes) &&
          sink.found(node.node_id, "lag_over_threshold", lag_text(lag))) {
        lag_threshold_reached_nodes.push_back({node.node_id, lag});
      }
    }
    const std::string reason = _unusable_record_failure_reason(node.reason);
    if (sink.found(node.node_id, "failed", reason)) {
      subject = mc::mconsts_141;
      failed_nodes.push_back({node.node_id, reason, lag, true});
    }
  }

  // Each node's lines are one block: a notification too large for one mail
  // is split between blocks, never inside one.
  GroupedNotification notification_message;
  if (!firedrill_in_progress_nodes.empty()) {
    NotificationGroup& group = notification_message.groups.emplace_back();
    group.heading = mc::mconsts_150;
    for (const auto& node : firedrill_in_progress_nodes) {
      group.blocks.push_back("Node:" + names.at(node.node_id) + "\n" +
                             mc::fill_template(mc::LAG_INFORMATION_MSG, {lag_text(node.lag)}) +
                             "\n" + "\n\n");
    }
  }
  if (!failed_nodes.empty()) {
    NotificationGroup& group = notification_message.groups.emplace_back();
    group.heading = mc::mconsts_123;
    for (const auto& node : failed_nodes) {
      std::string block =
          "Node: " + (node.unusable ? node_name_or_id(node.node_id) : names.at(node.node_id)) +
          "\n";
      if (!node.lag.is_null()) {
        block += mc::fill_template(mc::LAG_INFORMATION_MSG, {lag_text(node.lag)}) + "\n";
      }
      block += "Failure reason:" + node.reason + "\n\n";
      group.blocks.push_back(std::move(block));
    }
  }
  if (!lag_threshold_reached_nodes.empty()) {
    NotificationGroup& group = notification_message.groups.emplace_back();
    group.heading = mc::mconsts_151;
    const std::string threshold = std::to_string(lag_threshold_in_gb);
    for (const auto& node : lag_threshold_reached_nodes) {
      group.blocks.push_back(
          "Node:" + names.at(node.node_id) + "\n" +
          mc::fill_template(mc::LAG_THRESHOLD_REACHED_MSG, {lag_text(node.lag), threshold}) + "\n" +
          "\n\n");
    }
  }

  if (!notification_message.groups.empty()) {
    notification_message.closing = mc::mconsts_140;
    notifier_.notify_node_failure(subject, notification_message);
    sink.mailed();
  }
}

}  // namespace utilities::ha::health
