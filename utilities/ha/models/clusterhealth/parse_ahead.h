// Reading stored records ahead of their reader. A large cluster's records
// are read as texts in one statement and then asked for one by one, mostly
// in the order read; parsing them is most of the cost of a report or a
// detection. Once the reader has taken the first record, or two in a row, a
// few worker threads parse the records after them, a bounded window ahead,
// and the reader takes each parsed record as it comes to it. A record asked for out
// of turn, or a second time, is parsed there and then. Nothing else changes:
// every record comes out as loads() reads it, or with its parse error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::models::clusterhealth {

// One text as read: its document, or why it is not JSON (the parse
// error's message).
struct ParsedText {
  Document document;
  std::optional<std::string> error;
  // Any other error of the parse (a number out of range), raised by take.
  std::exception_ptr failure;

  static ParsedText of(const std::string& text);
};

class ParseAhead {
 public:
  // `texts` must outlive this object; a null entry stands for a row that
  // holds no text and parses to an empty ParsedText.
  explicit ParseAhead(std::vector<const std::optional<std::string>*> texts);
  // Stops the workers and waits for them (each finishes the text it parses).
  ~ParseAhead();
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The text at `index`, parsed. Safe from several threads.
  ParsedText take(std::size_t index);

  // Whether workers have been started (for tests).
  bool started() const;

 private:
  enum class State { waiting, parsing, parsed, taken };
  struct Slot {
    State state = State::waiting;
    ParsedText parsed;
  };

  ParsedText parse(std::size_t index) const;
  void start(std::size_t from);
  void work();

  const std::vector<const std::optional<std::string>*> texts_;
  mutable std::mutex mutex_;
  std::condition_variable reader_wakes_;  // a text waited for is parsed
  std::condition_variable worker_wakes_;  // the window has room, or stop
  std::vector<Slot> slots_;
  std::optional<std::size_t> last_taken_;
  std::size_t next_ = 0;    // the next text a worker takes up
  std::size_t reader_ = 0;  // one past the furthest text taken
  std::size_t window_ = 0;
  int readers_waiting_ = 0;
  int workers_waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace utilities::ha::models::clusterhealth
