#include "tools/ha-health/http/snapshot.h"

#include <algorithm>
#include <vector>

namespace tools::ha_health::http {

namespace {

// A part asked for within this window is kept warm.
constexpr std::chrono::milliseconds MIN_WARM_WINDOW{60000};
constexpr int WARM_WINDOW_INTERVALS = 10;

std::size_t index(Part part) { return static_cast<std::size_t>(part); }

}  // namespace

std::optional<double> PartSnapshot::age_seconds(SteadyTime now) const {
  if (!read_at) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(now - *read_at).count());
}

void PartSnapshot::set_view(std::shared_ptr<const utilities::ha::health::ClusterView> new_view) {
  view = std::move(new_view);
  self_index_.reset();
  primary_index_.reset();
  if (!view) return;
  for (std::size_t i = 0; i < view->nodes.size(); ++i) {
    const auto& node = view->nodes[i];
    if (!self_index_ && node.node_id == view->self_node_id) self_index_ = i;
    if (!primary_index_ && node.primary) primary_index_ = i;
  }
}

const utilities::ha::health::NodeView* PartSnapshot::self_node() const {
  return view && self_index_ ? &view->nodes[*self_index_] : nullptr;
}

const utilities::ha::health::NodeView* PartSnapshot::primary_node() const {
  return view && primary_index_ ? &view->nodes[*primary_index_] : nullptr;
}

SnapshotCache::SnapshotCache(std::chrono::milliseconds interval, SnapshotTaker taker)
    : interval_(interval),
      warm_window_(std::max(MIN_WARM_WINDOW, interval * WARM_WINDOW_INTERVALS)),
      taker_(std::move(taker)),
      thread_([this] { run(); }) {}

SnapshotCache::~SnapshotCache() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<const PartSnapshot> SnapshotCache::get(Part part, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  Slot& slot = slots_[index(part)];
  const SteadyTime now = std::chrono::steady_clock::now();
  const bool was_warm = slot.demanded_at && now - *slot.demanded_at < warm_window_;
  slot.demanded_at = now;
  const bool stale =
      !slot.current || slot.invalidated || now - slot.current->attempted_at >= 2 * interval_;
  if (!stale) return slot.current;
  // A part that was not kept warm is not due for the thread yet.
  if (!was_warm) changed_.notify_all();
  // A read that has run longer than a request may wait is not waited for
  // again; nor is any read past its start plus this request's bound.
  SteadyTime until = now + wait;
  if (reading_since_) until = std::min(until, *reading_since_ + wait);
  const std::shared_ptr<const PartSnapshot> before = slot.current;
  changed_.wait_until(lock, until, [&] { return stopping_ || slot.current != before; });
  return slot.current;
}

void SnapshotCache::invalidate(Part part) {
  std::lock_guard lock(mutex_);
  slots_[index(part)].invalidated = true;
}

std::uint64_t SnapshotCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

bool SnapshotCache::due(const Slot& slot, SteadyTime now) const {
  const bool warm = slot.demanded_at && now - *slot.demanded_at < warm_window_;
  if (!warm) return false;
  // Never more often than the interval, whatever asked; counted from the
  // last read's start, so that the snapshot's age stays within about one
  // interval and one read.
  return !slot.current || now - slot.current->started_at >= interval_;
}

void SnapshotCache::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!retired_.empty()) {
      lock.unlock();
      free_retired();
      lock.lock();
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    std::optional<std::size_t> next;
    // A snapshot that an answer still holds is looked at again an interval later.
    SteadyTime wake = now + (retired_.empty() ? warm_window_ : interval_);
    for (std::size_t i = 0; i < PART_COUNT; ++i) {
      const Slot& slot = slots_[i];
      if (due(slot, now)) {
        next = i;
        break;
      }
      // When a warm part falls due.
      if (slot.demanded_at && now - *slot.demanded_at < warm_window_ && slot.current) {
        wake = std::min(wake, slot.current->started_at + interval_);
      }
    }
    if (!next) {
      changed_.wait_until(lock, wake);
      continue;
    }
    Slot& slot = slots_[*next];
    const std::shared_ptr<const PartSnapshot> previous = slot.current;
    reading_since_ = now;
    lock.unlock();
    auto taken = std::make_shared<PartSnapshot>(taker_(static_cast<Part>(*next), previous));
    taken->started_at = now;
    taken->attempted_at = std::chrono::steady_clock::now();
    lock.lock();
    reading_since_.reset();
    ++reads_;
    if (slot.current) retired_.push_back(std::move(slot.current));
    slot.current = std::move(taken);
    slot.invalidated = false;
    changed_.notify_all();
  }
}

void SnapshotCache::free_retired() {
  // A retired snapshot is in no slot any more: no answer can take it again,
  // so once this list holds its only reference, it holds it for good.
  std::erase_if(retired_, [](const std::shared_ptr<const PartSnapshot>& snapshot) {
    return snapshot.use_count() == 1;
  });
}

}  // namespace tools::ha_health::http
