/*
 * Keeps one steady-clock instant in an atomic, with kNone for unset, and its name under a mutex.
 * Waits ask bound() or check(), and both throw through exceeded() once the instant is reached.
 * ScopedDeadline clears on destruction and does not restore a deadline set before it.
 */
#include "utilities/ha/contracts/deadline.h"

namespace utilities::ha {

void Deadline::set(Clock::time_point at, std::string name) {
  {
    std::lock_guard lock(name_mutex_);
    name_ = std::move(name);
  }
  // Stored after the name, so a reader that sees this instant does not report the previous name.
  at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

void Deadline::clear() { at_ns_.store(kNone); }

std::optional<Deadline::Clock::time_point> Deadline::at() const {
  const std::int64_t ns = at_ns_.load();
  if (ns == kNone) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

Deadline::Bound Deadline::bound(std::chrono::milliseconds own, std::string_view waiting_for) const {
  const std::optional<Clock::time_point> deadline = at();
  if (!deadline) return {own, false};
  // Rounds up: 0.4 ms left gives a 1 ms wait, where truncation would give 0 and count as passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) exceeded(waiting_for);
  // With 300 ms left, an own bound of 500 ms gives {300, true}; equal values stay uncut.
  if (left < own) return {left, true};
  return {own, false};
}

void Deadline::check(std::string_view waiting_for) const {
  const std::optional<Clock::time_point> deadline = at();
  if (deadline && Clock::now() >= *deadline) exceeded(waiting_for);
}

void Deadline::exceeded(std::string_view waiting_for) const {
  std::string name;
  {
    std::lock_guard lock(name_mutex_);
    name = name_.empty() ? std::string("the deadline") : name_;
  }
  throw DeadlineExceeded(name + " passed while waiting for " + std::string(waiting_for));
}

Deadline::Bound bounded_wait(const Deadline* deadline, std::chrono::milliseconds own,
                             std::string_view waiting_for) {
  if (deadline == nullptr) return {own, false};
  return deadline->bound(own, waiting_for);
}

ScopedDeadline::ScopedDeadline(Deadline& deadline, Deadline::Clock::time_point at, std::string name)
    : deadline_(deadline) {
  deadline_.set(at, std::move(name));
}

ScopedDeadline::~ScopedDeadline() { deadline_.clear(); }

}  // namespace utilities::ha
