// What the cluster view shows of replication beyond the module's own lag
// rule: each secondary's replication as the server reports it (state,
// sync_state, positions, the lag at each stage in bytes and in time), the
// primary's replication slots, and the opt-in bounds that judge them.
//
// The figures come from the statistics component's one read of the server's
// replication views per state scope (contracts::Statistics::
// get_replication_details): from the primary's pg_stat_replication and
// pg_replication_slots while the view reads the primary's database, or from
// this node's own standby (its WAL receiver, received and replayed
// positions) while the view falls back to it. A time read on a standby is
// an upper bound: the time since the last replayed transaction while WAL
// waits for its replay, not the delay itself.
//
// None of this changes the stored record, the report, the cluster
// information or the GiB rule, which alone decides the mails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// The stages of a replica's lag, in the order WAL passes them.
inline constexpr const char* LAG_STAGES[] = {"sent", "write", "flush", "replay"};
// The stages the server measures in time.
inline constexpr const char* TIME_STAGES[] = {"write", "flush", "replay"};

struct ReplicationDetail {
  // "primary": the primary's pg_stat_replication; "standby": the node's own
  // receiver (an upper bound of the time lag, replay only).
  std::string source;
  std::optional<std::string> state;       // streaming, catchup, ...; the receiver's status
  std::optional<std::string> sync_state;  // async, potential, sync, quorum (primary's only)
  // Per stage of LAG_STAGES: the position (LSN text) and the lag in bytes.
  std::array<std::optional<std::string>, 4> positions;
  std::array<std::optional<std::int64_t>, 4> lag_bytes;
  // Per stage of TIME_STAGES, in seconds.
  std::array<std::optional<double>, 3> lag_seconds;
  // The time lag read on the standby is at most this many seconds.
  bool upper_bound = false;
  std::optional<double> last_msg_receipt_time;  // standby: epoch seconds
  std::optional<std::int64_t> read_at;          // the store's clock of the read

  // The replay lag in time (the figure the bounds judge), when known.
  std::optional<double> replay_seconds() const { return lag_seconds[2]; }
  bool operator==(const ReplicationDetail&) const = default;
};

struct SlotView {
  std::string name;
  std::string type;
  bool active = false;
  std::optional<std::int64_t> retained_bytes;
  std::optional<std::string> wal_status;
  std::optional<std::int64_t> safe_wal_size;
  // Seconds since a monitor cycle first saw it inactive; nullopt while active.
  std::optional<std::int64_t> inactive_seconds;
  bool operator==(const SlotView&) const = default;
};

// What the statistics component answered, parsed.
struct ReplicationDetails {
  bool supported = false;
  bool in_recovery = false;  // read on a standby: `receiver` holds its view
  std::optional<std::int64_t> read_at;
  // By the replica's application_name (the node name).
  std::vector<std::pair<std::string, ReplicationDetail>> replicas;
  // Each name's first place in `replicas`: a view of every secondary looks
  // each one up, which a walk of the list would make quadratic.
  std::unordered_map<std::string, std::size_t> replica_places;
  std::vector<SlotView> slots;
  std::optional<ReplicationDetail> receiver;

  // The primary's entry of that node name (its first, when the server lists
  // it twice), or null.
  const ReplicationDetail* replica(const std::string& node_name) const;
};

// `details` as the statistics component answers them; a figure of the
// wrong type raises TypeError naming it.
ReplicationDetails parse_replication_details(const Document& details);

// The opt-in settings (no bound while unset); a value that is no number
// raises ValueError naming the setting.
std::optional<double> _lag_seconds_threshold(const Document& ha_settings);
std::optional<std::int64_t> _slot_inactive_threshold(const Document& ha_settings);
// In bytes (the setting is in GiB).
std::optional<std::int64_t> _slot_retention_threshold_bytes(const Document& ha_settings);

// "1.2 MiB / 0.4 s", "0 bytes / at most 13 s", "1.2 MiB" (no time known):
// the replay lag in bytes (`lag_bytes`, the module's, when the detail has
// none) and in time.
std::string lag_text(const std::optional<std::int64_t>& lag_bytes, const ReplicationDetail& detail);

// "0.4 s", "13 s", "2 min 5 s"-free: seconds with one decimal below 10 s,
// whole seconds above.
std::string seconds_text(double seconds);

}  // namespace utilities::ha::health
