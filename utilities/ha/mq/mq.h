// The message-queue probe and the workflow queue counts, both over a real
// AMQP 0-9-1 connection (rabbitmq-c).
//
// The section's keys: "host" (default 127.0.0.1), "port" (5672), "vhost"
// ("/"), "user" ("guest"), "password" ("guest"; the
// configuration has resolved a "password_file" into it), "timeout" in seconds, fractions allowed
// (2), and for the counts "queues", the list of workflow queue names.
#pragma once

#include <memory>
#include <mutex>

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::mq {

inline constexpr double DEFAULT_TIMEOUT = 2.0;
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 5672;
inline constexpr const char* DEFAULT_VHOST = "/";
inline constexpr const char* DEFAULT_USER = "guest";

class MessageQueueProbe : public contracts::MessageQueueProbe {
 public:
  // Why a probe answered false goes to the debug log of `logging`.
  // `deadline` (may be null) bounds every probe besides its own time-out.
  explicit MessageQueueProbe(contracts::Logging& logging, const Deadline* deadline = nullptr)
      : logging_(logging), deadline_(deadline) {}

  // Connects, logs in, opens a channel and closes again, each step bounded
  // by the section's time-out. True when all of it succeeded. A null section
  // and every failure give false (the time-out's passing too); a section
  // that is neither a map nor null raises TypeError. A step that the
  // deadline cuts short, or that starts after it, raises DeadlineExceeded:
  // the broker's answer is then not known.
  bool can_connect_to_mq(const Document& section) override;

 private:
  contracts::Logging& logging_;
  const Deadline* deadline_;
};

// The message counts of the section's "queues", read with a passive
// queue.declare each on one connection:
//   {"total_size": sum, "queues": {name: count}}
// A queue that does not exist (or cannot be read) has the count null and is
// named under "errors" ({name: text}); "total_size" is then null too, since
// a sum over the queues that answered would understate the backlog. With no
// queue configured: total 0, no queues. A null section or a failed
// connection gives {"total_size": null, "queues": {}, "error": text}.
// A section that is neither a map nor null, or "queues" that is not a list
// of texts, raises TypeError.
Document queue_message_counts(const Document& mq_section);

namespace detail {
class Session;
}

// queue_message_counts over a connection that is kept from one call to the
// next (the periodic job counts the queues every cycle on one connection).
// A kept connection that turns out broken (the broker restarted, the socket
// closed) is replaced once and the counts read again on the new one; when
// that fails too, the answer is what queue_message_counts answers for it.
// A section that names another broker or user opens a new connection. Safe
// across threads; the connection is closed when the counter is destroyed.
// Every wait is bounded by the section's time-out and by `deadline` (may be
// null): a count that the deadline cuts short, or that starts after it,
// raises DeadlineExceeded, and its connection is dropped, never reused (the
// next call opens a new one).
class QueueCounter {
 public:
  explicit QueueCounter(const Deadline* deadline = nullptr);
  ~QueueCounter();
  QueueCounter(const QueueCounter&) = delete;
  QueueCounter& operator=(const QueueCounter&) = delete;

  Document message_counts(const Document& mq_section);
  // The connections this counter has opened so far.
  int connections_opened() const;
  // The deadline that bounds the counts from now on (may be null).
  void bound_by(const Deadline* deadline);

 private:
  mutable std::mutex mutex_;
  const Deadline* deadline_;
  std::unique_ptr<detail::Session> session_;
  Document session_section_;
  int connections_opened_ = 0;
};

}  // namespace utilities::ha::mq
