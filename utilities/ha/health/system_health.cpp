// This node's health collection: which sections are asked of the stat
// collector, with which options, and how its result becomes a record.
#include <algorithm>
#include <cmath>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/health_model.h"

namespace utilities::ha::health {

// The sections of a monitoring collection. The options of the call reach the collector but do not
// narrow this list.
const std::vector<std::string> DEFAULT_METRICS_LIST = {
    consts::NODE_HEALTH_PRODUCT_SERVICES,
    consts::NODE_HEALTH_CONNECTIVITY,
    consts::NODE_HEALTH_REPLICATION_STAT,
    consts::NODE_HEALTH_CPU,
    consts::NODE_HEALTH_MEMORY,
    consts::NODE_HEALTH_DISK,
    consts::NODE_HEALTH_PROCESSES,
    consts::NODE_REMOTE,
    consts::NODE_WORKFLOW,
    consts::NODE_HEALTH_MISC_STAT,
    consts::NODE_SQUEEZE_SPACE_REQUIREMENT,
};

// The sections of an on-demand collection when the caller's list contains "all"; otherwise the
// names the caller gave replace it.
const std::vector<std::string> ON_DEMAND_METRICS_LIST = {
    consts::NODE_HEALTH_PRODUCT_SERVICES,
    consts::NODE_HEALTH_CPU,
    consts::NODE_HEALTH_RAM,
    consts::NODE_HEALTH_SWAP,
    consts::NODE_HEALTH_DISK,
    consts::NODE_WORKFLOW_MQ,
    consts::NODE_WORKFLOW_VACUUM,
    consts::NODE_SQUEEZE_SPACE_REQUIREMENT,
};

namespace {

// Builds the full record in a fixed order: timestamp, collected sections, then the overall status,
// which is derived from what was merged before it. An error thrown by the collector passes
// through, and no partial record is returned.
Document monitor_collection(const contracts::Siblings& s, const Document& options) {
  Document system_health = Document::object();
  // Taken before the collector runs: the record marks the start of its collection.
  const auto timestamp = static_cast<std::int64_t>(std::trunc(s.clock->time()));
  system_health[consts::NODE_HEALTH_TIMESTAMP] = timestamp;
  Document collected = s.stat_utils->collect_stats(DEFAULT_METRICS_LIST, options);
  if (!collected.is_object()) {
    throw TypeError(std::string("the stat collector returned a ") + collected.type_name() +
                    " value where a map of sections is required");
  }
  // A section whose key is already in the record replaces that entry, the timestamp included. The
  // values are moved out, so `collected` must not be read afterwards.
  for (auto it = collected.begin(); it != collected.end(); ++it) {
    system_health[it.key()] = std::move(it.value());
  }
  // Computed on the merged record and written last.
  system_health[consts::NODE_HEALTH_STATUS] = _get_node_overall_status(system_health);
  return system_health;
}

// Returns the collector's result as it comes, with no timestamp, overall status or check of its
// kind, unlike monitor_collection.
Document on_demand_collection(const contracts::Siblings& s, const Document& options,
                              const Document& sections) {
  // Refused even when its value equals the one set below, and before `sections` is examined.
  if (has_key(options, "is_ui_call")) {
    throw ValueError(
        "_retrieve_system_health: the option 'is_ui_call' is set by the on-demand collection "
        "and must not be given by the caller (it would be given twice)");
  }
  if (!sections.is_string()) {
    throw TypeError(std::string("the option 'sections' must be a comma-separated text, not a ") +
                    sections.type_name() + " value");
  }
  std::vector<std::string> metrics = ON_DEMAND_METRICS_LIST;
  std::vector<std::string> requested = _split_section_names(sections.get<std::string>());
  Document passed_on = Document::object();
  passed_on["is_ui_call"] = true;
  // Copies every option, `sections` included, so the collector also sees the text as the caller
  // wrote it.
  for (auto it = options.begin(); it != options.end(); ++it) passed_on[it.key()] = it.value();
  // Asking for the vacuum section also brings in the space requirement section. The flag is set
  // after the options are copied, so it overrides a caller's own check_vacuum_status.
  if (_holds_section_name(requested, consts::NODE_WORKFLOW_VACUUM)) {
    passed_on["check_vacuum_status"] = true;
    requested.push_back(consts::NODE_SQUEEZE_SPACE_REQUIREMENT);
  }
  // "all" wins over any names beside it: "all,x" collects the whole default list and x is not
  // added. Without it, names go to the collector unchecked.
  if (!_holds_section_name(requested, "all")) metrics = requested;
  return s.stat_utils->collect_stats(metrics, passed_on);
}

}  // namespace

// Names are neither trimmed nor filtered: "a,,b" gives "a", "" and "b", and "a, b" keeps the space
// before b. An empty text gives one empty name, so the result is never empty.
std::vector<std::string> _split_section_names(const std::string& sections) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = sections.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(sections.substr(start));
      return items;
    }
    items.push_back(sections.substr(start, comma - start));
    start = comma + 1;
  }
}

// Matches the whole name, case included.
bool _holds_section_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Document Collection::_retrieve_system_health(const Document& options) {
  if (!options.is_object()) {
    throw TypeError(std::string("the named options must be a map, not a ") + options.type_name() +
                    " value");
  }
  // Only null selects the monitoring collection. An empty text counts as a request and takes the
  // on-demand path, as does a value of the wrong kind, which is rejected there.
  const Document sections = get_lenient(options, "sections");
  if (!sections.is_null()) return on_demand_collection(context_.siblings(), options, sections);
  return monitor_collection(context_.siblings(), options);
}

}  // namespace utilities::ha::health
