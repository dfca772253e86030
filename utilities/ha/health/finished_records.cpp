#include "utilities/ha/health/finished_records.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace utilities::ha::health {

namespace {

// Up to this many records go through the caller's own thread, so that a
// small report starts no thread at all.
constexpr std::size_t kThreadsFrom = 64;
// Records are handed to a thread this many at a time, and the caller waits
// when this many are queued.
constexpr std::size_t kBatch = 16;
constexpr std::size_t kMostQueued = 128;
// A quarter of the other cores, at least one and at most four: the records'
// reading takes the rest.
unsigned thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp((cores > 1 ? cores - 1 : 1) / 3, 1u, 4u);
}

}  // namespace

void FinishedRecords::add(Document&& record) {
  std::unique_lock lock(mutex_);
  const std::size_t index = added_++;
  if (keep_ == Keep::json_texts) texts_.emplace_back();
  if (!start_tried_ && index + 1 >= kThreadsFrom) start();
  if (threads_.empty()) {
    lock.unlock();
    finish(index, record);
    return;
  }
  if (queue_.size() >= kMostQueued) {
    room_.wait(lock, [this] { return queue_.size() < kMostQueued / 2; });
  }
  queue_.emplace_back(index, std::move(record));
  const bool batch_ready = queue_.size() % kBatch == 0;
  lock.unlock();
  if (batch_ready) wakes_.notify_one();
}

std::vector<std::string> FinishedRecords::json_texts() {
  stop();
  if (!errors_.empty()) std::rethrow_exception(errors_.begin()->second);
  return {std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end())};
}

// Tried once. A thread that cannot be started (no thread to be had) leaves
// its share to the others; without any, every record is finished on the
// caller's thread, as a small report's are: the same texts either way.
void FinishedRecords::start() {
  start_tried_ = true;
  const unsigned count = thread_count();
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void FinishedRecords::finish(std::size_t index, const Document& record) {
  if (keep_ != Keep::json_texts) return;
  std::string* place = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // After an error only an earlier record's error matters.
    if (!errors_.empty() && errors_.begin()->first < index) return;
    place = &texts_[index];
  }
  try {
    *place = dumps(record);
  } catch (...) {
    const std::lock_guard lock(mutex_);
    errors_.emplace(index, std::current_exception());
  }
}

void FinishedRecords::work() {
  std::vector<std::pair<std::size_t, Document>> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    wakes_.wait(lock, [this] { return closed_ || queue_.size() >= kBatch; });
    if (queue_.empty()) return;
    const std::size_t count = std::min(queue_.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    room_.notify_one();
    for (auto& [index, record] : batch) finish(index, record);
    // Freed here, on this thread.
    batch.clear();
    lock.lock();
  }
}

void FinishedRecords::stop() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wakes_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace utilities::ha::health
