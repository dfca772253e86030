/*
 * Holds what each node's database reports about its role against the primary named by the
 * registry, and words the differences as findings. Role lookup and findings both draw node facts
 * through one filter, so missing, incomplete and outdated facts all arrive as a null that means
 * unknown. The findings come from two passes over the registered nodes: the first gathers the
 * databases that accept writes, the second compares the other nodes with the primary. Nothing is
 * kept between calls.
 */
#include "utilities/ha/health/role_truth.h"

#include <string>
#include <vector>

namespace utilities::ha::health {

namespace {

// A non-null result guarantees that in_recovery holds a value, which is why callers dereference it
// without a test. The pointer leads into `facts` and lasts only as long as that map's entry.
const contracts::NodeFacts* fresh_facts(const std::map<std::string, contracts::NodeFacts>& facts,
                                        const std::string& node_id, std::int64_t now,
                                        std::int64_t limit) {
  const auto it = facts.find(node_id);
  if (it == facts.end() || !it->second.in_recovery) return nullptr;
  // Facts exactly as old as the limit still count: with a limit of 60, an age of 60 passes and 61
  // does not.
  if (now - it->second.observed_at > limit) return nullptr;
  return &it->second;
}

// Falls back to the id, so a finding can still name a node that has no entry in `names`.
std::string name_of(const NodeNameMap& names, const std::string& node_id) {
  return names.contains(node_id) ? names.at(node_id) : node_id;
}

// Two names give "a and b", three give "a, b and c"; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

std::string database_role(const std::map<std::string, contracts::NodeFacts>& facts,
                          const std::string& node_id, std::int64_t now,
                          std::int64_t heartbeat_limit_in_sec) {
  const contracts::NodeFacts* known = fresh_facts(facts, node_id, now, heartbeat_limit_in_sec);
  if (known == nullptr) return "unknown";
  return *known->in_recovery ? "in_recovery" : "writable";
}

std::vector<RoleTruthFinding> role_truth_findings(
    const std::map<std::string, contracts::NodeFacts>& facts,
    const std::vector<std::string>& registry_nodes,
    const std::optional<std::string>& primary_node_id, const NodeNameMap& names, std::int64_t now,
    std::int64_t heartbeat_limit_in_sec, bool primary_database_reachable) {
  std::vector<RoleTruthFinding> findings;
  std::vector<std::string> writable;
  for (const std::string& node_id : registry_nodes) {
    if (!primary_database_reachable && primary_node_id && node_id == *primary_node_id) continue;
    const contracts::NodeFacts* known = fresh_facts(facts, node_id, now, heartbeat_limit_in_sec);
    if (known != nullptr && !*known->in_recovery) writable.push_back(node_id);
  }
  if (writable.size() > 1) {
    std::vector<std::string> named;
    for (const std::string& node_id : writable) named.push_back(name_of(names, node_id));
    findings.push_back({"split_brain", "",
                        "split brain: " + joined(named) +
                            (named.size() == 2 ? " both accept writes" : " all accept writes")});
  }
  // Both remaining findings are measured against a registered primary; a split brain needs none,
  // so it is already in the list.
  if (!primary_node_id) return findings;
  const std::string primary_name = name_of(names, *primary_node_id);
  // May be null. That only rules out the timeline comparison; a writable standby is still
  // reported.
  const contracts::NodeFacts* primary =
      fresh_facts(facts, *primary_node_id, now, heartbeat_limit_in_sec);
  for (const std::string& node_id : registry_nodes) {
    if (node_id == *primary_node_id) continue;
    const contracts::NodeFacts* known = fresh_facts(facts, node_id, now, heartbeat_limit_in_sec);
    if (known == nullptr) continue;
    const std::string name = name_of(names, node_id);
    if (!*known->in_recovery) {
      findings.push_back({"writable_not_primary", node_id,
                          name + "'s database accepts writes but the registry names " +
                              primary_name + " primary"});
    } else if (primary != nullptr && !*primary->in_recovery && primary->timeline &&
               known->timeline && *known->timeline != *primary->timeline) {
      findings.push_back({"timeline_diverged", node_id,
                          "timeline diverged: " + name + "'s database is on timeline " +
                              std::to_string(*known->timeline) + ", the primary " + primary_name +
                              "'s on timeline " + std::to_string(*primary->timeline)});
    }
  }
  return findings;
}

}  // namespace utilities::ha::health
