// ha-health: the command line of the health module. main only registers the
// subcommands, parses, and hands the chosen one to the platform; the work is
// in the library.
#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/cluster_command.h"
#include "tools/ha-health/command_context.h"
#include "tools/ha-health/config_command.h"
#include "tools/ha-health/exit_status.h"
#include "tools/ha-health/history_command.h"
#include "tools/ha-health/incidents_command.h"
#include "tools/ha-health/monitor_command.h"
#include "tools/ha-health/query_commands.h"
#include "tools/ha-health/serve_command.h"
#include "tools/ha-health/settings_command.h"
#include "tools/ha-health/show_command.h"
#include "tools/ha-health/status_command.h"
#include "tools/ha-health/version.h"

// The order matters: global options, subcommands, parse, run. A subcommand's callback, such as
// that of incidents, fires inside the parse and only records its choice in the context, so the
// work starts after the whole line was accepted.
int main(int argc, char** argv) {
  using namespace tools::ha_health;

  CLI::App app{"Health of the high-availability cluster: monitor, report, administer", "ha-health"};
  // Global options are accepted after the subcommand too.
  app.fallthrough();
  // The parse writes the global options into this object by reference and the callbacks keep a
  // reference to it, so it must outlive both the parse and the run.
  CommandContext context;
  app.add_option("--config", context.global.config_path,
                 "Node configuration file (default: $HA_HEALTH_CONFIG, else "
                 "/etc/ha-health/node.toml; an absent default file means the built-in defaults)")
      ->type_name("PATH");
  app.add_option("--log-level", context.global.log_level,
                 "Log at LEVEL (error, warning, info, debug) in this run instead of the "
                 "configured [logging] level")
      ->type_name("LEVEL")
      ->check(one_of({"error", "warning", "info", "debug"}));
  app.add_flag("-v,--verbose", context.global.verbose, "Log at the debug level in this run");
  app.set_version_flag("--version", std::string("ha-health ") + version_text(),
                       "Print the version and exit");
  // Exactly one: a bare ha-health ends as a parse error instead of reaching the run with nothing
  // chosen.
  app.require_subcommand(1);

  // Must follow the fallthrough call above: a CLI11 subcommand copies that setting from its parent
  // when it is created.
  setup_monitor_command(app, context);
  setup_show_command(app, context);
  setup_status_command(app, context);
  setup_incidents_command(app, context);
  setup_history_command(app, context);
  setup_query_commands(app, context);
  setup_cluster_command(app, context);
  setup_settings_command(app, context);
  setup_config_command(app, context);
  setup_serve_command(app, context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Also the way out for --help and --version, which CLI11 raises as parse errors with exit code
    // 0.
    return context.parse_failed(app, error);
  }
  return context.run(app);
}
