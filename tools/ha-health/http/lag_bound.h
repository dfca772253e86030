// A lag bound as the checks take it, in bytes or in time: /replica?lag=,
// /secondary?lag= and status --warning-lag/--critical-lag read it alike.
#pragma once

#include <optional>
#include <string_view>

#include "utilities/ha/health/check_bounds.h"

namespace tools::ha_health::http {

// A byte count ("1048576", "512B", "16kB", "64MB", "1GB", "2TB",
// parse_byte_size) or a time, a number with the unit ms, s, min or h
// ("500ms", "1.5s", "10s", "2min"). nullopt for anything else: a sign, a
// range ("10:20", "@5"), no number, an unknown unit, an overflow.
std::optional<utilities::ha::health::LagBound> parse_lag_bound(std::string_view text);

}  // namespace tools::ha_health::http
