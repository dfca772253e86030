// The scoped helpers that other tests lean on: whatever they change must come
// back exactly, or a later test runs in a changed process.
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace utilities::ha::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* VARIABLE = "HA_SCOPED_ENV_TEST_VARIABLE";

// Copies the value at once, since the pointer from getenv() may go stale when the variable is next
// changed. Null becomes nullopt, which keeps an unset variable apart from an empty one.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The quotes let an empty string show up as '' in a failure message, distinct from "(unset)".
std::string show(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "(unset)";
}

TEST(ScopedEnvTest, GivesBackThePreviousValueOrItsAbsence) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> during;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "set"}, {std::nullopt, std::nullopt}, {"old", "new"},
      {"old", std::nullopt}, {"", std::nullopt},  // empty is not absent
      {"old", ""},
  };
  for (const auto& c : cases) {
    const std::string label = show(c.before) + " then " + show(c.during);
    // The outer object arranges the starting state and outlives the inner one, so the last check
    // of each pass sees what the inner destructor put back.
    ScopedEnv before(VARIABLE, c.before);
    ASSERT_EQ(env_value(VARIABLE), c.before) << label;
    {
      ScopedEnv during(VARIABLE, c.during);
      EXPECT_EQ(env_value(VARIABLE), c.during) << label;
    }
    EXPECT_EQ(env_value(VARIABLE), c.before) << label;
  }
}

TEST(ScopedEnvTest, NameTheSystemRefusesIsAnErrorThatNamesIt) {
  // POSIX setenv() and unsetenv() both refuse a name containing '=', so the error is expected with
  // a value and without one.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("x"), std::optional<std::string>()}) {
    try {
      ScopedEnv bad("NOT=A_NAME", value);
      ADD_FAILURE() << "no error for " << show(value);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'NOT=A_NAME'"), std::string::npos) << e.what();
    }
  }
}

TEST(TempDirTest, OwnFolderUnderTmpdirRemovedWithItsContents) {
  TempDir base("ha-temp-dir-test-");
  // Declared after base and so destroyed first: TMPDIR is back before the folder it points at
  // goes. A private folder also lets the last check demand that nothing is left in it.
  ScopedEnv tmpdir("TMPDIR", base.path());
  std::string made;
  {
    TempDir dir("made-by-");
    made = dir.path();
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(base.path()));
    const std::string name = fs::path(made).filename().string();
    EXPECT_EQ(name.rfind("made-by-", 0), 0u) << name;
    // The six extra characters take the place of XXXXXX in the name template: "made-by-" has 8, so
    // the name has 14.
    EXPECT_EQ(name.size(), std::string("made-by-").size() + 6) << name;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // The mask drops the file type bits. What remains must give the owner full access and everyone
    // else none.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    // Contents that a plain rmdir would refuse.
    fs::create_directories(made + "/a/b");
    std::ofstream(made + "/a/b/file") << "x";
    TempDir second("made-by-");
    EXPECT_NE(second.path(), made);
  }
  EXPECT_FALSE(fs::exists(made)) << made;
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(TempDirTest, TmpWhenTmpdirIsUnsetOrEmpty) {
  // An empty TMPDIR has to count as unset: joined as it stands, it would put the folder directly
  // under the root.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv tmpdir("TMPDIR", value);
    TempDir dir;
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path("/tmp")) << show(value);
    EXPECT_EQ(fs::path(dir.path()).filename().string().rfind("ha-test-", 0), 0u) << dir.path();
  }
}

TEST(TempDirTest, FolderThatCannotBeMadeIsAnErrorThatNamesIt) {
  TempDir base("ha-temp-dir-test-");
  // The parent folder does not exist, so the creation must fail. The error is expected to quote
  // the template with its XXXXXX still unfilled.
  const std::string missing = base.path() + "/missing";
  ScopedEnv tmpdir("TMPDIR", missing);
  try {
    TempDir dir("never-");
    ADD_FAILURE() << "made " << dir.path();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing + "/never-XXXXXX"), std::string::npos) << e.what();
  }
}

// The hour and zone name that the C library gives for the epoch, after the
// last tzset(): localtime_r itself does not look at TZ again.
std::string epoch_in_local_time() {
  const std::time_t epoch = 0;
  std::tm local{};
  if (::localtime_r(&epoch, &local) == nullptr) return "localtime_r failed";
  char text[32];
  // strftime() returns the number of characters written, or 0 if they do not fit, so a failure
  // yields an empty string.
  return std::string(text, std::strftime(text, sizeof text, "%H %Z", &local));
}

TEST(ScopedTimeZoneTest, ZoneTakesEffectAndThePreviousOneComesBack) {
  struct Case {
    std::optional<std::string> before;  // TZ outside, made effective
    std::string before_epoch;
  };
  // POSIX offsets count hours west of Greenwich, so the signs look reversed: XYZ+3 turns midnight
  // UTC into 21 of the day before, and ABC-2 turns it into 02.
  const std::vector<Case> cases = {
      {std::nullopt, ""},  // whatever the machine's zone says
      {"XYZ+3", "21 XYZ"},
  };
  for (const auto& c : cases) {
    // A new TZ reaches the C library's zone through tzset(). It is called here for the outer value
    // and again after the loop, once the last outer value is gone.
    ScopedEnv outside("TZ", c.before);
    ::tzset();
    const std::string before = epoch_in_local_time();
    if (!c.before_epoch.empty()) {
      ASSERT_EQ(before, c.before_epoch);
    }
    {
      ScopedTimeZone zone("ABC-2");
      EXPECT_EQ(env_value("TZ"), "ABC-2");
      EXPECT_EQ(epoch_in_local_time(), "02 ABC") << show(c.before);
    }
    EXPECT_EQ(env_value("TZ"), c.before);
    EXPECT_EQ(epoch_in_local_time(), before) << show(c.before);
  }
  ::tzset();
}

}  // namespace
}  // namespace utilities::ha::testing
