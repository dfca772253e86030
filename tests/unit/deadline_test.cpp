/*
 * Limits waits by a shared deadline: a wait keeps its own length or is cut to the time left, and
 * is refused once the deadline has passed. Each test sets up its own Deadline, so no state carries
 * over. The tests read the real clock, so cut waits are checked as a range and passed deadlines
 * are set in the past.
 */
#include "utilities/ha/contracts/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using utilities::ha::Deadline;
using utilities::ha::DeadlineExceeded;

TEST(DeadlineTest, AWaitTakesItsOwnBoundUnlessLessIsLeft) {
  Deadline deadline;
  EXPECT_EQ(deadline.bound(5000ms, "x").wait, 5000ms) << "not set: nothing is cut";
  EXPECT_FALSE(deadline.bound(5000ms, "x").cut);
  EXPECT_FALSE(utilities::ha::bounded_wait(nullptr, 70ms, "x").cut);

  deadline.set(Deadline::Clock::now() + 2s, "the cycle's deadline");
  const Deadline::Bound shorter = deadline.bound(100ms, "x");
  EXPECT_EQ(shorter.wait, 100ms);
  EXPECT_FALSE(shorter.cut);
  const Deadline::Bound cut = deadline.bound(60s, "x");
  EXPECT_TRUE(cut.cut);
  // Time runs on between set and bound, so the 60 s wait comes back slightly under 2 s; a slow
  // machine has 500 ms to spare.
  EXPECT_GT(cut.wait, 1500ms);
  EXPECT_LE(cut.wait, 2000ms);
}

TEST(DeadlineTest, APassedDeadlineRefusesEveryWaitNamingItAndTheWait) {
  Deadline deadline;
  deadline.set(Deadline::Clock::now() - 1ms, "the monitor cycle's deadline (cycle_timeout 30 s)");
  try {
    deadline.bound(10s, "the answer of PostgreSQL at 127.0.0.1:5432/ha");
    FAIL() << "no error";
  } catch (const DeadlineExceeded& error) {
    EXPECT_STREQ(error.what(),
                 "the monitor cycle's deadline (cycle_timeout 30 s) passed while waiting for the "
                 "answer of PostgreSQL at 127.0.0.1:5432/ha");
  }
  EXPECT_THROW(deadline.check("x"), DeadlineExceeded);
  deadline.clear();
  EXPECT_NO_THROW(deadline.check("x"));
  EXPECT_FALSE(deadline.at().has_value());
}

TEST(DeadlineTest, AScopedDeadlineIsClearedWhenItsScopeEnds) {
  Deadline deadline;
  {
    const utilities::ha::ScopedDeadline scope(deadline, Deadline::Clock::now() - 1s, "d");
    EXPECT_TRUE(deadline.at().has_value());
    EXPECT_THROW(deadline.check("x"), DeadlineExceeded);
  }
  EXPECT_FALSE(deadline.at().has_value());
}

}  // namespace
