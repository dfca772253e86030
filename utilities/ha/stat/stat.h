// The statistics component: the database's view of its replicas and of its
// vacuum work. The embedded SQLite store has neither: its answers say so
// (empty lists, {"supported": false, ...}).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::stat {

class Stat : public contracts::Statistics {
 public:
  Stat(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db);

  // One map per row of pg_stat_replication: "node_name" (the
  // application_name), "state", "client_addr", "sent_lsn", "write_lsn",
  // "flush_lsn", "replay_lsn", "total_lag_in_bytes". Inside a state scope
  // of the store (store::StateScope) the list is made once from the
  // state's replication part and every caller gets that one list.
  std::shared_ptr<const Document> get_secondary_nodes_from_replication_table() override;
  // On the primary: one entry per replica, matched to registry nodes by
  // application_name = node name: "node_id", "nodeId", "node_name",
  // "total_lag", "total_lag_in_bytes", "comment", "state", "client_addr".
  // A replica whose name matches no registered node (a base backup being
  // taken, a foreign standby) is no secondary of the cluster and is left
  // out; get_secondary_nodes_from_replication_table() still lists it.
  // "total_lag_in_bytes" and "total_lag" are null while the replica has
  // reported no replay position. On another node: the replication_stat of
  // the primary's stored record, or an empty list.
  Document get_stat_for_primary() override;
  // {"supported": true, "autovacuum": bool, "vacuums_in_progress": [...],
  //  "health_table": {"last_vacuum", "last_autovacuum"}} on PostgreSQL.
  Document get_vacuum_status() override;
  // From the same state part as the replication table (one read of each
  // server view per state scope; see contracts::Statistics). On SQLite
  // {"supported": false}.
  Document get_replication_details() override;
  // On the primary (the registry's, whose database is not in recovery):
  // adds the slots that the state part shows inactive and the table does
  // not list yet, with the part's read time, and removes the rows of slots
  // no longer inactive; no statement when nothing changed.
  void track_slot_inactivity() override;

 private:
  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
  std::mutex mutex_;
  // The list made of one replication part, held with it.
  std::shared_ptr<const store::ReplicationState> replicas_source_;
  std::shared_ptr<const Document> replicas_;
};

}  // namespace utilities::ha::stat
