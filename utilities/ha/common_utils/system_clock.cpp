/*
 * Reads the wall clock, which can jump when the system time is set, unlike a steady clock.
 */
#include "utilities/ha/common_utils/system_clock.h"

#include <chrono>

namespace utilities::ha::common_utils {

double SystemClock::time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace utilities::ha::common_utils
