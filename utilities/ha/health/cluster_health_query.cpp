// The cluster health query: the stored health of the cluster, completed for
// display with each node's name, mode and local collection time; the name
// map filled from the registry; and the conversion of epoch times to local
// date texts that the report shares (LocalTime).
#include "utilities/ha/health/cluster_health_query.h"

#include <string>
#include <vector>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

namespace {

// The mode shown for a node that names none.
constexpr const char* DEFAULT_MODE = "operational";

// A node id read from a document, where the contracts take texts.
const std::string& node_id_text(const Document& value, const char* what) {
  if (!value.is_string()) {
    throw TypeError(std::string(what) + " must be a node id text, not " + dumps(value));
  }
  return value.get_ref<const std::string&>();
}

// The stored record of a listed node; the all-nodes listing needs one for
// every node that the registry names.
void require_stored_record(const Document& node_health, const std::string& node_id) {
  if (!node_health.is_object()) {
    throw TypeError("node '" + node_id +
                    "' has no stored health record (the cluster-health table gave " +
                    dumps(node_health) + ")");
  }
}

}  // namespace

// The collection time of a node's stored record as local date text. The
// error of a record without a usable time names the node; its category
// stays what the conversion raised.
std::string ClusterHealthQuery::collect_time_of(const Document& node_health,
                                                const std::string& node_id) {
  const std::string prefix = "the stored health record of node '" + node_id + "' is unreadable: ";
  try {
    return convert_epoch_time_to_current_timezone(get_strict(node_health, "timestamp"));
  } catch (const KeyError& e) {
    throw KeyError(e.key(), prefix + "it has no " + e.key());
  } catch (const TypeError& e) {
    throw TypeError(prefix + e.what());
  } catch (const ValueError& e) {
    throw ValueError(prefix + e.what());
  }
}

std::string ClusterHealthQuery::convert_epoch_time_to_current_timezone(const Document& epoch_time) {
  return context_.local_time().text(epoch_time);
}

void ClusterHealthQuery::_initialize_node_id_to_node_name_map(const Document& cluster_nodes) {
  // The caller's list is read, never copied or changed; only the registry's
  // own answer is held here.
  Document asked;
  const Document* nodes = &cluster_nodes;
  if (!is_true_like(cluster_nodes)) {
    asked = context_.siblings().cluster->get_cluster_nodes();
    nodes = &asked;
  }
  if (!nodes->is_array()) {
    throw TypeError(std::string("the cluster node list must be a list, not a ") +
                    nodes->type_name() + " value");
  }
  for (const auto& node : *nodes) {
    const Document& id = get_strict(node, "nodeId");
    const Document& name = get_strict(node, "nodeName");
    if (!id.is_string() || !name.is_string()) {
      throw TypeError("a cluster node record's nodeId and nodeName must be texts: " + dumps(node));
    }
    context_.NODE_ID_TO_NODE_NAME_MAP.set(id.get<std::string>(), name.get<std::string>());
  }
}

// What get_cluster_health and its record-by-record form do first: check the
// options, read the registry, fill the name map.
Document ClusterHealthQuery::read_cluster_nodes(const Document& options) {
  if (!options.is_object()) {
    throw TypeError(std::string("the named options must be a map, not a ") + options.type_name() +
                    " value");
  }
  Document cluster_nodes = context_.siblings().cluster->get_cluster_nodes(nullptr, nullptr, true);
  // An empty answer makes the filling ask the registry again, in its plain form.
  _initialize_node_id_to_node_name_map(cluster_nodes);
  return cluster_nodes;
}

// The listing of get_cluster_health, each record handed to `take` as soon as
// it is complete.
void ClusterHealthQuery::list_cluster_health(const Document& cluster_nodes,
                                             const std::vector<std::string>& node_ids,
                                             const Document& options,
                                             const ClusterHealthSink& take) {
  const auto& s = context_.siblings();
  std::vector<std::string> sections;
  const Document sections_option = get_lenient(options, "sections");
  if (is_true_like(sections_option)) {
    if (!sections_option.is_string()) {
      throw TypeError("the option 'sections' must be a comma-separated text, not " +
                      dumps(sections_option));
    }
    sections = _split_section_names(sections_option.get<std::string>());
  }
  const bool filter = !sections.empty() && !_holds_section_name(sections, "all");

  if (node_ids.empty()) {
    // The fill above has already checked that every record has text ids and names.
    for (const auto& cnode : cluster_nodes) {
      const std::string& node_id =
          node_id_text(get_strict(cnode, "nodeId"), "a cluster node record's nodeId");
      Document node_health = s.clusterhealth->get_node_health(node_id);
      require_stored_record(node_health, node_id);
      Document filter_node_health;
      if (filter) {
        filter_node_health = Document::object();
        for (const auto& section : sections) {
          filter_node_health[section] = get_lenient(node_health, section);
        }
      } else {
        // Unfiltered, the listed record is the stored record itself.
        filter_node_health = std::move(node_health);
      }
      // Filtered, node_health was never moved from.
      // NOLINTNEXTLINE(bugprone-use-after-move)
      const Document& unfiltered = filter ? node_health : filter_node_health;
      filter_node_health["node_id"] = get_strict(cnode, "nodeId");
      filter_node_health["node_name"] = get_strict(cnode, "nodeName");
      const Document metadata = get_lenient(cnode, "nodeMetadata");
      if (is_true_like(metadata)) {
        const Document mode = get_lenient(metadata, "mode");
        filter_node_health["mode"] = is_true_like(mode) ? mode : Document(DEFAULT_MODE);
      }
      // Always the stored record's own time, also when it was filtered out.
      const std::string collect_time = collect_time_of(unfiltered, node_id);
      filter_node_health["health_details_collect_time"] = collect_time;
      take(std::move(filter_node_health));
    }
    return;
  }

  // Named nodes come whole: the sections do not apply to them.
  for (const auto& node_id : node_ids) {
    Document node_health = s.clusterhealth->get_node_health(node_id);
    const Document cluster_node = s.cluster->get_cluster_node(node_id, true);
    if (!is_true_like(node_health)) continue;
    if (!node_health.is_object()) {
      throw TypeError("the stored health record of node '" + node_id + "' must be a map, not " +
                      dumps(node_health));
    }
    const std::string own_id =
        node_id_text(get_strict(node_health, "node_id"), "a stored health record's node_id");
    node_health["node_name"] = context_.NODE_ID_TO_NODE_NAME_MAP.at(own_id);
    node_health["health_details_collect_time"] = collect_time_of(node_health, own_id);
    node_health["mode"] = DEFAULT_MODE;
    if (!cluster_node.is_array()) {
      throw TypeError("the registry's records for node '" + node_id + "' must be a list, not " +
                      dumps(cluster_node));
    }
    if (!cluster_node.empty()) node_health["mode"] = s.node->get_env_mode(cluster_node.front());
    take(std::move(node_health));
  }
}

Document ClusterHealthQuery::get_cluster_health(const std::vector<std::string>& node_ids,
                                                const Document& options) {
  const Document cluster_nodes = read_cluster_nodes(options);
  if (is_true_like(get_lenient(options, "latest", false))) {
    const auto& s = context_.siblings();
    Document fresh = collection_._retrieve_system_health(options);
    if (!fresh.is_object()) {
      throw TypeError(std::string("this node's fresh health must be a map, not a ") +
                      fresh.type_name() + " value");
    }
    const std::string self_node_id = s.cluster->SELF_NODE_ID();
    fresh["node_name"] = context_.NODE_ID_TO_NODE_NAME_MAP.at(self_node_id);
    fresh["node_id"] = self_node_id;
    return fresh;
  }
  Document cluster_health = Document::array();
  list_cluster_health(cluster_nodes, node_ids, options, [&cluster_health](Document&& record) {
    cluster_health.push_back(std::move(record));
  });
  return cluster_health;
}

void ClusterHealthQuery::_for_each_cluster_health(const std::vector<std::string>& node_ids,
                                                  const Document& options,
                                                  const ClusterHealthSink& take) {
  const Document cluster_nodes = read_cluster_nodes(options);
  if (is_true_like(get_lenient(options, "latest", false))) {
    throw ValueError("the option 'latest' gives one record, not a listing to go through");
  }
  list_cluster_health(cluster_nodes, node_ids, options, take);
}

}  // namespace utilities::ha::health
