// The command runner against real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fake_siblings.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/notification.h"

namespace utilities::ha::common_utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Whether process `pid` is gone (or a zombie) within 2 s.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    if (!stat || text.find(") Z") != std::string::npos) return true;
    ::usleep(10000);
  }
  return false;
}

// A folder of this test's own, removed afterwards.
class CommandRunnerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"ha-runner-"};
  const fs::path dir_{tmp_.path()};
  testing::CallLog log_;
  testing::FakeLogging logging_{log_};
};

TEST_F(CommandRunnerTest, HostilePayloadReachesTheChildByteForByte) {
  const std::string marker = (dir_ / "created").string();
  const std::string payload = "it's \"quoted\" $(touch " + marker + "); touch " + marker +
                              " `touch " + marker + "` | cat & \\n\nsecond line\n\ttab $HOME *";
  const auto r = run_command({"/usr/bin/printf", "%s", payload}, seconds(10));
  EXPECT_EQ(r.ret, 0) << r.err;
  EXPECT_EQ(r.out, payload);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(marker)) << "a shell ran the payload";
}

TEST_F(CommandRunnerTest, OneArgumentTakesTheMailPayloadLimitAndNotAByteMore) {
  // The notification is split so that its payload argument fits this limit.
  const std::string fits(health::kMaxPayloadArgument - 1, 'A');  // + its NUL
  const auto ok = run_command({"/bin/true", fits}, seconds(10));
  EXPECT_EQ(ok.ret, 0) << ok.err;
  const auto too_long = run_command({"/bin/true", fits + "A"}, seconds(10));
  EXPECT_EQ(too_long.ret, RET_CANNOT_RUN);
  EXPECT_NE(too_long.err.find("Argument list too long"), std::string::npos) << too_long.err;
}

TEST_F(CommandRunnerTest, CommandTextIsSplitOnBlanksOnly) {
  EXPECT_EQ(split_command("  hostname\t-I  "), (std::vector<std::string>{"hostname", "-I"}));
  EXPECT_EQ(split_command("echo 'a b'"), (std::vector<std::string>{"echo", "'a", "b'"}));
  EXPECT_TRUE(split_command(" \t ").empty());

  CommonUtils utils(logging_, seconds(10));
  const std::string marker = (dir_ / "x").string();
  const auto r = utils.execute_cmd("/usr/bin/printf %s;touch " + marker);
  EXPECT_EQ(r.ret, 0) << r.err;
  // printf's format is the word "%s;touch", its argument the marker path.
  EXPECT_EQ(r.out, marker + ";touch");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THROW(utils.execute_cmd("   "), ValueError);
}

TEST_F(CommandRunnerTest, ExitStatusesAndStartFailures) {
  const std::string not_executable = (dir_ / "data.txt").string();
  std::ofstream(not_executable) << "text\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    int ret;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"/bin/true"}, 0, ""},
      {{"/bin/false"}, 1, ""},
      {{"/bin/sh", "-c", "exit 42"}, 42, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
      {{"/no/such/program"}, RET_CANNOT_RUN, "cannot run '/no/such/program'"},
      {{"no-such-program-on-path"}, RET_CANNOT_RUN, "No such file or directory"},
      {{not_executable}, RET_CANNOT_RUN, "Permission denied"},
  };
  for (const auto& c : cases) {
    const auto r = run_command(c.argv, seconds(10));
    EXPECT_EQ(r.ret, c.ret) << c.argv[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  EXPECT_THROW(run_command({}, seconds(1)), ValueError);
}

TEST_F(CommandRunnerTest, TimeOutKillsTheChildAndItsGroup) {
  const std::string pidfile = (dir_ / "grandchild").string();
  // The grandchild would outlive a kill of the child alone.
  const auto r = run_command(
      {"/bin/sh", "-c", "echo started; echo oops >&2; sleep 30 & echo $! > " + pidfile + "; wait"},
      milliseconds(300));
  EXPECT_EQ(r.ret, RET_TIMED_OUT);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_NE(r.err.find("oops\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("timed out after 0.3 s"), std::string::npos) << r.err;
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group; reaped by init (or already gone).
  EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived the time-out";
}

// The deadline of the unit of work bounds the wait as well: a command that
// it cuts short is killed with its group as at the time-out, but raises
// DeadlineExceeded, naming the program only (the arguments may hold a mail's
// payload); once it has passed nothing is started. A deadline further off
// than the time-out leaves the time-out's answer as it was.
TEST_F(CommandRunnerTest, TheDeadlineCutsTheWaitAndRaises) {
  const std::string pidfile = (dir_ / "grandchild").string();
  const std::string marker = (dir_ / "started").string();
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "touch " + marker + "; sleep 30 & echo $! > " + pidfile + "; wait",
      "secret-payload"};
  const struct {
    const char* what;
    milliseconds deadline_in;  // from now
    milliseconds timeout;
    bool raises;
    bool started;
  } cases[] = {
      {"cut by the deadline", milliseconds(300), seconds(30), true, true},
      {"the deadline has passed", milliseconds(-1), seconds(30), true, false},
      {"the time-out comes first", seconds(30), milliseconds(300), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(marker);
    fs::remove(pidfile);
    Deadline deadline;
    const ScopedDeadline scope(deadline, Deadline::Clock::now() + c.deadline_in,
                               "the test's deadline");
    CommonUtils runner(logging_, c.timeout, &deadline);
    const auto started = Deadline::Clock::now();
    if (c.raises) {
      try {
        runner.execute_cmd(argv, true);
        ADD_FAILURE() << "no DeadlineExceeded";
      } catch (const DeadlineExceeded& error) {
        EXPECT_STREQ(error.what(),
                     "the test's deadline passed while waiting for the command '/bin/sh' to end");
      }
    } else {
      const auto r = runner.execute_cmd(argv, true);
      EXPECT_EQ(r.ret, RET_TIMED_OUT);
      EXPECT_NE(r.err.find("timed out after 0.3 s"), std::string::npos) << r.err;
    }
    EXPECT_LT(Deadline::Clock::now() - started, seconds(20)) << "waited for the command";
    EXPECT_EQ(fs::exists(marker), c.started);
    if (!c.started) continue;
    // Killed with its group, as at the time-out.
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
  }
}

TEST_F(CommandRunnerTest, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond a pipe's buffer.
  const auto r = run_command({"/bin/sh", "-c",
                              "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                              "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"},
                             seconds(60));
  EXPECT_EQ(r.ret, 0) << r.err.substr(0, 200);
  EXPECT_EQ(r.out.size(), 4U << 20);
  EXPECT_EQ(r.err.size(), 4U << 20);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST_F(CommandRunnerTest, ChildInheritsNoExtraDescriptorsAndReadsNothing) {
  // A descriptor of this process without close-on-exec.
  const int opened = ::open("/etc/hostname", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int fd = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(fd, 100);
  const auto r = run_command({"/bin/sh", "-c", "ls /proc/self/fd; cat"}, seconds(10));
  ::close(fd);
  EXPECT_EQ(r.ret, 0) << r.err;
  // 0, 1, 2 and the descriptor ls opens to read the folder; stdin is empty.
  std::vector<std::string> fds;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  ASSERT_GE(fds.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 3),
            (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_LE(fds.size(), 4U) << r.out;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "100"), fds.end()) << r.out;
}

TEST_F(CommandRunnerTest, ExitIsNoticedWhileAGrandchildHoldsThePipes) {
  // The child ends at once; its background grandchild keeps stdout open for
  // 30 s. The runner returns on the child's exit, well before its time-out.
  const auto r = run_command({"/bin/sh", "-c", "echo done; sleep 30 &"}, seconds(20));
  EXPECT_EQ(r.ret, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(CommandRunnerTest, DetachedCommandIsStartedAndLeftRunning) {
  CommonUtils utils(logging_, seconds(10));
  const std::string marker = (dir_ / "detached").string();
  const auto r = utils.execute_cmd({"/usr/bin/touch", marker}, false);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out, "");
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(utils.execute_cmd({"/no/such/program"}, false).ret, RET_CANNOT_RUN);
  const auto waited = utils.execute_cmd({"/usr/bin/printf", "%s", "a b"}, true);
  EXPECT_EQ(waited.out, "a b");
}

}  // namespace
}  // namespace utilities::ha::common_utils
