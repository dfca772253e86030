// The periodic form of a job: one cycle per interval until SIGTERM or SIGINT,
// and what it tells the service manager that supervises it.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

namespace tools::ha_health {

// Catches SIGTERM and SIGINT for its lifetime: a signal only records that a
// stop was asked for, so the cycle that runs finishes first. The handler is
// installed once per signal (SA_RESETHAND): a second signal of the same kind
// ends the process at once, for an operator who does not want to wait. The
// previous handlers are restored on destruction. One instance at a time.
// The signal may be taken by any thread of the process; the wait ends all the
// same.
// SIGHUP, which a terminal or an operator may send, is caught and ignored
// meanwhile: the job has nothing to reload, and its log file is opened for
// appending, so a rotation that copies and truncates needs no signal.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const;
  // The signal that asked for the stop, 0 while none did.
  int signal_number() const;
  // Waits until `deadline` or until a stop is asked for, whichever comes
  // first; true when a stop was asked for. A signal that arrived before the
  // call (during a cycle) ends the wait at once.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  // The handlers in force before, of SIGTERM and SIGINT, and of SIGHUP.
  struct sigaction previous_[2];
  struct sigaction previous_hangup_;
  // Readable once a stop signal came, whichever thread took it.
  int wake_fd_ = -1;
  void release_wake_fd();
};

// What the job tells the service manager that supervises it, through
// systemd's notification socket ($NOTIFY_SOCKET): READY=1 once its first
// cycle is done, WATCHDOG=1 after every cycle and while it waits for the
// next (and, from the cycles' supervisor, while a cycle runs: see
// cycle_supervisor.h), STATUS= with the last cycle's outcome, STOPPING=1 when
// it ends.
// Without a notification socket (not a Type=notify service) every call does
// nothing; the watchdog is armed only when the manager asks for it
// ($WATCHDOG_USEC for this process).
class ServiceNotifier {
 public:
  ServiceNotifier();

  // A cycle ended with `status`, one line: READY=1 the first time,
  // WATCHDOG=1 and STATUS=.
  void cycle_done(const std::string& status);
  // WATCHDOG=1 while a watchdog is armed. Safe across threads.
  void alive() const;
  // STOPPING=1 and STATUS=.
  void stopping(const std::string& status) const;
  // How often the watchdog wants to hear from the job: half its time-out;
  // zero when no watchdog is armed.
  std::chrono::microseconds alive_every() const { return alive_every_; }

 private:
  std::chrono::microseconds alive_every_{0};
  bool ready_sent_ = false;
};

// Runs `cycle` once per `interval`, measured from the start of one cycle to
// the start of the next; a cycle that takes longer than the interval is
// followed by the next at once. Returns after the cycle during which a stop
// was asked for (or at once when it is asked for during a wait). `cycle` must
// not raise. While it waits, the job tells `notifier` that it is alive at
// least as often as its watchdog wants; a cycle reports its own end.
void run_periodically(std::chrono::seconds interval, const StopSignals& stop,
                      const ServiceNotifier& notifier, const std::function<void()>& cycle);

}  // namespace tools::ha_health
