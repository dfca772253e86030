// Node facts: what this node's own database says of its role (in recovery
// or writable, its timeline, its WAL receiver), kept in a table of their own
// (ha_node_facts) beside the records, and the question put to the other
// secondaries' standbys when this node cannot reach the primary's database:
// "do you still receive from the primary?".
//
// This node's own database is [postgres] local_host / local_port (else host
// / port), asked on a connection of its own; the others reach it at
// [postgres] advertise_host / advertise_port, which this node stores with
// its facts (not set: nobody can ask it). The embedded store has no
// standbys: there the facts are all unknown.
//
// Reading a standby's WAL receiver needs the role pg_read_all_stats (or a
// superuser): a plain role reads NULL, which is "could not be asked", never
// "does not receive".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::facts {

class NodeFacts : public contracts::NodeFactsTable {
 public:
  // `deadline` (may be null) bounds every wait of the asks and of the own
  // database's read, besides their own bounds.
  NodeFacts(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db,
            const Deadline* deadline = nullptr);

  contracts::NodeFacts observe_own_facts() override;
  void store_node_facts(const contracts::NodeFacts& facts) override;
  std::map<std::string, contracts::NodeFacts> get_node_facts() override;
  // Each ask on a thread of its own, all at once, each given at most
  // [postgres] connect_timeout (at least 2 s) for its connect and its
  // statement together: the asks take one connect_timeout however many.
  std::vector<contracts::PeerAnswer> ask_peers(
      const std::vector<contracts::PeerQuestion>& questions) override;

 private:
  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
  const Deadline* deadline_;
};

// The registry has just named `primary_node_id` its primary (inside the
// transaction that named it): every other node's stored role (in recovery
// or writable) and timeline were observed before that, under the old
// primary, and claim nothing under the new one. They are forgotten (role
// unknown) until each node's next cycle observes them again; where each
// node is reached stays. Without this, the old primary's last "writable"
// facts, younger than the heartbeat limit, and a standby's facts of the old
// timeline would be read as a split brain and a diverged timeline right
// after a promotion that the cluster follows.
void retire_role_claims(store::Database& db, const std::string& primary_node_id);

}  // namespace utilities::ha::facts
