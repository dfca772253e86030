// The count of failed and degraded cycles and the mails it calls for.
#include "utilities/ha/health/monitoring_outage.h"

#include <exception>
#include <optional>
#include <string>

#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/local_time.h"
#include "utilities/ha/health/monitor_cycle.h"

namespace utilities::ha::health {

namespace {

using Kind = CycleVerdict::Kind;
namespace mc = message_constants;

// The kind of the outage as kept: the cycles' kind, "none" for no outage.
const char* kind_name(Kind kind) {
  // The reading side takes only "failed" and "degraded" as an outage, so cycle_kind_name must give
  // exactly these two texts or a kept outage reads back as none.
  return kind == Kind::succeeded ? "none" : cycle_kind_name(kind);
}

// The text follows the kind of the outage's last cycle, dated by kind_since, while the count
// covers both kinds. With a limit of 3 and cycles failed, failed, degraded, the mail names the
// unreachable database, dates it by the third cycle's verdict and still counts 3 cycles.
MonitoringMail alert_mail(LocalTime& local_time, const MonitoringOutage& outage,
                          const std::string& cluster_name, const std::string& node_name) {
  MonitoringMail mail;
  const std::string since = local_time.text(outage.kind_since);
  if (outage.kind == Kind::failed) {
    mail.subject = mc::fill_template(mc::MONITORING_FAILS_SUBJECT, {cluster_name, node_name});
    mail.message = mc::fill_template(mc::MONITORING_FAILS_MSG,
                                     {cluster_name, node_name, since, outage.reason});
  } else {
    mail.subject = mc::fill_template(mc::PRIMARY_DB_UNREACHABLE_SUBJECT, {node_name});
    mail.message = mc::fill_template(mc::PRIMARY_DB_UNREACHABLE_MSG, {node_name, since}) + ": " +
                   outage.reason;
  }
  mail.message +=
      mc::fill_template(mc::MONITORING_OUTAGE_CYCLES_MSG, {std::to_string(outage.cycles)});
  return mail;
}

// Takes the outage as it stood before the success, since the new one has already been reset. It is
// dated from outage.since, the start of the whole outage, not of its last kind.
MonitoringMail recovery_mail(LocalTime& local_time, const MonitoringOutage& outage, double at,
                             const std::string& cluster_name, const std::string& node_name) {
  return {mc::fill_template(mc::MONITORING_RECOVERED_SUBJECT, {cluster_name, node_name}),
          mc::fill_template(mc::MONITORING_RECOVERED_MSG,
                            {cluster_name, node_name, local_time.text(at),
                             std::to_string(outage.cycles), local_time.text(outage.since)})};
}

}  // namespace

// Only computes: it sends nothing and leaves `alerted` as it was, so a caller that does not set it
// gets the alert again at the next bad cycle.
MonitoringOutageStep next_monitoring_outage(LocalTime& local_time, const MonitoringOutage& previous,
                                            const CycleVerdict& verdict,
                                            std::int64_t failure_alert_cycles,
                                            const std::string& cluster_name,
                                            const std::string& node_name) {
  MonitoringOutageStep step;
  // The store's last outage that ended is kept past it.
  step.outage.store_down_since = previous.store_down_since;
  step.outage.store_down_until = previous.store_down_until;
  // On success step.outage keeps its defaults apart from the store_down pair, which resets the
  // count, the reason and `alerted`; what is needed of the ended outage must come from `previous`.
  if (verdict.kind == Kind::succeeded) {
    if (previous.kind != Kind::succeeded && previous.store_unreachable) {
      // The window covers the whole outage, even if its first cycles failed for a reason other
      // than the store, and replaces the one copied above.
      step.outage.store_down_since = previous.since;
      step.outage.store_down_until = verdict.at;
    }
    // Only those who heard of the outage hear of its end.
    if (previous.kind != Kind::succeeded && previous.alerted && failure_alert_cycles > 0) {
      step.mail = recovery_mail(local_time, previous, verdict.at, cluster_name, node_name);
    }
    return step;
  }
  if (previous.kind == Kind::succeeded) {
    // The values are matched to the fields by position, so they must follow the declaration order
    // of MonitoringOutage; two swapped doubles would still compile.
    step.outage = MonitoringOutage{verdict.kind,
                                   1,
                                   verdict.at,
                                   verdict.reason,
                                   false,
                                   verdict.at,
                                   verdict.store_unreachable,
                                   previous.store_down_since,
                                   previous.store_down_until};
  } else {
    step.outage = previous;
    ++step.outage.cycles;
    // Sticky for the whole outage: a later cycle that fails for another reason must not erase it,
    // because the success branch reads it to decide whether to record a store outage.
    step.outage.store_unreachable = previous.store_unreachable || verdict.store_unreachable;
    // A cycle of the same kind keeps the first reason and date. After failed, degraded, failed,
    // kind_since is that of the third cycle, while `since` remains that of the first.
    if (previous.kind != verdict.kind) {
      step.outage.kind = verdict.kind;
      step.outage.reason = verdict.reason;
      step.outage.kind_since = verdict.at;
    }
  }
  // The comparison is >= and not ==, so an alert that could not go out at cycle 3 is due again at
  // cycle 4; `alerted` is what stops the repetition.
  if (failure_alert_cycles > 0 && !step.outage.alerted &&
      step.outage.cycles >= failure_alert_cycles) {
    step.mail = alert_mail(local_time, step.outage, cluster_name, node_name);
    step.mail_is_alert = true;
  }
  return step;
}

CycleVerdict cycle_verdict(const CycleResult& result) {
  const Kind kind = result.kind();
  // A failed cycle without an error, or with one that does not mark the store unavailable, still
  // counts toward the outage but does not flag it as a store outage.
  const bool store_unreachable = kind == Kind::degraded || (kind == Kind::failed && result.error &&
                                                            result.error->store_unavailable);
  // primary_database_unreachable is dereferenced for a degraded cycle only, so kind() must give
  // degraded only when it is set.
  return {kind, result.kind_reason(),
          kind == Kind::degraded ? result.primary_database_unreachable->since : result.started_at,
          store_unreachable};
}

// Every path returns step.outage, so the count advances whatever becomes of the mail; the early
// returns leave `alerted` unset and the alert due.
MonitoringOutage OutageAlerts::alert_monitoring_outage(
    const MonitoringOutage& kept, const CycleResult& result, const OutageAlertSettings& settings,
    const KeptNotificationSettings& kept_settings, contracts::HaLogger& log) {
  const CycleVerdict verdict = cycle_verdict(result);
  MonitoringOutageStep step =
      next_monitoring_outage(context_.local_time(), kept, verdict, settings.failure_alert_cycles,
                             settings.cluster_name, settings.node_name);
  // Logged whether or not a mail is due, with the count from `kept`, as the one in `step` is
  // already back to 0.
  if (kept.kind != Kind::succeeded && verdict.kind == Kind::succeeded) {
    log.info("monitor cycle succeeded again after " + std::to_string(kept.cycles) +
             " cycle(s) that failed or ran without the primary's database");
  }
  if (!step.mail) return step.outage;
  if (step.mail_is_alert && result.cut_off()) {
    // Other secondaries still receive from the primary: its database is not
    // unreachable, this node is cut off, and its cycle mailed that itself.
    // The alert stays due for a cycle that finds nobody receiving.
    log.info("'" + step.mail->subject +
             "' is not mailed: other secondaries still receive from the primary, this node is "
             "cut off from it");
    return step.outage;
  }
  const std::optional<Document> notification_settings = kept_settings();
  if (!notification_settings) {
    log.error("cannot mail '" + step.mail->subject +
              "': no notification settings are kept in the state folder yet");
    return step.outage;
  }
  try {
    // Unlike deliver_notification, this neither asks the tunable settings nor passes the delivery
    // to gathered().
    const NotificationDelivery delivery = notifier_.deliver_notification_with(
        *notification_settings, step.mail->subject, step.mail->message);
    log_delivery(log, delivery);
    // A delivery that is switched off or has no recipient also counts as alerted, so it is not
    // tried again at each further cycle; only a failed command or an exception leaves the alert
    // due.
    if (step.mail_is_alert && delivery.status != DeliveryStatus::command_failed)
      step.outage.alerted = true;
  } catch (const std::exception& error) {
    log.error("cannot mail '" + step.mail->subject + "': " + error.what());
  }
  return step.outage;
}

Document monitoring_outage_document(const MonitoringOutage& outage) {
  Document doc = Document::object();
  doc["kind"] = kind_name(outage.kind);
  doc["cycles"] = outage.cycles;
  doc["since"] = outage.since;
  doc["reason"] = outage.reason;
  doc["alerted"] = outage.alerted;
  doc["kind_since"] = outage.kind_since;
  doc["store_unreachable"] = outage.store_unreachable;
  // An end of 0 means no store outage has been kept, so the entry is left out and reads back as
  // the default zeros.
  if (outage.store_down_until > 0) {
    doc["store_down"] = {{"since", outage.store_down_since}, {"until", outage.store_down_until}};
  }
  return doc;
}

namespace {

// The outage of `doc` but the store's last outage, which is kept after it.
MonitoringOutage outage_in_course(const Document& doc);

}  // namespace

// The two halves are read independently: after a recovery the kind is "none", yet the store's last
// outage must still be restored.
MonitoringOutage monitoring_outage_from(const Document& doc) {
  MonitoringOutage outage = outage_in_course(doc);
  const Document store_down = doc.is_object() ? get_lenient(doc, "store_down") : Document();
  if (store_down.is_object()) {
    const Document since = get_lenient(store_down, "since");
    const Document until = get_lenient(store_down, "until");
    // Both ends are taken or neither, so a damaged entry cannot give half a window.
    if (since.is_number() && until.is_number()) {
      outage.store_down_since = since.get<double>();
      outage.store_down_until = until.get<double>();
    }
  }
  return outage;
}

namespace {

// Checks the required entries before filling any field, so a malformed document gives the default
// outage and never a partly filled one.
MonitoringOutage outage_in_course(const Document& doc) {
  MonitoringOutage outage;
  if (!doc.is_object()) return outage;
  const Document kind = get_lenient(doc, "kind");
  const Document cycles = get_lenient(doc, "cycles");
  const Document since = get_lenient(doc, "since");
  const Document reason = get_lenient(doc, "reason");
  const Document alerted = get_lenient(doc, "alerted");
  // Absent from what earlier versions kept, whose outages had one kind.
  const Document kind_since = get_lenient(doc, "kind_since");
  // A document written with no outage has 0 cycles and already stops here.
  if (!cycles.is_number_integer() || !since.is_number() || !reason.is_string() ||
      !alerted.is_boolean() || cycles.get<std::int64_t>() < 1 ||
      !(kind_since.is_null() || kind_since.is_number())) {
    return outage;
  }
  if (kind == "failed") {
    outage.kind = Kind::failed;
  } else if (kind == "degraded") {
    outage.kind = Kind::degraded;
  } else {
    return outage;
  }
  outage.cycles = cycles.get<std::int64_t>();
  outage.since = since.get<double>();
  outage.reason = reason.get<std::string>();
  outage.alerted = alerted.get<bool>();
  outage.kind_since = kind_since.is_number() ? kind_since.get<double>() : outage.since;
  // Absent from what earlier versions kept.
  outage.store_unreachable = get_lenient(doc, "store_unreachable") == true;
  return outage;
}

}  // namespace

}  // namespace utilities::ha::health
