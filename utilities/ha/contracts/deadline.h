// The deadline of one unit of work (a monitor cycle), which bounds every wait
// inside it.
//
// Each wait has a bound of its own (a connect time-out, a statement's
// deadline, a probe's time-out, the mail command's); a unit of work as a whole
// has one more. A component that waits asks the deadline it was given how long
// it may wait now: its own bound, or the time left when that is shorter. When
// nothing is left the wait does not start: DeadlineExceeded. When a wait that
// the deadline cut short runs out, the component drops what it waited on (a
// connection is never reused after a missed deadline) and raises
// DeadlineExceeded too, so the unit of work stops at its next wait and says
// where it was.
//
// The platform builds one Deadline per bundle of components and hands it to
// each component that waits; the periodic job sets it around a cycle
// (ScopedDeadline). A Deadline that is not set cuts nothing. Safe across
// threads: set on the thread of the work, read there and by a supervisor
// (the watchdog).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha {

// The deadline of the unit of work passed before or during a wait. The
// message names the deadline and what was waited for.
class DeadlineExceeded : public HaError {
 public:
  using HaError::HaError;
};

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a wait may take: `wait`, and whether the deadline cut it (so
  // that a wait that runs out raises DeadlineExceeded rather than its own
  // time-out).
  struct Bound {
    std::chrono::milliseconds wait{0};
    bool cut = false;
  };

  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the deadline to `at`; `name` says what it is in errors, e.g. "the
  // monitor cycle's deadline (cycle_timeout 30 s)".
  void set(Clock::time_point at, std::string name);
  void clear();
  std::optional<Clock::time_point> at() const;

  // The bound of a wait whose own bound is `own`: `own`, or the time left
  // when that is shorter (cut). Raises DeadlineExceeded naming `waiting_for`
  // when the deadline has passed.
  Bound bound(std::chrono::milliseconds own, std::string_view waiting_for) const;
  // Raises DeadlineExceeded naming `waiting_for` when the deadline has passed.
  void check(std::string_view waiting_for) const;
  // DeadlineExceeded naming `waiting_for`, for a wait that the deadline cut
  // short and that ran out.
  [[noreturn]] void exceeded(std::string_view waiting_for) const;

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  std::atomic<std::int64_t> at_ns_{kNone};  // steady clock, since its epoch
  mutable std::mutex name_mutex_;
  std::string name_;
};

// The bound of a wait of `own` under `deadline`, which may be null (no
// deadline: `own`, never cut).
Deadline::Bound bounded_wait(const Deadline* deadline, std::chrono::milliseconds own,
                             std::string_view waiting_for);

// Sets `deadline` for the lifetime of the object and clears it afterwards.
class ScopedDeadline {
 public:
  ScopedDeadline(Deadline& deadline, Deadline::Clock::time_point at, std::string name);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  Deadline& deadline_;
};

}  // namespace utilities::ha
