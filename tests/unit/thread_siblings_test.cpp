// A binding for one thread: seen there, not elsewhere, and undone at the end
// of its scope.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::testing {
namespace {

TEST_F(SiblingsTest, AThreadsBindingIsSeenOnThatThreadAlone) {
  FakeSiblings others;
  const contracts::Siblings process_wide = contracts::siblings();
  // The binding refers to this very object, as the address comparison below shows, so it has to
  // outlive the scope that binds it.
  const contracts::Siblings own = others.bundle();
  const contracts::Siblings* seen_on_thread = nullptr;
  const contracts::Siblings* seen_after = nullptr;
  const contracts::Clock* clock_elsewhere = nullptr;
  std::thread reader([&] {
    {
      contracts::ThreadSiblings bound(own);
      seen_on_thread = &contracts::siblings();
      // Started while the binding is active, to show that a new thread does not inherit it from
      // the thread that creates it.
      std::thread other([&] { clock_elsewhere = contracts::siblings().clock; });
      other.join();
    }
    seen_after = &contracts::siblings();
  });
  // The results are written on the reader thread, so they may be read only after this join.
  reader.join();
  EXPECT_EQ(seen_on_thread, &own);
  EXPECT_EQ(clock_elsewhere, process_wide.clock) << "another thread keeps the process's binding";
  EXPECT_EQ(seen_after->clock, process_wide.clock) << "undone at the end of the scope";
  EXPECT_EQ(contracts::siblings().clock, process_wide.clock);

  contracts::Siblings incomplete = own;
  // One null member is enough for the constructor to refuse the bundle.
  incomplete.clock = nullptr;
  EXPECT_THROW(contracts::ThreadSiblings{incomplete}, ValueError);
}

}  // namespace
}  // namespace utilities::ha::testing
