/*
 * Reads a node's database role and WAL receiver state over libpq, keeps them in one table row per
 * node, and puts a similar query to other nodes' standbys in parallel. Observing fills a facts
 * value that storing writes and reading back rebuilds, with SQL NULL standing for an unknown value
 * throughout. The advertised address stored this way is what lets another node be asked. Both
 * kinds of query go through one helper that reports failure as text, and both raise when the
 * caller's deadline, not their own bound, ended the wait.
 */
#include "utilities/ha/facts/node_facts.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/postgres/bounded_connection.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::facts {

namespace {

using postgres::Clock;
using postgres::Wait;

// A database's role and timeline, as two columns. On a primary the timeline
// is that of the WAL it writes now (the name of its current WAL file); on a
// standby that of the WAL it receives, else that of its last restartpoint
// when the role may read the control file.
constexpr const char* kRoleColumns =
    "pg_is_in_recovery(),"
    " CASE WHEN pg_is_in_recovery() THEN COALESCE((SELECT received_tli FROM pg_stat_wal_receiver),"
    " CASE WHEN has_function_privilege('pg_control_checkpoint()', 'EXECUTE')"
    " THEN (SELECT timeline_id FROM pg_control_checkpoint())::bigint END)"
    " ELSE ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint END";

// This node's database's role and its WAL receiver.
const std::string& own_facts_sql() {
  // The reader in observe_own_facts goes by position: 0 recovery, 1 timeline, 2 receiver status, 3
  // last receipt time. The receiver columns are scalar subqueries, so they give NULL, and the row
  // remains, when no receiver runs.
  static const std::string sql = std::string("SELECT ") + kRoleColumns +
                                 ", (SELECT status FROM pg_stat_wal_receiver),"
                                 " (SELECT extract(epoch FROM last_msg_receipt_time)"
                                 " FROM pg_stat_wal_receiver)";
  return sql;
}

// The question put to a peer's standby: its role, its WAL receiver (the
// pid alone for a role that may not read the rest; none when no WAL
// receiver runs), and how long ago by its own clock it last heard from its
// primary (no clocks compared). Always one row.
const std::string& ask_sql() {
  // Read by position in ask_peers: 0 recovery, 1 timeline, 2 pid, 3 status, 4 last receipt time, 5
  // its age in seconds. A new column belongs at the end, or those indexes must move with it.
  static const std::string sql =
      std::string("SELECT ") + kRoleColumns +
      ", r.pid, r.status, extract(epoch FROM r.last_msg_receipt_time),"
      " extract(epoch FROM clock_timestamp() - r.last_msg_receipt_time)"
      " FROM (SELECT 1) AS one LEFT JOIN pg_stat_wal_receiver AS r ON true";
  return sql;
}

constexpr const char* kRequiredRole = "pg_read_all_stats";

// Reads row 0 only, so the caller must first check that there is a row. NULL is tested separately
// because PQgetvalue returns an empty string for it.
std::optional<std::string> text_at(PGresult* res, int column) {
  if (PQgetisnull(res, 0, column)) return std::nullopt;
  return std::string(PQgetvalue(res, 0, column));
}

// Text that does not parse counts as unknown, like NULL. A timeline passes through double without
// loss, as it has at most 32 bits.
std::optional<double> number_at(PGresult* res, int column) {
  const auto text = text_at(res, column);
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One statement's result on `conn` within `until`; cut by `deadline` when
// that comes first. The answer: ready with the result handed to `take`,
// else why not.
std::string run_one(postgres::Connection& conn, const char* sql, Clock::time_point until,
                    const std::function<void(PGresult*)>& take) {
  // Remains empty on success, which is how callers tell a result from a failure.
  std::string failed;
  const Wait waited =
      postgres::run_statement(conn, sql, 0, nullptr, false, until, [&](PGresult* res) {
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
          take(res);
        } else {
          failed = postgres::one_line(PQresultErrorMessage(res));
        }
      });
  // observe_own_facts and ask_peers compare against this exact text to recognise a time-out, so
  // the three places must change together.
  if (waited == Wait::timed_out) return "no answer in time";
  if (waited == Wait::broken) {
    return conn ? postgres::one_line(PQerrorMessage(conn.get())) : "the connection failed";
  }
  return failed;
}

// A column past the end of the row reads as NULL instead of going out of bounds.
std::optional<std::string> row_text(const store::Row& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

std::optional<double> row_number(const store::Row& row, std::size_t i) {
  const auto text = row_text(row, i);
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

store::Param optional_text(const std::optional<std::string>& value) {
  return value ? store::Param(*value) : store::Param(nullptr);
}

// Fixed notation keeps microseconds and avoids an exponent: 1700000000.25 is passed as
// "1700000000.250000".
store::Param optional_number(const std::optional<double>& value) {
  return value ? store::Param(fmt::format("{:.6f}", *value)) : store::Param(nullptr);
}

}  // namespace

// The deadline is held as a plain pointer and not owned, so it must outlive this object.
NodeFacts::NodeFacts(std::shared_ptr<const config::NodeConfig> config,
                     std::shared_ptr<store::Database> db, const Deadline* deadline)
    : config_(std::move(config)), db_(std::move(db)), deadline_(deadline) {}

// Fills in what can be learned step by step and returns early with the rest unknown, so a caller
// gets at least the node id, and the advertised address if the database is down.
contracts::NodeFacts NodeFacts::observe_own_facts() {
  contracts::NodeFacts facts;
  facts.node_id = config_->node_id();
  if (!config_->uses_postgres()) return facts;
  const Document& section = get_strict(config_->sections(), consts::POSTGRES_SECTION);
  const Document host = get_lenient(section, "advertise_host");
  const Document port = get_lenient(section, "advertise_port");
  if (host.is_string()) facts.advertise_host = host.get<std::string>();
  if (port.is_number_integer()) facts.advertise_port = port.get<int>();
  // The default port applies only when a host is advertised. A port without a host is kept as it
  // is, and ask_peers then treats the node as having no address.
  if (!facts.advertise_host.empty() && facts.advertise_port == 0) facts.advertise_port = 5432;

  const store::PostgresTarget target = store::postgres_target(section);
  // Host and port fall back separately: a local_port given without a local_host is combined with
  // the general host.
  const std::string own_host = target.local_host.empty() ? target.host : target.local_host;
  const int own_port = target.local_port == 0 ? target.port : target.local_port;
  postgres::Connection conn;
  try {
    conn = store::open_postgres_connection(target, own_host, own_port, deadline_);
  } catch (const OperationalError&) {
    return facts;  // its own database does not answer: nothing is known
  }
  const postgres::Bounds bounds{target.connect_timeout, target.statement_timeout};
  const std::string waiting_for =
      fmt::format("this node's own database at {}:{}: its role", own_host, own_port);
  // The statement's time starts here, after the connection is open, whereas ask_peers makes one
  // budget cover both.
  const Deadline::Bound bound = bounded_wait(deadline_, bounds.statement(), waiting_for);
  const std::string failed =
      run_one(conn, own_facts_sql().c_str(), Clock::now() + bound.wait, [&facts](PGresult* res) {
        // Any other row count leaves the role, timeline and receiver fields unknown.
        if (PQntuples(res) != 1) return;
        if (const auto in_recovery = text_at(res, 0)) facts.in_recovery = *in_recovery == "t";
        if (const auto timeline = number_at(res, 1))
          facts.timeline = static_cast<std::int64_t>(*timeline);
        facts.wal_receiver_status = text_at(res, 2);
        facts.last_msg_receipt_time = number_at(res, 3);
      });
  // Other failures are not reported: the fields not filled in stay unknown, which is the answer
  // the caller stores.
  if (failed == "no answer in time" && bound.cut) deadline_->exceeded(waiting_for);
  return facts;
}

// Writes one row per node, replacing all of the earlier one: a value now unknown overwrites the
// old value with NULL, so no stale role survives. The observation time is an SQL expression
// evaluated by the store, and facts.observed_at is ignored.
void NodeFacts::store_node_facts(const contracts::NodeFacts& facts) {
  const std::string now = store::store_clock_sql(db_->backend());
  db_->execute(
      "INSERT INTO ha_node_facts (node_id, advertise_host, advertise_port, in_recovery,"
      " timeline, wal_receiver_status, last_msg_receipt_time, observed_at)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, " +
          now +
          ") ON CONFLICT (node_id) DO UPDATE SET advertise_host = excluded.advertise_host,"
          " advertise_port = excluded.advertise_port, in_recovery = excluded.in_recovery,"
          " timeline = excluded.timeline, wal_receiver_status = excluded.wal_receiver_status,"
          " last_msg_receipt_time = excluded.last_msg_receipt_time,"
          " observed_at = excluded.observed_at",
      {facts.node_id,
       facts.advertise_host.empty() ? store::Param(nullptr) : store::Param(facts.advertise_host),
       facts.advertise_port == 0 ? store::Param(nullptr)
                                 : store::Param(std::int64_t{facts.advertise_port}),
       facts.in_recovery ? store::Param(std::int64_t{*facts.in_recovery ? 1 : 0})
                         : store::Param(nullptr),
       facts.timeline ? store::Param(*facts.timeline) : store::Param(nullptr),
       optional_text(facts.wal_receiver_status), optional_number(facts.last_msg_receipt_time)});
}

void retire_role_claims(store::Database& db, const std::string& primary_node_id) {
  // The second condition skips rows that are already cleared. observed_at is not touched, so a row
  // does not look freshly observed because its claims were dropped.
  db.execute(
      "UPDATE ha_node_facts SET in_recovery = NULL, timeline = NULL WHERE node_id <> $1"
      " AND (in_recovery IS NOT NULL OR timeline IS NOT NULL)",
      {primary_node_id});
}

// Reverses store_node_facts: a NULL address becomes an empty host and port 0, while role, timeline
// and receiver fields stay empty optionals. The indexes below follow the order of the SELECT list.
std::map<std::string, contracts::NodeFacts> NodeFacts::get_node_facts() {
  const store::Result result = db_->execute(
      "SELECT node_id, advertise_host, advertise_port, in_recovery, timeline,"
      " wal_receiver_status, last_msg_receipt_time, observed_at FROM ha_node_facts"
      " ORDER BY node_id");
  std::map<std::string, contracts::NodeFacts> all;
  for (const store::Row& row : result.rows) {
    contracts::NodeFacts facts;
    facts.node_id = row_text(row, 0).value_or("");
    facts.advertise_host = row_text(row, 1).value_or("");
    facts.advertise_port = static_cast<int>(store::whole_number(row_text(row, 2)).value_or(0));
    // The role is stored as 1 or 0; NULL skips the assignment, so unknown does not turn into
    // "writable".
    if (const auto in_recovery = store::whole_number(row_text(row, 3)))
      facts.in_recovery = *in_recovery != 0;
    facts.timeline = store::whole_number(row_text(row, 4));
    facts.wal_receiver_status = row_text(row, 5);
    facts.last_msg_receipt_time = row_number(row, 6);
    facts.observed_at = store::whole_number(row_text(row, 7)).value_or(0);
    all.emplace(facts.node_id, std::move(facts));
  }
  return all;
}

// The answer at index i belongs to the question at index i, also for a peer that could not be
// asked, whose reason is then in `why`. One peer's failure does not stop the others, but an
// exceeded deadline discards all answers and raises.
std::vector<contracts::PeerAnswer> NodeFacts::ask_peers(
    const std::vector<contracts::PeerQuestion>& questions) {
  // Sized in full before the threads start: each writes only its own element and nothing
  // reallocates, so no lock is needed.
  std::vector<contracts::PeerAnswer> answers(questions.size());
  if (questions.empty()) return answers;
  const store::PostgresTarget target =
      config_->uses_postgres()
          ? store::postgres_target(get_strict(config_->sections(), consts::POSTGRES_SECTION))
          : store::PostgresTarget{};
  const postgres::Bounds bounds{target.connect_timeout, target.statement_timeout};
  // One budget for every ask, started together: the asks end within one
  // connect_timeout however many there are.
  const auto budget = bounds.connect();
  const Clock::time_point until = Clock::now() + budget;
  // An exception leaving a thread's function would end the process, so each thread parks its own
  // here until all are joined.
  std::vector<std::exception_ptr> deadline_errors(questions.size());

  // Captures the locals of ask_peers by reference, which holds only because every thread is joined
  // before the function returns.
  const auto ask = [&](std::size_t i) {
    const contracts::PeerQuestion& question = questions[i];
    contracts::PeerAnswer& answer = answers[i];
    const std::string where = fmt::format("{}:{}", question.host, question.port);
    try {
      // Copies this node's own settings, so the peer is asked with the same user; only the address
      // and the limits differ.
      store::PostgresTarget peer = target;
      peer.connect_timeout =
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(budget).count());
      peer.read_only = true;
      postgres::Connection conn =
          store::open_postgres_connection(peer, question.host, question.port, deadline_);
      const std::string waiting_for =
          fmt::format("the standby of {} at {}", question.node_id, where);
      // What connecting has left of the shared budget: with 2000 ms in all and 700 ms spent, 1300
      // ms remain. If nothing is left the value can be negative, and the next step raises it to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      const Deadline::Bound bound =
          bounded_wait(deadline_, std::max(left, std::chrono::milliseconds(0)), waiting_for);
      bool receiver = false;
      const std::string failed =
          run_one(conn, ask_sql().c_str(), Clock::now() + bound.wait, [&](PGresult* res) {
            if (PQntuples(res) != 1) return;
            if (const auto in_recovery = text_at(res, 0)) answer.in_recovery = *in_recovery == "t";
            if (const auto timeline = number_at(res, 1))
              answer.timeline = static_cast<std::int64_t>(*timeline);
            // The pid separates two cases that both show a NULL status. No pid means no receiver
            // runs, which is a real answer; a pid without a status means the role may not read it,
            // so `asked` is not set.
            receiver = text_at(res, 2).has_value();
            const auto status = text_at(res, 3);
            if (!receiver) {
              answer.asked = true;  // no WAL receiver runs: it receives nothing
            } else if (status) {
              answer.asked = true;
              answer.wal_receiver_status = *status;
              answer.last_msg_receipt_time = number_at(res, 4);
              answer.receipt_age = number_at(res, 5);
            }
          });
      if (failed == "no answer in time" && bound.cut) deadline_->exceeded(waiting_for);
      if (!failed.empty()) {
        // A connection or statement error takes precedence; the message about the missing role is
        // given only when the query itself succeeded.
        answer.why = fmt::format("{} at {}", failed, where);
      } else if (!answer.asked) {
        answer.why =
            fmt::format("the user {} may not read the WAL receiver at {} (it needs the role {})",
                        target.user, where, kRequiredRole);
      }
    } catch (const DeadlineExceeded&) {
      deadline_errors[i] = std::current_exception();
    } catch (const std::exception& error) {
      answer.why = postgres::one_line(error.what());
    }
  };

  std::vector<std::thread> threads;
  // Reserving first means adding a thread needs no reallocation, which could throw while earlier
  // threads are still joinable and so end the process.
  threads.reserve(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    // Set before the thread starts, so it does not race with it, and so that skipped peers carry
    // their id too.
    answers[i].node_id = questions[i].node_id;
    if (questions[i].host.empty() || questions[i].port == 0) {
      answers[i].why = "it advertises no address of its database";
      continue;
    }
    try {
      threads.emplace_back(ask, i);
    } catch (const std::system_error& error) {
      // A thread that could not start: that peer goes unasked rather than
      // asked after the others, which would stretch the bound.
      answers[i].why = fmt::format("no thread could be started to ask it: {}", error.what());
    }
  }
  // All threads end before anything is rethrown, since destroying a joinable thread would
  // terminate the process.
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : deadline_errors) {
    // With several parked errors, the first in question order is raised and the others are
    // dropped.
    if (error) std::rethrow_exception(error);
  }
  return answers;
}

}  // namespace utilities::ha::facts
