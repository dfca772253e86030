// ha-health cluster: the registry and the node state, administered.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

enum class ClusterAction { init, join, leave, set_primary, set_passive, firedrill, list };

struct ClusterOptions {
  ClusterAction action = ClusterAction::list;
  std::string node_id;
  // set-passive: "on" or "off"; firedrill: "start" or "stop".
  std::string state;
  // init: replace a registry that lists other nodes.
  bool force = false;
};

void setup_cluster_command(CLI::App& app, CommandContext& context);
int run_cluster_command(Platform& platform, const ClusterOptions& options);

}  // namespace tools::ha_health
