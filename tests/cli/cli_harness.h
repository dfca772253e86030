// Runs the ha-health binary as a process for the command-line tests: each
// test gets a temporary folder with its own configuration and state folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/siblings.h"

namespace tools::ha_health::testing {

using utilities::ha::testing::read_file;
using utilities::ha::testing::ScopedEnv;
using utilities::ha::testing::TempDir;
using utilities::ha::testing::write_file;

// A loopback TCP port that nothing listens on: bound, read and released.
int closed_loopback_port();

// One run to completion through the project's command runner, killed when it
// takes longer than `limit`.
utilities::ha::contracts::CommandResult run_ha_health(
    const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(120));

// A user without privileges, for what such a user may do: nobody, in its
// group nogroup and no other. nullopt when this process cannot run commands
// as another user (it is not root, the host has no such user or group, or
// setpriv is missing); a test then skips.
struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<UnprivilegedUser> unprivileged_user();

// ha-health `args` run to completion as `user` (setpriv), with this
// process's environment. The program is a copy that the user may run when
// the build folder is out of its reach.
utilities::ha::contracts::CommandResult run_ha_health_as(
    const UnprivilegedUser& user, const std::vector<std::string>& args,
    std::chrono::seconds limit = std::chrono::seconds(120));

// A run that the test signals while it goes on. Standard output and error go
// to files, so the test can watch the log grow. The destructor kills a
// process that is still running.
class RunningHaHealth {
 public:
  RunningHaHealth(const std::vector<std::string>& args, const std::string& output_dir);
  ~RunningHaHealth();
  RunningHaHealth(const RunningHaHealth&) = delete;
  RunningHaHealth& operator=(const RunningHaHealth&) = delete;

  std::string err() const;
  std::string out() const;
  // Waits until standard error holds `text` at least `times` times, or the
  // process ends, or `limit` passes; true when the text came.
  bool wait_for_err(const std::string& text, int times, std::chrono::seconds limit) const;
  void send(int signal_number) const;
  // Waits for the end of the process; false when `limit` passed first (the
  // process is then killed). `status` is the waitpid status.
  bool wait_for_exit(std::chrono::seconds limit, int& status);

 private:
  bool running() const;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
};

std::size_t count_of(const std::string& haystack, const std::string& needle);

// A datagram socket that stands in for systemd's notification socket: a job
// started with $NOTIFY_SOCKET naming path() sends its messages here.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nullopt when none came within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tools::ha_health::testing
