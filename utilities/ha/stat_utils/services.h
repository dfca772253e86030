// The services section of the collector: whether each service that the
// configuration's [[services]] entries name is running.
#pragma once

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/stat_utils/proc_reader.h"

namespace utilities::ha::stat_utils {

// Seconds a "tcp" service check waits for the connection when its entry gives
// no "timeout".
inline constexpr double DEFAULT_TCP_TIMEOUT = 1.0;

// {"not_running": [names], "running": [names], "details": {name: why it is
// not running}} for the list of `entries` (null: no service, all three
// empty). Each entry has "name" and one check:
//   "unit"     systemctl is-active through `common_utils`; without systemd as
//              the service manager (no /run/systemd/system under `host`) the
//              unit cannot be checked and no process is started;
//   "process"  a live process (libproc2, the host's own /proc) whose kernel
//              name or whose first command-line word's base name is that
//              text; the process table is read at most once without and once
//              with command lines per call;
//   "tcp"      "host:port" accepts a connection within the entry's
//              "timeout", seconds, default 1.
// A check that cannot be made counts as not running, with the reason; so
// does a connection that its own time-out ends. `deadline` (may be null)
// bounds the "tcp" connects as well, and `common_utils` bounds its commands
// by its own: a check that the deadline cuts short, or that starts after it,
// raises DeadlineExceeded, since whether the service runs is then not known.
// Raises TypeError for entries that are not a list of maps or a check that is
// not a text, KeyError for an entry without "name".
Document services_section(const Document& entries, contracts::CommonUtils& common_utils,
                          const ProcReader& host, const Deadline* deadline = nullptr);

}  // namespace utilities::ha::stat_utils
