// The HTTP answers as pure functions of a request and the snapshots, the
// parsing of the settings and the query, the snapshot cache's bound on reads
// of the store, and the metrics' escaping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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

// Builds the smallest node view the tests need: the name is "name-" plus the id, and the record's
// age is 12 s whatever the severity. That fixed 12 is what the replica checks below expect as
// lag_age_seconds. A lag left out is a null document, which the checks treat as an unknown lag,
// not as zero.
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
  // A critical node is given this finding whatever its replication state, and its text is the
  // reason that /health and /primary are expected to quote. The 900 s stands in the text alone;
  // age_in_sec stays 12. An out-of-sync secondary carries it too, so /health names the heartbeat
  // while /secondary names the replication.
  if (severity == health::Severity::critical) {
    n.findings.push_back(
        {severity, "missed_heartbeat", id, n.node_name, "missed heartbeat (900 s)"});
  }
  return n;
}

// The view's lag bound unless a case sets its own: 1073741824 bytes, far above the 1000 bytes of
// the usual secondary, so that the default bound does not decide a case by accident.
constexpr std::int64_t GIB = std::int64_t{1} << 30;

// The primary is named "p" whatever nodes are passed in. A test with another primary has to set
// primary_node_id itself, as the switchover test does, and one that passes a secondary alone has
// no entry for the primary.
health::ClusterView view_of(const std::string& self, std::vector<health::NodeView> nodes) {
  health::ClusterView view;
  view.self_node_id = self;
  view.primary_node_id = "p";
  view.lag_threshold_in_bytes = GIB;
  view.nodes = std::move(nodes);
  return view;
}

// The /status body as the snapshot renders it: an indented document.
const std::string STATUS_BODY = utilities::ha::dumps_indented(Document{{"verdict", "OK"}}) + "\n";

// Compared with the /incidents body character by character, so the indentation and the final
// newline count.
const std::string INCIDENTS_BODY =
    utilities::ha::dumps_indented(Document{{"schema", 1}, {"incidents", Document::array()}}) + "\n";

// A snapshot read `age` ago whose node's own database answered `in_recovery`.
PartSnapshot good(const health::ClusterView& view, std::optional<bool> in_recovery,
                  std::chrono::milliseconds age = 0ms) {
  PartSnapshot s;
  // The age is made by setting the steady-clock time back, while the epoch time stays fixed. Cases
  // that differ in age alone therefore differ in staleness through read_at, and no test has to
  // wait for a snapshot to grow old.
  s.read_at = std::chrono::steady_clock::now() - age;
  s.read_at_epoch = 1700000000;
  // The snapshot gets its own copy of the view, so the caller's view may change or go out of scope
  // while the cache still hands the snapshot out.
  s.set_view(std::make_shared<health::ClusterView>(view));
  s.local_in_recovery = in_recovery;
  s.texts = std::make_shared<ViewTexts>([] { return STATUS_BODY; }, [] { return INCIDENTS_BODY; },
                                        [] { return std::string("CLUSTER\n"); });
  // The text that /report and /cluster both answer with, short and distinct so that a test can
  // tell it from the other texts.
  s.body = "BODY\n";
  // "new" is present with a null record, which is not the same as being absent: a node registered
  // without a record answers 200 with null, and an id that has no key here answers 404.
  s.records = std::make_shared<Document>(
      Document{{"p", {{"node_id", "p"}, {"status", "green"}}}, {"new", nullptr}});
  return s;
}

// A primary's view, and a snapshot of it on the primary.
PartSnapshot good(const health::ClusterView& view) { return good(view, false); }

// The age cases sit a second or more to either side of this limit (9 s and 11 s), so the time a
// test itself takes does not move a snapshot across it.
constexpr auto MAX_STALENESS = 10s;

// A cache whose every read gives `snapshot`.
struct Fixture {
  // The reader holds its own copy of the snapshot and returns it on each read, so a later read
  // brings the same read_at and the age goes on growing instead of starting again. That keeps an
  // 11 s old snapshot stale however often the cache reads.
  explicit Fixture(const PartSnapshot& snapshot, std::string token = "")
      : cache(50ms,
              [snapshot](Part, const std::shared_ptr<const PartSnapshot>&) { return snapshot; }) {
    // The sources point at this object's own cache. A copied Fixture would still point at the
    // cache of the first one, so build it in place and keep it there.
    sources.snapshots = &cache;
    sources.token = std::move(token);
    sources.build = {"1.2.3", "0a0c0a4b5c6d"};
    sources.max_staleness = MAX_STALENESS;
  }
  // Calls the answer function directly, with no socket between. The authorization is the whole
  // header value, scheme included, and an empty one stands for a request without the header.
  Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {},
               const std::string& method = "GET", const std::string& authorization = "") {
    return answer({method, path, std::move(query), authorization}, sources);
  }
  // Declared before the sources that point at it, so it is built first and destroyed last.
  SnapshotCache cache;
  AnswerSources sources;
};

const auto S = health::Severity::ok;
const auto C = health::Severity::critical;
const auto STREAMING = health::ReplicationState::streaming;
const auto OUT_OF_SYNC = health::ReplicationState::out_of_sync;
const auto UNKNOWN_REPLICATION = health::ReplicationState::unknown;
const auto PRIMARY = health::ReplicationState::primary;

using Query = std::vector<std::pair<std::string, std::string>>;

// Each case builds a view around one node, wraps it in a snapshot of the given age and database
// state, and compares both the status and the members of the JSON body. The table is the reference
// for which rule wins when several apply, so a change in the order of the checks shows up as
// another reason.
TEST(HttpChecks, StatusOfEachCheckFollowsTheViewTheOwnDatabaseAndTheSnapshotAge) {
  // The text holds the age in whole seconds, so this exact match relies on the answer coming
  // shortly after the snapshot was made 11 s old.
  const std::string STALE_REASON =
      "no fresh snapshot of the cluster store: the last one is 11 s old, over max_staleness (10 s)";
  struct Case {
    const char* what;
    health::NodeView self;
    // Three states: false is a database that is not in recovery, true a standby, and nullopt one
    // that gave no answer. Both /primary and /replica give the last its own reason instead of
    // taking it for one of the other two.
    std::optional<bool> in_recovery;  // this node's own database
    std::chrono::milliseconds age;    // of the snapshot
    std::string path;
    Query query;
    unsigned status;
    std::optional<std::string> reason;  // nullopt: none
    // The two fields with defaults stand last so that most cases can leave them out. The cases are
    // filled by position, so a new field belongs after these, with a default of its own.
    bool primary_reachable = true;
    std::int64_t lag_bound = GIB;  // the view's
  };
  const auto primary = node("p", true, S, PRIMARY);
  // The lag of 1000 bytes is chosen to fall between the bounds used below: over 512 (512B) and
  // over 999, but under 1024 (1kB) and under the view's usual 1 GiB.
  const auto secondary = node("s", false, S, STREAMING, 1000);
  // A secondary as it looks when the primary's database is down: its own record is old, its
  // replication is unknown, and the last lag known is still there. With primary_reachable false,
  // /replica answers 200 all the same, while /health stays at 503.
  auto cut_off = node("s", false, C, UNKNOWN_REPLICATION, 1000);
  cut_off.replication = UNKNOWN_REPLICATION;
  // The lag bound is inclusive: 16kB is 16 x 1024 = 16384 bytes, so a lag of 16384 passes and
  // 16385 fails. A bound in the query replaces the view's, even when it is the looser one: a lag
  // of 1000 fails the view's 999 but passes ?lag=1kB.
  const std::vector<Case> cases = {
      {"healthy primary", primary, false, 0ms, "/health", {}, 200, std::nullopt},
      {"healthy primary", primary, false, 0ms, "/primary", {}, 200, std::nullopt},
      {"the registry's primary whose database is a standby",
       primary,
       true,
       0ms,
       "/primary",
       {},
       503,
       "this node's database is in recovery (a standby)"},
      {"the registry's primary whose database does not answer",
       primary,
       std::nullopt,
       0ms,
       "/primary",
       {},
       503,
       "this node's database does not answer"},
      {"primary is no secondary",
       primary,
       false,
       0ms,
       "/secondary",
       {},
       503,
       "the primary, not a secondary"},
      {"stale primary",
       node("p", true, C, PRIMARY),
       false,
       0ms,
       "/health",
       {},
       503,
       "missed heartbeat (900 s)"},
      {"stale primary",
       node("p", true, C, PRIMARY),
       false,
       0ms,
       "/primary",
       {},
       503,
       "missed heartbeat (900 s)"},
      {"streaming secondary", secondary, true, 0ms, "/secondary", {}, 200, std::nullopt},
      {"alias", secondary, true, 0ms, "/replica", {}, 200, std::nullopt},
      {"secondary is no primary", secondary, true, 0ms, "/primary", {}, 503, "not the primary"},
      {"promoted behind the registry's back",
       secondary,
       false,
       0ms,
       "/primary",
       {},
       503,
       "not the primary"},
      {"promoted behind the registry's back",
       secondary,
       false,
       0ms,
       "/replica",
       {},
       503,
       "this node's database is not in recovery"},
      {"standby down",
       secondary,
       std::nullopt,
       0ms,
       "/replica",
       {},
       503,
       "this node's database does not answer"},
      {"primary's database down: the standby still serves reads",
       cut_off,
       true,
       0ms,
       "/replica",
       {},
       200,
       std::nullopt,
       false},
      {"primary's database down: its own record's age does not count for reads",
       cut_off,
       true,
       0ms,
       "/health",
       {},
       503,
       "missed heartbeat (900 s)",
       false},
      {"primary's database down: the last lag known still counts",
       cut_off,
       true,
       0ms,
       "/replica",
       {{"lag", "512B"}},
       503,
       "lag 1000 bytes over 512",
       false},
      {"within the lag",
       node("s", false, S, STREAMING, 16384),
       true,
       0ms,
       "/replica",
       {{"lag", "16kB"}},
       200,
       std::nullopt},
      {"over the lag",
       node("s", false, S, STREAMING, 16385),
       true,
       0ms,
       "/replica",
       {{"lag", "16kB"}},
       503,
       "lag 16385 bytes over 16384"},
      {"lag unknown, a bound asked",
       node("s", false, S, STREAMING),
       true,
       0ms,
       "/replica",
       {{"lag", "1GB"}},
       503,
       "lag unknown"},
      {"lag unknown, no bound asked",
       node("s", false, S, STREAMING),
       true,
       0ms,
       "/replica",
       {},
       200,
       std::nullopt},
      {"over the view's bound",
       secondary,
       true,
       0ms,
       "/replica",
       {},
       503,
       "lag 1000 bytes over 999",
       true,
       999},
      {"an explicit bound before the view's",
       secondary,
       true,
       0ms,
       "/replica",
       {{"lag", "1kB"}},
       200,
       std::nullopt,
       true,
       999},
      {"out of sync",
       node("s", false, C, OUT_OF_SYNC),
       true,
       0ms,
       "/secondary",
       {},
       503,
       "replication out_of_sync"},
      {"out of sync",
       node("s", false, C, OUT_OF_SYNC),
       true,
       0ms,
       "/health",
       {},
       503,
       "missed heartbeat (900 s)"},
      {"fresh enough", primary, false, 9s, "/health", {}, 200, std::nullopt},
      {"fresh enough", secondary, true, 9s, "/replica", {}, 200, std::nullopt},
      {"stale snapshot", primary, false, 11s, "/health", {}, 503, STALE_REASON},
      {"stale snapshot", primary, false, 11s, "/primary", {}, 503, STALE_REASON},
      {"stale snapshot", secondary, true, 11s, "/replica", {}, 503, STALE_REASON},
      {"bad lag", secondary, true, 0ms, "/replica", {{"lag", "-1"}}, 400, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.what) + " " + c.path;
    health::ClusterView view = view_of(c.self.node_id, {c.self});
    // view_of names "p" as the primary, so a secondary's view gets a healthy "p" in front. Without
    // it the view would name a primary that is not among its nodes.
    if (!c.self.primary) view.nodes.insert(view.nodes.begin(), node("p", true, S, PRIMARY));
    view.primary_database_reachable = c.primary_reachable;
    view.lag_threshold_in_bytes = c.lag_bound;
    // The view must be complete before this line, because the snapshot takes a copy of it.
    Fixture f(good(view, c.in_recovery, c.age));
    const Response r = f.get(c.path, c.query);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.body;
    // For a lag that does not parse only the status is compared; the members below are those of a
    // check that was judged.
    if (r.status == 400) continue;
    const Document doc = Document::parse(r.body);
    EXPECT_EQ(doc.at("ok"), c.status == 200) << what;
    EXPECT_EQ(doc.at("node_id"), c.self.node_id) << what;
    // True even for the 11 s old snapshot: being stale and being unreadable are reported apart,
    // and none of these snapshots carries a read error.
    EXPECT_EQ(doc.at("store_readable"), true) << what;
    EXPECT_EQ(doc.at("snapshot_stale"), c.age > MAX_STALENESS) << what;
    // A database that gave no answer is reported as null, so that a client cannot mistake it for
    // false, which would mean "not in recovery".
    EXPECT_EQ(doc.at("in_recovery"), c.in_recovery ? Document(*c.in_recovery) : Document()) << what;
    EXPECT_EQ(doc.at("primary_database_reachable"), c.primary_reachable) << what;
    EXPECT_EQ(doc.at("reason"), c.reason ? Document(*c.reason) : Document()) << what;
    if (c.path == "/replica" || c.path == "/secondary") {
      // 12 is the record's age that node() sets. A primary has no lag to date, so it reports null.
      EXPECT_EQ(doc.at("lag_age_seconds"), c.self.primary ? Document() : Document(12)) << what;
    }
  }
}

// The replica check's bound in time: ?lag=10s, 500ms, 2min, else the view's
// time setting, judged on the replay lag (an upper bound when read on the
// standby); an explicit byte bound leaves the time setting out.
TEST(HttpChecks, TheReplicaCheckTakesABoundInTimeAsWellAsInBytes) {
  // A secondary 1000 bytes behind, with a replay lag in seconds if one is given. Without one the
  // whole replication detail is left out, which is the "time unknown" case.
  const auto with_time = [](std::optional<double> replay, bool upper_bound = false) {
    health::NodeView self = node("s", false, S, STREAMING, 1000);
    if (replay) {
      health::ReplicationDetail detail;
      detail.source = upper_bound ? "standby" : "primary";
      detail.upper_bound = upper_bound;
      // Entry 2 is the replay lag, the one that the answer reports as lag_seconds and holds
      // against the bound.
      detail.lag_seconds[2] = replay;
      self.replication_detail = detail;
    }
    return self;
  };
  // An unknown lag in time is treated differently by where the bound came from: asked for in the
  // query it gives 503, while the view's own setting lets the node pass with 200. The reason texts
  // also fix the rounding: 12.4 is written as "12 s", but 0.6 keeps its decimal.
  const struct {
    const char* what;
    health::NodeView self;
    Query query;
    std::optional<double> setting;  // the view's time bound
    unsigned status;
    std::optional<std::string> reason;
    // The time bound that was in force, as the answer reports it, or null when none was. With a
    // setting of 10 s, ?lag=1min gives 60 and ?lag=16MB gives null, because a byte bound puts the
    // setting aside.
    Document bound_seconds;
  } cases[] = {
      {"over 10s", with_time(12.4), {{"lag", "10s"}}, {}, 503, "lag 12 s over 10 s", 10.0},
      {"within 20s", with_time(12.4), {{"lag", "20s"}}, {}, 200, {}, 20.0},
      {"within 2min", with_time(12.4), {{"lag", "2min"}}, {}, 200, {}, 120.0},
      {"over 500ms", with_time(0.6), {{"lag", "500ms"}}, {}, 503, "lag 0.6 s over 0.5 s", 0.5},
      {"within 500ms", with_time(0.4), {{"lag", "500ms"}}, {}, 200, {}, 0.5},
      {"the view's setting", with_time(12.4), {}, 10.0, 503, "lag 12 s over 10 s", 10.0},
      {"no setting, no bound", with_time(12.4), {}, {}, 200, {}, nullptr},
      {"an explicit time bound before the setting",
       with_time(12.4),
       {{"lag", "1min"}},
       10.0,
       200,
       {},
       60.0},
      {"an explicit byte bound leaves the setting out",
       with_time(12.4),
       {{"lag", "16MB"}},
       10.0,
       200,
       {},
       nullptr},
      {"time unknown, a time bound asked",
       with_time({}),
       {{"lag", "10s"}},
       {},
       503,
       "lag in time unknown",
       10.0},
      {"time unknown, the setting", with_time({}), {}, 10.0, 200, {}, 10.0},
      {"read on the standby: at most",
       with_time(13.2, true),
       {{"lag", "10s"}},
       {},
       503,
       "lag at most 13 s over 10 s",
       10.0},
  };
  for (const auto& c : cases) {
    health::ClusterView view = view_of(c.self.node_id, {c.self});
    view.nodes.insert(view.nodes.begin(), node("p", true, S, PRIMARY));
    view.lag_threshold_in_sec = c.setting;
    Fixture f(good(view, true));
    const Response r = f.get("/replica", c.query);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.body;
    const Document doc = Document::parse(r.body);
    EXPECT_EQ(doc.at("reason"), c.reason ? Document(*c.reason) : Document()) << c.what;
    EXPECT_EQ(doc.at("lag_bound_seconds"), c.bound_seconds) << c.what;
    const auto replay = c.self.replication_detail ? c.self.replication_detail->lag_seconds[2]
                                                  : std::optional<double>();
    EXPECT_EQ(doc.at("lag_seconds"), replay ? Document(*replay) : Document()) << c.what;
  }
  // The blank between number and unit makes this malformed. It has to be refused with 400 and an
  // example of the right form, not taken as 10 bytes or as no bound at all.
  Fixture f(good(view_of("s", {with_time(1)}), true));
  const Response bad = f.get("/replica", {{"lag", "10 s"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("10s or 2min"), std::string::npos) << bad.body;
}

TEST(HttpChecks, AStoreThatCannotBeReadAnswers503FromTheLastSnapshotWithItsAge) {
  // A healthy view, 4 s old and so within the 10 s limit, together with a read error. The 503 can
  // then come from the error alone, not from staleness or from the node's state.
  PartSnapshot down = good(view_of("p", {node("p", true, S, PRIMARY)}), false, 4s);
  down.error = "the cluster store cannot be read: connection refused";
  Fixture f(down);
  for (const char* path : {"/health", "/primary"}) {
    const Response r = f.get(path);
    EXPECT_EQ(r.status, 503u) << path;
    const Document doc = Document::parse(r.body);
    EXPECT_EQ(doc.at("reason"), "the cluster store cannot be read: connection refused");
    EXPECT_EQ(doc.at("store_readable"), false);
    EXPECT_EQ(doc.at("snapshot_stale"), false) << "4 s old: not yet stale";
    EXPECT_GE(doc.at("snapshot_age_seconds").get<double>(), 4.0);
    EXPECT_EQ(doc.at("node_name"), "name-p") << "the last snapshot's data";
  }
  const Response status = f.get("/status");
  EXPECT_EQ(status.status, 503u);
  const Document status_doc = Document::parse(status.body);
  EXPECT_EQ(status_doc.at("verdict"), "UNKNOWN");
  EXPECT_EQ(status_doc.at("primary_database_reachable"), false);
  EXPECT_GE(status_doc.at("snapshot_age_seconds").get<double>(), 4.0);
  EXPECT_EQ(f.get("/report").status, 503u);
  // The metrics still answer 200 when the store cannot be read, since the failure is itself a
  // figure to be scraped. Verdict 3 is the number that goes with the UNKNOWN of /status.
  const Response metrics = f.get("/metrics/cluster");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_NE(metrics.body.find("ha_health_store_readable 0\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("ha_health_cluster_verdict 3\n"), std::string::npos) << metrics.body;

  // Never read at all.
  PartSnapshot never;
  // A snapshot with an error and no earlier data. Its age is null, as there is no read to count
  // from, and it counts as stale, so a client that looks only at snapshot_stale is not misled.
  never.error = "the cluster store cannot be read: no such host";
  Fixture g(never);
  const Response r = g.get("/health");
  EXPECT_EQ(r.status, 503u);
  const Document doc = Document::parse(r.body);
  EXPECT_TRUE(doc.at("snapshot_age_seconds").is_null());
  EXPECT_EQ(doc.at("snapshot_stale"), true);
  EXPECT_EQ(Document::parse(g.get("/status").body).at("snapshot_stale"), true);
}

TEST(HttpAnswers, StatusAndMetricsCarryTheAgeAndNeverAnOldVerdict) {
  const health::ClusterView view = view_of("p", {node("p", true, S, PRIMARY)});
  struct Case {
    std::chrono::milliseconds age;
    bool stale;
  };
  // One age on each side of the 10 s limit, over the same healthy view. Everything that differs
  // between the two rounds therefore comes from staleness.
  for (const Case c : {Case{2s, false}, Case{11s, true}}) {
    Fixture f(good(view, false, c.age));
    const double age = std::chrono::duration<double>(c.age).count();
    const Response status = f.get("/status");
    EXPECT_EQ(status.status, c.stale ? 503u : 200u) << status.body;
    const Document doc = Document::parse(status.body);
    EXPECT_EQ(doc.at("snapshot_stale"), c.stale);
    // The age is worked out when the request is answered, so it is a little more than the 2 s or
    // 11 s set here; hence the tolerance.
    EXPECT_NEAR(doc.at("snapshot_age_seconds").get<double>(), age, 1.0);
    if (c.stale) {
      EXPECT_EQ(doc.at("verdict"), "UNKNOWN");
      EXPECT_EQ(doc.at("summary").get<std::string>().rfind("no fresh snapshot of the cluster", 0),
                0u)
          << doc.at("summary");
    } else {
      // The snapshot's body with the two members at its end, as the writer
      // puts them there (what `status --json` prints).
      Document expected = Document::parse(STATUS_BODY);
      // The exact age cannot be foretold, so it is taken from the answer itself. The comparison is
      // then made on the text, which fixes the order of the members and the indentation as well as
      // the values.
      expected["snapshot_age_seconds"] = doc.at("snapshot_age_seconds");
      expected["snapshot_stale"] = false;
      EXPECT_EQ(status.body, utilities::ha::dumps_indented(expected) + "\n");
    }
    // The incidents as the snapshot rendered them, never from a stale one.
    const Response incidents = f.get("/incidents");
    EXPECT_EQ(incidents.status, c.stale ? 503u : 200u) << incidents.body;
    if (c.stale) {
      EXPECT_NE(
          Document::parse(incidents.body).at("error").get<std::string>().find("max_staleness"),
          std::string::npos)
          << incidents.body;
    } else {
      EXPECT_EQ(incidents.body, INCIDENTS_BODY);
    }
    for (const char* path : {"/metrics", "/metrics/cluster"}) {
      const std::string body = f.get(path).body;
      EXPECT_NE(body.find(std::string("ha_health_snapshot_stale ") + (c.stale ? "1" : "0") + "\n"),
                std::string::npos)
          << path << "\n"
          << body;
      // Only the whole seconds are searched for: a figure such as 2.003 is found by the "2" it
      // begins with.
      EXPECT_NE(
          body.find("ha_health_snapshot_age_seconds " + std::to_string(static_cast<int>(age))),
          std::string::npos)
          << path << "\n"
          << body;
    }
    const std::string cluster = f.get("/metrics/cluster").body;
    // When the snapshot is stale the cluster text is left out and verdict 3 stands in its place,
    // so an alert never reads the last good figures as current ones. The node's own status on
    // /metrics disappears in the same way.
    EXPECT_EQ(cluster.find("CLUSTER\n") != std::string::npos, !c.stale) << cluster;
    EXPECT_EQ(cluster.find("ha_health_cluster_verdict 3\n") != std::string::npos, c.stale)
        << cluster;
    EXPECT_EQ(f.get("/metrics").body.find("ha_health_node_status{") != std::string::npos, !c.stale);
  }
}

// Covers which methods are taken, which paths need the token, and what a request with the right
// token gets.
TEST(HttpAnswers, MethodsTokenAndPaths) {
  Fixture f(good(view_of("p", {node("p", true, S, PRIMARY)})), "s3cret-token");
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE"}) {
    const Response r = f.get("/health", {}, method);
    EXPECT_EQ(r.status, 405u) << method;
    ASSERT_FALSE(r.headers.empty());
    // The test takes the last header of the answer, so a header added after Allow in a 405 answer
    // would break it.
    EXPECT_EQ(r.headers.back(),
              std::make_pair(std::string("Allow"), std::string("GET, HEAD, OPTIONS")));
  }
  const Response options = f.get("/primary", {}, "OPTIONS");
  EXPECT_EQ(options.status, 200u);
  EXPECT_FALSE(options.send_body);
  EXPECT_FALSE(f.get("/primary", {}, "HEAD").send_body);

  // Open without the token: the checks and the page.
  for (const char* path : {"/health", "/primary", "/secondary", "/replica", "/"}) {
    // The status is only required not to be 401. It is not 200 for all of them: /secondary and
    // /replica rightly give 503 on a primary.
    EXPECT_NE(f.get(path).status, 401u) << path;
  }
  // An unknown path is refused with 401 too, so a caller without the token cannot learn which
  // paths exist. Only with the token does /nope become a 404, as checked further down.
  for (const char* path :
       {"/status", "/incidents", "/cluster", "/report", "/metrics", "/metrics/cluster", "/nope"}) {
    const Response refused = f.get(path);
    EXPECT_EQ(refused.status, 401u) << path;
    EXPECT_EQ(refused.body.find("s3cret-token"), std::string::npos);
    // The wrong token has the same 12 characters' length as the right one, so it is refused for
    // its content and not merely for its length.
    EXPECT_EQ(f.get(path, {}, "GET", "Bearer wrong-token!").status, 401u) << path;
    EXPECT_EQ(f.get(path, {}, "GET", "s3cret-token").status, 401u) << path << ": scheme missing";
  }
  const std::string bearer = "Bearer s3cret-token";
  EXPECT_EQ(Document::parse(f.get("/status", {}, "GET", bearer).body).at("verdict"), "OK");
  EXPECT_EQ(f.get("/report", {}, "GET", bearer).body, "BODY\n");
  EXPECT_EQ(f.get("/cluster", {}, "GET", bearer).body, "BODY\n");
  EXPECT_EQ(f.get("/nope", {}, "GET", bearer).status, 404u);
  const Response cluster = f.get("/metrics/cluster", {}, "GET", bearer);
  EXPECT_NE(cluster.body.find("CLUSTER\n"), std::string::npos);
  EXPECT_EQ(cluster.content_type, PROMETHEUS_CONTENT_TYPE);
  const Response metrics = f.get("/metrics", {}, "GET", bearer);
  // The three lines come from different places: the build from the fixture, the name and role from
  // the node's view, and status 0 from its ok severity.
  for (const char* line :
       {"ha_health_build_info{version=\"1.2.3\",revision=\"0a0c0a4b5c6d\"} 1\n",
        "ha_health_node_info{node_id=\"p\",node_name=\"name-p\",role=\"primary\"} 1\n",
        "ha_health_node_status{node_id=\"p\"} 0\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
}

TEST(HttpAnswers, RecordsOfOneNodeOrOfAll) {
  Fixture f(good(view_of("p", {node("p", true, S, PRIMARY)})), "s3cret-token");
  const std::string bearer = "Bearer s3cret-token";
  const struct {
    Query query;
    unsigned status;
    Document body;
  } cases[] = {
      {{{"node", "p"}},
       200,
       {{"schema", 1}, {"node_id", "p"}, {"record", {{"node_id", "p"}, {"status", "green"}}}}},
      // Registered, no record yet.
      {{{"node", "new"}}, 200, {{"schema", 1}, {"node_id", "new"}, {"record", nullptr}}},
      {{{"node", "gone"}}, 404, {{"error", "no node 'gone' in the registry"}}},
      {{},
       200,
       {{"schema", 1},
        {"records", {{"p", {{"node_id", "p"}, {"status", "green"}}}, {"new", nullptr}}}}},
  };
  // The whole body is compared, so a member added to the answer has to be added to the cases as
  // well.
  for (const auto& c : cases) {
    const Response r = f.get("/records", c.query, "GET", bearer);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Document::parse(r.body), c.body) << r.body;
  }
  EXPECT_EQ(f.get("/records", {{"node", "p"}}).status, 401u) << "the records want the token";

  // A store that cannot be read: 503 with why, never another node's record.
  PartSnapshot failed;
  failed.error = "the cluster store cannot be read: refused";
  Fixture down(failed);
  const Response r = down.get("/records", {{"node", "p"}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(Document::parse(r.body).at("error"), "the cluster store cannot be read: refused");
}

// Node names can hold markup, as the history tests below show, so the page is checked twice over:
// by the policy the browser enforces, and by looking through the page's text.
TEST(HttpAnswers, ThePageRunsOnlyItsOwnScriptAndStyle) {
  Fixture f(good(view_of("p", {node("p", true, S, PRIMARY)})));
  const Response page = f.get("/");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  std::string policy;
  for (const auto& [name, value] : page.headers) {
    if (name == "Content-Security-Policy") policy = value;
  }
  // A hash as the script source lets the browser run only inline script whose digest matches it. A
  // change to the page's script therefore has to bring a new hash, or the browser will not run it.
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
  // One search covers both 'unsafe-inline', which would undo the use of hashes, and 'unsafe-eval'.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  // Images: the favicon's data: image alone.
  EXPECT_NE(policy.find("; img-src data:; "), std::string::npos) << policy;
  EXPECT_EQ(policy.find("img-src *"), std::string::npos) << policy;
  // No asset from elsewhere (the SVG namespace is a name, never fetched),
  // and texts go in as text.
  std::string body = page.body;
  const std::string svg_namespace = "\"http://www.w3.org/2000/svg\"";
  for (auto at = body.find(svg_namespace); at != std::string::npos; at = body.find(svg_namespace))
    body.erase(at, svg_namespace.size());
  EXPECT_EQ(body.find("http://"), std::string::npos);
  EXPECT_EQ(body.find("https://"), std::string::npos);
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);
  EXPECT_NE(page.body.find("textContent"), std::string::npos);
}

TEST(HttpSettings, ListenAddresses) {
  const ListenAddress v4 = parse_listen_address("127.0.0.1:8008");
  EXPECT_EQ(v4.host, "127.0.0.1");
  EXPECT_EQ(v4.port, 8008);
  EXPECT_TRUE(v4.loopback());
  // Port 0 is accepted; it asks the system to choose a free port when the socket is bound. text()
  // has to put the brackets of an IPv6 address back, or its last group could not be told from the
  // port.
  const ListenAddress v6 = parse_listen_address("[::1]:0");
  EXPECT_TRUE(v6.ipv6);
  EXPECT_TRUE(v6.loopback());
  EXPECT_EQ(v6.text(), "[::1]:0");
  // The wildcard addresses listen on every interface, so they must not count as loopback, although
  // they include it.
  EXPECT_FALSE(parse_listen_address("0.0.0.0:8008").loopback());
  EXPECT_FALSE(parse_listen_address("[::]:8008").loopback());
  // The host has to be a complete numeric address: names such as localhost and short forms such as
  // 1.2.3 are refused. 65536 is one above the highest port, and 80x checks that digits followed by
  // something else are not cut down to 80.
  for (const char* bad : {"", "8008", "localhost:8008", "127.0.0.1", "127.0.0.1:",
                          "127.0.0.1:65536", "127.0.0.1:80x", "[::1]8008", "[nope]:1", "1.2.3:4"}) {
    EXPECT_THROW(parse_listen_address(bad), utilities::ha::ValueError) << bad;
  }
}

TEST(HttpSettings, ByteSizes) {
  // Units are powers of 1024, and kB and KB mean the same. Two cases overflow at different points:
  // the row of twenty nines does not fit 64 bits as a plain number, while 9000000 does and
  // overflows only when multiplied by 2^40, to about 9.9e18 against a maximum of about 9.2e18.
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
    // Parsed outside the EXPECT_THROW on purpose: these texts pass the schema, and it is the
    // loading of the HTTP settings that has to refuse them. The list after this one is refused by
    // the parser already.
    const auto c = utilities::config::NodeConfig::parse(bad, "bad.toml");
    EXPECT_THROW(load_http_settings(*c, ""), utilities::ha::ValueError) << bad;
  }
  // The schema's own checks.
  for (const char* bad : {"[http]\nsnapshot_interval = \"1s\"\n", "[http]\nsnapshot_interval = 0\n",
                          "[http]\nlisten_on = \"127.0.0.1:1\"\n", "[http]\nmax_staleness = 0\n",
                          "[http]\nmax_staleness = 2.5\n"}) {
    EXPECT_THROW(utilities::config::NodeConfig::parse(bad, "t.toml"), utilities::ha::ValueError)
        << bad;
  }
}

// The default is the larger of two times: three snapshot intervals, and one connect plus one
// statement timeout. With timeouts of 2 s and 5 s, an interval of 1 s gives max(3, 7) = 7 s and
// one of 5 s gives max(15, 7) = 15 s. An explicit max_staleness is taken as it is, even below the
// timeouts.
TEST(HttpSettings, MaxStalenessCoversOneSlowRead) {
  const struct {
    const char* toml;
    std::chrono::milliseconds expected;
  } cases[] = {
      // 3 x 1 s against the store's defaults: 3 s connect + 10 s statement.
      {"", 13s},
      {"[http]\nsnapshot_interval = 250\n", 13s},
      {"[postgres]\nhost = \"127.0.0.1\"\nconnect_timeout = 2\nstatement_timeout = 5\n", 7s},
      {"[postgres]\nhost = \"127.0.0.1\"\nconnect_timeout = 2\nstatement_timeout = 5\n"
       "[http]\nsnapshot_interval = 5000\n",
       15s},
      {"[postgres]\nhost = \"127.0.0.1\"\nconnect_timeout = 2\n[http]\nmax_staleness = 4\n", 4s},
  };
  for (const auto& c : cases) {
    const auto config = utilities::config::NodeConfig::parse(c.toml, "t.toml");
    EXPECT_EQ(load_http_settings(*config, "").max_staleness, c.expected) << c.toml;
  }
}

TEST(SnapshotCache, ManyPollersReadTheStoreAtMostOncePerInterval) {
  // Atomic, because the reader adds to it on a thread other than the one that checks it.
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
        // An empty result means that no snapshot was there within the wait, so only requests that
        // really got one are counted.
        if (cache.get(Part::view, 1000ms)) ++answered;
      }
    });
  }
  for (auto& t : pollers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // More than a hundred answers from a handful of reads is the point of the test: the pollers
  // share snapshots instead of each causing a read.
  EXPECT_GT(answered.load(), 100);
  // One read at the start, then one per interval at most.
  EXPECT_LE(reads.load(), 1 + static_cast<int>(elapsed / 0.1) + 1) << elapsed;
  // The lower bound makes sure that the cache goes on reading, since a single read kept for good
  // would also pass the check above.
  EXPECT_GE(reads.load(), 2);
}

// A read that takes longer than the interval does not add its own length to
// the wait for the next one: the interval counts from the last read's start,
// so the warm part's reads follow each other (and never start closer than
// the interval). Counted from the end, each read would wait a whole
// interval after the last one ended, and the snapshot's age would grow by
// twice a read's length.
TEST(SnapshotCache, TheIntervalCountsFromTheLastReadsStart) {
  using Clock = std::chrono::steady_clock;
  // Shared by the reader and the test. Both are declared before the cache and so outlive it, which
  // matters because its reader refers to them.
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> reads;  // start, end
  SnapshotCache cache(60ms, [&](Part, const std::shared_ptr<const PartSnapshot>&) {
    const auto started = Clock::now();
    // Longer than the 60 ms interval, so the next read is already due when this one ends. The
    // sleep comes before the lock, so the mutex is held only to note the times.
    std::this_thread::sleep_for(100ms);
    const std::lock_guard lock(mutex);
    reads.emplace_back(started, Clock::now());
    PartSnapshot s;
    s.read_at = started;
    return s;
  });
  const auto start = Clock::now();
  while (Clock::now() - start < 800ms) {
    cache.get(Part::view, 10ms);  // keeps the part warm
    std::this_thread::sleep_for(5ms);
  }
  // The cache may still be reading, so the list is locked while it is looked at. The lock was made
  // after the cache and is therefore released before the cache is destroyed, which lets a read in
  // progress finish.
  const std::lock_guard lock(mutex);
  // With reads of 100 ms there is room for about eight in 800 ms; four is enough to judge by and
  // leaves room for a slow machine.
  ASSERT_GE(reads.size(), 4U);
  std::vector<Clock::duration> pauses;
  for (std::size_t i = 1; i < reads.size(); ++i) {
    // Measured from start to start, this holds the cache to its interval; the pause noted next
    // runs from the end of one read to the start of the following one.
    EXPECT_GE(reads[i].first - reads[i - 1].first, 60ms) << i;
    pauses.push_back(reads[i].first - reads[i - 1].second);
  }
  // The next read starts as soon as the last one ended: well under the
  // interval (60 ms) that a count from the end would wait.
  std::sort(pauses.begin(), pauses.end());
  // The median is taken, so one or two late wake-ups on a busy machine do not fail the test,
  // whereas a wait after each read would raise every pause.
  EXPECT_LT(pauses[pauses.size() / 2], 30ms);
}

TEST(SnapshotCache, AReadThatHangsNeverHangsARequest) {
  // Declared before the cache, whose reader loops until this becomes true.
  std::atomic<bool> release{false};
  SnapshotCache cache(10ms, [&release](Part, const std::shared_ptr<const PartSnapshot>&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return PartSnapshot{};
  });
  const auto start = std::chrono::steady_clock::now();
  // The checks are EXPECT and not ASSERT, so that a failure still goes on to the last line, which
  // releases the reader. An early return would leave it looping.
  EXPECT_EQ(cache.get(Part::view, 1s), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The read has now run longer than a request's bound: the next request
  // does not wait for it again but is answered from what there is.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.get(Part::view, 1s), nullptr);
  // Half the wait of 1 s that the call allows: staying under it shows that the second request did
  // not wait out the same hanging read.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  // Must come before the cache goes out of scope, because the reader's loop has no other way to
  // end.
  release = true;
}

// Where each snapshot was freed: an answer that held a replaced snapshot
// last must not pay for freeing it (a large view takes long to free).
TEST(SnapshotCache, AReplacedSnapshotIsFreedOnTheCachesThreadNeverOnAnAnswers) {
  // Notes the thread on which it is destroyed. Tied to a snapshot's texts, it shows where the
  // snapshot was let go.
  struct FreedOn {
    std::mutex& mutex;
    std::vector<std::thread::id>& threads;
    ~FreedOn() {
      const std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
  };
  std::mutex mutex;
  std::vector<std::thread::id> freed_on;
  std::atomic<std::thread::id> cache_thread{};
  SnapshotCache cache(5ms, [&](Part, const std::shared_ptr<const PartSnapshot>&) {
    // The reader runs on the cache's own thread, so this is the id that the recorded ones are
    // compared with at the end.
    cache_thread = std::this_thread::get_id();
    PartSnapshot s;
    s.read_at = std::chrono::steady_clock::now();
    auto probe = std::make_shared<FreedOn>(FreedOn{mutex, freed_on});
    // The probe goes with the snapshot's texts.
    s.texts =
        std::make_shared<ViewTexts>([probe] { return std::string(); }, [] { return std::string(); },
                                    [] { return std::string(); });
    return s;
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> answers;
  for (int i = 0; i < 4; ++i) {
    answers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - start < 300ms) {
        // Each answer holds its snapshot past the next read.
        const auto held = cache.get(Part::view, 100ms);
        // Longer than the 5 ms interval, so the cache has usually replaced the snapshot by now and
        // this answer may be the last one to hold it. That is the case in which an ordinary shared
        // pointer would free it right here.
        std::this_thread::sleep_for(7ms);
      }
    });
  }
  for (auto& t : answers) t.join();
  // Past the answers: whatever they held last is freed by the cache too.
  std::this_thread::sleep_for(50ms);
  const std::lock_guard lock(mutex);
  // Without a minimum the loop below would pass on an empty list.
  EXPECT_GE(freed_on.size(), 10U);
  for (const auto& thread : freed_on) EXPECT_EQ(thread, cache_thread.load());
}

// The /status text of a snapshot is rendered by the first answer that needs
// it, once however many ask at the same time, and never for a check.
TEST(HttpViewTexts, EachTextIsRenderedOnceOnFirstUse) {
  std::atomic<int> renders{0};
  // good() supplies its own texts; they are replaced here by ones that count how often the status
  // text is rendered.
  PartSnapshot snapshot = good(view_of("p", {node("p", true, S, PRIMARY)}));
  snapshot.texts = std::make_shared<ViewTexts>(
      [&renders] {
        ++renders;
        std::this_thread::sleep_for(20ms);  // long enough for the others to ask meanwhile
        return STATUS_BODY;
      },
      [] { return INCIDENTS_BODY; }, [] { return std::string("CLUSTER\n"); });
  // The fixture copies the snapshot, but the copies share one ViewTexts object. This handle
  // therefore sees what the answers have caused to be rendered.
  const auto texts = snapshot.texts;
  Fixture f(snapshot);
  // A check is judged from the view alone, so the status text must still be missing after it.
  EXPECT_EQ(f.get("/health").status, 200U);
  EXPECT_FALSE(texts->rendered(ViewText::status));
  std::vector<std::thread> answers;
  std::atomic<int> same{0};
  for (int i = 0; i < 6; ++i) {
    answers.emplace_back([&] {
      const Response r = f.get("/status");
      // The comma after the verdict shows that the age members follow it: they are added for each
      // answer, while the rendered text itself is shared.
      if (r.status == 200 && r.body.rfind("{\n    \"verdict\": \"OK\",\n", 0) == 0) ++same;
    });
  }
  for (auto& t : answers) t.join();
  EXPECT_EQ(same.load(), 6);
  EXPECT_TRUE(texts->rendered(ViewText::status));
  // The texts are independent of each other, so asking for the status does not pay for rendering
  // the incidents.
  EXPECT_FALSE(texts->rendered(ViewText::incidents));
  // The fixture's cache reads the same snapshot again: still the one render.
  EXPECT_EQ(renders.load(), 1);
}

// A quote and a backslash get a backslash in front. A newline or a byte that is not valid UTF-8
// becomes its hex code after two backslashes, so a value cannot break the line format. Valid UTF-8
// such as the two bytes of the accented e stays as it is, and so does markup, which means nothing
// in this format.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(prometheus_label_value("plain"), "plain");
  EXPECT_EQ(prometheus_label_value("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(prometheus_label_value("two\nlines"), "two\\\\x0alines");
  EXPECT_EQ(prometheus_label_value("<img src=x onerror=alert(1)>"), "<img src=x onerror=alert(1)>");
  EXPECT_EQ(prometheus_label_value("bad\xff"), "bad\\\\xff");
  EXPECT_EQ(prometheus_label_value("caf\xc3\xa9"), "caf\xc3\xa9");
}

// The samples of an exposition: "name{labels}" -> value.
std::map<std::string, std::string> samples_of(const std::string& exposition) {
  // Keeps the name with its labels as the key, so that two expositions can be compared series by
  // series. If a series came twice, the later value would win.
  std::map<std::string, std::string> samples;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last blank is the separator, because a label value may hold blanks of its own while the
    // figure after it does not. This relies on the lines carrying no timestamp.
    const auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

TEST(Metrics, ASwitchoverOrARenameChangesOnlyTheInfoSeries) {
  // Before: p the primary, s a secondary lagging 4096 bytes over a bound of
  // 1024. After: s is the primary and renamed, p a secondary.
  auto before = view_of("p", {node("p", true, S, PRIMARY), node("s", false, S, STREAMING, 4096)});
  before.lag_threshold_in_bytes = 1024;
  before.heartbeat_limit_in_sec = 60;
  // Set by hand, because view_of does not work the flag out from the lag (4096) and the bound
  // (1024).
  before.nodes[1].lag_over_threshold = true;
  auto after = view_of("p", {node("s", true, S, PRIMARY), node("p", false, S, STREAMING, 0)});
  // view_of always names "p", so the switchover has to be completed here.
  after.primary_node_id = "s";
  after.nodes[0].node_name = "renamed";
  const auto old_samples = samples_of(render_cluster_metrics(&before));
  const auto new_samples = samples_of(render_cluster_metrics(&after));
  std::set<std::string> old_series, new_series;
  for (const auto& [series, value] : old_samples) {
    // The info series is left out because its labels carry the name and the role, which are meant
    // to change. In every other series the labels must hold, since Prometheus treats a changed
    // label as a new series, and the history behind a graph or an alert would break off.
    if (series.rfind("ha_health_cluster_node_info{", 0) != 0) old_series.insert(series);
  }
  for (const auto& [series, value] : new_samples) {
    if (series.rfind("ha_health_cluster_node_info{", 0) != 0) new_series.insert(series);
  }
  EXPECT_EQ(old_series, new_series);
  // Shows that the comparison above was not made between two empty sets.
  EXPECT_TRUE(old_series.count("ha_health_cluster_node_severity{node_id=\"s\"}"));
  // What did change, on the info series alone.
  EXPECT_EQ(
      old_samples.at(
          "ha_health_cluster_node_info{node_id=\"s\",node_name=\"name-s\",role=\"secondary\"}"),
      "1");
  EXPECT_EQ(
      new_samples.at(
          "ha_health_cluster_node_info{node_id=\"s\",node_name=\"renamed\",role=\"primary\"}"),
      "1");
  // The old name and role must be gone, or one node would show up with two roles at once.
  EXPECT_EQ(
      new_samples.count(
          "ha_health_cluster_node_info{node_id=\"s\",node_name=\"name-s\",role=\"secondary\"}"),
      0u);
  // The figures the rules read.
  EXPECT_EQ(old_samples.at("ha_health_cluster_node_replication_lag_bytes{node_id=\"s\"}"), "4096");
  EXPECT_EQ(old_samples.at("ha_health_cluster_node_lag_over_threshold{node_id=\"s\"}"), "1");
  EXPECT_EQ(new_samples.at("ha_health_cluster_node_lag_over_threshold{node_id=\"p\"}"), "0");
  EXPECT_EQ(old_samples.at("ha_health_cluster_lag_threshold_bytes"), "1024");
  EXPECT_EQ(old_samples.at("ha_health_cluster_heartbeat_limit_seconds"), "60");

  // /metrics likewise: this node's figures by node_id, what changes on its
  // info series.
  NodeFigures figures;
  figures.build = {"1.0.0", "unknown"};
  figures.store_readable = true;
  figures.snapshot_stale = false;
  figures.self = before.nodes[0];
  figures.self_record = std::make_shared<const Document>(
      Document{{"disk", {{{"mount", "/"}, {"used_pct", 50}, {"total", 100}}}}});
  const auto primary = samples_of(render_node_metrics(figures, nullptr));
  // The same node "p" as before, now in the role of a secondary. The id has to stay the same, or
  // the series would differ for that reason alone.
  figures.self = after.nodes[1];
  figures.self->node_name = "renamed-too";
  const auto secondary = samples_of(render_node_metrics(figures, nullptr));
  std::set<std::string> primary_series, secondary_series;
  for (const auto& [series, value] : primary) {
    if (series.rfind("ha_health_node_info{", 0) != 0) primary_series.insert(series);
  }
  for (const auto& [series, value] : secondary) {
    if (series.rfind("ha_health_node_info{", 0) != 0) secondary_series.insert(series);
  }
  EXPECT_EQ(primary_series, secondary_series);
  EXPECT_EQ(primary.at("ha_health_build_info{version=\"1.0.0\",revision=\"unknown\"}"), "1");
  // The record gives the use in percent and the metric gives it as a ratio: 50 becomes 0.5.
  EXPECT_EQ(primary.at("ha_health_node_disk_usage_ratio{node_id=\"p\",mount=\"/\"}"), "0.5");
  EXPECT_EQ(secondary.at(
                "ha_health_node_info{node_id=\"p\",node_name=\"renamed-too\",role=\"secondary\"}"),
            "1");
}

TEST(Metrics, JobFiguresCountCyclesDurationsAndDeliveries) {
  // Two cycles are recorded, one good and one failed, and the text is rendered once at the end, so
  // the figures below are totals over both.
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
  // The buckets are cumulative: the 0.3 s cycle is counted from le="0.5" upward, the 3 s cycle
  // from le="5", and +Inf equals the count. An outcome that has not occurred is still written,
  // with 0. The failed cycle at 200 moves the last cycle's time but not the last success, which
  // stays at 100.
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

// A cycle counts under the outcome of its kind, the one judgement of the
// cycle that the exit status and the status line read too.
TEST(Metrics, EachCycleCountsUnderTheOutcomeOfItsKind) {
  // The step is optional, since an error need not belong to one.
  const auto error_in = [](std::optional<health::CycleStep> step, bool deadline) {
    health::CycleError error;
    error.step = step;
    error.deadline_exceeded = deadline;
    return error;
  };
  // An error of detection's own still counts as a success, but the deadline passing in the same
  // step is a failure. An unreachable primary database makes a cycle degraded, and an error on top
  // of that makes it a failure, so failure goes before degraded.
  const struct {
    const char* what;
    std::optional<health::CycleError> error;
    bool degraded;
    const char* outcome;
  } cases[] = {
      {"no error", std::nullopt, false, "success"},
      {"an error in the collection", error_in(health::CycleStep::collection, false), false,
       "failure"},
      {"an error of detection's own", error_in(health::CycleStep::detection, false), false,
       "success"},
      {"the deadline in detection", error_in(health::CycleStep::detection, true), false, "failure"},
      {"the primary's database unreachable", std::nullopt, true, "degraded"},
      {"degraded, then an error in self-node monitoring",
       error_in(health::CycleStep::self_node_monitoring, false), true, "failure"},
  };
  for (const auto& c : cases) {
    JobMetrics job;
    health::CycleResult result;
    result.started_at = 100;
    result.error = c.error;
    if (c.degraded) result.primary_database_unreachable = {{"refused"}, 40};
    job.record(result);
    Exposition out;
    job.render(out);
    for (const char* outcome : {"success", "degraded", "failure"}) {
      // All three outcomes are looked for each time, so a cycle that was counted under two of them
      // would be noticed.
      const std::string line = std::string("ha_health_monitor_cycles_total{outcome=\"") + outcome +
                               "\"} " + (outcome == std::string(c.outcome) ? "1" : "0") + "\n";
      EXPECT_NE(out.text().find(line), std::string::npos) << c.what << ": " << line;
    }
    const bool success = c.outcome == std::string("success");
    // NaN stands for "no success yet". A degraded cycle leaves it so, just as a failed one does.
    EXPECT_NE(out.text().find(success ? "ha_health_monitor_last_success_timestamp_seconds 100\n"
                                      : "ha_health_monitor_last_success_timestamp_seconds NaN\n"),
              std::string::npos)
        << c.what;
  }
}

// --- /history ------------------------------------------------------------------------------

// A history snapshot read `age` ago at epoch 1700000000: nodes a and b
// (named with markup), a sample a minute for the last `minutes` minutes.
PartSnapshot history_snapshot(int minutes, std::chrono::milliseconds age = 0ms) {
  PartSnapshot s;
  s.read_at = std::chrono::steady_clock::now() - age;
  s.read_at_epoch = 1700000000;
  auto history = std::make_shared<HistorySnapshot>();
  history->nodes = {{"a", "alpha"}, {"b", "<b>beta</b>"}};
  // Counts down so that the samples are added oldest first, the two nodes taking turns. The newest
  // lies one minute before the snapshot's time, not at it.
  for (int m = minutes; m >= 1; --m) {
    for (const char* id : {"a", "b"}) {
      utilities::ha::contracts::HealthSample sample;
      sample.node_id = id;
      sample.at = 1700000000 - m * 60;
      sample.age_seconds = 5;
      sample.colour = "green";
      sample.severity = 0;
      // Only "b" has a lag, so both a known and an unknown one are in the data.
      sample.lag_bytes =
          std::string(id) == "b" ? std::optional<std::int64_t>(1048576) : std::nullopt;
      history->samples.push_back(sample);
    }
  }
  s.history = std::move(history);
  return s;
}

// The period is counted back from the snapshot's fixed time, not from the clock, and its edge is
// included: 120s finds the samples at 120 s and at 60 s, so two per node. Only 90 minutes of
// samples exist, which is why a whole day gives 90.
TEST(HttpHistory, AnswersTheNodesSamplesSinceTheTimeAsked) {
  const struct {
    const char* what;
    Query query;
    unsigned status;
    std::vector<std::size_t> samples;  // per node listed, in order
  } cases[] = {
      {"every node, the default day", {}, 200, {90, 90}},
      {"one node", {{"node", "b"}}, 200, {90}},
      {"since 30 min", {{"since", "30min"}}, 200, {30, 30}},
      {"since 1h of one node", {{"node", "a"}, {"since", "1h"}}, 200, {60}},
      {"since in seconds", {{"since", "120s"}}, 200, {2, 2}},
      {"since a whole day", {{"since", "1d"}}, 200, {90, 90}},
      {"past the day the snapshot holds", {{"since", "2d"}}, 400, {}},
      {"no unit", {{"since", "90"}}, 400, {}},
      {"another unit", {{"since", "3w"}}, 400, {}},
      {"zero", {{"since", "0h"}}, 400, {}},
      {"an unknown node", {{"node", "zz"}}, 404, {}},
      {"a node by name, not id", {{"node", "alpha"}}, 404, {}},
  };
  for (const auto& c : cases) {
    Fixture f(history_snapshot(90));
    const Response r = f.get("/history", c.query);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << c.what;
    const Document doc = Document::parse(r.body);
    // Every refusal must still be JSON with a text under "error", so that a client can parse any
    // answer the same way.
    if (c.status != 200) {
      EXPECT_TRUE(doc.at("error").is_string()) << c.what;
      continue;
    }
    EXPECT_EQ(doc.at("schema"), 1) << c.what;
    EXPECT_EQ(doc.at("generated_at"), 1700000000) << c.what;
    EXPECT_EQ(doc.at("generated_at_iso"), "2023-11-14T22:13:20Z") << c.what;
    ASSERT_EQ(doc.at("nodes").size(), c.samples.size()) << c.what;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      const Document& samples = doc.at("nodes").at(i).at("samples");
      ASSERT_EQ(samples.size(), c.samples[i]) << c.what << " node " << i;
      // Oldest first, each at its ISO time.
      for (std::size_t k = 1; k < samples.size(); ++k)
        EXPECT_LT(samples[k - 1].at("at"), samples[k].at("at")) << c.what;
      // One minute before the snapshot's own 22:13:20, whatever period was asked for, since the
      // newest sample belongs to each of them.
      EXPECT_EQ(samples.back().at("at_iso"), "2023-11-14T22:12:20Z") << c.what;
    }
    const auto age = std::find_if(r.headers.begin(), r.headers.end(),
                                  [](const auto& h) { return h.first == "Age"; });
    ASSERT_NE(age, r.headers.end()) << c.what;
  }
}

TEST(HttpHistory, TheSampleMembersAndTheNamesAreData) {
  Fixture f(history_snapshot(1));
  const Document doc = Document::parse(f.get("/history", {{"node", "b"}}).body);
  const Document& node = doc.at("nodes").at(0);
  // The name comes back unchanged, markup included. Escaping it here would spoil it for other
  // clients; the page puts names in as text instead.
  EXPECT_EQ(node.at("node_name"), "<b>beta</b>");
  const Document& sample = node.at("samples").at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  // The keys are compared as a list, so their order is fixed along with their names, and a new
  // member has to be added here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"at", "at_iso", "age_seconds", "colour", "severity",
                                      "lag_bytes", "lag_seconds", "disk_percent", "memory_percent",
                                      "swap_percent", "load_per_cpu", "failed_services"}));
  // The sample stores the severity as the number 0; the answer gives its name.
  EXPECT_EQ(sample.at("severity"), "ok");
  EXPECT_EQ(sample.at("lag_bytes"), 1048576);
  EXPECT_TRUE(sample.at("lag_seconds").is_null());
}

TEST(HttpHistory, AStaleOrMissingSnapshotIsNoAnswerAndATokenIsAsked) {
  // The two ways of having no usable history give different texts: one too old says that there is
  // no fresh history, while a failed read passes on the store's own error.
  Fixture stale(history_snapshot(5, 11s));
  const Response r = stale.get("/history");
  EXPECT_EQ(r.status, 503u);
  EXPECT_NE(r.body.find("no fresh history"), std::string::npos) << r.body;
  PartSnapshot failed_read;
  failed_read.error = "the cluster store cannot be read: connection refused";
  Fixture none(failed_read);
  const Response n = none.get("/history");
  EXPECT_EQ(n.status, 503u);
  EXPECT_NE(n.body.find("connection refused"), std::string::npos) << n.body;
  // A snapshot that would be answered with 200, so the 401 can only come from the missing token.
  Fixture guarded(history_snapshot(5), "s3cret");
  EXPECT_EQ(guarded.get("/history").status, 401u);
  EXPECT_EQ(guarded.get("/history", {}, "GET", "Bearer s3cret").status, 200u);
}

}  // namespace
}  // namespace tools::ha_health::http
