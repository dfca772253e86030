// The database probe: can this node open a session on the configured
// PostgreSQL server right now.
#pragma once

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::postgres {

// Seconds a probe waits for the server when the section gives no
// "connect_timeout"; any value below 2 counts as 2 (bounded_connection.h).
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 3;
// The "statement_timeout" assumed when the section gives none: with the
// connect time-out it sets the connection's liveness settings.
inline constexpr int DEFAULT_STATEMENT_TIMEOUT = 10;

class PostgresProbe : public contracts::PostgresProbe {
 public:
  // Why a probe answered false goes to the debug log of `logging`. A probe
  // waits no longer than `deadline` allows (may be null).
  explicit PostgresProbe(contracts::Logging& logging, const Deadline* deadline = nullptr)
      : logging_(logging), deadline_(deadline) {}

  // Opens and closes one libpq connection with the section's "host", "port",
  // "dbname", "user" and "password" (the configuration resolves a "password_file"),
  // waiting at most "connect_timeout" seconds, on this side too: a server
  // that does not answer at all gives false after that long. True when the
  // session was established. A null section (no database configured), a
  // section without "host" and every connection failure give false; a
  // section that is neither a map nor null raises TypeError, and a deadline
  // that passed or cut the wait raises DeadlineExceeded. The password is
  // passed to libpq as a parameter, never in a connection text, and never
  // appears in a log.
  bool can_connect_to_postgresql(const Document& section) override;

 private:
  contracts::Logging& logging_;
  const Deadline* deadline_;
};

}  // namespace utilities::ha::postgres
