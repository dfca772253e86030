// The status of the cluster as `ha-health status` and /status show it: the
// cluster view (cluster_view.h) with the open incidents of this node's
// ledger, as the status document or the status table. The module reads the
// ledger and joins it to the view; the command line and the HTTP side only
// print what it renders.
#pragma once

#include <string>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/incidents.h"

namespace utilities::ha::health {

// The open incidents of `ledger` of the nodes that `view` shows, as
// incident documents at the view's time, in the ledger's order (each once
// for each row of its node).
Document open_incidents_of(const ClusterView& view, const IncidentLedger& ledger);

// The incidents of `ledger` of the nodes that `view` shows that are open or
// were closed within KEEP_CLOSED_SECONDS of the view's time, as one document
// {"schema": 1, "incidents": [incident documents]} in the ledger's order.
Document recent_incidents_of(const ClusterView& view, const IncidentLedger& ledger);

// The module's status renderings (part of health::Module).
class ClusterStatus {
 public:
  explicit ClusterStatus(Context& context) : context_(context) {}

  // This node's incident ledger (incident_ledger_file in the configuration's
  // state folder); empty when there is none. Raises HaError naming the path
  // when it cannot be read.
  IncidentLedger incident_ledger();

  // The open incidents of the ledger of the nodes that `view` shows, as
  // incident documents at the view's time, in the ledger's order. A ledger
  // that cannot be read gives none, and why goes to `*ledger_problem` (when
  // given; left as it is otherwise).
  Document open_incidents(const ClusterView& view, std::string* ledger_problem = nullptr);

  // The incidents of the nodes that `view` shows that are open or were
  // closed within KEEP_CLOSED_SECONDS of the view's time, as one document
  // {"schema": 1, "incidents": [incident documents]} in the ledger's order
  // (what the status page lists as its timeline, /incidents). A ledger that
  // cannot be read gives none, and why goes to `*ledger_problem`.
  Document recent_incidents(const ClusterView& view, std::string* ledger_problem = nullptr);

  // The status document of `view` (cluster_view_document, schema 1) with its
  // open incidents: what `status --json` and /status print, without the
  // snapshot members that each of them adds at its end.
  Document status_document(const ClusterView& view, std::string* ledger_problem = nullptr);

  // The text of the status document with the members of `trailing` (a map)
  // at its end, indented or compact: what `status --json` prints
  // (cluster_view_text, the same bytes as the status document written whole).
  std::string status_text(const ClusterView& view, const Document& trailing, bool indented,
                          std::string* ledger_problem = nullptr);

  // The status table of `view` (render_status_table) with its open
  // incidents, their dates in the local time zone.
  std::string status_table(const ClusterView& view, const TableStyle& style,
                           std::string* ledger_problem = nullptr);

 private:
  Context& context_;
};

}  // namespace utilities::ha::health
