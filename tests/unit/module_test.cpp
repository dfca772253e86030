// The module is built over a complete bundle of components, and what it keeps
// between its calls is its own: two modules share no name map, no deliveries
// of a cycle and no ledger problem said once, and run side by side on threads
// of their own (as the HTTP side's readers run beside the monitor cycle).
#include "utilities/ha/health/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/cycle_deliveries.h"
#include "utilities/ha/health/incidents.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::FakeSiblings;

constexpr double kNow = 1766000000;

// A one-node cluster whose monitor cycle runs to its end: this node, the
// primary, stores a green record into `state_folder` and mails nothing.
void one_node_cluster(FakeSiblings& fakes, const std::string& state_folder,
                      const std::string& name) {
  fakes.config.state_folder = state_folder;
  fakes.clock.now = kNow;
  fakes.cluster.nodes =
      Document::array({cluster_node("node-1", name, Document::object(), "primary")});
  fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                             {"connectivity", {{"not_connected", Document::array()}}}};
  fakes.monitor_self_node.result = "";
}

std::size_t warnings_in(FakeSiblings& fakes) {
  std::size_t n = 0;
  for (const auto& entry : fakes.log_entries()) n += entry.level == "warning" ? 1 : 0;
  return n;
}

TEST(ModuleTest, AnIncompleteBundleIsRefusedNamingTheMember) {
  FakeSiblings fakes;
  const struct {
    const char* name;
    void (*unset)(contracts::Siblings&);
  } members[] = {
      {"cluster", [](contracts::Siblings& s) { s.cluster = nullptr; }},
      {"node", [](contracts::Siblings& s) { s.node = nullptr; }},
      {"clusterhealth", [](contracts::Siblings& s) { s.clusterhealth = nullptr; }},
      {"stat_utils", [](contracts::Siblings& s) { s.stat_utils = nullptr; }},
      {"stat", [](contracts::Siblings& s) { s.stat = nullptr; }},
      {"monitor_self_node", [](contracts::Siblings& s) { s.monitor_self_node = nullptr; }},
      {"tunable", [](contracts::Siblings& s) { s.tunable = nullptr; }},
      {"config", [](contracts::Siblings& s) { s.config = nullptr; }},
      {"conf", [](contracts::Siblings& s) { s.conf = nullptr; }},
      {"common_utils", [](contracts::Siblings& s) { s.common_utils = nullptr; }},
      {"util", [](contracts::Siblings& s) { s.util = nullptr; }},
      {"qvlog", [](contracts::Siblings& s) { s.qvlog = nullptr; }},
      {"postgres", [](contracts::Siblings& s) { s.postgres = nullptr; }},
      {"es", [](contracts::Siblings& s) { s.es = nullptr; }},
      {"mq", [](contracts::Siblings& s) { s.mq = nullptr; }},
      {"clock", [](contracts::Siblings& s) { s.clock = nullptr; }},
  };
  for (const auto& member : members) {
    contracts::Siblings bundle = fakes.bundle();
    member.unset(bundle);
    try {
      const Module module(bundle);
      ADD_FAILURE() << member.name << ": no error";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(std::string("'") + member.name + "'"),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_NO_THROW(Module{fakes.bundle()});
}

TEST(ModuleTest, TwoModulesKeepWhatTheyKeepApart) {
  testing::TempDir dir_a{"ha-module-a-"};
  testing::TempDir dir_b{"ha-module-b-"};
  FakeSiblings a;
  FakeSiblings b;
  one_node_cluster(a, dir_a.path(), "alpha");
  one_node_cluster(b, dir_b.path(), "beta");
  Module first(a.bundle());
  Module second(b.bundle());

  // The name map: filled by one module's cycle, not the other's.
  first.monitor_cluster_health();
  EXPECT_EQ(first.NODE_ID_TO_NODE_NAME_MAP.at("node-1"), "alpha");
  EXPECT_FALSE(second.NODE_ID_TO_NODE_NAME_MAP.contains("node-1"));
  second.monitor_cluster_health();
  EXPECT_EQ(second.NODE_ID_TO_NODE_NAME_MAP.at("node-1"), "beta");
  EXPECT_EQ(first.NODE_ID_TO_NODE_NAME_MAP.at("node-1"), "alpha");

  // The deliveries of a cycle: only its own module's are gathered.
  a.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                        {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  b.tunable.settings = a.tunable.settings;
  std::vector<NotificationDelivery> gathered;
  {
    const CycleDeliveries scope(first, gathered);
    second.notify_node_failure("the other module's", "m");
    first.notify_node_failure("this module's", "m");
  }
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].subject, "this module's");

  // A ledger problem is said once per module: the second module says it
  // although the first has said it already.
  for (const auto* dir : {&dir_a, &dir_b}) {
    // A folder where the ledger should be: it can be neither read nor replaced.
    const std::string ledger = dir->path() + "/" + INCIDENTS_FILE_NAME;
    std::filesystem::remove(ledger);
    std::filesystem::create_directory(ledger);
  }
  a.log_entries().clear();
  b.log_entries().clear();
  first.monitor_cluster_health();
  EXPECT_EQ(warnings_in(a), 1u);
  a.log_entries().clear();
  first.monitor_cluster_health();
  EXPECT_EQ(warnings_in(a), 0u) << "said once";
  second.monitor_cluster_health();
  EXPECT_EQ(warnings_in(b), 1u) << "said by this module too";
}

// Each thread runs cycles on a module of its own over components of its own;
// nothing of one module is reached from another thread (the ThreadSanitizer
// preset runs this test).
TEST(ModuleTest, ManyThreadsRunCyclesEachOnAModuleOfItsOwn) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 20;
  struct Runner {
    testing::TempDir dir{"ha-module-thread-"};
    FakeSiblings fakes;
    std::unique_ptr<Module> module;
    std::vector<CycleResult> results;
  };
  std::vector<std::unique_ptr<Runner>> runners;
  for (int t = 0; t < kThreads; ++t) {
    auto runner = std::make_unique<Runner>();
    one_node_cluster(runner->fakes, runner->dir.path(), "node-of-thread-" + std::to_string(t));
    runner->module = std::make_unique<Module>(runner->fakes.bundle());
    runners.push_back(std::move(runner));
  }
  std::vector<std::thread> threads;
  for (auto& runner : runners) {
    threads.emplace_back([&runner = *runner] {
      for (int c = 0; c < kCycles; ++c)
        runner.results.push_back(runner.module->run_monitor_cycle());
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const Runner& runner = *runners[static_cast<std::size_t>(t)];
    ASSERT_EQ(runner.results.size(), static_cast<std::size_t>(kCycles));
    for (const CycleResult& result : runner.results) {
      EXPECT_FALSE(result.error.has_value()) << result.error->info.message;
      EXPECT_TRUE(result.ran(CycleStep::detection));
    }
    EXPECT_EQ(runner.module->NODE_ID_TO_NODE_NAME_MAP.at("node-1"),
              "node-of-thread-" + std::to_string(t));
    EXPECT_EQ(runner.fakes.log.count("clusterhealth.update_node_health"),
              static_cast<std::size_t>(kCycles));
  }
}

}  // namespace
}  // namespace utilities::ha::health
