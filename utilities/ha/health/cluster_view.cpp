// The cluster view, computed with the module's own rules. Nothing here judges
// a record by a rule of its own: each judgement is the answer of the
// heartbeat evaluation, the failure verdict or the replication queries, taken
// in the order of precedence of the detection of the node's role.
#include "utilities/ha/health/cluster_view.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_view_reuse.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/kept_files.h"
#include "utilities/ha/health/last_cycle.h"
#include "utilities/ha/health/monitoring_outage.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/peer_question.h"
#include "utilities/ha/health/replication.h"
#include "utilities/ha/health/reporting.h"
#include "utilities/ha/health/role_truth.h"

namespace utilities::ha::health {

namespace {

// `gib` GiB in bytes, held to the range of a whole number.
std::int64_t gib_in_bytes(std::int64_t gib) {
  constexpr __int128 kBytesPerGiB = 1073741824;  // 2^30
  const __int128 bytes = static_cast<__int128>(gib) * kBytesPerGiB;
  if (bytes > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (bytes < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);
}

// The secondaries' lag and fire drill come from the primary's record; without
// a usable one they are unknown, as if the primary reported no replica.
const Document& no_replication_entries() {
  static const Document stand_in = {{consts::NODE_HEALTH_REPLICATION_STAT, nullptr}};
  return stand_in;
}

bool usable_replication_source(const Document& primary_record) {
  if (!primary_record.is_object() || !has_key(primary_record, consts::NODE_HEALTH_REPLICATION_STAT))
    return false;
  const Document& entries = primary_record.at(consts::NODE_HEALTH_REPLICATION_STAT);
  return entries.is_null() || entries.is_array();
}

std::optional<std::string> text_entry(const Document& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const Document value = get_lenient(doc, key);
  if (value.is_null()) return std::nullopt;
  return display_text(value);
}

// The entry of a map, read where it is; a null when the map holds none or
// is no map. The view reads a few entries of every record, never a copy.
const Document& entry_of(const Document& map, const char* key) {
  static const Document none;
  if (!map.is_object()) return none;
  const auto it = map.find(key);
  return it == map.end() ? none : *it;
}

std::vector<std::string> names_in(const Document& record, const char* section, const char* key) {
  std::vector<std::string> names;
  const Document& part = entry_of(record, section);
  if (!part.is_object()) return names;
  const Document& list = entry_of(part, key);
  if (!list.is_array()) return names;
  for (const auto& name : list) names.push_back(display_text(name));
  return names;
}

void add_finding(NodeView& node, Severity severity, const char* kind, std::string text) {
  node.findings.push_back({severity, kind, node.node_id, node.node_name, std::move(text)});
  node.severity = std::max(node.severity, severity);
}

std::string missed_heartbeat_text(std::int64_t delay) {
  return "missed heartbeat (" + std::to_string(delay) + " s)";
}

// What the record itself says, whatever the node's role: colour, time,
// what is down, the certificate.
void read_record(NodeView& node, const Document& record) {
  node.colour = text_entry(record, consts::NODE_HEALTH_STATUS);
  const Document timestamp = get_lenient(record, consts::NODE_HEALTH_TIMESTAMP);
  if (timestamp.is_number()) node.timestamp = to_whole_number(timestamp);
  node.failed_services = names_in(record, consts::NODE_HEALTH_PRODUCT_SERVICES, "not_running");
  node.disconnected = names_in(record, consts::NODE_HEALTH_CONNECTIVITY, "not_connected");
  const Document& certificate = entry_of(entry_of(record, consts::NODE_HEALTH_MISC_STAT),
                                         consts::NODE_HEALTH_MISC_SME_CERT_STATUS);
  const std::optional<std::string> expiry = text_entry(certificate, consts::EXPIRY_STATUS);
  if (expiry == consts::EXPIRY_STATUS_EXPIRING_SOON || expiry == consts::EXPIRY_STATUS_EXPIRED) {
    node.certificate_status = expiry;
    node.certificate_date = text_entry(certificate, consts::EXPIRY_DATE);
  }
}

void judge_primary(Detection& detection, NodeView& node, const Document& record) {
  const PrimaryNodeState state = detection._evaluate_primary_node(record);
  node.age_in_sec = state.heartbeat.delay_in_sec;
  node.stale = state.heartbeat.is_heartbeat_failed;
  node.failed = state.verdict.node_failed;
  node.reason = state.verdict.reason;
  node.replication = ReplicationState::primary;
  if (node.stale) {
    add_finding(node, Severity::critical, "missed_heartbeat",
                missed_heartbeat_text(state.heartbeat.delay_in_sec));
  } else if (node.failed) {
    add_finding(node, Severity::critical, "failed", "failed: " + node.reason.value_or(""));
  }
}

struct SecondaryContext {
  // The primary's record, its entries and the replication table indexed once
  // for every secondary.
  SecondaryEvaluation* evaluation;
  bool watched;
  // The live replication view is the primary's: readable only while its
  // database answers, and meaningful only while there is a primary.
  bool replication_view_readable;
  std::int64_t lag_threshold_in_gb;
  // The opt-in bound in bytes, which replaces the GiB threshold in the view.
  std::optional<std::int64_t> lag_bytes_threshold;
  // The cycle's detection's judgements of the same records, or null.
  const SecondaryJudgements* judged = nullptr;
};

// Whether a lag in bytes is over the bound, strictly, as the GiB rule
// compares; an unknown lag never is.
bool lag_over(const Document& lag_in_bytes, std::int64_t bound_in_bytes) {
  if (lag_in_bytes.is_null()) return false;
  return to_whole_number(lag_in_bytes, "the replication lag in bytes") > bound_in_bytes;
}

void judge_secondary(Detection& detection, NodeView& node, const Document& record,
                     const SecondaryContext& context,
                     const std::optional<HeartbeatVerdict>& heartbeat) {
  // The detection's judgement of this very record, where it judged it as
  // this view does (the out-of-sync test run, the heartbeat judged now).
  std::optional<SecondaryNodeState> taken;
  if (context.judged != nullptr && context.replication_view_readable && !heartbeat) {
    if (const SecondaryNodeState* judged = context.judged->find(
            context.evaluation->primary_node_health, record, context.lag_threshold_in_gb))
      taken = detection._evaluate_secondary_node_again(*judged, record);
  }
  const SecondaryNodeState state =
      taken ? std::move(*taken)
            : detection._evaluate_secondary_node(
                  *context.evaluation, record, context.lag_threshold_in_gb,
                  context.replication_view_readable, heartbeat ? &*heartbeat : nullptr);
  node.age_in_sec = state.heartbeat.delay_in_sec;
  node.stale = state.heartbeat.is_heartbeat_failed;
  node.firedrill = state.rule == SecondaryRule::firedrill;
  node.lag = state.lag.lag;
  node.lag_in_bytes = state.lag.lag_in_bytes;
  node.lag_over_threshold = context.lag_bytes_threshold
                                ? lag_over(node.lag_in_bytes, *context.lag_bytes_threshold)
                                : state.lag_threshold_reached;
  node.failed = state.verdict.node_failed;
  node.reason = state.verdict.reason;

  if (!context.watched) {
    node.replication = ReplicationState::not_watched;
  } else if (!context.replication_view_readable) {
    node.replication = ReplicationState::unknown;
  } else {
    // The detection stops at the first rule that applies; the replication
    // column still shows what the live view says of a node it stopped at.
    const bool out_of_sync =
        state.out_of_sync_tested ? state.out_of_sync : context.evaluation->is_out_of_sync(record);
    node.replication = out_of_sync ? ReplicationState::out_of_sync : ReplicationState::streaming;
  }

  switch (state.rule) {
    case SecondaryRule::firedrill:
      add_finding(node, Severity::warning, "firedrill", "fire drill");
      break;
    case SecondaryRule::missed_heartbeat:
      add_finding(node, Severity::critical, "missed_heartbeat",
                  node.as_of ? "missed heartbeat (" + std::to_string(state.heartbeat.delay_in_sec) +
                                   " s as of the standby's copy)"
                             : missed_heartbeat_text(state.heartbeat.delay_in_sec));
      break;
    case SecondaryRule::out_of_sync:
      add_finding(node, Severity::critical, "out_of_sync", "out of sync");
      break;
    case SecondaryRule::failure_verdict:
      add_finding(node, Severity::critical, "failed", "failed: " + node.reason.value_or(""));
      break;
    case SecondaryRule::none:
      if (node.colour == consts::NODE_HEALTH_YELLOW) {
        add_finding(node, Severity::warning, "degraded", "degraded (yellow)");
      }
      break;
  }
  if (node.lag_over_threshold) {
    const std::string bound = context.lag_bytes_threshold
                                  ? std::to_string(*context.lag_bytes_threshold) + " bytes"
                                  : std::to_string(context.lag_threshold_in_gb) + " GiB";
    add_finding(node, Severity::warning, "lag_over_threshold",
                "lag " + display_text(node.lag) + " over " + bound);
  }
}

std::string lag_seconds_text(const ReplicationDetail& detail, double seconds) {
  return (detail.upper_bound ? "at most " : "") + seconds_text(seconds);
}

// The replay lag in time against the opt-in bound; a secondary out of sync
// has no lag to judge.
void judge_time_lag(NodeView& node, const std::optional<double>& bound) {
  node.lag_time_over_threshold = false;
  if (!bound || !node.replication_detail || node.replication == ReplicationState::out_of_sync)
    return;
  const std::optional<double> seconds = node.replication_detail->replay_seconds();
  if (!seconds || *seconds <= *bound) return;
  node.lag_time_over_threshold = true;
  add_finding(node, Severity::warning, "lag_time_over_threshold",
              "lag " + lag_seconds_text(*node.replication_detail, *seconds) + " over " +
                  seconds_text(*bound));
}

// The primary's slots against their bounds: cluster-wide findings (a slot
// holds the primary's WAL for whichever standby it serves).
void judge_slots(const ClusterView& view, std::vector<Finding>& findings) {
  for (const SlotView& slot : view.slots) {
    const std::string name = "slot " + slot.name;
    if (slot.wal_status == "lost" || slot.wal_status == "unreserved") {
      std::string text = name + ": WAL " + *slot.wal_status;
      if (slot.safe_wal_size) text += " (safe_wal_size " + human_size(*slot.safe_wal_size) + ")";
      findings.push_back({Severity::critical, "slot_wal_status", "", "", std::move(text)});
    }
    if (view.slot_inactive_threshold_in_sec && slot.inactive_seconds &&
        *slot.inactive_seconds > *view.slot_inactive_threshold_in_sec) {
      findings.push_back({Severity::warning, "slot_inactive", "", "",
                          name + " inactive for " + std::to_string(*slot.inactive_seconds) +
                              " s, over " + std::to_string(*view.slot_inactive_threshold_in_sec) +
                              " s"});
    }
    if (view.slot_retention_threshold_in_bytes && slot.retained_bytes &&
        *slot.retained_bytes > *view.slot_retention_threshold_in_bytes) {
      findings.push_back({Severity::warning, "slot_retention", "", "",
                          name + " retains " + human_size(*slot.retained_bytes) + ", over " +
                              human_size(*view.slot_retention_threshold_in_bytes)});
    }
  }
}

void judge_record_facts(NodeView& node) {
  if (node.certificate_status) {
    const std::string when = node.certificate_date ? " on " + *node.certificate_date : "";
    add_finding(
        node, Severity::warning, "certificate",
        (node.certificate_status == consts::EXPIRY_STATUS_EXPIRED ? "certificate expired"
                                                                  : "certificate expiring") +
            when);
  }
  if (node.clock_skew) add_finding(node, Severity::warning, "clock_skew", "clock skew");
}

std::string finding_text(const Finding& finding) {
  return finding.node_id.empty() ? finding.text : finding.node_name + ": " + finding.text;
}

void conclude(ClusterView& view, std::vector<Finding> cluster_findings) {
  view.findings = std::move(cluster_findings);
  for (const auto& node : view.nodes) {
    view.findings.insert(view.findings.end(), node.findings.begin(), node.findings.end());
  }
  std::stable_sort(view.findings.begin(), view.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity > b.severity; });
  view.verdict = view.findings.empty() ? Severity::ok : view.findings.front().severity;
  if (view.findings.empty()) {
    view.summary =
        std::to_string(view.nodes.size()) + (view.nodes.size() == 1 ? " node" : " nodes");
    if (!view.nodes.empty() && view.nodes.front().primary) {
      view.summary += ", primary " + view.nodes.front().node_name;
    }
    return;
  }
  for (const auto& finding : view.findings) {
    if (!view.summary.empty()) view.summary += ", ";
    view.summary += finding_text(finding);
  }
}

}  // namespace

const char* severity_name(Severity severity) {
  switch (severity) {
    case Severity::ok:
      return "OK";
    case Severity::warning:
      return "WARNING";
    case Severity::critical:
      return "CRITICAL";
    case Severity::unknown:
      break;
  }
  return "UNKNOWN";
}

const char* replication_state_name(ReplicationState state) {
  switch (state) {
    case ReplicationState::primary:
      return "primary";
    case ReplicationState::streaming:
      return "streaming";
    case ReplicationState::out_of_sync:
      return "out_of_sync";
    case ReplicationState::not_watched:
      return "not_watched";
    case ReplicationState::unknown:
      break;
  }
  return "unknown";
}

ClusterView ClusterViews::compute_cluster_view(const ClusterViewOptions& options) {
  const auto& s = context_.siblings();
  ClusterView view;
  view.generated_at = to_whole_number(Document(s.clock->time()), "the current time");
  view.self_node_id = s.cluster->SELF_NODE_ID();
  view.primary_database_reachable = options.primary_database_reachable;

  // Shared: a registry that did not change since the last view is not made
  // into a list again.
  const std::shared_ptr<const Document> shared_nodes = s.cluster->get_cluster_nodes_shared();
  const Document& cluster_nodes = *shared_nodes;
  if (!cluster_nodes.is_array()) {
    throw TypeError("the registry's node list must be a list, not " + dumps(cluster_nodes));
  }
  query_._initialize_node_id_to_node_name_map(cluster_nodes);

  std::vector<Finding> cluster_findings;
  try {
    view.primary_node_id = s.node->get_primary_node_id();
  } catch (const DBAPIError&) {
    throw;
  } catch (const HaError&) {
    // The node state knows of no primary: nobody watches the secondaries.
    cluster_findings.push_back({Severity::critical, "no_primary", "", "", "no primary"});
  }
  if (!view.primary_database_reachable) {
    cluster_findings.push_back({Severity::critical, "primary_database_unreachable", "", "",
                                "the primary's database unreachable from this node"});
  }

  const Document ha_settings = s.tunable->get_ha_settings();
  view.heartbeat_limit_in_sec = _heartbeat_limit_in_sec(ha_settings);
  view.lag_threshold_in_gb = _lag_threshold_in_gb(ha_settings);
  const std::optional<std::int64_t> lag_bytes_threshold = _lag_bytes_threshold(ha_settings);
  view.lag_threshold_in_bytes =
      lag_bytes_threshold.value_or(gib_in_bytes(view.lag_threshold_in_gb));
  view.lag_threshold_in_sec = _lag_seconds_threshold(ha_settings);
  view.slot_inactive_threshold_in_sec = _slot_inactive_threshold(ha_settings);
  view.slot_retention_threshold_in_bytes = _slot_retention_threshold_bytes(ha_settings);
  const bool watched = replication_._is_replication_watched();

  // The server's replication views, read once with the replication table.
  ReplicationDetails details;
  try {
    details = parse_replication_details(s.stat->get_replication_details());
  } catch (const DBAPIError&) {
    throw;
  } catch (const HaError& error) {
    cluster_findings.push_back({Severity::warning, "replication_unreadable", "", "",
                                std::string("replication figures unreadable: ") + error.what()});
  }
  if (!details.in_recovery) view.slots = details.slots;

  // The primary first, then the registry's order.
  // Whether a registry entry is the primary's (compared as texts, with no
  // document made for the comparison).
  const auto is_primary_entry = [&view](const Document& cnode) {
    const Document& id = get_strict(cnode, "nodeId");
    return view.primary_node_id && id.is_string() &&
           id.get_ref<const std::string&>() == *view.primary_node_id;
  };
  std::vector<const Document*> ordered;
  ordered.reserve(cluster_nodes.size());
  for (const auto& cnode : cluster_nodes) {
    if (is_primary_entry(cnode)) {
      ordered.insert(ordered.begin(), &cnode);
    } else {
      ordered.push_back(&cnode);
    }
  }
  const bool primary_registered = !ordered.empty() && is_primary_entry(*ordered.front());
  if (view.primary_node_id && !primary_registered) {
    cluster_findings.push_back({Severity::critical, "no_primary", "", "",
                                "the primary " + *view.primary_node_id + " is not registered"});
  }

  // Another computation's rows are taken again only in a view read from the
  // primary's database, and only under the same cluster-wide inputs.
  ClusterViewReuse* reuse = view.primary_database_reachable ? options.reuse : nullptr;
  const bool replication_view_readable = view.primary_database_reachable && primary_registered;
  if (reuse != nullptr) {
    const ClusterJudgementInputs cluster{view.heartbeat_limit_in_sec, view.lag_threshold_in_gb,
                                         lag_bytes_threshold, watched, replication_view_readable};
    if (reuse->cluster_ != cluster) {
      reuse->entries_.clear();
      reuse->cluster_ = cluster;
    }
    ++reuse->computation_;
    reuse->reused_ = 0;
    reuse->judged_ = 0;
  }

  // Each node's stored record, read when its row is judged afresh (null
  // until then; the parse the cycle's detection made in this state scope);
  // its revision, when a reuse asks for it.
  std::vector<std::shared_ptr<const Document>> records(ordered.size());
  std::vector<std::shared_ptr<const void>> revisions(ordered.size());
  // Each node's earlier judgement, looked up once (null without one); an
  // entry stays where it is while others are added or replaced.
  std::vector<ClusterViewReuse::Entry*> earlier(reuse != nullptr ? ordered.size() : 0);
  const auto read_stored = [&](std::size_t i) {
    NodeView& node = view.nodes[i];
    try {
      records[i] = s.clusterhealth->shared_node_health(node.node_id);
    } catch (const contracts::UnreadableRecordError& error) {
      // What the store holds for the node is no record: the node's row says so.
      records[i] = std::make_shared<const Document>(nullptr);
      node.record_error = error.what();
    }
  };
  view.nodes.reserve(ordered.size());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Document* cnode = ordered[i];
    NodeView node;
    node.node_id = display_text(get_strict(*cnode, "nodeId"));
    node.node_name = display_text(get_strict(*cnode, "nodeName"));
    node.primary = view.primary_node_id && node.node_id == *view.primary_node_id;
    node.passive = s.node->is_passive(node.node_id);
    if (node.node_id == view.self_node_id) node.last_cycle = own_cycle_kept(view);
    view.nodes.push_back(std::move(node));
    // A record that was judged before under its revision is read only when
    // its row has to be judged afresh.
    if (reuse != nullptr) {
      revisions[i] = s.clusterhealth->get_node_health_revision(view.nodes[i].node_id);
      const auto entry = reuse->entries_.find(view.nodes[i].node_id);
      if (entry != reuse->entries_.end()) earlier[i] = &entry->second;
      if (revisions[i] && earlier[i] && earlier[i]->inputs.revision == revisions[i]) continue;
    }
    read_stored(i);
  }

  // The primary's record: the source of every secondary's lag and fire drill.
  const Document* primary_record = &no_replication_entries();
  if (primary_registered) {
    if (!records.front() && reuse->primary_revision_ == revisions.front() &&
        reuse->primary_record_) {
      records.front() = reuse->primary_record_;
    }
    if (!records.front()) read_stored(0);
    if (reuse != nullptr && revisions.front()) {
      reuse->primary_revision_ = revisions.front();
      reuse->primary_record_ = records.front();
    }
    if (usable_replication_source(*records.front())) primary_record = records.front().get();
  }
  SecondaryEvaluation evaluation(*primary_record, replication_);
  const SecondaryContext context{
      &evaluation,         watched,       replication_view_readable, view.lag_threshold_in_gb,
      lag_bytes_threshold, options.judged};

  // What a node's row depends on but time, asked afresh; nullopt when it
  // cannot be told (the row is then judged afresh, which says why).
  const auto inputs_of = [&](const NodeView& node, const std::shared_ptr<const void>& revision,
                             const std::optional<contracts::RecordWriteTime>& write_time)
      -> std::optional<NodeJudgementInputs> {
    try {
      NodeJudgementInputs inputs;
      inputs.revision = revision;
      if (write_time) inputs.written_at = write_time->written_at;
      inputs.node_name = node.node_name;
      inputs.primary = node.primary;
      inputs.passive = node.passive;
      if (!node.primary) {
        if (!evaluation.replication)
          evaluation.replication.emplace(evaluation.primary_node_health, evaluation.names);
        inputs.lag = evaluation.replication->get_replication_lag(node.node_id);
        inputs.firedrill = evaluation.replication->is_firedrill_in_progress(node.node_id);
        inputs.out_of_sync = context.watched && context.replication_view_readable &&
                             evaluation.is_out_of_sync.of_watched_node(node.node_id);
      }
      return inputs;
    } catch (const DBAPIError&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // The server's view of a secondary's replication: the primary's of it, or
  // this node's own standby's while the view reads it.
  const auto attach_replication_detail = [&](NodeView& node) {
    node.replication_detail.reset();
    if (!details.in_recovery) {
      if (const ReplicationDetail* detail = details.replica(node.node_name))
        node.replication_detail = *detail;
    } else if (node.node_id == view.self_node_id && details.receiver) {
      node.replication_detail = details.receiver;
    }
  };
  // The row of an earlier judgement, when nothing it depends on changed but
  // time and its heartbeat is on the same side of the limit as then (the
  // row's delays told anew); false otherwise.
  const auto take_judged_before = [&](std::size_t i) {
    NodeView& node = view.nodes[i];
    ClusterViewReuse::Entry* const entry = earlier[i];
    if (entry == nullptr) return false;
    entry->seen = reuse->computation_;
    if (entry->inputs.revision != revisions[i] || !entry->row.timestamp) return false;
    const std::optional<contracts::RecordWriteTime> write_time =
        s.clusterhealth->get_node_health_write_time(node.node_id);
    const std::optional<NodeJudgementInputs> inputs = inputs_of(node, revisions[i], write_time);
    if (!inputs || !(*inputs == entry->inputs)) return false;
    HeartbeatVerdict heartbeat;
    try {
      heartbeat = heartbeat_verdict(*entry->row.timestamp, view.generated_at,
                                    view.heartbeat_limit_in_sec, write_time);
    } catch (const HaError&) {
      return false;
    }
    // Missed or not decides the rule that applies: a row judged on the other
    // side of the limit is judged again. On the same side, only the delay
    // changed, which the row's age and its missed-heartbeat finding tell.
    if (heartbeat.is_heartbeat_failed != entry->row.stale) return false;
    std::optional<NodeView::OwnCycle> last_cycle = std::move(node.last_cycle);
    node = entry->row;
    node.last_cycle = std::move(last_cycle);  // of this computation: it ages as time passes
    node.age_in_sec = heartbeat.delay_in_sec;
    for (Finding& finding : node.findings) {
      if (finding.kind == "missed_heartbeat")
        finding.text = missed_heartbeat_text(heartbeat.delay_in_sec);
    }
    if (!node.primary) {
      attach_replication_detail(node);
      judge_time_lag(node, view.lag_threshold_in_sec);
    }
    judge_record_facts(node);
    ++reuse->reused_;
    return true;
  };
  // Kept for the next computation: a row judged from a record of known
  // revision (in a view of the primary's database: the delay of its missed
  // heartbeat is told as now, not as of a copy).
  const auto keep_judged = [&](std::size_t i) {
    const NodeView& node = view.nodes[i];
    if (reuse == nullptr || !revisions[i] || !node.timestamp) return;
    const std::optional<NodeJudgementInputs> inputs =
        inputs_of(node, revisions[i], s.clusterhealth->get_node_health_write_time(node.node_id));
    if (!inputs) return;
    reuse->entries_.insert_or_assign(node.node_id,
                                     ClusterViewReuse::Entry{*inputs, node, reuse->computation_});
  };

  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    NodeView& node = view.nodes[i];
    if (reuse != nullptr && revisions[i] && take_judged_before(i)) continue;
    if (!records[i]) read_stored(i);
    if (reuse != nullptr) ++reuse->judged_;
    const Document& record = *records[i];
    if (node.record_error) {
      add_finding(node, Severity::critical, "unreadable_record",
                  std::string("stored record unreadable: ") + *node.record_error);
      continue;
    }
    if (record.is_null() || (record.is_object() && record.empty())) {
      node.replication = node.primary ? ReplicationState::primary : ReplicationState::unknown;
      add_finding(node, Severity::critical, "no_record", "no record");
      continue;
    }
    try {
      if (!record.is_object()) {
        throw TypeError("the stored record is not a map but " + dumps(record));
      }
      node.has_record = true;
      read_record(node, record);
      // A record that the report cannot show is unusable here too, named as
      // the report names it.
      if (const auto why = _report_block_unusable_reason(record)) {
        throw ValueError("the stored health record of node '" + node.node_id +
                         "' is unreadable: " + *why);
      }
      if (const auto skew = heartbeat_._node_clock_skew(record)) {
        node.clock_skew = skew->skewed;
        node.clock_skew_seconds = skew->ahead_by_sec;
      }
      if (node.primary) {
        judge_primary(detection_, node, record);
        keep_judged(i);
      } else {
        // On the standby's copy this node's own record stopped when the
        // primary's database went away, though this node runs; the others
        // aged only as long as the copy was replayed.
        std::optional<HeartbeatVerdict> heartbeat;
        if (!view.primary_database_reachable && node.node_id == view.self_node_id &&
            node.last_cycle && node.last_cycle->running) {
          node.live = true;
          heartbeat =
              HeartbeatVerdict{false, heartbeat_._is_node_heartbeat_failed(record).delay_in_sec};
        } else if (!view.primary_database_reachable && options.copy_as_of) {
          node.as_of = options.copy_as_of;
          heartbeat = heartbeat_._is_node_heartbeat_failed_as_of(record, *options.copy_as_of);
        }
        attach_replication_detail(node);
        judge_secondary(detection_, node, record, context, heartbeat);
        keep_judged(i);
        judge_time_lag(node, view.lag_threshold_in_sec);
      }
      judge_record_facts(node);
    } catch (const DBAPIError&) {
      throw;
    } catch (const std::exception& error) {
      node.record_error = error.what();
      add_finding(node, Severity::critical, "unreadable_record",
                  std::string("stored record unreadable: ") + error.what());
    }
  }
  if (reuse != nullptr && reuse->entries_.size() > view.nodes.size()) {
    // The rows of nodes this view no longer shows are not kept.
    std::erase_if(reuse->entries_,
                  [&](const auto& entry) { return entry.second.seen != reuse->computation_; });
  }
  judge_slots(view, cluster_findings);
  judge_database_roles(view, cluster_findings);
  if (!view.primary_database_reachable) judge_peer_answers_kept(view, cluster_findings);
  note_store_outage_kept(view);
  conclude(view, std::move(cluster_findings));
  return view;
}

std::optional<NodeView::OwnCycle> ClusterViews::own_cycle_kept(const ClusterView& view) {
  const std::optional<Document> kept =
      read_kept_document(kept_file(context_.siblings().config->state_dir(), LAST_CYCLE_FILE));
  const std::optional<LastCycle> cycle = kept ? last_cycle_from(*kept) : std::nullopt;
  // A state folder that another node id used before is no word of this one.
  if (!cycle || cycle->node_id != view.self_node_id) return std::nullopt;
  NodeView::OwnCycle own;
  own.started_at = static_cast<std::int64_t>(cycle->started_at);
  own.age_in_sec = view.generated_at - own.started_at;
  own.kind = cycle->kind;
  // A start ahead of this node's clock is no sign of a monitor running now.
  own.running = own.age_in_sec >= 0 && own.age_in_sec <= view.heartbeat_limit_in_sec;
  return own;
}

void ClusterViews::note_store_outage_kept(ClusterView& view) {
  const std::optional<Document> kept = read_kept_document(
      kept_file(context_.siblings().config->state_dir(), MONITORING_OUTAGE_FILE));
  if (!kept) return;
  const MonitoringOutage outage = monitoring_outage_from(*kept);
  if (outage.store_down_until <= 0) return;
  const auto since = static_cast<std::int64_t>(outage.store_down_since);
  const auto until = static_cast<std::int64_t>(outage.store_down_until);
  // The grace of the cycles: a heartbeat limit after the outage ended.
  if (view.generated_at < until || view.generated_at >= until + view.heartbeat_limit_in_sec) return;
  view.store_outage = ClusterView::StoreOutage{since, until};
}

void ClusterViews::judge_database_roles(ClusterView& view, std::vector<Finding>& cluster_findings) {
  const auto& s = context_.siblings();
  std::map<std::string, contracts::NodeFacts> facts = s.facts->get_node_facts();
  if (!view.primary_database_reachable) {
    if (const std::optional<PeerRound> round = recent_peer_round(view))
      facts = facts_with_answers(std::move(facts), *round);
  }
  std::vector<std::string> registered;
  for (NodeView& node : view.nodes) {
    registered.push_back(node.node_id);
    node.database_role =
        database_role(facts, node.node_id, view.generated_at, view.heartbeat_limit_in_sec);
  }
  for (const RoleTruthFinding& finding : role_truth_findings(
           facts, registered, view.primary_node_id, context_.NODE_ID_TO_NODE_NAME_MAP,
           view.generated_at, view.heartbeat_limit_in_sec, view.primary_database_reachable)) {
    const auto node = std::find_if(view.nodes.begin(), view.nodes.end(),
                                   [&](const NodeView& n) { return n.node_id == finding.node_id; });
    if (finding.node_id.empty() || node == view.nodes.end()) {
      cluster_findings.push_back({Severity::critical, finding.kind, "", "", finding.text});
    } else {
      add_finding(*node, Severity::critical, finding.kind.c_str(), finding.text);
    }
  }
}

std::optional<PeerRound> ClusterViews::recent_peer_round(const ClusterView& view) {
  const auto& s = context_.siblings();
  std::optional<PeerRound> round;
  try {
    const std::optional<Document> kept = read_kept_document(peer_round_file(s.config->state_dir()));
    if (!kept) return std::nullopt;
    round = peer_round_from(*kept);
  } catch (const std::exception&) {
    return std::nullopt;  // a round that cannot be read is no answer
  }
  // The answers of this node's last question, while they are recent.
  if (!round || round->self_node_id != view.self_node_id) return std::nullopt;
  const auto age =
      static_cast<std::int64_t>(static_cast<double>(view.generated_at) - round->asked_at);
  if (age < 0 || age > view.heartbeat_limit_in_sec) return std::nullopt;
  return round;
}

void ClusterViews::judge_peer_answers_kept(ClusterView& view,
                                           std::vector<Finding>& cluster_findings) {
  const std::optional<PeerRound> round = recent_peer_round(view);
  if (!round) return;
  const auto age =
      static_cast<std::int64_t>(static_cast<double>(view.generated_at) - round->asked_at);
  std::vector<std::string> receiving;
  for (const PeerFinding& peer : round->peers) {
    if (peer.kind == PeerFinding::Kind::not_asked) continue;
    if (peer.kind == PeerFinding::Kind::receives) receiving.push_back(peer.node_name);
    const auto node = std::find_if(view.nodes.begin(), view.nodes.end(),
                                   [&](const NodeView& n) { return n.node_id == peer.node_id; });
    if (node == view.nodes.end()) continue;
    // It answered: alive, whatever the frozen copy says of its heartbeat.
    node->answered_age_in_sec = age;
    const auto missed =
        std::remove_if(node->findings.begin(), node->findings.end(),
                       [](const Finding& f) { return f.kind == "missed_heartbeat"; });
    if (missed != node->findings.end()) {
      node->findings.erase(missed, node->findings.end());
      node->stale = false;
      node->failed = false;
      node->reason.reset();
      node->severity = Severity::ok;
      for (const Finding& f : node->findings) node->severity = std::max(node->severity, f.severity);
    }
  }
  if (receiving.empty()) return;
  std::string who;
  for (std::size_t i = 0; i < receiving.size(); ++i) {
    if (i > 0) who += i + 1 == receiving.size() ? " and " : ", ";
    who += receiving[i];
  }
  for (Finding& finding : cluster_findings) {
    if (finding.kind != "primary_database_unreachable") continue;
    finding.kind = "cut_off";
    finding.text = "this node is cut off from the primary's database (" + who +
                   (receiving.size() == 1 ? " still receives" : " still receive") +
                   " from the primary, answered " + std::to_string(age) + " s ago)";
  }
}

ClusterView select_nodes(const ClusterView& view, const std::vector<std::string>& node_ids) {
  ClusterView selected = view;
  selected.nodes.clear();
  selected.summary.clear();
  // Looked up, not compared with every id: a check keeps every node.
  const std::unordered_set<std::string_view> wanted(node_ids.begin(), node_ids.end());
  for (const auto& node : view.nodes) {
    if (wanted.count(node.node_id) != 0) selected.nodes.push_back(node);
  }
  std::vector<Finding> cluster_findings;
  for (const auto& finding : view.findings) {
    if (finding.node_id.empty()) cluster_findings.push_back(finding);
  }
  conclude(selected, std::move(cluster_findings));
  return selected;
}

ClusterView unknown_cluster_view(const std::string& reason, std::int64_t generated_at) {
  ClusterView view;
  view.generated_at = generated_at;
  view.verdict = Severity::unknown;
  view.summary = reason;
  view.primary_database_reachable = false;
  return view;
}

}  // namespace utilities::ha::health
