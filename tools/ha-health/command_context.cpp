#include "tools/ha-health/command_context.h"

#include <exception>
#include <iostream>

namespace tools::ha_health {

int CommandContext::run() const {
  if (!run_) {
    std::cerr << "ha-health: no command given\n";
    return usage_status;
  }
  try {
    Platform platform(utilities::ha::platform::locate_config(global.config_path));
    const int status = run_(platform);
    std::cout.flush();
    return status;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "ha-health: " << error.what() << '\n';
    return failure_status;
  }
}

void print_document(const Document& doc) {
  std::cout << utilities::ha::dumps_indented(doc) << '\n';
}

void bootstrap_embedded_cluster(Platform& platform) {
  if (platform.node_config().uses_postgres()) return;
  if (platform.cluster().bootstrap_if_empty()) {
    platform.logger("ha-health")
        .info("registered this node (" + platform.node_config().node_id() +
              ") as the primary of a one-node cluster in the embedded store");
  }
}

}  // namespace tools::ha_health
