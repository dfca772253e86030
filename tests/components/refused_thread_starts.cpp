#include "tests/components/refused_thread_starts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> g_let_through{0};
std::atomic<int> g_to_refuse{0};  // kEvery: every start
std::atomic<int> g_refused{0};
std::atomic<int> g_started{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn real_create() {
  static const auto fn = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (fn == nullptr) {
    std::fputs("refused_thread_starts: no pthread_create after this binary's\n", stderr);
    std::abort();
  }
  return fn;
}

// Takes one refusal from the count; false when none is left, or when a
// start is still to be let through first.
bool take_refusal() {
  for (int through = g_let_through.load(); through > 0;) {
    if (g_let_through.compare_exchange_weak(through, through - 1)) return false;
  }
  int left = g_to_refuse.load();
  while (left != 0) {
    const int next = left == store_test::RefusedThreadStarts::kEvery ? left : left - 1;
    if (g_to_refuse.compare_exchange_weak(left, next)) return true;
  }
  return false;
}

}  // namespace

// The definition every thread start of this binary reaches (std::thread's
// included): it comes before the C library's in the lookup order.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  if (take_refusal()) {
    ++g_refused;
    return EAGAIN;
  }
  ++g_started;
  return real_create()(thread, attr, start, arg);
}

namespace store_test {

RefusedThreadStarts::RefusedThreadStarts(int count, int let_through) {
  g_refused = 0;
  g_started = 0;
  g_let_through = let_through;
  g_to_refuse = count;
}

RefusedThreadStarts::~RefusedThreadStarts() {
  g_to_refuse = 0;
  g_let_through = 0;
}

int RefusedThreadStarts::refused() const { return g_refused.load(); }
int RefusedThreadStarts::started() const { return g_started.load(); }

}  // namespace store_test
