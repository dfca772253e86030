// Where and how the PostgreSQL store is reached, as [postgres] of the node
// configuration says.
#include <string>

#include "utilities/ha/store/backends.h"

namespace utilities::ha::store {

// Maps the section to a target, replacing a value of the wrong type with its default instead of
// raising; read_only is left for open_database to set.
PostgresTarget postgres_target(const Document& section) {
  PostgresTarget target;
  const auto text = [&section](const char* key, const std::string& fallback) {
    const Document value = get_lenient(section, key);
    return value.is_string() ? value.get<std::string>() : fallback;
  };
  // A quoted port such as "6000" is a string, so it yields 5432.
  const auto number = [&section](const char* key, int fallback) {
    const Document value = get_lenient(section, key);
    return value.is_number_integer() ? value.get<int>() : fallback;
  };
  target.host = text("host", "");
  target.port = number("port", 5432);
  target.dbname = text("dbname", "ha_health");
  target.user = text("user", "ha_health");
  target.password = text("password", "");
  // When empty, it is not passed on, and libpq's own default applies.
  target.sslmode = text("sslmode", "");
  target.connect_timeout = number("connect_timeout", 3);
  target.statement_timeout = number("statement_timeout", 10);
  // In seconds; below the statement's 10, so a blocked statement reports the lock first.
  target.lock_timeout = number("lock_timeout", 5);
  // Empty and 0 fall back separately to host and port.
  target.local_host = text("local_host", "");
  target.local_port = number("local_port", 0);
  return target;
}

}  // namespace utilities::ha::store
