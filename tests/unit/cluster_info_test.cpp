/*
 * Runs the module against fakes that log their calls, and checks both the cluster document from
 * get_cluster_info and the calls made to build it. The fixture describes three nodes as seen from
 * the primary, and the tests change those fakes before they call the module. Comparing dumped text
 * also fixes key order and spacing, while the call log fixes which siblings are asked and in what
 * order. The failure cases give each arrangement its own fakes and module, so none affects the
 * next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/reporting.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::SiblingsTest;

class ClusterInfoTest : public SiblingsTest {
 protected:
  ClusterInfoTest() {
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", nullptr, "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    fakes.node.primary_node_id = "node-1";
    fakes.stat.stat_for_primary = Document::parse(
        R"([{"node_id": "node-2", "total_lag": "0 bytes"}, {"node_id": "node-3", "total_lag": "1 kB"}])");
    // The leading space and trailing newline matter: node_ip is expected to hold the command's
    // output untrimmed.
    fakes.common_utils.default_result = {0, " 10.0.0.5 192.168.1.7 \n", ""};
    // Just under the next whole second, so the expected 1766000999 shows that the fraction is cut
    // off; rounding would give 1766001000.
    fakes.clock.now = 1766000999.99;
  }
};

// The fixture's statistics list turned into an object keyed by node_id, each entry still carrying
// its own node_id. It is compared as text, so the order of the entries counts.
const char* const kReplication =
    R"({"node-2": {"node_id": "node-2", "total_lag": "0 bytes"}, "node-3": {"node_id": "node-3", "total_lag": "1 kB"}})";

TEST_F(ClusterInfoTest, OnThePrimary) {
  fakes.node.passive = {"node-3"};
  const Document info = module.get_cluster_info();
  EXPECT_EQ(
      dumps(info),
      std::string(
          R"({"other_nodes": {)"
          R"("node-2": {"node_name": "beta", "node_status": "Active", "node_role": "Secondary", "health_status": "Green"}, )"
          R"("node-3": {"node_name": "gamma", "node_status": "Passive", "node_role": "Secondary", "health_status": "Green"}}, )"
          R"("node_name": "alpha", "node_status": "Active", "node_role": "Primary", "health_status": "Green", )"
          R"("replication": )") +
          kReplication +
          R"(, "is_cluster": true, "node_ip": " 10.0.0.5 192.168.1.7 \n", "timestamp": 1766000999})");
  // Redirected first, the map filled from the registry's plain form, then read.
  const std::vector<std::string> names = fakes.log.names();
  // Stops the test here when fewer calls were logged, because begin() + 4 would then point past
  // the end.
  ASSERT_GE(names.size(), 4u);
  const std::vector<std::string> head(names.begin(), names.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "conf.point_db_config_to_localhost", "cluster.get_cluster_nodes",
                      "cluster.get_other_cluster_node_ids", "cluster.SELF_NODE_ID"}));
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes"), Document::array());
  EXPECT_EQ(fakes.log.args_of("common_utils.execute_cmd"), Document::array({"hostname -I"}));
  EXPECT_EQ(fakes.log.args_of("util.list_of_dict_to_dict"),
            Document::array({fakes.stat.stat_for_primary, "node_id"}));
  EXPECT_EQ(fakes.log.count("stat.get_stat_for_primary"), 1u);
  // The "Green" in the expected text comes without any lookup of a node's stored health.
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 0u);
}

TEST_F(ClusterInfoTest, OnASecondaryThePrimarysEntryHoldsTheReplication) {
  fakes.set_self_node_id("node-2");
  fakes.cluster.cluster_setup = "yes";  // stored as the registry gives it
  fakes.node.passive = {"node-2"};
  const Document info = module.get_cluster_info();
  EXPECT_FALSE(info.contains("replication"));
  EXPECT_EQ(info.at("node_role"), "Secondary");
  EXPECT_EQ(info.at("node_status"), "Passive");
  EXPECT_EQ(info.at("is_cluster"), "yes");
  EXPECT_EQ(dumps(info.at("other_nodes").at("node-1").at("replication")), kReplication);
  EXPECT_FALSE(info.at("other_nodes").at("node-3").contains("replication"));
  EXPECT_EQ(info.at("other_nodes").size(), 2u);
}

TEST_F(ClusterInfoTest, SingleNodeAndFailedAddressCommand) {
  // With this node alone in the registry, other_nodes is still present as an empty object, and an
  // empty statistics list gives an empty replication object instead of a missing key.
  fakes.cluster.nodes = Document::array({cluster_node("node-1", "alpha", nullptr, "primary")});
  fakes.cluster.cluster_setup = false;
  fakes.stat.stat_for_primary = Document::array();
  // A failing command is no error: its output text is stored, empty or not.
  fakes.common_utils.default_result = {2, "", "hostname: invalid option"};
  const Document info = module.get_cluster_info();
  EXPECT_EQ(
      dumps(info),
      R"({"other_nodes": {}, "node_name": "alpha", "node_status": "Active", "node_role": "Primary", )"
      R"("health_status": "Green", "replication": {}, "is_cluster": false, "node_ip": "", "timestamp": 1766000999})");
}

TEST_F(ClusterInfoTest, AnIdListedTwiceKeepsItsLastInfo) {
  fakes.cluster.other_node_ids = Document::parse(R"(["node-3", "node-2", "node-3"])");
  fakes.node.passive = {};
  const Document info = module.get_cluster_info();
  std::vector<std::string> keys;
  for (auto it = info.at("other_nodes").begin(); it != info.at("other_nodes").end(); ++it)
    keys.push_back(it.key());
  // The repeated node-3 keeps the place of its first appearance, ahead of node-2.
  EXPECT_EQ(keys, (std::vector<std::string>{"node-3", "node-2"}));
  // Three listed ids plus this node itself make 4, so the repeated id is built twice and not
  // skipped.
  EXPECT_EQ(fakes.log.count("node.is_passive"), 4u);
}

TEST_F(ClusterInfoTest, BuildNodeInfoRejectsNonTextIdsBeforeReadingAnything) {
  // build_node_info is called directly here, so the name map has to be filled first. Clearing the
  // log afterwards leaves only the calls of build_node_info to be counted.
  module._initialize_node_id_to_node_name_map(fakes.cluster.nodes);
  fakes.log.clear();
  for (const Document& bad : {Document(2), Document(nullptr), Document(true),
                              Document::array({"node-2"}), Document::object()}) {
    try {
      module.build_node_info(bad);
      ADD_FAILURE() << dumps(bad) << ": no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(dumps(bad)), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fakes.log.calls().empty());
  EXPECT_EQ(
      dumps(module.build_node_info("node-2")),
      R"({"node_name": "beta", "node_status": "Active", "node_role": "Secondary", "health_status": "Green"})");
  EXPECT_EQ(fakes.log.names(), (std::vector<std::string>{"node.is_passive", "node.is_primary"}));
  EXPECT_EQ(fakes.log.args_of("node.is_primary"), Document::array({"node-2"}));
}

TEST_F(ClusterInfoTest, FailuresLeaveNoDocument) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeSiblings&)> arrange;
    std::function<void()> expect_error;
  };
  // The returned lambda rethrows the exception being handled, so it may run only inside a catch
  // block; a bare throw elsewhere ends in std::terminate. An exception of another type leaves the
  // lambda and fails the test.
  auto key_error = [](const char* key) {
    return [key] {
      try {
        throw;
      } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), key);
      }
    };
  };
  // Only the tag's type is used, through decltype, to choose the handler; the text given to its
  // constructor plays no part.
  auto of_type = [](auto tag) {
    return [] {
      try {
        throw;
      } catch (const decltype(tag)&) {
      }
    };
  };
  const std::vector<Case> cases = {
      {"other id not a text",
       [](auto& f) { f.cluster.other_node_ids = Document::parse(R"(["node-2", 3])"); },
       of_type(TypeError(""))},
      {"other id unknown to the registry's list",
       [](auto& f) { f.cluster.other_node_ids = Document::parse(R"(["node-2", "node-8"])"); },
       key_error("node-8")},
      {"self id unknown", [](auto& f) { f.set_self_node_id("node-0"); }, key_error("node-0")},
      {"other ids not a list", [](auto& f) { f.cluster.other_node_ids = "node-2"; },
       of_type(TypeError(""))},
      {"redirection fails",
       [](auto& f) {
         f.log.fail_on("conf.point_db_config_to_localhost", [] { throw OperationalError("x"); });
       },
       of_type(OperationalError(""))},
      {"statistics fail",
       [](auto& f) { f.log.fail_on("stat.get_stat_for_primary", [] { throw DataError("x"); }); },
       of_type(DataError(""))},
      {"runner fails",
       [](auto& f) { f.log.fail_on("common_utils.execute_cmd", [] { throw ValueError("x"); }); },
       of_type(ValueError(""))},
      {"node state fails",
       [](auto& f) { f.log.fail_on("node.is_primary", [] { throw ProgrammingError("x"); }); },
       of_type(ProgrammingError(""))},
  };
  for (const auto& c : cases) {
    testing::FakeSiblings f;
    // Copied before arrange runs, so the cases with unknown ids are checked against the same three
    // nodes and a case may still change the registry.
    f.cluster.nodes = fakes.cluster.nodes;
    c.arrange(f);
    Module own(f.bundle());
    try {
      own.get_cluster_info();
      ADD_FAILURE() << c.name << ": no error";
    } catch (...) {
      SCOPED_TRACE(c.name);
      // Has to stay within this catch block, where the exception that expect_error rethrows is
      // still current.
      c.expect_error();
    }
  }
}

}  // namespace
}  // namespace utilities::ha::health
