// ha-health status: one row per registered node and one verdict for the
// cluster, with the exit statuses of a monitoring plugin (0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN; usage and configuration errors are UNKNOWN too).
// A frame of --watch whose view cannot be read is UNKNOWN and says since
// when there was none ("no view of the cluster since ...").
//
// --warning-lag/--critical-lag (a byte count or a time) and
// --warning-age/--critical-age (seconds) judge the view again by a check's
// own bounds (utilities/ha/health/check_bounds.h), in every form of the
// output; the plugin line's performance data shows them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/ha-health/command_context.h"
#include "utilities/ha/health/check_bounds.h"

namespace tools::ha_health {

enum class ColourMode { automatic, always, never };

struct StatusOptions {
  bool nagios = false;  // the plugin line alone
  bool json = false;    // the view as one JSON document
  // --watch [SECONDS]: redraw every so many seconds until interrupted.
  bool watch = false;
  unsigned watch_seconds = 2;
  ColourMode colour = ColourMode::automatic;
  // Nodes to show, by id or name; empty: every node.
  std::vector<std::string> nodes;
  // The check's own bounds; none given: the view's.
  utilities::ha::health::CheckBounds bounds;
};

void setup_status_command(CLI::App& app, CommandContext& context);
int run_status_command(Platform& platform, const StatusOptions& options);

// Whether the table is painted: `always` and `never` as said; `automatic`
// only on a terminal, without NO_COLOR (set and not empty) and with a TERM
// other than "dumb".
bool use_colour(ColourMode mode, bool stdout_is_terminal);

}  // namespace tools::ha_health
