// The node-id to node-name map, filled from the registry's node list.
#pragma once

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// One per process. Filling adds or overwrites entries, never removes one.
// Safe for concurrent fills and lookups.
class NodeNameMap {
 public:
  void set(const std::string& node_id, const std::string& node_name);
  // The node's name. Raises KeyError naming the id when it is not in the map.
  std::string at(const std::string& node_id) const;
  bool contains(const std::string& node_id) const;
  std::size_t size() const;
  std::map<std::string, std::string> snapshot() const;
  // Empties the map (tests only: the process's map never loses entries).
  void clear_for_test();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> names_;
};

extern NodeNameMap NODE_ID_TO_NODE_NAME_MAP;

// Sets an entry per cluster node record ("nodeId" -> "nodeName"), in order.
// A false-like `cluster_nodes` means: ask the registry for every node. A
// record without either key raises KeyError; earlier entries stay.
void _initialize_node_id_to_node_name_map(const Document& cluster_nodes = Document::array());

}  // namespace utilities::ha::health
