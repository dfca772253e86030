// The cluster-health table: the stored node health record of every node,
// one row per node id. Storing replaces the row whole in one statement, so a
// reader sees either the old record or the new one, and records the store's
// own time of the write beside it. A record reads back as the stored map, in
// its key order, with "node_id" added; a stored null or empty map reads as no
// record, and a stored text that is not a map raises
// contracts::UnreadableRecordError naming the node.
//
// Inside a state scope of the store (store::StateScope) every question is
// answered from the records part of the cluster state, which a write
// through this component completes with the record just stored and its
// write time; outside one, every call reads the database.
#pragma once

#include <memory>
#include <string>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::models::clusterhealth {

class ClusterHealth : public contracts::ClusterHealthTable {
 public:
  ClusterHealth(std::shared_ptr<const config::NodeConfig> config,
                std::shared_ptr<store::Database> db);

  std::string SELF_NODE_ID() override;
  // Raises TypeError when `record` is not a map.
  void update_node_health(const Document& record) override;
  // Stores `record` under another node's id (administration and tests).
  void update_node_health(const std::string& node_id, const Document& record);
  Document get_node_health(const std::string& node_id) override;
  // The records of every registered node but `primary_node_id`, in registry
  // order; nodes without a stored record are left out.
  Document get_secondary_nodes_health(const std::string& primary_node_id) override;
  std::optional<contracts::RecordWriteTime> get_node_health_write_time(
      const std::string& node_id) override;
  // Inside a state scope: the stored text that the records part holds of
  // the node (a refresh keeps the same text for a row it did not fetch
  // again, and any write of the row gives a new one); null outside a scope
  // and for a node without a stored row.
  std::shared_ptr<const void> get_node_health_revision(const std::string& node_id) override;
  // Inside a state scope each stored text is parsed once, on its first
  // read here; outside one, as the copying reads.
  std::shared_ptr<const Document> shared_node_health(const std::string& node_id) override;
  SharedRecords shared_secondary_nodes_health(const std::string& primary_node_id) override;
  // Removes a node's record; returns whether there was one.
  bool delete_node_health(const std::string& node_id);

 private:
  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
};

}  // namespace utilities::ha::models::clusterhealth
