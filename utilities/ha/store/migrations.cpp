// The schema of the store: its versioned steps, applied in one transaction
// on an empty or older database, and the check of a read-only open.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utilities/ha/store/backends.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

namespace {

// One step of the schema: the statements that take a database from the
// version before to this one. Steps are only ever appended.
struct Migration {
  int version;
  std::vector<std::string> common;
  std::vector<std::string> sqlite_only;
  std::vector<std::string> postgres_only;
};

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps = {
      {1,
       {
           // The registry, in the order nodes joined (position), with the
           // node state kept on the node's row.
           "CREATE TABLE ha_cluster_nodes ("
           " node_id TEXT PRIMARY KEY,"
           " position BIGINT NOT NULL UNIQUE,"
           " node_name TEXT NOT NULL,"
           " role TEXT NOT NULL CHECK (role IN ('primary', 'secondary')),"
           " status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'passive')),"
           " firedrill INTEGER NOT NULL DEFAULT 0 CHECK (firedrill IN (0, 1)),"
           " metadata TEXT NOT NULL DEFAULT '{}')",
           // At most one primary, whatever writes the table.
           "CREATE UNIQUE INDEX ha_cluster_nodes_one_primary ON ha_cluster_nodes (role)"
           " WHERE role = 'primary'",
           "CREATE TABLE ha_settings ("
           " key TEXT PRIMARY KEY,"
           " value TEXT NOT NULL)",
       },
       {
           "CREATE TABLE ha_node_health ("
           " node_id TEXT PRIMARY KEY,"
           " record TEXT NOT NULL,"
           " updated_at TEXT NOT NULL)",
       },
       {
           // The record's text is what reads back (its key order is kept);
           // the jsonb copy follows it and serves queries.
           "CREATE TABLE ha_node_health ("
           " node_id TEXT PRIMARY KEY,"
           " record TEXT NOT NULL,"
           " record_jsonb JSONB GENERATED ALWAYS AS (record::jsonb) STORED,"
           " updated_at TEXT NOT NULL)",
       }},
      {2,
       {
           // When the store last wrote the row, by its own clock (whole
           // seconds since the epoch): kept beside the record, never in it.
           // Rows written before this column existed hold NULL until their
           // node stores again.
           "ALTER TABLE ha_node_health ADD COLUMN written_at BIGINT",
       },
       {},
       {}},
  };
  return steps;
}

// Serialises schema work of concurrent processes on one PostgreSQL database.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7150311)";

}  // namespace

void ensure_schema(Database& db) {
  if (db.standby_fallback()) {
    // A standby takes no schema work: it holds its primary's schema.
    check_schema(db);
    return;
  }
  db.transaction([&db] {
    if (db.backend() == Backend::postgres) db.execute(SCHEMA_LOCK);
    db.execute(
        "CREATE TABLE IF NOT EXISTS ha_schema_version ("
        " version INTEGER PRIMARY KEY,"
        " applied_at TEXT NOT NULL)");
    const int current = db.schema_version();
    if (current > SCHEMA_VERSION) {
      throw ProgrammingError(fmt::format(
          "the store at {} has schema version {}, newer than version {} that this program knows; "
          "use a newer ha-health",
          db.describe(), current, SCHEMA_VERSION));
    }
    for (const Migration& step : migrations()) {
      if (step.version <= current || step.version > SCHEMA_VERSION) continue;
      const auto run = [&db](const std::vector<std::string>& statements) {
        for (const std::string& sql : statements) db.execute(sql);
      };
      run(step.common);
      run(db.backend() == Backend::sqlite ? step.sqlite_only : step.postgres_only);
      db.execute("INSERT INTO ha_schema_version (version, applied_at) VALUES ($1, $2)",
                 {static_cast<std::int64_t>(step.version), utc_now_text()});
    }
  });
}

void check_schema(Database& db) {
  // A store with a schema answers the version read itself; only when that
  // read fails does the catalogue say whether the table is missing (no
  // schema yet) or the read failed for another reason (which then passes).
  int current = 0;
  try {
    current = db.schema_version();
  } catch (const ProgrammingError&) {
    const bool has_schema =
        db.backend() == Backend::sqlite
            ? !db.execute(
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name = "
                     "'ha_schema_version'")
                   .rows.empty()
            : db.execute("SELECT to_regclass('ha_schema_version')::text")
                  .rows.at(0)
                  .at(0)
                  .has_value();
    if (has_schema) throw;
  }
  if (current == SCHEMA_VERSION) return;
  if (current > SCHEMA_VERSION) {
    throw ProgrammingError(fmt::format(
        "the store at {} has schema version {}, newer than version {} that this program knows; "
        "use a newer ha-health",
        db.describe(), current, SCHEMA_VERSION));
  }
  throw ProgrammingError(fmt::format(
      "the store at {} has {} (version {} is needed); a command that writes, such as "
      "'ha-health monitor' or 'ha-health cluster init', creates it",
      db.describe(),
      current == 0 ? std::string("no schema yet") : fmt::format("schema version {}", current),
      SCHEMA_VERSION));
}

}  // namespace utilities::ha::store
