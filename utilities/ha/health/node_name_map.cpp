// The map from node id to node name.
#include "utilities/ha/health/node_name_map.h"

#include <mutex>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {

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

}  // namespace utilities::ha::health
