// ha-health as a whole process: the embedded store in a temporary state
// folder, a temporary configuration named with --config.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "tests/support/sent_requests.h"
#include "utilities/config/config.h"
#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/store/backends.h"
#include "utilities/ha/store/database.h"
#include "utilities/ha/tunable/tunable.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::contracts::CommandResult;
namespace message_constants = utilities::ha::message_constants;

constexpr const char* NODE_ID = "cli-node-1";
constexpr const char* NODE_NAME = "cli-test-node";
constexpr const char* DB_PASSWORD = "pw-that-must-not-leak";
// Bounds of the waits on a running job: generous, so a slow (sanitizer)
// build does not fail, and only ever reached when something is wrong.
constexpr auto JOB_LIMIT = std::chrono::seconds(60);

std::string embedded_config(const std::string& level = "info") {
  return std::string("[node]\nid = \"") + NODE_ID + "\"\nname = \"" + NODE_NAME +
         "\"\n\n[logging]\nlevel = \"" + level + "\"\nstderr = true\n";
}

// A [postgres] section that names a loopback port nobody listens on.
std::string database_down_config(const std::string& level = "info") {
  return embedded_config(level) +
         "\n[postgres]\nhost = \"127.0.0.1\"\nport = " + std::to_string(closed_loopback_port()) +
         "\ndbname = \"ha_health\"\nuser = \"ha_health\"\npassword = \"" + DB_PASSWORD +
         "\"\nconnect_timeout = 2\n";
}

std::string describe(const CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

class HaHealthCliTest : public ::testing::Test {
 protected:
  HaHealthCliTest() { write_file(config_, embedded_config()); }

  void use_config(const std::string& toml) { write_file(config_, toml); }

  // ha-health --config <the test's file> args...
  CommandResult ha(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return run_ha_health(all);
  }

  // Runs and requires success.
  CommandResult ok(const std::vector<std::string>& args) {
    CommandResult r = ha(args);
    EXPECT_EQ(r.ret, 0) << describe(r);
    return r;
  }

  std::vector<std::string> with_config(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  TempDir dir_;
  std::string state_dir_ = dir_.path() + "/state";
  std::string config_ = dir_.path() + "/node.toml";
  // The runs inherit the environment: the state folder is the test's, and
  // no configuration is named but the test's own.
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", state_dir_};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
};

TEST_F(HaHealthCliTest, MonitorOnFreshStateStoresThisHostsRecord) {
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  ok({"monitor"});
  const auto after = static_cast<std::int64_t>(std::time(nullptr));

  const CommandResult shown = ok({"show", "--all-nodes", "--json"});
  ASSERT_FALSE(shown.out.empty());
  EXPECT_EQ(shown.out.back(), '\n');
  const Document records = Document::parse(shown.out);
  ASSERT_TRUE(records.is_array()) << shown.out;
  ASSERT_EQ(records.size(), 1u) << shown.out;
  const Document& record = records[0];
  EXPECT_EQ(record.at("node_id"), NODE_ID);
  EXPECT_EQ(record.at("node_name"), NODE_NAME);
  const std::string status = record.at("status").get<std::string>();
  EXPECT_TRUE(status == "green" || status == "yellow" || status == "red") << status;
  ASSERT_TRUE(record.at("timestamp").is_number_integer()) << record.dump();
  EXPECT_GE(record.at("timestamp").get<std::int64_t>(), before);
  EXPECT_LE(record.at("timestamp").get<std::int64_t>(), after);
  // No database server configured: the embedded store and the node list
  // backup live in the state folder.
  EXPECT_TRUE(std::filesystem::exists(state_dir_ + "/ha-health.db"));
  EXPECT_TRUE(std::filesystem::exists(state_dir_ + "/list_nodes.json"));
}

// The node's state gets its own bits whatever the umask the job runs under;
// the node list backup keeps its documented 0744.
TEST_F(HaHealthCliTest, StateFilesGetTheirBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    const std::string root = dir_.path() + "/umask-" + std::to_string(mask);
    const std::string state = root + "/var/state";
    std::filesystem::create_directory(root);
    ScopedEnv state_env("HA_HEALTH_STATE_DIR", state);
    use_config(embedded_config() + "file = \"" + root + "/ha-health.log\"\n");
    const mode_t before = ::umask(mask);
    const CommandResult r = ha({"monitor", "--no-notify"});
    ::umask(before);
    ASSERT_EQ(r.ret, 0) << describe(r);
    const auto bits = [](const std::string& path) {
      struct stat info {};
      EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
      return info.st_mode & 07777;
    };
    EXPECT_EQ(bits(root + "/var"), 0750u) << mask;
    EXPECT_EQ(bits(state), 0750u) << mask;
    EXPECT_EQ(bits(state + "/ha-health.db"), 0640u) << mask;
    EXPECT_EQ(bits(root + "/ha-health.log"), 0640u) << mask;
    EXPECT_EQ(bits(state + "/list_nodes.json"), 0744u) << mask;
  }
}

// The CPU usage of single runs: the first run on a host has no earlier
// reading and stores null; the second uses the one the first kept. collect
// reports a figure on its own and writes nothing.
TEST_F(HaHealthCliTest, SingleRunsReportCpuUsageFromTheReadingKeptByThePreviousRun) {
  const auto usage = [&] {
    const Document records = Document::parse(ok({"show", "--json"}).out);
    return records.at(0).at("cpu").at("usage_pct");
  };
  ok({"monitor", "--no-notify"});
  EXPECT_TRUE(usage().is_null());
  const std::string kept = state_dir_ + "/cpu_sample.json";
  ASSERT_TRUE(std::filesystem::exists(kept));
  // At least one clock tick between the runs.
  const std::string first = read_file(kept);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ok({"monitor", "--no-notify"});
  EXPECT_TRUE(usage().is_number()) << usage();
  const std::string second = read_file(kept);
  EXPECT_NE(second, first);

  const Document collected = Document::parse(ok({"collect", "--sections", "cpu"}).out);
  EXPECT_TRUE(collected.at("cpu").at("usage_pct").is_number()) << collected.dump();
  EXPECT_EQ(read_file(kept), second) << "collect wrote the state folder";
}

TEST_F(HaHealthCliTest, ShowPrintsTheTextReport) {
  ok({"monitor", "--no-notify"});
  const CommandResult shown = ok({"show", "--all-nodes"});
  for (const std::string& line : {std::string("Node Name                     : ") + NODE_NAME,
                                  std::string("Node ID                       : ") + NODE_ID,
                                  std::string("Mode                          : operational\n")}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
  }
  for (const char* label :
       {"Stats Collected At", "Current Time", "Services Status", "Queued Workflow Count"}) {
    EXPECT_NE(shown.out.find(label), std::string::npos) << label << "\n" << shown.out;
  }
  // This node only gives the same single block on a one-node cluster.
  const CommandResult self_only = ok({"show"});
  EXPECT_EQ(count_of(self_only.out, "Node Name"), 1u) << self_only.out;
}

TEST_F(HaHealthCliTest, HelpOfEveryCommandExitsZeroWithoutReadingTheConfiguration) {
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"monitor"},
      {"show"},
      {"info"},
      {"connectivity"},
      {"heartbeats"},
      {"collect"},
      {"cluster"},
      {"cluster", "init"},
      {"cluster", "join"},
      {"cluster", "leave"},
      {"cluster", "set-primary"},
      {"cluster", "set-passive"},
      {"cluster", "firedrill"},
      {"cluster", "list"},
      {"settings"},
      {"settings", "list"},
      {"settings", "get"},
      {"settings", "set"},
      {"settings", "unset"},
      {"config"},
      {"config", "check"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> args{"--config", dir_.path() + "/absent.toml"};
    args.insert(args.end(), command.begin(), command.end());
    args.push_back("--help");
    const CommandResult r = run_ha_health(args);
    const std::string name = command.empty() ? "ha-health" : command.back();
    EXPECT_EQ(r.ret, 0) << name << "\n" << describe(r);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(state_dir_)) << "help built the platform";
}

TEST_F(HaHealthCliTest, BadUsageExitsTwoNamingTheWordAndPointingToHelp) {
  const std::string commands_list =
      "monitor, show, status, incidents, history, info, connectivity, heartbeats, collect, "
      "cluster, "
      "settings, config, serve";
  const std::string cluster_list = "init, join, leave, set-primary, set-passive, firedrill, list";
  const struct {
    std::vector<std::string> command;
    std::string message;
    std::string help_of;  // the command whose --help is pointed to
  } cases[] = {
      {{}, "a command is required: " + commands_list, "ha-health"},
      {{"nonsense"}, "unknown command 'nonsense'; commands: " + commands_list, "ha-health"},
      {{"shw"},
       "unknown command 'shw' (did you mean 'show'?); commands: " + commands_list,
       "ha-health"},
      {{"show", "--bogus"}, "The following argument was not expected: --bogus", "ha-health show"},
      {{"show", "extra"}, "The following argument was not expected: extra", "ha-health show"},
      {{"monitor", "--interval", "0"},
       "--interval: '0' is outside 1 to 86400 seconds",
       "ha-health monitor"},
      {{"monitor", "--interval", "soon"},
       "--interval: 'soon' is not a whole number of seconds",
       "ha-health monitor"},
      {{"monitor", "--interval"}, "--interval: 1 required SECONDS missing", "ha-health monitor"},
      {{"collect", "--sections"}, "--sections: 1 required LIST missing", "ha-health collect"},
      {{"collect", "--sections", "cpu,memry"},
       "--sections: unknown section 'memry' (did you mean 'memory'?); valid sections: all, "
       "services, connectivity, replication_stat, cpu, memory, ram, swap, disk, processes, "
       "remote, workflow, mq, vacuum, misc_stat, space_requirement",
       "ha-health collect"},
      {{"cluster"}, "a command is required: " + cluster_list, "ha-health cluster"},
      {{"cluster", "rename"},
       "unknown command 'rename'; commands: " + cluster_list,
       "ha-health cluster"},
      {{"cluster", "set-primary"}, "NODE is required", "ha-health cluster set-primary"},
      {{"cluster", "set-passive", NODE_ID, "maybe"},
       "STATE: 'maybe' is not one of on, off",
       "ha-health cluster set-passive"},
      {{"cluster", "firedrill", NODE_ID}, "STATE is required", "ha-health cluster firedrill"},
      {{"cluster", "firedrill", NODE_ID, "begin"},
       "STATE: 'begin' is not one of start, stop",
       "ha-health cluster firedrill"},
      {{"settings"}, "a command is required: list, get, set, unset", "ha-health settings"},
      {{"settings", "get"}, "KEY is required", "ha-health settings get"},
      {{"settings", "set", "key_only"}, "VALUE is required", "ha-health settings set"},
      {{"--log-level", "loud", "show"},
       "--log-level: 'loud' is not one of error, warning, info, debug",
       "ha-health show"},
  };
  for (const auto& c : cases) {
    const CommandResult r = ha(c.command);
    std::string shown;
    for (const auto& arg : c.command) shown += arg + " ";
    EXPECT_EQ(r.ret, 2) << shown << "\n" << describe(r);
    EXPECT_EQ(r.err, "ha-health: " + c.message + "\nRun '" + c.help_of +
                         " --help' for more information.\n")
        << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(state_dir_)) << "a usage error built the platform";
}

// The configured level holds unless one run asks for another.
TEST_F(HaHealthCliTest, VerboseAndLogLevelOverrideTheConfiguredLevelForOneRun) {
  use_config(embedded_config("error"));
  // On a fresh host the registry is built (in memory) with an info entry.
  const std::string registered = "registered this node (" + std::string(NODE_ID) + ")";
  const struct {
    std::vector<std::string> global;
    std::size_t entries;
  } cases[] = {
      {{}, 0u},     {{"--log-level", "info"}, 1u}, {{"--log-level", "warning"}, 0u},
      {{"-v"}, 1u}, {{"--verbose"}, 1u},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command = c.global;
    command.insert(command.end(), {"cluster", "list"});
    const CommandResult r = ok(command);
    EXPECT_EQ(count_of(r.err, registered), c.entries) << r.err;
  }
}

TEST_F(HaHealthCliTest, AMissingNamedConfigurationIsRefused) {
  const std::string absent = dir_.path() + "/absent.toml";
  const CommandResult r = run_ha_health({"--config", absent, "settings", "list"});
  EXPECT_EQ(r.ret, 2) << describe(r);
  EXPECT_EQ(r.err.rfind("ha-health: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(absent), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(HaHealthCliTest, GlobalOptionIsAcceptedAfterTheSubcommand) {
  const std::vector<std::string> args{"settings", "set",      "heartbeat_interval",
                                      "3",        "--config", config_};
  const CommandResult set = run_ha_health(args);
  ASSERT_EQ(set.ret, 0) << describe(set);
  EXPECT_EQ(ok({"settings", "get", "heartbeat_interval"}).out, "3\n");
}

TEST_F(HaHealthCliTest, SettingsRoundTrip) {
  struct Case {
    std::string key, value_text, printed;
    // A key of another component, stored deliberately.
    bool force = false;
  };
  const std::vector<Case> cases = {
      {"heartbeat_interval", "5", "5"},
      {"notification_enabled", "true", "true"},
      {"notification_email", "ops@example.com", "\"ops@example.com\""},
      {"lag_threshold_in_gb", "1.5", "1.5", true},
      {"watched", "[\"a\", \"b\"]", "[\n    \"a\",\n    \"b\"\n]", true},
      {"quoted", "\"5\"", "\"5\"", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> command{"settings", "set", c.key, c.value_text};
    if (c.force) command.push_back("--force");
    ok(command);
    EXPECT_EQ(ok({"settings", "get", c.key}).out, c.printed + "\n") << c.key;
  }
  // A later set replaces the value.
  ok({"settings", "set", "heartbeat_interval", "7"});

  const Document all = Document::parse(ok({"settings", "list"}).out);
  ASSERT_TRUE(all.is_object()) << all.dump();
  EXPECT_EQ(all.size(), cases.size());
  EXPECT_EQ(all.at("heartbeat_interval"), 7);
  EXPECT_EQ(all.at("notification_enabled"), true);
  EXPECT_EQ(all.at("notification_email"), "ops@example.com");
  EXPECT_EQ(all.at("watched"), Document::parse(R"(["a", "b"])"));
  EXPECT_EQ(all.at("quoted"), "5");

  // A key that is neither stored nor known is a usage error, named with the
  // nearest known key when there is one; a known key that is not stored
  // prints its default, and says so on standard error.
  const struct {
    std::string key, out, err;
    int ret;
  } gets[] = {
      {"no_such_setting", "",
       "ha-health: unknown setting 'no_such_setting'\nRun 'ha-health settings get --help' for "
       "more information.\n",
       2},
      {"heartbeat_intervl", "",
       "ha-health: unknown setting 'heartbeat_intervl' (did you mean 'heartbeat_interval'?)\nRun "
       "'ha-health settings get --help' for more information.\n",
       2},
      {"missed_heartbeat_count", "3\n",
       "ha-health: setting 'missed_heartbeat_count' is not set; this is its default\n", 0},
      {"pg_repl_lag_bytes_threshold", "null\n",
       "ha-health: setting 'pg_repl_lag_bytes_threshold' is not set; this is its default\n", 0},
      {"heartbeat_interval", "7\n", "", 0},
  };
  for (const auto& c : gets) {
    const CommandResult r = ha({"settings", "get", c.key});
    EXPECT_EQ(r.ret, c.ret) << c.key << "\n" << describe(r);
    EXPECT_EQ(r.out, c.out) << c.key;
    EXPECT_EQ(r.err, c.err) << c.key;
  }
}

// What `settings set` refuses: what the readers would fail on or what breaks
// detection, and keys that no reader knows. Nothing is stored on a refusal.
TEST_F(HaHealthCliTest, SettingsSetRefusesWhatTheReadersCannotUseAndStoresNothing) {
  ok({"settings", "set", "heartbeat_interval", "7"});
  ok({"settings", "set", "notification_email", "ops@example.com"});
  const std::string before = ok({"settings", "list"}).out;
  const std::string email =
      "expected one or more mailboxes (ops@example.com, Ops Team <ops@example.com>) in a text or "
      "a list of texts, or \"\" or [] for none";
  const std::string whole_gib =
      "setting 'pg_repl_lag_threshold': whole GiB; for a finer bound use "
      "`pg_repl_lag_bytes_threshold`; given ";
  const std::string gib =
      "setting 'pg_repl_lag_threshold': expected a whole number (GiB), at "
      "least 0; given ";
  const std::string bytes =
      "setting 'pg_repl_lag_bytes_threshold': expected a whole number "
      "(bytes), at least 0; given ";
  const std::string interval =
      "setting 'heartbeat_interval': expected a whole number (minutes), from 1 to 1440; given ";
  const std::string count =
      "setting 'missed_heartbeat_count': expected a whole number (heartbeats), from 1 to 1440; "
      "given ";
  const struct {
    std::string key, value_text, message;
  } cases[] = {
      {"heartbeat_interval", "abc", interval + "\"abc\""},
      {"heartbeat_interval", "0", interval + "0"},
      {"heartbeat_interval", "-5", interval + "-5"},
      {"heartbeat_interval", "0.5", interval + "0.5"},
      {"heartbeat_interval", "null", interval + "null"},
      // A heartbeat limit past a day would keep a stopped node from ever
      // being reported: each key alone, and the two together.
      {"heartbeat_interval", "1441", interval + "1441"},
      {"heartbeat_interval", "2147483648", interval + "2147483648"},
      {"heartbeat_interval", "1e309", interval + "\"1e309\""},
      {"heartbeat_interval", "481",
       "setting 'heartbeat_interval': expected a whole number (minutes), from 1 to 480 while "
       "missed_heartbeat_count is 3: the heartbeat limit, heartbeat_interval x "
       "missed_heartbeat_count, is at most 1440 minutes (a day); given 481"},
      {"missed_heartbeat_count", "0", count + "0"},
      {"missed_heartbeat_count", "2147483648", count + "2147483648"},
      {"missed_heartbeat_count", "206",
       "setting 'missed_heartbeat_count': expected a whole number (heartbeats), from 1 to 205 "
       "while heartbeat_interval is 7: the heartbeat limit, heartbeat_interval x "
       "missed_heartbeat_count, is at most 1440 minutes (a day); given 206"},
      // The lag rule takes whole GiB: a fraction would be dropped unseen.
      {"pg_repl_lag_threshold", "0.5", whole_gib + "0.5"},
      {"pg_repl_lag_threshold", "1.5", whole_gib + "1.5"},
      {"pg_repl_lag_threshold", "1.000001", whole_gib + "1.000001"},
      {"pg_repl_lag_threshold", "-1", gib + "-1"},
      {"pg_repl_lag_threshold", "-0.5", gib + "-0.5"},
      {"pg_repl_lag_threshold", "one", gib + "\"one\""},
      {"pg_repl_lag_threshold", "\"1.5\"", gib + "\"1.5\""},
      {"pg_repl_lag_threshold", "null", gib + "null"},
      {"pg_repl_lag_threshold", "1e300", gib + "1e+300"},
      // Beyond any double: no JSON number, so the text itself, which holds none.
      {"pg_repl_lag_threshold", "1e309", gib + "\"1e309\""},
      {"pg_repl_lag_bytes_threshold", "1.5", bytes + "1.5"},
      {"pg_repl_lag_bytes_threshold", "-1", bytes + "-1"},
      {"pg_repl_lag_bytes_threshold", "16MB", bytes + "\"16MB\""},
      {"pg_repl_lag_bytes_threshold", "null", bytes + "null"},
      {"pg_repl_lag_bytes_threshold", "18446744073709551616", bytes + "1.8446744073709552e+19"},
      {"disk_usage_threshold_pct", "101",
       "setting 'disk_usage_threshold_pct': expected a number (%), from 0 to 100; given 101"},
      {"memory_usage_threshold_pct", "-1",
       "setting 'memory_usage_threshold_pct': expected a number (%), from 0 to 100; given -1"},
      {"swap_usage_threshold_pct", "lots",
       "setting 'swap_usage_threshold_pct': expected a number (%), from 0 to 100; given "
       "\"lots\""},
      {"load_per_cpu_threshold", "true",
       "setting 'load_per_cpu_threshold': expected a number, at least 0; given true"},
      // No number holds these: refused like any value that does not fit.
      {"load_per_cpu_threshold", "1e309",
       "setting 'load_per_cpu_threshold': expected a number, at least 0; given \"1e309\""},
      {"disk_usage_threshold_pct", "-1e309",
       "setting 'disk_usage_threshold_pct': expected a number (%), from 0 to 100; given "
       "\"-1e309\""},
      {"notification_repeat_interval", "1e309",
       "setting 'notification_repeat_interval': expected a whole number (seconds), at least 0; "
       "given \"1e309\""},
      // Texts that hold no address.
      {"notification_email", "ops", "setting 'notification_email': " + email + "; given \"ops\""},
      {"notification_email", "Ops Team",
       "setting 'notification_email': " + email + "; given \"Ops Team\""},
      {"notification_email", "Ops <ops>",
       "setting 'notification_email': " + email + "; given \"Ops <ops>\""},
      {"notification_email", "Ops, Team <ops@example.com>",
       "setting 'notification_email': " + email + "; given \"Ops, Team <ops@example.com>\""},
      {"notification_email", "ops@example.com; dev@example.com",
       "setting 'notification_email': " + email + "; given \"ops@example.com; dev@example.com\""},
      {"notification_email", "\"ops@example.com\\nBcc: eve@example.org\"",
       "setting 'notification_email': " + email +
           "; given \"ops@example.com\\nBcc: eve@example.org\""},
      {"notification_email", R"(["ops@example.com", "dev"])",
       "setting 'notification_email': " + email + R"(; given ["ops@example.com", "dev"])"},
      {"notification_email", R"(["Ops Team <ops@example.com>", ""])",
       "setting 'notification_email': " + email + R"(; given ["Ops Team <ops@example.com>", ""])"},
      {"notification_email", "5", "setting 'notification_email': " + email + "; given 5"},
      {"notification_enabled", "yes",
       "setting 'notification_enabled': expected true, false or null; given \"yes\""},
      {"notification_enabled", "1",
       "setting 'notification_enabled': expected true, false or null; given 1"},
      {"notification_service", "\"\"",
       "setting 'notification_service': expected a non-empty text; given \"\""},
      {"notification_service", "[\"smtp\"]",
       "setting 'notification_service': expected a non-empty text; given [\"smtp\"]"},
      {"notification_emial", "ops@example.com",
       "unknown setting 'notification_emial' (did you mean 'notification_email'?); --force "
       "stores it anyway (for a setting of another component)"},
      {"colour", "blue",
       "unknown setting 'colour'; --force stores it anyway (for a setting of another "
       "component)"},
  };
  for (const auto& c : cases) {
    const CommandResult r = ha({"settings", "set", c.key, c.value_text});
    EXPECT_EQ(r.ret, 2) << c.key << " " << c.value_text << "\n" << describe(r);
    EXPECT_EQ(r.err, "ha-health: " + c.message +
                         "\nRun 'ha-health settings set --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ok({"settings", "list"}).out, before);
}

// Every value to which the readers give a meaning is stored as it is given.
TEST_F(HaHealthCliTest, SettingsSetAcceptsTheUnusualValuesTheReadersGiveAMeaning) {
  const struct {
    std::string key, value_text, stored;
  } cases[] = {
      {"notification_enabled", "null", "null"},
      {"notification_enabled", "false", "false"},
      {"notification_email", "ops@example.com", R"("ops@example.com")"},
      {"notification_email", "", R"("")"},
      {"notification_email", "[]", "[]"},
      {"notification_email", R"(["a@example.com", "b@example.org"])",
       R"(["a@example.com", "b@example.org"])"},
      // Mailboxes as mail programs write them, stored as given.
      {"notification_email", "Ops Team <ops@example.com>", R"("Ops Team <ops@example.com>")"},
      {"notification_email", R"("Ops, Team" <ops@example.com>)",
       R"("\"Ops, Team\" <ops@example.com>")"},
      {"notification_email", R"(["Ops Team <ops@example.com>", "\"Ops, Team\" <ops@example.com>"])",
       R"(["Ops Team <ops@example.com>", "\"Ops, Team\" <ops@example.com>"])"},
      {"notification_email", "ops@example.com, Dev <dev@example.org>",
       R"("ops@example.com, Dev <dev@example.org>")"},
      {"notification_email", "Zo\xc3\xab <zoe@example.com> (on call)",
       R"j("Zo\u00eb <zoe@example.com> (on call)")j"},
      {"notification_email", "null", "null"},
      {"notification_service", "SMTP", R"("SMTP")"},
      {"notification_service", "Exchange", R"("Exchange")"},
      {"heartbeat_interval", "\"5\"", R"("5")"},
      {"heartbeat_interval", "2.5", "2.5"},
      {"missed_heartbeat_count", "\" 3 \"", R"(" 3 ")"},
      // A heartbeat limit of a day, either way round.
      {"heartbeat_interval", "480", "480"},
      {"heartbeat_interval", "\"1\"", R"("1")"},
      {"missed_heartbeat_count", "1440", "1440"},
      {"missed_heartbeat_count", "\"2\"", R"("2")"},
      {"heartbeat_interval", "\"2\"", R"("2")"},
      {"pg_repl_lag_threshold", "0", "0"},
      {"pg_repl_lag_threshold", "2", "2"},
      {"pg_repl_lag_threshold", "\"2\"", R"("2")"},
      {"pg_repl_lag_threshold", "2.0", "2.0"},
      {"pg_repl_lag_bytes_threshold", "16777216", "16777216"},
      {"pg_repl_lag_bytes_threshold", "0", "0"},
      {"pg_repl_lag_bytes_threshold", "\" 1024 \"", R"(" 1024 ")"},
      {"load_per_cpu_threshold", "250", "250"},
      // Thresholds past any reading: how self-monitoring is switched off.
      {"load_per_cpu_threshold", "1000000", "1000000"},
      {"memory_usage_threshold_pct", "100", "100"},
      {"disk_usage_threshold_pct", "\"85.5\"", R"("85.5")"},
      {"disk_usage_threshold_pct", "100", "100"},
      {"swap_usage_threshold_pct", "0", "0"},
      {"memory_usage_threshold_pct", "null", "null"},
      {"certificate_expiring_days", "0", "0"},
  };
  for (const auto& c : cases) {
    ok({"settings", "set", c.key, c.value_text});
    EXPECT_EQ(Document::parse(ok({"settings", "get", c.key}).out), Document::parse(c.stored))
        << c.key << " " << c.value_text;
  }
}

TEST_F(HaHealthCliTest, SettingsUnsetBringsTheDefaultBack) {
  ok({"settings", "set", "heartbeat_interval", "9"});
  const CommandResult removed = ok({"settings", "unset", "heartbeat_interval"});
  EXPECT_EQ(removed.out + removed.err, "");
  EXPECT_EQ(Document::parse(ok({"settings", "list"}).out), Document::object());
  const CommandResult again = ok({"settings", "unset", "heartbeat_interval"});
  EXPECT_EQ(again.err, "ha-health: setting 'heartbeat_interval' was not set\n");
}

// ha-health with its standard output on a terminal: what it wrote there.
std::string on_a_terminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HA_HEALTH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(c_argv[0], c_argv.data());
    _exit(127);
  }
  if (pid < 0) return "forkpty failed";
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(HaHealthCliTest, SettingsListOnATerminalShowsEveryKnownKey) {
  ok({"settings", "set", "heartbeat_interval", "7"});
  ok({"settings", "set", "colour", "\"blue\"", "--force"});
  use_config(embedded_config("error"));
  std::string table = on_a_terminal({"--config", config_, "settings", "list"});
  table.erase(std::remove(table.begin(), table.end(), '\r'), table.end());
  // The lines of the table, each as its words (the widths follow the longest key).
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (!row.empty()) rows[row.front()] = row;
  }
  const std::vector<std::vector<std::string>> expected = {
      {"KEY", "VALUE", "DEFAULT", "UNIT", "SET"},
      {"heartbeat_interval", "7", "5", "minutes", "yes"},
      {"missed_heartbeat_count", "-", "3", "heartbeats", "no"},
      {"notification_email", "-", "null", "no"},
      {"colour", "\"blue\"", "-", "yes", "(not", "known", "here)"},
  };
  for (const auto& row : expected) EXPECT_EQ(rows[row.front()], row) << table;
  EXPECT_EQ(table.rfind("KEY", 0), 0u) << table;
  // Off a terminal: the JSON map of the stored values, as scripts read it.
  EXPECT_EQ(Document::parse(ok({"settings", "list"}).out),
            Document::parse(R"({"colour": "blue", "heartbeat_interval": 7})"));
}

// A value stored before it was checked (or by another program) is flagged by
// settings list and config check; the readers go on treating it their way.
TEST_F(HaHealthCliTest, StoredValuesThatDoNotFitAreFlagged) {
  ok({"settings", "set", "missed_heartbeat_count", "2"});
  {
    utilities::ha::tunable::Tunable store(
        utilities::ha::store::open_sqlite(state_dir_ + "/ha-health.db"));
    store.set_value("heartbeat_interval", "abc");
  }
  const Document view = Document::parse(ok({"settings", "list", "--json"}).out);
  ASSERT_TRUE(view.is_array()) << view.dump();
  std::map<std::string, Document> rows;
  for (const Document& row : view) rows[row.at("key").get<std::string>()] = row;
  EXPECT_EQ(rows.at("heartbeat_interval"),
            Document::parse(R"json({"key": "heartbeat_interval", "known": true, "value": "abc",
                "set": true, "default": 5, "unit": "minutes",
                "meaning": "how often every node renews its stored record (the monitor job's period)",
                "problem": "expected a whole number (minutes), from 1 to 1440; given \"abc\""
})json"));
  EXPECT_EQ(rows.at("missed_heartbeat_count").at("problem"), nullptr);
  EXPECT_EQ(rows.at("missed_heartbeat_count").at("value"), 2);
  EXPECT_EQ(rows.at("pg_repl_lag_threshold").at("set"), false);
  EXPECT_EQ(rows.at("pg_repl_lag_threshold").at("default"), 1);

  const CommandResult checked = ha({"config", "check"});
  EXPECT_EQ(checked.ret, 1) << describe(checked);
  EXPECT_NE(checked.err.find("ha-health: the stored setting 'heartbeat_interval' does not fit: "
                             "expected a whole number (minutes), from 1 to 1440; given \"abc\"\n"),
            std::string::npos)
      << checked.err;
  EXPECT_EQ(Document::parse(checked.out).at("settings").at("not_fitting").size(), 1u);
}

// A fraction stored before settings set refused one (or by another program)
// is applied as the lag rule applies it, in whole GiB, and said so once a
// cycle; settings list flags it, while the piped list stays the stored map.
// The byte setting, once set, is the view's bound instead.
TEST_F(HaHealthCliTest, AStoredFractionOfTheLagThresholdIsFlaggedAndWarnedOfEachCycle) {
  ok({"settings", "set", "pg_repl_lag_threshold", "2"});
  {
    utilities::ha::tunable::Tunable store(
        utilities::ha::store::open_sqlite(state_dir_ + "/ha-health.db"));
    store.set_value("pg_repl_lag_threshold", 0.5);
  }
  const std::string problem =
      "whole GiB; for a finer bound use `pg_repl_lag_bytes_threshold`; given 0.5, applied as 0";

  const Document view = Document::parse(ok({"settings", "list", "--json"}).out);
  std::map<std::string, Document> rows;
  for (const Document& row : view) rows[row.at("key").get<std::string>()] = row;
  EXPECT_EQ(rows.at("pg_repl_lag_threshold").at("value"), 0.5);
  EXPECT_EQ(rows.at("pg_repl_lag_threshold").at("problem"), problem);
  EXPECT_EQ(rows.at("pg_repl_lag_bytes_threshold").at("set"), false);
  EXPECT_EQ(rows.at("pg_repl_lag_bytes_threshold").at("problem"), nullptr);

  use_config(embedded_config("error"));
  std::string table = on_a_terminal({"--config", config_, "settings", "list"});
  table.erase(std::remove(table.begin(), table.end(), '\r'), table.end());
  const std::size_t row = table.find("\npg_repl_lag_threshold ");
  ASSERT_NE(row, std::string::npos) << table;
  const std::size_t next = table.find('\n', row + 1);
  EXPECT_EQ(table.substr(next + 1, table.find('\n', next + 1) - next - 1), "  ! " + problem)
      << table;
  use_config(embedded_config());

  EXPECT_EQ(ok({"settings", "list"}).out, "{\n    \"pg_repl_lag_threshold\": 0.5\n}\n");
  EXPECT_EQ(ok({"settings", "get", "pg_repl_lag_threshold"}).out, "0.5\n");
  const CommandResult checked = ha({"config", "check"});
  EXPECT_EQ(checked.ret, 1) << describe(checked);
  EXPECT_NE(checked.err.find("the stored setting 'pg_repl_lag_threshold' does not fit: " + problem),
            std::string::npos)
      << checked.err;

  const std::string warning =
      "The HA setting 'pg_repl_lag_threshold' is 0.5, but the lag threshold is a whole number of "
      "GiB: 0 GiB applies (for a finer bound set 'pg_repl_lag_bytes_threshold')";
  for (int cycle = 0; cycle < 2; ++cycle) {
    const CommandResult run = ok({"monitor"});
    EXPECT_EQ(count_of(run.err, warning), 1u) << run.err;
  }
  const auto bound = [&] {
    return Document::parse(ha({"status", "--json"}).out).at("lag_threshold_bytes");
  };
  EXPECT_EQ(bound(), 0);
  ok({"settings", "set", "pg_repl_lag_bytes_threshold", "16777216"});
  EXPECT_EQ(bound(), 16777216);
  ok({"settings", "set", "pg_repl_lag_threshold", "3"});
  EXPECT_EQ(bound(), 16777216) << "the byte setting comes before the GiB rule";
  EXPECT_EQ(count_of(ok({"monitor"}).err, "The HA setting 'pg_repl_lag_threshold'"), 0u);
  ok({"settings", "unset", "pg_repl_lag_bytes_threshold"});
  EXPECT_EQ(bound(), 3 * 1073741824LL);
}

// config check shows the configuration in effect and never a secret.
TEST_F(HaHealthCliTest, ConfigCheckPrintsTheConfigurationWithSecretsMasked) {
  const std::string secret_file = dir_.path() + "/mq.password";
  write_file(secret_file, "mq-file-secret\n");
  ::chmod(secret_file.c_str(), 0600);
  use_config(embedded_config() + "\n[rabbitmq]\nuser = \"u\"\npassword_file = \"" + secret_file +
             "\"\n\n[elasticsearch]\nurl = \"http://127.0.0.1:1\"\npassword = \"" + DB_PASSWORD +
             "\"\n");
  const CommandResult r = ok({"config", "check"});
  EXPECT_EQ(r.out.find("mq-file-secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(DB_PASSWORD), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(DB_PASSWORD), std::string::npos) << r.err;
  const Document shown = Document::parse(r.out);
  EXPECT_EQ(shown.at("file"), config_);
  EXPECT_EQ(shown.at("node"),
            Document::parse(std::string(R"({"id": ")") + NODE_ID + R"(", "name": ")" + NODE_NAME +
                            R"(", "state_dir": ")" + state_dir_ + R"("})"));
  EXPECT_EQ(shown.at("store"), "the embedded SQLite store " + state_dir_ + "/ha-health.db");
  EXPECT_EQ(shown.at("sections").at("rabbitmq"),
            Document::parse(R"({"user": "u", "password_file": ")" + secret_file +
                            R"(", "password": "********"})"));
  EXPECT_EQ(shown.at("sections").at("elasticsearch").at("password"), "********");
  EXPECT_EQ(shown.at("warnings"), Document::array());
  EXPECT_EQ(shown.at("settings"), Document::parse(R"({"checked": true, "not_fitting": []})"));
  EXPECT_FALSE(std::filesystem::exists(state_dir_)) << "config check created the state folder";

  // A file that does not load is named with the line and the key.
  use_config(embedded_config() + "\n[postgress]\nhost = \"db\"\n");
  const CommandResult bad = ha({"config", "check"});
  EXPECT_EQ(bad.ret, 2) << describe(bad);
  EXPECT_EQ(bad.err, "ha-health: " + config_ +
                         ", line 9: unknown section 'postgress' (did you mean 'postgres'?); known "
                         "sections: node, postgres, elasticsearch, rabbitmq, services, "
                         "certificate, integrations, monitor, logging, http\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(HaHealthCliTest, ClusterListAfterMonitorShowsThisNodeAsPrimary) {
  ok({"monitor", "--no-notify"});
  const Document nodes = Document::parse(ok({"cluster", "list"}).out);
  ASSERT_TRUE(nodes.is_array()) << nodes.dump();
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0].at("nodeId"), NODE_ID);
  EXPECT_EQ(nodes[0].at("nodeName"), NODE_NAME);
  EXPECT_EQ(nodes[0].at("role"), "primary");
  EXPECT_EQ(nodes[0].at("status"), "active");
  // The backup file of the cycle holds the same list.
  EXPECT_EQ(Document::parse(read_file(state_dir_ + "/list_nodes.json")), nodes);
}

TEST_F(HaHealthCliTest, ClusterAdministrationChangesTheRegistry) {
  ok({"cluster", "init"});
  struct Step {
    std::vector<std::string> command;
    std::string status;  // of this node in the list afterwards
  };
  const std::vector<Step> steps = {
      {{"cluster", "set-passive", NODE_ID, "on"}, "passive"},
      {{"cluster", "set-passive", NODE_ID, "off"}, "active"},
      {{"cluster", "firedrill", NODE_ID, "start"}, "active"},
      {{"cluster", "firedrill", NODE_ID, "stop"}, "active"},
      {{"cluster", "set-primary", NODE_ID}, "active"},
  };
  for (const auto& step : steps) {
    ok(step.command);
    const Document nodes = Document::parse(ok({"cluster", "list"}).out);
    ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
    EXPECT_EQ(nodes[0].at("status"), step.status) << step.command[1];
    EXPECT_EQ(nodes[0].at("role"), "primary") << step.command[1];
  }
  // Passive state is what the connectivity probe reads: a passive node does
  // not probe the search index.
  ok({"cluster", "set-passive", NODE_ID, "on"});
  EXPECT_EQ(Document::parse(ok({"connectivity"}).out),
            Document::parse(R"({"connected": [], "not_connected": ["postgres", "rabbitmq"]})"));

  const CommandResult unknown = ha({"cluster", "set-primary", "no-such-node"});
  EXPECT_EQ(unknown.ret, 1) << describe(unknown);
  EXPECT_NE(unknown.err.find("no-such-node"), std::string::npos) << unknown.err;

  ok({"cluster", "leave"});
  EXPECT_EQ(Document::parse(ok({"cluster", "list"}).out), Document::array());
}

// A second node on the same embedded store: the registry then lists another
// node, which `cluster init` keeps unless forced.
TEST_F(HaHealthCliTest, ClusterInitRefusesToDropOtherNodesUnlessForced) {
  ok({"cluster", "init"});
  const std::string other = dir_.path() + "/other.toml";
  write_file(other,
             "[node]\nid = \"cli-node-2\"\nname = \"second\"\n\n[logging]\nstderr = false\n");
  const CommandResult joined = run_ha_health({"--config", other, "cluster", "join"});
  ASSERT_EQ(joined.ret, 0) << describe(joined);

  const CommandResult refused = ha({"cluster", "init"});
  EXPECT_EQ(refused.ret, 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ha-health: the cluster registry at " + state_dir_ +
                             "/ha-health.db already lists other nodes: second (id cli-node-2); "
                             "a new cluster would remove them (init --force does)\n");
  EXPECT_EQ(Document::parse(ok({"cluster", "list"}).out).size(), 2u);

  // Nodes are named by id or by name; every change says what it changed.
  EXPECT_EQ(ok({"cluster", "set-passive", "second", "on"}).out, "node cli-node-2 is passive\n");
  EXPECT_EQ(ok({"cluster", "set-primary", "second"}).out,
            "node cli-node-2 is the primary; node cli-node-1 is a secondary\n");
  EXPECT_EQ(ok({"cluster", "set-primary", NODE_NAME}).out,
            "node cli-node-1 is the primary; node cli-node-2 is a secondary\n");

  EXPECT_EQ(ok({"cluster", "init", "--force"}).out,
            "node cli-node-1 is the primary of a new cluster\n"
            "removed node cli-node-2 (second) and its stored health\n");
  EXPECT_EQ(Document::parse(ok({"cluster", "list"}).out).size(), 1u);
}

// A fresh embedded host is a one-node cluster for every command that reads
// the registry, not only after its first monitor cycle.
TEST_F(HaHealthCliTest, FreshEmbeddedHostAnswersInfoAndHeartbeatsBeforeAnyMonitor) {
  const Document info = Document::parse(ok({"info"}).out);
  EXPECT_EQ(info.at("node_name"), NODE_NAME);
  EXPECT_EQ(info.at("node_role"), "Primary");
  EXPECT_EQ(Document::parse(ok({"heartbeats"}).out), Document::array());
  const Document nodes = Document::parse(ok({"cluster", "list"}).out);
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes.at(0).at("nodeId"), NODE_ID);
}

// The commands that only read leave a fresh host as they found it: no state
// folder, no store. The one-node view is built in memory.
TEST_F(HaHealthCliTest, ReadOnlyCommandsCreateNothingOnAFreshHost) {
  const std::vector<std::vector<std::string>> commands = {
      {"show"},
      {"show", "--all-nodes", "--json"},
      {"info"},
      {"connectivity"},
      {"heartbeats"},
      {"collect", "--sections", "cpu"},
      {"cluster", "list"},
      {"settings", "list"},
      {"settings", "list", "--json"},
      {"status", "--json"},
      {"incidents"},
      {"config", "check"},
  };
  for (const auto& command : commands) {
    const CommandResult r = ha(command);
    EXPECT_NE(r.ret, 1) << command[0] << "\n" << describe(r);
    EXPECT_FALSE(std::filesystem::exists(state_dir_)) << command[0] << " created the state folder";
  }
  EXPECT_EQ(Document::parse(ok({"cluster", "list"}).out).at(0).at("nodeId"), NODE_ID);
  // The store in memory is no file either, not even in the working folder.
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  // A setting that is not stored prints its default.
  EXPECT_EQ(ok({"settings", "get", "heartbeat_interval"}).out, "5\n");
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
}

// With no record stored, show says so on standard error; its standard output
// is what the report prints for no record.
TEST_F(HaHealthCliTest, ShowWithoutAStoredRecordSaysSoOnStandardError) {
  const struct {
    std::vector<std::string> command;
    std::string out, said;
  } cases[] = {
      {{"show"},
       "",
       std::string("ha-health: no health record of this node (") + NODE_ID +
           ") is stored yet; 'ha-health monitor' stores one\n"},
      {{"show", "--json"},
       "[]\n",
       std::string("ha-health: no health record of this node (") + NODE_ID +
           ") is stored yet; 'ha-health monitor' stores one\n"},
      {{"show", "--all-nodes", "--json"},
       "[]\n",
       "ha-health: no health record of any node is stored yet; 'ha-health monitor' stores one\n"},
  };
  for (const auto& c : cases) {
    const CommandResult r = ok(c.command);
    EXPECT_EQ(r.out, c.out) << c.command.back();
    EXPECT_EQ(count_of(r.err, c.said), 1u) << r.err;
  }
  ok({"monitor", "--no-notify"});
  const CommandResult shown = ok({"show", "--json"});
  EXPECT_EQ(Document::parse(shown.out).size(), 1u);
  EXPECT_EQ(count_of(shown.err, "no health record"), 0u) << shown.err;
}

// The state folder mounted read-only (a namespace of the test's own): the
// commands that read still answer, and the store is opened without lock
// files or a change of journal mode.
TEST_F(HaHealthCliTest, ReadOnlyCommandsWorkOnAReadOnlyStateFolder) {
  ok({"monitor", "--no-notify"});
  ok({"settings", "set", "heartbeat_interval", "4"});
  const auto on_read_only_state = [this](const std::vector<std::string>& args) {
    // The paths are arguments of the script, never part of its text.
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "sh",
                                     "-c",
                                     "mount --bind -o ro \"$1\" \"$1\" && shift && exec \"$@\"",
                                     "sh",
                                     state_dir_,
                                     HA_HEALTH_BIN,
                                     "--config",
                                     config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return utilities::ha::common_utils::run_command(argv, std::chrono::seconds(60));
  };
  const CommandResult probe = on_read_only_state({"--help"});
  if (probe.ret != 0) GTEST_SKIP() << "no private read-only mount here: " << describe(probe);

  const CommandResult shown = on_read_only_state({"show", "--json"});
  ASSERT_EQ(shown.ret, 0) << describe(shown);
  EXPECT_EQ(Document::parse(shown.out).at(0).at("node_id"), NODE_ID);
  EXPECT_EQ(on_read_only_state({"settings", "get", "heartbeat_interval"}).out, "4\n");
  const CommandResult listed = on_read_only_state({"cluster", "list"});
  ASSERT_EQ(listed.ret, 0) << describe(listed);
  EXPECT_EQ(Document::parse(listed.out).size(), 1u);
  const CommandResult info = on_read_only_state({"info"});
  EXPECT_EQ(info.ret, 0) << describe(info);
  // A write is refused by the file system, not hidden.
  const CommandResult set = on_read_only_state({"settings", "set", "heartbeat_interval", "5"});
  EXPECT_EQ(set.ret, 1) << describe(set);
  EXPECT_EQ(set.err.rfind("ha-health: SQLite store " + state_dir_ + "/ha-health.db: ", 0), 0u)
      << set.err;
}

TEST_F(HaHealthCliTest, QueryCommandsPrintTheirDocuments) {
  ok({"monitor", "--no-notify"});
  // No server configured: nothing is reachable.
  EXPECT_EQ(
      Document::parse(ok({"connectivity"}).out),
      Document::parse(
          R"({"connected": [], "not_connected": ["postgres", "elasticsearch", "rabbitmq"]})"));

  const Document info = Document::parse(ok({"info"}).out);
  EXPECT_EQ(info.at("node_name"), NODE_NAME);
  EXPECT_EQ(info.at("node_role"), "Primary");
  EXPECT_EQ(info.at("other_nodes"), Document::object());

  // The primary of a one-node cluster has no other node to watch.
  EXPECT_EQ(Document::parse(ok({"heartbeats"}).out), Document::array());

  const Document cpu_only = Document::parse(ok({"collect", "--sections", "cpu"}).out);
  EXPECT_TRUE(cpu_only.contains("cpu")) << cpu_only.dump();
  EXPECT_FALSE(cpu_only.contains("disk")) << cpu_only.dump();

  const Document monitor_form = Document::parse(ok({"collect"}).out);
  for (const char* key : {"timestamp", "services", "connectivity", "memory", "status"}) {
    EXPECT_TRUE(monitor_form.contains(key)) << key << " " << monitor_form.dump();
  }
}

TEST_F(HaHealthCliTest, ShowWithTheDatabaseDownExitsOneWithTheMessage) {
  use_config(database_down_config());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"show"},
        std::vector<std::string>{"show", "--all-nodes", "--json"}}) {
    const CommandResult r = ha(command);
    EXPECT_EQ(r.ret, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(message_constants::MSG_UNABLE_TO_CONNECT_DB), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ha-health: the PostgreSQL store at 127.0.0.1:"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(DB_PASSWORD), std::string::npos) << r.err;
  }
}

// A single run tells its caller when its cycle failed, although the cycle
// itself never raises: the failure is logged, and the exit status is 1.
TEST_F(HaHealthCliTest, SingleMonitorRunExitsOneWhenItsCycleFailed) {
  use_config(database_down_config());
  const CommandResult failed = ha({"monitor"});
  EXPECT_EQ(failed.ret, 1) << describe(failed);
  EXPECT_EQ(count_of(failed.err, "Error while monitoring cluster health: "), 1u) << failed.err;
  EXPECT_EQ(failed.err.find(DB_PASSWORD), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
  // The same command on a reachable store succeeds.
  use_config(embedded_config());
  ok({"monitor"});
}

// One cycle per node at a time: a run that finds a cycle going on waits for
// it, within its bound, and otherwise says so and exits 1.
TEST_F(HaHealthCliTest, ASecondCycleWaitsForTheFirstOrSaysOneIsRunning) {
  ok({"monitor", "--no-notify"});
  const std::string lock_file = state_dir_ + "/monitor.lock";
  struct Case {
    const char* name;
    std::string wait;                    // --lock-wait
    std::chrono::milliseconds held_for;  // how long the other cycle keeps the lock
    int status;
  };
  const std::vector<Case> cases = {
      {"the other cycle outlasts the wait", "1", std::chrono::milliseconds(3000), 1},
      {"the other cycle ends within the wait", "20", std::chrono::milliseconds(500), 0},
  };
  for (const auto& c : cases) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lock_file;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    RunningHaHealth run(with_config({"monitor", "--no-notify", "--lock-wait", c.wait}),
                        dir_.path());
    std::this_thread::sleep_for(c.held_for);
    ::close(fd);
    int status = 0;
    ASSERT_TRUE(run.wait_for_exit(JOB_LIMIT, status)) << c.name;
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << "\n" << run.err();
    if (c.status != 0) {
      EXPECT_NE(run.err().find("a monitor cycle is already running on this node"),
                std::string::npos)
          << run.err();
      EXPECT_LT(std::chrono::steady_clock::now() - started, c.held_for + JOB_LIMIT);
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.held_for) << c.name;
    }
  }
}

// The stack of the processes started while it lives: 1 MiB, as `ulimit -s
// 1024` gives them.
class SmallStack {
 public:
  SmallStack() {
    ::getrlimit(RLIMIT_STACK, &saved_);
    rlimit small = saved_;
    small.rlim_cur = rlim_t{1024} * 1024;
    ::setrlimit(RLIMIT_STACK, &small);
  }
  ~SmallStack() { ::setrlimit(RLIMIT_STACK, &saved_); }
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

 private:
  rlimit saved_{};
};

std::string nested_lists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A stored record that is no record makes show and heartbeats fail naming
// the node and what is wrong; the database answered, so never the database
// message; status judges it CRITICAL, naming the node too. The cycle still
// stores this node's record. A record nested tens of thousands deep is one
// of them, on a stack of 1 MiB as well; a record that the report cannot
// show (services null) fails show, naming the node, and status alike, while
// heartbeats, which does not read it, answers.
TEST_F(HaHealthCliTest, AnUnreadableRecordIsNamedByShowAndHeartbeats) {
  const std::string other_config = dir_.path() + "/other.toml";
  write_file(other_config,
             "[node]\nid = \"cli-node-2\"\nname = \"cli-other\"\n[logging]\nstderr = true\n");
  ok({"cluster", "init"});
  ok({"monitor", "--no-notify"});
  const CommandResult joined = run_ha_health({"--config", other_config, "cluster", "join"});
  ASSERT_EQ(joined.ret, 0) << describe(joined);
  const CommandResult stored = run_ha_health({"--config", other_config, "monitor", "--no-notify"});
  ASSERT_EQ(stored.ret, 0) << describe(stored);
  const std::string stored_record = [] {
    auto db = utilities::ha::store::open_database(utilities::config::NodeConfig::parse("", "test"));
    return *db->execute("SELECT record FROM ha_node_health WHERE node_id = 'cli-node-2'")
                .rows.at(0)
                .at(0);
  }();
  Document services_null = Document::parse(stored_record);
  services_null["services"] = nullptr;
  struct Case {
    std::string stored;  // node 2's record
    std::string said;
    bool small_stack;
    bool heartbeats_read_it;  // heartbeats fails on it too
  };
  const std::string deep = "the stored health record of node 'cli-node-2' is unreadable: ";
  const std::vector<Case> cases = {
      {"[1, 2]",
       "the stored health record of node 'cli-node-2' is unreadable: it holds a JSON array", false,
       true},
      {R"({"timestamp": "soon", "status": "green"})",
       "the stored health record of node 'cli-node-2' is unreadable: ", false, true},
      {nested_lists(70000), deep, false, true},
      {nested_lists(10000), deep, true, true},
      {services_null.dump(),
       "the stored health record of node 'cli-node-2' is unreadable: cannot read key "
       "'not_running' of a null value",
       false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.stored.substr(0, 40);
    {
      auto db =
          utilities::ha::store::open_database(utilities::config::NodeConfig::parse("", "test"));
      db->execute("UPDATE ha_node_health SET record = $1 WHERE node_id = 'cli-node-2'", {c.stored});
    }
    std::optional<SmallStack> small;
    if (c.small_stack) small.emplace();
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"heartbeats"}, {"show", "--all-nodes"}}) {
      const CommandResult r = ha(command);
      if (command[0] == "heartbeats" && !c.heartbeats_read_it) {
        EXPECT_EQ(r.ret, 0) << label << describe(r);
        continue;
      }
      EXPECT_EQ(r.ret, 1) << label << describe(r);
      EXPECT_NE(r.err.find(c.said), std::string::npos) << label << command[0] << ": " << r.err;
      EXPECT_EQ(r.err.find(message_constants::MSG_UNABLE_TO_CONNECT_DB), std::string::npos)
          << r.err;
      // The report fails at the block of the record it cannot show.
      if (c.heartbeats_read_it) {
        EXPECT_EQ(r.out, "") << label;
      }
    }
    // status names the node and its record as unusable, as show does.
    const CommandResult status = ha({"status", "--json"});
    EXPECT_EQ(status.ret, 2) << label << describe(status);
    const Document view = Document::parse(status.out);
    bool named = false;
    for (const auto& finding : view.at("findings")) {
      named |= finding.at("node_id") == "cli-node-2" && finding.at("kind") == "unreadable_record" &&
               finding.at("text").get<std::string>().find(c.said) != std::string::npos;
    }
    EXPECT_TRUE(named) << label << ": " << status.out;
    // The primary's cycle goes on and stores its own record.
    ok({"monitor", "--no-notify"});
    ok({"monitor"});
  }
}

// A notification that cannot be handed over is logged and the cycle goes
// on; a single run still exits 1 for it. Delivery switched off is no failure.
TEST_F(HaHealthCliTest, SingleMonitorRunExitsOneWhenANotificationCouldNotBeHandedOver) {
  const char* const no_recipient =
      "Receiver email not specified to receive health check notifications";
  // Self-node monitoring finds the memory in use above the threshold on any
  // host, so the cycle always has a notification to hand over.
  ok({"settings", "set", "memory_usage_threshold_pct", "0"});
  ok({"settings", "set", "notification_enabled", "false"});
  const CommandResult off = ok({"monitor"});
  EXPECT_EQ(count_of(off.err, no_recipient), 0u) << off.err;

  ok({"settings", "set", "notification_enabled", "true"});  // and no recipient set
  const CommandResult failed = ha({"monitor"});
  EXPECT_EQ(failed.ret, 1) << describe(failed);
  EXPECT_EQ(count_of(failed.err, no_recipient), 1u) << failed.err;
  EXPECT_EQ(count_of(failed.err, "Error while monitoring cluster health: "), 0u) << failed.err;
  EXPECT_EQ(failed.out, "");
  // Without failure handling nothing is handed over.
  ok({"monitor", "--no-notify"});
}

// The monitor's own info line per mail: subject and recipients when the
// mail command took it, the command's exit status when it did not.
TEST_F(HaHealthCliTest, MonitorLogsOneLinePerMailHandedOver) {
  const std::string runtime = dir_.path() + "/runtime/";
  std::filesystem::create_directories(runtime + ".env/bin");
  const std::string interpreter = runtime + ".env/bin/python3";
  const auto use_runtime = [&] {
    use_config(embedded_config() + "\n[integrations]\nruntime_dir = \"" + runtime +
               "\"\nrun_as_user = \"root\"\n");
  };
  use_runtime();
  ok({"settings", "set", "memory_usage_threshold_pct", "0"});
  ok({"settings", "set", "notification_enabled", "true"});
  ok({"settings", "set", "notification_email", "[\"a@example.test\", \"b@example.test\"]"});
  const std::string subject = message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT;
  for (const auto& [exit_status, line] :
       {std::pair{0, "mail handed over: '" + subject + "' to 2 recipient(s)"},
        std::pair{3, "mail not handed over: '" + subject + "': the mail command exited 3"}}) {
    write_file(interpreter, "#!/bin/sh\nexit " + std::to_string(exit_status) + "\n");
    ::chmod(interpreter.c_str(), 0755);
    const CommandResult r = ha({"monitor"});
    EXPECT_EQ(r.ret, exit_status == 0 ? 0 : 1) << describe(r);
    EXPECT_EQ(count_of(r.err, line), 1u) << line << "\n" << r.err;
  }
}

// Recipients as mail programs write them reach the mail connector exactly
// as they were given to settings set, and each mailbox counts once.
TEST_F(HaHealthCliTest, MailboxesWithDisplayNamesReachTheMailConnectorAsGiven) {
  const std::string runtime = dir_.path() + "/runtime/";
  std::filesystem::create_directories(runtime + ".env/bin");
  const std::string interpreter = runtime + ".env/bin/python3";
  const std::string payload_file = dir_.path() + "/payload";
  // The payload is the last argument of the management command.
  write_file(interpreter,
             "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\nprintf '%s' \"$last\" > " +
                 payload_file + "\n");
  ::chmod(interpreter.c_str(), 0755);
  use_config(embedded_config() + "\n[integrations]\nruntime_dir = \"" + runtime +
             "\"\nrun_as_user = \"root\"\n");
  ok({"settings", "set", "memory_usage_threshold_pct", "0"});
  ok({"settings", "set", "notification_enabled", "true"});
  const std::string subject = message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT;
  const struct {
    std::string given;
    Document to;
    std::size_t recipients;
  } cases[] = {
      {"Ops Team <ops@example.com>", "Ops Team <ops@example.com>", 1},
      {R"("Ops, Team" <ops@example.com>)", "\"Ops, Team\" <ops@example.com>", 1},
      {R"("Ops, Team" <ops@example.com>, dev@example.org (Dev))",
       "\"Ops, Team\" <ops@example.com>, dev@example.org (Dev)", 2},
      {R"(["Ops Team <ops@example.com>", "\"Ops, Team\" <ops@example.com>, d@example.org"])",
       Document::array(
           {"Ops Team <ops@example.com>", "\"Ops, Team\" <ops@example.com>, d@example.org"}),
       3},
  };
  for (const auto& c : cases) {
    ok({"settings", "set", "notification_email", c.given});
    std::filesystem::remove(payload_file);
    const CommandResult r = ok({"monitor"});
    EXPECT_EQ(count_of(r.err, "mail handed over: '" + subject + "' to " +
                                  std::to_string(c.recipients) + " recipient(s)"),
              1u)
        << c.given << "\n"
        << r.err;
    const Document request =
        Document::parse(utilities::ha::testing::decode_base64(read_file(payload_file)));
    EXPECT_EQ(request.at("params").at("to"), c.to) << c.given;
    // The request's bytes: the module's writer, the recipients in it as stored.
    EXPECT_EQ(utilities::ha::base64_encode(utilities::ha::dumps(request)), read_file(payload_file))
        << c.given;
  }
}

class MonitorJobSignalTest : public HaHealthCliTest, public ::testing::WithParamInterface<int> {};

// An interval of an hour: the job ends only because the wait gives way to the
// signal.
TEST_P(MonitorJobSignalTest, StopsAfterTheCycleAndExitsZero) {
  use_config(embedded_config("debug"));
  RunningHaHealth job(with_config({"monitor", "--interval", "3600"}), dir_.path());
  ASSERT_TRUE(job.wait_for_err("monitor cycle done", 1, JOB_LIMIT)) << job.err();
  job.send(GetParam());
  int status = 0;
  ASSERT_TRUE(job.wait_for_exit(JOB_LIMIT, status)) << "the job did not stop\n" << job.err();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << job.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << job.err();
  const std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(job.err().find("monitor job stopped by " + name), std::string::npos) << job.err();
  EXPECT_EQ(count_of(job.err(), "monitor cycle done"), 1u) << job.err();
  // The cycle stored this node's record.
  EXPECT_EQ(Document::parse(ok({"show", "--json"}).out).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, MonitorJobSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST_F(HaHealthCliTest, MonitorJobLogsFailedCyclesAndStaysAliveWhileTheDatabaseIsDown) {
  use_config(database_down_config());
  RunningHaHealth job(with_config({"monitor", "--interval", "1"}), dir_.path());
  // Two failed cycles: the first failure did not end the job.
  ASSERT_TRUE(job.wait_for_err("Error while monitoring cluster health: ", 2, JOB_LIMIT))
      << job.err();
  job.send(SIGTERM);
  int status = 0;
  ASSERT_TRUE(job.wait_for_exit(JOB_LIMIT, status)) << "the job did not stop\n" << job.err();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << job.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << job.err();
  EXPECT_EQ(job.err().find(DB_PASSWORD), std::string::npos) << job.err();
  EXPECT_EQ(job.out(), "");
}

// As a Type=notify service, with a socket of the test standing in for
// systemd's: READY=1 and the first cycle's outcome once that cycle is done
// (WATCHDOG=1 while it runs, when a watchdog is armed),
// WATCHDOG=1 while the job waits for the next cycle (an hour away) when a
// watchdog is armed, before and after a SIGHUP, which the job survives;
// STOPPING=1 at the end.
TEST_F(HaHealthCliTest, MonitorJobTellsTheServiceManagerHowItIs) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::string config;
    std::optional<std::string> watchdog_usec;  // nullopt: no watchdog
    std::string outcome;
  } cases[] = {
      {"ok, watched", embedded_config(), "1000000", ": ok"},
      {"ok, no watchdog", embedded_config(), std::nullopt, ": ok"},
      {"failed, watched", database_down_config(), "1000000", ": failed in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config(c.config);
    NotifySocket manager(dir_.path() + "/notify");
    ScopedEnv socket_env("NOTIFY_SOCKET", manager.path());
    ScopedEnv watchdog_env("WATCHDOG_USEC", c.watchdog_usec);
    ScopedEnv watchdog_pid_env("WATCHDOG_PID", std::nullopt);
    RunningHaHealth job(with_config({"monitor", "--interval", "3600"}), dir_.path());

    auto first = manager.receive(JOB_LIMIT);
    // While the first cycle runs, its supervisor tells the watchdog that the
    // job is alive.
    while (c.watchdog_usec && first && *first == "WATCHDOG=1") first = manager.receive(JOB_LIMIT);
    ASSERT_TRUE(first) << job.err();
    const std::string head = c.watchdog_usec ? "READY=1\nWATCHDOG=1\n" : "READY=1\n";
    EXPECT_EQ(first->rfind(head + "STATUS=last cycle ", 0), 0u) << *first;
    EXPECT_NE(first->find(c.outcome), std::string::npos) << *first;
    EXPECT_EQ(first->find('\n', head.size()), std::string::npos) << *first;
    EXPECT_EQ(first->find(DB_PASSWORD), std::string::npos) << *first;

    // Half the watchdog's second at most between two messages.
    const auto wait_alive = [&] {
      for (int i = 0; i < 2; ++i) {
        const auto message = manager.receive(milliseconds(5000));
        ASSERT_TRUE(message) << "no message\n" << job.err();
        EXPECT_EQ(*message, "WATCHDOG=1");
      }
    };
    if (c.watchdog_usec) wait_alive();
    job.send(SIGHUP);
    if (c.watchdog_usec) wait_alive();
    job.send(SIGTERM);
    int status = 0;
    ASSERT_TRUE(job.wait_for_exit(JOB_LIMIT, status)) << "the job did not stop\n" << job.err();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << job.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << job.err();
    // Whatever came since (a watchdog message sent before the signal), then
    // the last message.
    std::optional<std::string> message, last;
    while ((message = manager.receive(milliseconds(0)))) last = message;
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, "STOPPING=1\nSTATUS=monitor job stopped by SIGTERM");
    EXPECT_EQ(count_of(job.err(), "monitor job stopped by SIGTERM"), 1u) << job.err();
  }
}

TEST_F(HaHealthCliTest, VersionIsOneLineWithoutReadingTheConfiguration) {
  const CommandResult r = run_ha_health({"--config", dir_.path() + "/absent.toml", "--version"});
  EXPECT_EQ(r.ret, 0) << describe(r);
  EXPECT_EQ(r.out.rfind(std::string("ha-health ") + HA_HEALTH_VERSION, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_FALSE(std::filesystem::exists(state_dir_)) << "--version built the platform";
}

}  // namespace
}  // namespace tools::ha_health::testing
