// The HTTP side as a whole process, judged by real clients: libcurl for the
// answers, promtool for the expositions, raw sockets for the limits and a
// slow-client attack.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "tests/cli/pg_pair.h"
#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/contracts/document.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::contracts::CommandResult;
using namespace std::chrono_literals;

constexpr auto LIMIT = std::chrono::seconds(30);
constexpr const char* LISTENING = "HTTP endpoint listening on ";

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string ca_file;  // for https
};

FetchOptions method(const std::string& name) {
  FetchOptions options;
  options.method = name;
  return options;
}

Reply fetch(const std::string& url, const FetchOptions& options = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (options.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.body = std::string("curl: ") + curl_easy_strerror(code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// promtool's verdict on an exposition: "" when it passes.
std::string promtool_problems(const std::string& exposition, const std::string& dir) {
  const std::string file = dir + "/exposition.txt";
  write_file(file, exposition);
  // The file comes as the shell's positional argument, never as its text.
  const CommandResult r = utilities::ha::common_utils::run_command(
      {"/bin/sh", "-c", "exec promtool check metrics < \"$1\"", "sh", file}, LIMIT);
  return r.ret == 0 ? std::string() : "exit " + std::to_string(r.ret) + ": " + r.out + r.err;
}

// Raw bytes over one connection; the server's answer until it closes.
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos &&
        answer.find("Content-Length: 0") != std::string::npos)
      break;
  }
  ::close(fd);
  return answer;
}

class HttpCliTest : public ::testing::Test {
 protected:
  HttpCliTest() { write_config(""); }

  void write_config(const std::string& more, const std::string& level = "info") {
    write_file(config_,
               "[node]\nid = \"http-node-1\"\nname = \"http-test-node\"\n\n[logging]\nlevel = \"" +
                   level + "\"\nstderr = true\n\n" + more);
  }

  std::vector<std::string> args(const std::vector<std::string>& more) const {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  CommandResult ha(const std::vector<std::string>& more) { return run_ha_health(args(more)); }

  // Starts a server process; its port from its log line.
  int start(const std::vector<std::string>& command) {
    process_ = std::make_unique<RunningHaHealth>(args(command), dir_.path());
    if (!process_->wait_for_err(LISTENING, 1, LIMIT)) {
      ADD_FAILURE() << "no listening line:\n" << process_->err();
      return 0;
    }
    std::smatch match;
    const std::string err = process_->err();
    if (!std::regex_search(err, match, std::regex(R"(listening on https?://[0-9.]+:([0-9]+))"))) {
      ADD_FAILURE() << err;
      return 0;
    }
    return std::stoi(match[1]);
  }

  int stop() {
    process_->send(SIGTERM);
    int status = -1;
    EXPECT_TRUE(process_->wait_for_exit(LIMIT, status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  TempDir dir_;
  std::string config_ = dir_.path() + "/node.toml";
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", dir_.path() + "/state"};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
  std::unique_ptr<RunningHaHealth> process_;
};

TEST_F(HttpCliTest, EveryEndpointRendersWhatTheCommandLinePrints) {
  ASSERT_EQ(ha({"monitor", "--no-notify"}).ret, 0);
  const int port = start({"serve", "--listen", "127.0.0.1:0"});
  ASSERT_NE(port, 0);

  // Byte for byte the report of the command line.
  const CommandResult show = ha({"show", "--all-nodes", "--json"});
  ASSERT_EQ(show.ret, 0) << show.err;
  const Reply report = fetch(url(port, "/report"));
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body, show.out);

  // The status document: the same view (the times aside).
  const CommandResult status = ha({"status", "--json"});
  Document expected = Document::parse(status.out);
  const Reply status_reply = fetch(url(port, "/status"));
  EXPECT_EQ(status_reply.status, 200);
  Document served = Document::parse(status_reply.body);
  for (Document* doc : {&expected, &served}) {
    EXPECT_TRUE(doc->at("snapshot_age_seconds").is_number()) << *doc;
    EXPECT_EQ(doc->at("snapshot_stale"), false);
    doc->erase("snapshot_age_seconds");
    doc->erase("generated_at");
    doc->erase("generated_at_iso");
    for (auto& node : doc->at("nodes")) node.erase("age_seconds");
  }
  EXPECT_EQ(served, expected);

  // The node's stored record, as the report holds it.
  const Reply record = fetch(url(port, "/records?node=http-node-1"));
  EXPECT_EQ(record.status, 200) << record.body;
  const Document record_doc = Document::parse(record.body);
  EXPECT_EQ(record_doc.at("node_id"), "http-node-1");
  // The report adds the name and the collection's date text to the record.
  Document reported = Document::parse(show.out).at(0);
  reported.erase("node_name");
  reported.erase("health_details_collect_time");
  EXPECT_EQ(record_doc.at("record"), reported) << record.body;
  EXPECT_EQ(fetch(url(port, "/records?node=nobody")).status, 404);

  // The incidents, as `incidents --all --json` lists them (a node alone
  // watches no other node: none here; the cluster's are judged end to end,
  // tests/e2e/status_page_test.py).
  const Reply incidents = fetch(url(port, "/incidents"));
  EXPECT_EQ(incidents.status, 200) << incidents.body;
  const Document incidents_doc = Document::parse(incidents.body);
  const Document listed = Document::parse(ha({"incidents", "--all", "--json"}).out);
  ASSERT_EQ(incidents_doc.at("incidents").size(), listed.at("incidents").size()) << incidents.body;
  EXPECT_EQ(incidents_doc.at("schema"), 1);
  for (std::size_t i = 0; i < listed.at("incidents").size(); ++i) {
    Document a = incidents_doc.at("incidents")[i], b = listed.at("incidents")[i];
    a.erase("duration_seconds");  // to each answer's own now
    b.erase("duration_seconds");
    EXPECT_EQ(a, b);
  }

  // The history of `history --json` (the times of the read aside): the
  // primary's one cycle, one sample.
  Document history = Document::parse(ha({"history", "--json"}).out);
  const Reply history_reply = fetch(url(port, "/history?node=http-node-1&since=1h"));
  EXPECT_EQ(history_reply.status, 200) << history_reply.body;
  EXPECT_NE(history_reply.headers.find("Age: "), std::string::npos) << history_reply.headers;
  Document served_history = Document::parse(history_reply.body);
  for (Document* doc : {&history, &served_history}) {
    for (const char* key : {"generated_at", "generated_at_iso", "since"}) doc->erase(key);
  }
  ASSERT_EQ(history.at("nodes").at(0).at("samples").size(), 1u) << history;
  EXPECT_EQ(served_history, history);
  EXPECT_EQ(fetch(url(port, "/history?node=nobody")).status, 404);
  EXPECT_EQ(fetch(url(port, "/history?since=8d")).status, 400);

  // The cluster information of `info` (its time aside).
  Document info = Document::parse(ha({"info"}).out);
  Document cluster = Document::parse(fetch(url(port, "/cluster")).body);
  info.erase("timestamp");
  cluster.erase("timestamp");
  EXPECT_EQ(cluster, info);

  // The node runs without its database, search index and queue: red, so
  // CRITICAL by its failure verdict, and the checks say so.
  const Reply health = fetch(url(port, "/health"));
  EXPECT_EQ(health.status, 503) << health.body;
  const Document health_doc = Document::parse(health.body);
  EXPECT_EQ(health_doc.at("node_id"), "http-node-1");
  EXPECT_EQ(health_doc.at("severity"), "CRITICAL");
  EXPECT_NE(health_doc.at("reason").get<std::string>().find("failed"), std::string::npos);
  EXPECT_NE(health.headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(fetch(url(port, "/primary")).status, 503);
  EXPECT_EQ(fetch(url(port, "/secondary")).status, 503);
  EXPECT_EQ(fetch(url(port, "/replica?lag=bogus")).status, 400);

  for (const char* path : {"/metrics", "/metrics/cluster"}) {
    const Reply metrics = fetch(url(port, path));
    EXPECT_EQ(metrics.status, 200) << path;
    EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos) << path;
    EXPECT_EQ(promtool_problems(metrics.body, dir_.path()), "") << path << "\n" << metrics.body;
  }
  const std::string cluster_metrics = fetch(url(port, "/metrics/cluster")).body;
  for (const char* line : {"ha_health_cluster_node_status{node_id=\"http-node-1\"} 2\n",
                           "ha_health_cluster_node_info{node_id=\"http-node-1\",node_name=\"http-"
                           "test-node\",role=\"primary\"} 1\n"}) {
    EXPECT_NE(cluster_metrics.find(line), std::string::npos) << line << cluster_metrics;
  }
  // The build's version and revision apart, as --version says them together.
  const std::string version = ha({"--version"}).out;
  std::smatch build;
  const std::string node_metrics = fetch(url(port, "/metrics")).body;
  ASSERT_TRUE(std::regex_search(
      node_metrics, build,
      std::regex(R"re(\nha_health_build_info\{version="([^"]+)",revision="([^"]+)"\} 1\n)re")))
      << node_metrics;
  EXPECT_EQ(version.rfind("ha-health " + build[1].str(), 0), 0u) << version;
  EXPECT_NE(build[1], build[2]);

  // Methods.
  const Reply head = fetch(url(port, "/health"), method("HEAD"));
  EXPECT_EQ(head.status, 503);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(fetch(url(port, "/primary"), method("OPTIONS")).status, 503);
  for (const char* name : {"POST", "PUT", "DELETE"}) {
    const Reply refused = fetch(url(port, "/health"), method(name));
    EXPECT_EQ(refused.status, 405) << name;
    EXPECT_NE(refused.headers.find("Allow: GET, HEAD, OPTIONS"), std::string::npos);
  }
  EXPECT_EQ(fetch(url(port, "/nothing-here")).status, 404);
  EXPECT_EQ(stop(), 0);
}

TEST_F(HttpCliTest, RequestLimits) {
  const int port = start({"serve", "--listen", "127.0.0.1:0"});
  ASSERT_NE(port, 0);
  std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 80; ++i) many += "X-Filler-" + std::to_string(i) + ": y\r\n";
  EXPECT_EQ(raw_exchange(port, many + "\r\n").rfind("HTTP/1.1 431", 0), 0u) << "header count";
  const std::string huge =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(std::size_t{64} * 1024, 'a') +
      "\r\n\r\n";
  EXPECT_EQ(raw_exchange(port, huge).rfind("HTTP/1.1 431", 0), 0u) << "header size";
  const std::string body = "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(raw_exchange(port, body).rfind("HTTP/1.1 413", 0), 0u) << "a body";
  EXPECT_EQ(fetch(url(port, "/health")).status, 503) << "still answering";
  EXPECT_EQ(stop(), 0);
}

TEST_F(HttpCliTest, TokenTlsAndNoSecretInAnyAnswer) {
  const std::string token = "tok-" + std::to_string(::getpid()) + "-not-for-answers";
  const std::string password = "pg-password-not-for-answers";
  write_file(dir_.path() + "/http.token", token + "\n");
  const CommandResult cert = utilities::ha::common_utils::run_command(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       dir_.path() + "/http.key", "-out", dir_.path() + "/http.pem"},
      LIMIT);
  ASSERT_EQ(cert.ret, 0) << cert.err;
  write_config(
      "[http]\ntls_certificate = \"http.pem\"\ntls_key = \"http.key\"\ntoken_file = "
      "\"http.token\"\n\n[rabbitmq]\nhost = \"127.0.0.1\"\nport = " +
      std::to_string(closed_loopback_port()) + "\npassword = \"" + password + "\"\n");
  ASSERT_EQ(ha({"monitor", "--no-notify"}).ret, 0);
  // Every address of the host: with TLS and a token, no warning.
  const int port = start({"serve", "--listen", "0.0.0.0:0"});
  ASSERT_NE(port, 0);
  EXPECT_EQ(process_->err().find("[warning]"), std::string::npos) << process_->err();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  FetchOptions tls;
  tls.ca_file = dir_.path() + "/http.pem";
  FetchOptions with_token = tls;
  with_token.headers = {"Authorization: Bearer " + token};

  EXPECT_EQ(fetch(base + "/health", tls).status, 503) << "open without the token";
  EXPECT_EQ(fetch(base + "/", tls).status, 200) << "the page holds no data";
  const std::string key = read_file(dir_.path() + "/http.key");
  const std::string key_line = key.substr(key.find('\n') + 1, 40);
  for (const char* path : {"/status", "/cluster", "/report", "/metrics", "/metrics/cluster"}) {
    const Reply refused = fetch(base + path, tls);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_NE(refused.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << path;
    const Reply granted = fetch(base + path, with_token);
    EXPECT_EQ(granted.status, 200) << path << "\n" << granted.body;
    for (const std::string& secret : {token, password, key_line}) {
      EXPECT_EQ(granted.body.find(secret), std::string::npos) << path;
      EXPECT_EQ(granted.headers.find(secret), std::string::npos) << path;
    }
  }
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/health").status, 0)
      << "no plain HTTP on a TLS endpoint";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(process_->err().find(token), std::string::npos);
  EXPECT_EQ(process_->err().find(password), std::string::npos);
}

TEST_F(HttpCliTest, BeyondLoopbackWithoutTlsOrTokenWarns) {
  const int port = start({"serve", "--listen", "0.0.0.0:0"});
  ASSERT_NE(port, 0);
  const std::string err = process_->err();
  EXPECT_NE(err.find("[warning]"), std::string::npos) << err;
  EXPECT_NE(err.find("without TLS (tls_certificate, tls_key) and a token (token_file)"),
            std::string::npos)
      << err;
  EXPECT_EQ(stop(), 0);
}

TEST_F(HttpCliTest, AStoreThatIsDownAnswers503AtOnce) {
  write_config(
      "[postgres]\nhost = \"127.0.0.1\"\nport = " + std::to_string(closed_loopback_port()) +
      "\ndbname = \"ha\"\nuser = \"ha\"\npassword = \"pg-password-not-for-answers\"\n"
      "connect_timeout = 2\n");
  const int port = start({"serve", "--listen", "127.0.0.1:0"});
  ASSERT_NE(port, 0);
  for (const char* path : {"/health", "/primary", "/secondary"}) {
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = fetch(url(port, path));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
    EXPECT_EQ(reply.status, 503) << path << reply.body;
    const Document doc = Document::parse(reply.body);
    EXPECT_EQ(doc.at("store_readable"), false);
    EXPECT_NE(doc.at("reason").get<std::string>().find("cannot be read"), std::string::npos);
    EXPECT_EQ(reply.body.find("pg-password-not-for-answers"), std::string::npos);
  }
  const Reply status = fetch(url(port, "/status"));
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(Document::parse(status.body).at("verdict"), "UNKNOWN");
  EXPECT_EQ(stop(), 0);
}

TEST_F(HttpCliTest, ThePeriodicJobServesItsOwnFiguresAndKeepsItsPeriodUnderSlowClients) {
  write_config("", "debug");
  const int port = start({"monitor", "--interval", "1", "--no-notify", "--listen", "127.0.0.1:0"});
  ASSERT_NE(port, 0);
  ASSERT_TRUE(process_->wait_for_err("monitor cycle done", 1, LIMIT)) << process_->err();

  // Slow clients: each opens a connection and trickles a request head that
  // never ends, one byte every half second.
  constexpr int SLOW_CLIENTS = 200;
  std::vector<int> sockets;
  for (int i = 0; i < SLOW_CLIENTS; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
    }
    sockets.push_back(fd);
  }
  const std::size_t before = count_of(process_->err(), "monitor cycle done");
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 5s) {
    for (int fd : sockets) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(500ms);
  }
  const std::size_t during = count_of(process_->err(), "monitor cycle done") - before;
  // One cycle a second: five seconds hold four or more starts.
  EXPECT_GE(during, 4u) << process_->err();
  for (int fd : sockets) ::close(fd);

  const Reply metrics = fetch(url(port, "/metrics"));
  EXPECT_EQ(metrics.status, 200) << "answers again once the slow clients are gone";
  EXPECT_EQ(promtool_problems(metrics.body, dir_.path()), "") << metrics.body;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      metrics.body, match,
      std::regex(R"(ha_health_monitor_cycles_total\{outcome="success"\} ([0-9]+))")))
      << metrics.body;
  EXPECT_GE(std::stoi(match[1]), 5);
  EXPECT_NE(metrics.body.find("ha_health_monitor_cycle_duration_seconds_count "),
            std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// A connection from `source` (127.0.0.x) that has sent the start of a
// request head and never ends it; -1 when it could not be opened.
int slow_connection(int port, std::uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL) != 22) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpCliTest, SlowClientsFromOtherAddressesLeaveTheChecksFree) {
  ASSERT_EQ(ha({"monitor", "--no-notify"}).ret, 0);
  const int port = start({"serve", "--listen", "127.0.0.1:0"});
  ASSERT_NE(port, 0);
  // More slow clients than a server with a thread or a slot per connection
  // and a few hundred slots would hold, each address under the cap of 64.
  constexpr int SLOW = 600;
  constexpr int PER_ADDRESS = 60;
  std::vector<int> sockets;
  for (int i = 0; i < SLOW; ++i) {
    const std::uint32_t source = (127u << 24) + 2u + static_cast<std::uint32_t>(i / PER_ADDRESS);
    const int fd = slow_connection(port, source);
    ASSERT_GE(fd, 0) << "slow connection " << i;
    sockets.push_back(fd);
  }
  // The check is answered while every slow connection is still held: it
  // did not wait for the server to cut slow clients to free a slot for it.
  const Reply health = fetch(url(port, "/health"));
  EXPECT_EQ(health.status, 503) << health.body;  // a node without its servers: CRITICAL
  std::size_t cut = 0;
  for (int fd : sockets) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++cut;
  }
  EXPECT_EQ(cut, 0u) << "slow connections the server had cut before it answered the check";
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(stop(), 0);
}

// Answers 200 to every request on a loopback port of its own: the search
// index as its probe sees it, so that a node of these tests is green.
class AnswersOk {
 public:
  AnswersOk() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("the search-index stand-in cannot listen: ") +
                               std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // shut down
        char buffer[4096];
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::recv(client, buffer, sizeof buffer, 0);
        static const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~AnswersOk() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  AnswersOk(const AnswersOk&) = delete;
  AnswersOk& operator=(const AnswersOk&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Polls `ready` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The field of a JSON answer, or null when the answer is no JSON document.
Document field(const Reply& reply, const char* key) {
  try {
    const Document doc = Document::parse(reply.body);
    return doc.is_object() && doc.contains(key) ? doc.at(key) : Document();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Two nodes on a PostgreSQL primary and its streaming standby of the test's
// own: node a on the primary, node b (a secondary) reading its standby when
// the primary's database does not answer. Green while everything runs: the
// search index answers (AnswersOk) and the queue is the shared test broker.
class HttpStoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* amqp_host = std::getenv("HA_TEST_AMQP_HOST");
    const char* amqp_port = std::getenv("HA_TEST_AMQP_PORT");
    if (amqp_host == nullptr || amqp_port == nullptr)
      GTEST_FAIL() << "HA_TEST_AMQP_HOST/PORT unset: source <(scripts/test-services env)";
    ASSERT_TRUE(pair_.ok()) << pair_.output();
    for (const char* name : {"a", "b"}) {
      const bool secondary = std::string(name) == "b";
      const std::string node_dir = dir_.path() + "/" + name;
      std::filesystem::create_directories(node_dir);
      write_file(
          config(name),
          "[node]\nid = \"" + std::string(name) + "\"\nname = \"" +
              (secondary ? b_name_ : std::string("http-a")) + "\"\nstate_dir = \"" + node_dir +
              "/state\"\n\n[postgres]\nhost = \"127.0.0.1\"\nport = " +
              std::to_string(pair_.primary_port()) +
              "\ndbname = \"postgres\"\nuser = \"postgres\"\npassword = \"\"\n"
              "connect_timeout = 2\nstatement_timeout = 5\n" +
              (secondary ? "local_host = \"127.0.0.1\"\nlocal_port = " +
                               std::to_string(pair_.standby_port()) + "\n"
                         : std::string()) +
              "\n[elasticsearch]\nurl = \"http://127.0.0.1:" + std::to_string(search_.port()) +
              "\"\ntimeout = 2\n\n[rabbitmq]\nhost = \"" + amqp_host + "\"\nport = " + amqp_port +
              "\nuser = \"guest\"\npassword = \"guest\"\ntimeout = 2\n\n"
              "[http]\nsnapshot_interval = 200\nmax_staleness = 3\n\n"
              "[logging]\nlevel = \"info\"\nstderr = true\n");
    }
    ASSERT_EQ(ha("a", {"cluster", "init"}).ret, 0);
    ASSERT_EQ(ha("b", {"cluster", "join"}).ret, 0);
    // The secondary's record first, then the primary's, which holds its lag.
    ASSERT_EQ(ha("b", {"monitor", "--no-notify"}).ret, 0);
    ASSERT_EQ(ha("a", {"monitor", "--no-notify"}).ret, 0);
  }

  std::string config(const std::string& node) const { return dir_.path() + "/" + node + ".toml"; }

  CommandResult ha(const std::string& node, std::vector<std::string> more) {
    more.insert(more.begin(), {"--config", config(node)});
    return run_ha_health(more);
  }

  // `ha-health serve` as `node`; its base URL.
  std::string serve(const std::string& node) { return listening(node, {"serve"}); }

  // `ha-health COMMAND --listen 127.0.0.1:0` as `node` (serve, or the
  // periodic job); its base URL.
  std::string listening(const std::string& node, std::vector<std::string> command) {
    const std::string out = dir_.path() + "/" + node + "-" + command.front();
    std::filesystem::create_directories(out);
    command.insert(command.begin(), {"--config", config(node)});
    command.insert(command.end(), {"--listen", "127.0.0.1:0"});
    auto& process = serving_[node];
    process = std::make_unique<RunningHaHealth>(command, out);
    if (!process->wait_for_err(LISTENING, 1, LIMIT)) {
      ADD_FAILURE() << "no listening line:\n" << process->err();
      return "";
    }
    std::smatch match;
    const std::string err = process->err();
    if (!std::regex_search(err, match, std::regex(R"(listening on http://([0-9.]+:[0-9]+))"))) {
      ADD_FAILURE() << err;
      return "";
    }
    return "http://" + match[1].str();
  }

  TempDir dir_;
  // Unique per process: the primary's pg_stat_replication names the standby so.
  const std::string b_name_ = "http-b-" + std::to_string(::getpid());
  PgPair pair_{b_name_};
  AnswersOk search_;
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
  std::map<std::string, std::unique_ptr<RunningHaHealth>> serving_;
};

TEST_F(HttpStoreFaultTest, ThePrimarysDatabaseStoppedLeavesTheStandbyARouteForReads) {
  const std::string a = serve("a");
  const std::string b = serve("b");
  ASSERT_FALSE(a.empty() || b.empty());
  ASSERT_TRUE(eventually([&] { return fetch(a + "/primary").status == 200; }))
      << fetch(a + "/primary").body;
  ASSERT_TRUE(eventually([&] { return fetch(b + "/replica?lag=16MB").status == 200; }))
      << fetch(b + "/replica?lag=16MB").body;
  EXPECT_EQ(fetch(b + "/primary").status, 503);
  EXPECT_EQ(fetch(a + "/replica").status, 503);
  EXPECT_EQ(field(fetch(b + "/status"), "primary_database_reachable"), true);

  ASSERT_TRUE(pair_.stop_primary()) << pair_.output();
  // The servers that ran before the outage name the cause as a fresh status
  // does: a store connection that broke and fell back to the standby during
  // a read is no reach of the primary's database.
  const Document fresh = Document::parse(ha("b", {"status", "--json"}).out);
  EXPECT_EQ(fresh.at("primary_database_reachable"), false);
  EXPECT_EQ(fresh.at("verdict"), "CRITICAL");
  EXPECT_NE(fresh.at("summary").dump().find("the primary's database unreachable from this node"),
            std::string::npos)
      << fresh.at("summary");
  EXPECT_TRUE(eventually([&] {
    return field(fetch(b + "/status"), "primary_database_reachable") == false;
  })) << fetch(b + "/status").body;
  EXPECT_EQ(field(fetch(b + "/status"), "summary"), fresh.at("summary"));

  // Reads stay routed to the standby, with its last known lag; writes have
  // no primary left.
  const Reply replica = fetch(b + "/replica?lag=16MB");
  EXPECT_EQ(replica.status, 200) << replica.body;
  EXPECT_EQ(field(replica, "in_recovery"), true);
  EXPECT_EQ(field(replica, "primary_database_reachable"), false);
  EXPECT_TRUE(field(replica, "lag_bytes").is_number()) << replica.body;
  for (const std::string& base : {a, b}) {
    const Reply primary = fetch(base + "/primary");
    EXPECT_EQ(primary.status, 503) << base << "\n" << primary.body;
  }
  EXPECT_EQ(field(fetch(a + "/health"), "store_readable"), false);

  ASSERT_TRUE(pair_.start_primary()) << pair_.output();
  EXPECT_TRUE(eventually([&] {
    return field(fetch(b + "/status"), "primary_database_reachable") == true &&
           fetch(a + "/primary").status == 200;
  })) << fetch(b + "/status").body;
}

TEST_F(HttpStoreFaultTest, AFrozenStoreTurnsTheChecksStaleAndTheyRecoverWithIt) {
  const std::string a = serve("a");
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(eventually([&] { return fetch(a + "/health").status == 200; }))
      << fetch(a + "/health").body;
  EXPECT_EQ(field(fetch(a + "/health"), "snapshot_stale"), false);

  // A server that stops answering mid-statement: the snapshot grows old
  // (max_staleness 3 s) before any read ends in an error (the store's own
  // bounds, connect_timeout 2 s and statement_timeout 5 s), and stays stale
  // after it.
  pair_.freeze_primary();
  EXPECT_TRUE(eventually([&] {
    const Reply health = fetch(a + "/health");
    return health.status == 503 && field(health, "snapshot_stale") == true;
  })) << fetch(a + "/health").body;
  for (const char* path : {"/health", "/primary"}) {
    const Reply reply = fetch(a + path);
    EXPECT_EQ(reply.status, 503) << path;
    EXPECT_EQ(field(reply, "snapshot_stale"), true) << reply.body;
    EXPECT_TRUE(field(reply, "reason").is_string()) << reply.body;
    EXPECT_GT(field(reply, "snapshot_age_seconds").is_number()
                  ? field(reply, "snapshot_age_seconds").get<double>()
                  : 0.0,
              3.0);
  }
  const Reply status = fetch(a + "/status");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(field(status, "verdict"), "UNKNOWN");
  EXPECT_EQ(field(status, "snapshot_stale"), true);
  EXPECT_NE(fetch(a + "/metrics").body.find("ha_health_snapshot_stale 1\n"), std::string::npos);

  pair_.thaw_primary();
  EXPECT_TRUE(eventually([&] { return fetch(a + "/health").status == 200; }))
      << fetch(a + "/health").body;
  EXPECT_EQ(field(fetch(a + "/status"), "snapshot_stale"), false);
}

// A degraded cycle (the primary's database stopped: node b reads its standby
// and cannot store its record) is judged once, and every output of the job
// says so: a single run exits 1, the periodic job counts the cycle as
// degraded in its metrics and names it so in its status line.
TEST_F(HttpStoreFaultTest, ADegradedCycleIsDegradedInTheExitStatusTheMetricsAndTheStatusLine) {
  ASSERT_TRUE(pair_.stop_primary()) << pair_.output();
  const CommandResult once = ha("b", {"monitor", "--no-notify"});
  EXPECT_EQ(once.ret, 1) << once.err;
  EXPECT_NE(once.err.find("health record cannot be stored"), std::string::npos) << once.err;

  NotifySocket manager(dir_.path() + "/notify");
  ScopedEnv socket_env("NOTIFY_SOCKET", manager.path());
  ScopedEnv watchdog_env("WATCHDOG_USEC", std::nullopt);
  const std::string job = listening("b", {"monitor", "--interval", "3600", "--no-notify"});
  ASSERT_FALSE(job.empty());
  const auto first = manager.receive(LIMIT);
  ASSERT_TRUE(first) << serving_["b"]->err();
  EXPECT_EQ(first->rfind("READY=1\nSTATUS=last cycle ", 0), 0u) << *first;
  EXPECT_NE(first->find(" s): degraded: "), std::string::npos) << *first;
  const Reply metrics = fetch(job + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* line : {"ha_health_monitor_cycles_total{outcome=\"success\"} 0\n",
                           "ha_health_monitor_cycles_total{outcome=\"degraded\"} 1\n",
                           "ha_health_monitor_cycles_total{outcome=\"failure\"} 0\n",
                           "ha_health_monitor_last_success_timestamp_seconds NaN\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  EXPECT_EQ(promtool_problems(metrics.body, dir_.path()), "") << metrics.body;
}

TEST_F(HttpCliTest, ListenNeedsThePeriodicJob) {
  const CommandResult r = ha({"monitor", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.ret, 2) << r.err;
  EXPECT_NE(r.err.find("give --interval too"), std::string::npos) << r.err;
  const CommandResult bad = ha({"serve", "--listen", "nowhere"});
  EXPECT_EQ(bad.ret, 2);
  EXPECT_NE(bad.err.find("--listen: listen address 'nowhere'"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tools::ha_health::testing
