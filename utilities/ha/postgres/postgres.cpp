#include "utilities/ha/postgres/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "utilities/util/util.h"

namespace utilities::ha::postgres {

namespace {

std::string text_of(const Document& value) {
  return value.is_string() ? value.get<std::string>() : std::to_string(to_whole_number(value));
}

}  // namespace

bool PostgresProbe::can_connect_to_postgresql(const Document& section) {
  if (section.is_null()) return false;
  if (!section.is_object())
    throw TypeError("the postgres section must be a map, not " + dumps(section));
  try {
    const Document host = get_lenient(section, "host");
    if (!is_true_like(host)) {
      util::probe_note(logging_, "utilities.ha.postgres", "postgres probe: no host configured");
      return false;
    }
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("host", text_of(host));
    for (const char* key : {"port", "dbname", "user"}) {
      const Document value = get_lenient(section, key);
      if (!value.is_null()) params.emplace_back(key, text_of(value));
    }
    if (const Document password = get_lenient(section, "password"); !password.is_null()) {
      if (!password.is_string()) throw TypeError("the postgres password must be a text");
      params.emplace_back("password", password.get<std::string>());
    }
    const Document timeout = get_lenient(section, "connect_timeout", DEFAULT_CONNECT_TIMEOUT);
    // 0 would mean "wait for ever" to libpq.
    params.emplace_back("connect_timeout",
                        std::to_string(std::max<std::int64_t>(1, to_whole_number(timeout))));
    params.emplace_back("application_name", "ha-health probe");

    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
      keywords.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
        PQconnectdbParams(keywords.data(), values.data(), 0), &PQfinish);
    if (conn && PQstatus(conn.get()) == CONNECTION_OK) return true;
    util::probe_note(
        logging_, "utilities.ha.postgres",
        std::string("postgres probe: ") + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    return false;
  } catch (const std::exception& e) {
    util::probe_note(logging_, "utilities.ha.postgres", std::string("postgres probe: ") + e.what());
    return false;
  }
}

}  // namespace utilities::ha::postgres
