// Sizes, durations and times as operators read them.
#include "utilities/ha/health/human_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/local_time.h"

namespace utilities::ha::health {
namespace {

// The table that the status page's script is held to as well.
Document cases() {
  return Document::parse(
      testing::read_file(std::string(HA_TEST_DATA_DIR) + "/human_units_cases.json"));
}

TEST(HumanUnitsTest, SizesInBinaryUnits) {
  const Document table = cases();
  ASSERT_GT(table.at("sizes").size(), 10u);
  for (const auto& c : table.at("sizes"))
    EXPECT_EQ(human_size(c[0].get<std::int64_t>()), c[1].get<std::string>()) << c[0];
  // The extremes of the count (beyond what a page's numbers hold exactly):
  // the lowest has no positive of its type.
  EXPECT_EQ(human_size(std::numeric_limits<std::int64_t>::min()), "-8.0 EiB");
  EXPECT_EQ(human_size(std::numeric_limits<std::int64_t>::max()), "8.0 EiB");
}

TEST(HumanUnitsTest, DurationsInWholeUnits) {
  const Document table = cases();
  ASSERT_GT(table.at("durations").size(), 5u);
  for (const auto& c : table.at("durations"))
    EXPECT_EQ(human_duration(c[0].get<std::int64_t>()), c[1].get<std::string>()) << c[0];
}

TEST(HumanUnitsTest, TimesInTheLocalZoneWithItsOffset) {
  // POSIX zone rules, so that no zone file is needed; CET has its summer time.
  const struct {
    const char* tz;
    std::int64_t epoch;
    const char* text;
  } cases[] = {
      {"UTC0", 1798069800, "2026-12-23 23:50:00 +00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1798069800, "2026-12-24 00:50:00 +01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782000000, "2026-06-21 02:00:00 +02:00"},
      {"IST-5:30", 1798069800, "2026-12-24 05:20:00 +05:30"},
      {"NST3:30", 1798069800, "2026-12-23 20:20:00 -03:30"},
      {"NST3:30", 0, "1969-12-31 20:30:00 -03:30"},
  };
  LocalTime local_time;
  for (const auto& c : cases) {
    testing::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(human_time(local_time, c.epoch), c.text) << c.tz << " " << c.epoch;
  }
}

TEST(HumanUnitsTest, ATimeBeyondTheYear9999IsAnError) {
  testing::ScopedTimeZone zone("UTC0");
  LocalTime local_time;
  EXPECT_THROW(human_time(local_time, 253402300800), ValueError);  // 10000-01-01
  EXPECT_EQ(human_time(local_time, 253402300799), "9999-12-31 23:59:59 +00:00");
}

}  // namespace
}  // namespace utilities::ha::health
