// What a test changes about its process for one scope and gives back at the
// end of it: a folder of its own, an environment variable, the time zone.
#pragma once

#include <optional>
#include <string>

namespace utilities::ha::testing {

// A new folder under $TMPDIR (or /tmp when that is unset or empty), named
// `prefix` followed by six random characters, removed with everything in it
// at the end of the scope. The prefix says who made a folder that a crashed
// run leaves behind.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ha-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the variable `name` to `value`, or removes it when `value` is
// nullopt; the end of the scope gives back the previous value, or the
// previous absence.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// TZ set to `tz` and made effective with tzset(); the end of the scope gives
// back the previous TZ (or its absence) and makes that effective again.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace utilities::ha::testing
