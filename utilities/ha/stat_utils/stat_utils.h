// The stat collector: measures this host for the sections of a node health
// record.
//
// Every section is measured when it is asked for, from the source itself:
// the host's /proc (through a ProcReader, proc_reader.h) and statvfs for the
// host figures, the services checks (services.h), the certificate check
// (certificate.h), the probes for connectivity, the message queue for the
// queue counts, and the statistics component for what the database knows.
// Nothing sleeps to sample and no process is started where a library or a
// file gives the figure. One table in stat_utils.cpp holds every section's
// name with how it is measured.
//
// Sections, under their consts names:
//   services          {"not_running": [names], "running": [names],
//                      "details": {name: why it is not running}}
//                     from the configuration's [[services]] entries, each
//                     with "name" and one "unit", "process" or "tcp" check:
//                     see services_section (services.h)
//   connectivity      get_connectivity_status() of the health module
//                     (computed_by)
//   replication_stat  stat.get_stat_for_primary() on the primary
//                     of a cluster on its own PostgreSQL; null on a
//                     secondary, with an external database and on SQLite
//   cpu               {"count", "load_1", "load_5", "load_15", "usage_pct"};
//                     usage over the time since the previous reading (see
//                     cpu_sampler.h for where that comes from), null when
//                     there is none (or when no clock tick passed in between)
//   memory            {"ram": {...}, "swap": {...}}; the sections "ram" and
//                     "swap" alone on demand. Bytes: ram {total, used, free,
//                     available, used_pct}, swap {total, used, free,
//                     used_pct}; used_pct null when the total is 0
//   disk              [{"mount", "device", "fstype", "total", "used",
//                      "free", "used_pct"}] of every mounted file system that
//                     stores files on a disk (is_disk_file_system: no pseudo,
//                     network or memory file systems, tmpfs included, since
//                     its use is memory), once per file system; "free" is
//                     what ordinary users may still write and "used_pct" is
//                     used / (used + free), as df gives them
//   processes         {"total", "threads", "states": {"running", "blocked",
//                      "other"}}: processes, threads, and threads by the
//                     states the kernel counts (runnable, waiting for I/O,
//                     everything else), from its own counters: no process
//                     is visited
//   remote            get_heartbeat_miss_details(options) of the health module
//                     (computed_by) when the options hold
//                     "other_nodes_health", else null
//   workflow          {"mq": the counts of mq::QueueCounter, kept by the
//                      collector across calls, "vacuum":
//                      stat.get_vacuum_status()}; the sections
//                     "mq" and "vacuum" alone on demand
//   misc_stat         {"uptime": {"seconds", "human_readable"},
//                      "sme_cert_status": certificate_status of the
//                      [certificate] section (certificate.h)}
//   space_requirement {"state_dir", "free", "required", "sufficient"} for
//                     the configuration's state folder: see
//                     space_requirement_section in stat_utils.cpp
//
// The options are read only for "other_nodes_health"; the others
// (is_ui_call, check_vacuum_status, sections, ...) change nothing, since
// every section is cheap enough to measure whenever it is asked for. A
// section asked twice is measured once.
//
// A measurement that fails is recorded in its section ({"error": text}, or
// null figures beside an "error" text), never replaced by a made-up figure.
// A wait that the deadline of the unit of work ends (bound_by) raises
// DeadlineExceeded out of collect_stats, whatever the section.
// The services and connectivity sections feed the status colour and
// replication_stat feeds failure detection: their errors are raised, since
// any stand-in value there would fake or hide a failure. An unknown section
// name raises ValueError before anything is measured.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/ha/stat_utils/cpu_sampler.h"
#include "utilities/ha/stat_utils/proc_parsers.h"
#include "utilities/ha/stat_utils/proc_reader.h"

namespace utilities::ha::stat_utils {

// The components the collector reads besides the host itself; they must
// outlive it.
struct Collaborators {
  contracts::ConfigReader& config;       // [[services]], [certificate], [postgres],
                                         // [rabbitmq], the state folder
  contracts::NodeState& node;            // whether this node is the primary
  contracts::Statistics& stat;           // replication and vacuum
  contracts::HaSettingsStore& tunable;   // certificate_expiring_days
  contracts::CommonUtils& common_utils;  // systemctl for the "unit" checks
  contracts::Clock& clock;               // the certificate's expiry
};

// The names of every section the collector measures, in the order of its table.
std::vector<std::string> section_names();

class StatUtils : public contracts::StatCollector {
 public:
  // `host` reads the host's files; a test gives it a fixture tree.
  explicit StatUtils(const Collaborators& with, ProcReader host = ProcReader());

  // Safe across threads.
  Document collect_stats(const std::vector<std::string>& sections,
                         const Document& options) override;

  // Where the previous CPU reading comes from (cpu_sampler.h); `folder` must
  // outlive the collector.
  void use_cpu_sampling(CpuSampling sampling, const state::StateFolder* folder) {
    cpu_sampler_.use(sampling, folder);
  }
  // The deadline that bounds the waits of the services checks and of the
  // queue counts besides their own time-outs (null: none); set before the
  // first collection.
  void bound_by(const Deadline* deadline);
  // The health module that computes the connectivity and remote sections
  // (the platform wires the module it builds over this collector); both
  // must outlive the collector. Until then those sections raise HaError.
  void computed_by(contracts::ConnectivityStatus& connectivity,
                   contracts::HeartbeatMissDetails& remote) {
    connectivity_ = &connectivity;
    remote_ = &remote;
  }

 private:
  Collaborators with_;
  ProcReader host_;
  CpuSampler cpu_sampler_;
  // The workflow queues are counted on one connection for as long as the
  // collector lives (the periodic job: every cycle on the same one).
  mq::QueueCounter queue_counter_;
  const Deadline* deadline_ = nullptr;
  contracts::ConnectivityStatus* connectivity_ = nullptr;
  contracts::HeartbeatMissDetails* remote_ = nullptr;
};

}  // namespace utilities::ha::stat_utils
