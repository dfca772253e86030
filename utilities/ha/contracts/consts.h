// The HA constants: section names, record keys, status colours, settings keys
// with their fallbacks, connector names and configuration names. The module
// uses them only by name; values are distinct within their group.
#pragma once

#include <cstdint>
#include <string>

namespace utilities::ha::consts {

// Section names asked of the stat collector; each is also the record key of
// its section.
inline constexpr const char* NODE_HEALTH_PRODUCT_SERVICES = "services";
inline constexpr const char* NODE_HEALTH_CONNECTIVITY = "connectivity";
inline constexpr const char* NODE_HEALTH_REPLICATION_STAT = "replication_stat";
inline constexpr const char* NODE_HEALTH_CPU = "cpu";
inline constexpr const char* NODE_HEALTH_MEMORY = "memory";
inline constexpr const char* NODE_HEALTH_RAM = "ram";
inline constexpr const char* NODE_HEALTH_SWAP = "swap";
inline constexpr const char* NODE_HEALTH_DISK = "disk";
inline constexpr const char* NODE_HEALTH_PROCESSES = "processes";
inline constexpr const char* NODE_REMOTE = "remote";
inline constexpr const char* NODE_WORKFLOW = "workflow";
inline constexpr const char* NODE_WORKFLOW_MQ = "mq";
inline constexpr const char* NODE_WORKFLOW_VACUUM = "vacuum";
inline constexpr const char* NODE_HEALTH_MISC_STAT = "misc_stat";
inline constexpr const char* NODE_SQUEEZE_SPACE_REQUIREMENT = "space_requirement";

// Keys of the node health record.
inline constexpr const char* NODE_HEALTH_TIMESTAMP = "timestamp";
inline constexpr const char* NODE_HEALTH_STATUS = "status";
inline constexpr const char* NODE_HEALTH_MISC_SME_CERT_STATUS = "sme_cert_status";
inline constexpr const char* EXPIRY_STATUS = "expiry_status";
inline constexpr const char* EXPIRY_DATE = "expiry_date";

// Status colours.
inline constexpr const char* NODE_HEALTH_GREEN = "green";
inline constexpr const char* NODE_HEALTH_YELLOW = "yellow";
inline constexpr const char* NODE_HEALTH_RED = "red";

// Compared values.
inline constexpr const char* EXPIRY_STATUS_EXPIRED = "expired";
inline constexpr const char* EXPIRY_STATUS_EXPIRING_SOON = "expiring_soon";
inline constexpr const char* FIREDRILL_IN_PROGRESS_STATE = "firedrill_in_progress";

// HA settings keys and their fallbacks.
inline constexpr const char* CONFIGPROPS_KEY_HEARTBEAT_INTERVAL = "heartbeat_interval";  // minutes
inline constexpr std::int64_t DEFAULT_HEARTBEAT_INTERVAL = 5;
inline constexpr const char* CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT = "missed_heartbeat_count";
inline constexpr std::int64_t DEFAULT_MISSED_HEARTBEAT_COUNT = 3;
inline constexpr const char* CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD =
    "pg_repl_lag_threshold";  // GiB
inline constexpr std::int64_t DEFAULT_PG_REPL_LAG_THRESHOLD = 1;
// Opt-in, in bytes, no fallback: when set, the lag bound of the cluster view
// (and so of the HTTP checks, the performance data and the metrics) instead
// of the GiB threshold; the mails keep the GiB threshold.
inline constexpr const char* CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD =
    "pg_repl_lag_bytes_threshold";
// Opt-in, in seconds (a number), no fallback: a secondary's replay lag in
// time above which the cluster view (status, the HTTP checks, the performance
// data, the metrics) reports it; never a mail.
inline constexpr const char* CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD =
    "pg_repl_lag_seconds_threshold";
// Opt-in, no fallback: a replication slot of the primary inactive for longer
// than this many seconds, or retaining more than this many GiB of WAL (a
// number), is reported by the cluster view; never a mail.
inline constexpr const char* CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD = "slot_inactive_threshold";
inline constexpr const char* CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD = "slot_retention_threshold";
inline constexpr const char* CONFIGPROPS_KEY_ENABLED = "notification_enabled";
inline constexpr const char* CONFIGPROPS_KEY_EMAIL = "notification_email";
inline constexpr const char* CONFIGPROPS_KEY_SERVICE = "notification_service";
// The opt-in notification policy (see utilities/ha/health/incidents.h).
inline constexpr const char* CONFIGPROPS_KEY_NOTIFICATION_POLICY = "notification_policy";
inline constexpr const char* NOTIFICATION_POLICY_EVERY_CYCLE = "every_cycle";  // the default
inline constexpr const char* NOTIFICATION_POLICY_ON_CHANGE = "on_change";
inline constexpr const char* CONFIGPROPS_KEY_NOTIFICATION_REPEAT_INTERVAL =
    "notification_repeat_interval";  // seconds, 0 (the default): never
inline constexpr const char* CONFIGPROPS_KEY_NOTIFICATION_RECOVERY = "notification_recovery";
// How many days the health history keeps (whole days, default 7).
inline constexpr const char* CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS = "history_retention_days";
inline constexpr std::int64_t DEFAULT_HISTORY_RETENTION_DAYS = 7;  // default false

// Notification connectors.
inline constexpr const char* DEFAULT_NOTIFICATION_SERVICE = "smtp";
inline constexpr const char* NOTIFICATION_SERVICE_EXCHANGE = "exchange";

// Configuration sections and keys of the node configuration.
inline constexpr const char* POSTGRES_SECTION = "postgres";
inline constexpr const char* ELASTICSEARCH_SECTION = "elasticsearch";
inline constexpr const char* MQ_SECTION = "rabbitmq";
inline constexpr const char* PG_EXTERNAL = "external";
// Where the integration runtime lives and which user runs it; absent entries
// take the defaults below.
inline constexpr const char* INTEGRATIONS_SECTION = "integrations";
inline constexpr const char* INTEGRATIONS_RUNTIME_DIR = "runtime_dir";
inline constexpr const char* INTEGRATIONS_RUN_AS_USER = "run_as_user";
inline constexpr const char* DEFAULT_INTEGRATIONS_RUNTIME_DIR = "/opt/orvix-integrations/";
inline constexpr const char* DEFAULT_INTEGRATIONS_RUN_AS_USER = "nginx";

// The state folder of a node when neither $HA_HEALTH_STATE_DIR nor the
// configuration names one (contracts::ConfigReader::state_dir()).
inline constexpr const char* DEFAULT_STATE_DIR = "/var/lib/ha-health";

// Path of the node list backup file in the state folder `state_dir`.
std::string LIST_NODES_FILE(const std::string& state_dir);

}  // namespace utilities::ha::consts
