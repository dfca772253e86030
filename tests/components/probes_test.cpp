// The three probes and the queue counts against real servers on loopback:
// PostgreSQL and RabbitMQ from scripts/test-services, and an HTTP server that
// the test runs in a thread of its own for the search index.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/frozen_peers.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/es/es.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/ha/postgres/postgres.h"

namespace utilities::ha {
namespace {

// An unset and an empty variable count alike. The ASSERT macros need a void function, so the
// failure is recorded here and the empty text returned; the caller has to test for it before going
// on.
std::string service_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run `scripts/test-services up` and "
                  << "`source <(scripts/test-services env)` before the component tests";
    return "";
  }
  return value;
}

// A loopback port that nothing listens on: bound once to learn a free
// number, then closed again.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave the port at zero, which asks the kernel to pick a free one in bind;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Must hold the size of the address before the call, as getsockname reads it and then overwrites
  // it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel gives the port in network byte order.
  return ntohs(addr.sin_port);
}

// A socket listening on a free loopback port, which goes to `port`.
int loopback_listener(int& port) {
  // SOCK_CLOEXEC keeps the descriptor out of programs that this process might execute.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once this returns, the kernel queues clients by itself, so a probe can connect before anyone
  // has called accept.
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// One-connection HTTP server on a loopback port: reads the request head and
// answers with `status` (or, when `status` is 0, accepts and stays silent).
class HttpServer {
 public:
  // The socket listens before the thread starts: serve() reads `listener_`, and url() is usable as
  // soon as the constructor is done.
  explicit HttpServer(int status) : status_(status) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the thread's polling, the join waits for that, and then the
  // socket may go. Closing it first would take it away from a thread still polling it.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& request() const { return request_; }  // read after the probe returned

 private:
  void serve() {
    // Bounded: the thread gives up after 10 s without a client.
    pollfd pfd{listener_, POLLIN, 0};
    // Many short rounds instead of one long wait let the thread see `stop_` within about 100 ms,
    // so a server that was never asked does not hold up the test.
    for (int i = 0; i < 100 && !stop_; ++i) {
      // A result of 1 means a client is waiting, so accept does not block. A time-out (0) and an
      // error (-1) both go to the next round.
      if (::poll(&pfd, 1, 100) != 1) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      char buf[4096];
      // The head may come in several pieces. The search runs over all the text so far, so a blank
      // line split between two reads is still found. A client that closes early, or an error, ends
      // the reading.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      if (status_ != 0) {
        const std::string body = "{\"tagline\": \"search\"}";
        // The length is counted from the body, 21 bytes, so the client knows where the answer ends
        // without waiting for the close. MSG_NOSIGNAL below turns a client that has gone away into
        // an error instead of a SIGPIPE that would end the test program.
        const std::string response = "HTTP/1.1 " + std::to_string(status_) +
                                     " Whatever\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                     body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      } else {
        pollfd wait{client, POLLIN, 0};
        // The waiting is done by poll, so the body is empty. The loop ends when the client closes
        // or sends more, or when the destructor sets the flag; until then the connection stays
        // open and unanswered.
        while (!stop_ && ::poll(&wait, 1, 50) == 0) {
        }
      }
      ::close(client);
      return;
    }
  }

  // The status code to answer with; 0 selects the silent mode.
  int status_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the server's thread reads it.
  std::atomic<bool> stop_{false};
  // Has no lock: the thread stops appending before it sends the answer, so the text no longer
  // changes once the client has that answer.
  std::string request_;
  std::thread thread_;
};

class ProbesTest : public testing::SiblingsTest {};

// Each bad section is a copy of the good one with a single field changed, so a false answer is due
// to that field.
TEST_F(ProbesTest, PostgresAgainstTheTestServer) {
  const std::string port = service_env("HA_TEST_PG_PORT");
  // std::stoi throws on an empty text, so the test has to stop here.
  ASSERT_FALSE(port.empty());
  postgres::PostgresProbe probe(fakes.qvlog);
  const Document good = {
      {"host", "127.0.0.1"}, {"port", std::stoi(port)}, {"dbname", "ha_health_test"},
      {"user", "postgres"},  {"password", ""},          {"connect_timeout", 2}};
  // Without this success the false answers below would prove nothing, as a server that is down
  // gives them too.
  EXPECT_TRUE(probe.can_connect_to_postgresql(good));

  struct Case {
    const char* name;
    Document section;
  };
  Document bad_db = good;
  bad_db["dbname"] = "no_such_database";
  Document closed = good;
  closed["port"] = closed_port();
  Document no_host = good;
  no_host.erase("host");
  const std::vector<Case> cases = {{"missing database", bad_db},
                                   {"closed port", closed},
                                   {"no host", no_host},
                                   {"null section", nullptr}};
  for (const auto& c : cases) EXPECT_FALSE(probe.can_connect_to_postgresql(c.section)) << c.name;
  // A null section answers false, but a list or a connection string raises, so a wrongly typed
  // setting is not taken for a database that is down.
  EXPECT_THROW(probe.can_connect_to_postgresql(Document::array({"127.0.0.1"})), TypeError);
  EXPECT_THROW(probe.can_connect_to_postgresql("host=127.0.0.1"), TypeError);
}

TEST_F(ProbesTest, PostgresFailureReasonNeverShowsThePassword) {
  postgres::PostgresProbe probe(fakes.qvlog);
  // The closed port makes the probe fail, and log its reason, without any server.
  const Document section = {{"host", "127.0.0.1"},
                            {"port", closed_port()},
                            {"user", "postgres"},
                            {"password", "s3cret-pw"},
                            {"connect_timeout", 1}};
  EXPECT_FALSE(probe.can_connect_to_postgresql(section));
  const auto& entries = fakes.qvlog.loggers["utilities.ha.postgres"].entries;
  // With no entry at all the loop below would pass without having checked anything.
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e.text.find("s3cret-pw"), std::string::npos) << e.text;
}

// The status decides, not the fact of an answer: 200 and 204 count as reachable, while 503 and 401
// do not, although a server replied.
TEST_F(ProbesTest, SearchIndexAnswersDecide) {
  es::SearchIndexProbe probe(fakes.qvlog);
  struct Case {
    int status;
    bool reachable;
  };
  for (const auto& c : std::vector<Case>{{200, true}, {204, true}, {503, false}, {401, false}}) {
    // A new server for each case, as one serves a single connection.
    HttpServer server(c.status);
    EXPECT_EQ(probe.check_connection({{"url", server.url()}, {"timeout", 5}}), c.reachable)
        << c.status;
    // Searching backwards from position 0 can match at the very start alone, so this checks the
    // request line and not some later text.
    EXPECT_EQ(server.request().rfind("GET / HTTP/1.1\r\n", 0), 0U) << server.request();
  }
}

TEST_F(ProbesTest, SearchIndexUnreachableOrSilentIsFalse) {
  es::SearchIndexProbe probe(fakes.qvlog);
  EXPECT_FALSE(probe.check_connection(
      {{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"}, {"timeout", 1}}));
  {
    HttpServer silent(0);  // accepts, never answers: the fractional time-out ends it
    EXPECT_FALSE(probe.check_connection({{"url", silent.url()}, {"timeout", 0.3}}));
  }
  EXPECT_FALSE(probe.check_connection(nullptr));
  EXPECT_FALSE(probe.check_connection(Document::object()));
  EXPECT_FALSE(probe.check_connection({{"url", "file:///etc/passwd"}}));  // HTTP only
  // A number is no section, so it raises, unlike the null and the empty map above.
  EXPECT_THROW(probe.check_connection(5), TypeError);
}

TEST_F(ProbesTest, SearchIndexSendsBasicAuthentication) {
  es::SearchIndexProbe probe(fakes.qvlog);
  // This server takes one connection and answers 200 without asking for a login, so the
  // credentials have to be in the first request.
  HttpServer server(200);
  EXPECT_TRUE(probe.check_connection(
      {{"url", server.url()}, {"user", "reader"}, {"password", "pw"}, {"timeout", 5}}));
  // base64("reader:pw")
  EXPECT_NE(server.request().find("Authorization: Basic cmVhZGVyOnB3"), std::string::npos)
      << server.request();
}

// Null tells the caller that a variable is missing; the failure itself is already recorded. Both
// variables are read before the test, so one run names both if both are missing.
Document mq_section() {
  const std::string host = service_env("HA_TEST_AMQP_HOST");
  const std::string port = service_env("HA_TEST_AMQP_PORT");
  if (host.empty() || port.empty()) return nullptr;
  return {{"host", host},    {"port", std::stoi(port)}, {"vhost", "/"},
          {"user", "guest"}, {"password", "guest"},     {"timeout", 5}};
}

// The same scheme as for PostgreSQL: a good section first, then copies with one fault each.
TEST_F(ProbesTest, MessageQueueAgainstTheTestBroker) {
  const Document good = mq_section();
  ASSERT_FALSE(good.is_null());
  mq::MessageQueueProbe probe(fakes.qvlog);
  EXPECT_TRUE(probe.can_connect_to_mq(good));
  Document wrong_password = good;
  wrong_password["password"] = "not-the-password";
  Document closed = good;
  closed["port"] = closed_port();
  closed["timeout"] = 0.5;
  Document no_vhost = good;
  // The account is right in this copy; it is the opening of the virtual host that the broker
  // refuses.
  no_vhost["vhost"] = "/no-such-vhost";
  for (const auto& [name, section] :
       std::vector<std::pair<const char*, Document>>{{"wrong password", wrong_password},
                                                     {"closed port", closed},
                                                     {"missing vhost", no_vhost},
                                                     {"null", nullptr}}) {
    EXPECT_FALSE(probe.can_connect_to_mq(section)) << name;
  }
  EXPECT_THROW(probe.can_connect_to_mq("amqp://"), TypeError);
  // Read after all the probes have run, so the entries of the refused login are among them.
  for (const auto& e : fakes.qvlog.loggers["utilities.ha.mq"].entries) {
    EXPECT_EQ(e.text.find("not-the-password"), std::string::npos) << e.text;
  }
}

// Declares `queue` (deleted first) and publishes `messages` to it.
void fill_queue(const Document& section, const std::string& queue, int messages) {
  // A failed ASSERT leaves this helper alone and not the test that called it, which goes on with
  // the failure recorded.
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval tv{5, 0};
  // This variant takes a time limit, so an unreachable broker costs five seconds at most here.
  ASSERT_EQ(amqp_socket_open_noblock(socket, section["host"].get<std::string>().c_str(),
                                     section["port"].get<int>(), &tv),
            AMQP_STATUS_OK);
  // Host and port come from the section, but the account and the virtual host are fixed to the
  // values mq_section() gives.
  ASSERT_EQ(
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
      AMQP_RESPONSE_NORMAL);
  amqp_channel_open(conn, 1);
  // The call above does not return a status; the outcome of the last request has to be fetched
  // from the connection.
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  // The two zeros drop the queue even if it is in use or holds messages. A queue left with other
  // arguments would also make the declare below fail.
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  // The broker drops the queue a minute after its last use.
  amqp_table_entry_t expires;
  expires.key = amqp_cstring_bytes("x-expires");
  // The kind has to match the member of the union set below. The value is in milliseconds, so
  // 60000 is the minute.
  expires.value.kind = AMQP_FIELD_KIND_I32;
  expires.value.value.i32 = 60000;
  // The table points at `expires` and copies nothing, so `expires` must live until the declare is
  // sent.
  const amqp_table_t arguments{1, &expires};
  // Neither exclusive nor auto-deleted, as the code under test counts the queue from another
  // connection after this one has closed.
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, arguments);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  // Has to come before the first publish: the broker confirms just what is published in this mode,
  // and numbers it from 1.
  amqp_confirm_select(conn, 1);
  ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  for (int i = 0; i < messages; ++i) {
    const std::string body = "workflow " + std::to_string(i);
    // The empty exchange name is the default exchange, which routes by queue name. An OK here
    // means that the message was written to the socket, not that the broker has it.
    ASSERT_EQ(amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                                 nullptr, amqp_cstring_bytes(body.c_str())),
              AMQP_STATUS_OK);
  }
  // Wait for the broker's confirms, so the counts below see every message.
  for (int confirmed = 0; confirmed < messages;) {
    amqp_frame_t frame;
    timeval wait{5, 0};
    // A confirm that never comes fails the test after five seconds instead of hanging it.
    ASSERT_EQ(amqp_simple_wait_frame_noblock(conn, &frame, &wait), AMQP_STATUS_OK);
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
      const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      // One confirm may cover all messages up to its tag: for three messages, a multiple confirm
      // with tag 3 takes the count from 0 to 3 at once, while a single one adds 1.
      confirmed = ack->multiple ? static_cast<int>(ack->delivery_tag) : confirmed + 1;
    }
  }
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

TEST_F(ProbesTest, QueueMessageCountsOfARealQueue) {
  Document section = mq_section();
  ASSERT_FALSE(section.is_null());
  // The process id keeps runs that share a broker out of each other's queues.
  const std::string queue = "ha-health-test-workflow-" + std::to_string(::getpid());
  const std::string empty = queue + "-empty";
  fill_queue(section, queue, 3);
  fill_queue(section, empty, 0);

  section["queues"] = {queue, empty};
  // The whole document is compared, so a full success also has no "errors" key. An existing empty
  // queue counts 0, not null.
  EXPECT_EQ(mq::queue_message_counts(section),
            (Document{{"total_size", 3}, {"queues", {{queue, 3}, {empty, 0}}}}));

  // A missing queue closes the channel only: the queue after it is still counted.
  section["queues"] = {"ha-health-no-such-queue", queue};
  const Document partial = mq::queue_message_counts(section);
  // One unknown count makes the total null, although the other queue gave 3: a partial sum would
  // look like a true total.
  EXPECT_TRUE(partial["total_size"].is_null()) << dumps(partial);
  EXPECT_TRUE(partial["queues"]["ha-health-no-such-queue"].is_null());
  EXPECT_EQ(partial["queues"][queue], 3);
  EXPECT_NE(partial["errors"]["ha-health-no-such-queue"].get<std::string>().find("404"),
            std::string::npos)
      << dumps(partial);

  section["queues"] = Document::array();
  // With no queue named the total is a real 0 and there is no error.
  EXPECT_EQ(mq::queue_message_counts(section),
            (Document{{"total_size", 0}, {"queues", Document::object()}}));
}

// The periodic job counts the workflow queues every cycle on one connection;
// a connection cut since the last count is replaced once and the counts are
// read on the new one; a broker that cannot be reached is reported as ever.
TEST_F(ProbesTest, QueueCountsKeepTheirConnectionAndReplaceABrokenOne) {
  Document section = mq_section();
  ASSERT_FALSE(section.is_null());
  const std::string queue = "ha-health-test-kept-" + std::to_string(::getpid());
  fill_queue(section, queue, 2);
  // Stands between the counter and the broker, so the test can cut the connection and count how
  // many came through. `section` still leads straight to the broker.
  testing::TcpRelay relay(section["host"].get<std::string>(), section["port"].get<int>());
  Document through = section;
  through["port"] = relay.port();
  through["timeout"] = 2;
  // The missing queue is asked for in each round: its 404 closes the channel, and the connection
  // has to outlast that to be kept.
  through["queues"] = {queue, "ha-health-no-such-queue"};
  // The full result expected for a given count, down to the broker's own words. The total is null
  // because of the missing queue.
  const auto counted = [&](int messages) {
    return Document::parse(
        R"({"total_size": null, "queues": {")" + queue + R"(": )" + std::to_string(messages) +
        R"(, "ha-health-no-such-queue": null}, "errors": {"ha-health-no-such-queue": )"
        R"("404 NOT_FOUND - no queue 'ha-health-no-such-queue' in vhost '/'"}})");
  };

  mq::QueueCounter counter;
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(counter.message_counts(through), counted(2)) << "cycle " << cycle;
  }
  // Checked at both ends: first the counter's own figure, then what the relay saw.
  EXPECT_EQ(counter.connections_opened(), 1);
  EXPECT_EQ(relay.relayed(), 1) << "one connection reached the broker";

  relay.cut();
  // The result is the same as before the cut, so the caller sees nothing of the replacement.
  EXPECT_EQ(counter.message_counts(through), counted(2)) << "after the cut";
  EXPECT_EQ(counter.connections_opened(), 2);
  EXPECT_EQ(relay.relayed(), 2);
  EXPECT_EQ(counter.message_counts(through), counted(2));
  EXPECT_EQ(relay.relayed(), 2) << "the new connection is kept in turn";

  // Cut, and nothing answers the one new try: the failure of today.
  relay.refuse(true);
  relay.cut();
  const Document down = counter.message_counts(through);
  EXPECT_TRUE(down["total_size"].is_null()) << dumps(down);
  // Without a connection there is no entry per queue and a single "error", unlike the null and the
  // "errors" map of a missing queue.
  EXPECT_EQ(down["queues"], Document::object()) << dumps(down);
  EXPECT_NE(down["error"].get<std::string>().find("login as 'guest' on 127.0.0.1:"),
            std::string::npos)
      << dumps(down);
  EXPECT_EQ(counter.connections_opened(), 2) << "the try did not get as far as a connection";
  relay.refuse(false);
  // The failed try leaves nothing behind that has to be reset; the next count simply connects.
  EXPECT_EQ(counter.message_counts(through), counted(2)) << "back once the broker answers";
  EXPECT_EQ(counter.connections_opened(), 3);
  EXPECT_EQ(relay.relayed(), 3);

  // Another broker or user: a connection of its own.
  EXPECT_EQ(counter.message_counts(section)["queues"].size(), 0u);
  EXPECT_EQ(counter.connections_opened(), 3) << "no queue named: nothing to connect for";
  Document direct = section;
  // Without the missing queue the total is a number again.
  direct["queues"] = {queue};
  EXPECT_EQ(counter.message_counts(direct)["total_size"], 2);
  // The kept connection belongs to the relay's port, so the broker's own port needs a fourth,
  // which the relay does not see.
  EXPECT_EQ(counter.connections_opened(), 4);
  EXPECT_EQ(relay.relayed(), 3);
}

// A probe whose own time-out passes answers false, as ever; one that the
// deadline of the unit of work cuts short raises DeadlineExceeded naming
// what it waited for, and one asked after the deadline does not start. The
// peers accept and never answer.
TEST_F(ProbesTest, AProbeCutByTheDeadlineRaisesWhereItsOwnTimeOutAnswersFalse) {
  testing::SilentListener broker;
  const std::string broker_at = "127.0.0.1:" + std::to_string(broker.port());
  const struct {
    const char* name;
    // Takes the deadline, which may be null, and the probe's own time-out in seconds.
    std::function<bool(const Deadline*, double timeout)> probe;
    // The two texts differ for the message queue: cut midway it has connected and waits for the
    // login, but with the deadline already past it has not yet begun to connect.
    std::string cut_while;      // what it waited for when the deadline passed
    std::string passed_before;  // what it was about to wait for
  } probes[] = {
      {"search index",
       [this](const Deadline* deadline, double timeout) {
         // Made anew for each call, as one server takes one connection; the broker's listener is
         // shared by all calls.
         HttpServer silent(0);
         return es::SearchIndexProbe(fakes.qvlog, deadline)
             .check_connection({{"url", silent.url()}, {"timeout", timeout}});
       },
       "the search index to answer", "the search index to answer"},
      {"message queue",
       [&](const Deadline* deadline, double timeout) {
         return mq::MessageQueueProbe(fakes.qvlog, deadline)
             .can_connect_to_mq(
                 {{"host", "127.0.0.1"}, {"port", broker.port()}, {"timeout", timeout}});
       },
       "the message queue at " + broker_at + " to log in",
       "the message queue at " + broker_at + " to connect"},
  };
  using std::chrono::milliseconds;
  for (const auto& p : probes) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(p.probe(nullptr, 0.3)) << "its own time-out";
    Deadline unset;
    EXPECT_FALSE(p.probe(&unset, 0.3)) << "a deadline that is not set cuts nothing";
    // With 300 ms the deadline falls due during the wait; with -1 ms it has passed before the
    // probe starts.
    for (const milliseconds in : {milliseconds(300), milliseconds(-1)}) {
      Deadline deadline;
      const ScopedDeadline scope(deadline, Deadline::Clock::now() + in, "the test's deadline");
      const auto started = Deadline::Clock::now();
      try {
        // The probe's own 30 seconds are far longer than the deadline, so the deadline has to be
        // what ends the wait.
        p.probe(&deadline, 30);
        ADD_FAILURE() << "no DeadlineExceeded, deadline in " << in.count() << " ms";
      } catch (const DeadlineExceeded& error) {
        EXPECT_EQ(std::string(error.what()), "the test's deadline passed while waiting for " +
                                                 (in.count() > 0 ? p.cut_while : p.passed_before));
      }
      // The limit lies between the 0.3 s of the deadline and the 30 s of the time-out: ample for a
      // slow machine, yet too short for a probe that sat out its own time.
      EXPECT_LT(Deadline::Clock::now() - started, std::chrono::seconds(20))
          << "waited for its own time-out";
    }
  }
}

// A count that the deadline cuts short raises, and the connection it was
// asked on is never asked again: the broker may still answer the question.
// The next count opens a new connection.
TEST_F(ProbesTest, QueueCountsDropTheirConnectionAfterAMissedDeadline) {
  Document section = mq_section();
  ASSERT_FALSE(section.is_null());
  const std::string queue = "ha-health-test-frozen-" + std::to_string(::getpid());
  fill_queue(section, queue, 1);
  testing::TcpRelay relay(section["host"].get<std::string>(), section["port"].get<int>());
  Document through = section;
  through["port"] = relay.port();
  through["timeout"] = 30;
  through["queues"] = {queue};
  const Document one = {{"total_size", 1}, {"queues", {{queue, 1}}}};

  // Declared before the counter, which keeps its address. It is not set yet, so the first count
  // runs without a limit.
  Deadline deadline;
  mq::QueueCounter counter(&deadline);
  EXPECT_EQ(counter.message_counts(through), one);
  EXPECT_EQ(relay.relayed(), 1);

  // The connection opened by the first count is still up, but answers no longer come through.
  relay.freeze(true);
  {
    const ScopedDeadline scope(deadline, Deadline::Clock::now() + std::chrono::milliseconds(300),
                               "the test's deadline");
    try {
      counter.message_counts(through);
      ADD_FAILURE() << "no DeadlineExceeded from a frozen broker";
    } catch (const DeadlineExceeded& error) {
      // The text names the queue, which shows that the wait was for a count on the kept connection
      // and not for a new connect.
      EXPECT_EQ(std::string(error.what()),
                "the test's deadline passed while waiting for the message queue at 127.0.0.1:" +
                    std::to_string(relay.port()) + " to count queue " + queue);
    }
  }
  relay.freeze(false);
  EXPECT_EQ(counter.message_counts(through), one) << "counted again";
  EXPECT_EQ(counter.connections_opened(), 2) << "on a new connection";
  EXPECT_EQ(relay.relayed(), 2);

  // Past the deadline nothing is asked, and the kept connection stays kept.
  {
    const ScopedDeadline scope(deadline, Deadline::Clock::now() - std::chrono::seconds(1),
                               "the test's deadline");
    EXPECT_THROW(counter.message_counts(through), DeadlineExceeded);
  }
  EXPECT_EQ(counter.message_counts(through), one);
  // Still two: nothing was sent after the deadline, so no late answer can be waiting on the kept
  // connection.
  EXPECT_EQ(counter.connections_opened(), 2);
}

TEST_F(ProbesTest, QueueMessageCountsWithoutABroker) {
  // A null section is no error of type: the result has the usual form, with a null total and the
  // reason in "error".
  const Document none = mq::queue_message_counts(nullptr);
  EXPECT_TRUE(none["total_size"].is_null());
  EXPECT_EQ(none["error"], "no message queue is configured");

  const Document closed = {
      {"host", "127.0.0.1"}, {"port", closed_port()}, {"timeout", 0.5}, {"queues", {"workflow"}}};
  const Document down = mq::queue_message_counts(closed);
  EXPECT_TRUE(down["total_size"].is_null());
  EXPECT_NE(down["error"].get<std::string>().find("cannot connect to 127.0.0.1:"),
            std::string::npos)
      << dumps(down);

  // These sections name no host, and still the error is about the type of "queues": it has to be a
  // list, and its items have to be texts.
  EXPECT_THROW(mq::queue_message_counts({{"queues", "workflow"}}), TypeError);
  EXPECT_THROW(mq::queue_message_counts({{"queues", {1}}}), TypeError);
}

}  // namespace
}  // namespace utilities::ha
