// The node configuration: defaults, fallbacks, the password file, the
// checks of the file and the environment overrides.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include "tests/components/store_fixture.h"
#include "tests/support/files.h"
#include "utilities/ha/contracts/consts.h"

namespace store_test {
namespace {

using utilities::config::Config;
using utilities::config::default_config_path;
using utilities::config::NodeConfig;
using utilities::ha::dumps;
using utilities::ha::ValueError;
using utilities::ha::testing::read_file;
using utilities::ha::testing::write_file;

// HA_TEST_DATA_DIR must be a string macro set by the build; the std::string around it lets the
// suffix be joined at run time.
const std::string kData = std::string(HA_TEST_DATA_DIR) + "/config";

// The buffer starts zeroed and gethostname gets one byte less than its size, so the result ends in
// a NUL even when a long name is cut. The tests compare the configuration's fallback names with
// this value.
std::string host_name() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

// Joins the keys with commas in the order items() yields them, so one string comparison checks the
// names, their number and their order together.
std::string keys_of(const Document& map) {
  std::string keys;
  for (const auto& [key, value] : map.items()) keys += (keys.empty() ? "" : ",") + key;
  return keys;
}

// Errors of one load, as text ("" when it loaded).
std::string load_error(const std::string& toml) {
  // The text is parsed under the name "node.toml", so expected messages start with that name
  // instead of a path. Only ValueError is turned into text; an exception of another type escapes
  // and fails the calling test.
  try {
    NodeConfig::parse(toml, "node.toml");
    return {};
  } catch (const ValueError& error) {
    return error.what();
  }
}

// Takes both variables out of the environment for the length of each test, because a value set on
// the host would replace the state folder or the default path that the tests expect. Each test
// also gets its own temporary folder, so files written by one are not seen by another.
class ConfigTest : public ::testing::Test {
 protected:
  ScopedEnv no_state_dir_{"HA_HEALTH_STATE_DIR", std::nullopt};
  ScopedEnv no_config_{"HA_HEALTH_CONFIG", std::nullopt};
  TempDir dir_;
};

TEST_F(ConfigTest, AnAbsentFileGivesTheEmbeddedDefaults) {
  const std::string path = dir_.path() + "/none.toml";
  const auto config = NodeConfig::load(path, false);
  // sections() holds what the file gave and nothing else: it stays an empty object here, while the
  // accessors below supply the defaults on each question.
  EXPECT_EQ(config->sections(), Document::object());
  EXPECT_EQ(config->path(), path);
  EXPECT_FALSE(config->uses_postgres());
  EXPECT_EQ(config->state_dir(), utilities::ha::consts::DEFAULT_STATE_DIR);
  EXPECT_EQ(config->node_name(), host_name());
  // Only checked for being non-empty, since the value depends on the host: its machine id, or else
  // its name.
  EXPECT_FALSE(config->node_id().empty());
  EXPECT_EQ(config->failure_alert_cycles(), 3);
  EXPECT_EQ(config->cluster_name(), "the HA cluster");
  // A section that the file lacks comes back from the reader as null, not as an error, so callers
  // have to test for it.
  Config reader(config);
  EXPECT_TRUE(reader.get(utilities::ha::consts::POSTGRES_SECTION).is_null());
  // The same path fails once must_exist is true. FAIL() stands inside the try block but throws no
  // ValueError, so a wrongly successful load is still reported.
  try {
    NodeConfig::load(path, true);
    FAIL() << "an absent file loaded although it must exist";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

// What is no configuration file is refused, the default path included, so
// that a run never goes on with every default by mistake; the refusal is an
// InvalidConfiguration that names the file.
TEST_F(ConfigTest, AFolderOrAnEmptyFileIsRefused) {
  const std::string folder = dir_.path() + "/node.toml.d";
  std::filesystem::create_directory(folder);
  // White space alone counts as empty, but a comment does not: comments.toml sets no key either
  // and yet loads, which gives a way to ask for all the defaults on purpose.
  const struct {
    std::string name, content;
    // nullopt: it loads.
    std::optional<std::string> refusal;
  } files[] = {
      {"empty.toml", "", "the node configuration is empty"},
      {"blank.toml", " \n\t\r\n", "the node configuration is empty"},
      {"comments.toml", "# every key left at its default\n", std::nullopt},
      {"node.toml", "[node]\nname = \"n\"\n", std::nullopt},
  };
  for (const auto& file : files) {
    const std::string path = dir_.path() + "/" + file.name;
    write_file(path, file.content);
    // must_exist excuses an absent file only; a file that is there gets the same verdict with
    // either value.
    for (const bool must_exist : {true, false}) {
      try {
        NodeConfig::load(path, must_exist);
        EXPECT_FALSE(file.refusal) << path << " loaded";
      } catch (const utilities::config::InvalidConfiguration& error) {
        // This has to be an ASSERT: the next line dereferences the optional, which holds nothing
        // for the files that should load.
        ASSERT_TRUE(file.refusal) << error.what();
        // rfind with position 0 can match at index 0 only, so this is a prefix test; the message
        // may go on after the expected text.
        EXPECT_EQ(std::string(error.what()).rfind(path + ": " + *file.refusal, 0), 0U)
            << error.what();
      }
    }
  }
  for (const bool must_exist : {true, false}) {
    try {
      NodeConfig::load(folder, must_exist);
      ADD_FAILURE() << "a folder loaded";
    } catch (const utilities::config::InvalidConfiguration& error) {
      EXPECT_EQ(std::string(error.what()),
                folder + ": the node configuration is a folder, not a file");
    }
  }
  // The checks of the content are refusals of the same kind.
  EXPECT_THROW(NodeConfig::parse("[node]\nidd = \"a\"\n", "node.toml"),
               utilities::config::InvalidConfiguration);
  // An absent file raises this same type, and the test above catches it as ValueError, so handlers
  // for the base type cover every refusal checked here.
  EXPECT_THROW(NodeConfig::load(dir_.path() + "/absent.toml", true),
               utilities::config::InvalidConfiguration);
}

TEST_F(ConfigTest, TheFileGivesItsSectionsInFileOrder) {
  const auto config = NodeConfig::load(kData + "/full.toml", true);
  // The order is that of the tables in full.toml, neither sorted nor that of the known-sections
  // list, so moving a table in the data file breaks this line.
  EXPECT_EQ(keys_of(config->sections()),
            "node,postgres,elasticsearch,rabbitmq,services,certificate,integrations,logging");
  EXPECT_EQ(config->node_id(), "node-7");
  EXPECT_EQ(config->node_name(), "Knoten Süd");
  // The value from the file shows only because the fixture has unset HA_HEALTH_STATE_DIR, which
  // would win over it.
  EXPECT_EQ(config->state_dir(), "/var/lib/ha-health-test");
  EXPECT_TRUE(config->uses_postgres());

  Config reader(config);
  // "password" comes last because it is no key of the file: the load adds it after the keys read,
  // and password_file stays in the section beside it.
  const Document pg = reader.get(utilities::ha::consts::POSTGRES_SECTION);
  EXPECT_EQ(keys_of(pg),
            "host,port,dbname,user,password_file,local_host,local_port,external,connect_timeout,"
            "password");
  // The password file's first line, read from beside the configuration.
  EXPECT_EQ(pg["password"], "pg-secret-1st-line");
  EXPECT_EQ(pg[utilities::ha::consts::PG_EXTERNAL], true);
  EXPECT_EQ(pg["port"], 6543);
  // Comparing the dumped text pins the types as well as the values: 2.5 must stay a number and
  // must not turn into a string.
  EXPECT_EQ(dumps(reader.get(utilities::ha::consts::ELASTICSEARCH_SECTION)),
            R"({"url": "http://127.0.0.1:9200", "timeout": 2.5})");
  EXPECT_EQ(dumps(reader.get(utilities::ha::consts::MQ_SECTION)["queues"]),
            R"(["workflow", "integrations"])");
  // Each [[services]] table becomes one element of an array, in file order, and keeps just the
  // keys it was given; no defaults are filled in.
  EXPECT_EQ(
      dumps(reader.get("services")),
      R"([{"name": "search", "tcp": "127.0.0.1:9200"}, {"name": "database", "process": "postgres"}, )"
      R"({"name": "broker", "unit": "rabbitmq-server.service"}])");
  EXPECT_EQ(dumps(reader.get("logging")), R"({"level": "debug", "file": "", "stderr": false})");
  EXPECT_TRUE(reader.get("absent").is_null());
}

TEST_F(ConfigTest, TheExampleFileFollowsTheSchema) {
  const std::string path = std::string(HA_TEST_DATA_DIR) + "/../../etc/node.toml.example";
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "etc/node.toml.example not found";
  // The example names password files of a real node; inline secrets stand in.
  const std::string example = std::regex_replace(
      read_file(path), std::regex("password_file = \"[^\"]*\""), "password = \"x\"");
  // The text was changed in memory, so it goes through parse() and not load(). Without the
  // replacement the parse would be refused wherever the named password files are absent.
  const auto config = NodeConfig::parse(example, "node.toml.example");
  EXPECT_TRUE(config->uses_postgres());
  // These values mirror the example file; adding a service to it or changing its settings means
  // changing them here too.
  EXPECT_EQ(config->sections()["services"].size(), 3u);
  EXPECT_EQ(config->failure_alert_cycles(), 3);
  EXPECT_EQ(config->sections()["postgres"][utilities::ha::consts::PG_EXTERNAL], false);
}

// The cycle's time-out: set, or the periodic job's interval but never less
// than 30 s (a single run: 30 s); the runner's time-out for the mail
// command: set, or 60 s.
TEST_F(ConfigTest, CycleAndMailTimeOuts) {
  using std::chrono::seconds;
  // The 30 s floor applies to the derived value only. With nothing set, an interval of 10 s gives
  // 30 s and one of 600 s gives 600 s, while a set value of 5 stays 5 whatever the interval is.
  const struct {
    std::string toml;
    seconds interval;
    seconds cycle_timeout;
    seconds mail_timeout;
  } cases[] = {
      {"", seconds(0), seconds(30), seconds(60)},
      {"", seconds(10), seconds(30), seconds(60)},
      {"", seconds(600), seconds(600), seconds(60)},
      {"[monitor]\ncycle_timeout = 5\n", seconds(600), seconds(5), seconds(60)},
      {"[monitor]\ncycle_timeout = 5\n", seconds(0), seconds(5), seconds(60)},
      {"[integrations]\nmail_timeout = 15\n", seconds(60), seconds(60), seconds(15)},
  };
  for (const auto& c : cases) {
    const auto config = NodeConfig::parse(c.toml, "node.toml");
    EXPECT_EQ(config->cycle_timeout(c.interval), c.cycle_timeout) << c.toml << c.interval.count();
    EXPECT_EQ(config->mail_timeout(), c.mail_timeout) << c.toml;
  }
  for (const auto& [toml, key] : std::vector<std::pair<std::string, std::string>>{
           {"[monitor]\ncycle_timeout = 0\n", "monitor.cycle_timeout"},
           {"[monitor]\ncycle_timeout = 2.5\n", "monitor.cycle_timeout"},
           {"[integrations]\nmail_timeout = 0\n", "integrations.mail_timeout"},
           {"[integrations]\nmail_timeout = \"60\"\n", "integrations.mail_timeout"},
       }) {
    const std::string error = load_error(toml);
    EXPECT_NE(error.find(key), std::string::npos) << toml << ": " << error;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
}

TEST_F(ConfigTest, NodeIdFallsBackToTheMachineIdThenTheHostName) {
  const std::string machine_id = dir_.path() + "/machine-id";
  // The rows walk down the fallbacks. The machine id is trimmed, so "  0123abcd" gives "0123abcd";
  // a file with just a line break counts as no id and leads on to the host name; an id set to ""
  // counts as not set, so the machine id is used.
  const struct {
    const char* toml;
    std::optional<std::string> machine_id_text;  // nullopt: no such file
    std::string node_id;
  } cases[] = {
      {"[node]\nid = \"from-file\"\n", "0123abcd\n", "from-file"},
      {"[node]\nname = \"n\"\n", "  0123abcd\n", "0123abcd"},
      {"", "\n", host_name()},
      {"", std::nullopt, host_name()},
      {"[node]\nid = \"\"\n", "feed\n", "feed"},
  };
  // Points the machine-id lookup at the test's folder; otherwise the results would depend on the
  // host's own file.
  ScopedEnv file("HA_HEALTH_MACHINE_ID_FILE", machine_id);
  for (const auto& c : cases) {
    // Clears what the previous row wrote. Without this the row with no file would still find the
    // one left by the row before it.
    std::filesystem::remove(machine_id);
    if (c.machine_id_text) write_file(machine_id, *c.machine_id_text);
    EXPECT_EQ(NodeConfig::parse(c.toml, "node.toml")->node_id(), c.node_id) << c.toml;
  }
  // The id and the name fall back separately: setting an id does not make it the node's name.
  EXPECT_EQ(NodeConfig::parse("[node]\nid = \"x\"\n", "node.toml")->node_name(), host_name());
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  EXPECT_EQ(default_config_path(), "/etc/ha-health/node.toml");
  {
    // The inner block ends this override before the rest of the test runs.
    ScopedEnv path("HA_HEALTH_CONFIG", dir_.path() + "/other.toml");
    EXPECT_EQ(default_config_path(), dir_.path() + "/other.toml");
  }
  const auto config = NodeConfig::parse("[node]\nstate_dir = \"/srv/ha\"\n", "node.toml");
  EXPECT_EQ(config->state_dir(), "/srv/ha");
  // The configuration was parsed before the variable is set, yet its answer changes: state_dir()
  // looks at the environment on each call, and the variable wins over the file's "/srv/ha".
  ScopedEnv state("HA_HEALTH_STATE_DIR", dir_.path());
  EXPECT_EQ(config->state_dir(), dir_.path());
}

TEST_F(ConfigTest, BadFilesNameTheFileTheKeyAndTheLine) {
  const struct {
    const char* toml;
    std::vector<std::string> expected;
  } cases[] = {
      {"[postgres]\nhost = \"h\"\nport = 54x32\n", {"node.toml", "line 3", "'port'"}},
      {"[node]\nid = \"a\"\nid = \"b\"\n", {"node.toml", "line 3", "'id'"}},
      {"[postgres]\nport = \"5432\"\n", {"node.toml", "postgres.port", "line 2", "integer"}},
      {"[postgres]\nhost = \"h\"\nlocal_port = 70000\n",
       {"postgres.local_port", "line 3", "70000"}},
      {"[postgres]\nexternal = \"yes\"\n", {"postgres.external", "line 2", "boolean"}},
      {"[postgres]\nhost = \"h\"\nstatement_timeout = 0\n",
       {"postgres.statement_timeout", "line 3", "from 1 to 86400"}},
      {"[postgres]\nlock_timeout = 2.5\n", {"postgres.lock_timeout", "line 2", "integer"}},
      {"postgres = 5\n", {"postgres", "line 1", "table"}},
      {"[node]\nid = 5\n", {"node.id", "line 2", "string"}},
      {"[rabbitmq]\nqueues = [\"a\", 1]\n", {"rabbitmq.queues", "line 2"}},
      {"[elasticsearch]\ntimeout = \"2\"\n", {"elasticsearch.timeout", "line 2", "number"}},
      {"[logging]\nlevel = \"loud\"\n", {"logging.level", "line 2", "loud"}},
      {"services = \"x\"\n", {"services", "line 1"}},
      {"[[services]]\nname = \"a\"\ntcp = \"h:1\"\n[[services]]\nname = \"b\"\n",
       {"services[1]", "line 4", "exactly one of unit, process, tcp"}},
      {"[[services]]\nname = \"a\"\nunit = \"u\"\nprocess = \"p\"\n",
       {"services[0]", "exactly one"}},
      {"[[services]]\nunit = \"u\"\n", {"services[0]", "no name"}},
      {"[[services]]\nname = 3\nunit = \"u\"\n", {"services[0].name", "line 2"}},
      {"[monitor]\nfailure_alert_cycles = -1\n",
       {"monitor.failure_alert_cycles", "line 2", "from 0", "-1"}},
      {"[monitor]\nfailure_alert_cycles = \"3\"\n",
       {"monitor.failure_alert_cycles", "line 2", "integer"}},
      {"[monitor]\ncluster_name = 7\n", {"monitor.cluster_name", "line 2", "string"}},
  };
  for (const auto& c : cases) {
    const std::string error = load_error(c.toml);
    // An empty text means the file loaded; stopping here gives one clear failure instead of one
    // for each missing fragment.
    ASSERT_FALSE(error.empty()) << "loaded: " << c.toml;
    for (const std::string& part : c.expected) {
      EXPECT_NE(error.find(part), std::string::npos) << "'" << part << "' not in: " << error;
    }
  }
}

// The file is strict: what this program does not read is a typing error, and
// the error names the file, the line and the key, with the nearest known name.
TEST_F(ConfigTest, UnknownSectionsAndKeysAreRefusedWithTheNearestName) {
  // Both lists are compared word for word, order included, so a new section or [postgres] key must
  // be added here in the same place as in the program's list.
  const std::string sections =
      "node, postgres, elasticsearch, rabbitmq, services, certificate, integrations, monitor, "
      "logging, http";
  const std::string pg_keys =
      "host, port, dbname, user, password, password_file, local_host, local_port, advertise_host, "
      "advertise_port, external, "
      "connect_timeout, statement_timeout, lock_timeout, sslmode";
  const struct {
    std::string toml;
    std::string error;
  } cases[] = {
      {"[node]\nid = \"a\"\n\n[postgress]\nhost = \"db\"\n",
       "node.toml, line 4: unknown section 'postgress' (did you mean 'postgres'?); known "
       "sections: " +
           sections},
      {"[colour]\nhue = 1\n",
       "node.toml, line 1: unknown section 'colour'; known sections: " + sections},
      {"[postgres]\nhost = \"db\"\nhots = \"x\"\n",
       "node.toml, line 3: unknown key 'hots' in [postgres] (did you mean 'host'?); known keys: " +
           pg_keys},
      {"[[services]]\nname = \"a\"\nunit = \"u\"\ntimout = 2\n",
       "node.toml, line 4: unknown key 'timout' in [services[0]] (did you mean 'timeout'?); "
       "known keys: name, unit, process, tcp, timeout"},
      {"[logging]\nlevel = \"loud\"\n",
       "node.toml, line 2: logging.level must be one of error, warning, info, debug, not 'loud'"},
      {"[postgres]\nport = 0\n", "node.toml, line 2: postgres.port must be from 1 to 65535, not 0"},
      {"[node]\nid = 5\n", "node.toml, line 2: node.id must be a string, not an integer"},
      {"[logging]\nfile = \"/no/such/folder/ha.log\"\n",
       "node.toml, line 2: logging.file '/no/such/folder/ha.log': the folder /no/such/folder does "
       "not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.toml), c.error) << c.toml;
}

// A password file must be a regular file that holds a password; one that
// every user may read loads, with a warning.
TEST_F(ConfigTest, APasswordFileMustBeAReadableNonEmptyRegularFile) {
  const std::string empty = dir_.path() + "/empty.password";
  write_file(empty, "");
  // Only the first line is read as the password, so a blank first line makes the file count as
  // empty even though text follows.
  const std::string blank_line = dir_.path() + "/blank.password";
  write_file(blank_line, "\nsecret-on-line-2\n");
  const std::string folder = dir_.path() + "/folder.password";
  std::filesystem::create_directory(folder);
  const std::string absent = dir_.path() + "/absent.password";
  const struct {
    std::string file, error;
  } cases[] = {
      {empty, "node.toml: postgres.password_file '" + empty +
                  "' is empty: its first line must hold the password"},
      {blank_line, "node.toml: postgres.password_file '" + blank_line +
                       "' is empty: its first line must hold the password"},
      {folder, "node.toml: postgres.password_file '" + folder + "' is not a regular file"},
      {absent, "node.toml: postgres.password_file '" + absent +
                   "' cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The message names no line, unlike those about the text itself, because the fault lies in the
    // file that the key points to.
    EXPECT_EQ(load_error(fmt::format("[postgres]\npassword_file = \"{}\"\n", c.file)), c.error);
  }

  const std::string secret = dir_.path() + "/pg.password";
  write_file(secret, "pw-1\n");
  // Without an option, permissions() replaces the whole mode, leaving read access for the owner
  // alone whatever the umask gave the new file.
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
  const auto private_file =
      NodeConfig::parse(fmt::format("[postgres]\npassword_file = \"{}\"\n", secret), "node.toml");
  EXPECT_EQ(private_file->sections()["postgres"]["password"], "pw-1");
  EXPECT_TRUE(private_file->warnings().empty());
  // perm_options::add keeps the owner's bit; replacing the mode would take away the owner's own
  // access to the file.
  std::filesystem::permissions(secret, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // The file is parsed again because the mode is looked at during the parse; private_file keeps
  // its empty list of warnings.
  const auto shared_file =
      NodeConfig::parse(fmt::format("[postgres]\npassword_file = \"{}\"\n", secret), "node.toml");
  EXPECT_EQ(shared_file->warnings(),
            std::vector<std::string>{"node.toml: postgres.password_file '" + secret +
                                     "' is readable by every user of the host; chmod o-r it"});
}

TEST_F(ConfigTest, AnInvalidFileOnDiskIsNamedByItsPath) {
  const std::string path = dir_.path() + "/node.toml";
  // The header on the third line is never closed, so this is a syntax error and not a failed check
  // of a key; load() must still put the real path in the message.
  write_file(path, "[node]\nid = \"a\"\n[postgres\n");
  try {
    NodeConfig::load(path, true);
    FAIL() << "invalid TOML loaded";
  } catch (const ValueError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("line 3"), std::string::npos) << text;
  }
}

TEST_F(ConfigTest, PasswordsComeFromTheFileOrInlineAndNeverReachAnError) {
  const std::string secret_file = dir_.path() + "/mq.password";
  // The line ends in CR LF, and both characters must go: a carriage return left on the password
  // would make a login fail.
  write_file(secret_file, "mq-Secret-9\r\n");
  const auto config = NodeConfig::parse(
      fmt::format("[rabbitmq]\nuser = \"u\"\npassword_file = \"{}\"\n", secret_file), "node.toml");
  EXPECT_EQ(config->sections()["rabbitmq"]["password"], "mq-Secret-9");

  const std::string missing = dir_.path() + "/absent.password";
  const std::string error =
      load_error(fmt::format("[postgres]\npassword_file = \"{}\"\n", missing));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_NE(error.find("postgres.password_file"), std::string::npos) << error;

  // The two keys exclude each other. The test creates no file "b", yet the message is about the
  // conflict and not about an unreadable file.
  EXPECT_NE(load_error("[postgres]\npassword = \"a\"\npassword_file = \"b\"\n").find("both"),
            std::string::npos);

  // Four ways to fail near a password: a wrong type in another key, a syntax error on a later
  // line, junk after the value, and a bad escape inside it. In the last two the faulty line holds
  // the password itself, so a message that quoted its source line would reveal it.
  const std::string inline_secret = "Inline-Secret-42";
  for (const std::string& toml :
       {fmt::format("[postgres]\npassword = \"{}\"\nport = \"x\"\n", inline_secret),
        fmt::format("[postgres]\npassword = \"{}\"\nport = 5432\n!bad\n", inline_secret),
        fmt::format("[postgres]\npassword = \"{}\" junk\n", inline_secret),
        fmt::format("[postgres]\npassword = \"{}\\q\"\n", inline_secret)}) {
    const std::string text = load_error(toml);
    // Needed before the next check, which an empty text, meaning that the file loaded, would pass
    // without proving anything.
    ASSERT_FALSE(text.empty()) << toml;
    EXPECT_EQ(text.find(inline_secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace store_test
