// The stop signals end the wait whichever thread of the process the kernel
// hands them to: a server's worker as well as the waiting thread itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/ha-health/periodic_job.h"

namespace tools::ha_health {
namespace {

using std::chrono::steady_clock;

TEST(StopSignalsTest, ASignalTakenByAnotherThreadEndsTheWait) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    StopSignals stop;
    std::atomic<bool> done{false};
    // A thread that leaves the stop signals open, as a server's workers do.
    std::thread worker([&done] {
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::thread sender([&worker, signal_number] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(worker.native_handle(), signal_number);
    });
    // Far beyond what the wake-up takes: a wait that ran to its deadline
    // would say that the signal was never noticed.
    const auto deadline = steady_clock::now() + std::chrono::seconds(120);
    EXPECT_TRUE(stop.wait_until(deadline));
    EXPECT_LT(steady_clock::now(), deadline - std::chrono::seconds(60));
    EXPECT_EQ(stop.signal_number(), signal_number);
    done = true;
    sender.join();
    worker.join();
  }
}

TEST(StopSignalsTest, ASignalBeforeTheWaitEndsItAtOnceAndNoneLetsItRunOut) {
  {
    StopSignals stop;
    ::raise(SIGTERM);
    EXPECT_TRUE(stop.requested());
    EXPECT_TRUE(stop.wait_until(steady_clock::now() + std::chrono::seconds(120)));
  }
  StopSignals stop;
  EXPECT_FALSE(stop.wait_until(steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(stop.requested());
}

}  // namespace
}  // namespace tools::ha_health
