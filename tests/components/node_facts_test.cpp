// Node facts against real databases: the own database's role read on the
// primary (the test server) and on a real streaming standby started here,
// the table on both backends, and the question put to a standby: asked of
// the real standby, of a role that may not read its WAL receiver, of a
// port that refuses, of peers that never answer (a silent listener, dropped
// packets: the asks end within one connect_timeout however many), and
// without a thread to ask on.
#include "utilities/ha/facts/node_facts.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/components/refused_thread_starts.h"
#include "tests/components/store_fixture.h"
#include "tests/support/frozen_peers.h"

namespace store_test {
namespace {

using utilities::config::NodeConfig;
using utilities::ha::contracts::PeerAnswer;
using utilities::ha::contracts::PeerQuestion;
using utilities::ha::facts::NodeFacts;
using Steady = std::chrono::steady_clock;

const std::string kStandbyScript = helper_script("pg_standby.sh");

// Asks `ready` at least once and then every 50 ms. The deadline is looked at after an ask that
// failed, so a slow `ready` can overrun the bound by its own duration. A timeout returns false and
// leaves the failure to the caller.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = Steady::now() + bound;
  while (!ready()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The process id keeps the standbys of test processes running side by side apart. The name is
// fixed at the first call, so the standby is started under the same name that config() later gives
// the node.
const std::string& standby_name() {
  static const std::string name = fmt::format("facts-b-{}", getpid());
  return name;
}

// One standby serves the whole suite. The static set-up takes a lock shared between processes,
// creates a role and starts the standby, and it records how far it came in static members. SetUp
// then turns an incomplete start into a failure of each test. Through config() a test chooses
// whether its node's own database is the primary, the standby or a port where nothing answers.
class NodeFactsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = pg_server();
    // Nothing has been taken at this point, and the teardown checks each thing before it undoes
    // it, so returning early is fine here and below.
    if (!server_) return;
    fresh_ = std::make_unique<FreshPgDatabase>(*server_);
    const std::string base = test_root();
    // The server has few WAL senders: test processes take turns with their
    // standby (as the statistics tests do).
    lock_fd_ = open((base + "/stat-test-standby.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // Tried without blocking and polled, which bounds the wait at 300 seconds; a blocking flock
    // could wait without end. After a timeout standby_status_ is still -1, so the tests fail in
    // SetUp. O_CLOEXEC above keeps the programs started from here from inheriting the descriptor,
    // and with it the lock.
    if (lock_fd_ < 0 || !wait_until([] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; },
                                    std::chrono::seconds(300))) {
      return;
    }
    folder_ = fmt::format("{}/facts-test-{}", base, getpid());
    std::filesystem::create_directories(folder_);
    standby_dir_ = folder_ + "/standby";
    standby_port_ = closed_port();
    // Made before the standby's base backup, so that the standby has it.
    plain_role_ = fmt::format("ha_facts_plain_{}", getpid());
    pg_admin(*server_, fmt::format("CREATE ROLE {} LOGIN", plain_role_));
    // The exit status is kept for SetUp to assert: 0 means that the standby started.
    standby_status_ =
        run_script(kStandbyScript, {"start", std::to_string(server_->port), standby_dir_,
                                    std::to_string(standby_port_), standby_name()});
  }

  static void TearDownTestSuite() {
    // The folder's name is set before the start script runs, so stop is also called after a start
    // that failed.
    if (!standby_dir_.empty()) {
      EXPECT_EQ(run_script(kStandbyScript, {"stop", standby_dir_}), 0);
    }
    if (server_ && !plain_role_.empty())
      pg_admin(*server_, fmt::format("DROP ROLE IF EXISTS {}", plain_role_));
    // With an error code remove_all does not throw, so a leftover file does not fail the suite.
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    // Closing the descriptor releases the lock. It comes after the standby has stopped, so that
    // the next process in the queue finds a WAL sender free.
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    fresh_.reset();
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so the bodies may dereference
    // server_ without a check.
    if (!server_) GTEST_FAIL() << "HA_TEST_PG_DSN is unset: " << SERVICES_HINT;
    ASSERT_EQ(standby_status_, 0) << "the standby did not start; see " << folder_;
  }

  // A node on the test server whose own database is `own_port` (0: the
  // server), as `user`, with the given connect_timeout.
  static std::shared_ptr<const NodeConfig> config(int own_port = 0, const std::string& user = "",
                                                  int connect_timeout = 2) {
    // With own_port 0 the node advertises the test server's port and sets no local address. With
    // 5544 it both advertises 5544 and reads its own database there, while the server handed to
    // node_toml stays the test server.
    std::string extra =
        fmt::format("connect_timeout = {}\nadvertise_host = \"127.0.0.1\"\nadvertise_port = {}\n",
                    connect_timeout, own_port == 0 ? server_->port : own_port);
    if (own_port != 0)
      extra += fmt::format("local_host = \"127.0.0.1\"\nlocal_port = {}\n", own_port);
    // A copy, so that another user for one node does not change the server the whole suite shares.
    PgServer as = *server_;
    if (!user.empty()) as.user = user;
    return NodeConfig::parse(node_toml("b", standby_name(), "/nonexistent", &as, "postgres", extra),
                             "node b");
  }

  // No store is handed over: the tests that use this observe and ask but do not touch the table.
  // Storing facts takes a NodeFacts built on an open database, as the table's test does.
  static NodeFacts facts_of(const std::shared_ptr<const NodeConfig>& node) {
    return NodeFacts(node, nullptr);
  }

  static inline std::optional<PgServer> server_;
  static inline std::unique_ptr<FreshPgDatabase> fresh_;
  static inline std::string folder_;
  static inline std::string standby_dir_;
  static inline int standby_port_ = 0;
  // Stays -1 until the script has run, so each early return of the set-up reads as a standby that
  // did not start.
  static inline int standby_status_ = -1;
  static inline int lock_fd_ = -1;
  static inline std::string plain_role_;
};

TEST_F(NodeFactsTest, ThePrimarysOwnDatabaseIsWritableOnItsTimelineWithoutAWalReceiver) {
  NodeFacts facts = facts_of(config());
  const auto own = facts.observe_own_facts();
  EXPECT_EQ(own.node_id, "b");
  EXPECT_EQ(own.advertise_host, "127.0.0.1");
  EXPECT_EQ(own.in_recovery, std::optional<bool>(false));
  // The first eight hex digits of a WAL file's name are its timeline: "00000001" and the digits
  // after it give 1. This reads the expected value from the server itself, whatever timeline it is
  // on.
  const auto timeline =
      pg_admin(*server_,
               "SELECT ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int");
  ASSERT_TRUE(own.timeline.has_value());
  EXPECT_EQ(std::to_string(*own.timeline), timeline.value_or("?"));
  EXPECT_EQ(own.wal_receiver_status, std::nullopt);
  EXPECT_EQ(own.last_msg_receipt_time, std::nullopt);
}

TEST_F(NodeFactsTest, AStandbysOwnDatabaseIsInRecoveryAndStreaming) {
  NodeFacts facts = facts_of(config(standby_port_));
  // A standby can accept connections before its WAL receiver is streaming, so the state is polled
  // and the facts are read once more below.
  ASSERT_TRUE(wait_until([&] {
    const auto own = facts.observe_own_facts();
    return own.wal_receiver_status == std::optional<std::string>("streaming");
  })) << "the standby does not stream";
  const auto own = facts.observe_own_facts();
  EXPECT_EQ(own.in_recovery, std::optional<bool>(true));
  ASSERT_TRUE(own.timeline.has_value());
  EXPECT_GE(*own.timeline, 1);
  ASSERT_TRUE(own.last_msg_receipt_time.has_value());
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The receipt time is in seconds since the epoch. A minute of tolerance leaves room for an idle
  // primary, which sends little.
  EXPECT_NEAR(*own.last_msg_receipt_time, now, 60.0);
}

TEST_F(NodeFactsTest, AnOwnDatabaseThatDoesNotAnswerLeavesEveryFactUnknown) {
  const int port = closed_port();
  NodeFacts facts = facts_of(config(port));
  const auto own = facts.observe_own_facts();
  // Unknown has to stay apart from false, which would claim that the database accepts writes.
  EXPECT_EQ(own.in_recovery, std::nullopt);
  EXPECT_EQ(own.timeline, std::nullopt);
  // Where others reach it is still told.
  EXPECT_EQ(own.advertise_host, "127.0.0.1");
  EXPECT_EQ(own.advertise_port, port);
}

TEST_F(NodeFactsTest, TheTableKeepsEachNodesLatestFactsOnBothBackends) {
  const TempDir dir;
  // The same node on two stores. The PostgreSQL one uses the suite's fresh database, so the table
  // holds just the rows stored below.
  const std::shared_ptr<const NodeConfig> configs[] = {
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), nullptr, ""), "sqlite"),
      NodeConfig::parse(node_toml("a", "node-a", dir.path(), &*server_, fresh_->name()), "pg")};
  for (const auto& node : configs) {
    const auto db = store::open_database(node);
    NodeFacts facts(node, db);
    auto own = facts.observe_own_facts();
    if (db->backend() == store::Backend::sqlite) {
      // No standbys on the embedded store: nothing is known of a role.
      EXPECT_EQ(own.in_recovery, std::nullopt);
      EXPECT_EQ(own.timeline, std::nullopt);
    } else {
      EXPECT_EQ(own.in_recovery, std::optional<bool>(false));
    }
    facts.store_node_facts(own);
    utilities::ha::contracts::NodeFacts other;
    other.node_id = "c";
    other.advertise_host = "10.0.0.3";
    other.advertise_port = 5433;
    other.in_recovery = true;
    other.timeline = 2;
    other.wal_receiver_status = "streaming";
    // A quarter is exact in binary, so the value can be compared for equality after its way
    // through either store.
    other.last_msg_receipt_time = 1766000000.25;
    facts.store_node_facts(other);
    other.timeline = 3;  // stored again: replaced
    facts.store_node_facts(other);
    const auto all = facts.get_node_facts();
    // Three stores leave two rows: one for "a", and one for "c", whose second store replaced the
    // first.
    ASSERT_EQ(all.size(), 2U) << db->describe();
    EXPECT_EQ(all.at("a").in_recovery, own.in_recovery) << db->describe();
    EXPECT_GT(all.at("a").observed_at, 1700000000) << "the store's clock";
    utilities::ha::contracts::NodeFacts read = all.at("c");
    EXPECT_GT(read.observed_at, 1700000000);
    // The time of observation was filled in on the way through the store and `other` does not have
    // it. It is cleared here so that the comparison covers the remaining fields as a whole.
    read.observed_at = 0;
    EXPECT_EQ(read, other) << db->describe();
  }
}

TEST_F(NodeFactsTest, TheStandbyAnswersThatItReceivesAndAPlainRoleCannotAsk) {
  NodeFacts facts = facts_of(config());
  const std::vector<PeerQuestion> question = {{"b", "127.0.0.1", standby_port_}};
  // Streaming may not have begun yet, so the question is repeated. One question gives one answer,
  // which is why index 0 can be read directly.
  ASSERT_TRUE(
      wait_until([&] { return facts.ask_peers(question)[0].wal_receiver_status == "streaming"; }));
  const PeerAnswer answer = facts.ask_peers(question)[0];
  EXPECT_TRUE(answer.asked) << answer.why;
  EXPECT_EQ(answer.node_id, "b");
  ASSERT_TRUE(answer.receipt_age.has_value());
  EXPECT_LT(*answer.receipt_age, 60.0);
  EXPECT_GE(*answer.receipt_age, 0.0);
  // Its role too: in recovery, on the timeline it receives.
  EXPECT_EQ(answer.in_recovery, std::optional<bool>(true));
  ASSERT_TRUE(answer.timeline.has_value());
  EXPECT_GE(*answer.timeline, 1);

  // NULL for a role without pg_read_all_stats: not asked, never "does not
  // receive"; the role granted, the same role is answered.
  NodeFacts plain = facts_of(config(0, plain_role_));
  // The same standby and the same question as above; the asking role is the one difference.
  const PeerAnswer refused = plain.ask_peers(question)[0];
  EXPECT_FALSE(refused.asked);
  EXPECT_NE(refused.why.find("pg_read_all_stats"), std::string::npos) << refused.why;
  EXPECT_NE(refused.why.find(plain_role_), std::string::npos) << refused.why;
  EXPECT_EQ(refused.in_recovery, std::optional<bool>(true)) << "its role needs no privilege";
  // Granted on the primary because a standby is read-only and gets its roles by replay, so the
  // right takes effect there a little later. The role goes with the suite's teardown.
  pg_admin(*server_, fmt::format("GRANT pg_read_all_stats TO {}", plain_role_));
  ASSERT_TRUE(wait_until([&] { return plain.ask_peers(question)[0].asked; }))
      << "granted on the primary, replayed on the standby";
  EXPECT_EQ(plain.ask_peers(question)[0].wal_receiver_status, "streaming");
}

TEST_F(NodeFactsTest, APrimaryHasNoWalReceiverSoItDoesNotReceive) {
  NodeFacts facts = facts_of(config());
  // The primary is put in the place of a peer. Having no receiver is a full answer, with `asked`
  // true, and differs from a peer that could not be asked.
  const PeerAnswer answer = facts.ask_peers({{"a", server_->host, server_->port}})[0];
  EXPECT_TRUE(answer.asked) << answer.why;
  EXPECT_EQ(answer.wal_receiver_status, "");
  EXPECT_EQ(answer.receipt_age, std::nullopt);
  // A promoted standby answers so too: it accepts writes, on its timeline.
  EXPECT_EQ(answer.in_recovery, std::optional<bool>(false));
  const auto timeline =
      pg_admin(*server_,
               "SELECT ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int");
  ASSERT_TRUE(answer.timeline.has_value());
  EXPECT_EQ(std::to_string(*answer.timeline), timeline.value_or("?"));
}

TEST_F(NodeFactsTest, PeersThatNeverAnswerAreNotAskedWithinOneConnectTimeoutHoweverMany) {
  NodeFacts facts = facts_of(config(0, "", 2));
  // The listeners are held here until the test ends, so their ports stay open during the whole
  // ask.
  std::vector<std::unique_ptr<utilities::ha::testing::SilentListener>> silent;
  std::vector<PeerQuestion> questions;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<utilities::ha::testing::SilentListener>());
    questions.push_back({fmt::format("s{}", i), "127.0.0.1", silent.back()->port()});
  }
  const int refusing = closed_port();
  // The answers are read by position below: 0 to 7 are silent, 8 refuses, 9 has no address, 10 is
  // the standby, and 11 is the dropped port where packets can be dropped.
  questions.push_back({"refusing", "127.0.0.1", refusing});
  questions.push_back({"no-address", "", 0});
  questions.push_back({"b", "127.0.0.1", standby_port_});
  const int dropped_port = closed_port();
  utilities::ha::testing::DroppedPackets dropping(dropped_port);
  if (dropping.available()) questions.push_back({"dropped", "127.0.0.1", dropped_port});

  // The clock starts after the listeners and the packet rule are in place, so it measures the asks
  // alone.
  const auto started = Steady::now();
  const std::vector<PeerAnswer> answers = facts.ask_peers(questions);
  const auto took = Steady::now() - started;
  // One connect_timeout of 2 s for all, with room for a loaded machine; one
  // each would be 24 s.
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << "one connect_timeout of 2 s, not one each";
  ASSERT_EQ(answers.size(), questions.size());
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(answers[i].asked);
    EXPECT_NE(answers[i].why.find("no answer"), std::string::npos) << answers[i].why;
  }
  EXPECT_FALSE(answers[8].asked);
  // The reason has to name the port, so that a reader can tell which address refused.
  EXPECT_NE(answers[8].why.find(std::to_string(refusing)), std::string::npos) << answers[8].why;
  EXPECT_EQ(answers[9].why, "it advertises no address of its database");
  EXPECT_TRUE(answers[10].asked) << "the one that answers is not held up: " << answers[10].why;
  if (dropping.available()) {
    EXPECT_FALSE(answers[11].asked);
    EXPECT_NE(answers[11].why.find("no answer"), std::string::npos) << answers[11].why;
  } else {
    // A machine that cannot drop packets fails the test instead of passing with that case left
    // out. The failure is not fatal and comes after the other peers were checked.
    ADD_FAILURE() << "nftables drops unavailable: " << dropping.error();
  }
}

TEST_F(NodeFactsTest, APeerWhoseThreadCannotStartIsNotAskedAndTheOthersAre) {
  NodeFacts facts = facts_of(config());
  // Both questions go to the same standby, which answers, so a difference between the two answers
  // comes from the thread that did not start.
  const std::vector<PeerQuestion> questions = {{"b", "127.0.0.1", standby_port_},
                                               {"b2", "127.0.0.1", standby_port_}};
  std::vector<PeerAnswer> answers;
  {
    // The refusal is confined to this block, and its count is read while the object still exists.
    const RefusedThreadStarts refused(1, 1);  // the first starts, the second is refused
    answers = facts.ask_peers(questions);
    EXPECT_EQ(refused.refused(), 1);
  }
  // The answers keep the order of the questions, and the refused start costs just its own peer the
  // answer.
  EXPECT_TRUE(answers[0].asked) << answers[0].why;
  EXPECT_FALSE(answers[1].asked);
  EXPECT_NE(answers[1].why.find("no thread could be started"), std::string::npos) << answers[1].why;
}

}  // namespace
}  // namespace store_test
