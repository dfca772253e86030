// The /proc parsers on small captured texts (tests/data/proc).
#include "utilities/ha/stat_utils/proc_parsers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::stat_utils {
namespace {

// A missing file is reported by name here, as an empty text would otherwise show up as a puzzling
// parser error. The ASSERT macros cannot be used in a function that returns a value.
std::string fixture(const std::string& name) {
  const std::string path = std::string(HA_TEST_DATA_DIR) + "/proc/" + name;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "missing fixture " << name;
  return testing::read_file(path);
}

// A value marked kB is multiplied by 1024, and one without a unit, such as the count
// HugePages_Total, is taken as it stands. The size shows that no line was dropped.
TEST(ProcParsers, MeminfoInBytesWithUnitlessLinesKept) {
  const auto info = parse_meminfo(fixture("meminfo"));
  EXPECT_EQ(info.at("MemTotal"), 16305476ULL * 1024);
  EXPECT_EQ(info.at("HugePages_Total"), 0U);
  EXPECT_EQ(info.at("Hugepagesize"), 2048ULL * 1024);
  EXPECT_EQ(info.size(), 11U);
}

// Used memory is the total less what is available, not less what is free: 16696807424 -
// 10113576960 = 6583230464, or 39.43 percent. Swap has no such estimate, so there it is the total
// less the free part. Percentages are rounded to two places.
TEST(ProcParsers, RamAndSwapRecords) {
  const auto info = parse_meminfo(fixture("meminfo"));
  EXPECT_EQ(
      dumps(ram_record(info)),
      R"({"total": 16696807424, "used": 6583230464, "free": 1233215488, "available": 10113576960, )"
      R"("used_pct": 39.43})");
  EXPECT_EQ(dumps(swap_record(info)),
            R"({"total": 2147479552, "used": 536870912, "free": 1610608640, "used_pct": 25.0})");
}

// Without a figure from the kernel the available memory is estimated, here 409600, which is more
// than the free 102400; used is then 1024000 - 409600 = 614400. A swap total of 0 gives a null
// percentage, as there is nothing to divide by.
TEST(ProcParsers, OldKernelEstimatesAvailableAndNoSwapHasNoPercent) {
  const auto info = parse_meminfo(fixture("meminfo_old_kernel"));
  EXPECT_EQ(
      dumps(ram_record(info)),
      R"({"total": 1024000, "used": 614400, "free": 102400, "available": 409600, "used_pct": 60.0})");
  EXPECT_EQ(dumps(swap_record(info)), R"({"total": 0, "used": 0, "free": 0, "used_pct": null})");
}

// The averages are floating point and compared with a small tolerance; the number of tasks is
// whole and has to match exactly.
TEST(ProcParsers, LoadAverage) {
  const auto load = parse_loadavg(fixture("loadavg"));
  EXPECT_DOUBLE_EQ(load.load_1, 0.52);
  EXPECT_DOUBLE_EQ(load.load_5, 1.25);
  EXPECT_DOUBLE_EQ(load.load_15, 2.0);
  EXPECT_EQ(load.tasks, 812U);
}

TEST(ProcParsers, ProcStatSumsWithoutGuestTime) {
  const auto stat = parse_proc_stat(fixture("stat"));
  EXPECT_EQ(stat.cpu.total, 9500U);  // user..steal; guest is inside user already
  EXPECT_EQ(stat.cpu.idle, 8100U);   // idle + iowait
  EXPECT_EQ(stat.cpu_count, 2);
  EXPECT_EQ(stat.procs_running, 2U);
  EXPECT_EQ(stat.procs_blocked, 0U);
  // A short line with four times is enough, and the order of the other lines is free. Without
  // lines for single processors their count is 0, which is no error.
  const auto busy = parse_proc_stat("cpu 1 2 3 4\nprocs_running 7\nprocs_blocked 3\n");
  EXPECT_EQ(busy.procs_running, 7U);
  EXPECT_EQ(busy.procs_blocked, 3U);
  EXPECT_EQ(busy.cpu_count, 0);
}

// An entry counts as a process if its name is all digits: "1", "42" and "4711". "1a" and the empty
// name do not.
TEST(ProcParsers, ProcessEntriesOfAProcListing) {
  EXPECT_EQ(
      count_process_entries({".", "..", "1", "42", "self", "thread-self", "sys", "4711", "1a", ""}),
      3U);
  EXPECT_EQ(count_process_entries({}), 0U);
}

// Usage is the share of ticks between two samples that were not idle: 200 ticks with 150 idle
// leave 50, or 25 percent. If the total stood still or went back there is no result, which is kept
// apart from a usage of 0.
TEST(ProcParsers, CpuUsageBetweenSamples) {
  struct Case {
    CpuTimes before, after;
    std::optional<double> usage;
  };
  const std::vector<Case> cases = {
      {{1000, 800}, {1200, 950}, 25.0},          // 200 ticks, 150 idle
      {{1000, 800}, {1000, 800}, std::nullopt},  // no tick passed
      {{1000, 800}, {900, 700}, std::nullopt},   // counters went back (new boot)
      {{0, 0}, {300, 0}, 100.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_usage_pct(c.before, c.after), c.usage) << c.after.total << "/" << c.after.idle;
  }
}

TEST(ProcParsers, MountsDecodeEscapes) {
  const auto mounts = parse_mounts(fixture("mounts"));
  // Stops the test before the indexes below could go out of range.
  ASSERT_EQ(mounts.size(), 7U);
  EXPECT_EQ(mounts[4].device, "/dev/vda1");
  // The kernel writes a space in a path as an octal escape, since fields are separated by spaces;
  // decoding has to come after the split.
  EXPECT_EQ(mounts[4].mount, "/srv/my data");
  EXPECT_EQ(mounts[4].fstype, "ext4");
  EXPECT_EQ(mounts[2].mount, "/");
}

TEST(ProcParsers, WhichMountsAreDisks) {
  const auto nodev = parse_nodev_filesystems(fixture("filesystems"));
  // The types that /proc/filesystems marks as having no device. overlay and zfs are among them, so
  // this set alone does not decide what is a disk.
  EXPECT_EQ(nodev, (std::set<std::string>{"sysfs", "tmpfs", "proc", "nfs4", "overlay", "zfs"}));
  std::vector<std::string> disks;
  for (const auto& m : parse_mounts(fixture("mounts"))) {
    if (is_disk_file_system(m.fstype, nodev)) disks.push_back(m.mount);
  }
  // Pseudo, memory and network file systems and full images are left out;
  // overlay (a container's root) counts.
  EXPECT_EQ(disks, (std::vector<std::string>{"/", "/srv/my data"}));
  // zfs counts although it is in the set, and xfs counts because it is not.
  EXPECT_TRUE(is_disk_file_system("zfs", nodev));
  EXPECT_TRUE(is_disk_file_system("xfs", nodev));
}

TEST(ProcParsers, Uptime) {
  EXPECT_DOUBLE_EQ(parse_uptime(fixture("uptime")), 273906.71);
  // Fractions of a second are cut, not rounded: 59.9 gives 59. In the first case three days take
  // 259200 seconds, and the remaining 14706 are 4 hours, 5 minutes and 6 seconds. The day part is
  // left out when it is zero, and one day is written in the singular.
  const std::vector<std::pair<double, std::string>> cases = {{273906.71, "3 days, 04:05:06"},
                                                             {86410, "1 day, 00:00:10"},
                                                             {59.9, "00:00:59"},
                                                             {0, "00:00:00"},
                                                             {3600 * 25, "1 day, 01:00:00"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(human_readable_uptime(seconds), text) << seconds;
}

TEST(ProcParsers, BrokenTextsAreErrorsNamingTheFile) {
  // Each call is wrapped so that it throws inside the try block below and not while the table is
  // built. In the third case the text itself parses; the missing MemTotal is noticed when the
  // record is made, and the error still names the file.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"/proc/meminfo", [] { parse_meminfo("MemTotal: lots kB\n"); }},
      {"/proc/meminfo", [] { parse_meminfo(""); }},
      {"/proc/meminfo", [] { ram_record(parse_meminfo("MemFree: 1 kB\n")); }},
      {"/proc/loadavg", [] { parse_loadavg("0.1 0.2\n"); }},
      {"/proc/loadavg", [] { parse_loadavg("0.1 0.2 0.3\n"); }},
      {"/proc/loadavg", [] { parse_loadavg("0.1 0.2 0.3 3/x 17\n"); }},
      {"/proc/stat", [] { parse_proc_stat("cpu0 1 2 3 4\n"); }},
      {"/proc/stat", [] { parse_proc_stat("cpu 1 2 x 4 5\n"); }},
      {"/proc/uptime", [] { parse_uptime(""); }},
      {"/proc/self/mounts", [] { parse_mounts("onlydevice /mnt\n"); }},
  };
  for (const auto& [file, call] : cases) {
    try {
      call();
      ADD_FAILURE() << "no error for " << file;
    } catch (const ValueError& e) {
      // The caller sees just the message, so the path has to be in it to tell which source was
      // broken.
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace utilities::ha::stat_utils
