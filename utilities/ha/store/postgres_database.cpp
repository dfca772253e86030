// The shared store on PostgreSQL, through libpq. One connection per
// Database, opened at start and kept; a connection found broken is replaced
// once, on the statement that finds it, when no transaction is open. Every
// connection bounds its statements on the server (statement_timeout,
// lock_timeout): a stalled query or a held lock ends in the server's error
// naming the statement. Every wait is bounded here as well
// (postgres/bounded_connection.h): a server that stops answering ends the
// statement with "no answer within N s" and its connection is dropped, to be
// replaced by the next statement. A connect to the configured database that
// fails may fall back to this node's standby (database.h).
#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "utilities/ha/postgres/bounded_connection.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::store {

namespace {

using postgres::Clock;
using postgres::Connection;
using postgres::Wait;

// SQLSTATE classes to the error categories.
[[noreturn]] void raise(const std::string& sqlstate, const std::string& what) {
  const std::string cls = sqlstate.substr(0, 2);
  if (cls == "23") throw IntegrityError(what);
  if (cls == "22") throw DataError(what);
  if (cls == "42" || cls == "0A" || cls == "26" || cls == "2B" || cls == "2D" || cls == "34" ||
      cls == "3D" || cls == "3F" || cls == "44") {
    throw ProgrammingError(what);
  }
  // Connection exceptions (08), resources (53, 54), operator intervention
  // (57), system errors (58), rolled-back transactions (40) and the rest.
  throw OperationalError(what);
}

void ignore_notice(void*, const char*) {}

// The server's options for every session: the two time bounds, in
// milliseconds, and for a read-only store every transaction READ ONLY.
std::string session_options(const PostgresTarget& target) {
  return fmt::format("-c statement_timeout={} -c lock_timeout={}{}",
                     static_cast<long long>(target.statement_timeout) * 1000,
                     static_cast<long long>(target.lock_timeout) * 1000,
                     target.read_only ? " -c default_transaction_read_only=on" : "");
}

// What a cancelled statement means for the operator; empty for other errors.
std::string timeout_text(const std::string& sqlstate, const std::string& message,
                         const PostgresTarget& target) {
  if (sqlstate == "57014" && message.find("statement timeout") != std::string::npos)
    return fmt::format("timed out: it ran longer than the statement_timeout of {} s",
                       target.statement_timeout);
  if (sqlstate == "55P03" && message.find("lock timeout") != std::string::npos)
    return fmt::format("timed out: it waited for a lock longer than the lock_timeout of {} s",
                       target.lock_timeout);
  return {};
}

// SQLSTATE of a write in a read-only transaction, as a standby answers it.
constexpr const char* READ_ONLY_SQL_TRANSACTION = "25006";

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

postgres::Bounds bounds_of(const PostgresTarget& target) {
  return {target.connect_timeout, target.statement_timeout};
}

std::string where_of(const PostgresTarget& target, const std::string& host, int port) {
  return fmt::format("{}:{}/{}", host, port, target.dbname);
}

// libpq does not echo passwords; this keeps it so should that change.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.size() < 3) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "********");
  }
  return text;
}

// A new connection to host:port with the target's database, user, options
// and liveness settings, made within connect_timeout and `deadline`. Raises
// OperationalError naming where and as whom when it cannot be made, and
// DeadlineExceeded when the deadline cut the wait.
Connection open_connection(const PostgresTarget& target, const std::string& host, int port,
                           const Deadline* deadline) {
  const std::string where = where_of(target, host, port);
  postgres::ConnectParameters parameters;
  parameters.add("host", host);
  parameters.add("port", std::to_string(port));
  parameters.add("dbname", target.dbname);
  parameters.add("user", target.user);
  parameters.add("application_name", "ha-health");
  parameters.add("client_encoding", "UTF8");
  parameters.add("options", session_options(target));
  if (!target.password.empty()) parameters.add("password", target.password);
  if (!target.sslmode.empty()) parameters.add("sslmode", target.sslmode);
  const postgres::Bounds bounds = bounds_of(target);
  parameters.add_liveness(bounds);
  postgres::ConnectOutcome outcome = postgres::connect(parameters, bounds.connect(), deadline,
                                                       "a connection to PostgreSQL at " + where);
  if (!outcome.conn) {
    throw OperationalError(fmt::format("cannot connect to PostgreSQL at {} as {}: {}", where,
                                       target.user, scrub(outcome.error, target.password)));
  }
  PQsetNoticeProcessor(outcome.conn.get(), ignore_notice, nullptr);
  return std::move(outcome.conn);
}

// pg_is_in_recovery() on `conn` of the database at `where`, within the
// statement's bound and `deadline`; nullopt when it cannot be asked.
std::optional<bool> in_recovery(Connection& conn, const PostgresTarget& target,
                                const Deadline* deadline, const std::string& where) {
  constexpr const char* sql = "SELECT pg_is_in_recovery()";
  const std::string waiting_for = fmt::format("PostgreSQL at {}: '{}'", where, sql);
  const Deadline::Bound bound = bounded_wait(deadline, bounds_of(target).statement(), waiting_for);
  std::optional<bool> answer;
  const Wait waited = postgres::run_statement(
      conn, sql, 0, nullptr, false, Clock::now() + bound.wait, [&answer](PGresult* res) {
        if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 &&
            !PQgetisnull(res, 0, 0))
          answer = std::string(PQgetvalue(res, 0, 0)) == "t";
      });
  if (waited == Wait::timed_out && bound.cut) deadline->exceeded(waiting_for);
  return waited == Wait::ready ? answer : std::nullopt;
}

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(PostgresTarget target, const Deadline* deadline)
      : target_(std::move(target)), deadline_(deadline) {
    std::lock_guard lock(mutex_);
    connect_or_fall_back();
  }

  Backend backend() const override { return Backend::postgres; }

  std::string describe() const override {
    std::lock_guard lock(mutex_);
    return where();
  }

  Result run(const std::string& sql, const Params& params) override {
    Result result;
    run_statement(sql, params, nullptr, result);
    return result;
  }

  // The rows come over one by one as they arrive (libpq's single-row mode):
  // a large result is then never held twice, once by libpq and once by the
  // caller, and the caller starts on the first rows while the rest come.
  void run_kept_by_caller(const std::string& sql, const Params& params,
                          const RowSink& take) override {
    Result unused;
    run_statement(sql, params, &take, unused);
  }

  // Rows to `take` when given, else into `result`.
  void run_statement(const std::string& sql, const Params& params, const RowSink* take,
                     Result& result) {
    std::lock_guard lock(mutex_);
    if (!conn_ || PQstatus(conn_.get()) == CONNECTION_BAD) {
      if (depth_ > 0) {
        throw OperationalError(
            fmt::format("PostgreSQL at {}: the connection broke inside a transaction", where()));
      }
      reconnect();
    }
    std::size_t handed_over = 0;
    Failure failure = exchange(sql, params, take, result, handed_over);
    if (failure && depth_ == 0 && handed_over == 0 && PQstatus(conn_.get()) == CONNECTION_BAD) {
      // The connection had broken while idle (a server restart, a
      // terminated backend, a peer that the keepalives found gone): the
      // statement never ran. One new connection, one more attempt.
      reconnect();
      result = Result();
      failure = exchange(sql, params, take, result, handed_over);
    }
    if (failure) fail(*failure, sql);
  }

  void transaction(const std::function<void()>& work) override {
    std::lock_guard lock(mutex_);
    run_transaction(
        depth_, work, [this] { execute("BEGIN", {}); }, [this] { execute("COMMIT", {}); },
        [this] { rollback(); });
  }

  void switch_to_localhost() override {
    std::lock_guard lock(mutex_);
    if (depth_ > 0) {
      throw ProgrammingError(fmt::format(
          "PostgreSQL at {}: cannot switch to the local database inside a transaction", where()));
    }
    const bool same = local_host() == current_host() && local_port() == current_port();
    local_ = true;
    if (!same) conn_.reset();
  }

  int connections_opened() const override {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool read_only() override { return target_.read_only; }

  std::optional<StandbyFallback> standby_fallback() const override {
    std::lock_guard lock(mutex_);
    return fallback_;
  }

  void retry_configured_database() override {
    std::lock_guard lock(mutex_);
    if (!fallback_) return;
    if (depth_ > 0) {
      throw ProgrammingError(fmt::format(
          "PostgreSQL at {}: cannot leave the standby fallback inside a transaction", where()));
    }
    // Kept, so that a fallback that starts again at once goes on counting
    // from the first failed connect.
    unreachable_since_ = fallback_->since;
    fallback_.reset();
    conn_.reset();
  }

  std::optional<bool> local_in_recovery() override {
    return postgres_local_in_recovery(target_, deadline_);
  }

 private:
  std::string local_host() const {
    return target_.local_host.empty() ? target_.host : target_.local_host;
  }
  int local_port() const { return target_.local_port == 0 ? target_.port : target_.local_port; }
  bool reads_local() const { return local_ || fallback_.has_value(); }
  std::string current_host() const { return reads_local() ? local_host() : target_.host; }
  int current_port() const { return reads_local() ? local_port() : target_.port; }
  // Whether [postgres] names a database of this node's own apart from the
  // configured one.
  bool has_own_database() const {
    return local_host() != target_.host || local_port() != target_.port;
  }
  std::string where() const { return where_of(target_, current_host(), current_port()); }

  void connect() {
    conn_ = open_connection(target_, current_host(), current_port(), deadline_);
    ++opened_;
  }

  // Connects to where statements go; when that is the configured database
  // and it cannot be reached, to this node's standby if it is one. When the
  // standby cannot serve either, the configured database's error passes; so
  // does a deadline that passed.
  void connect_or_fall_back() {
    if (reads_local() || !has_own_database()) {
      connect();
      return;
    }
    try {
      connect();
      unreachable_since_.reset();
    } catch (const OperationalError& unreachable) {
      const std::exception_ptr original = std::current_exception();
      StandbyFallback fallback;
      fallback.configured = where();
      fallback.reason = unreachable.what();
      fallback.since = unreachable_since_.value_or(epoch_now());
      fallback.standby = where_of(target_, local_host(), local_port());
      Connection conn;
      try {
        conn = open_connection(target_, local_host(), local_port(), deadline_);
      } catch (const OperationalError&) {
        std::rethrow_exception(original);
      }
      if (in_recovery(conn, target_, deadline_, fallback.standby) != true)
        std::rethrow_exception(original);
      conn_ = std::move(conn);
      ++opened_;
      unreachable_since_ = fallback.since;
      fallback_ = std::move(fallback);
    }
  }

  void reconnect() {
    conn_.reset();
    connect_or_fall_back();
  }

  // Ends the open transaction. A connection that cannot take the ROLLBACK
  // within its bounds is dropped instead: closing it ends the transaction on
  // the server as well, and the next statement opens a new one.
  void rollback() {
    if (!conn_ || PQstatus(conn_.get()) == CONNECTION_BAD) return;
    try {
      const Deadline::Bound bound =
          bounded_wait(deadline_, bounds_of(target_).statement(),
                       fmt::format("PostgreSQL at {}: ROLLBACK", where()));
      bool rolled_back = false;
      const Wait waited = postgres::run_statement(
          conn_, "ROLLBACK", 0, nullptr, false, Clock::now() + bound.wait,
          [&rolled_back](PGresult* res) { rolled_back = PQresultStatus(res) == PGRES_COMMAND_OK; });
      if (waited != Wait::ready || !rolled_back) conn_.reset();
    } catch (const DeadlineExceeded&) {
      conn_.reset();
    }
  }

  // A statement that failed: the server's SQLSTATE and message, or the
  // connection's when the server gave no answer.
  struct Failed {
    std::string sqlstate;
    std::string message;
  };
  using Failure = std::optional<Failed>;

  // Runs one statement: its rows go to `take` as they arrive (counted in
  // `handed_over`), or, without `take`, into `result` once the statement is
  // done. The rows kept in `result` of a statement that fails part way are
  // dropped; those handed over are the caller's to drop. Every wait is
  // bounded: a statement without an answer within statement_timeout plus the
  // round trip's allowance (or the deadline) drops the connection and raises
  // OperationalError (DeadlineExceeded).
  Failure exchange(const std::string& sql, const Params& params, const RowSink* take,
                   Result& result, std::size_t& handed_over) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*number);
        values[i] = texts[i].c_str();
      } else if (const auto* text = std::get_if<std::string>(&params[i])) {
        values[i] = text->c_str();
      }
    }
    const std::string waiting_for =
        fmt::format("PostgreSQL at {}: '{}'", where(), statement_head(sql));
    const std::chrono::milliseconds own = bounds_of(target_).statement();
    const Deadline::Bound bound = bounded_wait(deadline_, own, waiting_for);
    Failure failure;
    bool described = false;
    const Wait waited = postgres::run_statement(
        conn_, sql.c_str(), static_cast<int>(params.size()),
        params.empty() ? nullptr : values.data(), take != nullptr, Clock::now() + bound.wait,
        [&](PGresult* res) {
          if (failure) return;  // what follows an error is dropped
          const ExecStatusType status = PQresultStatus(res);
          if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
            if (!described) {
              for (int c = 0; c < PQnfields(res); ++c) result.columns.emplace_back(PQfname(res, c));
              described = true;
            }
            if (take != nullptr) {
              for (int r = 0; r < PQntuples(res); ++r, ++handed_over) (*take)(row_of(res, r));
            } else {
              result.rows.reserve(result.rows.size() + static_cast<std::size_t>(PQntuples(res)));
              for (int r = 0; r < PQntuples(res); ++r) result.rows.push_back(row_of(res, r));
            }
          } else if (status != PGRES_COMMAND_OK) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            failure = Failed{state != nullptr ? state : "08006", PQresultErrorMessage(res)};
            result.rows.clear();
            return;
          }
          const char* affected = PQcmdTuples(res);
          if (affected != nullptr && *affected != '\0') result.affected = std::atoll(affected);
        });
    if (waited == Wait::timed_out) {
      // The connection is gone already; the next statement opens another.
      if (bound.cut) deadline_->exceeded(waiting_for);
      throw OperationalError(
          fmt::format("{} failed: no answer within {}", waiting_for, postgres::seconds_text(own)));
    }
    if (waited == Wait::broken && !failure) failure = Failed{"08006", {}};
    return failure;
  }

  static Row row_of(PGresult* res, int r) {
    const int columns = PQnfields(res);
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(
            std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
    }
    return row;
  }

  // Raises the error of a failed statement.
  [[noreturn]] void fail(const Failed& failed, const std::string& sql) {
    const std::string& sqlstate = failed.sqlstate;
    std::string message = failed.message;
    if (message.empty() && conn_) message = PQerrorMessage(conn_.get());
    message = scrub(postgres::one_line(message), target_.password);
    const std::string timed_out = timeout_text(sqlstate, message, target_);
    if (!timed_out.empty()) {
      raise(sqlstate, fmt::format("PostgreSQL at {}: '{}' {} ({})", where(), statement_head(sql),
                                  timed_out, message));
    }
    const std::string what =
        fmt::format("PostgreSQL at {}: '{}' failed: {}", where(), statement_head(sql), message);
    if (fallback_ && sqlstate == READ_ONLY_SQL_TRANSACTION) {
      throw ReadOnlyStoreError(
          fmt::format("{} (this node's standby, read while the configured database at {} is "
                      "unreachable: {})",
                      what, fallback_->configured, fallback_->reason),
          fallback_->since);
    }
    raise(sqlstate, what);
  }

  PostgresTarget target_;
  // The unit of work's deadline, which bounds every wait too (may be null).
  const Deadline* deadline_;
  // Pointed at the local database (point_to_localhost).
  bool local_ = false;
  // Reading this node's standby since the configured database was found
  // unreachable.
  std::optional<StandbyFallback> fallback_;
  // The first failed connect of a fallback that retry_configured_database
  // ended, until a connect to the configured database succeeds.
  std::optional<double> unreachable_since_;
  Connection conn_;
  mutable std::recursive_mutex mutex_;

  int depth_ = 0;
  int opened_ = 0;
};

}  // namespace

postgres::Connection open_postgres_connection(const PostgresTarget& target, const std::string& host,
                                              int port, const Deadline* deadline) {
  return open_connection(target, host, port, deadline);
}

std::optional<bool> postgres_local_in_recovery(const PostgresTarget& target,
                                               const Deadline* deadline) {
  const std::string host = target.local_host.empty() ? target.host : target.local_host;
  const int port = target.local_port == 0 ? target.port : target.local_port;
  Connection conn;
  try {
    conn = open_connection(target, host, port, deadline);
  } catch (const OperationalError&) {
    return std::nullopt;
  }
  return in_recovery(conn, target, deadline, where_of(target, host, port));
}

std::shared_ptr<Database> open_postgres(const PostgresTarget& target, const Deadline* deadline) {
  return std::make_shared<PostgresDatabase>(target, deadline);
}

}  // namespace utilities::ha::store
