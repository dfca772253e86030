// What both backends of the store share: result columns, the schema version
// read, the texts and clocks of statements, and the transaction rule.
#include "utilities/ha/store/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "utilities/ha/store/backends.h"

namespace utilities::ha::store {

namespace {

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

// The range check comes after parsing because whole_number accepts 64-bit values: 2147483648
// parses but does not fit an int, so it raises DataError like a text that is no number.
int text_to_int(const std::string& text, const std::string& what) {
  const std::optional<std::int64_t> value = whole_number(text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max()) {
    throw DataError(fmt::format("{} holds '{}', not a whole number", what, text));
  }
  return static_cast<int>(*value);
}

}  // namespace

// With duplicate column names the first one wins.
std::size_t Result::column(const std::string& name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  throw ProgrammingError(fmt::format("the result has no column '{}'", name));
}

SchemaVersion Database::schema_version() {
  const auto number = [this](const std::optional<std::string>& text, const char* table) {
    return text ? text_to_int(*text, fmt::format("{} of {}", table, describe())) : 0;
  };
  Result result;
  try {
    // MAX over an empty table still gives a row, holding NULL, which number turns into 0. On
    // PostgreSQL a failed statement aborts the transaction around it, so the fallback read below
    // works only outside one; ensure_schema creates both tables before it calls this within its
    // transaction.
    result = execute(
        "SELECT (SELECT MAX(version) FROM ha_schema_version),"
        " (SELECT MAX(version) FROM ha_schema_changes)");
  } catch (const ProgrammingError&) {
    // No list of changes: a store of a program from before it, whose
    // version is its level; or no schema at all, which this read tells.
    result = execute("SELECT MAX(version), NULL FROM ha_schema_version");
  }
  SchemaVersion schema;
  if (result.rows.empty()) return schema;
  schema.level = number(result.rows[0][0], "ha_schema_version");
  // Versions 1 and 2 are not listed as changes: level 2 with no changes gives version 2, and with
  // changes up to 6 it gives version 6.
  schema.version = std::max(schema.level, number(result.rows[0][1], "ha_schema_changes"));
  return schema;
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // The whole text must be consumed: "-5" passes, while "12a", " 12", "+12", an empty text and a
  // value beyond 64 bits give nullopt.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string utc_now_text() { return now_text(); }

// FLOOR is needed because PostgreSQL's cast to BIGINT rounds: 10.7 would become 11, a second
// ahead.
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

// The lock blocks other writers but not plain reads, and lasts until the transaction ends, so call
// this inside one.
void lock_registry(Database& db) {
  if (db.backend() == Backend::postgres)
    db.execute("LOCK TABLE ha_cluster_nodes IN EXCLUSIVE MODE");
}

void run_transaction(int& depth, const std::function<void()>& work,
                     const std::function<void()>& begin, const std::function<void()>& commit,
                     const std::function<void()>& rollback) {
  // A nested failure rolls back nothing itself: if the outer work catches it, the nested
  // statements already run are committed with the rest.
  if (depth > 0) {
    ++depth;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth};
    work();
    return;
  }
  // depth is set only after begin succeeds, so a failed begin leaves it at 0 with nothing to roll
  // back.
  begin();
  depth = 1;
  try {
    work();
  } catch (...) {
    // Reset before rollback, so that even if rollback throws, the next call begins a new
    // transaction instead of joining a dead one.
    depth = 0;
    rollback();
    throw;
  }
  depth = 0;
  try {
    commit();
  } catch (...) {
    // A failed commit can leave the transaction open, as SQLite does when busy; the rollback ends
    // it.
    rollback();
    throw;
  }
}

}  // namespace utilities::ha::store
