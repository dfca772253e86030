// What the HTTP answers come from: snapshots of the store, one per part, taken
// on a thread of the cache's own and never more often than the snapshot
// interval, however many clients poll.
//
// A part that a client asked for within the warm window is taken again every
// interval, counted from the start of the last read (a read that takes long
// does not push the next one back by its own length), so a poller finds it at
// most about one interval and one read old and never waits; a part nobody
// asks for costs the store nothing. A request that finds
// no snapshot, or one older than twice the interval, asks for it and waits at
// most its wait bound; after that it gets the last one (a store that hangs
// never hangs a request). While a read has already run longer than that
// bound, requests do not wait for it at all: a hung store costs each answer
// nothing, and the answers judge the last data by its age. A read that fails
// keeps the last good data and says why: the answers then tell the data's age
// and that the store is unreadable.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/ha-health/http/view_texts.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_view.h"

namespace tools::ha_health::http {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Part { view, report, cluster_info, records, history };
inline constexpr std::size_t PART_COUNT = 5;

// Part::history: the last day of the health history, every node's, and the
// registry's nodes, as of one read. The store only ever adds samples to the
// last day (thinning starts past it), so a read fetches only the samples
// newer than the last one held, a bounded number at a time.
struct HistorySnapshot {
  std::vector<std::pair<std::string, std::string>> nodes;       // id and name, registry order
  std::vector<utilities::ha::contracts::HealthSample> samples;  // oldest first
};

// One part's data and the outcome of its last read.
struct PartSnapshot {
  // The last read that succeeded: when (steady and epoch seconds) and what.
  std::optional<SteadyTime> read_at;
  std::int64_t read_at_epoch = 0;
  // Part::view: the cluster view (set_view), this node's stored record
  // (null without one), whether this node's own database is in recovery
  // (asked in the same read; nullopt: it did not answer), and the texts
  // rendered from them once (view_texts.h): the /status body (the document
  // without its snapshot members, which each answer adds), the /incidents
  // body and the per-node part of /metrics/cluster.
  std::shared_ptr<const utilities::ha::health::ClusterView> view;
  std::shared_ptr<const utilities::ha::Document> self_record;
  std::optional<bool> local_in_recovery;
  std::shared_ptr<const ViewTexts> texts;
  // Part::report and Part::cluster_info: the body as the command line prints it.
  std::string body;
  // Part::records: each registered node's stored record (null without one),
  // by node id in the registry's order.
  std::shared_ptr<const utilities::ha::Document> records;
  // Part::history.
  std::shared_ptr<const HistorySnapshot> history;
  // The last read failed: why (a database error's text holds no password).
  std::optional<std::string> error;
  // When the read that made this snapshot started and ended (set by the cache).
  SteadyTime started_at{};
  SteadyTime attempted_at{};

  bool has_data() const { return read_at.has_value(); }
  // Sets the view, and finds this node's row and the primary's once, for
  // every answer of the snapshot.
  void set_view(std::shared_ptr<const utilities::ha::health::ClusterView> new_view);
  // This node's row and the primary's in the view; null without one.
  const utilities::ha::health::NodeView* self_node() const;
  const utilities::ha::health::NodeView* primary_node() const;
  // Seconds since the data was read; nullopt without data.
  std::optional<double> age_seconds(SteadyTime now) const;

 private:
  std::optional<std::size_t> self_index_;
  std::optional<std::size_t> primary_index_;
};

// Takes a fresh snapshot of a part. `previous` (null the first time) is the
// last one: a failed read returns a copy of it with `error` set. Never raises.
using SnapshotTaker =
    std::function<PartSnapshot(Part part, const std::shared_ptr<const PartSnapshot>& previous)>;

class SnapshotCache {
 public:
  // Starts the cache's thread.
  SnapshotCache(std::chrono::milliseconds interval, SnapshotTaker taker);
  // Stops the thread after the read that runs, if any.
  ~SnapshotCache();
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The part for an answer now (see above); null when none was ever taken
  // and none came within `wait`.
  std::shared_ptr<const PartSnapshot> get(Part part, std::chrono::milliseconds wait);
  // The next get() of the part waits (within its bound) for a new read, which
  // comes within the interval: a cycle has just stored this node's record.
  void invalidate(Part part);
  std::chrono::milliseconds interval() const { return interval_; }
  // Reads of the store so far, of every part (for tests and benchmarks).
  std::uint64_t reads() const;

 private:
  struct Slot {
    std::shared_ptr<const PartSnapshot> current;
    std::optional<SteadyTime> demanded_at;  // the last get()
    bool invalidated = false;               // the next get() waits for a new read
  };
  void run();
  bool due(const Slot& slot, SteadyTime now) const;
  // Frees the replaced snapshots that no answer holds any more, on the
  // cache's thread: the last holder frees a snapshot, and a large view's
  // freeing would otherwise fall on the answer that held it last.
  void free_retired();

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds warm_window_;
  SnapshotTaker taker_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, PART_COUNT> slots_;
  // Since when the thread runs the read it runs, if any.
  std::optional<SteadyTime> reading_since_;
  std::uint64_t reads_ = 0;
  // Replaced snapshots, until no answer holds them (the cache's thread only).
  std::vector<std::shared_ptr<const PartSnapshot>> retired_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tools::ha_health::http
