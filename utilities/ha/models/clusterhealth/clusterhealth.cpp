#include "utilities/ha/models/clusterhealth/clusterhealth.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "utilities/ha/store/backends.h"

namespace utilities::ha::models::clusterhealth {

namespace {

// One stored text read back: the stored map in its stored key order,
// carrying the id it is kept under; null for a stored null or empty map; a
// text that is not a map gives why instead.
struct ReadRecord {
  Document record;
  std::optional<std::string> unreadable;
};

ReadRecord read_record(const std::string& node_id, const std::string& text) {
  ReadRecord read;
  try {
    read.record = loads(text);
  } catch (const Document::parse_error& error) {
    read.record = nullptr;
    read.unreadable = std::string("not valid JSON: ") + error.what();
    return read;
  }
  if (read.record.is_null() || (read.record.is_object() && read.record.empty())) {
    read.record = nullptr;
  } else if (!read.record.is_object()) {
    read.unreadable = std::string("it holds a JSON ") + read.record.type_name() +
                      ", not a map: " + display_text(read.record).substr(0, 80);
    read.record = nullptr;
  } else {
    read.record["node_id"] = node_id;
  }
  return read;
}

// The rows of one read. A row that is no record is set aside with why.
class ReadBack {
 public:
  // The record of one row, or null when the row holds none or is unreadable.
  Document take(const std::string& node_id, const std::string& text) {
    ReadRecord read = read_record(node_id, text);
    if (read.unreadable) unreadable_[node_id] = std::move(*read.unreadable);
    return std::move(read.record);
  }
  Document take(const std::string& node_id, const std::optional<std::string>& text) {
    return text ? take(node_id, *text) : Document(nullptr);
  }

  // Raises UnreadableRecordError when a row was set aside. The readable
  // records are copied only then: a whole cluster's list is large.
  void check(const Document& readable) {
    if (!unreadable_.empty())
      throw contracts::UnreadableRecordError(readable, std::move(unreadable_));
  }

 private:
  Document unreadable_ = Document::object();
};

// The records parsed in one state scope, by node: each parse serves every
// read of the same stored text (the same shared text of the cluster state)
// until the scope ends.
class ParsedRecords {
 public:
  struct Parsed {
    std::shared_ptr<const Document> record;  // null Document when none or unreadable
    std::optional<std::string> unreadable;
  };

  // The parse of `text`, the stored text of `node_id`, made now unless the
  // same text was parsed before in this scope. `kept` may be null (no scope).
  static Parsed of(ParsedRecords* kept, const std::string& node_id,
                   const std::shared_ptr<const std::string>& text) {
    if (kept != nullptr) {
      const std::lock_guard lock(kept->mutex_);
      const auto found = kept->by_node_.find(node_id);
      if (found != kept->by_node_.end() && found->second.text == text) return found->second.parsed;
    }
    ReadRecord read = read_record(node_id, *text);
    Parsed parsed{std::make_shared<const Document>(std::move(read.record)),
                  std::move(read.unreadable)};
    if (kept != nullptr) {
      const std::lock_guard lock(kept->mutex_);
      kept->by_node_.insert_or_assign(node_id, Entry{text, parsed});
    }
    return parsed;
  }

 private:
  struct Entry {
    // Held, so that its address names this text alone for as long as the
    // entry lasts.
    std::shared_ptr<const std::string> text;
    Parsed parsed;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_node_;
};

ParsedRecords* parsed_records(store::ClusterState& state, std::shared_ptr<void>& holder) {
  holder = state.scope_keeps([] { return std::make_shared<ParsedRecords>(); });
  return static_cast<ParsedRecords*>(holder.get());
}

}  // namespace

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
  // the new one, never a mix. The write time is the store's own, and so is
  // the clock that the cluster state takes from the same statement.
  const std::string clock = store::store_clock_sql(db_->backend());
  // The text moves into the statement's parameters and back out for the
  // cluster state: a primary's record holds every secondary's figures.
  store::Params params{node_id, store::encode_document(record), store::utc_now_text()};
  const store::Result written = db_->execute(
      "INSERT INTO ha_node_health (node_id, record, updated_at, written_at) VALUES ($1, $2, $3, " +
          clock +
          ") ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
          "excluded.updated_at, written_at = excluded.written_at RETURNING written_at, " +
          clock,
      params);
  if (written.rows.empty()) return;
  std::string text = std::get<std::string>(std::move(params[1]));
  db_->cluster_state().record_stored(
      store::StoredRecord{node_id, std::make_shared<const std::string>(std::move(text)),
                          store::whole_number(written.rows[0][0]), std::nullopt},
      store::whole_number(written.rows[0][1]));
}

Document ClusterHealth::get_node_health(const std::string& node_id) {
  ReadBack read;
  Document record;
  if (const auto records = db_->cluster_state().records()) {
    const store::StoredRecord* stored = records->find(node_id);
    if (stored == nullptr) return nullptr;
    record = read.take(node_id, *stored->text);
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
  if (const auto records = db_->cluster_state().records()) {
    Document secondaries = Document::array();
    ReadBack read;
    for (std::size_t i = 0; i < records->registered(); ++i) {
      const store::StoredRecord& stored = records->records()[i];
      if (stored.node_id == primary_node_id) continue;
      Document record = read.take(stored.node_id, *stored.text);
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

std::shared_ptr<const Document> ClusterHealth::shared_node_health(const std::string& node_id) {
  store::ClusterState& state = db_->cluster_state();
  const auto records = state.records();
  if (!records) return std::make_shared<const Document>(get_node_health(node_id));
  const store::StoredRecord* stored = records->find(node_id);
  if (stored == nullptr) return std::make_shared<const Document>(nullptr);
  std::shared_ptr<void> holder;
  ParsedRecords::Parsed parsed =
      ParsedRecords::of(parsed_records(state, holder), node_id, stored->text);
  if (parsed.unreadable) {
    throw contracts::UnreadableRecordError(nullptr, Document{{node_id, *parsed.unreadable}});
  }
  return std::move(parsed.record);
}

contracts::ClusterHealthTable::SharedRecords ClusterHealth::shared_secondary_nodes_health(
    const std::string& primary_node_id) {
  store::ClusterState& state = db_->cluster_state();
  const auto records = state.records();
  if (!records) return ClusterHealthTable::shared_secondary_nodes_health(primary_node_id);
  std::shared_ptr<void> holder;
  ParsedRecords* kept = parsed_records(state, holder);
  SharedRecords shared;
  for (std::size_t i = 0; i < records->registered(); ++i) {
    const store::StoredRecord& stored = records->records()[i];
    if (stored.node_id == primary_node_id) continue;
    ParsedRecords::Parsed parsed = ParsedRecords::of(kept, stored.node_id, stored.text);
    if (parsed.unreadable) {
      shared.unreadable[stored.node_id] = std::move(*parsed.unreadable);
    } else if (!parsed.record->is_null()) {
      shared.records.push_back(std::move(parsed.record));
    }
  }
  return shared;
}

std::optional<contracts::RecordWriteTime> ClusterHealth::get_node_health_write_time(
    const std::string& node_id) {
  if (const auto records = db_->cluster_state().records()) {
    const store::StoredRecord* stored = records->find(node_id);
    if (stored == nullptr || !stored->written_at || !records->store_now()) return std::nullopt;
    return contracts::RecordWriteTime{*stored->written_at, *records->store_now()};
  }
  const auto result = db_->execute("SELECT written_at, " + store::store_clock_sql(db_->backend()) +
                                       " FROM ha_node_health WHERE node_id = $1",
                                   {node_id});
  if (result.rows.empty()) return std::nullopt;
  const auto written_at = store::whole_number(result.rows[0][0]);
  const auto store_now = store::whole_number(result.rows[0][1]);
  if (!written_at || !store_now) return std::nullopt;
  return contracts::RecordWriteTime{*written_at, *store_now};
}

std::shared_ptr<const void> ClusterHealth::get_node_health_revision(const std::string& node_id) {
  const auto records = db_->cluster_state().records();
  if (!records) return nullptr;
  const store::StoredRecord* stored = records->find(node_id);
  if (stored == nullptr) return nullptr;
  return stored->text;
}

bool ClusterHealth::delete_node_health(const std::string& node_id) {
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::records});
  return db_->execute("DELETE FROM ha_node_health WHERE node_id = $1", {node_id}).affected > 0;
}

}  // namespace utilities::ha::models::clusterhealth
