// ha-health history [NODE] [--since 24h] [--json]: the health history that
// the primary's monitor cycles keep of every node, in human units or as the
// history document (utilities/ha/health/history.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

struct HistoryOptions {
  std::string node;  // empty: every node
  std::string since = "24h";
  bool json = false;
};

void setup_history_command(CLI::App& app, CommandContext& context);
int run_history_command(Platform& platform, const HistoryOptions& options);

}  // namespace tools::ha_health
