// Peers that stop answering, the ways a server does on a real network: a
// listener whose connections are taken and never answered, a relay to a
// real server that stops forwarding (as a frozen or cut-off server), and
// packets to a port dropped by nftables.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace utilities::ha::testing {

// A socket listening on a free loopback port: connections complete (the
// kernel takes them) and nothing is ever read or written, as a server
// whose process froze after listen().
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP relay on a free loopback port to `host`:`port` (a real server), on a
// thread of its own. The connections that reach the server through it are
// counted; cut() closes every one of them at once, as a server restart does;
// while refusing, a new client is closed as soon as it connects; while
// frozen nothing is forwarded or accepted (the kernel still completes new
// connections), as when the relayed server is stopped with SIGSTOP or the
// packets between are dropped.
class TcpRelay {
 public:
  TcpRelay(const std::string& host, int port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  int relayed() const { return relayed_; }
  void cut();
  void refuse(bool refusing) { refusing_ = refusing; }
  void freeze(bool frozen) { frozen_ = frozen; }

 private:
  void relay();
  void accept_one();
  void cut_now();

  int listener_ = -1;
  int port_ = 0;
  sockaddr_in server_{};
  std::vector<std::pair<int, int>> pairs_;  // touched by the relay thread only
  std::atomic<int> relayed_{0};
  std::atomic<bool> stop_{false}, cut_{false}, refusing_{false}, frozen_{false};
  std::thread thread_;
};

// Every TCP packet that this host sends to loopback `port` is dropped, for
// the lifetime of the object (an nftables table of its own): a connect there
// waits for an answer that never comes. Needs root and nftables; available()
// says whether the rule is in force (why not: error()).
class DroppedPackets {
 public:
  explicit DroppedPackets(int port);
  ~DroppedPackets();
  DroppedPackets(const DroppedPackets&) = delete;
  DroppedPackets& operator=(const DroppedPackets&) = delete;
  bool available() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string table_;
  std::string error_;
};

}  // namespace utilities::ha::testing
