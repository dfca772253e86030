// The statistics component against a real primary (the test server) and a
// real streaming standby started here, named after a registered node.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>

#include "tests/components/store_fixture.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/human_units.h"

namespace store_test {
namespace {

using utilities::config::NodeConfig;
using utilities::ha::dumps;
using utilities::ha::health::human_size;

// Run as `start` with the primary's port, the standby's folder, its port and its name, and as
// `stop` with the folder alone.
const std::string kStandbyScript = helper_script("pg_standby.sh");

// Polls `ready` until it holds or `bound` passes.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so `ready` runs at least once. The bound is only
  // checked between calls: a slow call of `ready` can run past it.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The standby's name is the process's own: other standbys of the shared
// test server never match it.
const std::string& b_name() {
  // The same name goes to the script that starts the standby and into the registry as node b's
  // name. The statistics match a replica to its node by that name.
  static const std::string name = fmt::format("stat-b-{}", getpid());
  return name;
}

// Gives a null document when no replica has the name, so callers test is_object() before they read
// fields.
Document replica_named(const Document& replicas, const std::string& name) {
  for (const Document& replica : replicas) {
    if (replica["node_name"] == name) return replica;
  }
  return nullptr;
}

// The database, both node stacks and the standby are static and shared by all tests of the suite.
// A test that changes the registry, a fire drill or the replay state has to put it back before it
// ends.
class ReplicationStatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = pg_server();
    // Leaves everything unset. SetUp then fails each test with the hint, before server_ is
    // dereferenced.
    if (!server_) return;
    fresh_ = std::make_unique<FreshPgDatabase>(*server_);
    a_ = std::make_unique<NodeStack>(open_stack(node_config("a", "node-a")));
    b_ = std::make_unique<NodeStack>(open_stack(node_config("b", b_name())));
    // Node a makes the cluster and is its primary; b can only join afterwards. Both are registered
    // before the standby is started, so its copy of the database holds the two nodes.
    a_->cluster->init();
    b_->cluster->join();
    const std::string base = test_root();
    // The server has few WAL senders: test processes run in parallel (ctest
    // -j) take turns with their standby.
    lock_fd_ = open((base + "/stat-test-standby.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // The lock is tried without blocking and polled, which bounds the wait to 300 seconds. A
    // blocking flock would wait for as long as another process keeps its standby.
    if (lock_fd_ < 0 || !wait_until([] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; },
                                    std::chrono::seconds(300))) {
      return;  // standby_status_ stays -1: every test reports it
    }
    folder_ = fmt::format("{}/stat-test-{}", base, getpid());
    std::filesystem::create_directories(folder_);
    standby_dir_ = folder_ + "/standby";
    standby_port_ = closed_port();
    // The script's exit status is kept instead of asserted here: SetUp checks it for each test,
    // and 0 means that the standby runs.
    standby_status_ =
        run_script(kStandbyScript, {"start", std::to_string(server_->port), standby_dir_,
                                    std::to_string(standby_port_), b_name()});
  }

  static void TearDownTestSuite() {
    // standby_dir_ is set just before the start is tried, so a start that failed halfway is
    // stopped too, while a suite that never got its turn skips this.
    if (!standby_dir_.empty()) {
      EXPECT_EQ(run_script(kStandbyScript, {"stop", standby_dir_}), 0)
          << "the standby did not stop";
    }
    std::error_code ignored;
    // The folder goes only after the standby that writes in it has stopped. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    // Released after the stop, so that the next process does not start its standby while this one
    // still holds a WAL sender.
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the turn
    lock_fd_ = -1;
    // The stacks are closed before the database to which they are connected is given up.
    b_.reset();
    a_.reset();
    fresh_.reset();
  }

  void SetUp() override {
    if (!server_) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
    ASSERT_EQ(standby_status_, 0) << "the standby did not start (or its turn did not come); see "
                                  << folder_;
    // A standby that has started may not have connected yet, and its lag can still be null. Each
    // test begins only once the primary shows it streaming with a numeric lag.
    ASSERT_TRUE(wait_until([] {
      const Document replica =
          replica_named(*a_->stat->get_secondary_nodes_from_replication_table(), b_name());
      return replica.is_object() && replica["state"] == "streaming" &&
             replica["total_lag_in_bytes"].is_number();
    })) << "the standby does not stream";
  }

  static std::shared_ptr<const NodeConfig> node_config(const std::string& id,
                                                       const std::string& name,
                                                       const std::string& extra = "") {
    // Dereferences server_ and fresh_, so it may only be called once SetUpTestSuite has set both.
    return NodeConfig::parse(node_toml(id, name, "/nonexistent", &*server_, fresh_->name(), extra),
                             "node " + id);
  }

  static std::string standby_sql(const std::string& sql) {
    // Runs on the standby's port. When there is no answer the result is an empty string, which
    // ReplayPaused ignores.
    return pg_admin(*server_, sql, "postgres", standby_port_).value_or("");
  }

  // The standby keeps receiving while its replay is paused, so what the
  // primary writes meanwhile stays unreplayed: a lag that does not vanish
  // before the test reads it.
  struct ReplayPaused {
    ReplayPaused() { standby_sql("SELECT pg_wal_replay_pause()"); }
    // Resuming in the destructor also covers a test that an ASSERT leaves early. With replay still
    // paused, later tests that wait for a record to arrive on the standby would time out.
    ~ReplayPaused() { standby_sql("SELECT pg_wal_replay_resume()"); }
    // A copy would resume the replay when it is destroyed, while the first object still counts on
    // the pause.
    ReplayPaused(const ReplayPaused&) = delete;
    ReplayPaused& operator=(const ReplayPaused&) = delete;
  };

  // Enough WAL per write that the lag shows in bytes at once.
  static Document big_payload(std::size_t bytes = 64 * 1024) {
    Document big = Document::object();
    big["payload"] = std::string(bytes, 'x');
    return big;
  }

  static inline std::optional<PgServer> server_;
  static inline std::unique_ptr<FreshPgDatabase> fresh_;
  static inline std::unique_ptr<NodeStack> a_;
  static inline std::unique_ptr<NodeStack> b_;
  static inline std::string folder_;
  static inline std::string standby_dir_;
  static inline int standby_port_ = 0;
  // Holds -1 until the script has run, so a start that was never tried is told apart from a
  // successful one, which gives 0.
  static inline int standby_status_ = -1;
  static inline int lock_fd_ = -1;
};

TEST_F(ReplicationStatTest, TheReplicationTableListsTheStandby) {
  const Document replica =
      replica_named(*a_->stat->get_secondary_nodes_from_replication_table(), b_name());
  // Joining the keys into one string checks in a single comparison that none is missing, none is
  // extra and the order is kept.
  std::string keys;
  for (const auto& [key, value] : replica.items()) keys += key + " ";
  EXPECT_EQ(
      keys,
      "node_name state client_addr sent_lsn write_lsn flush_lsn replay_lsn total_lag_in_bytes ");
  EXPECT_EQ(replica["client_addr"], "127.0.0.1");
  EXPECT_TRUE(replica["replay_lsn"].is_string());
  // Zero is accepted, because replay is not paused here and the standby may have caught up.
  EXPECT_GE(replica["total_lag_in_bytes"].get<std::int64_t>(), 0);
}

TEST_F(ReplicationStatTest, ThePrimaryReportsEachRegisteredReplicaWithItsLag) {
  const ReplayPaused paused;
  // Writes that the paused standby receives but does not replay.
  const Document big = big_payload();
  Document entry;
  ASSERT_TRUE(wait_until([&] {
    // Written again on each poll, so there is new WAL for the paused standby to fall behind on
    // until the lag shows.
    a_->health->update_node_health(big);
    const Document stats = a_->stat->get_stat_for_primary();
    // Node b is the only registered replica. Standbys that other test processes attach to the same
    // server must not add entries.
    if (stats.size() != 1) return false;
    entry = stats[0];
    return entry["total_lag_in_bytes"].is_number() &&
           entry["total_lag_in_bytes"].get<std::int64_t>() > 0;
  })) << "no lag while the standby's replay is paused: "
      << dumps(entry);

  std::string keys;
  for (const auto& [key, value] : entry.items()) keys += key + " ";
  EXPECT_EQ(keys,
            "node_id nodeId node_name total_lag total_lag_in_bytes comment state client_addr ");
  EXPECT_EQ(entry["node_id"], "b");
  EXPECT_EQ(entry["nodeId"], "b");
  EXPECT_EQ(entry["node_name"], b_name());
  // The text must be made from the very figure beside it; two separate measurements could differ
  // while the lag grows.
  EXPECT_EQ(entry["total_lag"], human_size(entry["total_lag_in_bytes"].get<std::int64_t>()));
  EXPECT_EQ(entry["comment"], "streaming");
  EXPECT_EQ(entry["state"], "streaming");
  EXPECT_EQ(entry["client_addr"], "127.0.0.1");

  a_->node->set_firedrill("b", true);
  const Document during = a_->stat->get_stat_for_primary();
  // Cleared before any assertion, so that a failure below does not leave the fire drill on for the
  // tests that follow.
  a_->node->set_firedrill("b", false);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0]["comment"],
            std::string(utilities::ha::consts::FIREDRILL_IN_PROGRESS_STATE) + " (streaming)");
}

TEST_F(ReplicationStatTest, AReplicaThatIsNoRegisteredNodeIsLeftOut) {
  // Only the registry's name changes. The standby still reports its old one, so no registered node
  // matches it any more.
  a_->db->execute("UPDATE ha_cluster_nodes SET node_name = $1 WHERE node_id = 'b'",
                  {std::string("node-x")});
  const Document stats = a_->stat->get_stat_for_primary();
  const Document replicas = *a_->stat->get_secondary_nodes_from_replication_table();
  // Both reads are done and the name is put back before the first assertion, so a failure cannot
  // leave the registry changed for other tests.
  a_->db->execute("UPDATE ha_cluster_nodes SET node_name = $1 WHERE node_id = 'b'", {b_name()});
  EXPECT_EQ(stats, Document::array());
  // The standby is still in the raw replication table, which shows that the empty statistics come
  // from the match with the registry and not from a lost connection.
  EXPECT_TRUE(replica_named(replicas, b_name()).is_object());
}

TEST_F(ReplicationStatTest, AnotherNodeReadsTheStatisticsFromThePrimarysRecord) {
  // Node b is not the primary, so it takes the statistics from a's health record. With that record
  // deleted the answer is an empty array, not null or an error.
  a_->health->delete_node_health("a");
  EXPECT_EQ(b_->stat->get_stat_for_primary(), Document::array());
  // The name "b" differs from the standby's real name, so this entry could not come from a live
  // measurement, only from the stored record.
  const Document measured = Document::parse(
      R"([{"node_id": "b", "nodeId": "b", "node_name": "b", "total_lag": "0 bytes", "total_lag_in_bytes": 0}])");
  a_->health->update_node_health(
      Document{{utilities::ha::consts::NODE_HEALTH_REPLICATION_STAT, measured}});
  // Comparing the dumped text also covers the order of the keys.
  EXPECT_EQ(dumps(b_->stat->get_stat_for_primary()), dumps(measured));
  // A record that exists but holds null for the statistics reads as an empty array, just like a
  // missing record.
  a_->health->update_node_health(
      Document{{utilities::ha::consts::NODE_HEALTH_REPLICATION_STAT, nullptr}});
  EXPECT_EQ(b_->stat->get_stat_for_primary(), Document::array());
}

TEST_F(ReplicationStatTest, PointToLocalhostReadsThisNodesStandby) {
  // A stack of its own, since point_to_localhost redirects the connection and b_ is shared with
  // the other tests.
  NodeStack b = open_stack(node_config(
      "b", b_name(), fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", standby_port_)));
  // "f" shows that the stack starts out on the primary; the same query after the switch gives "t"
  // from the standby.
  EXPECT_EQ(b.db->execute("SELECT pg_is_in_recovery()").rows.at(0).at(0), "f");
  b.db->point_to_localhost();
  EXPECT_EQ(b.db->execute("SELECT pg_is_in_recovery()").rows.at(0).at(0), "t");
  EXPECT_EQ(b.db->describe(), fmt::format("127.0.0.1:{}/{}", standby_port_, fresh_->name()));
  // The registry came along with the base backup.
  EXPECT_EQ(b.node->get_primary_node_id(), "a");
  // Nothing replicates from the standby, so its own replication table is empty although the
  // primary's lists one.
  EXPECT_EQ(*b.stat->get_secondary_nodes_from_replication_table(), Document::array());
}

// A node whose configured database is gone but whose own database is the
// standby: reads answer from the standby, writes fail as read-only.
TEST_F(ReplicationStatTest, AnUnreachableDatabaseFallsBackToThisNodesStandby) {
  PgServer gone = *server_;
  // Only the port of the copy changes, so connecting to the configured database fails while the
  // real primary keeps running and a_ can still write to it.
  gone.port = closed_port();
  const std::string local =
      fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", standby_port_);
  const auto config = NodeConfig::parse(
      node_toml("b", b_name(), "/nonexistent", &gone, fresh_->name(), local), "node b");
  Document marker = Document::object();
  // The process id makes the marker distinct, so a record copied earlier cannot be taken for the
  // one written here.
  marker["marker"] = getpid();
  a_->health->update_node_health(marker);

  const double before = static_cast<double>(std::time(nullptr));
  NodeStack b = open_stack(config);
  const auto fallback = b.db->standby_fallback();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->configured, fmt::format("127.0.0.1:{}/{}", gone.port, fresh_->name()));
  EXPECT_EQ(fallback->standby, fmt::format("127.0.0.1:{}/{}", standby_port_, fresh_->name()));
  EXPECT_NE(fallback->reason.find("cannot connect to PostgreSQL at " + fallback->configured),
            std::string::npos)
      << fallback->reason;
  // `since` is in wall-clock seconds, like std::time. One second of slack allows for rounding.
  EXPECT_GE(fallback->since, before - 1);
  EXPECT_EQ(b.db->describe(), fallback->standby);
  EXPECT_EQ(b.db->local_in_recovery(), true);

  // The registry and the records are the standby's copies.
  EXPECT_EQ(b.node->get_primary_node_id(), "a");
  EXPECT_FALSE(b.node->is_primary());
  // A node that reads its standby is no primary, whatever the copy says.
  const auto as_a = NodeConfig::parse(
      node_toml("a", "node-a", "/nonexistent", &gone, fresh_->name(), local), "node a");
  // Shares b's database object, and with it the fallback, but carries the identity of node a.
  utilities::ha::node::Node a_on_standby(as_a, b.db);
  // Asked by id, the copied registry still names a as the primary. Asked about itself, the node
  // answers false because it reads from its standby.
  EXPECT_TRUE(a_on_standby.is_primary("a"));
  EXPECT_FALSE(a_on_standby.is_primary());
  // The standby replays with a delay, so the marker written on the primary may not be readable at
  // once.
  ASSERT_TRUE(wait_until([&] {
    const Document record = b.health->get_node_health("a");
    return record.is_object() && record.value("marker", Document()) == getpid();
  })) << "the standby did not replay the primary's record";
  const auto replayed = store::last_replay_time(*b.db);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_LE(*replayed, static_cast<double>(std::time(nullptr)) + 1);

  try {
    // The fallback serves reads only. The error carries the time of the first failed connect and
    // names the configured database, so the caller learns what is unreachable.
    b.health->update_node_health(marker);
    ADD_FAILURE() << "a write on the standby succeeded";
  } catch (const utilities::ha::ReadOnlyStoreError& error) {
    EXPECT_EQ(error.unreachable_since(), fallback->since);
    EXPECT_NE(std::string(error.what()).find(fallback->configured), std::string::npos)
        << error.what();
  }

  // Trying the configured database again finds it still gone: the fallback
  // starts again and keeps counting from the first failed connect.
  b.db->retry_configured_database();
  // The retry clears the fallback. The registry read that follows finds the configured database
  // gone and enters the fallback again, with the `since` of the first time.
  EXPECT_FALSE(b.db->standby_fallback().has_value());
  EXPECT_EQ(b.node->get_primary_node_id(), "a");
  ASSERT_TRUE(b.db->standby_fallback().has_value());
  EXPECT_EQ(b.db->standby_fallback()->since, fallback->since);
}

TEST_F(ReplicationStatTest, NoFallbackWhenThisNodesDatabaseIsNoStandby) {
  PgServer gone = *server_;
  gone.port = closed_port();
  // This node's own database is the primary itself: not in recovery.
  const std::string local =
      fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", server_->port);
  const auto config = NodeConfig::parse(
      node_toml("b", b_name(), "/nonexistent", &gone, fresh_->name(), local), "node b");
  try {
    open_stack(config);
    ADD_FAILURE() << "the store opened without its configured database";
  } catch (const utilities::ha::OperationalError& error) {
    // The error must name the configured address, whose connection failed, and not that of the
    // local database, which did answer.
    EXPECT_NE(std::string(error.what()).find(fmt::format("127.0.0.1:{}/", gone.port)),
              std::string::npos)
        << error.what();
  }
  // The result has three states: true for a standby, false for a database that answers but is not
  // in recovery, and nullopt when none could be reached, as with the closed port below.
  EXPECT_EQ(store::local_in_recovery(*config), false);
  const auto nowhere =
      NodeConfig::parse(node_toml("b", b_name(), "/nonexistent", &gone, fresh_->name(),
                                  fmt::format("local_port = {}\n", closed_port())),
                        "node b");
  EXPECT_EQ(store::local_in_recovery(*nowhere), std::nullopt);
}

TEST_F(ReplicationStatTest, VacuumStatusOfTheHealthTable) {
  pg_admin(*server_, "VACUUM ha_node_health", fresh_->name());
  Document status;
  // PostgreSQL publishes its statistics with some delay, so last_vacuum can still be null just
  // after the VACUUM has returned.
  ASSERT_TRUE(wait_until([&] {
    status = a_->stat->get_vacuum_status();
    return status["health_table"]["last_vacuum"].is_string();
  })) << dumps(status);
  EXPECT_EQ(status["supported"], true);
  EXPECT_TRUE(status["autovacuum"].is_boolean());
  EXPECT_TRUE(status["vacuums_in_progress"].is_array());
  EXPECT_EQ(status["health_table"]["table"], "ha_node_health");
  EXPECT_GT(status["health_table"]["total_bytes"].get<std::int64_t>(), 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status["health_table"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"table", "last_vacuum", "last_autovacuum", "n_live_tup",
                                            "n_dead_tup", "total_bytes"}));
  // Only the type is checked, since n_live_tup is PostgreSQL's estimate and not an exact count.
  EXPECT_TRUE(status["health_table"]["n_live_tup"].is_number_integer());
  std::vector<std::string> top;
  for (const auto& [key, value] : status.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"supported", "autovacuum", "vacuums_in_progress",
                                           "health_table"}));
}

// Statements run through a real store, counted by what they read.
class CountingDatabase : public store::Database {
 public:
  // Shares ownership of the wrapped store and passes each call on to it, so a component built on
  // this object behaves as it would on the real one.
  explicit CountingDatabase(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}
  store::Backend backend() const override { return db_->backend(); }
  std::string describe() const override { return db_->describe(); }
  void transaction(const std::function<void()>& work) override { db_->transaction(work); }
  int connections_opened() const override { return db_->connections_opened(); }
  std::optional<store::StandbyFallback> standby_fallback() const override {
    return db_->standby_fallback();
  }
  // The statements run so far that hold `text`.
  int count(const std::string& text) const {
    // Counts statements and not occurrences: one that holds the text twice adds 1.
    return static_cast<int>(std::count_if(sql_.begin(), sql_.end(), [&](const std::string& sql) {
      return sql.find(text) != std::string::npos;
    }));
  }

 protected:
  void switch_to_localhost() override { db_->point_to_localhost(); }
  store::Result run(const std::string& sql, const store::Params& params) override {
    // Noted before it runs, so a statement that fails is counted as well.
    sql_.push_back(sql);
    return db_->execute(sql, params);
  }

 private:
  std::shared_ptr<store::Database> db_;
  std::vector<std::string> sql_;
};

// A physical slot of the primary made with immediately_reserve (it holds
// WAL from now on) and no consumer; dropped at the end.
struct ReservedSlot {
  // Keeps a reference to the server, which therefore has to outlive the slot.
  explicit ReservedSlot(const PgServer& server)
      : server(server), name(fmt::format("stat_slot_{}", getpid())) {
    pg_admin(server, "SELECT pg_create_physical_replication_slot($1, true)", "postgres", 0, {name});
  }
  ~ReservedSlot() {
    // Dropping by way of a query on pg_replication_slots does nothing when the slot does not
    // exist, where a direct call of the drop function would raise an error.
    pg_admin(server,
             "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots"
             " WHERE slot_name = $1",
             "postgres", 0, {name});
  }
  const PgServer& server;
  std::string name;
};

// Gives a null document when the slot is not listed, as the tests on a dropped slot rely on.
Document slot_named(const Document& details, const std::string& name) {
  for (const Document& slot : details["slots"]) {
    if (slot["slot_name"] == name) return slot;
  }
  return nullptr;
}

TEST_F(ReplicationStatTest, TheServerTellsEachStagesLagInBytesAndTimeAndTheSyncState) {
  const ReplayPaused paused;
  const Document big = big_payload();
  Document replica;
  // The time lag must be a number as well: PostgreSQL leaves it null until it has measured one, so
  // a lag in bytes alone does not end the wait.
  ASSERT_TRUE(wait_until([&] {
    a_->health->update_node_health(big);
    const Document details = a_->stat->get_replication_details();
    replica = replica_named(details["replicas"], b_name());
    return replica.is_object() && replica["lag_bytes"]["replay"].is_number() &&
           replica["lag_bytes"]["replay"].get<std::int64_t>() > 0 &&
           replica["lag_seconds"]["write"].is_number();
  })) << "no replay lag while the standby's replay is paused: "
      << dumps(replica);
  EXPECT_EQ(replica["state"], "streaming");
  EXPECT_EQ(replica["sync_state"], "async");
  // WAL passes the stages in order: a later stage is never ahead.
  const Document& lag = replica["lag_bytes"];
  // Each figure is the distance from the primary's current position to that stage, so it can only
  // grow from sent to replay, as in 0, 0, 8192, 65536.
  EXPECT_LE(lag["sent"].get<std::int64_t>(), lag["write"].get<std::int64_t>()) << dumps(lag);
  EXPECT_LE(lag["write"].get<std::int64_t>(), lag["flush"].get<std::int64_t>()) << dumps(lag);
  EXPECT_LE(lag["flush"].get<std::int64_t>(), lag["replay"].get<std::int64_t>()) << dumps(lag);
  EXPECT_GE(replica["lag_seconds"]["write"].get<double>(), 0);
  EXPECT_TRUE(replica["positions"]["replay"].is_string());
  const Document details = a_->stat->get_replication_details();
  EXPECT_EQ(details["in_recovery"], false);
  EXPECT_EQ(details["receiver"], nullptr);
}

TEST_F(ReplicationStatTest, OnItsOwnStandbyASecondaryReadsItsReceiverAndTheAgeOfItsLastReplay) {
  NodeStack b = open_stack(node_config(
      "b", b_name(), fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", standby_port_)));
  b.db->point_to_localhost();
  // Written before replay is paused, so that the standby has a recent commit to replay from which
  // the age can be reckoned.
  a_->health->update_node_health(Document{{"replayed", 1}});
  const ReplayPaused paused;
  Document receiver;
  ASSERT_TRUE(wait_until([&] {
    // Goes through the primary. The standby receives it but does not replay it, and pending_bytes
    // is what has arrived and still waits.
    a_->health->update_node_health(Document{{"pending", std::string(8192, 'y')}});
    const Document details = b.stat->get_replication_details();
    if (details["in_recovery"] != true) return false;
    receiver = details["receiver"];
    return receiver.is_object() && receiver["pending_bytes"].is_number() &&
           receiver["pending_bytes"].get<std::int64_t>() > 0 &&
           receiver["replay_age_seconds"].is_number();
  })) << "the standby shows no WAL waiting for its replay: "
      << dumps(receiver);
  EXPECT_EQ(receiver["status"], "streaming");
  EXPECT_GE(receiver["replay_age_seconds"].get<double>(), 0);
  EXPECT_TRUE(receiver["last_msg_receipt_time"].is_number());
  EXPECT_EQ(receiver["sender_host"], "127.0.0.1");
  // A standby lists no slots of the primary and no replicas.
  const Document details = b.stat->get_replication_details();
  EXPECT_EQ(details["slots"], Document::array());
  EXPECT_EQ(details["replicas"], Document::array());
}

TEST_F(ReplicationStatTest, AReservedSlotWithoutAConsumerRetainsWalAndIsTimedFromItsFirstCycle) {
  const ReservedSlot slot(*server_);
  // Read before any tracking call, so it shows the state of an untimed slot and gives the retained
  // bytes with which the later reading is compared.
  const Document first = slot_named(a_->stat->get_replication_details(), slot.name);
  ASSERT_TRUE(first.is_object()) << "the slot is not listed";
  EXPECT_EQ(first["slot_type"], "physical");
  EXPECT_EQ(first["active"], false);
  EXPECT_EQ(first["wal_status"], "reserved");
  ASSERT_TRUE(first["retained_bytes"].is_number()) << dumps(first);
  // Not timed yet: inactive since this read.
  EXPECT_EQ(first["inactive_seconds"], 0);

  // The primary's cycle starts its time; a later one keeps it.
  a_->stat->track_slot_inactivity();
  const auto since = [&] {
    // Queries the table afresh on each call, so the same lambda shows the row before and after the
    // later cycles.
    return a_->db->execute("SELECT inactive_since FROM ha_slot_inactivity WHERE slot_name = $1",
                           {slot.name});
  };
  ASSERT_EQ(since().rows.size(), 1u);
  const std::optional<std::string> started = since().rows[0][0];
  // The secondary's component does not write it.
  b_->stat->track_slot_inactivity();
  a_->stat->track_slot_inactivity();
  // An unchanged start time shows that neither b's call nor a's second one wrote it anew; a
  // restarted time would hide how long the slot has been without a consumer.
  EXPECT_EQ(since().rows.at(0).at(0), started);

  const Document big = big_payload(256 * 1024);
  Document later;
  ASSERT_TRUE(wait_until([&] {
    // Each write carries 256 KB, while the slot has to retain over 1 MiB (1048576 bytes) more than
    // at first, so the poll is expected to take several rounds.
    a_->health->update_node_health(big);
    later = slot_named(a_->stat->get_replication_details(), slot.name);
    return later["retained_bytes"].get<std::int64_t>() >
           first["retained_bytes"].get<std::int64_t>() + 1048576;
  })) << "the slot retains no more WAL after writes: "
      << dumps(later);
  EXPECT_GE(later["inactive_seconds"].get<std::int64_t>(), 0);
  // Every node's view reads the same time.
  EXPECT_EQ(
      slot_named(b_->stat->get_replication_details(), slot.name)["inactive_seconds"].is_number(),
      true);
}

TEST_F(ReplicationStatTest, ADroppedSlotIsForgottenByTheNextCycle) {
  std::string name;
  {
    const ReservedSlot slot(*server_);
    // Copied out, because the slot object is destroyed at the end of this block and its destructor
    // drops the slot on the server.
    name = slot.name;
    a_->stat->track_slot_inactivity();
    // The row has to exist first; otherwise its absence after the next cycle would prove nothing.
    ASSERT_EQ(a_->db->execute("SELECT 1 FROM ha_slot_inactivity WHERE slot_name = $1", {name})
                  .rows.size(),
              1u);
  }
  // The slot is gone from the server by now, so this cycle removes its row.
  a_->stat->track_slot_inactivity();
  EXPECT_EQ(
      a_->db->execute("SELECT 1 FROM ha_slot_inactivity WHERE slot_name = $1", {name}).rows.size(),
      0u);
  EXPECT_TRUE(slot_named(a_->stat->get_replication_details(), name).is_null());
}

TEST_F(ReplicationStatTest, AStateScopeReadsEachReplicationViewOnce) {
  const ReservedSlot slot(*server_);
  auto counted = std::make_shared<CountingDatabase>(a_->db);
  // Has a's identity, so it acts as the primary, but reads through the counting wrapper. The
  // shared a_->stat would bypass the count.
  utilities::ha::stat::Stat stat(node_config("a", "node-a"), counted);
  {
    // The scope is opened on the wrapper, the object that the Stat reads through.
    store::StateScope scope(*counted);
    // What a primary's cycle asks, and a view computed in it.
    stat.get_stat_for_primary();
    stat.track_slot_inactivity();
    stat.get_secondary_nodes_from_replication_table();
    stat.get_replication_details();
    stat.get_replication_details();
  }
  // Several of the five calls need the list of WAL senders, and get_replication_details is even
  // called twice, yet one statement serves them all. The same holds for the slots.
  EXPECT_EQ(counted->count("pg_stat_get_wal_senders"), 1);
  EXPECT_EQ(counted->count("pg_replication_slots"), 1);
  // The primary does not read a receiver of its own.
  EXPECT_EQ(counted->count("pg_stat_wal_receiver"), 0);
}

TEST(EmbeddedStatTest, TheEmbeddedStoreHasNoReplicasAndNoVacuumFigures) {
  TempDir dir;
  // Unset for this test, so that a value from the surrounding environment cannot influence where
  // the store keeps its state.
  ScopedEnv no_state_dir("HA_HEALTH_STATE_DIR", std::nullopt);
  // Without a server in the settings the node uses the embedded store, kept in the temporary
  // folder.
  NodeStack a =
      open_stack(NodeConfig::parse(node_toml("a", "node-a", dir.path(), nullptr, ""), "a"));
  a.cluster->init();
  EXPECT_EQ(*a.stat->get_secondary_nodes_from_replication_table(), Document::array());
  EXPECT_EQ(a.stat->get_stat_for_primary(), Document::array());
  const Document vacuum = a.stat->get_vacuum_status();
  EXPECT_EQ(vacuum["supported"], false);
  EXPECT_TRUE(vacuum["reason"].is_string());
  // Just `supported` and `reason`: the figures are left out altogether instead of being given as
  // null.
  EXPECT_EQ(vacuum.size(), 2u);
  // Compared as a whole: the replication details hold `supported` alone, without the reason that
  // the vacuum status gives.
  EXPECT_EQ(a.stat->get_replication_details(), Document({{"supported", false}}));
  a.stat->track_slot_inactivity();  // nothing to keep, and no failure
}

}  // namespace
}  // namespace store_test
