// The real clock.
#pragma once

#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::common_utils {

class SystemClock : public contracts::Clock {
 public:
  // Seconds since the epoch from the system's real-time clock, with fraction.
  double time() override;
};

}  // namespace utilities::ha::common_utils
