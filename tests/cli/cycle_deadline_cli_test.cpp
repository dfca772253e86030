// The monitor cycle's deadline as the periodic job lives it: a peer that
// stops answering (a listener that never speaks, a relay to the real broker
// that stops forwarding, a service port whose packets are dropped) holds a
// cycle no longer than [monitor] cycle_timeout; the job logs the step, counts
// the cycle as failed and mails the monitoring alert, and recovers on its own
// once the peer answers again. The service manager's watchdog hears from the
// job while a cycle runs, until the cycle has overrun its deadline by one more
// cycle_timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "tests/support/frozen_peers.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/message_constants.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::testing::decode_base64;
using utilities::ha::testing::DroppedPackets;
using utilities::ha::testing::SilentListener;
using utilities::ha::testing::TcpRelay;
namespace message_constants = utilities::ha::message_constants;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* NODE_NAME = "deadline-node";
constexpr const char* CLUSTER = "cli-cluster";
constexpr auto JOB_LIMIT = seconds(60);
constexpr int CYCLE_TIMEOUT = 2;

std::string describe(const utilities::ha::contracts::CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

class CycleDeadlineCliTest : public ::testing::Test {
 protected:
  CycleDeadlineCliTest() {
    std::filesystem::create_directories(runtime_ + ".env/bin");
    mail_command("exit 0");
  }

  // The mail command's stand-in: records its arguments, one line per mail,
  // then runs `then` (shell).
  void mail_command(const std::string& then) {
    write_file(interpreter_, "#!/bin/sh\necho \"$@\" >> " + mails_ + "\n" + then + "\n");
    ::chmod(interpreter_.c_str(), 0755);
  }

  // The node: the embedded store, the stand-in runtime, the deadline, and
  // `more` (the peer's section).
  // `more` (the peer's section); the alert after `alert_cycles` failed cycles.
  std::string config(const std::string& more, const std::string& integrations = "",
                     int alert_cycles = 2) const {
    return std::string("[node]\nid = \"deadline-node-1\"\nname = \"") + NODE_NAME +
           "\"\n\n[logging]\nlevel = \"info\"\nstderr = true\n\n[integrations]\nruntime_dir = \"" +
           runtime_ + "\"\nrun_as_user = \"root\"\n" + integrations +
           "\n[monitor]\ncluster_name = \"" + CLUSTER +
           "\"\nfailure_alert_cycles = " + std::to_string(alert_cycles) +
           "\ncycle_timeout = " + std::to_string(CYCLE_TIMEOUT) + "\n" + more;
  }

  utilities::ha::contracts::CommandResult ha(const std::vector<std::string>& args) {
    return run_ha_health(with_config(args));
  }
  std::vector<std::string> with_config(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Notifications on, and kept in the state folder by a cycle that reads
  // them (as every cycle that gets as far as the collection does), so that
  // the alert can go out while the cycles fail.
  void prepare() {
    write_file(config_, config(""));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"settings", "set", "notification_enabled", "true"},
          {"settings", "set", "notification_email", "ops@example.test"},
          {"monitor", "--no-notify"}}) {
      const auto r = ha(args);
      ASSERT_EQ(r.ret, 0) << describe(r);
    }
    std::filesystem::remove(mails_);
  }

  // The subjects of the mails handed to the stand-in, in order.
  std::vector<std::string> subjects() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(mails_));
    for (std::string line; std::getline(lines, line);) {
      const std::string payload = line.substr(line.rfind(' ') + 1);
      out.push_back(
          Document::parse(decode_base64(payload)).at("params").at("subject").get<std::string>());
    }
    return out;
  }
  bool wait_for_subject(const std::string& subject, seconds limit) const {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      for (const auto& s : subjects()) {
        if (s == subject) return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  TempDir dir_;
  std::string state_dir_ = dir_.path() + "/state";
  std::string config_ = dir_.path() + "/node.toml";
  std::string runtime_ = dir_.path() + "/runtime/";
  std::string interpreter_ = runtime_ + ".env/bin/python3";
  std::string mails_ = dir_.path() + "/mails.log";
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", state_dir_};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
  ScopedEnv no_socket_{"NOTIFY_SOCKET", std::nullopt};
};

const std::string& alert_subject() {
  static const std::string subject = message_constants::fill_template(
      message_constants::MONITORING_FAILS_SUBJECT, {CLUSTER, NODE_NAME});
  return subject;
}

// The seconds of each "stopped in step STEP by its deadline, N s after its
// start" line of the job's log.
std::vector<double> stopped_after(const std::string& log, const std::string& step) {
  std::vector<double> out;
  const std::regex line("monitor cycle stopped in step " + step +
                        " by its deadline, ([0-9.]+) s after its start \\(cycle_timeout " +
                        std::to_string(CYCLE_TIMEOUT) + " s\\); it counts as a failed cycle");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stod((*it)[1]));
  }
  return out;
}

TEST_F(CycleDeadlineCliTest, AFrozenPeerStopsTheCycleAtItsDeadlineAndTheAlertIsMailed) {
  const char* amqp_host = std::getenv("HA_TEST_AMQP_HOST");
  const char* amqp_port = std::getenv("HA_TEST_AMQP_PORT");
  ASSERT_TRUE(amqp_host && amqp_port) << "run `source <(scripts/test-services env)` first";

  struct Peer {
    std::string section;                      // the node's configuration of it
    std::string waiting;                      // what the cycle waited for when its deadline passed
    std::function<void()> thaw;               // answers again; null: never
    std::vector<std::shared_ptr<void>> keep;  // what the peer is made of
  };
  const struct {
    const char* name;
    std::function<Peer()> make;
  } cases[] = {
      {"a message queue that accepts and never answers",
       [] {
         auto broker = std::make_shared<SilentListener>();
         const std::string at = "127.0.0.1:" + std::to_string(broker->port());
         return Peer{"[rabbitmq]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker->port()) +
                         "\ntimeout = 30\n",
                     "the message queue at " + at + " to log in",
                     nullptr,
                     {broker}};
       }},
      {"the real message queue behind a relay that stops forwarding",
       [&] {
         auto relay = std::make_shared<TcpRelay>(amqp_host, std::atoi(amqp_port));
         relay->freeze(true);
         const std::string at = "127.0.0.1:" + std::to_string(relay->port());
         return Peer{"[rabbitmq]\nhost = \"127.0.0.1\"\nport = " + std::to_string(relay->port()) +
                         "\ntimeout = 30\nqueues = [\"ha-health-cli-workflow\"]\n",
                     "the message queue at " + at + " to log in",
                     [relay] { relay->freeze(false); },
                     {relay}};
       }},
      {"a service port whose packets are dropped",
       [] {
         auto service = std::make_shared<SilentListener>();
         auto dropped = std::make_shared<DroppedPackets>(service->port());
         const std::string at = "127.0.0.1:" + std::to_string(service->port());
         Peer peer{"[[services]]\nname = \"search\"\ntcp = \"" + at + "\"\ntimeout = 30\n",
                   "the tcp check of service search to connect to " + at,
                   nullptr,
                   {service}};
         if (!dropped->available()) {
           ADD_FAILURE() << "no nftables rule: " << dropped->error();
           return Peer{};
         }
         // Kept by the thaw alone: removing the rule lets the packets through.
         auto kept = std::make_shared<std::shared_ptr<DroppedPackets>>(dropped);
         peer.thaw = [kept] { kept->reset(); };
         return peer;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir_);
    prepare();
    const Peer peer = c.make();
    if (peer.section.empty()) continue;
    write_file(config_, config(peer.section));
    RunningHaHealth job(with_config({"monitor", "--interval", "1"}), dir_.path());

    // Two cycles stopped at the deadline, in the collection, each logged
    // with the step and what it waited for; then the alert of failed
    // monitoring.
    ASSERT_TRUE(job.wait_for_err("it counts as a failed cycle", 2, JOB_LIMIT)) << job.err();
    EXPECT_TRUE(job.wait_for_err("mail handed over: '" + alert_subject() + "' to 1 recipient(s)", 1,
                                 JOB_LIMIT))
        << job.err();
    EXPECT_TRUE(wait_for_subject(alert_subject(), seconds(20))) << job.err();
    const std::string log = job.err();
    const std::vector<double> stops = stopped_after(log, "collection");
    ASSERT_GE(stops.size(), 2u) << log;
    for (const double s : stops) {
      // Ended by the deadline: not before it, and long before the peer's own
      // time-out of 30 s (a second of room for a slow build).
      EXPECT_GE(s, CYCLE_TIMEOUT - 0.05) << log;
      EXPECT_LT(s, CYCLE_TIMEOUT + 1.0) << log;
    }
    EXPECT_NE(log.find("Error while monitoring cluster health: the monitor cycle's deadline "
                       "(cycle_timeout 2 s) passed while waiting for " +
                       peer.waiting),
              std::string::npos)
        << log;

    if (peer.thaw) {
      // Recovery without a restart: the next cycle succeeds and says so.
      peer.thaw();
      const std::string recovered = message_constants::fill_template(
          message_constants::MONITORING_RECOVERED_SUBJECT, {CLUSTER, NODE_NAME});
      EXPECT_TRUE(job.wait_for_err("monitor cycle succeeded again after", 1, JOB_LIMIT))
          << job.err();
      EXPECT_TRUE(wait_for_subject(recovered, seconds(20))) << job.err();
    }
    job.send(SIGTERM);
    int status = 0;
    ASSERT_TRUE(job.wait_for_exit(JOB_LIMIT, status)) << job.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << job.err();
    const std::vector<std::string> mailed = subjects();
    ASSERT_FALSE(mailed.empty());
    EXPECT_EQ(mailed.front(), alert_subject()) << "the first mail";
  }
}

// A single run has the same deadline (30 s unless set) and exits 1 for a
// cycle that it stopped.
TEST_F(CycleDeadlineCliTest, ASingleRunStopsAtTheDeadlineAndExitsOne) {
  prepare();
  SilentListener broker;
  write_file(config_, config("[rabbitmq]\nhost = \"127.0.0.1\"\nport = " +
                             std::to_string(broker.port()) + "\ntimeout = 30\n"));
  const auto r = ha({"monitor"});
  EXPECT_EQ(r.ret, 1) << describe(r);
  const std::vector<double> stops = stopped_after(r.err, "collection");
  ASSERT_EQ(stops.size(), 1u) << r.err;
  EXPECT_LT(stops[0], CYCLE_TIMEOUT + 1.0) << r.err;
}

// As a Type=notify service with a watchdog of a second: the job tells it
// that it is alive from the start of a cycle on, also past the cycle's
// deadline (the alert mail runs after it and hangs here), until the cycle has
// overrun its deadline by one more cycle_timeout; then nothing, and the job
// logs why, until the cycle returns (the mail command's own time-out ends
// it). The service manager would have restarted the job in that silence.
TEST_F(CycleDeadlineCliTest, TheWatchdogHearsFromTheJobUntilTheCycleIsStuck) {
  prepare();
  SilentListener broker;
  mail_command("exec sleep 30");
  constexpr int MAIL_TIMEOUT = 7;
  // The alert goes out on the first failed cycle, and hangs.
  write_file(config_, config("[rabbitmq]\nhost = \"127.0.0.1\"\nport = " +
                                 std::to_string(broker.port()) + "\ntimeout = 30\n",
                             "mail_timeout = " + std::to_string(MAIL_TIMEOUT) + "\n", 1));
  NotifySocket manager(dir_.path() + "/notify");
  ScopedEnv socket_env("NOTIFY_SOCKET", manager.path());
  ScopedEnv watchdog_env("WATCHDOG_USEC", "1000000");
  ScopedEnv watchdog_pid_env("WATCHDOG_PID", std::nullopt);
  RunningHaHealth job(with_config({"monitor", "--interval", "3600"}), dir_.path());

  struct Message {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Message> messages;
  for (const auto until = Clock::now() + JOB_LIMIT; Clock::now() < until;) {
    const auto message = manager.receive(milliseconds(200));
    if (!message) continue;
    messages.push_back({Clock::now(), *message});
    if (message->rfind("READY=1\n", 0) == 0) break;
  }
  ASSERT_FALSE(messages.empty()) << job.err();
  ASSERT_EQ(messages.back().text.rfind("READY=1\nWATCHDOG=1\nSTATUS=last cycle ", 0), 0u)
      << messages.back().text << "\n"
      << job.err();
  EXPECT_NE(messages.back().text.find(": failed in collection: "), std::string::npos)
      << messages.back().text;
  const auto start = messages.front().at;  // told at the start of the cycle
  const auto deadline = start + seconds(CYCLE_TIMEOUT);
  const auto stuck_at = deadline + seconds(CYCLE_TIMEOUT);
  std::vector<double> alive_at;  // seconds since the start
  for (auto m = messages.begin(); m + 1 != messages.end(); ++m) {
    EXPECT_EQ(m->text, "WATCHDOG=1");
    alive_at.push_back(std::chrono::duration<double>(m->at - start).count());
  }
  const auto told_past_deadline =
      std::count_if(messages.begin(), messages.end() - 1, [&](const Message& m) {
        return m.at > deadline + milliseconds(300) && m.at < stuck_at - milliseconds(300);
      });
  EXPECT_GE(told_past_deadline, 2) << "while the alert mail hangs past the deadline";
  // Half the watchdog's second between messages while telling...
  for (std::size_t i = 1; i < alive_at.size(); ++i)
    EXPECT_LT(alive_at[i] - alive_at[i - 1], 0.8) << "after " << alive_at[i - 1] << " s";
  // ... and silence from one more cycle_timeout past the deadline until the
  // mail command's time-out ended the cycle.
  EXPECT_LT(messages[messages.size() - 2].at, stuck_at + milliseconds(300))
      << "last told " << alive_at.back() << " s after the start";
  EXPECT_GE(messages.back().at, deadline + seconds(MAIL_TIMEOUT) - milliseconds(300));
  EXPECT_EQ(count_of(job.err(),
                     "past its deadline (cycle_timeout 2 s) without returning: the "
                     "watchdog is no longer told that the job is alive"),
            1u)
      << job.err();
  EXPECT_NE(job.err().find("the mail command exited 124"), std::string::npos) << job.err();

  // Between cycles the job tells the watchdog again.
  const auto next = manager.receive(milliseconds(5000));
  ASSERT_TRUE(next) << job.err();
  EXPECT_EQ(*next, "WATCHDOG=1");
  job.send(SIGTERM);
  int status = 0;
  ASSERT_TRUE(job.wait_for_exit(JOB_LIMIT, status)) << job.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << job.err();
}

}  // namespace
}  // namespace tools::ha_health::testing
