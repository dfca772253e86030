/*
 * Reads a lag bound by trying the text as a byte count first and as a time second, and fills only
 * the matching half of the LagBound. A bare number such as 10 is therefore bytes, while 10s fails
 * the byte units and becomes 10 seconds.
 */
#include "tools/ha-health/http/lag_bound.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "tools/ha-health/http/http_settings.h"

namespace tools::ha_health::http {

namespace {

// The seconds in one of a time unit; 0 for no unit of time.
double seconds_per(std::string_view unit) {
  if (unit == "ms") return 0.001;
  if (unit == "s") return 1;
  if (unit == "min") return 60;
  if (unit == "h") return 3600;
  return 0;
}

// "DIGITS[.DIGITS]UNIT" in seconds; nullopt for another form.
std::optional<double> parse_time(std::string_view text) {
  std::size_t end = 0;
  bool point = false;
  while (end < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[end])) || (text[end] == '.' && !point))) {
    // A second point ends the scan and so becomes part of the unit, which seconds_per does not
    // know.
    point = point || text[end] == '.';
    ++end;
  }
  // A digit is required at both ends of the number, which refuses .5s and 5.s.
  if (end == 0 || !std::isdigit(static_cast<unsigned char>(text.front())) ||
      !std::isdigit(static_cast<unsigned char>(text[end - 1])))
    return std::nullopt;
  const double per = seconds_per(text.substr(end));
  if (per == 0) return std::nullopt;
  double number = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + end, number);
  // The product is tested too, because a finite number of hours can still overflow once multiplied
  // by 3600.
  if (error != std::errc() || stop != text.data() + end || !std::isfinite(number * per))
    return std::nullopt;
  return number * per;
}

}  // namespace

std::optional<utilities::ha::health::LagBound> parse_lag_bound(std::string_view text) {
  if (const auto bytes = parse_byte_size(text)) return utilities::ha::health::LagBound{bytes, {}};
  if (const auto seconds = parse_time(text)) return utilities::ha::health::LagBound{{}, seconds};
  return std::nullopt;
}

}  // namespace tools::ha_health::http
