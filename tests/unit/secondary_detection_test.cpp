/*
 * Checks how secondaries are judged from their stored health records and the primary's replication
 * figures, and what mail comes of it. The fixture fills fake siblings with a cluster in good
 * order; a test changes part of it, calls the detection and then reads the calls recorded in
 * fakes.log, where the mail is found as the payload of an executed command. Records and lag
 * entries carry node ids, while the replication table and the mails carry node names, joined by
 * the module's name map. Tests that run several cases clear the log between them where they count
 * calls, as the counts would otherwise add up.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {
namespace {

using testing::sent_request;

namespace mc = message_constants;
using testing::SiblingsTest;

// The fake clock's time in Unix seconds. Ages are subtracted from it, so no result depends on when
// the test runs.
constexpr std::int64_t kNow = 1766000000;
constexpr std::int64_t GiB = 1073741824;
constexpr std::int64_t kFresh = 60;    // seconds since the last record
constexpr std::int64_t kMissed = 901;  // beyond 5 min x 3 misses

// A secondary's stored record.
Document secondary(const std::string& id, const Document& status = consts::NODE_HEALTH_GREEN,
                   const Document& not_running = Document::array(),
                   const Document& not_connected = Document::array(), std::int64_t age = kFresh) {
  // Both lists sit one level down, under "services" and "connectivity". With the defaults the
  // record is green, 60 seconds old and has nothing down, so a case names just what it wants to be
  // wrong.
  Document r = {{"node_id", id},
                {"timestamp", kNow - age},
                {"services", {{"not_running", not_running}}},
                {"connectivity", {{"not_connected", not_connected}}}};
  // A null status leaves the key out of the record altogether, which is how the "no status" case
  // is built.
  if (!status.is_null()) r["status"] = status;
  return r;
}

// The status stays green by default, so a failure reported for this record comes from its age of
// 901 seconds alone, against a limit of 900.
Document missed(const std::string& id, const Document& status = consts::NODE_HEALTH_GREEN) {
  return secondary(id, status, Document::array(), Document::array(), kMissed);
}

// One replication entry of the primary's record.
Document repl(const std::string& id, const Document& total_lag, const Document& bytes,
              const std::string& comment = "streaming") {
  // Both lag values are Documents because the shown lag may be a text such as "5 MB" or a plain
  // number. The threshold cases vary the byte count, while the other value is what the mail
  // prints.
  return {{"nodeId", id},
          {"total_lag", total_lag},
          {"total_lag_in_bytes", bytes},
          {"comment", comment}};
}

// Built from the same template as the mail, so a change of wording in the constants does not break
// the expected bodies; the line's presence, place and values are what is tested.
std::string lag_line(const std::string& lag) {
  return mc::fill_template(mc::LAG_INFORMATION_MSG, {lag}) + "\n";
}
// Takes the node's lag and then the limit in GiB, both as text. The limit is "1" unless the case
// sets its own threshold.
std::string over_line(const std::string& lag, const std::string& gib) {
  return mc::fill_template(mc::LAG_THRESHOLD_REACHED_MSG, {lag, gib}) + "\n";
}

// The drill state comes after other text, so these cases pass only if it is looked for inside the
// comment and not compared with the whole of it.
const std::string kDrill = std::string("since 10:02 ") + consts::FIREDRILL_IN_PROGRESS_STATE;
// The leading newline puts the checklist on the line below "Failure reason:", unlike the other
// reasons, which follow on the same line.
const std::string kOutOfSync = std::string("\n") + mc::SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL;

class SecondaryDetectionTest : public SiblingsTest {
 protected:
  // Starts from a cluster that raises no alarm: node-1 is the primary and the three others are all
  // in the replication table. The names share nothing with the ids, so a mix-up of the two shows
  // in the results.
  SecondaryDetectionTest() {
    // The half second makes the clock a fractional time, while the records hold whole seconds.
    fakes.clock.now = static_cast<double>(kNow) + 0.5;
    fakes.node.primary_node_id = "node-1";
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-1", "alpha");
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-2", "beta");
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-3", "gamma");
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-4", "delta");
    fakes.tunable.settings = base_settings();
    fakes.stat.replication_table = in_sync({"beta", "gamma", "delta"});
  }
  // Holds no lag threshold, so the 1 GiB default applies until a test adds the setting.
  static Document base_settings() {
    return {{consts::CONFIGPROPS_KEY_ENABLED, true},
            {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  }
  // Builds the replication table from node names, not ids. A secondary whose name is left out
  // counts as out of sync, provided the test for it is reached.
  static Document in_sync(const std::vector<std::string>& names) {
    Document table = Document::array();
    for (const auto& n : names) table.push_back({{"node_name", n}});
    return table;
  }
  // Replaces the primary's whole record, so nothing from an earlier case stays in it. A null
  // argument keeps the key but gives it no entries, as the out-of-sync case uses.
  void set_primary_replication(const Document& replication_stat) {
    fakes.clusterhealth.records["node-1"] = {
        {"node_id", "node-1"}, {consts::NODE_HEALTH_REPLICATION_STAT, replication_stat}};
  }
};

// The cases fill this by position, so a field added or moved here shifts the values in all of
// them.
struct ClusterCase {
  const char* name;
  Document replication_stat;  // of the primary's record
  Document nodes_health;      // the secondaries' records
  // An empty list would make each secondary out of sync. The cases that pass one expect no sync
  // test, so a test run by mistake would also be likely to show in the mail.
  std::vector<std::string> replicated_to = {"beta", "gamma", "delta"};
  Document threshold = nullptr;        // the lag threshold setting; null: absent (1 GiB)
  // The failure subject wins as soon as one node has failed; drills and lag without a failed node
  // get the other subject.
  std::optional<std::string> subject;  // nullopt: nothing is sent
  std::string body;
  // A missed heartbeat or a fire drill settles the matter before this test. In the case with two
  // failed nodes and one lagging, node-2 has missed its heartbeat, so node-3 and node-4 make the
  // count 2.
  std::size_t sync_tests = 0;  // how many secondaries reached the out-of-sync test
};

// Runs each cluster through one detection call and compares the complete mail, so the order of the
// groups, the blank lines and the closing text are all fixed here.
TEST_F(SecondaryDetectionTest, ClustersAndTheirNotification) {
  // Groups come in the order drill, failed, lag, and a node can be in two of them: in the last
  // case beta is in a drill and 9 GiB behind, so it stands in the first and the third. Within a
  // group the nodes follow the health records, not the lag entries: node-3's entry comes first in
  // the lag-only case, yet beta is listed first. Red fails a node only together with a service or
  // connection that is down. The limit itself is allowed: 1073741824 bytes pass, 1073741825 are
  // reported.
  const std::vector<ClusterCase> cases = {
      {"healthy",
       {repl("node-2", "5 MB", 5242880), repl("node-3", "1 GB", GiB)},
       {secondary("node-2"), secondary("node-3")},
       {"beta", "gamma"},
       nullptr,
       std::nullopt,
       "",
       2},
      {"fire drill with a missed heartbeat: drill group only",
       Document::array({repl("node-2", "5 MB", 5242880, kDrill)}),
       Document::array({missed("node-2", consts::NODE_HEALTH_RED)}),
       {},
       nullptr,
       mc::mconsts_142,
       std::string(mc::mconsts_150) + "Node:beta\n" + lag_line("5 MB") + "\n\n" + mc::mconsts_140,
       0},
      {"fire drill without a lag entry says so",
       Document::array({{{"nodeId", "node-2"}, {"comment", kDrill}}}),
       Document::array({secondary("node-2")}),
       {},
       nullptr,
       mc::mconsts_142,
       std::string(mc::mconsts_150) + "Node:beta\n" + lag_line("unknown") + "\n\n" +
           mc::mconsts_140,
       0},
      {"fire drill over the threshold: drill and lag groups",
       Document::array({repl("node-2", "2 GB", 2 * GiB, kDrill)}),
       Document::array({secondary("node-2")}),
       {},
       nullptr,
       mc::mconsts_142,
       std::string(mc::mconsts_150) + "Node:beta\n" + lag_line("2 GB") + "\n\n" + mc::mconsts_151 +
           "Node:beta\n" + over_line("2 GB", "1") + "\n\n" + mc::mconsts_140,
       0},
      {"missed heartbeat and out of sync: the heartbeat reason, no sync test",
       Document::array({repl("node-2", "5 MB", 5242880)}),
       Document::array({missed("node-2")}),
       {},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_123) + "Node: beta\n" + lag_line("5 MB") +
           "Failure reason:" + mc::mconsts_143 + "\n\n" + mc::mconsts_140,
       0},
      {"red with no failure verdict is not failed",
       Document::array({repl("node-2", "5 MB", 5242880)}),
       Document::array({secondary("node-2", consts::NODE_HEALTH_RED)}),
       {"beta"},
       nullptr,
       std::nullopt,
       "",
       1},
      {"yellow with a service down is not failed",
       Document::array({repl("node-2", "5 MB", 5242880)}),
       Document::array({secondary("node-2", consts::NODE_HEALTH_YELLOW, {"elasticsearch"})}),
       {"beta"},
       nullptr,
       std::nullopt,
       "",
       1},
      {"no status: services down is not enough",
       Document::array({repl("node-2", "5 MB", 5242880)}),
       Document::array({secondary("node-2", nullptr, {"postgresql"})}),
       {"beta"},
       nullptr,
       std::nullopt,
       "",
       1},
      {"lag exactly at the threshold",
       Document::array({repl("node-2", "1 GiB", GiB)}),
       Document::array({secondary("node-2")}),
       {"beta"},
       nullptr,
       std::nullopt,
       "",
       1},
      {"lag one byte over the threshold",
       Document::array({repl("node-2", "1 GiB", GiB + 1)}),
       Document::array({secondary("node-2")}),
       {"beta"},
       nullptr,
       mc::mconsts_142,
       std::string(mc::mconsts_151) + "Node:beta\n" + over_line("1 GiB", "1") + "\n\n" +
           mc::mconsts_140,
       1},
      {"two failed and one over the threshold",
       {repl("node-2", "5 MB", 5242880), repl("node-3", "1 kB", 1024),
        repl("node-4", "1.1 GB", 1181116006)},
       {missed("node-2"),
        secondary("node-3", consts::NODE_HEALTH_RED, {"postgresql", "rabbitmq-server"}),
        secondary("node-4")},
       {"beta", "gamma", "delta"},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_123) + "Node: beta\n" + lag_line("5 MB") +
           "Failure reason:" + mc::mconsts_143 + "\n\n" + "Node: gamma\n" + lag_line("1 kB") +
           "Failure reason:postgresql,rabbitmq-server service(s) not running.\n\n" +
           mc::mconsts_151 + "Node:delta\n" + over_line("1.1 GB", "1") + "\n\n" + mc::mconsts_140,
       2},
      {"only lag-threshold nodes",
       {repl("node-3", "3 GB", 3 * GiB), repl("node-2", "2 GB", 2 * GiB)},
       {secondary("node-2"), secondary("node-3")},
       {"beta", "gamma"},
       nullptr,
       mc::mconsts_142,
       std::string(mc::mconsts_151) + "Node:beta\n" + over_line("2 GB", "1") + "\n\n" +
           "Node:gamma\n" + over_line("3 GB", "1") + "\n\n" + mc::mconsts_140,
       2},
      {"failed node without a replication entry has no lag line",
       Document::array({repl("node-3", "1 kB", 1024)}),
       Document::array(
           {secondary("node-2", consts::NODE_HEALTH_RED, Document::array(), {"postgres"})}),
       {"beta"},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_123) + "Node: beta\n" +
           "Failure reason:connectivity to postgres down.\n\n" + mc::mconsts_140,
       1},
      {"out-of-sync reason",
       nullptr,
       {secondary("node-2"), secondary("node-3")},
       {"gamma"},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_123) + "Node: beta\n" + "Failure reason:" + kOutOfSync + "\n\n" +
           mc::mconsts_140,
       2},
      {"a numeric lag is written as its digits",
       Document::array({repl("node-2", 123456, 123456)}),
       Document::array({missed("node-2")}),
       {},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_123) + "Node: beta\n" + lag_line("123456") +
           "Failure reason:" + mc::mconsts_143 + "\n\n" + mc::mconsts_140,
       0},
      {"threshold from the settings, as a text",
       {repl("node-2", "2 GiB", 2 * GiB), repl("node-3", "2 GiB + 1 B", 2 * GiB + 1)},
       {secondary("node-2"), secondary("node-3")},
       {"beta", "gamma"},
       "2",
       mc::mconsts_142,
       std::string(mc::mconsts_151) + "Node:gamma\n" + over_line("2 GiB + 1 B", "2") + "\n\n" +
           mc::mconsts_140,
       2},
      {"all three groups in their order",
       {repl("node-2", "9 GB", 9 * GiB, kDrill), repl("node-3", "4 GB", 4 * GiB)},
       {secondary("node-2"), missed("node-3")},
       {"beta"},
       nullptr,
       mc::mconsts_141,
       std::string(mc::mconsts_150) + "Node:beta\n" + lag_line("9 GB") + "\n\n" + mc::mconsts_123 +
           "Node: gamma\n" + lag_line("4 GB") + "Failure reason:" + mc::mconsts_143 + "\n\n" +
           mc::mconsts_151 + "Node:beta\n" + over_line("9 GB", "1") + "\n\n" + "Node:gamma\n" +
           over_line("4 GB", "1") + "\n\n" + mc::mconsts_140,
       0},
  };
  for (const auto& c : cases) {
    // The counts below are per case, so the calls of the case before must go first.
    fakes.log.clear();
    set_primary_replication(c.replication_stat);
    fakes.stat.replication_table = in_sync(c.replicated_to);
    // Rebuilt for each case, or the threshold of "2" would carry over into the case after it and
    // hide its 4 GB lag's limit of 1.
    fakes.tunable.settings = base_settings();
    if (!c.threshold.is_null())
      fakes.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD] = c.threshold;

    module._detect_secondary_nodes_failure(c.nodes_health);

    // Each test asks for the replication table; whether the replication is
    // watched is read once for all of them.
    EXPECT_EQ(fakes.log.count("stat.get_secondary_nodes_from_replication_table"), c.sync_tests)
        << c.name;
    // Reading the configuration is put off until a node needs the sync test and then done once:
    // two tested nodes still give 1, none gives 0.
    EXPECT_EQ(fakes.log.count("conf.read_config_file"), c.sync_tests > 0 ? 1u : 0u) << c.name;
    if (!c.subject) {
      // The loop moves on here because there is no request to take apart when nothing was sent.
      EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u) << c.name;
      continue;
    }
    // Fatal on a mismatch, since the lines below read the recorded command. It also shows that all
    // groups go out in a single mail when they are this short.
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u) << c.name;
    const Document params = sent_request(fakes.log).at("params");
    EXPECT_EQ(params.at("subject"), *c.subject) << c.name;
    EXPECT_EQ(params.at("content").get<std::string>(), c.body) << c.name;
    EXPECT_EQ(params.at("content_type"), "text/plain") << c.name;
  }
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(SecondaryDetectionTest, CallsFollowTheOrderOfTheRules) {
  // Gives node-2 a lag well under the limit. It is also in the fixture's replication table, so
  // node-3 alone causes the mail.
  set_primary_replication(Document::array({repl("node-2", "5 MB", 5242880)}));
  module._detect_secondary_nodes_failure(Document::array({secondary("node-2"), missed("node-3")}));
  // Compares the whole sequence, so an extra, dropped or moved call fails the test. The store's
  // write time is asked for node-2 only: node-3's own timestamp already shows the missed
  // heartbeat.
  EXPECT_EQ(
      fakes.log.names(),
      (std::vector<std::string>{
          "node.get_primary_node_id", "clusterhealth.get_node_health", "tunable.get_ha_settings",
          // node-2: heartbeat (its timestamp, then the store's write time), then the
          // out-of-sync test (it is fresh and not in a drill)
          "tunable.get_ha_settings", "clusterhealth.get_node_health_write_time",
          "conf.read_config_file", "stat.get_secondary_nodes_from_replication_table",
          // node-3: heartbeat missed, so no sync test
          "tunable.get_ha_settings",
          // the notification
          "tunable.get_ha_settings", "config.get", "common_utils.execute_cmd"}));
  // The id handed over is the one the node component gave for the primary, so this lookup depends
  // on the first call.
  EXPECT_EQ(fakes.log.args_of("clusterhealth.get_node_health"), Document::array({"node-1"}));
}

TEST_F(SecondaryDetectionTest, MassFailureIsMailedInPartsThatEachFitTheCommandLine) {
  // 1000 secondaries whose heartbeats all stopped, each with its lag.
  Document nodes = Document::array();
  // Lag entries and health records are built side by side, because the detection matches them by
  // node id.
  Document entries = Document::array();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "sec-" + std::to_string(i);
    names.push_back("secondary-node-" + std::to_string(i));
    module.NODE_ID_TO_NODE_NAME_MAP.set(id, names.back());
    nodes.push_back(missed(id));
    // The largest lag is 999 * 1048576 = 1047527424 bytes, just under the 1 GiB limit. No node
    // lands in the lag group, so each part holds failed nodes alone; the product also fits a
    // 32-bit int.
    entries.push_back(repl(id, std::to_string(i) + " MB", i * 1048576));
  }
  set_primary_replication(entries);

  module._detect_secondary_nodes_failure(nodes);

  const std::size_t n = fakes.log.count("common_utils.execute_cmd");
  // With a single mail the rest would pass without testing the split at all.
  ASSERT_GE(n, 2u);
  // Collects the node blocks of all parts, without their opening and closing texts, to be compared
  // as one string.
  std::string blocks;
  for (std::size_t i = 0; i < n; ++i) {
    const Document args = fakes.log.args_of("common_utils.execute_cmd", i);
    // The payload is the last argument of the command. The added 1 is for the zero byte that ends
    // an argument, which counts towards the limit too.
    EXPECT_LE(args.at(0).back().get<std::string>().size() + 1, kMaxPayloadArgument);
    const Document params = sent_request(fakes.log, i).at("params");
    // Parts are numbered from 1 and each one names the total, so the number of parts has to be
    // known before the first is sent.
    EXPECT_EQ(params.at("subject"), std::string(mc::mconsts_141) + " (part " +
                                        std::to_string(i + 1) + " of " + std::to_string(n) + ")");
    std::string content = params.at("content").get<std::string>();
    // Each part is a complete mail with its own opening and closing text. These checks are fatal
    // because the cutting below relies on both being there.
    ASSERT_EQ(content.rfind(mc::mconsts_123, 0), 0u) << "part " << i + 1;
    // Guards the subtraction in the next check: the sizes are unsigned, so a shorter content would
    // wrap round to a huge position.
    ASSERT_GT(content.size(), std::string(mc::mconsts_140).size());
    ASSERT_EQ(content.substr(content.size() - std::string(mc::mconsts_140).size()),
              mc::mconsts_140);
    blocks += content.substr(
        std::string(mc::mconsts_123).size(),
        content.size() - std::string(mc::mconsts_123).size() - std::string(mc::mconsts_140).size());
  }
  // Rebuilds the blocks from the loop index alone. A block that is lost, repeated, moved or
  // divided between two parts makes the joined text differ.
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    expected += "Node: " + names[i] + "\n" + lag_line(std::to_string(i) + " MB") +
                "Failure reason:" + mc::mconsts_143 + "\n\n";
  }
  EXPECT_EQ(blocks, expected) << "every failed node once, in order, no block cut";
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(SecondaryDetectionTest, NoSecondariesReadsNothing) {
  // Null, an empty array and an empty object all mean no secondaries. The call returns before its
  // first lookup, so not even the primary's id is asked for.
  for (const Document& none : {Document(nullptr), Document::array(), Document::object()}) {
    module._detect_secondary_nodes_failure(none);
    EXPECT_TRUE(fakes.log.calls().empty()) << dumps(none);
  }
}

// Each case breaks one input of a run that would otherwise report a failed node, so the missing
// mail is due to the error and not to a healthy cluster.
TEST_F(SecondaryDetectionTest, AnErrorEndsTheCallAndNothingIsSent) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeSiblings&)> arrange;
    Document nodes_health;
  };
  const Document failed_beta = Document::array({missed("node-2")});
  // Where the order of the records matters, a good one comes first: the failed node is judged
  // before the error turns up and must still not be mailed. The configuration case adds a fresh
  // node-3, because a node with a missed heartbeat skips the sync test and the configuration would
  // not be read.
  const std::vector<Case> cases = {
      {"record without node_id", [](testing::FakeSiblings&) {},
       Document::array({missed("node-2"), Document{{"timestamp", kNow}}})},
      {"failed node missing from the name map",
       [this](testing::FakeSiblings&) {
         // Keeps node-3 known, so the lookup that fails is the one for node-2, after another
         // failed node was already named.
         module.NODE_ID_TO_NODE_NAME_MAP.clear_for_test();
         module.NODE_ID_TO_NODE_NAME_MAP.set("node-3", "gamma");
       },
       Document::array({missed("node-3"), missed("node-2")})},
      {"threshold setting that is no number",
       [](testing::FakeSiblings& f) {
         f.tunable.settings[consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD] = "many";
       },
       failed_beta},
      {"primary record without replication section",
       [](testing::FakeSiblings& f) {
         f.clusterhealth.records["node-1"] = {{"node_id", "node-1"}};
       },
       failed_beta},
      {"configuration without postgres section",
       [](testing::FakeSiblings& f) { f.conf.config = Document::object(); },
       Document::array({missed("node-2"), secondary("node-3")})},
      {"node-state component fails",
       [](testing::FakeSiblings& f) {
         f.log.fail_on(
             "node.get_primary_node_id", [] { throw OperationalError("no primary known"); }, 1);
       },
       failed_beta},
  };
  for (const auto& c : cases) {
    fakes.log.clear();
    // Undoes the case that empties the map. Putting back node-2 is enough, as that case sets
    // node-3 itself and the others use no further secondary.
    module.NODE_ID_TO_NODE_NAME_MAP.set("node-2", "beta");
    fakes.tunable.settings = base_settings();
    fakes.conf.config = {{consts::POSTGRES_SECTION, {{consts::PG_EXTERNAL, false}}}};
    set_primary_replication(Document::array());
    // Comes after the defaults are restored, or they would overwrite what the case has just
    // broken.
    c.arrange(fakes);
    // EXPECT_THROW also accepts types derived from the one named, so a case may raise a more
    // specific error.
    EXPECT_THROW(module._detect_secondary_nodes_failure(c.nodes_health), HaError) << c.name;
    EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u) << c.name;
  }
}

// The history step takes the cycle's judgement of a record again a moment
// later (Detection::_evaluate_secondary_node_again): the same as judging the
// record afresh then, while its heartbeat stays on the same side of the
// limit; none once it crossed the limit, which may change the rule.
TEST_F(SecondaryDetectionTest, AJudgementTakenAgainLaterIsTheJudgementMadeAfresh) {
  const Document streaming = Document::array({repl("node-2", "5 MB", 5242880)});
  // In the last case the record is 895 seconds old when first judged and 905 ten seconds later,
  // which crosses the limit of 900. The stale record goes from 901 to 911 and stays on its side,
  // so its judgement can still be taken again.
  const struct {
    const char* what;
    Document record;
    Document replication_stat;
    std::vector<std::string> replicated_to;
    bool taken;
  } cases[] = {
      {"fresh", secondary("node-2"), streaming, {"beta"}, true},
      {"stale", missed("node-2"), streaming, {"beta"}, true},
      {"yellow", secondary("node-2", consts::NODE_HEALTH_YELLOW), streaming, {"beta"}, true},
      {"red, failed",
       secondary("node-2", consts::NODE_HEALTH_RED, Document::array({"nginx"})),
       streaming,
       {"beta"},
       true},
      {"lagging over the threshold",
       secondary("node-2"),
       Document::array({repl("node-2", "2 GB", 2 * GiB)}),
       {"beta"},
       true},
      {"fire drill",
       secondary("node-2"),
       Document::array({repl("node-2", "5 MB", 5242880, kDrill)}),
       {"beta"},
       true},
      {"out of sync", secondary("node-2"), streaming, {"gamma"}, true},
      {"its heartbeat missed in the meantime",
       secondary("node-2", consts::NODE_HEALTH_GREEN, Document::array(), Document::array(), 895),
       streaming,
       {"beta"},
       false},
  };
  for (const auto& c : cases) {
    // Each pass moves the clock on by 10 seconds, so it is set back here; otherwise the ages would
    // grow from case to case.
    fakes.clock.now = static_cast<double>(kNow) + 0.5;
    set_primary_replication(c.replication_stat);
    fakes.stat.replication_table = in_sync(c.replicated_to);
    // One copy of the primary's record serves both full evaluations, which leaves the clock as the
    // one thing the test changes between them.
    const Document primary = fakes.clusterhealth.records["node-1"];
    const SecondaryNodeState judged = module._evaluate_secondary_node(primary, c.record, 1);
    fakes.clock.now += 10;
    // Gets the earlier judgement and the record but not the primary's record, so the lag and sync
    // findings have to come from that judgement.
    const std::optional<SecondaryNodeState> again =
        module._evaluate_secondary_node_again(judged, c.record);
    // Made at the same clock time as the repeated judgement, to serve as the yardstick for it.
    const SecondaryNodeState afresh = module._evaluate_secondary_node(primary, c.record, 1);
    ASSERT_EQ(again.has_value(), c.taken) << c.what;
    if (!again) {
      // Shows why no judgement is given here: the fresh one falls under another rule, so carrying
      // the old one over would be wrong.
      EXPECT_NE(afresh.rule, judged.rule) << c.what;
      continue;
    }
    EXPECT_EQ(again->heartbeat, afresh.heartbeat) << c.what;
    // Equality with the fresh judgement is not enough, as both could hold the old delay. This
    // makes sure that the 10 seconds were really added.
    EXPECT_EQ(again->heartbeat.delay_in_sec, judged.heartbeat.delay_in_sec + 10) << c.what;
    EXPECT_EQ(again->rule, afresh.rule) << c.what;
    EXPECT_EQ(again->verdict, afresh.verdict) << c.what;
    EXPECT_EQ(again->lag, afresh.lag) << c.what;
    EXPECT_EQ(again->out_of_sync_tested, afresh.out_of_sync_tested) << c.what;
    EXPECT_EQ(again->out_of_sync, afresh.out_of_sync) << c.what;
    EXPECT_EQ(again->lag_threshold_reached, afresh.lag_threshold_reached) << c.what;
  }
}

}  // namespace
}  // namespace utilities::ha::health
