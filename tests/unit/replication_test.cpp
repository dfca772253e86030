/*
 * Pins down the replication rules used when judging a secondary: its lag and fire drill state as
 * found in the primary's record, the lag limit in GiB, and whether the database replicates to it
 * at all. Most tests run a table of cases through the module and compare the answer, then provoke
 * each error separately. Lookups go from node id to node name through the map that the fixture
 * fills, while configuration and replication table come from the fakes, whose call log shows what
 * was read. Two reusable objects are held to the same rules: ReplicationIndex is compared with a
 * plain walk over the entries, and OutOfSyncTest is checked for what it keeps between questions.
 */
#include "utilities/ha/health/replication.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {
namespace {

using testing::SiblingsTest;

constexpr std::int64_t GiB = 1073741824;

// Names node-2 and node-3 only. The error cases depend on node-9 having no name, and tests that
// need node-4 add it themselves.
class ReplicationTest : public SiblingsTest {
 protected:
  ReplicationTest() {
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-2", "beta");
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-3", "gamma");
  }
  // Wraps the entries in the smallest primary record the lookups accept. The section is present
  // even when its value is null, which is a different case from a record without the key.
  static Document primary_with(const Document& replication_stat) {
    return {{"node_id", "node-1"}, {consts::NODE_HEALTH_REPLICATION_STAT, replication_stat}};
  }
};

// The message of the error of type Error that `f` raises.
template <typename Error, typename F>
std::string message_of(F&& f) {
  // An error of another type is not caught here and fails the test by itself. ADD_FAILURE marks
  // the test as failed but does not leave the function, so a return value is still needed after
  // it.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error raised";
  return {};
}

// Fixes how an entry is matched to a secondary. Entries without total_lag are skipped; a nodeId,
// when present, decides alone; only without one is node_name compared with the mapped name. The
// first match ends the search and both its values are handed on unconverted.
TEST_F(ReplicationTest, LagComesFromTheFirstMatchingEntry) {
  struct Case {
    const char* name;
    Document replication_stat;
    Document lag;
    Document lag_in_bytes;
  };
  // All cases ask for node-2, which maps to beta. An entry with nodeId node-3 and node_name beta
  // therefore gives no lag: the id has already said no and the name is not tried. In the
  // first-match case the entry named beta wins over the later one with nodeId node-2, so matching
  // by id has no priority over position.
  const std::vector<Case> cases = {
      {"no replication section value", nullptr, nullptr, nullptr},
      {"no entries", Document::array(), nullptr, nullptr},
      {"match by node id",
       Document::parse(R"([{"nodeId": "node-3", "total_lag": "9 kB", "total_lag_in_bytes": 9216},
                                               {"nodeId": "node-2", "total_lag": "5 MB", "total_lag_in_bytes": 5242880}])"),
       "5 MB", 5242880},
      {"entry without total_lag passed over, a later one supplies it",
       Document::parse(R"([{"nodeId": "node-2", "total_lag_in_bytes": 1},
                           {"nodeId": "node-2", "total_lag": "2 B", "total_lag_in_bytes": 2}])"),
       "2 B", 2},
      {"an entry with another id is not tried by name",
       Document::parse(
           R"([{"nodeId": "node-3", "node_name": "beta", "total_lag": "1 B", "total_lag_in_bytes": 1}])"),
       nullptr, nullptr},
      {"match by name when the entry has no id",
       Document::parse(R"([{"node_name": "gamma", "total_lag": "7 B", "total_lag_in_bytes": 7},
                           {"node_name": "beta", "total_lag": "8 B", "total_lag_in_bytes": 8}])"),
       "8 B", 8},
      {"first match wins",
       Document::parse(R"([{"node_name": "beta", "total_lag": "first", "total_lag_in_bytes": 1},
                                              {"nodeId": "node-2", "total_lag": "second", "total_lag_in_bytes": 2}])"),
       "first", 1},
      {"an entry with neither key is passed over",
       Document::parse(R"([{"total_lag": "x", "total_lag_in_bytes": 3},
                           {"nodeId": "node-2", "total_lag": 0, "total_lag_in_bytes": "0"}])"),
       0, "0"},
      {"values passed on as held, a null lag included",
       Document::parse(R"([{"nodeId": "node-2", "total_lag": null, "total_lag_in_bytes": 12.5}])"),
       nullptr, 12.5},
  };
  for (const auto& c : cases) {
    const ReplicationLag got =
        module.get_replication_lag_for_secondary_node_from_primary_node_health(
            primary_with(c.replication_stat), "node-2");
    EXPECT_EQ(dumps(got.lag), dumps(c.lag)) << c.name;
    EXPECT_EQ(dumps(got.lag_in_bytes), dumps(c.lag_in_bytes)) << c.name;
  }
  // Entries matched by id never need the name map.
  module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
  const ReplicationLag by_id =
      module.get_replication_lag_for_secondary_node_from_primary_node_health(
          primary_with(Document::parse(
              R"([{"nodeId": "node-2", "total_lag": "1 B", "total_lag_in_bytes": 1}])")),
          "node-2");
  EXPECT_EQ(by_id.lag, "1 B");
}

// All three errors are KeyErrors, so the type alone would not tell which lookup failed. Each check
// also looks for the missing key or node id in the message.
TEST_F(ReplicationTest, LagQueryErrors) {
  // No replication section at all.
  EXPECT_NE(message_of<KeyError>([this] {
              module.get_replication_lag_for_secondary_node_from_primary_node_health(
                  {{"node_id", "node-1"}}, "node-2");
            }).find("replication_stat"),
            std::string::npos);
  // A matching entry without the lag in bytes.
  EXPECT_NE(message_of<KeyError>([this] {
              module.get_replication_lag_for_secondary_node_from_primary_node_health(
                  primary_with(Document::parse(R"([{"nodeId": "node-2", "total_lag": "1 B"}])")),
                  "node-2");
            }).find("total_lag_in_bytes"),
            std::string::npos);
  // An entry known by name while the secondary is not in the map.
  EXPECT_NE(message_of<KeyError>([this] {
              module.get_replication_lag_for_secondary_node_from_primary_node_health(
                  primary_with(Document::parse(
                      R"([{"node_name": "x", "total_lag": "1 B", "total_lag_in_bytes": 1}])")),
                  "node-9");
            }).find("node-9"),
            std::string::npos);
}

// Differs from the lag lookup in two ways: the search goes on past a matching entry whose comment
// does not hold the state, and names are not used, so nodeId is the only way to match.
TEST_F(ReplicationTest, FireDrillIsAnyMatchingEntryWhoseCommentHoldsTheState) {
  const std::string drill = consts::FIREDRILL_IN_PROGRESS_STATE;
  struct Case {
    const char* name;
    Document replication_stat;
    bool in_progress;
  };
  // The presence of a comment is tested before nodeId is asked for. That is why the entry holding
  // just a node_name is passed over here, while an entry with a comment but no nodeId is an error
  // in the next test.
  const std::vector<Case> cases = {
      {"null", nullptr, false},
      {"no entries", Document::array(), false},
      {"comment is the state", {{{"nodeId", "node-2"}, {"comment", drill}}}, true},
      {"state inside the comment",
       {{{"nodeId", "node-2"}, {"comment", "since 10:02: " + drill + " (manual)"}}},
       true},
      {"other comment", {{{"nodeId", "node-2"}, {"comment", "streaming"}}}, false},
      {"drill of another node", {{{"nodeId", "node-3"}, {"comment", drill}}}, false},
      {"case matters", {{{"nodeId", "node-2"}, {"comment", "FIREDRILL_IN_PROGRESS"}}}, false},
      {"entry without comment passed over, even without id",
       {{{"node_name", "beta"}}, {{"nodeId", "node-2"}, {"comment", drill}}},
       true},
      {"any matching entry counts, not only the first",
       {{{"nodeId", "node-2"}, {"comment", "streaming"}},
        {{"nodeId", "node-2"}, {"comment", drill}}},
       true},
      {"by name is not a match",
       {{{"node_name", "beta"}, {"nodeId", "node-3"}, {"comment", drill}}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module.is_firedrill_in_progress_in_primary_node_health(
                  primary_with(c.replication_stat), "node-2"),
              c.in_progress)
        << c.name;
  }
}

TEST_F(ReplicationTest, FireDrillQueryErrors) {
  EXPECT_THROW(
      module.is_firedrill_in_progress_in_primary_node_health({{"node_id", "node-1"}}, "node-2"),
      KeyError);
  EXPECT_NE(message_of<KeyError>([this] {
              module.is_firedrill_in_progress_in_primary_node_health(
                  primary_with(Document::parse(R"([{"comment": "streaming"}])")), "node-2");
            }).find("nodeId"),
            std::string::npos);
  // A null comment is not a missing one: the key exists and the id matches, so the entry is not
  // skipped and its value fails as text.
  EXPECT_THROW(
      module.is_firedrill_in_progress_in_primary_node_health(
          primary_with(Document::parse(R"([{"nodeId": "node-2", "comment": null}])")), "node-2"),
      TypeError);
}

// The limit is reached when the lag in whole bytes is greater than threshold times 2^30. With
// threshold 1, a lag of 1073741824 is not enough and 1073741825 is.
TEST_F(ReplicationTest, LagThresholdIsStrictlyGreaterInGiB) {
  struct Case {
    Document threshold_in_gb;
    Document lag_in_bytes;
    bool reached;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A fractional lag is cut before comparing, so 1073741824.9 counts as 1073741824 and stays below
  // the limit, whereas a fractional threshold keeps its fraction: 1.5 gives 1610612736 bytes. The
  // largest 64-bit threshold times 2^30 does not fit in 64 bits; a wrapped product could turn that
  // case true. A null lag is settled before the threshold is converted, so even a threshold that
  // is no number gives false.
  const std::vector<Case> cases = {
      {1, GiB, false},
      {1, GiB + 1, true},
      {1, GiB - 1, false},
      {0, 0, false},
      {0, 1, true},
      {2, 2 * GiB + 1, true},
      {2, 2 * GiB, false},
      {1, std::to_string(GiB + 1), true},  // a text holding a whole number
      {"1", GiB + 1, true},
      {1, static_cast<double>(GiB) + 0.9, false},  // the fraction is dropped
      {1.5, 1610612736, false},                    // 1.5 GiB in bytes exactly
      {1.5, 1610612737, true},
      {1, -5, false},
      {max, max, false},  // no overflow in the threshold
      {0, max, true},
      // A null lag never reaches, whatever the threshold.
      {1, nullptr, false},
      {0, nullptr, false},
      {"not a number", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_lag_threshold_reached(c.threshold_in_gb, c.lag_in_bytes), c.reached)
        << dumps(c.threshold_in_gb) << " GiB, lag " << dumps(c.lag_in_bytes);
  }
  EXPECT_FALSE(is_lag_threshold_reached(1)) << "the lag defaults to null";
}

// The counterpart to the null lag above: once there is a lag, both values must convert. A null
// threshold is then an error, and the boolean true is refused instead of counting as 1. HaError
// also matches the types derived from it, so the exact type is left open.
TEST_F(ReplicationTest, LagThresholdRejectsWhatIsNoWholeNumber) {
  const std::vector<std::pair<Document, Document>> bad = {
      {1, "lots"}, {1, true}, {nullptr, 5}, {"one", 5}, {1, Document::array()},
  };
  for (const auto& [threshold, lag] : bad) {
    EXPECT_THROW(is_lag_threshold_reached(threshold, lag), HaError)
        << dumps(threshold) << " " << dumps(lag);
  }
}

// Two questions are asked in order. If the configuration says the database is external, the answer
// is false and the replication table is not read; otherwise the node is out of sync when its
// mapped name is not in the table. With gamma and beta listed, node-2 is found as beta in the
// second row.
TEST_F(ReplicationTest, OutOfSyncWhenTheDatabaseDoesNotReplicateToTheNode) {
  struct Case {
    const char* name;
    Document postgres;  // the configuration's postgres section
    Document table;     // the replication table
    Document node_health;
    bool out_of_sync;
    bool table_read;
  };
  const Document beta = {{"node_id", "node-2"}};
  const Document replicas = Document::parse(R"([{"node_name": "gamma"}, {"node_name": "beta"}])");
  const std::vector<Case> cases = {
      {"replicated to", {{"external", false}}, replicas, beta, false, true},
      {"not replicated to",
       {{"external", false}},
       Document::parse(R"([{"node_name": "gamma"}])"),
       beta,
       true,
       true},
      {"empty table", {{"external", false}}, Document::array(), beta, true, true},
      {"no external entry means a local database", Document::object(), Document::array(), beta,
       true, true},
      {"external database", {{"external", true}}, Document::array(), beta, false, false},
      {"external as a true-like text",
       {{"external", "yes"}},
       Document::array(),
       beta,
       false,
       false},
      {"external false-like text is local",
       {{"external", ""}},
       Document::array(),
       beta,
       true,
       true},
      // The map is never consulted for an empty table: an unknown node, or a
      // record without node id, is simply out of sync.
      {"empty table, unknown node",
       {{"external", false}},
       Document::array(),
       {{"node_id", "node-9"}},
       true,
       true},
      {"empty table, no node id",
       {{"external", false}},
       Document::array(),
       Document::object(),
       true,
       true},
  };
  for (const auto& c : cases) {
    // Clearing for each case makes the counts below absolute: one configuration read per call, and
    // one or no read of the table.
    fakes.log.clear();
    fakes.conf.config = {{consts::POSTGRES_SECTION, c.postgres}};
    fakes.stat.replication_table = c.table;
    EXPECT_EQ(module._is_secondary_node_out_of_sync(c.node_health), c.out_of_sync) << c.name;
    EXPECT_EQ(fakes.log.count("stat.get_secondary_nodes_from_replication_table"),
              c.table_read ? 1u : 0u)
        << c.name;
    // The module's own function reads the configuration on each call. OutOfSyncTest, tested
    // further down, reads it once and keeps the answer.
    EXPECT_EQ(fakes.log.count("conf.read_config_file"), 1u) << c.name;
  }
}

TEST_F(ReplicationTest, OutOfSyncErrors) {
  const Document beta = {{"node_id", "node-2"}};
  fakes.conf.config = {{"elasticsearch", Document::object()}};
  EXPECT_NE(message_of<KeyError>([&] {
              module._is_secondary_node_out_of_sync(beta);
            }).find(consts::POSTGRES_SECTION),
            std::string::npos);

  // A single row is enough to make the name lookup necessary. The same node-9 against an empty
  // table was simply out of sync; here it raises because its name is needed for the comparison.
  fakes.conf.config = {{consts::POSTGRES_SECTION, {{"external", false}}}};
  fakes.stat.replication_table = Document::parse(R"([{"node_name": "beta"}])");
  EXPECT_NE(message_of<KeyError>([this] {
              module._is_secondary_node_out_of_sync({{"node_id", "node-9"}});
            }).find("node-9"),
            std::string::npos);
  EXPECT_THROW(module._is_secondary_node_out_of_sync(Document::object()), KeyError);

  // A row without node_name cannot be compared, so it raises instead of counting as some other
  // node. Otherwise beta would be reported as out of sync on the strength of an unreadable row.
  fakes.stat.replication_table = Document::parse(R"([{"application_name": "beta"}])");
  EXPECT_NE(
      message_of<KeyError>([&] { module._is_secondary_node_out_of_sync(beta); }).find("node_name"),
      std::string::npos);

  // When the table cannot be read there is no answer to give: the error reaches the caller and is
  // not turned into true or false.
  fakes.log.fail_on("stat.get_secondary_nodes_from_replication_table",
                    [] { throw OperationalError("replication view unreadable"); });
  EXPECT_THROW(module._is_secondary_node_out_of_sync(beta), OperationalError);
}

// The rules as a walk over the entries, written out plainly: what the index
// must answer for each secondary, errors included.
std::string walk_lag(const NodeNameMap& names, const Document& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (!has_key(e, "total_lag")) continue;
    bool match = false;
    if (has_key(e, "nodeId")) {
      // A nodeId that is no text, such as 7, just compares unequal to the id; it is not an error,
      // and it still keeps the name from being tried.
      match = e.at("nodeId") == id;
    } else if (has_key(e, "node_name")) {
      // The name is looked up only on reaching an entry that has no nodeId. A secondary without a
      // name thus raises here, at this position in the list, and not when an earlier entry has
      // already matched by id.
      match = e.at("node_name") == names.at(id);
    }
    // The bytes are demanded of the matching entry alone. Entries for other nodes, or behind the
    // match, may lack them without any effect on the answer.
    if (match) return dumps(e.at("total_lag")) + " " + dumps(get_strict(e, "total_lag_in_bytes"));
  }
  return "null null";
}
std::string walk_drill(const Document& entries, const std::string& id) {
  for (const auto& e : entries) {
    // The order of the two tests matters: without a comment the entry is skipped before the strict
    // nodeId lookup can raise.
    if (!has_key(e, "comment") || get_strict(e, "nodeId") != id) continue;
    // Reached only for the node asked about, so another node's comment of the wrong type does no
    // harm. With comment 5 on node-3, asking for node-3 gives TypeError while node-2 is still
    // answered.
    if (!e.at("comment").is_string()) throw TypeError("comment");
    if (e.at("comment").get<std::string>().find(consts::FIREDRILL_IN_PROGRESS_STATE) !=
        std::string::npos)
      return "true";
  }
  return "false";
}
template <typename F>
std::string answer(F&& f) {
  // Turns an outcome into text so that errors compare like values: index and walk agree when both
  // give the same answer or raise the same kind of error. Any other exception passes through and
  // fails the test.
  try {
    return f();
  } catch (const KeyError&) {
    return "KeyError";
  } catch (const TypeError&) {
    return "TypeError";
  }
}

// The index may prepare its entries in advance, but it has to give the answer the walk would give
// at the same position in the list, including the error that a walk would have met first.
TEST_F(ReplicationTest, TheIndexAnswersAsAWalkOverTheEntries) {
  const std::string d = consts::FIREDRILL_IN_PROGRESS_STATE;
  // Each list mixes orders and flaws. In the first one, node-2 gets the lag "by name" because beta
  // stands before its id. node-9 gets a KeyError there although the third entry carries its id:
  // the first entry has only a name, and node-9 has none to compare. In the fourth list the
  // leading comment without nodeId makes the drill question fail for each id, even for node-2,
  // whose drill comes right after it.
  const std::vector<Document> lists = {
      Document::parse(R"([{"node_name": "beta", "total_lag": "by name", "total_lag_in_bytes": 1},
                          {"nodeId": "node-2", "total_lag": "by id", "total_lag_in_bytes": 2},
                          {"nodeId": "node-9", "total_lag": "unknown node", "total_lag_in_bytes": 3}])"),
      Document::parse(R"([{"nodeId": "node-2", "total_lag": "by id", "total_lag_in_bytes": 2},
                          {"node_name": "beta", "total_lag": "by name", "total_lag_in_bytes": 1},
                          {"node_name": "gamma", "total_lag": "g"}])"),
      Document::parse(R"([{"nodeId": 7, "total_lag": "id no text", "total_lag_in_bytes": 1},
                          {"node_name": ["beta"], "total_lag": "name no text", "total_lag_in_bytes": 1},
                          {"nodeId": "node-3", "node_name": "beta", "total_lag": "id wins"},
                          "not an entry", null,
                          {"nodeId": "node-2", "comment": "streaming"},
                          {"nodeId": "node-2", "comment": ")" +
                      d + R"(", "total_lag": "late"},
                          {"comment": "no id"},
                          {"nodeId": "node-3", "comment": null}])"),
      Document::parse(R"([{"comment": "no id first"},
                          {"nodeId": "node-2", "comment": ")" +
                      d + R"("},
                          {"node_name": "delta", "total_lag": "d", "total_lag_in_bytes": 4}])"),
      Document::parse(R"([{"nodeId": "node-3", "comment": 5},
                          {"nodeId": "node-3", "comment": ")" +
                      d + R"("},
                          {"nodeId": "node-2", "comment": "x )" +
                      d + R"( y"}])"),
  };
  // Gives the delta entry in the fourth list an owner. node-4 appears in no nodeId, so it can be
  // matched by name only.
  module.NODE_ID_TO_NODE_NAME_MAP.set("node-4", "delta");
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const Document primary = primary_with(lists[i]);
    // Built once per list and outside answer(), so an exception from the constructor would fail
    // the test. Flawed entries have to be accepted here and may raise only when a question runs
    // into them.
    const ReplicationIndex index(primary, module.NODE_ID_TO_NODE_NAME_MAP);
    // node-2 to node-4 have names and node-9 has none, so both branches of the name lookup are
    // exercised on each list.
    for (const std::string id : {"node-2", "node-3", "node-4", "node-9"}) {
      EXPECT_EQ(answer([&] {
                  const ReplicationLag lag = index.get_replication_lag(id);
                  return dumps(lag.lag) + " " + dumps(lag.lag_in_bytes);
                }),
                answer([&] { return walk_lag(module.NODE_ID_TO_NODE_NAME_MAP, lists[i], id); }))
          << "list " << i << ", " << id;
      EXPECT_EQ(answer([&] { return index.is_firedrill_in_progress(id) ? "true" : "false"; }),
                answer([&] { return walk_drill(lists[i], id); }))
          << "list " << i << ", " << id;
    }
  }
}

// One object answers for several secondaries. It may reuse what it derived from the replica list
// while that list stays the same, but must notice when the statistics component hands out another.
TEST_F(ReplicationTest, OutOfSyncIndexesOneListForAsLongAsItIsHandedOut) {
  fakes.conf.config = {{consts::POSTGRES_SECTION, {{"external", false}}}};
  module.NODE_ID_TO_NODE_NAME_MAP.set("node-4", "delta");
  const Document beta = {{"node_id", "node-2"}};
  const Document gamma = {{"node_id", "node-3"}};
  const Document delta = {{"node_id", "node-4"}};
  OutOfSyncTest is_out_of_sync(module);
  // A replica without a name stops the comparison where it stands.
  fakes.stat.replication_table =
      Document::parse(R"([{"node_name": "beta"}, {"state": "no name"}, {"node_name": "gamma"}])");
  // beta stands before the row without a name, so it is found without touching that row. gamma
  // stands behind it and delta is nowhere in the list, so both run into it and raise.
  EXPECT_FALSE(is_out_of_sync(beta));
  EXPECT_THROW(is_out_of_sync(gamma), KeyError);
  EXPECT_THROW(is_out_of_sync(delta), KeyError);
  // An error raised for one secondary must not spoil the object: beta gets the same answer as
  // before.
  EXPECT_FALSE(is_out_of_sync(beta));
  // Another list handed out: indexed afresh.
  fakes.stat.replication_table = Document::parse(R"([{"node_name": "gamma"}, {"node_name": 4}])");
  // A name of 4 is present, merely not text. It matches nobody and raises nothing, so beta and
  // delta are reported as out of sync instead of failing as they would on a row without a name.
  EXPECT_TRUE(is_out_of_sync(beta));
  EXPECT_FALSE(is_out_of_sync(gamma));
  EXPECT_TRUE(is_out_of_sync(delta));
  // Every answer still asks the statistics component; whether the
  // replication is watched is read once for all of them.
  EXPECT_EQ(fakes.log.count("conf.read_config_file"), 1u);
  // Four questions on the first list and three on the second make seven reads, the ones that
  // raised included.
  EXPECT_EQ(fakes.log.count("stat.get_secondary_nodes_from_replication_table"), 7u);
}

// Whether the replication is watched is kept once it was read: an external
// database stays unwatched for every secondary of the test. A read that
// failed is no answer: the next question reads again.
TEST_F(ReplicationTest, OutOfSyncReadsWhetherItIsWatchedOnceItAnswers) {
  const Document beta = {{"node_id", "node-2"}};
  fakes.stat.replication_table = Document::parse(R"([{"node_name": "gamma"}])");
  fakes.conf.config = {{consts::POSTGRES_SECTION, "not a map"}};
  OutOfSyncTest is_out_of_sync(module);
  EXPECT_THROW(is_out_of_sync(beta), TypeError);
  fakes.conf.config = {{consts::POSTGRES_SECTION, {{"external", true}}}};
  EXPECT_FALSE(is_out_of_sync(beta));
  // With this configuration a fresh read would lead to the table, which lists only gamma, and beta
  // would be out of sync. The answer false shows that the earlier value is still in use.
  fakes.conf.config = {{consts::POSTGRES_SECTION, {{"external", false}}}};
  EXPECT_FALSE(is_out_of_sync(beta)) << "as first read";
  // One read that failed and one that succeeded; the third question added none.
  EXPECT_EQ(fakes.log.count("conf.read_config_file"), 2u);
  // The failed question stopped before the table and the other two found an external database, so
  // the table was not asked for.
  EXPECT_EQ(fakes.log.count("stat.get_secondary_nodes_from_replication_table"), 0u);
  // What was read is kept in the object, not in the module: a new object sees the current
  // configuration, goes on to the table and misses beta. Such an object therefore fits one round
  // of checks, since a later change of the setting does not reach it.
  OutOfSyncTest afresh(module);
  EXPECT_TRUE(afresh(beta)) << "another test reads again";
}

}  // namespace
}  // namespace utilities::ha::health
