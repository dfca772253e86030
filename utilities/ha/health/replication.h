// Replication state queries: a secondary's lag and fire drill as the
// primary's record reports them, the lag threshold test, whether the
// primary's database still replicates to a secondary, and the indexes that
// answer these questions for many secondaries in one pass.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

// A secondary's lag as the primary's replication entry for it holds it.
struct ReplicationLag {
  Document lag;           // total_lag as the entry holds it, or null
  Document lag_in_bytes;  // total_lag_in_bytes, or null
  bool operator==(const ReplicationLag&) const = default;
};

// Whether `lag_in_bytes` is strictly greater than `lag_threshold_in_gb` GiB.
bool is_lag_threshold_reached(const Document& lag_threshold_in_gb,
                              const Document& lag_in_bytes = nullptr);

// The primary's replication entries indexed by node id and by node name, for
// the questions about many secondaries in one pass: each answer (and each
// error) is the one the query of the same name gives, the first matching
// entry winning, without walking the entries again. Built from the record's
// replication section (raising as the queries do when it is missing or not a
// list); the record and `names` (the map an entry named by name is matched
// through) must outlive the index.
class ReplicationIndex {
 public:
  ReplicationIndex(const Document& primary_node_health, const NodeNameMap& names);
  ReplicationLag get_replication_lag(const std::string& secondary_nodeid) const;
  bool is_firedrill_in_progress(const std::string& secondary_nodeid) const;

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const NodeNameMap& names_;
  const Document* entries_ = nullptr;  // null: no replication entries
  // Lag: the first entry with a lag naming the node by id, or by name.
  std::unordered_map<std::string, std::size_t> lag_by_id_;
  std::unordered_map<std::string, std::size_t> lag_by_name_;
  std::size_t first_lag_by_name_ = kNone;  // reaching it needs the node's name
  // Fire drill: per node id the first commented entry that decides (a drill,
  // or a comment that is no text); the first commented entry without an id.
  std::unordered_map<std::string, std::size_t> drill_by_id_;
  std::size_t first_comment_without_id_ = kNone;
};

class Replication;

// The out-of-sync test for the secondaries of one detection: the replication
// table the statistics component hands out is indexed by replica name once
// for as long as the component keeps handing out that same list. Each answer
// and error is that of Replication::_is_secondary_node_out_of_sync.
class OutOfSyncTest {
 public:
  explicit OutOfSyncTest(Replication& replication) : replication_(replication) {}
  bool operator()(const Document& node_health);
  // The same test of the node of that id (the record's node_id), for a
  // caller that found the replication watched already (it is not asked).
  bool of_watched_node(const std::string& node_id);

 private:
  // The test of the record's node, or of `node_id` when there is no record
  // (the node id is taken from the record only once a replica is compared);
  // `ask_watched` false: the caller knows the replication is watched.
  bool judge(const Document* node_health, const std::string* node_id, bool ask_watched);
  Replication& replication_;
  // Whether the replication is watched, asked once for all the secondaries
  // a test judges (the configuration is read once per unit of work).
  std::optional<bool> watched_;
  std::shared_ptr<const Document> table_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::size_t first_without_name_ = 0;
};

// What the evaluation of many secondaries shares: the primary's replication
// entries, indexed on the first question, and the out-of-sync test with its
// index of the replication table. The record must outlive it.
struct SecondaryEvaluation {
  SecondaryEvaluation(const Document& primary, Replication& replication);
  const Document& primary_node_health;
  const NodeNameMap& names;
  std::optional<ReplicationIndex> replication;
  OutOfSyncTest is_out_of_sync;
};

// The module's replication state queries (part of health::Module).
class Replication {
 public:
  explicit Replication(Context& context) : context_(context) {}

  ReplicationLag get_replication_lag_for_secondary_node_from_primary_node_health(
      const Document& primary_node_health, const std::string& secondary_nodeid);

  bool is_firedrill_in_progress_in_primary_node_health(const Document& primary_node_health,
                                                       const std::string& secondary_nodeid);

  // True when the database does not replicate to the secondary (never with
  // an external database).
  bool _is_secondary_node_out_of_sync(const Document& node_health);

  // False when the cluster's database is external to the nodes: their
  // replication is then not watched.
  bool _is_replication_watched();

 private:
  friend class OutOfSyncTest;
  friend struct SecondaryEvaluation;
  Context& context_;
};

}  // namespace utilities::ha::health
