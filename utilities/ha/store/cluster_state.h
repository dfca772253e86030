// The cluster state: what the cluster registry, the node-state, statistics,
// settings and cluster-health components answer from, read by the store
// itself once per unit of work (a monitor cycle, a report, one read of the
// HTTP side) instead of once per question.
//
// It has four parts, each read on its first use inside a state scope
// (StateScope below) and then kept, unchanged, until the scope ends:
//
//   registry     every registered node, in the order the nodes joined
//   records      every stored health record's text, with the store's time of
//                its write and the store's clock as of the read
//   settings     every HA setting's stored text
//   replication  the database's replication view (PostgreSQL; empty on
//                SQLite)
//
// A component that writes through the store tells the state what it wrote:
// the record a node has just stored completes the records part (the text as
// stored, the write time the store gave it), so that what is judged after a
// node's own write needs no second read; any other write drops the part it
// changed, which is then read again on its next use.
//
// Refreshing. A long-running process (the periodic monitor job, the HTTP
// side of `serve`) opens its scopes with StateScope::refreshes: the registry
// and the records it read are kept for the next scope, whose read fetches
// only the rows written or removed since. Every write of those two tables
// gives the row a revision, and every removal is listed with one in
// ha_removed, by triggers on every writer's statement (this program's or
// any other's; see the schema in database.cpp): on SQLite a counter that the
// one writer at a time advances, on PostgreSQL the id of the writing
// transaction. Before a refreshing scope reads a part it reads the store's
// watermark, the lowest revision that a change it has not seen yet can
// carry (SQLite: the counter plus one; PostgreSQL: the oldest transaction
// still running, pg_snapshot_xmin, so that a transaction that commits after
// the read is fetched by the next one). The next read fetches, by an index
// on the revisions, the rows whose revision is at least that watermark and
// the ids removed since; what it does not fetch it takes from the earlier
// read. A part is read whole instead when the store's watermark went
// backwards (a store restored from a copy), when the database read is
// another one than before (point_to_localhost, the standby fallback), and
// once its last whole read is kRefreshedFromSeconds old, well inside the
// kRemovalsKeptSeconds for which the store lists a removed row.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace utilities::ha::store {

class Database;
using SteadyClock = std::chrono::steady_clock;

// How long the store lists a removed row (ha_removed): a reader refreshes
// from an earlier read for at most kRefreshedFromSeconds, far less, and
// reads whole after that.
inline constexpr std::int64_t kRemovalsKeptSeconds = std::int64_t{24} * 3600;
inline constexpr std::int64_t kRefreshedFromSeconds = 3600;

// One node of the registry, as stored.
struct RegisteredNode {
  std::string node_id;
  std::string node_name;
  std::string metadata;  // the stored JSON text of its metadata map
  std::string status;    // "active" or "passive"
  std::string role;      // "primary" or "secondary"
  bool firedrill = false;
  std::int64_t position = 0;  // the order of joining
};

// The hash of an id, for texts and views alike: a lookup by a view builds
// no text (a view of every node asks once per node and per read).
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// Where each id is in a part's list.
using StateIndex = std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>>;

// The registry as one read saw it. A part is never changed once made: a
// refresh makes a new one, which shares with the earlier one what did not
// change.
class RegistryState {
 public:
  // Every registered node, in the order the nodes joined.
  const std::vector<RegisteredNode>& nodes() const { return *nodes_; }
  // The node of that id, or null.
  const RegisteredNode* find(std::string_view node_id) const;
  // The node whose role is primary (the first one, should there be more),
  // or null.
  const RegisteredNode* primary() const;

 private:
  friend class StateReads;
  std::shared_ptr<const std::vector<RegisteredNode>> nodes_ =
      std::make_shared<const std::vector<RegisteredNode>>();
  std::shared_ptr<const StateIndex> index_ = std::make_shared<const StateIndex>();
  // The lowest revision a row not seen by this read can carry; nullopt when
  // it was not asked (a read that is never refreshed).
  std::optional<std::int64_t> watermark_;
  std::string source_;               // where it was read (Database::describe and fallback)
  SteadyClock::time_point read_at_;  // when it was last read whole
};

// One stored record.
struct StoredRecord {
  std::string node_id;
  // The stored JSON text, as stored; shared by the parts that hold it.
  std::shared_ptr<const std::string> text;
  // When the store wrote it, by the store's clock (whole seconds since the
  // epoch); nullopt for a row written before the store kept write times.
  std::optional<std::int64_t> written_at;
  // Its node's place in the registry; nullopt for a node not registered.
  std::optional<std::int64_t> position;
};

// Every stored record as one read saw it.
class RecordsState {
 public:
  // The records of registered nodes in registry order, then those of nodes
  // that are not registered, by id.
  const std::vector<StoredRecord>& records() const { return records_; }
  // How many of records() belong to registered nodes (they come first).
  std::size_t registered() const { return registered_; }
  // The record of that node, or null.
  const StoredRecord* find(std::string_view node_id) const;
  // The store's clock (whole seconds since the epoch) as of the read, or of
  // the latest write that completed it; nullopt when the table was empty.
  std::optional<std::int64_t> store_now() const { return store_now_; }

 private:
  friend class StateReads;
  friend class ClusterState;
  // Puts the records in their order; the index is made again when they
  // `moved` (or this moves them).
  void order(bool moved);
  std::vector<StoredRecord> records_;
  std::size_t registered_ = 0;
  std::shared_ptr<const StateIndex> index_ = std::make_shared<const StateIndex>();
  std::optional<std::int64_t> store_now_;
  std::optional<std::int64_t> watermark_;
  std::string source_;
  SteadyClock::time_point read_at_;
};

// Every HA setting: its key and stored JSON text, in the byte order of the
// keys (the same on both backends whatever the database's collation).
struct SettingsState {
  std::vector<std::pair<std::string, std::string>> settings;
};

// The columns of a row of the replication view.
enum ReplicaColumn : std::size_t {
  REPLICA_NODE_NAME,  // the standby's application_name
  REPLICA_STATE,
  REPLICA_CLIENT_ADDR,
  REPLICA_SENT_LSN,
  REPLICA_WRITE_LSN,
  REPLICA_FLUSH_LSN,
  REPLICA_REPLAY_LSN,
  // Bytes between the server's current WAL position and the replica's
  // replay position; NULL on a server in recovery and before the replica
  // reported a replay position.
  REPLICA_LAG_BYTES,
  REPLICA_SYNC_STATE,  // async, potential, sync, quorum
  // Bytes between the server's current WAL position and the replica's sent,
  // write and flush positions (NULL as for REPLICA_LAG_BYTES).
  REPLICA_SENT_LAG_BYTES,
  REPLICA_WRITE_LAG_BYTES,
  REPLICA_FLUSH_LAG_BYTES,
  // write_lag, flush_lag and replay_lag in seconds (decimal text); NULL
  // while the server has not measured one (an idle server keeps the last
  // one it measured for a while, then NULL).
  REPLICA_WRITE_LAG_SECONDS,
  REPLICA_FLUSH_LAG_SECONDS,
  REPLICA_REPLAY_LAG_SECONDS,
};

// The columns of a row of the server's replication slots (a primary's only:
// a server in recovery lists none).
enum SlotColumn : std::size_t {
  SLOT_NAME,
  SLOT_TYPE,    // physical, logical
  SLOT_ACTIVE,  // "true", "false"
  // pg_current_wal_lsn() - restart_lsn; NULL for a slot that reserves no
  // WAL (made without immediately_reserve and never used).
  SLOT_RETAINED_BYTES,
  SLOT_WAL_STATUS,      // reserved, extended, unreserved, lost; NULL without WAL
  SLOT_SAFE_WAL_SIZE,   // bytes; NULL without max_slot_wal_keep_size
  SLOT_INACTIVE_SINCE,  // the store's clock when a cycle first saw it inactive
  // "false" for a slot timed in ha_slot_inactivity that the server no
  // longer has (its other columns NULL), "true" otherwise.
  SLOT_PRESENT,
};

// The columns of a standby's own view of its replication (a server in
// recovery only).
enum ReceiverColumn : std::size_t {
  RECEIVER_STATUS,            // the WAL receiver's status; NULL without one
  RECEIVER_RECEIVE_LSN,       // pg_last_wal_receive_lsn()
  RECEIVER_REPLAY_LSN,        // pg_last_wal_replay_lsn()
  RECEIVER_PENDING_BYTES,     // received, not replayed yet
  RECEIVER_LAST_MSG_RECEIPT,  // last_msg_receipt_time, epoch seconds (decimal text)
  // now() - pg_last_xact_replay_timestamp() in seconds while received WAL
  // waits for its replay, "0" when none waits, NULL when nothing was ever
  // replayed: an upper bound of the delay, not the delay itself.
  RECEIVER_REPLAY_AGE_SECONDS,
  RECEIVER_SENDER_HOST,
};

// The database's replication view as one read saw it: one row per replica
// (columns as above), by application_name; the server's replication slots
// by name; on a server in recovery its own receiver's view instead.
struct ReplicationState {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  Rows replicas;
  bool in_recovery = false;
  Rows slots;
  std::optional<std::vector<std::optional<std::string>>> receiver;
  // The store's clock as of the read (whole seconds since the epoch); 0 on
  // a store without replication (SQLite).
  std::int64_t read_at = 0;
};

// Which part a write changed.
enum class StatePart { registry, records, settings, replication };

// The cluster state of one store (Database::cluster_state()). Safe to use
// from several threads. The parts are handed out shared and are never
// changed once handed out: a caller may keep one as long as it likes.
class ClusterState {
 public:
  explicit ClusterState(Database& db) : db_(db) {}
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  // Whether a scope is open.
  bool open() const;

  // The part of the open scope, read on its first use; null when no scope
  // is open (the caller then asks the store itself). A failed read raises
  // the store's error and keeps nothing.
  std::shared_ptr<const RegistryState> registry();
  std::shared_ptr<const RecordsState> records();
  std::shared_ptr<const SettingsState> settings();
  std::shared_ptr<const ReplicationState> replication();

  // A component wrote `part` through the store: the open scope reads it
  // again on its next use.
  void written(StatePart part);
  // A component stored `record` (text, write time and all) through the
  // store, which then read `store_now` on its clock: the open scope's
  // records part holds it from now on. A node that had no record in the
  // part yet makes the part be read again instead.
  void record_stored(StoredRecord record, std::optional<std::int64_t> store_now);
  // Everything read so far, and what was kept for the next scope, belongs
  // to a database the store no longer reads (point_to_localhost).
  void forget();

  // What a reader keeps beside the open scope's parts for as long as the
  // scope lasts (the cluster-health table: the records it parsed), made by
  // `make` on its first use in the scope; null when no scope is open. It
  // goes when the scope ends or the state is forgotten, so that nothing
  // made of one scope's reads outlives it.
  std::shared_ptr<void> scope_keeps(const std::function<std::shared_ptr<void>()>& make);

 private:
  friend class StateScope;
  void open_scope(bool refreshes);
  void close_scope();
  // The part of the open scope in `current`, read by `read` on its first
  // use; `kept` (may be null) is where the last refreshing scope left it.
  template <class Part, class Read>
  std::shared_ptr<const Part> part(std::shared_ptr<Part> ClusterState::*current,
                                   std::shared_ptr<Part> ClusterState::*kept, const Read& read);
  // The watermark of the open scope, read on its first use (refreshing
  // scopes only; nullopt otherwise or when the scope changed meanwhile).
  std::optional<std::int64_t> scope_watermark(std::uint64_t generation);

  Database& db_;
  mutable std::mutex mutex_;
  int depth_ = 0;
  bool refreshes_ = false;
  // Changes when a scope opens or the state is forgotten: a read that
  // began under another generation answers its caller and is not kept.
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> watermark_;
  std::shared_ptr<RegistryState> registry_;
  std::shared_ptr<RecordsState> records_;
  std::shared_ptr<SettingsState> settings_;
  std::shared_ptr<ReplicationState> replication_;
  std::shared_ptr<void> kept_by_reader_;
  // What the last refreshing scope read, for the next one.
  std::shared_ptr<RegistryState> kept_registry_;
  std::shared_ptr<RecordsState> kept_records_;
};

// Tells `state`, when it goes out of scope, that its holder wrote `parts`
// through the store, whether the write succeeded or not (a failed one may
// have changed something first). For the writes of the components.
class StateWrite {
 public:
  StateWrite(ClusterState& state, std::initializer_list<StatePart> parts);
  ~StateWrite();
  StateWrite(const StateWrite&) = delete;
  StateWrite& operator=(const StateWrite&) = delete;

 private:
  ClusterState& state_;
  std::vector<StatePart> parts_;
};

// Keeps a state scope of `db` open for its lifetime: the components then
// answer from one read of each part. Scopes nest: an inner one joins the
// outer one, and the outermost one ends it.
class StateScope {
 public:
  // reads_afresh: the next scope reads every part whole (one command, one
  // read). refreshes: the registry and records read in this scope are kept
  // for the next scope, which fetches only what changed since.
  enum Next { reads_afresh, refreshes };
  explicit StateScope(Database& db, Next next = reads_afresh);
  ~StateScope();
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  ClusterState& state_;
};

// The reads of the parts, outside any scope (for the components' reads
// outside a scope, and the tests). `since`, when given, is the part a
// previous read gave, with its watermark: only rows written since are
// fetched whole. `watermark` is what the new part records for its own next
// refresh (nullopt: none).
std::shared_ptr<RegistryState> read_registry(Database& db,
                                             std::shared_ptr<const RegistryState> since = nullptr,
                                             std::optional<std::int64_t> watermark = std::nullopt);
std::shared_ptr<RecordsState> read_records(Database& db,
                                           std::shared_ptr<const RecordsState> since = nullptr,
                                           std::optional<std::int64_t> watermark = std::nullopt);
std::shared_ptr<SettingsState> read_settings(Database& db);
std::shared_ptr<ReplicationState> read_replication(Database& db);
// The store's watermark now (see above).
std::int64_t read_watermark(Database& db);

}  // namespace utilities::ha::store
