// Collection: this node's health as the stat collector measures it, and its
// connectivity to the shared services.
#pragma once

#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

// The sections of the monitor collection, in the order asked.
extern const std::vector<std::string> DEFAULT_METRICS_LIST;
// The sections of the on-demand collection for "all", in the order asked.
extern const std::vector<std::string> ON_DEMAND_METRICS_LIST;

// A `sections` text split at every ",": no blank trimmed, no empty item
// dropped ("" gives one empty name).
std::vector<std::string> _split_section_names(const std::string& sections);

// Whether `names` holds `name` ("all", a section's name).
bool _holds_section_name(const std::vector<std::string>& names, const std::string& name);

// The module's collection and connectivity probe (part of health::Module).
class Collection : public contracts::ConnectivityStatus {
 public:
  explicit Collection(Context& context) : context_(context) {}

  // Collects this node's health. `options` is the map of named options.
  // Without a `sections` option (or with a null one): the monitor collection,
  // a record with "timestamp" and "status". With a `sections` text: the
  // on-demand collection of the named sections (or of ON_DEMAND_METRICS_LIST
  // when an item is "all"), returned as the collector gave it. Raises
  // ValueError when the caller gives `is_ui_call` (it would be given twice),
  // TypeError when `options` is not a map or `sections` is not a text;
  // collector errors pass.
  Document _retrieve_system_health(const Document& options = Document::object());

  // Probes the database, the search index (not on a passive node) and the
  // message queue, in that order: {"connected": [...], "not_connected":
  // [...]} with the names "postgres", "elasticsearch", "rabbitmq". Probe
  // errors pass.
  Document get_connectivity_status() override;

 private:
  Context& context_;
};

}  // namespace utilities::ha::health
