// Common utilities: the one command runner of the system, the two printers
// of the report and the whole-file writes (file_replacement.h).
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::common_utils {

// Exit statuses the runner gives when the command did not end on its own.
inline constexpr int RET_TIMED_OUT = 124;   // killed at the time-out
inline constexpr int RET_CANNOT_RUN = 127;  // could not be started

// The words of a command text: split at every blank (space or tab), empty
// words dropped. There are no quoting or escape rules: a word cannot hold a
// blank. Commands with such arguments pass an argument vector instead.
std::vector<std::string> split_command(const std::string& command);

// Runs `argv` directly (posix_spawnp, searched on PATH; no shell ever sees
// it): standard input from /dev/null, standard output and error captured
// concurrently, no other descriptor of this process inherited, the child in a
// process group of its own. When the time-out passes the group is killed and
// the result is RET_TIMED_OUT with the error text saying so. A command that
// cannot be started gives RET_CANNOT_RUN and the reason in the error text. A
// child killed by a signal gives 128 + the signal number. Safe across
// threads. Raises ValueError for an empty argument vector.
// `deadline` (may be null) bounds the wait as well: nothing is started once
// it has passed, and a command that it cuts short is killed as at its own
// time-out; both raise DeadlineExceeded instead of giving a result.
contracts::CommandResult run_command(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout,
                                     const Deadline* deadline = nullptr);

// The dash block: a line of dashes as long as the longest line of `text`, the
// text, the same line of dashes, each ending in "\n".
std::string dash_block(const std::string& text);

// A dataset as aligned text (every line ends in "\n"):
// - a map: one line per entry, the key padded with blanks to the widest key,
//   " : ", the value;
// - a list of maps: a table, a header row of the keys (in the order they
//   first appear), a row of dashes, one row per map; each column padded to
//   its widest cell, columns separated by two blanks, trailing blanks cut;
//   an absent key leaves its cell empty;
// - any other list: one line per element;
// - a scalar: its text on one line.
// Values are written as texts as they are, everything else as compact JSON;
// an empty map or list writes nothing.
std::string format_dataset(const Document& dataset);

class CommonUtils : public contracts::CommonUtils {
 public:
  // `logging` takes the dash blocks printed to the log; `timeout` bounds
  // every command this runner waits for, and so does `deadline` when not
  // null (see run_command).
  explicit CommonUtils(contracts::Logging& logging,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const Deadline* deadline = nullptr);

  // split_command(command), then run as an argument vector.
  contracts::CommandResult execute_cmd(const std::string& command) override;
  // `wait_for_completion` true: run_command. False: the command is started
  // and left to run on its own (its output discarded, reaped in the
  // background); the result is 0 with empty texts once it has started, or
  // RET_CANNOT_RUN when it could not be.
  contracts::CommandResult execute_cmd(const std::vector<std::string>& argv,
                                       bool wait_for_completion) override;
  // dash_block(text) on `out`, or, with `print_using_logger`, the block as
  // one info entry of the logger "utilities.ha.common_utils".
  void print_in_dash_string(std::ostream& out, const std::string& text,
                            bool print_using_logger = false) override;
  // format_dataset(dataset) on `out`.
  void print_dataset(std::ostream& out, const Document& dataset) override;
  // common_utils::replace_file_whole and replace_file_whole_if_changed
  // (file_replacement.h).
  void replace_file_whole(const std::string& path, const std::string& content,
                          unsigned mode) override;
  void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                     unsigned mode) override;

 private:
  contracts::Logging& logging_;
  std::chrono::milliseconds timeout_;
  const Deadline* deadline_;
};

}  // namespace utilities::ha::common_utils
