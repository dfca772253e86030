// Role truth: the nodes' own databases against the registry, as a rule and
// as the cluster view shows it; and the view of a node reading its standby's
// copy that asked the other secondaries.
#include "utilities/ha/health/role_truth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/monitor_cycle.h"
#include "utilities/ha/health/peer_question.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::shown_record;
using testing::SiblingsTest;

constexpr std::int64_t kNow = 1766000000;
// Facts exactly 900 seconds old still count and facts of 901 seconds do not. The view tests do not
// hand this limit to the module, so the ages they use rely on the fakes' configured limit agreeing
// with it.
constexpr std::int64_t kLimit = 900;

// An empty in_recovery or timeline stands for a database that gave no answer. The default age of
// 10 seconds is well within the limit; an age of 901 gives observed_at 1765999099.
contracts::NodeFacts facts(const std::string& id, std::optional<bool> in_recovery,
                           std::optional<std::int64_t> timeline, std::int64_t age = 10) {
  contracts::NodeFacts f;
  f.node_id = id;
  f.in_recovery = in_recovery;
  f.timeline = timeline;
  f.observed_at = kNow - age;
  return f;
}

TEST(RoleTruthTest, EachDisagreementOfTheDatabasesWithTheRegistryIsOneFinding) {
  NodeNameMap names;
  names.set("a", "node-a");
  names.set("b", "node-b");
  names.set("c", "node-c");
  const std::vector<std::string> nodes = {"a", "b", "c"};
  using Facts = std::vector<contracts::NodeFacts>;
  // In every case the registry names node a primary, so the facts alone decide. Timelines are
  // compared with that node's only: where it has none, b on 2 and c on 1 give no divergence. A
  // writable b on timeline 2 against a's 1 is reported as writable, not as diverged.
  const struct {
    const char* name;
    Facts given;
    std::vector<RoleTruthFinding> found;
    // Only the last two cases turn this off. The first of them has the same facts as the promotion
    // of node-b while node-a runs, but loses the split brain finding, since the stored claim of an
    // unreachable primary cannot be confirmed.
    bool primary_database_reachable = true;
  } cases[] = {
      {"as the registry says",
       {facts("a", false, 1), facts("b", true, 1), facts("c", true, 1)},
       {}},
      {"a promotion the registry does not know, node-a's database stopped",
       {facts("a", std::nullopt, std::nullopt), facts("b", false, 2), facts("c", true, 1)},
       {{"writable_not_primary", "b",
         "node-b's database accepts writes but the registry names node-a primary"}}},
      {"node-b promoted while node-a runs",
       {facts("a", false, 1), facts("b", false, 2), facts("c", true, 1)},
       {{"split_brain", "", "split brain: node-a and node-b both accept writes"},
        {"writable_not_primary", "b",
         "node-b's database accepts writes but the registry names node-a primary"}}},
      {"a standby on a diverged timeline",
       {facts("a", false, 2), facts("b", true, 2), facts("c", true, 1)},
       {{"timeline_diverged", "c",
         "timeline diverged: node-c's database is on timeline 1, the primary node-a's on "
         "timeline 2"}}},
      {"facts older than the heartbeat limit claim nothing",
       {facts("a", false, 1), facts("b", false, 2, kLimit + 1), facts("c", true, 1, kLimit + 1)},
       {}},
      {"at the limit they still count",
       {facts("a", false, 1), facts("b", false, 2, kLimit)},
       {{"split_brain", "", "split brain: node-a and node-b both accept writes"},
        {"writable_not_primary", "b",
         "node-b's database accepts writes but the registry names node-a primary"}}},
      {"nodes that write no facts are role unknown, never failed", {facts("a", false, 1)}, {}},
      {"the primary's database unreachable from the reader: its stored claim is no split brain",
       {facts("a", false, 1), facts("b", false, 2), facts("c", true, 1)},
       {{"writable_not_primary", "b",
         "node-b's database accepts writes but the registry names node-a primary"}},
       false},
      {"... yet its timeline still tells a diverged standby",
       {facts("a", false, 1), facts("b", true, 1), facts("c", true, 2)},
       {{"timeline_diverged", "c",
         "timeline diverged: node-c's database is on timeline 2, the primary node-a's on "
         "timeline 1"}},
       false},
  };
  for (const auto& c : cases) {
    std::map<std::string, contracts::NodeFacts> given;
    // Keyed by node id, so a node without facts is simply absent from the map, as b and c are in
    // the case of nodes that write none.
    for (const auto& f : c.given) given[f.node_id] = f;
    std::vector<RoleTruthFinding> found = role_truth_findings(
        given, nodes, std::string("a"), names, kNow, kLimit, c.primary_database_reachable);
    // The whole list is compared, so an extra finding or another order fails too: the split brain,
    // which belongs to no single node and has an empty id, comes before the finding on b.
    EXPECT_EQ(found, c.found) << c.name;
  }
  // Three ways to a role: b is fresh and accepts writes, c is in recovery but one second too old,
  // and a has no entry. The last two both give unknown.
  std::map<std::string, contracts::NodeFacts> given = {{"b", facts("b", false, 2)},
                                                       {"c", facts("c", true, 1, kLimit + 1)}};
  EXPECT_EQ(database_role(given, "b", kNow, kLimit), "writable");
  EXPECT_EQ(database_role(given, "c", kNow, kLimit), "unknown");
  EXPECT_EQ(database_role(given, "a", kNow, kLimit), "unknown");
}

Document record(const std::string& id, std::int64_t age) { return shown_record(id, kNow - age); }

// node-a (primary), node-b, node-c; the view is computed on node-b.
class RoleTruthViewTest : public SiblingsTest {
 protected:
  // Everything starts out healthy: each record is 10 seconds old and both standbys appear in the
  // replication table. A severity above ok therefore comes from what a test changes.
  RoleTruthViewTest() {
    fakes.set_self_node_id("b");
    // The files the module keeps between calls go to a folder of this test alone. The body can use
    // the path because members are constructed before it runs.
    fakes.config.state_folder = dir_.path();
    fakes.clock.now = static_cast<double>(kNow);
    fakes.cluster.nodes =
        Document::array({cluster_node("a", "node-a", nullptr, "primary"),
                         cluster_node("b", "node-b"), cluster_node("c", "node-c")});
    fakes.node.primary_node_id = "a";
    fakes.stat.replication_table = {{{"node_name", "node-b"}}, {{"node_name", "node-c"}}};
    for (const char* id : {"a", "b", "c"}) fakes.clusterhealth.records[id] = record(id, 10);
  }
  // The result refers into the view, which must outlive it. An unknown id records a failure and
  // falls back to the first row so the test can go on; that needs a view with at least one row.
  const NodeView& node_of(const ClusterView& view, const std::string& id) {
    for (const auto& node : view.nodes) {
      if (node.node_id == id) return node;
    }
    ADD_FAILURE() << "no row for " << id;
    return view.nodes.front();
  }
  testing::TempDir dir_;
};

TEST_F(RoleTruthViewTest, ASplitBrainIsCriticalOnTheViewItsJsonAndItsLine) {
  fakes.facts.stored = {
      {"a", facts("a", false, 1)}, {"b", facts("b", false, 2)}, {"c", facts("c", true, 1)}};
  const ClusterView view = module.compute_cluster_view();
  EXPECT_EQ(view.verdict, Severity::critical);
  EXPECT_EQ(node_of(view, "b").severity, Severity::critical);
  EXPECT_EQ(node_of(view, "b").database_role, "writable");
  EXPECT_EQ(node_of(view, "c").database_role, "in_recovery");
  // The finding weighs on node-b and on the verdict of the whole view, but not on node-c, whose
  // standby follows the primary's timeline.
  EXPECT_EQ(node_of(view, "c").severity, Severity::ok);
  EXPECT_NE(view.summary.find("split brain: node-a and node-b both accept writes"),
            std::string::npos)
      << view.summary;
  EXPECT_NE(
      view.summary.find("node-b's database accepts writes but the registry names node-a primary"),
      std::string::npos)
      << view.summary;
  const Document doc = cluster_view_document(view);
  // The rows keep the order of the registry, so index 1 is node-b.
  EXPECT_EQ(doc.at("nodes").at(1).at("database_role"), "writable");
  const std::string line = render_plugin_line(view);
  // A search from the end limited to position 0 only matches at the start, so this demands that
  // the split brain leads the line ahead of the other finding.
  EXPECT_EQ(line.rfind("HA-HEALTH CRITICAL - split brain: node-a and node-b both accept writes", 0),
            0U)
      << line;
}

// Missing facts are not a fault: the role is shown as unknown and the verdict stays ok.
TEST_F(RoleTruthViewTest, WithoutFactsTheRolesAreUnknownAndNothingIsFound) {
  const ClusterView view = module.compute_cluster_view();
  EXPECT_EQ(view.verdict, Severity::ok) << view.summary;
  for (const auto& node : view.nodes) EXPECT_EQ(node.database_role, "unknown") << node.node_id;
}

TEST_F(RoleTruthViewTest, OnTheStandbysCopyAnAnsweringSecondaryIsAliveAndThisNodeIsCutOff) {
  // The copy is frozen: node-c's record is past the heartbeat limit there.
  fakes.clusterhealth.records["c"] = record("c", 1000);
  ClusterViewOptions standby;
  standby.primary_database_reachable = false;
  // Computed before any peer round is stored. It is the baseline that the outdated round at the
  // end has to reproduce.
  const ClusterView before = module.compute_cluster_view(standby);
  EXPECT_TRUE(node_of(before, "c").stale);
  EXPECT_NE(before.summary.find("the primary's database unreachable from this node"),
            std::string::npos);

  PeerRound round;
  // Asked 4 seconds before the fixed clock, which gives the age of 4 in the row, the table and the
  // summary below.
  round.asked_at = static_cast<double>(kNow - 4);
  round.self_node_id = "b";
  round.self_node_name = "node-b";
  round.unreachable_since = static_cast<double>(kNow - 300);
  PeerFinding c;
  c.node_id = "c";
  c.node_name = "node-c";
  c.kind = PeerFinding::Kind::receives;
  c.wal_receiver_status = "streaming";
  c.receipt_age = 1;
  round.peers = {c};
  // The round reaches the view through the file in the state folder, so this also covers writing
  // it as a document and reading it back.
  testing::write_file(peer_round_file(dir_.path()), dumps(peer_round_document(round)));
  const ClusterView view = module.compute_cluster_view(standby);
  const NodeView& gamma = node_of(view, "c");
  // The record of node-c is still 1000 seconds old, past the limit. Its fresh answer is what makes
  // the row count as alive.
  EXPECT_FALSE(gamma.stale);
  EXPECT_EQ(gamma.severity, Severity::ok);
  EXPECT_EQ(gamma.answered_age_in_sec, std::optional<std::int64_t>(4));
  const std::string table = render_status_table(view, {}, module.local_time());
  EXPECT_NE(table.find("alive (answered 4 s ago)"), std::string::npos) << table;
  EXPECT_EQ(view.verdict, Severity::critical);
  // Compared as a whole: with a peer still receiving, the fault is placed on this node's own
  // connection, and nothing else is left in the summary. The verdict stays critical although the
  // row of node-c is ok.
  EXPECT_EQ(view.summary,
            "this node is cut off from the primary's database (node-c still receives from the "
            "primary, answered 4 s ago)");

  // An answer older than the heartbeat limit is no answer now.
  round.asked_at = static_cast<double>(kNow - kLimit - 1);
  testing::write_file(peer_round_file(dir_.path()), dumps(peer_round_document(round)));
  const ClusterView old = module.compute_cluster_view(standby);
  EXPECT_TRUE(node_of(old, "c").stale);
  // The file is still there but its answer is 901 seconds old, so the view must read exactly as it
  // did without a round.
  EXPECT_EQ(old.summary, before.summary);
}

TEST_F(RoleTruthViewTest, TheCycleMailsEachFindingOncePerIncidentUnderTheNotificationPolicy) {
  // No service is stopped or disconnected, so the mail counted below can only come from the role
  // findings.
  fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                             {"connectivity", {{"not_connected", Document::array()}}}};
  fakes.monitor_self_node.result = "";
  fakes.tunable.settings = {
      {consts::CONFIGPROPS_KEY_ENABLED, true},
      {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"},
      {consts::CONFIGPROPS_KEY_NOTIFICATION_POLICY, consts::NOTIFICATION_POLICY_ON_CHANGE}};
  // Node b is left out on purpose: its facts have to come from what the cycle observes itself, set
  // just below.
  fakes.facts.stored = {{"a", facts("a", false, 1)}, {"c", facts("c", true, 1)}};
  // This cycle's own facts: node-b's database was promoted.
  fakes.facts.own = facts("b", false, 2);
  fakes.facts.store_now = kNow;

  const CycleResult first = module.run_monitor_cycle(true);
  ASSERT_EQ(first.kind(), CycleKind::succeeded) << first.kind_reason();
  // Both findings go out in a single command, one line each, followed by the common closing text.
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1U);
  const Document params = testing::sent_request(fakes.log).at("params");
  EXPECT_EQ(params.at("subject"), message_constants::ROLE_TRUTH_SUBJECT);
  EXPECT_EQ(
      params.at("content"),
      std::string("split brain: node-a and node-b both accept writes\n"
                  "node-b's database accepts writes but the registry names node-a primary\n") +
          message_constants::mconsts_140);

  // Under on_change the incident is not mailed again while it lasts.
  fakes.log.clear();
  // Nothing has changed since the first cycle, so the same split brain is found again; the silence
  // comes from the policy and not from a missing finding.
  const CycleResult second = module.run_monitor_cycle(true);
  EXPECT_EQ(second.kind(), CycleKind::succeeded);
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0U);

  // The registry follows the promotion, node-a's database stopped: nothing
  // more to find, nothing mailed. (Naming node-b primary retired the roles
  // the others had stated before: node-a's is unknown until it observes
  // again, which its database, stopped, cannot answer.)
  fakes.log.clear();
  fakes.node.primary_node_id = "b";
  fakes.cluster.nodes =
      Document::array({cluster_node("a", "node-a"), cluster_node("b", "node-b", nullptr, "primary"),
                       cluster_node("c", "node-c")});
  fakes.facts.stored["a"] = facts("a", std::nullopt, std::nullopt);
  // The standby has followed the promotion: its timeline 2 matches that of node-b, the new
  // primary. Left on timeline 1 it would be a divergence, and a new finding.
  fakes.facts.stored["c"] = facts("c", true, 2);
  const CycleResult followed = module.run_monitor_cycle(true);
  EXPECT_EQ(followed.kind(), CycleKind::succeeded) << followed.kind_reason();
  // Other mails are allowed here, so only their subjects are checked; with none sent the loop does
  // not run.
  for (std::size_t i = 0; i < fakes.log.count("common_utils.execute_cmd"); ++i) {
    EXPECT_NE(testing::sent_request(fakes.log, i).at("params").at("subject"),
              message_constants::ROLE_TRUTH_SUBJECT);
  }
}

}  // namespace
}  // namespace utilities::ha::health
