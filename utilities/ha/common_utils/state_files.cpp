/*
 * Creates state folders and files whose permission bits do not depend on the umask; a folder
 * failure raises HaError, a file failure only returns false.
 */
#include "utilities/ha/common_utils/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::common_utils {

void create_state_folder(const std::string& dir) {
  const std::filesystem::path path(dir);
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // For "/a/b" the steps are "/", "/a" and "/a/b"; the root is never created.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), STATE_FOLDER_MODE) == 0) {
      // mkdir applies the umask; chmod does not.
      if (::chmod(partial.c_str(), STATE_FOLDER_MODE) != 0) {
        const int error_number = errno;
        throw HaError("cannot set the permission bits of the state folder " + partial.string() +
                      ": " + std::strerror(error_number));
      }
      continue;
    }
    // Saved first, because stat may overwrite errno.
    const int error_number = errno;
    struct stat info {};
    // A folder that already exists keeps its bits; stat follows links, so a link to a folder
    // passes too.
    if (error_number == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      continue;
    throw HaError("cannot create the state folder " + dir + ": " +
                  std::strerror(error_number == EEXIST ? ENOTDIR : error_number));
  }
}

// O_EXCL makes an existing file give false, its content and bits untouched.
bool create_state_file(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, STATE_FILE_MODE);
  if (fd < 0) return false;
  // open applies the umask; fchmod does not.
  const bool done = ::fchmod(fd, STATE_FILE_MODE) == 0;
  ::close(fd);
  return done;
}

}  // namespace utilities::ha::common_utils
