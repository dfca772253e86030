// Heartbeat evaluation: a stored record that has not been renewed in time
// means its node stopped running its monitor cycle.
#include "utilities/ha/health/heartbeat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

namespace {

// interval x 60 x count, saturated: settings are operator input, and a
// product beyond 64 bits only has to compare correctly with a delay.
std::int64_t allowed_delay_in_sec(std::int64_t heartbeat_interval,
                                  std::int64_t missed_heartbeat_count) {
  __int128 allowed = static_cast<__int128>(heartbeat_interval) * 60;
  if (__builtin_mul_overflow(allowed, static_cast<__int128>(missed_heartbeat_count), &allowed) ||
      allowed > INT64_MAX || allowed < INT64_MIN) {
    const bool negative = (heartbeat_interval < 0) != (missed_heartbeat_count < 0);
    return negative ? INT64_MIN : INT64_MAX;
  }
  return static_cast<std::int64_t>(allowed);
}

// The store's write time of the record's node; none for a record that names
// no node.
std::optional<contracts::RecordWriteTime> record_write_time(contracts::ClusterHealthTable& table,
                                                            const Document& node_health_dict) {
  if (!node_health_dict.is_object()) return std::nullopt;
  const auto it = node_health_dict.find("node_id");
  if (it == node_health_dict.end() || !it->is_string()) return std::nullopt;
  return table.get_node_health_write_time(it->get_ref<const std::string&>());
}

}  // namespace

std::int64_t _heartbeat_limit_in_sec(const Document& ha_settings) {
  const std::int64_t heartbeat_interval = to_whole_number(
      get_lenient(ha_settings, consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL,
                  consts::DEFAULT_HEARTBEAT_INTERVAL),
      std::string("the HA setting '") + consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL + "'");
  const std::int64_t missed_heartbeat_count = to_whole_number(
      get_lenient(ha_settings, consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT,
                  consts::DEFAULT_MISSED_HEARTBEAT_COUNT),
      std::string("the HA setting '") + consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT + "'");
  return allowed_delay_in_sec(heartbeat_interval, missed_heartbeat_count);
}

HeartbeatVerdict Heartbeat::_is_node_heartbeat_failed(const Document& node_health_dict) {
  return judge(node_health_dict, std::nullopt);
}

HeartbeatVerdict Heartbeat::_is_node_heartbeat_failed_as_of(const Document& node_health_dict,
                                                            std::int64_t as_of) {
  return judge(node_health_dict, as_of);
}

HeartbeatVerdict heartbeat_verdict(std::int64_t timestamp, std::int64_t now, std::int64_t allowed,
                                   const std::optional<contracts::RecordWriteTime>& write_time,
                                   std::optional<std::int64_t> as_of) {
  std::int64_t delay_from_last_heartbeat_in_sec = 0;
  if (__builtin_sub_overflow(now, timestamp, &delay_from_last_heartbeat_in_sec)) {
    throw ValueError("the record's 'timestamp' " + std::to_string(timestamp) +
                     " is too far from the current time to give a delay");
  }
  bool failed = delay_from_last_heartbeat_in_sec > allowed;
  // A node whose clock runs ahead stamps its records in the future, which
  // would hide its death for as long as it runs ahead. The store's own time
  // of the last write, judged on the store's own clock, does not depend on
  // any node's clock: a record that has not been written for longer than
  // the limit is missed whatever its timestamp says. The delay stays the
  // timestamp's.
  if (!failed && write_time) {
    const std::int64_t store_now = as_of ? *as_of : write_time->store_now;
    failed = store_now - write_time->written_at > allowed;
  }
  return {failed, delay_from_last_heartbeat_in_sec};
}

HeartbeatVerdict Heartbeat::judge(const Document& node_health_dict,
                                  std::optional<std::int64_t> as_of) {
  const auto& s = context_.siblings();
  const std::int64_t last_updated_timestamp =
      to_whole_number(get_lenient(node_health_dict, "timestamp"), "the record's 'timestamp'");
  const std::int64_t now =
      as_of ? *as_of : to_whole_number(Document(s.clock->time()), "the current time");
  const std::int64_t allowed = _heartbeat_limit_in_sec(s.tunable->get_ha_settings());
  // The write time is asked only when the timestamp alone does not miss it.
  std::optional<contracts::RecordWriteTime> write_time;
  std::int64_t delay = 0;
  if (!__builtin_sub_overflow(now, last_updated_timestamp, &delay) && delay <= allowed) {
    write_time = record_write_time(*s.clusterhealth, node_health_dict);
  }
  return heartbeat_verdict(last_updated_timestamp, now, allowed, write_time, as_of);
}

std::optional<ClockSkew> Heartbeat::_node_clock_skew(const Document& node_health_dict) {
  const auto write_time = record_write_time(*context_.siblings().clusterhealth, node_health_dict);
  if (!write_time) return std::nullopt;
  const Document timestamp = get_lenient(node_health_dict, "timestamp");
  std::int64_t stamped = 0;
  try {
    stamped = to_whole_number(timestamp, "the record's 'timestamp'");
  } catch (const HaError&) {
    return std::nullopt;
  }
  std::int64_t ahead_by_sec = 0;
  if (__builtin_sub_overflow(stamped, write_time->written_at, &ahead_by_sec)) return std::nullopt;
  // A clock that runs behind stamps records in the past: their heartbeat is
  // missed by the rule, which is the timestamp's, and the skew says why.
  return ClockSkew{
      ahead_by_sec > CLOCK_SKEW_TOLERANCE_SEC || ahead_by_sec < -CLOCK_BEHIND_TOLERANCE_SEC,
      ahead_by_sec};
}

namespace {

// The registry's other nodes by node id, for one walk per record without
// walking the list each time: a record's node is the first entry whose
// "nodeId" is its id, and an entry before it that has no "nodeId" (or is
// no map) stops the walk with the error that reading it raises, as a walk
// in order finds them.
class ClusterNodesById {
 public:
  explicit ClusterNodesById(const Document& nodes) : nodes_(nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Document& node = nodes[i];
      if (!node.is_object() || !node.contains("nodeId")) {
        if (!first_unreadable_) first_unreadable_ = i;
        continue;
      }
      const Document& id = node["nodeId"];
      if (id.is_string()) first_.try_emplace(id.get<std::string>(), i);
    }
  }

  // The entry of `node_id`, or nullptr when none is found.
  const Document* find(const std::string& node_id) const {
    const auto found = first_.find(node_id);
    const std::size_t match = found == first_.end() ? nodes_.size() : found->second;
    if (first_unreadable_ && *first_unreadable_ < match)
      get_strict(nodes_[*first_unreadable_], "nodeId");  // raises
    return match < nodes_.size() ? &nodes_[match] : nullptr;
  }

 private:
  const Document& nodes_;
  std::unordered_map<std::string, std::size_t> first_;
  std::optional<std::size_t> first_unreadable_;
};

}  // namespace

Document Heartbeat::get_heartbeat_miss_details(const Document& options) {
  if (!has_key(options, "other_nodes_health")) {
    throw KeyError("other_nodes_health");
  }
  const Document& given = options.at("other_nodes_health");
  // Null is "no records known", which differs from an empty list of records.
  if (given.is_null()) return nullptr;
  // A secondary holds the primary's one record; the primary a list of them.
  // Either is read where it is.
  if (given.is_object()) return heartbeat_miss_details({&given});
  if (!given.is_array()) {
    throw TypeError("the option 'other_nodes_health' must be a record or a list of records, not " +
                    dumps(given));
  }
  std::vector<const Document*> each;
  each.reserve(given.size());
  for (const auto& record : given) each.push_back(&record);
  return heartbeat_miss_details(each);
}

Document Heartbeat::heartbeat_miss_details(const std::vector<const Document*>& records) {
  Document heartbeat_miss_details = Document::array();
  const Document other_cluster_nodes = context_.siblings().cluster->get_other_cluster_nodes();
  if (!other_cluster_nodes.is_array()) {
    throw TypeError("the registry's other cluster nodes must be a list, not " +
                    dumps(other_cluster_nodes));
  }
  const ClusterNodesById by_id(other_cluster_nodes);
  for (const Document* record : records) {
    const Document& other_node_health = *record;
    Document details_to_add = Document::object();
    const std::string& node_id = _stored_node_id(other_node_health);
    // The operator learns which node's record stops the details, and why.
    if (const auto why = _record_unusable_reason(other_node_health)) {
      throw ValueError("the stored health record of node '" + node_id + "' is unreadable: " + *why);
    }
    details_to_add["node_id"] = node_id;
    details_to_add["node_name"] = context_.NODE_ID_TO_NODE_NAME_MAP.at(node_id);
    if (const Document* cluster_node = by_id.find(node_id)) {
      details_to_add["status"] = get_strict(*cluster_node, "status");
      details_to_add["role"] = get_strict(*cluster_node, "role");
    }
    const HeartbeatVerdict verdict = _is_node_heartbeat_failed(other_node_health);
    details_to_add["missed"] = verdict.is_heartbeat_failed;
    details_to_add["delay"] = verdict.delay_in_sec;
    details_to_add["last_known_timestamp"] = get_strict(other_node_health, "timestamp");
    heartbeat_miss_details.push_back(std::move(details_to_add));
  }
  return heartbeat_miss_details;
}

}  // namespace utilities::ha::health
