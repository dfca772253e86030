// The store on both backends: one table of behaviours, run on a SQLite file
// in a fresh folder and on a fresh PostgreSQL database of the test server.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/components/store_fixture.h"
#include "utilities/ha/conf/conf.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/facts/node_facts.h"
#include "utilities/ha/platform/lazy_database.h"
#include "utilities/ha/state/state_folder.h"
#include "utilities/ha/store/backends.h"

namespace store_test {
namespace {

using store::Backend;
using utilities::config::NodeConfig;
using utilities::ha::DataError;
using utilities::ha::dumps;
using utilities::ha::HaError;
using utilities::ha::IntegrityError;
using utilities::ha::KeyError;
using utilities::ha::OperationalError;
using utilities::ha::ProgrammingError;
using utilities::ha::contracts::UnreadableRecordError;

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      const auto server = pg_server();
      if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
      pg_ = std::make_unique<FreshPgDatabase>(*server);
    }
  }

  std::shared_ptr<const NodeConfig> config(const std::string& id, const std::string& name,
                                           const std::string& extra_pg = "") const {
    return NodeConfig::parse(node_toml(id, name, dir_.path(), pg_ ? &pg_->server() : nullptr,
                                       pg_ ? pg_->name() : "", extra_pg),
                             "node " + id);
  }
  NodeStack stack(const std::string& id, const std::string& name) const {
    return open_stack(config(id, name));
  }
  // Nodes a (the primary), b and c, registered in this order.
  std::vector<NodeStack> three_nodes() const {
    std::vector<NodeStack> nodes;
    for (const char* id : {"a", "b", "c"}) nodes.push_back(stack(id, std::string("node-") + id));
    nodes[0].cluster->init();
    nodes[1].cluster->join();
    nodes[2].cluster->join();
    return nodes;
  }

  ScopedEnv no_state_dir_{"HA_HEALTH_STATE_DIR", std::nullopt};
  TempDir dir_;
  std::unique_ptr<FreshPgDatabase> pg_;
};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

// --- Schema -----------------------------------------------------------------

// The versions after 2 that this program's steps add (each one listed in
// ha_schema_changes), and the one before SCHEMA_VERSION.
constexpr int kListedVersions = store::SCHEMA_VERSION - 2;
constexpr int kVersionBefore = store::SCHEMA_VERSION - 1;

TEST_P(StoreTest, SchemaIsCreatedOnceAndVersioned) {
  const store::SchemaVersion current{store::SCHEMA_LEVEL, store::SCHEMA_VERSION};
  {
    NodeStack a = stack("a", "node-a");
    EXPECT_EQ(a.db->backend(), GetParam());
    EXPECT_EQ(a.db->schema_version(), current);
    a.tunable->set("kept", "1", true);
  }
  // Opening again migrates nothing and keeps the data.
  NodeStack again = stack("a", "node-a");
  EXPECT_EQ(again.db->schema_version(), current);
  // One row per level, one per later version (from 3 to this one, each
  // once: versions are numbered as the changes land, with gaps while some
  // are on their way).
  EXPECT_EQ(again.db->execute("SELECT COUNT(*) FROM ha_schema_version").rows.at(0).at(0),
            std::to_string(store::SCHEMA_LEVEL));
  EXPECT_EQ(again.db->execute("SELECT COUNT(*) FROM ha_schema_changes").rows.at(0).at(0),
            std::to_string(kListedVersions));
  EXPECT_EQ(again.db->execute("SELECT MAX(version) FROM ha_schema_changes").rows.at(0).at(0),
            std::to_string(store::SCHEMA_VERSION));
  EXPECT_EQ(again.tunable->get("kept"), 1);
  if (GetParam() == Backend::sqlite) {
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/ha-health.db"));
    EXPECT_EQ(again.db->execute("PRAGMA journal_mode").rows.at(0).at(0), "wal");
  }
}

TEST_P(StoreTest, SchemaNewerThanTheProgramIsRefused) {
  {
    NodeStack a = stack("a", "node-a");
    a.db->execute("INSERT INTO ha_schema_version (version, applied_at) VALUES ($1, $2)",
                  {std::int64_t{store::SCHEMA_LEVEL + 41}, std::string("later")});
  }
  try {
    stack("a", "node-a");
    FAIL() << "a newer schema was accepted";
  } catch (const ProgrammingError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(std::to_string(store::SCHEMA_LEVEL + 41)), std::string::npos) << text;
    EXPECT_NE(text.find("newer"), std::string::npos) << text;
  }
}

// A schema version that no int holds is no version: refused by name, never
// taken as some other number.
TEST_P(StoreTest, ASchemaVersionBeyondAnyIntIsRefusedAsNoWholeNumber) {
  // PostgreSQL's integer column cannot hold one; SQLite's takes any.
  if (GetParam() == Backend::postgres) GTEST_SKIP() << "an integer column holds no such version";
  {
    NodeStack a = stack("a", "node-a");
    a.db->execute("INSERT INTO ha_schema_version (version, applied_at) VALUES ($1, $2)",
                  {std::int64_t{4294967298}, std::string("later")});
  }
  try {
    stack("a", "node-a");
    FAIL() << "a version of 4294967298 was accepted";
  } catch (const DataError& error) {
    EXPECT_NE(std::string(error.what()).find("'4294967298', not a whole number"), std::string::npos)
        << error.what();
  }
}

TEST(StoreColumnTest, AWholeNumberIsTheWholeTextAndNothingElse) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"1766748600", 1766748600},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {" 7", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::whole_number(c.text), c.value) << c.text.value_or("NULL");
  }
}

// The statements a store runs, recorded on their way to the real one.
class RecordingDatabase : public store::Database {
 public:
  explicit RecordingDatabase(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}
  Backend backend() const override { return db_->backend(); }
  std::string describe() const override { return db_->describe(); }
  void transaction(const std::function<void()>& work) override { db_->transaction(work); }
  int connections_opened() const override { return db_->connections_opened(); }
  std::vector<std::string> statements;

 protected:
  void switch_to_localhost() override { db_->point_to_localhost(); }
  store::Result run(const std::string& sql, const store::Params& params) override {
    statements.push_back(sql);
    return db_->execute(sql, params);
  }

 private:
  std::shared_ptr<store::Database> db_;
};

// What a program checks of the store's schema, by what it knows: this
// program ({level 2, version 3}), a program of version 2 before the levels
// (which reads the highest level as its version and refuses one above 2:
// the check at {2, 2} is that program's), and a later one that added a
// version at the same level. A current schema is checked with one read.
TEST_P(StoreTest, TheSchemaCheckAcceptsNewerVersionsOfItsLevelOnly) {
  const int level = store::SCHEMA_LEVEL;
  const int version = store::SCHEMA_VERSION;
  const store::SchemaVersion before_levels{2, 2};
  const store::SchemaVersion later{level, version + 1};
  const auto needed = [](int v) { return fmt::format("(version {} is needed)", v); };
  const std::string newer_level =
      fmt::format("has schema level {} (version {}), newer than level {} that this program knows",
                  level + 1, version + 1, level);
  const struct {
    const char* name;
    std::vector<std::string> change;  // what is done to a current schema first
    std::size_t statements;           // of this program's check
    std::string refusal;              // "" when this program accepts it
    bool before_levels_accepts;       // the check at {2, 2}
    bool later_accepts;               // the check at {level, version + 1}
  } cases[] = {
      {"current", {}, 1, "", true, false},
      {"a newer version of the level",
       {fmt::format("INSERT INTO ha_schema_changes (version, level, applied_at) VALUES ({}, {}, "
                    "'later')",
                    version + 1, level)},
       1,
       "",
       true,
       true},
      {"a newer level",
       {fmt::format("INSERT INTO ha_schema_changes (version, level, applied_at) VALUES ({}, {}, "
                    "'later')",
                    version + 1, level + 1),
        fmt::format("INSERT INTO ha_schema_version (version, applied_at) VALUES ({}, 'later')",
                    level + 1)},
       1,
       newer_level,
       false,
       false},
      {"the older version of the level",
       {fmt::format("DELETE FROM ha_schema_changes WHERE version = {}", version)},
       1,
       fmt::format("has schema version {} (level {}) ", kVersionBefore, level) + needed(version),
       true,
       false},
      {"a store of the program before the levels",
       {"DROP TABLE ha_schema_changes"},
       2,
       "has schema version 2 " + needed(version),
       true,
       false},
      {"an older level",
       {"DROP TABLE ha_schema_changes",
        fmt::format("DELETE FROM ha_schema_version WHERE version = {}", level)},
       2,
       fmt::format("has schema version {} ", level - 1) + needed(version),
       false,
       false},
      {"empty",
       {"DELETE FROM ha_schema_version"},
       1,
       "has no schema yet " + needed(version),
       false,
       false},
      // Last: the table is gone for good.
      {"none",
       {"DROP TABLE ha_schema_changes", "DROP TABLE ha_schema_version"},
       3,
       "has no schema yet " + needed(version),
       false,
       false},
  };
  for (const auto& c : cases) {
    // A current schema of its own for each case.
    TempDir dir;
    std::unique_ptr<FreshPgDatabase> pg =
        pg_ ? std::make_unique<FreshPgDatabase>(pg_->server()) : nullptr;
    NodeStack a = open_stack(NodeConfig::parse(
        node_toml("a", "node-a", dir.path(), pg ? &pg->server() : nullptr, pg ? pg->name() : ""),
        "node a"));
    for (const std::string& sql : c.change) a.db->execute(sql);
    RecordingDatabase recording(a.db);
    try {
      store::check_schema(recording);
      EXPECT_EQ(c.refusal, "") << c.name << ": accepted";
    } catch (const ProgrammingError& error) {
      EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos)
          << c.name << ": " << error.what();
      EXPECT_NE(c.refusal, "") << c.name << ": " << error.what();
    }
    EXPECT_EQ(recording.statements.size(), c.statements) << c.name;
    const auto accepts = [&a](store::SchemaVersion known) {
      try {
        store::check_schema(*a.db, known);
        return true;
      } catch (const ProgrammingError&) {
        return false;
      }
    };
    EXPECT_EQ(accepts(before_levels), c.before_levels_accepts) << c.name;
    EXPECT_EQ(accepts(later), c.later_accepts) << c.name;
  }
}

// A store that this program created or migrated stays open to the program
// of version 2, which only reads the highest row of ha_schema_version and
// writes with its own statements: they still give every row a revision,
// which this program's next refresh finds (cluster_state_test.cpp).
TEST_P(StoreTest, AProgramOfVersionTwoWorksBesideTheNewSchema) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  EXPECT_EQ(a.db->execute("SELECT MAX(version) FROM ha_schema_version").rows.at(0).at(0), "2");
  EXPECT_NO_THROW(store::check_schema(*a.db, store::SchemaVersion{2, 2}));
  const auto revision = [&a](const char* table, const char* node_id) {
    return a.db
        ->execute(fmt::format("SELECT revision FROM {} WHERE node_id = $1", table), {node_id})
        .rows.at(0)
        .at(0);
  };
  // Its statements, as it runs them.
  const std::string clock = store::store_clock_sql(GetParam());
  const std::string store_record =
      "INSERT INTO ha_node_health (node_id, record, updated_at, written_at) VALUES ($1, $2, $3, " +
      clock +
      ") ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
      "excluded.updated_at, written_at = excluded.written_at";
  a.db->execute(store_record, {std::string("a"), std::string(R"({"v": 1})"), std::string("now")});
  const auto first = revision("ha_node_health", "a");
  ASSERT_TRUE(first.has_value());
  a.db->execute(store_record, {std::string("a"), std::string(R"({"v": 2})"), std::string("now")});
  const auto second = revision("ha_node_health", "a");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  a.db->execute(
      "INSERT INTO ha_cluster_nodes (node_id, position, node_name, role)"
      " SELECT $1, COALESCE(MAX(position), 0) + 1, $2, $3 FROM ha_cluster_nodes",
      {std::string("b"), std::string("node-b"), std::string("secondary")});
  const auto joined = revision("ha_cluster_nodes", "b");
  ASSERT_TRUE(joined.has_value());
  a.db->execute("UPDATE ha_cluster_nodes SET status = $2 WHERE node_id = $1",
                {std::string("b"), std::string("passive")});
  EXPECT_NE(revision("ha_cluster_nodes", "b"), joined);
  EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"v": 2, "node_id": "a"})");
  EXPECT_TRUE(a.node->is_passive("b"));
}

// --- The cluster-health table -------------------------------------------------

TEST_P(StoreTest, StoringReplacesTheWholeRecord) {
  NodeStack a = stack("a", "node-a");
  a.health->update_node_health(
      Document::parse(R"({"cpu": {"usage_pct": 10}, "disk": [1, 2], "status": "green"})"));
  a.health->update_node_health(Document::parse(R"({"memory": {"ram": {}}, "status": "red"})"));
  EXPECT_EQ(dumps(a.health->get_node_health("a")),
            R"({"memory": {"ram": {}}, "status": "red", "node_id": "a"})");
  EXPECT_EQ(a.db->execute("SELECT COUNT(*) FROM ha_node_health").rows.at(0).at(0), "1");
}

TEST_P(StoreTest, RecordKeepsKeyOrderAndNonAsciiText) {
  NodeStack a = stack("a", "node-a");
  Document record = Document::object();
  record["zeta"] = 1;
  record["alpha"] = Document::parse(R"({"y": 1, "b": 2, "m": [3, {"z": 0, "a": 1}]})");
  record["name"] = "Zürich – 東京 😀";
  record["status"] = "green";
  a.health->update_node_health(record);
  Document expected = record;
  expected["node_id"] = "a";
  const Document back = a.health->get_node_health("a");
  EXPECT_EQ(dumps(back), dumps(expected));
  EXPECT_EQ(back["name"].get<std::string>(), "Zürich – 東京 😀");
}

TEST_P(StoreTest, ReadBackCarriesTheStoredNodeIdAndAbsentRecordsAreNull) {
  NodeStack a = stack("a", "node-a");
  EXPECT_TRUE(a.health->get_node_health("a").is_null());
  // A record that names another node keeps its place for the key, with the
  // id it is stored under.
  a.health->update_node_health(Document::parse(R"({"node_id": "stale", "timestamp": 5})"));
  EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"node_id": "a", "timestamp": 5})");
  EXPECT_THROW(a.health->update_node_health(Document::array()), utilities::ha::TypeError);
  EXPECT_TRUE(a.health->delete_node_health("a"));
  EXPECT_FALSE(a.health->delete_node_health("a"));
}

TEST_P(StoreTest, SecondaryRecordsComeInRegistryOrderWithoutThePrimary) {
  NodeStack a = stack("a", "node-a");
  NodeStack c = stack("c", "node-c");
  NodeStack b = stack("b", "node-b");
  a.cluster->init();
  c.cluster->join();  // joins before b: registry order is a, c, b
  b.cluster->join();
  NodeStack unlisted = stack("z", "node-z");
  for (NodeStack* s : {&b, &unlisted, &a, &c}) {
    s->health->update_node_health(Document{{"by", s->config->node_id()}});
  }
  EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("a")),
            R"([{"by": "c", "node_id": "c"}, {"by": "b", "node_id": "b"}])");
  // A node without a record is left out.
  b.health->delete_node_health("b");
  EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("a")), R"([{"by": "c", "node_id": "c"}])");
}

// Every writer stores records whose every entry holds the writer's number; a
// reader that ever sees two numbers (or another set of keys) in one record
// saw a mix. A record read back has the writer, 40 entries, the round and
// node_id.
Document writer_record(int writer, int round) {
  Document record = Document::object();
  record["writer"] = writer;
  for (int k = 0; k < 40; ++k) record[fmt::format("k{:02d}", (k * 7 + writer) % 40)] = writer;
  record["round"] = round;
  return record;
}

std::string mixed(const Document& record) {
  if (record.is_null()) return {};
  const Document writer = record["writer"];
  for (const auto& [key, value] : record.items()) {
    if (key != "round" && key != "node_id" && value != writer) return utilities::ha::dumps(record);
  }
  return record.size() == 43 ? std::string() : utilities::ha::dumps(record);
}

TEST_P(StoreTest, ConcurrentWritersNeverProduceAMixedRecord) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> mixes{0};
  std::string first_mix;
  std::mutex first_mix_mutex;

  // A writer in another process, on a connection of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);  // bounds the child if the store hangs
    int status = 0;
    try {
      NodeStack own = open_stack(config("a", "node-a"));
      for (int round = 0; round < kRounds; ++round)
        own.health->update_node_health(writer_record(99, round));
    } catch (...) {
      status = 1;
    }
    _exit(status);  // no destructor of the parent's objects runs here
  }

  // Opened after the fork, so that the child inherits no open connection;
  // the writers race the child in creating the schema as well.
  NodeStack reader = stack("a", "node-a");
  std::thread watcher([&] {
    while (!done) {
      const std::string bad = mixed(reader.health->get_node_health("a"));
      if (!bad.empty()) {
        ++mixes;
        std::lock_guard lock(first_mix_mutex);
        if (first_mix.empty()) first_mix = bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      NodeStack own = open_stack(config("a", "node-a"));
      for (int round = 0; round < kRounds; ++round)
        own.health->update_node_health(writer_record(w, round));
    });
  }
  for (auto& writer : writers) writer.join();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  done = true;
  watcher.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the writer process failed: " << status;
  EXPECT_EQ(mixes, 0) << first_mix;
  const Document last = reader.health->get_node_health("a");
  EXPECT_EQ(mixed(last), "");
  EXPECT_EQ(last["round"], kRounds - 1);
}

TEST_P(StoreTest, OneDatabaseServesManyThreadsOnOneConnection) {
  NodeStack a = stack("a", "node-a");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 25; ++i) {
        a.db->transaction([&] {
          a.tunable->set_value(fmt::format("t{}", t), i);
          a.health->update_node_health(std::to_string(t), writer_record(t, i));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Document settings = a.tunable->get_ha_settings();
  ASSERT_EQ(settings.size(), 6u);
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(settings[fmt::format("t{}", t)], 24);
    EXPECT_EQ(mixed(a.health->get_node_health(std::to_string(t))), "");
  }
  EXPECT_EQ(a.db->connections_opened(), 1);
}

TEST_P(StoreTest, AFailedTransactionLeavesNothingBehind) {
  NodeStack a = stack("a", "node-a");
  EXPECT_THROW(a.db->transaction([&] {
    a.tunable->set("inside", "1", true);
    throw HaError("stop here");
  }),
               HaError);
  EXPECT_THROW(a.tunable->get("inside"), KeyError);
  // The connection stays usable.
  a.tunable->set("after", "2", true);
  EXPECT_EQ(a.tunable->get("after"), 2);
}

// --- Errors ---------------------------------------------------------------------

TEST_P(StoreTest, DatabaseFailuresHaveTheirCategory) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  a.health->update_node_health(Document{{"timestamp", 1}});
  a.db->execute("UPDATE ha_node_health SET record = $1", {std::string("[1, 2]")});

  EXPECT_THROW(a.db->execute("SELECT * FROM no_such_table"), ProgrammingError);
  EXPECT_THROW(a.db->execute("INSERT INTO ha_cluster_nodes (node_id, position, node_name, role)"
                             " VALUES ($1, $2, $3, $4)",
                             {std::string("b"), std::int64_t{7}, std::string("node-b"),
                              std::string("primary")}),
               IntegrityError);
  // What the database holds is unusable, but the database answered: no
  // database category.
  try {
    a.health->get_node_health("a");
    FAIL() << "a stored record that is no map was returned";
  } catch (const UnreadableRecordError& error) {
    EXPECT_NE(std::string(error.what()).find("'a'"), std::string::npos) << error.what();
    EXPECT_EQ(dynamic_cast<const utilities::ha::DBAPIError*>(&error), nullptr);
  }
}

TEST_P(StoreTest, StoredValuesThatAreNoRecordReadAsNoneOrUnreadableNamingTheNode) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  NodeStack b = stack("b", "node-b");
  b.cluster->join();
  NodeStack c = stack("c", "node-c");
  c.cluster->join();
  c.health->update_node_health(Document{{"timestamp", 3}});
  struct Case {
    std::string stored;  // node b's stored text
    bool postgres_accepts;
    std::string why;  // empty: no record
  };
  const std::vector<Case> cases = {
      {"null", true, ""},
      {"{}", true, ""},
      {"[1, 2]", true, "it holds a JSON array, not a map: [1, 2]"},
      {"\"down\"", true, "it holds a JSON string, not a map: down"},
      {"7", true, "it holds a JSON number, not a map: 7"},
      {"{\"timestamp\": ", false, "not valid JSON"},
  };
  for (const auto& k : cases) {
    if (GetParam() == Backend::postgres && !k.postgres_accepts) continue;
    b.health->update_node_health(Document{{"timestamp", 2}});
    a.db->execute("UPDATE ha_node_health SET record = $1 WHERE node_id = 'b'", {k.stored});
    if (k.why.empty()) {
      EXPECT_TRUE(a.health->get_node_health("b").is_null()) << k.stored;
      EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("a")),
                R"([{"timestamp": 3, "node_id": "c"}])")
          << k.stored;
      continue;
    }
    for (const bool list : {false, true}) {
      try {
        list ? a.health->get_secondary_nodes_health("a") : a.health->get_node_health("b");
        ADD_FAILURE() << k.stored << ": read without an error";
      } catch (const UnreadableRecordError& error) {
        EXPECT_NE(std::string(error.what()).find("node 'b' is unreadable: " + k.why),
                  std::string::npos)
            << error.what();
        EXPECT_EQ(error.unreadable().at("b").get<std::string>().substr(0, k.why.size()), k.why);
        // The rest of the read is still at hand.
        EXPECT_EQ(dumps(error.readable()), list ? R"([{"timestamp": 3, "node_id": "c"}])" : "null")
            << k.stored;
      }
    }
  }
}

TEST_P(StoreTest, TheStoreKeepsItsOwnWriteTimeBesideTheRecord) {
  NodeStack a = stack("a", "node-a");
  EXPECT_EQ(a.health->get_node_health_write_time("a"), std::nullopt);
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  a.health->update_node_health(Document{{"timestamp", 5}});
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  const auto written = a.health->get_node_health_write_time("a");
  ASSERT_TRUE(written.has_value());
  // The test server runs on this host: its clock is this clock.
  EXPECT_GE(written->written_at, before - 1);
  EXPECT_LE(written->written_at, after + 1);
  EXPECT_GE(written->store_now, written->written_at);
  EXPECT_LE(written->store_now, after + 2);
  // Never inside the record.
  EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"timestamp": 5, "node_id": "a"})");
}

// Back to the schema of version 2, as the program of that version leaves a
// store: no revisions, no list of later versions.
void back_to_version_2(store::Database& db) {
  for (const char* table : {"ha_cluster_nodes", "ha_node_health"}) {
    if (db.backend() == Backend::sqlite) {
      for (const char* event : {"insert", "update", "delete"})
        db.execute(fmt::format("DROP TRIGGER {}_revision_on_{}", table, event));
      db.execute(fmt::format("DROP INDEX {}_revision", table));
    } else {
      for (const char* trigger : {"revision", "removal", "removals_pruned"})
        db.execute(fmt::format("DROP TRIGGER {0}_{1} ON {0}", table, trigger));
    }
    db.execute(fmt::format("ALTER TABLE {} DROP COLUMN revision", table));
  }
  if (db.backend() == Backend::sqlite) {
    db.execute("DROP TABLE ha_change_counter");
  } else {
    for (const char* function : {"ha_revision", "ha_removal", "ha_removed_pruned"})
      db.execute(fmt::format("DROP FUNCTION {}()", function));
  }
  db.execute("DROP TABLE ha_removed");
  db.execute("DROP TABLE ha_health_history");
  db.execute("DROP TABLE ha_node_facts");
  db.execute("DROP TABLE ha_schema_changes");
  db.execute("DROP TABLE ha_slot_inactivity");  // version 4
}

TEST_P(StoreTest, ATableOfTheFirstSchemaIsMigratedAndItsRecordsStayReadable) {
  {
    NodeStack a = stack("a", "node-a");
    a.cluster->init();
    a.health->update_node_health(Document{{"timestamp", 5}});
    // Back to the first schema, as a store written by the first release.
    back_to_version_2(*a.db);
    a.db->execute("ALTER TABLE ha_node_health DROP COLUMN written_at");
    a.db->execute("DELETE FROM ha_schema_version WHERE version > 1");
    ASSERT_EQ(a.db->schema_version(), (store::SchemaVersion{1, 1}));
  }
  NodeStack a = stack("a", "node-a");
  EXPECT_EQ(a.db->schema_version(),
            (store::SchemaVersion{store::SCHEMA_LEVEL, store::SCHEMA_VERSION}));
  // The rows that were there have a revision.
  EXPECT_EQ(
      a.db->execute("SELECT COUNT(*) FROM ha_node_health WHERE revision IS NULL").rows.at(0).at(0),
      "0");
  EXPECT_EQ(a.db->execute("SELECT COUNT(*) FROM ha_cluster_nodes WHERE revision IS NULL")
                .rows.at(0)
                .at(0),
            "0");
  EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"timestamp": 5, "node_id": "a"})");
  // Written before write times were kept: none until the node stores again.
  EXPECT_EQ(a.health->get_node_health_write_time("a"), std::nullopt);
  a.health->update_node_health(Document{{"timestamp", 6}});
  EXPECT_TRUE(a.health->get_node_health_write_time("a").has_value());
}

TEST_P(StoreTest, AnUnreachableStoreIsAnOperationalErrorWithoutThePassword) {
  const std::string password = "Sup3r-secret-pw";
  std::shared_ptr<const NodeConfig> broken;
  std::string where;
  if (GetParam() == Backend::postgres) {
    const int port = closed_port();
    broken = NodeConfig::parse(
        fmt::format(
            "[node]\nid = \"a\"\n[postgres]\nhost = \"127.0.0.1\"\nport = {}\ndbname = \"{}\"\n"
            "user = \"ha\"\npassword = \"{}\"\nconnect_timeout = 2\n",
            port, pg_->name(), password),
        "broken");
    where = fmt::format("127.0.0.1:{}/{}", port, pg_->name());
  } else {
    // The state folder is a plain file: the store cannot be made there.
    const std::string file = dir_.path() + "/not-a-folder";
    std::ofstream(file) << "x";
    broken =
        NodeConfig::parse(fmt::format("[node]\nid = \"a\"\nstate_dir = \"{}\"\n", file), "broken");
    where = file;
  }
  try {
    store::open_database(broken);
    FAIL() << "the store opened";
  } catch (const OperationalError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(where), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
  }
}

// --- Registry and node state ------------------------------------------------------

TEST_P(StoreTest, RegistryInitJoinLeave) {
  NodeStack a = stack("a", "node-a");
  NodeStack b = stack("b", "node-b");
  EXPECT_EQ(a.cluster->get_cluster_nodes(), Document::array());
  EXPECT_THROW(b.cluster->join(), HaError);  // no primary yet
  EXPECT_THROW(a.node->get_primary_node_id(), HaError);

  a.cluster->init();
  EXPECT_EQ(
      dumps(a.cluster->list()),
      R"([{"nodeId": "a", "nodeName": "node-a", "nodeMetadata": {}, "status": "active", "role": "primary"}])");
  EXPECT_EQ(a.cluster->is_cluster_setup(), false);
  EXPECT_THROW(a.cluster->join(), HaError);  // the primary cannot join as a secondary

  b.cluster->join();
  EXPECT_EQ(a.cluster->is_cluster_setup(), true);
  EXPECT_EQ(a.node->get_primary_node_id(), "a");
  EXPECT_TRUE(a.node->is_primary());
  EXPECT_FALSE(b.node->is_primary());
  EXPECT_EQ(dumps(a.cluster->get_other_cluster_node_ids()), R"(["b"])");
  EXPECT_EQ(
      dumps(b.cluster->get_other_cluster_nodes()),
      R"([{"nodeId": "a", "nodeName": "node-a", "nodeMetadata": {}, "status": "active", "role": "primary"}])");
  EXPECT_EQ(dumps(a.cluster->get_cluster_node("b", false)),
            R"([{"nodeId": "b", "nodeName": "node-b", "status": "active", "role": "secondary"}])");
  EXPECT_EQ(a.cluster->get_cluster_node("nobody", true), Document::array());
  EXPECT_EQ(
      dumps(a.cluster->get_cluster_nodes(nullptr, Document::parse(R"(["secondary"])"), true)),
      R"([{"nodeId": "b", "nodeName": "node-b", "nodeMetadata": {}, "status": "active", "role": "secondary"}])");
  EXPECT_EQ(a.cluster->get_cluster_nodes(Document::parse(R"(["a"])"), nullptr, true).size(), 1u);

  // The primary of a cluster with other nodes stays; a secondary leaves with
  // its record.
  EXPECT_THROW(a.cluster->leave(), HaError);
  b.health->update_node_health(Document{{"timestamp", 1}});
  b.cluster->leave();
  EXPECT_TRUE(a.health->get_node_health("b").is_null());
  EXPECT_EQ(a.cluster->get_other_cluster_node_ids(), Document::array());
  EXPECT_THROW(b.cluster->leave(), HaError);

  // A new cluster is refused while other nodes are listed; nothing changes.
  b.cluster->join();
  b.health->update_node_health(Document{{"timestamp", 2}});
  a.health->update_node_health(Document{{"timestamp", 3}});
  try {
    a.cluster->init();
    FAIL() << "init replaced a registry that lists other nodes";
  } catch (const HaError& error) {
    EXPECT_NE(std::string(error.what()).find("already lists other nodes: node-b (id b)"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(a.cluster->list().size(), 2u);
  EXPECT_FALSE(a.health->get_node_health("b").is_null());
  // Forced, it forgets the old nodes and their records, and says which.
  EXPECT_EQ(dumps(a.cluster->init(true)),
            R"([{"nodeId": "b", "nodeName": "node-b", "status": "active", "role": "secondary"}])");
  EXPECT_EQ(a.cluster->list().size(), 1u);
  EXPECT_TRUE(a.health->get_node_health("b").is_null());
  EXPECT_FALSE(a.health->get_node_health("a").is_null());
}

TEST_P(StoreTest, JoiningAgainKeepsTheNodesPlaceAndTakesItsNewName) {
  std::vector<NodeStack> stacks = three_nodes();
  NodeStack renamed = stack("b", "node-b2");
  renamed.cluster->join();
  const Document nodes = stacks[0].cluster->list();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1]["nodeId"], "b");
  EXPECT_EQ(nodes[1]["nodeName"], "node-b2");
}

TEST_P(StoreTest, BootstrapRegistersTheFirstNodeOnly) {
  NodeStack a = stack("a", "node-a");
  NodeStack b = stack("b", "node-b");
  EXPECT_TRUE(a.cluster->bootstrap_if_empty());
  EXPECT_FALSE(a.cluster->bootstrap_if_empty());
  EXPECT_FALSE(b.cluster->bootstrap_if_empty());
  EXPECT_EQ(
      dumps(b.cluster->list()),
      R"([{"nodeId": "a", "nodeName": "node-a", "nodeMetadata": {}, "status": "active", "role": "primary"}])");
}

TEST_P(StoreTest, SetPrimaryMovesTheRoleInOneStep) {
  NodeStack a = stack("a", "node-a");
  NodeStack b = stack("b", "node-b");
  a.cluster->init();
  b.cluster->join();
  a.node->set_primary("b");
  EXPECT_EQ(a.node->get_primary_node_id(), "b");
  EXPECT_FALSE(a.node->is_primary("a"));
  EXPECT_TRUE(a.node->is_primary("b"));
  EXPECT_EQ(a.cluster->list()[0]["role"], "secondary");
  a.node->set_primary("b");  // already the primary: nothing changes
  EXPECT_EQ(a.db->execute("SELECT COUNT(*) FROM ha_cluster_nodes WHERE role = 'primary'")
                .rows.at(0)
                .at(0),
            "1");
  EXPECT_THROW(a.node->set_primary("nobody"), HaError);
  EXPECT_EQ(a.node->get_primary_node_id(), "b");
}

// After a promotion that the registry follows, the old primary's last facts
// ("writable", younger than the heartbeat limit) and a standby's facts of
// the old timeline were stated under the old primary: naming the new one
// retires them (role unknown until each node observes again) in the same
// step, and keeps the new primary's and every node's address.
TEST_P(StoreTest, NamingANewPrimaryRetiresTheRolesTheOtherDatabasesStatedBefore) {
  std::vector<NodeStack> nodes = three_nodes();
  utilities::ha::facts::NodeFacts table(nodes[0].config, nodes[0].db);
  const auto stated = [&](const std::string& id, bool in_recovery, std::int64_t timeline) {
    utilities::ha::contracts::NodeFacts facts;
    facts.node_id = id;
    facts.advertise_host = "10.0.0." + id;
    facts.advertise_port = 5432;
    facts.in_recovery = in_recovery;
    facts.timeline = timeline;
    table.store_node_facts(facts);
  };
  stated("a", false, 1);
  stated("b", false, 2);  // promoted
  stated("c", true, 1);

  nodes[0].node->set_primary("a");  // already the primary: nothing is retired
  auto facts = table.get_node_facts();
  EXPECT_EQ(facts.at("a").in_recovery, std::optional<bool>(false));
  EXPECT_EQ(facts.at("c").timeline, std::optional<std::int64_t>(1));

  nodes[1].node->set_primary("b");
  facts = table.get_node_facts();
  EXPECT_EQ(facts.at("b").in_recovery, std::optional<bool>(false));
  EXPECT_EQ(facts.at("b").timeline, std::optional<std::int64_t>(2));
  for (const char* id : {"a", "c"}) {
    EXPECT_EQ(facts.at(id).in_recovery, std::nullopt) << id;
    EXPECT_EQ(facts.at(id).timeline, std::nullopt) << id;
    EXPECT_EQ(facts.at(id).advertise_host, std::string("10.0.0.") + id) << id;
    EXPECT_EQ(facts.at(id).advertise_port, 5432) << id;
  }
  // What each node observes next counts again.
  stated("c", true, 2);
  EXPECT_EQ(table.get_node_facts().at("c").timeline, std::optional<std::int64_t>(2));
  // A name that is not registered changes nothing, facts included.
  EXPECT_THROW(nodes[0].node->set_primary("nobody"), HaError);
  EXPECT_EQ(table.get_node_facts().at("b").in_recovery, std::optional<bool>(false));
}

TEST_P(StoreTest, PassiveAndFireDrillFlagsArePerNode) {
  NodeStack a = stack("a", "node-a");
  NodeStack b = stack("b", "node-b");
  a.cluster->init();
  b.cluster->join();
  a.node->set_passive("b", true);
  a.node->set_firedrill("b", true);
  EXPECT_TRUE(b.node->is_passive());
  EXPECT_FALSE(a.node->is_passive());
  EXPECT_TRUE(a.node->is_firedrill("b"));
  EXPECT_FALSE(a.node->is_firedrill("a"));
  EXPECT_EQ(a.cluster->get_cluster_node("b", true)[0]["status"], "passive");
  a.node->set_passive("b", false);
  a.node->set_firedrill("b", false);
  EXPECT_FALSE(a.node->is_passive("b"));
  EXPECT_FALSE(a.node->is_firedrill("b"));
  EXPECT_FALSE(a.node->is_passive("nobody"));
  EXPECT_THROW(a.node->set_passive("nobody", true), HaError);
  EXPECT_THROW(a.node->set_firedrill("nobody", true), HaError);
}

TEST_P(StoreTest, MetadataGivesTheMode) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  EXPECT_EQ(a.node->get_env_mode(a.cluster->list()[0]), "operational");
  a.cluster->set_node_metadata("a", Document{{"mode", "maintenance"}, {"note", "ü"}});
  const Document record = a.cluster->list()[0];
  EXPECT_EQ(dumps(record["nodeMetadata"]), R"({"mode": "maintenance", "note": "\u00fc"})");
  EXPECT_EQ(a.node->get_env_mode(record), "maintenance");
  EXPECT_THROW(a.cluster->set_node_metadata("nobody", Document::object()), HaError);
  EXPECT_THROW(a.cluster->set_node_metadata("a", "text"), utilities::ha::TypeError);
}

TEST(NodeModeTest, ModeFromTheClusterNodeRecord) {
  TempDir dir;
  ScopedEnv no_state_dir("HA_HEALTH_STATE_DIR", std::nullopt);
  auto config = NodeConfig::parse(node_toml("a", "node-a", dir.path(), nullptr, ""), "mode");
  utilities::ha::node::Node node(config, store::open_database(config));
  const struct {
    const char* record;
    const char* mode;
  } cases[] = {
      {R"({"nodeId": "a"})", "operational"},
      {R"({"nodeId": "a", "nodeMetadata": {}})", "operational"},
      {R"({"nodeId": "a", "nodeMetadata": {"mode": ""}})", "operational"},
      {R"({"nodeId": "a", "nodeMetadata": {"mode": null}})", "operational"},
      {R"({"nodeId": "a", "nodeMetadata": {"other": 1}})", "operational"},
      {R"({"nodeId": "a", "nodeMetadata": {"mode": "firedrill"}})", "firedrill"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node.get_env_mode(Document::parse(c.record)), c.mode) << c.record;
}

// --- Settings -------------------------------------------------------------------------

TEST_P(StoreTest, SettingsTextThatIsJsonIsStoredAsItsValue) {
  NodeStack a = stack("a", "node-a");
  const struct {
    const char* text;
    Document value;
  } cases[] = {
      {"5", 5},
      {"2.5", 2.5},
      {"true", true},
      {"null", nullptr},
      {"ops@example.com", "ops@example.com"},
      {"\"5\"", "5"},
      {"[\"a@x\", \"b@x\"]", Document::parse(R"(["a@x", "b@x"])")},
      {"{\"z\": 1, \"a\": 2}", Document::parse(R"({"z": 1, "a": 2})")},
      {"", ""},
      {"Grüße", "Grüße"},
  };
  for (const auto& c : cases) {
    a.tunable->set("key", c.text, true);
    EXPECT_EQ(dumps(a.tunable->get("key")), dumps(c.value)) << c.text;
  }
  try {
    a.tunable->get("absent_key");
    FAIL() << "an absent setting was returned";
  } catch (const KeyError& error) {
    EXPECT_EQ(error.key(), "absent_key");
  }
  EXPECT_THROW(a.tunable->set("", "1"), utilities::ha::ValueError);
}

TEST_P(StoreTest, SettingsAreReadAfreshOnEveryCall) {
  NodeStack a = stack("a", "node-a");
  NodeStack other = stack("b", "node-b");  // another connection to the same store
  EXPECT_EQ(a.tunable->get_ha_settings(), Document::object());
  other.tunable->set(utilities::ha::consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "7");
  other.tunable->set(utilities::ha::consts::CONFIGPROPS_KEY_EMAIL, "ops@example.com");
  EXPECT_EQ(dumps(a.tunable->get_ha_settings()),
            R"({"heartbeat_interval": 7, "notification_email": "ops@example.com"})");
  EXPECT_TRUE(other.tunable->unset(utilities::ha::consts::CONFIGPROPS_KEY_EMAIL));
  EXPECT_FALSE(other.tunable->unset(utilities::ha::consts::CONFIGPROPS_KEY_EMAIL));
  EXPECT_EQ(dumps(a.tunable->list()), R"({"heartbeat_interval": 7})");
}

// --- The cluster state ---------------------------------------------------------------

// `other` is another connection to the same store: what it writes, the
// state scope of `a` does not see until the scope ends; what `a` writes
// through its components, the scope sees at once.
TEST_P(StoreTest, AStateScopeAnswersEachQuestionFromItsFirstRead) {
  const char* const kInterval = utilities::ha::consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL;
  const char* const kCount = utilities::ha::consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT;
  std::vector<NodeStack> nodes = three_nodes();
  NodeStack& a = nodes[0];
  NodeStack& b = nodes[1];
  NodeStack& c = nodes[2];
  NodeStack other = stack("z", "node-z");
  for (NodeStack* s : {&a, &b, &c}) s->health->update_node_health(Document{{"v", 1}});
  other.tunable->set(kInterval, "1");
  EXPECT_FALSE(a.db->cluster_state().open());
  EXPECT_EQ(a.db->cluster_state().registry(), nullptr) << "no scope open";

  const std::shared_ptr<const Document> replicas_before =
      a.stat->get_secondary_nodes_from_replication_table();
  {
    store::StateScope scope(*a.db);
    EXPECT_TRUE(a.db->cluster_state().open());
    EXPECT_EQ(dumps(a.tunable->get_ha_settings()), R"({"heartbeat_interval": 1})");
    EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("a")),
              R"([{"v": 1, "node_id": "b"}, {"v": 1, "node_id": "c"}])");
    EXPECT_EQ(a.cluster->get_cluster_nodes().size(), 3u);
    EXPECT_EQ(a.cluster->get_cluster_node("c", true).at(0).at("nodeMetadata"), Document::object());
    const auto registry = a.db->cluster_state().registry();

    other.tunable->set(kInterval, "2");
    other.health->update_node_health("b", Document{{"v", 2}});
    other.cluster->set_node_metadata("c", Document{{"mode", "maintenance"}});
    EXPECT_EQ(dumps(a.tunable->get_ha_settings()), R"({"heartbeat_interval": 1})") << "read once";
    EXPECT_EQ(a.tunable->get(kInterval), 1);
    EXPECT_EQ(dumps(a.health->get_node_health("b")), R"({"v": 1, "node_id": "b"})");
    EXPECT_EQ(a.cluster->get_cluster_node("c", true).at(0).at("nodeMetadata"), Document::object());
    {
      store::StateScope inner(*a.db);  // joins the open one
      EXPECT_EQ(a.db->cluster_state().registry(), registry);
    }
    EXPECT_EQ(a.db->cluster_state().registry(), registry) << "the inner scope does not end it";
    // Every caller of one scope gets the same replication list.
    EXPECT_EQ(a.stat->get_secondary_nodes_from_replication_table(),
              a.stat->get_secondary_nodes_from_replication_table());

    // This node's own record, stored through the scope's store, completes
    // the records read: the others stay as read.
    a.health->update_node_health(Document{{"v", 3}});
    EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"v": 3, "node_id": "a"})");
    EXPECT_EQ(a.health->get_node_health_write_time("a"), a.health->get_node_health_write_time("a"));
    EXPECT_EQ(dumps(a.health->get_node_health("b")), R"({"v": 1, "node_id": "b"})");
    EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("c")),
              R"([{"v": 3, "node_id": "a"}, {"v": 1, "node_id": "b"}])");
    EXPECT_EQ(a.db->cluster_state().registry(), registry) << "the registry was not written";
    // Any other write through this store reads its part again.
    a.tunable->set(kCount, "1");
    EXPECT_EQ(dumps(a.tunable->get_ha_settings()),
              R"({"heartbeat_interval": 2, "missed_heartbeat_count": 1})");
    a.node->set_passive("b", false);
    EXPECT_EQ(a.cluster->get_cluster_node("c", true).at(0).at("nodeMetadata"),
              (Document{{"mode", "maintenance"}}));
  }
  // Outside a scope every read goes to the database again.
  EXPECT_FALSE(a.db->cluster_state().open());
  other.tunable->set(kInterval, "4");
  EXPECT_EQ(dumps(a.tunable->get_ha_settings()),
            R"({"heartbeat_interval": 4, "missed_heartbeat_count": 1})");
  EXPECT_NE(a.stat->get_secondary_nodes_from_replication_table(),
            a.stat->get_secondary_nodes_from_replication_table());
  EXPECT_NE(a.stat->get_secondary_nodes_from_replication_table(), replicas_before);
  // A new scope reads afresh.
  store::StateScope next(*a.db);
  EXPECT_EQ(dumps(a.health->get_node_health("b")), R"({"v": 2, "node_id": "b"})");
  EXPECT_EQ(dumps(a.health->get_secondary_nodes_health("c")),
            R"([{"v": 3, "node_id": "a"}, {"v": 2, "node_id": "b"}])");
  EXPECT_TRUE(a.health->get_node_health("z").is_null());
}

// A state scope of many records answers as the store does without one, in
// the order the report reads them and out of it, and a record that is not a
// map fails its read alone.
TEST_P(StoreTest, AStateScopeOfManyRecordsAnswersAsTheStoreDoes) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("n{:03}", i);
    ids.push_back(id);
    a.db->execute(
        "INSERT INTO ha_cluster_nodes (node_id, position, node_name, role) VALUES ($1, $2, $3, "
        "'secondary')",
        {id, std::int64_t{i + 10}, "node-" + id});
    a.health->update_node_health(id, Document{{"i", i}, {"name", "node " + id}});
  }
  a.db->execute("UPDATE ha_node_health SET record = '[150]' WHERE node_id = 'n150'");
  const auto read = [&](const std::string& id) {
    try {
      return dumps(a.health->get_node_health(id));
    } catch (const UnreadableRecordError& error) {
      return std::string("unreadable: ") + dumps(error.unreadable());
    }
  };
  std::vector<std::string> plain;
  for (const std::string& id : ids) plain.push_back(read(id));
  EXPECT_EQ(plain[150], R"(unreadable: {"n150": "it holds a JSON array, not a map: [150]"})");
  EXPECT_EQ(plain[7], R"({"i": 7, "name": "node n007", "node_id": "n007"})");
  std::size_t secondaries = 0;
  try {
    a.health->get_secondary_nodes_health("a");
    ADD_FAILURE() << "the record that is not a map was read";
  } catch (const UnreadableRecordError& error) {
    secondaries = error.readable().size();
  }
  EXPECT_EQ(secondaries, 299u);

  store::StateScope scope(*a.db);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(read(ids[i]), plain[i]) << ids[i];
  for (std::size_t i : {299, 3, 150, 151, 0, 0}) EXPECT_EQ(read(ids[i]), plain[i]) << ids[i];
  try {
    a.health->get_secondary_nodes_health("a");
    ADD_FAILURE() << "the record that is not a map was read in the scope";
  } catch (const UnreadableRecordError& error) {
    EXPECT_EQ(error.readable().size(), secondaries);
    EXPECT_EQ(dumps(error.readable().at(200)), plain[201]);
  }
}

// The read whose rows the caller keeps: the same rows as any read; on the
// server they come over one by one, and a statement that fails part way
// gives its error.
TEST_P(StoreTest, AReadKeptByTheCallerGivesTheRowsOfAnyRead) {
  NodeStack a = stack("a", "node-a");
  const std::string rows =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 2500) "
      "SELECT g, 'row ' || g FROM s";
  const auto kept_rows = [&a](const std::string& sql) {
    std::vector<store::Row> kept;
    a.db->execute_kept_by_caller(sql, {}, [&kept](store::Row&& row) { kept.push_back(row); });
    return kept;
  };
  const std::vector<store::Row> kept = kept_rows(rows);
  ASSERT_EQ(kept.size(), 2500u);
  EXPECT_EQ(kept, a.db->execute(rows).rows);
  EXPECT_EQ(kept[2499][1], std::optional<std::string>("row 2500"));
  if (GetParam() != Backend::postgres) return;
  EXPECT_THROW(kept_rows("SELECT 1 / (g - 2000) FROM generate_series(1, 3000) g"), DataError);
  // The connection serves the next statement.
  EXPECT_EQ(kept_rows("SELECT 7").at(0).at(0), std::optional<std::string>("7"));
}

// A row callback that raises: its error passes as it is, wherever in the
// result it raises (the first rows, with most of a result larger than the
// sockets hold still to come, or the last row), and the same store serves
// the next read on the same connection.
TEST_P(StoreTest, ARowCallbackThatRaisesLeavesTheStoreUsable) {
  NodeStack a = stack("a", "node-a");
  a.cluster->init();
  a.health->update_node_health(Document{{"timestamp", 5}});
  const std::string rows =
      "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < 100000) "
      "SELECT g, 'row ' || g || ' of a long read' FROM s";
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  for (const int raise_at : {1, 10, 100000}) {
    const int opened = a.db->connections_opened();
    int seen = 0;
    try {
      a.db->execute_kept_by_caller(rows, {}, [&](store::Row&&) {
        if (++seen == raise_at) throw Refused(fmt::format("refused row {}", raise_at));
      });
      ADD_FAILURE() << "row " << raise_at << ": the error did not pass";
    } catch (const Refused& error) {
      EXPECT_EQ(std::string(error.what()), fmt::format("refused row {}", raise_at));
    }
    EXPECT_EQ(seen, raise_at);
    EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"timestamp": 5, "node_id": "a"})")
        << "after row " << raise_at;
    EXPECT_EQ(a.db->execute("SELECT COUNT(*) FROM ha_cluster_nodes").rows.at(0).at(0),
              std::optional<std::string>("1"));
    EXPECT_EQ(a.db->connections_opened(), opened) << "after row " << raise_at;
  }
}

// The status view asks every node's passive state and write time: inside a
// state scope both come from one read, and a write of the registry through
// this store is seen at once.
TEST_P(StoreTest, PassiveStateAndWriteTimesOfAStateScopeComeFromOneRead) {
  std::vector<NodeStack> nodes = three_nodes();
  NodeStack& a = nodes[0];
  NodeStack other = stack("z", "node-z");
  for (NodeStack& n : nodes) n.health->update_node_health(Document{{"v", 1}});
  a.node->set_passive("b", true);
  const auto written = a.health->get_node_health_write_time("c");
  ASSERT_TRUE(written.has_value());
  {
    store::StateScope scope(*a.db);
    EXPECT_FALSE(a.node->is_passive("a"));
    EXPECT_TRUE(a.node->is_passive("b"));
    EXPECT_EQ(a.health->get_node_health_write_time("c")->written_at, written->written_at);
    EXPECT_FALSE(a.health->get_node_health_write_time("nobody").has_value());
    other.node->set_passive("c", true);
    EXPECT_FALSE(a.node->is_passive("c")) << "read once, for the whole scope";
    a.node->set_passive("a", true);
    EXPECT_TRUE(a.node->is_passive("a")) << "a write through this store is seen";
    EXPECT_TRUE(a.node->is_passive("c"));
  }
  other.node->set_passive("b", false);
  EXPECT_FALSE(a.node->is_passive("b")) << "outside a scope every read goes to the store";
}

// The cycle asks the registry which node is the primary, its role, and each
// node's passive and fire-drill state: inside a state scope all of it comes
// from the one read that also lists the nodes.
TEST_P(StoreTest, EveryRegistryQuestionOfAStateScopeIsAnsweredFromOneRead) {
  std::vector<NodeStack> nodes = three_nodes();
  NodeStack& a = nodes[0];
  NodeStack other = stack("z", "node-z");
  a.node->set_firedrill("c", true);
  {
    store::StateScope scope(*a.db);
    EXPECT_EQ(a.cluster->get_cluster_nodes().size(), 3u);
    other.node->set_primary("b");
    other.node->set_firedrill("c", false);
    other.node->set_passive("c", true);
    EXPECT_EQ(a.node->get_primary_node_id(), "a") << "read with the node list";
    EXPECT_TRUE(a.node->is_primary("a"));
    EXPECT_FALSE(a.node->is_primary("b"));
    EXPECT_FALSE(a.node->is_primary("nobody"));
    EXPECT_TRUE(a.node->is_firedrill("c"));
    EXPECT_FALSE(a.node->is_firedrill("b"));
    EXPECT_FALSE(a.node->is_passive("c"));
    EXPECT_EQ(a.cluster->get_other_cluster_node_ids(), (Document{"b", "c"}));
    // A write of the registry through this store reads it afresh.
    a.node->set_passive("a", true);
    EXPECT_EQ(a.node->get_primary_node_id(), "b");
    EXPECT_FALSE(a.node->is_primary("a"));
    EXPECT_FALSE(a.node->is_firedrill("c"));
    EXPECT_TRUE(a.node->is_passive("c"));
    EXPECT_TRUE(a.node->is_passive("a"));
  }
  other.node->set_primary("c");
  EXPECT_EQ(a.node->get_primary_node_id(), "c") << "outside a scope every read goes to the store";
  EXPECT_TRUE(a.node->is_primary("c"));
}

TEST_P(StoreTest, OpeningAStoreWhoseSchemaIsCurrentTakesNoSchemaLock) {
  { NodeStack first = stack("a", "node-a"); }
  // Another process holds what schema work takes (the write lock of the
  // SQLite file; the schema lock on PostgreSQL). Opening the store only
  // reads its version, so it does not wait for the holder.
  NodeStack holder = stack("h", "node-h");
  holder.db->transaction([&] {
    if (GetParam() == Backend::postgres)
      holder.db->execute("SELECT pg_advisory_xact_lock(7150311)");
    holder.db->execute("INSERT INTO ha_settings (key, value) VALUES ('held', '1')");
    auto opened = std::async(std::launch::async, [&] {
      NodeStack again = stack("a", "node-a");
      return again.db->schema_version();
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "opening waited for the schema lock";
    EXPECT_EQ(opened.get(), (store::SchemaVersion{store::SCHEMA_LEVEL, store::SCHEMA_VERSION}));
  });
}

// --- Connections -------------------------------------------------------------------------

TEST_P(StoreTest, ACycleOfCallsReusesTheOneConnection) {
  NodeStack a = stack("a", "node-a");
  a.cluster->bootstrap_if_empty();
  for (int cycle = 0; cycle < 5; ++cycle) {
    a.cluster->get_cluster_nodes();
    a.node->get_primary_node_id();
    a.health->update_node_health(Document{{"timestamp", cycle}});
    a.health->get_secondary_nodes_health("a");
    a.tunable->get_ha_settings();
    a.stat->get_stat_for_primary();
  }
  EXPECT_EQ(a.db->connections_opened(), 1);
}

TEST_P(StoreTest, PointToLocalhostSendsLaterAccessToThisNodesDatabase) {
  // On PostgreSQL the shared server is named by its host name and the local
  // one by its address: both reach the test server, so the data must stay
  // visible across the switch while describe() shows the new target.
  const std::string extra = pg_ ? fmt::format("local_host = \"{}\"\nlocal_port = {}\n",
                                              pg_->server().host, pg_->server().port)
                                : "";
  auto cfg = config("a", "node-a", extra);
  if (pg_) {
    cfg = NodeConfig::parse(
        fmt::format("[node]\nid = \"a\"\nname = \"node-a\"\n[postgres]\nhost = \"localhost\"\n"
                    "port = {}\nuser = \"{}\"\ndbname = \"{}\"\n{}",
                    pg_->server().port, pg_->server().user, pg_->name(), extra),
        "local");
  }
  NodeStack a = open_stack(cfg);
  utilities::ha::conf::Conf conf(cfg, a.db);
  a.tunable->set("before", "1", true);
  const std::string before = a.db->describe();
  conf.point_db_config_to_localhost();
  EXPECT_EQ(a.tunable->get("before"), 1);
  if (GetParam() == Backend::postgres) {
    EXPECT_EQ(before, fmt::format("localhost:{}/{}", pg_->server().port, pg_->name()));
    EXPECT_EQ(a.db->describe(),
              fmt::format("{}:{}/{}", pg_->server().host, pg_->server().port, pg_->name()));
    EXPECT_EQ(a.db->connections_opened(), 2);
  } else {
    EXPECT_EQ(a.db->describe(), before);
    EXPECT_EQ(a.db->connections_opened(), 1);
  }
  // The configuration always offers the database section.
  EXPECT_TRUE(conf.read_config_file()[utilities::ha::consts::POSTGRES_SECTION].is_object());
}

// The embedded store waits for another writer's lock, but never past the
// unit of work's deadline: DeadlineExceeded naming the lock and the
// statement; with time left it waits until the lock is free.
TEST(SqliteStoreTest, AWaitForAnotherWritersLockEndsAtTheDeadline) {
  TempDir dir;
  const auto config = NodeConfig::parse(node_toml("a", "node-a", dir.path(), nullptr, ""), "a");
  utilities::ha::Deadline deadline;
  const auto db = store::open_database(config, store::Access::read_write, &deadline);
  utilities::ha::tunable::Tunable tunable(db);
  tunable.set("x", "1", true);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store::embedded_store_file(*config).c_str(), &writer), SQLITE_OK);
  const auto hold_lock = [writer] {
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const auto release_lock = [writer] {
    ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  const auto started = std::chrono::steady_clock::now();
  hold_lock();
  {
    utilities::ha::ScopedDeadline soon(deadline, started + std::chrono::milliseconds(300),
                                       "the test's deadline");
    try {
      tunable.set("x", "2", true);
      ADD_FAILURE() << "written while another writer held the lock";
    } catch (const utilities::ha::DeadlineExceeded& error) {
      EXPECT_NE(std::string(error.what())
                    .find("the test's deadline passed while waiting for the lock of the SQLite "
                          "store " +
                          store::embedded_store_file(*config) + " for '"),
                std::string::npos)
          << error.what();
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the wait ran to its own bound of 15 s";

  // Time left: the write waits for the lock and is done once it is free.
  {
    utilities::ha::ScopedDeadline later(deadline,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                        "the test's deadline");
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      release_lock();
    });
    tunable.set("x", "3", true);
    releaser.join();
  }
  EXPECT_EQ(tunable.get("x"), 3);
  hold_lock();
  release_lock();
  sqlite3_close(writer);
}

TEST(PostgresStoreTest, ABrokenConnectionIsReplacedOnceOnTheNextStatement) {
  const auto server = pg_server();
  if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
  FreshPgDatabase fresh(*server);
  TempDir dir;
  NodeStack a = open_stack(
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), &*server, fresh.name()), "a"));
  a.tunable->set("x", "1", true);
  ASSERT_EQ(a.db->connections_opened(), 1);
  const auto ended = pg_admin(*server,
                              "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity"
                              " WHERE datname = $1 AND application_name = 'ha-health'",
                              "postgres", 0, {fresh.name()});
  ASSERT_EQ(ended, "1");
  EXPECT_EQ(a.tunable->get("x"), 1);
  EXPECT_EQ(a.db->connections_opened(), 2);
  EXPECT_EQ(a.tunable->get("x"), 1);
  EXPECT_EQ(a.db->connections_opened(), 2);
}

// A held lock and a slow statement each end in an error naming the
// statement and the bound, after the bound.
TEST(PostgresStoreTest, StatementsAreBoundedByTheConfiguredTimeouts) {
  const auto server = pg_server();
  if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
  FreshPgDatabase fresh(*server);
  TempDir dir;
  NodeStack a =
      open_stack(NodeConfig::parse(node_toml("a", "node-a", dir.path(), &*server, fresh.name(),
                                             "statement_timeout = 2\nlock_timeout = 1\n"),
                                   "a"));
  a.health->update_node_health(Document{{"timestamp", 5}});

  // Another session holds the table locked until it ends.
  const std::string conninfo = fmt::format("host={} port={} user={} dbname={}", server->host,
                                           server->port, server->user, fresh.name());
  PGconn* holder = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE ha_node_health IN ACCESS EXCLUSIVE MODE"));

  struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"held lock",
       [&] { a.health->get_node_health("a"); },
       {"'SELECT record FROM ha_node_health WHERE node_id = $1' timed out", "lock_timeout of 1 s"}},
      {"slow statement",
       [&] { a.db->execute("SELECT pg_sleep(30)"); },
       {"'SELECT pg_sleep(30)' timed out", "statement_timeout of 2 s"}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no time-out";
    } catch (const OperationalError& error) {
      for (const auto& text : c.said)
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  // The connection is fine afterwards.
  EXPECT_EQ(dumps(a.health->get_node_health("a")), R"({"timestamp": 5, "node_id": "a"})");
}

// This node's role and passive state while its configured database cannot
// be read: its own database's recovery state, else what it last saw.
TEST(PostgresStoreTest, ThisNodesRoleAndPassiveStateWithoutTheConfiguredDatabase) {
  const auto server = pg_server();
  if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
  FreshPgDatabase fresh(*server);
  TempDir dir;
  PgServer gone = *server;
  gone.port = closed_port();
  const auto config_with_local = [&](int local_port) {
    return NodeConfig::parse(
        node_toml("b", "node-b", dir.path(), &gone, fresh.name(),
                  fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", local_port)),
        "node b");
  };
  const utilities::ha::state::StateFolder state(dir.path());

  // Its own database answers and is no standby: it is the primary.
  {
    const auto config = config_with_local(server->port);
    auto db = std::make_shared<utilities::ha::platform::LazyDatabase>(config);
    utilities::ha::node::Node node(config, db, &state);
    EXPECT_TRUE(node.is_primary());
    EXPECT_THROW(node.is_primary("b"), OperationalError);
  }

  // Neither database answers: what the state folder holds, for this node
  // only; with nothing kept the store's error passes for the role and the
  // node counts as active.
  const auto config = config_with_local(closed_port());
  auto db = std::make_shared<utilities::ha::platform::LazyDatabase>(config);
  utilities::ha::node::Node node(config, db, &state);
  EXPECT_THROW(node.is_primary(), OperationalError);
  EXPECT_FALSE(node.is_passive());
  const struct {
    utilities::ha::state::NodeStateSeen seen;
    bool primary;
    bool passive;
  } cases[] = {
      {{"b", false, true, 1}, false, true},
      {{"b", true, false, 1}, true, false},
  };
  for (const auto& c : cases) {
    state.save_node_state(c.seen);
    EXPECT_EQ(node.is_primary(), c.primary);
    EXPECT_EQ(node.is_passive(), c.passive);
  }
  state.save_node_state({"a", true, true, 1});
  EXPECT_THROW(node.is_primary(), OperationalError) << "another node's state is not this node's";
  EXPECT_FALSE(node.is_passive());
  // Without a state folder: the store's error, and active.
  utilities::ha::node::Node stateless(config, db);
  EXPECT_THROW(stateless.is_primary(), OperationalError);
  EXPECT_FALSE(stateless.is_passive());
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         backend_name);

// The commands that only read open the store read-only: a database user that
// may only read is enough, and the session itself refuses writes.
TEST(ReadOnlyStoreTest, ADatabaseUserThatMayOnlyReadReadsTheStore) {
  const auto server = pg_server();
  if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
  const std::string role = fmt::format("ha_reader_{}", getpid());
  pg_admin(*server, fmt::format("CREATE ROLE {} LOGIN", role));
  // Dropped after the database that holds its grants.
  struct DropRole {
    const PgServer& server;
    std::string role;
    ~DropRole() { pg_admin(server, "DROP ROLE IF EXISTS " + role); }
  } drop_role{*server, role};
  FreshPgDatabase pg(*server);
  TempDir dir;

  NodeStack owner = open_stack(
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), &pg.server(), pg.name()), "a.toml"));
  owner.cluster->init();
  owner.tunable->set("heartbeat_interval", "4");
  pg_admin(*server, fmt::format("GRANT SELECT ON ALL TABLES IN SCHEMA public TO {}", role),
           pg.name());

  PgServer as_reader = pg.server();
  as_reader.user = role;
  const auto reader_config =
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), &as_reader, pg.name()), "r.toml");
  const auto db = store::open_database(reader_config, store::Access::read_only);
  EXPECT_TRUE(db->read_only());
  handlerworkers::cluster::Cluster cluster(reader_config, db);
  EXPECT_EQ(
      dumps(cluster.list()),
      R"([{"nodeId": "a", "nodeName": "node-a", "nodeMetadata": {}, "status": "active", "role": "primary"}])");
  utilities::ha::tunable::Tunable settings(db);
  EXPECT_EQ(settings.get("heartbeat_interval"), 4);

  // Read-only is the session's own rule, whatever the user may do.
  const auto owner_read_only = store::open_database(owner.config, store::Access::read_only);
  utilities::ha::tunable::Tunable owner_settings(owner_read_only);
  try {
    owner_settings.set_value("heartbeat_interval", 5);
    FAIL() << "a read-only session wrote";
  } catch (const utilities::ha::DBAPIError& error) {
    EXPECT_NE(std::string(error.what()).find("read-only transaction"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(owner.tunable->get("heartbeat_interval"), 4);
}

// A store that has no schema is not created by a read-only open; the error
// says what creates it.
TEST(ReadOnlyStoreTest, AStoreWithoutTheSchemaIsRefusedAndLeftAlone) {
  const auto server = pg_server();
  if (!server) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
  FreshPgDatabase pg(*server);
  TempDir dir;
  const auto config =
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), &pg.server(), pg.name()), "a.toml");
  try {
    store::open_database(config, store::Access::read_only);
    FAIL() << "a store without the schema was opened";
  } catch (const ProgrammingError& error) {
    EXPECT_NE(std::string(error.what())
                  .find(fmt::format("has no schema yet (version {} is needed); a command that "
                                    "writes, such as 'ha-health monitor' or 'ha-health cluster "
                                    "init', creates it",
                                    store::SCHEMA_VERSION)),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(pg_admin(*server, "SELECT to_regclass('ha_schema_version')::text", pg.name()),
            std::nullopt);
}

}  // namespace
}  // namespace store_test
