// The stat collector: measures this host for the sections of a node health
// record.
//
// Every section is measured when it is asked for, from the source itself:
// /proc and statvfs for the host figures, libproc2 for the processes, the
// command runner for systemd units, a TCP connect for addresses, the probes
// for connectivity, the message queue for the queue counts, and the
// statistics component for what the database knows. Nothing sleeps to sample
// and no process is started where a library or a file gives the figure.
//
// Sections, under their consts names:
//   services          {"not_running": [names], "running": [names],
//                      "details": {name: why it is not running}}
//                     from the configuration's [[services]] entries (each
//                     with "name" and one of "unit", "process", "tcp"; an
//                     optional "timeout" in seconds for "tcp", default 1).
//                     A check that cannot be made counts as not running.
//   connectivity      health::get_connectivity_status()
//   replication_stat  siblings().stat->get_stat_for_primary() on the primary
//                     of a cluster on its own PostgreSQL; null on a
//                     secondary, with an external database and on SQLite
//   cpu               {"count", "load_1", "load_5", "load_15", "usage_pct"};
//                     usage over the time since this collector's previous
//                     collection, null on its first one
//   memory            {"ram": {...}, "swap": {...}}; the sections "ram" and
//                     "swap" alone on demand. Bytes: ram {total, used, free,
//                     available, used_pct}, swap {total, used, free,
//                     used_pct}; used_pct null when the total is 0
//   disk              [{"mount", "device", "fstype", "total", "used",
//                      "free", "used_pct"}] of every mounted file system that
//                     stores files (see is_disk_file_system)
//   processes         {"total", "threads", "states": {state: count}}
//   remote            health::get_heartbeat_miss_details(options) when the
//                     options hold "other_nodes_health", else null
//   workflow          {"mq": mq::queue_message_counts(...), "vacuum":
//                      siblings().stat->get_vacuum_status()}; the sections
//                     "mq" and "vacuum" alone on demand
//   misc_stat         {"uptime": {"seconds", "human_readable"},
//                      "sme_cert_status": {"expiry_status", "expiry_date"}
//                      or null when no certificate is configured}
//   space_requirement {"state_dir", "free", "required", "sufficient"}: see
//                     stat_utils.cpp
//
// A measurement that fails is recorded in its section ({"error": text}, or
// null figures beside an "error" text), never replaced by a made-up figure.
// The services and connectivity sections feed the status colour and
// replication_stat feeds failure detection: their errors are raised, since
// any stand-in value there would fake or hide a failure. An unknown section
// name raises ValueError before anything is measured.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/stat_utils/proc_parsers.h"

namespace utilities::ha::stat_utils {

class StatUtils : public contracts::StatCollector {
 public:
  StatUtils() = default;

  // Reads the configuration, the node state and the statistics through
  // contracts::siblings() at call time. Safe across threads.
  Document collect_stats(const std::vector<std::string>& sections,
                         const Document& options) override;

 private:
  Document cpu_section();

  std::mutex cpu_mutex_;
  std::optional<CpuTimes> previous_cpu_;
};

}  // namespace utilities::ha::stat_utils
