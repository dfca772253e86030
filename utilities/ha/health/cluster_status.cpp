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

namespace {

// How many rows of `view` each node id has: an incident is looked up, not
// compared with every node (a large cluster has as many rows as nodes).
std::unordered_map<std::string_view, std::size_t> rows_of_id(const ClusterView& view) {
  std::unordered_map<std::string_view, std::size_t> rows;
  for (const auto& node : view.nodes) ++rows[node.node_id];
  return rows;
}

}  // namespace

Document open_incidents_of(const ClusterView& view, const IncidentLedger& ledger) {
  // An incident is shown once for each node of the view it names.
  Document shown = Document::array();
  if (view.nodes.empty()) return shown;
  const auto rows = rows_of_id(view);
  for (const auto& incident : ledger.open()) {
    const auto found = rows.find(incident.node_id);
    if (found == rows.end()) continue;
    const Document document = incident_document(incident, view.generated_at);
    for (std::size_t i = 0; i < found->second; ++i) shown.push_back(document);
  }
  return shown;
}

Document recent_incidents_of(const ClusterView& view, const IncidentLedger& ledger) {
  Document list = Document::array();
  const auto rows = rows_of_id(view);
  for (const auto& incident : ledger.incidents()) {
    if (incident.closed_at && view.generated_at - *incident.closed_at > KEEP_CLOSED_SECONDS)
      continue;
    if (rows.count(incident.node_id) != 0)
      list.push_back(incident_document(incident, view.generated_at));
  }
  return Document{{"schema", 1}, {"incidents", std::move(list)}};
}

Document ClusterStatus::open_incidents(const ClusterView& view, std::string* ledger_problem) {
  try {
    return open_incidents_of(view, incident_ledger());
  } catch (const std::exception& error) {
    if (ledger_problem != nullptr) *ledger_problem = error.what();
  }
  return Document::array();
}

Document ClusterStatus::recent_incidents(const ClusterView& view, std::string* ledger_problem) {
  try {
    return recent_incidents_of(view, incident_ledger());
  } catch (const std::exception& error) {
    if (ledger_problem != nullptr) *ledger_problem = error.what();
  }
  return Document{{"schema", 1}, {"incidents", Document::array()}};
}

Document ClusterStatus::status_document(const ClusterView& view, std::string* ledger_problem) {
  return cluster_view_document(view, open_incidents(view, ledger_problem));
}

std::string ClusterStatus::status_text(const ClusterView& view, const Document& trailing,
                                       bool indented, std::string* ledger_problem) {
  return cluster_view_text(view, open_incidents(view, ledger_problem), trailing, indented);
}

std::string ClusterStatus::status_table(const ClusterView& view, const TableStyle& style,
                                        std::string* ledger_problem) {
  return render_status_table(view, style, context_.local_time(),
                             open_incidents(view, ledger_problem));
}

}  // namespace utilities::ha::health
