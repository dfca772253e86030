/*
 * Parses the text of several /proc files, handed in by the caller, and derives memory, swap, CPU
 * and uptime figures from it. The map from parse_meminfo() feeds ram_record() and swap_record(),
 * and the CPU times of two parse_proc_stat() results feed cpu_usage_pct(). Lines and words are
 * handled as views into the caller's text, so they must not outlive it. Malformed numbers and
 * missing required entries raise ValueError naming the file, while a percentage of a zero total is
 * no value at all.
 */
#include "utilities/ha/stat_utils/proc_parsers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::stat_utils {

namespace {

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Needed to end the loop: npos + 1 wraps to 0, which would remove nothing and repeat the last
    // line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The words of a line, split at blanks and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of a line leave `start` at the end too; the test keeps them from adding an
    // empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::uint64_t to_u64(std::string_view word, const char* file) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Parsing "12a" succeeds with 12 and stops at the "a", so the end position is checked as well as
  // the error code, which covers overflow.
  if (ec != std::errc() || ptr != word.data() + word.size()) {
    throw ValueError(fmt::format("{}: '{}' is not a whole number", file, word));
  }
  return value;
}

double to_double(std::string_view word, const char* file) {
  double value = 0;
  // Unlike strtod(), from_chars() expects a point as decimal sign whatever the locale, as the
  // kernel writes it.
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size()) {
    throw ValueError(fmt::format("{}: '{}' is not a number", file, word));
  }
  return value;
}

std::uint64_t required(const std::map<std::string, std::uint64_t>& meminfo, const char* name) {
  const auto it = meminfo.find(name);
  // An error and not 0, since a missing figure taken as 0 would look like a real measurement.
  if (it == meminfo.end()) throw ValueError(fmt::format("/proc/meminfo: no {} line", name));
  return it->second;
}

Document pct_or_null(std::uint64_t part, std::uint64_t total) {
  const auto p = percent(part, total);
  return p ? Document(*p) : Document(nullptr);
}

double round2(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

std::map<std::string, std::uint64_t> parse_meminfo(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  for (const auto line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto words = words_of(line.substr(colon + 1));
    if (words.empty()) throw ValueError(fmt::format("/proc/meminfo: no value in '{}'", line));
    std::uint64_t value = to_u64(words[0], "/proc/meminfo");
    // The kernel's kB is 1024 bytes, so "16 kB" is stored as 16384. Entries without a unit, such
    // as HugePages_Total, are plain counts and stay as they are.
    if (words.size() > 1 && words[1] == "kB") value *= 1024;
    out[std::string(line.substr(0, colon))] = value;
  }
  if (out.empty()) throw ValueError("/proc/meminfo: no entries");
  return out;
}

Document ram_record(const std::map<std::string, std::uint64_t>& meminfo) {
  const std::uint64_t total = required(meminfo, "MemTotal");
  const std::uint64_t free = required(meminfo, "MemFree");
  std::uint64_t available = 0;
  if (const auto it = meminfo.find("MemAvailable"); it != meminfo.end()) {
    available = it->second;
  } else {
    const auto get = [&](const char* name) {
      const auto i = meminfo.find(name);
      return i == meminfo.end() ? std::uint64_t{0} : i->second;
    };
    // An estimate for kernels without MemAvailable, capped at the total. With total 1000, free
    // 200, Buffers 50 and Cached 300 it gives 550 available, hence 450 used; a missing entry adds
    // 0.
    available = std::min(total, free + get("Buffers") + get("Cached"));
  }
  // "Used" is what cannot be handed out without swapping: the caches the
  // kernel drops on demand do not count.
  const std::uint64_t used = total > available ? total - available : 0;
  Document ram = Document::object();
  ram["total"] = total;
  ram["used"] = used;
  ram["free"] = free;
  ram["available"] = available;
  ram["used_pct"] = pct_or_null(used, total);
  return ram;
}

Document swap_record(const std::map<std::string, std::uint64_t>& meminfo) {
  const std::uint64_t total = required(meminfo, "SwapTotal");
  const std::uint64_t free = required(meminfo, "SwapFree");
  // Unsigned subtraction would wrap to a huge number if free were above total. Without any swap
  // both are 0, and the percentage below is null.
  const std::uint64_t used = total > free ? total - free : 0;
  Document swap = Document::object();
  swap["total"] = total;
  swap["used"] = used;
  swap["free"] = free;
  swap["used_pct"] = pct_or_null(used, total);
  return swap;
}

// From "0.52 0.58 0.59 1/467 12345" it takes the three loads and, behind the slash of the fourth
// word, 467 tasks.
LoadAverage parse_loadavg(std::string_view text) {
  const auto lines = lines_of(text);
  const auto words = words_of(lines.empty() ? std::string_view() : lines[0]);
  if (words.size() < 3) {
    throw ValueError(fmt::format("/proc/loadavg: expected three load figures in '{}'", text));
  }
  LoadAverage load{to_double(words[0], "/proc/loadavg"), to_double(words[1], "/proc/loadavg"),
                   to_double(words[2], "/proc/loadavg"), 0};
  const auto slash = words.size() > 3 ? words[3].find('/') : std::string_view::npos;
  if (slash == std::string_view::npos) {
    throw ValueError(fmt::format("/proc/loadavg: no running/total task figure in '{}'", text));
  }
  load.tasks = to_u64(words[3].substr(slash + 1), "/proc/loadavg");
  return load;
}

// Adds up the aggregate CPU line, counts the lines of the single CPUs and picks out two process
// counts. Only the aggregate line is required; a process count whose line is absent keeps its
// initial value.
ProcStat parse_proc_stat(std::string_view text) {
  ProcStat stat;
  bool seen_aggregate = false;
  for (const auto line : lines_of(text)) {
    if (line.substr(0, 6) == "procs_") {
      const auto words = words_of(line);
      if (words.size() == 2 && words[0] == "procs_running")
        stat.procs_running = to_u64(words[1], "/proc/stat");
      if (words.size() == 2 && words[0] == "procs_blocked")
        stat.procs_blocked = to_u64(words[1], "/proc/stat");
      continue;
    }
    if (line.substr(0, 3) != "cpu") continue;
    const auto words = words_of(line);
    if (words.empty()) continue;
    // The aggregate line is labelled exactly "cpu"; labels such as "cpu0" and "cpu1" each count as
    // one CPU.
    if (words[0] == "cpu") {
      // user nice system idle iowait irq softirq steal [guest guest_nice]:
      // guest time is already counted in user and nice, so it is left out.
      if (words.size() < 5)
        throw ValueError(fmt::format("/proc/stat: too few fields in '{}'", line));
      const std::size_t n = std::min<std::size_t>(words.size(), 9);
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t v = to_u64(words[i], "/proc/stat");
        stat.cpu.total += v;
        // Word 0 is the label, so 4 and 5 are idle and iowait, both counted as not busy. "cpu 10 0
        // 5 80 5" gives a total of 100 and an idle time of 85.
        if (i == 4 || i == 5) stat.cpu.idle += v;
      }
      seen_aggregate = true;
    } else {
      ++stat.cpu_count;
    }
  }
  if (!seen_aggregate) throw ValueError("/proc/stat: no aggregate cpu line");
  return stat;
}

std::optional<double> cpu_usage_pct(const CpuTimes& before, const CpuTimes& after) {
  // Gives no value when no tick has passed or a counter went backwards, as after a reboot; these
  // checks also keep the unsigned differences from wrapping.
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle - before.idle;
  if (idle > total) return std::nullopt;
  // From total 100 and idle 85 to total 200 and idle 145, 60 of 100 ticks were idle, which gives
  // 40 percent.
  return percent(total - idle, total);
}

namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in mount fields
// as three-digit octal escapes.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto d = field.substr(i + 1, 3);
      // A first digit of at most 3 keeps the value within one byte, 255 at the most. The escape
      // \040 becomes 32, a blank; a backslash that starts no such escape is copied unchanged.
      if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (const auto line : lines_of(text)) {
    const auto words = words_of(line);
    if (words.empty()) continue;
    if (words.size() < 3)
      throw ValueError(fmt::format("/proc/self/mounts: too few fields in '{}'", line));
    // Unescaped only after the split: a mount point with a blank in its name would otherwise fall
    // into two words.
    mounts.push_back(
        {unescape_mount_field(words[0]), unescape_mount_field(words[1]), std::string(words[2])});
  }
  return mounts;
}

std::set<std::string> parse_nodev_filesystems(std::string_view text) {
  std::set<std::string> nodev;
  for (const auto line : lines_of(text)) {
    const auto words = words_of(line);
    // Lines of file systems that need a block device hold just the name, so two words led by
    // "nodev" mark the others.
    if (words.size() == 2 && words[0] == "nodev") nodev.insert(std::string(words[1]));
  }
  return nodev;
}

bool is_disk_file_system(const std::string& fstype, const std::set<std::string>& nodev) {
  // The kernel lists these two as nodev, although their data does lie on disks.
  static const std::set<std::string> disk_backed_nodev = {"overlay", "zfs"};
  // Read-only images are full by design, so their usage says nothing. They are ruled out first
  // because, being mounted from block devices, they would pass the nodev test.
  static const std::set<std::string> full_images = {"squashfs", "erofs", "iso9660"};
  if (full_images.count(fstype) != 0) return false;
  if (nodev.count(fstype) != 0) return disk_backed_nodev.count(fstype) != 0;
  return true;
}

double parse_uptime(std::string_view text) {
  const auto lines = lines_of(text);
  const auto words = words_of(lines.empty() ? std::string_view() : lines[0]);
  if (words.empty()) throw ValueError("/proc/uptime: empty");
  // The second figure in the file, the idle time, is not used.
  const double seconds = to_double(words[0], "/proc/uptime");
  if (seconds < 0) throw ValueError(fmt::format("/proc/uptime: negative uptime '{}'", words[0]));
  return seconds;
}

// 93784 seconds are 86400 + 7384 and give "1 day, 02:03:04"; below one day the clock stands alone.
// The value must not be negative, as its conversion to an unsigned number would be undefined;
// parse_uptime() refuses such values.
std::string human_readable_uptime(double seconds) {
  const auto whole = static_cast<std::uint64_t>(seconds);
  const std::uint64_t days = whole / 86400;
  const std::uint64_t rest = whole % 86400;
  std::string clock = fmt::format("{:02}:{:02}:{:02}", rest / 3600, rest % 3600 / 60, rest % 60);
  if (days == 0) return clock;
  return fmt::format("{} {}, {}", days, days == 1 ? "day" : "days", clock);
}

std::uint64_t count_process_entries(const std::vector<std::string>& proc_names) {
  return static_cast<std::uint64_t>(
      std::count_if(proc_names.begin(), proc_names.end(), [](const std::string& n) {
        // Process directories in /proc are named by their pid, digits only. The test for an empty
        // name is needed because all_of() is true for an empty range.
        return !n.empty() &&
               std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
      }));
}

std::optional<double> percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  // Converted to double before the multiplication, which could overflow 64 bits on large byte
  // counts. 1 of 3 gives 33.33.
  return round2(static_cast<double>(part) * 100.0 / static_cast<double>(total));
}

}  // namespace utilities::ha::stat_utils
