// The embedded store: one SQLite file under the state folder, in WAL mode so
// that readers never wait for the writer, with a bounded wait for another
// writer's lock so that the monitor job and the command line can write the
// same file. That wait ends at the unit of work's deadline too.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::store {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(15000);
// The pauses between tries for a lock another writer holds, as SQLite's own
// busy time-out makes them; the last one repeats.
constexpr std::array<int, 12> BUSY_PAUSES_MS = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// Positional parameters are written $1, $2, ...; SQLite spells them ?1, ?2.
std::string to_sqlite_parameters(const std::string& sql) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() &&
        std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      out += '?';
    } else {
      out += sql[i];
    }
  }
  return out;
}

[[noreturn]] void raise(int code, const std::string& what) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      throw IntegrityError(what);
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      throw DataError(what);
    case SQLITE_ERROR:
    case SQLITE_MISUSE:
    case SQLITE_AUTH:
      throw ProgrammingError(what);
    default:  // busy, locked, I/O, full, read-only, corrupt, cannot open
      throw OperationalError(what);
  }
}

// How the file is opened: as the store of the node, read-only, or not at all
// (an empty store in memory that stands for a file not created yet).
enum class Mode { read_write, read_only, in_memory };

// A file name as a URI path: the characters that a URI gives a meaning to
// are escaped.
std::string uri_path(const std::string& file) {
  std::string out;
  for (const char c : file) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase(std::string file, Mode mode, const Deadline* deadline,
                 std::string description = {})
      : file_(std::move(file)),
        description_(description.empty() ? file_ : std::move(description)),
        mode_(mode),
        deadline_(deadline) {
    std::lock_guard lock(mutex_);
    connect();
  }

  ~SqliteDatabase() override { disconnect(); }

  Backend backend() const override { return Backend::sqlite; }
  std::string describe() const override { return description_; }

  Result run(const std::string& sql, const Params& params) override {
    std::lock_guard lock(mutex_);
    if (conn_ == nullptr) connect();
    // After the statement (and its reset below) of an exclusive connection.
    const ExclusiveEnd end{*this};
    if (mode_ != Mode::read_only || exclusive_) return step(sql, params);
    try {
      return step(sql, params);
    } catch (const OperationalError&) {
      if (!index_refused(last_failure_)) throw;
      // A reader on a full disk: WAL's shared-memory index beside the store
      // cannot be made. The writer's way out serves a reader too: the
      // statement once more on a connection that keeps the index in its own
      // memory under an exclusive lock, for this statement alone. A reader
      // that may not open the file for writing (which that lock needs)
      // keeps the first error.
      const std::exception_ptr refused = std::current_exception();
      disconnect();
      try {
        connect_exclusive_reader();
      } catch (const OperationalError&) {
        std::rethrow_exception(refused);
      }
      return step(sql, params);
    }
  }

  void transaction(const std::function<void()>& work) override {
    std::lock_guard lock(mutex_);
    {
      // The statements of the transaction, its BEGIN and COMMIT included,
      // keep an exclusive connection; it ends with the transaction.
      ++in_transaction_;
      struct Left {
        int& count;
        ~Left() { --count; }
      } left{in_transaction_};
      // IMMEDIATE takes the write lock at once: two writers then queue on the
      // busy time-out instead of failing when a read turns into a write.
      run_transaction(
          depth_, work, [this] { execute("BEGIN IMMEDIATE", {}); },
          [this] { execute("COMMIT", {}); },
          [this] {
            if (conn_ != nullptr) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
          });
    }
    end_exclusive();
  }

  // An exclusive connection (a full disk at its opening) holds its lock for
  // no longer than one statement or transaction: the next one connects
  // afresh, normally once the disk has room again, so that the lock never
  // outlives the full disk.
  void end_exclusive() {
    if (exclusive_ && in_transaction_ == 0) disconnect();
  }
  struct ExclusiveEnd {
    SqliteDatabase& db;
    ~ExclusiveEnd() { db.end_exclusive(); }
  };

  // The file is on this node already.
  void switch_to_localhost() override {}

  int connections_opened() const override {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  bool read_only() override { return mode_ == Mode::read_only; }

 private:
  // The statement on the connection as it is.
  Result step(const std::string& sql, const Params& params) {
    busy_cut_ = false;
    last_failure_ = SQLITE_OK;
    sqlite3_stmt* stmt = prepare(sql);
    // A statement is reset whatever happens, so that it never holds a read
    // snapshot or a lock past this call.
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    bind(stmt, sql, params);
    Result result;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) result.columns.emplace_back(sqlite3_column_name(stmt, i));
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(rc, sql);
      Row row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
      }
      result.rows.push_back(std::move(row));
    }
    if (!sqlite3_stmt_readonly(stmt)) result.affected = sqlite3_changes(conn_);
    return result;
  }

  // What a full disk gives when WAL's shared-memory index cannot be made
  // (an I/O error of the index file, or the disk full itself).
  static bool index_refused(int rc) {
    return (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_FULL;
  }

  // The name and flags that sqlite3_open_v2 takes for the mode.
  std::pair<std::string, int> open_arguments() const {
    switch (mode_) {
      case Mode::read_write:
        return {file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX};
      case Mode::in_memory:
        return {":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX};
      case Mode::read_only:
        break;
    }
    // A WAL-mode file is read through its "-shm" file, which a folder that
    // takes no writes cannot get; while there is none, no connection has the
    // file open and the file holds every committed change.
    const std::filesystem::path file(file_);
    const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
    std::error_code ec;
    const bool immutable =
        !std::filesystem::exists(file_ + "-shm", ec) && ::access(folder.c_str(), W_OK) != 0;
    return {"file:" + uri_path(file_) + (immutable ? "?immutable=1" : "?mode=ro"),
            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX};
  }

  void connect() {
    try {
      connect_once(false);
    } catch (const DiskFullAtOpen&) {
      // WAL mode's shared-memory index is a file beside the store that
      // needs disk blocks; a full disk refuses it, and the store could not
      // even be read. Under an exclusive lock SQLite keeps that index in
      // this process's memory instead: the store is read, and a write fails
      // as "database or disk is full", which the cycle reports after it has
      // mailed what it could. Other connections to the file wait while this
      // one lives (they could not open it on the full disk either).
      connect_once(true);
    }
  }

  // The WAL switch failed for want of disk space (or with the I/O error of
  // the shared-memory index that a full disk gives).
  struct DiskFullAtOpen {};

  // The connection of this object, opened with its result codes and its
  // bounded busy handler; what it cannot open is raised by the store's name.
  void open_connection(const std::string& name, int flags) {
    sqlite3* conn = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &conn, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
      sqlite3_close_v2(conn);
      throw OperationalError(
          fmt::format("cannot open the SQLite store {}: {}", description_, message));
    }
    conn_ = conn;
    ++opened_;
    sqlite3_extended_result_codes(conn_, 1);
    sqlite3_busy_handler(conn_, &SqliteDatabase::on_busy, this);
  }

  // A reader's connection that needs no shared-memory index: the file
  // opened for writing (an exclusive lock needs it; nothing is created),
  // its statements held to reads (query_only), and no checkpoint when it
  // closes, so that it changes nothing of the store. end_exclusive ends it
  // after its statement.
  void connect_exclusive_reader() {
    open_connection(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    sqlite3_db_config(conn_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    try {
      step("PRAGMA locking_mode = EXCLUSIVE", {});
      step("PRAGMA query_only = ON", {});
      exclusive_ = true;
    } catch (...) {
      disconnect();
      throw;
    }
  }

  void connect_once(bool exclusive) {
    // Created here with the state's bits: SQLite would apply the umask, and
    // gives its journal files the bits of the database file.
    if (mode_ == Mode::read_write) common_utils::create_state_file(file_);
    const auto [name, flags] = open_arguments();
    open_connection(name, flags);
    if (mode_ != Mode::read_write) return;
    try {
      if (exclusive) execute("PRAGMA locking_mode = EXCLUSIVE", {});
      use_wal(!exclusive);
      execute("PRAGMA synchronous = NORMAL", {});
      // Only now: the statements of the opening keep the connection.
      exclusive_ = exclusive;
    } catch (...) {
      disconnect();
      throw;
    }
  }

  // How long a wait for a lock that began at `since` may last: BUSY_TIMEOUT,
  // or up to the deadline when that comes first (`cut`).
  Clock::time_point busy_until(Clock::time_point since, bool& cut) const {
    Clock::time_point until = since + BUSY_TIMEOUT;
    cut = false;
    if (deadline_ != nullptr) {
      if (const auto at = deadline_->at(); at && *at < until) {
        until = *at;
        cut = true;
      }
    }
    return until;
  }

  // SQLite's busy handler: called while another connection holds the lock
  // a statement needs, with the number of earlier calls for the same lock.
  // Non-zero tries again after a pause; zero gives up, and the statement
  // fails with SQLITE_BUSY.
  static int on_busy(void* self, int calls) {
    auto& db = *static_cast<SqliteDatabase*>(self);
    const Clock::time_point now = Clock::now();
    if (calls == 0) db.busy_since_ = now;
    bool cut = false;
    const Clock::time_point until = db.busy_until(db.busy_since_, cut);
    if (now >= until) {
      db.busy_cut_ = cut;
      return 0;
    }
    const std::size_t step =
        std::min<std::size_t>(static_cast<std::size_t>(calls), BUSY_PAUSES_MS.size() - 1);
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(BUSY_PAUSES_MS[step]), until - now));
    return 1;
  }

  // WAL mode is a property of the file, set by the first connection. While
  // another process opens the same new file, the switch can report the file
  // locked without waiting on the busy handler: it is retried for as long as
  // a statement would wait.
  void use_wal(bool may_retry_exclusive) {
    bool cut = false;
    const Clock::time_point until = busy_until(Clock::now(), cut);
    for (;;) {
      std::string mode;
      const int rc = sqlite3_exec(
          conn_, "PRAGMA journal_mode = WAL",
          [](void* out, int, char** values, char**) {
            if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
            return 0;
          },
          &mode, nullptr);
      if (rc == SQLITE_OK) {
        if (mode != "wal")
          throw OperationalError(fmt::format("the SQLite store {} cannot use WAL mode", file_));
        return;
      }
      if (may_retry_exclusive && ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_FULL))
        throw DiskFullAtOpen{};
      if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
        fail(rc, "PRAGMA journal_mode = WAL");
      if (Clock::now() > until) {
        busy_cut_ = busy_cut_ || cut;
        fail(rc, "PRAGMA journal_mode = WAL");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void disconnect() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    if (conn_ != nullptr) sqlite3_close_v2(conn_);
    conn_ = nullptr;
    exclusive_ = false;
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    const std::string text = to_sqlite_parameters(sql);
    const int rc =
        sqlite3_prepare_v2(conn_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      fail(rc, sql);
    }
    cache_.emplace(sql, stmt);
    return stmt;
  }

  void bind(sqlite3_stmt* stmt, const std::string& sql, const Params& params) {
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
      throw ProgrammingError(
          fmt::format("SQLite store {}: statement '{}' takes {} parameters, {} given", description_,
                      statement_head(sql), sqlite3_bind_parameter_count(stmt), params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        rc = sqlite3_bind_null(stmt, index);
      } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, index, *number);
      } else {
        const std::string& text = std::get<std::string>(params[i]);
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) fail(rc, sql);
    }
  }

  // A statement that gave up waiting for a lock because the deadline came
  // raises DeadlineExceeded; every other failure its category.
  [[noreturn]] void fail(int rc, const std::string& sql) {
    last_failure_ = rc;
    if (busy_cut_ && ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)) {
      busy_cut_ = false;
      deadline_->exceeded(fmt::format("the lock of the SQLite store {} for '{}'", description_,
                                      statement_head(sql)));
    }
    raise(rc, fmt::format("SQLite store {}: '{}' failed: {}", description_, statement_head(sql),
                          conn_ != nullptr ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc)));
  }

  std::string file_;
  std::string description_;
  Mode mode_;
  // The unit of work's deadline, which ends a wait for a lock too (may be null).
  const Deadline* deadline_;
  // When the wait for the current lock began, and whether the deadline
  // ended it.
  Clock::time_point busy_since_;
  bool busy_cut_ = false;
  sqlite3* conn_ = nullptr;
  mutable std::recursive_mutex mutex_;
  int depth_ = 0;
  bool exclusive_ = false;  // connected under an exclusive lock (end_exclusive)
  int in_transaction_ = 0;  // transaction() calls in course
  int opened_ = 0;
  int last_failure_ = SQLITE_OK;  // the result code of the last failed call
  std::map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::shared_ptr<Database> open_sqlite(const std::string& file, bool read_only,
                                      const Deadline* deadline) {
  return std::make_shared<SqliteDatabase>(file, read_only ? Mode::read_only : Mode::read_write,
                                          deadline);
}

std::shared_ptr<Database> open_sqlite_in_memory(const std::string& description) {
  return std::make_shared<SqliteDatabase>(":memory:", Mode::in_memory, nullptr, description);
}

}  // namespace utilities::ha::store
