/*
 * Wires the snapshot cache, the answers and the HTTP server together and logs how the endpoint can
 * be reached. A request goes from a server thread through answer() to the cache, which fills
 * itself through the snapshot taker. The construction order matters, because requests can arrive
 * as soon as the server exists.
 */
#include "tools/ha-health/http/http_service.h"

namespace tools::ha_health::http {

namespace {
constexpr const char* LOGGER_NAME = "ha-health.http";
}  // namespace

HttpService::HttpService(utilities::ha::platform::Platform& platform, const HttpSettings& settings,
                         const JobMetrics* job, BuildInfo build)
    : snapshots_taker_(platform) {
  auto& log = platform.logger(LOGGER_NAME);
  snapshots_ = std::make_unique<SnapshotCache>(
      settings.snapshot_interval,
      [this](Part part, const std::shared_ptr<const PartSnapshot>& previous) {
        return snapshots_taker_.take(part, previous);
      });
  // Filled completely before the server starts, since its threads read sources_ by reference
  // without a lock.
  sources_.snapshots = snapshots_.get();
  sources_.job = job;
  sources_.build = std::move(build);
  sources_.token = settings.token;
  sources_.max_staleness = settings.max_staleness;
  server_ = std::make_unique<HttpServer>(
      settings, ServerLimits{},
      [this](const Request& request) { return answer(request, sources_); }, log);

  // The same defaults the server was given. For example, 3968 connections in force against 4096
  // wanted brings the warning.
  const ServerLimits wanted;
  if (server_->max_connections() < wanted.max_connections) {
    log.warning("HTTP endpoint: at most " + std::to_string(server_->max_connections()) +
                " connections instead of " + std::to_string(wanted.max_connections) +
                ": the process may not open more file descriptors (LimitNOFILE)");
  }
  ListenAddress bound = settings.listen;
  // With port 0 configured, the log then shows the port really bound.
  bound.port = server_->port();
  log.info(std::string("HTTP endpoint listening on ") + (settings.tls() ? "https://" : "http://") +
           bound.text() + (settings.token.empty() ? "" : " (bearer token required)"));
  if (!settings.listen.loopback()) {
    std::string missing;
    if (!settings.tls()) missing = "TLS (tls_certificate, tls_key)";
    if (settings.token.empty())
      missing += std::string(missing.empty() ? "" : " and ") + "a token (token_file)";
    if (!missing.empty()) {
      log.warning("HTTP endpoint on " + bound.text() + ", an address beyond this host, without " +
                  missing + ": anyone who reaches it reads the cluster's health");
    }
  }
}

HttpService::~HttpService() {
  // The server first: no request may reach the snapshots while they go.
  server_.reset();
  snapshots_.reset();
}

// Only the view is invalidated; the other parts are not touched by a finished cycle.
void HttpService::cycle_done() { snapshots_->invalidate(Part::view); }

}  // namespace tools::ha_health::http
