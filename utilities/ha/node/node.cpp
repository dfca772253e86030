/*
 * Answers which registered node is the primary, passive or in a fire drill, and changes those
 * marks in ha_cluster_nodes. A question about a named node first takes the cluster state's
 * registry and runs its own SELECT only when that gives none. The forms without an argument ask
 * the same for this node's configured id and have further answers for when the store raises
 * OperationalError. The writers hold a StateWrite on the registry part while they change rows.
 */
#include "utilities/ha/node/node.h"

#include <fmt/format.h>

#include <utility>

#include "utilities/ha/facts/node_facts.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::node {

namespace {

constexpr const char* DEFAULT_MODE = "operational";

}  // namespace

Node::Node(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db,
           const state::StateFolder* state)
    : config_(std::move(config)), db_(std::move(db)), state_(state) {
  // Tests the members, since the parameters have been moved from by now. A null state_ is allowed:
  // last_seen handles it.
  if (!config_ || !db_) throw ValueError("Node needs a node configuration and a store");
}

std::optional<Node::Entry> Node::registry_node(const std::string& node_id) {
  const auto registry = db_->cluster_state().registry();
  if (!registry) return std::nullopt;
  const store::RegisteredNode* node = registry->find(node_id);
  // An empty Entry, not nullopt: nullopt would send the caller on to its own SELECT, though the
  // registry at hand has already shown that the node is not in it.
  if (node == nullptr) return Entry{};
  return Entry{node->role == "primary", node->status == "passive", node->firedrill};
}

std::string Node::get_primary_node_id() {
  std::optional<std::string> primary;
  // A registry that names no primary is final: the SELECT runs only when there is no registry at
  // hand, and the throw below then answers.
  if (const auto registry = db_->cluster_state().registry()) {
    if (const store::RegisteredNode* node = registry->primary()) primary = node->node_id;
  } else {
    const auto result = db_->execute("SELECT node_id FROM ha_cluster_nodes WHERE role = 'primary'");
    if (!result.rows.empty()) primary = result.rows[0][0];
  }
  if (!primary) {
    throw HaError(fmt::format("no primary node is registered in the cluster registry at {}",
                              db_->describe()));
  }
  return *primary;
}

std::optional<state::NodeStateSeen> Node::last_seen() const {
  if (state_ == nullptr) return std::nullopt;
  std::optional<state::NodeStateSeen> seen = state_->node_state();
  // A record kept for another node id says nothing about this one and counts as nothing kept.
  if (seen && seen->node_id != config_->node_id()) return std::nullopt;
  return seen;
}

bool Node::is_primary() {
  try {
    // Asked before standby_fallback, because this very read can be what makes the store fall back
    // to the standby.
    const bool registered = is_primary(config_->node_id());
    // The standby's copy of the registry may still name this node the
    // primary from before a switch-over; its database being a standby says
    // otherwise.
    if (db_->standby_fallback()) return false;
    return registered;
  } catch (const OperationalError&) {
    // With a backend other than PostgreSQL the error passes at once, without a look at the kept
    // role.
    if (db_->backend() != store::Backend::postgres) throw;
    // An answer of false (not in recovery) makes this node the primary; only no answer at all lets
    // the kept role decide.
    if (const std::optional<bool> in_recovery = db_->local_in_recovery()) return !*in_recovery;
    if (const auto seen = last_seen()) return seen->primary;
    throw;
  }
}

bool Node::is_primary(const std::string& node_id) {
  if (const auto node = registry_node(node_id)) return node->primary;
  const auto result =
      db_->execute("SELECT role FROM ha_cluster_nodes WHERE node_id = $1", {node_id});
  return !result.rows.empty() && result.rows[0][0] == "primary";
}

bool Node::is_passive() {
  try {
    return is_passive(config_->node_id());
  } catch (const OperationalError&) {
    // Nothing kept: an active node, whose probes and checks all run.
    const auto seen = last_seen();
    return seen && seen->passive;
  }
}

bool Node::is_passive(const std::string& node_id) {
  if (const auto node = registry_node(node_id)) return node->passive;
  const auto result =
      db_->execute("SELECT status FROM ha_cluster_nodes WHERE node_id = $1", {node_id});
  return !result.rows.empty() && result.rows[0][0] == "passive";
}

Document Node::get_env_mode(const Document& cluster_node) {
  const Document metadata = get_lenient(cluster_node, "nodeMetadata");
  if (!metadata.is_object()) return DEFAULT_MODE;
  const Document mode = get_lenient(metadata, "mode");
  return is_true_like(mode) ? mode : Document(DEFAULT_MODE);
}

void Node::set_primary(const std::string& node_id) {
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::registry});
  db_->transaction([&] {
    store::lock_registry(*db_);
    const auto found =
        db_->execute("SELECT role FROM ha_cluster_nodes WHERE node_id = $1", {node_id});
    // Thrown before either UPDATE, so an unknown id cannot demote the current primary with none to
    // take its place.
    if (found.rows.empty()) {
      throw HaError(
          fmt::format("cannot make node '{}' the primary: it is not in the cluster registry at {}",
                      node_id, db_->describe()));
    }
    // Demote first: the registry never holds two primaries, not even
    // between the two statements.
    db_->execute(
        "UPDATE ha_cluster_nodes SET role = 'secondary' WHERE role = 'primary' AND node_id <> $1",
        {node_id});
    // The row in found still holds the role from before this update: promoting a node read as
    // 'secondary' retires the claims, while naming the current primary again leaves them alone.
    db_->execute("UPDATE ha_cluster_nodes SET role = 'primary' WHERE node_id = $1", {node_id});
    // The roles the other databases stated under the old primary do not
    // hold under the new one (see retire_role_claims).
    if (found.rows[0][0] != "primary") facts::retire_role_claims(*db_, node_id);
  });
}

void Node::set_passive(const std::string& node_id, bool passive) {
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::registry});
  const auto updated = db_->execute("UPDATE ha_cluster_nodes SET status = $2 WHERE node_id = $1",
                                    {node_id, std::string(passive ? "passive" : "active")});
  // A row that already has this status still counts as affected in PostgreSQL and SQLite, so 0
  // means that no row has the id.
  if (updated.affected == 0) {
    throw HaError(fmt::format("cannot mark node '{}' {}: it is not in the cluster registry at {}",
                              node_id, passive ? "passive" : "active", db_->describe()));
  }
}

void Node::set_firedrill(const std::string& node_id, bool in_progress) {
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::registry});
  // Stored as 1 or 0, which is_firedrill gets back as text and compares with "1".
  const auto updated = db_->execute("UPDATE ha_cluster_nodes SET firedrill = $2 WHERE node_id = $1",
                                    {node_id, static_cast<std::int64_t>(in_progress ? 1 : 0)});
  if (updated.affected == 0) {
    throw HaError(fmt::format(
        "cannot {} the fire drill of node '{}': it is not in the cluster registry at {}",
        in_progress ? "start" : "end", node_id, db_->describe()));
  }
}

bool Node::is_firedrill(const std::string& node_id) {
  if (const auto node = registry_node(node_id)) return node->firedrill;
  const auto result =
      db_->execute("SELECT firedrill FROM ha_cluster_nodes WHERE node_id = $1", {node_id});
  return !result.rows.empty() && result.rows[0][0] == "1";
}

}  // namespace utilities::ha::node
