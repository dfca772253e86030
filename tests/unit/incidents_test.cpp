/*
 * Runs whole monitor cycles over fake components and checks which mails leave and which incidents
 * stay in the ledger file under each notification policy. The fixture's cycle() sets the clock,
 * the settings and the health records, runs the module once and reads the mails back from the log
 * of executed commands. The module and its state folder outlive a cycle, so a test is a sequence
 * whose order matters: what an earlier cycle mailed or stored decides what a later one sends. The
 * last test needs no cycles and checks how settings become a policy.
 */
#include "utilities/ha/health/incidents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/monitor_cycle.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::sent_request;
using testing::SiblingsTest;
namespace mc = message_constants;

// Cycle n runs at kStart + n x 60 s, so cycle 1 is at 1766000060 and cycle 11 at 1766000660.
constexpr std::int64_t kStart = 1766000000;
constexpr std::int64_t kInterval = 60;  // seconds between cycles
// Beta fails in cycles 1 to 10 and is back in cycle 11; from opening to closing that is 10 x 60 s,
// the "10 min" of the recovery mail.
constexpr int kFailingCycles = 10;

// The cycle takes part in the comparison, so the right mail sent in the wrong cycle still fails a
// test.
struct Mail {
  int cycle;
  std::string subject;
  std::string body;
  bool operator==(const Mail&) const = default;
};

// GoogleTest prints mails through this when a comparison fails. The body is left out, so two mails
// that differ only there look alike in the output.
std::ostream& operator<<(std::ostream& out, const Mail& mail) {
  return out << "cycle " << mail.cycle << ": " << mail.subject;
}

// The primary alpha (this node) watches beta and gamma. A failure of beta
// (and, where asked, of gamma) is a record that stopped being renewed.
class IncidentsTest : public SiblingsTest {
 protected:
  IncidentsTest() {
    fakes.config.state_folder = dir_.path();
    fakes.node.primary_node_id = "node-1";
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    // Empty lists mean nothing to report for this node. cycle() also copies this result into
    // node-1's health record, so a change here reaches both places.
    fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                               {"connectivity", {{"not_connected", Document::array()}}},
                               {"replication_stat", Document::array()}};
    fakes.stat.replication_table = {{{"node_name", "beta"}}, {{"node_name", "gamma"}}};
    fakes.monitor_self_node.result = "";
    // No policy is named here, so a test that adds none runs under the default, a mail in every
    // failing cycle.
    settings_ = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                 {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  }

  // One cycle at kStart + cycle x kInterval; the listed nodes' records are
  // 1000 s old (a missed heartbeat), the others fresh. The mails it sent.
  std::vector<Mail> cycle(int cycle, const std::vector<std::string>& stale) {
    const std::int64_t now = kStart + cycle * kInterval;
    fakes.clock.now = static_cast<double>(now);
    fakes.tunable.settings = settings_;
    // Only the age of the record tells a failed node from a good one: in cycle 1 the timestamps
    // are 1765999060 and 1766000050, while status and lists stay healthy. An id in `stale` other
    // than these two has no effect.
    for (const char* id : {"node-2", "node-3"}) {
      const bool missed = std::find(stale.begin(), stale.end(), id) != stale.end();
      fakes.clusterhealth.records[id] = {{"node_id", id},
                                         {"timestamp", now - (missed ? 1000 : 10)},
                                         {"status", consts::NODE_HEALTH_GREEN},
                                         {"services", {{"not_running", Document::array()}}},
                                         {"connectivity", {{"not_connected", Document::array()}}}};
    }
    fakes.clusterhealth.records["node-1"] = fakes.stat_utils.result;
    fakes.clusterhealth.records["node-1"]["node_id"] = "node-1";
    // Both logs are emptied before the run, not after it, so the counts below cover this cycle
    // alone and a test can still inspect its entries once cycle() has returned.
    fakes.log.clear();
    fakes.log_entries().clear();
    module.monitor_cluster_health();
    // Warnings pass, because the test of the unusable ledger expects them; an error entry fails
    // the calling test in whichever cycle it appears.
    for (const auto& entry : fakes.log_entries()) {
      EXPECT_NE(entry.level, "error") << "cycle " << cycle << ": " << entry.text;
    }
    std::vector<Mail> mails;
    // Each executed command is read as one mail, in the order of sending.
    for (std::size_t n = 0; n < fakes.log.count("common_utils.execute_cmd"); ++n) {
      const Document params = sent_request(fakes.log, n).at("params");
      mails.push_back({cycle, params.at("subject").get<std::string>(),
                       params.at("content").get<std::string>()});
    }
    return mails;
  }

  // Ten failing cycles of beta, then one in which it is back.
  std::vector<Mail> failure_of_ten_cycles() {
    // The count starts at cycle 1 on each call, which sets the clock back; a caller that runs this
    // twice has to remove the ledger in between.
    std::vector<Mail> mails;
    for (int c = 1; c <= kFailingCycles + 1; ++c) {
      for (auto& mail : cycle(c, c <= kFailingCycles ? std::vector<std::string>{"node-2"}
                                                     : std::vector<std::string>{})) {
        mails.push_back(mail);
      }
    }
    return mails;
  }

  // Loaded from disk at each call, so the checks see what a cycle really stored and not what the
  // module holds in memory.
  IncidentLedger ledger() const {
    return IncidentLedger::load(dir_.path() + "/" + INCIDENTS_FILE_NAME);
  }

  // Bodies are compared whole, so the names must come in the order in which the mail lists the
  // nodes.
  static std::string failed_body(const std::vector<std::string>& names) {
    std::string body = mc::mconsts_123;
    for (const auto& name : names) {
      body += "Node: " + name + "\nFailure reason:" + mc::mconsts_143 + "\n\n";
    }
    return body + mc::mconsts_140;
  }

  // GoogleTest builds a new fixture for each test, so each one starts with a folder of its own and
  // no ledger.
  testing::TempDir dir_{"ha-incidents-"};
  Document settings_;
};

TEST_F(IncidentsTest, TenFailingCyclesUnderEachPolicy) {
  const std::string failed = failed_body({"beta"});
  const std::string resolved = std::string(mc::INCIDENTS_RESOLVED_HEADING) + "Node: beta\n" +
                               "missed heartbeat resolved after 10 min\n\n" + mc::mconsts_140;
  // Expected mails for the cycles `from` to `to`, both included; every(1, 1) is a single mail.
  auto every = [&](int from, int to) {
    std::vector<Mail> mails;
    for (int c = from; c <= to; ++c) mails.push_back({c, mc::mconsts_141, failed});
    return mails;
  };
  struct PolicyCase {
    const char* name;
    Document settings;
    std::vector<Mail> mails;
  };
  std::vector<Mail> every_and_recovery = every(1, 10);
  every_and_recovery.push_back({11, mc::INCIDENTS_RESOLVED_SUBJECT, resolved});
  // A repeat falls due once the interval has passed since the last mail. With 300 s, five cycles,
  // mails leave in cycles 1 and 6, and by cycle 11 beta is back. With 240 s, four cycles, they
  // leave in 1, 5 and 9.
  const std::vector<PolicyCase> cases = {
      {"default: every cycle, as always", Document::object(), every(1, 10)},
      {"every_cycle named", {{"notification_policy", "every_cycle"}}, every(1, 10)},
      {"every_cycle with recovery",
       {{"notification_policy", "every_cycle"}, {"notification_recovery", true}},
       every_and_recovery},
      {"on_change: once", {{"notification_policy", "on_change"}}, every(1, 1)},
      {"on_change, repeated every 5 min",
       {{"notification_policy", "on_change"}, {"notification_repeat_interval", 300}},
       {{1, mc::mconsts_141, failed}, {6, mc::mconsts_141, failed}}},
      {"on_change, repeat interval as text",
       {{"notification_policy", "on_change"}, {"notification_repeat_interval", "240"}},
       {{1, mc::mconsts_141, failed}, {5, mc::mconsts_141, failed}, {9, mc::mconsts_141, failed}}},
      {"on_change with recovery",
       {{"notification_policy", "on_change"}, {"notification_recovery", true}},
       {{1, mc::mconsts_141, failed}, {11, mc::INCIDENTS_RESOLVED_SUBJECT, resolved}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and so one ledger file; an incident left by the case before
    // would break the count of one below.
    std::filesystem::remove(dir_.path() + "/" + INCIDENTS_FILE_NAME);
    // Built anew for each case, since update() only adds or replaces keys and would let the
    // previous case's policy linger.
    settings_ = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                 {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    settings_.update(c.settings);
    EXPECT_EQ(failure_of_ten_cycles(), c.mails);
    // Whatever the policy, the incident was kept and is over.
    const IncidentLedger kept = ledger();
    ASSERT_EQ(kept.incidents().size(), 1u);
    const Incident& incident = kept.incidents()[0];
    EXPECT_EQ(incident.node_name, "beta");
    EXPECT_EQ(incident.kind, "missed_heartbeat");
    EXPECT_EQ(incident.opened_at, kStart + kInterval);
    // The last failing cycle, kStart + 600, is the last update; the cycle that finds beta well
    // closes the incident at kStart + 660 without moving this time.
    EXPECT_EQ(incident.updated_at, kStart + kFailingCycles * kInterval);
    EXPECT_EQ(incident.closed_at, kStart + (kFailingCycles + 1) * kInterval);
  }
}

TEST_F(IncidentsTest, OnChangeListsOnlyTheIncidentsThatAreDue) {
  settings_["notification_policy"] = "on_change";
  // No repeat interval is set, so beta's one mail is this one and cycle 2 stays silent while the
  // failure lasts.
  EXPECT_EQ(cycle(1, {"node-2"}), (std::vector<Mail>{{1, mc::mconsts_141, failed_body({"beta"})}}));
  EXPECT_EQ(cycle(2, {"node-2"}), std::vector<Mail>{});
  // gamma fails too: the mail lists gamma alone, in the usual layout.
  EXPECT_EQ(cycle(3, {"node-2", "node-3"}),
            (std::vector<Mail>{{3, mc::mconsts_141, failed_body({"gamma"})}}));
  // Under every_cycle the same cluster lists both.
  settings_["notification_policy"] = "every_cycle";
  // The policy is read anew in each cycle, so the switch takes effect at once, and beta is listed
  // again although it was mailed in cycle 1.
  EXPECT_EQ(cycle(4, {"node-2", "node-3"}),
            (std::vector<Mail>{{4, mc::mconsts_141, failed_body({"beta", "gamma"})}}));
}

TEST_F(IncidentsTest, ARestartNeitherResendsNorLosesTheIncident) {
  settings_ = {{consts::CONFIGPROPS_KEY_ENABLED, true},
               {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"},
               {"notification_policy", "on_change"},
               {"notification_recovery", true}};
  std::vector<Mail> mails;
  for (int c = 1; c <= 5; ++c) {
    for (auto& mail : cycle(c, {"node-2"})) mails.push_back(mail);
  }
  // The job restarts: nothing of the process is left but the state folder.
  module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
  // The cycle numbers run on, so the clock does too. Cycles 6 to 10 must stay silent, which needs
  // the mail of cycle 1 to be remembered in the ledger.
  for (int c = 6; c <= 11; ++c) {
    for (auto& mail :
         cycle(c, c <= 10 ? std::vector<std::string>{"node-2"} : std::vector<std::string>{})) {
      mails.push_back(mail);
    }
  }
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].cycle, 1);
  EXPECT_EQ(mails[1].cycle, 11);
  EXPECT_EQ(mails[1].subject, mc::INCIDENTS_RESOLVED_SUBJECT);
  EXPECT_NE(mails[1].body.find("resolved after 10 min"), std::string::npos) << mails[1].body;
  ASSERT_EQ(ledger().incidents().size(), 1u);
  EXPECT_EQ(ledger().incidents()[0].opened_at, kStart + kInterval) << "opened before the restart";
  // Two mails went out but the count is one: the recovery mail is not counted as a notification.
  EXPECT_EQ(ledger().incidents()[0].notifications, 1);
}

TEST_F(IncidentsTest, SelfMonitoringFindingIsAnIncidentOfThisNode) {
  settings_["notification_policy"] = "on_change";
  fakes.monitor_self_node.result = "disk /var at 91%";
  ASSERT_EQ(cycle(1, {}).size(), 1u);
  EXPECT_EQ(sent_request(fakes.log).at("params").at("subject"),
            mc::SELF_NODE_MONITORING_EMAIL_SUBJECT);
  // A changed text is still the same incident: no second mail under on_change, but the stored
  // reason follows the latest finding.
  fakes.monitor_self_node.result = "disk /var at 93%";
  EXPECT_EQ(cycle(2, {}).size(), 0u);
  const std::vector<Incident> open = ledger().open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].node_id, "node-1");
  EXPECT_EQ(open[0].kind, "self_monitoring");
  EXPECT_EQ(open[0].reason, "disk /var at 93%") << "updated while it lasts";
  // An empty finding ends the incident, as a fresh record does for a watched node.
  fakes.monitor_self_node.result = "";
  cycle(3, {});
  EXPECT_TRUE(ledger().open().empty());
}

TEST_F(IncidentsTest, AnUnusableLedgerNeverFailsTheCycleAndIsLoggedOnce) {
  // A folder where the ledger should be: it can be neither read nor replaced.
  const std::string path = dir_.path() + "/" + INCIDENTS_FILE_NAME;
  std::filesystem::create_directory(path);
  // The default policy mails in each failing cycle, so it needs no memory of earlier mails and the
  // lost ledger costs none.
  EXPECT_EQ(cycle(1, {"node-2"}).size(), 1u) << "the mail goes out all the same";
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].level, "warning");
  EXPECT_NE(fakes.log_entries()[0].text.find(path), std::string::npos)
      << fakes.log_entries()[0].text;
  EXPECT_EQ(cycle(2, {"node-2"}).size(), 1u);
  EXPECT_EQ(fakes.log_entries().size(), 0u) << "said once";
  // Once it works again, a later fault is said again.
  std::filesystem::remove(path);
  // The path is free again, so this cycle can store its ledger; that success is what lets the next
  // fault be logged anew.
  cycle(3, {"node-2"});
  EXPECT_EQ(fakes.log_entries().size(), 0u);
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the next cycle reads it.
  std::ofstream(path) << "{ not json";
  cycle(4, {"node-2"});
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_NE(fakes.log_entries()[0].text.find("cannot read the incidents"), std::string::npos);
  EXPECT_EQ(ledger().open().size(), 1u) << "kept afresh";
}

TEST(NotificationPolicyTest, SettingsAndTheirFallbacks) {
  struct Case {
    Document settings;
    bool on_change;
    std::int64_t repeat;
    bool recovery;
    std::size_t problems;
  };
  // A value that cannot be used falls back to its default and adds one problem: -1 and "soon" both
  // give an interval of 0, and an unknown policy gives every_cycle.
  const std::vector<Case> cases = {
      {Document::object(), false, 0, false, 0},
      {{{"notification_policy", "on_change"}}, true, 0, false, 0},
      {{{"notification_policy", "sometimes"}}, false, 0, false, 1},
      {{{"notification_repeat_interval", 3600}}, false, 3600, false, 0},
      {{{"notification_repeat_interval", -1}}, false, 0, false, 1},
      {{{"notification_repeat_interval", "soon"}}, false, 0, false, 1},
      {{{"notification_recovery", true}}, false, 0, true, 0},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the count covers that case alone; the wording of a problem is not
    // checked.
    std::vector<std::string> problems;
    const NotificationPolicy policy = notification_policy(c.settings, &problems);
    EXPECT_EQ(policy.on_change, c.on_change) << dumps(c.settings);
    EXPECT_EQ(policy.repeat_interval_in_sec, c.repeat) << dumps(c.settings);
    EXPECT_EQ(policy.recovery, c.recovery) << dumps(c.settings);
    EXPECT_EQ(problems.size(), c.problems) << dumps(c.settings);
  }
}

}  // namespace
}  // namespace utilities::ha::health
