// The replication questions the primary asks about each secondary: its lag
// and fire-drill state as the primary's own record reports them, whether a
// lag is over the threshold, and whether the primary's database still
// replicates to it at all.
#include "utilities/ha/health/replication.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

namespace {

constexpr std::int64_t kBytesPerGiB = 1073741824;  // 2^30

// The record's replication entries: null when the collector found none.
const Document& replication_entries(const Document& primary_node_health) {
  const Document& entries = get_strict(primary_node_health, consts::NODE_HEALTH_REPLICATION_STAT);
  if (!entries.is_null() && !entries.is_array()) {
    throw TypeError(std::string("the primary's '") + consts::NODE_HEALTH_REPLICATION_STAT +
                    "' must be a list of entries, not a " + entries.type_name() + " value");
  }
  return entries;
}

}  // namespace

ReplicationIndex::ReplicationIndex(const Document& primary_node_health, const NodeNameMap& names)
    : names_(names) {
  const Document& entries = replication_entries(primary_node_health);
  if (entries.is_null()) return;
  entries_ = &entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Document& entry = entries[i];
    if (has_key(entry, "total_lag")) {
      if (has_key(entry, "nodeId")) {
        // An entry that names its node by id is never tried by name.
        const Document& id = entry.at("nodeId");
        if (id.is_string()) lag_by_id_.try_emplace(id.get<std::string>(), i);
      } else if (has_key(entry, "node_name")) {
        if (first_lag_by_name_ == kNone) first_lag_by_name_ = i;
        const Document& name = entry.at("node_name");
        if (name.is_string()) lag_by_name_.try_emplace(name.get<std::string>(), i);
      }
    }
    if (has_key(entry, "comment")) {
      if (!has_key(entry, "nodeId")) {
        if (first_comment_without_id_ == kNone) first_comment_without_id_ = i;
        continue;
      }
      const Document& id = entry.at("nodeId");
      const Document& comment = entry.at("comment");
      const bool decides =
          !comment.is_string() || comment.get_ref<const std::string&>().find(
                                      consts::FIREDRILL_IN_PROGRESS_STATE) != std::string::npos;
      if (id.is_string() && decides) drill_by_id_.try_emplace(id.get<std::string>(), i);
    }
  }
}

ReplicationLag ReplicationIndex::get_replication_lag(const std::string& secondary_nodeid) const {
  if (entries_ == nullptr) return {nullptr, nullptr};
  const auto by_id = lag_by_id_.find(secondary_nodeid);
  std::size_t found = by_id == lag_by_id_.end() ? kNone : by_id->second;
  // An entry named by name before the first one by id: only then is the
  // node's name needed (and a node missing from the map an error).
  if (first_lag_by_name_ < found) {
    const auto by_name = lag_by_name_.find(names_.at(secondary_nodeid));
    if (by_name != lag_by_name_.end() && by_name->second < found) found = by_name->second;
  }
  if (found == kNone) return {nullptr, nullptr};
  const Document& entry = (*entries_)[found];
  return {entry.at("total_lag"), get_strict(entry, "total_lag_in_bytes")};
}

bool ReplicationIndex::is_firedrill_in_progress(const std::string& secondary_nodeid) const {
  if (entries_ == nullptr) return false;
  const auto decided = drill_by_id_.find(secondary_nodeid);
  const std::size_t found = decided == drill_by_id_.end() ? kNone : decided->second;
  if (first_comment_without_id_ < found) {
    get_strict((*entries_)[first_comment_without_id_], "nodeId");  // raises: no node id
  }
  if (found == kNone) return false;
  const Document& comment = (*entries_)[found].at("comment");
  if (!comment.is_string()) {
    throw TypeError("the replication comment for node " + secondary_nodeid +
                    " must be a text, not " + dumps(comment));
  }
  return true;
}

ReplicationLag Replication::get_replication_lag_for_secondary_node_from_primary_node_health(
    const Document& primary_node_health, const std::string& secondary_nodeid) {
  return ReplicationIndex(primary_node_health, context_.NODE_ID_TO_NODE_NAME_MAP)
      .get_replication_lag(secondary_nodeid);
}

bool Replication::is_firedrill_in_progress_in_primary_node_health(
    const Document& primary_node_health, const std::string& secondary_nodeid) {
  return ReplicationIndex(primary_node_health, context_.NODE_ID_TO_NODE_NAME_MAP)
      .is_firedrill_in_progress(secondary_nodeid);
}

bool is_lag_threshold_reached(const Document& lag_threshold_in_gb, const Document& lag_in_bytes) {
  if (lag_in_bytes.is_null()) return false;
  // A threshold of whole GiB times 2^30 needs up to 94 bits; compared in 128
  // bits it cannot overflow. A fractional threshold is converted after the
  // multiplication, so 1.5 GiB is 1610612736 bytes.
  __int128 lag_threshold_in_bytes = 0;
  if (lag_threshold_in_gb.is_number_float()) {
    lag_threshold_in_bytes = to_whole_number(
        Document(lag_threshold_in_gb.get<double>() * static_cast<double>(kBytesPerGiB)),
        "the lag threshold in bytes");
  } else {
    lag_threshold_in_bytes =
        static_cast<__int128>(to_whole_number(lag_threshold_in_gb, "the lag threshold in GiB")) *
        kBytesPerGiB;
  }
  const std::int64_t lag = to_whole_number(lag_in_bytes, "the replication lag in bytes");
  return static_cast<__int128>(lag) > lag_threshold_in_bytes;
}

bool Replication::_is_replication_watched() {
  const Document config = context_.siblings().conf->read_config_file();
  const Document& postgres = get_strict(config, consts::POSTGRES_SECTION);
  if (!postgres.is_object()) {
    throw TypeError(std::string("the configuration section '") + consts::POSTGRES_SECTION +
                    "' must be a map, not a " + postgres.type_name() + " value");
  }
  return !is_true_like(get_lenient(postgres, consts::PG_EXTERNAL));
}

SecondaryEvaluation::SecondaryEvaluation(const Document& primary, Replication& replication)
    : primary_node_health(primary),
      names(replication.context_.NODE_ID_TO_NODE_NAME_MAP),
      is_out_of_sync(replication) {}

bool OutOfSyncTest::operator()(const Document& node_health) {
  return judge(&node_health, nullptr, true);
}

bool OutOfSyncTest::of_watched_node(const std::string& node_id) {
  return judge(nullptr, &node_id, false);
}

bool OutOfSyncTest::judge(const Document* node_health, const std::string* node_id,
                          bool ask_watched) {
  const auto& s = replication_.context_.siblings();
  // With an external database the nodes' replication is not watched.
  if (ask_watched) {
    if (!watched_) watched_ = replication_._is_replication_watched();
    if (!*watched_) return false;
  }

  std::shared_ptr<const Document> table = s.stat->get_secondary_nodes_from_replication_table();
  if (!table) throw HaError("the statistics component handed out no replication table");
  if (!table->is_array()) {
    throw TypeError(std::string("the replication table must be a list of replicas, not a ") +
                    table->type_name() + " value");
  }
  // The secondary's name is looked up once, and only when there is a
  // replica to compare it with.
  if (table->empty()) return true;
  if (table != table_) {
    table_ = std::move(table);
    by_name_.clear();
    first_without_name_ = table_->size();
    for (std::size_t i = 0; i < table_->size(); ++i) {
      const Document& replica = (*table_)[i];
      if (!has_key(replica, "node_name")) {
        first_without_name_ = i;
        break;  // no comparison goes past it
      }
      const Document& name = replica.at("node_name");
      if (name.is_string()) by_name_.try_emplace(name.get<std::string>(), i);
    }
  }
  const std::string secondary_name = replication_.context_.NODE_ID_TO_NODE_NAME_MAP.at(
      node_id != nullptr ? *node_id : _stored_node_id(*node_health));
  const auto found = by_name_.find(secondary_name);
  if (found != by_name_.end()) return false;  // replicated to: in sync
  if (first_without_name_ < table_->size()) {
    get_strict((*table_)[first_without_name_], "node_name");  // raises: a replica without name
  }
  return true;
}

bool Replication::_is_secondary_node_out_of_sync(const Document& node_health) {
  return OutOfSyncTest(*this)(node_health);
}

}  // namespace utilities::ha::health
