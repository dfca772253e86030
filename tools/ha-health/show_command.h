// ha-health show: the stored health of this node or of every node.
#pragma once

#include <CLI/CLI.hpp>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

struct ShowOptions {
  bool all_nodes = false;
  bool json = false;
};

void setup_show_command(CLI::App& app, CommandContext& context);
int run_show_command(Platform& platform, const ShowOptions& options);

}  // namespace tools::ha_health
