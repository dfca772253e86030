#include "utilities/ha/store/database.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/store/backends.h"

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

std::string backend_name(Backend backend) {
  return backend == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03d}Z", buffer, static_cast<int>(millis));
}

int text_to_int(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(text);
    return static_cast<int>(value);
  } catch (const std::exception&) {
    throw DataError(fmt::format("{} holds '{}', not a whole number", what, text));
  }
}

}  // namespace

std::size_t Result::column(const std::string& name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  throw ProgrammingError(fmt::format("the result has no column '{}'", name));
}

// --- Snapshot ---------------------------------------------------------------------

namespace {

bool is_read(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  const auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    }
    return sql.size() - i == word.size() ||
           !std::isalnum(static_cast<unsigned char>(sql[i + word.size()]));
  };
  return starts("SELECT") || starts("WITH");
}

// The store's tables that a statement names (they all begin with "ha_").
std::set<std::string> tables_named(const std::string& sql) {
  std::set<std::string> tables;
  const auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  for (std::size_t i = 0; i + 3 <= sql.size(); ++i) {
    if ((i > 0 && word_char(sql[i - 1])) || sql.compare(i, 3, "ha_") != 0) continue;
    std::size_t end = i;
    while (end < sql.size() && word_char(sql[end])) ++end;
    tables.insert(sql.substr(i, end - i));
    i = end;
  }
  return tables;
}

// A read's key: its text and its parameters, each tagged with its kind.
std::string read_key(const std::string& sql, const Params& params) {
  std::string key = sql;
  for (const Param& p : params) {
    key += '\0';
    if (std::holds_alternative<std::nullptr_t>(p)) {
      key += 'n';
    } else if (const auto* number = std::get_if<std::int64_t>(&p)) {
      key += 'i' + std::to_string(*number);
    } else {
      key += 's' + std::get<std::string>(p);
    }
  }
  return key;
}

}  // namespace

struct Database::Reads {
  struct Read {
    std::set<std::string> tables;
    Result result;
  };
  std::map<std::string, Read> by_key;
  std::map<std::string, std::uint64_t, std::less<>> written;  // table -> number at its last write
};

Result Database::execute(const std::string& sql, const Params& params) {
  std::unique_lock lock(snapshot_mutex_);
  if (snapshot_depth_ == 0) {
    lock.unlock();
    return run(sql, params);
  }
  const std::shared_ptr<Reads> reads = reads_;
  if (is_read(sql)) {
    const std::string key = read_key(sql, params);
    if (const auto found = reads->by_key.find(key); found != reads->by_key.end()) {
      return found->second.result;
    }
    lock.unlock();
    Result result = run(sql, params);
    lock.lock();
    // Kept only while the snapshot it was read in is still the one open.
    if (reads_ == reads)
      reads->by_key.insert_or_assign(key, Reads::Read{tables_named(sql), result});
    return result;
  }
  lock.unlock();
  // A write drops what it may change, also when it fails: it may have
  // changed something before it did.
  struct Forget {
    Database& db;
    const std::shared_ptr<Reads>& reads;
    const std::string& sql;
    ~Forget() {
      std::lock_guard guard(db.snapshot_mutex_);
      if (db.reads_ != reads) return;
      for (const std::string& table : tables_named(sql)) {
        reads->written[table] = ++db.snapshot_counter_;
        for (auto it = reads->by_key.begin(); it != reads->by_key.end();) {
          it = it->second.tables.count(table) ? reads->by_key.erase(it) : std::next(it);
        }
      }
    }
  } forget{*this, reads, sql};
  return run(sql, params);
}

std::uint64_t Database::snapshot(std::string_view table) const {
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_depth_ == 0) return 0;
  const auto written = reads_->written.find(table);
  return written == reads_->written.end() ? snapshot_opened_ : written->second;
}

void Database::open_snapshot() {
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_depth_++ > 0) return;
  snapshot_opened_ = ++snapshot_counter_;
  reads_ = std::make_shared<Reads>();
}

void Database::close_snapshot() {
  std::lock_guard lock(snapshot_mutex_);
  if (--snapshot_depth_ > 0) return;
  reads_.reset();
}

Snapshot::Snapshot(Database& db) : db_(db) { db_.open_snapshot(); }

Snapshot::~Snapshot() { db_.close_snapshot(); }

int Database::schema_version() {
  const Result result = execute("SELECT MAX(version) FROM ha_schema_version");
  if (result.rows.empty() || !result.rows[0][0]) return 0;
  return text_to_int(*result.rows[0][0], fmt::format("ha_schema_version of {}", describe()));
}

std::string encode_document(const Document& doc) { return dumps(doc); }

Document decode_document(const std::string& text, const std::string& what, bool want_map) {
  Document doc;
  try {
    doc = loads(text);
  } catch (const Document::parse_error& error) {
    throw DataError(fmt::format("{} is not valid JSON: {}", what, error.what()));
  }
  if (want_map && !doc.is_object()) {
    throw DataError(fmt::format("{} is not a JSON map: {}", what, display_text(doc).substr(0, 80)));
  }
  return doc;
}

std::string utc_now_text() { return now_text(); }

std::string store_clock_sql(Backend backend) {
  return backend == Backend::sqlite ? "CAST(strftime('%s', 'now') AS INTEGER)"
                                    : "CAST(FLOOR(EXTRACT(EPOCH FROM now())) AS BIGINT)";
}

std::string statement_head(const std::string& sql) {
  std::string head = sql.substr(0, 60);
  for (char& c : head) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return sql.size() > head.size() ? head + "..." : head;
}

std::optional<bool> local_in_recovery(const config::NodeConfig& config, const Deadline* deadline) {
  if (!config.uses_postgres()) return false;
  return postgres_local_in_recovery(
      postgres_target(get_strict(config.sections(), consts::POSTGRES_SECTION)), deadline);
}

std::optional<double> last_replay_time(Database& db) {
  if (db.backend() != Backend::postgres) return std::nullopt;
  const Result result = db.execute("SELECT extract(epoch FROM pg_last_xact_replay_timestamp())");
  if (result.rows.empty() || !result.rows[0][0]) return std::nullopt;
  try {
    return std::stod(*result.rows[0][0]);
  } catch (const std::exception&) {
    throw DataError(fmt::format("{}: the last replay time '{}' is not a number", db.describe(),
                                *result.rows[0][0]));
  }
}

PostgresTarget postgres_target(const Document& section) {
  PostgresTarget target;
  const auto text = [&section](const char* key, const std::string& fallback) {
    const Document value = get_lenient(section, key);
    return value.is_string() ? value.get<std::string>() : fallback;
  };
  const auto number = [&section](const char* key, int fallback) {
    const Document value = get_lenient(section, key);
    return value.is_number_integer() ? value.get<int>() : fallback;
  };
  target.host = text("host", "");
  target.port = number("port", 5432);
  target.dbname = text("dbname", "ha_health");
  target.user = text("user", "ha_health");
  target.password = text("password", "");
  target.sslmode = text("sslmode", "");
  target.connect_timeout = number("connect_timeout", 3);
  target.statement_timeout = number("statement_timeout", 10);
  target.lock_timeout = number("lock_timeout", 5);
  target.local_host = text("local_host", "");
  target.local_port = number("local_port", 0);
  return target;
}

void lock_registry(Database& db) {
  if (db.backend() == Backend::postgres)
    db.execute("LOCK TABLE ha_cluster_nodes IN EXCLUSIVE MODE");
}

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
                 {static_cast<std::int64_t>(step.version), now_text()});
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

void run_transaction(int& depth, const std::function<void()>& work,
                     const std::function<void()>& begin, const std::function<void()>& commit,
                     const std::function<void()>& rollback) {
  if (depth > 0) {
    ++depth;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth};
    work();
    return;
  }
  begin();
  depth = 1;
  try {
    work();
  } catch (...) {
    depth = 0;
    rollback();
    throw;
  }
  depth = 0;
  try {
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

std::string embedded_store_file(const config::NodeConfig& config) {
  return (std::filesystem::path(config.state_dir()) / "ha-health.db").string();
}

std::shared_ptr<Database> open_database(const std::shared_ptr<const config::NodeConfig>& config,
                                        Access access, const Deadline* deadline) {
  if (!config) throw ValueError("open_database needs a node configuration");
  const bool read_only = access == Access::read_only;
  std::shared_ptr<Database> db;
  if (config->uses_postgres()) {
    PostgresTarget target =
        postgres_target(get_strict(config->sections(), consts::POSTGRES_SECTION));
    target.read_only = read_only;
    db = open_postgres(target, deadline);
  } else {
    const std::filesystem::path dir = config->state_dir();
    const std::filesystem::path file = embedded_store_file(*config);
    if (read_only) {
      // A store that this user may not read is no empty store: only a file
      // that is not there is one.
      if (::access(file.c_str(), R_OK) != 0) {
        const int error = errno;
        if (error != ENOENT) {
          throw OperationalError(fmt::format("{} store {} cannot be read: {}",
                                             backend_name(Backend::sqlite), file.string(),
                                             std::strerror(error)));
        }
        // Nothing is stored yet: reads see an empty store, and nothing is
        // created for them.
        db = open_sqlite_in_memory(file.string() + " (not created yet)");
        ensure_schema(*db);
        return db;
      }
    }
    if (!read_only) {
      try {
        common_utils::create_state_folder(dir.string());
      } catch (const HaError& error) {
        throw OperationalError(
            fmt::format("{} store: {}", backend_name(Backend::sqlite), error.what()));
      }
    }
    db = open_sqlite(file.string(), read_only, deadline);
  }
  if (read_only) {
    check_schema(*db);
    return db;
  }
  // A store whose schema is current needs no schema statement: its version
  // is read, and only a store that is new, older or unreadable goes through
  // the locked creation and migration.
  bool current = false;
  try {
    current = db->schema_version() == SCHEMA_VERSION;
  } catch (const DBAPIError&) {
  }
  if (!current) ensure_schema(*db);
  return db;
}

}  // namespace utilities::ha::store
