// The database probe: can this node open a session on the configured
// PostgreSQL server right now.
#pragma once

#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::postgres {

// Seconds a probe waits for the server when the section gives no
// "connect_timeout". libpq counts whole seconds and takes any value below 2
// as 2.
inline constexpr int DEFAULT_CONNECT_TIMEOUT = 3;

class PostgresProbe : public contracts::PostgresProbe {
 public:
  // Why a probe answered false goes to the debug log of `logging`.
  explicit PostgresProbe(contracts::Logging& logging) : logging_(logging) {}

  // Opens and closes one libpq connection with the section's "host", "port",
  // "dbname", "user" and "password" (the configuration resolves a "password_file"),
  // waiting at most "connect_timeout" seconds. True when the session was
  // established. A null section (no database configured), a section without
  // "host" and every connection failure give false; a section that is
  // neither a map nor null raises TypeError. The password is passed to libpq
  // as a parameter, never in a connection text, and never appears in a log.
  bool can_connect_to_postgresql(const Document& section) override;

 private:
  contracts::Logging& logging_;
};

}  // namespace utilities::ha::postgres
