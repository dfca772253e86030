/*
 * Checks the cluster health query against fake sibling components, and the conversion of epoch
 * seconds to local date texts. A test arranges the fakes' registry nodes and stored records, calls
 * the module, then compares the answer and often the log of calls the fakes received. The query
 * has three paths: a listing of the registry's nodes, a lookup of named nodes, and a fresh
 * collection on this node. They share a map from node ids to names that is filled from the
 * registry and outlives a call, so what an earlier call left there can matter.
 */
#include "utilities/ha/health/cluster_health_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::ScopedTimeZone;
using testing::SiblingsTest;

// Keys of a map, in order.
std::vector<std::string> keys_of(const Document& doc) {
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A stored record as the health table would give it, without a name, mode or readable time: those
// are what the query has to add. The time is a Document so that a case can store an integer or a
// fraction.
Document stored(const std::string& id, const Document& timestamp) {
  return {{"node_id", id},         {"timestamp", timestamp},
          {"status", "green"},     {"cpu", {{"load", 1}}},
          {"disk", {{"used", 2}}}, {"services", {{"not_running", Document::array()}}}};
}

// The three nodes differ on purpose: node-1 has a mode in its metadata, node-2 is given no
// metadata, and node-3 has metadata without a mode. Their times are zero, a whole number and a
// fraction, so one listing passes through each of these branches.
class ClusterHealthQueryTest : public SiblingsTest {
 protected:
  ClusterHealthQueryTest() {
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", {{"mode", "maintenance"}}),
                           cluster_node("node-2", "beta"),
                           cluster_node("node-3", "gamma", {{"site", "b"}})};
    fakes.clusterhealth.records = {{"node-1", stored("node-1", 0)},
                                   {"node-2", stored("node-2", 1797640692)},
                                   {"node-3", stored("node-3", 60.75)}};
  }
  // Set for the whole test body, because the expected time texts are written in UTC.
  ScopedTimeZone tz_{"UTC"};
};

TEST_F(ClusterHealthQueryTest, AllNodesListingCompletesEveryStoredRecordInRegistryOrder) {
  const Document result = module.get_cluster_health();
  const Document expected = Document::parse(R"([
    {"node_id": "node-1", "timestamp": 0, "status": "green", "cpu": {"load": 1}, "disk": {"used": 2},
     "services": {"not_running": []}, "node_name": "alpha", "mode": "maintenance",
     "health_details_collect_time": "Jan-01-1970 00:00:00 UTC"},
    {"node_id": "node-2", "timestamp": 1797640692, "status": "green", "cpu": {"load": 1}, "disk": {"used": 2},
     "services": {"not_running": []}, "node_name": "beta",
     "health_details_collect_time": "Dec-19-2026 00:38:12 UTC"},
    {"node_id": "node-3", "timestamp": 60.75, "status": "green", "cpu": {"load": 1}, "disk": {"used": 2},
     "services": {"not_running": []}, "node_name": "gamma", "mode": "operational",
     "health_details_collect_time": "Jan-01-1970 00:01:00 UTC"}
  ])");
  // Compared as texts, so the order of the keys and the way numbers are written count too, not
  // just the values.
  EXPECT_EQ(dumps(result), dumps(expected));
  EXPECT_EQ(
      fakes.log.names(),
      (std::vector<std::string>{"cluster.get_cluster_nodes", "clusterhealth.get_node_health",
                                "clusterhealth.get_node_health", "clusterhealth.get_node_health"}));
  // The query form of the registry call.
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes"), Document::parse("[null, null, true]"));
  // The listing fills the name map as a side effect, with one entry for each registered node.
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.size(), 3u);
}

// An empty, null or false mode counts as not set and becomes "operational", as does metadata that
// lacks the entry. Empty or absent metadata gives no mode key at all, so a reader of the listing
// must be ready for it to be missing.
TEST_F(ClusterHealthQueryTest, ModeComesFromTheRegistryMetadata) {
  struct Case {
    const char* name;
    Document metadata;  // null: no nodeMetadata entry
    Document mode;      // null: no mode entry expected
  };
  const std::vector<Case> cases = {
      {"mode set", {{"mode", "maintenance"}}, "maintenance"},
      {"other entries, no mode", {{"site", "b"}}, "operational"},
      {"empty mode", {{"mode", ""}}, "operational"},
      {"null mode", {{"mode", nullptr}}, "operational"},
      {"false mode", {{"mode", false}}, "operational"},
      {"empty metadata", Document::object(), nullptr},
      {"no metadata", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Document node = cluster_node("node-1", "alpha");
    if (!c.metadata.is_null()) node["nodeMetadata"] = c.metadata;
    fakes.cluster.nodes = Document::array({node});
    const Document result = module.get_cluster_health();
    ASSERT_EQ(result.size(), 1u) << c.name;
    if (c.mode.is_null()) {
      EXPECT_FALSE(result[0].contains("mode")) << c.name;
    } else {
      EXPECT_EQ(result[0].at("mode"), c.mode) << c.name;
    }
  }
}

// Section names are split at commas and taken as they stand. The result has them in the order
// asked for, followed by the display fields; "all" anywhere in the list, an empty text or null
// switches the filter off.
TEST_F(ClusterHealthQueryTest, SectionsFilterTheAllNodesListing) {
  struct Case {
    const char* name;
    Document sections;
    std::vector<std::string> keys;  // keys of node-1's listed record
    Document disk;                  // node-1's "disk" value, when listed
  };
  const std::vector<std::string> whole = {"node_id",   "timestamp", "status",
                                          "cpu",       "disk",      "services",
                                          "node_name", "mode",      "health_details_collect_time"};
  const std::vector<std::string> display = {"node_id", "node_name", "mode",
                                            "health_details_collect_time"};
  // The keys expected of a filtered record: the sections first, then the display fields, so
  // with({"cpu"}) gives cpu, node_id, node_name, mode and the collect time.
  auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), display.begin(), display.end());
    return first;
  };
  // In "cpu, disk" the blank stays part of the name, so the record gets a key " disk" holding null
  // and no plain "disk". A name given twice keeps its first place: "disk,cpu,disk" gives disk,
  // then cpu.
  const std::vector<Case> cases = {
      {"two sections", "cpu,disk", with({"cpu", "disk"}), {{"used", 2}}},
      {"missing section is null", "memory,disk", with({"memory", "disk"}), {{"used", 2}}},
      {"blank kept", "cpu, disk", with({"cpu", " disk"}), nullptr},
      {"named twice", "disk,cpu,disk", with({"disk", "cpu"}), {{"used", 2}}},
      {"all alone", "all", whole, {{"used", 2}}},
      {"all beside names", "cpu,all", whole, {{"used", 2}}},
      {"empty text", "", whole, {{"used", 2}}},
      {"null", nullptr, whole, {{"used", 2}}},
  };
  for (const auto& c : cases) {
    const Document result = module.get_cluster_health({}, {{"sections", c.sections}});
    ASSERT_EQ(result.size(), 3u) << c.name;
    EXPECT_EQ(keys_of(result[0]), c.keys) << c.name;
    // Read leniently because the row with the blank has no "disk" key to find.
    EXPECT_EQ(get_lenient(result[0], "disk"), c.disk) << c.name;
    if (c.keys != whole) {
      // The filtered record is new; the stored status and time are not copied.
      EXPECT_FALSE(result[0].contains("status")) << c.name;
      EXPECT_FALSE(result[0].contains("timestamp")) << c.name;
      EXPECT_EQ(result[0].at("health_details_collect_time"), "Jan-01-1970 00:00:00 UTC") << c.name;
    }
  }
  // A section the stored record lacks is present, with null.
  const Document filtered = module.get_cluster_health({}, {{"sections", "memory"}});
  EXPECT_TRUE(filtered[0].contains("memory"));
  EXPECT_TRUE(filtered[0].at("memory").is_null());
}

// Nodes asked for by id come back in the order of the request, and the sections option does not
// cut them down: node-3 keeps its disk and services although only cpu was named. The mode here
// comes from the node's environment, not from the registry metadata, which is why node-3 says
// "upgrade".
TEST_F(ClusterHealthQueryTest, NamedNodesComeWholeWithNameTimeAndMode) {
  fakes.node.env_mode["node-3"] = "upgrade";
  fakes.cluster.nodes.push_back(cluster_node("node-9", "ninth"));  // registered, nothing stored
  const Document result =
      module.get_cluster_health({"node-3", "node-9", "node-2"}, {{"sections", "cpu"}});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(dumps(result[0]),
            dumps(Document::parse(R"({"node_id": "node-3", "timestamp": 60.75, "status": "green",
              "cpu": {"load": 1}, "disk": {"used": 2}, "services": {"not_running": []},
              "node_name": "gamma", "health_details_collect_time": "Jan-01-1970 00:01:00 UTC",
              "mode": "upgrade"})")));
  EXPECT_EQ(result[1].at("node_name"), "beta");
  EXPECT_EQ(result[1].at("mode"), "operational");
  // The node without stored health is left out, yet its registry record is asked for.
  EXPECT_EQ(
      fakes.log.names(),
      (std::vector<std::string>{
          "cluster.get_cluster_nodes", "clusterhealth.get_node_health", "cluster.get_cluster_node",
          "node.get_env_mode", "clusterhealth.get_node_health", "cluster.get_cluster_node",
          "clusterhealth.get_node_health", "cluster.get_cluster_node", "node.get_env_mode"}));
  // Index 1 is the second registry lookup, the one for node-9. No environment mode is asked for
  // after it, as there is no record to put it in.
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_node", 1),
            Document::parse(R"(["node-9", true])"));
  EXPECT_EQ(fakes.log.args_of("node.get_env_mode").at(0).at("nodeId"), "node-3");
}

// The name and the mode fail differently for such a node. A missing registry record only makes the
// mode "operational", while a name missing from the map ends the whole query with a KeyError.
TEST_F(ClusterHealthQueryTest, NamedNodeUnknownToTheRegistry) {
  // Stored under an id the registry does not list: the mode falls back and
  // the name is whatever an earlier fill left in the map.
  fakes.clusterhealth.records["node-old"] = stored("node-old", 0);
  // Put in by hand to stand for an earlier fill; the query has to leave this entry in place.
  module.NODE_ID_TO_NODE_NAME_MAP.set("node-old", "retired");
  Document result = module.get_cluster_health({"node-old"});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].at("node_name"), "retired");
  EXPECT_EQ(result[0].at("mode"), "operational");
  EXPECT_EQ(fakes.log.count("node.get_env_mode"), 0u);

  // A node the process never saw: the query fails naming it.
  fakes.clusterhealth.records["node-new"] = stored("node-new", 0);
  try {
    module.get_cluster_health({"node-new"});
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "node-new");
  }
}

// With a true-like latest the answer is always about the node the process runs on: node-1 is asked
// for here, and node-2 comes back. Stored health is not read, but the registry still is, for the
// node's name.
TEST_F(ClusterHealthQueryTest, LatestCollectsThisNodeNow) {
  fakes.set_self_node_id("node-2");
  fakes.clock.now = 1766000123.9;
  fakes.stat_utils.result = {{"cpu", {{"load", 3}}}};
  const Document on_demand =
      module.get_cluster_health({"node-1"}, {{"latest", true}, {"sections", "cpu"}});
  EXPECT_EQ(dumps(on_demand), R"({"cpu": {"load": 3}, "node_name": "beta", "node_id": "node-2"})");
  // The section text reaches the collector as a list, and the options go along with is_ui_call
  // added. This form of the answer carries no timestamp or status.
  const Document args = fakes.log.args_of("stat_utils.collect_stats");
  EXPECT_EQ(args.at(0), Document::parse(R"(["cpu"])"));
  EXPECT_EQ(args.at(1),
            Document::parse(R"({"is_ui_call": true, "latest": true, "sections": "cpu"})"));
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 0u);
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 1u);

  // Without sections: the monitor collection, with its time and colour.
  fakes.log.clear();
  fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                             {"connectivity", {{"not_connected", Document::array()}}}};
  // The clock's 1766000123.9 is cut to the whole second 1766000123, and the empty not_running and
  // not_connected lists make the status green. The options reach the collector without is_ui_call
  // this time.
  const Document monitor = module.get_cluster_health({}, {{"latest", 1}});
  EXPECT_EQ(
      dumps(monitor),
      R"({"timestamp": 1766000123, "services": {"not_running": []}, )"
      R"("connectivity": {"not_connected": []}, "status": "green", "node_name": "beta", "node_id": "node-2"})");
  EXPECT_EQ(fakes.log.args_of("stat_utils.collect_stats").at(1),
            Document::parse(R"({"latest": 1})"));

  // A false-like latest lists the stored records.
  EXPECT_EQ(module.get_cluster_health({}, {{"latest", 0}}).size(), 3u);
}

// An empty answer to the query form leads to a second registry call without arguments, and that
// one fills the map. The listing itself still goes by the first answer, so it stays empty and no
// health is looked up.
TEST_F(ClusterHealthQueryTest, EmptyRegistryAnswerRefillsFromThePlainForm) {
  fakes.cluster.query_form_answers = {Document::array()};
  const Document result = module.get_cluster_health();
  EXPECT_EQ(result, Document::array());
  EXPECT_EQ(fakes.log.count("cluster.get_cluster_nodes"), 2u);
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes", 0),
            Document::parse("[null, null, true]"));
  EXPECT_EQ(fakes.log.args_of("cluster.get_cluster_nodes", 1), Document::array());
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.at("node-3"), "gamma");
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health"), 0u);
}

TEST_F(ClusterHealthQueryTest, FailuresPassToTheCaller) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeSiblings&)> arrange;
    std::vector<std::string> node_ids;
    Document options;
    // Called from inside a catch block, because a bare throw needs an exception that is being
    // handled. An error of another type passes through the inner catch and fails the test.
    std::function<void()> expect_error;  // rethrows and checks
  };
  auto key_error = [](const char* key) {
    return [key] {
      try {
        throw;
      } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), key);
      }
    };
  };
  // Checks only that the message has the given word, such as the node id or the offending value,
  // so the rest of the wording may change.
  auto type_error = [](const char* word) {
    return [word] {
      try {
        throw;
      } catch (const TypeError& e) {
        EXPECT_NE(std::string(e.what()).find(word), std::string::npos) << e.what();
      }
    };
  };
  // A node without a stored record is an error in the listing, though a query by id just leaves it
  // out. The sections option must be a text even for named nodes, where it filters nothing.
  const std::vector<Case> cases = {
      {"registry record without nodeName",
       [](auto& f) { f.cluster.nodes[1].erase("nodeName"); },
       {},
       Document::object(),
       key_error("nodeName")},
      {"registry node without stored record",
       [](auto& f) { f.clusterhealth.records.erase("node-2"); },
       {},
       Document::object(),
       type_error("node-2")},
      {"stored record without timestamp",
       [](auto& f) { f.clusterhealth.records["node-2"].erase("timestamp"); },
       {},
       Document::object(),
       key_error("timestamp")},
      {"filtered record without timestamp",
       [](auto& f) { f.clusterhealth.records["node-2"].erase("timestamp"); },
       {},
       {{"sections", "cpu"}},
       key_error("timestamp")},
      {"timestamp not a number",
       [](auto& f) { f.clusterhealth.records["node-2"]["timestamp"] = "1797640692"; },
       {},
       Document::object(),
       type_error("1797640692")},
      {"named record without node_id",
       [](auto& f) { f.clusterhealth.records["node-2"].erase("node_id"); },
       {"node-2"},
       Document::object(),
       key_error("node_id")},
      {"named record without timestamp",
       [](auto& f) { f.clusterhealth.records["node-2"].erase("timestamp"); },
       {"node-2"},
       Document::object(),
       key_error("timestamp")},
      {"sections not a text", [](auto&) {}, {"node-2"}, {{"sections", 5}}, type_error("sections")},
      {"latest without this node in the map",
       [](auto& f) { f.set_self_node_id("node-77"); },
       {},
       {{"latest", true}, {"sections", "cpu"}},
       key_error("node-77")},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case, so that an entry erased in one does not carry over to the next.
    // The nodes and records are copied from the fixture, whose own fakes stay as they were.
    testing::FakeSiblings f;
    f.cluster.nodes = fakes.cluster.nodes;
    f.clusterhealth.records = fakes.clusterhealth.records;
    c.arrange(f);
    Module own(f.bundle());  // with a name map of its own, empty
    try {
      own.get_cluster_health(c.node_ids, c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (...) {
      SCOPED_TRACE(c.name);
      c.expect_error();
    }
  }
}

// The map is filled before the health lookups, so its three entries are there even though both
// queries fail. The last check shows that a latest query asks the registry again with the map
// already full; otherwise its error would not come out.
TEST_F(ClusterHealthQueryTest, ComponentErrorsPassUnchangedAndTheMapKeepsItsEntries) {
  fakes.log.fail_on("clusterhealth.get_node_health",
                    [] { throw OperationalError("table unreachable"); });
  EXPECT_THROW(module.get_cluster_health(), OperationalError);
  EXPECT_THROW(module.get_cluster_health({"node-1"}), OperationalError);
  EXPECT_EQ(module.NODE_ID_TO_NODE_NAME_MAP.size(), 3u);
  fakes.log.fail_on("cluster.get_cluster_nodes", [] { throw ProgrammingError("registry broke"); });
  EXPECT_THROW(module.get_cluster_health({}, {{"latest", true}}), ProgrammingError);
}

// A time is rounded to microseconds, then taken down to the whole second. So 0.9999 stays at
// second 0, while 59.9999999 becomes 60.000000 and shows the next minute. Down means towards the
// past: -0.5 belongs to the second that starts at -1, which is 23:59:59 of the day before.
TEST(ConvertEpochTime, LocalDateTexts) {
  ScopedTimeZone tz("UTC");
  LocalTime local_time;
  struct Case {
    Document epoch;
    const char* text;
  };
  // Integers, unsigned integers and fractions are separate kinds of number in a Document, so each
  // appears here. The last row is the final second of the year 9999, the latest time accepted.
  const std::vector<Case> cases = {
      {0, "Jan-01-1970 00:00:00 UTC"},
      {0.0, "Jan-01-1970 00:00:00 UTC"},
      {0.9999, "Jan-01-1970 00:00:00 UTC"},
      {59.9999999, "Jan-01-1970 00:01:00 UTC"},  // rounded to microseconds first
      {-0.5, "Dec-31-1969 23:59:59 UTC"},
      {-1, "Dec-31-1969 23:59:59 UTC"},
      {1797640692, "Dec-19-2026 00:38:12 UTC"},
      {951782400, "Feb-29-2000 00:00:00 UTC"},
      {std::uint64_t{1766000000}, "Dec-17-2025 19:33:20 UTC"},
      {1766000123.9, "Dec-17-2025 19:35:23 UTC"},
      {253402300799LL, "Dec-31-9999 23:59:59 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_time.text(c.epoch), c.text) << dumps(c.epoch);
  }
}

// One LocalTime object serves all the calls, so a zone remembered from the first call would show
// up as a wrong text in the later ones.
TEST(ConvertEpochTime, ZoneIsLookedUpAfreshOnEveryCall) {
  // Also puts the earlier TZ back after the direct setenv calls below, since it saved the value on
  // construction.
  ScopedTimeZone tz("UTC");
  LocalTime local_time;
  EXPECT_EQ(local_time.text(0), "Jan-01-1970 00:00:00 UTC");
  // Changed behind the function's back, without a tzset of our own.
  setenv("TZ", "ABC-2", 1);
  // POSIX offsets count westwards, so ABC-2 is two hours ahead of UTC and epoch 0 reads 02:00.
  EXPECT_EQ(local_time.text(0), "Jan-01-1970 02:00:00 ABC");
  // The abbreviation in effect at that moment, summer or winter.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Central European rules: 00:38:12 UTC in December gains one hour, and midnight UTC in June
  // gains two.
  EXPECT_EQ(local_time.text(1797640692), "Dec-19-2026 01:38:12 CET");
  EXPECT_EQ(local_time.text(1781827200), "Jun-19-2026 02:00:00 CEST");
}

// The two errors split by cause: TypeError for a value that is not a number, with the value in its
// message, and ValueError for a number that no date can be given for.
TEST(ConvertEpochTime, NonNumbersAndUnrepresentableTimes) {
  ScopedTimeZone tz("UTC");
  LocalTime local_time;
  // A numeric text and a boolean are refused as well; neither is converted to a number.
  for (const Document& bad : {Document("0"), Document(true), Document(nullptr),
                              Document::array({0}), Document::object()}) {
    try {
      local_time.text(bad);
      ADD_FAILURE() << dumps(bad) << ": no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(dumps(bad)), std::string::npos) << e.what();
    }
  }
  // The last value is one second past the latest time accepted above. The largest 64-bit integers
  // must be refused too, not wrap round to some other date.
  for (const Document& bad :
       {Document(1e300), Document(std::numeric_limits<double>::quiet_NaN()),
        Document(std::numeric_limits<std::int64_t>::max()),
        Document(std::numeric_limits<std::uint64_t>::max()), Document(253402300800LL)}) {
    EXPECT_THROW(local_time.text(bad), ValueError) << dumps(bad);
  }
}

}  // namespace
}  // namespace utilities::ha::health
