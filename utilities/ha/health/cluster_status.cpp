// The status of the cluster: the view joined to the open incidents of this
// node's ledger.
#include "utilities/ha/health/cluster_status.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>

namespace utilities::ha::health {

IncidentLedger ClusterStatus::incident_ledger() {
  return IncidentLedger::load(incident_ledger_file(context_.siblings().config->state_dir()));
}

Document ClusterStatus::open_incidents(const ClusterView& view, std::string* ledger_problem) {
  Document open = Document::array();
  try {
    for (const auto& incident : incident_ledger().open()) {
      open.push_back(incident_document(incident, view.generated_at));
    }
  } catch (const std::exception& error) {
    if (ledger_problem != nullptr) *ledger_problem = error.what();
    open = Document::array();
  }
  // An incident is shown once for each node of the view it names. The view's
  // ids are counted once, so that a large cluster's incidents are each
  // looked up, not compared with every node.
  Document shown = Document::array();
  if (view.nodes.empty()) return shown;
  std::unordered_map<std::string_view, std::size_t> nodes_of_id;
  for (const auto& node : view.nodes) ++nodes_of_id[node.node_id];
  for (const auto& incident : open) {
    const Document& node_id = incident.at("node_id");
    if (!node_id.is_string()) continue;
    const auto found = nodes_of_id.find(node_id.get_ref<const std::string&>());
    if (found == nodes_of_id.end()) continue;
    for (std::size_t i = 0; i < found->second; ++i) shown.push_back(incident);
  }
  return shown;
}

Document ClusterStatus::recent_incidents(const ClusterView& view, std::string* ledger_problem) {
  Document list = Document::array();
  try {
    const IncidentLedger ledger = incident_ledger();
    for (const auto& incident : ledger.incidents()) {
      if (incident.closed_at && view.generated_at - *incident.closed_at > KEEP_CLOSED_SECONDS)
        continue;
      for (const auto& node : view.nodes) {
        if (incident.node_id == node.node_id) {
          list.push_back(incident_document(incident, view.generated_at));
          break;
        }
      }
    }
  } catch (const std::exception& error) {
    if (ledger_problem != nullptr) *ledger_problem = error.what();
    list = Document::array();
  }
  return Document{{"schema", 1}, {"incidents", std::move(list)}};
}

Document ClusterStatus::status_document(const ClusterView& view, std::string* ledger_problem) {
  return cluster_view_document(view, open_incidents(view, ledger_problem));
}

std::string ClusterStatus::status_table(const ClusterView& view, const TableStyle& style,
                                        std::string* ledger_problem) {
  return render_status_table(view, style, context_.local_time(),
                             open_incidents(view, ledger_problem));
}

}  // namespace utilities::ha::health
