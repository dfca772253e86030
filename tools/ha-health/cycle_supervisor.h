// The watchdog's view of the cycles of the periodic job: while a cycle runs,
// a thread of its own tells the service manager that the job is alive, and
// stops only once the cycle is stuck.
//
// A cycle has a deadline, and its every wait is bounded by the time left, so
// a cycle that passes it stops at its next wait. What runs after the cycle
// (the alert mail, the state folder) and a wait that nothing bounds can still
// hold it longer: the supervisor goes on telling that the job is alive until
// the cycle has run past its deadline by one more `grace` (the cycle's
// time-out) without returning. Then it stops, says so once, and the service
// manager restarts the job when its watchdog runs out: only a job that is
// truly stuck is restarted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tools::ha_health {

class CycleSupervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // `alive` is called on the supervisor's thread at the start of every cycle
  // and then every `every` while the cycle runs and is not stuck; `stuck`
  // once per stuck cycle, with how long it has run past its deadline. Both
  // must be safe to call from another thread and must not raise. Starts the
  // thread: raises std::system_error when it cannot be started.
  CycleSupervisor(std::chrono::milliseconds every, std::chrono::milliseconds grace,
                  std::function<void()> alive,
                  std::function<void(std::chrono::milliseconds overrun)> stuck);
  // Stops and joins the thread.
  ~CycleSupervisor();
  CycleSupervisor(const CycleSupervisor&) = delete;
  CycleSupervisor& operator=(const CycleSupervisor&) = delete;

  // A cycle is under way, for the scope of the object: it should be done by
  // `deadline`, which deadline_is() may move (once the cycle knows its own).
  class Cycle {
   public:
    Cycle(CycleSupervisor& supervisor, Clock::time_point deadline);
    ~Cycle();
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;
    void deadline_is(Clock::time_point deadline);

   private:
    CycleSupervisor& supervisor_;
  };

 private:
  void started(Clock::time_point deadline);
  void moved(Clock::time_point deadline);
  void ended();
  void supervise();

  const std::chrono::milliseconds every_;
  const std::chrono::milliseconds grace_;
  const std::function<void()> alive_;
  const std::function<void(std::chrono::milliseconds)> stuck_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool running_ = false;
  // Of the cycle that runs: its deadline, and whether it was said to be stuck.
  Clock::time_point deadline_{};
  bool stuck_told_ = false;
  // Last: started once everything it reads is in place.
  std::thread thread_;
};

}  // namespace tools::ha_health
