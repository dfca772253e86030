// The cluster health query: the stored health of every node or of the named
// nodes, completed for display, and the local date texts of epoch times that
// the report shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// The stored health of every node (no `node_ids`) or of the named nodes, each
// record completed with "node_id", "node_name", "mode" and
// "health_details_collect_time". Options: `latest` (collect this node now;
// every option is passed to the collection), `sections` (comma-separated
// section names, all-nodes listing only). Nothing is caught.
Document get_cluster_health(const std::vector<std::string>& node_ids = {},
                            const Document& options = Document::object());

// Takes one completed record of a cluster health listing.
using ClusterHealthSink = std::function<void(Document&&)>;

// The list of get_cluster_health (no `latest` option) handed to `take` record
// by record, each as soon as it is complete, so that no caller needs the
// whole list at once. The same calls of the components in the same order,
// the same records, the same errors; `take` sees the records before the
// failing one. With `latest` it raises ValueError: that is one record.
void _for_each_cluster_health(const std::vector<std::string>& node_ids, const Document& options,
                              const ClusterHealthSink& take);

// `epoch_time` (seconds, whole or fractional) in the host's local time zone,
// looked up again whenever TZ changes (and at least once a second), as "%b-%d-%Y %H:%M:%S %Z" in
// the POSIX locale. Raises TypeError when `epoch_time` is not a number.
std::string convert_epoch_time_to_current_timezone(const Document& epoch_time);

}  // namespace utilities::ha::health
