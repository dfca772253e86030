// The reader of the host's kernel files (/proc, /sys) and run-time state
// (/run) for the collector: every path is the one the host gives it
// ("/proc/meminfo"), read under a root folder, "/" on a real node. A test
// roots the collector on a fixture tree instead (tests/data holds a proc/).
//
// Errors are HaError naming the file as read (root included) and why.
// Stateless: safe across threads.
#pragma once

#include <string>
#include <vector>

namespace utilities::ha::stat_utils {

class ProcReader {
 public:
  explicit ProcReader(std::string root = "/");

  // The whole text of the file.
  std::string read(const std::string& path) const;
  // The names in the folder ("." and ".." included, as the kernel lists them).
  std::vector<std::string> list(const std::string& path) const;
  // Whether something is there; false when it cannot be looked at.
  bool exists(const std::string& path) const;
  // The path as read: the root folder joined with `path`.
  std::string located(const std::string& path) const;

 private:
  std::string root_;  // without a trailing "/": "" for the host's own root
};

}  // namespace utilities::ha::stat_utils
