/*
 * Checks the cluster health report by giving records to print_cluster_health and
 * write_cluster_health over fake components and comparing the exact bytes with golden texts,
 * literal strings or a second rendering of the same records. A helper builds one complete record,
 * each test damages or trims its own copy, and the fakes' call log tells which components were
 * asked, how often and in what order. The clock, the time zone and the primary node are fixed by
 * the fixture, since the printed text holds times. The log, the stored records and the armed
 * failures last for a whole test, so the loops clear or re-arm them between cases. A separate
 * logger and a child process serve the case in which printing ends the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/reporting.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::ScopedTimeZone;
using testing::SiblingsTest;

// The root is the HA_TEST_DATA_DIR macro, which the build has to define. The name two_nodes, for
// example, becomes report/two_nodes.txt under it.
std::string golden_path(const std::string& name) {
  return std::string(HA_TEST_DATA_DIR) + "/report/" + name + ".txt";
}

// The golden text of `name`. HA_UPDATE_GOLDEN=1 rewrites it from `actual`
// instead; a rewritten golden is read and checked by hand before it is kept.
std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = golden_path(name);
  // The null test has to come first, because building a std::string from a null pointer is
  // undefined. Only the exact text 1 rewrites; any other value leaves the golden alone.
  if (const char* update = std::getenv("HA_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    // A new golden may have no directory yet. create_directories accepts one that already exists,
    // so a repeated rewrite passes here too.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_file(path, actual);
  }
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void. When rewriting, the caller compares the output with the text just written from it, so
  // such a run proves nothing about the content.
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "no golden text at " << path;
  return testing::read_file(path);
}

// What the report writes on standard output while `run` runs.
std::string printed(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  // Googletest allows one capture of standard output at a time, so a capture left open by an
  // exception would break the next one. The handler ends it, drops the text and passes the
  // exception on; a test that needs the partial text must capture by itself.
  try {
    run();
  } catch (...) {
    std::cout.flush();
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  // The capture works on the file descriptor, below the buffer of std::cout. Bytes still in that
  // buffer would otherwise miss the captured text and turn up later.
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}

// A record as the cluster health query completes it.
Document report_record(const std::string& id, const std::string& name) {
  // The values agree with each other: timestamp 1765999999 is 19:33:19 UTC on Dec-17-2025, as the
  // collect time says, and 273906 seconds are 3 days (259200) plus 4:05:06 (14706). The name, mode
  // and collect time are already filled in, so the record can be given to the report directly. The
  // certificate is expired and both service lists hold two entries, which makes this the fullest
  // form; cases take things away from it.
  return {
      {"node_id", id},
      {"timestamp", 1765999999},
      {"status", consts::NODE_HEALTH_YELLOW},
      {"services", {{"not_running", {"elasticsearch", "nginx"}}}},
      {"connectivity",
       {{"connected", {"postgres"}}, {"not_connected", {"elasticsearch", "rabbitmq"}}}},
      {"cpu", {{"usage_percent", 12.5}, {"count", 4}}},
      {"memory",
       {{"ram", {{"total", "15.6 GB"}, {"used", "4.2 GB"}}},
        {"swap", {{"total", "2.0 GB"}, {"used", "0 B"}}}}},
      {"disk", Document::array({{{"mount", "/"}, {"used_percent", 40}}})},
      {"misc_stat",
       {{"uptime", {{"seconds", 273906}, {"human_readable", "3 days, 4:05:06"}}},
        {consts::NODE_HEALTH_MISC_SME_CERT_STATUS,
         {{consts::EXPIRY_STATUS, consts::EXPIRY_STATUS_EXPIRED},
          {consts::EXPIRY_DATE, "Dec-01-2025"}}}}},
      {"workflow", {{"mq", {{"total_size", 7}}}}},
      {"node_name", name},
      {"mode", "maintenance"},
      {"health_details_collect_time", "Dec-17-2025 19:33:19 UTC"},
  };
}

// Returns a reference into the record, so a case can change one field, erase one, or replace the
// whole certificate status by assigning to the result.
Document& cert_of(Document& record) {
  return record["misc_stat"][consts::NODE_HEALTH_MISC_SME_CERT_STATUS];
}

class ReportTest : public SiblingsTest {
 protected:
  ReportTest() {
    // The fraction is there on purpose: the expected texts show 19:33:20, so the time is cut to
    // the second, where rounding would give 19:33:21.
    fakes.clock.now = 1766000000.75;  // Current Time: Dec-17-2025 19:33:20 UTC
    // With the primary fixed here, a test chooses between primary and secondary by setting only
    // the id of the node it runs on.
    fakes.node.primary_node_id = "node-1";
  }
  // Holds the zone for the life of the fixture, so that the times in the expected texts do not
  // depend on the machine that runs the tests.
  ScopedTimeZone tz_{"UTC"};
};

// Each case varies several independent parts of one record at once, so six goldens cover five
// forms of mode (set, absent, empty, null, false) together with the certificate, uptime and list
// variants. The golden's name lists the variants it holds.
TEST_F(ReportTest, TextReportMatchesTheGoldenTexts) {
  struct Case {
    const char* golden;
    std::function<void(Document&)> change;  // applied to the record of node-1
  };
  const std::vector<Case> cases = {
      {"mode_set_cert_expired_lists_full", [](Document&) {}},
      {"mode_absent_cert_expiring_lists_empty",
       [](Document& r) {
         r.erase("mode");
         cert_of(r)[consts::EXPIRY_STATUS] = consts::EXPIRY_STATUS_EXPIRING_SOON;
         r["services"]["not_running"] = Document::array();
         r["connectivity"]["not_connected"] = Document::array();
         r["workflow"]["mq"]["total_size"] = 0;
       }},
      {"mode_empty_uptime_null_cert_neither",
       [](Document& r) {
         r["mode"] = "";
         r["misc_stat"]["uptime"] = nullptr;
         // A status that is neither expired nor expiring soon, which is a different case from a
         // certificate entry that is null, empty or absent.
         cert_of(r)[consts::EXPIRY_STATUS] = "valid";
         r["connectivity"]["not_connected"] = Document::array();
       }},
      {"mode_null_uptime_plain_cert_absent",
       [](Document& r) {
         r["mode"] = nullptr;
         // Leaves the uptime map with its seconds alone, as opposed to the null uptime of the case
         // before.
         r["misc_stat"]["uptime"].erase("human_readable");
         r["misc_stat"].erase(consts::NODE_HEALTH_MISC_SME_CERT_STATUS);
         r["services"]["not_running"] = Document::array();
       }},
      {"mode_false_cert_null",
       [](Document& r) {
         r["mode"] = false;
         cert_of(r) = nullptr;
         r["status"] = consts::NODE_HEALTH_RED;
       }},
      {"cert_empty_map", [](Document& r) { cert_of(r) = Document::object(); }},
  };
  for (const auto& c : cases) {
    // The count of five below is per case; without clearing, the second case would see ten.
    fakes.log.clear();
    Document record = report_record("node-1", "alpha");
    c.change(record);
    const std::string out =
        printed([&] { module.print_cluster_health(Document::array({record})); });
    EXPECT_EQ(out, golden(c.golden, out)) << c.golden;
    // Five dash blocks (the summary and four headings), all to standard output.
    EXPECT_EQ(fakes.log.count("common_utils.print_in_dash_string"), 5u) << c.golden;
    for (std::size_t i = 0; i < 5; ++i) {
      // The index i picks the call among those of this name, and at(1) is that call's second
      // argument.
      EXPECT_EQ(fakes.log.args_of("common_utils.print_in_dash_string", i).at(1), false) << c.golden;
    }
  }
}

TEST_F(ReportTest, BlocksFollowEachOtherInListOrder) {
  // The second record differs from the first in its lists and its certificate, so anything carried
  // over from the first block would show in the second.
  Document second = report_record("node-2", "beta");
  second["services"]["not_running"] = Document::array({"nginx"});
  second["connectivity"]["not_connected"] = Document::array();
  cert_of(second) = nullptr;
  const std::string out = printed([&] {
    module.print_cluster_health(Document::array({report_record("node-1", "alpha"), second}));
  });
  EXPECT_EQ(out, golden("two_nodes", out));
}

// The layout is spelled out here and not kept in a golden, so rewriting the goldens cannot change
// what this test demands. A label is padded to 30 characters before the colon: Node ID has 7
// characters and gets 23 spaces.
TEST_F(ReportTest, LabelColumnIsThirtyCharactersWide) {
  Document record = report_record("node-1", "alpha");
  // An empty mode is printed as operational, the fifth line from the end of the list below.
  record["mode"] = "";
  const std::string out = printed([&] { module.print_cluster_health(Document::array({record})); });
  const std::vector<std::string> lines = {
      "[dash]Node Name                     : alpha\n",
      "Node ID                       : node-1\n",
      "Stats Collected At            : Dec-17-2025 19:33:19 UTC\n",
      "Current Time                  : Dec-17-2025 19:33:20 UTC\n",
      "Uptime                        : 3 days, 4:05:06\n",
      "SME Certificate Expired On    : Dec-01-2025[/dash]\n",
      "Mode                          : operational\n",
      "Services Status               : yellow\n",
      "Failed Services               : elasticsearch,nginx\n",
      "Disconnected Services         : elasticsearch,rabbitmq\n",
      "Queued Workflow Count         : 7\n",
  };
  std::string expected;
  for (const auto& l : lines) expected += l;
  // The head is compared first, so a failure tells whether the lines or the datasets are wrong. If
  // the output is shorter than the head, this substr just yields the short text, while the next
  // one throws std::out_of_range and fails the test as well.
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // Then RAM, swap, disk, CPU, each a heading and its dataset.
  EXPECT_EQ(out.substr(expected.size()),
            std::string("[dash]") + message_constants::mconsts_155 + "[/dash]\n" +
                R"([dataset]{"total": "15.6 GB", "used": "4.2 GB"}[/dataset])" + "\n[dash]" +
                message_constants::mconsts_154 + "[/dash]\n" +
                R"([dataset]{"total": "2.0 GB", "used": "0 B"}[/dataset])" + "\n[dash]" +
                message_constants::mconsts_153 + "[/dash]\n" +
                R"([dataset][{"mount": "/", "used_percent": 40}][/dataset])" + "\n[dash]" +
                message_constants::mconsts_152 + "[/dash]\n" +
                R"([dataset]{"usage_percent": 12.5, "count": 4}[/dataset])" + "\n");
}

TEST_F(ReportTest, JsonOutputIsOnlyTheCompactDocument) {
  // The letter t ends the hex escape before it. A hex digit in its place would be read as part of
  // the escape and change the byte.
  Document record = report_record("node-1", "\xc3\xa9t\xc3\xa9");  // "été"
  // The arguments after the records are the show-all flag, the JSON flag and, where given, the
  // flag for pointing at the local database.
  const std::string out =
      printed([&] { module.print_cluster_health(Document::array({record}), false, true); });
  EXPECT_EQ(out, dumps(Document::array({record})) + "\n");
  EXPECT_THAT(out, ::testing::HasSubstr(R"("node_name": "\u00e9t\u00e9")"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Node Name")));
  EXPECT_EQ(fakes.log.count("common_utils.print_in_dash_string"), 0u);
  EXPECT_EQ(fakes.log.count("common_utils.print_dataset"), 0u);

  // An empty list given by the caller is used as it is.
  EXPECT_EQ(printed([this] { module.print_cluster_health(Document::array(), true, true); }),
            "[]\n");
  // In text form an empty list prints nothing at all, not even a heading. An empty list is not the
  // same as null: null makes the report fetch the records, and the zero counts below show that an
  // empty list does not, even with show-all set.
  EXPECT_EQ(printed([this] { module.print_cluster_health(Document::array(), true, false); }), "");
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 0u);
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 0u);
}

// The database is redirected exactly when point_local_db is set and this node is not the primary.
// Whether the caller gave the records makes no difference, which is why both forms appear for a
// secondary and for a primary.
TEST_F(ReportTest, LocalDatabaseRedirection) {
  struct Case {
    bool on_primary;
    bool point_local_db;
    bool given;  // cluster_health given by the caller
    bool redirected;
  };
  const std::vector<Case> cases = {
      {false, true, false, true}, {false, true, true, true},    {true, true, false, false},
      {true, true, true, false},  {false, false, false, false}, {true, false, true, false},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    fakes.set_self_node_id(c.on_primary ? "node-1" : "node-2");
    fakes.cluster.nodes =
        Document::array({cluster_node("node-1", "alpha"), cluster_node("node-2", "beta")});
    // Only the calls matter in this test, so the store stays empty and printed() serves just to
    // keep the output off the console.
    fakes.clusterhealth.records = Document::object();
    printed([&] {
      module.print_cluster_health(c.given ? Document::array() : Document(nullptr), false, true,
                                  c.point_local_db);
    });
    const std::string what = std::string(c.on_primary ? "primary" : "secondary") +
                             (c.point_local_db ? ", point" : ", no point") +
                             (c.given ? ", given" : "");
    EXPECT_EQ(fakes.log.count("conf.point_db_config_to_localhost"), c.redirected ? 1u : 0u) << what;
    // The primary check runs once when redirection is wanted, on the primary too, and is skipped
    // entirely when the flag is off.
    EXPECT_EQ(fakes.log.count("node.is_primary"), c.point_local_db ? 1u : 0u) << what;
    if (c.redirected) {
      // Before the records are read.
      const auto names = fakes.log.names();
      // Has to be fatal: the two lines below index the vector, and reading past its end is
      // undefined.
      ASSERT_GE(names.size(), 2u) << what;
      EXPECT_EQ(names[0], "node.is_primary") << what;
      EXPECT_EQ(names[1], "conf.point_db_config_to_localhost") << what;
    }
  }
}

TEST_F(ReportTest, ObtainsThisNodeOrEveryNodeThroughTheQuery) {
  fakes.set_self_node_id("node-2");
  fakes.cluster.nodes = Document::array({cluster_node("node-1", "alpha", {{"mode", "dr"}}),
                                         cluster_node("node-2", "beta", {{"mode", "dr"}})});
  // The registry says dr for both nodes while this node's own environment says upgrade, so the
  // output shows which source was used. The report of this node alone takes upgrade; the listing
  // of all nodes keeps dr for the same node-2.
  fakes.node.env_mode["node-2"] = "upgrade";
  // Time 0 is a valid time and must come out as Jan-01-1970 00:00:00 UTC, not be taken for a
  // missing one; 60 gives 00:01:00.
  fakes.clusterhealth.records = {{"node-1", {{"node_id", "node-1"}, {"timestamp", 0}}},
                                 {"node-2", {{"node_id", "node-2"}, {"timestamp", 60}}}};

  // This node only: the query of the one id of the cluster-health table.
  const std::string self_only =
      printed([this] { module.print_cluster_health(nullptr, false, true); });
  // Comparing whole strings also fixes the order of the keys, which differs by path: here mode
  // follows the collect time, in the listing it stands before it.
  EXPECT_EQ(self_only,
            R"([{"node_id": "node-2", "timestamp": 60, "node_name": "beta", )"
            R"("health_details_collect_time": "Jan-01-1970 00:01:00 UTC", "mode": "upgrade"}])"
            "\n");
  EXPECT_EQ(fakes.log.count("clusterhealth.SELF_NODE_ID"), 1u);
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 1u);
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_node_health"), Document::array({"node-2"}));
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_node"), Document::parse(R"(["node-2", true])"));
  // No named option reaches the query: nothing is collected.
  EXPECT_EQ(fakes.log.count("stat_utils.collect_stats"), 0u);

  // Every node: the all-nodes listing.
  fakes.log.clear();
  const std::string all = printed([this] { module.print_cluster_health(nullptr, true, true); });
  EXPECT_EQ(all, R"([{"node_id": "node-1", "timestamp": 0, "node_name": "alpha", "mode": "dr", )"
                 R"("health_details_collect_time": "Jan-01-1970 00:00:00 UTC"}, )"
                 R"({"node_id": "node-2", "timestamp": 60, "node_name": "beta", "mode": "dr", )"
                 R"("health_details_collect_time": "Jan-01-1970 00:01:00 UTC"}])"
                 "\n");
  // The listing takes its ids from the registry and does not ask for this node's id; it then
  // queries each of the two nodes once.
  EXPECT_EQ(fakes.log.count("clusterhealth.SELF_NODE_ID"), 0u);
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 2u);
}

TEST_F(ReportTest, RecordFaultsFailTheReportNamingTheEntry) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    const char* named;     // what the message must name
    bool summary_printed;  // the faulty block was started before the fault
  };
  // The swap and the queued workflow count are printed late in a block, yet their absence leaves
  // no trace of the block. So all such fields are read before the first byte of the block is
  // written, and only the last three cases, whose values are checked as their line is written,
  // leave a started block behind.
  const std::vector<Case> cases = {
      {"no node_name", [](Document& r) { r.erase("node_name"); }, "node_name", false},
      {"no health_details_collect_time",
       [](Document& r) { r.erase("health_details_collect_time"); }, "health_details_collect_time",
       false},
      {"no swap", [](Document& r) { r["memory"].erase("swap"); }, "swap", false},
      {"no uptime", [](Document& r) { r["misc_stat"].erase("uptime"); }, "uptime", false},
      {"no total_size", [](Document& r) { r["workflow"]["mq"].erase("total_size"); }, "total_size",
       false},
      {"node_id not a text", [](Document& r) { r["node_id"] = 7; }, "node_id", false},
      {"expired without a date", [](Document& r) { cert_of(r).erase(consts::EXPIRY_DATE); },
       consts::EXPIRY_DATE, false},
      {"human_readable not a text",
       [](Document& r) { r["misc_stat"]["uptime"]["human_readable"] = 5; }, "human_readable",
       false},
      // Only the reads come first; the status lines are written one by one.
      {"status not a text", [](Document& r) { r["status"] = nullptr; }, "status", true},
      {"not_running null", [](Document& r) { r["services"]["not_running"] = nullptr; },
       "not_running", true},
      {"not_connected holds a number",
       [](Document& r) {
         r["connectivity"]["not_connected"] = {"x", 1};
       },
       "not_connected", true},
  };
  for (const auto& c : cases) {
    // The faulty record goes second, so the output shows both that the block before it is kept
    // and, by the presence of node-2, whether its own block was begun.
    Document faulty = report_record("node-2", "beta");
    c.change(faulty);
    const Document records = Document::array({report_record("node-1", "alpha"), faulty});
    ::testing::internal::CaptureStdout();
    // The capture is run by hand because printed() drops its text when the call throws, and here
    // the partial text is what is checked.
    try {
      module.print_cluster_health(records);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const HaError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
          << c.name << ": " << e.what();
    }
    std::cout.flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The earlier node's block is complete; the faulty one started only when
    // the fault lies past the reads.
    EXPECT_THAT(out, ::testing::HasSubstr("Node ID                       : node-1\n")) << c.name;
    EXPECT_EQ(out.find("node-2") != std::string::npos, c.summary_printed) << c.name;
  }
  // A map in place of a list is refused with a TypeError, whatever it holds.
  EXPECT_THROW(module.print_cluster_health(Document::object()), TypeError);
}

TEST_F(ReportTest, OtherQueryErrorsPassToTheCaller) {
  fakes.cluster.nodes = Document::array({cluster_node("node-1", "alpha")});
  // Without a timestamp the collect time cannot be derived. The KeyError reaches the caller,
  // unlike a database error while reading, which ends the process.
  fakes.clusterhealth.records = {{"node-1", {{"node_id", "node-1"}}}};  // no timestamp
  try {
    module.print_cluster_health();
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "timestamp");
  }
  // The empty list below means no record is read, so the failure can only come from the primary
  // check. That check runs because the flag for the local database is on by default.
  fakes.log.fail_on("node.is_primary", [] { throw OperationalError("node state down"); });
  // Not a read of the records: it passes, even though it is a database error.
  EXPECT_THROW(module.print_cluster_health(Document::array()), OperationalError);
}

TEST_F(ReportTest, WriterRendersThePrintedBytesOnTheStreamItIsGiven) {
  Document second = report_record("node-2", "beta");
  // One certificate expired and one expiring soon, so the comparison covers both labels.
  cert_of(second)[consts::EXPIRY_STATUS] = consts::EXPIRY_STATUS_EXPIRING_SOON;
  const Document records = Document::array({report_record("node-1", "alpha"), second});
  for (const bool json : {false, true}) {
    // The text form holds the current time, so the two renderings can only be equal because the
    // fixture's clock stands still.
    const std::string on_stdout =
        printed([&] { module.print_cluster_health(records, false, json); });
    std::ostringstream rendered;
    // Not a byte of it reaches standard output.
    EXPECT_EQ(printed([&] { module.write_cluster_health(rendered, records, false, json); }), "")
        << json;
    EXPECT_EQ(rendered.str(), on_stdout) << json;
    // Without this, two empty outputs would pass as equal.
    EXPECT_FALSE(rendered.str().empty()) << json;
  }
}

// A large cluster's report, each record written and freed as it is read:
// the same bytes as the whole list written at once, the same
// questions to the components, and on a faulty record nothing written and
// the error of the first faulty record in order.
TEST_F(ReportTest, AReportOfManyNodesIsTheWholeListWrittenAtOnce) {
  Document nodes = Document::array();
  for (int i = 0; i < 300; ++i) {
    const std::string id = "node-" + std::to_string(i);
    nodes.push_back(cluster_node(id, "name " + std::to_string(i)));
    Document record = report_record(id, "");
    // The stored records lack the three fields that the query adds, so the name, mode and collect
    // time in the output must come from completing each record.
    record.erase("node_name");
    record.erase("mode");
    record.erase("health_details_collect_time");
    // Each record gets its own time, down to 1765999700 for node-299, so swapped or repeated
    // records would change the bytes.
    record["timestamp"] = 1765999999 - i;
    fakes.clusterhealth.records[id] = record;
  }
  fakes.cluster.nodes = nodes;
  const Document whole = module.get_cluster_health();
  for (const bool json : {true, false}) {
    fakes.log.clear();
    std::ostringstream out;
    // The return value is the number of records written.
    EXPECT_EQ(module.write_cluster_health(out, nullptr, true, json), 300u);
    std::ostringstream expected;
    // The list is given here, so no record is asked for again and the 300 queries counted below
    // belong to the call before.
    module.write_cluster_health(expected, whole, true, json);
    EXPECT_EQ(out.str(), expected.str()) << json;
    if (json) {
      EXPECT_EQ(out.str(), dumps(whole) + "\n");
    }
    // Every record asked for once, in the registry's order.
    ASSERT_EQ(fakes.log.count("clusterhealth.get_node_health"), 300u) << json;
    // Registry order is the numeric order of the loop above. Sorting the ids as text would put
    // node-10 ahead of node-2 and fail here.
    for (std::size_t i = 0; i < 300; ++i) {
      EXPECT_EQ(fakes.log.args_of("clusterhealth.get_node_health", i),
                Document::array({"node-" + std::to_string(i)}));
    }
    // Nothing is written before the last record is read: the store failing
    // at the 200th leaves the output empty.
    fakes.log.fail_on("clusterhealth.get_node_health", [calls = 0]() mutable {
      // The hook runs on each query and counts in its own copy of calls: 199 queries go through
      // and the 200th throws.
      if (++calls == 200) throw OperationalError("connection lost");
    });
    std::ostringstream cut;
    EXPECT_THROW(module.write_cluster_health(cut, nullptr, true, json), ClusterHealthUnreadable);
    EXPECT_EQ(cut.str(), "") << json;
    // Puts a hook that does nothing in place of the failing one, so that the next pass and the
    // sections after the loop read the store undisturbed.
    fakes.log.fail_on(
        "clusterhealth.get_node_health", [] {}, 0);
  }

  // A block that cannot be written ends the report after what it wrote of
  // itself, with the error the writer of the whole list raises.
  const Document status = fakes.clusterhealth.records["node-150"]["status"];
  // A null status is found only when its line is written, after the summary. The output therefore
  // ends inside the block of node-150, with nothing of node-151.
  fakes.clusterhealth.records["node-150"]["status"] = nullptr;
  const Document faulty = module.get_cluster_health();
  std::ostringstream from_store;
  std::ostringstream from_list;
  // The two start values differ, so the comparison also fails when neither call throws.
  std::string store_error = "none";
  std::string list_error;
  try {
    module.write_cluster_health(from_store, nullptr, true, false);
  } catch (const HaError& e) {
    store_error = e.what();
  }
  try {
    module.write_cluster_health(from_list, faulty, true, false);
  } catch (const HaError& e) {
    list_error = e.what();
  }
  EXPECT_EQ(store_error, list_error);
  EXPECT_EQ(from_store.str(), from_list.str());
  EXPECT_NE(from_store.str().find("Node ID                       : node-150\n"), std::string::npos);
  EXPECT_EQ(from_store.str().find("Node ID                       : node-151\n"), std::string::npos);
  fakes.clusterhealth.records["node-150"]["status"] = status;

  // Texts that are not UTF-8 in records 100 and 250, and a record without a
  // time at 280: the time is found while reading, the texts once all is read.
  fakes.clusterhealth.records["node-100"]["status"] = "\xff";
  // The bad byte is at offset 0 in record 100 but at offset 2 here. The words byte 0 in the
  // message therefore prove that the earlier record is the one reported.
  fakes.clusterhealth.records["node-250"]["status"] = "ok\xff";
  std::string whole_error;
  try {
    (void)dumps(module.get_cluster_health());
  } catch (const ValueError& e) {
    whole_error = e.what();
  }
  EXPECT_NE(whole_error.find("byte 0"), std::string::npos) << whole_error;
  std::ostringstream out;
  try {
    module.write_cluster_health(out, nullptr, true, true);
    ADD_FAILURE() << "texts that are not UTF-8 were written";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), whole_error);
  }
  EXPECT_EQ(out.str(), "");
  // Record 280 comes after both bad texts, which are still in place, yet the missing time is what
  // is raised. This fixes the precedence of the two kinds of error.
  fakes.clusterhealth.records["node-280"].erase("timestamp");
  try {
    module.write_cluster_health(out, nullptr, true, true);
    ADD_FAILURE() << "a record without its time was written";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "timestamp");
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(ReportTest, WriterRaisesWhenTheRecordsCannotBeRead) {
  fakes.set_self_node_id("node-2");
  fakes.cluster.nodes =
      Document::array({cluster_node("node-1", "alpha"), cluster_node("node-2", "beta")});
  struct Case {
    const char* failing;
    std::function<void()> thrower;
    bool show_all;
    const char* cause;
  };
  // show_all is chosen so that the failing call is reached: only the listing asks for all cluster
  // nodes, and only the report of this node asks for its own id.
  const std::vector<Case> cases = {
      {"clusterhealth.get_node_health", [] { throw OperationalError("connection refused"); }, false,
       "connection refused"},
      {"cluster.get_cluster_nodes", [] { throw ProgrammingError("no such table"); }, true,
       "no such table"},
      {"clusterhealth.SELF_NODE_ID", [] { throw DataError("bad row"); }, false, "bad row"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      // Armed anew on each pass, so that the text form and the JSON form both meet the failure.
      fakes.log.fail_on(c.failing, c.thrower, 1);
      std::ostringstream out;
      try {
        module.write_cluster_health(out, nullptr, c.show_all, json);
        ADD_FAILURE() << c.failing << ": no error";
      } catch (const ClusterHealthUnreadable& e) {
        EXPECT_EQ(std::string(e.what()), std::string("cannot read the cluster health: ") + c.cause)
            << c.failing;
        // The error raised is still a DBAPIError, so a caller that handles database errors in
        // general catches it too.
        EXPECT_NE(dynamic_cast<const DBAPIError*>(&e), nullptr);
      }
      EXPECT_EQ(out.str(), "") << c.failing;
      EXPECT_TRUE(fakes.log_entries().empty()) << c.failing << ": the writer logs nothing";
    }
  }
  // A database error of the node state is not a read of the records: it
  // passes as it is.
  fakes.log.fail_on(
      "node.is_primary", [] { throw OperationalError("node state down"); }, 1);
  std::ostringstream out;
  try {
    // Called with the defaults, so the primary check comes before any record is read.
    module.write_cluster_health(out);
    ADD_FAILURE() << "no error";
  } catch (const ClusterHealthUnreadable&) {
    ADD_FAILURE() << "the node state's error is not the records' error";
  } catch (const OperationalError& e) {
    EXPECT_EQ(std::string(e.what()), "node state down");
  }
}

// A logger that writes its info entries on standard error, where a death
// test can see them after the process has ended.
class StderrLogger : public contracts::HaLogger {
 public:
  // Each level has its own prefix, so an entry written at another level cannot match the info
  // pattern of the death test.
  void error(const std::string& text) override {
    std::fprintf(stderr, "error: %s\n", text.c_str());
  }
  void warning(const std::string& text) override {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
  void info(const std::string& text) override { std::fprintf(stderr, "info: %s\n", text.c_str()); }
  void debug(const std::string& text, const ErrorInfo*) override {
    std::fprintf(stderr, "debug: %s\n", text.c_str());
  }
};

class StderrLogging : public contracts::Logging {
 public:
  // Hands out the same logger whatever name is asked for, so no entry can escape to another one.
  contracts::HaLogger& get_ha_logger(const std::string&) override { return logger_; }

 private:
  StderrLogger logger_;
};

using ReportDeathTest = ReportTest;

// Googletest runs suites whose name ends in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(ReportDeathTest, DatabaseErrorEndsTheProcessWithStatusOne) {
  StderrLogging logging;
  contracts::Siblings bundle = fakes.bundle();
  bundle.qvlog = &logging;
  // The module is built over the changed bundle, which points at logging. The logger is declared
  // first and so is destroyed after the module.
  Module own(bundle);
  fakes.set_self_node_id("node-2");
  fakes.cluster.nodes =
      Document::array({cluster_node("node-1", "alpha"), cluster_node("node-2", "beta")});

  struct Case {
    const char* failing;
    std::function<void()> thrower;
    bool show_all;
  };
  // The first error text carries a made-up password. The pattern below is anchored at both ends
  // and allows one entry, so an echo of that text on standard error would break the match.
  const std::vector<Case> cases = {
      {"clusterhealth.get_node_health",
       [] { throw OperationalError("connection refused, password=secret"); }, false},
      {"clusterhealth.get_node_health", [] { throw DBAPIError("failed"); }, true},
      {"cluster.get_cluster_nodes", [] { throw ProgrammingError("no such table"); }, true},
      {"cluster.get_cluster_node", [] { throw IntegrityError("constraint"); }, false},
      {"clusterhealth.SELF_NODE_ID", [] { throw DataError("bad row"); }, false},
  };
  // The log entry is the catalogue text alone: the error, which may carry
  // connection details, is not shown.
  const std::string expected_log =
      std::string("^info: ") + message_constants::MSG_UNABLE_TO_CONNECT_DB + "\n$";
  for (const auto& c : cases) {
    // Armed in the parent; the call that fails happens in the child process. The parent's copy is
    // never used up there and has to be disarmed at the end of the pass, or it would still be
    // armed for the next case.
    fakes.log.fail_on(c.failing, c.thrower, 1);
    // The process id keeps test runs that go on at the same time from sharing a file.
    const std::string out_path = (std::filesystem::temp_directory_path() /
                                  ("report_death_stdout_" + std::to_string(::getpid())))
                                     .string();
    // Removes what an earlier run may have left, so the check below cannot read old text.
    std::remove(out_path.c_str());
    // The statement runs in a child process and must end it; returning normally fails the test. A
    // failed freopen calls abort, which ends the child by a signal and cannot be mistaken for the
    // expected exit with status 1.
    EXPECT_EXIT(
        {
          // Standard output goes to a file that the test reads afterwards.
          if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::abort();
          own.print_cluster_health(nullptr, c.show_all, false);
        },
        ::testing::ExitedWithCode(1), expected_log)
        << c.failing;
    EXPECT_EQ(testing::read_file(out_path), "") << c.failing;
    std::remove(out_path.c_str());
    fakes.log.fail_on(
        c.failing, [] {}, 0);
  }
}

}  // namespace
}  // namespace utilities::ha::health
