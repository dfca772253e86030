// The incident ledger of this node and the notification policy.
#include "utilities/ha/health/incidents.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/human_units.h"

namespace utilities::ha::health {

namespace {

constexpr int kLedgerSchema = 1;
constexpr unsigned kLedgerFileMode = 0640;

// The writing half of number_of: an unset time is stored as null, which number_of reads back as
// unset.
Document optional_number(const std::optional<std::int64_t>& number) {
  return number ? Document(*number) : Document(nullptr);
}

// Null means "not set" and gives nullopt; any other value has to pass to_whole_number, whose error
// then carries the key's name.
std::optional<std::int64_t> number_of(const Document& doc, const char* key) {
  const Document value = get_lenient(doc, key);
  if (value.is_null()) return std::nullopt;
  return to_whole_number(value, std::string("the incident's '") + key + "'");
}

// A value of another type is refused, not converted. Inside load the TypeError becomes an HaError
// that also names the file.
std::string text_of(const Document& doc, const char* key) {
  const Document& value = get_strict(doc, key);
  if (!value.is_string()) {
    throw TypeError(std::string("the incident's '") + key + "' must be a text, not " +
                    dumps(value));
  }
  return value.get<std::string>();
}

}  // namespace

// Each setting is judged on its own: an unusable one takes its default and adds a text to
// `problems`, while the others still apply. `problems` may be null, and then the texts are
// dropped.
NotificationPolicy notification_policy(const Document& ha_settings,
                                       std::vector<std::string>* problems) {
  NotificationPolicy policy;
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(text);
  };
  const Document name = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_NOTIFICATION_POLICY,
                                    consts::NOTIFICATION_POLICY_EVERY_CYCLE);
  // The name in any letter case, as the settings schema accepts it.
  std::string lowered = name.is_string() ? name.get<std::string>() : std::string();
  // std::tolower is undefined for a negative value other than EOF, which a plain char can hold for
  // a non-ASCII byte; hence the cast to unsigned char.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == consts::NOTIFICATION_POLICY_ON_CHANGE) {
    policy.on_change = true;
  } else if (lowered != consts::NOTIFICATION_POLICY_EVERY_CYCLE) {
    problem(std::string("the HA setting '") + consts::CONFIGPROPS_KEY_NOTIFICATION_POLICY +
            "' is " + dumps(name) + ", neither \"" + consts::NOTIFICATION_POLICY_EVERY_CYCLE +
            "\" nor \"" + consts::NOTIFICATION_POLICY_ON_CHANGE + "\": every cycle mails");
  }
  const Document repeat =
      get_lenient(ha_settings, consts::CONFIGPROPS_KEY_NOTIFICATION_REPEAT_INTERVAL, 0);
  try {
    policy.repeat_interval_in_sec = to_whole_number(repeat);
    // Thrown inside the try so that a negative number ends in the same handler as a value that is
    // no whole number.
    if (policy.repeat_interval_in_sec < 0) throw ValueError("below 0");
  } catch (const HaError&) {
    // The reset is needed: with a setting of -5 the field already holds -5 when the check throws.
    policy.repeat_interval_in_sec = 0;
    problem(std::string("the HA setting '") + consts::CONFIGPROPS_KEY_NOTIFICATION_REPEAT_INTERVAL +
            "' is " + dumps(repeat) + ", not a whole number of seconds >= 0: never repeated");
  }
  policy.recovery =
      is_true_like(get_lenient(ha_settings, consts::CONFIGPROPS_KEY_NOTIFICATION_RECOVERY, false));
  return policy;
}

// The reason appears only in the texts of lag_over_threshold and failed. A kind not listed here is
// returned as it stands, so a new kind still gets a text.
std::string incident_text(const Incident& incident) {
  if (incident.kind == "missed_heartbeat") return "missed heartbeat";
  if (incident.kind == "out_of_sync") return "out of sync";
  if (incident.kind == "firedrill") return "fire drill";
  if (incident.kind == "lag_over_threshold")
    return "lag over the threshold (" + incident.reason + ")";
  if (incident.kind == "self_monitoring") return "self-monitoring finding";
  if (incident.kind == "failed") return "failed: " + incident.reason;
  return incident.kind;
}

Document incident_document(const Incident& incident, std::int64_t now) {
  Document doc = Document::object();
  doc["node_id"] = incident.node_id;
  doc["node_name"] = incident.node_name;
  doc["kind"] = incident.kind;
  doc["text"] = incident_text(incident);
  doc["reason"] = incident.reason;
  // Takes an optional so that it serves all four times; opened_at and updated_at convert to a set
  // one.
  const auto iso = [](const std::optional<std::int64_t>& at) {
    return at ? Document(iso8601_utc(*at)) : Document();
  };
  doc["opened_at"] = incident.opened_at;
  doc["opened_at_iso"] = iso(incident.opened_at);
  doc["updated_at"] = incident.updated_at;
  doc["updated_at_iso"] = iso(incident.updated_at);
  doc["closed_at"] = optional_number(incident.closed_at);
  doc["closed_at_iso"] = iso(incident.closed_at);
  // An incident opened at 1000 and closed at 1840 lasts 840 seconds whatever `now` is; still open
  // at 5000, it has lasted 4000.
  doc["duration_seconds"] = incident.closed_at.value_or(now) - incident.opened_at;
  doc["notified_at"] = optional_number(incident.notified_at);
  doc["notified_at_iso"] = iso(incident.notified_at);
  doc["notifications"] = incident.notifications;
  return doc;
}

std::string incident_ledger_file(const std::string& state_dir) {
  return state_dir + "/" + INCIDENTS_FILE_NAME;
}

// The result is all or nothing: a single malformed incident makes the whole load throw, and no
// partly filled ledger is returned.
IncidentLedger IncidentLedger::load(const std::string& path) {
  IncidentLedger ledger;
  std::ifstream file(path, std::ios::binary);
  if (!file) return ledger;  // no incident kept yet
  std::ostringstream text;
  text << file.rdbuf();
  try {
    const Document doc = loads(text.str());
    for (const auto& item : get_strict(doc, "incidents")) {
      Incident incident;
      incident.node_id = text_of(item, "node_id");
      incident.node_name = text_of(item, "node_name");
      incident.kind = text_of(item, "kind");
      incident.reason = text_of(item, "reason");
      incident.opened_at = to_whole_number(get_strict(item, "opened_at"));
      incident.updated_at = to_whole_number(get_strict(item, "updated_at"));
      incident.closed_at = number_of(item, "closed_at");
      incident.notified_at = number_of(item, "notified_at");
      incident.notifications = number_of(item, "notifications").value_or(0);
      // The file's order is kept, since open_of takes the position in the list as the order of
      // opening.
      ledger.incidents_.push_back(std::move(incident));
    }
  } catch (const std::exception& error) {
    throw HaError("cannot read the incidents of " + path + ": " + error.what());
  }
  return ledger;
}

// Only the incidents are written. What the current cycle has seen and the index of open incidents
// are working state and do not outlive the object. The keys must stay the ones load reads.
void IncidentLedger::save(contracts::CommonUtils& files, const std::string& path) const {
  Document list = Document::array();
  for (const auto& incident : incidents_) {
    Document item = Document::object();
    item["node_id"] = incident.node_id;
    item["node_name"] = incident.node_name;
    item["kind"] = incident.kind;
    item["reason"] = incident.reason;
    item["opened_at"] = incident.opened_at;
    item["updated_at"] = incident.updated_at;
    item["closed_at"] = optional_number(incident.closed_at);
    item["notified_at"] = optional_number(incident.notified_at);
    item["notifications"] = incident.notifications;
    list.push_back(std::move(item));
  }
  const Document doc = {{"schema", kLedgerSchema}, {"incidents", std::move(list)}};
  // The text depends on the incidents alone and carries no time of writing, so an unchanged ledger
  // gives the same text and the file can be left as it is.
  files.replace_file_whole_if_changed(path, dumps_indented(doc, 2) + "\n", kLedgerFileMode);
}

// The index holds positions, not pointers, because incidents_ may move its elements as it grows. A
// pair without an open incident gets an empty list of its own, which observe can append to
// directly.
std::vector<std::size_t>& IncidentLedger::open_of(const std::string& node_id,
                                                  const std::string& kind) {
  if (!open_index_built_) {
    open_index_.clear();
    for (std::size_t i = 0; i < incidents_.size(); ++i) {
      const Incident& incident = incidents_[i];
      if (!incident.closed_at) open_index_[{incident.node_id, incident.kind}].push_back(i);
    }
    open_index_built_ = true;
  }
  return open_index_[{node_id, kind}];
}

Incident& IncidentLedger::observe(const std::string& node_id, const std::string& node_name,
                                  const std::string& kind, const std::string& reason,
                                  std::int64_t now) {
  // Noted for a new and a known incident alike; without it close_unobserved would close the
  // incident at the end of this very cycle.
  seen_.emplace(node_id, kind);
  std::vector<std::size_t>& open = open_of(node_id, kind);
  if (!open.empty()) {
    // The earliest opened one. opened_at, notified_at and the mail count stay untouched, so
    // duration and repeat interval run on across cycles.
    Incident& incident = incidents_[open.front()];
    incident.node_name = node_name;
    incident.reason = reason;
    incident.updated_at = now;
    return incident;
  }
  // Must come before the push_back below: with three incidents held, the size 3 is the position
  // the new one will take.
  open.push_back(incidents_.size());
  Incident incident;
  incident.node_id = node_id;
  incident.node_name = node_name;
  incident.kind = kind;
  incident.reason = reason;
  incident.opened_at = now;
  incident.updated_at = now;
  incidents_.push_back(std::move(incident));
  return incidents_.back();
}

// Works by marking the incidents as seen, so it has to run before the cycle's close_unobserved,
// which empties that set.
void IncidentLedger::hold_open(const std::string& node_id) {
  for (const auto& incident : incidents_) {
    if (!incident.closed_at && incident.node_id == node_id)
      seen_.emplace(incident.node_id, incident.kind);
  }
}

// Does nothing when the pair has no open incident, so a mail has to be recorded before
// close_unobserved closes what it listed.
void IncidentLedger::mark_notified(const std::string& node_id, const std::string& kind,
                                   std::int64_t now) {
  for (const std::size_t i : open_of(node_id, kind)) {
    incidents_[i].notified_at = now;
    ++incidents_[i].notifications;
  }
}

bool IncidentLedger::due(const Incident& incident, const NotificationPolicy& policy,
                         std::int64_t now) {
  if (!policy.on_change) return true;
  // Due until a mail has listed it; then only once the repeat interval passed.
  if (!incident.notified_at) return true;
  // With an interval of 3600 and a mail at 10000, the incident is due again from 13600 on, not at
  // 13599. The test for > 0 comes first because an interval of 0 would otherwise be met at once.
  return policy.repeat_interval_in_sec > 0 &&
         now - *incident.notified_at >= policy.repeat_interval_in_sec;
}

// Ends a cycle: whatever was neither observed nor held open since the last call is closed, so
// calling it with nothing observed closes every open incident.
std::vector<Incident> IncidentLedger::close_unobserved(std::int64_t now) {
  std::vector<Incident> closed;
  for (auto& incident : incidents_) {
    if (!incident.closed_at && !seen_.count({incident.node_id, incident.kind})) {
      incident.closed_at = now;
      // A copy, since the erase below may shift the elements.
      closed.push_back(incident);
    }
  }
  // Incidents closed just now have an age of 0 and stay. One closed exactly 604800 seconds ago is
  // still kept, at 604801 it goes.
  incidents_.erase(std::remove_if(incidents_.begin(), incidents_.end(),
                                  [now](const Incident& incident) {
                                    return incident.closed_at &&
                                           now - *incident.closed_at > KEEP_CLOSED_SECONDS;
                                  }),
                   incidents_.end());
  seen_.clear();
  // Closing and erasing make the stored positions stale; the next open_of builds them anew.
  open_index_built_ = false;
  return closed;
}

// Returns copies, which stay valid when the ledger changes afterwards.
std::vector<Incident> IncidentLedger::open() const {
  std::vector<Incident> out;
  for (const auto& incident : incidents_) {
    if (!incident.closed_at) out.push_back(incident);
  }
  return out;
}

}  // namespace utilities::ha::health
