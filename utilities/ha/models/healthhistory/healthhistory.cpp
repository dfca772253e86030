#include "utilities/ha/models/healthhistory/healthhistory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::models::healthhistory {

namespace {

using contracts::HealthSample;

constexpr const char* COLUMNS =
    "node_id, at, severity, colour, age_seconds, lag_bytes, lag_seconds, disk_permille,"
    " memory_permille, swap_permille, load_per_cpu_centi, failed_services";

// Whole numbers of the small columns: a figure scaled and rounded, kept within
// the column's type (a reading past it is clamped rather than refused: the
// history is a record for operators, never a reason for a cycle to fail).
Document scaled(const std::optional<double>& value, double scale, double most) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<std::int64_t>(std::clamp(std::round(*value * scale), -most, most));
}
Document whole(const std::optional<std::int64_t>& value, std::int64_t most) {
  if (!value) return nullptr;
  return std::clamp(*value, -most, most);
}

constexpr double kSmallint = 32767;
constexpr std::int64_t kInteger = std::numeric_limits<std::int32_t>::max();

// The cycle's samples as one JSON list of maps with short names, which the
// backend's JSON functions turn into rows.
std::string samples_parameter(const std::vector<HealthSample>& samples) {
  Document rows = Document::array();
  for (const HealthSample& sample : samples) {
    Document row = Document::object();
    row["n"] = sample.node_id;
    row["v"] = std::clamp(sample.severity, 0, 3);
    row["c"] = sample.colour.empty() ? Document(nullptr) : Document(sample.colour);
    row["a"] = whole(sample.age_seconds, kInteger);
    row["lb"] = sample.lag_bytes ? Document(std::max<std::int64_t>(*sample.lag_bytes, 0))
                                 : Document(nullptr);
    row["ls"] = whole(sample.lag_seconds, kInteger);
    row["d"] = scaled(sample.disk_percent, 10, kSmallint);
    row["m"] = scaled(sample.memory_percent, 10, kSmallint);
    row["w"] = scaled(sample.swap_percent, 10, kSmallint);
    row["l"] = scaled(sample.load_per_cpu, 100, static_cast<double>(kInteger));
    row["f"] = whole(sample.failed_services, static_cast<std::int64_t>(kSmallint));
    rows.push_back(std::move(row));
  }
  return dumps(rows);
}

// $1 the samples, $2 their time, $3 the start of their quarter hour. A sample
// is kept past the first day when its node has none earlier in that quarter.
std::string insert_sql(store::Backend backend) {
  const std::string kept =
      "CASE WHEN EXISTS (SELECT 1 FROM ha_health_history h WHERE h.node_id = s.n"
      " AND h.at >= $3 AND h.at < CAST($2 AS BIGINT)) THEN 0 ELSE 1 END";
  const std::string head =
      "INSERT INTO ha_health_history (node_id, at, kept, severity, colour, age_seconds,"
      " lag_bytes, lag_seconds, disk_permille, memory_permille, swap_permille,"
      " load_per_cpu_centi, failed_services) SELECT s.n, CAST($2 AS BIGINT), " +
      kept + ", s.v, s.c, s.a, s.lb, s.ls, s.d, s.m, s.w, s.l, s.f FROM ";
  if (backend == store::Backend::postgres) {
    return head +
           "json_to_recordset(CAST($1 AS json)) AS s(n text, v smallint, c text, a integer,"
           " lb bigint, ls integer, d smallint, m smallint, w smallint, l integer, f smallint)"
           " ON CONFLICT (node_id, at) DO NOTHING";
  }
  return head +
         "(SELECT json_extract(value, '$.n') AS n, json_extract(value, '$.v') AS v,"
         " json_extract(value, '$.c') AS c, json_extract(value, '$.a') AS a,"
         " json_extract(value, '$.lb') AS lb, json_extract(value, '$.ls') AS ls,"
         " json_extract(value, '$.d') AS d, json_extract(value, '$.m') AS m,"
         " json_extract(value, '$.w') AS w, json_extract(value, '$.l') AS l,"
         " json_extract(value, '$.f') AS f FROM json_each($1)) AS s"
         " WHERE true ON CONFLICT (node_id, at) DO NOTHING";
}

// The first parameter $first the retention's start, the next the first day's
// start, the last the rows of each kind this cycle may prune. Each kind is
// found through its index on time, oldest first, and the rows found are
// deleted where they lie (PostgreSQL: by their tuple ids; SQLite: by their
// row ids) rather than looked up again by their key, one probe of the
// primary key per row: at 1000 nodes a day's edge passes 1000 rows a cycle.
std::string prune_sql(store::Backend backend, int first) {
  const char* row = backend == store::Backend::postgres ? "ctid" : "rowid";
  const std::string found = fmt::format(
      "SELECT {0} FROM (SELECT {0} FROM ha_health_history"
      " WHERE at < ${1} ORDER BY at LIMIT ${3}) AS expired"
      " UNION ALL "
      "SELECT {0} FROM (SELECT {0} FROM ha_health_history"
      " WHERE kept = 0 AND at < ${2} ORDER BY at LIMIT ${3}) AS thinned",
      row, first, first + 1, first + 2);
  // A list of tuple ids to compare with makes PostgreSQL read those tuples
  // alone (a scan by tuple id); an IN would join them with the whole table.
  if (backend == store::Backend::postgres)
    return "DELETE FROM ha_health_history WHERE ctid = ANY (ARRAY(" + found + "))";
  return "DELETE FROM ha_health_history WHERE rowid IN (" + found + ")";
}

// On PostgreSQL the insert and the prune are one statement, atomic by itself:
// one round trip and one plan a cycle instead of four statements (a begin,
// the two, a commit). The prune reads the table as it was before the insert,
// which it would not touch anyway: it takes only rows older than a day.
std::string insert_and_prune_sql() {
  return "WITH inserted AS (" + insert_sql(store::Backend::postgres) + " RETURNING 1) " +
         prune_sql(store::Backend::postgres, 4);
}

std::int64_t number(const std::optional<std::string>& text, const char* column) {
  if (!text) throw DataError(fmt::format("the health history's {} is null", column));
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    if (used == text->size()) return value;
  } catch (const std::exception&) {
  }
  throw DataError(
      fmt::format("the health history's {} holds '{}', not a whole number", column, *text));
}
std::optional<std::int64_t> maybe(const std::optional<std::string>& text, const char* column) {
  if (!text) return std::nullopt;
  return number(text, column);
}
std::optional<double> unscaled(const std::optional<std::string>& text, const char* column,
                               double scale) {
  if (!text) return std::nullopt;
  return static_cast<double>(number(text, column)) / scale;
}

}  // namespace

HealthHistoryTable::HealthHistoryTable(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}

void HealthHistoryTable::keep_samples(const std::vector<HealthSample>& samples, std::int64_t now,
                                      std::int64_t retention_days) {
  if (retention_days < 1) {
    throw ValueError(fmt::format("the health history's retention must be at least 1 day, not {}",
                                 retention_days));
  }
  const std::int64_t quarter =
      now - (now % THINNED_STEP_SECONDS + THINNED_STEP_SECONDS) % THINNED_STEP_SECONDS;
  const std::int64_t prune_limit = std::max<std::int64_t>(
      MIN_PRUNED_PER_CYCLE, PRUNED_PER_SAMPLE * static_cast<std::int64_t>(samples.size()));
  const std::int64_t expired_before = now - retention_days * 86400;
  const std::int64_t thinned_before = now - FULL_RESOLUTION_SECONDS;
  if (samples.empty()) {
    db_->execute(prune_sql(db_->backend(), 1), {expired_before, thinned_before, prune_limit});
    return;
  }
  const std::string rows = samples_parameter(samples);
  if (db_->backend() == store::Backend::postgres) {
    db_->execute(insert_and_prune_sql(),
                 {rows, now, quarter, expired_before, thinned_before, prune_limit});
    return;
  }
  // The embedded store has no insert inside a WITH; its statements cost no
  // round trip.
  db_->transaction([&] {
    db_->execute(insert_sql(db_->backend()), {rows, now, quarter});
    db_->execute(prune_sql(db_->backend(), 1), {expired_before, thinned_before, prune_limit});
  });
}

std::vector<HealthSample> HealthHistoryTable::samples_since(
    const std::optional<std::string>& node_id, std::int64_t since, std::size_t limit) {
  const auto count = static_cast<std::int64_t>(std::min<std::size_t>(
      limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  const store::Result result =
      node_id ? db_->execute(fmt::format("SELECT {} FROM ha_health_history WHERE node_id = $1"
                                         " AND at >= $2 ORDER BY at LIMIT $3",
                                         COLUMNS),
                             {*node_id, since, count})
              : db_->execute(fmt::format("SELECT {} FROM ha_health_history WHERE at >= $1"
                                         " ORDER BY at, node_id LIMIT $2",
                                         COLUMNS),
                             {since, count});
  std::vector<HealthSample> samples;
  samples.reserve(result.rows.size());
  for (const store::Row& row : result.rows) {
    HealthSample sample;
    sample.node_id = row.at(0).value_or("");
    sample.at = number(row.at(1), "at");
    sample.severity = static_cast<int>(number(row.at(2), "severity"));
    sample.colour = row.at(3).value_or("");
    sample.age_seconds = maybe(row.at(4), "age_seconds");
    sample.lag_bytes = maybe(row.at(5), "lag_bytes");
    sample.lag_seconds = maybe(row.at(6), "lag_seconds");
    sample.disk_percent = unscaled(row.at(7), "disk_permille", 10);
    sample.memory_percent = unscaled(row.at(8), "memory_permille", 10);
    sample.swap_percent = unscaled(row.at(9), "swap_permille", 10);
    sample.load_per_cpu = unscaled(row.at(10), "load_per_cpu_centi", 100);
    sample.failed_services = maybe(row.at(11), "failed_services");
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace utilities::ha::models::healthhistory
