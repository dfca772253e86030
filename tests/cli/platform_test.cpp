// The platform wiring in process: which configuration a run reads, what
// building the platform does (and does not do), and the store opened on first
// use.
#include "utilities/ha/platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::platform {
namespace {

using tools::ha_health::testing::closed_loopback_port;
using tools::ha_health::testing::ScopedEnv;
using tools::ha_health::testing::TempDir;
using tools::ha_health::testing::write_file;

TEST(LocateConfigTest, ExplicitPathThenEnvironmentThenDefault) {
  struct Case {
    std::string explicit_path;
    std::optional<std::string> env;
    std::string path;
    bool must_exist;
  };
  // A path that was named, by argument or by variable, must exist; the built-in default may be
  // absent. An empty variable counts as an unset one, so the last two rows expect the same result.
  const std::vector<Case> cases = {
      {"/x/given.toml", "/x/env.toml", "/x/given.toml", true},
      {"", "/x/env.toml", "/x/env.toml", true},
      {"", "", "/etc/ha-health/node.toml", false},
      {"", std::nullopt, "/etc/ha-health/node.toml", false},
  };
  for (const auto& c : cases) {
    // Created anew in the loop, so that the variable holds this row's value while locate_config()
    // reads it.
    ScopedEnv env("HA_HEALTH_CONFIG", c.env);
    const ConfigLocation location = locate_config(c.explicit_path);
    EXPECT_EQ(location.path, c.path) << c.explicit_path << " / " << c.env.value_or("(unset)");
    EXPECT_EQ(location.must_exist, c.must_exist) << c.path;
  }
}

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() : config_path_(dir_.path() + "/node.toml"), state_dir_(dir_.path() + "/state") {
    write_file(config_path_, "[node]\nid = \"p-1\"\nname = \"platform-node\"\nstate_dir = \"" +
                                 state_dir_ + "\"\n\n[logging]\nstderr = false\n");
  }

  // Declared before the two paths: members are initialised in the order of declaration, and both
  // paths are built from dir_.path().
  TempDir dir_;
  std::string config_path_;
  std::string state_dir_;
};

TEST_F(PlatformTest, HandsEveryComponentToTheModuleAndOpensNoDatabase) {
  // With the variable unset, the state folder can only come from the configuration file; a value
  // in the environment would win over it.
  ScopedEnv state("HA_HEALTH_STATE_DIR", std::nullopt);
  {
    Platform platform({config_path_, true});
    // The state folder of the configuration reaches the module through the
    // configuration reader, not through the process environment.
    EXPECT_EQ(platform.module().siblings().config->state_dir(), state_dir_);
    EXPECT_EQ(std::getenv("HA_HEALTH_STATE_DIR"), nullptr);
    // Building the platform creates the state folder, though not yet the database file in it, as
    // the checks below show.
    EXPECT_TRUE(std::filesystem::is_directory(state_dir_));

    // Addresses are compared, not contents: the module must work on the platform's own objects, so
    // that a change made through one is seen through the other.
    const auto& s = platform.module().siblings();
    EXPECT_EQ(s.cluster, &platform.cluster());
    EXPECT_EQ(s.stat_utils, &platform.stat_utils());
    EXPECT_EQ(s.node, &platform.node());
    EXPECT_EQ(s.tunable, &platform.tunable());
    EXPECT_EQ(s.qvlog, &platform.logging());
    EXPECT_EQ(s.cluster->SELF_NODE_ID(), "p-1");

    // These checks have to stand before the first use of tunable(), because that call opens the
    // store and raises the connection count from 0 to 1.
    EXPECT_FALSE(platform.database().is_open());
    EXPECT_EQ(platform.database().connections_opened(), 0);
    EXPECT_FALSE(std::filesystem::exists(state_dir_ + "/ha-health.db"));

    // The first statement of a component opens the store.
    platform.tunable().set("heartbeat_interval", "4");
    EXPECT_TRUE(platform.database().is_open());
    EXPECT_EQ(platform.database().connections_opened(), 1);
    // Read back through the connection already open; the text "4" that was stored comes out as the
    // number 4.
    EXPECT_EQ(platform.tunable().get("heartbeat_interval"), 4);
  }
}

TEST_F(PlatformTest, StateFolderFromTheEnvironmentIsKept) {
  const std::string elsewhere = dir_.path() + "/elsewhere";
  ScopedEnv state("HA_HEALTH_STATE_DIR", elsewhere);
  Platform platform({config_path_, true});
  EXPECT_EQ(std::string(std::getenv("HA_HEALTH_STATE_DIR")), elsewhere);
  EXPECT_EQ(platform.module().siblings().config->state_dir(), elsewhere);
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
  // The folder named in the file is not even created when the environment names another.
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
}

TEST_F(PlatformTest, ConfigurationFaultsNameTheFile) {
  ScopedEnv state("HA_HEALTH_STATE_DIR", std::nullopt);
  const std::string absent = dir_.path() + "/absent.toml";
  try {
    Platform platform({absent, true});
    FAIL() << "a named file that is missing was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(absent), std::string::npos) << e.what();
  }
  // The table header lacks its closing bracket, so the file exists and can be read but does not
  // parse. That separates this case from the missing file above.
  write_file(config_path_, "[node\nid = 1\n");
  try {
    Platform platform({config_path_, true});
    FAIL() << "invalid TOML was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(config_path_), std::string::npos) << e.what();
  }
}

TEST_F(PlatformTest, AStoreThatCannotBeOpenedIsTriedAgainOnTheNextStatement) {
  ScopedEnv state("HA_HEALTH_STATE_DIR", std::nullopt);
  // Replaces the fixture's configuration with one that has a [postgres] section, which selects
  // that backend. The port is a closed one on the loopback address, so connecting fails without a
  // server.
  write_file(config_path_,
             "[node]\nid = \"p-1\"\nstate_dir = \"" + state_dir_ +
                 "\"\n[logging]\nstderr = false\n[postgres]\nhost = \"127.0.0.1\"\nport = " +
                 std::to_string(closed_loopback_port()) +
                 "\npassword = \"never-shown\"\nconnect_timeout = 2\n");
  Platform platform({config_path_, true});
  EXPECT_EQ(platform.database().backend(), store::Backend::postgres);
  // The second round shows that a failed opening leaves nothing behind: list() must try again and
  // throw OperationalError again, not work on a half-open store. The password is looked for in
  // both messages.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      platform.tunable().list();
      FAIL() << "a closed port was reached";
    } catch (const OperationalError& e) {
      EXPECT_EQ(std::string(e.what()).find("never-shown"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(platform.database().is_open()) << "attempt " << attempt;
  }
  // Before the store is open its description comes from the configuration.
  EXPECT_NE(platform.database().describe().find(config_path_), std::string::npos)
      << platform.database().describe();
}

}  // namespace
}  // namespace utilities::ha::platform
