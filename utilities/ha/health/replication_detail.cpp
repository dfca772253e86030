// The secondaries' replication and the primary's slots as the view shows
// them, parsed from the statistics component's answer.
#include "utilities/ha/health/replication_detail.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/human_units.h"

namespace utilities::ha::health {

namespace {

// The member `key` of `doc`, read where it is; a null when `doc` is null or
// holds none (a map of every replica is read, never copied). A `doc` that is
// neither a map nor null is a TypeError, as get_lenient raises it.
const Document& member(const Document& doc, const char* key) {
  // The function returns a reference, so the null it hands out must outlive the call; one shared
  // constant serves every miss. Any other result points into `doc` and is good only while `doc`
  // lives.
  static const Document none;
  // Accepting a null `doc` lets lookups chain: when a replica has no "lag_bytes", each stage read
  // from the resulting null is a null again, not an error.
  if (doc.is_null() || (doc.is_object() && !has_key(doc, key))) return none;
  return get_strict(doc, key);  // a `doc` that is no map raises its TypeError here
}

// An absent key and a stored null both give nullopt, while a value of another type raises, so a
// malformed answer is not mistaken for an unknown one.
std::optional<std::string> text_of(const Document& doc, const char* key, const std::string& what) {
  const Document& value = member(doc, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw TypeError(what + ": '" + key + "' is not a text: " + dumps(value));
  return value.get<std::string>();
}

// `what`, named only when the value is not a whole number: a large cluster's
// replicas are read with no message made for each.
std::optional<std::int64_t> whole_of(const Document& doc, const char* key,
                                     const std::string& what) {
  const Document& value = member(doc, key);
  if (value.is_null()) return std::nullopt;
  // Signed integers are returned at once, before the message is built. Unsigned ones take the
  // slower path with everything else, since a large one may not fit in the signed result.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  return to_whole_number(value, what + ": '" + key + "'");
}

std::optional<double> seconds_of(const Document& doc, const char* key, const std::string& what) {
  const Document& value = member(doc, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) {
    throw TypeError(what + ": '" + key + "' is not a number of seconds: " + dumps(value));
  }
  return value.get<double>();
}

// Only the stages the server reported are filled; a missing "positions", "lag_bytes" or
// "lag_seconds" map leaves its whole array at nullopt.
ReplicationDetail primary_detail(const Document& replica, const std::string& name) {
  const std::string what = "the replication of '" + name + "'";
  ReplicationDetail detail;
  detail.source = "primary";
  detail.state = text_of(replica, "state", what);
  detail.sync_state = text_of(replica, "sync_state", what);
  const Document& positions = member(replica, "positions");
  const Document& lag_bytes = member(replica, "lag_bytes");
  const Document& lag_seconds = member(replica, "lag_seconds");
  // The index picks both the stage name and its place in the arrays, so "replay" lands at 3. The
  // arrays hold four places and must grow along with LAG_STAGES.
  for (std::size_t i = 0; i < std::size(LAG_STAGES); ++i) {
    detail.positions[i] = text_of(positions, LAG_STAGES[i], what);
    detail.lag_bytes[i] = whole_of(lag_bytes, LAG_STAGES[i], what);
  }
  // The time stages have no "sent", so places shift by one against the byte arrays: replay is 2
  // here and 3 there.
  for (std::size_t i = 0; i < std::size(TIME_STAGES); ++i) {
    detail.lag_seconds[i] = seconds_of(lag_seconds, TIME_STAGES[i], what);
  }
  return detail;
}

ReplicationDetail standby_detail(const Document& receiver) {
  const std::string what = "this node's standby";
  ReplicationDetail detail;
  detail.source = "standby";
  // Makes lag_text put "at most" before the seconds.
  detail.upper_bound = true;
  detail.state = text_of(receiver, "status", what);
  // Received is as far as the standby knows WAL was sent, written and
  // flushed; what waits is the replay.
  const std::optional<std::string> received = text_of(receiver, "receive_lsn", what);
  detail.positions[0] = detail.positions[1] = detail.positions[2] = received;
  detail.positions[3] = text_of(receiver, "replay_lsn", what);
  // Only the replay stage is filled, at place 3 for bytes and place 2 for seconds; the other lags
  // stay nullopt.
  detail.lag_bytes[3] = whole_of(receiver, "pending_bytes", what);
  detail.lag_seconds[2] = seconds_of(receiver, "replay_age_seconds", what);
  detail.last_msg_receipt_time = seconds_of(receiver, "last_msg_receipt_time", what);
  return detail;
}

// A setting that is a number, or a text holding one (as the settings'
// schema takes it); nullopt while unset.
std::optional<double> number_setting(const Document& ha_settings, const char* key) {
  const Document value = get_lenient(ha_settings, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      const double number = std::stod(text, &used);
      // std::stod stops at the first character it can't use, so the whole text must have been
      // consumed: "5 GB" leaves `used` at 1 of 4 and is refused. The finite test turns away "inf"
      // and "nan", which std::stod accepts.
      if (used == text.size() && std::isfinite(number)) return number;
    } catch (const std::exception&) {
    }
  }
  throw ValueError(std::string("the HA setting '") + key + "' is not a number: " + dumps(value));
}

}  // namespace

// The pointer leads into `replicas`, so it lasts only until that vector is changed or destroyed.
const ReplicationDetail* ReplicationDetails::replica(const std::string& node_name) const {
  const auto place = replica_places.find(node_name);
  return place == replica_places.end() ? nullptr : &replicas[place->second].second;
}

ReplicationDetails parse_replication_details(const Document& details) {
  ReplicationDetails parsed;
  // An answer that isn't a map, or whose "supported" isn't true, gives the empty result with
  // `supported` false, and nothing else in it is read.
  if (!details.is_object() || get_lenient(details, "supported") != true) return parsed;
  parsed.supported = true;
  parsed.in_recovery = get_lenient(details, "in_recovery") == true;
  parsed.read_at = whole_of(details, "read_at", "the replication details");
  std::optional<std::int64_t> read_at = parsed.read_at;
  const Document& replicas = member(details, "replicas");
  parsed.replicas.reserve(replicas.is_array() ? replicas.size() : 0);
  parsed.replica_places.reserve(parsed.replicas.capacity());
  for (const auto& replica : replicas) {
    const std::optional<std::string> name = text_of(replica, "node_name", "a replica");
    // A replica without a name can't be matched to a node, so it is left out.
    if (!name) continue;
    ReplicationDetail detail = primary_detail(replica, *name);
    detail.read_at = read_at;
    // Must come before the append, while the size still equals the place the entry is about to
    // take. try_emplace keeps the first place of a repeated name: for a, b, a the map holds a at 0
    // and b at 1, and the third entry is only in the list.
    parsed.replica_places.try_emplace(*name, parsed.replicas.size());
    parsed.replicas.emplace_back(*name, std::move(detail));
  }
  const Document& slots = member(details, "slots");
  for (const auto& slot : slots) {
    SlotView view;
    // Unlike a replica, a slot without a name is kept, under an empty one.
    view.name = text_of(slot, "slot_name", "a replication slot").value_or("");
    const std::string what = "the replication slot '" + view.name + "'";
    view.type = text_of(slot, "slot_type", what).value_or("");
    view.active = get_lenient(slot, "active") == true;
    view.retained_bytes = whole_of(slot, "retained_bytes", what);
    view.wal_status = text_of(slot, "wal_status", what);
    view.safe_wal_size = whole_of(slot, "safe_wal_size", what);
    view.inactive_seconds = whole_of(slot, "inactive_seconds", what);
    parsed.slots.push_back(std::move(view));
  }
  const Document& receiver = member(details, "receiver");
  // The receiver's presence decides this, not `in_recovery`; a null or any other non-map leaves
  // `receiver` unset.
  if (receiver.is_object()) {
    parsed.receiver = standby_detail(receiver);
    parsed.receiver->read_at = read_at;
  }
  return parsed;
}

std::optional<double> _lag_seconds_threshold(const Document& ha_settings) {
  return number_setting(ha_settings, consts::CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD);
}

std::optional<std::int64_t> _slot_inactive_threshold(const Document& ha_settings) {
  const Document value = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD);
  if (value.is_null()) return std::nullopt;
  return to_whole_number(value, std::string("the HA setting '") +
                                    consts::CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD + "'");
}

std::optional<std::int64_t> _slot_retention_threshold_bytes(const Document& ha_settings) {
  // Fractions count: 0.5 GiB becomes 536870912 bytes.
  const std::optional<double> gib =
      number_setting(ha_settings, consts::CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD);
  if (!gib) return std::nullopt;
  const double bytes = *gib * 1073741824.0;  // 2^30
  // Converting a double beyond the range of int64 is undefined behaviour, so values from just
  // below its limit of about 9.22e18 are capped first. A setting of 1e10 GiB, about 1.07e19 bytes,
  // gives the maximum.
  if (bytes >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  // A negative setting becomes a bound of 0 bytes, not an absent bound; a fraction of a byte is
  // cut off.
  return static_cast<std::int64_t>(std::max(bytes, 0.0));
}

std::string seconds_text(double seconds) {
  char text[64];
  // The choice is made before rounding, so 9.97 prints as "10.0 s" while 10 prints as "10 s".
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  }
  return text;
}

std::string lag_text(const std::optional<std::int64_t>& lag_bytes,
                     const ReplicationDetail& detail) {
  // Presence is tested, not the value: a replay lag of 0 in the detail still wins over
  // `lag_bytes`.
  const std::optional<std::int64_t> bytes = detail.lag_bytes[3] ? detail.lag_bytes[3] : lag_bytes;
  std::string text = bytes ? human_size(*bytes) : std::string("unknown");
  // The time is added even when the bytes are unknown, as in "unknown / at most 3.2 s" for a
  // standby's detail.
  if (const auto seconds = detail.replay_seconds()) {
    text += " / ";
    if (detail.upper_bound) text += "at most ";
    text += seconds_text(*seconds);
  }
  return text;
}

}  // namespace utilities::ha::health
