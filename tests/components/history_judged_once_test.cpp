// The primary's history step takes what the same cycle's detection judged
// of each secondary's record instead of judging it again. On both store
// backends, over a table of node situations, the sample rows it keeps are the
// rows that a view computed afresh keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlerworkers/cluster/cluster.h"
#include "tests/components/store_fixture.h"
#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/models/clusterhealth/clusterhealth.h"
#include "utilities/ha/platform/platform.h"
#include "utilities/ha/store/cluster_state.h"

namespace {

using store_test::FreshPgDatabase;
using store_test::SERVICES_HINT;
using store_test::TempDir;
using utilities::config::NodeConfig;
using utilities::ha::Document;
using utilities::ha::contracts::HealthSample;
using utilities::ha::store::Backend;
namespace consts = utilities::ha::consts;

// A secondary of the table: how its stored record stands.
struct Situation {
  const char* node_id;
  enum Kind { fresh, stale, yellow, red, unusable, not_a_map, no_record } kind;
  // What its sample says. No replica streams to these nodes: a fresh record
  // is judged out of sync.
  int severity;
  std::optional<std::int64_t> age_seconds;  // when stored
};

const std::vector<Situation> kSituations = {
    {"s-out-of-sync", Situation::fresh, 2, 30},   {"s-stale", Situation::stale, 2, 100030},
    {"s-yellow", Situation::yellow, 2, 30},       {"s-red", Situation::red, 2, 30},
    {"s-unusable", Situation::unusable, 2, {}},   {"s-not-a-map", Situation::not_a_map, 2, {}},
    {"s-no-record", Situation::no_record, 2, {}},
};

class HistoryJudgedOnce : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      const auto server = store_test::pg_server();
      if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
      pg_ = std::make_unique<FreshPgDatabase>(*server);
    }
    config_path_ = dir_.path() + "/node.toml";
    utilities::ha::testing::write_file(config_path_,
                                       toml("p-1", "primary-node") + "[logging]\nstderr = false\n");
    platform_ = std::make_unique<utilities::ha::platform::Platform>(
        utilities::ha::platform::ConfigLocation{config_path_, true});
    platform_->cluster().init();
  }

  std::string toml(const std::string& id, const std::string& name) const {
    return store_test::node_toml(id, name, dir_.path(), pg_ ? &pg_->server() : nullptr,
                                 pg_ ? pg_->name() : "");
  }

  // Registers every secondary of the table and stores its record.
  void store_situations() {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const Situation& situation : kSituations) {
      const auto config = NodeConfig::parse(toml(situation.node_id, situation.node_id), "node");
      const auto db = utilities::ha::store::open_database(config);
      handlerworkers::cluster::Cluster(config, db).join();
      if (situation.kind == Situation::no_record) continue;
      Document record = utilities::ha::testing::shown_record(situation.node_id, now - 30);
      switch (situation.kind) {
        case Situation::stale:
          record[consts::NODE_HEALTH_TIMESTAMP] = now - 100030;
          break;
        case Situation::yellow:
          record[consts::NODE_HEALTH_STATUS] = consts::NODE_HEALTH_YELLOW;
          break;
        case Situation::red:
          record = utilities::ha::testing::shown_record(situation.node_id, now - 30,
                                                        consts::NODE_HEALTH_RED,
                                                        Document::array({"nginx", "cron"}));
          break;
        case Situation::unusable:
          record.erase("cpu");  // a section the report shows
          break;
        default:
          break;
      }
      utilities::ha::models::clusterhealth::ClusterHealth(config, db)
          .update_node_health(situation.node_id, record);
      if (situation.kind == Situation::not_a_map) {
        db->execute("UPDATE ha_node_health SET record = '[1, 2]' WHERE node_id = $1",
                    {std::string(situation.node_id)});
      }
    }
  }

  std::vector<HealthSample> kept_samples() {
    return platform_->module().siblings().history->samples_since(std::nullopt, 0, 1000);
  }

  TempDir dir_;
  utilities::ha::testing::ScopedEnv no_state_dir_{"HA_HEALTH_STATE_DIR", std::nullopt};
  std::unique_ptr<FreshPgDatabase> pg_;
  std::string config_path_;
  std::unique_ptr<utilities::ha::platform::Platform> platform_;
};

TEST_P(HistoryJudgedOnce, TheSamplesOfTheCyclesJudgementsAreTheSamplesJudgedAfresh) {
  store_situations();
  auto& db = platform_->database();
  auto& module = platform_->module();
  std::vector<HealthSample> taken;
  std::vector<HealthSample> afresh;
  // Both in the same second (the samples' time and ages are whole seconds):
  // a pair that the clock's second split is taken again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const utilities::ha::store::StateScope scope(db);
    db.execute("DELETE FROM ha_health_history", {});
    const auto result = module.run_monitor_cycle(true);
    ASSERT_FALSE(result.history_error.has_value()) << *result.history_error;
    taken = kept_samples();
    // The cycle's detection judged the secondaries whose records its rules
    // evaluate, and the history step took each of those judgements.
    // Detection evaluates the record without a report's section too, which
    // the view finds unusable before judging it by the rules.
    EXPECT_EQ(result.history_judgements.handed, 5u) << "fresh, stale, yellow, red, unusable";
    EXPECT_EQ(result.history_judgements.taken, 4u) << "fresh, stale, yellow, red";
    // Not held until the next cycle: they keep every secondary's record.
    EXPECT_EQ(module.secondary_judgements().size(), 0u);
    db.execute("DELETE FROM ha_health_history", {});
    module.keep_history_samples();
    afresh = kept_samples();
    ASSERT_FALSE(taken.empty());
    ASSERT_FALSE(afresh.empty());
    if (taken.front().at == afresh.front().at) break;
  }
  ASSERT_EQ(taken.size(), kSituations.size() + 1) << "the primary and every secondary";
  EXPECT_EQ(taken, afresh);
  for (const Situation& situation : kSituations) {
    const auto sample = std::find_if(taken.begin(), taken.end(), [&](const HealthSample& s) {
      return s.node_id == situation.node_id;
    });
    ASSERT_NE(sample, taken.end()) << situation.node_id;
    EXPECT_EQ(sample->severity, situation.severity) << situation.node_id;
    // Its age as stored, and the seconds since.
    ASSERT_EQ(sample->age_seconds.has_value(), situation.age_seconds.has_value())
        << situation.node_id;
    if (situation.age_seconds) {
      EXPECT_GE(*sample->age_seconds, *situation.age_seconds) << situation.node_id;
      EXPECT_LE(*sample->age_seconds, *situation.age_seconds + 5) << situation.node_id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryJudgedOnce,
                         ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
