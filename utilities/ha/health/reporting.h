// Reporting: the cluster health report of the command line and the cluster
// information document.
#pragma once

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// Width of the label column of the text report.
inline constexpr int KEY_STRING_SIZE = 30;

// Prints the stored health of this node (or of every node) on standard
// output, as compact JSON or as the aligned text report. `cluster_health`
// null: the records are read through get_cluster_health. On a node that is not
// the primary, `point_local_db` first points the database access at this
// node. A database error while reading logs MSG_UNABLE_TO_CONNECT_DB and ends
// the process with exit status 1.
void print_cluster_health(const Document& cluster_health = nullptr,
                          bool show_all_nodes_health = false,
                          bool show_health_in_json_output = false, bool point_local_db = true);

// The cluster's make-up as seen from this node.
Document get_cluster_info();

// One node's info. Raises TypeError when `node_id` is not a text, before
// anything is read.
Document build_node_info(const Document& node_id);

}  // namespace utilities::ha::health
