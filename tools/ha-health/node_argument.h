// A node named on the command line: by its id or by its name.
#pragma once

#include <string>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"

namespace tools::ha_health {

// The given text named no registered node, or a name that several share.
class NodeArgumentError : public utilities::ha::ValueError {
 public:
  using ValueError::ValueError;
};

// The id of the node that `given` names in `cluster_nodes` (the registry's
// list): the node whose id it is, else the one node whose name it is.
// Raises NodeArgumentError naming `given` when no node has that id or name,
// or when several nodes have that name (their ids listed).
std::string resolve_node_argument(const utilities::ha::Document& cluster_nodes,
                                  const std::string& given);

}  // namespace tools::ha_health
