/*
 * Turns the text given on the command line into a node id in one pass over the registry's list,
 * where an id match ends the search and name matches are gathered to the end.
 */
#include "tools/ha-health/node_argument.h"

#include <vector>

namespace tools::ha_health {

using utilities::ha::Document;
using utilities::ha::get_strict;

std::string resolve_node_argument(const Document& cluster_nodes, const std::string& given) {
  std::vector<std::string> by_name;
  for (const auto& cnode : cluster_nodes) {
    const Document& id = get_strict(cnode, "nodeId");
    // An id match wins over names gathered earlier: given "n2", a node with that id beats a node
    // listed before it that is named "n2".
    if (id == given) return given;
    if (get_strict(cnode, "nodeName") == given && id.is_string()) {
      by_name.push_back(id.get<std::string>());
    }
  }
  if (by_name.size() == 1) return by_name.front();
  if (by_name.empty()) {
    throw NodeArgumentError("no registered node has the id or name '" + given + "'");
  }
  std::string ids;
  for (const auto& id : by_name) ids += (ids.empty() ? "" : ", ") + id;
  throw NodeArgumentError("the name '" + given + "' is shared by the nodes " + ids +
                          ": name the node by its id");
}

}  // namespace tools::ha_health
