#include "qvlog/qvlog.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <filesystem>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/contracts/errors.h"

namespace qvlog {

using utilities::ha::ErrorInfo;
using utilities::ha::HaError;
using utilities::ha::ValueError;

namespace {

constexpr const char* ENTRY_PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] %n: %v";

// The file sink of `path`, with the state's bits on a file it creates.
spdlog::sink_ptr open_file_sink(const std::string& path) {
  // The log gets the state's bits whatever the umask; spdlog's own open
  // would apply it. Where the folder does not exist yet, spdlog creates it
  // and the file, which then gets its bits right after.
  std::error_code ec;
  const bool existed =
      std::filesystem::exists(path, ec) || utilities::ha::common_utils::create_state_file(path);
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    if (!existed) ::chmod(path.c_str(), utilities::ha::common_utils::STATE_FILE_MODE);
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    throw HaError("cannot open the log file '" + path + "': " + e.what());
  }
}

// One entry on standard error, in the entries' form, whatever the sinks.
void warn_on_stderr(const std::string& text) {
  spdlog::logger once("qvlog", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  once.set_pattern(ENTRY_PATTERN);
  once.warn(text);
  once.flush();
}

spdlog::level::level_enum level_from(const Document& value) {
  if (value.is_null()) return level_from(Document(DEFAULT_LEVEL));
  if (!value.is_string())
    throw ValueError("[logging] level must be a text, not " + utilities::ha::dumps(value));
  const std::string name = value.get<std::string>();
  if (name == "error") return spdlog::level::err;
  if (name == "warning") return spdlog::level::warn;
  if (name == "info") return spdlog::level::info;
  if (name == "debug") return spdlog::level::debug;
  throw ValueError("[logging] level '" + name + "' is not one of error, warning, info, debug");
}

}  // namespace

QvLogger::QvLogger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void QvLogger::error(const std::string& text) { logger_->error(text); }
void QvLogger::warning(const std::string& text) { logger_->warn(text); }
void QvLogger::info(const std::string& text) { logger_->info(text); }

void QvLogger::debug(const std::string& text, const ErrorInfo* exc_info) {
  if (!logger_->should_log(spdlog::level::debug)) return;
  if (exc_info == nullptr) {
    logger_->debug(text);
    return;
  }
  // One entry: the text, then the error and where it came from, a line each.
  std::string entry = text;
  entry += "\n" + exc_info->type + ": " + exc_info->message;
  for (const auto& frame : exc_info->stack_trace) entry += "\n  at " + frame;
  logger_->debug(entry);
}

Qvlog::Qvlog(const Document& logging_section, UnopenedLogFile unopened) {
  const Document section = logging_section.is_null() ? Document::object() : logging_section;
  if (!section.is_object()) {
    throw utilities::ha::TypeError("the [logging] section must be a map, not " +
                                   utilities::ha::dumps(section));
  }
  level_ = level_from(utilities::ha::get_lenient(section, "level"));
  const Document file = utilities::ha::get_lenient(section, "file", "");
  if (!file.is_string())
    throw ValueError("[logging] file must be a text, not " + utilities::ha::dumps(file));
  if (!file.get<std::string>().empty()) {
    try {
      sinks_.push_back(open_file_sink(file.get<std::string>()));
    } catch (const HaError& error) {
      if (unopened == UnopenedLogFile::raise) throw;
      unopened_file_ = error.what();
      warn_on_stderr(unopened_file_ + "; this command goes on without it");
    }
  }
  if (utilities::ha::is_true_like(utilities::ha::get_lenient(section, "stderr", DEFAULT_STDERR))) {
    sinks_.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
}

Qvlog::~Qvlog() { flush(); }

utilities::ha::contracts::HaLogger& Qvlog::get_ha_logger(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = loggers_.find(name);
  if (it == loggers_.end()) {
    // Not registered with spdlog's global registry: each Qvlog owns its
    // loggers, so two configurations in one process do not collide.
    auto logger = std::make_shared<spdlog::logger>(name, sinks_.begin(), sinks_.end());
    logger->set_level(level_);
    logger->set_pattern(ENTRY_PATTERN);
    // Every entry reaches the file at once: the monitor job may be ended
    // right after a cycle.
    logger->flush_on(spdlog::level::trace);
    it = loggers_.emplace(name, std::make_unique<QvLogger>(std::move(logger))).first;
  }
  return *it->second;
}

void Qvlog::flush() {
  for (auto& sink : sinks_) sink->flush();
}

}  // namespace qvlog
