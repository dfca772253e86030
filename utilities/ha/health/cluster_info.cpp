// The cluster's make-up as seen from this node: names, roles, passive state,
// the primary's replication statistics and this node's addresses.
#include <string>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/reporting.h"

namespace utilities::ha::health {

Document Reporting::build_node_info(const Document& node_id) {
  // Checked before anything is read, so a bad id costs no component call.
  if (!node_id.is_string()) {
    throw TypeError("a node id must be a text, not " + dumps(node_id));
  }
  const auto& s = context_.siblings();
  const std::string& id = node_id.get_ref<const std::string&>();
  Document node_info = Document::object();
  node_info["node_name"] = context_.NODE_ID_TO_NODE_NAME_MAP.at(id);
  node_info["node_status"] = s.node->is_passive(id) ? "Passive" : "Active";
  node_info["node_role"] = s.node->is_primary(id) ? "Primary" : "Secondary";
  // The stored health is not consulted: the document describes membership.
  node_info["health_status"] = "Green";
  if (node_info["node_role"] == "Primary") {
    // Asked of the database that this process reads, whichever node is described.
    node_info["replication"] =
        s.util->list_of_dict_to_dict(s.stat->get_stat_for_primary(), "node_id");
  }
  return node_info;
}

Document Reporting::get_cluster_info() {
  const auto& s = context_.siblings();
  Document cluster_info = Document::object();
  cluster_info["other_nodes"] = Document::object();

  s.conf->point_db_config_to_localhost();
  query_._initialize_node_id_to_node_name_map();

  const Document other_nodes_ids = s.cluster->get_other_cluster_node_ids();
  if (!other_nodes_ids.is_array()) {
    throw TypeError("the registry's other node ids must be a list, not " + dumps(other_nodes_ids));
  }

  const Document self_node_info = build_node_info(Document(s.cluster->SELF_NODE_ID()));
  for (auto it = self_node_info.begin(); it != self_node_info.end(); ++it) {
    cluster_info[it.key()] = it.value();
  }

  for (const auto& node_id : other_nodes_ids) {
    Document other_node_info = build_node_info(node_id);
    // An id listed twice keeps its last info, in the place of its first.
    cluster_info["other_nodes"][node_id.get<std::string>()] = std::move(other_node_info);
  }

  cluster_info["is_cluster"] = s.cluster->is_cluster_setup();

  const std::string get_private_ip_cmd = "hostname -I";
  // Only the output text is used: a failed command leaves whatever it printed.
  const contracts::CommandResult result = s.common_utils->execute_cmd(get_private_ip_cmd);
  cluster_info["node_ip"] = result.out;

  cluster_info["timestamp"] = to_whole_number(Document(s.clock->time()));
  return cluster_info;
}

}  // namespace utilities::ha::health
