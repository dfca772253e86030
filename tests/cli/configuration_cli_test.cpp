// The node configuration as the command line meets it: what is refused and
// with which exit status, what `serve` refuses and `config check` with it,
// and the configuration in effect that `config check` prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "utilities/ha/contracts/document.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::contracts::CommandResult;

constexpr const char* SECRET = "pg-secret-that-stays-home";

std::string describe(const CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class ConfigurationCliTest : public ::testing::Test {
 protected:
  CommandResult ha(const std::string& config, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--config", config};
    all.insert(all.end(), args.begin(), args.end());
    return run_ha_health(all, std::chrono::seconds(60));
  }

  TempDir dir_;
  std::string state_dir_ = dir_.path() + "/state";
  std::string config_ = dir_.path() + "/node.toml";
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", state_dir_};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
};

// A configuration that is refused is a usage error, exit 2 (3, UNKNOWN, for
// status), whatever the command: one line that names the file, nothing on
// standard output, and no state folder made for a run that never started.
TEST_F(ConfigurationCliTest, ARefusedConfigurationExitsTwoAndStatusThree) {
  const std::string folder = dir_.path() + "/node.d";
  std::filesystem::create_directory(folder);
  const struct {
    std::string what, path, content, says;
  } files[] = {
      {"a folder", folder, "", folder + ": the node configuration is a folder, not a file"},
      {"an empty file", config_, "", config_ + ": the node configuration is empty"},
      {"a missing file", dir_.path() + "/absent.toml", "",
       dir_.path() + "/absent.toml: cannot read the node configuration: No such file"},
      {"invalid TOML", config_, "[node\n", config_ + ": invalid TOML at line 1"},
      {"an unknown key", config_, "[node]\nnmae = \"a\"\n",
       config_ + ", line 2: unknown key 'nmae' in [node] (did you mean 'name'?)"},
      {"a bound", config_, "[postgres]\nstatement_timeout = 0\n",
       config_ + ", line 2: postgres.statement_timeout must be from 1 to 86400, not 0"},
      {"a password file that is not there", config_,
       "[postgres]\npassword_file = \"absent.password\"\n",
       config_ + ": postgres.password_file '" + dir_.path() +
           "/absent.password' cannot be read: No such file"},
      {"a log folder that is not there", config_, "[logging]\nfile = \"/nonexistent/x.log\"\n",
       config_ + ", line 2: logging.file '/nonexistent/x.log': the folder /nonexistent does not "
                 "exist"},
  };
  const struct {
    std::vector<std::string> command;
    int ret;
  } commands[] = {
      {{"monitor", "--no-notify"}, 2},
      {{"show"}, 2},
      {{"settings", "list"}, 2},
      {{"config", "check"}, 2},
      {{"serve"}, 2},
      {{"status"}, 3},
      {{"status", "--nagios"}, 3},
      {{"cluster", "init"}, 2},
  };
  for (const auto& file : files) {
    if (file.path == config_) write_file(config_, file.content);
    for (const auto& c : commands) {
      const CommandResult r = ha(file.path, c.command);
      const std::string where = file.what + ", " + joined(c.command);
      EXPECT_EQ(r.ret, c.ret) << where << "\n" << describe(r);
      EXPECT_EQ(r.err.rfind("ha-health: " + file.says, 0), 0u) << where << "\n" << r.err;
      EXPECT_EQ(count_of(r.err, "\n"), 1u) << where << "\n" << r.err;
      EXPECT_EQ(r.out, "") << where;
    }
    EXPECT_FALSE(std::filesystem::exists(state_dir_)) << file.what;
  }
  // A file whose every line is a comment leaves every value at its default.
  write_file(config_, "# [node]\n# name = \"n\"\n");
  const CommandResult commented = ha(config_, {"config", "check"});
  EXPECT_EQ(commented.ret, 0) << describe(commented);
}

// What the HTTP side refuses is refused before it starts, and `config check`
// refuses it too: a certificate without its key, an address that does not
// parse, in the file or on the command line.
TEST_F(ConfigurationCliTest, WhatServeRefusesConfigCheckRefuses) {
  const std::string pem = dir_.path() + "/http.pem";
  write_file(pem, "-----BEGIN CERTIFICATE-----\n");
  const struct {
    std::string http, says;
    // An address in the file, which monitor's own --listen replaces.
    bool listen = false;
  } sections[] = {
      {"tls_certificate = \"" + pem + "\"\n",
       config_ + ": http.tls_key is missing: tls_certificate and tls_key go together"},
      {"tls_key = \"" + pem + "\"\n",
       config_ + ": http.tls_certificate is missing: tls_certificate and tls_key go together"},
      {"listen = \"nonsense\"\n",
       config_ + ": http.listen: listen address 'nonsense' has no port (expected ADDR:PORT, e.g. "
                 "127.0.0.1:8008 or [::1]:8008)",
       true},
      {"listen = \"localhost:8008\"\n",
       config_ + ": http.listen: listen address 'localhost:8008' does not name an IPv4 address "
                 "(expected ADDR:PORT, e.g. 127.0.0.1:8008 or [::1]:8008)",
       true},
      {"token_file = \"absent.token\"\n", config_ + ": http.token_file '" + dir_.path() +
                                              "/absent.token' cannot be read: No such "
                                              "file or directory"},
  };
  for (const auto& section : sections) {
    write_file(config_, "[http]\n" + section.http);
    std::vector<std::vector<std::string>> commands = {{"serve"}, {"config", "check"}};
    if (!section.listen)
      commands.push_back({"monitor", "--interval", "60", "--listen", "127.0.0.1:0"});
    for (const auto& command : commands) {
      const CommandResult r = ha(config_, command);
      EXPECT_EQ(r.ret, 2) << section.http << joined(command) << "\n" << describe(r);
      EXPECT_EQ(r.err, "ha-health: " + section.says + "\n") << joined(command);
      EXPECT_EQ(r.out, "");
    }
  }
  // On the command line the address is checked with the other options, before
  // anything is read.
  write_file(config_, "[node]\nname = \"n\"\n");
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"serve", "--listen", "nonsense"},
           {"monitor", "--interval", "60", "--listen", "127.0.0.1:99999"}}) {
    const CommandResult r = ha(config_, command);
    EXPECT_EQ(r.ret, 2) << joined(command) << "\n" << describe(r);
    EXPECT_EQ(r.err.rfind("ha-health: --listen: listen address '", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nRun 'ha-health " + command[0] + " --help' for more information.\n"),
              std::string::npos)
        << r.err;
  }
}

// config check prints what every reader takes: the file's values, and for
// the keys it leaves out the readers' own defaults (the bounds of the
// store's statements, the monitor's, the HTTP side's, including the
// max_staleness that follows from the others), each of those named in
// "defaults"; secrets stay masked there too.
TEST_F(ConfigurationCliTest, ConfigCheckPrintsTheDefaultsInEffect) {
  const std::string base = "[node]\nid = \"n1\"\nname = \"n\"\n";
  const struct {
    std::string toml;
    // (section, key, value in effect, from a default)
    std::vector<std::tuple<std::string, std::string, Document, bool>> expected;
  } cases[] = {
      {base,
       {{"postgres", "statement_timeout", 10, true},
        {"postgres", "lock_timeout", 5, true},
        {"postgres", "connect_timeout", 3, true},
        {"monitor", "failure_alert_cycles", 3, true},
        {"monitor", "cycle_timeout", 30, true},
        {"integrations", "mail_timeout", 60, true},
        {"logging", "level", "info", true},
        {"http", "listen", "127.0.0.1:8008", true},
        {"http", "snapshot_interval", 1000, true},
        // connect_timeout + statement_timeout beats 3 snapshot intervals.
        {"http", "max_staleness", 13, true},
        {"node", "name", "n", false}}},
      {base + "[postgres]\nhost = \"127.0.0.1\"\npassword = \"" + SECRET +
           "\"\nstatement_timeout = 7\nlock_timeout = 2\n[monitor]\nfailure_alert_cycles = 0\n"
           "cycle_timeout = 45\n[http]\nsnapshot_interval = 5000\n",
       {{"postgres", "statement_timeout", 7, false},
        {"postgres", "lock_timeout", 2, false},
        {"postgres", "password", "********", false},
        {"postgres", "local_host", "127.0.0.1", true},
        {"monitor", "failure_alert_cycles", 0, false},
        {"monitor", "cycle_timeout", 45, false},
        {"http", "snapshot_interval", 5000, false},
        {"http", "max_staleness", 15, true}}},
      {base + "[http]\nsnapshot_interval = 333\nmax_staleness = 2\n",
       {{"http", "max_staleness", 2, false}}},
      {base + "[postgres]\nconnect_timeout = 1\nstatement_timeout = 1\n[http]\n"
              "snapshot_interval = 333\n",
       {{"http", "max_staleness", 2, true}}},
  };
  for (const auto& c : cases) {
    write_file(config_, c.toml);
    const CommandResult r = ha(config_, {"config", "check"});
    ASSERT_EQ(r.ret, 0) << c.toml << "\n" << describe(r);
    EXPECT_EQ(r.out.find(SECRET), std::string::npos) << r.out;
    const Document shown = Document::parse(r.out);
    const Document& effective = shown.at("effective");
    const Document& defaults = shown.at("defaults");
    for (const auto& [section, key, value, defaulted] : c.expected) {
      const std::string name = section + "." + key;
      ASSERT_TRUE(effective.at(section).contains(key)) << name << "\n" << r.out;
      EXPECT_EQ(effective.at(section).at(key), value) << name;
      EXPECT_EQ(std::find(defaults.begin(), defaults.end(), Document(name)) != defaults.end(),
                defaulted)
          << name << " in " << defaults.dump();
    }
    // Every section of the schema is there, and nothing is invented: what
    // is not a default is the file's.
    for (const char* section : {"node", "postgres", "elasticsearch", "rabbitmq", "services",
                                "certificate", "integrations", "monitor", "logging", "http"}) {
      EXPECT_TRUE(effective.contains(section)) << section;
    }
    for (const auto& [section, table] : shown.at("sections").items()) {
      if (!table.is_object()) continue;
      for (const auto& [key, value] : table.items()) {
        EXPECT_EQ(effective.at(section).at(key), value) << section << "." << key;
        EXPECT_EQ(std::find(defaults.begin(), defaults.end(), Document(section + "." + key)),
                  defaults.end());
      }
    }
  }
}

}  // namespace
}  // namespace tools::ha_health::testing
