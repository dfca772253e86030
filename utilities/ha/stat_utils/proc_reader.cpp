/*
 * Reads files, lists folders and tests for existence, each under one root that located() puts in
 * front of the path. A failed open raises HaError, while a failed look-up in exists() is simply
 * false.
 */
#include "utilities/ha/stat_utils/proc_reader.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::stat_utils {

// Dropping trailing slashes lets located() join by plain concatenation: "/" becomes "", so
// "/proc/stat" stays itself, and "tree//" gives "tree/proc/stat".
ProcReader::ProcReader(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string ProcReader::located(const std::string& path) const { return root_ + path; }

std::string ProcReader::read(const std::string& path) const {
  const std::string file = located(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw HaError(fmt::format("cannot read {}: {}", file, std::strerror(errno)));
  std::ostringstream text;
  // Copied until the stream ends, since /proc files commonly report a size of 0.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ProcReader::list(const std::string& path) const {
  const std::string folder = located(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)
    throw HaError(fmt::format("cannot list {}: {}", folder, std::strerror(errno)));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

bool ProcReader::exists(const std::string& path) const {
  struct stat st {};
  return ::stat(located(path).c_str(), &st) == 0;
}

}  // namespace utilities::ha::stat_utils
