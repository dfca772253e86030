// When monitoring itself fails: the count of consecutive cycles that failed
// (ended before failure detection ran) or ran degraded (the primary's
// database unreachable, this node's standby read instead, its own record not
// stored), and the mails it calls for.
//
// After `failure_alert_cycles` such cycles in a row, of either kind, the node
// mails once that monitoring fails (or, when the last of them ran degraded,
// that the primary's database is unreachable from it), and once more when a
// cycle succeeds again. Both kinds count toward one outage: a server that
// stops answering typically fails the cycle that waited on it and degrades
// the ones after it (which read the standby), and neither kind alone may
// hold off the alert or lose the mail that monitoring works again. The count lives between runs in
// the state folder (the caller keeps it), so single runs count as well as the
// periodic job. A cycle whose only fault is a mail that could not be handed
// over is no failed cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/local_time.h"
#include "utilities/ha/health/monitor_cycle.h"
#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {

// How one cycle went, as the count sees it: its kind (CycleResult::kind).
struct CycleVerdict {
  using Kind = CycleKind;
  Kind kind = Kind::succeeded;
  // Why: the error that ended a failed cycle, or why a degraded one could not
  // reach the primary's database.
  std::string reason;
  double at = 0;  // when the cycle started, seconds since the epoch
  // The cycle failed because the store could not be reached (an
  // OperationalError), or ran degraded.
  bool store_unreachable = false;
};

// The outage in course, if any.
struct MonitoringOutage {
  // The kind of its last cycle; succeeded: no outage.
  CycleVerdict::Kind kind = CycleVerdict::Kind::succeeded;
  std::int64_t cycles = 0;  // its consecutive failed or degraded cycles
  double since = 0;         // start of the first of them
  std::string reason;       // of the first cycle of the last kind
  bool alerted = false;     // its alert mail went out
  double kind_since = 0;    // start of the first cycle of the last kind
  // One of its cycles failed because the store could not be reached, or ran
  // degraded.
  bool store_unreachable = false;
  // The last such outage that ended, kept after it (0: none): from the start
  // of its first cycle to the start of the cycle that ended it. A cycle of
  // the periodic job holds off the missed heartbeats of the secondaries for
  // a heartbeat limit after `store_down_until` (StoreOutageGrace).
  double store_down_since = 0;
  double store_down_until = 0;
  bool operator==(const MonitoringOutage&) const = default;
};

// A mail to hand over.
struct MonitoringMail {
  std::string subject;
  std::string message;  // plain text
};

struct MonitoringOutageStep {
  MonitoringOutage outage;  // to keep for the next cycle
  // The alert or the recovery mail that is due now, if one is.
  std::optional<MonitoringMail> mail;
  // Whether `mail` is the alert: once it is handed over, the caller sets
  // outage.alerted before keeping it.
  bool mail_is_alert = false;
};

// Where the next cycle stands after `verdict`, given what was kept from the
// one before (`previous`). A verdict of the other kind than the outage's last
// cycle goes on counting the same outage; the alert, when it is due, tells of
// the kind of the cycle that makes it due, since that kind's first cycle.
// `failure_alert_cycles` 0 sends no mail.
// `cluster_name` and `node_name` fill the texts; times are shown as local
// dates through `local_time`.
MonitoringOutageStep next_monitoring_outage(LocalTime& local_time, const MonitoringOutage& previous,
                                            const CycleVerdict& verdict,
                                            std::int64_t failure_alert_cycles,
                                            const std::string& cluster_name,
                                            const std::string& node_name);

// The cycle's kind (CycleResult::kind: a mail that could not be handed over
// is no failure), its reason and since when: the cycle's start, or for a
// degraded cycle since when the primary's database is unreachable.
CycleVerdict cycle_verdict(const CycleResult& result);

// What the monitoring alert is configured with ([monitor] and [node]).
struct OutageAlertSettings {
  std::int64_t failure_alert_cycles = 0;  // 0: no mail
  std::string cluster_name;
  std::string node_name;
};

// Gives the notification settings that the monitor kept between runs, or
// nullopt when none are kept yet.
using KeptNotificationSettings = std::function<std::optional<Document>()>;

// The module's monitoring alert (part of health::Module).
class OutageAlerts {
 public:
  OutageAlerts(Context& context, Notifier& notifier) : context_(context), notifier_(notifier) {}

  // Counts `result` (cycle_verdict) into the outage kept from the cycles
  // before (`kept`) and hands over the mail that this calls for
  // (next_monitoring_outage), with the notification settings of
  // `kept_settings` (asked only when a mail is due; those the monitor kept,
  // since the store may be what is down). Logs on `log` (the periodic job's
  // logger): at info level that a cycle succeeds again after an outage and
  // how the mail went (log_delivery), at error level a mail that cannot be
  // sent (no settings kept, an error of the delivery). Returns the outage to
  // keep for the next cycle, alerted once its alert was handed over. Raises
  // nothing of the mail's.
  MonitoringOutage alert_monitoring_outage(const MonitoringOutage& kept, const CycleResult& result,
                                           const OutageAlertSettings& settings,
                                           const KeptNotificationSettings& kept_settings,
                                           contracts::HaLogger& log);

 private:
  Context& context_;
  Notifier& notifier_;
};

// The outage as kept in the state folder, and back. A document that is not
// such an outage reads as none.
Document monitoring_outage_document(const MonitoringOutage& outage);
MonitoringOutage monitoring_outage_from(const Document& doc);

}  // namespace utilities::ha::health
