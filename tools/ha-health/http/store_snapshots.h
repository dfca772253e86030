// The snapshot taker of the real store: the module's own readings, by
// modules of the HTTP side's own over store connections of its own
// (StoreReaders), never through the monitor cycle's.
//
//   Part::view          compute_cluster_view, as `ha-health status` reads it
//                       (the configured store), with the rows of the last
//                       read taken again where nothing but time changed
//                       (cluster_view_reuse.h); its status document (with the
//                       open incidents) and the other texts rendered on first
//                       use (view_texts.h); and this node's stored record
//   Part::report        write_cluster_health of every node as JSON, byte for
//                       byte what `ha-health show --all-nodes --json` prints
//                       (a secondary reads its local database, as the report does)
//   Part::cluster_info  get_cluster_info, as `ha-health info` prints it
//   Part::records       every registered node's stored record, as the view
//                       reads them (the status page's record of a node)
//   Part::history       the last day of the health history (HistorySnapshot)
//
// Each part has a connection of its own, so the report's and the cluster
// information's switch to the local database changes only theirs.
#pragma once

#include <functional>
#include <memory>

#include "tools/ha-health/http/snapshot.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/cluster_view_reuse.h"
#include "utilities/ha/platform/platform.h"

namespace tools::ha_health::http {

class StoreSnapshots {
 public:
  explicit StoreSnapshots(const utilities::ha::platform::Platform& platform);
  // A SnapshotTaker; called on the cache's thread only.
  PartSnapshot take(Part part, const std::shared_ptr<const PartSnapshot>& previous);

 private:
  PartSnapshot take_view();
  PartSnapshot take_records();
  PartSnapshot take_history(const std::shared_ptr<const PartSnapshot>& previous);
  std::unique_ptr<utilities::ha::platform::StoreReaders> view_readers_;
  std::unique_ptr<utilities::ha::platform::StoreReaders> report_readers_;
  std::unique_ptr<utilities::ha::platform::StoreReaders> info_readers_;
  std::unique_ptr<utilities::ha::platform::StoreReaders> records_readers_;
  std::unique_ptr<utilities::ha::platform::StoreReaders> history_readers_;
  // What the view's last read judged of each node, for the next read.
  utilities::ha::health::ClusterViewReuse view_reuse_;
  // This node's record as last read, and the revision it was read at.
  std::shared_ptr<const void> self_revision_;
  std::shared_ptr<const utilities::ha::Document> self_record_;
  std::string self_record_node_;
};

}  // namespace tools::ha_health::http
