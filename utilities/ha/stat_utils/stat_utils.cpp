#include "utilities/ha/stat_utils/stat_utils.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/ha/stat_utils/certificate.h"
#include "utilities/ha/stat_utils/services.h"

namespace utilities::ha::stat_utils {

namespace {

namespace c = consts;

// Runs one measurement; a failure becomes the section's error text. A wait
// that the deadline of the unit of work ended is no measurement: it passes.
Document measured(const std::function<Document()>& measure) {
  try {
    return measure();
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& e) {
    return Document{{"error", e.what()}};
  }
}

// --- host figures ------------------------------------------------------------------

// The kernel's own counters, without visiting every process: processes from
// one listing of /proc, threads and their states from /proc/loadavg and
// /proc/stat. The kernel counts states per thread and keeps only the
// runnable and the I/O-blocked ones; every other thread (sleeping, idle,
// stopped, zombie) is "other".
Document processes_section(const ProcReader& host, const ProcStat& stat, const LoadAverage& load) {
  const std::uint64_t busy = stat.procs_running + stat.procs_blocked;
  Document states = Document::object();
  states["running"] = stat.procs_running;
  states["blocked"] = stat.procs_blocked;
  // The two files are read a moment apart: never below zero.
  states["other"] = load.tasks > busy ? load.tasks - busy : 0;
  Document section = Document::object();
  section["total"] = count_process_entries(host.list("/proc"));
  section["threads"] = load.tasks;
  section["states"] = states;
  return section;
}

Document disk_section(const ProcReader& host) {
  const auto nodev = parse_nodev_filesystems(host.read("/proc/filesystems"));
  // The mounts of this process's namespace (/proc/mounts is /proc/self/mounts).
  // The mount points themselves are looked at where the kernel names them.
  const auto mounts = parse_mounts(host.read("/proc/mounts"));
  Document disks = Document::array();
  std::set<dev_t> seen;
  for (const auto& m : mounts) {
    if (!is_disk_file_system(m.fstype, nodev)) continue;
    // A file system mounted again elsewhere (bind mounts, files mounted into
    // a container) is listed once, at its first directory mount.
    struct stat st {};
    if (::stat(m.mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!seen.insert(st.st_dev).second) continue;
    Document d = Document::object();
    d["mount"] = m.mount;
    d["device"] = m.device;
    d["fstype"] = m.fstype;
    struct statvfs vfs {};
    if (::statvfs(m.mount.c_str(), &vfs) != 0) {
      d["total"] = nullptr;
      d["used"] = nullptr;
      d["free"] = nullptr;
      d["used_pct"] = nullptr;
      d["error"] = fmt::format("statvfs {}: {}", m.mount, std::strerror(errno));
    } else {
      if (vfs.f_blocks == 0) continue;  // nothing stored there (autofs and the like)
      const std::uint64_t unit = vfs.f_frsize;
      const std::uint64_t total = vfs.f_blocks * unit;
      const std::uint64_t free = vfs.f_bfree * unit;
      const std::uint64_t available = vfs.f_bavail * unit;
      const std::uint64_t used = total - free;
      d["total"] = total;
      d["used"] = used;
      // What an ordinary user can still write: the reserve of root excluded.
      d["free"] = available;
      // As df counts it: used over what users can fill.
      const auto pct = percent(used, used + available);
      d["used_pct"] = pct ? Document(*pct) : Document(nullptr);
    }
    disks.push_back(std::move(d));
  }
  return disks;
}

Document uptime_section(const ProcReader& host) {
  try {
    const double seconds = parse_uptime(host.read("/proc/uptime"));
    Document u = Document::object();
    u["seconds"] = static_cast<std::int64_t>(seconds);
    u["human_readable"] = human_readable_uptime(seconds);
    return u;
  } catch (const std::exception& e) {
    return Document{{"seconds", nullptr}, {"human_readable", nullptr}, {"error", e.what()}};
  }
}

// --- database-backed sections ---------------------------------------------------------

// The node's own PostgreSQL (not SQLite, not an external server).
bool on_local_postgres(contracts::ConfigReader& config) {
  const Document pg = config.get(c::POSTGRES_SECTION);
  if (!pg.is_object() || !is_true_like(get_lenient(pg, "host"))) return false;
  return !is_true_like(get_lenient(pg, c::PG_EXTERNAL));
}

Document replication_section(const Collaborators& with) {
  // Only the primary of a cluster on the nodes' own PostgreSQL streams to
  // replicas; elsewhere there is nothing to report.
  if (!on_local_postgres(with.config)) return nullptr;
  if (!with.node.is_primary()) return nullptr;
  Document stats = with.stat.get_stat_for_primary();
  // The cycle that first sees a slot inactive starts its time (the server
  // keeps none); from the same read of the slots.
  with.stat.track_slot_inactivity();
  return stats;
}

// What a full vacuum of the health table needs and whether the node has it.
// A full vacuum writes a complete new copy of the table and its indexes
// before it drops the old one, so it needs free space of about the table's
// current total size; on SQLite there is no such table to rewrite (the file
// is compacted by VACUUM, which needs as much again of the state folder).
// "free" is the space left to an ordinary user in the state folder's file
// system (the nearest existing folder when it does not exist yet).
Document space_requirement_section(contracts::ConfigReader& config, const Document& vacuum) {
  Document s = Document::object();
  const std::string dir = config.state_dir();
  s["state_dir"] = dir;
  s["free"] = nullptr;
  s["required"] = nullptr;
  s["sufficient"] = nullptr;
  std::string probe = dir;
  struct statvfs vfs {};
  while (::statvfs(probe.c_str(), &vfs) != 0) {
    const auto slash = probe.find_last_of('/');
    if (probe == "/" || slash == std::string::npos) {
      s["error"] = fmt::format("statvfs {}: {}", dir, std::strerror(errno));
      return s;
    }
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s["free"] = free;
  std::optional<std::uint64_t> required;
  if (on_local_postgres(config)) {
    const Document table = vacuum.is_object() ? get_lenient(vacuum, "health_table") : Document();
    const Document size = table.is_object() ? get_lenient(table, "total_bytes") : Document();
    if (size.is_number_unsigned() || size.is_number_integer()) {
      required = static_cast<std::uint64_t>(std::max<std::int64_t>(0, size.get<std::int64_t>()));
    } else {
      s["note"] = "the database does not report the health table's size";
    }
  } else {
    const std::string db = dir + "/ha-health.db";
    struct stat st {};
    if (::stat(db.c_str(), &st) == 0) {
      required = static_cast<std::uint64_t>(st.st_size);
    } else {
      s["note"] = fmt::format("no database file at {}", db);
    }
  }
  if (required) {
    s["required"] = *required;
    s["sufficient"] = free >= *required;
  }
  return s;
}

// --- one collection -------------------------------------------------------------------

// What one call of collect_stats measures with: the collaborators, the host's
// files, the caller's options, and the figures that several sections share,
// each read once, when the first section needs it.
class Collection {
 public:
  Collection(const Collaborators& with, const ProcReader& host, const Document& options,
             CpuSampler& cpu_sampler, mq::QueueCounter& queue_counter, const Deadline* deadline,
             contracts::ConnectivityStatus* connectivity, contracts::HeartbeatMissDetails* remote)
      : with(with),
        host(host),
        options(options),
        cpu_sampler(cpu_sampler),
        queue_counter(queue_counter),
        deadline(deadline),
        connectivity_(connectivity),
        remote_(remote) {}

  const Collaborators& with;
  const ProcReader& host;
  const Document& options;
  CpuSampler& cpu_sampler;
  mq::QueueCounter& queue_counter;
  const Deadline* deadline;

  // The sections that the health module computes.
  contracts::ConnectivityStatus& connectivity() const {
    if (connectivity_ == nullptr) throw HaError(no_module("connectivity"));
    return *connectivity_;
  }
  contracts::HeartbeatMissDetails& remote() const {
    if (remote_ == nullptr) throw HaError(no_module("remote"));
    return *remote_;
  }

  // A record made from /proc/meminfo.
  Document memory_part(Document (*record)(const std::map<std::string, std::uint64_t>&)) {
    return measured([&] {
      if (!meminfo_) meminfo_ = parse_meminfo(host.read("/proc/meminfo"));
      return record(*meminfo_);
    });
  }
  // /proc/stat and /proc/loadavg, for the cpu and processes sections.
  void read_kernel_figures() {
    if (!proc_stat_) proc_stat_ = parse_proc_stat(host.read("/proc/stat"));
    if (!loadavg_) loadavg_ = parse_loadavg(host.read("/proc/loadavg"));
  }
  const ProcStat& proc_stat() const { return *proc_stat_; }
  const LoadAverage& loadavg() const { return *loadavg_; }
  const Document& vacuum_status() {
    if (!vacuum_) vacuum_ = measured([&] { return with.stat.get_vacuum_status(); });
    return *vacuum_;
  }
  Document queue_counts() {
    return measured([&] { return queue_counter.message_counts(with.config.get(c::MQ_SECTION)); });
  }

 private:
  std::optional<std::map<std::string, std::uint64_t>> meminfo_;
  std::optional<ProcStat> proc_stat_;
  std::optional<LoadAverage> loadavg_;
  std::optional<Document> vacuum_;
  contracts::ConnectivityStatus* connectivity_;
  contracts::HeartbeatMissDetails* remote_;

  static std::string no_module(const char* section) {
    return fmt::format(
        "the {} section is computed by the health module, and none is given to "
        "this collector",
        section);
  }
};

Document cpu_section(Collection& in) {
  in.read_kernel_figures();
  const ProcStat& stat = in.proc_stat();
  const LoadAverage& load = in.loadavg();
  std::string boot_id;
  try {
    boot_id = in.host.read("/proc/sys/kernel/random/boot_id");
  } catch (const std::exception&) {
    // Unknown: no kept reading is used or kept.
  }
  while (!boot_id.empty() && (boot_id.back() == '\n' || boot_id.back() == ' ')) boot_id.pop_back();
  const std::optional<double> usage =
      in.cpu_sampler.usage_pct(stat.cpu, in.with.clock.time(), boot_id,
                               [&in] { return parse_proc_stat(in.host.read("/proc/stat")).cpu; });
  Document cpu = Document::object();
  cpu["count"] = stat.cpu_count;
  cpu["load_1"] = load.load_1;
  cpu["load_5"] = load.load_5;
  cpu["load_15"] = load.load_15;
  cpu["usage_pct"] = usage ? Document(*usage) : Document(nullptr);
  return cpu;
}

// --- the sections ------------------------------------------------------------------------

// Every section the collector knows, by name, with how it is measured: the
// one list of names and the one dispatcher.
struct Section {
  const char* name;
  Document (*measure)(Collection&);
};

const Section kSections[] = {
    // Feeds the status colour: its errors are raised.
    {c::NODE_HEALTH_PRODUCT_SERVICES,
     [](Collection& in) {
       return services_section(in.with.config.get(c::NODE_HEALTH_PRODUCT_SERVICES),
                               in.with.common_utils, in.host, in.deadline);
     }},
    // Feeds the status colour: its errors are raised.
    {c::NODE_HEALTH_CONNECTIVITY,
     [](Collection& in) { return in.connectivity().get_connectivity_status(); }},
    // Feeds failure detection: its errors are raised.
    {c::NODE_HEALTH_REPLICATION_STAT, [](Collection& in) { return replication_section(in.with); }},
    {c::NODE_HEALTH_CPU, [](Collection& in) { return measured([&] { return cpu_section(in); }); }},
    {c::NODE_HEALTH_MEMORY,
     [](Collection& in) {
       Document memory = Document::object();
       memory[c::NODE_HEALTH_RAM] = in.memory_part(&ram_record);
       memory[c::NODE_HEALTH_SWAP] = in.memory_part(&swap_record);
       return memory;
     }},
    {c::NODE_HEALTH_RAM, [](Collection& in) { return in.memory_part(&ram_record); }},
    {c::NODE_HEALTH_SWAP, [](Collection& in) { return in.memory_part(&swap_record); }},
    {c::NODE_HEALTH_DISK,
     [](Collection& in) { return measured([&] { return disk_section(in.host); }); }},
    {c::NODE_HEALTH_PROCESSES,
     [](Collection& in) {
       return measured([&] {
         in.read_kernel_figures();
         return processes_section(in.host, in.proc_stat(), in.loadavg());
       });
     }},
    {c::NODE_REMOTE,
     [](Collection& in) {
       if (!has_key(in.options, "other_nodes_health")) return Document(nullptr);
       return measured([&] { return in.remote().get_heartbeat_miss_details(in.options); });
     }},
    {c::NODE_WORKFLOW,
     [](Collection& in) {
       Document workflow = Document::object();
       workflow[c::NODE_WORKFLOW_MQ] = in.queue_counts();
       workflow[c::NODE_WORKFLOW_VACUUM] = in.vacuum_status();
       return workflow;
     }},
    {c::NODE_WORKFLOW_MQ, [](Collection& in) { return in.queue_counts(); }},
    {c::NODE_WORKFLOW_VACUUM, [](Collection& in) { return in.vacuum_status(); }},
    {c::NODE_HEALTH_MISC_STAT,
     [](Collection& in) {
       Document misc = Document::object();
       misc["uptime"] = uptime_section(in.host);
       misc[c::NODE_HEALTH_MISC_SME_CERT_STATUS] = measured([&] {
         return certificate_status(in.with.config.get("certificate"), in.with.tunable,
                                   in.with.clock);
       });
       return misc;
     }},
    {c::NODE_SQUEEZE_SPACE_REQUIREMENT,
     [](Collection& in) {
       return measured([&] {
         const bool on_postgres = on_local_postgres(in.with.config);
         return space_requirement_section(in.with.config,
                                          on_postgres ? in.vacuum_status() : Document());
       });
     }},
};

const Section& section_named(const std::string& name) {
  for (const Section& s : kSections) {
    if (name == s.name) return s;
  }
  throw ValueError(fmt::format("unknown health section '{}'", name));
}

}  // namespace

std::vector<std::string> section_names() {
  std::vector<std::string> names;
  for (const Section& s : kSections) names.emplace_back(s.name);
  return names;
}

StatUtils::StatUtils(const Collaborators& with, ProcReader host)
    : with_(with), host_(std::move(host)) {}

void StatUtils::bound_by(const Deadline* deadline) {
  deadline_ = deadline;
  queue_counter_.bound_by(deadline);
}

Document StatUtils::collect_stats(const std::vector<std::string>& sections,
                                  const Document& options) {
  if (!options.is_object())
    throw TypeError("the collector's options must be a map, not " + dumps(options));
  // Every name is checked before anything is measured.
  std::vector<const Section*> asked;
  asked.reserve(sections.size());
  for (const auto& name : sections) asked.push_back(&section_named(name));

  Collection collection(with_, host_, options, cpu_sampler_, queue_counter_, deadline_,
                        connectivity_, remote_);
  Document result = Document::object();
  for (const Section* section : asked) {
    if (result.contains(section->name)) continue;  // asked twice: measured once
    result[section->name] = section->measure(collection);
  }
  return result;
}

}  // namespace utilities::ha::stat_utils
