// Epoch times as local date texts: the conversion, the POSIX locale it
// formats in and the look of the time zone that it keeps.
#include "utilities/ha/health/local_time.h"

#include <locale.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {

namespace {

// Whole seconds of an epoch time. A fractional time is first rounded to
// microseconds (half to even), then its seconds are taken toward the past, so
// -0.5 falls in the last second of 1969.
std::int64_t epoch_seconds(const Document& epoch_time) {
  if (epoch_time.is_number_integer() && !epoch_time.is_number_unsigned()) {
    return epoch_time.get<std::int64_t>();
  }
  if (epoch_time.is_number_unsigned()) {
    const auto u = epoch_time.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("epoch time " + dumps(epoch_time) + " is out of range for a date");
    }
    return static_cast<std::int64_t>(u);
  }
  if (epoch_time.is_number_float()) {
    const double d = epoch_time.get<double>();
    // 1e12 seconds is far beyond the year 9999; the bound keeps the
    // microsecond count exact and inside 64 bits.
    if (!std::isfinite(d) || std::fabs(d) > 1e12) {
      throw ValueError("epoch time " + dumps(epoch_time) + " is out of range for a date");
    }
    const auto micros = static_cast<std::int64_t>(std::nearbyint(d * 1e6));
    std::int64_t seconds = micros / 1000000;
    if (micros % 1000000 < 0) --seconds;
    return seconds;
  }
  throw TypeError("epoch time must be a number of seconds, not " + dumps(epoch_time));
}

}  // namespace

LocalTime::~LocalTime() {
  if (posix_ != static_cast<locale_t>(0)) freelocale(posix_);
}

// Dates are formatted as the POSIX locale writes them, whatever locale the
// process runs in. Called with the mutex held.
locale_t LocalTime::posix_locale() {
  if (posix_ == static_cast<locale_t>(0)) {
    posix_ = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (posix_ == static_cast<locale_t>(0))
      throw HaError("cannot create the POSIX locale for date texts");
  }
  return posix_;
}

// Called with the mutex held.
void LocalTime::refresh_time_zone() {
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> now_tz =
      tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
  const auto now = std::chrono::steady_clock::now();
  if (looked_ && now_tz == last_tz_ && now - last_look_ < std::chrono::seconds(1)) return;
  tzset();
  looked_ = true;
  last_tz_ = now_tz;
  last_look_ = now;
}

std::string LocalTime::text(const Document& epoch_time) {
  return formatted(epoch_time, "%b-%d-%Y %H:%M:%S %Z");
}

std::string LocalTime::formatted(const Document& epoch_time, const char* format) {
  const std::int64_t seconds = epoch_seconds(epoch_time);
  if (seconds < std::numeric_limits<time_t>::min() ||
      seconds > std::numeric_limits<time_t>::max()) {
    throw ValueError("epoch time " + dumps(epoch_time) + " is out of range for a date");
  }
  const auto t = static_cast<time_t>(seconds);
  locale_t locale = static_cast<locale_t>(0);
  {
    const std::lock_guard lock(mutex_);
    refresh_time_zone();
    locale = posix_locale();
  }
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) {
    throw ValueError("epoch time " + dumps(epoch_time) + " cannot be expressed as a local date");
  }
  // The format promises a four-digit year.
  if (local.tm_year + 1900 < 1 || local.tm_year + 1900 > 9999) {
    throw ValueError("epoch time " + dumps(epoch_time) + " falls outside the years 1 to 9999");
  }
  char text[128];
  const std::size_t n = strftime_l(text, sizeof text, format, &local, locale);
  if (n == 0) {
    throw ValueError("epoch time " + dumps(epoch_time) + " could not be formatted as a date text");
  }
  return std::string(text, n);
}

}  // namespace utilities::ha::health
