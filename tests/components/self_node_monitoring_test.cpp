// Self-node monitoring: a table of records and settings, and what each one
// reports.
#include <gtest/gtest.h>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/monitor_self_node/monitor_self_node.h"

namespace utilities::ha::monitor_self_node {
namespace {

// A record with nothing to report (the fake clock stands at Dec-17-2025).
Document healthy_record() {
  // Two values sit exactly on a limit: /var is at 90%, and load_5 of 8.0 on 4 CPUs is 2 per CPU.
  // load_1 comes to 7.5 per CPU, so the empty result of the first case also shows that the
  // one-minute load is not judged.
  return {
      {"disk", Document::array({{{"mount", "/"}, {"device", "/dev/vda1"}, {"used_pct", 40.0}},
                                {{"mount", "/var"}, {"device", "/dev/vdb1"}, {"used_pct", 90.0}}})},
      {"memory", {{"ram", {{"used_pct", 50.0}}}, {"swap", {{"used_pct", 0.0}}}}},
      {"cpu", {{"count", 4}, {"load_1", 30.0}, {"load_5", 8.0}, {"load_15", 1.0}}},
      {"misc_stat",
       {{"uptime", {{"seconds", 10}}},
        {"sme_cert_status",
         {{"expiry_status", "valid"}, {"expiry_date", "Dec-19-2027 01:38:12 UTC"}}}}}};
}

// `change` edits a fresh healthy record, `settings` replaces the stored settings, and `findings`
// is the complete HTML expected. An empty string means that nothing is reported, not even an empty
// list.
struct Case {
  const char* name;
  std::function<void(Document&)> change;
  Document settings;
  std::string findings;
};

class SelfNodeMonitoringTest : public testing::SiblingsTest {};

TEST_F(SelfNodeMonitoringTest, FindingsForRecordsAndSettings) {
  const std::vector<Case> cases = {
      {"nothing over a threshold (at the threshold is not over)", [](Document&) {},
       Document::object(), ""},
      {"one file system over", [](Document& r) { r["disk"][1]["used_pct"] = 95.5; },
       Document::object(),
       "<ul><li>Disk usage of /var (/dev/vdb1) is 95.5%, above the threshold of 90%</li></ul>"},
      {"disk threshold from the settings, as a text",
       [](Document& r) { r["disk"][0]["used_pct"] = 41.0; },
       {{"disk_usage_threshold_pct", "40.5"}},
       "<ul><li>Disk usage of / (/dev/vda1) is 41%, above the threshold of 40.5%</li>"
       "<li>Disk usage of /var (/dev/vdb1) is 90%, above the threshold of 40.5%</li></ul>"},
      {"memory over", [](Document& r) { r["memory"]["ram"]["used_pct"] = 90.01; },
       Document::object(), "<ul><li>Memory usage is 90.01%, above the threshold of 90%</li></ul>"},
      {"memory under a raised threshold",
       [](Document& r) { r["memory"]["ram"]["used_pct"] = 93.0; },
       {{"memory_usage_threshold_pct", 95}},
       ""},
      {"swap over", [](Document& r) { r["memory"]["swap"]["used_pct"] = 85.0; }, Document::object(),
       "<ul><li>Swap usage is 85%, above the threshold of 80%</li></ul>"},
      {"no swap (null percent)", [](Document& r) { r["memory"]["swap"]["used_pct"] = nullptr; },
       Document::object(), ""},
      {"load per CPU over", [](Document& r) { r["cpu"]["load_5"] = 9.0; }, Document::object(),
       "<ul><li>The 5-minute load average is 2.25 per CPU (9 on 4 CPUs), above the threshold of "
       "2</li></ul>"},
      {"load threshold from the settings",
       [](Document& r) { r["cpu"]["load_5"] = 9.0; },
       {{"load_per_cpu_threshold", 2.5}},
       ""},
      {"certificate expired",
       [](Document& r) {
         // The whole status is replaced, so the date and the verdict agree: both say that the
         // certificate ran out before the clock's day.
         r["misc_stat"]["sme_cert_status"] = {{"expiry_status", "expired"},
                                              {"expiry_date", "Jan-01-2025 00:00:00 UTC"}};
       },
       Document::object(), "<ul><li>The certificate expired on Jan-01-2025 00:00:00 UTC</li></ul>"},
      {"certificate expiring within the default 30 days",
       [](Document& r) {
         // Dec-31 is 14 days after the clock's Dec-17, inside the default window of 30 days.
         r["misc_stat"]["sme_cert_status"] = {{"expiry_status", "expiring_soon"},
                                              {"expiry_date", "Dec-31-2025 00:00:00 UTC"}};
       },
       Document::object(),
       "<ul><li>The certificate expires on Dec-31-2025 00:00:00 UTC, within 30 days</li></ul>"},
      {"certificate inside a wider window of the settings",
       [](Document& r) {
         // Only the date changes and expiry_status stays "valid", so the finding has to come from
         // the date. Feb-10 is 55 days after Dec-17: outside the default 30 days, inside the 60 of
         // the settings.
         r["misc_stat"]["sme_cert_status"]["expiry_date"] = "Feb-10-2026 00:00:00 UTC";
       },
       {{"certificate_expiring_days", 60}},
       "<ul><li>The certificate expires on Feb-10-2026 00:00:00 UTC, within 60 days</li></ul>"},
      {"certificate date unreadable: the collector's verdict stands",
       [](Document& r) {
         // "sometime" gives no date to compare with the clock, so expiry_status decides and the
         // text is printed as it was given.
         r["misc_stat"]["sme_cert_status"] = {{"expiry_status", "expired"},
                                              {"expiry_date", "sometime"}};
       },
       Document::object(), "<ul><li>The certificate expired on sometime</li></ul>"},
      {"no certificate configured",
       [](Document& r) { r["misc_stat"]["sme_cert_status"] = nullptr; }, Document::object(), ""},
      {"values are HTML-escaped",
       [](Document& r) {
         // The mount and the device together hold all five characters that the expected text
         // escapes: <, >, &, the double quote and the single quote.
         r["disk"][0] = {{"mount", "/mnt/<a>&\"b\""}, {"device", "x'y"}, {"used_pct", 99.0}};
       },
       Document::object(),
       "<ul><li>Disk usage of /mnt/&lt;a&gt;&amp;&quot;b&quot; (x&#x27;y) is 99%, above the "
       "threshold of 90%</li></ul>"},
      {"sections that hold an error are skipped",
       [](Document& r) {
         // The disk section is an object here instead of the usual array, so it must be recognised
         // before it is walked as a list of file systems.
         r["disk"] = {{"error", "cannot read /proc/self/mounts"}};
         // For memory the error sits one level lower, in ram and swap separately, not in the
         // section itself.
         r["memory"] = {{"ram", {{"error", "x"}}}, {"swap", {{"error", "x"}}}};
         r["cpu"] = {{"error", "x"}};
         r["misc_stat"] = {{"uptime", nullptr}, {"sme_cert_status", {{"error", "x"}}}};
       },
       Document::object(), ""},
      {"every finding, in order",
       [](Document& r) {
         // Only the first file system is raised. /var stays at 90%, which is not over the
         // threshold, so one disk line is expected.
         r["disk"][0]["used_pct"] = 91.0;
         r["memory"]["ram"]["used_pct"] = 92.0;
         r["memory"]["swap"]["used_pct"] = 81.0;
         // 12 on 4 CPUs is 3 per CPU. The quotient is printed with two decimals (3.00), the load
         // itself without trailing zeros (12).
         r["cpu"]["load_5"] = 12.0;
         r["misc_stat"]["sme_cert_status"]["expiry_date"] = "Dec-18-2025 00:00:00 UTC";
       },
       Document::object(),
       "<ul><li>Disk usage of / (/dev/vda1) is 91%, above the threshold of 90%</li>"
       "<li>Memory usage is 92%, above the threshold of 90%</li>"
       "<li>Swap usage is 81%, above the threshold of 80%</li>"
       "<li>The 5-minute load average is 3.00 per CPU (12 on 4 CPUs), above the threshold of 2</li>"
       "<li>The certificate expires on Dec-18-2025 00:00:00 UTC, within 30 days</li></ul>"},
  };
  // One monitor serves all the cases, so a setting kept from an earlier call would show up as a
  // wrong finding in a later case.
  MonitorSelfNode monitor(fakes.tunable, fakes.clock);
  for (const auto& c : cases) {
    // Built anew for each case, because `change` alters the record in place.
    Document record = healthy_record();
    c.change(record);
    fakes.tunable.settings = c.settings;
    EXPECT_EQ(monitor.perform_self_node_monitoring(record), c.findings) << c.name;
  }
  EXPECT_EQ(fakes.log.count("tunable.get_ha_settings"), cases.size());  // read afresh every time
}

TEST_F(SelfNodeMonitoringTest, Faults) {
  MonitorSelfNode monitor(fakes.tunable, fakes.clock);
  // Swap usage is 0 in the healthy record, yet the unreadable threshold must still raise an error,
  // and the error must name its key.
  fakes.tunable.settings = {{"swap_usage_threshold_pct", "lots"}};
  try {
    monitor.perform_self_node_monitoring(healthy_record());
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("swap_usage_threshold_pct"), std::string::npos)
        << e.what();
  }
  // The bad threshold is cleared first, so that the TypeError can only come from the null record.
  fakes.tunable.settings = Document::object();
  EXPECT_THROW(monitor.perform_self_node_monitoring(nullptr), TypeError);
  // A failed read of the settings reaches the caller. The monitor does not go on with the default
  // thresholds.
  fakes.log.fail_on("tunable.get_ha_settings", [] { throw OperationalError("database down"); });
  EXPECT_THROW(monitor.perform_self_node_monitoring(healthy_record()), OperationalError);
}

}  // namespace
}  // namespace utilities::ha::monitor_self_node
