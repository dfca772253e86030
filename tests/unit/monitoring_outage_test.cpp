// The count of failed and degraded cycles: which cycle mails, what the mails
// say, and how the count is kept.
#include "utilities/ha/health/monitoring_outage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"

namespace {

using utilities::ha::Document;
using utilities::ha::health::CycleVerdict;
using utilities::ha::health::LocalTime;
using utilities::ha::health::monitoring_outage_document;
using utilities::ha::health::monitoring_outage_from;
using utilities::ha::health::MonitoringOutage;
using utilities::ha::health::next_monitoring_outage;
using Kind = CycleVerdict::Kind;

// This is 20811 times 86400, a midnight in UTC, so an offset of 60 or 180 seconds shows in the
// mail texts as a plain 00:01:00 or 00:03:00.
constexpr double T0 = 1798070400;  // Dec-24-2026 00:00:00 UTC

// Runs the verdicts in order from no outage; returns the subject of the
// mail of each cycle ("" for none). The alert counts as handed over unless
// the cycle's index is in `undelivered`.
std::vector<std::string> subjects(const std::vector<Kind>& kinds, std::int64_t alert_cycles,
                                  const std::vector<std::size_t>& undelivered = {}) {
  LocalTime local_time;
  MonitoringOutage kept;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Cycles are a minute apart and carry their index in the reason, so no two verdicts of a run
    // are equal.
    const CycleVerdict verdict{kinds[i], "reason " + std::to_string(i), T0 + 60.0 * i};
    auto step = next_monitoring_outage(local_time, kept, verdict, alert_cycles, "prod", "node-b");
    out.push_back(step.mail ? step.mail->subject : "");
    // The step says that its mail is an alert but leaves the outage unmarked; whoever sends the
    // mail sets alerted after the hand-over. An index in undelivered skips this, and the next
    // failed or degraded cycle then finds the alert still due.
    if (step.mail_is_alert &&
        std::find(undelivered.begin(), undelivered.end(), i) == undelivered.end()) {
      step.outage.alerted = true;
    }
    // The outage returned by one step is the input of the next. The count, the first reason and
    // the alerted mark live nowhere else, so a dropped result would start the count anew.
    kept = step.outage;
  }
  return out;
}

TEST(MonitoringOutageTest, WhichCyclesMail) {
  const std::string fails = "HA monitoring alert: monitoring of prod fails on node-b";
  const std::string unreachable =
      "HA monitoring alert: the primary's database is unreachable from node-b";
  const std::string recovered = "HA monitoring: monitoring of prod works again on node-b";
  const Kind ok = Kind::succeeded, failed = Kind::failed, degraded = Kind::degraded;
  // With a count of 3, three failed cycles give "", "", alert: the mail comes with the cycle that
  // makes the count reach 3, not with the one after it. Later bad cycles stay silent once the
  // alert is marked, and the first success mails the recovery and ends the outage.
  const struct {
    const char* what;
    std::vector<Kind> kinds;
    // The number of consecutive bad cycles that makes an alert due. 1 mails at once; 0 does not
    // mean "at once" but switches off both the alert and the recovery mail.
    std::int64_t alert_cycles;
    // Indices from 0 of cycles whose alert was not handed over. With a count of 2 and {1}, cycle 1
    // mails but is not marked, cycle 2 mails the same subject again and is marked, cycle 3 is
    // silent.
    std::vector<std::size_t> undelivered;
    // One subject per cycle, so a mail that is missing, doubled or one cycle late fails the
    // comparison as well as a wrong text does.
    std::vector<std::string> expected;
  } cases[] = {
      {"healthy", {ok, ok}, 3, {}, {"", ""}},
      {"the third failed cycle mails, once, and the first good one says so",
       {failed, failed, failed, failed, failed, ok, ok},
       3,
       {},
       {"", "", fails, "", "", recovered, ""}},
      {"an outage shorter than the count is never mailed",
       {failed, failed, ok},
       3,
       {},
       {"", "", ""}},
      {"0 turns the mails off", {failed, failed, failed, failed, ok}, 0, {}, {"", "", "", "", ""}},
      {"1 mails on the first failed cycle", {failed, ok}, 1, {}, {fails, recovered}},
      {"degraded cycles have their own mail",
       {degraded, degraded, degraded, ok},
       3,
       {},
       {"", "", unreachable, recovered}},
      {"both kinds count toward one outage; the alert tells of the kind that makes it due",
       {degraded, degraded, failed, failed, failed, ok},
       3,
       {},
       {"", "", fails, "", "", recovered}},
      {"a server that stops answering: the cycle that waited fails, the next ones degrade",
       {failed, degraded, degraded, degraded, ok},
       3,
       {},
       {"", "", unreachable, "", recovered}},
      {"kinds that alternate are still mailed",
       {failed, degraded, failed, degraded, failed},
       3,
       {},
       {"", "", fails, "", ""}},
      {"the end of an outage is mailed whatever kind its alert told of",
       {failed, failed, failed, degraded, degraded, ok},
       3,
       {},
       {"", "", fails, "", "", recovered}},
      {"an alert that was not handed over is tried again next cycle",
       {failed, failed, failed, failed, ok},
       2,
       {1},
       {"", fails, fails, "", recovered}},
      {"no recovery mail when no alert went out", {failed, failed, ok}, 2, {1, 2}, {"", fails, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subjects(c.kinds, c.alert_cycles, c.undelivered), c.expected) << c.what;
  }
}

TEST(MonitoringOutageTest, TheMailsSayWhereSinceWhenAndWhy) {
  LocalTime local_time;
  // The mails print times in the local zone, and the expected texts below name UTC.
  utilities::ha::testing::ScopedTimeZone utc("UTC");
  MonitoringOutage kept;
  // Two cycles that fail for different reasons, one short of the count of 3. Their steps' mails
  // are dropped here; what matters is which reason and which start the outage keeps.
  for (int i = 0; i < 2; ++i) {
    kept = next_monitoring_outage(
               local_time, kept,
               {Kind::failed, i == 0 ? "cannot connect to PostgreSQL" : "other", T0 + 60 * i}, 3,
               "prod", "node-b")
               .outage;
  }
  // The third verdict makes the alert due, but its own reason, "third", does not show: while the
  // kind stays the same, the outage keeps the reason and the start of its first cycle.
  auto step = next_monitoring_outage(local_time, kept, {Kind::failed, "third", T0 + 120}, 3, "prod",
                                     "node-b");
  ASSERT_TRUE(step.mail.has_value());
  EXPECT_EQ(step.mail->message,
            "monitoring of prod fails on node-b since Dec-24-2026 00:00:00 UTC: cannot connect to "
            "PostgreSQL\n3 consecutive cycles so far; one more mail follows when a cycle succeeds "
            "again.");
  // The fields in order are the kind, the count, the start of the outage, the reason, the alerted
  // mark and the start of the present kind. The two times are equal because the kind has not
  // changed, and alerted is still false because nothing has handed the mail over yet.
  EXPECT_EQ(step.outage,
            (MonitoringOutage{Kind::failed, 3, T0, "cannot connect to PostgreSQL", false, T0}));
  // This plays the part of the sender after a hand-over. Without it the success below would bring
  // no recovery mail, since nobody would have been told of the outage.
  step.outage.alerted = true;
  // The success at T0 + 180 is the 00:03:00 of the message. It ends the outage without being
  // counted, so the text says 3 cycles, not 4.
  const auto recovery = next_monitoring_outage(
      local_time, step.outage, {Kind::succeeded, "", T0 + 180}, 3, "prod", "node-b");
  ASSERT_TRUE(recovery.mail.has_value());
  EXPECT_EQ(recovery.mail->message,
            "monitoring of prod works again on node-b since Dec-24-2026 00:03:00 UTC, after 3 "
            "cycles that failed or ran without the primary's database since Dec-24-2026 00:00:00 "
            "UTC.");
  // No store outage was recorded on the way, so nothing outlives the recovery and the result
  // equals a fresh outage.
  EXPECT_EQ(recovery.outage, MonitoringOutage{});

  // An empty previous outage and a count of 1 make the first degraded cycle due at once. The
  // reason goes into the mail as given, colons included, and the wording "1 consecutive cycles" is
  // the same for one cycle as for several.
  const auto degraded = next_monitoring_outage(
      local_time, {}, {Kind::degraded, "127.0.0.1:5432/ha_health: connection refused", T0}, 1,
      "prod", "node-c");
  ASSERT_TRUE(degraded.mail.has_value());
  EXPECT_EQ(degraded.mail->message,
            "the primary's database is unreachable from node-c since Dec-24-2026 00:00:00 UTC: "
            "127.0.0.1:5432/ha_health: connection refused\n1 consecutive cycles so far; one more "
            "mail follows when a cycle succeeds again.");
}

// A cycle that waited on a server gone silent fails; the ones after it read
// the standby. The alert says since when the primary's database has been
// unreachable (the standby's first read), the recovery mail since when
// monitoring has not worked, counting every cycle of the outage.
TEST(MonitoringOutageTest, AnOutageOfBothKindsIsOneOutage) {
  utilities::ha::testing::ScopedTimeZone utc("UTC");
  LocalTime local_time;
  // The outage starts as a failed one; its start, T0, has to survive the changes of kind that
  // follow.
  MonitoringOutage kept =
      next_monitoring_outage(local_time, {}, {Kind::failed, "no answer within 4 s", T0}, 3, "prod",
                             "node-b")
          .outage;
  // A change of kind keeps the count and the start of the outage but replaces the reason and the
  // start of the kind. The count goes from 1 to 2, the start stays T0, and the kind starts at T0 +
  // 50.
  kept = next_monitoring_outage(local_time, kept, {Kind::degraded, "unreachable", T0 + 50}, 3,
                                "prod", "node-b")
             .outage;
  EXPECT_EQ(kept, (MonitoringOutage{Kind::degraded, 2, T0, "unreachable", false, T0 + 50}));
  // The time is T0 + 50 again because a degraded verdict carries the moment since when the
  // database has been unreachable, which does not move from cycle to cycle. The kind is unchanged,
  // so "unreachable" stays the reason and "still" is dropped.
  auto step = next_monitoring_outage(local_time, kept, {Kind::degraded, "still", T0 + 50}, 3,
                                     "prod", "node-b");
  ASSERT_TRUE(step.mail.has_value());
  EXPECT_TRUE(step.mail_is_alert);
  // The alert mixes two scopes: its time and reason belong to the present kind (00:00:50), while
  // its count of 3 includes the failed cycle at T0.
  EXPECT_EQ(step.mail->message,
            "the primary's database is unreachable from node-b since Dec-24-2026 00:00:50 UTC: "
            "unreachable\n3 consecutive cycles so far; one more mail follows when a cycle "
            "succeeds again.");
  step.outage.alerted = true;
  // The kind changes once more, now with the alert marked. Count, reason and start of the kind are
  // updated as before, but the mark is carried over and holds back a second alert.
  step = next_monitoring_outage(local_time, step.outage, {Kind::failed, "deadline", T0 + 180}, 3,
                                "prod", "node-b");
  EXPECT_FALSE(step.mail.has_value()) << "one alert per outage";
  EXPECT_EQ(step.outage, (MonitoringOutage{Kind::failed, 4, T0, "deadline", true, T0 + 180}));
  // The recovery text goes by the whole outage: 4 cycles since T0, not since the last change of
  // kind at T0 + 180.
  const auto recovery = next_monitoring_outage(
      local_time, step.outage, {Kind::succeeded, "", T0 + 240}, 3, "prod", "node-b");
  ASSERT_TRUE(recovery.mail.has_value());
  EXPECT_EQ(recovery.mail->message,
            "monitoring of prod works again on node-b since Dec-24-2026 00:04:00 UTC, after 4 "
            "cycles that failed or ran without the primary's database since Dec-24-2026 00:00:00 "
            "UTC.");
}

// Which cycles count as failed: an error before detection, and a cycle that
// its deadline stopped in any step (detection included, whose other errors
// do not count); a degraded cycle is its own kind.
TEST(MonitoringOutageTest, CycleVerdictOfEachEnd) {
  using utilities::ha::health::cycle_verdict;
  using utilities::ha::health::CycleError;
  using utilities::ha::health::CycleResult;
  using utilities::ha::health::CycleStep;
  const struct {
    const char* what;
    std::optional<CycleStep> error_step;  // none: no error
    // This is what makes an error in detection count: with false the cycle still passes as
    // succeeded, with true it is failed.
    bool deadline_exceeded;
    // A degraded cycle can also have an error. The deadline case with both set expects failed, so
    // the failure outranks the degradation.
    bool degraded;
    Kind expected;
  } cases[] = {
      {"no error", std::nullopt, false, false, Kind::succeeded},
      {"an error in the collection", CycleStep::collection, false, false, Kind::failed},
      {"an error in detection", CycleStep::detection, false, false, Kind::succeeded},
      {"the deadline in the collection", CycleStep::collection, true, false, Kind::failed},
      {"the deadline in detection", CycleStep::detection, true, false, Kind::failed},
      {"the deadline in detection of a degraded cycle", CycleStep::detection, true, true,
       Kind::failed},
      {"degraded", std::nullopt, false, true, Kind::degraded},
  };
  // Each row becomes a cycle result that is judged twice, by its own kind() and by
  // cycle_verdict(). The two must agree, or a cycle could be counted as one kind and treated
  // elsewhere as another.
  for (const auto& c : cases) {
    CycleResult result;
    result.started_at = T0;
    if (c.error_step) {
      CycleError error;
      error.info.message = "why";
      error.step = c.error_step;
      error.deadline_exceeded = c.deadline_exceeded;
      result.error = error;
    }
    // The reason and the time since when the database has been unreachable. The time is a minute
    // before the cycle's start, so the check below can tell which of the two the verdict takes.
    if (c.degraded) result.primary_database_unreachable = {{"refused"}, T0 - 60};
    const CycleVerdict verdict = cycle_verdict(result);
    EXPECT_EQ(result.kind(), c.expected) << c.what;
    EXPECT_EQ(verdict.kind, c.expected) << c.what;
    // In the row that is both degraded and past its deadline this also proves where the reason
    // comes from: it must be the error's "why", not the "refused" of the degradation.
    if (c.expected == Kind::failed) {
      EXPECT_EQ(verdict.reason, "why") << c.what;
    }
    if (c.expected == Kind::degraded) {
      EXPECT_EQ(verdict.reason, "refused") << c.what;
      EXPECT_EQ(verdict.at, T0 - 60) << c.what << ": since when unreachable";
    }
  }
}

// The store's outage as the count sees it: the cycles that failed because the
// store could not be reached (an OperationalError) or ran degraded; when a
// cycle succeeds again, the outage is kept as the store's last one, until
// the start of that cycle, through later outages of other causes.
TEST(MonitoringOutageTest, TheStoresLastOutageIsKeptAfterItEnds) {
  utilities::ha::health::LocalTime local_time;
  // Runs one step and keeps just its outage. The verdicts below never reach three bad cycles in a
  // row, so no mail is due and the store's times can be followed by themselves.
  const auto next = [&](const MonitoringOutage& previous, Kind kind, double at,
                        bool store_unreachable) {
    return utilities::ha::health::next_monitoring_outage(
               local_time, previous, CycleVerdict{kind, "why", at, store_unreachable}, 3, "c", "n")
        .outage;
  };
  // The first cycle that cannot reach the store opens the store's outage at its own time, T0. The
  // degraded cycle a minute later continues it without moving that start.
  MonitoringOutage outage = next(MonitoringOutage{}, Kind::failed, T0, true);
  EXPECT_TRUE(outage.store_unreachable);
  outage = next(outage, Kind::degraded, T0 + 60, true);
  outage = next(outage, Kind::succeeded, T0 + 120, false);
  // The success ends the outage in course but not the record of the store's: it closes that one at
  // T0 + 120, the time of the succeeding verdict, and keeps both ends.
  EXPECT_EQ(outage.kind, Kind::succeeded);
  EXPECT_EQ(outage.store_down_since, T0);
  EXPECT_EQ(outage.store_down_until, T0 + 120);
  // An outage of another cause (the collector, say) neither ends nor
  // replaces it.
  outage = next(outage, Kind::failed, T0 + 180, false);
  // The flag describes the outage in course, so a failure with another cause leaves it false even
  // though the earlier store times are still kept.
  EXPECT_FALSE(outage.store_unreachable);
  outage = next(outage, Kind::succeeded, T0 + 240, false);
  // Still T0 + 120 and not T0 + 240: a success closes a store outage only if the outage it ends
  // was one of the store.
  EXPECT_EQ(outage.store_down_until, T0 + 120);

  using utilities::ha::health::cycle_verdict;
  using utilities::ha::health::CycleError;
  using utilities::ha::health::CycleResult;
  // The steps above were given the flag by hand; from here on it is cycle_verdict that must derive
  // it from the error.
  CycleResult refused;
  refused.error = CycleError{};
  refused.error->step = utilities::ha::health::CycleStep::backup_list_nodes;
  refused.error->store_unavailable = true;
  EXPECT_TRUE(cycle_verdict(refused).store_unreachable);
  // The step is left as it was and just the mark of the error changes, which shows that the mark
  // decides and not the step that failed.
  refused.error->store_unavailable = false;
  EXPECT_FALSE(cycle_verdict(refused).store_unreachable);
}

TEST(MonitoringOutageTest, KeptAsADocumentAndReadBack) {
  // The half second guards the times against being stored as whole seconds; 0.5 has an exact
  // binary form, so comparing for equality is sound.
  const MonitoringOutage outage{Kind::degraded, 4, T0 + 0.5, "why", true, T0 + 90};
  EXPECT_EQ(monitoring_outage_from(monitoring_outage_document(outage)), outage);
  // As earlier versions kept it: the outage had one kind all along.
  EXPECT_EQ(monitoring_outage_from(Document::parse(
                R"({"kind": "failed", "cycles": 2, "since": 5, "reason": "r", "alerted": true})")),
            (MonitoringOutage{Kind::failed, 2, 5, "r", true, 5}));
  EXPECT_EQ(monitoring_outage_from(monitoring_outage_document(MonitoringOutage{})),
            MonitoringOutage{});
  // The store's last outage is kept with no outage in course as well.
  MonitoringOutage after_store_outage;
  // Just the two store times are set and the rest stays at its defaults. A writer that stored
  // nothing whenever no outage is in course would lose them.
  after_store_outage.store_down_since = T0;
  after_store_outage.store_down_until = T0 + 360;
  EXPECT_EQ(monitoring_outage_from(monitoring_outage_document(after_store_outage)),
            after_store_outage);
  // An outage in course since T0 together with store times that lie 900 and 600 seconds before it.
  // The two sets of times must be kept apart and neither derived from the other on reading.
  const MonitoringOutage in_store_outage{Kind::failed, 2,    T0,       "refused", false,
                                         T0,           true, T0 - 900, T0 - 600};
  EXPECT_EQ(monitoring_outage_from(monitoring_outage_document(in_store_outage)), in_store_outage);
  // Valid JSON of the wrong form: no object, members missing, an unknown kind, a count of 0, a
  // text where a time belongs. One bad member discards the whole document, and reading it gives
  // the empty outage rather than an error, so a damaged record costs the count but does not stop
  // the monitoring.
  for (const char* bad :
       {R"(null)", R"([])", R"({"kind": "failed"})",
        R"({"kind": "late", "cycles": 1, "since": 1, "reason": "", "alerted": false})",
        R"({"kind": "failed", "cycles": 0, "since": 1, "reason": "", "alerted": false})",
        R"({"kind": "failed", "cycles": 2, "since": "x", "reason": "", "alerted": false})",
        R"({"kind": "failed", "cycles": 2, "since": 1, "reason": "", "alerted": false,
            "kind_since": "x"})"}) {
    EXPECT_EQ(monitoring_outage_from(Document::parse(bad)), MonitoringOutage{}) << bad;
  }
}

// The alert as the module sends it: with the notification settings kept in
// the state folder (asked only when a mail is due), told on the job's log,
// and marked alerted once it was handed over.
class OutageAlertTest : public utilities::ha::testing::SiblingsTest {
 protected:
  // These settings stand for the ones kept on disk. A test changes the member before a cycle to
  // show what the module does with others, or with none.
  OutageAlertTest() {
    kept_settings_ = Document{{utilities::ha::consts::CONFIGPROPS_KEY_ENABLED, true},
                              {utilities::ha::consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  }

  // A cycle of `kind` through the module's alert, from `kept`.
  MonitoringOutage cycle(const MonitoringOutage& kept, Kind kind) {
    // Every cycle starts at T0, so the tests below tell cycles apart by their count and not by
    // time. A kind other than failed leaves the result without an error, which the module takes as
    // a success.
    utilities::ha::health::CycleResult result;
    result.started_at = T0;
    if (kind == Kind::failed) {
      utilities::ha::health::CycleError error;
      error.info.message = "registry unreachable";
      error.step = utilities::ha::health::CycleStep::backup_list_nodes;
      result.error = error;
    }
    // The count is 2 here. The settings are handed over as a function and not as a value, so that
    // a cycle without a due mail costs no read; the counter in it makes that visible.
    return module.alert_monitoring_outage(
        kept, result, {2, "prod", "node-b"},
        [this] {
          ++settings_asked_;
          return kept_settings_;
        },
        job_log_);
  }

  // Empty means that no settings have been kept yet, which is different from settings that switch
  // the mails off.
  std::optional<Document> kept_settings_;
  int settings_asked_ = 0;
  utilities::ha::testing::FakeLogger job_log_;
};

TEST_F(OutageAlertTest, TheAlertGoesOutWithTheKeptSettingsAndIsMarkedOnceHandedOver) {
  utilities::ha::testing::ScopedTimeZone utc("UTC");
  // One failed cycle against a count of 2: the outage is counted, but neither the settings nor the
  // mail command may be touched.
  const MonitoringOutage first = cycle({}, Kind::failed);
  EXPECT_EQ(first.cycles, 1);
  EXPECT_EQ(settings_asked_, 0) << "no mail due yet: the kept settings are not read";
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0u);

  // The second failure reaches the count. Here the module itself sets alerted, after the fake
  // command has succeeded, unlike in the tests above, where the test does it.
  const MonitoringOutage second = cycle(first, Kind::failed);
  EXPECT_EQ(second.cycles, 2);
  EXPECT_TRUE(second.alerted);
  EXPECT_EQ(settings_asked_, 1);
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 1u);
  const Document params = utilities::ha::testing::sent_request(fakes.log).at("params");
  EXPECT_EQ(params.at("subject"), "HA monitoring alert: monitoring of prod fails on node-b");
  EXPECT_EQ(params.at("to"), "ops@example.test") << "the kept recipients";
  EXPECT_EQ(fakes.log.count("tunable.get_ha_settings"), 0u) << "never the store's settings";
  ASSERT_EQ(job_log_.entries.size(), 1u);
  EXPECT_EQ(job_log_.entries[0].text,
            "mail handed over: 'HA monitoring alert: monitoring of prod fails on node-b' to 1 "
            "recipient(s)");

  // Once more a success: the recovery mail, and the job says so.
  job_log_.entries.clear();
  // The recovery goes out because second carries the alerted mark. Passing first instead would end
  // the outage without a mail.
  const MonitoringOutage over = cycle(second, Kind::succeeded);
  EXPECT_EQ(over, MonitoringOutage{});
  ASSERT_EQ(fakes.log.count("common_utils.execute_cmd"), 2u);
  EXPECT_EQ(utilities::ha::testing::sent_request(fakes.log, 1).at("params").at("subject"),
            "HA monitoring: monitoring of prod works again on node-b");
  // The success is told first and is a line of its own, apart from the entry about the mail.
  ASSERT_EQ(job_log_.entries.size(), 2u);
  EXPECT_EQ(job_log_.entries[0].text,
            "monitor cycle succeeded again after 2 cycle(s) that failed or ran without the "
            "primary's database");
}

TEST_F(OutageAlertTest, AnAlertThatCannotGoOutIsLoggedAndDueAgain) {
  // Both rows leave the alert due but differ in level on the job's log: missing settings are an
  // error, a mail command that fails is told as info. The exit status of 0 in the first row shows
  // that the missing settings alone stop the mail.
  const struct {
    const char* what;
    std::optional<Document> kept_settings;
    int command_exit;
    const char* level;
    const char* text;
  } cases[] = {
      {"no settings kept yet", std::nullopt, 0, "error",
       "cannot mail 'HA monitoring alert: monitoring of prod fails on node-b': no notification "
       "settings are kept in the state folder yet"},
      {"the mail command fails", kept_settings_, 3, "info",
       "mail not handed over: 'HA monitoring alert: monitoring of prod fails on node-b': the "
       "mail command exited 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second row copied the fixture's settings when the table was built, so overwriting the
    // member with nothing in the first round does not take them from the second.
    kept_settings_ = c.kept_settings;
    fakes.common_utils.default_result = {c.command_exit, "", "refused"};
    job_log_.entries.clear();
    // The inner call is the first failure and the outer one the second, so the mail is tried once,
    // by the outer call.
    const MonitoringOutage outage = cycle(cycle({}, Kind::failed), Kind::failed);
    EXPECT_EQ(outage.cycles, 2);
    // The count has gone on to 2 while the mark is missing. That pair is what makes the next bad
    // cycle try the alert again.
    EXPECT_FALSE(outage.alerted) << "the next cycle tries again";
    ASSERT_FALSE(job_log_.entries.empty());
    EXPECT_EQ(job_log_.entries.back().level, c.level);
    EXPECT_EQ(job_log_.entries.back().text, c.text);
  }
}

}  // namespace
