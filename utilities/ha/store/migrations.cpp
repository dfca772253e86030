// The schema of the store: its versioned steps, applied in one transaction
// on an empty or older database, and the check of a read-only open.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "utilities/ha/store/backends.h"
#include "utilities/ha/store/cluster_state.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

namespace {

// One step of the schema: the statements that take a database from the
// version before to this one. Steps are only ever appended.
struct Migration {
  int version;
  int level;  // the compatibility level it needs (see SCHEMA_VERSION)
  std::vector<std::string> common;
  std::vector<std::string> sqlite_only;
  std::vector<std::string> postgres_only;
};

// The SQLite trigger of `event` (INSERT, UPDATE or DELETE) on `table`: the
// row written gets the next revision, a row removed is listed in ha_removed
// with it (and what no reader can still need is pruned). The trigger's own
// update changes the revision, which the condition of the update trigger
// leaves alone.
std::string sqlite_revision_trigger(const std::string& table, const std::string& event) {
  const std::string advance = "UPDATE ha_change_counter SET value = value + 1 WHERE id = 1;";
  const std::string current = "(SELECT value FROM ha_change_counter WHERE id = 1)";
  std::string name = event;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (event == "DELETE") {
    return fmt::format(
        "CREATE TRIGGER {0}_revision_on_delete AFTER DELETE ON {0} BEGIN {1}"
        " INSERT INTO ha_removed (table_name, node_id, revision, removed_at)"
        " VALUES ('{0}', OLD.node_id, {2}, {3});"
        " DELETE FROM ha_removed WHERE removed_at < {3} - {4}; END",
        table, advance, current, store_clock_sql(Backend::sqlite), kRemovalsKeptSeconds);
  }
  return fmt::format(
      "CREATE TRIGGER {0}_revision_on_{1} AFTER {2} ON {0}{3} BEGIN {4}"
      " UPDATE {0} SET revision = {5} WHERE rowid = NEW.rowid; END",
      table, name, event, event == "UPDATE" ? " WHEN NEW.revision IS OLD.revision" : "", advance,
      current);
}

// Versions up to this one are their own level and are listed only in
// ha_schema_version; every later one is listed in ha_schema_changes.
constexpr int kLastVersionWithoutChangeList = 2;

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps = {
      {1,
       1,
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
       2,
       {
           // When the store last wrote the row, by its own clock (whole
           // seconds since the epoch): kept beside the record, never in it.
           // Rows written before this column existed hold NULL until their
           // node stores again.
           "ALTER TABLE ha_node_health ADD COLUMN written_at BIGINT",
       },
       {},
       {}},
      // Additive: programs of level 2 write and read beside it.
      {3,
       2,
       {
           // Every write of a registry or record row gives it a revision,
           // and every removal is listed with one, whoever writes, so that
           // a reader that keeps what it read fetches only the rows
           // written and removed since (cluster_state.h).
           "ALTER TABLE ha_cluster_nodes ADD COLUMN revision BIGINT",
           "ALTER TABLE ha_node_health ADD COLUMN revision BIGINT",
           "CREATE TABLE ha_removed ("
           " table_name TEXT NOT NULL,"
           " node_id TEXT NOT NULL,"
           " revision BIGINT NOT NULL,"
           " removed_at BIGINT NOT NULL)",
           "CREATE INDEX ha_cluster_nodes_revision ON ha_cluster_nodes (revision)",
           "CREATE INDEX ha_node_health_revision ON ha_node_health (revision)",
           "CREATE INDEX ha_removed_revision ON ha_removed (revision)",
           "CREATE INDEX ha_removed_removed_at ON ha_removed (removed_at)",
       },
       {
           // The one writer at a time advances the counter: revisions
           // follow the order of the commits.
           // (In parentheses: one statement over several lines, not a
           // missing comma.)
           ("CREATE TABLE ha_change_counter ("
            " id INTEGER PRIMARY KEY CHECK (id = 1),"
            " value BIGINT NOT NULL)"),
           "INSERT INTO ha_change_counter (id, value) VALUES (1, 1)",
           "UPDATE ha_cluster_nodes SET revision = 1",
           "UPDATE ha_node_health SET revision = 1",
           sqlite_revision_trigger("ha_cluster_nodes", "INSERT"),
           sqlite_revision_trigger("ha_cluster_nodes", "UPDATE"),
           sqlite_revision_trigger("ha_cluster_nodes", "DELETE"),
           sqlite_revision_trigger("ha_node_health", "INSERT"),
           sqlite_revision_trigger("ha_node_health", "UPDATE"),
           sqlite_revision_trigger("ha_node_health", "DELETE"),
       },
       {
           // The writing transaction's id: a reader's watermark, the oldest
           // transaction running when it read, is below every revision it
           // has not seen, committed later or not.
           ("CREATE FUNCTION ha_revision() RETURNS trigger LANGUAGE plpgsql AS"
            " $$ BEGIN NEW.revision := pg_catalog.pg_current_xact_id()::text::bigint;"
            " RETURN NEW; END $$"),
           "CREATE FUNCTION ha_removal() RETURNS trigger LANGUAGE plpgsql AS"
           " $$ BEGIN INSERT INTO ha_removed (table_name, node_id, revision, removed_at)"
           " VALUES (TG_TABLE_NAME, OLD.node_id, pg_catalog.pg_current_xact_id()::text::bigint,"
           " " +
               store_clock_sql(Backend::postgres) + "); RETURN NULL; END $$",
           // Once per statement: what no reader can still need.
           "CREATE FUNCTION ha_removed_pruned() RETURNS trigger LANGUAGE plpgsql AS"
           " $$ BEGIN DELETE FROM ha_removed WHERE removed_at < " +
               store_clock_sql(Backend::postgres) + " - " + std::to_string(kRemovalsKeptSeconds) +
               "; RETURN NULL; END $$",
           ("CREATE TRIGGER ha_cluster_nodes_revision BEFORE INSERT OR UPDATE ON ha_cluster_nodes"
            " FOR EACH ROW EXECUTE FUNCTION ha_revision()"),
           ("CREATE TRIGGER ha_node_health_revision BEFORE INSERT OR UPDATE ON ha_node_health"
            " FOR EACH ROW EXECUTE FUNCTION ha_revision()"),
           ("CREATE TRIGGER ha_cluster_nodes_removal AFTER DELETE ON ha_cluster_nodes"
            " FOR EACH ROW EXECUTE FUNCTION ha_removal()"),
           ("CREATE TRIGGER ha_node_health_removal AFTER DELETE ON ha_node_health"
            " FOR EACH ROW EXECUTE FUNCTION ha_removal()"),
           ("CREATE TRIGGER ha_cluster_nodes_removals_pruned AFTER DELETE ON ha_cluster_nodes"
            " FOR EACH STATEMENT EXECUTE FUNCTION ha_removed_pruned()"),
           ("CREATE TRIGGER ha_node_health_removals_pruned AFTER DELETE ON ha_node_health"
            " FOR EACH STATEMENT EXECUTE FUNCTION ha_removed_pruned()"),
           "UPDATE ha_cluster_nodes SET revision = NULL",
           "UPDATE ha_node_health SET revision = NULL",
       }},
      // Additive: programs of level 2 write and read beside it.
      {4,
       2,
       {
           // When a monitor cycle of the primary first saw each of its
           // replication slots inactive, by the store's clock: the server
           // keeps no time of it, and every node's view times it alike.
           // A slot's row goes when a cycle sees it active or gone.
           "CREATE TABLE ha_slot_inactivity ("
           " slot_name TEXT PRIMARY KEY,"
           " inactive_since BIGINT NOT NULL)",
       },
       {},
       {}},
      // Additive: the health history of every node, kept by the primary's
      // cycles beside the records (models/healthhistory). Whole numbers in
      // small types (percentages in tenths, the load in hundredths), one row
      // per node and sample; `kept` marks the first sample of its node's
      // quarter of an hour, the one that outlives the first day. Pruning
      // reads the time index from its oldest end, thinning the small partial
      // index of the samples that do not outlive the first day.
      {5,
       2,
       {
           "CREATE TABLE ha_health_history ("
           " at BIGINT NOT NULL,"
           " lag_bytes BIGINT,"
           " age_seconds INTEGER,"
           " lag_seconds INTEGER,"
           " load_per_cpu_centi INTEGER,"
           " severity SMALLINT NOT NULL,"
           " kept SMALLINT NOT NULL,"
           " disk_permille SMALLINT,"
           " memory_permille SMALLINT,"
           " swap_permille SMALLINT,"
           " failed_services SMALLINT,"
           " node_id TEXT NOT NULL,"
           " colour TEXT,"
           " PRIMARY KEY (node_id, at))",
           "CREATE INDEX ha_health_history_at ON ha_health_history (at)",
           "CREATE INDEX ha_health_history_thinned ON ha_health_history (at) WHERE kept = 0",
       },
       {},
       {}},
      // Additive: programs of level 2 that know nothing of it go on beside
      // it (their nodes write no facts and are "role unknown").
      {6,
       2,
       {
           // What each node's own database says of its role, written by the
           // node's cycle beside its record: where others reach that
           // database, whether it is in recovery, its timeline and, on a
           // standby, its WAL receiver. observed_at is the store's clock.
           "CREATE TABLE ha_node_facts ("
           " node_id TEXT PRIMARY KEY,"
           " advertise_host TEXT,"
           " advertise_port INTEGER,"
           " in_recovery INTEGER CHECK (in_recovery IN (0, 1)),"
           " timeline BIGINT,"
           " wal_receiver_status TEXT,"
           " last_msg_receipt_time DOUBLE PRECISION,"
           " observed_at BIGINT NOT NULL)",
       },
       {},
       {}},
  };
  return steps;
}

// Serialises schema work of concurrent processes on one PostgreSQL database.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7150311)";

}  // namespace

namespace {

std::string schema_text(const SchemaVersion& schema) {
  if (schema.level == 0) return "no schema yet";
  if (schema.version == schema.level) return fmt::format("schema version {}", schema.version);
  return fmt::format("schema version {} (level {})", schema.version, schema.level);
}

[[noreturn]] void refuse_newer_level(Database& db, const SchemaVersion& current,
                                     const SchemaVersion& known) {
  throw ProgrammingError(fmt::format(
      "the store at {} has {}, newer than level {} that this program knows and cannot work "
      "beside; use a newer ha-health",
      db.describe(),
      current.version == current.level
          ? fmt::format("schema version {}", current.level)
          : fmt::format("schema level {} (version {})", current.level, current.version),
      known.level));
}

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
    db.execute(
        "CREATE TABLE IF NOT EXISTS ha_schema_changes ("
        " version INTEGER PRIMARY KEY,"
        " level INTEGER NOT NULL,"
        " applied_at TEXT NOT NULL)");
    const SchemaVersion current = db.schema_version();
    if (current.level > SCHEMA_LEVEL) refuse_newer_level(db, current, THIS_SCHEMA);
    int level = current.level;
    for (const Migration& step : migrations()) {
      if (step.version <= current.version || step.version > SCHEMA_VERSION) continue;
      const auto run = [&db](const std::vector<std::string>& statements) {
        for (const std::string& sql : statements) db.execute(sql);
      };
      run(step.common);
      run(db.backend() == Backend::sqlite ? step.sqlite_only : step.postgres_only);
      if (step.level > level) {
        db.execute("INSERT INTO ha_schema_version (version, applied_at) VALUES ($1, $2)",
                   {static_cast<std::int64_t>(step.level), utc_now_text()});
        level = step.level;
      }
      if (step.version > kLastVersionWithoutChangeList) {
        db.execute("INSERT INTO ha_schema_changes (version, level, applied_at) VALUES ($1, $2, $3)",
                   {static_cast<std::int64_t>(step.version), static_cast<std::int64_t>(step.level),
                    utc_now_text()});
      }
    }
  });
}

void check_schema(Database& db, SchemaVersion known) {
  // A store with a schema answers the version read itself; only when that
  // read fails does the catalogue say whether the table is missing (no
  // schema yet) or the read failed for another reason (which then passes).
  const SchemaVersion current = [&db] {
    try {
      return db.schema_version();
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
    return SchemaVersion{};
  }();
  if (current.level > known.level) refuse_newer_level(db, current, known);
  if (current.level == known.level && current.version >= known.version) return;
  throw ProgrammingError(
      fmt::format("the store at {} has {} (version {} is needed); a command that writes, such as "
                  "'ha-health monitor' or 'ha-health cluster init', creates it",
                  db.describe(), schema_text(current), known.version));
}

}  // namespace utilities::ha::store
