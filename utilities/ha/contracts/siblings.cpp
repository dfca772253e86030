#include "utilities/ha/contracts/siblings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace utilities::ha::contracts {

namespace {

std::string unreadable_message(const Document& unreadable) {
  std::string text;
  for (const auto& [node_id, why] : unreadable.items()) {
    if (!text.empty()) text += "; ";
    text += "the stored health record of node '" + node_id +
            "' is unreadable: " + (why.is_string() ? why.get<std::string>() : dumps(why));
  }
  return text;
}

}  // namespace

UnreadableRecordError::UnreadableRecordError(Document readable, Document unreadable)
    : ValueError(unreadable_message(unreadable)),
      readable_(std::move(readable)),
      unreadable_(std::move(unreadable)) {}

namespace {

// Bindings are kept for the life of the process: a reader on another thread
// may still hold the previous one while a new one is installed.
std::mutex g_bindings_mutex;
std::vector<std::unique_ptr<const Siblings>>& bindings() {
  static auto* kept = new std::vector<std::unique_ptr<const Siblings>>();
  return *kept;
}
std::atomic<const Siblings*> g_current{nullptr};
thread_local const Siblings* t_current = nullptr;

void check_complete(const Siblings& s) {
  struct Member {
    const void* ptr;
    const char* name;
  };
  const Member members[] = {
      {s.cluster, "cluster"},
      {s.node, "node"},
      {s.clusterhealth, "clusterhealth"},
      {s.stat_utils, "stat_utils"},
      {s.stat, "stat"},
      {s.monitor_self_node, "monitor_self_node"},
      {s.tunable, "tunable"},
      {s.config, "config"},
      {s.conf, "conf"},
      {s.common_utils, "common_utils"},
      {s.util, "util"},
      {s.qvlog, "qvlog"},
      {s.postgres, "postgres"},
      {s.es, "es"},
      {s.mq, "mq"},
      {s.clock, "clock"},
  };
  for (const auto& m : members) {
    if (m.ptr == nullptr) {
      throw ValueError(std::string("sibling component '") + m.name + "' is not bound");
    }
  }
}

const Siblings* install(const Siblings* next) {
  return g_current.exchange(next, std::memory_order_acq_rel);
}

}  // namespace

Siblings bind_siblings(const Siblings& s) {
  check_complete(s);
  std::lock_guard<std::mutex> lock(g_bindings_mutex);
  bindings().push_back(std::make_unique<const Siblings>(s));
  const Siblings* previous = install(bindings().back().get());
  return previous ? *previous : Siblings{};
}

const Siblings& siblings() {
  if (t_current != nullptr) return *t_current;
  const Siblings* current = g_current.load(std::memory_order_acquire);
  if (current == nullptr) throw HaError("no sibling components are bound to the health module");
  return *current;
}

ThreadSiblings::ThreadSiblings(const Siblings& s) : previous_(t_current) {
  check_complete(s);
  t_current = &s;
}

ThreadSiblings::~ThreadSiblings() { t_current = previous_; }

ScopedSiblings::ScopedSiblings(const Siblings& s) : had_previous_(g_current.load() != nullptr) {
  previous_ = bind_siblings(s);
}

ScopedSiblings::~ScopedSiblings() {
  if (had_previous_) {
    bind_siblings(previous_);
  } else {
    install(nullptr);
  }
}

}  // namespace utilities::ha::contracts
