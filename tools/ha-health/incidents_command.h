// ha-health incidents: what this node's monitor cycles have detected, from
// its state folder: the open incidents and the ones closed in the last day
// (--all: every one kept).
#pragma once

#include <CLI/CLI.hpp>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

struct IncidentsOptions {
  bool all = false;
  bool json = false;
};

void setup_incidents_command(CLI::App& app, CommandContext& context);
int run_incidents_command(Platform& platform, const IncidentsOptions& options);

}  // namespace tools::ha_health
