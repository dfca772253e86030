// The node-state component: which registered node is the primary, which
// nodes are passive, which run a fire drill. The state lives in the
// registry's rows of the node's store. Inside a state scope of the store
// (store::StateScope) every question is answered from the registry part of
// the cluster state, which a write through this component has read again;
// outside one each question reads the store.
//
// This node's own role and passive state are also answered when the store
// cannot be read, so that the commands that only look at this node (the
// report's choice of database, the connectivity probe, the collection) work
// while the configured database is down:
//   is_primary()  the registry while the configured database answers; while
//                 the store reads this node's standby, or else when this
//                 node's own database answers, !pg_is_in_recovery() of it;
//                 else the role this node last saw (kept in its state folder
//                 by the monitor); else the store's error passes.
//   is_passive()  the registry (the standby's copy while the store reads it);
//                 else the passive state this node last saw; else false.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/state/state_folder.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::node {

class Node : public contracts::NodeState {
 public:
  // `state`, when given, is where the monitor keeps what this node last saw;
  // it must outlive the component.
  Node(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db,
       const state::StateFolder* state = nullptr);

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
  // What the state folder holds for this node, if anything.
  std::optional<state::NodeStateSeen> last_seen() const;

  // A node's flags in the registry.
  struct Entry {
    bool primary = false;
    bool passive = false;
    bool firedrill = false;
  };
  // Inside a state scope: the registry's entry of `node_id` (all flags
  // false when it is not registered). Outside one: nullopt.
  std::optional<Entry> registry_node(const std::string& node_id);

  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
  const state::StateFolder* state_;
};

}  // namespace utilities::ha::node
