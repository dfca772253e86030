// The module's logger, taken from the bound logging component.
#pragma once

#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::health {

inline constexpr const char* MODULE_NAME = "utilities.ha.health";

inline contracts::HaLogger& logger() {
  return contracts::siblings().qvlog->get_ha_logger(MODULE_NAME);
}

}  // namespace utilities::ha::health
