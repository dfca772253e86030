// Epoch times as date texts of the host's local time zone, as the report,
// the mails and the status show them.
#pragma once

#include <locale.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// Looks the zone up again whenever TZ changes, and at least once a second
// otherwise, so that a change of TZ shows at once and a changed zone file
// soon. (tzset reads the zone file, or at least asks for its status, every
// time; a report of many nodes converts two times a node.) What it last
// looked up is this object's own; each module keeps one. Safe across threads.
class LocalTime {
 public:
  LocalTime() = default;
  ~LocalTime();
  LocalTime(const LocalTime&) = delete;
  LocalTime& operator=(const LocalTime&) = delete;

  // `epoch_time` (seconds, whole or fractional) in the host's local time
  // zone as "%b-%d-%Y %H:%M:%S %Z" in the POSIX locale. Raises TypeError when
  // `epoch_time` is not a number, ValueError when it is out of range for a
  // date of the years 1 to 9999.
  std::string text(const Document& epoch_time);
  // `epoch_time` as `text` reads it, written with the strftime `format` (in
  // the POSIX locale); the same errors.
  std::string formatted(const Document& epoch_time, const char* format);

 private:
  // The POSIX locale, created on first use; raises HaError when it cannot be.
  locale_t posix_locale();
  void refresh_time_zone();

  std::mutex mutex_;
  std::optional<std::string> last_tz_;
  std::chrono::steady_clock::time_point last_look_;
  bool looked_ = false;
  locale_t posix_ = static_cast<locale_t>(0);
};

}  // namespace utilities::ha::health
