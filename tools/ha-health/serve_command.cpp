/*
 * Registers the serve subcommand and runs the HTTP endpoint until a stop is requested. The
 * subcommand's callback does no serving itself: it hands the command context a runner. That runner
 * settles the HTTP settings, prepares the embedded cluster, then keeps the service alive inside a
 * block until the stop signal arrives.
 */
#include "tools/ha-health/serve_command.h"

#include <chrono>
#include <memory>

#include "tools/ha-health/http/http_service.h"
#include "tools/ha-health/periodic_job.h"
#include "tools/ha-health/version.h"

namespace tools::ha_health {

void setup_serve_command(CLI::App& app, CommandContext& context) {
  // Shared with the callback, which CLI11 runs after this function has returned.
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Answer HTTP until SIGTERM or SIGINT: /health, /primary, /secondary (/replica), /status, "
      "/cluster, /report, /metrics, /metrics/cluster and a status page at /");
  serve
      ->add_option("--listen", options->listen,
                   "Address and port to listen on (default: [http] listen, else 127.0.0.1:8008)")
      ->type_name("ADDR:PORT")
      ->check(listen_address());
  serve->callback([&context, options] {
    context.choose([options](Platform& platform) { return run_serve_command(platform, *options); });
  });
}

http::HttpSettings http_settings_in_effect(const utilities::config::NodeConfig& config,
                                           const std::string& listen_override) {
  try {
    return http::load_http_settings(config, listen_override);
  } catch (const utilities::ha::ValueError& error) {
    throw utilities::config::InvalidConfiguration(error.what());
  }
}

int run_serve_command(Platform& platform, const ServeOptions& options) {
  // Settled first, so that a refused configuration throws before the cluster is bootstrapped or a
  // service is built.
  const http::HttpSettings settings =
      http_settings_in_effect(platform.node_config(), options.listen);
  bootstrap_embedded_cluster(platform);
  StopSignals stop;
  {
    http::HttpService service(platform, settings, nullptr,
                              http::BuildInfo{version_number(), version_revision()});
    // No deadline, so the wait lasts until a stop. Leaving the block destroys the service before
    // the message below is logged.
    stop.wait_until(std::chrono::steady_clock::time_point::max());
  }
  platform.logger("ha-health.http").info("HTTP endpoint stopped");
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
