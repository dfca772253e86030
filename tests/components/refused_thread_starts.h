// Thread starts made to fail, as they fail under a thread limit or when
// memory runs short: this test binary defines pthread_create itself
// (refused_thread_starts.cpp), forwarding to the C library's unless a
// RefusedThreadStarts asks it to refuse, with EAGAIN.
#pragma once

namespace store_test {

class RefusedThreadStarts {
 public:
  static constexpr int kEvery = -1;
  // After `let_through` more thread starts of the process, refuses the
  // next `count` (kEvery: all of them) while the object lives.
  explicit RefusedThreadStarts(int count, int let_through = 0);
  ~RefusedThreadStarts();
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

  // Thread starts refused since the object was made.
  int refused() const;
  // Thread starts let through since the object was made.
  int started() const;
};

}  // namespace store_test
