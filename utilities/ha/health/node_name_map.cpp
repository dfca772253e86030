// The process-wide map from node id to node name.
#include "utilities/ha/health/node_name_map.h"

#include <mutex>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::health {

NodeNameMap NODE_ID_TO_NODE_NAME_MAP;

void NodeNameMap::set(const std::string& node_id, const std::string& node_name) {
  std::unique_lock lock(mutex_);
  names_[node_id] = node_name;
}

std::string NodeNameMap::at(const std::string& node_id) const {
  std::shared_lock lock(mutex_);
  auto it = names_.find(node_id);
  if (it == names_.end()) {
    // The key is the id itself, so callers and logs see which node is unknown.
    throw KeyError(node_id, "node id '" + node_id + "' is not in the node-id to node-name map");
  }
  return it->second;
}

bool NodeNameMap::contains(const std::string& node_id) const {
  std::shared_lock lock(mutex_);
  return names_.count(node_id) != 0;
}

std::size_t NodeNameMap::size() const {
  std::shared_lock lock(mutex_);
  return names_.size();
}

std::map<std::string, std::string> NodeNameMap::snapshot() const {
  std::shared_lock lock(mutex_);
  return names_;
}

void NodeNameMap::clear_for_test() {
  std::unique_lock lock(mutex_);
  names_.clear();
}

void _initialize_node_id_to_node_name_map(const Document& cluster_nodes) {
  // The caller's list is read, never copied or changed; only the registry's
  // own answer is held here.
  Document asked;
  const Document* nodes = &cluster_nodes;
  if (!is_true_like(cluster_nodes)) {
    asked = contracts::siblings().cluster->get_cluster_nodes();
    nodes = &asked;
  }
  if (!nodes->is_array()) {
    throw TypeError(std::string("the cluster node list must be a list, not a ") +
                    nodes->type_name() + " value");
  }
  for (const auto& node : *nodes) {
    const Document& id = get_strict(node, "nodeId");
    const Document& name = get_strict(node, "nodeName");
    if (!id.is_string() || !name.is_string()) {
      throw TypeError("a cluster node record's nodeId and nodeName must be texts: " + dumps(node));
    }
    NODE_ID_TO_NODE_NAME_MAP.set(id.get<std::string>(), name.get<std::string>());
  }
}

}  // namespace utilities::ha::health
