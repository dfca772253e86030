// The logging component: named loggers over spdlog, configured from the
// node configuration's [logging] section.
#pragma once

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utilities/ha/contracts/siblings.h"

namespace qvlog {

using utilities::ha::Document;

// One named logger. Entries: "<time> [<level>] <name>: <text>". A debug
// entry with exc_info is followed by the lines "<type>: <message>" and one
// "  at <frame>" per stack frame.
class QvLogger : public utilities::ha::contracts::HaLogger {
 public:
  explicit QvLogger(std::shared_ptr<spdlog::logger> logger);
  void error(const std::string& text) override;
  void warning(const std::string& text) override;
  void info(const std::string& text) override;
  void debug(const std::string& text, const utilities::ha::ErrorInfo* exc_info = nullptr) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// The defaults of the section's keys.
inline constexpr const char* DEFAULT_LEVEL = "info";
inline constexpr bool DEFAULT_STDERR = true;

// What becomes of a log file that cannot be opened (a user who may not
// write it or its folder).
enum class UnopenedLogFile {
  // Raise: the process needs its log (the monitor job, a command that
  // changes something).
  raise,
  // Go on without the file, after one warning entry on standard error
  // (whatever "stderr" says): a command that only reads.
  warn,
};

class Qvlog : public utilities::ha::contracts::Logging {
 public:
  // The section's keys: "level" ("error", "warning", "info" (default),
  // "debug"), "file" (a path that entries are appended to; absent or empty:
  // no file) and "stderr" (true by default: entries also go to standard
  // error). A null section takes every default. Raises ValueError naming an
  // unknown level, HaError naming the file when it cannot be opened and
  // `unopened` is raise.
  explicit Qvlog(const Document& logging_section,
                 UnopenedLogFile unopened = UnopenedLogFile::raise);
  ~Qvlog() override;

  // The logger of `name`, created on first use; the same object for the
  // same name. Safe across threads.
  utilities::ha::contracts::HaLogger& get_ha_logger(const std::string& name) override;

  // Writes out what the sinks buffer.
  void flush();

  // Why the log file could not be opened, when it was left out
  // (UnopenedLogFile::warn); empty otherwise.
  const std::string& unopened_file() const { return unopened_file_; }

 private:
  std::string unopened_file_;
  std::vector<spdlog::sink_ptr> sinks_;
  spdlog::level::level_enum level_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<QvLogger>> loggers_;
};

}  // namespace qvlog
