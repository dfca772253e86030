// The HTTP answers as pure functions of a request and the snapshots, the
// parsing of the settings and the query, the snapshot cache's bound on reads
// of the store, and the metrics' escaping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tools/ha-health/http/answers.h"
#include "tools/ha-health/http/http_settings.h"
#include "tools/ha-health/http/metrics.h"
#include "tools/ha-health/http/snapshot.h"
#include "tools/ha-health/http/status_page.h"
#include "utilities/ha/contracts/errors.h"

namespace tools::ha_health::http {
namespace {

namespace health = utilities::ha::health;
using utilities::ha::Document;
using namespace std::chrono_literals;

health::NodeView node(const std::string& id, bool primary, health::Severity severity,
                      health::ReplicationState replication, Document lag_bytes = nullptr) {
  health::NodeView n;
  n.node_id = id;
  n.node_name = "name-" + id;
  n.primary = primary;
  n.has_record = true;
  n.colour = severity == health::Severity::critical ? "red" : "green";
  n.age_in_sec = 12;
  n.severity = severity;
  n.replication = replication;
  n.lag_in_bytes = std::move(lag_bytes);
  if (severity == health::Severity::critical) {
    n.findings.push_back(
        {severity, "missed_heartbeat", id, n.node_name, "missed heartbeat (900 s)"});
  }
  return n;
}

health::ClusterView view_of(const std::string& self, std::vector<health::NodeView> nodes) {
  health::ClusterView view;
  view.self_node_id = self;
  view.primary_node_id = "p";
  view.nodes = std::move(nodes);
  return view;
}

PartSnapshot good(const health::ClusterView& view) {
  PartSnapshot s;
  s.read_at = std::chrono::steady_clock::now();
  s.read_at_epoch = 1700000000;
  s.view = std::make_shared<health::ClusterView>(view);
  s.status_body = "STATUS\n";
  s.cluster_metrics_body = "CLUSTER\n";
  s.body = "BODY\n";
  return s;
}

// A cache whose every read gives `snapshot`.
struct Fixture {
  explicit Fixture(PartSnapshot snapshot, std::string token = "")
      : cache(50ms,
              [snapshot](Part, const std::shared_ptr<const PartSnapshot>&) { return snapshot; }) {
    sources.snapshots = &cache;
    sources.token = std::move(token);
    sources.version = "1.2.3";
  }
  Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {},
               const std::string& method = "GET", const std::string& authorization = "") {
    return answer({method, path, std::move(query), authorization}, sources);
  }
  SnapshotCache cache;
  AnswerSources sources;
};

const auto S = health::Severity::ok;
const auto C = health::Severity::critical;
const auto STREAMING = health::ReplicationState::streaming;
const auto OUT_OF_SYNC = health::ReplicationState::out_of_sync;
const auto PRIMARY = health::ReplicationState::primary;

TEST(HttpChecks, StatusOfEachCheckFollowsTheView) {
  struct Case {
    const char* what;
    health::NodeView self;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    unsigned status;
    const char* reason;  // null: no reason
  };
  const std::vector<Case> cases = {
      {"healthy primary", node("p", true, S, PRIMARY), "/health", {}, 200, nullptr},
      {"healthy primary", node("p", true, S, PRIMARY), "/primary", {}, 200, nullptr},
      {"primary is no secondary",
       node("p", true, S, PRIMARY),
       "/secondary",
       {},
       503,
       "the primary, not a secondary"},
      {"stale primary",
       node("p", true, C, PRIMARY),
       "/health",
       {},
       503,
       "missed heartbeat (900 s)"},
      {"stale primary",
       node("p", true, C, PRIMARY),
       "/primary",
       {},
       503,
       "missed heartbeat (900 s)"},
      {"streaming secondary", node("s", false, S, STREAMING, 1000), "/secondary", {}, 200, nullptr},
      {"alias", node("s", false, S, STREAMING, 1000), "/replica", {}, 200, nullptr},
      {"secondary is no primary",
       node("s", false, S, STREAMING),
       "/primary",
       {},
       503,
       "not the primary"},
      {"within the lag",
       node("s", false, S, STREAMING, 16384),
       "/replica",
       {{"lag", "16kB"}},
       200,
       nullptr},
      {"over the lag",
       node("s", false, S, STREAMING, 16385),
       "/replica",
       {{"lag", "16kB"}},
       503,
       "lag 16385 bytes over 16384"},
      {"lag unknown",
       node("s", false, S, STREAMING),
       "/replica",
       {{"lag", "1GB"}},
       503,
       "lag unknown"},
      {"bad lag", node("s", false, S, STREAMING, 1), "/replica", {{"lag", "-1"}}, 400, nullptr},
      {"out of sync",
       node("s", false, C, OUT_OF_SYNC),
       "/secondary",
       {},
       503,
       "replication out_of_sync"},
      {"out of sync",
       node("s", false, C, OUT_OF_SYNC),
       "/health",
       {},
       503,
       "missed heartbeat (900 s)"},
  };
  for (const auto& c : cases) {
    Fixture f(good(view_of(c.self.node_id, {node("other", false, S, STREAMING), c.self})));
    const Response r = f.get(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.what << " " << c.path << "\n" << r.body;
    if (r.status == 400) continue;
    const Document doc = Document::parse(r.body);
    EXPECT_EQ(doc.at("ok"), c.status == 200) << c.what;
    EXPECT_EQ(doc.at("node_id"), c.self.node_id) << c.what;
    EXPECT_EQ(doc.at("store_readable"), true) << c.what;
    if (c.reason == nullptr) {
      EXPECT_TRUE(doc.at("reason").is_null()) << c.what << " " << r.body;
    } else {
      EXPECT_EQ(doc.at("reason"), c.reason) << c.what;
    }
  }
}

TEST(HttpChecks, AStoreThatCannotBeReadAnswers503FromTheLastSnapshotWithItsAge) {
  PartSnapshot down = good(view_of("p", {node("p", true, S, PRIMARY)}));
  down.read_at = std::chrono::steady_clock::now() - 42s;
  down.error = "the cluster store cannot be read: connection refused";
  Fixture f(down);
  for (const char* path : {"/health", "/primary"}) {
    const Response r = f.get(path);
    EXPECT_EQ(r.status, 503u) << path;
    const Document doc = Document::parse(r.body);
    EXPECT_EQ(doc.at("reason"), "the cluster store cannot be read: connection refused");
    EXPECT_EQ(doc.at("store_readable"), false);
    EXPECT_GE(doc.at("snapshot_age_seconds").get<double>(), 42.0);
    EXPECT_EQ(doc.at("node_name"), "name-p") << "the last snapshot's data";
  }
  const Response status = f.get("/status");
  EXPECT_EQ(status.status, 503u);
  EXPECT_EQ(Document::parse(status.body).at("verdict"), "UNKNOWN");
  EXPECT_EQ(f.get("/report").status, 503u);
  const Response metrics = f.get("/metrics/cluster");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_NE(metrics.body.find("ha_health_store_readable 0\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("ha_health_cluster_verdict 3\n"), std::string::npos) << metrics.body;

  // Never read at all.
  PartSnapshot never;
  never.error = "the cluster store cannot be read: no such host";
  Fixture g(never);
  const Response r = g.get("/health");
  EXPECT_EQ(r.status, 503u);
  EXPECT_TRUE(Document::parse(r.body).at("snapshot_age_seconds").is_null());
}

TEST(HttpAnswers, MethodsTokenAndPaths) {
  Fixture f(good(view_of("p", {node("p", true, S, PRIMARY)})), "s3cret-token");
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE"}) {
    const Response r = f.get("/health", {}, method);
    EXPECT_EQ(r.status, 405u) << method;
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers.back(),
              std::make_pair(std::string("Allow"), std::string("GET, HEAD, OPTIONS")));
  }
  const Response options = f.get("/primary", {}, "OPTIONS");
  EXPECT_EQ(options.status, 200u);
  EXPECT_FALSE(options.send_body);
  EXPECT_FALSE(f.get("/primary", {}, "HEAD").send_body);

  // Open without the token: the checks and the page.
  for (const char* path : {"/health", "/primary", "/secondary", "/replica", "/"}) {
    EXPECT_NE(f.get(path).status, 401u) << path;
  }
  for (const char* path :
       {"/status", "/cluster", "/report", "/metrics", "/metrics/cluster", "/nope"}) {
    const Response refused = f.get(path);
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_EQ(refused.body.find("s3cret-token"), std::string::npos);
    EXPECT_EQ(f.get(path, {}, "GET", "Bearer wrong-token!").status, 401u) << path;
    EXPECT_EQ(f.get(path, {}, "GET", "s3cret-token").status, 401u) << path << ": scheme missing";
  }
  const std::string bearer = "Bearer s3cret-token";
  EXPECT_EQ(f.get("/status", {}, "GET", bearer).body, "STATUS\n");
  EXPECT_EQ(f.get("/report", {}, "GET", bearer).body, "BODY\n");
  EXPECT_EQ(f.get("/cluster", {}, "GET", bearer).body, "BODY\n");
  EXPECT_EQ(f.get("/nope", {}, "GET", bearer).status, 404u);
  const Response cluster = f.get("/metrics/cluster", {}, "GET", bearer);
  EXPECT_NE(cluster.body.find("CLUSTER\n"), std::string::npos);
  EXPECT_EQ(cluster.content_type, PROMETHEUS_CONTENT_TYPE);
  const Response metrics = f.get("/metrics", {}, "GET", bearer);
  EXPECT_NE(metrics.body.find("ha_health_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find(
                "ha_health_node_status{node_id=\"p\",node_name=\"name-p\",role=\"primary\"} 0\n"),
            std::string::npos)
      << metrics.body;
}

TEST(HttpAnswers, ThePageRunsOnlyItsOwnScriptAndStyle) {
  Fixture f(good(view_of("p", {node("p", true, S, PRIMARY)})));
  const Response page = f.get("/");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  std::string policy;
  for (const auto& [name, value] : page.headers) {
    if (name == "Content-Security-Policy") policy = value;
  }
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // No asset from elsewhere, and texts go in as text.
  EXPECT_EQ(page.body.find("http://"), std::string::npos);
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);
  EXPECT_NE(page.body.find("textContent"), std::string::npos);
}

TEST(HttpSettings, ListenAddresses) {
  const ListenAddress v4 = parse_listen_address("127.0.0.1:8008");
  EXPECT_EQ(v4.host, "127.0.0.1");
  EXPECT_EQ(v4.port, 8008);
  EXPECT_TRUE(v4.loopback());
  const ListenAddress v6 = parse_listen_address("[::1]:0");
  EXPECT_TRUE(v6.ipv6);
  EXPECT_TRUE(v6.loopback());
  EXPECT_EQ(v6.text(), "[::1]:0");
  EXPECT_FALSE(parse_listen_address("0.0.0.0:8008").loopback());
  EXPECT_FALSE(parse_listen_address("[::]:8008").loopback());
  for (const char* bad : {"", "8008", "localhost:8008", "127.0.0.1", "127.0.0.1:",
                          "127.0.0.1:65536", "127.0.0.1:80x", "[::1]8008", "[nope]:1", "1.2.3:4"}) {
    EXPECT_THROW(parse_listen_address(bad), utilities::ha::ValueError) << bad;
  }
}

TEST(HttpSettings, ByteSizes) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"1048576", 1048576},
      {"512B", 512},
      {"16kB", 16384},
      {"16KB", 16384},
      {"64MB", 64ll << 20},
      {"1GB", 1ll << 30},
      {"2TB", 2ll << 40},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5GB", std::nullopt},
      {"16 MB", std::nullopt},
      {"MB", std::nullopt},
      {"16PB", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9000000TB", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_byte_size(text), expected) << text;
}

TEST(HttpSettings, FromTheConfiguration) {
  const auto config = utilities::config::NodeConfig::parse(
      "[http]\nlisten = \"0.0.0.0:9100\"\nsnapshot_interval = 250\n", "test.toml");
  const HttpSettings settings = load_http_settings(*config, "");
  EXPECT_EQ(settings.listen.text(), "0.0.0.0:9100");
  EXPECT_EQ(settings.snapshot_interval, 250ms);
  EXPECT_TRUE(settings.token.empty());
  EXPECT_EQ(load_http_settings(*config, "127.0.0.1:1").listen.text(), "127.0.0.1:1");
  EXPECT_EQ(
      load_http_settings(*utilities::config::NodeConfig::parse("", "empty.toml"), "").listen.text(),
      DEFAULT_LISTEN);
  for (const char* bad :
       {"[http]\nlisten = \"nowhere\"\n", "[http]\ntls_certificate = \"/x.pem\"\n",
        "[http]\ntoken_file = \"/no/such/token\"\n"}) {
    const auto c = utilities::config::NodeConfig::parse(bad, "bad.toml");
    EXPECT_THROW(load_http_settings(*c, ""), utilities::ha::ValueError) << bad;
  }
  // The schema's own checks.
  for (const char* bad : {"[http]\nsnapshot_interval = \"1s\"\n", "[http]\nsnapshot_interval = 0\n",
                          "[http]\nlisten_on = \"127.0.0.1:1\"\n"}) {
    EXPECT_THROW(utilities::config::NodeConfig::parse(bad, "t.toml"), utilities::ha::ValueError)
        << bad;
  }
}

TEST(SnapshotCache, ManyPollersReadTheStoreAtMostOncePerInterval) {
  std::atomic<int> reads{0};
  SnapshotCache cache(100ms, [&reads](Part, const std::shared_ptr<const PartSnapshot>&) {
    ++reads;
    PartSnapshot s;
    s.read_at = std::chrono::steady_clock::now();
    return s;
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pollers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - start < 550ms) {
        if (cache.get(Part::view, 1000ms)) ++answered;
      }
    });
  }
  for (auto& t : pollers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(answered.load(), 100);
  // One read at the start, then one per interval at most.
  EXPECT_LE(reads.load(), 1 + static_cast<int>(elapsed / 0.1) + 1) << elapsed;
  EXPECT_GE(reads.load(), 2);
}

TEST(SnapshotCache, AReadThatHangsNeverHangsARequest) {
  std::atomic<bool> release{false};
  SnapshotCache cache(10ms, [&release](Part, const std::shared_ptr<const PartSnapshot>&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return PartSnapshot{};
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.get(Part::view, 200ms), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release = true;
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(prometheus_label_value("plain"), "plain");
  EXPECT_EQ(prometheus_label_value("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(prometheus_label_value("two\nlines"), "two\\\\x0alines");
  EXPECT_EQ(prometheus_label_value("<img src=x onerror=alert(1)>"), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(prometheus_label_value("bad\xff"), "bad\\\\xff");
  EXPECT_EQ(prometheus_label_value("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Metrics, JobFiguresCountCyclesDurationsAndDeliveries) {
  JobMetrics job;
  health::CycleResult ok;
  ok.started_at = 100;
  ok.duration = 300ms;
  ok.notifications.push_back({"s", 1, health::DeliveryStatus::handed_over, 0, ""});
  health::CycleResult failed;
  failed.started_at = 200;
  failed.duration = 3s;
  failed.error = health::CycleError{};
  failed.notifications.push_back({"s", 0, health::DeliveryStatus::no_recipient, 0, ""});
  job.record(ok);
  job.record(failed);
  Exposition out;
  job.render(out);
  const std::string& text = out.text();
  for (const char* line : {"ha_health_monitor_cycles_total{outcome=\"success\"} 1\n",
                           "ha_health_monitor_cycles_total{outcome=\"failure\"} 1\n",
                           "ha_health_monitor_cycle_duration_seconds_bucket{le=\"0.25\"} 0\n",
                           "ha_health_monitor_cycle_duration_seconds_bucket{le=\"0.5\"} 1\n",
                           "ha_health_monitor_cycle_duration_seconds_bucket{le=\"5\"} 2\n",
                           "ha_health_monitor_cycle_duration_seconds_bucket{le=\"+Inf\"} 2\n",
                           "ha_health_monitor_cycle_duration_seconds_sum 3.3\n",
                           "ha_health_monitor_cycle_duration_seconds_count 2\n",
                           "ha_health_monitor_notifications_total{outcome=\"handed_over\"} 1\n",
                           "ha_health_monitor_notifications_total{outcome=\"no_recipient\"} 1\n",
                           "ha_health_monitor_notifications_total{outcome=\"command_failed\"} 0\n",
                           "ha_health_monitor_last_cycle_timestamp_seconds 200\n",
                           "ha_health_monitor_last_success_timestamp_seconds 100\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace tools::ha_health::http
