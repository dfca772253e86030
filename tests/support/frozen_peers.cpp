/*
 * Provides loopback peers that go quiet, drop their connections or cannot be reached. The relay
 * does its work on one thread, which polls the listener and both ends of its pairs and copies what
 * it reads to the opposite end. The test's thread steers it through atomic flags that the loop
 * looks at between rounds, so the list of pairs needs no lock. The nftables rule is set up by
 * commands, and a failed step is kept as a text instead of being raised.
 */
#include "tests/support/frozen_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "utilities/ha/common_utils/common_utils.h"

namespace utilities::ha::testing {

namespace {

// A socket listening on a free loopback port, which goes to `port`.
int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
  // reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, so the cause is kept first.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("a loopback listener: ") + std::strerror(error));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() { fd_ = loopback_listener(port_); }

SilentListener::~SilentListener() { ::close(fd_); }

TcpRelay::TcpRelay(const std::string& host, int port) {
  listener_ = loopback_listener(port_);
  server_.sin_family = AF_INET;
  server_.sin_port = htons(static_cast<std::uint16_t>(port));
  // The destructor does not run when a constructor throws, so the listener is closed here.
  if (::inet_pton(AF_INET, host.c_str(), &server_.sin_addr) != 1) {
    ::close(listener_);
    throw std::runtime_error("the relay needs an IPv4 address, not " + host);
  }
  // Started last: the thread uses the listener and the server address at once.
  thread_ = std::thread([this] { relay(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  // Joined before the pairs are closed, since the thread may still be using them.
  thread_.join();
  cut_now();
  ::close(listener_);
}

void TcpRelay::cut() {
  cut_ = true;
  // Done once the relay's thread has closed them (it polls every 20 ms).
  while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TcpRelay::cut_now() {
  for (const auto& [client, upstream] : pairs_) {
    ::close(client);
    ::close(upstream);
  }
  pairs_.clear();
}

void TcpRelay::relay() {
  while (!stop_) {
    // Looked at before the freeze, so that cut() also returns while the relay is frozen.
    if (cut_) {
      cut_now();
      cut_ = false;
    }
    if (frozen_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const auto& [client, upstream] : pairs_) {
      fds.push_back({client, POLLIN, 0});
      fds.push_back({upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    // A new pair goes to the end of the list, so the indexes worked out from `fds` below still
    // hold; it is polled from the next round.
    if (fds[0].revents & POLLIN) accept_one();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Entry 0 is the listener and each pair takes the next two: entries 3 and 4 both give index
      // 1.
      const std::size_t index = (i - 1) / 2;
      const auto [client, upstream] = pairs_[index];
      const int from = fds[i].fd;
      const int to = from == client ? upstream : client;
      char buffer[65536];
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the test
      // process.
      if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        // One side is gone: so is the other. The pairs after it are polled
        // again next round.
        ::close(client);
        ::close(upstream);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(index));
        break;
      }
    }
  }
}

void TcpRelay::accept_one() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  if (refusing_) {
    ::close(client);
    return;
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
    ::close(client);
    ::close(upstream);
    return;
  }
  pairs_.emplace_back(client, upstream);
  ++relayed_;
}

DroppedPackets::DroppedPackets(int port) {
  static std::atomic<int> tables{0};
  // The process id and the counter keep the tables of parallel runs and of several objects apart.
  table_ = "ha_test_" + std::to_string(::getpid()) + "_" + std::to_string(tables++);
  using common_utils::run_command;
  const std::chrono::seconds limit(10);
  const std::vector<std::vector<std::string>> steps = {
      {"nft", "add", "table", "inet", table_},
      {"nft", "add", "chain", "inet", table_, "out",
       "{ type filter hook output priority 0; policy accept; }"},
      {"nft", "add", "rule", "inet", table_, "out", "ip", "daddr", "127.0.0.1", "tcp", "dport",
       std::to_string(port), "drop"},
  };
  for (const auto& step : steps) {
    const contracts::CommandResult r = run_command(step, limit);
    if (r.ret != 0) {
      error_ = "nft " + step[1] + " " + step[2] + " exited " + std::to_string(r.ret) + ": " + r.err;
      // Takes away what the earlier steps made, since the destructor deletes the table only when
      // available().
      run_command({"nft", "delete", "table", "inet", table_}, limit);
      return;
    }
  }
}

DroppedPackets::~DroppedPackets() {
  if (available())
    common_utils::run_command({"nft", "delete", "table", "inet", table_}, std::chrono::seconds(10));
}

}  // namespace utilities::ha::testing
