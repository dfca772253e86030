// The health history over simulated days, on both store backends: run under
// libfaketime (tests/CMakeLists.txt), whose clock each simulated cycle sets
// by rewriting the timestamp file that $FAKETIME_TIMESTAMP_FILE names. The
// cycles take their time from the system clock as the monitor does, so a
// part of the path that read another clock would show here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/components/store_fixture.h"
#include "utilities/ha/common_utils/system_clock.h"
#include "utilities/ha/models/healthhistory/healthhistory.h"

namespace {

using store_test::FreshPgDatabase;
using store_test::NodeStack;
using store_test::SERVICES_HINT;
using store_test::TempDir;
using utilities::config::NodeConfig;
using utilities::ha::contracts::HealthSample;
using utilities::ha::models::healthhistory::HealthHistoryTable;
using utilities::ha::store::Backend;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kInterval = 60;
constexpr std::int64_t kRetentionDays = 7;
// 2026-12-01 00:00:00 UTC.
constexpr std::int64_t kStart = 1796083200;
const std::vector<std::string> kNodes = {"node-a", "node-b", "node-c"};

class HealthHistoryDays : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const char* file = std::getenv("FAKETIME_TIMESTAMP_FILE");
    if (file == nullptr || *file == '\0') GTEST_SKIP() << "not run under libfaketime";
    timestamp_file_ = file;
    if (GetParam() == Backend::postgres) {
      const auto server = store_test::pg_server();
      if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
      pg_ = std::make_unique<FreshPgDatabase>(*server);
    }
    stack_ = store_test::open_stack(NodeConfig::parse(
        store_test::node_toml("a", "node-a", dir_.path(), pg_ ? &pg_->server() : nullptr,
                              pg_ ? pg_->name() : ""),
        "node a"));
    history_ = std::make_unique<HealthHistoryTable>(stack_.db);
  }

  // Stops the faked clock at `epoch` ("YYYY-MM-DD hh:mm:ss", UTC: TZ=UTC).
  void set_clock(std::int64_t epoch) {
    const auto seconds = static_cast<std::time_t>(epoch);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    std::ofstream(timestamp_file_, std::ios::trunc) << text << '\n';
  }

  // One cycle of the primary at the faked time: a sample of every node.
  std::int64_t cycle() {
    const auto now = static_cast<std::int64_t>(clock_.time());
    std::vector<HealthSample> samples;
    for (const std::string& node : kNodes) {
      HealthSample sample;
      sample.node_id = node;
      sample.at = now;
      sample.age_seconds = 12;
      sample.colour = "green";
      sample.severity = 0;
      sample.lag_bytes = 25270341632;
      sample.disk_percent = 42.5;
      sample.memory_percent = 61.3;
      sample.load_per_cpu = 0.37;
      sample.failed_services = 0;
      samples.push_back(sample);
    }
    history_->keep_samples(samples, now, kRetentionDays);
    return now;
  }

  std::int64_t rows() {
    return std::stoll(
        *stack_.db->execute("SELECT COUNT(*) FROM ha_health_history").rows.at(0).at(0));
  }

  std::string timestamp_file_;
  utilities::ha::testing::ScopedEnv no_state_dir_{"HA_HEALTH_STATE_DIR", std::nullopt};
  TempDir dir_;
  std::unique_ptr<FreshPgDatabase> pg_;
  NodeStack stack_;
  std::unique_ptr<HealthHistoryTable> history_;
  utilities::ha::common_utils::SystemClock clock_;
};

// What one node holds at most once the retention is reached: the last day
// whole, one sample per quarter hour of the days before it, and the quarter
// hours that the day's edge cuts.
constexpr std::int64_t kMostPerNode = kDay / kInterval + (kRetentionDays - 1) * 96 + 2;

TEST_P(HealthHistoryDays, EightDaysStayBoundedWithTheNewestDayWhole) {
  std::int64_t now = 0;
  for (std::int64_t day = 1; day <= 8; ++day) {
    for (std::int64_t i = 0; i < kDay / kInterval; ++i) {
      set_clock(kStart + (day - 1) * kDay + i * kInterval);
      now = cycle();
    }
    EXPECT_EQ(now, kStart + day * kDay - kInterval) << "the faked clock reached the cycles";
    EXPECT_LE(rows(), static_cast<std::int64_t>(kNodes.size()) * kMostPerNode) << "day " << day;
  }
  const auto all = history_->samples_since(std::nullopt, 0, 1000000);
  // Nothing past the retention.
  ASSERT_FALSE(all.empty());
  EXPECT_GE(all.front().at, now - kRetentionDays * kDay);
  for (const std::string& node : kNodes) {
    // The newest day whole: every cycle's sample.
    const auto day = history_->samples_since(node, now - kDay + kInterval, 1000000);
    ASSERT_EQ(day.size(), static_cast<std::size_t>(kDay / kInterval)) << node;
    for (std::size_t i = 0; i < day.size(); ++i) {
      EXPECT_EQ(day[i].at, now - kDay + kInterval + static_cast<std::int64_t>(i) * kInterval);
    }
    EXPECT_EQ(day.back().lag_bytes, 25270341632);
    EXPECT_EQ(day.back().disk_percent, 42.5);
    EXPECT_EQ(day.back().load_per_cpu, 0.37);
    // Before it, one sample per quarter hour: the first of each.
    std::map<std::int64_t, int> per_quarter;
    for (const auto& sample : history_->samples_since(node, 0, 1000000)) {
      if (sample.at >= now - kDay) break;
      ++per_quarter[sample.at / 900];
      EXPECT_EQ(sample.at % 900, 0) << "the first cycle of the quarter hour is kept";
    }
    EXPECT_GE(per_quarter.size(), static_cast<std::size_t>((kRetentionDays - 1) * 96 - 1));
    for (const auto& [quarter, count] : per_quarter) EXPECT_EQ(count, 1) << node << " " << quarter;
  }
}

// A primary that kept no samples for a while (or a lowered retention) leaves
// a backlog: each cycle prunes a bounded number of rows, and a few cycles
// catch up.
TEST_P(HealthHistoryDays, ABacklogIsPrunedABoundedNumberOfRowsPerCycle) {
  // 20 hours of samples, none thinned yet.
  constexpr std::int64_t kCycles = 1200;
  const auto nodes = static_cast<std::int64_t>(kNodes.size());
  for (std::int64_t i = 0; i < kCycles; ++i) {
    set_clock(kStart + i * kInterval);
    cycle();
  }
  ASSERT_EQ(rows(), kCycles * nodes);
  // A month later every one of them is past the retention (and past the
  // first day): one cycle prunes at most `limit` of each kind, the oldest.
  set_clock(kStart + 30 * kDay);
  cycle();
  const std::int64_t limit = utilities::ha::models::healthhistory::MIN_PRUNED_PER_CYCLE;
  EXPECT_LE(rows(), kCycles * nodes + nodes - limit);
  EXPECT_GE(rows(), kCycles * nodes + nodes - 2 * limit);
  const auto left = history_->samples_since(std::nullopt, 0, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(left[0].at, kStart) << "the oldest went first";
  std::int64_t cycles = 1;
  while (rows() > nodes * cycles && cycles < 100) {
    set_clock(kStart + 30 * kDay + cycles * kInterval);
    cycle();
    ++cycles;
  }
  EXPECT_EQ(rows(), nodes * cycles) << "only the new cycles' samples are left";
  EXPECT_LE(cycles, kCycles * nodes / limit + 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, HealthHistoryDays,
                         ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
