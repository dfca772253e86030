// One monitor cycle per node at a time. Two cycles at once on one node (the
// periodic job and a run by hand, or two timers) would send the same mails
// twice. Each cycle holds an exclusive lock on the file "monitor.lock" in
// the node's state folder for its length; a process that dies releases it
// with its last descriptor, so a crash never leaves the node locked.
#pragma once

#include <chrono>
#include <string>

namespace tools::ha_health {

class CycleLock {
 public:
  // Takes the lock of the state folder `state_dir`, waiting up to `wait` for
  // a cycle that holds it. held() says whether it was taken. Raises HaError
  // naming the file when it cannot be created or opened.
  CycleLock(const std::string& state_dir, std::chrono::milliseconds wait);
  ~CycleLock();
  CycleLock(const CycleLock&) = delete;
  CycleLock& operator=(const CycleLock&) = delete;

  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tools::ha_health
