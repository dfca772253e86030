/*
 * Drives the module's map from node id to node name through the filling call and the map's own
 * lookups. A list given to the filling is merged into the map record by record; an empty, null or
 * omitted one makes it ask the registry, here a fake that logs its calls. The expectations read
 * the map's snapshot, single lookups and that log, so tests with several rounds clear what an
 * earlier round left behind. The last test shares one module between threads.
 */
#include "utilities/ha/health/node_name_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::SiblingsTest;

using NodeNameMapTest = SiblingsTest;

TEST_F(NodeNameMapTest, FillingSetsOneEntryPerRecordWithoutAskingTheRegistry) {
  module._initialize_node_id_to_node_name_map(
      {cluster_node("node-1", "alpha"), cluster_node("node-2", "beta")});
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.snapshot(),
            (std::map<std::string, std::string>{{"node-1", "alpha"}, {"node-2", "beta"}}));
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 0u);
}

TEST_F(NodeNameMapTest, LaterNameWinsAndMissingIdsKeepTheirEntries) {
  module._initialize_node_id_to_node_name_map(
      {cluster_node("node-1", "alpha"), cluster_node("node-2", "beta")});
  module._initialize_node_id_to_node_name_map(
      {cluster_node("node-2", "beta-renamed"), cluster_node("node-3", "gamma")});
  // The second filling merges and does not replace: node-1 is not in its list and stays, node-2
  // takes the new name, node-3 is added.
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.snapshot(),
            (std::map<std::string, std::string>{
                {"node-1", "alpha"}, {"node-2", "beta-renamed"}, {"node-3", "gamma"}}));
}

TEST_F(NodeNameMapTest, FalseLikeListAsksTheRegistryForEveryNode) {
  // The id node-7 occurs in no list given to the filling, so finding it in the map proves that the
  // name came from the registry.
  fakes.cluster.nodes = Document::array({cluster_node("node-7", "seven")});
  for (const Document& given : {Document::array(), Document(nullptr), Document::object()}) {
    fakes.log.clear();
    // Without this the second round would find node-7 from the first and pass even if the
    // registry's answer were ignored.
    module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
    module._initialize_node_id_to_node_name_map(given);
    ASSERT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 1u) << dumps(given);
    // The plain form, without the query arguments.
    EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes"), Document::array()) << dumps(given);
    EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.at("node-7"), "seven") << dumps(given);
  }
  fakes.log.clear();
  module._initialize_node_id_to_node_name_map();  // the default
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 1u);
}

TEST_F(NodeNameMapTest, UnknownIdIsAKeyErrorNamingTheId) {
  module._initialize_node_id_to_node_name_map(Document::array({cluster_node("node-1", "alpha")}));
  try {
    module.NODE_ID_TO_NODE_NAME_MAP.at("node-404");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    // The error carries the bare id for callers that handle it, while the text for people need
    // only contain it.
    EXPECT_EQ(e.key(), "node-404");
    EXPECT_NE(std::string(e.what()).find("node-404"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(module.NODE_ID_TO_NODE_NAME_MAP.contains("node-1"));
  // The failed lookup above must not have created an entry, as the index operator of std::map
  // would.
  EXPECT_FALSE(module.NODE_ID_TO_NODE_NAME_MAP.contains("node-404"));
}

TEST_F(NodeNameMapTest, BadRecordStopsTheFillingAndEarlierEntriesStay) {
  struct Case {
    const char* name;
    Document bad;
    // The key that the KeyError has to name. A record that has its keys but with a wrong type, or
    // that is no map, is a TypeError instead.
    const char* missing_key;  // null: a TypeError
  };
  const std::vector<Case> cases = {
      {"no nodeId", {{"nodeName", "x"}}, "nodeId"},
      {"no nodeName", {{"nodeId", "node-x"}}, "nodeName"},
      {"id not a text", {{"nodeId", 7}, {"nodeName", "x"}}, nullptr},
      {"name not a text", {{"nodeId", "node-x"}, {"nodeName", nullptr}}, nullptr},
      {"record not a map", "node-x", nullptr},
  };
  for (const auto& c : cases) {
    module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
    // The bad record stands between two good ones: alpha, before it, must be in the map
    // afterwards, and gamma, after it, must not. The filling neither rolls back nor skips ahead.
    const Document nodes = {cluster_node("node-1", "alpha"), c.bad,
                            cluster_node("node-3", "gamma")};
    if (c.missing_key != nullptr) {
      try {
        module._initialize_node_id_to_node_name_map(nodes);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), c.missing_key) << c.name;
      }
    } else {
      EXPECT_THROW(module._initialize_node_id_to_node_name_map(nodes), TypeError) << c.name;
    }
    EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.snapshot(),
              (std::map<std::string, std::string>{{"node-1", "alpha"}}))
        << c.name;
  }
  // A registry answer that is no list at all.
  fakes.cluster.nodes = {{"nodeId", "node-1"}};
  // The fake now answers with a single record instead of a list of records, which must not be
  // taken for a list of one.
  EXPECT_THROW(module._initialize_node_id_to_node_name_map(), TypeError);
}

// Several threads of one process fill the map and read it at once: every
// lookup of a known id finds one of the names ever given to it, and no entry
// is lost. Run under the sanitizer build as well.
TEST_F(NodeNameMapTest, ConcurrentFillsAndLookups) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // The shared id gets a name before the threads start, so that their first lookups cannot miss
  // it.
  module._initialize_node_id_to_node_name_map(Document::array({cluster_node("shared", "name-0")}));
  std::atomic<int> bad_lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &bad_lookups] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread gives the shared id its own name and goes round ten ids of its own, since r
        // % 10 runs from 0 to 9. New entries therefore appear in the first ten rounds and later
        // rounds overwrite them while others read.
        const Document nodes = {
            cluster_node("shared", "name-" + std::to_string(t)),
            cluster_node("own-" + std::to_string(t) + "-" + std::to_string(r % 10), "own")};
        module._initialize_node_id_to_node_name_map(nodes);
        // Another thread may have renamed the id since the filling, so any of name-0 to name-7 is
        // right. An id not found would throw out of the thread's function and end the whole test
        // program.
        const std::string shared = module.NODE_ID_TO_NODE_NAME_MAP.at("shared");
        if (shared.rfind("name-", 0) != 0 || std::stoi(shared.substr(5)) >= kThreads) ++bad_lookups;
        // This id was set in round 0 and belongs to this thread alone, so it must be there with
        // its one name in all later rounds.
        if (module.NODE_ID_TO_NODE_NAME_MAP.at("own-" + std::to_string(t) + "-0") != "own")
          ++bad_lookups;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad_lookups.load(), 0);
  // The shared id plus ten for each of the 8 threads, 81 entries. A smaller number means that an
  // insertion was lost.
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.size(), 1u + kThreads * 10u);
}

}  // namespace
}  // namespace utilities::ha::health
