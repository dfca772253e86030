// Failure detection: a secondary's watch over the primary's stored record,
// the primary's watch over every secondary, the evaluation of one node by the
// rules of its role, and the sink that hears of every finding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/health/replication.h"

namespace utilities::ha::health {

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
class MailEveryFinding : public DetectionSink {
 public:
  bool found(const std::string&, const std::string&, const std::string&) override { return true; }
  void mailed() override {}
};

// What the watch over the primary finds in its stored record: a missed
// heartbeat fails it whatever the record says; otherwise its failure verdict
// decides, and a red status makes the mail an alert rather than a warning.
struct PrimaryNodeState {
  HeartbeatVerdict heartbeat;
  FailureVerdict verdict;  // the heartbeat reason when the heartbeat failed
  bool alert = false;      // subject mconsts_141 rather than mconsts_142
};

// A node whose stored record the rules cannot evaluate, and why (see
// _record_unusable_reason; node_id is empty when the record names none).
struct UnusableRecord {
  std::string node_id;
  std::string reason;
  bool operator==(const UnusableRecord&) const = default;
};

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

// What one watch over the secondaries (detect_node_failure on the primary)
// judged of each secondary's record, handed to a later judgement of the same
// records in the same cycle (the history step's cluster view), which then
// does not evaluate them again. A judgement is found only for the very record
// it was made of (its parse in the state scope, kept alive here, so that no
// other record takes its address), judged against the very primary's record
// with the same lag threshold.
class SecondaryJudgements {
 public:
  // The judgement of `node_health`, or null.
  const SecondaryNodeState* find(const Document& primary_node_health, const Document& node_health,
                                 std::int64_t lag_threshold_in_gb) const;
  std::size_t size() const { return states_.size(); }
  // How many judgements find() has handed out.
  std::size_t found() const { return found_; }

 private:
  friend class Detection;
  std::shared_ptr<const Document> primary_record_;
  std::vector<std::shared_ptr<const Document>> records_;
  std::int64_t lag_threshold_in_gb_ = 0;
  std::unordered_map<const Document*, SecondaryNodeState> states_;
  mutable std::size_t found_ = 0;
};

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

// The module's failure detection (part of health::Module).
class Detection {
 public:
  Detection(Context& context, Heartbeat& heartbeat, Replication& replication, Notifier& notifier)
      : context_(context), heartbeat_(heartbeat), replication_(replication), notifier_(notifier) {}

  // On the primary the secondaries' stored records, on a secondary the
  // primary's stored record.
  Document get_other_nodes_health(const std::string& primary_node_id);

  // Runs the detection of this node's role. A record that the rules cannot
  // evaluate makes its node failed with the reason why, and the watch goes on
  // with the others (_read_other_nodes_health). A node whose clock runs ahead
  // of or behind the store's gets a warning entry first (_warn_of_clock_skew). Without
  // a sink, every finding is mailed (MailEveryFinding).
  void detect_node_failure(const std::string& primary_node_id);
  void detect_node_failure(const std::string& primary_node_id, DetectionSink& sink);

  // A secondary's watch over the primary's stored record.
  void _detect_primary_node_failure(const Document& node_health);
  void _detect_primary_node_failure(const Document& node_health, DetectionSink& sink);

  PrimaryNodeState _evaluate_primary_node(const Document& node_health);

  // The primary's watch over its secondaries: one notification listing the
  // fire-drill, failed and lag-threshold groups, or none.
  void _detect_secondary_nodes_failure(const Document& nodes_health);
  // The same, mailing only the findings that `sink` lets through, in the
  // usual layout (the subject an alert only when a failed node is listed).
  // The secondaries whose records cannot be evaluated (`unusable`) are failed
  // with the reason "its stored health record is unreadable: ..." after the
  // others, and listed in the lag group when their lag passes the threshold.
  // `nodes_health` holds only usable records (_read_other_nodes_health): a
  // record that fails the usability check raises, as in the watch above.
  void _detect_secondary_nodes_failure(const Document& nodes_health, DetectionSink& sink,
                                       const std::vector<UnusableRecord>& unusable = {});

  // The judgement `judged` of `node_health` made again now, as
  // _evaluate_secondary_node would make it with the same inputs: its
  // heartbeat told anew, the rest taken. nullopt when the heartbeat has
  // crossed the limit since (the rule that applies may then differ): the
  // record is to be evaluated afresh.
  std::optional<SecondaryNodeState> _evaluate_secondary_node_again(const SecondaryNodeState& judged,
                                                                   const Document& node_health);

  // What the last detect_node_failure judged of the secondaries: empty
  // before one, on a secondary, when it ended by an error, and once
  // forgotten (the monitor cycle forgets them once its history step took
  // them, and as it starts).
  const SecondaryJudgements& secondary_judgements() const { return judgements_; }
  // Lets the judgements (and the records they keep) go.
  void forget_secondary_judgements() { judgements_ = SecondaryJudgements(); }

  OtherNodesHealth _read_other_nodes_health(const std::string& primary_node_id);

  // One warning entry for each record (a map, or a list of them) whose node's
  // clock runs ahead of the store's by more than CLOCK_SKEW_TOLERANCE_SEC or
  // behind it by more than CLOCK_BEHIND_TOLERANCE_SEC (_node_clock_skew). Detection gives it the
  // records it watches, once per cycle.
  void _warn_of_clock_skew(const Document& other_nodes_health);

  SecondaryNodeState _evaluate_secondary_node(const Document& primary_node_health,
                                              const Document& node_health,
                                              std::int64_t lag_threshold_in_gb,
                                              bool test_out_of_sync = true);
  // _evaluate_secondary_node for one of many secondaries: the same answers
  // and errors, each without a walk over every replication entry and replica.
  // `heartbeat`, when given, is the heartbeat verdict to apply instead of
  // the one judged now (a view that judges a copy of the store as of its
  // last replay, or this node's own row by its being alive).
  SecondaryNodeState _evaluate_secondary_node(SecondaryEvaluation& evaluation,
                                              const Document& node_health,
                                              std::int64_t lag_threshold_in_gb,
                                              bool test_out_of_sync = true,
                                              const HeartbeatVerdict* heartbeat = nullptr);

  // _read_other_nodes_health with the records shared (ClusterHealthTable's
  // shared reads): the primary's records, or a secondary's one record of the
  // primary (a null Document when there is none to watch). Inside a state
  // scope each stored text is parsed once: the monitor cycle's collection
  // and its detection after this node's write read the same parses.
  struct SharedOtherNodes {
    bool watching_secondaries = false;
    std::vector<std::shared_ptr<const Document>> records;
    std::shared_ptr<const Document> primary_record;
    std::vector<UnusableRecord> unusable;
    // The usable records, read where they are: the secondaries' on the
    // primary, the primary's one on a secondary (none when it has none).
    std::vector<const Document*> usable() const;
  };
  SharedOtherNodes read_other_nodes_shared(const std::string& primary_node_id);

 private:
  void warn_of_clock_skew(const std::vector<const Document*>& records);
  // `judgements`, when given, receives each secondary's judgement.
  void detect_secondaries(const std::vector<const Document*>& nodes_health, DetectionSink& sink,
                          const std::vector<UnusableRecord>& unusable,
                          SecondaryJudgements* judgements = nullptr);
  void report_failed_primary(const std::string& subject, const std::string& node_id,
                             const std::string& node_name, const char* kind,
                             const std::string& reason, DetectionSink& sink);
  std::string node_name_or_id(const std::string& node_id) const;

  Context& context_;
  Heartbeat& heartbeat_;
  Replication& replication_;
  Notifier& notifier_;
  MailEveryFinding every_finding_;
  SecondaryJudgements judgements_;
};

}  // namespace utilities::ha::health
