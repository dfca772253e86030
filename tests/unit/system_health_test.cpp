/*
 * Tests _retrieve_system_health through a fixture that fakes the clock and the statistics
 * collector. Options with missing or null sections take the monitor path: a fixed section list is
 * collected, and the result becomes a record framed by a timestamp and a computed status. Options
 * with a sections text take the on-demand path: the text is split at commas, options are added for
 * the collector, and its result comes back as it is. The tests set the fake result, call the
 * module, then read the fake call log to see what reached the collector.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/collection.h"

namespace utilities::ha::health {
namespace {

using testing::SiblingsTest;

// Written out instead of reusing DEFAULT_METRICS_LIST, so that a change to the constant makes a
// test fail. The order counts, as vectors compare item by item.
const std::vector<std::string> kDefaultList = {
    "services",  "connectivity", "replication_stat", "cpu",       "memory",           "disk",
    "processes", "remote",       "workflow",         "misc_stat", "space_requirement"};
// What "all" expands to. It differs from the default list: it has ram, swap, mq and vacuum, but no
// connectivity, processes or workflow.
const std::vector<std::string> kOnDemandList = {"services", "cpu", "ram",    "swap",
                                                "disk",     "mq",  "vacuum", "space_requirement"};

class SystemHealthTest : public SiblingsTest {
 protected:
  SystemHealthTest() {
    // The fraction tells truncation from rounding: the record must hold 1766000123, where rounding
    // would give 1766000124.
    fakes.clock.now = 1766000123.9;
    // The monitor path needs sections of this result to compute its status; a result with cpu
    // alone ends in a KeyError, as ErrorsOfBothPaths shows.
    fakes.stat_utils.result = {
        {"services", {{"not_running", Document::array()}}},
        {"connectivity", {{"connected", {"postgres"}}, {"not_connected", {"elasticsearch"}}}},
        {"cpu", {{"load", 0.5}}}};
  }
  // The section list and the options that reached the collector.
  std::pair<std::vector<std::string>, Document> collector_call() {
    // The log keeps the call's arguments as an array: item 0 is the section list, item 1 the
    // options.
    const Document args = fakes.log.args_of("stat_utils.collect_stats");
    return {args.at(0).get<std::vector<std::string>>(), args.at(1)};
  }
};

TEST_F(SystemHealthTest, MonitorCollectionBuildsTheRecord) {
  const Document options = {{"monitor_heartbeat_miss", true},
                            {"other_nodes_health", {{"node_id", "node-2"}}}};
  const Document rec = module._retrieve_system_health(options);
  const auto [sections, passed] = collector_call();
  EXPECT_EQ(sections, kDefaultList);
  EXPECT_EQ(sections, DEFAULT_METRICS_LIST);
  // The monitor path hands the options over unchanged; is_ui_call is added on the on-demand path.
  EXPECT_EQ(passed, options);
  // Timestamp first (taken before collecting, whole seconds), sections, status last.
  EXPECT_EQ(dumps(rec),
            R"({"timestamp": 1766000123, "services": {"not_running": []}, )"
            R"("connectivity": {"connected": ["postgres"], "not_connected": ["elasticsearch"]}, )"
            R"("cpu": {"load": 0.5}, "status": "yellow"})");
}

TEST_F(SystemHealthTest, NullSectionsIsTheMonitorCollection) {
  const Document rec = module._retrieve_system_health({{"sections", nullptr}});
  EXPECT_EQ(collector_call().first, kDefaultList);
  EXPECT_TRUE(rec.contains("timestamp"));
  EXPECT_EQ(rec.at("status"), "yellow");
}

TEST_F(SystemHealthTest, CollectorTimestampWinsButStatusIsAlwaysComputed) {
  // Both keys that the record adds are planted in the collector's result: 5 must survive in place
  // of the clock's time, while "bogus" must be overwritten.
  fakes.stat_utils.result["timestamp"] = 5;
  fakes.stat_utils.result["status"] = "bogus";
  const Document rec = module._retrieve_system_health();
  EXPECT_EQ(rec.at("timestamp"), 5);
  EXPECT_EQ(rec.at("status"), consts::NODE_HEALTH_YELLOW);
  EXPECT_EQ(rec.begin().key(), "timestamp");
  EXPECT_EQ((--rec.end()).key(), "status");
}

struct OnDemandCase {
  const char* name;
  Document options;
  std::vector<std::string> sections;
  Document passed;  // the options the collector must receive
};

TEST_F(SystemHealthTest, OnDemandCollectionPassesSectionsAndOptions) {
  // Items match exactly, without trimming: " all" is a plain name and expands nothing. An item
  // "vacuum" sets check_vacuum_status and appends space_requirement, even a second time, but
  // beside "all" the fixed list replaces the names. "all" alone leaves the flag unset, although
  // its list contains vacuum.
  const std::vector<OnDemandCase> cases = {
      {"all", {{"sections", "all"}}, kOnDemandList, {{"is_ui_call", true}, {"sections", "all"}}},
      {"all beside names",
       {{"sections", "cpu,all"}},
       kOnDemandList,
       {{"is_ui_call", true}, {"sections", "cpu,all"}}},
      {"vacuum and one other",
       {{"sections", "vacuum,cpu"}},
       {"vacuum", "cpu", "space_requirement"},
       {{"is_ui_call", true}, {"sections", "vacuum,cpu"}, {"check_vacuum_status", true}}},
      {"vacuum with all",
       {{"sections", "all,vacuum"}},
       kOnDemandList,
       {{"is_ui_call", true}, {"sections", "all,vacuum"}, {"check_vacuum_status", true}}},
      {"vacuum replaces the caller's flag",
       {{"check_vacuum_status", false}, {"sections", "vacuum"}},
       {"vacuum", "space_requirement"},
       {{"is_ui_call", true}, {"check_vacuum_status", true}, {"sections", "vacuum"}}},
      {"space requirement appended even when present",
       {{"sections", "vacuum,space_requirement"}},
       {"vacuum", "space_requirement", "space_requirement"},
       {{"is_ui_call", true},
        {"sections", "vacuum,space_requirement"},
        {"check_vacuum_status", true}}},
      {"empty text", {{"sections", ""}}, {""}, {{"is_ui_call", true}, {"sections", ""}}},
      {"blanks kept",
       {{"sections", "cpu, all, vacuum"}},
       {"cpu", " all", " vacuum"},
       {{"is_ui_call", true}, {"sections", "cpu, all, vacuum"}}},
      {"empty items kept",
       {{"sections", "cpu,,disk"}},
       {"cpu", "", "disk"},
       {{"is_ui_call", true}, {"sections", "cpu,,disk"}}},
      {"other options passed on",
       {{"sections", "cpu"}, {"latest", true}},
       {"cpu"},
       {{"is_ui_call", true}, {"sections", "cpu"}, {"latest", true}}},
  };
  for (const auto& c : cases) {
    // Without this, calls of earlier cases would stay in the log that collector_call reads.
    fakes.log.clear();
    fakes.stat_utils.result = {{"cpu", {{"load", 1}}}};
    const Document result = module._retrieve_system_health(c.options);
    const auto [sections, passed] = collector_call();
    EXPECT_EQ(sections, c.sections) << c.name;
    EXPECT_EQ(passed, c.passed) << c.name << ": " << dumps(passed);
    // Returned as the collector gave it: no timestamp, no status.
    EXPECT_EQ(result, fakes.stat_utils.result) << c.name;
  }
}

TEST_F(SystemHealthTest, ErrorsOfBothPaths) {
  try {
    // The on-demand path sets is_ui_call itself, so a caller's own value is refused, even false.
    // The flag check_vacuum_status is replaced instead.
    module._retrieve_system_health({{"sections", "cpu"}, {"is_ui_call", false}});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("is_ui_call"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("twice"), std::string::npos);
  }
  EXPECT_THROW(module._retrieve_system_health({{"sections", 3}}), TypeError);
  EXPECT_THROW(module._retrieve_system_health(Document::array()), TypeError);
  // The three refusals above come before any collecting.
  EXPECT_EQ(fakes.log.count("stat_utils.collect_stats"), 0u);

  // A result without the sections that the status needs.
  fakes.stat_utils.result = {{"cpu", 1}};
  EXPECT_THROW(module._retrieve_system_health(), KeyError);
  // A collector error passes unchanged.
  fakes.log.fail_on("stat_utils.collect_stats", [] { throw OperationalError("collector broke"); });
  // The injected failure stays active, so it covers the monitor path here and the on-demand path
  // next.
  EXPECT_THROW(module._retrieve_system_health(), OperationalError);
  EXPECT_THROW(module._retrieve_system_health({{"sections", "all"}}), OperationalError);
}

}  // namespace
}  // namespace utilities::ha::health
