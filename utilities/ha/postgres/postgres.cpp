/*
 * Answers whether a session can be opened on the configured server by turning the section into
 * libpq parameters and making one connection attempt under a time bound and the deadline.
 */
#include "utilities/ha/postgres/postgres.h"

#include <string>

#include "utilities/ha/postgres/bounded_connection.h"
#include "utilities/util/util.h"

namespace utilities::ha::postgres {

namespace {

// Lets a port be given as 5432 or as "5432": both become the same text.
std::string text_of(const Document& value) {
  return value.is_string() ? value.get<std::string>() : std::to_string(to_whole_number(value));
}

int seconds_of(const Document& section, const char* key, int fallback) {
  return static_cast<int>(to_whole_number(get_lenient(section, key, fallback)));
}

}  // namespace

bool PostgresProbe::can_connect_to_postgresql(const Document& section) {
  if (section.is_null()) return false;
  // Checked ahead of the try block, so the caller sees this error; inside it, the general handler
  // would turn it into false.
  if (!section.is_object())
    throw TypeError("the postgres section must be a map, not " + dumps(section));
  try {
    const Document host = get_lenient(section, "host");
    if (!is_true_like(host)) {
      util::probe_note(logging_, "utilities.ha.postgres", "postgres probe: no host configured");
      return false;
    }
    ConnectParameters parameters;
    parameters.add("host", text_of(host));
    for (const char* key : {"port", "dbname", "user"}) {
      const Document value = get_lenient(section, key);
      // An absent key is not added, which leaves its value to libpq's own defaults.
      if (!value.is_null()) parameters.add(key, text_of(value));
    }
    if (const Document password = get_lenient(section, "password"); !password.is_null()) {
      // No conversion as for the port: a password read as a number may have lost leading zeros.
      if (!password.is_string()) throw TypeError("the postgres password must be a text");
      parameters.add("password", password.get<std::string>());
    }
    parameters.add("application_name", "ha-health probe");
    const Bounds bounds{seconds_of(section, "connect_timeout", DEFAULT_CONNECT_TIMEOUT),
                        seconds_of(section, "statement_timeout", DEFAULT_STATEMENT_TIMEOUT)};
    parameters.add_liveness(bounds);
    const ConnectOutcome outcome =
        connect(parameters, bounds.connect(), deadline_, "the database probe of " + text_of(host));
    if (outcome.conn) return true;
    util::probe_note(logging_, "utilities.ha.postgres", "postgres probe: " + outcome.error);
    return false;
  } catch (const DeadlineExceeded&) {
    // Has to stand before the general handler, which would report a passed deadline as a failed
    // connection.
    throw;
  } catch (const std::exception& e) {
    util::probe_note(logging_, "utilities.ha.postgres", std::string("postgres probe: ") + e.what());
    return false;
  }
}

}  // namespace utilities::ha::postgres
