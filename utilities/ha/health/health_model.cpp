/*
 * Judges a single node's stored health record, keeping no state between calls. The same two lists,
 * not_running and not_connected, feed both a colour and a failure verdict: the colour weighs each
 * name against the non-critical lists, while the verdict counts any name, so a yellow node also
 * gets a failed verdict. The usability check covers only the record's shape, node_id and timestamp
 * and returns its complaint as text; malformed lists can still raise in the later judgements.
 */
#include "utilities/ha/health/health_model.h"

#include <algorithm>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {

namespace {

// Every name of `names` is in `allowed`. A null list cannot be walked: the
// collector always provides both lists, so null here is a malformed record.
bool is_subset(const Document& names, const std::vector<std::string>& allowed, const char* what) {
  if (!names.is_array()) {
    throw TypeError(std::string("cannot test the names of '") + what +
                    "': a list is required, not " + names.type_name());
  }
  // An empty list passes, and a name that is not a text counts as critical instead of raising.
  return std::all_of(names.begin(), names.end(), [&](const Document& name) {
    return name.is_string() && std::find(allowed.begin(), allowed.end(),
                                         name.get_ref<const std::string&>()) != allowed.end();
  });
}

}  // namespace

// The flag, not the joined text's emptiness, decides the comma, so an empty first name keeps its
// place: "" and "b" give ",b".
std::string _join_names(const Document& names, const std::string& what) {
  std::string joined;
  bool first = true;
  for (const auto& name : names) {
    if (!name.is_string()) {
      throw TypeError("a name in '" + what + "' is not a text: " + dumps(name));
    }
    if (!first) joined += ",";
    joined += name.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// The reference points into the record, so the record must outlive it.
const std::string& _stored_node_id(const Document& node_health) {
  const Document& node_id = get_strict(node_health, "node_id");
  if (!node_id.is_string()) {
    throw TypeError("a stored record's node_id must be a text, not " + dumps(node_id));
  }
  return node_id.get_ref<const std::string&>();
}

std::string _get_node_overall_status(const Document& node_health_dict) {
  const Document failed_services = get_lenient(
      get_strict(node_health_dict, consts::NODE_HEALTH_PRODUCT_SERVICES), "not_running");
  const Document not_connected_services =
      get_lenient(get_strict(node_health_dict, consts::NODE_HEALTH_CONNECTIVITY), "not_connected");
  if (!is_true_like(failed_services) && !is_true_like(not_connected_services)) {
    return consts::NODE_HEALTH_GREEN;
  }
  // Services are tested first: one critical service gives red without the connectivity list being
  // looked at, even if that is malformed.
  if (is_subset(failed_services, NON_CRITICAL_SERVICES, "not_running") &&
      is_subset(not_connected_services, NON_CRITICAL_CONNECTIVITY, "not_connected")) {
    return consts::NODE_HEALTH_YELLOW;
  }
  return consts::NODE_HEALTH_RED;
}

// Services win over connectivity: with both lists filled, the reason names only the services, as
// in "a,b service(s) not running." A value that is not a list counts as no failure here.
FailureVerdict _is_node_failed(const Document& node_health_dict) {
  const Document not_running_services = get_lenient(
      get_strict(node_health_dict, consts::NODE_HEALTH_PRODUCT_SERVICES), "not_running");
  if (not_running_services.is_array() && !not_running_services.empty()) {
    return {true, _join_names(not_running_services, "not_running") + " service(s) not running."};
  }
  const Document not_connected_services =
      get_lenient(get_strict(node_health_dict, consts::NODE_HEALTH_CONNECTIVITY), "not_connected");
  if (not_connected_services.is_array() && !not_connected_services.empty()) {
    return {true,
            "connectivity to " + _join_names(not_connected_services, "not_connected") + " down."};
  }
  return {false, std::nullopt};
}

std::optional<std::string> _record_unusable_reason(const Document& node_health) {
  // No reason does not mean there is a record to judge: null and empty ones pass too, so callers
  // must skip those themselves.
  if (node_health.is_null()) return std::nullopt;
  if (!node_health.is_object()) {
    return std::string("it is a JSON ") + node_health.type_name() + ", not a map";
  }
  if (node_health.empty()) return std::nullopt;
  const auto node_id = node_health.find("node_id");
  if (node_id == node_health.end()) return std::string("it has no node_id");
  if (!node_id->is_string()) return "its node_id " + dumps(*node_id) + " is not a text";
  const auto timestamp = node_health.find("timestamp");
  if (timestamp == node_health.end() || timestamp->is_null())
    return std::string("it has no timestamp");
  try {
    // Called only for the error it may raise; the number is dropped.
    to_whole_number(*timestamp, "its timestamp");
  } catch (const HaError& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::string _unusable_record_failure_reason(const std::string& why) {
  return "its stored health record is unreadable: " + why;
}

}  // namespace utilities::ha::health
