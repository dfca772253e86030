#include "utilities/ha/health/monitor_cycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/incidents.h"
#include "utilities/ha/health/monitoring_outage.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {
namespace {

using testing::sent_request;

namespace fs = std::filesystem;
namespace mc = message_constants;
using testing::cluster_node;
using testing::SiblingsTest;

constexpr std::int64_t kNow = 1766000000;
constexpr std::int64_t GiB = 1073741824;
const char* const kCycleError = "Error while monitoring cluster health: ";

using testing::read_file;

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  testing::write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st.st_mode & 07777;
}

std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// What the full cycle on the primary asks of the components it reaches. How
// often a question is repeated and in which order the reads come may change
// harmlessly; these are the questions a cycle on the primary cannot do
// without. (This node's id, the settings and the configuration are read
// inside the steps, not as steps.)
const std::set<std::string> kPrimaryAsks = {
    "cluster.get_cluster_nodes",                        // backup and name map
    "node.get_primary_node_id",                         // the primary
    "clusterhealth.get_secondary_nodes_health",         // the secondaries' records
    "stat_utils.collect_stats",                         // this node's record
    "clusterhealth.update_node_health",                 // stored
    "monitor_self_node.perform_self_node_monitoring",   // self-node monitoring
    "clusterhealth.get_node_health",                    // the primary's record, as just stored
    "clusterhealth.get_node_health_write_time",         // node-2's heartbeat and clock
    "conf.read_config_file",                            // node-2's out-of-sync test
    "stat.get_secondary_nodes_from_replication_table",  //   against the live view
    "common_utils.execute_cmd",                         // the two mails
    "node.is_passive",                                  // the history's view of each node
    "stat.get_replication_details",                     //   and the server's replication figures
};
// The same cycle without failure handling: up to the store.
const std::set<std::string> kStoringAsks = {"cluster.get_cluster_nodes", "node.get_primary_node_id",
                                            "clusterhealth.get_secondary_nodes_health",
                                            "stat_utils.collect_stats",
                                            "clusterhealth.update_node_health"};
// What the primary's history step reads on top: its view of every node.
const std::set<std::string> kHistoryAsks = {"clusterhealth.get_node_health",
                                            "clusterhealth.get_node_health_write_time",
                                            "conf.read_config_file",
                                            "node.is_passive",
                                            "stat.get_secondary_nodes_from_replication_table",
                                            "stat.get_replication_details"};

// The sections the report shows: a record without one is unusable to the
// view, which the history samples.
void give_the_reports_sections(Document& record) {
  for (const char* key : {"cpu", "memory", "disk", "misc_stat", "workflow"}) {
    if (!record.contains(key)) {
      record[key] = std::string(key) == "disk" ? Document::array() : Document::object();
    }
  }
  for (const char* key : {"ram", "swap"}) {
    if (!record["memory"].contains(key)) record["memory"][key] = Document::object();
  }
  if (!record["misc_stat"].contains("uptime")) record["misc_stat"]["uptime"] = nullptr;
  if (!record["workflow"].contains("mq")) record["workflow"]["mq"] = {{"total_size", 0}};
}

class MonitorCycleTest : public SiblingsTest {
 protected:
  MonitorCycleTest() {
    fakes.config.state_folder = dir_;
    fakes.clock.now = static_cast<double>(kNow);
    fakes.node.primary_node_id = "node-1";
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                           cluster_node("node-2", "beta")};
    fakes.clusterhealth.records = {{"node-2", secondary_record()}};
    fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                               {"connectivity", {{"not_connected", Document::array()}}},
                               {"replication_stat",
                                {{{"nodeId", "node-2"},
                                  {"total_lag", "2 GB"},
                                  {"total_lag_in_bytes", 2 * GiB},
                                  {"comment", "streaming"}}}}};
    fakes.stat.replication_table = Document::parse(R"([{"node_name": "beta"}])");
    fakes.monitor_self_node.result = "disk /var at 91%";
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  }

  static Document fresh_primary() {
    Document primary = secondary_record();
    primary["node_id"] = "node-1";
    primary["timestamp"] = kNow - 30;
    primary["replication_stat"] = Document::array();
    return primary;
  }
  static Document missed_gamma() {
    Document gamma = secondary_record();
    gamma["node_id"] = "node-3";
    gamma["timestamp"] = kNow - 5000;
    return gamma;
  }

  static Document secondary_record() {
    return {{"node_id", "node-2"},
            {"timestamp", kNow - 60},
            {"services", {{"not_running", Document::array()}}},
            {"connectivity", {{"not_connected", Document::array()}}},
            {"status", consts::NODE_HEALTH_GREEN}};
  }

  // The questions of the cycle to the components it watches and collects
  // with, and its mails, in the order asked; this node's id is left out.
  std::vector<std::string> asked_in_order() const {
    static const std::set<std::string> components = {
        "cluster", "node", "clusterhealth", "stat_utils", "monitor_self_node", "conf", "stat"};
    std::vector<std::string> out;
    for (const auto& call : fakes.log.calls()) {
      if (call.name == "cluster.SELF_NODE_ID") continue;
      if (components.count(call.name.substr(0, call.name.find('.'))) ||
          call.name == "common_utils.execute_cmd")
        out.push_back(call.name);
    }
    return out;
  }
  std::set<std::string> asked() const {
    const std::vector<std::string> in_order = asked_in_order();
    return {in_order.begin(), in_order.end()};
  }
  // Whether `call` with `args` was asked after the first call of `first`:
  // what detection reads after this node's record is stored.
  bool asked_after(const std::string& first, const std::string& call, const Document& args) const {
    bool seen_first = false;
    for (const auto& c : fakes.log.calls()) {
      if (c.name == first) seen_first = true;
      if (seen_first && c.name == call && c.args == args) return true;
    }
    return false;
  }
  // Exactly the cycle's two entries for an error with `message` of `type`.
  void expect_cycle_error_logged(const std::string& message, const std::string& type,
                                 bool has_stack, const std::string& label) {
    const auto& entries = fakes.log_entries();
    ASSERT_EQ(entries.size(), 2u) << label;
    EXPECT_EQ(entries[0].level, "error") << label;
    EXPECT_EQ(entries[0].text, kCycleError + message) << label;
    EXPECT_FALSE(entries[0].has_exc_info) << label;
    EXPECT_EQ(entries[1].level, "debug") << label;
    EXPECT_EQ(entries[1].text, message) << label;
    ASSERT_TRUE(entries[1].has_exc_info) << label;
    EXPECT_EQ(entries[1].exc_info.type, type) << label;
    EXPECT_EQ(entries[1].exc_info.message, message) << label;
    EXPECT_EQ(entries[1].exc_info.stack_trace.empty(), !has_stack) << label;
  }

  testing::TempDir tmp_{"ha-monitor-cycle-"};
  const std::string dir_ = tmp_.path();
  // In the state folder that the configuration reader names (set above).
  const std::string file_ = consts::LIST_NODES_FILE(dir_);
};

TEST_F(MonitorCycleTest, PrimaryCycleAsksStoresAndMails) {
  module.monitor_cluster_health();

  EXPECT_EQ(asked(), kPrimaryAsks);
  EXPECT_TRUE(fakes.log_entries().empty());
  // One collection, one record stored, one self-node monitoring of it.
  EXPECT_EQ(fakes.log.count("stat_utils.collect_stats"), 1u);
  EXPECT_EQ(fakes.log.count("clusterhealth.update_node_health"), 1u);
  EXPECT_EQ(fakes.log.count("monitor_self_node.perform_self_node_monitoring"), 1u);
  // Detection judges the table after this node's own write: the primary's
  // record as just stored.
  EXPECT_TRUE(asked_after("clusterhealth.update_node_health", "clusterhealth.get_node_health",
                          Document::array({"node-1"})));
  // The collection gets the one option: the remote section is the cycle's
  // own (RemoteSectionTakesTheCollectorsPlace).
  EXPECT_EQ(dumps(fakes.log.args_of("stat_utils.collect_stats").at(1)),
            dumps(Document{{"monitor_heartbeat_miss", true}}));
  // The fresh record is stored, and self-node monitoring sees that record.
  const Document stored = fakes.log.args_of("clusterhealth.update_node_health").at(0);
  EXPECT_EQ(stored.at("timestamp"), kNow);
  EXPECT_EQ(stored.at("status"), consts::NODE_HEALTH_GREEN);
  EXPECT_EQ(fakes.log.args_of("monitor_self_node.perform_self_node_monitoring").at(0), stored);
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes"), Document::array())
      << "the plain registry form";
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.at("node-2"), "beta");
  // The two notifications: self-node monitoring, then the lag of node-2.
  EXPECT_EQ(sent_request(fakes.log, 0).at("params").at("subject"),
            mc::SELF_NODE_MONITORING_EMAIL_SUBJECT);
  EXPECT_EQ(sent_request(fakes.log, 1).at("params").at("subject"), mc::mconsts_142);
}

// The remote section of the stored record: the heartbeat details of the
// records the cycle watches (read once, and judged again by detection),
// where the collector left its null; none computed when the collector gives
// no such section.
TEST_F(MonitorCycleTest, RemoteSectionTakesTheCollectorsPlace) {
  const auto detail = [](const std::string& id, const std::string& name, const char* role,
                         std::int64_t age) {
    return Document{{"node_id", id},
                    {"node_name", name},
                    {"status", "active"},
                    {"role", role},
                    {"missed", false},
                    {"delay", age},
                    {"last_known_timestamp", kNow - age}};
  };
  Document primary = secondary_record();
  primary["node_id"] = "node-1";
  primary["timestamp"] = kNow - 30;
  Document gamma = secondary_record();
  gamma["node_id"] = "node-3";
  gamma["timestamp"] = kNow - 90;
  struct Case {
    const char* label;
    const char* self;
    std::map<std::string, Document> records;
    Document remote;
  };
  const std::vector<Case> cases = {
      {"the primary: every secondary's, in the registry's order",
       "node-1",
       {{"node-2", secondary_record()}, {"node-3", gamma}},
       Document::array({detail("node-2", "beta", "secondary", 60),
                        detail("node-3", "gamma", "secondary", 90)})},
      {"the primary without secondaries' records", "node-1", {}, Document::array()},
      {"a secondary: the primary's one",
       "node-2",
       {{"node-1", primary}, {"node-3", gamma}},
       // One detail in a list (braces around one value would be that value
       // under some compilers).
       Document::array({detail("node-1", "alpha", "primary", 30)})},
      {"a secondary without the primary's record", "node-2", {{"node-3", gamma}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes.log.clear();
    fakes.set_self_node_id(c.self);
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    fakes.clusterhealth.records = c.records;
    fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                               {"connectivity", {{"not_connected", Document::array()}}},
                               {"remote", nullptr},
                               {"workflow", Document::object()}};
    module.monitor_cluster_health(false);
    const Document stored = fakes.log.args_of("clusterhealth.update_node_health").at(0);
    EXPECT_EQ(dumps(stored.at("remote")), dumps(c.remote));
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "services", "connectivity", "remote",
                                              "workflow", "status"}))
        << "in the collector's place";
  }
  // A collector without the section: none is added.
  fakes.log.clear();
  fakes.stat_utils.result.erase("remote");
  module.monitor_cluster_health(false);
  EXPECT_FALSE(fakes.log.args_of("clusterhealth.update_node_health").at(0).contains("remote"));
  EXPECT_EQ(fakes.log.count("cluster.get_other_cluster_nodes"), 0u);
}

// A detail that cannot be made is the section's error, as the collector
// records a failed section; the record is stored and the cycle goes on.
TEST_F(MonitorCycleTest, RemoteSectionThatFailsHoldsItsError) {
  fakes.stat_utils.result["remote"] = nullptr;
  fakes.log.fail_on("cluster.get_other_cluster_nodes",
                    [] { throw OperationalError("registry unreadable"); });
  const CycleResult result = module.run_monitor_cycle();
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(fakes.log.args_of("clusterhealth.update_node_health").at(0).at("remote"),
            (Document{{"error", "registry unreadable"}}));
}

TEST_F(MonitorCycleTest, SecondaryCycleWatchesThePrimary) {
  fakes.set_self_node_id("node-2");
  const Document primary = {{"node_id", "node-1"},
                            {"timestamp", kNow - 5000},
                            {"services", {{"not_running", Document::array()}}},
                            {"connectivity", {{"not_connected", Document::array()}}},
                            {"status", consts::NODE_HEALTH_GREEN}};
  fakes.clusterhealth.records = {{"node-1", primary}};
  fakes.monitor_self_node.result = "";

  module.monitor_cluster_health();

  // The primary's record, never the secondaries', nor the replication view.
  EXPECT_EQ(asked(), (std::set<std::string>{
                         "cluster.get_cluster_nodes", "node.get_primary_node_id",
                         "clusterhealth.get_node_health", "stat_utils.collect_stats",
                         "clusterhealth.update_node_health",
                         "monitor_self_node.perform_self_node_monitoring",
                         // the primary's clock against the store's
                         "clusterhealth.get_node_health_write_time", "common_utils.execute_cmd"}));
  EXPECT_EQ(fakes.log.count("clusterhealth.update_node_health"), 1u);
  EXPECT_EQ(dumps(fakes.log.args_of("stat_utils.collect_stats").at(1)),
            dumps(Document{{"monitor_heartbeat_miss", true}}));
  // Detection reads the primary's record after this node's own write.
  EXPECT_TRUE(asked_after("clusterhealth.update_node_health", "clusterhealth.get_node_health",
                          Document::array({"node-1"})));
  // The primary's heartbeat is missed: its warning, and its notification.
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].level, "warning");
  EXPECT_EQ(sent_request(fakes.log).at("params").at("subject"), mc::mconsts_141);
}

// The primary's database unreachable, the store reading this node's standby:
// the record cannot be stored (one warning), detection goes on, and the
// primary's failure mail says since when its database is unreachable.
TEST_F(MonitorCycleTest, ADegradedCycleGoesOnWithDetectionFromTheStandby) {
  testing::ScopedTimeZone utc("UTC");
  fakes.set_self_node_id("node-2");
  Document primary = secondary_record();
  primary["node_id"] = "node-1";
  primary["timestamp"] = kNow - 5000;
  fakes.clusterhealth.records = {{"node-1", primary}};
  fakes.monitor_self_node.result = "";
  const double since = static_cast<double>(kNow - 120);
  fakes.log.fail_on("clusterhealth.update_node_health", [since] {
    throw ReadOnlyStoreError("PostgreSQL at standby: read-only", since);
  });

  for (const std::optional<double> kept :
       {std::optional<double>(), std::optional<double>(since - 60)}) {
    fakes.log.clear();
    const std::size_t logged_before = fakes.log_entries().size();
    const CycleResult result = module.run_monitor_cycle(true, kept);
    EXPECT_FALSE(result.error.has_value());
    ASSERT_TRUE(result.degraded());
    EXPECT_EQ(result.primary_database_unreachable->since, kept.value_or(since));
    EXPECT_TRUE(result.ran(CycleStep::detection));
    const auto& entries = fakes.log_entries();
    // The record's warning, then detection's warning about the primary.
    ASSERT_EQ(entries.size(), logged_before + 2);
    EXPECT_EQ(entries[logged_before].level, "warning");
    EXPECT_NE(entries[logged_before].text.find("health record cannot be stored"),
              std::string::npos);
    const Document params = sent_request(fakes.log).at("params");
    EXPECT_EQ(params.at("subject"), mc::mconsts_141);
    EXPECT_EQ(params.at("content"),
              mc::fill_template(mc::mconsts_122, {"alpha", mc::mconsts_143}) + mc::mconsts_140 +
                  mc::fill_template(
                      mc::PRIMARY_DB_UNREACHABLE_LINE,
                      {module.convert_epoch_time_to_current_timezone(kept.value_or(since))}) +
                  // No other secondary to ask: this one alone lost the primary.
                  "\nunreachable from beta, 1 of 1 secondaries");
    EXPECT_EQ(cycle_verdict(result).kind, CycleVerdict::Kind::degraded);
  }
}

TEST_F(MonitorCycleTest, WithoutFailureHandlingTheCycleEndsAfterStoring) {
  give_the_reports_sections(fakes.stat_utils.result);
  give_the_reports_sections(fakes.clusterhealth.records["node-2"]);
  module.monitor_cluster_health(false);

  // Neither self-node monitoring nor detection, and no mail; the primary
  // still keeps the history.
  std::set<std::string> expected = kStoringAsks;
  expected.insert(kHistoryAsks.begin(), kHistoryAsks.end());
  EXPECT_EQ(asked(), expected);
  EXPECT_EQ(fakes.history.keeps.size(), 1u);
  EXPECT_TRUE(fakes.log_entries().empty());
  EXPECT_TRUE(fakes.clusterhealth.records.contains("node-1")) << "this node's record is stored";
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.at("node-1"), "alpha");
  EXPECT_EQ(read_file(file_), dumps_indented(fakes.cluster.nodes));
}

TEST_F(MonitorCycleTest, AnErrorAtAnyStepEndsTheCycleAfterTwoLogEntries) {
  struct Case {
    const char* step;
    const char* call;  // the call that fails, once
    std::function<void()> thrower;
    std::string type;
    bool stored;        // this node's record was stored before the error
    std::size_t mails;  // mails asked for, the failing one included
  };
  const std::vector<Case> cases = {
      {"registry", "cluster.get_cluster_nodes",
       [] { throw OperationalError("registry: connection refused"); },
       "utilities::ha::OperationalError", false, 0},
      {"primary id", "node.get_primary_node_id", [] { throw ValueError("no primary elected"); },
       "utilities::ha::ValueError", false, 0},
      {"other nodes' health", "clusterhealth.get_secondary_nodes_health",
       [] { throw DataError("stored record is not a map"); }, "utilities::ha::DataError", false, 0},
      {"collector", "stat_utils.collect_stats", [] { throw HaError("disk statistics unreadable"); },
       "utilities::ha::HaError", false, 0},
      {"store", "clusterhealth.update_node_health",
       [] { throw IntegrityError("duplicate node id"); }, "utilities::ha::IntegrityError", false,
       0},
      {"self-node monitoring", "monitor_self_node.perform_self_node_monitoring",
       [] { throw KeyError("certificate"); }, "utilities::ha::KeyError", true, 0},
      {"notification", "common_utils.execute_cmd", [] { throw TypeError("sudo: not runnable"); },
       "utilities::ha::TypeError", true, 1},
      {"detection", "conf.read_config_file", [] { throw ValueError("configuration unreadable"); },
       "utilities::ha::ValueError", true, 1},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.log_entries().clear();
    fakes.clusterhealth.records = {{"node-2", secondary_record()}};
    std::string message;
    try {
      c.thrower();
    } catch (const std::exception& e) {
      message = e.what();
    }
    fakes.log.fail_on(c.call, c.thrower, 1);

    module.monitor_cluster_health();

    // The error ends the cycle: nothing is asked after the failing call.
    const std::vector<std::string> in_order = asked_in_order();
    ASSERT_FALSE(in_order.empty()) << c.step;
    EXPECT_EQ(in_order.back(), c.call) << c.step;
    EXPECT_EQ(fakes.log.count(c.call), 1u) << c.step;
    expect_cycle_error_logged(message, c.type, true, c.step);
    EXPECT_EQ(fakes.clusterhealth.records.contains("node-1"), c.stored)
        << c.step << ": stored only once the store call succeeded";
    EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), c.mails) << c.step;
  }
}

// A store that cannot take the record (the embedded store on a full disk)
// fails the cycle only after what can be done without it: the self-node
// monitoring mails the disk alert first, then the watch over the
// secondaries mails from what the store still reads. The cycle is failed for
// the store, which the count of failed cycles counts. A later step that
// fails too is logged beside it.
TEST_F(MonitorCycleTest, AStoreThatCannotTakeTheRecordStillLetsTheCycleMail) {
  const std::string full = "the SQLite store /var/lib/ha-health/ha.db: database or disk is full";
  for (const bool detection_fails : {false, true}) {
    fakes.log.clear();
    fakes.log_entries().clear();
    // This node's record as the last cycle that could store it left it:
    // node-2 lags 2 GiB.
    Document last_stored = fresh_primary();
    last_stored["replication_stat"] = fakes.stat_utils.result["replication_stat"];
    fakes.clusterhealth.records = {{"node-1", last_stored}, {"node-2", secondary_record()}};
    fakes.log.fail_on(
        "clusterhealth.update_node_health", [&] { throw OperationalError(full); }, 1);
    if (detection_fails) {
      fakes.log.fail_on(
          "conf.read_config_file", [] { throw ValueError("configuration unreadable"); }, 1);
    }

    const CycleResult result = module.run_monitor_cycle();

    EXPECT_EQ(fakes.clusterhealth.records["node-1"], last_stored);
    EXPECT_EQ(result.kind(), CycleKind::failed);
    EXPECT_EQ(result.kind_reason(), full);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->step, CycleStep::store);
    EXPECT_TRUE(result.error->database_error);
    EXPECT_TRUE(result.ran(CycleStep::self_node_monitoring));
    EXPECT_TRUE(result.ran(CycleStep::detection));
    // The disk alert (self-node monitoring) first, then detection's mail.
    ASSERT_GE(fakes.log.count("common_utils.execute_cmd"), 1u);
    EXPECT_EQ(sent_request(fakes.log, 0).at("params").at("subject"),
              mc::SELF_NODE_MONITORING_EMAIL_SUBJECT);
    EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), detection_fails ? 1u : 2u);
    std::vector<std::string> errors;
    for (const auto& entry : fakes.log_entries()) {
      if (entry.level == "error") errors.push_back(entry.text);
    }
    if (detection_fails) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0],
                "after this node's health record could not be stored, step detection failed too: "
                "configuration unreadable");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    fakes.log_entries().clear();
    module.log_cycle_error(result);
    expect_cycle_error_logged(full, "utilities::ha::OperationalError", true, "store");
  }
}

// After the store's outage that this node counted, a secondary that could
// not store its record while it lasted is not mailed as failed, nor opens an
// incident, until the heartbeat limit (900 s here) has passed since its end
// as well; the primary's missed heartbeat is mailed as ever, and so is
// everything on a first cycle (no grace given). gamma's record is 5000 s
// old, beta's fresh; node-2 lags 2 GiB, so the primary's mail always lists
// node-2 under the lag.
TEST_F(MonitorCycleTest, MissedHeartbeatsAreHeldOffForAHeartbeatLimitAfterTheStoresOutage) {
  testing::ScopedTimeZone utc("UTC");
  fakes.monitor_self_node.result = "";
  fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                         cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
  const struct {
    const char* name;
    std::optional<StoreOutageGrace> grace;
    bool gamma_mailed;
    std::optional<double> grace_until;
  } cases[] = {
      {"a first cycle: no grace", std::nullopt, true, std::nullopt},
      {"no outage counted", StoreOutageGrace{false, std::nullopt}, true, std::nullopt},
      {"this cycle ends the outage", StoreOutageGrace{true, std::nullopt}, false, kNow + 900},
      {"the outage ended 899 s ago", StoreOutageGrace{false, kNow - 899}, false, kNow + 1},
      {"the outage ended 900 s ago", StoreOutageGrace{false, kNow - 900}, true, std::nullopt},
  };
  const std::string gamma_block = "Node: gamma\nFailure reason:" + std::string(mc::mconsts_143);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log.clear();
    fakes.log_entries().clear();
    std::filesystem::remove(incident_ledger_file(dir_));
    fakes.clusterhealth.records = {{"node-2", secondary_record()}, {"node-3", missed_gamma()}};

    const CycleResult result = module.run_monitor_cycle(true, std::nullopt, c.grace);

    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(result.missed_heartbeat_grace_until, c.grace_until);
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u);
    const Document params = sent_request(fakes.log).at("params");
    const std::string body = params.at("content").get<std::string>();
    EXPECT_EQ(body.find(gamma_block) != std::string::npos, c.gamma_mailed) << body;
    EXPECT_EQ(params.at("subject"), c.gamma_mailed ? mc::mconsts_141 : mc::mconsts_142);
    const IncidentLedger ledger = IncidentLedger::load(incident_ledger_file(dir_));
    bool gamma_open = false;
    for (const auto& incident : ledger.open())
      gamma_open |= incident.node_id == "node-3" && incident.kind == "missed_heartbeat";
    EXPECT_EQ(gamma_open, c.gamma_mailed);
    bool told = false;
    for (const auto& entry : fakes.log_entries()) {
      told |= entry.level == "info" &&
              entry.text.find(
                  "The missed heartbeat of node gamma is not mailed: the store was "
                  "down until ") == 0;
    }
    EXPECT_EQ(told, !c.gamma_mailed);
  }

  // An incident already open before the outage stays open through the grace,
  // unmailed, and is not closed as if it were over.
  fakes.log.clear();
  fakes.clusterhealth.records = {{"node-2", secondary_record()}, {"node-3", missed_gamma()}};
  (void)module.run_monitor_cycle();
  fakes.log.clear();
  const CycleResult held = module.run_monitor_cycle(true, std::nullopt, StoreOutageGrace{true, {}});
  EXPECT_EQ(dumps(sent_request(fakes.log).at("params").at("content")).find("Node: gamma"),
            std::string::npos);
  const IncidentLedger ledger = IncidentLedger::load(incident_ledger_file(dir_));
  ASSERT_EQ(ledger.open().size(), 2u);  // node-2's lag and gamma's missed heartbeat
  EXPECT_TRUE(held.missed_heartbeat_grace_until.has_value());

  // On a secondary the primary's missed heartbeat is the finding: mailed.
  fakes.log.clear();
  fakes.set_self_node_id("node-2");
  Document primary = secondary_record();
  primary["node_id"] = "node-1";
  primary["timestamp"] = kNow - 5000;
  fakes.clusterhealth.records = {{"node-1", primary}};
  (void)module.run_monitor_cycle(true, std::nullopt, StoreOutageGrace{true, {}});
  EXPECT_EQ(sent_request(fakes.log).at("params").at("subject"), mc::mconsts_141);
}

TEST_F(MonitorCycleTest, ErrorsOfAnyKindAreCaught) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
    std::string type;
    bool has_stack;
  };
  const std::vector<Case> cases = {
      {"a standard error", [] { throw std::runtime_error("plain failure"); }, "plain failure",
       "std::runtime_error", false},
      {"not an exception at all", [] { throw 42; }, "an error that carries no message", "int",
       false},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.log_entries().clear();
    fakes.log.fail_on("stat_utils.collect_stats", c.thrower, 1);
    EXPECT_NO_THROW(module.monitor_cluster_health()) << c.name;
    expect_cycle_error_logged(c.message, c.type, c.has_stack, c.name);
    EXPECT_EQ(fakes.log.count("clusterhealth.update_node_health"), 0u) << c.name;
  }
}

TEST_F(MonitorCycleTest, SelfNodeMonitoringNotification) {
  struct Case {
    const char* name;
    Document result;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"nothing to report", "", false},
      {"a single blank is sent", " ", true},
      {"HTML finding", "<ul><li>certificate expires in 3 days</li></ul>", true},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.clusterhealth.records = {{"node-2", secondary_record()}};
    fakes.monitor_self_node.result = c.result;
    module.monitor_cluster_health();
    EXPECT_TRUE(fakes.log_entries().empty()) << c.name;
    // The detection notification (node-2's lag) comes last either way.
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), c.sent ? 2u : 1u) << c.name;
    if (!c.sent) continue;
    const Document params = sent_request(fakes.log, 0).at("params");
    EXPECT_EQ(params.at("subject"), mc::SELF_NODE_MONITORING_EMAIL_SUBJECT) << c.name;
    EXPECT_EQ(
        params.at("content").get<std::string>(),
        "<b>Node name: alpha</b><br><br>" + c.result.get<std::string>() + "<br>" + mc::mconsts_157)
        << c.name;
    EXPECT_EQ(params.at("content_type"), "text/html") << c.name;
  }
}

TEST_F(MonitorCycleTest, SelfNodeFindingThatCannotBeSentSkipsDetectionButKeepsTheRecord) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeSiblings&)> arrange;
    std::string message;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"a null finding", [](testing::FakeSiblings& f) { f.monitor_self_node.result = nullptr; },
       "the self-node monitoring result must be a text, not a null value",
       "utilities::ha::TypeError"},
      {"this node missing from the name map",
       [](testing::FakeSiblings& f) {
         f.cluster.nodes = Document::array({cluster_node("node-2", "beta")});
       },
       "node id 'node-1' is not in the node-id to node-name map", "utilities::ha::KeyError"},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.log_entries().clear();
    module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
    fakes.clusterhealth.records = {{"node-2", secondary_record()}};
    c.arrange(fakes);
    module.monitor_cluster_health();
    expect_cycle_error_logged(c.message, c.type, true, c.name);
    EXPECT_TRUE(fakes.clusterhealth.records.contains("node-1")) << c.name;
    EXPECT_EQ(fakes.log.count("clusterhealth.get_secondary_nodes_health"), 1u)
        << c.name << ": no detection";
    EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u) << c.name;
  }
}

// --- Records that the rules cannot evaluate ------------------------------------------

// One unusable record of another node never stops this node's cycle: the
// record is stored, the bad node is reported as failed with why, and the
// watch over the others goes on.
TEST_F(MonitorCycleTest, AnUnusableRecordOfAnotherNodeFailsThatNodeAlone) {
  const std::string unreadable = "its stored health record is unreadable: ";
  struct Case {
    const char* name;
    bool on_primary;  // this node is the primary (watching beta), else a secondary (alpha)
    std::function<void(testing::FakeSiblings&)> spoil;
    std::string why;  // the start of the reason after `unreadable`
  };
  const auto store_cannot_read = [](const char* call, const char* node_id, Document readable) {
    return [=](testing::FakeSiblings& f) {
      f.log.fail_on(call, [=] {
        throw contracts::UnreadableRecordError(readable,
                                               {{node_id, "it holds a JSON array, not a map"}});
      });
    };
  };
  const std::vector<Case> cases = {
      {"stored text is no map", true,
       store_cannot_read("clusterhealth.get_secondary_nodes_health", "node-2",
                         Document::array({missed_gamma()})),
       "it holds a JSON array, not a map"},
      {"record is a list", true,
       [](auto& f) {
         f.clusterhealth.records["node-2"] = Document::array({1, 2});
       },
       "it is a JSON array, not a map"},
      {"no timestamp", true, [](auto& f) { f.clusterhealth.records["node-2"].erase("timestamp"); },
       "it has no timestamp"},
      {"timestamp not a number", true,
       [](auto& f) { f.clusterhealth.records["node-2"]["timestamp"] = "yesterday"; },
       "its timestamp: not a whole number"},
      {"node_id not a text", true,
       [](auto& f) { f.clusterhealth.records["node-2"]["node_id"] = 5; },
       "its node_id 5 is not a text"},
      {"red with services that are no map", true,
       [](auto& f) {
         f.clusterhealth.records["node-2"]["status"] = consts::NODE_HEALTH_RED;
         f.clusterhealth.records["node-2"]["services"] = "down";
       },
       ""},
      {"primary's stored text is no map", false,
       store_cannot_read("clusterhealth.get_node_health", "node-1", nullptr),
       "it holds a JSON array, not a map"},
      {"primary without timestamp", false,
       [](auto& f) { f.clusterhealth.records["node-1"].erase("timestamp"); },
       "it has no timestamp"},
      {"primary's timestamp not a number", false,
       [](auto& f) { f.clusterhealth.records["node-1"]["timestamp"] = Document::object(); },
       "its timestamp: "},
      {"primary without node_id", false,
       [](auto& f) { f.clusterhealth.records["node-1"].erase("node_id"); }, "it has no node_id"},
      {"primary's services no map", false,
       [](auto& f) { f.clusterhealth.records["node-1"]["services"] = 7; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.log = testing::CallLog();
    fakes.log_entries().clear();
    fakes.monitor_self_node.result = "";
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    fakes.clusterhealth.records = {
        {"node-1", fresh_primary()}, {"node-2", secondary_record()}, {"node-3", missed_gamma()}};
    const std::string self = c.on_primary ? "node-1" : "node-2";
    fakes.set_self_node_id(self);
    c.spoil(fakes);

    const CycleResult result = module.run_monitor_cycle();
    module.log_cycle_error(result);

    EXPECT_FALSE(result.error.has_value()) << result.error->info.message;
    EXPECT_EQ(fakes.clusterhealth.records[self]["replication_stat"],
              fakes.stat_utils.result["replication_stat"])
        << "this node's fresh record is stored";
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u);
    const Document params = sent_request(fakes.log).at("params");
    EXPECT_EQ(params.at("subject"), mc::mconsts_141);
    const std::string body = params.at("content").get<std::string>();
    if (c.on_primary) {
      // The bad node in the failed group with its reason, the others as ever.
      // A record that holds no node id cannot be named.
      const bool nameless =
          c.name == std::string("node_id not a text") || c.name == std::string("record is a list");
      const std::string named = nameless ? "(a stored record without a node id)" : "beta";
      EXPECT_NE(body.find("Node: " + named + "\n"), std::string::npos) << body;
      EXPECT_NE(body.find("Failure reason:" + unreadable + c.why), std::string::npos) << body;
      EXPECT_NE(body.find("Node: gamma\nFailure reason:" + std::string(mc::mconsts_143)),
                std::string::npos)
          << body;
      EXPECT_EQ(body.find("Error"), std::string::npos) << body;
    } else {
      const std::string start = mc::fill_template(mc::mconsts_122, {"alpha", ""});
      EXPECT_EQ(body.substr(0, start.size()), start) << body;
      EXPECT_NE(body.find(unreadable + c.why), std::string::npos) << body;
      ASSERT_EQ(fakes.log_entries().size(), 1u);
      EXPECT_EQ(fakes.log_entries()[0].level, "warning");
    }
    for (const auto& entry : fakes.log_entries()) {
      EXPECT_NE(entry.level, "error") << entry.text;
    }
  }
}

// A node whose clock runs ahead of the store's is logged once per cycle; a
// small skew is not.
TEST_F(MonitorCycleTest, ASkewedClockIsWarnedOfOncePerCycle) {
  fakes.monitor_self_node.result = "";
  fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                         cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
  Document ahead = secondary_record();
  ahead["timestamp"] = kNow + 86400;
  Document gamma = secondary_record();
  gamma["node_id"] = "node-3";
  gamma["timestamp"] = kNow + 30;
  fakes.clusterhealth.records = {{"node-2", ahead}, {"node-3", gamma}};
  fakes.clusterhealth.write_times = {{"node-2", {kNow - 20, kNow}}, {"node-3", {kNow - 20, kNow}}};
  for (int cycle = 0; cycle < 2; ++cycle) {
    fakes.log_entries().clear();
    module.monitor_cluster_health();
    std::vector<std::string> warnings;
    for (const auto& entry : fakes.log_entries()) {
      if (entry.level == "warning") warnings.push_back(entry.text);
    }
    ASSERT_EQ(warnings.size(), 1u) << cycle;
    EXPECT_EQ(warnings[0], "The clock of node beta (node-2) runs " + std::to_string(86400 + 20) +
                               " s ahead of the store's clock: its stored record is stamped " +
                               std::to_string(kNow + 86400) + ", later than the store wrote it");
  }
}

// A primary whose clock runs an hour behind: its heartbeat is missed by the
// rule (its record's timestamp), mailed as the rule makes it, and the skew
// that explains it is told as a warning, which the write time shows.
TEST_F(MonitorCycleTest, AClockBehindIsToldBesideTheMissedHeartbeat) {
  fakes.set_self_node_id("node-2");
  Document primary = secondary_record();
  primary["node_id"] = "node-1";
  primary["timestamp"] = kNow - 3600 - 10;
  fakes.clusterhealth.records = {{"node-1", primary}};
  fakes.clusterhealth.write_times = {{"node-1", {kNow - 10, kNow}}};
  fakes.monitor_self_node.result = "";

  module.monitor_cluster_health();

  std::vector<std::string> warnings;
  for (const auto& entry : fakes.log_entries()) {
    if (entry.level == "warning") warnings.push_back(entry.text);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "The clock of node alpha (node-1) runs 3600 s behind the store's clock: "
            "its stored record is stamped " +
                std::to_string(kNow - 3610) + ", earlier than the store wrote it");
  EXPECT_EQ(warnings[1], mc::fill_template(mc::mconsts_122, {"alpha", mc::mconsts_143}));
  EXPECT_EQ(sent_request(fakes.log).at("params").at("subject"), mc::mconsts_141);
}

// The lag rule takes whole GiB: a stored fraction is applied as the rule
// applies it, and each cycle says so once; the byte bound never reaches the
// mails. node-2 lags 2 GiB.
TEST_F(MonitorCycleTest, AFractionOfTheLagThresholdIsWarnedOfOncePerCycle) {
  fakes.monitor_self_node.result = "";
  const auto warning = [](const char* given, const char* applied) {
    return std::string("The HA setting 'pg_repl_lag_threshold' is ") + given +
           ", but the lag threshold is a whole number of GiB: " + applied +
           " GiB applies (for a finer bound set 'pg_repl_lag_bytes_threshold')";
  };
  const struct {
    Document gib;    // null: not set
    Document bytes;  // null: not set
    std::string warning;
    std::string mailed_threshold;  // "" when node-2 is not mailed
  } cases[] = {
      {0.5, nullptr, warning("0.5", "0"), "0"},
      {1.5, nullptr, warning("1.5", "1"), "1"},
      {1.999, nullptr, warning("1.999", "1"), "1"},
      {2, nullptr, "", ""},
      {2.0, nullptr, "", ""},
      {"1", nullptr, "", "1"},
      {nullptr, 4 * GiB, "", "1"},
      {2, 1024, "", ""},
  };
  for (const auto& c : cases) {
    const std::string label = dumps(c.gib) + " GiB, " + dumps(c.bytes) + " bytes";
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    if (!c.gib.is_null())
      fakes.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD] = c.gib;
    if (!c.bytes.is_null())
      fakes.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD] = c.bytes;
    for (int cycle = 0; cycle < 2; ++cycle) {
      fakes.log = testing::CallLog();
      fakes.log_entries().clear();
      const CycleResult result = module.run_monitor_cycle();
      ASSERT_FALSE(result.error.has_value()) << label << ": " << result.error->info.message;
      std::vector<std::string> warnings;
      for (const auto& entry : fakes.log_entries()) {
        if (entry.level == "warning") warnings.push_back(entry.text);
      }
      EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.warning})
          << label << ", cycle " << cycle;
      ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), c.mailed_threshold.empty() ? 0u : 1u)
          << label;
      if (c.mailed_threshold.empty()) continue;
      EXPECT_NE(sent_request(fakes.log).at("params").at("content").get<std::string>().find(
                    mc::fill_template(mc::LAG_THRESHOLD_REACHED_MSG, {"2 GB", c.mailed_threshold})),
                std::string::npos)
          << label;
    }
  }
}

// --- What a cycle returns ------------------------------------------------------------

std::vector<CycleStep> steps_of(const CycleResult& result) {
  std::vector<CycleStep> out;
  for (const auto& run : result.steps) out.push_back(run.step);
  return out;
}

const std::vector<CycleStep> kAllSteps = {
    CycleStep::backup_list_nodes, CycleStep::primary_node_id, CycleStep::other_nodes_health,
    CycleStep::collection,        CycleStep::store,           CycleStep::self_node_monitoring,
    CycleStep::detection,         CycleStep::history};

TEST_F(MonitorCycleTest, ResultOfAFullCycle) {
  fakes.clock.now = static_cast<double>(kNow) + 0.25;
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_EMAIL] =
      Document::array({"a@example.test", "b@example.test"});
  const CycleResult result = module.run_monitor_cycle();

  EXPECT_TRUE(result.notify_failure);
  EXPECT_EQ(steps_of(result), kAllSteps);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_FALSE(result.logged_error());
  EXPECT_DOUBLE_EQ(result.started_at, static_cast<double>(kNow) + 0.25);
  std::chrono::steady_clock::duration steps_total{};
  for (const auto& run : result.steps) {
    EXPECT_GE(run.duration.count(), 0) << cycle_step_name(run.step);
    steps_total += run.duration;
  }
  EXPECT_LE(steps_total, result.duration);
  // The two notifications of the cycle, in the order they were handed over.
  ASSERT_EQ(result.notifications.size(), 2u);
  EXPECT_EQ(result.notifications[0].subject, mc::SELF_NODE_MONITORING_EMAIL_SUBJECT);
  EXPECT_EQ(result.notifications[1].subject, mc::mconsts_142);
  for (const auto& n : result.notifications) {
    EXPECT_EQ(n.status, DeliveryStatus::handed_over) << n.subject;
    EXPECT_EQ(n.recipient_count, 2u) << n.subject;
    EXPECT_EQ(n.exit_status, 0) << n.subject;
    EXPECT_FALSE(n.logged_error()) << n.subject;
  }
  // The components asked are those of monitor_cluster_health, and nothing is
  // logged.
  EXPECT_EQ(asked(), kPrimaryAsks);
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(MonitorCycleTest, ResultWithoutFailureHandlingEndsWithTheStore) {
  const CycleResult result = module.run_monitor_cycle(false);
  EXPECT_FALSE(result.notify_failure);
  std::vector<CycleStep> expected(kAllSteps.begin(), kAllSteps.begin() + 5);
  expected.push_back(CycleStep::history);
  EXPECT_EQ(steps_of(result), expected);
  EXPECT_TRUE(result.ran(CycleStep::store));
  EXPECT_FALSE(result.ran(CycleStep::self_node_monitoring));
  EXPECT_TRUE(result.notifications.empty());
  EXPECT_FALSE(result.logged_error());
}

TEST_F(MonitorCycleTest, ResultNamesTheStepThatFailed) {
  struct Case {
    const char* call;  // fails once
    std::function<void()> thrower;
    CycleStep step;
    bool database_error;
    std::string type;
    std::size_t notifications;  // handed over before the error
  };
  const std::vector<Case> cases = {
      {"cluster.get_cluster_nodes", [] { throw OperationalError("registry down"); },
       CycleStep::backup_list_nodes, true, "utilities::ha::OperationalError", 0},
      {"node.get_primary_node_id", [] { throw ValueError("no primary elected"); },
       CycleStep::primary_node_id, false, "utilities::ha::ValueError", 0},
      {"clusterhealth.get_secondary_nodes_health", [] { throw DataError("not a map"); },
       CycleStep::other_nodes_health, true, "utilities::ha::DataError", 0},
      {"stat_utils.collect_stats", [] { throw std::runtime_error("disk unreadable"); },
       CycleStep::collection, false, "std::runtime_error", 0},
      {"clusterhealth.update_node_health", [] { throw IntegrityError("duplicate node id"); },
       CycleStep::store, true, "utilities::ha::IntegrityError", 0},
      {"monitor_self_node.perform_self_node_monitoring", [] { throw KeyError("certificate"); },
       CycleStep::self_node_monitoring, false, "utilities::ha::KeyError", 0},
      // The runner raising is not an answer of the delivery: nothing is added.
      {"common_utils.execute_cmd", [] { throw TypeError("sudo: not runnable"); },
       CycleStep::self_node_monitoring, false, "utilities::ha::TypeError", 0},
      {"conf.read_config_file", [] { throw ValueError("configuration unreadable"); },
       CycleStep::detection, false, "utilities::ha::ValueError", 1},
      // The cycle's deadline, wherever it passes.
      {"stat_utils.collect_stats", [] { throw DeadlineExceeded("deadline passed (collection)"); },
       CycleStep::collection, false, "utilities::ha::DeadlineExceeded", 0},
      {"common_utils.execute_cmd", [] { throw DeadlineExceeded("deadline passed (mail)"); },
       CycleStep::self_node_monitoring, false, "utilities::ha::DeadlineExceeded", 0},
      {"clusterhealth.get_node_health_write_time",
       [] { throw DeadlineExceeded("deadline passed (detection)"); }, CycleStep::detection, false,
       "utilities::ha::DeadlineExceeded", 1},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.log_entries().clear();
    fakes.clusterhealth.records = {{"node-2", secondary_record()}};
    fakes.log.fail_on(c.call, c.thrower, 1);
    std::string message;
    try {
      c.thrower();
    } catch (const std::exception& e) {
      message = e.what();
    }

    const CycleResult result = module.run_monitor_cycle();

    const auto last = std::find(kAllSteps.begin(), kAllSteps.end(), c.step);
    EXPECT_EQ(steps_of(result), std::vector<CycleStep>(kAllSteps.begin(), last + 1)) << c.call;
    ASSERT_TRUE(result.error.has_value()) << c.call;
    EXPECT_EQ(result.error->step, c.step) << c.call;
    EXPECT_EQ(result.error->database_error, c.database_error) << c.call;
    EXPECT_EQ(result.error->deadline_exceeded, c.type == "utilities::ha::DeadlineExceeded")
        << c.call;
    EXPECT_EQ(result.error->info.type, c.type) << c.call;
    EXPECT_EQ(result.error->info.message, message) << c.call;
    EXPECT_EQ(result.notifications.size(), c.notifications) << c.call;
    EXPECT_TRUE(result.logged_error()) << c.call;
    // The inner cycle logs nothing of its own; log_cycle_error writes the
    // two entries of monitor_cluster_health.
    EXPECT_TRUE(fakes.log_entries().empty()) << c.call;
    module.log_cycle_error(result);
    expect_cycle_error_logged(message, c.type, c.type != "std::runtime_error", c.call);
  }
}

TEST_F(MonitorCycleTest, ResultTellsHowEachDeliveryWent) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeSiblings&)> arrange;
    DeliveryStatus self_node;  // the self-node monitoring notification
    int exit_status;
    std::string error_text;
    std::size_t recipients;
    bool logged_error;  // what a single run turns into exit status 1
  };
  const std::vector<Case> cases = {
      {"handed over", [](testing::FakeSiblings&) {}, DeliveryStatus::handed_over, 0, "", 1, false},
      {"command failed",
       [](testing::FakeSiblings& f) {
         f.common_utils.results = {{3, "", "smtp: refused"}};
       },
       DeliveryStatus::command_failed, 3, "smtp: refused", 1, true},
      {"no recipient",
       [](testing::FakeSiblings& f) { f.tunable.settings.erase(consts::CONFIGPROPS_KEY_EMAIL); },
       DeliveryStatus::no_recipient, 0, "", 0, true},
      {"switched off",
       [](testing::FakeSiblings& f) {
         f.tunable.settings[consts::CONFIGPROPS_KEY_ENABLED] = false;
       },
       DeliveryStatus::switched_off, 0, "", 0, false},
  };
  for (const auto& c : cases) {
    testing::FakeSiblings& f = fakes;
    f.log.clear();
    f.log_entries().clear();
    f.clusterhealth.records = {{"node-2", secondary_record()}};
    f.common_utils.results.clear();
    f.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                          {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    c.arrange(f);

    const CycleResult result = module.run_monitor_cycle();

    // A delivery that does not go through never ends the cycle.
    EXPECT_FALSE(result.error.has_value()) << c.name;
    EXPECT_EQ(steps_of(result), kAllSteps) << c.name;
    ASSERT_EQ(result.notifications.size(), 2u) << c.name;
    const NotificationDelivery& self_node = result.notifications[0];
    EXPECT_EQ(self_node.subject, mc::SELF_NODE_MONITORING_EMAIL_SUBJECT) << c.name;
    EXPECT_EQ(self_node.status, c.self_node)
        << c.name << ": " << delivery_status_name(self_node.status);
    EXPECT_EQ(self_node.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(self_node.error_text, c.error_text) << c.name;
    EXPECT_EQ(self_node.recipient_count, c.recipients) << c.name;
    EXPECT_EQ(result.logged_error(), c.logged_error) << c.name;
    // Exactly as many error entries as deliveries that say they logged one.
    std::size_t errors = 0;
    for (const auto& e : fakes.log_entries()) errors += e.level == "error" ? 1 : 0;
    std::size_t logged = 0;
    for (const auto& n : result.notifications) logged += n.logged_error() ? 1 : 0;
    EXPECT_EQ(errors, logged) << c.name;
  }
}

// --- The node list backup file ---------------------------------------------------

TEST_F(MonitorCycleTest, BackupFileHoldsTheRegistryListIndentedWithBits0744) {
  fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                         cluster_node("node-2", "Zo\xc3\xab", {{"mode", "maintenance"}})};
  const std::string expected = R"([
    {
        "nodeId": "node-1",
        "nodeName": "alpha",
        "nodeMetadata": {},
        "status": "active",
        "role": "primary"
    },
    {
        "nodeId": "node-2",
        "nodeName": "Zo\u00eb",
        "nodeMetadata": {
            "mode": "maintenance"
        },
        "status": "active",
        "role": "secondary"
    }
])";
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // bits of a file that was there before
  };
  for (const Case& c : {Case{"new file", std::nullopt}, Case{"file there before with 0600", 0600},
                        Case{"file there before with 0777", 0777}}) {
    if (c.existing) write_file(file_, std::string(4096, 'x'), *c.existing);
    fakes.log.clear();
    module._backup_list_nodes_output();
    // Handed to the common utilities, which replace the file whole.
    EXPECT_EQ(fakes.log.args_of("common_utils.replace_file_whole"),
              Document::array({file_, expected, 0744}))
        << c.name;
    EXPECT_EQ(read_file(file_), expected) << c.name;
    EXPECT_EQ(mode_of(file_), 0744u) << c.name;
    EXPECT_EQ(entries_of(dir_), std::set<std::string>{"list_nodes.json"})
        << c.name << ": nothing else left";
    EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.at("node-2"), "Zo\xc3\xab") << c.name;
    fs::remove(file_);
  }
}

TEST_F(MonitorCycleTest, EmptyRegistryListIsWrittenAsTwoBrackets) {
  fakes.cluster.nodes = Document::array();
  module._backup_list_nodes_output();
  EXPECT_EQ(read_file(file_), "[]");
  // The name map asks the registry again when it is given an empty list.
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 2u);
}

TEST_F(MonitorCycleTest, ListThatCannotBeEncodedLeavesThePreviousFileWhole) {
  write_file(file_, "previous backup", 0600);
  fakes.cluster.nodes = {cluster_node("node-1", "alpha"), cluster_node("node-2", "bad \xff name")};

  try {
    module._backup_list_nodes_output();
    ADD_FAILURE() << "a list that cannot be written as JSON must be an error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(file_), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file_), "previous backup");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(entries_of(dir_), std::set<std::string>{"list_nodes.json"});

  // In the cycle: logged, and nothing after the backup runs.
  fakes.log.clear();
  module.monitor_cluster_health();
  EXPECT_EQ(asked_in_order(), std::vector<std::string>{"cluster.get_cluster_nodes"});
  ASSERT_EQ(fakes.log_entries().size(), 2u);
  EXPECT_EQ(fakes.log_entries()[1].exc_info.type, "utilities::ha::ValueError");
  EXPECT_EQ(read_file(file_), "previous backup");
}

TEST_F(MonitorCycleTest, FailedRenameLeavesNoTemporaryFile) {
  // The rename target is a folder: the temporary file is written whole and
  // synced, then cannot take the target's place.
  fs::create_directory(file_);
  write_file(file_ + "/keep", "untouched", 0644);

  try {
    module._backup_list_nodes_output();
    ADD_FAILURE() << "renaming over a folder must fail";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    const std::string what = e.what();
    EXPECT_NE(what.find(file_), std::string::npos) << what;
    EXPECT_NE(what.find(std::strerror(EISDIR)), std::string::npos) << what;
  }
  EXPECT_EQ(entries_of(dir_), std::set<std::string>{"list_nodes.json"}) << "no temporary file left";
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(read_file(file_ + "/keep"), "untouched");

  // The backup is a copy for operators: the cycle logs that it was not
  // written, and goes on to store and watch.
  fakes.log.clear();
  const CycleResult result = module.run_monitor_cycle();
  EXPECT_EQ(asked(), kPrimaryAsks);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_TRUE(result.backup_error.has_value());
  EXPECT_NE(result.backup_error->find(std::strerror(EISDIR)), std::string::npos);
  EXPECT_TRUE(result.logged_error());
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].level, "error");
  EXPECT_EQ(fakes.log_entries()[0].text,
            "The node list backup was not written; the cycle goes on: " + *result.backup_error);
  EXPECT_TRUE(fakes.clusterhealth.records.contains("node-1"));
  // The detection that ran keeps its incidents; still no temporary file.
  EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"incidents.json", "list_nodes.json"}));
}

TEST_F(MonitorCycleTest, TheNextWriteRemovesTheTemporaryFilesOfInterruptedWrites) {
  // Two writers killed mid-write, one still writing (it holds its file
  // locked), and files that only look alike.
  const std::vector<std::string> dead = {"list_nodes.json.AbC123", "list_nodes.json.zz9Z00"};
  const std::vector<std::string> kept = {"list_nodes.json.Live01", "list_nodes.json.bak",
                                         "list_nodes.json.12345", "list_nodes.json.abc-12",
                                         "other.json.abcdef"};
  for (const auto& name : dead) write_file(dir_ + "/" + name, "[\n    {", 0600);
  for (const auto& name : kept) write_file(dir_ + "/" + name, "x", 0600);
  const int live = ::open((dir_ + "/list_nodes.json.Live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  module._backup_list_nodes_output();
  ::close(live);

  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("list_nodes.json");
  EXPECT_EQ(entries_of(dir_), expected);
}

TEST_F(MonitorCycleTest, MissingStateFolderIsAnErrorAndIsNotCreated) {
  const std::string absent = dir_ + "/absent";
  fakes.config.state_folder = absent;
  try {
    module._backup_list_nodes_output();
    ADD_FAILURE() << "a missing folder must be an error";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(absent + "/list_nodes.json"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(absent));
}

// --- The health history -----------------------------------------------------------------

TEST_F(MonitorCycleTest, ThePrimaryKeepsOneSampleOfEveryNodeAsItsViewJudgesIt) {
  give_the_reports_sections(fakes.stat_utils.result);
  give_the_reports_sections(fakes.clusterhealth.records["node-2"]);
  fakes.stat_utils.result["disk"] = Document::array(
      {{{"mount", "/"}, {"used_pct", 41.5}}, {{"mount", "/var"}, {"used_pct", 88.25}}});
  fakes.stat_utils.result["memory"] = {{"ram", {{"used_pct", 63.0}}},
                                       {"swap", {{"used_pct", nullptr}}}};
  fakes.stat_utils.result["cpu"] = {{"load_5", 3.0}, {"count", 4}};
  fakes.stat_utils.result["services"]["not_running"] = Document::array({"nginx", "cron"});
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS] = 3;
  const CycleResult result = module.run_monitor_cycle();

  EXPECT_FALSE(result.history_error.has_value());
  ASSERT_EQ(fakes.history.keeps.size(), 1u);
  const auto& keep = fakes.history.keeps[0];
  EXPECT_EQ(keep.now, kNow);
  EXPECT_EQ(keep.retention_days, 3);
  ASSERT_EQ(keep.samples.size(), 2u);
  const contracts::HealthSample& primary = keep.samples[0];
  EXPECT_EQ(primary.node_id, "node-1");
  EXPECT_EQ(primary.at, kNow);
  EXPECT_EQ(primary.age_seconds, 0);
  EXPECT_EQ(primary.disk_percent, 88.25) << "the fullest file system";
  EXPECT_EQ(primary.memory_percent, 63.0);
  EXPECT_EQ(primary.swap_percent, std::nullopt);
  EXPECT_EQ(primary.load_per_cpu, 0.75);
  EXPECT_EQ(primary.failed_services, 2);
  // node-2: its record a minute old, its lag as the primary's record holds
  // it, over the 1 GiB threshold: WARNING.
  const contracts::HealthSample& secondary = keep.samples[1];
  EXPECT_EQ(secondary.node_id, "node-2");
  EXPECT_EQ(secondary.age_seconds, 60);
  EXPECT_EQ(secondary.colour, consts::NODE_HEALTH_GREEN);
  EXPECT_EQ(secondary.lag_bytes, 2 * GiB);
  EXPECT_EQ(secondary.severity, 1);
  EXPECT_EQ(secondary.failed_services, 0);
  EXPECT_EQ(secondary.disk_percent, std::nullopt) << "its record lists no file system";
}

// The lag in time is the replay lag the primary's server measured for the
// secondary (its replica named as the node), in whole seconds; unknown where
// the server measured none or lists no replica of the node.
TEST_F(MonitorCycleTest, TheSampleKeepsTheReplayLagInSecondsWhereTheServerMeasuredIt) {
  give_the_reports_sections(fakes.stat_utils.result);
  give_the_reports_sections(fakes.clusterhealth.records["node-2"]);
  const struct {
    const char* what;
    const char* replica_name;
    Document replay_seconds;
    std::optional<std::int64_t> lag_seconds;
  } cases[] = {
      {"measured, rounded to the nearest second", "beta", 2.6, 3},
      {"under half a second", "beta", 0.4, 0},
      {"a whole number of seconds", "beta", 42, 42},
      {"not measured (an idle server)", "beta", nullptr, std::nullopt},
      {"no replica of the node listed", "gamma", 7.0, std::nullopt},
  };
  for (const auto& c : cases) {
    fakes.history.keeps.clear();
    fakes.stat.replication_details = {
        {"supported", true},
        {"in_recovery", false},
        {"read_at", kNow},
        {"replicas",
         {{{"node_name", c.replica_name},
           {"state", "streaming"},
           {"sync_state", "async"},
           {"lag_bytes", {{"sent", 0}, {"write", 0}, {"flush", 0}, {"replay", 4096}}},
           {"lag_seconds", {{"write", 0.1}, {"flush", 0.2}, {"replay", c.replay_seconds}}}}}},
        {"slots", Document::array()},
        {"receiver", nullptr}};
    const CycleResult result = module.run_monitor_cycle();
    EXPECT_FALSE(result.history_error.has_value()) << c.what << ": " << *result.history_error;
    ASSERT_EQ(fakes.history.keeps.size(), 1u) << c.what;
    const auto& samples = fakes.history.keeps[0].samples;
    ASSERT_EQ(samples.size(), 2u) << c.what;
    EXPECT_EQ(samples[0].lag_seconds, std::nullopt) << c.what << ": the primary lags nothing";
    EXPECT_EQ(samples[1].lag_seconds, c.lag_seconds) << c.what;
  }
}

TEST_F(MonitorCycleTest, ASecondaryKeepsNoHistory) {
  fakes.node.primary_node_id = "node-2";
  fakes.cluster.nodes = {cluster_node("node-1", "alpha"),
                         cluster_node("node-2", "beta", Document::object(), "primary")};
  const CycleResult result = module.run_monitor_cycle();
  EXPECT_FALSE(result.ran(CycleStep::history));
  EXPECT_TRUE(fakes.history.keeps.empty());
}

TEST_F(MonitorCycleTest, AHistoryThatCannotBeKeptIsWarnedOfAndTheCycleSucceeds) {
  fakes.history.fault = [] { throw OperationalError("ha_health_history: disk full"); };
  const CycleResult result = module.run_monitor_cycle();
  EXPECT_EQ(result.kind(), CycleKind::succeeded);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_TRUE(result.history_error.has_value());
  EXPECT_NE(result.history_error->find("disk full"), std::string::npos);
  const auto& entries = fakes.log_entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const testing::LogEntry& e) {
    return e.level == "warning" &&
           e.text.find(
               "health history was not kept; the cycle goes on: ha_health_history: "
               "disk full") != std::string::npos;
  }));
}

TEST_F(MonitorCycleTest, TheDeadlinePassingInTheHistoryStepFailsTheCycle) {
  fakes.history.fault = [] { throw DeadlineExceeded("the monitor cycle's deadline passed"); };
  const CycleResult result = module.run_monitor_cycle();
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->step, CycleStep::history);
  EXPECT_TRUE(result.error->deadline_exceeded);
  EXPECT_EQ(result.kind(), CycleKind::failed);
}

TEST_F(MonitorCycleTest, ARetentionThatDoesNotFitIsWarnedOfAndTheDefaultKept) {
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS] = "forever";
  module.run_monitor_cycle();
  ASSERT_EQ(fakes.history.keeps.size(), 1u);
  EXPECT_EQ(fakes.history.keeps[0].retention_days, consts::DEFAULT_HISTORY_RETENTION_DAYS);
  const auto& entries = fakes.log_entries();
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const testing::LogEntry& e) {
    return e.level == "warning" &&
           e.text.find("'history_retention_days' holds forever") != std::string::npos;
  }));
}

}  // namespace
}  // namespace utilities::ha::health
