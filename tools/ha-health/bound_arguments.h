// The bounds of a check as the command line gives them (status
// --warning-lag, --critical-lag, --warning-age, --critical-age): one upper
// bound each, a figure over it raising the state, as monitoring plugins
// take a threshold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "utilities/ha/health/check_bounds.h"

namespace tools::ha_health {

// A lag bound: a byte count as /replica?lag= takes it ("1048576", "512B",
// "16kB", "64MB", "1GB", "2TB") or a time, a number with the unit ms, s,
// min or h ("500ms", "1.5s", "2min"). nullopt for anything else: a sign, a
// range ("10:20", "@5"), no number, an unknown unit, an overflow.
std::optional<utilities::ha::health::LagBound> parse_lag_bound(std::string_view text);

// A record age bound in whole seconds: "90", "90s", "5min", "1h". nullopt
// for anything else.
std::optional<std::int64_t> parse_age_bound(std::string_view text);

}  // namespace tools::ha_health
