// Role truth: what the nodes' own databases say of their roles (the node
// facts each cycle stores, contracts::NodeFacts) against what the registry
// says. Three findings, each CRITICAL:
//   writable_not_primary  "node-b's database accepts writes but the registry
//                         names node-a primary" (a promotion the registry
//                         does not know)
//   split_brain           "split brain: node-a and node-b both accept writes"
//   timeline_diverged     a standby on another timeline than the primary's
// Facts older than the heartbeat limit (by the store's clock at their write
// against `now`) are not used: an answer states the age of what it judges,
// and a node that writes no facts (an older program, the embedded store, a
// database that did not answer) is "role unknown", never failed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

struct RoleTruthFinding {
  std::string kind;
  std::string node_id;  // empty for split_brain, which is cluster-wide
  std::string text;
  bool operator==(const RoleTruthFinding&) const = default;
};

// A node's database role as its facts tell it now: "writable",
// "in_recovery", or "unknown" (no facts, none known, or older than the limit).
std::string database_role(const std::map<std::string, contracts::NodeFacts>& facts,
                          const std::string& node_id, std::int64_t now,
                          std::int64_t heartbeat_limit_in_sec);

// The findings, in this order: split brain, then per node (the registry's
// primary first, then by node id) a writable database that is not the
// primary's, a diverged timeline. `registry_nodes` lists the registered ids,
// the primary first; facts of unregistered nodes are left out.
// `primary_database_reachable` false: the reader could not reach the
// primary's database (it reads its standby's copy). The primary's stored
// facts then still tell its timeline, but not that it accepts writes now:
// they are only as old as they are, older than the failed attempt, and no
// split brain is made of them (a standby promoted since is a database that
// accepts writes while the registry names another primary, no more).
std::vector<RoleTruthFinding> role_truth_findings(
    const std::map<std::string, contracts::NodeFacts>& facts,
    const std::vector<std::string>& registry_nodes,
    const std::optional<std::string>& primary_node_id, const NodeNameMap& names, std::int64_t now,
    std::int64_t heartbeat_limit_in_sec, bool primary_database_reachable = true);

}  // namespace utilities::ha::health
