// ha-health monitor: the monitor cycle, once or as the periodic job.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

struct MonitorOptions {
  // 0: one cycle. Otherwise the periodic job, one cycle every so many seconds.
  unsigned interval_seconds = 0;
  bool no_notify = false;
  // How long a cycle waits for another cycle of this node to end before it
  // gives up (a single run then exits 1, the job skips that cycle).
  unsigned lock_wait_seconds = 30;
  // With the periodic job: serve HTTP at ADDR:PORT beside it.
  std::string listen;
};

void setup_monitor_command(CLI::App& app, CommandContext& context);
int run_monitor_command(Platform& platform, const MonitorOptions& options);

}  // namespace tools::ha_health
