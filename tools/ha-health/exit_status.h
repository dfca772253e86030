// The exit statuses of ha-health.
#pragma once

namespace tools::ha_health {

enum ExitStatus : int {
  EXIT_STATUS_SUCCESS = 0,
  // The command failed; the reason is on standard error.
  EXIT_STATUS_FAILURE = 1,
  // The health report could not reach the database (the report's own exit
  // status for that fault, logged as the catalogue's message).
  EXIT_STATUS_DATABASE_UNREACHABLE = 1,
  // The command line itself was wrong: an unknown command or option, a
  // missing or invalid argument.
  EXIT_STATUS_USAGE = 2,
};

}  // namespace tools::ha_health
