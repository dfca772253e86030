#include "tools/ha-health/cycle_supervisor.h"

#include <algorithm>
#include <utility>

namespace tools::ha_health {

CycleSupervisor::CycleSupervisor(std::chrono::milliseconds every, std::chrono::milliseconds grace,
                                 std::function<void()> alive,
                                 std::function<void(std::chrono::milliseconds)> stuck)
    : every_(std::max(every, std::chrono::milliseconds(1))),
      grace_(grace),
      alive_(std::move(alive)),
      stuck_(std::move(stuck)),
      thread_([this] { supervise(); }) {}

CycleSupervisor::~CycleSupervisor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

CycleSupervisor::Cycle::Cycle(CycleSupervisor& supervisor, Clock::time_point deadline)
    : supervisor_(supervisor) {
  supervisor_.started(deadline);
}

CycleSupervisor::Cycle::~Cycle() { supervisor_.ended(); }

void CycleSupervisor::Cycle::deadline_is(Clock::time_point deadline) {
  supervisor_.moved(deadline);
}

void CycleSupervisor::started(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    deadline_ = deadline;
    stuck_told_ = false;
  }
  changed_.notify_all();
}

void CycleSupervisor::moved(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  changed_.notify_all();
}

void CycleSupervisor::ended() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
}

void CycleSupervisor::supervise() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!running_) {
      changed_.wait(lock, [this] { return stopping_ || running_; });
      continue;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point stuck_at = deadline_ + grace_;
    if (now >= stuck_at) {
      // Silent from now on: the watchdog runs out unless the cycle returns
      // (or its deadline moves) first.
      if (!stuck_told_) {
        stuck_told_ = true;
        const auto overrun = std::chrono::duration_cast<std::chrono::milliseconds>(now - deadline_);
        lock.unlock();
        stuck_(overrun);
        lock.lock();
      }
      const Clock::time_point seen = deadline_;
      changed_.wait(lock, [&] { return stopping_ || !running_ || deadline_ != seen; });
      continue;
    }
    // The callback runs unlocked: a cycle that starts or ends meanwhile is
    // not held up by a slow notification.
    lock.unlock();
    alive_();
    lock.lock();
    // Woken early by a change, the loop tells again at once: one message
    // more, never one less than the watchdog needs.
    const bool was_running = running_;
    const Clock::time_point seen = deadline_;
    changed_.wait_until(lock, std::min(now + every_, stuck_at),
                        [&] { return stopping_ || running_ != was_running || deadline_ != seen; });
  }
}

}  // namespace tools::ha_health
