// The health model: the status colour and the failure verdict of a node
// health record.
//
// A node health record is a map of sections ("services", "connectivity",
// "replication_stat", "cpu", "memory", "disk", "misc_stat", "workflow", ...)
// plus "timestamp" (whole seconds since the epoch at the start of its
// collection), "status" (its colour) and, once stored, "node_id".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// Services whose not running only degrades a node.
inline const std::vector<std::string> NON_CRITICAL_SERVICES = {"elasticsearch"};
// Components whose unreachability only degrades a node.
inline const std::vector<std::string> NON_CRITICAL_CONNECTIVITY = {"elasticsearch"};

// The pair (node_failed, reason); reason is empty when the node has not failed.
struct FailureVerdict {
  bool node_failed = false;
  std::optional<std::string> reason;
  bool operator==(const FailureVerdict&) const = default;
};

// consts::NODE_HEALTH_GREEN when nothing is down, NODE_HEALTH_YELLOW when only
// non-critical parts are down, NODE_HEALTH_RED otherwise. Reads
// services/not_running and connectivity/not_connected; raises KeyError when
// either section is absent, TypeError when a list is null while the other is
// not empty or holds a non-text.
std::string _get_node_overall_status(const Document& node_health_dict);

// The texts of a list of names (services, components) joined by "," with no
// blank. Raises TypeError naming `what` when a name is not a text.
std::string _join_names(const Document& names, const std::string& what);

// The "node_id" of a stored record, as a reference into it. Raises KeyError
// when the record has none, TypeError when it is not a text.
const std::string& _stored_node_id(const Document& node_health);

// Whether the node has failed, and why: services not running first, then
// components unreachable. Ignores the non-critical lists. Raises KeyError when
// "services" is absent (or "connectivity" when no service is down).
FailureVerdict _is_node_failed(const Document& node_health_dict);

// The record-usability check: why the rules that watch another node cannot
// evaluate its stored record at all, or nullopt when they can. Every rule
// needs a map with a text "node_id" and a "timestamp" that is a whole
// number of seconds; null and an empty map are no record (the rules' own
// case of a node without one) and pass. What the rules read leniently, and
// the sections that only some rules read (services, connectivity), are not
// judged here.
std::optional<std::string> _record_unusable_reason(const Document& node_health);

// The failure reason of a node whose stored record cannot be evaluated.
std::string _unusable_record_failure_reason(const std::string& why);

}  // namespace utilities::ha::health
