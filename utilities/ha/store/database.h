// The node's store: one database that holds the cluster registry, the node
// state, the cluster-health table and the HA settings under one versioned
// schema. Two backends sit behind Database: the embedded SQLite file (the
// default when the configuration names no database server) and PostgreSQL.
//
// Statements are written once, with positional parameters $1, $2, ... and the
// SQL both backends accept; values travel only as bound parameters. A
// Database keeps one connection open and reuses it; after a broken
// connection it reconnects once, lazily, on the next statement outside a
// transaction. All members are safe to call from several threads: a
// statement or a transaction holds the connection for its whole length.
//
// Every failure is a DBAPIError subcategory (see errors.h) whose text names
// the operation and the database (host:port/dbname or the file), never the
// password; a wait that the unit of work's deadline cut short raises
// DeadlineExceeded instead (see open_database). A PostgreSQL connection that
// missed a bound is dropped, never reused: the next statement outside a
// transaction opens a new one.
//
// Standby fallback (PostgreSQL). When the configured database cannot be
// reached and [postgres] names a database of this node's own (local_host /
// local_port, other than host / port) that is a standby (pg_is_in_recovery()
// true), the store reads that standby instead: every read answers from the
// standby's copy, every write fails with ReadOnlyStoreError. The fallback
// lasts until retry_configured_database(), so one run does not wait for an
// unreachable server on every statement; a long-running process calls it
// once per unit of work (the periodic monitor job, before each cycle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/store/cluster_state.h"

namespace utilities::ha::store {

// The schema has a version and a compatibility level. The version counts
// every change, in the order the changes landed. The level changes only with
// a change that an older program cannot work beside (a table or column
// removed, renamed or retyped, a constraint that older writes break); an
// additive change (a new table, a new nullable column, a trigger) takes the
// next version at the same level.
//
// ha_schema_version lists the levels reached, one row each: the table that
// programs of version 2 and before read, taking its highest row for the
// version, which they refuse above 2. A store that only additive changes
// took past version 2 thus stays open to them. The versions from 3 on are
// listed with their level in ha_schema_changes.
//
// A program refuses a store whose level is not its own (a newer one: use a
// newer program; an older one: a program that writes migrates it), and one
// whose version is older than its own (ditto); it works beside a newer
// version of its level, whose additions it leaves alone.
inline constexpr int SCHEMA_VERSION = 6;
inline constexpr int SCHEMA_LEVEL = 2;

// A schema's version and level, or what a program knows of them.
struct SchemaVersion {
  int level = 0;
  int version = 0;
  bool operator==(const SchemaVersion&) const = default;
};
inline constexpr SchemaVersion THIS_SCHEMA{SCHEMA_LEVEL, SCHEMA_VERSION};

enum class Backend { sqlite, postgres };

// How a process uses the store. A read-only open writes nothing: no schema
// is created or migrated (the schema version is only checked), an embedded
// store is opened without switching its journal mode, and one that does not
// exist yet is an empty store in memory, so that reads see an empty store
// and a read-only command can still build its view there.
enum class Access { read_write, read_only };

// Why and since when the store reads this node's standby.
struct StandbyFallback {
  std::string configured;  // the configured database, "host:port/dbname"
  std::string reason;      // why it could not be reached (the connect error)
  std::string standby;     // the standby read instead, "host:port/dbname"
  double since = 0;        // the first failed connect, seconds since the epoch
};

// One bound parameter: null, a whole number, or a text.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Params = std::vector<Param>;

// One result row: each column as its text, or nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

struct Result {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected = 0;
  // The column's index; raises ProgrammingError naming it when absent.
  std::size_t column(const std::string& name) const;
};

class Database {
 public:
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  virtual Backend backend() const = 0;
  // Where the data lives, for messages: "host:port/dbname" or the file path.
  virtual std::string describe() const = 0;

  // Runs one statement with its parameters ($1 = params[0], ...).
  Result execute(const std::string& sql, const Params& params = {}) { return run(sql, params); }

  // One row of a read, handed over as it arrives.
  using RowSink = std::function<void(Row&&)>;

  // A read whose rows the caller keeps itself: each row goes to `take` as it
  // arrives (a server's rows one by one, before the whole result is in), so
  // that a large result is held once and the caller can start on the first
  // rows early. When the read fails part way `take` has seen some of its
  // rows: the caller drops them.
  void execute_kept_by_caller(const std::string& sql, const Params& params, const RowSink& take) {
    run_kept_by_caller(sql, params, take);
  }

  // Runs `work` in one transaction: committed when `work` returns, rolled
  // back when it raises (the error then passes on). Statements that `work`
  // runs through this Database on the same thread join the transaction;
  // other threads wait. Nested calls join the outer transaction.
  virtual void transaction(const std::function<void()>& work) = 0;

  // Later statements go to the database on this node (the [postgres]
  // local_host/local_port); the open connection is closed, and the cluster
  // state read so far is forgotten. The SQLite store already is local: only
  // the state is forgotten.
  void point_to_localhost() {
    cluster_state_.forget();
    switch_to_localhost();
  }

  // The number of connections opened so far (the first one included).
  virtual int connections_opened() const = 0;

  // True when this store refuses every write (opened read-only on a file or
  // a server); an empty store in memory takes writes and forgets them.
  virtual bool read_only() { return false; }

  // Set while the store reads this node's standby (see above); nullopt
  // otherwise, and always on SQLite.
  virtual std::optional<StandbyFallback> standby_fallback() const { return std::nullopt; }
  // Ends a standby fallback: the next statement tries the configured
  // database again (and falls back again if it still cannot be reached).
  // Nothing changes when there is no fallback. Not inside a transaction.
  virtual void retry_configured_database() {}
  // Whether this node's own database (local_host / local_port) is a standby,
  // asked of it on a connection of its own; nullopt when it cannot be
  // reached. The SQLite store is its own local database: false.
  virtual std::optional<bool> local_in_recovery() { return false; }

  // The schema version and level recorded in the database ({0, 0}: none).
  SchemaVersion schema_version();

  // The cluster state that the components answer from (cluster_state.h).
  ClusterState& cluster_state() { return cluster_state_; }

 protected:
  Database() : cluster_state_(*this) {}
  // point_to_localhost's switch.
  virtual void switch_to_localhost() = 0;
  // The backend's statement.
  virtual Result run(const std::string& sql, const Params& params) = 0;
  // execute_kept_by_caller's statement: run's rows, handed over once the
  // statement is done, unless a backend can hand them over one by one.
  virtual void run_kept_by_caller(const std::string& sql, const Params& params,
                                  const RowSink& take) {
    Result result = run(sql, params);
    for (Row& row : result.rows) take(std::move(row));
  }

 private:
  ClusterState cluster_state_;
};

// The whole cluster registry in one statement, in the order the nodes
// joined, for the registry's readers outside a state scope.
inline constexpr const char* REGISTRY_QUERY =
    "SELECT node_id, node_name, metadata, status, role, firedrill FROM ha_cluster_nodes"
    " ORDER BY position";
// Its columns.
enum RegistryColumn : std::size_t {
  REGISTRY_NODE_ID,
  REGISTRY_NODE_NAME,
  REGISTRY_METADATA,
  REGISTRY_STATUS,
  REGISTRY_ROLE,
  REGISTRY_FIREDRILL
};

// Opens the store that the configuration names, creating the schema on an
// empty database and applying the migrations up to SCHEMA_VERSION in one
// transaction. A database whose schema level is newer than SCHEMA_LEVEL is
// refused with ProgrammingError naming both levels; one whose version is
// newer at this level is used as it is.
// With Access::read_only, see Access; a store without the schema, or with an
// older one, is then refused with ProgrammingError naming the store.
// `deadline` (may be null) is the unit of work's: it bounds every wait of the
// store, from its opening on (see Deadline).
std::shared_ptr<Database> open_database(const std::shared_ptr<const config::NodeConfig>& config,
                                        Access access = Access::read_write,
                                        const Deadline* deadline = nullptr);

// The file of the embedded store: ha-health.db in the state folder.
std::string embedded_store_file(const config::NodeConfig& config);

// Database::local_in_recovery of the store the configuration names, asked
// without opening that store.
std::optional<bool> local_in_recovery(const config::NodeConfig& config,
                                      const Deadline* deadline = nullptr);

// When the database last replayed a transaction from its primary (epoch
// seconds, pg_last_xact_replay_timestamp()); nullopt on a database that is
// no standby or has replayed nothing yet, and on SQLite.
std::optional<double> last_replay_time(Database& db);

// Compact JSON text of a record for storage, and its decoding: a stored text
// that is not JSON (or not a map, when `want_map`) is DataError naming `what`.
std::string encode_document(const Document& doc);
Document decode_document(const std::string& text, const std::string& what, bool want_map);

}  // namespace utilities::ha::store
