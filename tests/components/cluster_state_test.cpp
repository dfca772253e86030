// The cluster state on both backends: a refreshing reader fetches only the
// rows written since its last read, whoever wrote them (this program's
// components, another connection, the statements of the program of version
// 2), notices the rows removed, and answers as a fresh read does.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tests/components/store_fixture.h"
#include "utilities/ha/store/backends.h"

namespace store_test {
namespace {

using store::Backend;
using utilities::config::NodeConfig;
using utilities::ha::dumps;

// The rows that the state's reads fetched whole, counted on their way from
// the real store.
class CountingDatabase : public store::Database {
 public:
  explicit CountingDatabase(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}
  Backend backend() const override { return db_->backend(); }
  std::string describe() const override { return db_->describe(); }
  void transaction(const std::function<void()>& work) override { db_->transaction(work); }
  int connections_opened() const override { return db_->connections_opened(); }
  std::optional<store::StandbyFallback> standby_fallback() const override {
    return db_->standby_fallback();
  }

  // Since the last take: record texts and registry rows fetched whole, and
  // statements run.
  struct Counts {
    int texts = 0;
    int registry_rows = 0;
    int statements = 0;
  };
  Counts take() {
    const Counts counts = counts_;
    counts_ = {};
    return counts;
  }

 protected:
  void switch_to_localhost() override { db_->point_to_localhost(); }
  store::Result run(const std::string& sql, const store::Params& params) override {
    store::Result result = db_->execute(sql, params);
    ++counts_.statements;
    // The state's reads of the records and of the registry (cluster_state.cpp),
    // whole and refreshed; ids removed come without a text or a position.
    const bool records = sql.rfind("SELECT h.node_id, ", 0) == 0;
    const bool registry = sql.rfind("SELECT node_id, position, node_name,", 0) == 0;
    for (const store::Row& row : result.rows) {
      if (records && row.at(3)) ++counts_.texts;
      if (registry && row.at(1)) ++counts_.registry_rows;
    }
    return result;
  }

 private:
  std::shared_ptr<store::Database> db_;
  Counts counts_;
};

// A PostgreSQL server of these tests' own, started on first use and stopped
// when the tests end. The store's watermark on PostgreSQL is the oldest
// transaction running on the whole server: a transaction of another test on
// the shared server would make a refresh fetch more than these tests wrote
// since, and the counts below would not be exact.
class OwnServer {
 public:
  OwnServer() : folder_(fmt::format("{}/cluster-state-{}", test_root(), getpid())) {
    std::filesystem::create_directories(folder_);
    port_ = closed_port();
    started_ = run_script(helper_script("pg_server.sh"),
                          {"start", folder_ + "/db", std::to_string(port_)}) == 0;
  }
  ~OwnServer() {
    if (started_) run_script(helper_script("pg_server.sh"), {"stop", folder_ + "/db"});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  std::optional<PgServer> server() const {
    if (!started_) return std::nullopt;
    return PgServer{"127.0.0.1", port_, "postgres", ""};
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  int port_ = 0;
  bool started_ = false;
};

const OwnServer& own_server() {
  static const OwnServer server;
  return server;
}

// The components of one node over a counting store.
struct CountedStack {
  std::shared_ptr<CountingDatabase> db;
  NodeStack components;
};

class ClusterStateTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      const auto server = own_server().server();
      if (!server)
        GTEST_FAIL() << "the server of the test did not start; see " << own_server().folder();
      pg_ = std::make_unique<FreshPgDatabase>(*server);
    }
    writer_ = std::make_unique<NodeStack>(stack("w", "node-w"));
    NodeStack primary = stack("a", "node-a");
    primary.cluster->init();
    primary.health->update_node_health(record("a", 0));
    for (int i = 1; i <= kNodes; ++i) {
      register_node(fmt::format("n{:02}", i));
      writer_->health->update_node_health(fmt::format("n{:02}", i), record("n", i));
    }
  }

  std::shared_ptr<const NodeConfig> config(const std::string& id, const std::string& name) const {
    return NodeConfig::parse(
        node_toml(id, name, dir_.path(), pg_ ? &pg_->server() : nullptr, pg_ ? pg_->name() : ""),
        "node " + id);
  }
  NodeStack stack(const std::string& id, const std::string& name) const {
    return open_stack(config(id, name));
  }
  // Node a's components over a store connection of their own, counted.
  CountedStack counted() const {
    const auto cfg = config("a", "node-a");
    CountedStack counted;
    counted.db = std::make_shared<CountingDatabase>(store::open_database(cfg));
    counted.components.config = cfg;
    counted.components.db = counted.db;
    counted.components.cluster =
        std::make_unique<handlerworkers::cluster::Cluster>(cfg, counted.db);
    counted.components.node = std::make_unique<utilities::ha::node::Node>(cfg, counted.db);
    counted.components.health =
        std::make_unique<utilities::ha::models::clusterhealth::ClusterHealth>(cfg, counted.db);
    counted.components.tunable = std::make_unique<utilities::ha::tunable::Tunable>(counted.db);
    counted.components.stat = std::make_unique<utilities::ha::stat::Stat>(cfg, counted.db);
    return counted;
  }

  void register_node(const std::string& id) const {
    // As the program of version 2 registers a node.
    writer_->db->execute(
        "INSERT INTO ha_cluster_nodes (node_id, position, node_name, role)"
        " SELECT $1, COALESCE(MAX(position), 0) + 1, $2, 'secondary' FROM ha_cluster_nodes",
        {id, "node-" + id});
  }

  static Document record(const std::string& tag, int i) {
    return {{"timestamp", 1765000000 + i}, {"status", i % 3 == 0 ? "red" : "green"}, {"tag", tag}};
  }

  // Everything the components answer from the state, as one text.
  static std::string answers(NodeStack& s) {
    std::string out = dumps(s.cluster->get_cluster_nodes()) + "\n";
    out += dumps(s.cluster->get_other_cluster_node_ids()) + "\n";
    out += s.node->get_primary_node_id() + "\n";
    for (const Document& node : s.cluster->get_cluster_nodes()) {
      const std::string id = node.at("nodeId").get<std::string>();
      const auto written = s.health->get_node_health_write_time(id);
      const std::string record = dumps(s.health->get_node_health(id));
      EXPECT_EQ(dumps(*s.health->shared_node_health(id)), record) << id << ", read shared";
      out += fmt::format("{} passive={} drill={} {} written={}\n", id, s.node->is_passive(id),
                         s.node->is_firedrill(id), record, written ? written->written_at : -1);
    }
    const std::string secondaries = dumps(s.health->get_secondary_nodes_health("a"));
    Document shared = Document::array();
    for (const auto& record : s.health->shared_secondary_nodes_health("a").records)
      shared.push_back(*record);
    EXPECT_EQ(dumps(shared), secondaries) << "the secondaries, read shared";
    out += secondaries + "\n";
    out += dumps(s.tunable->get_ha_settings()) + "\n";
    return out;
  }

  // What a reader that keeps nothing answers now.
  std::string fresh_answers() const {
    NodeStack fresh = stack("a", "node-a");
    const store::StateScope scope(*fresh.db);
    return answers(fresh);
  }

  static constexpr int kNodes = 20;
  ScopedEnv no_state_dir_{"HA_HEALTH_STATE_DIR", std::nullopt};
  TempDir dir_;
  std::unique_ptr<FreshPgDatabase> pg_;
  std::unique_ptr<NodeStack> writer_;
};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

constexpr auto kRefreshes = store::StateScope::refreshes;

// The writes of other connections, each with what the next refresh fetches
// because of it: one table, every kind of writer and of change. A record is
// fetched again when its row or its node's registry row was written (once
// for each).
TEST_P(ClusterStateTest, ARefreshFetchesWhatWasWrittenSinceAndAnswersAsAFreshRead) {
  CountedStack reader = counted();
  NodeStack& r = reader.components;
  {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(answers(r), fresh_answers());
  }
  const auto first = reader.db->take();
  EXPECT_EQ(first.texts, kNodes + 1) << "the first read is whole";
  EXPECT_EQ(first.registry_rows, kNodes + 1);

  const std::string clock = store::store_clock_sql(GetParam());
  const std::string old_store_record =
      "INSERT INTO ha_node_health (node_id, record, updated_at, written_at) VALUES ($1, $2, $3, " +
      clock +
      ") ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
      "excluded.updated_at, written_at = excluded.written_at";
  store::Database& w = *writer_->db;
  const struct {
    const char* name;
    std::function<void()> change;
    int texts;          // fetched whole by the next refresh
    int registry_rows;  // likewise
  } cases[] = {
      {"a record stored through the component",
       [&] { writer_->health->update_node_health("n01", record("changed", 1)); }, 1, 0},
      {"a record stored by the program of version 2",
       [&] {
         w.execute(old_store_record,
                   {std::string("n02"), dumps(record("old program", 2)), std::string("now")});
       },
       1, 0},
      {"a record removed", [&] { w.execute("DELETE FROM ha_node_health WHERE node_id = 'n03'"); },
       0, 0},
      {"a node made passive", [&] { writer_->node->set_passive("n04", true); }, 1, 1},
      {"metadata set by the program of version 2",
       [&] {
         w.execute("UPDATE ha_cluster_nodes SET metadata = $2 WHERE node_id = $1",
                   {std::string("n05"), std::string(R"({"mode": "maintenance"})")});
       },
       1, 1},
      {"a node that joins and stores its first record",
       [&] {
         register_node("n99");
         writer_->health->update_node_health("n99", record("new", 99));
       },
       2, 1},
      {"a node that leaves",
       [&] {
         w.execute("DELETE FROM ha_cluster_nodes WHERE node_id = 'n06'");
         w.execute("DELETE FROM ha_node_health WHERE node_id = 'n06'");
       },
       0, 0},
      {"a fire drill and a record in one transaction",
       [&] {
         w.transaction([&] {
           writer_->node->set_firedrill("n07", true);
           writer_->health->update_node_health("n07", record("drill", 7));
         });
       },
       2, 1},
      {"a node removed from the registry, its record left",
       [&] { w.execute("DELETE FROM ha_cluster_nodes WHERE node_id = 'n08'"); }, 1, 0},
      {"nothing", [] {}, 0, 0},
  };
  for (const auto& c : cases) {
    c.change();
    {
      const store::StateScope scope(*r.db, kRefreshes);
      EXPECT_EQ(answers(r), fresh_answers()) << c.name;
    }
    const auto counts = reader.db->take();
    EXPECT_EQ(counts.texts, c.texts) << c.name;
    EXPECT_EQ(counts.registry_rows, c.registry_rows) << c.name;
  }

  // This node's own write completes its scope's records and is the one row
  // the next refresh fetches again.
  {
    const store::StateScope scope(*r.db, kRefreshes);
    answers(r);
    r.health->update_node_health(record("own", 0));
    EXPECT_EQ(dumps(r.health->get_node_health("a")),
              R"({"timestamp": 1765000000, "status": "red", "tag": "own", "node_id": "a"})");
  }
  reader.db->take();
  {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(answers(r), fresh_answers());
  }
  EXPECT_EQ(reader.db->take().texts, 1);

  // A scope that reads afresh keeps nothing: the next refresh is whole.
  { const store::StateScope scope(*r.db); }
  {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(answers(r), fresh_answers());
  }
  EXPECT_EQ(reader.db->take().texts, kNodes);  // n03 and n06 gone, n99 come
}

// What a long-running reader reuses its judgement of a record by: the
// revision stays the same across refreshes until the record's row (or its
// node's registry row) is written again, and there is none outside a scope
// or for a removed record.
TEST_P(ClusterStateTest, ARecordsRevisionChangesOnlyWhenItsRowIsWrittenAgain) {
  CountedStack reader = counted();
  NodeStack& r = reader.components;
  const auto revisions = [&] {
    std::map<std::string, std::shared_ptr<const void>> by_id;
    const store::StateScope scope(*r.db, kRefreshes);
    for (const Document& node : r.cluster->get_cluster_nodes()) {
      const std::string id = node.at("nodeId").get<std::string>();
      by_id[id] = r.health->get_node_health_revision(id);
    }
    return by_id;
  };
  const auto before = revisions();
  for (const auto& [id, revision] : before) EXPECT_NE(revision, nullptr) << id;
  EXPECT_EQ(r.health->get_node_health_revision("n01"), nullptr) << "outside a scope";
  EXPECT_EQ(revisions(), before) << "a refresh with nothing written";

  writer_->health->update_node_health("n01", record("changed", 1));
  writer_->db->execute("UPDATE ha_node_health SET record = record WHERE node_id = 'n02'");
  writer_->db->execute("DELETE FROM ha_node_health WHERE node_id = 'n03'");
  writer_->node->set_passive("n04", true);
  const auto after = revisions();
  for (const auto& [id, revision] : after) {
    if (id == "n03") {
      EXPECT_EQ(revision, nullptr) << id;
    } else if (id == "n01" || id == "n02" || id == "n04") {
      EXPECT_NE(revision, before.at(id)) << id << " was written again";
      EXPECT_NE(revision, nullptr) << id;
    } else {
      EXPECT_EQ(revision, before.at(id)) << id << " was not written";
    }
  }
}

// PostgreSQL hands out revisions (transaction ids) before it commits: a
// transaction still open at a refresh, with a lower id than one that
// committed before it, is fetched by the next refresh once it commits. A
// reader that only remembered the highest revision it saw would miss it.
class PostgresClusterStateTest : public ClusterStateTest {};

TEST_P(PostgresClusterStateTest, AWriteThatCommitsAfterARefreshIsFetchedByTheNextOne) {
  CountedStack reader = counted();
  NodeStack& r = reader.components;
  {
    const store::StateScope scope(*r.db, kRefreshes);
    answers(r);
  }
  const PgServer& server = pg_->server();
  PGconn* open = PQconnectdb(fmt::format("host={} port={} user={} dbname={} connect_timeout=5",
                                         server.host, server.port, server.user, pg_->name())
                                 .c_str());
  ASSERT_EQ(PQstatus(open), CONNECTION_OK) << PQerrorMessage(open);
  const auto exec = [open](const std::string& sql) {
    PGresult* result = PQexec(open, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec(R"(UPDATE ha_node_health SET record = '{"late": 1}' WHERE node_id = 'n01')"));
  // A later transaction that commits first.
  writer_->health->update_node_health("n02", record("early", 2));
  {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(dumps(r.health->get_node_health("n02")),
              dumps(writer_->health->get_node_health("n02")));
    EXPECT_EQ(r.health->get_node_health("n01").at("tag"), "n");
  }
  ASSERT_TRUE(exec("COMMIT"));
  PQfinish(open);
  {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(dumps(r.health->get_node_health("n01")), R"({"late": 1, "node_id": "n01"})");
    EXPECT_EQ(answers(r), fresh_answers());
  }
}

// A refresh whose base cannot be trusted reads whole: the store's counter
// went back (SQLite: a copy of the store put back in place). A store that
// now reads another database (point_to_localhost) reads every part again,
// in the same scope; that read is the base of the next refresh.
TEST_P(ClusterStateTest, ARefreshReadsWholeWhenItsLastReadNoLongerHolds) {
  CountedStack reader = counted();
  NodeStack& r = reader.components;
  const auto refresh = [&] {
    const store::StateScope scope(*r.db, kRefreshes);
    EXPECT_EQ(answers(r), fresh_answers());
    return reader.db->take();
  };
  refresh();
  if (GetParam() == Backend::sqlite) {
    // The copy's counter and revisions are those of an earlier time.
    writer_->db->execute("UPDATE ha_change_counter SET value = 0");
    writer_->db->execute("UPDATE ha_node_health SET revision = 0");
    writer_->db->execute("UPDATE ha_cluster_nodes SET revision = 0");
    writer_->health->update_node_health("n01", record("after the copy", 1));
    EXPECT_EQ(refresh().texts, kNodes + 1) << "the counter went back";
  }
  EXPECT_EQ(refresh().texts, 0);
  {
    const store::StateScope scope(*r.db, kRefreshes);
    answers(r);
    reader.db->take();
    r.db->point_to_localhost();
    EXPECT_EQ(answers(r), fresh_answers());
    EXPECT_EQ(reader.db->take().texts, kNodes + 1) << "read again in the same scope";
  }
  EXPECT_EQ(refresh().texts, 0);
}

// Inside a scope a stored text is parsed once: every shared read of it,
// whichever read asks, is the same parse, this node's own write included
// (it parses its own record alone). A text the scope reads again (the whole
// part, after a node's first write) is parsed again, so that no parse of a
// text the store no longer holds is handed out; and the parses go with the
// scope.
TEST_P(ClusterStateTest, OneParseServesEveryReadOfTheSameStoredTextInAScope) {
  NodeStack r = stack("a", "node-a");
  const auto tag = [](const std::shared_ptr<const Document>& record) {
    return record->at("tag").get<std::string>();
  };
  std::shared_ptr<const Document> n01;
  {
    const store::StateScope scope(*r.db);
    n01 = r.health->shared_node_health("n01");
    EXPECT_EQ(r.health->shared_node_health("n01").get(), n01.get()) << "asked again";
    const auto secondaries = r.health->shared_secondary_nodes_health("a");
    ASSERT_EQ(secondaries.records.size(), static_cast<std::size_t>(kNodes));
    EXPECT_EQ(secondaries.records[0].get(), n01.get()) << "the secondaries' read shares it";

    r.health->update_node_health(record("own", 0));
    EXPECT_EQ(tag(r.health->shared_node_health("a")), "own") << "this node's own write";
    EXPECT_EQ(r.health->shared_node_health("n01").get(), n01.get()) << "after the own write";

    // Another writer's record, then a node's first write, which reads the
    // part again: the new text is seen, not the parse of the old one.
    writer_->health->update_node_health("n02", record("changed", 2));
    EXPECT_EQ(tag(r.health->shared_node_health("n02")), "n") << "one read per scope";
    register_node("n50");
    r.health->update_node_health("n50", record("first", 50));
    EXPECT_EQ(tag(r.health->shared_node_health("n02")), "changed");
    EXPECT_EQ(tag(r.health->shared_node_health("n50")), "first");
  }
  EXPECT_EQ(n01.use_count(), 1) << "the scope's parses went with it";

  // Outside a scope every read is the store's.
  writer_->health->update_node_health("n03", record("outside", 3));
  EXPECT_EQ(tag(r.health->shared_node_health("n03")), "outside");
  EXPECT_TRUE(r.health->shared_node_health("nobody")->is_null());

  // A text that is no map: the single read raises, the secondaries' read
  // names it and goes on, both as the copying reads do.
  writer_->db->execute("UPDATE ha_node_health SET record = '[1, 2]' WHERE node_id = 'n04'");
  for (const bool scoped : {false, true}) {
    std::optional<store::StateScope> scope;
    if (scoped) scope.emplace(*r.db);
    std::string copying_why;
    try {
      r.health->get_node_health("n04");
    } catch (const utilities::ha::contracts::UnreadableRecordError& error) {
      copying_why = dumps(error.unreadable());
    }
    ASSERT_FALSE(copying_why.empty());
    try {
      r.health->shared_node_health("n04");
      ADD_FAILURE() << "scoped=" << scoped << ": a list read as a record";
    } catch (const utilities::ha::contracts::UnreadableRecordError& error) {
      EXPECT_EQ(dumps(error.unreadable()), copying_why) << "scoped=" << scoped;
    }
    const auto secondaries = r.health->shared_secondary_nodes_health("a");
    EXPECT_EQ(dumps(secondaries.unreadable), copying_why) << "scoped=" << scoped;
    EXPECT_EQ(secondaries.records.size(), static_cast<std::size_t>(kNodes)) << "scoped=" << scoped;
  }
}

// One store and its state shared by threads (ThreadSanitizer runs this):
// readers of every part while this node stores its record and writes the
// registry through the same store, scope after scope.
TEST_P(ClusterStateTest, StateScopesOnManyThreadsAnswerAsOneRead) {
  NodeStack a = stack("a", "node-a");
  std::set<std::string> stored;
  for (int round = 0; round < 4; ++round) stored.insert(dumps(record("round", round)));
  std::atomic<int> wrong{0};
  for (int round = 0; round < 4; ++round) {
    const store::StateScope scope(*a.db, kRefreshes);
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if (a.cluster->get_cluster_nodes().size() != static_cast<std::size_t>(kNodes + 1))
            ++wrong;
          if (a.health->get_secondary_nodes_health("a").size() != static_cast<std::size_t>(kNodes))
            ++wrong;
          if (a.health->shared_secondary_nodes_health("a").records.size() !=
              static_cast<std::size_t>(kNodes))
            ++wrong;
          if (a.health->shared_node_health("n02")->at("tag") != "n") ++wrong;
          if (a.node->get_primary_node_id() != "a") ++wrong;
          Document own = a.health->get_node_health("a");
          own.erase("node_id");
          if (own != record("a", 0) && stored.count(dumps(own)) == 0) ++wrong;
          a.tunable->get_ha_settings();
          if (t == 0) a.node->set_passive("n01", i % 2 == 0);
        }
      });
    }
    a.health->update_node_health(record("round", round));
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(dumps(a.health->get_node_health("a")),
              R"({"timestamp": )" + std::to_string(1765000000 + round) + R"(, "status": ")" +
                  (round % 3 == 0 ? "red" : "green") + R"(", "tag": "round", "node_id": "a"})");
  }
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClusterStateTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);
// On SQLite one writer at a time commits in the order of its revisions.
INSTANTIATE_TEST_SUITE_P(Backends, PostgresClusterStateTest, ::testing::Values(Backend::postgres),
                         backend_name);

}  // namespace
}  // namespace store_test
