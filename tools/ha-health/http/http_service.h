// The HTTP side of a process, whole: the snapshots of the store (on their own
// thread and store connections), the answers, and the server. Built by
// `ha-health serve` and by `ha-health monitor --interval N --listen ADDR:PORT`;
// the process's own thread goes on with its work (the cycles) untouched.
#pragma once

#include <memory>
#include <string>

#include "tools/ha-health/http/answers.h"
#include "tools/ha-health/http/http_server.h"
#include "tools/ha-health/http/http_settings.h"
#include "tools/ha-health/http/metrics.h"
#include "tools/ha-health/http/snapshot.h"
#include "tools/ha-health/http/store_snapshots.h"
#include "utilities/ha/platform/platform.h"

namespace tools::ha_health::http {

class HttpService {
 public:
  // Starts listening. `job`: the periodic job's figures, or null;
  // `build`: what ha_health_build_info shows. Logs where
  // it listens (info) and, on an address other than loopback without TLS or
  // without a token, a warning that says which is missing. Raises HaError
  // when it cannot listen.
  HttpService(utilities::ha::platform::Platform& platform, const HttpSettings& settings,
              const JobMetrics* job, BuildInfo build);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // A cycle has stored this node's record: the next answers read it.
  void cycle_done();

 private:
  StoreSnapshots snapshots_taker_;
  std::unique_ptr<SnapshotCache> snapshots_;
  AnswerSources sources_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tools::ha_health::http
