// The replication questions the primary asks about each secondary: its lag
// and fire-drill state as the primary's own record reports them, whether a
// lag is over the threshold, and whether the primary's database still
// replicates to it at all.
#include <cstdint>
#include <string>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/monitoring.h"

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

ReplicationLag get_replication_lag_for_secondary_node_from_primary_node_health(
    const Document& primary_node_health, const std::string& secondary_nodeid) {
  ReplicationLag found{nullptr, nullptr};
  const Document& entries = replication_entries(primary_node_health);
  if (entries.is_null()) return found;
  for (const auto& entry : entries) {
    if (!has_key(entry, "total_lag")) continue;
    bool matches = false;
    if (has_key(entry, "nodeId")) {
      // An entry that names its node by id is never tried by name.
      matches = entry.at("nodeId") == secondary_nodeid;
    } else if (has_key(entry, "node_name")) {
      matches = entry.at("node_name") == NODE_ID_TO_NODE_NAME_MAP.at(secondary_nodeid);
    }
    if (matches) {
      found.lag = entry.at("total_lag");
      found.lag_in_bytes = get_strict(entry, "total_lag_in_bytes");
      break;
    }
  }
  return found;
}

bool is_firedrill_in_progress_in_primary_node_health(const Document& primary_node_health,
                                                     const std::string& secondary_nodeid) {
  const Document& entries = replication_entries(primary_node_health);
  if (entries.is_null()) return false;
  for (const auto& entry : entries) {
    if (!has_key(entry, "comment")) continue;
    if (get_strict(entry, "nodeId") != secondary_nodeid) continue;
    const Document& comment = entry.at("comment");
    if (!comment.is_string()) {
      throw TypeError("the replication comment for node " + secondary_nodeid +
                      " must be a text, not " + dumps(comment));
    }
    if (comment.get_ref<const std::string&>().find(consts::FIREDRILL_IN_PROGRESS_STATE) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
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

bool _is_replication_watched() {
  const Document config = contracts::siblings().conf->read_config_file();
  const Document& postgres = get_strict(config, consts::POSTGRES_SECTION);
  if (!postgres.is_object()) {
    throw TypeError(std::string("the configuration section '") + consts::POSTGRES_SECTION +
                    "' must be a map, not a " + postgres.type_name() + " value");
  }
  return !is_true_like(get_lenient(postgres, consts::PG_EXTERNAL));
}

bool _is_secondary_node_out_of_sync(const Document& node_health) {
  const auto& s = contracts::siblings();
  // With an external database the nodes' replication is not watched.
  if (!_is_replication_watched()) return false;

  const Document secondary_nodes_from_repl_table =
      s.stat->get_secondary_nodes_from_replication_table();
  if (!secondary_nodes_from_repl_table.is_array()) {
    throw TypeError(std::string("the replication table must be a list of replicas, not a ") +
                    secondary_nodes_from_repl_table.type_name() + " value");
  }
  // The secondary's name is looked up once, and only when there is a
  // replica to compare it with.
  if (secondary_nodes_from_repl_table.empty()) return true;
  const std::string secondary_name = NODE_ID_TO_NODE_NAME_MAP.at(_stored_node_id(node_health));
  for (const auto& replica : secondary_nodes_from_repl_table) {
    if (get_strict(replica, "node_name") == secondary_name) return false;
  }
  return true;
}

}  // namespace utilities::ha::health
