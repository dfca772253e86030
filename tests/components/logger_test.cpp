// The logging component: levels, the file, one logger per name, and the
// error with its stack trace on the lines after a debug entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvlog/qvlog.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/errors.h"

namespace qvlog {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder of its own with one log path in it. The tests build a Qvlog on
// that path, log through it and read the file back with lines(), so what they compare is what
// reached the file and not what the logger may still hold in memory.
class LoggerTest : public ::testing::Test {
 protected:
  // Reads the whole file anew at each call. A file that does not exist gives an empty vector,
  // because getline fails at once on a stream that did not open.
  std::vector<std::string> lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The order of these members matters: dir_ is built from tmp_ and file_ from dir_, and members
  // are initialised in the order of their declaration.
  utilities::ha::testing::TempDir tmp_{"ha-logger-"};
  const fs::path dir_{tmp_.path()};
  const std::string file_ = (dir_ / "ha-health.log").string();
};

// The part of an entry after its time stamp.
std::string without_time(const std::string& line) {
  // The stamp has a space between date and time but no bracket, so the first " [" opens the level:
  // "2025-12-23 16:34:05.123 [info] m: i" becomes "[info] m: i". A line without a level comes back
  // whole.
  const auto bracket = line.find(" [");
  return bracket == std::string::npos ? line : line.substr(bracket + 1);
}

TEST_F(LoggerTest, LevelDecidesWhatIsWritten) {
  struct Case {
    const char* level;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"error", {"[error] m: e"}},
      {"warning", {"[error] m: e", "[warning] m: w"}},
      {"info", {"[error] m: e", "[warning] m: w", "[info] m: i"}},
      {"debug", {"[error] m: e", "[warning] m: w", "[info] m: i", "[debug] m: d"}},
  };
  for (const auto& c : cases) {
    // A logger appends to a file it finds, so without this the "warning" row would read the
    // "error" row's entry ahead of its own two.
    fs::remove(file_);
    {
      // The logger lives for this block alone, so the next round does not remove the file beneath
      // an open one.
      Qvlog logging({{"level", c.level}, {"file", file_}, {"stderr", false}});
      auto& log = logging.get_ha_logger("m");
      log.error("e");
      log.warning("w");
      log.info("i");
      log.debug("d");
    }
    std::vector<std::string> got;
    for (const auto& l : lines()) got.push_back(without_time(l));
    EXPECT_EQ(got, c.written) << c.level;
  }
}

TEST_F(LoggerTest, SameObjectPerNameAndTheNameInEveryEntry) {
  Qvlog logging({{"file", file_}, {"stderr", false}});
  auto& a = logging.get_ha_logger("utilities.ha.health");
  EXPECT_EQ(&a, &logging.get_ha_logger("utilities.ha.health"));
  EXPECT_NE(&a, &logging.get_ha_logger("utilities.ha.mq"));
  a.info("cycle done");
  // The configuration names no level, so info applies and this entry is dropped, which leaves one
  // line in the file.
  logging.get_ha_logger("utilities.ha.mq").debug("not at info level");
  // The logger is still alive and was not flushed: an info entry has to be in the file as soon as
  // the call returns.
  const auto got = lines();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(without_time(got[0]), "[info] utilities.ha.health: cycle done");
  // "2025-12-23 16:34:05.123 [info] ..."
  EXPECT_EQ(got[0].size(),
            std::string("2025-12-23 16:34:05.123 ").size() + without_time(got[0]).size());
}

TEST_F(LoggerTest, DebugWithErrorWritesTypeMessageAndFrames) {
  Qvlog logging({{"level", "debug"}, {"file", file_}, {"stderr", false}});
  utilities::ha::ErrorInfo info;
  try {
    throw utilities::ha::KeyError("node-9");
  } catch (...) {
    // Has to run inside the handler, where there is a current exception to describe. The result is
    // kept in a variable that outlives it.
    info = utilities::ha::describe_current_error();
  }
  ASSERT_FALSE(info.stack_trace.empty());
  logging.get_ha_logger("utilities.ha.health")
      .debug("Error while monitoring cluster health", &info);
  const auto got = lines();
  // One line for the entry, one for the type and message, then one for each frame: three frames
  // make five lines.
  ASSERT_EQ(got.size(), 2 + info.stack_trace.size());
  EXPECT_EQ(without_time(got[0]),
            "[debug] utilities.ha.health: Error while monitoring cluster health");
  EXPECT_EQ(got[1], info.type + ": " + info.message);
  // The line above compares the entry with the fields of info, which would also hold if both
  // lacked the details. These two look for the thrown type and its key themselves.
  EXPECT_NE(got[1].find("KeyError"), std::string::npos);
  EXPECT_NE(got[1].find("node-9"), std::string::npos);
  for (std::size_t i = 0; i < info.stack_trace.size(); ++i)
    EXPECT_EQ(got[2 + i], "  at " + info.stack_trace[i]);
}

TEST_F(LoggerTest, ConfigurationFaults) {
  EXPECT_THROW(Qvlog(Document{{"level", "loud"}, {"stderr", false}}), utilities::ha::ValueError);
  // A missing folder is created; a path through a plain file cannot be.
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_THROW(Qvlog(Document{{"file", (dir_ / "plain" / "x.log").string()}}),
               utilities::ha::HaError);
  EXPECT_THROW(Qvlog{Document::array()}, utilities::ha::TypeError);
  // Caught by hand because EXPECT_THROW checks the type alone, and the message has to name the
  // refused level too.
  try {
    Qvlog logging(Document{{"level", "verbose"}});
    ADD_FAILURE() << "no error";
  } catch (const utilities::ha::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("verbose"), std::string::npos);
  }
  // A null section takes the defaults: info level, standard error only.
  Qvlog defaults(nullptr);
  testing::internal::CaptureStderr();
  defaults.get_ha_logger("x").info("to stderr");
  defaults.get_ha_logger("x").debug("hidden");
  // Flushed before the capture ends, since an entry still buffered then would be missing from err.
  defaults.flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] x: to stderr"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);
}

// A command that only reads goes on without a log file it cannot open: one
// warning on standard error, whatever "stderr" says, and the entries go to
// the other sinks; the monitor's own logging still raises.
TEST_F(LoggerTest, ALogFileThatCannotBeOpenedIsLeftOutWithOneWarningWhenAsked) {
  // A plain file in the place of a folder stops the open for every user, while permission bits
  // would not stop root.
  std::ofstream(dir_ / "plain") << "x";
  const std::string unopenable = (dir_ / "plain" / "x.log").string();
  const struct {
    bool to_stderr;
    std::size_t entries_on_stderr;
  } cases[] = {{false, 0U}, {true, 1U}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    std::string unopened;
    {
      // Built and destroyed within the capture, so a line written at either moment is counted too.
      Qvlog logging(Document{{"file", unopenable}, {"stderr", c.to_stderr}, {"level", "error"}},
                    UnopenedLogFile::warn);
      unopened = logging.unopened_file();
      logging.get_ha_logger("reader").error("the entry");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The text after the colon is the reason for the
    // failure and is not compared.
    EXPECT_EQ(unopened.rfind("cannot open the log file '" + unopenable + "': ", 0), 0U) << unopened;
    // One warning, above the configured level, naming the file.
    std::istringstream lines(err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(without_time(line));
    // With stderr off the reader's entry has no sink left, so the warning stands alone; with
    // stderr on there are two lines.
    ASSERT_EQ(got.size(), 1U + c.entries_on_stderr) << err;
    EXPECT_EQ(got[0], "[warning] qvlog: " + unopened + "; this command goes on without it");
    if (c.entries_on_stderr > 0) {
      EXPECT_EQ(got[1], "[error] reader: the entry");
    }
  }
  EXPECT_THROW(Qvlog(Document{{"file", unopenable}}, UnopenedLogFile::raise),
               utilities::ha::HaError);
  // A file that opens is no warning.
  testing::internal::CaptureStderr();
  Qvlog opened(Document{{"file", file_}, {"stderr", false}}, UnopenedLogFile::warn);
  EXPECT_EQ(opened.unopened_file(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggerTest, EntriesAreAppendedToAnExistingFile) {
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // logger opens the file.
  std::ofstream(file_) << "earlier line\n";
  {
    Qvlog logging({{"file", file_}, {"stderr", false}});
    logging.get_ha_logger("m").error("later");
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], "earlier line");
  EXPECT_EQ(without_time(got[1]), "[error] m: later");
}

}  // namespace
}  // namespace qvlog
