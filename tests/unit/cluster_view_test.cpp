/*
 * Feeds a fake three-node cluster with a fixed clock to the cluster view and compares the verdict,
 * summary, rows and rendered texts with expected values. A test alters the fakes or the kept
 * files, calls compute_cluster_view, may pass the result through select_nodes or
 * apply_check_bounds, and then checks the view or hands it to a renderer. Several tests also run
 * the primary's detection on the same fakes, so that the view and the mails are compared on the
 * same data. Table-driven tests reuse one fixture for all their cases, so a case's changes must be
 * undone or overwritten before the next one starts.
 */
#include "utilities/ha/health/cluster_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/check_bounds.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/kept_files.h"
#include "utilities/ha/health/last_cycle.h"
#include "utilities/ha/health/monitoring_outage.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::FakeSiblings;
using testing::sent_request;
using testing::shown_record;
using testing::SiblingsTest;
namespace mc = message_constants;

// The fake clock's whole second. Timestamps are written as offsets from it, so a record made with
// age 12 is exactly 12 s old however long the test takes to run.
constexpr std::int64_t kNow = 1766000000;
constexpr std::int64_t GiB = 1073741824;
// One second past the 900 s limit that the view reports, so records of this age count as missed by
// the smallest whole step.
constexpr std::int64_t kMissed = 901;  // beyond 5 min x 3 misses

// The age is counted back from kNow: 901 gives the timestamp kNow - 901. Tests that need a future
// or malformed timestamp overwrite the "timestamp" key of the record afterwards.
Document record(const std::string& id, const std::string& status = consts::NODE_HEALTH_GREEN,
                std::int64_t age = 12, const Document& not_running = Document::array(),
                const Document& not_connected = Document::array()) {
  return shown_record(id, kNow - age, status, not_running, not_connected);
}

// The lag text and the byte count are independent, and nothing here makes them agree. The byte
// count is what gets compared with a bound: a test that raises just the bytes to 2 GiB and leaves
// "1.0 KiB" as the text still gets its warning.
Document repl(const std::string& id, const std::string& lag, std::int64_t bytes,
              const std::string& comment = "streaming") {
  return {{"nodeId", id}, {"total_lag", lag}, {"total_lag_in_bytes", bytes}, {"comment", comment}};
}

// Comment text that marks a replication entry's node as being in a fire drill. It stands where
// "streaming" stands for a node that replicates normally.
const std::string kDrill = std::string("on ") + consts::FIREDRILL_IN_PROGRESS_STATE;

// alpha (node-1) is the primary; beta (node-2) and gamma (node-3) stream
// from it with a small lag.
class ClusterViewTest : public SiblingsTest {
 protected:
  // Builds a healthy cluster whose verdict is OK, so a test has to arrange just the trouble it is
  // about. No lag, time or slot threshold is set, which leaves the 1 GiB lag rule in force and the
  // time and slot bounds unset.
  ClusterViewTest() {
    // The quarter second shows that the view works in whole seconds: generated_at is expected to
    // equal kNow, and a record stored at kNow - 12 to be 12 s old.
    fakes.clock.now = static_cast<double>(kNow) + 0.25;
    // What the monitor keeps between runs is this test's own.
    fakes.config.state_folder = state_dir_.path();
    // The primary is registered second on purpose of order: the view must put node-1 in the first
    // row itself, and could not pass by copying this list. Later code indexes the list by
    // position, where 0 is beta, 1 is alpha and 2 is gamma.
    fakes.cluster.nodes = Document::array({cluster_node("node-2", "beta"),
                                           cluster_node("node-1", "alpha", nullptr, "primary"),
                                           cluster_node("node-3", "gamma")});
    // This id must be one of the registered ones. A test that sets it to node-9 gets a critical
    // finding for a primary that is not registered.
    fakes.node.primary_node_id = "node-1";
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    // Entries here are matched by node name, not by id. A secondary whose name is absent is judged
    // out of sync, so a test that renames a node must rename it here too.
    fakes.stat.replication_table = {{{"node_name", "beta"}}, {{"node_name", "gamma"}}};
    fakes.clusterhealth.records["node-1"] = record("node-1");
    fakes.clusterhealth.records["node-2"] = record("node-2");
    fakes.clusterhealth.records["node-3"] = record("node-3");
    // This must come after node-1's record is assigned, because the lags are stored inside that
    // record and a later assignment would drop them. Beta's entry is at index 0, which several
    // tests rely on.
    set_replication({repl("node-2", "1.0 KiB", 1024), repl("node-3", "2.0 KiB", 2048)});
  }
  // Replaces the whole list in the primary's record, where the lags of all secondaries are kept.
  // Any test that puts a new record under node-1 loses these entries and has to set them again if
  // it needs them.
  void set_replication(const Document& entries) {
    fakes.clusterhealth.records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT] = entries;
  }
  // Returns a reference into the given view, so the view must outlive its use; a temporary view is
  // good just until the end of the full expression.
  const NodeView& node_of(const ClusterView& view, const std::string& id) {
    for (const auto& node : view.nodes) {
      if (node.node_id == id) return node;
    }
    // ADD_FAILURE does not stop the test, so the first row is returned to let it go on. This needs
    // a view with at least one row, as front() of an empty vector is undefined.
    ADD_FAILURE() << "no row for " << id;
    return view.nodes.front();
  }
  // Members are constructed before the constructor's body runs, which is why the body can already
  // hand this directory's path to the configuration.
  testing::TempDir state_dir_;
  // Writes the file in the state folder from which the view learns when this node's monitor last
  // ran, in the form last_cycle_document gives it. It must be called before compute_cluster_view
  // to have an effect on that view.
  void keep_last_cycle(const LastCycle& cycle) {
    testing::write_file(kept_file(state_dir_.path(), LAST_CYCLE_FILE),
                        dumps(last_cycle_document(cycle)));
  }
  // The names the primary's detection mails as failed in this cluster.
  std::set<std::string> mailed_as_failed() {
    // The log is emptied first so that the count below tells of this detection run alone. Calls
    // logged earlier are lost to the caller, so checks on them must come before.
    fakes.log.clear();
    module._detect_secondary_nodes_failure(
        fakes.clusterhealth.get_secondary_nodes_health("node-1"));
    std::set<std::string> names;
    // No command run means that no mail was sent, which is the same as no node mailed as failed.
    if (fakes.log.count("common_utils.execute_cmd") == 0) return names;
    // The mail's text lies two levels down in the request, under params and then content.
    std::istringstream body(sent_request(fakes.log).at("params").at("content").get<std::string>());
    // The line must start with the six characters "Node: ", so "Node: beta" yields beta. The lag
    // group writes "Node:beta" without the blank, fails the match at the sixth character, and so
    // is not taken for a failed node.
    for (std::string line; std::getline(body, line);) {
      // Only the failed group writes "Node: " with a blank.
      if (line.rfind("Node: ", 0) == 0) names.insert(line.substr(6));
    }
    return names;
  }
};

// One situation and its outcome. The summary is compared as a whole, so the wording of the
// findings and their order are part of what is checked.
struct ViewCase {
  const char* name;
  std::function<void(FakeSiblings&)> arrange;
  Severity verdict;
  std::string summary;
};

// Walks through one situation after another on the same fixture. Besides the expected verdict and
// summary, it checks that the secondaries the view calls failed are those the detection would
// mail.
TEST_F(ClusterViewTest, VerdictOfEachSituationFollowsTheDetectionRules) {
  const std::vector<ViewCase> cases = {
      {"healthy", [](FakeSiblings&) {}, Severity::ok, "3 nodes, primary alpha"},
      {"secondary missed its heartbeat",
       [](FakeSiblings& f) {
         f.clusterhealth.records["node-2"] = record("node-2", "green", kMissed);
       },
       Severity::critical, "beta: missed heartbeat (901 s)"},
      {"secondary out of sync",
       [](FakeSiblings& f) {
         // Gamma is left out of the table while its record stays fresh and green, so the missing
         // replication is the sole reason for the failure.
         f.stat.replication_table = {{{"node_name", "beta"}}};
       },
       Severity::critical, "gamma: out of sync"},
      {"secondary red with services down",
       [](FakeSiblings& f) {
         // A red status with a service down is a failure. The next case has the same red status
         // with an empty service list and is OK, so the status alone does not decide.
         f.clusterhealth.records["node-3"] = record("node-3", "red", 5, {"nginx"});
       },
       Severity::critical, "gamma: failed: nginx service(s) not running."},
      {"secondary red without a failure verdict is not failed",
       [](FakeSiblings& f) { f.clusterhealth.records["node-3"] = record("node-3", "red"); },
       Severity::ok, "3 nodes, primary alpha"},
      {"secondary yellow is degraded",
       [](FakeSiblings& f) {
         // The same yellow status and the same service give a warning here on a secondary, but a
         // critical failure further down on the primary.
         f.clusterhealth.records["node-2"] = record("node-2", "yellow", 5, {"elasticsearch"});
       },
       Severity::warning, "beta: degraded (yellow)"},
      {"fire drill with a missed heartbeat is a fire drill only",
       [](FakeSiblings& f) {
         // The record is red, 901 s old and has a service down, any of which could raise an alarm,
         // yet the drill comment leaves a single warning. Index 0 below is beta's replication
         // entry.
         f.clusterhealth.records["node-2"] = record("node-2", "red", kMissed, {"postgres"});
         f.clusterhealth.records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT][0]["comment"] =
             kDrill;
       },
       Severity::warning, "beta: fire drill"},
      {"lag over the threshold",
       [](FakeSiblings& f) {
         // Beta's 1.5 GiB is over the 1 GiB bound. Gamma's lag is exactly 1 GiB and is not in the
         // summary, which shows that a lag equal to the bound is still within it.
         f.clusterhealth.records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT] = {
             repl("node-2", "1.5 GiB", GiB + GiB / 2), repl("node-3", "1.0 GiB", GiB)};
       },
       Severity::warning, "beta: lag 1.5 GiB over 1 GiB"},
      {"primary yellow with the search index down fails by its verdict",
       [](FakeSiblings& f) {
         // The new record takes the place of the fixture's and its lag entries, so the replication
         // list is set again, this time empty. The verdict then rests on the service alone.
         Document primary = record("node-1", "yellow", 5, {"elasticsearch"});
         primary[consts::NODE_HEALTH_REPLICATION_STAT] = Document::array();
         f.clusterhealth.records["node-1"] = primary;
       },
       Severity::critical, "alpha: failed: elasticsearch service(s) not running."},
      {"primary missed its heartbeat",
       [](FakeSiblings& f) { f.clusterhealth.records["node-1"]["timestamp"] = kNow - 1202; },
       Severity::critical, "alpha: missed heartbeat (1202 s)"},
      {"registered node without a record",
       [](FakeSiblings& f) { f.clusterhealth.records.erase("node-3"); }, Severity::critical,
       "gamma: no record"},
      {"no primary at all",
       [](FakeSiblings& f) {
         // An HaError from this lookup becomes a finding and the view is still computed with three
         // rows. The view then has no primary id, so the checks on the first row below are skipped
         // for this case.
         f.log.fail_on("node.get_primary_node_id", [] { throw HaError("no primary registered"); });
       },
       Severity::critical, "no primary"},
      {"external database: replication not watched",
       [](FakeSiblings& f) {
         // With a database of the cluster's own, the empty table would put both secondaries out of
         // sync. With an external one the same table gives no finding.
         f.conf.config = {{"postgres", {{"external", true}}}};
         f.stat.replication_table = Document::array();
       },
       Severity::ok, "3 nodes, primary alpha"},
      {"certificate expiring soon",
       [](FakeSiblings& f) {
         f.clusterhealth.records["node-1"]["misc_stat"] = {
             {"uptime", nullptr},
             {"sme_cert_status",
              {{"expiry_status", "expiring_soon"}, {"expiry_date", "Jan-02-2027"}}}};
       },
       Severity::warning, "alpha: certificate expiring on Jan-02-2027"},
      {"a clock an hour ahead of the store's is clock skew",
       [](FakeSiblings& f) {
         // Beta's timestamp is kNow + 3600 against a write time of kNow - 12, a gap of 3612 s, and
         // is reported as skew. Gamma's timestamp of kNow - 12 is 60 s after its write time of
         // kNow - 72 and draws no finding, so a small gap is tolerated.
         f.clusterhealth.records["node-2"]["timestamp"] = kNow + 3600;
         f.clusterhealth.write_times["node-2"] = {kNow - 12, kNow};
         f.clusterhealth.write_times["node-3"] = {kNow - 12 - 60, kNow};
       },
       Severity::warning, "beta: clock skew"},
      {"a clock an hour behind the store's: missed by its timestamp, and clock skew",
       [](FakeSiblings& f) {
         // The timestamp is 3600 + 12 = 3612 s old and so counts as missed, though the write time
         // is just 12 s ago. Both findings are kept: the skew explains the old timestamp but does
         // not cancel the missed heartbeat.
         f.clusterhealth.records["node-2"]["timestamp"] = kNow - 3600 - 12;
         f.clusterhealth.write_times["node-2"] = {kNow - 12, kNow};
         f.clusterhealth.write_times["node-3"] = {kNow - 12 - 60, kNow};
       },
       Severity::critical, "beta: missed heartbeat (3612 s), beta: clock skew"},
      // The report fails on such a record: the view names the node the same
      // way and judges it unusable (CRITICAL), never OK.
      {"services null: the report cannot show it, so the record is unusable",
       [](FakeSiblings& f) { f.clusterhealth.records["node-2"]["services"] = nullptr; },
       Severity::critical,
       "beta: stored record unreadable: the stored health record of node 'node-2' is "
       "unreadable: cannot read key 'not_running' of a null value: a map is required"},
      {"a section the report shows is missing: unusable",
       [](FakeSiblings& f) { f.clusterhealth.records["node-3"].erase("disk"); }, Severity::critical,
       "gamma: stored record unreadable: the stored health record of node 'node-3' is "
       "unreadable: missing key 'disk'"},
      {"a record the store cannot read fails that node alone",
       [](FakeSiblings& f) {
         // The third record read, gamma's (the primary comes first).
         f.log.fail_on("clusterhealth.get_node_health", [calls = 0]() mutable {
           // The counter lives in the lambda, hence mutable, and the test is for equality, so the
           // third read fails and later ones pass again.
           if (++calls == 3) {
             throw contracts::UnreadableRecordError(
                 nullptr, {{"node-3", "it holds a JSON array, not a map"}});
           }
         });
       },
       Severity::critical,
       "gamma: stored record unreadable: the stored health record of node 'node-3' is "
       "unreadable: it holds a JSON array, not a map"},
      {"an unreadable record fails that node alone",
       [](FakeSiblings& f) {
         // Beta's timestamp is a word and gamma's record is too old. Both appear in the summary,
         // so an unreadable record does not stop the judging of the nodes after it.
         f.clusterhealth.records["node-2"]["timestamp"] = "yesterday";
         f.clusterhealth.records["node-3"] = record("node-3", "green", kMissed);
       },
       Severity::critical,
       "beta: stored record unreadable: the record's 'timestamp': not a whole number: the text "
       "\"yesterday\" holds no decimal integer, gamma: missed heartbeat (901 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSiblings& f = fakes;
    // Copies, not references: arrange changes the fakes in place, and these are what the end of
    // the loop puts back.
    const Document saved_records = f.clusterhealth.records;
    const Document saved_table = f.stat.replication_table;
    const Document saved_config = f.conf.config;
    c.arrange(f);

    const ClusterView view = module.compute_cluster_view();
    EXPECT_EQ(view.verdict, c.verdict);
    EXPECT_EQ(view.summary, c.summary);
    // ASSERT ends the test here if the count is wrong, because the code below reads the second row
    // by index.
    ASSERT_EQ(view.nodes.size(), 3u);
    if (view.primary_node_id) {
      EXPECT_EQ(view.nodes.front().node_id, "node-1") << "the primary comes first";
      EXPECT_TRUE(view.nodes.front().primary);
    }

    // One truth: the secondaries the view holds failed are the ones the
    // primary's detection mails as failed.
    if (view.primary_node_id && fakes.clusterhealth.records.contains("node-1") &&
        view.nodes[1].record_error == std::nullopt) {
      // The comparison with the mails runs when there is a primary with a record, the second row's
      // record could be read and all three records are present. The other cases are judged by
      // verdict and summary alone.
      std::set<std::string> failed_in_view;
      for (const auto& node : view.nodes) {
        if (!node.primary && node.failed) failed_in_view.insert(node.node_name);
      }
      if (fakes.clusterhealth.records.size() == 3) {
        // This has to run before the records are put back, since the detection must see the same
        // arranged data that the view was computed from.
        EXPECT_EQ(failed_in_view, mailed_as_failed());
      }
    }
    // Puts the fixture back for the next case. A new arrange function that changes any other fake
    // needs its own line here.
    f.clusterhealth.records = saved_records;
    f.stat.replication_table = saved_table;
    f.conf.config = saved_config;
    f.clusterhealth.write_times.clear();
    // A new log also drops the failures registered with fail_on, which would otherwise make the
    // lookups of the following cases throw.
    f.log = testing::CallLog();
  }
}

// Checks the fields of the rows rather than the summary, with all of gamma's troubles at once:
// passive, 901 s old and absent from the replication table.
TEST_F(ClusterViewTest, RowsCarryTheJudgementsOfEachRule) {
  fakes.node.passive = {"node-3"};
  fakes.clusterhealth.records["node-3"] = record("node-3", "green", kMissed);
  fakes.stat.replication_table = {{{"node_name", "beta"}}};
  const ClusterView view = module.compute_cluster_view();

  EXPECT_EQ(view.self_node_id, "node-1");
  EXPECT_EQ(view.generated_at, kNow);
  // Five minutes times three misses, in seconds.
  EXPECT_EQ(view.heartbeat_limit_in_sec, 900);
  EXPECT_EQ(view.lag_threshold_in_gb, 1);

  const NodeView& alpha = node_of(view, "node-1");
  EXPECT_EQ(alpha.replication, ReplicationState::primary);
  EXPECT_EQ(alpha.age_in_sec, 12);
  EXPECT_FALSE(alpha.stale);
  EXPECT_EQ(alpha.severity, Severity::ok);

  const NodeView& beta = node_of(view, "node-2");
  EXPECT_EQ(beta.replication, ReplicationState::streaming);
  EXPECT_EQ(beta.lag, "1.0 KiB");
  EXPECT_EQ(beta.lag_in_bytes, 1024);
  EXPECT_FALSE(beta.passive);

  // Stale and not replicated to: failed by the heartbeat (the detection
  // stops there), while the replication column still says out of sync.
  const NodeView& gamma = node_of(view, "node-3");
  EXPECT_TRUE(gamma.passive);
  EXPECT_TRUE(gamma.stale);
  EXPECT_EQ(gamma.age_in_sec, kMissed);
  EXPECT_TRUE(gamma.failed);
  EXPECT_EQ(gamma.reason, mc::mconsts_143);
  EXPECT_EQ(gamma.replication, ReplicationState::out_of_sync);
  // ASSERT guards the index on the next line. One finding is the point of the check: being out of
  // sync shows in the replication column but is not reported a second time as a problem of its
  // own.
  ASSERT_EQ(gamma.findings.size(), 1u);
  EXPECT_EQ(gamma.findings[0].kind, "missed_heartbeat");
}

TEST_F(ClusterViewTest, PrimaryDatabaseUnreachableIsCriticalAndReplicationUnknown) {
  fakes.stat.replication_table = Document::array();  // a standby's own view is empty
  // The options say that the primary's database cannot be reached and give no time for the
  // standby's copy.
  const ClusterView view = module.compute_cluster_view({false, std::nullopt});
  EXPECT_EQ(view.verdict, Severity::critical);
  EXPECT_EQ(view.summary, "the primary's database unreachable from this node");
  EXPECT_EQ(node_of(view, "node-2").replication, ReplicationState::unknown);
  EXPECT_FALSE(node_of(view, "node-2").failed) << "no out-of-sync test on the standby's view";
  // The table is not asked for at all, which is stronger than its answer being ignored: beta and
  // gamma are absent from it and would otherwise be out of sync.
  EXPECT_EQ(fakes.log.count("stat.get_secondary_nodes_from_replication_table"), 0u);
}

// An unreadable record turns into a finding on its node, but an OperationalError means that the
// store itself failed. It leaves compute_cluster_view as an exception, so callers have to handle
// it.
TEST_F(ClusterViewTest, DatabaseErrorsPassToTheCaller) {
  fakes.log.fail_on("clusterhealth.get_node_health",
                    [] { throw OperationalError("cannot connect to PostgreSQL at 127.0.0.1"); });
  EXPECT_THROW(module.compute_cluster_view(), OperationalError);
}

TEST_F(ClusterViewTest, SelectedNodesKeepTheirOwnVerdict) {
  fakes.clusterhealth.records["node-3"] = record("node-3", "green", kMissed);
  const ClusterView view = module.compute_cluster_view();
  ASSERT_EQ(view.verdict, Severity::critical);
  // Selecting nodes works out the verdict and the summary anew from the chosen rows. Gamma makes
  // the whole view critical, while beta alone is OK.
  const ClusterView beta = select_nodes(view, {"node-2"});
  ASSERT_EQ(beta.nodes.size(), 1u);
  EXPECT_EQ(beta.verdict, Severity::ok);
  EXPECT_EQ(beta.summary, "1 node");
  // With gamma among the chosen rows its missed heartbeat returns to the summary; healthy alpha
  // adds a row but no text.
  const ClusterView gamma = select_nodes(view, {"node-3", "node-1"});
  EXPECT_EQ(gamma.nodes.size(), 2u);
  EXPECT_EQ(gamma.summary, "gamma: missed heartbeat (901 s)");
}

// The view's lag bound is the byte setting when it is set, else the GiB rule
// (a fraction taken as the rule takes it); the mails keep the GiB rule alone.
TEST_F(ClusterViewTest, LagBoundIsTheByteSettingFirstWhileTheMailsKeepTheGiBRule) {
  constexpr std::int64_t MiB = 1048576;
  const char* const gib = consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD;
  const char* const bytes = consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD;
  // The expected outcome is given twice, for the view and for the mail, because the two can
  // differ. A lag of 50 MiB with a byte bound of 16 MiB warns in the view alone; a lag of 1.5 GiB
  // with a byte bound of 2 GiB is told in the mail alone.
  const struct {
    const char* name;
    Document settings;  // beside the fixture's
    std::int64_t lag;   // beta's, in bytes
    std::int64_t bound;
    std::string over;         // what beta's lag finding says it is over, "" for none
    std::string mailed_over;  // the GiB of beta's block in the mail, "" for no block
  } cases[] = {
      {"the GiB rule alone", Document::object(), GiB + GiB / 2, GiB, "1 GiB", "1"},
      {"a lag at the bound is not over it", Document::object(), GiB, GiB, "", ""},
      {"a finer byte bound: the view warns, the mail does not",
       {{bytes, 16 * MiB}},
       50 * MiB,
       16 * MiB,
       "16777216 bytes",
       ""},
      {"a wider byte bound: the mail warns, the view does not",
       {{bytes, 2 * GiB}},
       GiB + GiB / 2,
       2 * GiB,
       "",
       "1"},
      {"a byte bound equal to the lag", {{bytes, 50 * MiB}}, 50 * MiB, 50 * MiB, "", ""},
      {"the byte bound before a GiB threshold that is set",
       {{gib, 3}, {bytes, "1024"}},
       1025,
       1024,
       "1024 bytes",
       ""},
      {"0.5 GiB stored: 0 GiB, as the rule takes it", {{gib, 0.5}}, 50 * MiB, 0, "0 GiB", "0"},
      {"1.5 GiB stored: 1 GiB", {{gib, 1.5}}, GiB + 1, GiB, "1 GiB", "1"},
  };
  const Document fixture_settings = fakes.tunable.settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the fixture's settings removes the keys of the previous case, which
    // update would leave in place if the new case does not set them.
    fakes.tunable.settings = fixture_settings;
    fakes.tunable.settings.update(c.settings);
    // The text follows the byte count of the case, for instance "1610612736 B" for 1.5 GiB. The
    // finding and the mail both quote it, so it is reused in both expectations below.
    const std::string lag_text = std::to_string(c.lag) + " B";
    set_replication({repl("node-2", lag_text, c.lag), repl("node-3", "2.0 KiB", 2048)});

    const ClusterView view = module.compute_cluster_view();
    EXPECT_EQ(view.lag_threshold_in_bytes, c.bound);
    const NodeView& beta = node_of(view, "node-2");
    EXPECT_EQ(beta.lag_over_threshold, !c.over.empty());
    // Findings are picked by kind, so other findings on beta would not upset the count. An
    // expected empty list also shows that no lag finding was made at all.
    std::vector<std::string> lag_findings;
    for (const auto& finding : beta.findings) {
      if (finding.kind == "lag_over_threshold") lag_findings.push_back(finding.text);
    }
    EXPECT_EQ(lag_findings, c.over.empty()
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{"lag " + lag_text + " over " + c.over});
    // The renderings show the same bound.
    const std::string perfdata =
        "lag_beta=" + std::to_string(c.lag) + "B;" + std::to_string(c.bound) + ";;0";
    // The item for a 1.5 GiB lag under the default rule reads lag_beta=1610612736B;1073741824;;0:
    // the value, the warning bound, no critical bound, and the minimum.
    EXPECT_NE(render_plugin_line(view).find(perfdata), std::string::npos)
        << render_plugin_line(view);
    const Document doc = cluster_view_document(view);
    EXPECT_EQ(doc.at("lag_threshold_bytes"), c.bound);
    // Row 1 is beta, since the primary takes row 0.
    EXPECT_EQ(doc.at("nodes")[1].at("replication").at("over_threshold"), !c.over.empty());

    // The primary's mail: the GiB rule, whatever the byte bound.
    fakes.log.clear();
    // Runs the detection on the records the view has just judged. The log was cleared above, so
    // any mail found is this run's.
    module._detect_secondary_nodes_failure(
        fakes.clusterhealth.get_secondary_nodes_health("node-1"));
    std::string body;
    if (fakes.log.count("common_utils.execute_cmd") > 0) {
      body = sent_request(fakes.log).at("params").at("content").get<std::string>();
    }
    const std::string block =
        "Node:beta\n" + mc::fill_template(mc::LAG_THRESHOLD_REACHED_MSG, {lag_text, c.mailed_over});
    // The block starts with "Node:beta" without a blank, the form of the lag group. It is looked
    // for whole, so a mail that quotes another lag or another GiB figure does not count as a
    // match.
    EXPECT_EQ(body.find(block) != std::string::npos, !c.mailed_over.empty()) << body;
  }
}

// A byte bound that is no whole number fails the view, naming the setting; the
// mails never read it.
TEST_F(ClusterViewTest, AByteBoundThatIsNoNumberFailsTheViewAndNotTheMails) {
  // A setting stored as text is accepted if it is a decimal integer, as "1024" is in the test
  // above. A unit after the digits makes it unreadable, and the view fails instead of falling back
  // on the GiB rule.
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD] = "16MB";
  set_replication({repl("node-2", "1.5 GiB", GiB + GiB / 2), repl("node-3", "2.0 KiB", 2048)});
  try {
    module.compute_cluster_view();
    // Reached just when nothing was thrown. The catch names ValueError, so an exception of an
    // unrelated type leaves the test as a failure.
    ADD_FAILURE() << "the view was computed";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the HA setting 'pg_repl_lag_bytes_threshold': not a whole number: the text "
              "\"16MB\" holds no decimal integer");
  }
  fakes.log.clear();
  module._detect_secondary_nodes_failure(fakes.clusterhealth.get_secondary_nodes_health("node-1"));
  // Beta's 1.5 GiB is over the default 1 GiB, so exactly one mail goes out despite the bad byte
  // setting.
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u) << "beta's lag is mailed";
}

// critical= and warning= of the performance data count each node once, at its
// severity, and each cluster-wide finding, which has no node: critical is
// above 0 exactly under CRITICAL, warning under WARNING.
CheckBounds lag_bounds(std::optional<std::int64_t> warning,
                       std::optional<std::int64_t> critical = std::nullopt) {
  // Sets the byte part of the two lag bounds and leaves the seconds and the ages empty. An empty
  // bound means that the check gives none, and the view's own setting stays in force.
  CheckBounds bounds;
  bounds.warning_lag.bytes = warning;
  bounds.critical_lag.bytes = critical;
  return bounds;
}

CheckBounds age_bounds(std::optional<std::int64_t> warning, std::optional<std::int64_t> critical) {
  // Either age may be empty: with a critical age alone, the age items of the plugin line have no
  // warning figure.
  CheckBounds bounds;
  bounds.warning_age_in_sec = warning;
  bounds.critical_age_in_sec = critical;
  return bounds;
}

// A check's own bounds: an explicit lag bound first, then the byte setting,
// then the GiB rule; a critical lag bound and the age bounds add findings;
// a missed heartbeat stays CRITICAL whatever they say; every figure stays in
// the performance data with the bounds that judged it.
TEST_F(ClusterViewTest, ACheckJudgesTheViewByItsOwnBounds) {
  const char* const bytes = consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD;
  // Summaries name critical findings before warnings: with bounds of 1000 and 2000 bytes, gamma's
  // 2048 is critical and comes first, and beta's 1024 is a warning and comes second, against their
  // order in the view.
  const struct {
    const char* name;
    std::function<void(FakeSiblings&)> arrange;
    CheckBounds bounds;
    Severity verdict;
    std::string summary;
    std::vector<std::string> perfdata;  // items the line holds
  } cases[] = {
      {"no bound: the view's own",
       [](FakeSiblings&) {},
       {},
       Severity::ok,
       "3 nodes, primary alpha",
       {"age_alpha=12s;;900;0", "lag_beta=1024B;1073741824;;0", "lag_gamma=2048B;1073741824;;0"}},
      {"a warning bound under one lag",
       [](FakeSiblings&) {},
       lag_bounds(1500),
       Severity::warning,
       "gamma: lag 2.0 KiB over 1500 bytes",
       {"lag_beta=1024B;1500;;0", "lag_gamma=2048B;1500;;0", "warning=1;0;;0"}},
      {"a critical bound over the warning one",
       [](FakeSiblings&) {},
       lag_bounds(1000, 2000),
       Severity::critical,
       "gamma: lag 2.0 KiB over 2000 bytes, beta: lag 1.0 KiB over 1000 bytes",
       {"lag_beta=1024B;1000;2000;0", "lag_gamma=2048B;1000;2000;0", "critical=1;;0;0",
        "warning=1;0;;0"}},
      {"an explicit bound wider than the byte setting clears its findings",
       [bytes](FakeSiblings& f) { f.tunable.settings[bytes] = 1000; },
       lag_bounds(1048576),
       Severity::ok,
       "3 nodes, primary alpha",
       {"lag_beta=1024B;1048576;;0"}},
      {"a critical bound alone: the warning bound stays the byte setting",
       [bytes](FakeSiblings& f) { f.tunable.settings[bytes] = 1000; },
       lag_bounds(std::nullopt, 4096),
       Severity::warning,
       "beta: lag 1.0 KiB over 1000 bytes, gamma: lag 2.0 KiB over 1000 bytes",
       {"lag_beta=1024B;1000;4096;0"}},
      {"out of sync: the lag is U and no bound judges it",
       [](FakeSiblings& f) {
         // Gamma has a stored lag of 2048 bytes, far over the bound of 1, but it does not
         // replicate. Its lag is given as U, for unknown, and just beta's is judged.
         f.stat.replication_table = {{{"node_name", "beta"}}};
       },
       lag_bounds(1),
       Severity::critical,
       "gamma: out of sync, beta: lag 1.0 KiB over 1 bytes",
       {"lag_beta=1024B;1;;0", "lag_gamma=U;1;;0"}},
      {"no record: the age is U",
       [](FakeSiblings& f) { f.clusterhealth.records.erase("node-3"); },
       {},
       Severity::critical,
       "gamma: no record",
       {"age_gamma=U;;900;0", "lag_gamma=U;1073741824;;0"}},
      {"a record over the warning age",
       [](FakeSiblings& f) { f.clusterhealth.records["node-3"] = record("node-3", "green", 300); },
       age_bounds(60, 600),
       Severity::warning,
       "gamma: record 300 s old, over 60 s",
       {"age_alpha=12s;60;600;0", "age_gamma=300s;60;600;0"}},
      {"a record over a critical age under the heartbeat limit",
       [](FakeSiblings& f) { f.clusterhealth.records["node-3"] = record("node-3", "green", 300); },
       age_bounds(std::nullopt, 120),
       Severity::critical,
       "gamma: record 300 s old, over 120 s",
       {"age_gamma=300s;;120;0", "stale=0;;0;0"}},
      {"a critical age over the heartbeat limit never hides a missed heartbeat",
       [](FakeSiblings& f) {
         // The check asks for a critical age of 3600 s, but the line shows 900 as the critical
         // figure: a wider bound does not replace the heartbeat limit, while narrower ones such as
         // 600 or 120 do.
         f.clusterhealth.records["node-3"] = record("node-3", "green", kMissed);
       },
       age_bounds(60, 3600),
       Severity::critical,
       "gamma: missed heartbeat (901 s)",
       {"age_gamma=901s;60;900;0", "stale=1;;0;0"}},
  };
  // Settings, records and the replication table are what the cases above change, so these three
  // are copied and put back before each case.
  const Document fixture_settings = fakes.tunable.settings;
  const Document fixture_records = fakes.clusterhealth.records;
  const Document fixture_table = fakes.stat.replication_table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.tunable.settings = fixture_settings;
    fakes.clusterhealth.records = fixture_records;
    fakes.stat.replication_table = fixture_table;
    c.arrange(fakes);
    // The bounds are applied to a finished view, which may add findings or remove those that the
    // stored settings produced.
    const ClusterView view = apply_check_bounds(module.compute_cluster_view(), c.bounds);
    EXPECT_EQ(view.verdict, c.verdict);
    EXPECT_EQ(view.summary, c.summary);
    // The renderer needs the same bounds that judged the view. With others, the figures beside a
    // value would not explain the verdict at the start of the line.
    const std::string line = render_plugin_line(view, c.bounds);
    for (const auto& item : c.perfdata) {
      // The leading blank ties the match to the start of an item, so a label that merely ends in
      // the same letters does not pass.
      EXPECT_NE(line.find(" " + item), std::string::npos) << item << "\n" << line;
    }
    // Each node's severity is the worst of its findings.
    for (const auto& node : view.nodes) {
      // Starting at ok makes a node without findings come out as OK. The check catches a severity
      // left over from findings that the check's bounds have removed.
      Severity worst = Severity::ok;
      for (const auto& finding : node.findings) worst = std::max(worst, finding.severity);
      EXPECT_EQ(node.severity, worst) << node.node_id;
    }
  }
}

// What the statistics component answers of the primary's replication views:
// beta a synchronous standby 0.4 s behind, gamma an asynchronous one 42 s
// behind, and the given slots.
Document primary_details(const Document& slots = Document::array()) {
  // Beta's 1258291 bytes are 1.2 MiB, far from the 1024 bytes in the stored record, so a test can
  // tell which of the two sources a figure came from. Gamma's replay lag matches its record.
  const auto replica = [](const char* name, const char* sync, std::int64_t replay_bytes,
                          double replay_seconds) {
    return Document{
        {"node_name", name},
        {"state", "streaming"},
        {"sync_state", sync},
        {"client_addr", "127.0.0.1"},
        {"positions",
         {{"sent", "0/3000000"},
          {"write", "0/3000000"},
          {"flush", "0/2000000"},
          {"replay", "0/1000000"}}},
        {"lag_bytes", {{"sent", 0}, {"write", 0}, {"flush", 16}, {"replay", replay_bytes}}},
        {"lag_seconds", {{"write", 0.001}, {"flush", 0.002}, {"replay", replay_seconds}}}};
  };
  // The answer of a server that is itself the primary: it lists replicas and has no receiver.
  // Replicas carry a node name and no id, so they are matched to the rows by name.
  return {
      {"supported", true},
      {"in_recovery", false},
      {"read_at", kNow},
      {"replicas", {replica("beta", "sync", 1258291, 0.4), replica("gamma", "async", 2048, 42)}},
      {"slots", slots},
      {"receiver", nullptr}};
}

TEST_F(ClusterViewTest, TimeLagIsJudgedByItsSettingOrAnExplicitBoundAndNeverMailed) {
  fakes.stat.replication_details = primary_details();
  const char* const seconds = consts::CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD;
  // Beta is 0.4 s and gamma 42 s behind in every case, so a bound of 30 catches gamma alone, 0.3
  // catches both, and 50 neither. In CheckBounds the first pair is the warning lag as bytes and
  // seconds, the second pair the critical lag.
  const struct {
    const char* name;
    Document setting;  // pg_repl_lag_seconds_threshold, or null
    CheckBounds bounds;
    Severity verdict;
    std::string summary;
    std::string perfdata;  // the time lag items of the plugin line
  } cases[] = {
      {"unset: no time finding",
       nullptr,
       {},
       Severity::ok,
       "3 nodes, primary alpha",
       "lag_time_beta=0.400s;;;0 lag_time_gamma=42.000s;;;0"},
      {"the setting under one lag",
       30,
       {},
       Severity::warning,
       "gamma: lag 42 s over 30 s",
       "lag_time_beta=0.400s;30.000;;0 lag_time_gamma=42.000s;30.000;;0"},
      {"the setting as a text",
       "0.3",
       {},
       Severity::warning,
       "beta: lag 0.4 s over 0.3 s, gamma: lag 42 s over 0.3 s",
       "lag_time_beta=0.400s;0.300;;0 lag_time_gamma=42.000s;0.300;;0"},
      {"an explicit bound wins over the setting", 30, CheckBounds{{{}, 50.0}, {}, {}, {}},
       Severity::ok, "3 nodes, primary alpha",
       "lag_time_beta=0.400s;50.000;;0 lag_time_gamma=42.000s;50.000;;0"},
      {"an explicit critical bound", nullptr, CheckBounds{{{}, 0.1}, {{}, 10.0}, {}, {}},
       Severity::critical, "gamma: lag 42 s over 10 s, beta: lag 0.4 s over 0.1 s",
       "lag_time_beta=0.400s;0.100;10.000;0 lag_time_gamma=42.000s;0.100;10.000;0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Erasing first gives every case a known start. A null in the table then means that the key is
    // absent, which is not the same as a null stored under it.
    fakes.tunable.settings.erase(seconds);
    if (!c.setting.is_null()) fakes.tunable.settings[seconds] = c.setting;
    const ClusterView view = apply_check_bounds(module.compute_cluster_view(), c.bounds);
    EXPECT_EQ(view.verdict, c.verdict);
    EXPECT_EQ(view.summary, c.summary);
    const std::string line = render_plugin_line(view, c.bounds);
    // Both time items are looked for as one string, so this also checks that they stand side by
    // side and in the order of the rows.
    EXPECT_NE(line.find(c.perfdata), std::string::npos) << line;
    // The byte lag keeps its own bound, the mails the GiB rule.
    EXPECT_NE(line.find("lag_gamma=2048B;1073741824;;0"), std::string::npos) << line;
    // An empty set says that no node is mailed as failed, even where an explicit bound makes
    // gamma's time lag critical.
    EXPECT_EQ(mailed_as_failed(), std::set<std::string>());
  }
}

TEST_F(ClusterViewTest, TheServersReplicationShowsBesideTheRecordsLag) {
  fakes.stat.replication_details = primary_details();
  const ClusterView view = module.compute_cluster_view();
  const NodeView& beta = node_of(view, "node-2");
  // ASSERT, because the lines below read through the optional.
  ASSERT_TRUE(beta.replication_detail.has_value());
  EXPECT_EQ(beta.replication_detail->sync_state, "sync");
  // The stages are stored in the order sent, write, flush, replay, so index 2 is the flush lag.
  EXPECT_EQ(beta.replication_detail->lag_bytes[2], 16);
  // The record's lag stays what the rules judge.
  EXPECT_EQ(beta.lag_in_bytes, 1024);
  const std::string table = render_status_table(view, {false}, module.local_time());
  // The table prefers the server's replay figures: 1258291 / 1048576 rounds to 1.2 MiB, where the
  // record says 1.0 KiB.
  EXPECT_NE(table.find("streaming sync, lag 1.2 MiB / 0.4 s"), std::string::npos) << table;
  EXPECT_NE(table.find("streaming async, lag 2.0 KiB / 42 s"), std::string::npos) << table;
  EXPECT_EQ(table.find("Replication slots:"), std::string::npos) << table;

  const Document doc = cluster_view_document(view);
  const Document& replication = doc["nodes"][1]["replication"];
  EXPECT_EQ(replication["source"], "primary");
  EXPECT_EQ(replication["sync_state"], "sync");
  EXPECT_EQ(replication["stage_lag_bytes"],
            Document({{"sent", 0}, {"write", 0}, {"flush", 16}, {"replay", 1258291}}));
  EXPECT_EQ(replication["lag_seconds"]["replay"], 0.4);
  EXPECT_EQ(replication["lag_seconds_upper_bound"], false);
  // A secondary the server does not list has no figures of it.
  fakes.stat.replication_details["replicas"].erase(1);
  const Document without = cluster_view_document(module.compute_cluster_view());
  // Gamma's entry has been removed from the server's answer. Its keys stay in the document with
  // null values, so a reader can rely on their presence.
  EXPECT_EQ(without["nodes"][2]["replication"]["source"], nullptr);
  EXPECT_EQ(without["nodes"][2]["replication"]["lag_seconds"]["replay"], nullptr);
  // A name the server lists twice shows its first entry, wherever the other is.
  Document twice = fakes.stat.replication_details["replicas"][0];
  // Works on a copy, so the first entry for beta keeps "sync" while the second differs from it.
  twice["sync_state"] = "potential";
  fakes.stat.replication_details["replicas"].push_back(twice);
  EXPECT_EQ(node_of(module.compute_cluster_view(), "node-2").replication_detail->sync_state,
            "sync");
  auto& replicas = fakes.stat.replication_details["replicas"];
  // With the copy moved to the front, "potential" is shown. It is the position in the list that
  // decides, not which state ranks higher.
  replicas.insert(replicas.begin(), twice);
  EXPECT_EQ(node_of(module.compute_cluster_view(), "node-2").replication_detail->sync_state,
            "potential");
}

TEST_F(ClusterViewTest, ReadOnItsOwnStandbyASecondarysTimeLagIsAnUpperBound) {
  // The view is now read on beta. A standby's server knows its own receiver and lists no replicas,
  // so it has figures for this one row.
  fakes.cluster.self_node_id = "node-2";
  fakes.stat.replication_details = {{"supported", true},
                                    {"in_recovery", true},
                                    {"read_at", kNow},
                                    {"replicas", Document::array()},
                                    {"slots", Document::array()},
                                    {"receiver",
                                     {{"status", "streaming"},
                                      {"receive_lsn", "0/3000000"},
                                      {"replay_lsn", "0/2F00000"},
                                      {"pending_bytes", 1048576},
                                      {"last_msg_receipt_time", kNow - 1.5},
                                      {"replay_age_seconds", 13.2},
                                      {"sender_host", "127.0.0.1"}}}};
  // The replay age of 13.2 s is over this bound. It is rounded to "13 s" in the finding, which
  // says "at most" because the time since the last replayed change may exceed the true lag.
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD] = 10;
  ClusterViewOptions options;
  options.primary_database_reachable = false;
  const ClusterView view = module.compute_cluster_view(options);
  const NodeView& beta = node_of(view, "node-2");
  ASSERT_TRUE(beta.replication_detail.has_value());
  EXPECT_TRUE(beta.replication_detail->upper_bound);
  // Gamma is another standby, of which beta's server knows nothing.
  EXPECT_FALSE(node_of(view, "node-3").replication_detail.has_value());
  // Looked up by kind, since beta may have further findings at other positions. The ASSERT after
  // it keeps the end iterator from being dereferenced.
  const auto found = std::find_if(beta.findings.begin(), beta.findings.end(), [](const Finding& f) {
    return f.kind == "lag_time_over_threshold";
  });
  ASSERT_NE(found, beta.findings.end());
  EXPECT_EQ(found->text, "lag at most 13 s over 10 s");
  const Document doc = cluster_view_document(view);
  EXPECT_EQ(doc["nodes"][1]["replication"]["lag_seconds_upper_bound"], true);
  // The pending bytes of the receiver are shown as the replay lag. They fit the two positions:
  // 3000000 less 2F00000 in hexadecimal is 100000, or 1048576 bytes.
  EXPECT_EQ(doc["nodes"][1]["replication"]["stage_lag_bytes"]["replay"], 1048576);
}

TEST_F(ClusterViewTest, SlotsAreJudgedByTheirBoundsAndALostSlotIsCritical) {
  // Retained bytes, WAL status and inactive time are passed as documents so that a case can give
  // null, as for an active slot, which has no inactive time.
  const auto slot = [](const char* name, bool active, Document retained, Document wal_status,
                       Document inactive) {
    return Document{
        {"slot_name", name},           {"slot_type", "physical"},  {"active", active},
        {"retained_bytes", retained},  {"wal_status", wal_status}, {"safe_wal_size", nullptr},
        {"inactive_seconds", inactive}};
  };
  // The retention bound is in GiB and may be a fraction: "0.03125" is 32 MiB, so a slot that
  // retains 64 MiB is over it. A slot with null retained bytes passes even a bound of 0. A lost or
  // unreserved WAL is critical with no bound set.
  const struct {
    const char* name;
    Document slots;
    Document inactive_setting;
    Document retention_setting;  // GiB
    Severity verdict;
    std::string summary;
  } cases[] = {
      {"no bound set: nothing", Document::array({slot("s1", false, 64 * 1048576, "reserved", 600)}),
       nullptr, nullptr, Severity::ok, "3 nodes, primary alpha"},
      {"inactive past its bound",
       Document::array(
           {slot("s1", false, 1024, "reserved", 600), slot("s2", true, 1024, "reserved", nullptr)}),
       300, nullptr, Severity::warning, "slot s1 inactive for 600 s, over 300 s"},
      {"inactive within its bound", Document::array({slot("s1", false, 1024, "reserved", 60)}), 300,
       nullptr, Severity::ok, "3 nodes, primary alpha"},
      {"retains more than its bound",
       Document::array({slot("s1", true, 64 * 1048576, "reserved", nullptr)}), nullptr, "0.03125",
       Severity::warning, "slot s1 retains 64.0 MiB, over 32.0 MiB"},
      {"no WAL reserved yet retains nothing",
       Document::array({slot("s1", false, nullptr, nullptr, 5)}), nullptr, 0, Severity::ok,
       "3 nodes, primary alpha"},
      {"WAL lost", Document::array({slot("s1", false, nullptr, "lost", 5)}), nullptr, nullptr,
       Severity::critical, "slot s1: WAL lost"},
      {"WAL unreserved", Document::array({slot("s1", true, 1024, "unreserved", nullptr)}), nullptr,
       nullptr, Severity::critical, "slot s1: WAL unreserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The replicas stay the same in all cases. Their time lag of up to 42 s causes no finding
    // because no seconds threshold is set.
    fakes.stat.replication_details = primary_details(c.slots);
    // Both settings are removed first, so a bound from the previous case cannot judge this one.
    fakes.tunable.settings.erase(consts::CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD);
    fakes.tunable.settings.erase(consts::CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD);
    if (!c.inactive_setting.is_null())
      fakes.tunable.settings[consts::CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD] = c.inactive_setting;
    if (!c.retention_setting.is_null())
      fakes.tunable.settings[consts::CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD] =
          c.retention_setting;
    const ClusterView view = module.compute_cluster_view();
    EXPECT_EQ(view.verdict, c.verdict);
    EXPECT_EQ(view.summary, c.summary);
    // Slots are carried in the view whether or not they give rise to a finding.
    EXPECT_EQ(view.slots.size(), c.slots.size());
    EXPECT_EQ(mailed_as_failed(), std::set<std::string>());
  }
  // One slot to show the units: 1536 bytes become 1.5 KiB and 7200 s become 2 h, while the null
  // safe WAL size is shown as a dash.
  fakes.stat.replication_details =
      primary_details(Document::array({slot("s1", false, 1536, "extended", 7200)}));
  const std::string table =
      render_status_table(module.compute_cluster_view(), {false}, module.local_time());
  EXPECT_NE(table.find("Replication slots:\n"
                       "SLOT  TYPE      ACTIVE  RETAINED  WAL STATUS  SAFE WAL SIZE  INACTIVE\n"
                       "s1    physical  no      1.5 KiB   extended    -              2 h\n"),
            std::string::npos)
      << table;
}

TEST_F(ClusterViewTest, ReplicationFiguresOfTheWrongTypeAreAWarningOfTheirOwn) {
  fakes.stat.replication_details = primary_details();
  // A text where a number of seconds belongs. The figures are an addition to the stored records,
  // so the result is a warning for the view as a whole and no node is failed, unlike an unreadable
  // health record, which is critical.
  fakes.stat.replication_details["replicas"][0]["lag_seconds"]["replay"] = "soon";
  const ClusterView view = module.compute_cluster_view();
  EXPECT_EQ(view.verdict, Severity::warning);
  EXPECT_EQ(view.summary,
            "replication figures unreadable: the replication of 'beta': 'replay' is not a number "
            "of seconds: \"soon\"");
}

TEST_F(ClusterViewTest, PerformanceDataCountsAgreeWithTheVerdict) {
  // The counts are critical first, then warning. Findings of the cluster as a whole count too: an
  // unreachable primary database together with beta's missed heartbeat gives critical=2.
  const struct {
    const char* name;
    std::function<void(FakeSiblings&)> arrange;
    bool primary_database_reachable;
    std::vector<std::string> selected;  // empty: every node
    Severity verdict;
    std::string counts;
  } cases[] = {
      {"healthy", [](FakeSiblings&) {}, true, {}, Severity::ok, "critical=0;;0;0 warning=0;0;;0"},
      {"a lag over the threshold",
       [](FakeSiblings& f) {
         // Just the bytes are raised; the lag's text stays "1.0 KiB". The text is not part of what
         // this test compares.
         f.clusterhealth
             .records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT][0]["total_lag_in_bytes"] =
             2 * GiB;
       },
       true,
       {},
       Severity::warning,
       "critical=0;;0;0 warning=1;0;;0"},
      {"a node both missing its heartbeat and lagging counts once",
       [](FakeSiblings& f) {
         // Beta gets a critical finding and would get a warning for its lag. It is counted once,
         // under critical, and warning stays 0.
         f.clusterhealth.records["node-2"] = record("node-2", "green", kMissed);
         f.clusterhealth
             .records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT][0]["total_lag_in_bytes"] =
             2 * GiB;
       },
       true,
       {},
       Severity::critical,
       "critical=1;;0;0 warning=0;0;;0"},
      {"a critical node and a degraded one",
       [](FakeSiblings& f) {
         f.clusterhealth.records["node-2"] = record("node-2", "green", kMissed);
         f.clusterhealth.records["node-3"] = record("node-3", "yellow", 5, {"elasticsearch"});
       },
       true,
       {},
       Severity::critical,
       "critical=1;;0;0 warning=1;0;;0"},
      {"no primary",
       [](FakeSiblings& f) {
         // There is no node to blame here, yet critical is 1, so the count cannot contradict the
         // CRITICAL verdict.
         f.log.fail_on("node.get_primary_node_id", [] { throw HaError("no primary registered"); });
       },
       true,
       {},
       Severity::critical,
       "critical=1;;0;0 warning=0;0;;0"},
      {"the primary is not registered",
       [](FakeSiblings& f) { f.node.primary_node_id = "node-9"; },
       true,
       {},
       Severity::critical,
       "critical=1;;0;0 warning=0;0;;0"},
      {"the primary's database unreachable",
       [](FakeSiblings& f) { f.stat.replication_table = Document::array(); },
       false,
       {},
       Severity::critical,
       "critical=1;;0;0 warning=0;0;;0"},
      {"the primary's database unreachable and a secondary missing its heartbeat",
       [](FakeSiblings& f) {
         // The empty table stands for a standby's own answer. It must not add out-of-sync
         // findings, or the count would be more than 2.
         f.stat.replication_table = Document::array();
         f.clusterhealth.records["node-2"] = record("node-2", "green", kMissed);
       },
       false,
       {},
       Severity::critical,
       "critical=2;;0;0 warning=0;0;;0"},
      {"the primary's database unreachable, one healthy node shown",
       [](FakeSiblings& f) { f.stat.replication_table = Document::array(); },
       false,
       {"node-3"},
       Severity::critical,
       "critical=1;;0;0 warning=0;0;;0"},
      {"one degraded node shown",
       [](FakeSiblings& f) {
         // Beta is critical but not among the selected nodes, so its finding leaves the counts
         // along with its row. In the case before, the unreachable database belongs to no node and
         // stays after the selection.
         f.clusterhealth.records["node-2"] = record("node-2", "green", kMissed);
         f.clusterhealth.records["node-3"] = record("node-3", "yellow", 5, {"elasticsearch"});
       },
       true,
       {"node-3"},
       Severity::warning,
       "critical=0;;0;0 warning=1;0;;0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSiblings& f = fakes;
    const Document saved_records = f.clusterhealth.records;
    const Document saved_table = f.stat.replication_table;
    c.arrange(f);
    ClusterView view = module.compute_cluster_view({c.primary_database_reachable, std::nullopt});
    // An empty list in the table means that the view is left whole; it is not passed on as a
    // selection of no nodes.
    if (!c.selected.empty()) view = select_nodes(view, c.selected);
    EXPECT_EQ(view.verdict, c.verdict);
    const std::string line = render_plugin_line(view);
    // The node count follows the rows shown, so it is 1 after a single node has been selected.
    EXPECT_NE(line.find(" | nodes=" + std::to_string(view.nodes.size()) + ";;;0 stale="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(" " + c.counts), std::string::npos) << line;
    f.clusterhealth.records = saved_records;
    f.stat.replication_table = saved_table;
    // One case points this at an unregistered node, so it is put back along with the records and
    // the table.
    f.node.primary_node_id = "node-1";
    f.log = testing::CallLog();
  }
}

// On a standby's copy (the primary's database unreachable), every record
// stopped when the copy stopped replaying. This node's own row is alive
// while its monitor's last cycle started within the limit (it runs,
// whatever its last stored record); another secondary's row is judged
// as of the copy's last replay, so one that stored until then is no missed
// heartbeat, and one that stopped long before it is; the primary's row is
// judged now, its loss the finding. The limit is 900 s; the copy stopped
// 600 s ago.
TEST_F(ClusterViewTest, AStandbysCopyIsJudgedAsOfItsLastReplay) {
  // The view is taken on beta, whose own row can be judged by its kept cycle. All three records
  // are 1000 s old, over the limit if judged now.
  fakes.set_self_node_id("node-2");
  for (const char* id : {"node-1", "node-2", "node-3"})
    fakes.clusterhealth.records[id]["timestamp"] = kNow - 1000;
  ClusterViewOptions options;
  options.primary_database_reachable = false;
  // Judged as of this moment, a record stored at kNow - 1000 is 1000 - 600 = 400 s old and within
  // the 900 s limit.
  options.copy_as_of = kNow - 600;
  // A cycle started 30 s ago under this node's own id, which shows that the monitor runs although
  // it cannot store its record.
  keep_last_cycle({"node-2", static_cast<double>(kNow - 30), 1.5, "degraded", "unreachable"});

  ClusterView view = module.compute_cluster_view(options);

  const NodeView& alpha = node_of(view, "node-1");
  EXPECT_TRUE(alpha.stale);
  EXPECT_FALSE(alpha.as_of.has_value());
  const NodeView& beta = node_of(view, "node-2");
  EXPECT_TRUE(beta.live);
  EXPECT_FALSE(beta.stale);
  // A live row keeps the true age of its record, counted to now; the age is just not held against
  // it.
  EXPECT_EQ(beta.age_in_sec, 1000);
  const NodeView& gamma = node_of(view, "node-3");
  EXPECT_FALSE(gamma.live);
  EXPECT_EQ(gamma.as_of, kNow - 600);
  // 400 s is the age at the copy's last replay, which is why gamma is not stale while alpha, with
  // the same timestamp, is.
  EXPECT_EQ(gamma.age_in_sec, 400);
  EXPECT_FALSE(gamma.stale);
  EXPECT_EQ(view.summary,
            "the primary's database unreachable from this node, alpha: missed heartbeat (1000 s)");
  const Document doc = cluster_view_document(view);
  EXPECT_EQ(doc.at("nodes")[1].at("live"), true);
  EXPECT_EQ(doc.at("nodes")[1].at("last_cycle"),
            Document({{"started_at", kNow - 30},
                      {"started_at_iso", iso8601_utc(kNow - 30)},
                      {"age_seconds", 30},
                      {"kind", "degraded"},
                      {"running", true}}));
  EXPECT_EQ(doc.at("nodes")[2].at("last_cycle"), nullptr) << "another node's row";
  EXPECT_EQ(doc.at("nodes")[2].at("as_of"), kNow - 600);
  EXPECT_EQ(doc.at("nodes")[0].at("as_of"), nullptr);
  // Returns beta's whole row of the table. The line break in the search text ties the match to the
  // start of a line. If there were no such row, npos + 1 wraps to 0 and the heading line is
  // returned, so the check fails and prints it.
  const auto own_record_cell = [&](const ClusterView& v) {
    const std::string table = render_status_table(v, {false}, module.local_time());
    const std::size_t row = table.find("\nbeta ");
    const std::string line = table.substr(row + 1, table.find('\n', row + 1) - row - 1);
    return line;
  };
  // Units are cut, not rounded: 1000 s is 16 min and 40 s and is shown as 16 min.
  EXPECT_NE(own_record_cell(view).find("running (cycle 30 s ago, degraded); stored 16 min ago"),
            std::string::npos)
      << own_record_cell(view);

  // No monitor ran within the limit, or none is kept, or the kept cycle is
  // another node id's: this node's row is not running, and is judged as of
  // the copy like the others.
  const struct {
    const char* name;
    std::optional<LastCycle> kept;
    std::string cell;
  } not_running[] = {
      {"the last cycle 901 s ago",
       LastCycle{"node-2", static_cast<double>(kNow - 901), 1, "succeeded", ""},
       "not running (last cycle 15 min ago); 6 min ago (copy)"},
      {"no cycle kept", std::nullopt, "not running (no cycle kept); 6 min ago (copy)"},
      {"another node's cycle",
       LastCycle{"node-9", static_cast<double>(kNow - 5), 1, "succeeded", ""},
       "not running (no cycle kept); 6 min ago (copy)"},
  };
  for (const auto& c : not_running) {
    // Removes the file of the previous case, so that the case without a cycle really finds none.
    // The result is ignored, since a file that is already gone is fine.
    std::remove(kept_file(state_dir_.path(), LAST_CYCLE_FILE).c_str());
    if (c.kept) keep_last_cycle(*c.kept);
    const ClusterView stopped = module.compute_cluster_view(options);
    const NodeView& own = node_of(stopped, "node-2");
    EXPECT_FALSE(own.live) << c.name;
    // Without a live monitor the row falls back on the rule for the other secondaries: the same
    // 1000 s old record is now shown as 400 s old at the copy's time.
    EXPECT_EQ(own.as_of, kNow - 600) << c.name;
    EXPECT_EQ(own.age_in_sec, 400) << c.name;
    EXPECT_NE(own_record_cell(stopped).find(c.cell), std::string::npos)
        << c.name << ": " << own_record_cell(stopped);
  }
  keep_last_cycle({"node-2", static_cast<double>(kNow - 30), 1.5, "degraded", "unreachable"});

  // gamma stopped storing 1400 s before the copy's end: missed, as of then.
  fakes.clusterhealth.records["node-3"]["timestamp"] = kNow - 2000;
  // 2000 s old now and 2000 - 600 = 1400 s old at the copy's end, which is over the limit by
  // either measure. The finding tells which moment the age refers to.
  view = module.compute_cluster_view(options);
  EXPECT_TRUE(node_of(view, "node-3").stale);
  EXPECT_NE(view.summary.find("gamma: missed heartbeat (1400 s as of the standby's copy)"),
            std::string::npos)
      << view.summary;
  // The primary's database reachable: every row judged now, as ever.
  fakes.clusterhealth.records["node-3"]["timestamp"] = kNow - 1000;
  // The time of the copy is still given, but it has no effect when the primary's database can be
  // reached. All three records are then judged by their full 1000 s.
  view = module.compute_cluster_view({true, kNow - 600});
  for (const auto& node : view.nodes) {
    EXPECT_TRUE(node.stale) << node.node_id;
    EXPECT_FALSE(node.live || node.as_of) << node.node_id;
  }
}

// --- Renderers ------------------------------------------------------------------

TEST(ClusterViewRenderTest, ControlCharactersAreEscaped) {
  // A byte that is a control character or not part of valid UTF-8 becomes \x and two hexadecimal
  // digits. One literal is split in two because a hexadecimal escape takes in all the digits that
  // follow, and would swallow the 31. A backslash is kept as it is, so the result cannot be turned
  // back into the input without doubt.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name", "plain name"},
      {"evil\x1b[31mred", "evil\\x1b[31mred"},
      {"tab\tand\nline", "tab\\x09and\\x0aline"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // é stays
      {"csi\xc2\x9b"
       "31m",
       "csi\\xc2\\x9b31m"},                // C1 control
      {"cut\xe2\x82", "cut\\xe2\\x82"},    // a sequence cut short
      {"over\xc0\xaf", "over\\xc0\\xaf"},  // an overlong form
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [given, shown] : cases) {
    EXPECT_EQ(escape_control_characters(given), shown) << given;
  }
}

class ClusterViewRenderingTest : public ClusterViewTest {
 protected:
  // Runs after the base constructor and changes its healthy cluster: beta misses its heartbeat,
  // and gamma is degraded and has an escape character and a bar in its name.
  ClusterViewRenderingTest() {
    fakes.cluster.nodes[2]["nodeName"] = "gam\x1bma|x";
    // The new name has to be here as well. Otherwise gamma would count as out of sync, and the
    // expected texts would show a failure instead of a degraded node.
    fakes.stat.replication_table = {{{"node_name", "beta"}}, {{"node_name", "gam\x1bma|x"}}};
    fakes.clusterhealth.records["node-2"] = record("node-2", "green", 1202);
    fakes.clusterhealth.records["node-3"] = record("node-3", "yellow", 30, {"elasticsearch"});
  }
};

TEST_F(ClusterViewRenderingTest, PluginLineWithPerformanceData) {
  // In the text before the performance data the bar is written as \x7c, because a plain bar starts
  // that data. In a label it is kept, with the label in single quotes. The time lags are U, as the
  // server gave no replication figures.
  EXPECT_EQ(render_plugin_line(module.compute_cluster_view()),
            "HA-HEALTH CRITICAL - beta: missed heartbeat (1202 s), gam\\x1bma\\x7cx: degraded "
            "(yellow) | nodes=3;;;0 stale=1;;0;0 critical=1;;0;0 warning=1;0;;0 "
            "age_alpha=12s;;900;0 age_beta=1202s;;900;0 'age_gam\\x1bma|x'=30s;;900;0 "
            "lag_beta=1024B;1073741824;;0 'lag_gam\\x1bma|x'=2048B;1073741824;;0 "
            "lag_time_beta=U;;;0 'lag_time_gam\\x1bma|x'=U;;;0");
  // A view that could not be computed has no rows, so the line has neither a bar nor any
  // performance data.
  EXPECT_EQ(render_plugin_line(unknown_cluster_view("the cluster store cannot be read: x", kNow)),
            "HA-HEALTH UNKNOWN - the cluster store cannot be read: x");
}

TEST_F(ClusterViewRenderingTest, TableWithAndWithoutColour) {
  const ClusterView view = module.compute_cluster_view();
  const std::string plain = render_status_table(view, {false}, module.local_time());
  // Columns are as wide as the text shown, so the escaped form of gamma's name sets the width of
  // the first column. 1202 s is shown as 20 min.
  EXPECT_EQ(plain,
            "NODE         ROLE       STATE   DRILL  STATUS  RECORD            REPLICATION       "
            "      PROBLEMS             FINDINGS\n"
            "alpha        primary    active  -      green   12 s ago          -                 "
            "      -                    -\n"
            "beta         secondary  active  -      green   STALE 20 min ago  streaming, lag "
            "1.0 KiB  -                    missed heartbeat (1202 s)\n"
            "gam\\x1bma|x  secondary  active  -      yellow  30 s ago          streaming, lag "
            "2.0 KiB  down: elasticsearch  degraded (yellow)\n"
            "\n"
            "CRITICAL - beta: missed heartbeat (1202 s), gam\\x1bma|x: degraded (yellow)\n");
  // The escape character in gamma's name must not reach the terminal when colours are off.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  const std::string painted = render_status_table(view, {true}, module.local_time());
  // The padding is outside the colour codes and counts visible characters alone: green is followed
  // by three blanks and yellow by two, so the next column still lines up.
  EXPECT_NE(painted.find("\x1b[32mgreen\x1b[0m   12 s ago"), std::string::npos) << painted;
  EXPECT_NE(painted.find("\x1b[33myellow\x1b[0m  30 s ago"), std::string::npos) << painted;
  EXPECT_NE(painted.find("\x1b[1;31mCRITICAL\x1b[0m - beta"), std::string::npos) << painted;
}

TEST_F(ClusterViewRenderingTest, DocumentOfSchemaOne) {
  const Document doc = cluster_view_document(module.compute_cluster_view());
  std::vector<std::string> keys;
  // Collects the keys in the order of the document, because the comparison is with an ordered
  // list: a member that moves fails the test just as a missing one does.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "verdict", "exit_status", "summary", "generated_at",
                                      "generated_at_iso", "node_id", "primary_node_id",
                                      "primary_database_reachable", "heartbeat_limit_seconds",
                                      "lag_threshold_bytes", "nodes", "findings", "incidents",
                                      // Added after schema 1's members.
                                      "lag_threshold_seconds", "slot_inactive_threshold_seconds",
                                      "slot_retention_threshold_bytes", "slots", "store_outage"}));
  // Each epoch time has its ISO 8601 UTC text beside it.
  EXPECT_EQ(doc["generated_at_iso"], iso8601_utc(doc["generated_at"].get<std::int64_t>()));
  // A fixed pair of number and text. The other time checks use iso8601_utc on both sides, and
  // would not notice if the function itself were wrong.
  EXPECT_EQ(iso8601_utc(1798284600), "2026-12-26T11:30:00Z");
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["verdict"], "CRITICAL");
  // 2 is the exit status that monitoring plugins use for critical.
  EXPECT_EQ(doc["exit_status"], 2);
  ASSERT_EQ(doc["nodes"].size(), 3u);
  const Document& beta = doc["nodes"][1];
  EXPECT_EQ(beta["node_name"], "beta");
  EXPECT_EQ(beta["role"], "secondary");
  EXPECT_EQ(beta["stale"], true);
  EXPECT_EQ(beta["age_seconds"], 1202);
  EXPECT_EQ(beta["timestamp_iso"], iso8601_utc(beta["timestamp"].get<std::int64_t>()));
  // Schema 1's members first, then the server's figures (none here).
  std::vector<std::string> replication_keys;
  for (const auto& [key, value] : beta["replication"].items()) replication_keys.push_back(key);
  EXPECT_EQ(replication_keys,
            (std::vector<std::string>{"state", "lag", "lag_bytes", "over_threshold", "source",
                                      "server_state", "sync_state", "positions", "stage_lag_bytes",
                                      "lag_seconds", "lag_seconds_upper_bound",
                                      "time_over_threshold", "last_msg_receipt_time"}));
  EXPECT_EQ(beta["replication"]["state"], "streaming");
  EXPECT_EQ(beta["replication"]["lag"], "1.0 KiB");
  EXPECT_EQ(beta["replication"]["lag_bytes"], 1024);
  // The lag of 1024 bytes is within its bound although the node is critical: the flag speaks of
  // the lag alone, not of the node.
  EXPECT_EQ(beta["replication"]["over_threshold"], false);
  EXPECT_EQ(beta["replication"]["source"], nullptr);
  EXPECT_EQ(doc["slots"], Document::array());
  EXPECT_EQ(beta["severity"], "CRITICAL");
  EXPECT_EQ(beta["reason"], mc::mconsts_143);
  EXPECT_EQ(doc["findings"][0], Document({{"severity", "CRITICAL"},
                                          {"kind", "missed_heartbeat"},
                                          {"node_id", "node-2"},
                                          {"node_name", "beta"},
                                          {"text", "missed heartbeat (1202 s)"}}));
  EXPECT_EQ(doc["incidents"], Document::array());
  EXPECT_EQ(doc["store_outage"], nullptr);
}

// The document's text written node by node is the writer's text of the
// whole document, indented and compact, with or without members after it:
// no node, one, several with findings, texts the writer escapes (a line
// break, a quote, a backslash), incidents, slots and the store's outage.
TEST_F(ClusterViewRenderingTest, TheTextWrittenNodeByNodeIsTheWholeDocumentsText) {
  // A line break, a quote and a backslash in one name, which the writer has to escape. The second
  // registered node is the primary, so it fills the first row of the view.
  fakes.cluster.nodes[1]["nodeName"] = "be\nta \"\\ 1";
  const ClusterView several = module.compute_cluster_view();
  // A copy with a single row, to which a slot and an outage are added by hand, so that this case
  // covers members which the computed view has empty.
  ClusterView one = select_nodes(several, {"node-2"});
  one.slots.push_back({"slot_a", "physical", false, 4096, "lost", -1, 120});
  one.store_outage = ClusterView::StoreOutage{kNow - 600, kNow - 60};
  const Document incidents = Document::array({Document{{"node_id", "node-2"}, {"kind", "x"}},
                                              Document{{"node_id", "node-2"}, {"text", "a\nb"}}});
  // Members that are written after those of the view. Their order matters, since the texts are
  // compared character by character.
  Document trailing = map_with_room(2);
  trailing[SNAPSHOT_AGE_MEMBER] = 0.25;
  trailing[SNAPSHOT_STALE_MEMBER] = false;
  const struct {
    const char* what;
    ClusterView view;
    Document incidents;
    Document trailing;
  } cases[] = {
      {"no node", unknown_cluster_view("the cluster store cannot be read: x", kNow), nullptr,
       trailing},
      {"one node, slots, outage", one, incidents, trailing},
      {"several nodes", several, incidents, trailing},
      {"several nodes, nothing after", several, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document whole = cluster_view_document(c.view, c.incidents);
    // A null means that nothing follows. Otherwise the members are appended to the whole document
    // in the same order in which the text writer receives them.
    if (c.trailing.is_object()) {
      for (const auto& [name, value] : c.trailing.items()) whole[name] = value;
    }
    // The writer for the whole document serves as the reference, once indented and once compact,
    // so a comma or line break misplaced between two nodes shows up.
    EXPECT_EQ(cluster_view_text(c.view, c.incidents, c.trailing, true), dumps_indented(whole));
    EXPECT_EQ(cluster_view_text(c.view, c.incidents, c.trailing, false), dumps(whole));
  }
}

// The store's outage that this node's monitor counted is told while the
// cycles' grace lasts (a heartbeat limit, 900 s, after it ended), as a note
// beside a verdict that keeps the heartbeat rule: beta's missed heartbeat
// stays CRITICAL. An outage in course, or one whose grace is over, is not
// told.
TEST_F(ClusterViewRenderingTest, TheStoreOutageIsNotedWhileTheCyclesGraceLasts) {
  // Writes the outage to the state folder as the monitor would have kept it; the next computed
  // view reads it from there.
  const auto keep = [&](const MonitoringOutage& outage) {
    testing::write_file(kept_file(state_dir_.path(), MONITORING_OUTAGE_FILE),
                        dumps(monitoring_outage_document(outage)));
  };
  // An outage from 660 s to 300 s ago, hence 360 s or 6 min long. The half seconds are dropped in
  // the view, which is expected to hold kNow - 660 and kNow - 300.
  MonitoringOutage ended;
  ended.store_down_since = static_cast<double>(kNow - 300 - 360) + 0.5;
  ended.store_down_until = static_cast<double>(kNow - 300) + 0.5;
  const std::int64_t until = kNow - 300;
  const std::string note = "the store was down until " + local_time_with_offset(until) + " (6 min)";

  ClusterView view = module.compute_cluster_view();
  EXPECT_FALSE(view.store_outage) << "nothing kept";

  keep(ended);
  view = module.compute_cluster_view();
  ASSERT_TRUE(view.store_outage);
  EXPECT_EQ(view.store_outage->since, kNow - 660);
  EXPECT_EQ(view.store_outage->until, until);
  // The note changes nothing in the judgement: the outage could account for old records, but
  // beta's missed heartbeat is still reported as critical.
  EXPECT_EQ(view.verdict, Severity::critical);
  EXPECT_EQ(node_of(view, "node-2").findings.at(0).kind, "missed_heartbeat");
  EXPECT_EQ(cluster_view_document(view)["store_outage"],
            Document({{"since", kNow - 660},
                      {"since_iso", iso8601_utc(kNow - 660)},
                      {"until", until},
                      {"until_iso", iso8601_utc(until)},
                      {"seconds", 360}}));
  const std::string line = render_plugin_line(view);
  // Cut at the first " |", which begins the performance data; the bar in gamma's name is escaped
  // in the text and cannot be taken for it.
  EXPECT_EQ(line.substr(0, line.find(" |")),
            "HA-HEALTH CRITICAL - beta: missed heartbeat (1202 s), gam\\x1bma\\x7cx: degraded "
            "(yellow); " +
                note);
  const std::string table = render_status_table(view, {false}, module.local_time());
  EXPECT_NE(table.find("\nNote: " + note + "\n\nCRITICAL - beta: missed heartbeat (1202 s)"),
            std::string::npos)
      << table;

  // The grace is over at 900 s after the outage's end.
  ended.store_down_until = static_cast<double>(kNow - 900);
  keep(ended);
  // Exactly 900 s after the end the note is gone, and at 899 s, checked next, it is still there,
  // so the grace period does not include its last second.
  EXPECT_FALSE(module.compute_cluster_view().store_outage);
  ended.store_down_until = static_cast<double>(kNow - 899);
  keep(ended);
  EXPECT_TRUE(module.compute_cluster_view().store_outage);

  // An outage in course (no end kept) tells nothing of an end.
  MonitoringOutage in_course;
  // Two failed cycles with the store unreachable and no end recorded. The note gives the time
  // until which the store was down, so without an end there is nothing to say.
  in_course.kind = CycleKind::failed;
  in_course.cycles = 2;
  in_course.since = static_cast<double>(kNow - 120);
  in_course.kind_since = in_course.since;
  in_course.reason = "could not connect";
  in_course.store_unreachable = true;
  keep(in_course);
  view = module.compute_cluster_view();
  EXPECT_FALSE(view.store_outage);
  EXPECT_EQ(render_status_table(view, {false}, module.local_time()).find("Note:"),
            std::string::npos);

  // A damaged file is nothing kept.
  testing::write_file(kept_file(state_dir_.path(), MONITORING_OUTAGE_FILE), "{\"store_down\": ");
  // The file holds JSON that breaks off in the middle. The view must still be computed without
  // throwing, as the note is an extra and not needed for the verdict.
  EXPECT_FALSE(module.compute_cluster_view().store_outage);
}

}  // namespace
}  // namespace utilities::ha::health
