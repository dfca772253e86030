#include "utilities/ha/models/clusterhealth/parse_ahead.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace utilities::ha::models::clusterhealth {

namespace {

// A read of fewer texts than this is parsed by its reader alone: starting
// threads would cost more than it saves.
constexpr std::size_t kWorthWorkersFrom = 64;
// At most this many workers, each keeping this many texts ahead of the
// reader, so that a reader who stops early leaves little parsed for nothing
// and memory holds a window, not the whole read.
constexpr unsigned kMostWorkers = 8;
constexpr std::size_t kAheadPerWorker = 64;
// A worker takes up this many texts at a time.
constexpr std::size_t kBatch = 16;
// A worker that finds nothing to do for this long ends: its reader has
// stopped taking.
constexpr auto kIdleWorkerEnds = std::chrono::seconds(1);

}  // namespace

ParsedText ParsedText::of(const std::string& text) {
  ParsedText parsed;
  try {
    parsed.document = loads(text);
  } catch (const Document::parse_error& error) {
    parsed.error = error.what();
  } catch (...) {
    // Raised where the record is taken, as a parse on the reader's own
    // thread would raise it.
    parsed.failure = std::current_exception();
  }
  return parsed;
}

ParseAhead::ParseAhead(const std::vector<const std::optional<std::string>*>& texts) {
  for (const std::optional<std::string>* text : texts) add(text);
  close();
}

ParseAhead::~ParseAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  worker_wakes_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool ParseAhead::started() const {
  const std::lock_guard lock(mutex_);
  return !workers_.empty();
}

ParsedText ParseAhead::parse(const Slot& slot) {
  if (slot.text == nullptr || !*slot.text) return {};
  return ParsedText::of(**slot.text);
}

void ParseAhead::add(const std::optional<std::string>* text) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_.emplace_back();
  slot.text = text;
  if (workers_.empty() && slots_.size() == kWorthWorkersFrom) start();
  const bool batch_waits = slots_.size() >= next_ + kBatch;
  if (workers_waiting_ > 0 && batch_waits && worker_may_go_on()) {
    lock.unlock();
    worker_wakes_.notify_one();
  }
}

void ParseAhead::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  worker_wakes_.notify_all();
}

ParsedText ParseAhead::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  reader_ = std::max(reader_, index + 1);
  // Workers wait for room in the window; a batch's worth wakes one.
  if (workers_waiting_ > 0 && next_ + kBatch <= reader_ + window_) worker_wakes_.notify_one();
  Slot& slot = slots_.at(index);
  ParsedText parsed;
  if (slot.state == State::waiting || slot.state == State::taken) {
    // Not taken up by a worker: no worker will take it up now.
    slot.state = State::taken;
    lock.unlock();
    parsed = parse(slot);
  } else {
    ++readers_waiting_;
    reader_wakes_.wait(lock, [&slot] { return slot.state == State::parsed; });
    --readers_waiting_;
    slot.state = State::taken;
    parsed = std::move(slot.parsed);
    slot.parsed = {};
    lock.unlock();
  }
  if (parsed.failure) std::rethrow_exception(parsed.failure);
  return parsed;
}

// Called with the lock held, from inside the read of the rows: it never
// raises. A worker that cannot be started (no thread to be had) leaves its
// share to the others, or every text to the reader, whose take() parses a
// text that no worker took up: the same records either way.
void ParseAhead::start() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) return;
  const unsigned count = std::min(kMostWorkers, cores - 1);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  window_ = kAheadPerWorker * workers_.size();
}

// Called with the lock held.
bool ParseAhead::worker_may_go_on() const {
  return next_ < slots_.size() && next_ < reader_ + window_;
}

void ParseAhead::work() {
  std::vector<Slot*> batch;
  std::vector<ParsedText> parsed;
  std::unique_lock lock(mutex_);
  while (true) {
    ++workers_waiting_;
    const bool due = worker_wakes_.wait_for(lock, kIdleWorkerEnds, [this] {
      return stopping_ || worker_may_go_on() || (closed_ && next_ >= slots_.size());
    });
    --workers_waiting_;
    if (!due || stopping_ || (closed_ && next_ >= slots_.size())) return;
    // A batch at a time, so that the lock is taken twice per batch, not
    // per text; a text the reader came to first is left to it.
    batch.clear();
    const std::size_t end = std::min({slots_.size(), next_ + kBatch, reader_ + window_});
    for (; next_ < end; ++next_) {
      Slot& slot = slots_[next_];
      if (slot.state != State::waiting) continue;
      slot.state = State::parsing;
      batch.push_back(&slot);
    }
    lock.unlock();
    parsed.clear();
    for (const Slot* slot : batch) parsed.push_back(parse(*slot));
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->parsed = std::move(parsed[i]);
      batch[i]->state = State::parsed;
    }
    if (readers_waiting_ > 0) reader_wakes_.notify_all();
  }
}

}  // namespace utilities::ha::models::clusterhealth
