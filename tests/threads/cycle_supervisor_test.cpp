// The supervisor of the periodic job's cycles on its own thread: what it
// tells the watchdog while a cycle runs, and when it stops telling it. The
// cycles here are sleeps on the test's thread; the checks are about the
// order of what happened and the deadlines, not about how fast.
#include "tools/ha-health/cycle_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tools::ha_health {
namespace {

using Clock = CycleSupervisor::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kEvery{20};
constexpr milliseconds kGrace{200};

// What the supervisor did, in order, as seen from its callbacks.
class Recorder {
 public:
  struct Event {
    char kind;  // 'a': alive, 's': stuck
    Clock::time_point at;
    milliseconds overrun{0};
  };
  void alive() {
    std::lock_guard lock(mutex_);
    events_.push_back({'a', Clock::now(), {}});
  }
  void stuck(milliseconds overrun) {
    std::lock_guard lock(mutex_);
    events_.push_back({'s', Clock::now(), overrun});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class CycleSupervisorThreadsTest : public ::testing::Test {
 protected:
  Recorder recorder;
  CycleSupervisor supervisor{kEvery, kGrace, [this] { recorder.alive(); },
                             [this](milliseconds overrun) { recorder.stuck(overrun); }};
};

long count_kind(const std::vector<Recorder::Event>& events, char kind) {
  return std::count_if(events.begin(), events.end(),
                       [kind](const Recorder::Event& e) { return e.kind == kind; });
}

// A cycle that runs past its deadline is still said to be alive until it
// has overrun by the grace; then it is said to be stuck once, and nothing
// more is told while it goes on. Once it returns, the next cycle is
// supervised afresh.
TEST_F(CycleSupervisorThreadsTest, AliveUntilTheDeadlinePlusTheGraceThenStuckOnce) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + milliseconds(100);
  {
    const CycleSupervisor::Cycle cycle(supervisor, deadline);
    std::this_thread::sleep_for(milliseconds(700));
  }
  const std::vector<Recorder::Event> events = recorder.events();
  ASSERT_EQ(count_kind(events, 's'), 1) << "stuck once";
  const auto stuck = std::find_if(events.begin(), events.end(),
                                  [](const Recorder::Event& e) { return e.kind == 's'; });
  EXPECT_EQ(stuck + 1, events.end()) << "nothing told after the cycle was stuck";
  EXPECT_GE(stuck->at, deadline + kGrace);
  EXPECT_GE(stuck->overrun, kGrace);
  EXPECT_LT(stuck->overrun, milliseconds(700));
  ASSERT_GE(count_kind(events, 'a'), 2);
  EXPECT_EQ(events.front().kind, 'a') << "told at the start of the cycle";
  EXPECT_TRUE(std::any_of(events.begin(), stuck, [&](const Recorder::Event& e) {
    return e.at > deadline;
  })) << "still told after the deadline, within the grace";
  // Never longer apart than the watchdog asks for (with room for a busy
  // machine: a missed beat would be a gap of the whole grace).
  for (auto e = events.begin() + 1; e != stuck; ++e) {
    EXPECT_LT(e->at - (e - 1)->at, kGrace / 2) << "between two messages";
  }

  // The next cycle, done before its deadline: told again, never stuck.
  const std::size_t before = events.size();
  {
    const CycleSupervisor::Cycle cycle(supervisor, Clock::now() + milliseconds(500));
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::vector<Recorder::Event> next = recorder.events();
  ASSERT_GT(next.size(), before);
  EXPECT_EQ(count_kind(next, 's'), 1);
  EXPECT_GE(count_kind(next, 'a') - count_kind(events, 'a'), 2);
}

// Between cycles nothing is told (the job itself tells the watchdog while
// it waits); a deadline moved later (once the cycle knows its own) is the
// one that counts.
TEST_F(CycleSupervisorThreadsTest, SilentBetweenCyclesAndTheMovedDeadlineCounts) {
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(recorder.events().empty()) << "told before any cycle";

  const Clock::time_point start = Clock::now();
  {
    CycleSupervisor::Cycle cycle(supervisor, start + milliseconds(50));
    const Clock::time_point moved = start + milliseconds(400);
    cycle.deadline_is(moved);
    std::this_thread::sleep_for(milliseconds(350));
  }
  const std::vector<Recorder::Event> events = recorder.events();
  EXPECT_EQ(count_kind(events, 's'), 0)
      << "the first deadline plus the grace passed, not the moved";
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Recorder::Event& e) {
    return e.at > start + milliseconds(50) + kGrace;
  })) << "told past the first deadline's grace";

  const std::size_t after_cycle = events.size();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(recorder.events().size(), after_cycle) << "told after the cycle ended";
}

}  // namespace
}  // namespace tools::ha_health
