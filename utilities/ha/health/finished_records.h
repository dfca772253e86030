// The records a report is done with. Writing a large cluster's records as
// JSON and freeing them cost as much as reading them, so past a few records
// threads of their own do that while the report goes on to the next record
// (or the caller's own thread, when no thread can be started).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

class FinishedRecords {
 public:
  // What is kept of each record: its compact JSON text, or nothing.
  enum class Keep { json_texts, nothing };

  explicit FinishedRecords(Keep keep) : keep_(keep) {}
  // Waits for the threads; what they still hold is freed.
  ~FinishedRecords() { stop(); }
  FinishedRecords(const FinishedRecords&) = delete;
  FinishedRecords& operator=(const FinishedRecords&) = delete;

  // Hands the next record over. The caller waits only when it is far ahead,
  // so that memory holds a few records, not the cluster's.
  void add(Document&& record);

  // Keep::json_texts: every record's text, in the order the records came,
  // once all are written. A record that cannot be written (a text that is
  // not UTF-8) raises its error here, the first such record's in order, as
  // writing the whole list at once would.
  std::vector<std::string> json_texts();

 private:
  void start();
  void finish(std::size_t index, const Document& record);
  void work();
  void stop();

  const Keep keep_;
  std::mutex mutex_;
  std::condition_variable wakes_;  // a batch waits, or no more come
  std::condition_variable room_;   // the queue has room again
  std::deque<std::pair<std::size_t, Document>> queue_;
  std::size_t added_ = 0;
  // One place per record; each is written by one thread, and the deque keeps
  // places where they are as it grows.
  std::deque<std::string> texts_;
  std::map<std::size_t, std::exception_ptr> errors_;  // by record
  bool closed_ = false;
  bool start_tried_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace utilities::ha::health
