// Synthetic node health records for the benchmarks: the shape that the
// collector stores and the cluster health query completes, with values that
// vary from node to node so no writer or parser can lean on repetition.
#pragma once

#include <cstdint>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace bench {

using utilities::ha::Document;

// The id of the i-th synthetic secondary ("bench-node-0001", ...).
std::string node_id(int i);

// What the i-th node's record looks like; a few nodes of every hundred are
// unhealthy so that every branch of detection and report is taken.
enum class NodeCondition { healthy, search_index_down, services_down, stale };
NodeCondition condition_of(int i);

// A node health record as the monitor collection writes it (sections,
// "timestamp", "status"), for the node `id` collected at `timestamp`.
// `replicas` > 0 gives it a replication_stat list of that many entries (the
// primary's view of its secondaries 1..replicas), otherwise null.
Document node_health_record(const std::string& id, std::int64_t timestamp, NodeCondition condition,
                            int replicas = 0);

// The record as the cluster health query returns it: "node_id", "node_name",
// "mode" and "health_details_collect_time" added.
Document reported_record(int i, std::int64_t timestamp);

// What `show --all-nodes --json` prints for `n` nodes.
Document cluster_health(int n, std::int64_t timestamp);

// The primary's replication entry for secondary i (lag grows with i; every
// 50th secondary is over a 1 GiB threshold, every 97th in a fire drill).
Document replication_entry(int i);

// The synthetic secondaries 1..n as the cluster-health table returns them
// ("node_id" added), collected at `timestamp` (stale ones a day earlier).
Document secondaries_health(int n, std::int64_t timestamp);

}  // namespace bench
