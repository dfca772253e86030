// The command runner. The child is started with posix_spawnp from an argument
// vector, so no shell ever parses outside input. Both output streams are read
// in one poll loop, so a child that fills one pipe while the runner waits on
// the other cannot stall; the child's exit is watched through a pidfd, so a
// grandchild that keeps a pipe open does not hold the runner after the child
// has ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "utilities/ha/common_utils/common_utils.h"

extern char** environ;

namespace utilities::ha::common_utils {

using contracts::CommandResult;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw HaError(fmt::format("cannot create a pipe for a command: {}", std::strerror(errno)));
  }
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

// Spawn settings shared by both forms: a fresh process group (so a time-out
// can end whatever the command started), the default action for every
// signal, an empty signal mask, standard input from /dev/null and nothing of
// this process beyond descriptors 0 to 2.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup(int out_fd, int err_fd, bool new_session) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
      posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Starts argv; 0 or the errno of the failed start.
int spawn(const std::vector<std::string>& argv, SpawnSetup& setup, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
}

CommandResult cannot_run(const std::vector<std::string>& argv, int error) {
  return {RET_CANNOT_RUN, "", fmt::format("cannot run '{}': {}", argv[0], std::strerror(error))};
}

// Appends what the descriptor holds now; closes it at end of file.
void drain(Fd& fd, std::string& into) {
  char buf[65536];
  while (fd.open()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      fd.reset();
    } else if (errno == EINTR) {
      continue;
    } else {
      // EAGAIN: nothing more for now. Any other error ends this stream.
      if (errno != EAGAIN) fd.reset();
      return;
    }
  }
}

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", ms.count() / 1000.0);
}

}  // namespace

std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const Deadline* deadline) {
  if (argv.empty() || argv[0].empty()) throw ValueError("the command to run is empty");
  // Only the program is named: the arguments may carry a mail's payload.
  const std::string waiting_for = fmt::format("the command '{}' to end", argv[0]);
  const Deadline::Bound bound = bounded_wait(deadline, timeout, waiting_for);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  pid_t pid = 0;
  int spawn_error = 0;
  {
    SpawnSetup setup(out.write.get(), err.write.get(), false);
    spawn_error = spawn(argv, setup, pid);
  }
  out.write.reset();
  err.write.reset();
  if (spawn_error != 0) return cannot_run(argv, spawn_error);

  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  CommandResult result;
  const auto ends_at = std::chrono::steady_clock::now() + bound.wait;
  int status = 0;
  bool exited = false;
  bool timed_out = false;
  bool ran_out = false;  // the wait's bound passed (rather than the watch failing)
  while (!exited) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= ends_at) {
      timed_out = true;
      ran_out = true;
      break;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ends_at - now).count() + 1;
    // Without a pidfd (old kernels) the exit is noticed by looking now and then.
    if (!pidfd.open()) wait_ms = std::min<long long>(wait_ms, 10);
    pollfd fds[3];
    nfds_t n = 0;
    if (out.read.open()) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.open()) fds[n++] = {err.read.get(), POLLIN, 0};
    if (pidfd.open()) fds[n++] = {pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      timed_out = true;  // cannot watch the child any more: end it
      break;
    }
    drain(out.read, result.out);
    drain(err.read, result.err);
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (done < 0 && errno != EINTR) {
      // Reaped elsewhere (SIGCHLD ignored): its status is lost.
      exited = true;
      status = 0;
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Killed for the unit of work's deadline rather than its own time-out.
    if (ran_out && bound.cut) deadline->exceeded(waiting_for);
  }
  // What the child wrote before it ended is in the pipes already.
  drain(out.read, result.out);
  drain(err.read, result.err);
  if (timed_out) {
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    result.err +=
        fmt::format("'{}' timed out after {} and was killed", argv[0], seconds_text(timeout));
    result.ret = RET_TIMED_OUT;
  } else {
    result.ret = exit_status(status);
  }
  return result;
}

CommonUtils::CommonUtils(contracts::Logging& logging, std::chrono::milliseconds timeout,
                         const Deadline* deadline)
    : logging_(logging), timeout_(timeout), deadline_(deadline) {}

CommandResult CommonUtils::execute_cmd(const std::string& command) {
  const auto argv = split_command(command);
  if (argv.empty()) throw ValueError("the command to run is empty");
  return run_command(argv, timeout_, deadline_);
}

CommandResult CommonUtils::execute_cmd(const std::vector<std::string>& argv,
                                       bool wait_for_completion) {
  if (wait_for_completion) return run_command(argv, timeout_, deadline_);
  if (argv.empty() || argv[0].empty()) throw ValueError("the command to run is empty");
  pid_t pid = 0;
  int spawn_error = 0;
  {
    SpawnSetup setup(-1, -1, true);
    spawn_error = spawn(argv, setup, pid);
  }
  if (spawn_error != 0) return cannot_run(argv, spawn_error);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {0, "", ""};
}

}  // namespace utilities::ha::common_utils
