// PostgreSQL connections whose every wait is bounded on this side.
//
// The server's statement_timeout ends a statement that runs too long, but it
// cannot end a wait for packets that never arrive: a server that is frozen,
// or cut off by a firewall that drops its packets, leaves a blocking libpq
// call waiting for ever. Every connection here is therefore made and used
// through libpq's non-blocking interface with poll() and a deadline, and
// carries the kernel's own liveness settings, all derived from the node
// configuration's [postgres] connect_timeout and statement_timeout (C and S
// below, in seconds):
//
//   connect            C, at least 2 s (libpq's own floor for connect_timeout;
//                      0 does not mean "for ever" here)
//   one statement      S + C: the server cancels the statement at S and
//                      answers with its own error; C more covers that answer's
//                      way back
//   tcp_user_timeout   (S + C) s: data sent that the peer does not acknowledge
//                      for that long ends the connection
//   keepalives         after S s of silence a probe every ceil(C / 3) s, 3 of
//                      them: an idle connection to a peer that vanished is
//                      found broken after about S + C, before it is used
//
// so that a silent peer is noticed within about connect_timeout +
// statement_timeout, whatever the connection was doing. Each wait is also
// bounded by the unit of work's Deadline, when one is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/deadline.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace utilities::ha::postgres {

using Clock = std::chrono::steady_clock;

// The bounds of one server's connections (see above).
struct Bounds {
  int connect_timeout = 3;     // [postgres] connect_timeout, seconds
  int statement_timeout = 10;  // [postgres] statement_timeout, seconds

  std::chrono::milliseconds connect() const;
  std::chrono::milliseconds statement() const;
};

// A bound as operators read it: "13 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds bound);

// A libpq message on one line, without its line feeds.
std::string one_line(std::string text);

// Keyword/value pairs for libpq, kept as texts for as long as the object.
class ConnectParameters {
 public:
  void add(std::string keyword, std::string value);
  // tcp_user_timeout, keepalives, keepalives_idle/_interval/_count and
  // connect_timeout for `bounds`.
  void add_liveness(const Bounds& bounds);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct FinishConnection {
  void operator()(PGconn* conn) const;
};
using Connection = std::unique_ptr<PGconn, FinishConnection>;

// A connect's outcome: the open connection (CONNECTION_OK, non-blocking), or
// why there is none (libpq's message, or "no answer within N s").
struct ConnectOutcome {
  Connection conn;
  std::string error;
};

// Opens a connection with `parameters`, waiting at most `own` and never past
// `deadline` (may be null). Raises DeadlineExceeded naming `waiting_for` when
// the deadline had passed, or cut the wait short and it ran out.
ConnectOutcome connect(const ConnectParameters& parameters, std::chrono::milliseconds own,
                       const Deadline* deadline, std::string_view waiting_for);

// How a wait on a connection ended.
enum class Wait {
  ready,      // done: the output is sent, or a result can be taken at once
  timed_out,  // the time ran out first
  broken,     // the connection failed (PQerrorMessage says why)
};

// Sends what a non-blocking connection still holds of the statement,
// until `until`.
Wait flush(PGconn* conn, Clock::time_point until);
// Reads until PQgetResult can answer without waiting, until `until`.
Wait await_result(PGconn* conn, Clock::time_point until);

// One result of a statement, lent for the call (it is freed afterwards).
using ResultSink = std::function<void(PGresult*)>;

// Runs one statement on `conn` with its `count` parameters in text form, and
// hands each result to `take` as soon as it can be taken (a row at a time
// when `single_rows`), until `until`:
//   ready      every result was taken;
//   broken     the statement could not be sent or the connection failed
//              (the connection is left to the caller, who sees PQstatus);
//   timed_out  the time ran out: the connection is dropped (reset), never
//              to be reused.
// When `take` raises, the rest of the statement's results are read and
// dropped before the error passes, so that the connection serves the next
// statement; when that cannot be done before `until` the connection is
// dropped instead.
Wait run_statement(Connection& conn, const char* sql, int count, const char* const* values,
                   bool single_rows, Clock::time_point until, const ResultSink& take);

}  // namespace utilities::ha::postgres
