// The message catalogue: every text that the module shows an operator or
// mails. Templates take positional "{}" placeholders, filled in order by
// fill_template().
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace utilities::ha::message_constants {

// Fills the "{}" placeholders of `tmpl` with `values`, in order. A template
// with more placeholders than values raises ValueError naming the template.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values);

// Self-node monitoring notification.
inline constexpr const char* SELF_NODE_MONITORING_EMAIL_SUBJECT =
    "HA health: this node reported problems in its self-monitoring";
inline constexpr const char* mconsts_157 =
    "Please review the resources and certificate of this node.";

// Failure notifications.
inline constexpr const char* mconsts_122 = "Primary node {} has failed. Reason: {}";
inline constexpr const char* mconsts_140 =
    "\nRun 'ha-health show --all-nodes' on any node of the cluster for the details.";
inline constexpr const char* mconsts_141 = "HA cluster alert: node failure detected";
inline constexpr const char* mconsts_142 = "HA cluster warning: node health degraded";
inline constexpr const char* mconsts_143 =
    "missed heartbeat: the node has not stored its health within the allowed time.";
inline constexpr const char* mconsts_123 = "The following secondary nodes have failed:\n";
inline constexpr const char* mconsts_150 =
    "A fire drill is in progress on these secondary nodes:\n";
inline constexpr const char* mconsts_151 =
    "These secondary nodes lag behind the primary beyond the threshold:\n";
inline constexpr const char* SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL =
    "the node is out of sync: the primary database does not replicate to it.\n"
    "Check that PostgreSQL runs on the node, that the node reaches the primary, "
    "and that its standby configuration names this node.";
inline constexpr const char* LAG_INFORMATION_MSG = "Replication lag: {}";
inline constexpr const char* LAG_THRESHOLD_REACHED_MSG =
    "Replication lag {} is over the threshold of {} GiB";

// Recovery notification (opt-in): incidents that a cycle no longer sees.
inline constexpr const char* INCIDENTS_RESOLVED_SUBJECT = "HA cluster recovery: incidents resolved";
inline constexpr const char* INCIDENTS_RESOLVED_HEADING = "These incidents are over:\n";
// The incident's text, then how long it lasted ("14 min").
inline constexpr const char* INCIDENT_RESOLVED_MSG = "{} resolved after {}";

// When monitoring itself fails (see health/monitoring_outage.h): the mails
// after so many failed or degraded cycles, the mail when a cycle succeeds
// again, and the line that a degraded cycle adds to the primary's failure
// notification.
inline constexpr const char* MONITORING_FAILS_SUBJECT =
    "HA monitoring alert: monitoring of {} fails on {}";
inline constexpr const char* MONITORING_FAILS_MSG = "monitoring of {} fails on {} since {}: {}";
inline constexpr const char* PRIMARY_DB_UNREACHABLE_SUBJECT =
    "HA monitoring alert: the primary's database is unreachable from {}";
inline constexpr const char* PRIMARY_DB_UNREACHABLE_MSG =
    "the primary's database is unreachable from {} since {}";
inline constexpr const char* MONITORING_OUTAGE_CYCLES_MSG =
    "\n{} consecutive cycles so far; one more mail follows when a cycle succeeds again.";
inline constexpr const char* MONITORING_RECOVERED_SUBJECT =
    "HA monitoring: monitoring of {} works again on {}";
inline constexpr const char* MONITORING_RECOVERED_MSG =
    "monitoring of {} works again on {} since {}, after {} cycles that failed or ran without the "
    "primary's database since {}.";
inline constexpr const char* PRIMARY_DB_UNREACHABLE_LINE =
    "\nThe primary's database is unreachable from this node since {}.";

// What the other secondaries answered when this node could not reach the
// primary's database (health/peer_question.h): the line that the primary's
// failure notification adds, one line per secondary that could not be asked,
// and the mail of a node that is cut off while others still receive.
inline constexpr const char* UNREACHABLE_FROM_LINE = "\nunreachable from {}, {} of {} secondaries";
inline constexpr const char* PEER_NOT_ASKED_LINE = "\n{} could not be asked: {}";
inline constexpr const char* CUT_OFF_SUBJECT =
    "HA cluster alert: {} is cut off from the primary's database";
inline constexpr const char* CUT_OFF_MSG =
    "{} is cut off from the primary's database since {}: other secondaries still receive from "
    "the primary, which is therefore not reported as failed from this node.\n";
// The role truth's findings (health/role_truth.h), one line each.
inline constexpr const char* ROLE_TRUTH_SUBJECT =
    "HA cluster alert: the databases' roles disagree with the registry";
inline constexpr const char* PEER_RECEIVES_LINE =
    "{} still receives from the primary (WAL receiver {}, last message {} s ago)\n";

// Health report.
// The store may be PostgreSQL or the embedded one: the text names neither.
inline constexpr const char* MSG_UNABLE_TO_CONNECT_DB = "Unable to read the cluster database.";
inline constexpr const char* mconsts_152 = "CPU";
inline constexpr const char* mconsts_153 = "Disk";
inline constexpr const char* mconsts_154 = "Swap";
inline constexpr const char* mconsts_155 = "RAM";

}  // namespace utilities::ha::message_constants
