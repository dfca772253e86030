// What a view that is computed again and again (the HTTP side's view
// snapshots, every snapshot interval) keeps of each node's judgement for the
// next computation.
//
// A node's row is a function of its stored record, its registry entry, the
// settings, its entry in the primary's record (lag, fire drill), whether the
// database replicates to it, and time. All but time are compared, for each
// node, with what they were when its row was last judged: when every one is
// unchanged (the record by its revision, never by reading it), the row is
// taken from then without reading or judging the record again. What time
// changes is judged afresh for every node, cheaply: the heartbeat from the
// record's timestamp and the store's write time, the replication figures of
// the server with the time lag, and the row's age (and the delay that its
// missed-heartbeat finding names). A row whose heartbeat was missed then and
// is not now, or the other way round, is judged afresh whole, and so is
// every row of a view read from the standby's copy. The cluster-wide
// findings (slots, database roles) are always judged afresh.
//
// One reuse serves one sequence of views of one module, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/replication.h"

namespace utilities::ha::health {

// What the rows of every node depend on, of the whole cluster.
struct ClusterJudgementInputs {
  std::int64_t heartbeat_limit_in_sec = 0;
  std::int64_t lag_threshold_in_gb = 0;
  std::optional<std::int64_t> lag_bytes_threshold;
  bool watched = false;
  bool replication_view_readable = false;
  bool operator==(const ClusterJudgementInputs&) const = default;
};

// What one node's row depends on but time.
struct NodeJudgementInputs {
  std::shared_ptr<const void> revision;  // the stored record's (never null here)
  std::optional<std::int64_t> written_at;
  std::string node_name;
  bool primary = false;
  bool passive = false;
  // A secondary's entry in the primary's record and the live view's answer.
  ReplicationLag lag;
  bool firedrill = false;
  bool out_of_sync = false;
  bool operator==(const NodeJudgementInputs&) const = default;
};

class ClusterViewReuse {
 public:
  // Of the last view computed with it: the rows taken from earlier
  // judgements, and those judged afresh.
  std::size_t reused() const { return reused_; }
  std::size_t judged() const { return judged_; }

 private:
  friend class ClusterViews;
  struct Entry {
    NodeJudgementInputs inputs;
    // The row as its role's detection left it: before the time lag, the
    // record's facts and the cluster-wide judgements.
    NodeView row;
    std::uint64_t seen = 0;  // the computation that last looked it up
  };
  std::optional<ClusterJudgementInputs> cluster_;
  std::unordered_map<std::string, Entry> entries_;
  // The primary's record as last read, by its revision: the source of every
  // secondary's lag.
  std::shared_ptr<const void> primary_revision_;
  std::shared_ptr<const Document> primary_record_;
  std::uint64_t computation_ = 0;
  std::size_t reused_ = 0;
  std::size_t judged_ = 0;
};

}  // namespace utilities::ha::health
