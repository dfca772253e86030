#include "handlerworkers/cluster/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "utilities/ha/store/backends.h"

namespace handlerworkers::cluster {

namespace {

namespace store = utilities::ha::store;
using utilities::ha::HaError;
using utilities::ha::TypeError;

// A record's members: nodeId, nodeName, nodeMetadata, status, role.
constexpr std::size_t kRecordMembers = 5;

Document to_record(const store::RegisteredNode& node, bool include_metadata) {
  Document record = utilities::ha::map_with_room(kRecordMembers);
  record["nodeId"] = node.node_id;
  record["nodeName"] = node.node_name;
  if (include_metadata) {
    record["nodeMetadata"] = store::decode_document(
        node.metadata, fmt::format("the metadata of node '{}'", node.node_id), true);
  }
  record["status"] = node.status;
  record["role"] = node.role;
  return record;
}

// A row of store::REGISTRY_QUERY, or of a statement that selects the same
// first five columns.
Document to_record(const store::Row& row, bool include_metadata) {
  Document record = utilities::ha::map_with_room(kRecordMembers);
  const std::string node_id = row[store::REGISTRY_NODE_ID].value_or("");
  record["nodeId"] = node_id;
  record["nodeName"] = row[store::REGISTRY_NODE_NAME].value_or("");
  if (include_metadata) {
    record["nodeMetadata"] =
        store::decode_document(row[store::REGISTRY_METADATA].value_or("{}"),
                               fmt::format("the metadata of node '{}'", node_id), true);
  }
  record["status"] = row[store::REGISTRY_STATUS].value_or("active");
  record["role"] = row[store::REGISTRY_ROLE].value_or("secondary");
  return record;
}

bool listed(const Document& filter, const std::string& value, const char* what) {
  if (filter.is_null()) return true;
  if (!filter.is_array()) {
    throw TypeError(fmt::format("the {} filter of get_cluster_nodes must be a list or null, not {}",
                                what, utilities::ha::display_text(filter)));
  }
  return std::any_of(filter.begin(), filter.end(), [&value](const Document& item) {
    return item.is_string() && item.get<std::string>() == value;
  });
}

}  // namespace

Cluster::Cluster(std::shared_ptr<const utilities::config::NodeConfig> config,
                 std::shared_ptr<store::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
  if (!config_ || !db_)
    throw utilities::ha::ValueError("Cluster needs a node configuration and a store");
}

std::string Cluster::SELF_NODE_ID() { return config_->node_id(); }

Document Cluster::get_cluster_nodes() { return get_cluster_nodes(nullptr, nullptr, true); }

std::shared_ptr<const store::RegistryState> Cluster::registry() {
  if (auto state = db_->cluster_state().registry()) return state;
  return store::read_registry(*db_);
}

Document Cluster::get_cluster_nodes(const Document& node_ids, const Document& roles,
                                    bool include_metadata) {
  Document nodes = Document::array();
  const auto state = registry();
  // The whole list, unfiltered, is made at its size.
  if (node_ids.is_null() && roles.is_null())
    nodes.get_ref<Document::array_t&>().reserve(state->nodes().size());
  for (const store::RegisteredNode& node : state->nodes()) {
    if (!listed(node_ids, node.node_id, "node id") || !listed(roles, node.role, "role")) continue;
    nodes.push_back(to_record(node, include_metadata));
  }
  return nodes;
}

std::shared_ptr<const Document> Cluster::get_cluster_nodes_shared() {
  const auto state = registry();
  const std::lock_guard lock(shared_mutex_);
  // A refresh that fetched no registry row shares the earlier node list.
  if (!shared_nodes_ || !shared_of_ || &shared_of_->nodes() != &state->nodes()) {
    Document nodes = Document::array();
    for (const store::RegisteredNode& node : state->nodes()) nodes.push_back(to_record(node, true));
    shared_nodes_ = std::make_shared<const Document>(std::move(nodes));
    shared_of_ = state;
  }
  return shared_nodes_;
}

Document Cluster::get_other_cluster_nodes() {
  const std::string self = SELF_NODE_ID();
  Document nodes = Document::array();
  const auto state = registry();
  for (const store::RegisteredNode& node : state->nodes()) {
    if (node.node_id != self) nodes.push_back(to_record(node, true));
  }
  return nodes;
}

Document Cluster::get_other_cluster_node_ids() {
  const std::string self = SELF_NODE_ID();
  Document ids = Document::array();
  const auto state = registry();
  for (const store::RegisteredNode& node : state->nodes()) {
    if (node.node_id != self) ids.push_back(node.node_id);
  }
  return ids;
}

Document Cluster::get_cluster_node(const std::string& node_id, bool include_metadata) {
  if (const auto state = db_->cluster_state().registry()) {
    Document nodes = Document::array();
    if (const store::RegisteredNode* node = state->find(node_id))
      nodes.push_back(to_record(*node, include_metadata));
    return nodes;
  }
  return stored_node(node_id, include_metadata);
}

Document Cluster::stored_node(const std::string& node_id, bool include_metadata) {
  Document nodes = Document::array();
  const auto result = db_->execute(
      "SELECT node_id, node_name, metadata, status, role FROM ha_cluster_nodes WHERE node_id = $1",
      {node_id});
  for (const store::Row& row : result.rows) nodes.push_back(to_record(row, include_metadata));
  return nodes;
}

Document Cluster::is_cluster_setup() {
  if (const auto state = db_->cluster_state().registry()) return state->nodes().size() > 1;
  const auto result = db_->execute("SELECT COUNT(*) FROM ha_cluster_nodes");
  return std::stoll(result.rows.at(0).at(0).value_or("0")) > 1;
}

void Cluster::register_self(const std::string& role) {
  const std::string self = SELF_NODE_ID();
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::registry});
  const auto updated =
      db_->execute("UPDATE ha_cluster_nodes SET node_name = $2, role = $3 WHERE node_id = $1",
                   {self, config_->node_name(), role});
  if (updated.affected > 0) return;
  db_->execute(
      "INSERT INTO ha_cluster_nodes (node_id, position, node_name, role)"
      " SELECT $1, COALESCE(MAX(position), 0) + 1, $2, $3 FROM ha_cluster_nodes",
      {self, config_->node_name(), role});
}

Document Cluster::init(bool force) {
  const std::string self = SELF_NODE_ID();
  const store::StateWrite write(db_->cluster_state(),
                                {store::StatePart::registry, store::StatePart::records});
  Document removed = Document::array();
  db_->transaction([&] {
    store::lock_registry(*db_);
    for (const store::Row& row : db_->execute(store::REGISTRY_QUERY).rows) {
      if (row[0] != self) removed.push_back(to_record(row, false));
    }
    if (!removed.empty() && !force) {
      std::string listed;
      for (const Document& node : removed) {
        listed +=
            fmt::format("{}{} (id {})", listed.empty() ? "" : ", ",
                        node["nodeName"].get<std::string>(), node["nodeId"].get<std::string>());
      }
      throw HaError(fmt::format(
          "the cluster registry at {} already lists other nodes: {}; a new cluster would remove "
          "them (init --force does)",
          db_->describe(), listed));
    }
    // A new cluster starts without the nodes, and the records, of the old one.
    db_->execute("DELETE FROM ha_node_health WHERE node_id <> $1", {self});
    db_->execute("DELETE FROM ha_cluster_nodes");
    register_self("primary");
  });
  return removed;
}

Document Cluster::join() {
  const std::string self = SELF_NODE_ID();
  Document primary_record;
  db_->transaction([&] {
    store::lock_registry(*db_);
    const auto primary =
        db_->execute("SELECT node_id FROM ha_cluster_nodes WHERE role = 'primary'");
    if (primary.rows.empty()) {
      throw HaError(
          fmt::format("node '{}' cannot join: the cluster registry at {} has no primary node", self,
                      db_->describe()));
    }
    if (primary.rows[0][0] == self) {
      throw HaError(
          fmt::format("node '{}' cannot join as a secondary: it is the cluster's primary; make "
                      "another node the primary first",
                      self));
    }
    register_self("secondary");
    primary_record = stored_node(primary.rows[0][0].value_or(""), false).at(0);
  });
  return primary_record;
}

void Cluster::leave() {
  const std::string self = SELF_NODE_ID();
  const store::StateWrite write(db_->cluster_state(),
                                {store::StatePart::registry, store::StatePart::records});
  db_->transaction([&] {
    store::lock_registry(*db_);
    const auto found = db_->execute("SELECT role FROM ha_cluster_nodes WHERE node_id = $1", {self});
    if (found.rows.empty()) {
      throw HaError(fmt::format("node '{}' cannot leave: it is not in the cluster registry at {}",
                                self, db_->describe()));
    }
    const auto count = db_->execute("SELECT COUNT(*) FROM ha_cluster_nodes");
    if (found.rows[0][0] == "primary" && count.rows.at(0).at(0) != "1") {
      throw HaError(
          fmt::format("node '{}' cannot leave: it is the primary of a cluster with other nodes; "
                      "make another node the "
                      "primary first",
                      self));
    }
    db_->execute("DELETE FROM ha_cluster_nodes WHERE node_id = $1", {self});
    db_->execute("DELETE FROM ha_node_health WHERE node_id = $1", {self});
  });
}

Document Cluster::list() { return get_cluster_nodes(); }

bool Cluster::bootstrap_if_empty() {
  bool registered = false;
  db_->transaction([&] {
    store::lock_registry(*db_);
    const auto count = db_->execute("SELECT COUNT(*) FROM ha_cluster_nodes");
    if (count.rows.at(0).at(0) != "0") return;
    register_self("primary");
    registered = true;
  });
  return registered;
}

void Cluster::set_node_metadata(const std::string& node_id, const Document& metadata) {
  if (!metadata.is_object()) {
    throw TypeError(fmt::format("the metadata of node '{}' must be a map, not {}", node_id,
                                utilities::ha::display_text(metadata)));
  }
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::registry});
  const auto updated = db_->execute("UPDATE ha_cluster_nodes SET metadata = $2 WHERE node_id = $1",
                                    {node_id, store::encode_document(metadata)});
  if (updated.affected == 0) {
    throw HaError(
        fmt::format("node '{}' is not in the cluster registry at {}", node_id, db_->describe()));
  }
}

}  // namespace handlerworkers::cluster
