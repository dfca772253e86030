#include "tools/ha-health/http/answers.h"

#include <openssl/crypto.h>

#include <cmath>
#include <optional>

#include "tools/ha-health/http/http_settings.h"
#include "tools/ha-health/http/status_page.h"
#include "utilities/ha/health/cluster_view_render.h"

namespace tools::ha_health::http {

namespace health = utilities::ha::health;
using utilities::ha::Document;

namespace {

constexpr const char* JSON = "application/json";
constexpr const char* ALLOWED_METHODS = "GET, HEAD, OPTIONS";

enum class Check { health, primary, secondary };

Response json_response(unsigned status, const Document& doc) {
  return {status, JSON, utilities::ha::dumps(doc) + "\n", {}, true};
}

Response error_response(unsigned status, const std::string& text) {
  return json_response(status, Document{{"error", text}});
}

const health::NodeView* self_node(const health::ClusterView& view) {
  for (const auto& node : view.nodes) {
    if (node.node_id == view.self_node_id) return &node;
  }
  return nullptr;
}

Document rounded_age(const std::optional<double>& age) {
  if (!age) return nullptr;
  return std::round(*age * 1000.0) / 1000.0;
}

// The body of the four checks: what this node is and why the answer is so.
//   {check, ok, node_id, node_name, role, status, severity, replication,
//    lag_bytes, reason, store_readable, snapshot_age_seconds, read_at}
Response check_answer(Check check, const Request& request, const AnswerSources& sources) {
  std::optional<std::int64_t> lag_bound;
  if (check == Check::secondary) {
    for (const auto& [key, value] : request.query) {
      if (key != "lag") continue;
      lag_bound = parse_byte_size(value);
      if (!lag_bound) {
        return error_response(400, "lag must be a byte count such as 1048576, 16kB, 64MB or 1GB");
      }
    }
  }
  const auto snapshot = sources.snapshots->get(Part::view, sources.wait);
  const auto now = std::chrono::steady_clock::now();
  static const char* names[] = {"health", "primary", "secondary"};
  Document doc = Document::object();
  doc["check"] = names[static_cast<int>(check)];
  doc["ok"] = false;
  const health::NodeView* self = snapshot && snapshot->view ? self_node(*snapshot->view) : nullptr;
  doc["node_id"] = snapshot && snapshot->view ? Document(snapshot->view->self_node_id) : Document();
  doc["node_name"] = self ? Document(self->node_name) : Document();
  doc["role"] = self ? Document(self->primary ? "primary" : "secondary") : Document();
  doc["status"] = self && self->colour ? Document(*self->colour) : Document();
  doc["severity"] = self ? Document(health::severity_name(self->severity)) : Document();
  doc["replication"] =
      self ? Document(health::replication_state_name(self->replication)) : Document();
  doc["lag_bytes"] = self ? self->lag_in_bytes : Document();

  std::optional<std::string> reason;
  if (!snapshot || !snapshot->has_data()) {
    reason = snapshot && snapshot->error ? *snapshot->error
                                         : std::string("no snapshot of the cluster store yet");
  } else if (snapshot->error) {
    reason = *snapshot->error;
  } else if (self == nullptr) {
    reason = "this node is not registered in the cluster";
  } else if (self->severity == health::Severity::critical) {
    std::string texts;
    for (const auto& finding : self->findings) {
      if (finding.severity != health::Severity::critical) continue;
      texts += (texts.empty() ? "" : ", ") + finding.text;
    }
    if (check == Check::health || (check == Check::primary && self->primary)) reason = texts;
  }
  if (!reason && check == Check::primary && !self->primary) reason = "not the primary";
  if (!reason && check == Check::secondary) {
    if (self->primary) {
      reason = "the primary, not a secondary";
    } else if (self->replication != health::ReplicationState::streaming) {
      reason = std::string("replication ") + health::replication_state_name(self->replication);
    } else if (lag_bound) {
      if (!self->lag_in_bytes.is_number()) {
        reason = "lag unknown";
      } else if (utilities::ha::to_whole_number(self->lag_in_bytes) > *lag_bound) {
        reason = "lag " + utilities::ha::dumps(self->lag_in_bytes) + " bytes over " +
                 std::to_string(*lag_bound);
      }
    }
  }
  doc["ok"] = !reason.has_value();
  doc["reason"] = reason ? Document(*reason) : Document();
  doc["store_readable"] = snapshot && snapshot->has_data() && !snapshot->error;
  doc["snapshot_age_seconds"] = rounded_age(snapshot ? snapshot->age_seconds(now) : std::nullopt);
  doc["read_at"] =
      snapshot && snapshot->has_data() ? Document(snapshot->read_at_epoch) : Document();
  return json_response(reason ? 503 : 200, doc);
}

Response status_answer(const AnswerSources& sources) {
  const auto snapshot = sources.snapshots->get(Part::view, sources.wait);
  if (snapshot && snapshot->has_data() && !snapshot->error)
    return {200, JSON, snapshot->status_body, {}, true};
  // What `status --json` says while the store cannot be read.
  const std::string reason = snapshot && snapshot->error
                                 ? *snapshot->error
                                 : std::string("no snapshot of the cluster store yet");
  const auto now =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  return {503,
          JSON,
          utilities::ha::dumps_indented(
              health::cluster_view_document(health::unknown_cluster_view(reason, now))) +
              "\n",
          {},
          true};
}

Response text_part_answer(Part part, const AnswerSources& sources) {
  const auto snapshot = sources.snapshots->get(part, sources.wait);
  if (snapshot && snapshot->has_data() && !snapshot->error)
    return {200, JSON, snapshot->body, {}, true};
  return error_response(
      503, snapshot && snapshot->error ? *snapshot->error : std::string("no snapshot yet"));
}

Response metrics_answer(bool cluster, const AnswerSources& sources) {
  const auto snapshot = sources.snapshots->get(Part::view, sources.wait);
  const auto now = std::chrono::steady_clock::now();
  const bool readable = snapshot && snapshot->has_data() && !snapshot->error;
  const std::optional<double> age = snapshot ? snapshot->age_seconds(now) : std::nullopt;
  if (cluster) {
    Exposition head;
    render_snapshot_metrics(head, readable, age);
    // The rest was rendered with the snapshot; only the age is new.
    return {
        200,
        PROMETHEUS_CONTENT_TYPE,
        head.text() + (readable ? snapshot->cluster_metrics_body : render_cluster_metrics(nullptr)),
        {},
        true};
  }
  NodeFigures figures;
  figures.version = sources.version;
  figures.store_readable = readable;
  figures.snapshot_age_seconds = age;
  if (readable) {
    if (const health::NodeView* self = self_node(*snapshot->view)) figures.self = *self;
    figures.self_record = snapshot->self_record;
  }
  return {200, PROMETHEUS_CONTENT_TYPE, render_node_metrics(figures, sources.job), {}, true};
}

bool authorized(const Request& request, const std::string& token) {
  if (token.empty()) return true;
  const std::string expected = "Bearer " + token;
  return request.authorization.size() == expected.size() &&
         CRYPTO_memcmp(request.authorization.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

Response answer(const Request& request, const AnswerSources& sources) {
  Response response;
  const bool head = request.method == "HEAD";
  const bool options = request.method == "OPTIONS";
  if (request.method != "GET" && !head && !options) {
    response = error_response(405, "only GET, HEAD and OPTIONS are answered");
    response.headers.emplace_back("Allow", ALLOWED_METHODS);
    return response;
  }
  const std::string& path = request.path;
  const bool open = path == "/health" || path == "/primary" || path == "/secondary" ||
                    path == "/replica" || path == "/";
  if (!open && !authorized(request, sources.token)) {
    response = error_response(401, "a bearer token is required");
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"ha-health\"");
  } else if (path == "/health") {
    response = check_answer(Check::health, request, sources);
  } else if (path == "/primary") {
    response = check_answer(Check::primary, request, sources);
  } else if (path == "/secondary" || path == "/replica") {
    response = check_answer(Check::secondary, request, sources);
  } else if (path == "/status") {
    response = status_answer(sources);
  } else if (path == "/cluster") {
    response = text_part_answer(Part::cluster_info, sources);
  } else if (path == "/report") {
    response = text_part_answer(Part::report, sources);
  } else if (path == "/metrics") {
    response = metrics_answer(false, sources);
  } else if (path == "/metrics/cluster") {
    response = metrics_answer(true, sources);
  } else if (path == "/") {
    const StatusPage& page = status_page();
    response = {200, "text/html; charset=utf-8", page.html, {}, true};
    response.headers.emplace_back("Content-Security-Policy", page.content_security_policy);
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
  } else {
    response = error_response(404, "no such endpoint");
  }
  if (options) response.headers.emplace_back("Allow", ALLOWED_METHODS);
  response.send_body = !head && !options;
  return response;
}

}  // namespace tools::ha_health::http
