/*
 * Joins folder and file name unchecked; an empty folder gives "/list_nodes.json".
 */
#include "utilities/ha/contracts/consts.h"

namespace utilities::ha::consts {

std::string LIST_NODES_FILE(const std::string& state_dir) { return state_dir + "/list_nodes.json"; }

}  // namespace utilities::ha::consts
