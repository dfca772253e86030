// The status of the cluster as the module renders it: the view joined to the
// open incidents of this node's ledger, of the nodes the view shows.
#include "utilities/ha/health/cluster_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/health/cluster_view_render.h"

namespace utilities::ha::health {
namespace {

constexpr std::int64_t kNow = 1798070400;  // Dec-24-2026 00:00:00 UTC

class ClusterStatusTest : public testing::SiblingsTest {
 protected:
  ClusterStatusTest() {
    fakes.config.state_folder = dir_.path();
    view_.generated_at = kNow;
    view_.summary = "beta: missed heartbeat (1202 s)";
    view_.verdict = Severity::critical;
    NodeView beta;
    beta.node_id = "node-2";
    beta.node_name = "beta";
    view_.nodes.push_back(beta);
    // Open: beta's missed heartbeat and gamma's (a node the view does not
    // show); closed: beta's fire drill.
    IncidentLedger ledger;
    ledger.observe("node-2", "beta", "missed_heartbeat", "", kNow - 600);
    ledger.observe("node-3", "gamma", "missed_heartbeat", "", kNow - 600);
    ledger.observe("node-2", "beta", "firedrill", "1 MB", kNow - 1200);
    ledger.close_unobserved(kNow - 600);
    ledger.observe("node-2", "beta", "missed_heartbeat", "", kNow - 60);
    ledger.observe("node-3", "gamma", "missed_heartbeat", "", kNow - 60);
    ledger.close_unobserved(kNow - 60);
    ledger.save(fakes.common_utils, incident_ledger_file(dir_.path()));
  }

  testing::TempDir dir_{"ha-cluster-status-"};
  ClusterView view_;
};

TEST_F(ClusterStatusTest, TheOpenIncidentsOfTheShownNodesJoinTheView) {
  testing::ScopedTimeZone utc("UTC");
  std::string problem;
  const Document open = module.open_incidents(view_, &problem);
  EXPECT_EQ(problem, "");
  ASSERT_EQ(open.size(), 1u) << open.dump();
  EXPECT_EQ(open[0].at("node_id"), "node-2");
  EXPECT_EQ(open[0].at("kind"), "missed_heartbeat");
  EXPECT_EQ(open[0].at("duration_seconds"), 600) << "at the view's time";

  // The document: the view's, with those incidents.
  EXPECT_EQ(module.status_document(view_), cluster_view_document(view_, open));
  // The table lists them with their local dates.
  const std::string table = module.status_table(view_, {false});
  EXPECT_NE(table.find("\nOpen incidents:\n  beta: missed heartbeat since 2026-12-23 23:50:00 "
                       "+00:00 (10 min)\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("gamma"), std::string::npos) << table;
  EXPECT_EQ(table.find("fire drill"), std::string::npos) << table;
}

TEST_F(ClusterStatusTest, RecentIncidentsAreTheOpenOnesAndThoseClosedWithinAWeek) {
  // The fire drill, seen last at kNow - 1200, closed at kNow - 60: listed
  // until exactly a week after.
  const struct {
    std::int64_t at;
    std::vector<std::string> kinds;
  } cases[] = {
      {kNow, {"missed_heartbeat", "firedrill"}},
      {kNow - 60 + KEEP_CLOSED_SECONDS, {"missed_heartbeat", "firedrill"}},
      {kNow - 60 + KEEP_CLOSED_SECONDS + 1, {"missed_heartbeat"}},
  };
  for (const auto& c : cases) {
    ClusterView view = view_;
    view.generated_at = c.at;
    std::string problem;
    const Document doc = module.recent_incidents(view, &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(doc.at("schema"), 1);
    std::vector<std::string> kinds;
    for (const auto& incident : doc.at("incidents")) {
      EXPECT_EQ(incident.at("node_id"), "node-2") << "gamma is not in the view";
      kinds.push_back(incident.at("kind").get<std::string>());
    }
    EXPECT_EQ(kinds, c.kinds) << c.at;
  }
  // The closed one as its document says it: closed, with its duration.
  const Document doc = module.recent_incidents(view_);
  EXPECT_EQ(doc.at("incidents")[1].at("closed_at"), kNow - 60);
  EXPECT_EQ(doc.at("incidents")[1].at("duration_seconds"), 1140);
}

TEST_F(ClusterStatusTest, ALedgerThatCannotBeReadListsNoIncidentAndSaysWhy) {
  const struct {
    const char* what;
    bool folder;  // a folder where the ledger should be, else a damaged file
  } cases[] = {{"a damaged file", false}, {"a folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ledger = incident_ledger_file(dir_.path());
    std::filesystem::remove_all(ledger);
    if (c.folder) {
      std::filesystem::create_directory(ledger);
    } else {
      testing::write_file(ledger, "{ not json");
    }
    std::string problem;
    EXPECT_EQ(module.status_document(view_, &problem)["incidents"], Document::array());
    EXPECT_NE(problem.find(ledger), std::string::npos) << problem;
    problem.clear();
    EXPECT_EQ(module.recent_incidents(view_, &problem)["incidents"], Document::array());
    EXPECT_NE(problem.find(ledger), std::string::npos) << problem;
    problem.clear();
    EXPECT_EQ(module.status_table(view_, {false}, &problem).find("Open incidents"),
              std::string::npos);
    EXPECT_NE(problem, "");
  }
  // No ledger at all is no problem: nothing was kept yet.
  std::filesystem::remove_all(incident_ledger_file(dir_.path()));
  std::string problem;
  EXPECT_EQ(module.open_incidents(view_, &problem), Document::array());
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace utilities::ha::health
