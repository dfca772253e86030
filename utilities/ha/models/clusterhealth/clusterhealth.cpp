#include "utilities/ha/models/clusterhealth/clusterhealth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utilities/ha/models/clusterhealth/parse_ahead.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::models::clusterhealth {

namespace {

// The rows of one read, as the reads hand them over: each stored map in its
// stored key order, carrying the id it is kept under. A stored null or
// empty map is no record; a text that is not a map is set aside with why.
class ReadBack {
 public:
  // The record of one row, or null when the row holds none or is unreadable.
  Document take(const std::string& node_id, const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return take(node_id, ParsedText::of(*text));
  }
  // The same, of a row's text parsed already.
  Document take(const std::string& node_id, ParsedText parsed) {
    if (parsed.failure) std::rethrow_exception(parsed.failure);
    if (parsed.error) {
      unreadable_[node_id] = "not valid JSON: " + *parsed.error;
      return nullptr;
    }
    Document record = std::move(parsed.document);
    if (record.is_null() || (record.is_object() && record.empty())) return nullptr;
    if (!record.is_object()) {
      unreadable_[node_id] = std::string("it holds a JSON ") + record.type_name() +
                             ", not a map: " + display_text(record).substr(0, 80);
      return nullptr;
    }
    record["node_id"] = node_id;
    return record;
  }

  // Raises UnreadableRecordError when a row was set aside.
  void check(Document readable) {
    if (!unreadable_.empty())
      throw contracts::UnreadableRecordError(std::move(readable), std::move(unreadable_));
  }

 private:
  Document unreadable_ = Document::object();
};

std::optional<std::int64_t> whole_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    if (used == text->size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Every stored record of one snapshot, as read; the registered nodes among
// them in registry order.
struct ClusterHealth::Records {
  std::uint64_t health_version = 0;
  std::uint64_t registry_version = 0;
  std::unordered_map<std::string, std::optional<std::string>> text_by_id;
  // The store's time of each write, and its clock, as of the snapshot's read.
  std::unordered_map<std::string, contracts::RecordWriteTime> write_time_by_id;
  std::vector<std::string> registered;  // by position
  // The texts in the order read, parsed ahead of the reader.
  std::unordered_map<std::string, std::size_t> place_by_id;
  std::unique_ptr<ParseAhead> ahead;

  // The row of `node_id`, parsed (by a worker when one got to it first).
  ParsedText parsed(const std::string& node_id) const {
    return ahead->take(place_by_id.at(node_id));
  }
};

std::shared_ptr<const ClusterHealth::Records> ClusterHealth::snapshot_records() {
  const std::uint64_t health = db_->snapshot("ha_node_health");
  if (health == 0) return nullptr;
  const std::uint64_t registry = db_->snapshot("ha_cluster_nodes");
  {
    std::lock_guard lock(mutex_);
    if (records_ && records_->health_version == health && records_->registry_version == registry)
      return records_;
  }
  auto records = std::make_shared<Records>();
  records->health_version = health;
  records->registry_version = registry;
  // Kept here, under the snapshot's numbers, and parsed ahead while the
  // rest of the rows still arrive. Rows come in registry order (the
  // unregistered ones wherever the backend puts NULL), the order the records
  // are mostly asked for in.
  records->ahead = std::make_unique<ParseAhead>();
  std::vector<std::pair<std::int64_t, std::string>> registered;
  db_->execute_kept_by_caller(
      "SELECT h.node_id, h.record, c.position, h.written_at, " +
          store::store_clock_sql(db_->backend()) +
          " FROM ha_node_health h"
          " LEFT JOIN ha_cluster_nodes c ON c.node_id = h.node_id ORDER BY c.position",
      {}, [&records, &registered](store::Row&& row) {
        if (!row[0]) return;
        const auto [kept, added] = records->text_by_id.try_emplace(*row[0], std::move(row[1]));
        if (!added) return;
        records->place_by_id.emplace(*row[0], records->place_by_id.size());
        records->ahead->add(&kept->second);
        const auto written_at = whole_seconds(row[3]);
        const auto store_now = whole_seconds(row[4]);
        if (written_at && store_now) {
          records->write_time_by_id.try_emplace(
              *row[0], contracts::RecordWriteTime{*written_at, *store_now});
        }
        if (row[2]) registered.emplace_back(std::stoll(*row[2]), *row[0]);
      });
  records->ahead->close();
  // The order of the registry, whatever order the backend gives NULLs.
  std::sort(registered.begin(), registered.end());
  for (auto& [position, node_id] : registered) records->registered.push_back(std::move(node_id));
  std::lock_guard lock(mutex_);
  records_ = records;
  return records;
}

ClusterHealth::ClusterHealth(std::shared_ptr<const config::NodeConfig> config,
                             std::shared_ptr<store::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
  if (!config_ || !db_) throw ValueError("ClusterHealth needs a node configuration and a store");
}

std::string ClusterHealth::SELF_NODE_ID() { return config_->node_id(); }

void ClusterHealth::update_node_health(const Document& record) {
  update_node_health(SELF_NODE_ID(), record);
}

void ClusterHealth::update_node_health(const std::string& node_id, const Document& record) {
  if (!record.is_object()) {
    throw TypeError(fmt::format("the health record of node '{}' must be a map, not {}", node_id,
                                display_text(record).substr(0, 80)));
  }
  // One statement replaces the whole row: a reader sees the old record or
  // the new one, never a mix. The write time is the store's own.
  const std::string clock = store::store_clock_sql(db_->backend());
  db_->execute(
      "INSERT INTO ha_node_health (node_id, record, updated_at, written_at) VALUES ($1, $2, $3, " +
          clock +
          ") ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
          "excluded.updated_at, written_at = excluded.written_at",
      {node_id, store::encode_document(record), store::utc_now_text()});
}

Document ClusterHealth::get_node_health(const std::string& node_id) {
  ReadBack read;
  Document record;
  if (const auto records = snapshot_records()) {
    const auto found = records->text_by_id.find(node_id);
    if (found == records->text_by_id.end()) return nullptr;
    record = read.take(node_id, records->parsed(node_id));
  } else {
    const auto result =
        db_->execute("SELECT record FROM ha_node_health WHERE node_id = $1", {node_id});
    if (result.rows.empty()) return nullptr;
    record = read.take(node_id, result.rows[0][0]);
  }
  read.check(nullptr);
  return record;
}

Document ClusterHealth::get_secondary_nodes_health(const std::string& primary_node_id) {
  if (const auto records = snapshot_records()) {
    Document secondaries = Document::array();
    ReadBack read;
    for (const std::string& node_id : records->registered) {
      if (node_id == primary_node_id) continue;
      Document record = read.take(node_id, records->parsed(node_id));
      if (!record.is_null()) secondaries.push_back(std::move(record));
    }
    read.check(secondaries);
    return secondaries;
  }
  const auto result = db_->execute(
      "SELECT c.node_id, h.record FROM ha_cluster_nodes c JOIN ha_node_health h ON h.node_id = "
      "c.node_id"
      " WHERE c.node_id <> $1 ORDER BY c.position",
      {primary_node_id});
  Document records = Document::array();
  ReadBack read;
  for (const store::Row& row : result.rows) {
    Document record = read.take(row[0].value_or(""), row[1]);
    if (!record.is_null()) records.push_back(std::move(record));
  }
  read.check(records);
  return records;
}

std::optional<contracts::RecordWriteTime> ClusterHealth::get_node_health_write_time(
    const std::string& node_id) {
  if (const auto records = snapshot_records()) {
    const auto found = records->write_time_by_id.find(node_id);
    if (found == records->write_time_by_id.end()) return std::nullopt;
    return found->second;
  }
  const auto result = db_->execute("SELECT written_at, " + store::store_clock_sql(db_->backend()) +
                                       " FROM ha_node_health WHERE node_id = $1",
                                   {node_id});
  if (result.rows.empty()) return std::nullopt;
  const auto written_at = whole_seconds(result.rows[0][0]);
  const auto store_now = whole_seconds(result.rows[0][1]);
  if (!written_at || !store_now) return std::nullopt;
  return contracts::RecordWriteTime{*written_at, *store_now};
}

bool ClusterHealth::delete_node_health(const std::string& node_id) {
  return db_->execute("DELETE FROM ha_node_health WHERE node_id = $1", {node_id}).affected > 0;
}

}  // namespace utilities::ha::models::clusterhealth
