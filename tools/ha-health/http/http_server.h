// The HTTP server of ha-health, on libmicrohttpd: a few threads poll every
// connection (epoll), read requests and hand each complete request head to
// the handler; nothing of the module runs here. Limits, set at start:
//   connections     at most max_connections in all (held below the file
//                   descriptors the process may open: its soft limit is raised
//                   to the hard one first), max_per_client from one address;
//                   more are refused at accept
//   request head    request line and headers within memory_limit bytes (else
//                   MHD answers 431/414), at most max_headers headers (else
//                   431), received within head_time (else the connection is
//                   cut): a client that trickles its head (slowloris) holds
//                   a slot for head_time at most
//   idle            a connection silent for idle_timeout is closed
//   body            a request with a body is answered 413
// A slow connection costs a descriptor and its buffer, never a thread: many
// slow clients from other addresses leave the slots, the threads and so the
// checks of a load balancer free. A slow client holds neither the process's
// main loop nor the snapshot reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/ha-health/http/answers.h"
#include "tools/ha-health/http/http_settings.h"
#include "utilities/ha/contracts/siblings.h"

namespace tools::ha_health::http {

struct ServerLimits {
  unsigned max_connections = 4096;
  unsigned max_per_client = 64;
  // The threads that poll the connections and run the handler.
  unsigned threads = 4;
  std::size_t memory_limit = std::size_t{32} * 1024;
  unsigned max_headers = 64;
  std::chrono::seconds head_time{10};
  std::chrono::seconds idle_timeout{10};
};

using Handler = std::function<Response(const Request&)>;

class HttpServer {
 public:
  // Listens at once; raises HaError naming the address when it cannot.
  // `log` gets the server's own complaints (warning level).
  HttpServer(const HttpSettings& settings, const ServerLimits& limits, Handler handler,
             utilities::ha::contracts::HaLogger& log);
  // Stops accepting, ends every connection and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port bound (the one chosen by the system for port 0).
  std::uint16_t port() const;
  // The connection limit in force (max_connections, or fewer when the
  // process may not open that many descriptors).
  unsigned max_connections() const;

  // What the library's callbacks share (http_server.cpp).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tools::ha_health::http
