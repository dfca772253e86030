// The periodic form of a job: one cycle per interval until SIGTERM or SIGINT.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>

namespace tools::ha_health {

// Catches SIGTERM and SIGINT for its lifetime: a signal only records that a
// stop was asked for, so the cycle that runs finishes first. The handler is
// installed once per signal (SA_RESETHAND): a second signal of the same kind
// ends the process at once, for an operator who does not want to wait. The
// previous handlers are restored on destruction. One instance at a time.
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
  // The handlers in force before, of SIGTERM and SIGINT.
  struct sigaction previous_[2];
};

// Runs `cycle` once per `interval`, measured from the start of one cycle to
// the start of the next; a cycle that takes longer than the interval is
// followed by the next at once. Returns after the cycle during which a stop
// was asked for (or at once when it is asked for during a wait). `cycle` must
// not raise.
void run_periodically(std::chrono::seconds interval, const StopSignals& stop,
                      const std::function<void()>& cycle);

}  // namespace tools::ha_health
