// Collection and query: this node's health, its connectivity, the stored
// health of the cluster and the node-id to node-name map.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// --- Collection ------------------------------------------------------------

// The sections of the monitor collection, in the order asked.
extern const std::vector<std::string> DEFAULT_METRICS_LIST;
// The sections of the on-demand collection for "all", in the order asked.
extern const std::vector<std::string> ON_DEMAND_METRICS_LIST;

// Collects this node's health. `options` is the map of named options.
// Without a `sections` option (or with a null one): the monitor collection,
// a record with "timestamp" and "status". With a `sections` text: the
// on-demand collection of the named sections (or of ON_DEMAND_METRICS_LIST
// when an item is "all"), returned as the collector gave it. Raises ValueError
// when the caller gives `is_ui_call` (it would be given twice), TypeError when
// `options` is not a map or `sections` is not a text; collector errors pass.
Document _retrieve_system_health(const Document& options = Document::object());

// A `sections` text split at every ",": no blank trimmed, no empty item
// dropped ("" gives one empty name).
std::vector<std::string> _split_section_names(const std::string& sections);

// Whether `names` holds `name` ("all", a section's name).
bool _holds_section_name(const std::vector<std::string>& names, const std::string& name);

// --- Connectivity ----------------------------------------------------------

// Probes the database, the search index (not on a passive node) and the
// message queue, in that order: {"connected": [...], "not_connected": [...]}
// with the names "postgres", "elasticsearch", "rabbitmq". Probe errors pass.
Document get_connectivity_status();

// --- Node-id to node-name map ----------------------------------------------

// One per process. Filling adds or overwrites entries, never removes one.
// Safe for concurrent fills and lookups.
class NodeNameMap {
 public:
  void set(const std::string& node_id, const std::string& node_name);
  // The node's name. Raises KeyError naming the id when it is not in the map.
  std::string at(const std::string& node_id) const;
  bool contains(const std::string& node_id) const;
  std::size_t size() const;
  std::map<std::string, std::string> snapshot() const;
  // Empties the map (tests only: the process's map never loses entries).
  void clear_for_test();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string> names_;
};

extern NodeNameMap NODE_ID_TO_NODE_NAME_MAP;

// Sets an entry per cluster node record ("nodeId" -> "nodeName"), in order.
// A false-like `cluster_nodes` means: ask the registry for every node. A
// record without either key raises KeyError; earlier entries stay.
void _initialize_node_id_to_node_name_map(const Document& cluster_nodes = Document::array());

// --- Cluster health query --------------------------------------------------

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
