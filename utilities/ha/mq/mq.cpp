#include "utilities/ha/mq/mq.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "utilities/util/util.h"

namespace utilities::ha::mq {

namespace {

std::string text_entry(const Document& section, const char* key, const char* fallback) {
  const Document value = get_lenient(section, key, fallback);
  if (!value.is_string()) {
    // The value is named only when it is not a secret.
    const bool secret = std::string(key) == "password";
    throw TypeError(std::string("rabbitmq ") + key + " must be a text" +
                    (secret ? "" : ", not " + dumps(value)));
  }
  return value.get<std::string>();
}

std::string reply_text(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD ||
          reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // Both close methods start with the reply code and text.
        const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return std::to_string(close->reply_code) + " " +
               std::string(static_cast<const char*>(close->reply_text.bytes),
                           close->reply_text.len);
      }
      return "server error";
  }
  return "unknown reply";
}

}  // namespace

namespace detail {

// The connection and what has been opened on it, closed in reverse order
// however far the opening got (also when the session's constructor throws).
struct Handle {
  amqp_connection_state_t conn = nullptr;
  amqp_channel_t channel = 1;
  bool logged_in = false;
  bool channel_open = false;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (conn == nullptr) return;
    if (logged_in) {
      timeval tv{0, 200000};  // closing politely must not cost the whole budget
      amqp_set_rpc_timeout(conn, &tv);
      if (channel_open) amqp_channel_close(conn, channel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
  }
};

// One AMQP session: TCP connect, login and one channel, each step bounded by
// what is left of one time-out and by the unit of work's deadline (`cycle`,
// may be null). A step that the deadline cut short and that ran out raises
// DeadlineExceeded and leaves the session missed_deadline(): the broker may
// still answer what was asked, so nothing more is asked on it.
class Session {
 public:
  Session(const Document& section, const Deadline* cycle) : cycle_(cycle) {
    const double seconds = util::timeout_seconds(get_lenient(section, "timeout"), DEFAULT_TIMEOUT);
    timeout_ = std::chrono::microseconds(static_cast<long long>(std::ceil(seconds * 1e6)));
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    const std::string host = text_entry(section, "host", DEFAULT_HOST);
    const int port = static_cast<int>(to_whole_number(get_lenient(section, "port", DEFAULT_PORT)));
    const std::string vhost = text_entry(section, "vhost", DEFAULT_VHOST);
    const std::string user = text_entry(section, "user", DEFAULT_USER);
    const std::string password = text_entry(section, "password", "guest");
    broker_ = host + ":" + std::to_string(port);

    h_.conn = amqp_new_connection();
    if (h_.conn == nullptr) throw HaError("cannot create an AMQP connection");
    amqp_socket_t* socket = amqp_tcp_socket_new(h_.conn);
    if (socket == nullptr) throw HaError("cannot create an AMQP socket");
    Wait wait = wait_for("connect");
    if (const int rc = amqp_socket_open_noblock(socket, host.c_str(), port, &wait.tv);
        rc != AMQP_STATUS_OK) {
      if (rc == AMQP_STATUS_TIMEOUT) ran_out(wait, "connect");
      throw HaError("cannot connect to " + broker_ + ": " + amqp_error_string2(rc));
    }
    wait = wait_for("log in");
    amqp_set_handshake_timeout(h_.conn, &wait.tv);
    const amqp_rpc_reply_t login =
        amqp_login(h_.conn, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                   password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      if (timed_out(login)) ran_out(wait, "log in");
      throw HaError("login as '" + user + "' on " + broker_ + " failed: " + reply_text(login));
    }
    h_.logged_in = true;
    open_channel();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A session kept for a later use gets the whole time-out again.
  void renew_deadline() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

  // True once the connection itself failed (the socket, or the broker
  // closing the connection): nothing more can be asked on it, and it is
  // dropped without the polite close.
  bool broken() const { return broken_; }

  // The message count of `queue`; throws HaError with the broker's reason
  // when the queue cannot be read (the channel is reopened for the next one).
  std::uint64_t message_count(const std::string& queue) {
    if (!h_.channel_open) open_channel();
    const Wait wait = set_rpc_timeout("count queue " + queue);
    const amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(h_.conn, h_.channel, amqp_cstring_bytes(queue.c_str()), /*passive=*/1, 0,
                           0, 0, amqp_empty_table);
    if (ok == nullptr) {
      const amqp_rpc_reply_t reply = amqp_get_rpc_reply(h_.conn);
      if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
          reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // A missing queue closes the channel only: confirm and go on. The
        // next channel gets another number; the numbers go round, below
        // the broker's channel limit, on a connection kept for long.
        amqp_channel_close_ok_t close_ok{};
        amqp_send_method(h_.conn, h_.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        h_.channel_open = false;
        h_.channel = static_cast<amqp_channel_t>(h_.channel % MAX_CHANNEL + 1);
        throw HaError(reply_text(reply));
      }
      if (timed_out(reply)) ran_out(wait, "count queue " + queue);
      note_broken(reply);
      throw HaError("queue.declare failed: " + reply_text(reply));
    }
    return ok->message_count;
  }

 private:
  // How long one step may wait, and whether the deadline of the unit of
  // work cut it short.
  struct Wait {
    timeval tv{};
    bool cut = false;
  };

  std::string waiting_for(const std::string& step) const {
    return "the message queue at " + broker_ + " to " + step;
  }
  Wait wait_for(const std::string& step) const {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    const Deadline::Bound bound = bounded_wait(cycle_, left, waiting_for(step));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(bound.wait).count();
    return {timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)},
            bound.cut};
  }
  // A step that ran out of time: when the deadline of the unit of work cut
  // it, the session is given up (no polite close either: the broker does
  // not answer) and DeadlineExceeded raised.
  void ran_out(const Wait& wait, const std::string& step) {
    if (!wait.cut) return;
    broken_ = true;
    h_.logged_in = false;
    cycle_->exceeded(waiting_for(step));
  }
  static bool timed_out(const amqp_rpc_reply_t& reply) {
    return reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
           reply.library_error == AMQP_STATUS_TIMEOUT;
  }
  Wait set_rpc_timeout(const std::string& step) {
    Wait wait = wait_for(step);
    amqp_set_rpc_timeout(h_.conn, &wait.tv);
    return wait;
  }
  void open_channel() {
    const Wait wait = set_rpc_timeout("open a channel");
    amqp_channel_open(h_.conn, h_.channel);
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(h_.conn);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      if (timed_out(reply)) ran_out(wait, "open a channel");
      note_broken(reply);
      throw HaError("cannot open a channel: " + reply_text(reply));
    }
    h_.channel_open = true;
  }
  // A failure of the library (the socket, a time-out) or the broker's
  // close of the connection leaves nothing to ask on it.
  void note_broken(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ||
        reply.reply_type == AMQP_RESPONSE_NONE ||
        (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
         reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD)) {
      broken_ = true;
      h_.logged_in = false;
    }
  }

  // Channel numbers in use go round from 1 to this.
  static constexpr amqp_channel_t MAX_CHANNEL = 1000;
  const Deadline* cycle_;
  std::string broker_;
  std::chrono::microseconds timeout_{0};
  std::chrono::steady_clock::time_point deadline_;
  bool broken_ = false;
  Handle h_;
};

}  // namespace detail

namespace {

using detail::Session;

void check_section(const Document& section) {
  if (!section.is_null() && !section.is_object()) {
    throw TypeError("the rabbitmq section must be a map, not " + dumps(section));
  }
}

}  // namespace

bool MessageQueueProbe::can_connect_to_mq(const Document& section) {
  check_section(section);
  if (section.is_null()) return false;
  try {
    Session session(section, deadline_);
    return true;
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& e) {
    util::probe_note(logging_, "utilities.ha.mq", std::string("message-queue probe: ") + e.what());
    return false;
  }
}

QueueCounter::QueueCounter(const Deadline* deadline) : deadline_(deadline) {}
QueueCounter::~QueueCounter() = default;

void QueueCounter::bound_by(const Deadline* deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

int QueueCounter::connections_opened() const {
  std::lock_guard lock(mutex_);
  return connections_opened_;
}

Document QueueCounter::message_counts(const Document& mq_section) {
  check_section(mq_section);
  std::vector<std::string> names;
  if (!mq_section.is_null()) {
    const Document queues = get_lenient(mq_section, "queues", Document::array());
    if (!queues.is_array())
      throw TypeError("rabbitmq queues must be a list of names, not " + dumps(queues));
    for (const auto& q : queues) {
      if (!q.is_string())
        throw TypeError("rabbitmq queues must be a list of names, not " + dumps(queues));
      names.push_back(q.get<std::string>());
    }
  }
  Document result = Document::object();
  result["total_size"] = nullptr;
  result["queues"] = Document::object();
  if (mq_section.is_null()) {
    result["error"] = "no message queue is configured";
    return result;
  }
  if (names.empty()) {
    result["total_size"] = 0;
    return result;
  }
  std::lock_guard lock(mutex_);
  // A connection kept from an earlier call, to the same broker as the same
  // user, is used again; one found broken is replaced once, and the counts
  // are read again on the new one.
  if (session_ && session_section_ != mq_section) session_.reset();
  for (bool kept = session_ != nullptr;; kept = false) {
    try {
      if (session_) {
        session_->renew_deadline();
      } else {
        session_ = std::make_unique<Session>(mq_section, deadline_);
        session_section_ = mq_section;
        ++connections_opened_;
      }
      std::uint64_t total = 0;
      Document counts = Document::object();
      Document errors = Document::object();
      bool broken = false;
      for (const auto& name : names) {
        try {
          const std::uint64_t count = session_->message_count(name);
          counts[name] = count;
          total += count;
        } catch (const DeadlineExceeded&) {
          throw;
        } catch (const std::exception& e) {
          if (kept && session_->broken()) {
            broken = true;
            break;
          }
          counts[name] = nullptr;
          errors[name] = e.what();
        }
      }
      if (broken) {
        session_.reset();
        continue;
      }
      if (session_->broken()) session_.reset();
      result["queues"] = std::move(counts);
      if (errors.empty()) {
        result["total_size"] = total;
      } else {
        result["errors"] = errors;
      }
    } catch (const DeadlineExceeded&) {
      // The broker may still answer what was asked: a connection that
      // missed the deadline is never asked again. One on which nothing was
      // asked (the deadline had passed before) is kept.
      if (session_ && session_->broken()) session_.reset();
      throw;
    } catch (const std::exception& e) {
      session_.reset();
      result["error"] = e.what();
    }
    return result;
  }
}

Document queue_message_counts(const Document& mq_section) {
  return QueueCounter().message_counts(mq_section);
}

}  // namespace utilities::ha::mq
