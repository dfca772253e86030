// Reading stored records ahead of their reader. A large cluster's records
// are read as texts in one statement and then asked for one by one, mostly
// in the order read; parsing them is most of the cost of a report or a
// detection. Once enough texts have come in, a few worker threads parse
// them in the order read, already while the rest of the read arrives, at
// most a bounded window ahead of the reader, who takes each parsed record as
// it comes to it. A record asked for before a worker took it up, or a second
// time, is parsed there and then; so is every record when no worker thread
// could be started. Nothing else changes: every record comes out as loads()
// reads it, or with its parse error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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
  ParseAhead() = default;
  // All of `texts`, then close().
  explicit ParseAhead(const std::vector<const std::optional<std::string>*>& texts);
  // Stops the workers and waits for them (each finishes the batch it parses).
  ~ParseAhead();
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The next text, as the rows of the read arrive; it must outlive this
  // object, and a null entry stands for a row without a text (it parses to
  // an empty ParsedText). Enough texts start the workers, which parse while
  // the rest of the read is still coming.
  void add(const std::optional<std::string>* text);
  // No more texts come.
  void close();

  // The text at `index`, parsed. Safe from several threads.
  ParsedText take(std::size_t index);

  // Whether workers have been started (for tests).
  bool started() const;

 private:
  enum class State { waiting, parsing, parsed, taken };
  struct Slot {
    const std::optional<std::string>* text = nullptr;
    State state = State::waiting;
    ParsedText parsed;
  };

  static ParsedText parse(const Slot& slot);
  void start();
  void work();
  bool worker_may_go_on() const;

  mutable std::mutex mutex_;
  std::condition_variable reader_wakes_;  // a text waited for is parsed
  std::condition_variable worker_wakes_;  // texts came, the window has room, or stop
  // A deque: a slot stays where it is while texts are added.
  std::deque<Slot> slots_;
  bool closed_ = false;
  std::size_t next_ = 0;    // the next text a worker takes up
  std::size_t reader_ = 0;  // one past the furthest text taken
  std::size_t window_ = 0;
  int readers_waiting_ = 0;
  int workers_waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace utilities::ha::models::clusterhealth
