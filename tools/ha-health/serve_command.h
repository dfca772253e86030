// ha-health serve: the HTTP endpoint alone, until SIGTERM or SIGINT. Health
// checks for load balancers, the cluster as JSON, Prometheus metrics and a
// status page (tools/ha-health/http/answers.h); `monitor --interval N
// --listen ADDR:PORT` serves the same beside the periodic job, with the job's
// own figures in /metrics.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"
#include "tools/ha-health/http/http_settings.h"

namespace tools::ha_health {

struct ServeOptions {
  std::string listen;  // ADDR:PORT; empty: [http].listen, else 127.0.0.1:8008
};

void setup_serve_command(CLI::App& app, CommandContext& context);

// The HTTP settings that `serve` and `monitor --listen` use
// (http::load_http_settings), where what that refuses in the [http] section
// (a certificate without its key, an address that does not parse, a file
// that cannot be read) is a refused configuration
// (config::InvalidConfiguration). `listen_override` is an option already
// checked by listen_address().
http::HttpSettings http_settings_in_effect(const utilities::config::NodeConfig& config,
                                           const std::string& listen_override);

int run_serve_command(Platform& platform, const ServeOptions& options);

}  // namespace tools::ha_health
