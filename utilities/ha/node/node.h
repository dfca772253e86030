// The node-state component: which registered node is the primary, which
// nodes are passive, which run a fire drill. The state lives in the
// registry's rows of the node's store.
#pragma once

#include <memory>
#include <string>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::node {

class Node : public contracts::NodeState {
 public:
  Node(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db);

  // Raises HaError when no primary is registered.
  std::string get_primary_node_id() override;
  bool is_primary() override;
  bool is_primary(const std::string& node_id) override;
  bool is_passive() override;
  bool is_passive(const std::string& node_id) override;
  // The record's nodeMetadata "mode", else "operational".
  Document get_env_mode(const Document& cluster_node) override;

  // Makes the node the primary and the previous primary a secondary, in one
  // transaction. Raises HaError when the node is not registered.
  void set_primary(const std::string& node_id);
  // Raise HaError when the node is not registered.
  void set_passive(const std::string& node_id, bool passive);
  void set_firedrill(const std::string& node_id, bool in_progress);
  bool is_firedrill(const std::string& node_id);

 private:
  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
};

}  // namespace utilities::ha::node
