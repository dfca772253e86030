// The two backends of the store, for open_database and the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utilities/ha/postgres/bounded_connection.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

// Where and how to reach a PostgreSQL server. The password is kept here
// only to connect; it never enters a message. connect_timeout and
// statement_timeout also give every wait of this side its bound
// (postgres/bounded_connection.h).
struct PostgresTarget {
  std::string host;
  int port = 5432;
  std::string dbname = "ha_health";
  std::string user = "ha_health";
  std::string password;
  std::string sslmode;
  int connect_timeout = 3;
  // Seconds, set on every connection: how long one statement may run, and
  // how long it may wait for a lock, before the server cancels it.
  int statement_timeout = 10;
  int lock_timeout = 5;
  std::string local_host;  // empty: host
  int local_port = 0;      // 0: port
  // Every transaction of the session is READ ONLY: a read-only database
  // user is enough, and nothing can be written by mistake.
  bool read_only = false;
};

// The target that [postgres] of the configuration describes.
PostgresTarget postgres_target(const Document& section);

// Each backend is given the deadline of its process's unit of work (may be
// null), which bounds its waits: a connect or a statement on PostgreSQL, a
// wait for another writer's lock on SQLite.
//
// `read_only`: opened read-only, its journal mode left as it is. When the
// file's folder takes no writes and no reader or writer has the file open
// (no "-shm" file beside it), the file is read as immutable: a read-only
// folder holds no lock files, and a WAL-mode file cannot be opened otherwise.
std::shared_ptr<Database> open_sqlite(const std::string& file, bool read_only = false,
                                      const Deadline* deadline = nullptr);
// An empty SQLite store in memory, described as `description`.
std::shared_ptr<Database> open_sqlite_in_memory(const std::string& description);
std::shared_ptr<Database> open_postgres(const PostgresTarget& target,
                                        const Deadline* deadline = nullptr);

// The statement's first 60 characters on one line (line feeds and tabs as
// blanks), "..." after them when there is more: enough for an error message
// to say which statement failed.
std::string statement_head(const std::string& sql);

// pg_is_in_recovery() of the target's local database (local_host /
// local_port), on a connection of its own; nullopt when it cannot be reached
// or does not answer within its bounds. DeadlineExceeded passes.
std::optional<bool> postgres_local_in_recovery(const PostgresTarget& target,
                                               const Deadline* deadline = nullptr);

// A column's text read as a whole number (what either backend writes for an
// integer column); nullopt for NULL or for any other text.
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text);

// A new connection to host:port with the target's database, user, session
// bounds and liveness settings, made within connect_timeout and `deadline`.
// Raises OperationalError naming where and as whom (never the password), and
// DeadlineExceeded when the deadline cut the wait.
postgres::Connection open_postgres_connection(const PostgresTarget& target, const std::string& host,
                                              int port, const Deadline* deadline);

// The current time as UTC ISO-8601 text with milliseconds, for the
// updated_at columns.
std::string utc_now_text();

// The store's own clock in whole seconds since the epoch, as an SQL
// expression of the backend (the database server's clock on PostgreSQL).
std::string store_clock_sql(Backend backend);

// Inside a transaction: keeps other writers of the registry out until it
// ends (SQLite transactions hold the write lock from their start already).
void lock_registry(Database& db);

// The transaction rule of both backends: a transaction begun inside another
// joins it (`depth` counts the levels), so only the outermost one begins,
// commits and, when its work or its commit fails, rolls back. The backend's
// connection lock is held by the caller.
void run_transaction(int& depth, const std::function<void()>& work,
                     const std::function<void()>& begin, const std::function<void()>& commit,
                     const std::function<void()>& rollback);

// Creates or migrates the schema (see database.cpp).
void ensure_schema(Database& db);
// Checks, reading only, that a program that knows the schema `known` can
// use the store's (see SCHEMA_VERSION); raises ProgrammingError otherwise.
void check_schema(Database& db, SchemaVersion known = THIS_SCHEMA);

}  // namespace utilities::ha::store
