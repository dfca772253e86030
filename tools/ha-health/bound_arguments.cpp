/*
 * Reads digits with an optional unit as a number of seconds, and refuses malformed or overflowing
 * text.
 */
#include "tools/ha-health/bound_arguments.h"

#include <charconv>
#include <limits>
#include <string>

namespace tools::ha_health {

std::optional<std::int64_t> parse_age_bound(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + digits, number);
  // A digit run too large for 64 bits ends here.
  if (error != std::errc() || stop != text.data() + digits) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  const std::int64_t per = unit.empty() || unit == "s" ? 1
                           : unit == "min"             ? 60
                           : unit == "h"               ? 3600
                                                       : 0;
  // Dividing the maximum avoids a signed overflow in the product; the zero test must come first.
  // "5min" gives 5 * 60 = 300.
  if (per == 0 || number > std::numeric_limits<std::int64_t>::max() / per) return std::nullopt;
  return number * per;
}

}  // namespace tools::ha_health
