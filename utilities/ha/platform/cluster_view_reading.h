// The cluster view as a reader reads it whose store may be answered by this
// node's standby (`ha-health status`, each frame of `status --watch`, and the
// view snapshots of the HTTP side): the primary's database is tried again
// first, and the view says the primary's database was reachable only when
// every read of that very view went to it.
//
// Why after the reads: a store connection that was open when the primary's
// database stopped breaks on the next statement, and the store then reads
// the standby from that statement on (database.h, standby fallback). Asking
// before the reads whether the store reads the standby would say "no" for the
// whole view that was in fact read from the standby.
#pragma once

#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/module.h"
#include "utilities/ha/platform/lazy_database.h"

namespace utilities::ha::platform {

// Within one state scope of `database` (store::StateScope): retries the
// configured database, computes the view of `module`, and when the store fell
// back to the standby during the reads, computes it again as read from the
// standby (the parts already read are the scope's own, so the second view
// costs no round trip but the ones that the reachable view alone makes). The
// module's siblings must read through `database`. `reuse`, when given, is
// what a reader that reads the view again and again keeps between its reads
// (cluster_view_reuse.h). DBAPIError passes.
health::ClusterView read_cluster_view(health::Module& module, LazyDatabase& database,
                                      health::ClusterViewReuse* reuse = nullptr);

}  // namespace utilities::ha::platform
