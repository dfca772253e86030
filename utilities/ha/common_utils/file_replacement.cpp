// Files replaced whole: a reader never finds one half written, and a write
// that fails leaves the previous file as it was.
#include "utilities/ha/common_utils/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>  // rename
#include <cstring>
#include <string>
#include <vector>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::common_utils {

namespace {

[[noreturn]] void throw_file_error(const std::string& what, const std::string& path,
                                   int error_number) {
  throw FileWriteError("cannot " + what + " " + path + ": " + std::strerror(error_number),
                       error_number);
}

// Replaces the file at `path` whole with `content` and gives it `mode`.
//
// Readers of a kept file (operators and recovery scripts reading the node
// list backup, the next run reading the incidents or the state folder) must
// never find it half written, and a write that fails must leave the previous
// file as it was. So the content goes to a temporary file in the same folder
// (a rename is atomic only within one file system), is synced, gets its bits,
// and only then is renamed over the old file. On any failure the temporary
// file is removed. The folder is not created: a missing folder means the
// node's state folder is not set up, which the caller reports as an error.
//
// A writer that is killed (kill -9, power loss) leaves its temporary file
// behind. Each writer holds a lock on its own temporary file while it exists,
// so the next write can tell the leftovers of dead writers (no lock) from a
// write in progress, and removes them.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : path_(target + ".XXXXXX") {
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      const int error_number = errno;
      throw_file_error("create a temporary file beside", target, error_number);
    }
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_all(const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        const int error_number = errno;
        if (error_number == EINTR) continue;
        throw_file_error("write", path_, error_number);
      }
      // A regular file takes at least one byte of a non-empty write unless
      // it fails; a zero would loop for ever.
      if (written == 0) throw_file_error("write", path_, EIO);
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  void sync_chmod_close(mode_t mode) {
    if (::fsync(fd_) != 0) {
      const int error_number = errno;
      throw_file_error("sync", path_, error_number);
    }
    // mkstemp creates the file with bits 0600; fchmod is not subject to the
    // umask, so the bits come out exactly as asked.
    if (::fchmod(fd_, mode) != 0) {
      const int error_number = errno;
      throw_file_error("set the permission bits of", path_, error_number);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error_number = errno;
      throw_file_error("close", path_, error_number);
    }
  }

  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int error_number = errno;
      throw FileWriteError(
          "cannot rename " + path_ + " to " + target + ": " + std::strerror(error_number),
          error_number);
    }
    renamed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Whether `name` is one of the temporary files that TemporaryFile makes for
// `base`: the base name, a dot and the six letters or digits of mkstemp.
bool is_temporary_name(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes the temporary files that interrupted writes of `path` left behind.
// One that another writer still holds locked is left alone. Best effort: a
// leftover that cannot be removed is tried again by the next write.
void remove_leftover_temporaries(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(folder)) {
    if (is_temporary_name(entry->d_name, base)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  for (const std::string& name : leftovers) {
    const std::string leftover = (slash == std::string::npos ? "" : dir) + name;
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(leftover.c_str());
    ::close(fd);
  }
}

// Whether `path` is a regular file (not a link) with bits `mode` that holds
// exactly `content`. Anything that cannot be read says no.
bool holds_exactly(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != mode ||
      static_cast<std::size_t>(info.st_size) != content.size())
    return false;
  std::string held(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // One byte more than expected is asked for, so a file that grew since
  // fstat is seen as different.
  return got == content.size() && held.compare(0, got, content) == 0;
}

}  // namespace

void replace_file_whole(const std::string& path, const std::string& content, unsigned mode) {
  remove_leftover_temporaries(path);
  TemporaryFile temporary(path);
  temporary.write_all(content);
  temporary.sync_chmod_close(static_cast<mode_t>(mode));
  temporary.rename_to(path);
}

void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                   unsigned mode) {
  if (holds_exactly(path, content, static_cast<mode_t>(mode))) {
    remove_leftover_temporaries(path);
    return;
  }
  replace_file_whole(path, content, mode);
}

}  // namespace utilities::ha::common_utils
