// Pure parsers of the /proc texts the collector reads. Reading and parsing
// are kept apart so that each parser is tested on captured text.
//
// Every parser raises ValueError naming the file and what is wrong when the
// text lacks what it needs; a partial figure is never returned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::stat_utils {

// /proc/meminfo: every "Name: value [kB]" line, values in bytes (kB lines
// multiplied by 1024, unit-less lines such as HugePages_Total kept as they
// are).
std::map<std::string, std::uint64_t> parse_meminfo(std::string_view text);

// The "ram" and "swap" records from parsed meminfo. Needs MemTotal, MemFree,
// SwapTotal and SwapFree; MemAvailable is taken when the kernel gives it,
// else estimated as MemFree + Buffers + Cached (older kernels).
Document ram_record(const std::map<std::string, std::uint64_t>& meminfo);
Document swap_record(const std::map<std::string, std::uint64_t>& meminfo);

struct LoadAverage {
  double load_1 = 0;
  double load_5 = 0;
  double load_15 = 0;
  std::uint64_t tasks = 0;  // every thread of the system ("3/812": 812)
};
// /proc/loadavg.
LoadAverage parse_loadavg(std::string_view text);

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;  // every field summed (guest time is already in user)
  std::uint64_t idle = 0;   // idle + iowait
};
struct ProcStat {
  CpuTimes cpu;
  int cpu_count = 0;                // the "cpuN" lines
  std::uint64_t procs_running = 0;  // threads runnable now
  std::uint64_t procs_blocked = 0;  // threads waiting for I/O
};
ProcStat parse_proc_stat(std::string_view text);

// Busy share of the time between two samples, in percent rounded to 2
// places; nullopt when no tick passed (or the counters went backwards).
std::optional<double> cpu_usage_pct(const CpuTimes& before, const CpuTimes& after);

struct MountEntry {
  std::string device;
  std::string mount;  // octal escapes (\040 for a blank) decoded
  std::string fstype;
};
// /proc/self/mounts.
std::vector<MountEntry> parse_mounts(std::string_view text);

// /proc/filesystems: the file-system types marked "nodev" (no block device).
std::set<std::string> parse_nodev_filesystems(std::string_view text);

// Whether a mount stores files on a disk: not a "nodev" type (pseudo, memory
// and network file systems: proc, sysfs, cgroup, tmpfs, nfs, ...), except the
// nodev types that do hold disk files (overlay, zfs); and not a read-only
// image type that is always full (squashfs, erofs, iso9660).
bool is_disk_file_system(const std::string& fstype, const std::set<std::string>& nodev);

// /proc/uptime: the first figure, seconds since boot.
double parse_uptime(std::string_view text);

// "3 days, 04:05:06", "1 day, 00:00:10" or "04:05:06" below one day; the
// fraction of a second is dropped.
std::string human_readable_uptime(double seconds);

// The process entries of a listing of /proc (names made of digits only).
std::uint64_t count_process_entries(const std::vector<std::string>& proc_names);

// Percent rounded to 2 places; nullopt when `total` is 0.
std::optional<double> percent(std::uint64_t part, std::uint64_t total);

}  // namespace utilities::ha::stat_utils
