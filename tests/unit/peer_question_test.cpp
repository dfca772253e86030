// The question a secondary that cannot reach the primary's database puts to
// the other secondaries, through fakes: who receives, who could not be
// asked, and whether this node is cut off or the primary failed.
#include "utilities/ha/health/peer_question.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/incidents.h"
#include "utilities/ha/health/monitoring_outage.h"

namespace utilities::ha::health {
namespace {

namespace mc = message_constants;
using testing::cluster_node;
using testing::sent_request;
using testing::SiblingsTest;

// Base for the epoch times in these tests: the fake clock starts here and other moments are
// written as offsets, so kNow - 120 is two minutes before the cycle.
constexpr std::int64_t kNow = 1766000000;
// Interval 5 min x 3: the default heartbeat limit.
constexpr std::int64_t kLimit = 900;

// Leaves node_id, in_recovery and timeline at their defaults. A test that judges the answer
// directly must set node_id itself, and one about roles must set the other two; the fake siblings
// find an answer by its map key instead.
contracts::PeerAnswer answer(bool asked, const std::string& status, std::optional<double> age,
                             const std::string& why = "") {
  contracts::PeerAnswer a;
  a.asked = asked;
  a.wal_receiver_status = status;
  a.receipt_age = age;
  a.why = why;
  return a;
}

// With kLimit at 900 s the limit itself still counts as received: 900.0 passes and 900.5 does not.
// Both a streaming status and a known receipt age are needed, so an absent age is judged as not
// receiving, not as recent. An answer with asked false is kept apart from both outcomes.
TEST(PeerAnswersTest, AStreamingStandbyHeardRecentlyReceivesAndNothingElseDoes) {
  NodeNameMap names;
  names.set("node-3", "gamma");
  const struct {
    const char* name;
    contracts::PeerAnswer answer;
    PeerFinding::Kind kind;
  } cases[] = {
      {"streaming, heard 1 s ago", answer(true, "streaming", 1.0), PeerFinding::Kind::receives},
      {"streaming at the limit", answer(true, "streaming", 900.0), PeerFinding::Kind::receives},
      {"streaming, heard past the limit", answer(true, "streaming", 900.5),
       PeerFinding::Kind::does_not_receive},
      {"waiting for its primary", answer(true, "waiting", 2.0),
       PeerFinding::Kind::does_not_receive},
      {"no WAL receiver runs", answer(true, "", std::nullopt), PeerFinding::Kind::does_not_receive},
      {"streaming, never heard", answer(true, "streaming", std::nullopt),
       PeerFinding::Kind::does_not_receive},
      // NULL for a role without pg_read_all_stats: never "does not receive".
      {"a role that may not read the WAL receiver",
       answer(false, "", std::nullopt, "the user may not read the WAL receiver"),
       PeerFinding::Kind::not_asked},
      {"no answer", answer(false, "", std::nullopt, "no answer within 3 s"),
       PeerFinding::Kind::not_asked},
  };
  for (const auto& c : cases) {
    // The table row is const and carries no node id, so a copy gets the id that the name map
    // resolves to "gamma".
    contracts::PeerAnswer given = c.answer;
    given.node_id = "node-3";
    const std::vector<PeerFinding> judged = judge_peer_answers({given}, kLimit, names);
    ASSERT_EQ(judged.size(), 1U) << c.name;
    EXPECT_EQ(judged[0].kind, c.kind) << c.name;
    EXPECT_EQ(judged[0].node_name, "gamma") << c.name;
    // The reason must pass through unchanged, because the failure mail later prints it after
    // "could not be asked".
    EXPECT_EQ(judged[0].why, c.answer.why) << c.name;
  }
}

// The asking node is not among the peers but counts in both numbers. One peer that does not
// receive gives 1 + 1 of 1 + 1, "2 of 2". A peer that was not asked counts in the total alone and
// gets a line of its own.
TEST(PeerAnswersTest, TheFailureLineNamesWhereThePrimaryIsUnreachableFromAndWhoWasNotAsked) {
  PeerRound round;
  round.self_node_name = "node-b";
  PeerFinding c;
  c.node_name = "node-c";
  c.kind = PeerFinding::Kind::does_not_receive;
  round.peers = {c};
  EXPECT_EQ(unreachable_from_lines(round),
            "\nunreachable from node-b and node-c, 2 of 2 secondaries");

  // The same round goes on with node-c now unasked and node-d added: node-b and node-d make 2, and
  // the total is 1 + 2 = 3.
  round.peers[0].kind = PeerFinding::Kind::not_asked;
  round.peers[0].why = "no answer within 3 s";
  PeerFinding d;
  d.node_name = "node-d";
  d.kind = PeerFinding::Kind::does_not_receive;
  round.peers.push_back(d);
  EXPECT_EQ(unreachable_from_lines(round),
            "\nunreachable from node-b and node-d, 2 of 3 secondaries"
            "\nnode-c could not be asked: no answer within 3 s");
}

// The second argument is the node that asks and the third is the primary; both are left out of the
// questions.
TEST(PeerAnswersTest, TheQuestionsGoToTheOtherActiveSecondariesAtTheirAdvertisedAddress) {
  Document nodes = Document::array({cluster_node("node-a", "a", Document::object(), "primary"),
                                    cluster_node("node-b", "b"), cluster_node("node-c", "c"),
                                    cluster_node("node-d", "d"), cluster_node("node-e", "e")});
  // Index 3 is node-d. It stays in the registry, so its absence from the questions comes from its
  // status.
  nodes[3]["status"] = "passive";
  std::map<std::string, contracts::NodeFacts> facts;
  facts["node-c"].advertise_host = "10.0.0.3";
  facts["node-c"].advertise_port = 5433;
  const auto questions = peer_questions(nodes, "node-b", "node-a", facts);
  ASSERT_EQ(questions.size(), 2U);  // not itself, not the primary, not the passive one
  EXPECT_EQ(questions[0].node_id, "node-c");
  EXPECT_EQ(questions[0].host, "10.0.0.3");
  EXPECT_EQ(questions[0].port, 5433);
  EXPECT_EQ(questions[1].node_id, "node-e");
  // A secondary without stored facts still gets a question, with an empty host, so that it can be
  // reported as not asked instead of vanishing from the count.
  EXPECT_EQ(questions[1].host, "");  // no facts: no address, not asked
}

// Reading back must give an equal round, which covers the optional fields and the fraction in
// receipt_age. A document that cannot be understood gives no round at all, never a partly filled
// one.
TEST(PeerAnswersTest, TheKeptRoundReadsBackAsItWasAndAnythingElseIsNone) {
  PeerRound round;
  round.asked_at = kNow;
  round.self_node_id = "node-2";
  round.self_node_name = "beta";
  round.unreachable_since = kNow - 120;
  PeerFinding peer;
  peer.node_id = "node-3";
  peer.node_name = "gamma";
  peer.kind = PeerFinding::Kind::receives;
  peer.wal_receiver_status = "streaming";
  peer.receipt_age = 1.5;
  peer.in_recovery = true;
  peer.timeline = 3;
  round.peers = {peer};
  EXPECT_EQ(peer_round_from(peer_round_document(round)), round);
  // A round kept by an older program says nothing of the roles.
  Document older = peer_round_document(round);
  // The two role fields may be missing: the round is still read and they stay unknown. Reading
  // them as false or 0 would claim that the peer accepts writes.
  older["peers"][0].erase("in_recovery");
  older["peers"][0].erase("timeline");
  const auto unknown = peer_round_from(older);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->peers[0].in_recovery, std::nullopt);
  EXPECT_EQ(unknown->peers[0].timeline, std::nullopt);
  // A document with a time but without the rest of the round is refused, unlike one that lacks
  // just the role fields.
  EXPECT_EQ(peer_round_from(Document::parse(R"({"asked_at": 1})")), std::nullopt);
  Document odd = peer_round_document(round);
  // An unknown answer word voids the whole round; it is not mapped to one of the known kinds.
  odd["peers"][0]["answer"] = "maybe";
  EXPECT_EQ(peer_round_from(odd), std::nullopt);
}

// Merging goes by time: an answer replaces the stored role and timeline when the round was asked
// after the facts were observed. Other stored fields, such as the address, are kept.
TEST(PeerAnswersTest, WhatTheRoundToldOfTheRolesIsNewerThanTheStoredFactsItWasAskedAfter) {
  const auto stored_facts = [](const std::string& id, bool in_recovery, std::int64_t timeline,
                               std::int64_t at) {
    contracts::NodeFacts f;
    f.node_id = id;
    f.advertise_host = "10.0.0.9";
    f.in_recovery = in_recovery;
    f.timeline = timeline;
    f.observed_at = at;
    return f;
  };
  PeerRound round;
  // The fraction shows that asked_at is cut to whole seconds when it becomes observed_at: kNow +
  // 0.7 gives kNow, where rounding would give kNow + 1.
  round.asked_at = static_cast<double>(kNow) + 0.7;
  round.self_node_id = "node-2";
  PeerFinding promoted;
  promoted.node_id = "node-3";
  promoted.in_recovery = false;
  promoted.timeline = 3;
  // in_recovery and timeline stay empty here, and an empty field must not overwrite what is
  // stored: node-4 keeps its facts and their old observed_at.
  PeerFinding silent;  // no answer: nothing told
  silent.node_id = "node-4";
  // A peer that answered but has no stored facts gets a new entry built from its answer, so its
  // role is not lost.
  PeerFinding unstored;  // no stored facts at all
  unstored.node_id = "node-5";
  unstored.in_recovery = true;
  unstored.timeline = 1;
  round.peers = {promoted, silent, unstored};

  // These facts are 60 s older than the round, so an answer wins over them. node-1 is stored but
  // is not among the peers, so its entry must come out untouched.
  const std::map<std::string, contracts::NodeFacts> stored = {
      {"node-1", stored_facts("node-1", false, 1, kNow - 60)},
      {"node-3", stored_facts("node-3", true, 1, kNow - 60)},
      {"node-4", stored_facts("node-4", true, 1, kNow - 60)}};
  const auto told = facts_with_answers(stored, round);
  EXPECT_EQ(told.at("node-1"), stored.at("node-1")) << "the primary is not asked";
  EXPECT_EQ(told.at("node-3").in_recovery, std::optional<bool>(false));
  EXPECT_EQ(told.at("node-3").timeline, std::optional<std::int64_t>(3));
  EXPECT_EQ(told.at("node-3").observed_at, kNow);
  EXPECT_EQ(told.at("node-3").advertise_host, "10.0.0.9") << "only the role is told";
  EXPECT_EQ(told.at("node-4"), stored.at("node-4"));
  EXPECT_EQ(told.at("node-5").in_recovery, std::optional<bool>(true));
  EXPECT_EQ(told.at("node-5").observed_at, kNow);

  // Facts stored after the round was asked are the newer ones.
  auto later = stored;
  // Observed at kNow + 5, after the round was asked at kNow + 0.7, so the stored entry stays whole
  // although the answer for node-3 says it is not in recovery.
  later["node-3"] = stored_facts("node-3", true, 3, kNow + 5);
  EXPECT_EQ(facts_with_answers(later, round).at("node-3"), later.at("node-3"));
}

// node-2 (beta) cannot reach the primary's database (node-1, alpha); node-3
// (gamma) is the other secondary.
class CutOffTest : public SiblingsTest {
 protected:
  CutOffTest() {
    fakes.set_self_node_id("node-2");
    // The incident ledger and the kept peer round are written to this folder, so a temporary one
    // keeps tests from reading each other's state.
    fakes.config.state_folder = dir_.path();
    fakes.clock.now = static_cast<double>(kNow);
    fakes.node.primary_node_id = "node-1";
    fakes.cluster.nodes = {cluster_node("node-1", "alpha", Document::object(), "primary"),
                           cluster_node("node-2", "beta"), cluster_node("node-3", "gamma")};
    // The standby's copy: the primary's record is past the heartbeat limit.
    Document primary = {{"node_id", "node-1"},
                        {"timestamp", kNow - 5000},
                        {"services", {{"not_running", Document::array()}}},
                        {"connectivity", {{"not_connected", Document::array()}}},
                        {"status", consts::NODE_HEALTH_GREEN}};
    // The record is 5000 s old against a limit of 900 s, so a cycle finds the primary failed
    // unless another secondary still receives from it.
    fakes.clusterhealth.records = {{"node-1", primary}};
    // This node's own check reports no stopped service and no lost connection, so the mails that
    // the tests count are not about beta's own health.
    fakes.stat_utils.result = {{"services", {{"not_running", Document::array()}}},
                               {"connectivity", {{"not_connected", Document::array()}}}};
    fakes.monitor_self_node.result = "";
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
    // node-3 needs an address to be asked. A test that replaces this whole entry must set the
    // address again.
    fakes.facts.stored["node-3"].advertise_host = "10.0.0.3";
    fakes.facts.stored["node-3"].advertise_port = 5432;
  }

  // The primary's database unreachable: the store reads the standby.
  void degrade() {
    // The second argument of the error is the moment since which the database is unreachable, and
    // the mails print it. No count is given, so the failure lasts through all cycles of a test,
    // also after the log is cleared.
    fakes.log.fail_on("clusterhealth.update_node_health", [] {
      throw ReadOnlyStoreError("PostgreSQL at standby: read-only", static_cast<double>(kNow - 120));
    });
  }

  // Must use the same moment as degrade(), kNow - 120, or the expected mail texts no longer match.
  std::string since_text() {
    return module.convert_epoch_time_to_current_timezone(static_cast<double>(kNow - 120));
  }

  testing::TempDir dir_;
  // The mails show local time, so the zone is pinned for the life of the test; otherwise the
  // expected text would depend on the machine.
  testing::ScopedTimeZone utc_{"UTC"};
};

TEST_F(CutOffTest, AnotherSecondaryStillReceivingMakesThisNodeCutOffNotThePrimaryFailed) {
  degrade();
  fakes.facts.answers["node-3"] = answer(true, "streaming", 2.0);
  const CycleResult result = module.run_monitor_cycle(true);
  // The streamed message is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success.
  ASSERT_FALSE(result.error.has_value()) << result.error->info.message;
  EXPECT_TRUE(result.degraded());
  ASSERT_TRUE(result.cut_off());
  // One question for three nodes: beta does not ask itself, and alpha is the primary it cannot
  // reach.
  ASSERT_EQ(fakes.facts.asked.size(), 1U);
  EXPECT_EQ(fakes.facts.asked[0].host, "10.0.0.3");

  // One mail: the cut-off, and no "Primary node ... has failed".
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1U);
  const Document params = sent_request(fakes.log).at("params");
  EXPECT_EQ(params.at("subject"), "HA cluster alert: beta is cut off from the primary's database");
  EXPECT_EQ(params.at("content"),
            "beta is cut off from the primary's database since " + since_text() +
                ": other secondaries still receive from the primary, which is therefore not "
                "reported as failed from this node.\n"
                "gamma still receives from the primary (WAL receiver streaming, last message 2 s "
                "ago)\n" +
                std::string(mc::mconsts_140));
  // Kept for `status` on this node.
  const auto kept =
      peer_round_from(Document::parse(testing::read_file(peer_round_file(dir_.path()))));
  ASSERT_TRUE(kept.has_value());
  // The file must hold the same round that the cycle returned, so that status later judges by the
  // answers the cycle used.
  EXPECT_EQ(*kept, *result.peer_round);
}

TEST_F(CutOffTest, NobodyReceivingIsThePrimarysFailureWithWhereItIsUnreachableFrom) {
  // The part of the mail that is the same for all three cases; each case appends its own line on
  // where the primary is unreachable from.
  const std::string failure = mc::fill_template(mc::mconsts_122, {"alpha", mc::mconsts_143}) +
                              mc::mconsts_140 +
                              mc::fill_template(mc::PRIMARY_DB_UNREACHABLE_LINE, {since_text()});
  // gamma counts as unreachable in two ways: status "waiting", although 40 s is within the limit,
  // and "streaming" heard 1000 s ago, past 900 s. Without an answer it is not counted as
  // unreachable, which gives 1 of 2.
  const struct {
    const char* name;
    std::optional<contracts::PeerAnswer> answer;  // none: no answer within its bound
    std::string line;
  } cases[] = {
      {"gamma lost it too", answer(true, "waiting", 40.0),
       "\nunreachable from beta and gamma, 2 of 2 secondaries"},
      {"gamma heard it too long ago", answer(true, "streaming", 1000.0),
       "\nunreachable from beta and gamma, 2 of 2 secondaries"},
      {"gamma could not be asked", std::nullopt,
       "\nunreachable from beta, 1 of 2 secondaries\ngamma could not be asked: no answer within "
       "3 s"},
  };
  degrade();
  for (const auto& c : cases) {
    // The cases share one set of fakes. Without clearing, the mail count would add up, and the
    // last case would still find the answer of the case before it.
    fakes.log.clear();
    fakes.facts.answers.clear();
    if (c.answer) fakes.facts.answers["node-3"] = *c.answer;
    const CycleResult result = module.run_monitor_cycle(true);
    ASSERT_FALSE(result.error.has_value()) << c.name << ": " << result.error->info.message;
    EXPECT_FALSE(result.cut_off()) << c.name;
    // The state folder is the same for all cases, yet each cycle is expected to mail the failure
    // again.
    ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1U) << c.name;
    const Document params = sent_request(fakes.log).at("params");
    EXPECT_EQ(params.at("subject"), mc::mconsts_141) << c.name;
    EXPECT_EQ(params.at("content"), failure + c.line) << c.name;
  }
}

TEST_F(CutOffTest, TheUnreachableAlertIsHeldWhileCutOffAndSentOnceNobodyReceives) {
  degrade();
  fakes.facts.answers["node-3"] = answer(true, "streaming", 2.0);
  OutageAlertSettings settings;
  // One degraded cycle is enough for the alert, so when none is sent below, the cut-off is the
  // cause and not a count still too low.
  settings.failure_alert_cycles = 1;
  settings.cluster_name = "c";
  settings.node_name = "beta";
  const Document notification = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                                 {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  // Reads notification by reference, which must therefore outlive the calls below.
  const KeptNotificationSettings kept_settings = [&] {
    return std::optional<Document>(notification);
  };
  testing::FakeLogger log;

  const CycleResult cut_off = module.run_monitor_cycle(true);
  ASSERT_TRUE(cut_off.cut_off());
  // Drops the cut-off mail of the cycle itself, so the count below covers the outage alert alone.
  fakes.log.clear();
  const MonitoringOutage held =
      module.alert_monitoring_outage(MonitoringOutage{}, cut_off, settings, kept_settings, log);
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0U) << "no unreachable alert when cut off";
  EXPECT_FALSE(held.alerted);
  // The cycle is counted although the alert is held back, so the outage does not start again from
  // zero when the cut-off ends.
  EXPECT_EQ(held.cycles, 1);

  // With no answer from gamma nobody is known to receive, and the next cycle is no longer cut off.
  fakes.facts.answers.clear();
  const CycleResult failed_primary = module.run_monitor_cycle(true);
  ASSERT_FALSE(failed_primary.cut_off());
  fakes.log.clear();
  // The outage state lives in the value passed in and returned, so the caller must hand the
  // previous result to the next call.
  const MonitoringOutage alerted =
      module.alert_monitoring_outage(held, failed_primary, settings, kept_settings, log);
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1U);
  EXPECT_EQ(sent_request(fakes.log).at("params").at("subject"),
            mc::fill_template(mc::PRIMARY_DB_UNREACHABLE_SUBJECT, {"beta"}));
  EXPECT_TRUE(alerted.alerted);
}

// With recovery mails on, the primary's failure that beta mailed before it
// learnt that gamma still receives is not resolved by the cut-off: beta never
// saw the primary recover. It stays open, as it was, until beta reaches the
// primary's database again and sees its fresh record; then the recovery mail
// tells of it.
TEST_F(CutOffTest, BecomingCutOffResolvesNothingOfThePrimaryUntilItIsSeenAgain) {
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_NOTIFICATION_RECOVERY] = true;
  // The count of 2 makes the store write fail in the first two cycles and succeed in the third,
  // which is how beta reaches the primary's database again.
  fakes.log.fail_on(
      "clusterhealth.update_node_health",
      [] {
        throw ReadOnlyStoreError("PostgreSQL at standby: read-only",
                                 static_cast<double>(kNow - 120));
      },
      2);
  // Loads the ledger from its file on each call, so it shows what the last cycle saved. The
  // incident is returned as a copy, which lets a later state be compared with an earlier one.
  const auto primary_incident = [&]() -> std::optional<Incident> {
    const IncidentLedger ledger = IncidentLedger::load(incident_ledger_file(dir_.path()));
    for (const Incident& incident : ledger.incidents()) {
      if (incident.node_id == "node-1") return incident;
    }
    return std::nullopt;
  };
  // Subjects in the order sent since the log was last cleared. Comparing the whole list also
  // proves that no other mail went out.
  const auto subjects = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < fakes.log.count("common_utils.execute_cmd"); ++i)
      out.push_back(sent_request(fakes.log, i).at("params").at("subject").get<std::string>());
    return out;
  };

  // Nobody receives: the primary's failure, mailed and open.
  ASSERT_FALSE(module.run_monitor_cycle(true).cut_off());
  EXPECT_EQ(subjects(), std::vector<std::string>{mc::mconsts_141});
  const std::optional<Incident> opened = primary_incident();
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->closed_at.has_value());

  // gamma receives: cut off. Only the cut-off mail; the primary's incident
  // is open and unchanged.
  fakes.log.clear();
  // The clock has to move: with an unchanged time, a renewed updated_at would equal the old one
  // and the check below would prove nothing.
  fakes.clock.now = static_cast<double>(kNow + 60);
  fakes.facts.answers["node-3"] = answer(true, "streaming", 2.0);
  ASSERT_TRUE(module.run_monitor_cycle(true).cut_off());
  EXPECT_EQ(subjects(), std::vector<std::string>{
                            "HA cluster alert: beta is cut off from the primary's database"});
  const std::optional<Incident> held = primary_incident();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->closed_at.has_value());
  EXPECT_EQ(held->updated_at, opened->updated_at) << "not renewed by a cycle that did not see it";

  // The primary's database answers again and its record is fresh: resolved.
  fakes.log.clear();
  fakes.clock.now = static_cast<double>(kNow + 120);
  // 10 s old at the new clock time of kNow + 120, well within the 900 s limit, so the primary
  // counts as seen and healthy.
  fakes.clusterhealth.records["node-1"]["timestamp"] = kNow + 110;
  const CycleResult seen = module.run_monitor_cycle(true);
  ASSERT_FALSE(seen.degraded());
  ASSERT_EQ(subjects(), std::vector<std::string>{mc::INCIDENTS_RESOLVED_SUBJECT});
  const std::string body = sent_request(fakes.log).at("params").at("content").get<std::string>();
  EXPECT_NE(body.find("Node: alpha\n"), std::string::npos) << body;
  ASSERT_TRUE(primary_incident().has_value());
  // A resolved incident stays in the ledger, closed at the clock time of the cycle that saw the
  // primary again.
  EXPECT_EQ(primary_incident()->closed_at, std::optional<std::int64_t>(kNow + 120));
}

// A standby promoted behind the registry's back while the primary's database
// is down: its facts cannot reach the store (the primary's database), and
// this node's standby's copy holds them as they were before. What the
// promoted database answers when asked is how it is found; the primary's
// stored "writable", older than the failed attempt to reach it, is no split
// brain.
TEST_F(CutOffTest, AStandbyPromotedWhileThePrimarysDatabaseIsDownIsFoundByItsAnswer) {
  // Observed 30 s before the cycle, so older than the attempt to reach the primary and than the
  // answers. No address is set, which matters for node-3 below.
  const auto facts_of = [](const std::string& id, std::optional<bool> in_recovery) {
    contracts::NodeFacts f;
    f.node_id = id;
    f.in_recovery = in_recovery;
    f.timeline = 1;
    f.observed_at = kNow - 30;
    return f;
  };
  // Both answers report no WAL receiver, so gamma does not receive in either case and the
  // primary's failure is mailed in both. They differ in in_recovery and timeline, and the role
  // finding depends on that.
  contracts::PeerAnswer promoted = answer(true, "", std::nullopt);  // no WAL receiver
  promoted.in_recovery = false;
  promoted.timeline = 2;
  contracts::PeerAnswer standby = answer(true, "", std::nullopt);  // its primary is gone too
  standby.in_recovery = true;
  standby.timeline = 1;
  const struct {
    const char* name;
    contracts::PeerAnswer gamma;
    std::string found;  // the role truth mail's lines; empty: none
  } cases[] = {
      {"gamma answers that it accepts writes", promoted,
       "gamma's database accepts writes but the registry names alpha primary\n"},
      {"gamma answers that it is in recovery", standby, ""},
  };
  degrade();
  for (const auto& c : cases) {
    testing::TempDir fresh;  // a ledger of its own: every incident is new
    // Must be set before the cycle, which writes its ledger and round there. The view computed
    // below reads from the same folder, so both have to run within this pass of the loop.
    fakes.config.state_folder = fresh.path();
    fakes.log.clear();
    fakes.facts.stored["node-1"] = facts_of("node-1", false);
    fakes.facts.stored["node-2"] = facts_of("node-2", true);
    fakes.facts.stored["node-3"] = facts_of("node-3", true);
    // The assignment above replaced the entry from the fixture together with its address. Without
    // setting it again gamma could not be asked, and its promotion would not be found.
    fakes.facts.stored["node-3"].advertise_host = "10.0.0.3";
    fakes.facts.stored["node-3"].advertise_port = 5432;
    fakes.facts.answers = {{"node-3", c.gamma}};
    const CycleResult result = module.run_monitor_cycle(true);
    ASSERT_FALSE(result.error.has_value()) << c.name << ": " << result.error->info.message;
    ASSERT_TRUE(result.peer_round.has_value()) << c.name;
    EXPECT_EQ(result.peer_round->peers.at(0).in_recovery, c.gamma.in_recovery) << c.name;
    EXPECT_EQ(fakes.log.count("facts.store_node_facts"), 0U) << c.name << ": nowhere to store";
    std::vector<std::string> subjects;
    // Stays empty when no role truth mail is sent, so the comparison below fails if the expected
    // mail is missing.
    std::string role_truth;
    for (std::size_t i = 0; i < fakes.log.count("common_utils.execute_cmd"); ++i) {
      const Document params = sent_request(fakes.log, i).at("params");
      subjects.push_back(params.at("subject").get<std::string>());
      if (subjects.back() == mc::ROLE_TRUTH_SUBJECT)
        role_truth = params.at("content").get<std::string>();
    }
    // The primary's failure is mailed as ever (nobody receives from it).
    EXPECT_EQ(subjects.front(), mc::mconsts_141) << c.name;
    if (c.found.empty()) {
      // A gamma still in recovery agrees with the registry, so the primary's failure is the one
      // mail.
      EXPECT_EQ(subjects.size(), 1U) << c.name;
    } else {
      EXPECT_EQ(role_truth, c.found + mc::mconsts_140) << c.name;
    }
    // status on this node, from the kept round: the same finding, no split brain.
    ClusterViewOptions standby_copy;
    // Tells the view that it works from the standby's copy, so alpha's stored "writable" is not
    // set against gamma's answer as a second writer.
    standby_copy.primary_database_reachable = false;
    const ClusterView view = module.compute_cluster_view(standby_copy);
    EXPECT_EQ(view.summary.find("split brain"), std::string::npos) << c.name << view.summary;
    if (!c.found.empty()) {
      // Drops the newline at the end of the expected line, so the match does not depend on what
      // follows it in the summary.
      EXPECT_NE(view.summary.find(c.found.substr(0, c.found.size() - 1)), std::string::npos)
          << c.name << ": " << view.summary;
    }
  }
}

// degrade() is not called here, so the store write works. The primary's record is still 5000 s
// old: a cycle succeeds by doing its work, not by finding a healthy cluster.
TEST_F(CutOffTest, ACycleThatStoresItsRecordStoresItsFactsAndAFactsFailureIsNoCycleFailure) {
  fakes.facts.own.node_id = "node-2";
  fakes.facts.own.in_recovery = true;
  fakes.facts.own.timeline = 1;
  CycleResult result = module.run_monitor_cycle(true);
  ASSERT_EQ(result.kind(), CycleKind::succeeded) << result.kind_reason();
  // The fixture stores facts for node-3 alone, so an entry for node-2 can only come from this
  // cycle.
  ASSERT_TRUE(fakes.facts.stored.contains("node-2"));
  EXPECT_EQ(fakes.facts.stored["node-2"].in_recovery, std::optional<bool>(true));
  EXPECT_EQ(fakes.log.count("facts.ask_peers"), 0U)
      << "no question while the primary's database answers";

  // Just the facts write fails now, while the health record is still stored. The error must turn
  // up in facts_error and leave the cycle's kind as it was.
  fakes.log.fail_on("facts.store_node_facts", [] {
    throw OperationalError("PostgreSQL at db: 'INSERT INTO ha_node_facts'");
  });
  result = module.run_monitor_cycle(true);
  EXPECT_EQ(result.kind(), CycleKind::succeeded);
  ASSERT_TRUE(result.facts_error.has_value());
  EXPECT_NE(result.facts_error->find("ha_node_facts"), std::string::npos);
}

}  // namespace
}  // namespace utilities::ha::health
