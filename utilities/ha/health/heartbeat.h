// Heartbeat evaluation: whether a stored record was renewed in time, how far
// a node's clock runs ahead of the store's, and the heartbeat miss details of
// the other nodes' records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

struct HeartbeatVerdict {
  bool is_heartbeat_failed = false;
  std::int64_t delay_in_sec = 0;  // now - timestamp; negative for a future timestamp
  bool operator==(const HeartbeatVerdict&) const = default;
};

// interval x 60 x missed count of `ha_settings` (fallbacks for absent keys):
// the delay beyond which a heartbeat is missed. Raises ValueError when a
// setting is not a whole number.
std::int64_t _heartbeat_limit_in_sec(const Document& ha_settings);

// The heartbeat rule itself, on its inputs: a record stamped `timestamp`,
// judged at `now` against the delay `allowed`; `write_time` (the store's
// write of the record and its clock, when it keeps them) adds a miss when
// that write is older than `allowed` on the store's clock, judged as of
// `as_of` instead when given. Raises ValueError when now - timestamp does not
// fit a whole number.
HeartbeatVerdict heartbeat_verdict(std::int64_t timestamp, std::int64_t now, std::int64_t allowed,
                                   const std::optional<contracts::RecordWriteTime>& write_time,
                                   std::optional<std::int64_t> as_of = std::nullopt);

// How far a node's clock may run ahead of the store's before it is reported.
inline constexpr std::int64_t CLOCK_SKEW_TOLERANCE_SEC = 60;
// How far it may run behind: a record is stamped when its collection starts
// and written when it ends, and a collection may take a cycle's deadline (the
// installed job's is 60 s), which a correct clock must not be blamed for.
inline constexpr std::int64_t CLOCK_BEHIND_TOLERANCE_SEC = CLOCK_SKEW_TOLERANCE_SEC + 60;

struct ClockSkew {
  // ahead_by_sec > CLOCK_SKEW_TOLERANCE_SEC or -ahead_by_sec >
  // CLOCK_BEHIND_TOLERANCE_SEC
  bool skewed = false;
  std::int64_t ahead_by_sec = 0;  // timestamp - the store's write time; negative when behind
  bool operator==(const ClockSkew&) const = default;
};

// The module's heartbeat evaluation (part of health::Module).
class Heartbeat : public contracts::HeartbeatMissDetails {
 public:
  explicit Heartbeat(Context& context) : context_(context) {}

  // Whether the record's "timestamp" is older than interval x 60 x missed
  // count (settings read afresh). Raises when the timestamp or a setting is
  // not a whole number. When the timestamp is recent, the record still counts
  // as missed if the store's own time of its last write (asked of the
  // cluster-health table for the record's node_id) is older than the same
  // limit on the store's clock; the delay is the timestamp's either way.
  HeartbeatVerdict _is_node_heartbeat_failed(const Document& node_health_dict);

  // The same rule judged as of `as_of` (seconds since the epoch) instead of
  // now, on both clocks: for a copy of the store that stopped at its last
  // replayed transaction, whose records all aged since at the same rate. The
  // delay is `as_of` - the timestamp, and the store's write time counts
  // against `as_of` too.
  HeartbeatVerdict _is_node_heartbeat_failed_as_of(const Document& node_health_dict,
                                                   std::int64_t as_of);

  // The clock-skew judgement of a stored record: how far its timestamp runs
  // ahead of (or behind) the store's clock at the time the store wrote it. nullopt when
  // the store keeps no write time for the record's node or the timestamp is
  // not a whole number. Asks the cluster-health table; raises what it raises.
  std::optional<ClockSkew> _node_clock_skew(const Document& node_health_dict);

  // One detail per record of the option `other_nodes_health` (a list, or one
  // map): node_id, node_name, status and role (when the registry lists the
  // node), missed, delay, last_known_timestamp. Null when the option is null.
  // Raises KeyError when the option is not given.
  Document get_heartbeat_miss_details(const Document& options) override;
  // The same details of `records`, read where they are (the monitor cycle's
  // records of the other nodes, shared with its detection).
  Document heartbeat_miss_details(const std::vector<const Document*>& records);

 private:
  HeartbeatVerdict judge(const Document& node_health_dict, std::optional<std::int64_t> as_of);

  Context& context_;
};

}  // namespace utilities::ha::health
