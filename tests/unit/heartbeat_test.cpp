/*
 * Decides from a node's last health record whether its heartbeat was missed, how far its clock is
 * from the store's, and what details to report for a list of records. Tests put time, settings,
 * write times and registry nodes into the fakes, call the module, and count the calls in the
 * shared log. A heartbeat is missed when its delay, or the age of the store's last write, exceeds
 * the interval in minutes times the missed count. Node names come from a map that must be filled
 * first, status and role from the registry.
 */
#include "utilities/ha/health/heartbeat.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {
namespace {

using testing::cluster_node;
using testing::SiblingsTest;

constexpr double kNow = 1766000000.75;  // the fraction is dropped from "now"
constexpr std::int64_t kNowWhole = 1766000000;

class HeartbeatTest : public SiblingsTest {
 protected:
  // With the time fixed, delays can be compared to the second.
  HeartbeatTest() { fakes.clock.now = kNow; }
};

TEST_F(HeartbeatTest, VerdictTable) {
  struct Case {
    const char* name;
    Document timestamp;
    Document settings;
    bool failed;
    std::int64_t delay;
  };
  // The limit is 5 x 60 x 3 = 900 s and is itself still in time, so the first two cases stand on
  // either side of it.
  const Document five_three = {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, 5},
                               {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, 3}};
  // The limits differ by case: the texts "1" and "2" give 120 s, an interval of 1.9 counts as 1
  // and gives 60 s, and an interval of 2 with the fallback of 3 misses gives 360 s. The two huge
  // settings multiplied by 60 would wrap to 60 in 64 bits, and 901 s would then wrongly be a miss.
  const std::vector<Case> cases = {
      {"900 s is within 5 min x 3", kNowWhole - 900, five_three, false, 900},
      {"901 s is a miss", kNowWhole - 901, five_three, true, 901},
      {"fresh", kNowWhole, five_three, false, 0},
      {"timestamp in the future", kNowWhole + 42, five_three, false, -42},
      // Dropped, not rounded: .9 would round to a delay of 900.
      {"fraction of the timestamp dropped", kNowWhole - 901 + 0.9, five_three, true, 901},
      {"fraction dropped, within", kNowWhole - 900 + 0.9, five_three, false, 900},
      {"settings as texts",
       kNowWhole - 121,
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "1"},
        {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, "2"}},
       true,
       121},
      {"settings as texts, within",
       kNowWhole - 120,
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "1"},
        {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, "2"}},
       false,
       120},
      {"fractional settings lose their fraction",
       kNowWhole - 61,
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, 1.9},
        {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, 1}},
       true,
       61},
      // Fallbacks: 5 minutes, 3 misses.
      {"absent keys take the fallbacks", kNowWhole - 901, Document::object(), true, 901},
      {"absent keys, within", kNowWhole - 900, Document::object(), false, 900},
      {"one key absent",
       kNowWhole - 601,
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, 2}},
       true,
       601},
      {"timestamp as a text", std::to_string(kNowWhole - 5), five_three, false, 5},
      {"huge settings do not overflow",
       kNowWhole - 901,
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, std::numeric_limits<std::int64_t>::max()},
        {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, std::numeric_limits<std::int64_t>::max()}},
       false,
       901},
  };
  for (const auto& c : cases) {
    fakes.tunable.settings = c.settings;
    // Cleared for each case, so that the count below covers this one call.
    fakes.log.clear();
    const HeartbeatVerdict verdict =
        module._is_node_heartbeat_failed({{"node_id", "node-2"}, {"timestamp", c.timestamp}});
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(verdict, (HeartbeatVerdict{c.failed, c.delay})) << c.name;
    // Settings are read afresh on every test.
    EXPECT_EQ(fakes.log.count("tunable.get_ha_settings"), 1u) << c.name;
  }
}

// The store's own time of the last write guards against a clock that runs
// ahead; the delay stays the timestamp's, and a small skew is no miss.
TEST_F(HeartbeatTest, AStaleWriteIsAMissWhateverTheTimestampSays) {
  // A write time holds the moment of the write and the store's present time, both on the store's
  // clock, so their difference is the age of the write.
  struct Case {
    const char* name;
    Document timestamp;
    std::optional<contracts::RecordWriteTime> write_time;  // store's, relative to kStore
    bool failed;
    std::int64_t delay;
    std::optional<ClockSkew> skew;
  };
  // The store's clock reads differently from this node's: only differences
  // on one clock count.
  constexpr std::int64_t kStore = kNowWhole - 5000;
  // Either rule alone makes a miss. In the first case the timestamp gives -86400 s, which is no
  // delay, but the write is 901 s old. In the case in step with the store the write is 30 s old,
  // but the timestamp is 5030 s behind this node. Skew is the timestamp minus the write time, so
  // the first case has 86400 + 5000 + 901 = 92301 s, and values from -120 to 60 are tolerated.
  const std::vector<Case> cases = {
      {"a day ahead, written long ago", kNowWhole + 86400,
       contracts::RecordWriteTime{kStore - 901, kStore}, true, -86400,
       ClockSkew{true, kNowWhole + 86400 - (kStore - 901)}},
      {"a day ahead, written just now", kNowWhole + 86400,
       contracts::RecordWriteTime{kStore - 10, kStore}, false, -86400,
       ClockSkew{true, kNowWhole + 86400 - (kStore - 10)}},
      {"written at the limit", kNowWhole, contracts::RecordWriteTime{kStore - 900, kStore}, false,
       0, ClockSkew{true, kNowWhole - (kStore - 900)}},
      {"in step with the store", kStore - 30, contracts::RecordWriteTime{kStore - 30, kStore}, true,
       kNowWhole - kStore + 30, ClockSkew{false, 0}},
      {"a minute ahead is tolerated", kStore + 60, contracts::RecordWriteTime{kStore, kStore}, true,
       kNowWhole - kStore - 60, ClockSkew{false, 60}},
      {"61 s ahead is skew", kStore + 61, contracts::RecordWriteTime{kStore, kStore}, true,
       kNowWhole - kStore - 61, ClockSkew{true, 61}},
      // A record is stamped when its collection starts: a slow collection
      // is no skew, a clock an hour behind is (its heartbeat is missed by
      // the timestamp's rule all the same).
      {"a collection of two minutes is tolerated", kStore - 120,
       contracts::RecordWriteTime{kStore, kStore}, true, kNowWhole - kStore + 120,
       ClockSkew{false, -120}},
      {"121 s behind is skew", kStore - 121, contracts::RecordWriteTime{kStore, kStore}, true,
       kNowWhole - kStore + 121, ClockSkew{true, -121}},
      {"an hour behind the store", kStore - 3600, contracts::RecordWriteTime{kStore, kStore}, true,
       kNowWhole - kStore + 3600, ClockSkew{true, -3600}},
      {"no write time kept", kNowWhole + 86400, std::nullopt, false, -86400, std::nullopt},
  };
  fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, 5},
                            {consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, 3}};
  for (const auto& c : cases) {
    fakes.clusterhealth.write_times.clear();
    // A case without a write time leaves the store empty for the node; then the timestamp alone
    // decides and no skew can be given.
    if (c.write_time) fakes.clusterhealth.write_times["node-2"] = *c.write_time;
    const Document record = {{"node_id", "node-2"}, {"timestamp", c.timestamp}};
    // Judged against this node's clock alone, the verdict of the first
    // cases would differ: the store's clock is 5000 s behind.
    EXPECT_EQ(module._is_node_heartbeat_failed(record), (HeartbeatVerdict{c.failed, c.delay}))
        << c.name;
    // Skew is asked for apart from the verdict: a node can be skewed without having missed a
    // heartbeat, as in the second case, and the reverse.
    EXPECT_EQ(module._node_clock_skew(record), c.skew) << c.name;
  }
  // A record that names no node has no write time to ask for.
  fakes.log.clear();
  EXPECT_EQ(module._is_node_heartbeat_failed({{"timestamp", kNowWhole}}),
            (HeartbeatVerdict{false, 0}));
  EXPECT_EQ(module._node_clock_skew({{"timestamp", kNowWhole}}), std::nullopt);
  // Neither call above may ask the store, as there is no node to ask about.
  EXPECT_EQ(fakes.log.count("clusterhealth.get_node_health_write_time"), 0u);
}

TEST_F(HeartbeatTest, UnusableTimestampsAndSettingsAreErrorsNamingThem) {
  struct Case {
    const char* name;
    Document record;
    Document settings;
    const char* named;  // what the message must name
  };
  // The settings cases have a usable timestamp and the timestamp cases have empty settings, which
  // take the fallbacks, so each error can come from one place only.
  const std::vector<Case> cases = {
      {"no timestamp", {{"node_id", "node-2"}}, Document::object(), "timestamp"},
      {"null timestamp", {{"timestamp", nullptr}}, Document::object(), "timestamp"},
      {"timestamp not a number", {{"timestamp", "yesterday"}}, Document::object(), "yesterday"},
      {"timestamp a map", {{"timestamp", {{"t", 1}}}}, Document::object(), "timestamp"},
      {"interval not a number",
       {{"timestamp", 1}},
       {{consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "five"}},
       consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL},
      {"count null",
       {{"timestamp", 1}},
       {{consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT, nullptr}},
       consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT},
  };
  for (const auto& c : cases) {
    fakes.tunable.settings = c.settings;
    try {
      module._is_node_heartbeat_failed(c.record);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const HaError& e) {
      // HaError is the wider type, so the kind is narrowed here: an absent timestamp too must be a
      // wrong value or type.
      const bool kind = dynamic_cast<const ValueError*>(&e) != nullptr ||
                        dynamic_cast<const TypeError*>(&e) != nullptr;
      EXPECT_TRUE(kind) << c.name << ": " << describe_error(e).type;
      // The message has to contain the bad text or the name of the field or setting, so that a
      // reader of the log can find it.
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  // The last case leaves a null count behind, which would raise its own error before the one meant
  // here.
  fakes.tunable.settings = Document::object();
  fakes.log.fail_on("tunable.get_ha_settings",
                    [] { throw OperationalError("settings store down"); });
  // A failing settings read passes through as it is and is not turned into a verdict.
  EXPECT_THROW(module._is_node_heartbeat_failed({{"timestamp", 1}}), OperationalError);
}

class HeartbeatMissDetailsTest : public HeartbeatTest {
 protected:
  HeartbeatMissDetailsTest() {
    // node-1 is the primary; the other two take the helper's role and status, which the tests
    // below see as secondary and active.
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", nullptr, "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    // Makes node-3 differ from node-2, so a status taken from the wrong registry record shows up.
    fakes.cluster.nodes[2]["status"] = "offline";
    // Has to come before any details are asked for: an id that is not in this map is a KeyError.
    module._initialize_node_id_to_node_name_map(fakes.cluster.nodes);
    // Drops whatever the setup logged, so the tests count just their own calls.
    fakes.log.clear();
  }
};

TEST_F(HeartbeatMissDetailsTest, OneDetailPerRecordInOrder) {
  // The records come in the reverse of the registry's order, which shows that the result follows
  // the records.
  const Document options = {{"monitor_heartbeat_miss", true},
                            {"other_nodes_health",
                             {{{"node_id", "node-3"}, {"timestamp", kNowWhole - 901}},
                              {{"node_id", "node-2"}, {"timestamp", 1766000000.5}}}}};
  const Document details = module.get_heartbeat_miss_details(options);
  // Comparing the written text fixes the order of the fields too. The last known timestamp keeps
  // its form, so 1766000000.5 stays as it is, although the delay is worked out without the
  // fraction and comes to 0.
  EXPECT_EQ(
      dumps(details),
      R"([{"node_id": "node-3", "node_name": "gamma", "status": "offline", "role": "secondary", )"
      R"("missed": true, "delay": 901, "last_known_timestamp": 1765999099}, )"
      R"({"node_id": "node-2", "node_name": "beta", "status": "active", "role": "secondary", )"
      R"("missed": false, "delay": 0, "last_known_timestamp": 1766000000.5}])");
  // One registry answer serves both records.
  EXPECT_EQ(fakes.log.count("cluster.get_other_cluster_nodes"), 1u);
}

TEST_F(HeartbeatMissDetailsTest, FormsOfTheOption) {
  // A single record given as a map: one detail.
  const Document single = module.get_heartbeat_miss_details(
      {{"other_nodes_health", {{"node_id", "node-2"}, {"timestamp", kNowWhole}}}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].at("node_name"), "beta");
  EXPECT_EQ(single[0].at("role"), "secondary");

  // Null: null, and the registry is not asked.
  fakes.log.clear();
  EXPECT_TRUE(module.get_heartbeat_miss_details({{"other_nodes_health", nullptr}}).is_null());
  EXPECT_EQ(fakes.log.count("cluster.get_other_cluster_nodes"), 0u);

  // An empty list: an empty list, and the registry is asked once all the same.
  const Document empty =
      module.get_heartbeat_miss_details({{"other_nodes_health", Document::array()}});
  EXPECT_EQ(empty, Document::array());
  EXPECT_EQ(fakes.log.count("cluster.get_other_cluster_nodes"), 1u);

  // The option is required.
  try {
    module.get_heartbeat_miss_details({{"monitor_heartbeat_miss", true}});
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "other_nodes_health");
  }
  // A text is neither a record nor a list of records, so it is refused instead of being taken for
  // a node id.
  EXPECT_THROW(module.get_heartbeat_miss_details({{"other_nodes_health", "node-2"}}), TypeError);
}

TEST_F(HeartbeatMissDetailsTest, NodeTheRegistryDoesNotListHasNoStatusOrRole) {
  // The name is known but the registry has no such node, as with one that was removed: the detail
  // then lacks the status and role fields instead of holding nulls.
  module.NODE_ID_TO_NODE_NAME_MAP.set("node-old", "retired");
  // The list is spelled out with Document::array, because the library may take nested braces of
  // names and values for a map.
  const Document details = module.get_heartbeat_miss_details(
      {{"other_nodes_health",
        Document::array({{{"node_id", "node-old"}, {"timestamp", kNowWhole + 10}}})}});
  EXPECT_EQ(dumps(details),
            R"([{"node_id": "node-old", "node_name": "retired", "missed": false, "delay": -10, )"
            R"("last_known_timestamp": 1766000010}])");
}

TEST_F(HeartbeatMissDetailsTest, FaultyRecordsAndRegistryAnswers) {
  struct Case {
    const char* name;
    Document records;
    Document other_nodes;     // null: the registry's own answer
    const char* missing_key;  // null: a TypeError or ValueError
  };
  // An unknown node is reported with its id as the key. The registry is walked from the front and
  // nodeId is required of each map on the way, so a record without it fails when it stands before
  // the match.
  const std::vector<Case> cases = {
      {"record without node_id", Document::array({{{"timestamp", 1}}}), nullptr, "node_id"},
      {"node not in the map", Document::array({{{"node_id", "node-9"}, {"timestamp", 1}}}), nullptr,
       "node-9"},
      {"record without timestamp", Document::array({{{"node_id", "node-2"}}}), nullptr, nullptr},
      {"registry record without nodeId before the match",
       Document::array({{{"node_id", "node-3"}, {"timestamp", 1}}}),
       Document::array({{{"nodeName", "x"}}, cluster_node("node-3", "gamma")}), "nodeId"},
      {"matched registry record without role",
       Document::array({{{"node_id", "node-3"}, {"timestamp", 1}}}),
       Document::array({{{"nodeId", "node-3"}, {"status", "active"}}}), "role"},
      {"node_id not a text", Document::array({{{"node_id", 3}, {"timestamp", 1}}}), nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // Set for each case, so that an answer made up for one case does not reach the next; null
    // brings back the registry's own nodes.
    fakes.cluster.other_nodes = c.other_nodes;
    if (c.missing_key != nullptr) {
      try {
        module.get_heartbeat_miss_details({{"other_nodes_health", c.records}});
        ADD_FAILURE() << c.name << ": no error";
      } catch (const KeyError& e) {
        // The key tells apart errors of the same type, such as a record without node_id and a
        // registry record without nodeId.
        EXPECT_EQ(e.key(), c.missing_key) << c.name;
      }
    } else {
      EXPECT_THROW(module.get_heartbeat_miss_details({{"other_nodes_health", c.records}}), HaError)
          << c.name;
    }
  }
  // A registry record without nodeId after the match is never walked.
  fakes.cluster.other_nodes =
      Document::array({cluster_node("node-3", "gamma"), {{"nodeName", "x"}}});
  // The record without nodeId now stands behind the match, so the same content that failed in the
  // table gives one detail.
  EXPECT_EQ(module
                .get_heartbeat_miss_details(
                    {{"other_nodes_health", {{"node_id", "node-3"}, {"timestamp", 1}}}})
                .size(),
            1u);
  // The first registry record of the id wins; one whose nodeId is no text
  // is passed over; one that is no map before the match stops the walk.
  fakes.cluster.other_nodes =
      Document::array({{{"nodeId", 3}, {"status", "odd"}, {"role", "odd"}},
                       cluster_node("node-3", "gamma"),
                       {{"nodeId", "node-3"}, {"status", "second"}, {"role", "second"}}});
  const Document first = module.get_heartbeat_miss_details(
      {{"other_nodes_health", {{"node_id", "node-3"}, {"timestamp", 1}}}});
  // The values are those of the second record: the first has the number 3 as its id and does not
  // match, and the third comes too late.
  EXPECT_EQ(first.at(0).at("status"), "active");
  EXPECT_EQ(first.at(0).at("role"), "secondary");
  fakes.cluster.other_nodes = Document::array({"node-3", cluster_node("node-3", "gamma")});
  EXPECT_THROW(module.get_heartbeat_miss_details(
                   {{"other_nodes_health", {{"node_id", "node-3"}, {"timestamp", 1}}}}),
               TypeError);
  // Registry errors pass unchanged.
  fakes.log.fail_on("cluster.get_other_cluster_nodes",
                    [] { throw OperationalError("registry down"); });
  // The registry is asked even for an empty list, so its error appears here although there is
  // nothing to look up.
  EXPECT_THROW(module.get_heartbeat_miss_details({{"other_nodes_health", Document::array()}}),
               OperationalError);
}

}  // namespace
}  // namespace utilities::ha::health
