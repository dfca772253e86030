// Every wait of the PostgreSQL store and of the database probe ends on this
// side, against a server of the test's own that is frozen (SIGSTOP to its
// whole process group) and resumed: a statement or a connect that gets no
// answer ends within its bound, or at the unit of work's deadline, with an
// error that names what it waited for, and the connection that missed it is
// replaced by the next statement.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/components/store_fixture.h"
#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/postgres/postgres.h"
#include "utilities/ha/store/backends.h"

namespace store_test {
namespace {

using std::chrono::milliseconds;
using utilities::config::NodeConfig;
using utilities::ha::Deadline;
using utilities::ha::DeadlineExceeded;
using utilities::ha::OperationalError;
using utilities::ha::ScopedDeadline;
using Clock = std::chrono::steady_clock;

// The bounds the tests configure: connect_timeout 2 s, statement_timeout
// 1 s, so a statement may wait 1 + 2 s.
constexpr auto kConnectBound = milliseconds(2000);
constexpr auto kStatementBound = milliseconds(3000);
// What a wait may take beyond its bound on a busy test machine.
constexpr auto kSlack = milliseconds(2000);
constexpr const char* kPassword = "s3cret-pw-77";

// How long `run` took.
milliseconds timed(const std::function<void()>& run) {
  const auto started = Clock::now();
  run();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
}

class FrozenServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fmt::format("{}/store-waits-{}", test_root(), getpid());
    std::filesystem::create_directories(folder_);
    port_ = closed_port();
    status_ = run_script(helper_script("pg_server.sh"),
                         {"start", folder_ + "/db", std::to_string(port_)});
    if (status_ != 0) return;
    std::ifstream pidfile(folder_ + "/db/postmaster.pid");
    pidfile >> postmaster_;
  }

  static void TearDownTestSuite() {
    thaw();
    if (status_ == 0) {
      EXPECT_EQ(run_script(helper_script("pg_server.sh"), {"stop", folder_ + "/db"}), 0)
          << "the server did not stop";
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void SetUp() override {
    ASSERT_EQ(status_, 0) << "the server of the test did not start; see " << folder_;
    ASSERT_GT(postmaster_, 1) << "no postmaster PID in " << folder_ << "/db/postmaster.pid";
    fresh_ = std::make_unique<FreshPgDatabase>(server());
  }

  // The database is dropped on a server that answers.
  void TearDown() override {
    thaw();
    fresh_.reset();
  }

  static PgServer server() { return {"127.0.0.1", port_, "postgres", ""}; }

  // Every process of the server, the postmaster first: new connections and
  // every backend stop answering, while the kernel still accepts
  // connections and takes what is sent. (Each backend runs in a process
  // group of its own, so one signal to the postmaster's group is not
  // enough.)
  static void freeze() { signal_server(SIGSTOP); }
  static void thaw() {
    if (postmaster_ > 1) signal_server(SIGCONT);
  }
  static void signal_server(int signal) {
    ::kill(postmaster_, signal);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the name may hold blanks, not ')'.
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == postmaster_) ::kill(std::stoi(name), signal);
    }
  }

  std::shared_ptr<const NodeConfig> config() const {
    const PgServer own = server();
    return NodeConfig::parse(
        node_toml("a", "node-a", dir_.path(), &own, fresh_->name(),
                  fmt::format("password = \"{}\"\nconnect_timeout = 2\nstatement_timeout = 1\n",
                              kPassword)),
        "node a");
  }

  std::string where() const { return fmt::format("127.0.0.1:{}/{}", port_, fresh_->name()); }

  // The probe's view of the same database.
  Document probe_section() const {
    return {{"host", "127.0.0.1"},   {"port", port_},         {"dbname", fresh_->name()},
            {"user", "postgres"},    {"password", kPassword}, {"connect_timeout", 2},
            {"statement_timeout", 1}};
  }

  static inline std::string folder_;
  static inline int port_ = 0;
  static inline int status_ = -1;
  static inline pid_t postmaster_ = 0;
  TempDir dir_;
  std::unique_ptr<FreshPgDatabase> fresh_;
};

// A server that stops answering mid-use: each statement ends after its
// bound with the error naming the database and the statement (never the
// password), or with the row callback's own error; once the server answers
// again the next statement works, on a new connection.
TEST_F(FrozenServerTest, AStatementWithoutAnAnswerEndsWithinItsBoundAndItsConnectionIsReplaced) {
  const auto db = store::open_database(config());
  db->execute("CREATE TABLE t (n BIGINT)");
  db->execute("INSERT INTO t VALUES (1)");
  // More rows than the sockets and libpq hold: the server is still sending
  // when it freezes.
  const std::string many_rows = "SELECT g, repeat('x', 200) FROM generate_series(1, 300000) g";
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string said;  // the error's text holds this
  };
  const std::vector<Case> cases = {
      {"a statement on the kept connection",
       [&] {
         freeze();
         db->execute("SELECT n FROM t");
       },
       fmt::format("PostgreSQL at {}: 'SELECT n FROM t' failed: no answer within 3 s", where())},
      {"rows still arriving",
       [&] {
         bool frozen = false;
         db->execute_kept_by_caller(many_rows, {}, [&](store::Row&&) {
           if (!frozen) freeze();
           frozen = true;
         });
       },
       fmt::format("PostgreSQL at {}: '{}' failed: no answer within 3 s", where(),
                   store::statement_head(many_rows))},
      {"a row callback that raises while the rest cannot be read",
       [&] {
         db->execute_kept_by_caller(many_rows, {}, [&](store::Row&&) {
           freeze();
           throw std::runtime_error("the caller gave up on row 1");
         });
       },
       "the caller gave up on row 1"},
  };
  for (const Case& c : cases) {
    const int opened = db->connections_opened();
    std::string message;
    const milliseconds took = timed([&] {
      try {
        c.run();
        ADD_FAILURE() << c.name << ": the statement returned";
      } catch (const std::exception& error) {
        message = error.what();
      }
    });
    EXPECT_NE(message.find(c.said), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find(kPassword), std::string::npos) << c.name << ": " << message;
    EXPECT_GE(took, kStatementBound - milliseconds(50)) << c.name;
    EXPECT_LT(took, kStatementBound + kSlack) << c.name;
    thaw();
    EXPECT_EQ(db->execute("SELECT n FROM t").rows.at(0).at(0), std::optional<std::string>("1"))
        << c.name;
    EXPECT_EQ(db->connections_opened(), opened + 1) << c.name << ": the connection was reused";
  }
}

// A connect to a frozen server ends within connect_timeout: the store's
// opening, this node's recovery state and the database probe.
TEST_F(FrozenServerTest, AConnectToAFrozenServerEndsWithinItsConnectTimeout) {
  utilities::ha::testing::FakeSiblings fakes;
  utilities::ha::postgres::PostgresProbe probe(fakes.qvlog);
  ASSERT_TRUE(probe.can_connect_to_postgresql(probe_section()));
  const auto configured = config();
  freeze();
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"the store",
       [&] {
         try {
           store::open_database(configured);
           ADD_FAILURE() << "the store opened";
         } catch (const OperationalError& error) {
           EXPECT_EQ(std::string(error.what()),
                     fmt::format("cannot connect to PostgreSQL at {} as postgres: no answer "
                                 "within 2 s",
                                 where()));
         }
       }},
      {"this node's recovery state",
       [&] { EXPECT_EQ(store::local_in_recovery(*configured), std::nullopt); }},
      {"the probe", [&] { EXPECT_FALSE(probe.can_connect_to_postgresql(probe_section())); }},
  };
  for (const Case& c : cases) {
    const milliseconds took = timed(c.run);
    EXPECT_GE(took, kConnectBound - milliseconds(50)) << c.name;
    EXPECT_LT(took, kConnectBound + kSlack) << c.name;
  }
  const auto& entries = fakes.qvlog.loggers["utilities.ha.postgres"].entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().text, "postgres probe: no answer within 2 s");
  thaw();
  EXPECT_TRUE(probe.can_connect_to_postgresql(probe_section()));
  EXPECT_EQ(store::open_database(configured)->connections_opened(), 1);
}

// The unit of work's deadline cuts each wait short: a statement, a connect
// and the probe on a frozen server raise DeadlineExceeded naming the
// deadline and the wait, long before their own bounds; the statement's
// connection is replaced. A deadline that has passed starts no wait and
// leaves the connection alone, and a transaction it stops leaves nothing.
TEST_F(FrozenServerTest, TheDeadlineOfTheUnitOfWorkEndsEveryWait) {
  Deadline deadline;
  const auto configured = config();
  const auto db = store::open_database(configured, store::Access::read_write, &deadline);
  db->execute("CREATE TABLE t (n BIGINT)");
  const auto count_rows = [&db] { return db->execute("SELECT count(*) FROM t").rows.at(0).at(0); };
  const auto in_half_a_second = [] { return Clock::now() + milliseconds(500); };
  const std::string name = "the test's deadline";

  // Passed already: nothing is sent, the connection stays.
  {
    ScopedDeadline passed(deadline, Clock::now() - milliseconds(1), name);
    EXPECT_THROW(db->execute("SELECT 1"), DeadlineExceeded);
  }
  EXPECT_EQ(count_rows(), std::optional<std::string>("0"));
  EXPECT_EQ(db->connections_opened(), 1);

  // Passed inside a transaction: rolled back, its connection closed.
  {
    ScopedDeadline soon(deadline, Clock::now() + milliseconds(300), name);
    EXPECT_THROW(db->transaction([&] {
      db->execute("INSERT INTO t VALUES (1)");
      std::this_thread::sleep_for(milliseconds(400));
      db->execute("INSERT INTO t VALUES (2)");
    }),
                 DeadlineExceeded);
  }
  EXPECT_EQ(count_rows(), std::optional<std::string>("0"));
  EXPECT_EQ(db->connections_opened(), 2);

  utilities::ha::testing::FakeSiblings fakes;
  utilities::ha::postgres::PostgresProbe probe(fakes.qvlog, &deadline);
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string waited_for;
  };
  const std::vector<Case> cases = {
      {"a statement", [&] { db->execute("SELECT 2"); },
       fmt::format("PostgreSQL at {}: 'SELECT 2'", where())},
      {"a connect", [&] { store::open_database(configured, store::Access::read_write, &deadline); },
       fmt::format("a connection to PostgreSQL at {}", where())},
      {"the probe", [&] { probe.can_connect_to_postgresql(probe_section()); },
       "the database probe of 127.0.0.1"},
  };
  freeze();
  for (const Case& c : cases) {
    std::string message;
    const milliseconds took = timed([&] {
      ScopedDeadline soon(deadline, in_half_a_second(), name);
      try {
        c.run();
        ADD_FAILURE() << c.name << ": no DeadlineExceeded";
      } catch (const DeadlineExceeded& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(message, name + " passed while waiting for " + c.waited_for) << c.name;
    EXPECT_GE(took, milliseconds(450)) << c.name;
    EXPECT_LT(took, kConnectBound) << c.name << ": the wait ran to its own bound";
  }
  thaw();
  ScopedDeadline later(deadline, Clock::now() + std::chrono::seconds(60), name);
  EXPECT_EQ(count_rows(), std::optional<std::string>("0"));
  EXPECT_EQ(db->connections_opened(), 3);
}

}  // namespace
}  // namespace store_test
