/*
 * Helpers that start the ha-health binary in two ways and watch what it does. Runs to completion
 * build an argument list and hand it to run_command; a run as another user only puts a setpriv
 * prefix in front of it. RunningHaHealth spawns the process itself, and its waits poll the process
 * and its output files in short steps until a deadline. Its process id is valid until the exit
 * status is collected, which reaped_ records for the later calls. System call failures surface as
 * exceptions carrying the errno text.
 */
#include "tests/cli/cli_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "utilities/ha/common_utils/common_utils.h"

extern char** environ;

namespace tools::ha_health::testing {

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(20);

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw system_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket never
  // listens.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw system_error("bind a loopback port");
  }
  ::close(fd);
  // The port is stored in network byte order: on a little-endian host 8080 would read as 36895
  // without ntohs.
  return ntohs(address.sin_port);
}

utilities::ha::contracts::CommandResult run_ha_health(const std::vector<std::string>& args,
                                                      std::chrono::seconds limit) {
  std::vector<std::string> argv{HA_HEALTH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return utilities::ha::common_utils::run_command(argv, limit);
}

namespace {

// The result is a command prefix to which callers append the program's arguments. The "--" ends
// setpriv's own options, and clearing the groups drops the supplementary ones that root would pass
// on.
std::vector<std::string> as_user(const UnprivilegedUser& user, const std::string& program) {
  return {"setpriv",
          "--reuid=" + std::to_string(user.uid),
          "--regid=" + std::to_string(user.gid),
          "--clear-groups",
          "--",
          program};
}

// The program as `user` can run it: the build's own, or a copy in a folder
// that every user may enter, made once per test process.
const std::string& program_for(const UnprivilegedUser& user) {
  // Settled on the first call, with that call's user; later calls return the same path whatever
  // user they name.
  static const std::string program = [&user] {
    // Running the binary is the test itself: it covers every folder on the way to it as well as
    // the file's own mode.
    std::vector<std::string> probe = as_user(user, HA_HEALTH_BIN);
    probe.emplace_back("--version");
    if (utilities::ha::common_utils::run_command(probe, std::chrono::seconds(60)).ret == 0)
      return std::string(HA_HEALTH_BIN);
    // Static, so that the folder object outlives this lambda: the returned path points into it for
    // the rest of the process.
    static const TempDir folder("ha-cli-program-");
    ::chmod(folder.path().c_str(), 0755);
    std::string copy = folder.path() + "/ha-health";
    std::filesystem::copy_file(HA_HEALTH_BIN, copy);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }();
  return program;
}

}  // namespace

std::optional<UnprivilegedUser> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* user = ::getpwnam("nobody");
  const group* own_group = ::getgrnam("nogroup");
  if (user == nullptr || own_group == nullptr) return std::nullopt;
  const UnprivilegedUser found{user->pw_uid, own_group->gr_gid};
  std::vector<std::string> probe = as_user(found, "/bin/true");
  // The trial run shows that setpriv is present and may switch users here, which being root does
  // not guarantee.
  if (utilities::ha::common_utils::run_command(probe, std::chrono::seconds(60)).ret != 0)
    return std::nullopt;
  return found;
}

utilities::ha::contracts::CommandResult run_ha_health_as(const UnprivilegedUser& user,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::seconds limit) {
  std::vector<std::string> argv = as_user(user, program_for(user));
  argv.insert(argv.end(), args.begin(), args.end());
  return utilities::ha::common_utils::run_command(argv, limit);
}

RunningHaHealth::RunningHaHealth(const std::vector<std::string>& args,
                                 const std::string& output_dir)
    : out_path_(output_dir + "/stdout"), err_path_(output_dir + "/stderr") {
  std::vector<std::string> argv{HA_HEALTH_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  // These pointers refer to the strings in argv, so argv must stay unchanged until posix_spawn
  // returns.
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The test runner may hold signals blocked or ignored; the process under
  // test starts with the defaults, as under a service manager.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid_, c_argv[0], &actions, &attr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, which system_error reads.
    errno = rc;
    throw system_error(std::string("cannot start ") + HA_HEALTH_BIN);
  }
}

RunningHaHealth::~RunningHaHealth() {
  // Once the status is collected the kernel may give the id to another process, so only an
  // uncollected one is killed. The waitpid after it leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string RunningHaHealth::err() const { return read_file(err_path_); }
std::string RunningHaHealth::out() const { return read_file(out_path_); }

bool RunningHaHealth::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT: look without reaping, so wait_for_exit still gets the status.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  // With WNOHANG, waitid also succeeds when the child has not ended, and si_pid then stays 0.
  return info.si_pid == 0;
}

bool RunningHaHealth::wait_for_err(const std::string& text, int times,
                                   std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count_of(err(), text) >= static_cast<std::size_t>(times)) return true;
    if (!running() || std::chrono::steady_clock::now() >= deadline) {
      // Count again: the process may have written the text and ended after the count above.
      return count_of(err(), text) >= static_cast<std::size_t>(times);
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
}

void RunningHaHealth::send(int signal_number) const {
  if (::kill(pid_, signal_number) != 0) throw system_error("kill");
}

bool RunningHaHealth::wait_for_exit(std::chrono::seconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    if (done < 0) throw system_error("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return false;
    }
    std::this_thread::sleep_for(POLL_STEP);
  }
}

// Counts without overlap, since the search resumes after each match: "aa" occurs once in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // characters.
  if (path_.size() >= sizeof(address.sun_path))
    throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw system_error("socket");
  ::unlink(path_.c_str());
  // bind fails on a path that exists, even one left by an earlier run, hence the unlink before it.
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    throw system_error("bind " + path_);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) const {
  pollfd ready{fd_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(limit.count()));
  if (polled < 0) throw system_error("poll " + path_);
  if (polled == 0) return std::nullopt;
  char message[4096];
  // One recv takes one datagram, so messages sent back to back are never joined.
  const ssize_t length = ::recv(fd_, message, sizeof(message), 0);
  if (length < 0) throw system_error("recv " + path_);
  // The length bounds the text because recv adds no terminating zero. An empty datagram gives an
  // empty string, distinct from the nullopt of a timeout.
  return std::string(message, static_cast<std::size_t>(length));
}

}  // namespace tools::ha_health::testing
