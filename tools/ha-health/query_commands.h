// ha-health info, connectivity, heartbeats and collect: documents of the
// module printed as indented JSON.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

struct CollectOptions {
  // Comma-separated section names (or "all"); absent: the monitor collection.
  std::optional<std::string> sections;
};

void setup_query_commands(CLI::App& app, CommandContext& context);

int run_info_command(Platform& platform);
int run_connectivity_command(Platform& platform);
int run_heartbeats_command(Platform& platform);
int run_collect_command(Platform& platform, const CollectOptions& options);

}  // namespace tools::ha_health
