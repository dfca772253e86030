#include "utilities/ha/store/cluster_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/store/backends.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

namespace {

// The columns of a registry row, in the order of the reads below.
constexpr const char* kRegistryColumns =
    "node_id, position, node_name, metadata, status, role, firedrill";
enum RegistryStateColumn : std::size_t {
  R_ID,
  R_POSITION,
  R_NAME,
  R_METADATA,
  R_STATUS,
  R_ROLE,
  R_FIREDRILL
};

// The whole registry.
std::string registry_statement() {
  return fmt::format("SELECT {} FROM ha_cluster_nodes", kRegistryColumns);
}

// The registry rows written at or after the watermark ($1), and the ids of
// those removed since (listed with a NULL position).
std::string registry_refresh_statement() {
  return fmt::format(
      "SELECT {} FROM ha_cluster_nodes WHERE revision >= $1"
      " UNION ALL SELECT node_id, NULL, NULL, NULL, NULL, NULL, NULL FROM ha_removed"
      " WHERE table_name = 'ha_cluster_nodes' AND revision >= $1",
      kRegistryColumns);
}

// A record's row: its id, its node's place in the registry, its write time,
// its text, and the store's clock in the same statement, so that no write
// time read is later than the clock.
enum RecordsStateColumn : std::size_t { H_ID, H_POSITION, H_WRITTEN_AT, H_RECORD, H_CLOCK };

std::string records_columns(Backend backend) {
  return "h.node_id, c.position, h.written_at, h.record, " + store_clock_sql(backend);
}

// Every record.
std::string records_statement(Backend backend) {
  return "SELECT " + records_columns(backend) +
         " FROM ha_node_health h LEFT JOIN ha_cluster_nodes c ON c.node_id = h.node_id";
}

// The records whose row, or whose node's registry row, was written or
// removed at or after the watermark ($1) (a record may come more than once;
// a node without a record comes with a NULL text, as one removed), the ids
// of the records removed since (NULL text), and one row of the clock alone
// (a NULL id), however little changed. Each part is one range of a revision
// index, and every other row it needs is looked up by its key: the cost
// follows what changed, not the size of the table.
std::string records_refresh_statement(Backend backend) {
  const std::string clock = store_clock_sql(backend);
  const auto of_node = [](const char* table, const char* column, const char* id) {
    return fmt::format("(SELECT {1} FROM {0} WHERE {0}.node_id = {2})", table, column, id);
  };
  return fmt::format(
      "SELECT h.node_id, {0}, h.written_at, h.record, {1} FROM ha_node_health h"
      " WHERE h.revision >= $1"
      " UNION ALL SELECT c.node_id, c.position, {2}, {3}, {1} FROM ha_cluster_nodes c"
      " WHERE c.revision >= $1"
      " UNION ALL SELECT r.node_id, {4}, {5}, {6}, {1} FROM ha_removed r"
      " WHERE r.table_name = 'ha_cluster_nodes' AND r.revision >= $1"
      " UNION ALL SELECT node_id, NULL, NULL, NULL, {1} FROM ha_removed"
      " WHERE table_name = 'ha_node_health' AND revision >= $1"
      " UNION ALL SELECT NULL, NULL, NULL, NULL, {1}",
      of_node("ha_cluster_nodes", "position", "h.node_id"), clock,
      of_node("ha_node_health", "written_at", "c.node_id"),
      of_node("ha_node_health", "record", "c.node_id"),
      of_node("ha_cluster_nodes", "position", "r.node_id"),
      of_node("ha_node_health", "written_at", "r.node_id"),
      of_node("ha_node_health", "record", "r.node_id"));
}

// What the server reports of each replica. The lag is only known on a
// server that is not itself in recovery (a cascading standby has no current
// WAL position of its own) and once the replica reported a replay position.
//
// The wal senders are read directly and each joined with its own backend's
// activity: the pg_stat_replication view would build the activity of every
// backend of the server first, several times the cost of this statement.
constexpr const char* kReplicationStatement =
    "SELECT a.application_name, w.state, host(a.client_addr) AS client_addr,"
    " w.sent_lsn::text AS sent_lsn, w.write_lsn::text AS write_lsn,"
    " w.flush_lsn::text AS flush_lsn, w.replay_lsn::text AS replay_lsn,"
    " CASE WHEN pg_is_in_recovery() OR w.replay_lsn IS NULL THEN NULL"
    " ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), w.replay_lsn)::bigint END AS total_lag_in_bytes,"
    " w.sync_state,"
    " CASE WHEN pg_is_in_recovery() OR w.sent_lsn IS NULL THEN NULL"
    " ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), w.sent_lsn)::bigint END,"
    " CASE WHEN pg_is_in_recovery() OR w.write_lsn IS NULL THEN NULL"
    " ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), w.write_lsn)::bigint END,"
    " CASE WHEN pg_is_in_recovery() OR w.flush_lsn IS NULL THEN NULL"
    " ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), w.flush_lsn)::bigint END,"
    " extract(epoch FROM w.write_lag)::text, extract(epoch FROM w.flush_lag)::text,"
    " extract(epoch FROM w.replay_lag)::text"
    " FROM pg_stat_get_wal_senders() w CROSS JOIN LATERAL pg_stat_get_activity(w.pid) a"
    " ORDER BY a.application_name, w.pid";

// Whether the server is in recovery and the store's clock, on the first
// row, with every replication slot of a server that is not in recovery
// (one row of nulls for the slot when it has none) and when a monitor cycle
// first saw each inactive (ha_slot_inactivity), and the slots timed there
// that the server no longer has. pg_replication_slots is read this once.
std::string slots_statement() {
  return fmt::format(
      "SELECT pg_is_in_recovery()::text, {0}, coalesce(s.slot_name::text, i.slot_name),"
      " s.slot_type, s.active::text,"
      " CASE WHEN s.restart_lsn IS NULL THEN NULL"
      " ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), s.restart_lsn)::bigint END,"
      " s.wal_status, s.safe_wal_size, i.inactive_since, (s.slot_name IS NOT NULL)::text"
      " FROM (SELECT 1) AS one"
      " LEFT JOIN (pg_replication_slots s FULL JOIN ha_slot_inactivity i"
      " ON i.slot_name = s.slot_name::text) ON NOT pg_is_in_recovery()"
      " ORDER BY 3",
      store_clock_sql(Backend::postgres));
}

// A standby's own view: one row, nulls for the receiver's columns while no
// WAL receiver runs.
constexpr const char* kReceiverStatement =
    "SELECT r.status, pg_last_wal_receive_lsn()::text, pg_last_wal_replay_lsn()::text,"
    " pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())::bigint,"
    " extract(epoch FROM r.last_msg_receipt_time)::text,"
    " CASE WHEN pg_last_xact_replay_timestamp() IS NULL THEN NULL"
    " WHEN pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()"
    " THEN greatest(extract(epoch FROM now() - pg_last_xact_replay_timestamp()), 0)::text"
    " ELSE '0' END,"
    " r.sender_host"
    " FROM (SELECT 1) AS one LEFT JOIN pg_stat_wal_receiver r ON true";

std::int64_t whole(const std::optional<std::string>& text, const Database& db, const char* what) {
  if (const auto value = whole_number(text)) return *value;
  throw DataError(fmt::format("{}: {} holds '{}', not a whole number", db.describe(), what,
                              text.value_or("NULL")));
}

// Where a part is read: another database, or the standby instead of the
// configured one, holds other rows under the same revisions.
std::string source_of(const Database& db) {
  return db.describe() + (db.standby_fallback() ? " (this node's standby)" : "");
}

}  // namespace

// The reads of the parts; friends of the parts they fill.
class StateReads {
 public:
  // `since`, when it can serve, is the base of a refresh: the new part
  // shares with it what did not change. Neither is changed once made.
  static std::shared_ptr<RegistryState> registry(Database& db,
                                                 std::shared_ptr<const RegistryState> since,
                                                 std::optional<std::int64_t> watermark) {
    if (!refreshable(db, since.get(), watermark)) since.reset();
    const Result result = since ? db.execute(registry_refresh_statement(), {*since->watermark_})
                                : db.execute(registry_statement());
    auto part = std::make_shared<RegistryState>();
    part->watermark_ = watermark;
    part->read_at_ = SteadyClock::now();
    part->source_ = source_of(db);
    if (since) {
      if (since->source_ != part->source_) return registry(db, nullptr, watermark);
      part->read_at_ = since->read_at_;
      if (result.rows.empty()) {
        part->nodes_ = since->nodes_;
        part->index_ = since->index_;
        return part;
      }
    }
    // The rows written since replace their earlier selves; the ids removed
    // since and not written again go.
    std::vector<RegisteredNode> nodes = since ? *since->nodes_ : std::vector<RegisteredNode>{};
    StateIndex index = since ? *since->index_ : StateIndex{};
    std::unordered_set<std::string> written;
    std::unordered_set<std::string> removed;
    for (const Row& row : result.rows) {
      std::string node_id = row[R_ID].value_or("");
      if (!row[R_POSITION]) {
        removed.insert(std::move(node_id));
        continue;
      }
      RegisteredNode node;
      node.position = whole(row[R_POSITION], db, "the position of a registered node");
      node.node_name = row[R_NAME].value_or("");
      node.metadata = row[R_METADATA].value_or("{}");
      node.status = row[R_STATUS].value_or("active");
      node.role = row[R_ROLE].value_or("secondary");
      node.firedrill = row[R_FIREDRILL] == "1";
      written.insert(node_id);
      node.node_id = std::move(node_id);
      const auto [at, added] = index.try_emplace(node.node_id, nodes.size());
      if (added) {
        nodes.push_back(std::move(node));
      } else {
        nodes[at->second] = std::move(node);
      }
    }
    const std::size_t erased = std::erase_if(nodes, [&](const RegisteredNode& node) {
      return removed.count(node.node_id) > 0 && written.count(node.node_id) == 0;
    });
    const auto by_position = [](const RegisteredNode& a, const RegisteredNode& b) {
      return a.position < b.position;
    };
    const bool sorted = std::is_sorted(nodes.begin(), nodes.end(), by_position);
    if (!sorted) std::stable_sort(nodes.begin(), nodes.end(), by_position);
    // The places stay where nothing moved.
    if (erased > 0 || !sorted) {
      index.clear();
      for (std::size_t i = 0; i < nodes.size(); ++i) index.try_emplace(nodes[i].node_id, i);
    }
    part->nodes_ = std::make_shared<const std::vector<RegisteredNode>>(std::move(nodes));
    part->index_ = std::make_shared<const StateIndex>(std::move(index));
    return part;
  }

  static std::shared_ptr<RecordsState> records(Database& db,
                                               std::shared_ptr<const RecordsState> since,
                                               std::optional<std::int64_t> watermark) {
    if (!refreshable(db, since.get(), watermark)) since.reset();
    auto part = std::make_shared<RecordsState>();
    part->watermark_ = watermark;
    part->read_at_ = SteadyClock::now();
    // The texts are shared with the earlier part, not copied; its index
    // too, until a record comes or goes.
    std::shared_ptr<StateIndex> own_index;
    if (since) {
      part->read_at_ = since->read_at_;
      part->records_ = since->records_;
      part->index_ = since->index_;
    } else {
      own_index = std::make_shared<StateIndex>();
      part->index_ = own_index;
    }
    // Rows are taken as they arrive (a server's one by one), so that the
    // texts of a large table are held once.
    std::unordered_set<std::string> written;
    std::unordered_set<std::string> removed;
    db.execute_kept_by_caller(
        since ? records_refresh_statement(db.backend()) : records_statement(db.backend()),
        since ? Params{*since->watermark_} : Params{}, [&](Row&& row) {
          if (const auto clock = whole_number(row[H_CLOCK])) part->store_now_ = clock;
          if (!row[H_ID]) return;
          if (!row[H_RECORD]) {
            removed.insert(std::move(*row[H_ID]));
            return;
          }
          StoredRecord record;
          record.node_id = std::move(*row[H_ID]);
          record.position = whole_number(row[H_POSITION]);
          record.written_at = whole_number(row[H_WRITTEN_AT]);
          record.text = std::make_shared<const std::string>(std::move(*row[H_RECORD]));
          if (since) written.insert(record.node_id);
          const auto found = part->index_->find(record.node_id);
          if (found != part->index_->end()) {
            part->records_[found->second] = std::move(record);
            return;
          }
          if (!own_index) {
            own_index = std::make_shared<StateIndex>(*part->index_);
            part->index_ = own_index;
          }
          own_index->emplace(record.node_id, part->records_.size());
          part->records_.push_back(std::move(record));
        });
    part->source_ = source_of(db);
    if (since && since->source_ != part->source_) return records(db, nullptr, watermark);
    const std::size_t erased = std::erase_if(part->records_, [&](const StoredRecord& record) {
      return removed.count(record.node_id) > 0 && written.count(record.node_id) == 0;
    });
    part->order(erased > 0);
    return part;
  }

 private:
  // Whether a part read before can serve as the base of this read.
  template <class Part>
  static bool refreshable(const Database& db, const Part* since,
                          std::optional<std::int64_t> watermark) {
    // A watermark that went backwards: the store is not the one read
    // before (restored from a copy), whatever its revisions say. A base
    // refreshed for long is read whole again, well before the store forgets
    // the rows removed since it was read whole.
    return since != nullptr && since->watermark_ && watermark && *watermark >= *since->watermark_ &&
           since->source_ == source_of(db) &&
           SteadyClock::now() - since->read_at_ < std::chrono::seconds(kRefreshedFromSeconds);
  }
};

const RegisteredNode* RegistryState::find(std::string_view node_id) const {
  const auto found = index_->find(node_id);
  return found == index_->end() ? nullptr : &(*nodes_)[found->second];
}

const RegisteredNode* RegistryState::primary() const {
  for (const RegisteredNode& node : *nodes_) {
    if (node.role == "primary") return &node;
  }
  return nullptr;
}

const StoredRecord* RecordsState::find(std::string_view node_id) const {
  const auto found = index_->find(node_id);
  return found == index_->end() ? nullptr : &records_[found->second];
}

void RecordsState::order(bool moved) {
  const auto before = [](const StoredRecord& a, const StoredRecord& b) {
    if (a.position.has_value() != b.position.has_value()) return a.position.has_value();
    if (a.position && *a.position != *b.position) return *a.position < *b.position;
    return a.node_id < b.node_id;
  };
  if (!std::is_sorted(records_.begin(), records_.end(), before)) {
    std::sort(records_.begin(), records_.end(), before);
    moved = true;
  }
  registered_ = static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(),
                    [](const StoredRecord& record) { return record.position.has_value(); }));
  // The places stay where nothing moved.
  if (!moved) return;
  auto index = std::make_shared<StateIndex>();
  index->reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) index->try_emplace(records_[i].node_id, i);
  index_ = std::move(index);
}

std::shared_ptr<RegistryState> read_registry(Database& db,
                                             std::shared_ptr<const RegistryState> since,
                                             std::optional<std::int64_t> watermark) {
  return StateReads::registry(db, std::move(since), watermark);
}

std::shared_ptr<RecordsState> read_records(Database& db, std::shared_ptr<const RecordsState> since,
                                           std::optional<std::int64_t> watermark) {
  return StateReads::records(db, std::move(since), watermark);
}

std::shared_ptr<SettingsState> read_settings(Database& db) {
  auto part = std::make_shared<SettingsState>();
  for (Row& row : db.execute("SELECT key, value FROM ha_settings").rows) {
    part->settings.emplace_back(row[0].value_or(""), std::move(row[1]).value_or(""));
  }
  std::sort(part->settings.begin(), part->settings.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return part;
}

std::shared_ptr<ReplicationState> read_replication(Database& db) {
  auto part = std::make_shared<ReplicationState>();
  if (db.backend() != Backend::postgres) return part;
  part->replicas = db.execute(kReplicationStatement).rows;
  Result slots = db.execute(slots_statement());
  const Row& first = slots.rows.at(0);
  part->in_recovery = first.at(0) == "true";
  part->read_at = whole(first.at(1), db, "the store's clock");
  for (Row& row : slots.rows) {
    if (!row.at(2)) continue;
    part->slots.emplace_back(std::make_move_iterator(row.begin() + 2),
                             std::make_move_iterator(row.end()));
  }
  if (part->in_recovery) part->receiver = std::move(db.execute(kReceiverStatement).rows.at(0));
  return part;
}

std::int64_t read_watermark(Database& db) {
  const Result result =
      db.execute(db.backend() == Backend::sqlite
                     ? "SELECT value + 1 FROM ha_change_counter"
                     : "SELECT pg_snapshot_xmin(pg_current_snapshot())::text::bigint");
  return whole(result.rows.empty() ? std::nullopt : result.rows[0][0], db,
               "the store's change counter");
}

// --- The state of one store -----------------------------------------------------

bool ClusterState::open() const {
  const std::lock_guard lock(mutex_);
  return depth_ > 0;
}

template <class Part, class Read>
std::shared_ptr<const Part> ClusterState::part(std::shared_ptr<Part> ClusterState::*current,
                                               std::shared_ptr<Part> ClusterState::*kept,
                                               const Read& read) {
  std::unique_lock lock(mutex_);
  if (depth_ == 0) return nullptr;
  if (this->*current) return this->*current;
  const std::uint64_t generation = generation_;
  // Kept until the new part replaces it, so that a read that fails leaves
  // it for the next one.
  std::shared_ptr<const Part> since = kept != nullptr ? this->*kept : nullptr;
  const bool refreshes = refreshes_;
  lock.unlock();
  const std::optional<std::int64_t> watermark =
      refreshes && kept != nullptr ? scope_watermark(generation) : std::nullopt;
  std::shared_ptr<Part> fresh = read(std::move(since), watermark);
  lock.lock();
  // A scope that ended or a state forgotten meanwhile keeps nothing of it.
  if (generation_ != generation) return fresh;
  if (!(this->*current)) this->*current = std::move(fresh);
  return this->*current;
}

std::shared_ptr<const RegistryState> ClusterState::registry() {
  return part(
      &ClusterState::registry_, &ClusterState::kept_registry_,
      [this](std::shared_ptr<const RegistryState> since, std::optional<std::int64_t> watermark) {
        return StateReads::registry(db_, std::move(since), watermark);
      });
}

std::shared_ptr<const RecordsState> ClusterState::records() {
  return part(
      &ClusterState::records_, &ClusterState::kept_records_,
      [this](std::shared_ptr<const RecordsState> since, std::optional<std::int64_t> watermark) {
        return StateReads::records(db_, std::move(since), watermark);
      });
}

std::shared_ptr<const SettingsState> ClusterState::settings() {
  return part(&ClusterState::settings_,
              static_cast<std::shared_ptr<SettingsState> ClusterState::*>(nullptr),
              [this](const std::shared_ptr<const SettingsState>&, std::optional<std::int64_t>) {
                return read_settings(db_);
              });
}

std::shared_ptr<const ReplicationState> ClusterState::replication() {
  return part(&ClusterState::replication_,
              static_cast<std::shared_ptr<ReplicationState> ClusterState::*>(nullptr),
              [this](const std::shared_ptr<const ReplicationState>&, std::optional<std::int64_t>) {
                return read_replication(db_);
              });
}

std::optional<std::int64_t> ClusterState::scope_watermark(std::uint64_t generation) {
  {
    const std::lock_guard lock(mutex_);
    if (generation_ != generation) return std::nullopt;
    if (watermark_) return watermark_;
  }
  // Read before the rows of the part that records it: no row that part
  // misses can carry a lower revision.
  const std::int64_t watermark = read_watermark(db_);
  const std::lock_guard lock(mutex_);
  if (generation_ == generation && !watermark_) watermark_ = watermark;
  return generation_ == generation ? watermark_ : watermark;
}

void ClusterState::written(StatePart part) {
  const std::lock_guard lock(mutex_);
  if (depth_ == 0) return;
  // What this scope read stays the base of its next read, when it has one.
  switch (part) {
    case StatePart::registry:
      if (refreshes_ && registry_) kept_registry_ = std::move(registry_);
      registry_.reset();
      break;
    case StatePart::records:
      if (refreshes_ && records_) kept_records_ = std::move(records_);
      records_.reset();
      break;
    case StatePart::settings:
      settings_.reset();
      break;
    case StatePart::replication:
      replication_.reset();
      break;
  }
}

void ClusterState::record_stored(StoredRecord record, std::optional<std::int64_t> store_now) {
  std::unique_lock lock(mutex_);
  if (depth_ == 0 || !records_) return;
  const auto found = records_->index_->find(record.node_id);
  if (found == records_->index_->end()) {
    // Its place among the others is the registry's: read again.
    lock.unlock();
    written(StatePart::records);
    return;
  }
  // A new part, which shares every other text with the one read: a caller
  // may still hold that one.
  auto completed = std::make_shared<RecordsState>(*records_);
  StoredRecord& slot = completed->records_[found->second];
  slot.text = std::move(record.text);
  slot.written_at = record.written_at;
  if (store_now && (!completed->store_now_ || *store_now > *completed->store_now_))
    completed->store_now_ = store_now;
  records_ = std::move(completed);
}

std::shared_ptr<void> ClusterState::scope_keeps(
    const std::function<std::shared_ptr<void>()>& make) {
  const std::lock_guard lock(mutex_);
  if (depth_ == 0) return nullptr;
  if (!kept_by_reader_) kept_by_reader_ = make();
  return kept_by_reader_;
}

void ClusterState::forget() {
  const std::lock_guard lock(mutex_);
  ++generation_;
  kept_by_reader_.reset();
  watermark_.reset();
  registry_.reset();
  records_.reset();
  settings_.reset();
  replication_.reset();
  kept_registry_.reset();
  kept_records_.reset();
}

void ClusterState::open_scope(bool refreshes) {
  const std::lock_guard lock(mutex_);
  if (depth_++ > 0) return;
  ++generation_;
  refreshes_ = refreshes;
  watermark_.reset();
  if (!refreshes) {
    kept_registry_.reset();
    kept_records_.reset();
  }
}

void ClusterState::close_scope() {
  const std::lock_guard lock(mutex_);
  if (--depth_ > 0) return;
  ++generation_;
  if (refreshes_) {
    if (registry_) kept_registry_ = std::move(registry_);
    if (records_) kept_records_ = std::move(records_);
  }
  watermark_.reset();
  registry_.reset();
  records_.reset();
  settings_.reset();
  replication_.reset();
  kept_by_reader_.reset();
}

StateWrite::StateWrite(ClusterState& state, std::initializer_list<StatePart> parts)
    : state_(state), parts_(parts) {}

StateWrite::~StateWrite() {
  for (const StatePart part : parts_) state_.written(part);
}

StateScope::StateScope(Database& db, Next next) : state_(db.cluster_state()) {
  state_.open_scope(next == refreshes);
}

StateScope::~StateScope() { state_.close_scope(); }

}  // namespace utilities::ha::store
