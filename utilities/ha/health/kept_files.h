// Reading what the monitor keeps in the state folder between runs (the
// count of failed cycles, the last cycle, the last question to the other
// secondaries) for the readers that judge from it: the cluster view, and the
// state folder itself. Only the monitor writes these files, each replaced
// whole, so a reader never finds half of one.
#pragma once

#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

// The files of the state folder that these readers judge from: the count of
// failed and degraded cycles (monitoring_outage.h) and the last cycle of
// this node (last_cycle.h).
inline constexpr const char* MONITORING_OUTAGE_FILE = "monitoring_outage.json";
inline constexpr const char* LAST_CYCLE_FILE = "last_cycle.json";

// `file` of the state folder `state_dir`.
std::string kept_file(const std::string& state_dir, const char* file);

// The JSON object kept at `path`; nullopt when the file is absent, cannot be
// read, or holds no JSON object (a damaged file costs what it held, never a
// read).
std::optional<Document> read_kept_document(const std::string& path);

}  // namespace utilities::ha::health
