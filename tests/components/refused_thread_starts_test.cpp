// The report of a large cluster, whose records are written on threads of
// their own, on the real platform over PostgreSQL, while thread starts are
// refused: the same records and the same report, the work done on the
// caller's thread, and the store connection serves the next read.
#include "tests/components/refused_thread_starts.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/components/store_fixture.h"
#include "utilities/ha/health/reporting.h"
#include "utilities/ha/platform/platform.h"

namespace store_test {
namespace {

using utilities::ha::dumps;
using utilities::ha::platform::Platform;

// More than the 64 records from which the report starts threads.
constexpr int kSecondaries = 150;

class RefusedThreadStartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pg_server();
    if (!server_) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
    fresh_ = std::make_unique<FreshPgDatabase>(*server_);
    const std::string toml =
        node_toml("a", "node-a", dir_.path() + "/state", &*server_, fresh_->name());
    {
      // Stored over a connection of their own.
      NodeStack seed = open_stack(utilities::config::NodeConfig::parse(toml, "node a"));
      seed.cluster->init();
      ids_.push_back("a");
      seed.health->update_node_health("a", record(0));
      for (int i = 1; i <= kSecondaries; ++i) {
        const std::string id = fmt::format("n{:03}", i);
        seed.db->execute(
            "INSERT INTO ha_cluster_nodes (node_id, position, node_name, role) VALUES ($1, $2, "
            "$3, 'secondary')",
            {id, std::int64_t{i + 10}, "node-" + id});
        seed.health->update_node_health(id, record(i));
        ids_.push_back(id);
      }
    }
    const std::string path = dir_.path() + "/node.toml";
    std::ofstream(path) << toml;
    platform_ = std::make_unique<Platform>(utilities::ha::platform::ConfigLocation{path, true});
  }

  void TearDown() override {
    platform_.reset();
    fresh_.reset();
  }

  static Document record(int i) {
    return {{"timestamp", 1765999999 - i},
            {"status", i % 7 == 3 ? "red" : "green"},
            {"services", {{"not_running", Document::array()}}},
            {"connectivity", {{"connected", {"postgres"}}, {"not_connected", Document::array()}}},
            {"disk", Document::array({{{"mount", "/"}, {"used_percent", i % 100}}})},
            {"misc_stat", {{"uptime", {{"seconds", 1000 + i}}}}}};
  }

  // Every record, read inside one state scope.
  std::vector<std::string> scope_read() {
    const store::StateScope scope(platform_->database());
    std::vector<std::string> records;
    for (const std::string& id : ids_)
      records.push_back(dumps(platform_->siblings().clusterhealth->get_node_health(id)));
    return records;
  }

  // The JSON report of every node, as `show --all-nodes --json` makes it.
  std::string json_report() {
    const store::StateScope scope(platform_->database());
    std::ostringstream out;
    EXPECT_EQ(platform_->module().write_cluster_health(out, nullptr, true, true),
              static_cast<std::size_t>(kSecondaries + 1));
    return out.str();
  }

  std::optional<PgServer> server_;
  std::unique_ptr<FreshPgDatabase> fresh_;
  TempDir dir_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::string> ids_;
};

TEST_F(RefusedThreadStartsTest, TheWorkIsDoneOnTheCallersThreadWithTheSameResults) {
  std::vector<std::string> records;
  std::string report;
  {
    const RefusedThreadStarts none(0);
    records = scope_read();
    report = json_report();
    ASSERT_GT(none.started(), 0) << "the report started no thread: nothing is refused below";
  }
  ASSERT_EQ(records.size(), ids_.size());
  EXPECT_NE(records.back().find("\"node_id\": \"n150\""), std::string::npos) << records.back();
  EXPECT_NE(report.find("\"node_name\": \"node-n150\""), std::string::npos) << report;

  const struct {
    const char* name;
    int refused;
    int let_through;
  } cases[] = {
      {"every start refused", RefusedThreadStarts::kEvery, 0},
      {"the first start refused", 1, 0},
      {"the second start refused", 1, 1},
  };
  for (const auto& c : cases) {
    const int opened = platform_->database().connections_opened();
    {
      const RefusedThreadStarts refused(c.refused, c.let_through);
      EXPECT_EQ(json_report(), report) << c.name;
      EXPECT_GE(refused.refused(), 1) << c.name;
    }
    EXPECT_EQ(scope_read(), records) << c.name;
    // The next read, on the same connection.
    EXPECT_EQ(dumps(platform_->siblings().clusterhealth->get_node_health("n007")), records[7])
        << c.name;
    EXPECT_EQ(platform_->database().connections_opened(), opened) << c.name;
  }
}

}  // namespace
}  // namespace store_test
