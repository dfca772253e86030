// The embedded store on a full disk, as it happens: the state folder is a
// small ext4 file system of the test's own (a loop-mounted image, no blocks
// reserved for root), filled up to its last byte. A cycle then cannot store
// its record, yet it still collects, mails the disk alert of self-node
// monitoring, and counts as a failed cycle; the periodic job mails the
// monitoring alert after failure_alert_cycles such cycles although the state
// folder cannot keep the count; status and show still read the store. Needs
// root (mount); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/monitor_self_node/monitor_self_node.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::testing::decode_base64;
namespace message_constants = utilities::ha::message_constants;
using Clock = std::chrono::steady_clock;

constexpr const char* NODE_NAME = "full-node";
constexpr const char* CLUSTER = "full-cluster";

std::string describe(const utilities::ha::contracts::CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

bool run_quietly(const std::string& command) { return std::system(command.c_str()) == 0; }

// A file system of `megabytes` MiB mounted at `at` while it lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& image, const std::string& at, int megabytes) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = run_quietly("truncate -s " + std::to_string(megabytes) + "M '" + image +
                           "' && mkfs.ext4 -q -F -m 0 '" + image + "' >/dev/null 2>&1 && " +
                           "mount -o loop '" + image + "' '" + at + "'");
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

  // Writes into `file` until not one more byte fits.
  void fill(const std::string& file) const {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr) << file << ": " << std::strerror(errno);
    std::setvbuf(out, nullptr, _IONBF, 0);
    const std::vector<char> block(std::size_t{64} * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (std::fwrite(block.data(), 1, size, out) == size) {
      }
      std::clearerr(out);
    }
    ::fsync(::fileno(out));
    std::fclose(out);
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

class FullDiskCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    std::filesystem::create_directories(runtime_ + ".env/bin");
    write_file(interpreter_, "#!/bin/sh\necho \"$@\" >> " + mails_ + "\nexit 0\n");
    ::chmod(interpreter_.c_str(), 0755);
    write_file(config_, std::string("[node]\nid = \"full-node-1\"\nname = \"") + NODE_NAME +
                            "\"\n\n[logging]\nlevel = \"info\"\nstderr = true\n\n[integrations]\n"
                            "runtime_dir = \"" +
                            runtime_ +
                            "\"\nrun_as_user = \"root\"\n\n[monitor]\ncluster_name = \"" + CLUSTER +
                            "\"\nfailure_alert_cycles = 2\n");
    disk_ = std::make_unique<SmallFileSystem>(dir_.path() + "/state.img", state_dir_, 8);
    ASSERT_TRUE(disk_->mounted()) << "cannot make and mount a loop file system";
  }

  utilities::ha::contracts::CommandResult ha(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return run_ha_health(all);
  }

  // The mails handed to the stand-in, in order: (subject, content).
  std::vector<std::pair<std::string, std::string>> mails() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(mails_);
    for (std::string line; std::getline(in, line);) {
      const Document params =
          Document::parse(decode_base64(line.substr(line.rfind(' ') + 1))).at("params");
      out.emplace_back(params.at("subject").get<std::string>(),
                       params.at("content").get<std::string>());
    }
    return out;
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
  std::unique_ptr<SmallFileSystem> disk_;
};

TEST_F(FullDiskCliTest, ACycleThatCannotStoreStillMailsTheDiskAlertAndTheMonitoringAlert) {
  namespace self = utilities::ha::monitor_self_node;
  // Only the disk can be a finding of self-node monitoring here, and only a
  // full one: this host's memory, swap and load are out of reach.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"settings", "set", "notification_enabled", "true"},
        {"settings", "set", "notification_email", "ops@example.test"},
        {"settings", "set", self::DISK_USAGE_THRESHOLD_PCT, "99"},
        {"settings", "set", self::MEMORY_USAGE_THRESHOLD_PCT, "100"},
        {"settings", "set", self::SWAP_USAGE_THRESHOLD_PCT, "100"},
        {"settings", "set", self::LOAD_PER_CPU_THRESHOLD, "1000000"},
        {"monitor", "--no-notify"}}) {
    const auto r = ha(args);
    ASSERT_EQ(r.ret, 0) << describe(r);
  }
  const auto healthy = ha({"monitor"});
  ASSERT_EQ(healthy.ret, 0) << describe(healthy);
  // (Another full file system of this host may be mailed; the state
  // folder's is not full yet.)
  for (const auto& [subject, content] : mails())
    ASSERT_EQ(content.find("Disk usage of " + state_dir_), std::string::npos) << content;
  std::filesystem::remove(mails_);

  const std::string disk_alert_of = "Disk usage of " + state_dir_ + " (";
  disk_->fill(state_dir_ + "/filler");

  // A single run: failed for the store, the disk alert mailed all the same.
  const auto full = ha({"monitor"});
  EXPECT_EQ(full.ret, 1) << describe(full);
  EXPECT_EQ(count_of(full.err, "Error while monitoring cluster health: "), 1u) << full.err;
  EXPECT_NE(full.err.find("full"), std::string::npos) << full.err;
  std::vector<std::pair<std::string, std::string>> sent = mails();
  ASSERT_GE(sent.size(), 1u) << describe(full);
  EXPECT_EQ(sent[0].first, message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT);
  EXPECT_NE(sent[0].second.find(disk_alert_of), std::string::npos) << sent[0].second;

  // The readers read the store on the full disk as the cycle did: the
  // shared-memory index of WAL cannot be made there, and each statement
  // reads under an exclusive lock of its own instead. Its record of before
  // the disk filled up is shown, not UNKNOWN.
  const auto status_on_full = ha({"status", "--json"});
  EXPECT_NE(status_on_full.ret, 3) << describe(status_on_full);
  const Document view = Document::parse(status_on_full.out);
  ASSERT_EQ(view.at("nodes").size(), 1u) << status_on_full.out;
  EXPECT_EQ(view.at("nodes")[0].at("record"), true) << status_on_full.out;
  const auto show_on_full = ha({"show"});
  EXPECT_EQ(show_on_full.ret, 0) << describe(show_on_full);
  EXPECT_NE(show_on_full.out.find(NODE_NAME), std::string::npos) << show_on_full.out;

  // The periodic job: the state folder cannot keep the count either, yet
  // after two failed cycles the monitoring alert goes out, once.
  const std::string alert = message_constants::fill_template(
      message_constants::MONITORING_FAILS_SUBJECT, {CLUSTER, NODE_NAME});
  RunningHaHealth job({"--config", config_, "monitor", "--interval", "1"}, dir_.path());
  bool alerted = false;
  for (const auto until = Clock::now() + std::chrono::seconds(30);
       !alerted && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& [subject, content] : mails()) alerted |= subject == alert;
  }
  EXPECT_TRUE(alerted) << job.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  // Room again: the job's cycles succeed and say so, and its store holds no
  // lock past the full disk, so that status reads the store beside it.
  std::filesystem::remove(state_dir_ + "/filler");
  const std::string works_again = message_constants::fill_template(
      message_constants::MONITORING_RECOVERED_SUBJECT, {CLUSTER, NODE_NAME});
  bool recovered = false;
  for (const auto until = Clock::now() + std::chrono::seconds(30);
       !recovered && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& [subject, content] : mails()) recovered |= subject == works_again;
  }
  EXPECT_TRUE(recovered) << job.err();
  const auto read = ha({"status", "--json"});
  EXPECT_NE(read.ret, 3) << describe(read);
  job.send(SIGTERM);
  int status = 0;
  ASSERT_TRUE(job.wait_for_exit(std::chrono::seconds(30), status));
  sent = mails();
  std::size_t alerts = 0, disk_alerts = 0;
  for (const auto& [subject, content] : sent) {
    if (subject == alert) {
      ++alerts;
      EXPECT_NE(content.find("full"), std::string::npos) << content;
    }
    if (subject == message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT &&
        content.find(disk_alert_of) != std::string::npos)
      ++disk_alerts;
  }
  EXPECT_EQ(alerts, 1u) << job.err();
  EXPECT_GE(disk_alerts, 3u) << "one per cycle: the single run and the job's cycles";
  EXPECT_GE(count_of(job.err(), "the state folder does not keep the count of failed cycles"), 1u)
      << job.err();
}

}  // namespace
}  // namespace tools::ha_health::testing
