// The node-id to node-name map, filled from the registry's node list
// (ClusterHealthQuery::_initialize_node_id_to_node_name_map).
#pragma once

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

namespace utilities::ha::health {

// One per module (its context's NODE_ID_TO_NODE_NAME_MAP). Filling adds or
// overwrites entries, never removes one. Safe for concurrent fills and
// lookups.
class NodeNameMap {
 public:
  void set(const std::string& node_id, const std::string& node_name);
  // The node's name. Raises KeyError naming the id when it is not in the map.
  std::string at(const std::string& node_id) const;
  bool contains(const std::string& node_id) const;
  std::size_t size() const;
  std::map<std::string, std::string> snapshot() const;
  // Empties the map (tests only: a module's map never loses entries).
  void clear_for_test();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> names_;
};

}  // namespace utilities::ha::health
