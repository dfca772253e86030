#include "tools/ha-health/periodic_job.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tools::ha_health {

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};
constexpr int STOP_SIGNAL_COUNT = sizeof(STOP_SIGNALS) / sizeof(STOP_SIGNALS[0]);

volatile std::sig_atomic_t g_stop_signal = 0;

// The kernel hands a process-directed signal to any thread that does not
// block it: the HTTP server's and the cycle supervisor's threads as well as
// the one that waits. The handler therefore also makes this descriptor
// readable, which the waiting thread polls, wherever the handler ran.
volatile std::sig_atomic_t g_wake_fd = -1;

extern "C" void record_stop_signal(int signal_number) {
  g_stop_signal = signal_number;
  const int wake_fd = g_wake_fd;
  if (wake_fd < 0) return;
  const int saved_errno = errno;
  const std::uint64_t one = 1;
  // A full counter (never, at one per signal) would leave it readable anyway.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  errno = saved_errno;
}

// Caught rather than ignored: an ignored signal would stay ignored in the
// commands the cycle starts.
extern "C" void ignore_hangup(int) {}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : STOP_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  static_assert(STOP_SIGNAL_COUNT == sizeof(previous_) / sizeof(previous_[0]));
  g_stop_signal = 0;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw std::runtime_error(std::string("cannot make the stop signals' wake descriptor: ") +
                             std::strerror(errno));
  }
  g_wake_fd = wake_fd_;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = record_stop_signal;
  sigemptyset(&action.sa_mask);
  // Calls that the signal interrupts inside a cycle carry on; only the wait
  // between cycles is meant to be cut short, and ppoll always is.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
    if (::sigaction(STOP_SIGNALS[i], &action, &previous_[i]) != 0) {
      const int error_number = errno;
      for (int j = 0; j < i; ++j) ::sigaction(STOP_SIGNALS[j], &previous_[j], nullptr);
      release_wake_fd();
      throw std::runtime_error("cannot catch signal " + std::to_string(STOP_SIGNALS[i]) + ": " +
                               std::strerror(error_number));
    }
  }
  struct sigaction hangup;
  std::memset(&hangup, 0, sizeof(hangup));
  hangup.sa_handler = ignore_hangup;
  sigemptyset(&hangup.sa_mask);
  hangup.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &hangup, &previous_hangup_) != 0) {
    const int error_number = errno;
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i)
      ::sigaction(STOP_SIGNALS[i], &previous_[i], nullptr);
    release_wake_fd();
    throw std::runtime_error("cannot catch signal " + std::to_string(SIGHUP) + ": " +
                             std::strerror(error_number));
  }
}

StopSignals::~StopSignals() {
  ::sigaction(SIGHUP, &previous_hangup_, nullptr);
  for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) ::sigaction(STOP_SIGNALS[i], &previous_[i], nullptr);
  release_wake_fd();
}

void StopSignals::release_wake_fd() {
  g_wake_fd = -1;
  ::close(wake_fd_);
  wake_fd_ = -1;
}

bool StopSignals::requested() const { return g_stop_signal != 0; }

int StopSignals::signal_number() const { return g_stop_signal; }

bool StopSignals::wait_until(std::chrono::steady_clock::time_point deadline) const {
  // The stop signals are held back between the test of the flag and the
  // wait, and let through only inside ppoll, atomically: a signal that comes
  // in between is not lost until the deadline.
  const sigset_t stop_set = stop_signal_set();
  sigset_t outside;
  pthread_sigmask(SIG_BLOCK, &stop_set, &outside);
  sigset_t during_wait = outside;
  for (int signal_number : STOP_SIGNALS) sigdelset(&during_wait, signal_number);

  while (g_stop_signal == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(remaining.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(remaining.count() % 1000000000);
    // 0 at the deadline, -1 with EINTR on a signal this thread took, 1 when
    // another thread took it; the loop tests again either way.
    struct pollfd wake = {wake_fd_, POLLIN, 0};
    ::ppoll(&wake, 1, &timeout, &during_wait);
  }
  pthread_sigmask(SIG_SETMASK, &outside, nullptr);
  return g_stop_signal != 0;
}

ServiceNotifier::ServiceNotifier() {
  std::uint64_t timeout_usec = 0;
  if (sd_watchdog_enabled(0, &timeout_usec) > 0 && timeout_usec > 0)
    alive_every_ = std::chrono::microseconds(timeout_usec / 2);
}

void ServiceNotifier::cycle_done(const std::string& status) {
  std::string message = ready_sent_ ? "" : "READY=1\n";
  if (alive_every_.count() > 0) message += "WATCHDOG=1\n";
  message += "STATUS=" + status;
  sd_notify(0, message.c_str());
  ready_sent_ = true;
}

void ServiceNotifier::alive() const {
  if (alive_every_.count() > 0) sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::stopping(const std::string& status) const {
  sd_notify(0, ("STOPPING=1\nSTATUS=" + status).c_str());
}

void run_periodically(std::chrono::seconds interval, const StopSignals& stop,
                      const ServiceNotifier& notifier, const std::function<void()>& cycle) {
  while (!stop.requested()) {
    const auto started = std::chrono::steady_clock::now();
    cycle();
    const auto next = started + interval;
    // The wait goes in steps no longer than the watchdog allows.
    bool stopped = false;
    while (!stopped && std::chrono::steady_clock::now() < next) {
      auto until = next;
      if (notifier.alive_every().count() > 0)
        until = std::min(next, std::chrono::steady_clock::now() + notifier.alive_every());
      stopped = stop.wait_until(until);
      if (!stopped && until < next) notifier.alive();
    }
    if (stopped) break;
  }
}

}  // namespace tools::ha_health
