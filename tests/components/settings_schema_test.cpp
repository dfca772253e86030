// The bounds of the settings schema: what would switch detection off is
// refused (a heartbeat limit past a day), what switches a threshold off is
// not, and a value that no number holds is refused like any other.
#include "utilities/ha/tunable/settings_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::tunable {
namespace {

const std::string kLimit =
    ": the heartbeat limit, heartbeat_interval x missed_heartbeat_count, is at most 1440 "
    "minutes (a day); given ";

TEST(SettingsSchemaTest, TheHeartbeatLimitIsAtMostADayBesideTheOtherKeyAsStored) {
  const struct {
    std::string key;
    Document value;
    // The other settings as stored.
    Document stored;
    std::optional<std::string> problem;
  } cases[] = {
      // Each key alone, beside the other's default (interval 5, count 3).
      {"heartbeat_interval", 480, nullptr, std::nullopt},
      {"heartbeat_interval", 481, nullptr,
       "expected a whole number (minutes), from 1 to 480 while missed_heartbeat_count is 3" +
           kLimit + "481"},
      {"missed_heartbeat_count", 288, nullptr, std::nullopt},
      {"missed_heartbeat_count", 289, Document::object(),
       "expected a whole number (heartbeats), from 1 to 288 while heartbeat_interval is 5" +
           kLimit + "289"},
      // Beside the other's stored value, in any of the forms it is read in.
      {"missed_heartbeat_count", 1440, {{"heartbeat_interval", 1}}, std::nullopt},
      {"missed_heartbeat_count", 2, {{"heartbeat_interval", "720"}}, std::nullopt},
      {"missed_heartbeat_count",
       3,
       {{"heartbeat_interval", 720.9}},
       "expected a whole number (heartbeats), from 1 to 2 while heartbeat_interval is 720" +
           kLimit + "3"},
      {"heartbeat_interval", "2", {{"missed_heartbeat_count", "720"}}, std::nullopt},
      {"heartbeat_interval", 14.9, {{"missed_heartbeat_count", 100}}, std::nullopt},
      {"heartbeat_interval",
       20.5,
       {{"missed_heartbeat_count", 100}},
       "expected a whole number (minutes), from 1 to 14 while missed_heartbeat_count is 100" +
           kLimit + "20.5"},
      // An other value that does not fit its own row is flagged there; the
      // bound here is then the one of its default.
      {"heartbeat_interval", 480, {{"missed_heartbeat_count", "abc"}}, std::nullopt},
      {"heartbeat_interval", 480, {{"missed_heartbeat_count", 2147483648LL}}, std::nullopt},
      // Past a day on its own, whatever the other key.
      {"heartbeat_interval",
       2147483648LL,
       {{"missed_heartbeat_count", 1}},
       "expected a whole number (minutes), from 1 to 1440; given 2147483648"},
      {"missed_heartbeat_count",
       1441,
       {{"heartbeat_interval", 1}},
       "expected a whole number (heartbeats), from 1 to 1440; given 1441"},
      // No number holds it: the text is what was given.
      {"heartbeat_interval", "1e309", nullptr,
       "expected a whole number (minutes), from 1 to 1440; given \"1e309\""},
  };
  for (const auto& c : cases) {
    const SettingSpec* spec = find_setting(c.key);
    ASSERT_NE(spec, nullptr) << c.key;
    EXPECT_EQ(setting_problem(*spec, c.value, c.stored), c.problem)
        << c.key << " " << dumps(c.value) << " beside " << dumps(c.stored);
  }
}

// The thresholds keep the values with which operators switch a finding off.
TEST(SettingsSchemaTest, ThresholdsTakeTheValuesThatSwitchThemOff) {
  const struct {
    std::string key;
    Document value;
    bool fits;
  } cases[] = {
      {"load_per_cpu_threshold", 1000000, true},  {"load_per_cpu_threshold", 1e300, true},
      {"disk_usage_threshold_pct", 100, true},    {"memory_usage_threshold_pct", "100", true},
      {"swap_usage_threshold_pct", 100.0, true},  {"certificate_expiring_days", 0, true},
      {"pg_repl_lag_threshold", 1000000, true},   {"disk_usage_threshold_pct", 100.5, false},
      {"load_per_cpu_threshold", "1e309", false}, {"certificate_expiring_days", "-1e309", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!setting_problem(*find_setting(c.key), c.value).has_value(), c.fits)
        << c.key << " " << dumps(c.value);
  }
}

// Two heartbeat values stored beside each other (before the bound, or by
// another program) that make a limit past a day are flagged on both rows.
TEST(SettingsSchemaTest, AStoredHeartbeatLimitPastADayIsFlaggedOnBothKeys) {
  const Document stored = {{"heartbeat_interval", 60}, {"missed_heartbeat_count", 100}};
  std::map<std::string, Document> problems;
  for (const Document& row : settings_view(stored))
    problems[row.at("key").get<std::string>()] = row.at("problem");
  EXPECT_EQ(problems.at("heartbeat_interval"),
            "expected a whole number (minutes), from 1 to 14 while missed_heartbeat_count is 100" +
                kLimit + "60");
  EXPECT_EQ(problems.at("missed_heartbeat_count"),
            "expected a whole number (heartbeats), from 1 to 24 while heartbeat_interval is 60" +
                kLimit + "100");
  EXPECT_EQ(problems.at("pg_repl_lag_threshold"), nullptr);
  EXPECT_THROW(check_setting("missed_heartbeat_count", 25, false, {{"heartbeat_interval", 60}}),
               InvalidSetting);
  EXPECT_NO_THROW(check_setting("missed_heartbeat_count", 24, false, {{"heartbeat_interval", 60}}));
}

}  // namespace
}  // namespace utilities::ha::tunable
