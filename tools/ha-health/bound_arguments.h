// The bounds of a check as the command line gives them (status
// --warning-lag, --critical-lag, --warning-age, --critical-age): one upper
// bound each, a figure over it raising the state, as monitoring plugins
// take a threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/ha-health/http/lag_bound.h"

namespace tools::ha_health {

// A lag bound: bytes or time, as /replica?lag= takes it (http/lag_bound.h).
using http::parse_lag_bound;

// A record age bound in whole seconds: "90", "90s", "5min", "1h". nullopt
// for anything else.
std::optional<std::int64_t> parse_age_bound(std::string_view text);

}  // namespace tools::ha_health
