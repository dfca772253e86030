/*
 * Checks how a node decides that a peer has failed, and what it then logs and mails. Records are
 * built with a timestamp relative to a fixed clock, handed over directly or through the fake
 * cluster health table, and the outcome is read back from two places: the log entries, and the
 * recorded calls of the fakes, where a mail shows up as an execute_cmd call. Role decides the
 * path: a primary looks at the secondaries' records, a secondary at the primary's single record.
 * The tests therefore set the role first, then call, then compare counts, arguments and message
 * text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {
namespace {

using testing::sent_request;

namespace mc = message_constants;
using testing::SiblingsTest;

constexpr std::int64_t kNow = 1766000000;

// Builds a health record whose last heartbeat lies `age` seconds before kNow, so age 60 gives
// timestamp 1765999940. It carries no replication_stat section; a test that needs one has to add
// it.
Document record(const std::string& id, const Document& status, const Document& not_running,
                const Document& not_connected, std::int64_t age) {
  Document r = {{"node_id", id},
                {"timestamp", kNow - age},
                {"services", {{"not_running", not_running}}},
                {"connectivity", {{"not_connected", not_connected}}}};
  // A null status leaves the key out altogether, which is how a case expresses a record that has
  // no colour yet.
  if (!status.is_null()) r["status"] = status;
  return r;
}

class PrimaryDetectionTest : public SiblingsTest {
 protected:
  PrimaryDetectionTest() {
    // The clock is a double while timestamps are integers. kNow is far below 2^53, so the
    // conversion is exact and the boundary between 900 and 901 seconds is not blurred by rounding.
    fakes.clock.now = static_cast<double>(kNow);
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-1", "alpha");
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-2", "beta");
  }
  // This node is a secondary watching the primary node-1.
  void be_secondary() {
    fakes.set_self_node_id("node-2");
    fakes.node.primary_node_id = "node-1";
  }
};

// Walks the choice of subject and reason. A missed heartbeat gives mconsts_141 whatever colour is
// stored; otherwise a failure verdict gives mconsts_141 for red and mconsts_142 for yellow or no
// colour. Colour alone is not a failure: red with nothing down stays silent.
TEST_F(PrimaryDetectionTest, SubjectAndReasonFollowHeartbeatVerdictAndColour) {
  const Document none = Document::array();
  struct Case {
    const char* name;
    Document primary;
    std::optional<std::string> subject;  // nullopt: nothing logged or sent
    std::string reason;
  };
  // Ages 901 and 900 fix the heartbeat limit: 900 seconds still counts as alive, 901 does not. The
  // cases with age 60 are well inside it, so only their services, connectivity and colour can
  // matter.
  const std::vector<Case> cases = {
      {"heartbeat missed, stored colour green",
       record("node-1", consts::NODE_HEALTH_GREEN, none, none, 901), mc::mconsts_141,
       mc::mconsts_143},
      // The record's sections are not read once the heartbeat has failed.
      {"heartbeat missed, record without sections",
       {{"node_id", "node-1"}, {"timestamp", kNow - 5000}},
       mc::mconsts_141,
       mc::mconsts_143},
      {"red with a service down",
       record("node-1", consts::NODE_HEALTH_RED, {"postgresql", "nginx"}, none, 60),
       mc::mconsts_141, "postgresql,nginx service(s) not running."},
      {"only elasticsearch down, yellow",
       record("node-1", consts::NODE_HEALTH_YELLOW, {"elasticsearch"}, none, 60), mc::mconsts_142,
       "elasticsearch service(s) not running."},
      {"connectivity down, no status",
       record("node-1", nullptr, none, {"postgres", "rabbitmq"}, 60), mc::mconsts_142,
       "connectivity to postgres,rabbitmq down."},
      {"red without a failure verdict", record("node-1", consts::NODE_HEALTH_RED, none, none, 60),
       std::nullopt, ""},
      {"healthy", record("node-1", consts::NODE_HEALTH_GREEN, none, none, 900), std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    fakes.log_entries().clear();
    // The call log runs on across the cases, so the count before the call is also the zero-based
    // index of the mail this case may add. After three mails it is 3, and the fourth mail is
    // request 3.
    const std::size_t sent_before = fakes.log.count("common_utils.execute_cmd");
    module._detect_primary_node_failure(c.primary);
    if (!c.subject) {
      EXPECT_TRUE(fakes.log_entries().empty()) << c.name;
      EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), sent_before) << c.name;
      continue;
    }
    const std::string message = mc::fill_template(mc::mconsts_122, {"alpha", c.reason});
    // ASSERT rather than EXPECT, because the next lines index entry 0; with an empty list the test
    // must end here.
    ASSERT_EQ(fakes.log_entries().size(), 1u) << c.name;
    EXPECT_EQ(fakes.log_entries()[0].level, "warning") << c.name;
    EXPECT_EQ(fakes.log_entries()[0].text, message) << c.name;
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), sent_before + 1) << c.name;
    const Document params = sent_request(fakes.log, sent_before).at("params");
    EXPECT_EQ(params.at("subject"), *c.subject) << c.name;
    EXPECT_EQ(params.at("content").get<std::string>(), message + mc::mconsts_140) << c.name;
    EXPECT_EQ(params.at("content_type"), "text/plain") << c.name;
  }
}

// The name lookup comes before logging and mailing, so a primary that cannot be named raises and
// leaves neither a warning nor a mail. node-7 is absent from the name map, and a record without
// node_id fails with the same error type.
TEST_F(PrimaryDetectionTest, AnUnknownPrimaryNameStopsBeforeTheWarning) {
  const Document down =
      record("node-7", consts::NODE_HEALTH_RED, {"postgresql"}, Document::array(), 60);
  EXPECT_THROW(module._detect_primary_node_failure(down), KeyError);
  Document no_id = down;
  no_id.erase("node_id");
  EXPECT_THROW(module._detect_primary_node_failure(no_id), KeyError);
  // No record at all: the heartbeat test, asked first, cannot read a timestamp.
  EXPECT_THROW(module._detect_primary_node_failure(nullptr), ValueError);
  EXPECT_TRUE(fakes.log_entries().empty());
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u);
}

// Ages 1, 2 and 3 make the three records differ, so a result that holds the wrong node's record
// cannot compare equal.
TEST_F(PrimaryDetectionTest, OtherNodesHealthByRole) {
  fakes.clusterhealth.records = {
      {"node-1", record("node-1", "green", Document::array(), Document::array(), 1)},
      {"node-2", record("node-2", "green", Document::array(), Document::array(), 2)},
      {"node-3", record("node-3", "green", Document::array(), Document::array(), 3)}};
  // On the primary: the secondaries' records as the table gives them.
  EXPECT_EQ(module.get_other_nodes_health("node-1"),
            Document::array(
                {fakes.clusterhealth.records["node-2"], fakes.clusterhealth.records["node-3"]}));
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_secondary_nodes_health"),
            Document::array({"node-1"}));
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 0u);

  // The same question from a secondary returns the primary's record itself, not a list with one
  // element. The call log is cleared first so that the argument and count checks see just this
  // second call.
  fakes.log.clear();
  be_secondary();
  EXPECT_EQ(module.get_other_nodes_health("node-1"), fakes.clusterhealth.records["node-1"]);
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_node_health"), Document::array({"node-1"}));
  EXPECT_EQ(fakes.log.count("clusterhealth.get_secondary_nodes_health"), 0u);
}

TEST_F(PrimaryDetectionTest, DetectionRunsTheWatchOfThisNodesRole) {
  const Document none = Document::array();
  // The primary is down and so is the secondary node-2: which one is
  // reported shows which watch ran.
  fakes.clusterhealth.records = {{"node-1", record("node-1", "red", {"postgresql"}, none, 60)},
                                 {"node-2", record("node-2", "green", none, none, 5000)}};
  // The replication lookups raise KeyError when the primary's record lacks this section. An empty
  // list is valid and means no known lag and no fire drill, which leaves node-2's heartbeat, 5000
  // seconds old, as its only failure.
  fakes.clusterhealth.records["node-1"]["replication_stat"] = Document::array();

  // On the primary: the secondaries' watch, never the primary's.
  module.detect_node_failure("node-1");
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u);
  EXPECT_EQ(sent_request(fakes.log).at("params").at("content").get<std::string>(),
            std::string(mc::mconsts_123) + "Node: beta\nFailure reason:" + mc::mconsts_143 +
                "\n\n" + mc::mconsts_140);
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_secondary_nodes_health"),
            Document::array({"node-1"}));
  EXPECT_TRUE(fakes.log_entries().empty())
      << "the primary's watch logs a warning; it must not have run";

  // On a secondary: the primary's watch, never the secondaries'.
  fakes.log.clear();
  be_secondary();
  module.detect_node_failure("node-1");
  EXPECT_EQ(fakes.log.count("clusterhealth.get_secondary_nodes_health"), 0u);
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_node_health"), Document::array({"node-1"}));
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u);
  EXPECT_EQ(sent_request(fakes.log).at("params").at("content").get<std::string>(),
            mc::fill_template(mc::mconsts_122, {"alpha", "postgresql service(s) not running."}) +
                mc::mconsts_140);
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].level, "warning");
}

// An unreachable table must not be mistaken for a failed node: the error passes through both entry
// points unchanged and no mail goes out.
TEST_F(PrimaryDetectionTest, TableErrorsReachTheCaller) {
  be_secondary();
  fakes.log.fail_on("clusterhealth.get_node_health",
                    [] { throw OperationalError("table unreachable"); });
  EXPECT_THROW(module.detect_node_failure("node-1"), OperationalError);
  EXPECT_THROW(module.get_other_nodes_health("node-1"), OperationalError);
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u);
}

}  // namespace
}  // namespace utilities::ha::health
