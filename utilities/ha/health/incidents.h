// Incidents: what this node's monitor cycles have detected, and since when.
//
// One incident per (node, kind). A cycle that sees a finding opens its
// incident, or updates the open one (its reason, its time); a cycle whose
// detection ran to its end closes every open incident it did not see. Kinds:
// missed_heartbeat, failed (with its reason), out_of_sync, lag_over_threshold,
// firedrill, self_monitoring.
//
// The ledger lives in the node's state folder (INCIDENTS_FILE_NAME), written
// whole after every cycle that ran its detection, so that a restart of the
// job neither forgets an open incident nor mails it again. Closed incidents
// are kept for KEEP_CLOSED_SECONDS.
//
// The notification policy (HA settings, read afresh every cycle) says which
// findings a cycle mails:
//   notification_policy          "every_cycle" (default): every finding, every
//                                cycle, as the detection always did; or
//                                "on_change": a finding whose incident has not
//                                been mailed yet, and again once
//                                notification_repeat_interval seconds (default
//                                0: never) have passed since it was mailed
//   notification_recovery        true: one mail per cycle listing the incidents
//                                it closed, "resolved after 14 min" (default
//                                false)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::health {

inline constexpr const char* INCIDENTS_FILE_NAME = "incidents.json";

// The ledger's file in the state folder `state_dir`.
std::string incident_ledger_file(const std::string& state_dir);
inline constexpr std::int64_t KEEP_CLOSED_SECONDS = std::int64_t{7} * 86400;

struct NotificationPolicy {
  bool on_change = false;
  std::int64_t repeat_interval_in_sec = 0;  // 0: never again
  bool recovery = false;
};

// The policy of `ha_settings`. An unknown policy name, or a repeat interval
// that is not a whole number of seconds >= 0, falls back to the default and
// is named in `problems` (the cycle logs them as warnings).
NotificationPolicy notification_policy(const Document& ha_settings,
                                       std::vector<std::string>* problems = nullptr);

struct Incident {
  std::string node_id;
  std::string node_name;
  std::string kind;
  std::string reason;
  std::int64_t opened_at = 0;
  std::int64_t updated_at = 0;  // the last cycle that saw it
  std::optional<std::int64_t> closed_at;
  std::optional<std::int64_t> notified_at;  // the last mail that listed it
  std::int64_t notifications = 0;           // mails that listed it
};

// The text of a kind for operators ("missed heartbeat", "failed: <reason>").
std::string incident_text(const Incident& incident);

// The incident as a document: node_id, node_name, kind, text, reason,
// opened_at, updated_at, closed_at, duration_seconds (to `now` while open),
// notified_at, notifications; each epoch time followed by its ISO 8601 UTC
// text (opened_at_iso, ..., null where the time is).
Document incident_document(const Incident& incident, std::int64_t now);

class IncidentLedger {
 public:
  // The ledger of the file at `path`; empty when there is none. Raises
  // HaError naming the path when the file cannot be read or parsed.
  static IncidentLedger load(const std::string& path);
  // Replaces the file whole through `files` (a temporary file renamed into
  // place), bits 0640, unless it already holds exactly this ledger with those
  // bits. Raises FileWriteError.
  void save(contracts::CommonUtils& files, const std::string& path) const;

  // A finding of the cycle at `now`: opens its incident or updates the open
  // one. Returns the incident (valid until the next call that changes the
  // ledger).
  Incident& observe(const std::string& node_id, const std::string& node_name,
                    const std::string& kind, const std::string& reason, std::int64_t now);
  // Whether the incident of (node, kind) is open.
  bool has_open(const std::string& node_id, const std::string& kind) {
    return !open_of(node_id, kind).empty();
  }
  // Every open incident of `node_id` stays open through this cycle although
  // the cycle did not observe it (close_unobserved leaves it), and unchanged:
  // for a finding that this cycle could not judge.
  void hold_open(const std::string& node_id);
  // A mail at `now` listed the open incident of (node, kind).
  void mark_notified(const std::string& node_id, const std::string& kind, std::int64_t now);
  // Whether a cycle at `now` mails the incident under `policy`.
  static bool due(const Incident& incident, const NotificationPolicy& policy, std::int64_t now);
  // Closes every open incident that this cycle did not observe (since the
  // last call), and
  // forgets the ones closed longer than KEEP_CLOSED_SECONDS. Returns the
  // incidents it closed.
  std::vector<Incident> close_unobserved(std::int64_t now);

  const std::vector<Incident>& incidents() const { return incidents_; }
  std::vector<Incident> open() const;

 private:
  // The positions of the open incidents of (node id, kind), in order; built
  // on first use, so that a cycle's findings cost one lookup each.
  std::vector<std::size_t>& open_of(const std::string& node_id, const std::string& kind);

  std::vector<Incident> incidents_;  // in the order they were opened
  // (node id, kind) of what this cycle observed.
  std::set<std::pair<std::string, std::string>> seen_;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> open_index_;
  bool open_index_built_ = false;
};

}  // namespace utilities::ha::health
