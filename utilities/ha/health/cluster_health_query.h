// The cluster health query: the stored health of every node or of the named
// nodes, completed for display; the node-id to node-name map filled from the
// registry; and the local date texts of epoch times that the reports share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

// Takes one completed record of a cluster health listing.
using ClusterHealthSink = std::function<void(Document&&)>;

// The module's cluster health query (part of health::Module).
class ClusterHealthQuery {
 public:
  ClusterHealthQuery(Context& context, Collection& collection)
      : context_(context), collection_(collection) {}

  // Sets an entry of the context's NODE_ID_TO_NODE_NAME_MAP per cluster node
  // record ("nodeId" -> "nodeName"), in order. A false-like `cluster_nodes`
  // means: ask the registry for every node. A record without either key
  // raises KeyError; earlier entries stay.
  void _initialize_node_id_to_node_name_map(const Document& cluster_nodes = Document::array());

  // The stored health of every node (no `node_ids`) or of the named nodes,
  // each record completed with "node_id", "node_name", "mode" and
  // "health_details_collect_time". Options: `latest` (collect this node now;
  // every option is passed to the collection), `sections` (comma-separated
  // section names, all-nodes listing only). Nothing is caught.
  Document get_cluster_health(const std::vector<std::string>& node_ids = {},
                              const Document& options = Document::object());

  // The list of get_cluster_health (no `latest` option) handed to `take`
  // record by record, each as soon as it is complete, so that no caller
  // needs the whole list at once. The same calls of the components in the
  // same order, the same records, the same errors; `take` sees the records
  // before the failing one. With `latest` it raises ValueError: that is one
  // record.
  void _for_each_cluster_health(const std::vector<std::string>& node_ids, const Document& options,
                                const ClusterHealthSink& take);

  // `epoch_time` (seconds, whole or fractional) in the host's local time
  // zone, looked up again whenever TZ changes (and at least once a second),
  // as "%b-%d-%Y %H:%M:%S %Z" in the POSIX locale (LocalTime). Raises
  // TypeError when `epoch_time` is not a number.
  std::string convert_epoch_time_to_current_timezone(const Document& epoch_time);

 private:
  Document read_cluster_nodes(const Document& options);
  void list_cluster_health(const Document& cluster_nodes, const std::vector<std::string>& node_ids,
                           const Document& options, const ClusterHealthSink& take);
  std::string collect_time_of(const Document& node_health, const std::string& node_id);

  Context& context_;
  Collection& collection_;
};

}  // namespace utilities::ha::health
