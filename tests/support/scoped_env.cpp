#include "tests/support/scoped_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace utilities::ha::testing {

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) {
    throw std::runtime_error("cannot " + std::string(value ? "set" : "unset") +
                             " the environment variable '" + name + "': " + std::strerror(errno));
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  const std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp fills in the name even when it fails; the message shows the pattern.
  std::string name = pattern;
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = std::move(name);
}

TempDir::~TempDir() {
  // A folder that cannot be removed is left to the system's clean-up: a
  // destructor has no one to tell.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  set_or_unset(name_, value);
}

// Giving the old value back fails only when the process is out of memory;
// the test binary then ends here rather than run on in a changed environment.
ScopedEnv::~ScopedEnv() { set_or_unset(name_, previous_); }

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  tz_.emplace("TZ", tz);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  tz_.reset();
  ::tzset();
}

}  // namespace utilities::ha::testing
