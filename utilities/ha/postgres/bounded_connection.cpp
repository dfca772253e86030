#include "utilities/ha/postgres/bounded_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace utilities::ha::postgres {

namespace {

// libpq takes any connect_timeout below 2 s as 2 s.
constexpr int kLeastConnectSeconds = 2;
// Keepalive probes sent to a silent peer before the connection is given up.
constexpr int kKeepaliveProbes = 3;

// Waits for `events` on `fd` until `until`; an error or hang-up on the
// socket counts as ready (libpq then finds out what happened).
Wait wait_socket(int fd, short events, Clock::time_point until) {
  if (fd < 0) return Wait::broken;
  pollfd entry{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Wait::timed_out;
    const int rc =
        ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (rc > 0) return Wait::ready;
    if (rc < 0 && errno != EINTR) return Wait::broken;
  }
}

// Reads and drops what is left of the statement's results; false when that
// could not be done before `until`.
bool drain(PGconn* conn, Clock::time_point until) {
  for (;;) {
    if (await_result(conn, until) != Wait::ready) return false;
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) return true;
    PQclear(res);
  }
}

}  // namespace

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::chrono::milliseconds Bounds::connect() const {
  return std::chrono::seconds(std::max(kLeastConnectSeconds, connect_timeout));
}

std::chrono::milliseconds Bounds::statement() const {
  return std::chrono::seconds(std::max(1, statement_timeout)) + connect();
}

std::string seconds_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("{} s", bound.count() / 1000);
  return fmt::format("{:g} s", static_cast<double>(bound.count()) / 1000.0);
}

void ConnectParameters::add(std::string keyword, std::string value) {
  pairs_.emplace_back(std::move(keyword), std::move(value));
}

void ConnectParameters::add_liveness(const Bounds& bounds) {
  const auto connect_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(bounds.connect()).count();
  add("connect_timeout", std::to_string(connect_seconds));
  add("tcp_user_timeout", std::to_string(bounds.statement().count()));
  add("keepalives", "1");
  add("keepalives_idle", std::to_string(std::max(1, bounds.statement_timeout)));
  add("keepalives_interval", std::to_string(std::max<std::int64_t>(
                                 1, (connect_seconds + kKeepaliveProbes - 1) / kKeepaliveProbes)));
  add("keepalives_count", std::to_string(kKeepaliveProbes));
}

void FinishConnection::operator()(PGconn* conn) const { PQfinish(conn); }

ConnectOutcome connect(const ConnectParameters& parameters, std::chrono::milliseconds own,
                       const Deadline* deadline, std::string_view waiting_for) {
  const Deadline::Bound bound = bounded_wait(deadline, own, waiting_for);
  const Clock::time_point until = Clock::now() + bound.wait;
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : parameters.pairs()) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // Host names are resolved inside libpq without a bound of ours; the
  // configuration names addresses or names the resolver answers locally.
  Connection conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) return {nullptr, "out of memory"};
  // As libpq's own connect loop does: first wait until the socket takes
  // writes, then whatever PQconnectPoll asks for.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED || PQstatus(conn.get()) == CONNECTION_BAD)
      return {nullptr, one_line(PQerrorMessage(conn.get()))};
    const Wait waited = wait_socket(PQsocket(conn.get()),
                                    status == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
    if (waited == Wait::timed_out) {
      if (bound.cut) deadline->exceeded(waiting_for);
      return {nullptr, "no answer within " + seconds_text(own)};
    }
    status = PQconnectPoll(conn.get());
  }
  // Statements are sent without blocking too (flush()).
  if (PQsetnonblocking(conn.get(), 1) != 0) return {nullptr, one_line(PQerrorMessage(conn.get()))};
  return {std::move(conn), {}};
}

Wait flush(PGconn* conn, Clock::time_point until) {
  for (;;) {
    const int rc = PQflush(conn);
    if (rc == 0) return Wait::ready;
    if (rc < 0) return Wait::broken;
    // While the server's input is full it may be waiting for us to read.
    const Wait waited = wait_socket(PQsocket(conn), POLLIN | POLLOUT, until);
    if (waited != Wait::ready) return waited;
    if (PQconsumeInput(conn) == 0) return Wait::broken;
  }
}

Wait await_result(PGconn* conn, Clock::time_point until) {
  // Reading first: what the socket already holds may complete the result,
  // and what a TLS layer buffered is not seen by poll().
  while (PQisBusy(conn) != 0) {
    if (PQconsumeInput(conn) == 0) return Wait::broken;
    if (PQisBusy(conn) == 0) break;
    const Wait waited = wait_socket(PQsocket(conn), POLLIN, until);
    if (waited != Wait::ready) return waited;
  }
  return Wait::ready;
}

Wait run_statement(Connection& conn, const char* sql, int count, const char* const* values,
                   bool single_rows, Clock::time_point until, const ResultSink& take) {
  if (PQsendQueryParams(conn.get(), sql, count, nullptr, values, nullptr, nullptr, 0) == 0)
    return Wait::broken;
  // Refused only when the statement cannot run in that mode; it then comes
  // whole, which is as correct.
  if (single_rows) PQsetSingleRowMode(conn.get());
  Wait waited = flush(conn.get(), until);
  try {
    while (waited == Wait::ready) {
      waited = await_result(conn.get(), until);
      if (waited != Wait::ready) break;
      const std::unique_ptr<PGresult, decltype(&PQclear)> res(PQgetResult(conn.get()), &PQclear);
      if (!res) return Wait::ready;
      take(res.get());
    }
  } catch (...) {
    if (!drain(conn.get(), until)) conn.reset();
    throw;
  }
  if (waited == Wait::timed_out) conn.reset();
  return waited;
}

}  // namespace utilities::ha::postgres
