// What each endpoint answers, as a pure function of the request and the
// snapshots: no socket here, so every rule is tested without a server.
//
// Every answer judges the last view snapshot by its age: past max_staleness
// (or with no snapshot at all) it is stale and judged by no check.
//
//   /health     200 unless this node is CRITICAL in the view (its record stale,
//               failed by its role's rule, unreadable, or absent), 503 then;
//               503 too while the store cannot be read (from the last snapshot,
//               with its age), while the snapshot is stale, or before the
//               first one
//   /primary    200 only on the node the registry names primary, not
//               CRITICAL, whose own database answered pg_is_in_recovery() =
//               false in a fresh snapshot (the embedded store is its own
//               primary)
//   /secondary  200 only on a secondary whose own database (its standby)
//   /replica    answered pg_is_in_recovery() = true in a fresh snapshot,
//               whether or not the primary's database answers and however old
//               this node's own record is; 503 when the primary's database
//               says it does not replicate to it (out of sync), or when its
//               last known lag (from the primary's record) passes the bound:
//               ?lag=SIZE (bytes, or 16kB, 64MB, 1GB) or ?lag=TIME (500ms,
//               10s, 2min: the replay lag in time) when given, and then a
//               lag that is not known fails too; else the view's lag bound in
//               bytes and its bound in time (pg_repl_lag_seconds_threshold)
//               when set
//       these four: a small JSON body either way (see check_answer)
//   /status           the `status --json` document (503 with the UNKNOWN view
//                     while the store cannot be read or the snapshot is stale),
//                     ending with snapshot_age_seconds and snapshot_stale
//   /incidents        the incidents of the view's nodes open or closed in the
//                     last 7 days, {"schema": 1, "incidents": [...]} (503 as
//                     /status is)
//   /records?node=ID  that node's stored record, {"schema": 1, "node_id",
//                     "record"} (null without one; 404 for a node the
//                     registry does not list); without node, every node's
//                     {"schema": 1, "records": {id: record}}; 503 while the
//                     store cannot be read (the page's record of a node)
//   /history          ?node=ID&since=24h: the history document of the last
//                     day's samples (utilities/ha/health/history.h) of one
//                     registered node (404 for another id) or of every node;
//                     since= s/min/h/d up to 24h (400 otherwise); 503 while
//                     the history snapshot is missing or stale; its age in
//                     the Age header
//   /cluster          the `info` document
//   /report           byte for byte `show --all-nodes --json`
//   /metrics          this node's figures and the periodic job's
//   /metrics/cluster  the cluster as this node sees it (a stale view: verdict
//                     UNKNOWN, no node), both with the snapshot's age
//   /                 the status page
//
// GET and HEAD answer; OPTIONS answers the status of GET with no body (what a
// load balancer's OPTIONS check reads); any other method 405. With a token,
// every path but /health, /primary, /secondary, /replica and the page (which
// holds no data) wants "Authorization: Bearer TOKEN", else 401. No answer
// holds a secret: neither the token nor anything of the configuration.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tools/ha-health/http/metrics.h"
#include "tools/ha-health/http/snapshot.h"

namespace tools::ha_health::http {

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string authorization;                               // the header, or ""
};

struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool send_body = true;  // false for HEAD and OPTIONS
};

// Where the answers get their data.
struct AnswerSources {
  SnapshotCache* snapshots = nullptr;
  const JobMetrics* job = nullptr;  // the periodic job's, or null
  BuildInfo build;
  std::string token;  // empty: none asked
  // How long a request waits for a snapshot that is due.
  std::chrono::milliseconds wait{1000};
  // The age past which a snapshot is stale ([http] max_staleness).
  std::chrono::milliseconds max_staleness{13000};
};

Response answer(const Request& request, const AnswerSources& sources);

}  // namespace tools::ha_health::http
