// /health under slow clients, for bench/run:
//
//   ha_bench_slow_clients URL --slow N [--per-address K] [--seconds S]
//                         [--probes-per-second R]
//
// Holds N slow connections to URL's host and port open from the loopback
// addresses 127.0.0.2 and up, K per address (under the server's per-address
// cap): each sends the start of a request head and then one more header line
// every second, never the end of the head (a slowloris). A connection the
// server cuts is opened again at once, so that N stay held. Meanwhile, from
// 127.0.0.1, R probes a second for S seconds, each a GET of URL on a new
// connection, as a load balancer's check comes. Prints one JSON line: the
// probes' latency percentiles (ms), their HTTP statuses, failures, and how
// many slow connections were held, opened again or could not be opened.
//
// Loopback only: the addresses are 127.0.0.0/8, which the kernel routes to
// this host without any set-up.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace {

using utilities::ha::Document;
using Clock = std::chrono::steady_clock;

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

Target target_of(const std::string& url) {
  std::smatch match;
  if (!std::regex_match(url, match, std::regex(R"(http://(127\.[0-9.]+):([0-9]+)/.*)"))) {
    throw std::runtime_error("URL must be http://127.x.y.z:PORT/PATH, not " + url);
  }
  return {match[1], static_cast<std::uint16_t>(std::stoi(match[2]))};
}

void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 127.0.0.2 and up: the `index`-th source address.
in_addr source_address(std::size_t index) {
  const std::uint32_t host = (127u << 24) + 2u + static_cast<std::uint32_t>(index);
  return in_addr{htonl(host)};
}

// A connection from `source` that has sent the start of a request head; -1
// when it could not be opened.
int open_slow(const Target& target, in_addr source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  ::inet_pton(AF_INET, target.host.c_str(), &to.sin_addr);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  static const char head[] = "GET /health HTTP/1.1\r\nHost: slow\r\n";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, head, sizeof head - 1, MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the server has closed `fd` (or answered, which ends a slow
// client's use too).
bool cut_by_server(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct SlowFigures {
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> held_min{SIZE_MAX};
  std::atomic<std::size_t> reopened{0};
  std::atomic<std::size_t> not_opened{0};
};

struct Slot {
  int fd = -1;
  in_addr source{};
};

// Keeps the slow connections held until `stop`, one more header line each
// a second on each.
void hold_slow(const Target& target, std::vector<Slot>& slots, const std::atomic<bool>& stop,
               const std::atomic<bool>& measuring, SlowFigures& figures) {
  static const char line[] = "X-Slow: 1\r\n";
  while (!stop) {
    const auto round = Clock::now();
    std::size_t held = 0;
    for (Slot& slot : slots) {
      if (slot.fd >= 0 && (cut_by_server(slot.fd) || ::send(slot.fd, line, sizeof line - 1,
                                                            MSG_NOSIGNAL | MSG_DONTWAIT) < 0)) {
        ::close(slot.fd);
        slot.fd = -1;
      }
      if (slot.fd < 0) {
        slot.fd = open_slow(target, slot.source);
        ++(slot.fd >= 0 ? figures.reopened : figures.not_opened);
      }
      if (slot.fd >= 0) ++held;
    }
    figures.held = held;
    if (measuring) {
      std::size_t low = figures.held_min;
      while (held < low && !figures.held_min.compare_exchange_weak(low, held)) {
      }
    }
    std::this_thread::sleep_until(round + std::chrono::seconds(1));
  }
}

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[rank];
}

int run(const std::string& url, std::size_t slow, std::size_t per_address, int seconds,
        int probes_per_second) {
  const Target target = target_of(url);
  raise_descriptor_limit(slow + 256);
  std::vector<Slot> slots(slow);
  SlowFigures figures;
  for (std::size_t i = 0; i < slow; ++i) {
    slots[i].source = source_address(i / per_address);
    slots[i].fd = open_slow(target, slots[i].source);
    if (slots[i].fd < 0) ++figures.not_opened;
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::thread holder([&] { hold_slow(target, slots, stop, measuring, figures); });
  // One round of trickles before the probes start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  measuring = true;

  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore_body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  std::vector<double> times;
  std::map<std::string, int> statuses;
  int failures = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto spacing = std::chrono::microseconds(1000000 / std::max(1, probes_per_second));
  for (auto next = Clock::now(); Clock::now() < end; next += spacing) {
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      ++failures;
    } else {
      ++statuses[std::to_string(status)];
    }
  }
  curl_easy_cleanup(curl);
  measuring = false;
  stop = true;
  holder.join();
  const std::size_t held_at_end = figures.held;
  for (Slot& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }

  Document status_counts = Document::object();
  for (const auto& [status, count] : statuses) status_counts[status] = count;
  const std::size_t held_min = figures.held_min == SIZE_MAX ? held_at_end : figures.held_min.load();
  std::cout << utilities::ha::dumps(
                   Document{{"url", url},
                            {"slow_connections", slow},
                            {"per_address", per_address},
                            {"addresses", slow == 0 ? 0 : (slow + per_address - 1) / per_address},
                            {"held_min", held_min},
                            {"held_at_end", held_at_end},
                            {"reopened", figures.reopened.load()},
                            {"not_opened", figures.not_opened.load()},
                            {"probes", times.size()},
                            {"failures", failures},
                            {"statuses", status_counts},
                            {"p50_ms", percentile(times, 50)},
                            {"p99_ms", percentile(times, 99)},
                            {"max_ms", percentile(times, 100)}})
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"/health latency while slow clients hold connections open"};
  std::string url;
  std::size_t slow = 1000;
  std::size_t per_address = 60;
  int seconds = 20;
  int rate = 50;
  app.add_option("url", url, "http://127.0.0.1:PORT/health")->required();
  app.add_option("--slow", slow, "slow connections held");
  app.add_option("--per-address", per_address, "slow connections per source address")
      ->check(CLI::Range(1, 1000));
  app.add_option("--seconds", seconds, "how long the probes run")->check(CLI::Range(1, 3600));
  app.add_option("--probes-per-second", rate, "probes a second")->check(CLI::Range(1, 1000));
  CLI11_PARSE(app, argc, argv);
  try {
    return run(url, slow, per_address, seconds, rate);
  } catch (const std::exception& e) {
    std::cerr << "ha_bench_slow_clients: " << e.what() << "\n";
    return 1;
  }
}
