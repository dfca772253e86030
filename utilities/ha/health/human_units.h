// Figures as an operator reads them: sizes in binary units, durations in
// whole units, times in the local zone with their offset. One formatting for
// every human-facing output of this node (the status table, the status page
// mirrors these rules in its script, the history); the module's report,
// cluster information and mails keep their own formats and do not use it.
//
// human_size is also the text of a secondary's lag in the primary's stored
// record (total_lag, written by the stat component): its texts are part of
// that record's format and must not change.
#pragma once

#include <cstdint>
#include <string>

#include "utilities/ha/health/local_time.h"

namespace utilities::ha::health {

// "0 bytes", "1 byte", "512 bytes", "1.0 KiB", "23.5 GiB" (binary units up to
// EiB, one decimal; a negative count keeps its sign).
std::string human_size(std::int64_t bytes);

// "12 s", "3 min", "2 h", "4 d" (whole units, rounded down; a negative
// count in seconds, "-5 s").
std::string human_duration(std::int64_t seconds);

// `epoch_seconds` in the host's local time zone with its offset from UTC:
// "2026-12-23 23:50:00 +01:00". Raises ValueError for a time outside the
// years 1 to 9999.
std::string human_time(LocalTime& local_time, std::int64_t epoch_seconds);

// human_time of `epoch` with a reading of the local zone of its own, for a
// caller that keeps none.
std::string local_time_with_offset(std::int64_t epoch);

// `epoch` as ISO 8601 UTC, "2026-12-26T11:30:00Z": what a JSON document
// carries beside an epoch number.
std::string iso8601_utc(std::int64_t epoch);

}  // namespace utilities::ha::health
