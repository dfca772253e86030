/*
 * Runs a libmicrohttpd daemon that turns requests into calls of the handler and queues what it
 * returns, while a separate reaper thread cuts connections whose request head takes too long. The
 * constructor fills State, starts the daemon with State as the argument of its callbacks, then
 * starts the reaper; the destructor takes them down in reverse. For a connection,
 * notify_connection adds an entry, handle stops its head clock and answers on a later call,
 * request_completed starts the clock again, and the closing notification drops the entry. The
 * polling threads and the reaper share these entries under one mutex.
 */
#include "tools/ha-health/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utilities/ha/contracts/errors.h"

namespace tools::ha_health::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Descriptors kept for everything else of the process: store and probe
// connections, logs, the listening socket, the pool's own.
constexpr rlim_t RESERVED_DESCRIPTORS = 128;

struct Connection {
  int fd = -1;
  // Since when the connection waits for a complete request head (its start,
  // or the end of its last answer); unset while a request is being answered.
  std::optional<SteadyClock::time_point> awaiting_head_since;
};

// What a request carries between the calls of the access handler.
struct RequestState {
  // Set once a response is queued or about to be, so that a later call for the same request never
  // queues a second one.
  bool answered = false;
};

}  // namespace

// Its address is handed to the library as the callback argument, so it has to stay in place from
// before the daemon starts until the daemon has stopped.
struct HttpServer::State {
  Handler handler;
  ServerLimits limits;
  unsigned max_connections = 0;
  utilities::ha::contracts::HaLogger* log = nullptr;
  MHD_Daemon* daemon = nullptr;
  // Copies of the PEM texts, kept here because the daemon is given bare pointers to them.
  std::string certificate;
  std::string key;

  // Guards stopping and connections. The other fields that callbacks read are set before the
  // daemon starts.
  std::mutex mutex;
  std::condition_variable stop_reaper;
  bool stopping = false;
  std::unordered_map<MHD_Connection*, Connection> connections;
  std::thread reaper;

  // Cuts the connections whose request head is overdue. shutdown() leaves the
  // descriptor to MHD, which sees the end of the stream and closes it.
  void reap() {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so callbacks block only during a sweep. With sweeps 500 ms
    // apart and a head_time of 10 s, an overdue connection is cut after roughly 10 to 10.5 s.
    while (
        !stop_reaper.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping; })) {
      const auto now = SteadyClock::now();
      for (auto& [connection, state] : connections) {
        // The descriptor is used under the mutex, and an entry is erased under the same mutex, so
        // only connections still in the map are shut down. An entry without a descriptor (-1) is
        // passed over.
        if (state.awaiting_head_since && now - *state.awaiting_head_since > limits.head_time &&
            state.fd >= 0) {
          ::shutdown(state.fd, SHUT_RDWR);
          // Without this the next sweeps would shut the same connection down again until the
          // library drops it.
          state.awaiting_head_since.reset();
        }
      }
    }
  }
};

namespace {

void log_from_library(void* cls, const char* format, va_list arguments) {
  auto* state = static_cast<HttpServer::State*>(cls);
  // Longer messages are cut to 511 characters; vsnprintf ends the text within the buffer.
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The caller is C code, which an exception must not unwind through.
  try {
    state->log->warning("http: " + line);
  } catch (...) {
    // A log that fails cannot be told; the server goes on.
  }
}

void notify_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                       MHD_ConnectionNotificationCode code) {
  auto* state = static_cast<HttpServer::State*>(cls);
  std::lock_guard lock(state->mutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    Connection entry;
    entry.fd = info != nullptr ? info->connect_fd : -1;
    // The clock starts with the connection, not with its first byte, so a client that connects and
    // sends nothing is cut too.
    entry.awaiting_head_since = SteadyClock::now();
    state->connections[connection] = entry;
  } else {
    state->connections.erase(connection);
  }
}

void request_completed(void* cls, MHD_Connection* connection, void** request_context,
                       MHD_RequestTerminationCode /*code*/) {
  // The context is null if handle never ran for the request, and deleting null does nothing.
  delete static_cast<RequestState*>(*request_context);
  *request_context = nullptr;
  auto* state = static_cast<HttpServer::State*>(cls);
  std::lock_guard lock(state->mutex);
  const auto it = state->connections.find(connection);
  // On a kept-alive connection the wait for the next request counts as head time, so the silence
  // between two requests is bounded by head_time as well as by idle_timeout.
  if (it != state->connections.end()) it->second.awaiting_head_since = SteadyClock::now();
}

MHD_Result collect_argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  // An argument without a value (?lag) arrives with a null value and is stored as an empty string.
  // Repeated names are all kept.
  query->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const Response& response) {
  const std::string& body = response.send_body ? response.body : std::string();
  // The library sends after this function has returned, when the local body is gone, so it must
  // take a copy. That is also why the const_cast is harmless.
  MHD_Response* reply = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
  // MHD_NO returned from the access handler makes the library close the connection.
  if (reply == nullptr) return MHD_NO;
  if (!response.content_type.empty())
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : response.headers)
    MHD_add_response_header(reply, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, response.status, reply);
  // Drops only this function's reference; a queued response stays alive until it has been sent.
  MHD_destroy_response(reply);
  return queued;
}

// The text goes into the JSON unescaped, so pass only literals without quotes or backslashes.
Response refusal(unsigned status, const char* text) {
  return {status, "application/json", std::string("{\"error\": \"") + text + "\"}\n", {}, true};
}

// Called several times for one request: first with a null context, when the head is known, then
// again once there is no body left to read. Returning MHD_YES without queueing a response asks for
// the next call.
MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  std::size_t* upload_data_size, void** request_context) {
  auto* state = static_cast<HttpServer::State*>(cls);
  if (*request_context == nullptr) {
    // The head is complete. Refusals go out at once (the connection then
    // closes); an answer waits for the next call, after the (empty) body,
    // so that the connection can be kept alive.
    {
      // The lock is held just for this block, so a slow handler blocks neither the reaper nor
      // other connections. With the clock unset, the time spent answering is not counted as head
      // time.
      std::lock_guard lock(state->mutex);
      const auto it = state->connections.find(connection);
      if (it != state->connections.end()) it->second.awaiting_head_since.reset();
    }
    auto* request_state = new RequestState();
    *request_context = request_state;
    // Without an iterator the call only counts. With max_headers at 64, the 65th header brings the
    // 431.
    const int header_count =
        MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
    if (header_count > static_cast<int>(state->limits.max_headers)) {
      request_state->answered = true;
      return send(connection, refusal(431, "too many request headers"));
    }
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // "Content-Length: 0" passes as no body, while any Transfer-Encoding counts as one, since its
    // length is not known beforehand.
    const bool has_body = (length != nullptr && std::strcmp(length, "0") != 0) ||
                          MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                      MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    if (has_body) {
      request_state->answered = true;
      return send(connection, refusal(413, "requests carry no body here"));
    }
    return MHD_YES;
  }
  auto* request_state = static_cast<RequestState*>(*request_context);
  if (*upload_data_size != 0 || request_state->answered) {
    // A body that came anyway is dropped.
    *upload_data_size = 0;
    return MHD_YES;
  }
  request_state->answered = true;

  Request request;
  request.method = method != nullptr ? method : "";
  request.path = url != nullptr ? url : "";
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_argument, &request.query);
  if (const char* authorization =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)) {
    request.authorization = authorization;
  }
  Response response;
  // As in log_from_library, a handler's exception has to end here. The client gets a fixed text
  // and the details go to the log alone.
  try {
    response = state->handler(request);
  } catch (const std::exception& error) {
    try {
      state->log->warning(std::string("http: answering ") + request.path +
                          " failed: " + error.what());
    } catch (...) {
    }
    response = refusal(500, "the answer could not be made");
  }
  return send(connection, response);
}

// The connections the process can hold: its soft descriptor limit raised to
// the hard one (as far as `wanted` needs), less what the rest of the process
// keeps; at least one.
unsigned connection_capacity(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  // With 4096 wanted, 4224 descriptors are needed. A soft limit of 1024 under a hard one of 4096
  // is raised to 4096, which leaves 3968 connections; if raising fails, 1024 leaves 896.
  const rlim_t needed = static_cast<rlim_t>(wanted) + RESERVED_DESCRIPTORS;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    // This changes the limit of the whole process, not just of the server.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  // Also keeps the unsigned subtraction below from wrapping around.
  if (limit.rlim_cur <= RESERVED_DESCRIPTORS) return 1;
  return static_cast<unsigned>(limit.rlim_cur - RESERVED_DESCRIPTORS);
}

}  // namespace

HttpServer::HttpServer(const HttpSettings& settings, const ServerLimits& limits, Handler handler,
                       utilities::ha::contracts::HaLogger& log)
    : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->limits = limits;
  state_->log = &log;
  state_->certificate = settings.tls_certificate_pem;
  state_->key = settings.tls_key_pem;

  sockaddr_storage address{};
  if (settings.listen.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(settings.listen.port);
    inet_pton(AF_INET6, settings.listen.host.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(settings.listen.port);
    inet_pton(AF_INET, settings.listen.host.c_str(), &in4->sin_addr);
  }

  // Every connection polled by a few threads (epoll where the library has
  // it), never a thread per connection.
  const unsigned polling = MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES
                               ? MHD_USE_EPOLL_INTERNAL_THREAD
                               : MHD_USE_POLL_INTERNAL_THREAD;
  unsigned flags = polling | MHD_USE_ERROR_LOG;
  if (settings.listen.ipv6) flags |= MHD_USE_IPv6;
  // With a pool each thread takes its share of the limit.
  const unsigned threads = std::max(1u, limits.threads);
  // Rounded down to a multiple of the threads so that the shares are even (1023 with 4 threads
  // gives 1020), but never below one connection per thread.
  state_->max_connections =
      std::max(threads, connection_capacity(limits.max_connections) / threads * threads);
  std::vector<MHD_OptionItem> options = {
      // First, so that every complaint of the library goes to the log.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&log_from_library), state_.get()},
      {MHD_OPTION_SOCK_ADDR, 0, &address},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(state_->max_connections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.max_per_client), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.memory_limit), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idle_timeout.count()), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&notify_connection), state_.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&request_completed), state_.get()},
  };
  if (settings.tls()) {
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, state_->certificate.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, state_->key.data()});
  }
  // Ends the array, so the TLS options have to be appended before it; the MHD_OPTION_END in the
  // call below ends the argument list itself.
  options.push_back({MHD_OPTION_END, 0, nullptr});

  // The port argument is 0 because MHD_OPTION_SOCK_ADDR carries both address and port. Callbacks
  // may run before this returns, so State must be filled by now.
  state_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, state_.get(),
                                    MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (state_->daemon == nullptr) {
    throw utilities::ha::HaError("cannot listen for HTTP at " + settings.listen.text() + ": " +
                                 std::strerror(errno));
  }
  // Started last: had the throw above left a running thread behind, destroying State would
  // terminate the process.
  state_->reaper = std::thread([state = state_.get()] { state->reap(); });
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under the mutex keeps the reaper from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop_reaper.notify_all();
  state_->reaper.join();
  // Ending the connections still runs callbacks that lock the mutex and touch the map, so State
  // must outlive this call; as a member it is destroyed after this body.
  MHD_stop_daemon(state_->daemon);
}

unsigned HttpServer::max_connections() const { return state_->max_connections; }

// Asks the daemon rather than the settings, which may hold port 0; returns 0 if the library cannot
// tell.
std::uint16_t HttpServer::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

}  // namespace tools::ha_health::http
