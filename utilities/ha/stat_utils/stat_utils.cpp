#include "utilities/ha/stat_utils/stat_utils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libproc2/pids.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/monitoring.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/util/util.h"

namespace utilities::ha::stat_utils {

namespace {

namespace c = consts;

// Seconds a "tcp" service check waits for the connection when its entry gives
// no "timeout".
constexpr double DEFAULT_TCP_TIMEOUT = 1.0;
// Days before its expiry from which a certificate is "expiring soon", when
// neither the HA setting nor the [certificate] section says otherwise.
constexpr double DEFAULT_EXPIRING_SOON_DAYS = 30;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HaError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one measurement; a failure becomes the section's error text.
Document measured(const std::function<Document()>& measure) {
  try {
    return measure();
  } catch (const std::exception& e) {
    return Document{{"error", e.what()}};
  }
}

std::string trimmed(std::string text) {
  const auto not_blank = [](unsigned char ch) { return !std::isspace(ch); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_blank));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_blank).base(), text.end());
  return text;
}

// --- processes (libproc2) ------------------------------------------------------

struct ProcessInfo {
  char state = '?';
  int threads = 0;
  std::string comm;   // the kernel's name, cut to 15 characters
  std::string argv0;  // base name of the first command-line word (only with_cmdline)
};

// One pass over the process table. Every process costs a few reads of /proc,
// which would make this by far the dearest part of a collection: only the
// "process" checks of the services section scan, at most once without
// command lines and once with them per collection.
std::vector<ProcessInfo> scan_processes(bool with_cmdline) {
  std::vector<pids_item> items = {PIDS_STATE, PIDS_NLWP, PIDS_CMD};
  if (with_cmdline) items.push_back(PIDS_CMDLINE_V);
  pids_info* info = nullptr;
  if (const int rc = procps_pids_new(&info, items.data(), static_cast<int>(items.size())); rc < 0) {
    throw HaError(fmt::format("cannot read the process table: {}", std::strerror(-rc)));
  }
  std::unique_ptr<pids_info*, void (*)(pids_info**)> guard(
      &info, [](pids_info** i) { procps_pids_unref(i); });
  const pids_fetch* fetch = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
  if (fetch == nullptr) throw HaError("cannot read the process table from /proc");
  std::vector<ProcessInfo> processes;
  processes.reserve(static_cast<std::size_t>(fetch->counts->total));
  for (int i = 0; i < fetch->counts->total; ++i) {
    pids_stack* s = fetch->stacks[i];
    ProcessInfo p;
    p.state = static_cast<char>(PIDS_VAL(0, s_ch, s, info));
    p.threads = PIDS_VAL(1, s_int, s, info);
    if (const char* comm = PIDS_VAL(2, str, s, info)) p.comm = comm;
    if (with_cmdline) {
      char** argv = PIDS_VAL(3, strv, s, info);
      if (argv != nullptr && argv[0] != nullptr) {
        const std::string first = argv[0];
        const auto slash = first.rfind('/');
        p.argv0 = slash == std::string::npos ? first : first.substr(slash + 1);
      }
    }
    processes.push_back(std::move(p));
  }
  return processes;
}

// The scans of one collection, made when first needed.
class ProcessTable {
 public:
  const std::vector<ProcessInfo>& names() {
    if (!plain_) plain_ = scan_processes(false);
    return *plain_;
  }
  const std::vector<ProcessInfo>& with_cmdlines() {
    if (!full_) full_ = scan_processes(true);
    return *full_;
  }

 private:
  std::optional<std::vector<ProcessInfo>> plain_;
  std::optional<std::vector<ProcessInfo>> full_;
};

// --- services --------------------------------------------------------------------

// Why the service is not running, or nullopt when it runs.
using Verdict = std::optional<std::string>;

Verdict check_unit(contracts::CommonUtils& common_utils, const std::string& unit) {
  // Without systemd as the service manager a unit has no state to ask for;
  // say so instead of passing on systemctl's complaint.
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0) {
    return fmt::format("systemd is not running on this host, so unit {} cannot be checked", unit);
  }
  const auto r = common_utils.execute_cmd({"systemctl", "is-active", "--", unit}, true);
  const std::string state = trimmed(r.out);
  if (r.ret == 0 && state == "active") return std::nullopt;
  if (!state.empty()) return fmt::format("unit {} is {}", unit, state);
  return fmt::format("unit {} cannot be checked: {}", unit,
                     r.err.empty() ? "systemctl gave no state" : trimmed(r.err));
}

Verdict check_process(const std::string& name, ProcessTable& table) {
  const auto alive = [](const ProcessInfo& p) { return p.state != 'Z' && p.state != 'X'; };
  // The kernel's name first; the command lines are read only when it does
  // not match (a name cut to 15 characters, a program run by an interpreter
  // or under another name).
  for (const auto& p : table.names()) {
    if (alive(p) && p.comm == name) return std::nullopt;
  }
  for (const auto& p : table.with_cmdlines()) {
    if (alive(p) && (p.comm == name || p.argv0 == name)) return std::nullopt;
  }
  return fmt::format("no process named {} is running", name);
}

Verdict check_tcp(const std::string& address, double timeout_s) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return fmt::format("tcp address '{}' is not host:port", address);
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fmt::format("cannot resolve {}: {}", address, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(timeout_s * 1e6));
  std::string last_error = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready == 1) {
          socklen_t len = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        } else {
          error = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    if (error == 0) return std::nullopt;
    last_error = std::strerror(error);
  }
  return fmt::format("no connection to {}: {}", address, last_error);
}

Document services_section(const Collaborators& with, ProcessTable& table) {
  const Document entries = with.config.get(c::NODE_HEALTH_PRODUCT_SERVICES);
  Document section = Document::object();
  section["not_running"] = Document::array();
  section["running"] = Document::array();
  section["details"] = Document::object();
  if (entries.is_null()) return section;
  if (!entries.is_array())
    throw TypeError("the services configuration must be a list of maps, not " + dumps(entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Document& entry = entries[i];
    if (!entry.is_object())
      throw TypeError(fmt::format("services entry #{} must be a map, not {}", i + 1, dumps(entry)));
    const Document& name_value = get_strict(entry, "name");
    if (!name_value.is_string())
      throw TypeError(fmt::format("services entry #{}: name must be a text", i + 1));
    const std::string name = name_value.get<std::string>();
    Verdict verdict;
    const auto text_of = [&](const char* key) {
      const Document& v = entry.at(key);
      if (!v.is_string())
        throw TypeError(fmt::format("service {}: {} must be a text, not {}", name, key, dumps(v)));
      return v.get<std::string>();
    };
    if (has_key(entry, "unit")) {
      verdict = check_unit(with.common_utils, text_of("unit"));
    } else if (has_key(entry, "process")) {
      verdict = check_process(text_of("process"), table);
    } else if (has_key(entry, "tcp")) {
      verdict = check_tcp(text_of("tcp"), util::timeout_seconds(get_lenient(entry, "timeout"),
                                                                DEFAULT_TCP_TIMEOUT));
    } else {
      verdict = "no unit, process or tcp check is configured";
    }
    if (verdict) {
      section["not_running"].push_back(name);
      section["details"][name] = *verdict;
    } else {
      section["running"].push_back(name);
    }
  }
  return section;
}

// --- memory, disk, uptime ----------------------------------------------------------

std::map<std::string, std::uint64_t> meminfo() { return parse_meminfo(read_file("/proc/meminfo")); }

// The names in /proc, read with one directory listing.
std::vector<std::string> list_proc() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw HaError(fmt::format("cannot list /proc: {}", std::strerror(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// The kernel's own counters, without visiting every process: processes from
// one listing of /proc, threads and their states from /proc/loadavg and
// /proc/stat. The kernel counts states per thread and keeps only the
// runnable and the I/O-blocked ones; every other thread (sleeping, idle,
// stopped, zombie) is "other".
Document processes_section(const ProcStat& stat, const LoadAverage& load) {
  const std::uint64_t busy = stat.procs_running + stat.procs_blocked;
  Document states = Document::object();
  states["running"] = stat.procs_running;
  states["blocked"] = stat.procs_blocked;
  // The two files are read a moment apart: never below zero.
  states["other"] = load.tasks > busy ? load.tasks - busy : 0;
  Document section = Document::object();
  section["total"] = count_process_entries(list_proc());
  section["threads"] = load.tasks;
  section["states"] = states;
  return section;
}

Document disk_section() {
  const auto nodev = parse_nodev_filesystems(read_file("/proc/filesystems"));
  const auto mounts = parse_mounts(read_file("/proc/self/mounts"));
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

Document uptime_section() {
  try {
    const double seconds = parse_uptime(read_file("/proc/uptime"));
    Document u = Document::object();
    u["seconds"] = static_cast<std::int64_t>(seconds);
    u["human_readable"] = human_readable_uptime(seconds);
    return u;
  } catch (const std::exception& e) {
    return Document{{"seconds", nullptr}, {"human_readable", nullptr}, {"error", e.what()}};
  }
}

// --- certificate -------------------------------------------------------------------

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string expiry_text(const std::tm& t) {
  return fmt::format("{}-{:02}-{:04} {:02}:{:02}:{:02} UTC", kMonths[t.tm_mon], t.tm_mday,
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

double expiring_soon_days(contracts::HaSettingsStore& tunable, const Document& cert_section) {
  const Document settings = tunable.get_ha_settings();
  const Document days = get_lenient(settings, "certificate_expiring_days");
  if (!days.is_null()) return util::timeout_seconds(days, DEFAULT_EXPIRING_SOON_DAYS);
  return util::timeout_seconds(get_lenient(cert_section, "expiring_soon_days"),
                               DEFAULT_EXPIRING_SOON_DAYS);
}

Document certificate_section(const Collaborators& with) {
  const Document cert = with.config.get("certificate");
  if (cert.is_null()) return nullptr;
  if (!cert.is_object())
    throw TypeError("the certificate section must be a map, not " + dumps(cert));
  const Document file = get_lenient(cert, "file");
  if (!is_true_like(file)) return nullptr;
  Document status = Document::object();
  status[c::EXPIRY_STATUS] = nullptr;
  status[c::EXPIRY_DATE] = nullptr;
  try {
    if (!file.is_string()) throw TypeError("certificate file must be a text, not " + dumps(file));
    const std::string path = file.get<std::string>();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio)
      throw HaError(fmt::format("cannot read the certificate {}: {}", path, std::strerror(errno)));
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!x509) throw HaError(fmt::format("{} holds no PEM certificate", path));
    std::tm not_after{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &not_after) != 1) {
      throw HaError(fmt::format("{}: the certificate's expiry time cannot be read", path));
    }
    std::tm copy = not_after;
    const double expires_at = static_cast<double>(timegm(&copy));
    const double now = with.clock.time();
    const double window = expiring_soon_days(with.tunable, cert) * 86400;
    status[c::EXPIRY_STATUS] = expires_at <= now            ? c::EXPIRY_STATUS_EXPIRED
                               : expires_at - now <= window ? c::EXPIRY_STATUS_EXPIRING_SOON
                                                            : "valid";
    status[c::EXPIRY_DATE] = expiry_text(not_after);
  } catch (const std::exception& e) {
    status["error"] = e.what();
  }
  return status;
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
  return with.stat.get_stat_for_primary();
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

const std::set<std::string>& known_sections() {
  static const std::set<std::string> names = {c::NODE_HEALTH_PRODUCT_SERVICES,
                                              c::NODE_HEALTH_CONNECTIVITY,
                                              c::NODE_HEALTH_REPLICATION_STAT,
                                              c::NODE_HEALTH_CPU,
                                              c::NODE_HEALTH_MEMORY,
                                              c::NODE_HEALTH_RAM,
                                              c::NODE_HEALTH_SWAP,
                                              c::NODE_HEALTH_DISK,
                                              c::NODE_HEALTH_PROCESSES,
                                              c::NODE_REMOTE,
                                              c::NODE_WORKFLOW,
                                              c::NODE_WORKFLOW_MQ,
                                              c::NODE_WORKFLOW_VACUUM,
                                              c::NODE_HEALTH_MISC_STAT,
                                              c::NODE_SQUEEZE_SPACE_REQUIREMENT};
  return names;
}

}  // namespace

Document StatUtils::cpu_section(const ProcStat& stat, const LoadAverage& load) {
  std::optional<double> usage;
  {
    std::lock_guard<std::mutex> lock(cpu_mutex_);
    if (previous_cpu_) usage = cpu_usage_pct(*previous_cpu_, stat.cpu);
    previous_cpu_ = stat.cpu;
  }
  Document cpu = Document::object();
  cpu["count"] = stat.cpu_count;
  cpu["load_1"] = load.load_1;
  cpu["load_5"] = load.load_5;
  cpu["load_15"] = load.load_15;
  cpu["usage_pct"] = usage ? Document(*usage) : Document(nullptr);
  return cpu;
}

Document StatUtils::collect_stats(const std::vector<std::string>& sections,
                                  const Document& options) {
  if (!options.is_object())
    throw TypeError("the collector's options must be a map, not " + dumps(options));
  for (const auto& name : sections) {
    if (known_sections().count(name) == 0) {
      throw ValueError(fmt::format("unknown health section '{}'", name));
    }
  }
  const Collaborators& s = with_;
  // Read once per collection when several sections need them.
  std::optional<std::map<std::string, std::uint64_t>> mem;
  const auto memory_part = [&](Document (*record)(const std::map<std::string, std::uint64_t>&)) {
    return measured([&] {
      if (!mem) mem = meminfo();
      return record(*mem);
    });
  };
  std::optional<Document> vacuum;
  const auto vacuum_status = [&] {
    if (!vacuum) vacuum = measured([&] { return s.stat.get_vacuum_status(); });
    return *vacuum;
  };
  const auto mq_counts = [&] {
    return measured([&] { return mq::queue_message_counts(s.config.get(c::MQ_SECTION)); });
  };

  ProcessTable processes;
  // /proc/stat and /proc/loadavg serve the cpu and processes sections.
  std::optional<ProcStat> proc_stat;
  std::optional<LoadAverage> loadavg;
  const auto kernel_figures = [&] {
    if (!proc_stat) proc_stat = parse_proc_stat(read_file("/proc/stat"));
    if (!loadavg) loadavg = parse_loadavg(read_file("/proc/loadavg"));
  };

  Document result = Document::object();
  for (const auto& name : sections) {
    if (result.contains(name)) continue;  // asked twice: measured once
    Document value;
    if (name == c::NODE_HEALTH_PRODUCT_SERVICES) {
      value = services_section(s, processes);
    } else if (name == c::NODE_HEALTH_CONNECTIVITY) {
      value = health::get_connectivity_status();
    } else if (name == c::NODE_HEALTH_REPLICATION_STAT) {
      value = replication_section(s);
    } else if (name == c::NODE_HEALTH_CPU) {
      value = measured([&] {
        kernel_figures();
        return cpu_section(*proc_stat, *loadavg);
      });
    } else if (name == c::NODE_HEALTH_MEMORY) {
      value = Document::object();
      value[c::NODE_HEALTH_RAM] = memory_part(&ram_record);
      value[c::NODE_HEALTH_SWAP] = memory_part(&swap_record);
    } else if (name == c::NODE_HEALTH_RAM) {
      value = memory_part(&ram_record);
    } else if (name == c::NODE_HEALTH_SWAP) {
      value = memory_part(&swap_record);
    } else if (name == c::NODE_HEALTH_DISK) {
      value = measured(&disk_section);
    } else if (name == c::NODE_HEALTH_PROCESSES) {
      value = measured([&] {
        kernel_figures();
        return processes_section(*proc_stat, *loadavg);
      });
    } else if (name == c::NODE_REMOTE) {
      value = has_key(options, "other_nodes_health")
                  ? measured([&] { return health::get_heartbeat_miss_details(options); })
                  : Document(nullptr);
    } else if (name == c::NODE_WORKFLOW) {
      value = Document::object();
      value[c::NODE_WORKFLOW_MQ] = mq_counts();
      value[c::NODE_WORKFLOW_VACUUM] = vacuum_status();
    } else if (name == c::NODE_WORKFLOW_MQ) {
      value = mq_counts();
    } else if (name == c::NODE_WORKFLOW_VACUUM) {
      value = vacuum_status();
    } else if (name == c::NODE_HEALTH_MISC_STAT) {
      value = Document::object();
      value["uptime"] = uptime_section();
      value[c::NODE_HEALTH_MISC_SME_CERT_STATUS] = measured([&] { return certificate_section(s); });
    } else if (name == c::NODE_SQUEEZE_SPACE_REQUIREMENT) {
      value = measured([&] {
        return space_requirement_section(
            s.config, on_local_postgres(s.config) ? vacuum_status() : Document());
      });
    }
    result[name] = std::move(value);
  }
  return result;
}

}  // namespace utilities::ha::stat_utils
