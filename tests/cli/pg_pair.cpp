/*
 * Runs a throwaway PostgreSQL primary for a test, with a standby if a name is given: construction
 * chooses a folder and ports and runs the shell scripts, destruction stops the servers and deletes
 * the folder. The scripts go through script(), which appends what they print to output_ and
 * returns the exit code. Freezing bypasses the scripts and signals the server's processes, found
 * through postmaster.pid and /proc, with frozen_ remembering that they must be woken.
 */
#include "tests/cli/pg_pair.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "utilities/ha/common_utils/common_utils.h"

namespace tools::ha_health::testing {

namespace {

std::string script_path(const char* name) {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "components" / name)
      .string();
}

std::string test_root() {
  const char* root = std::getenv("HA_TEST_ROOT");
  return root != nullptr && *root != '\0' ? root : "/tmp/ha-health-test";
}

// The PID on the first line of `file`; 0 when there is none.
pid_t first_line_pid(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const auto close = text.rfind(')');
    // A process can end between the listing and this read; its text is then empty, no parenthesis
    // is found and it is skipped.
    if (close == std::string::npos) continue;
    // For "12 (a) b) S 7" the last parenthesis is the one after b, so state becomes S and ppid 7.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace

PgPair::PgPair(const std::string& standby_name) {
  static std::atomic<int> count{0};
  // The process ID keeps parallel test programs apart, the counter the pairs within one program.
  dir_ = test_root() + "/cli-pg-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  std::error_code error;
  std::filesystem::create_directories(dir_, error);
  primary_port_ = closed_loopback_port();
  ok_ = script("pg_server.sh", {"start", dir_ + "/primary", std::to_string(primary_port_)}) == 0;
  if (ok_ && !standby_name.empty()) {
    // Set before the script runs, so that the destructor also stops a standby that came up only
    // halfway.
    with_standby_ = true;
    standby_port_ = closed_loopback_port();
    ok_ = script("pg_standby.sh", {"start", std::to_string(primary_port_), dir_ + "/standby",
                                   std::to_string(standby_port_), standby_name}) == 0;
  }
}

PgPair::~PgPair() {
  // Stopped processes do not act on an ordinary shutdown signal until they are continued, so this
  // comes before the stop scripts.
  thaw_primary();
  if (with_standby_) script("pg_standby.sh", {"stop", dir_ + "/standby"});
  script("pg_server.sh", {"stop", dir_ + "/primary"});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int PgPair::script(const char* name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", script_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = utilities::ha::common_utils::run_command(argv, std::chrono::seconds(120));
  output_ += result.out + result.err;
  return result.ret;
}

bool PgPair::stop_primary() { return script("pg_server.sh", {"halt", dir_ + "/primary"}) == 0; }
bool PgPair::start_primary() { return script("pg_server.sh", {"resume", dir_ + "/primary"}) == 0; }

void PgPair::signal_primary(int signal_number) {
  const pid_t postmaster = first_line_pid(dir_ + "/primary/postmaster.pid");
  // Without a PID file the value is 0, and kill(0, ...) would signal the test's own process group.
  if (postmaster <= 0) return;
  // The postmaster first on the way down, so that it starts no new process
  // meanwhile; last on the way up.
  if (signal_number == SIGSTOP) ::kill(postmaster, signal_number);
  for (const pid_t child : children_of(postmaster)) ::kill(child, signal_number);
  if (signal_number != SIGSTOP) ::kill(postmaster, signal_number);
}

void PgPair::freeze_primary() {
  signal_primary(SIGSTOP);
  frozen_ = true;
}

void PgPair::thaw_primary() {
  if (!frozen_) return;
  signal_primary(SIGCONT);
  frozen_ = false;
}

}  // namespace tools::ha_health::testing
