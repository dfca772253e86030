/*
 * Takes an exclusive flock on the node's lock file, polling until it is taken or the wait runs
 * out. A timeout is not an error: the constructor returns normally, so callers must ask held()
 * before they start a cycle.
 */
#include "tools/ha-health/cycle_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/contracts/errors.h"

namespace tools::ha_health {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

}  // namespace

CycleLock::CycleLock(const std::string& state_dir, std::chrono::milliseconds wait)
    : path_(state_dir + "/monitor.lock") {
  utilities::ha::common_utils::create_state_file(path_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    const int error_number = errno;
    throw utilities::ha::HaError("cannot open the monitor cycle lock " + path_ + ": " +
                                 std::strerror(error_number));
  }
  // The lock is tried before the clock is checked, so a wait of zero still makes one attempt. A
  // wait of 120 ms tries at about 0, 50, 100 and 150 ms, then gives up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    const int error_number = errno;
    // A held lock or an interrupting signal leads to another try. Any other error throws, and the
    // destructor does not run for a constructor that throws, so the descriptor is closed here.
    if (error_number != EWOULDBLOCK && error_number != EINTR) {
      ::close(fd_);
      fd_ = -1;
      throw utilities::ha::HaError("cannot lock the monitor cycle lock " + path_ + ": " +
                                   std::strerror(error_number));
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

CycleLock::~CycleLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tools::ha_health
