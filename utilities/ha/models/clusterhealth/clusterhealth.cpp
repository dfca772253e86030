#include "utilities/ha/models/clusterhealth/clusterhealth.h"

#include <fmt/format.h>

#include <utility>

#include "utilities/ha/store/backends.h"

namespace utilities::ha::models::clusterhealth {

namespace {

// The stored map, in its stored key order, carrying the id it is kept under.
Document read_back(const std::string& node_id, const std::string& text) {
  Document record = store::decode_document(
      text, fmt::format("the stored health record of node '{}'", node_id), true);
  record["node_id"] = node_id;
  return record;
}

}  // namespace

ClusterHealth::ClusterHealth(std::shared_ptr<const config::NodeConfig> config,
                             std::shared_ptr<store::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
  if (!config_ || !db_) throw ValueError("ClusterHealth needs a node configuration and a store");
}

std::string ClusterHealth::SELF_NODE_ID() { return config_->node_id(); }

void ClusterHealth::update_node_health(const Document& record) {
  update_node_health(SELF_NODE_ID(), record);
}

void ClusterHealth::update_node_health(const std::string& node_id, const Document& record) {
  if (!record.is_object()) {
    throw TypeError(fmt::format("the health record of node '{}' must be a map, not {}", node_id,
                                display_text(record).substr(0, 80)));
  }
  // One statement replaces the whole row: a reader sees the old record or
  // the new one, never a mix.
  db_->execute(
      "INSERT INTO ha_node_health (node_id, record, updated_at) VALUES ($1, $2, $3)"
      " ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
      "excluded.updated_at",
      {node_id, store::encode_document(record), store::utc_now_text()});
}

Document ClusterHealth::get_node_health(const std::string& node_id) {
  const auto result =
      db_->execute("SELECT record FROM ha_node_health WHERE node_id = $1", {node_id});
  if (result.rows.empty() || !result.rows[0][0]) return nullptr;
  return read_back(node_id, *result.rows[0][0]);
}

Document ClusterHealth::get_secondary_nodes_health(const std::string& primary_node_id) {
  const auto result = db_->execute(
      "SELECT c.node_id, h.record FROM ha_cluster_nodes c JOIN ha_node_health h ON h.node_id = "
      "c.node_id"
      " WHERE c.node_id <> $1 ORDER BY c.position",
      {primary_node_id});
  Document records = Document::array();
  for (const store::Row& row : result.rows)
    records.push_back(read_back(row[0].value_or(""), row[1].value_or("")));
  return records;
}

bool ClusterHealth::delete_node_health(const std::string& node_id) {
  return db_->execute("DELETE FROM ha_node_health WHERE node_id = $1", {node_id}).affected > 0;
}

}  // namespace utilities::ha::models::clusterhealth
