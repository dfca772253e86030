// The cluster view computed again and again with a reuse of the rows judged
// before is, after every change, the view computed afresh; and the rows
// judged afresh are exactly those whose inputs changed.
#include "utilities/ha/health/cluster_view_reuse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/cluster_view_render.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::FakeSiblings;
using testing::shown_record;
using testing::SiblingsTest;

constexpr std::int64_t kNow = 1766000000;
constexpr std::int64_t kLimit = 900;  // the default heartbeat limit: 5 min x 3
constexpr std::int64_t GiB = 1073741824;
// Comment text for a replication entry that carries the fire drill state, used below to put beta
// in a drill.
const std::string kDrill = std::string("on ") + consts::FIREDRILL_IN_PROGRESS_STATE;

// Defaults to a green record with no service down, so a step spells out only what differs.
Document record(const std::string& id, std::int64_t timestamp,
                const std::string& status = consts::NODE_HEALTH_GREEN,
                const Document& not_running = Document::array()) {
  return shown_record(id, timestamp, status, not_running);
}

// The lag is given twice, as text and as a byte count, and nothing here derives one from the
// other; callers keep them in step, as in "1.0 KiB" with 1024.
Document repl(const std::string& id, const std::string& lag, std::int64_t bytes,
              const std::string& comment = "streaming") {
  return {{"nodeId", id}, {"total_lag", lag}, {"total_lag_in_bytes", bytes}, {"comment", comment}};
}

// The server's figures of beta, gamma and epsilon, gamma `gamma_seconds`
// and epsilon `epsilon_seconds` behind.
Document details(double gamma_seconds, double epsilon_seconds = 1) {
  // Only the replay seconds differ between replicas. The byte lag stays at 2048, so a step that
  // passes other seconds to details changes nothing else in these figures.
  const auto replica = [](const char* name, double replay_seconds) {
    return Document{{"node_name", name},
                    {"state", "streaming"},
                    {"sync_state", "async"},
                    {"client_addr", "127.0.0.1"},
                    {"positions", {{"replay", "0/1000000"}}},
                    {"lag_bytes", {{"replay", 2048}}},
                    {"lag_seconds", {{"replay", replay_seconds}}}};
  };
  return {{"supported", true},
          {"in_recovery", false},
          {"read_at", kNow},
          {"replicas",
           {replica("beta", 0.4), replica("gamma", gamma_seconds),
            replica("epsilon", epsilon_seconds)}},
          {"slots", Document::array()},
          {"receiver", nullptr}};
}

// One change to the cluster, then the number of rows the next view judges
// afresh (the others are taken from the view before).
struct Step {
  const char* what;
  std::function<void(FakeSiblings&)> change;
  // Compared with the reuse's own count, so it is a row count for this one step and not a running
  // total.
  std::size_t judged;
  // When false, the view is computed as if the primary's database were out of reach, and the
  // judged count of the step is not checked.
  bool primary_database_reachable = true;
};

struct Sequence {
  const char* name;  // the test's name
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

// alpha (node-1) the primary; beta, gamma, delta (yellow), epsilon (its
// certificate expiring), zeta (red, a service down) its secondaries.
class ClusterViewReuseTest : public SiblingsTest, public ::testing::WithParamInterface<Sequence> {
 protected:
  ClusterViewReuseTest() {
    // The clock carries a fraction while the records' timestamps are whole seconds, so ages are
    // not whole numbers unless the module cuts them.
    fakes.clock.now = static_cast<double>(kNow) + 0.25;
    fakes.cluster.nodes = Document::array(
        {cluster_node("node-1", "alpha", nullptr, "primary"), cluster_node("node-2", "beta"),
         cluster_node("node-3", "gamma"), cluster_node("node-4", "delta"),
         cluster_node("node-5", "epsilon"), cluster_node("node-6", "zeta")});
    fakes.node.primary_node_id = "node-1";
    // No heartbeat interval is set, which leaves the default limit of 900 s in force until a step
    // sets one. The 30 s threshold is what the replay seconds given to details are measured
    // against.
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD, 30}};
    fakes.stat.replication_table = {{{"node_name", "beta"}},
                                    {{"node_name", "gamma"}},
                                    {{"node_name", "delta"}},
                                    {{"node_name", "epsilon"}},
                                    {{"node_name", "zeta"}}};
    fakes.stat.replication_details = details(2);
    auto& records = fakes.clusterhealth.records;
    for (const char* id : {"node-1", "node-2", "node-3"}) records[id] = record(id, kNow - 12);
    records["node-4"] = record("node-4", kNow - 30, consts::NODE_HEALTH_YELLOW);
    records["node-5"] = record("node-5", kNow - 40);
    records["node-5"]["misc_stat"] = {
        {"uptime", nullptr},
        {"sme_cert_status", {{"expiry_status", "expiring_soon"}, {"expiry_date", "Jan-02-2027"}}}};
    records["node-6"] = record("node-6", kNow - 50, consts::NODE_HEALTH_RED, {"nginx"});
    // Has to follow the loop above, which assigns node-1's whole record and would wipe these
    // entries. Later steps address them by position: 0 is beta, 1 is gamma.
    records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT] = {
        repl("node-2", "1.0 KiB", 1024), repl("node-3", "2.0 KiB", 2048),
        repl("node-4", "1.0 KiB", 1024), repl("node-5", "1.0 KiB", 1024),
        repl("node-6", "1.0 KiB", 1024)};
  }

  // The view with the reuse and the view afresh, which must be the same.
  void expect_same_view(const Step& step) {
    // Both views use the same options and fakes; only the reuse is added for the second. The reuse
    // is therefore consulted once per step, and its counters describe that step alone.
    ClusterViewOptions options;
    options.primary_database_reachable = step.primary_database_reachable;
    const ClusterView fresh = module.compute_cluster_view(options);
    options.reuse = &reuse;
    const ClusterView reused = module.compute_cluster_view(options);
    EXPECT_EQ(reused, fresh) << step.what << "\nwith the reuse:\n"
                             << dumps_indented(cluster_view_document(reused)) << "\nafresh:\n"
                             << dumps_indented(cluster_view_document(fresh));
    if (step.primary_database_reachable) {
      EXPECT_EQ(reuse.judged(), step.judged) << step.what;
      // Each row must be either taken again or judged, so the two counts add up to the number of
      // nodes in the view.
      EXPECT_EQ(reuse.reused() + reuse.judged(), fresh.nodes.size()) << step.what;
    }
  }

  // Lives as long as the fixture object. GoogleTest makes a new one for each sequence, so a
  // sequence starts with nothing to reuse and carries its rows from step to step.
  ClusterViewReuse reuse;
};

// Opens each sequence: with nothing kept yet, all six nodes are judged.
Step first() {
  return {"the first view", [](FakeSiblings&) {}, 6};
}

std::vector<Sequence> sequences() {
  return {
      {"TimePassesWithinTheHeartbeatLimit",
       {first(),
        {"30 s later", [](FakeSiblings& f) { f.clock.now += 30; }, 0},
        {"another 400 s later", [](FakeSiblings& f) { f.clock.now += 400; }, 0}}},
      {"ASecondaryStoresARecord",
       {first(),
        {"gamma red with nginx down",
         [](FakeSiblings& f) {
           f.clusterhealth.records["node-3"] =
               record("node-3", kNow - 2, consts::NODE_HEALTH_RED, {"nginx"});
         },
         1},
        {"the same record stored again (a new revision)",
         [](FakeSiblings& f) { f.clusterhealth.records["node-3"]["timestamp"] = kNow - 1; }, 1},
        {"nothing", [](FakeSiblings&) {}, 0}}},
      {"ANodeJoinsAndAnotherLeaves",
       {first(),
        {"eta joins with a record",
         [](FakeSiblings& f) {
           f.cluster.nodes.push_back(cluster_node("node-7", "eta"));
           f.clusterhealth.records["node-7"] = record("node-7", kNow - 3);
         },
         1},
        {"gamma leaves",
         [](FakeSiblings& f) {
           // Index 2 is gamma in the registry list. Dropping a node judges none of the remaining
           // rows, but gamma has to be judged when it joins again, even though it was in an
           // earlier view.
           f.cluster.nodes.erase(2);
           f.clusterhealth.records.erase("node-3");
         },
         0},
        {"gamma joins again without a record",
         [](FakeSiblings& f) { f.cluster.nodes.push_back(cluster_node("node-3", "gamma")); }, 1},
        {"gamma stores its record",
         [](FakeSiblings& f) { f.clusterhealth.records["node-3"] = record("node-3", kNow - 1); },
         1}}},
      {"TheRegistryNamesAnotherPrimary",
       {first(),
        {"beta is the primary",
         [](FakeSiblings& f) {
           // The primary's id and both role entries change together, so the registry stays
           // consistent. A new primary affects every row, hence 6.
           f.node.primary_node_id = "node-2";
           f.cluster.nodes[0]["role"] = "secondary";
           f.cluster.nodes[1]["role"] = "primary";
         },
         6},
        {"nothing", [](FakeSiblings&) {}, 0}}},
      {"TheSettingsChange",
       {first(),
        {"a heartbeat interval of 1 minute (limit 180 s)",
         [](FakeSiblings& f) {
           // One minute times three gives 180 s. The ages of 12 to 50 s stay within it, yet all
           // six rows are judged, because a changed setting is an input of every row.
           f.tunable.settings[consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL] = 1;
         },
         6},
        {"a lag threshold in bytes under every lag",
         [](FakeSiblings& f) {
           f.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD] = 1500;
         },
         6},
        {"nothing", [](FakeSiblings&) {}, 0}}},
      {"TimePassesTheHeartbeatLimit",
       {first(),
        {"the youngest records just within the limit, the others over it",
         [](FakeSiblings& f) { f.clock.now += kLimit - 12; }, 3},
        {"every record over the limit", [](FakeSiblings& f) { f.clock.now += 100; }, 3},
        {"still over it, a second later: the delays told anew",
         [](FakeSiblings& f) { f.clock.now += 1; }, 0},
        {"beta and gamma store again",
         [](FakeSiblings& f) {
           // Read from the fake clock, since the steps before have moved it 989 s past kNow.
           const auto now = static_cast<std::int64_t>(f.clock.now);
           f.clusterhealth.records["node-2"]["timestamp"] = now - 1;
           f.clusterhealth.records["node-3"]["timestamp"] = now - 1;
         },
         2},
        {"a second later: every row taken again", [](FakeSiblings& f) { f.clock.now += 1; }, 0}}},
      {"TheStoresWriteTimeMissesAHeartbeat",
       {first(),
        {"the store last wrote beta's record past the limit",
         [](FakeSiblings& f) {
           // The pair holds the time of the write and the store's own time. Here they lie 905 s
           // apart, over the limit, although the record's timestamp is only 12 s old.
           f.clusterhealth.write_times["node-2"] = {kNow - kLimit - 5, kNow};
         },
         1},
        {"beta's record written again",
         [](FakeSiblings& f) {
           f.clusterhealth.write_times["node-2"] = {kNow - 5, kNow};
         },
         1},
        {"the store's clock moves past the limit of that write",
         [](FakeSiblings& f) {
           // The write time stays the same and only the store's time advances, again to a gap of
           // 905 s. The fake clock does not move, so this gap alone causes the new judgement.
           f.clusterhealth.write_times["node-2"] = {kNow - 5, kNow + kLimit};
         },
         1}}},
      {"ThePrimarysRecordChanges",
       {first(),
        {"gamma's lag over the threshold",
         [](FakeSiblings& f) {
           // Two rows are judged: alpha's, whose record holds the entry, and gamma's, whose lag it
           // gives.
           f.clusterhealth.records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT][1] =
               repl("node-3", "1.5 GiB", GiB + GiB / 2);
         },
         2},
        {"a fire drill on beta, whose heartbeat is missed",
         [](FakeSiblings& f) {
           f.clusterhealth.records["node-1"][consts::NODE_HEALTH_REPLICATION_STAT][0]["comment"] =
               kDrill;
           // Puts beta's record 910 s back, 10 s over the limit, in the same step as the drill.
           // Alpha's record changed too, which makes 2.
           f.clusterhealth.records["node-2"]["timestamp"] = kNow - kLimit - 10;
         },
         2},
        {"the primary stores again, the lags unchanged",
         [](FakeSiblings& f) { f.clusterhealth.records["node-1"]["timestamp"] = kNow - 1; }, 1}}},
      {"TheLiveReplicationViewChanges",
       {first(),
        {"the database no longer replicates to gamma",
         [](FakeSiblings& f) {
           f.stat.replication_table = {{{"node_name", "beta"}},
                                       {{"node_name", "delta"}},
                                       {{"node_name", "epsilon"}},
                                       {{"node_name", "zeta"}}};
         },
         1},
        {"gamma's replay lag passes the bound in time (its row taken again)",
         [](FakeSiblings& f) {
           f.stat.replication_table = {{{"node_name", "beta"}},
                                       {{"node_name", "gamma"}},
                                       {{"node_name", "delta"}},
                                       {{"node_name", "epsilon"}},
                                       {{"node_name", "zeta"}}};
           // The one judged row comes from gamma's return to the table. The steps after this
           // change replay seconds alone and expect 0, even when a value crosses 30.
           f.stat.replication_details = details(42);
         },
         1},
        {"and falls under it", [](FakeSiblings& f) { f.stat.replication_details = details(3); }, 0},
        {"epsilon's passes it: its finding before its certificate's, as afresh",
         [](FakeSiblings& f) { f.stat.replication_details = details(3, 45); }, 0}}},
      {"TheRegistryEntryOfANodeChanges",
       {first(),
        {"delta passive", [](FakeSiblings& f) { f.node.passive.insert("node-4"); }, 1},
        {"zeta renamed",
         [](FakeSiblings& f) {
           // The table lists nodes by name, so it is renamed in the same step; otherwise the node
           // would also seem to have dropped out of replication.
           f.cluster.nodes[5]["nodeName"] = "omega";
           f.stat.replication_table = {{{"node_name", "beta"}},
                                       {{"node_name", "gamma"}},
                                       {{"node_name", "delta"}},
                                       {{"node_name", "epsilon"}},
                                       {{"node_name", "omega"}}};
         },
         1}}},
      {"ARecordTurnsUnusableAndUsableAgain",
       {first(),
        {"delta's timestamp is no number",
         [](FakeSiblings& f) { f.clusterhealth.records["node-4"]["timestamp"] = "soon"; }, 1},
        {"still so", [](FakeSiblings&) {}, 1},
        {"delta stores a good record",
         [](FakeSiblings& f) { f.clusterhealth.records["node-4"] = record("node-4", kNow - 2); },
         1}}},
      {"AClockRunsAheadOfTheStores",
       {first(),
        {"the store wrote epsilon's record an hour before its timestamp",
         [](FakeSiblings& f) {
           // By the store's times the write is 40 s old, so no heartbeat is missed; what changes
           // is that the record's timestamp lies 3600 s after its write.
           f.clusterhealth.write_times["node-5"] = {kNow - 40 - 3600, kNow - 3600};
         },
         1},
        {"nothing", [](FakeSiblings&) {}, 0}}},
      {"TheStandbysCopyThenThePrimaryAgain",
       {first(),
        {"the standby's copy", [](FakeSiblings&) {}, 0, false},
        {"the primary's database again", [](FakeSiblings& f) { f.clock.now += 5; }, 0}}},
  };
}

TEST_P(ClusterViewReuseTest, EqualsTheViewComputedAfreshAfterEveryChange) {
  // Changes pile up on the same fakes, so the order of the steps matters and each count holds only
  // after the steps before it.
  for (const auto& step : GetParam().steps) {
    step.change(fakes);
    expect_same_view(step);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ClusterViewReuseTest, ::testing::ValuesIn(sequences()),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           // Becomes part of the test's name, so each sequence needs a unique name
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace utilities::ha::health
