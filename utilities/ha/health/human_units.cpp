// Sizes, durations and times as an operator reads them.
#include "utilities/ha/health/human_units.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

namespace utilities::ha::health {

std::string human_size(std::int64_t bytes) {
  // The magnitude in unsigned arithmetic: the most negative count has no
  // positive counterpart of its own type.
  const std::uint64_t magnitude =
      bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = bytes < 0 ? "-" : "";
  if (magnitude == 1) return sign + "1 byte";
  if (magnitude < 1024) return sign + std::to_string(magnitude) + " bytes";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(magnitude) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%s%.1f %s", sign.c_str(), value, units[unit]);
  return text;
}

std::string human_duration(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string human_time(LocalTime& local_time, std::int64_t epoch_seconds) {
  // strftime's %z is "+0100"; the colon makes it the offset ISO 8601 writes
  // beside a date with dashes.
  std::string text = local_time.formatted(Document(epoch_seconds), "%Y-%m-%d %H:%M:%S %z");
  if (text.size() < 5) return text;
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) of an insert
  // into the middle of a string that it cannot bound.
  std::string with_colon;
  with_colon.reserve(text.size() + 1);
  with_colon.append(text, 0, text.size() - 2).append(1, ':').append(text, text.size() - 2, 2);
  return with_colon;
}

std::string local_time_with_offset(std::int64_t epoch) {
  LocalTime local_time;
  return human_time(local_time, epoch);
}

std::string iso8601_utc(std::int64_t epoch) {
  const auto seconds = static_cast<std::time_t>(epoch);
  std::tm parts{};
  char text[32];
  if (gmtime_r(&seconds, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return std::to_string(epoch);
  }
  return text;
}

}  // namespace utilities::ha::health
