// The cluster registry: which nodes form the cluster, in the order they were
// registered, with each node's role ("primary" or "secondary"), status
// ("active" or "passive") and metadata. It lives in the node's store.
//
// Cluster node record: {"nodeId", "nodeName", "nodeMetadata": {...} (or {}),
// "status", "role"}.
//
// Inside a state scope of the store (store::StateScope) the lists and the
// single nodes come from the registry part of the cluster state, which a
// write through this component has read again; outside one every call reads
// the store.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace handlerworkers::cluster {

using utilities::ha::Document;

class Cluster : public utilities::ha::contracts::ClusterRegistry {
 public:
  Cluster(std::shared_ptr<const utilities::config::NodeConfig> config,
          std::shared_ptr<utilities::ha::store::Database> db);

  std::string SELF_NODE_ID() override;
  Document get_cluster_nodes() override;
  // `node_ids` (a list of ids, or null for all) and `roles` (a list of
  // roles, or null for all) narrow the list; `include_metadata` false leaves
  // "nodeMetadata" out.
  Document get_cluster_nodes(const Document& node_ids, const Document& roles,
                             bool include_metadata) override;
  // Inside a state scope, the list made once for as long as the registry
  // part of the refreshes does not change.
  std::shared_ptr<const Document> get_cluster_nodes_shared() override;
  Document get_other_cluster_nodes() override;
  Document get_other_cluster_node_ids() override;
  Document get_cluster_node(const std::string& node_id, bool include_metadata) override;
  // True when the registry lists more than one node.
  Document is_cluster_setup() override;

  // Administration.
  // This node becomes the primary of a new cluster: the registry is emptied
  // (with the stored health records of the nodes it held) and lists only
  // this node. When the registry lists other nodes, it is replaced only when
  // `force`; otherwise HaError lists them (names and ids) and nothing
  // changes. Returns the records of the other nodes that were removed.
  Document init(bool force = false);
  // This node joins as a secondary (its entry is replaced if present).
  // Raises HaError when no primary is registered. Returns the primary's
  // record.
  Document join();
  // This node leaves the registry; its stored health record is removed with
  // it. Raises HaError when this node is not registered.
  void leave();
  // The registry's node list (as get_cluster_nodes()).
  Document list();
  // On an empty registry, registers this node as the primary of a one-node
  // cluster; returns whether it did.
  bool bootstrap_if_empty();
  // Stores a node's metadata map (e.g. {"mode": "maintenance"}). Raises
  // HaError when the node is not registered.
  void set_node_metadata(const std::string& node_id, const Document& metadata);

 private:
  void register_self(const std::string& role);
  // The registry of the open state scope, else read now.
  std::shared_ptr<const utilities::ha::store::RegistryState> registry();
  // One node's records as the store holds them now (also inside a
  // transaction, which must not wait for the state).
  Document stored_node(const std::string& node_id, bool include_metadata);
  std::shared_ptr<const utilities::config::NodeConfig> config_;
  std::shared_ptr<utilities::ha::store::Database> db_;
  // The last shared list and the registry it was made of (kept, so that its
  // node list cannot be freed and another one made at its address).
  std::mutex shared_mutex_;
  std::shared_ptr<const utilities::ha::store::RegistryState> shared_of_;
  std::shared_ptr<const Document> shared_nodes_;
};

}  // namespace handlerworkers::cluster
