/*
 * Holds the table of every section and key that the node configuration accepts, with the kind,
 * bounds, choices and secrecy of each value. The table is built once, on first use, and the
 * lookups return pointers into it. The loader refuses whatever the lookups do not find, so a new
 * key has to be entered here before a file may use it. The secret mark is what later decides which
 * values are masked for display.
 */
#include "utilities/config/config_schema.h"

#include "utilities/config/config.h"
#include "utilities/ha/contracts/consts.h"

namespace utilities::config {

namespace {

namespace consts = utilities::ha::consts;

// The largest number that the 16-bit port field of TCP can hold.
constexpr std::int64_t MAX_PORT = 65535;

// Port 0 is refused along with 65536: it names no port that a client could connect to.
KeyRule port(const char* key) {
  return {.key = key, .kind = ValueKind::integer, .minimum = 1, .maximum = MAX_PORT};
}

// A time bound in whole seconds: at least one, since 0 would lift the bound.
KeyRule seconds(const char* key) {
  // The upper bound is one day, 24 * 3600 seconds; 86400 is still accepted and 86401 is not.
  return {.key = key, .kind = ValueKind::integer, .minimum = 1, .maximum = 86400};
}

// The mark has no effect on the checks; NodeConfig::masked_sections() reads it to hide the value.
// A new key that holds a credential needs this helper, or its value is shown in clear.
KeyRule secret(const char* key) { return {.key = key, .kind = ValueKind::text, .secret = true}; }

// A field that a row leaves out takes the default of its rule type. password_file is an ordinary
// entry because it holds a path, not the secret, and only sections that list it accept it. Rules
// between keys, such as password against password_file, are not expressed here but in the loader's
// check.
std::vector<SectionRule> make_schema() {
  return {
      {.section = "node", .keys = {{.key = "id"}, {.key = "name"}, {.key = "state_dir"}}},
      {.section = consts::POSTGRES_SECTION,
       .keys = {{.key = "host"},
                port("port"),
                {.key = "dbname"},
                {.key = "user"},
                secret("password"),
                {.key = "password_file"},
                {.key = "local_host"},
                port("local_port"),
                {.key = "advertise_host"},
                port("advertise_port"),
                {.key = consts::PG_EXTERNAL, .kind = ValueKind::boolean},
                {.key = "connect_timeout", .kind = ValueKind::integer},
                seconds("statement_timeout"),
                seconds("lock_timeout"),
                {.key = "sslmode"}}},
      {.section = consts::ELASTICSEARCH_SECTION,
       .keys = {{.key = "url"},
                {.key = "timeout", .kind = ValueKind::number},
                {.key = "user"},
                secret("password")}},
      {.section = consts::MQ_SECTION,
       .keys = {{.key = "host"},
                port("port"),
                {.key = "vhost"},
                {.key = "user"},
                secret("password"),
                {.key = "password_file"},
                {.key = "timeout", .kind = ValueKind::number},
                {.key = "queues", .kind = ValueKind::text_list}}},
      {.section = "services",
       .keys = {{.key = "name"},
                {.key = "unit"},
                {.key = "process"},
                {.key = "tcp"},
                {.key = "timeout", .kind = ValueKind::number}},
       .repeated = true},
      {.section = "certificate",
       .keys = {{.key = "file"}, {.key = "expiring_soon_days", .kind = ValueKind::integer}}},
      {.section = consts::INTEGRATIONS_SECTION,
       .keys = {{.key = consts::INTEGRATIONS_RUNTIME_DIR},
                {.key = consts::INTEGRATIONS_RUN_AS_USER},
                seconds(MAIL_TIMEOUT)}},
      {.section = MONITOR_SECTION,
       .keys = {{.key = FAILURE_ALERT_CYCLES, .kind = ValueKind::integer, .minimum = 0},
                {.key = CLUSTER_NAME},
                seconds(CYCLE_TIMEOUT)}},
      {.section = "logging",
       .keys = {{.key = "level", .choices = {"error", "warning", "info", "debug"}},
                {.key = "file"},
                {.key = "stderr", .kind = ValueKind::boolean}}},
      // The HTTP side of `serve` and `monitor --listen` (snapshot_interval in
      // milliseconds: at most an hour between two reads of the store;
      // max_staleness in seconds: the age past which a snapshot is judged by
      // no check).
      {.section = "http",
       .keys = {{.key = "listen"},
                {.key = "tls_certificate"},
                {.key = "tls_key"},
                {.key = "token_file"},
                {.key = "snapshot_interval",
                 .kind = ValueKind::integer,
                 .minimum = 1,
                 .maximum = 3600 * 1000},
                seconds("max_staleness")}},
  };
}

}  // namespace

const std::vector<SectionRule>& config_schema() {
  // Built on the first call, and the language guarantees that concurrent first calls build it
  // once. It is never changed afterwards, so pointers into it stay valid while the program runs.
  static const std::vector<SectionRule> schema = make_schema();
  return schema;
}

// The comparison is exact, so "Node" does not find "node". A null result means an unknown section,
// and the caller must test for it.
const SectionRule* find_section(const std::string& section) {
  for (const SectionRule& rule : config_schema()) {
    if (rule.section == section) return &rule;
  }
  return nullptr;
}

// The pointer leads into the given section's own keys: it stays valid for a rule from
// config_schema(), but not beyond the life of a temporary copy.
const KeyRule* find_key(const SectionRule& section, const std::string& key) {
  for (const KeyRule& rule : section.keys) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// Phrased with the article to follow "must be" in the loader's messages.
const char* kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
      return "a string";
    case ValueKind::integer:
      return "an integer";
    case ValueKind::number:
      return "a number";
    case ValueKind::boolean:
      return "a boolean";
    case ValueKind::text_list:
      return "an array of strings";
  }
  // Reached only by a value that no case names; it keeps the function from running off its end.
  return "a value";
}

}  // namespace utilities::config
