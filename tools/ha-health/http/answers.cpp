#include "tools/ha-health/http/answers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "tools/ha-health/http/http_settings.h"
#include "tools/ha-health/http/lag_bound.h"
#include "tools/ha-health/http/status_page.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/history.h"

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

Document rounded_age(const std::optional<double>& age) {
  if (!age) return nullptr;
  return std::round(*age * 1000.0) / 1000.0;
}

std::string whole_seconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(seconds)) + " s";
}

// What an answer judges: the last view snapshot, its age now, and whether it
// is too old to judge by (no data at all counts as too old).
struct Judged {
  std::shared_ptr<const PartSnapshot> snapshot;
  std::optional<double> age;
  bool stale = true;
  double max_staleness = 0;

  bool has_data() const { return snapshot && snapshot->has_data(); }
  bool readable() const { return has_data() && !snapshot->error; }
  // Readable and fresh: a view that may be judged.
  bool usable() const { return readable() && !stale; }
  const health::ClusterView* view() const { return has_data() ? snapshot->view.get() : nullptr; }

  // Why nothing can be judged; nullopt when the view is usable.
  std::optional<std::string> unusable_reason() const {
    if (!has_data()) {
      return snapshot && snapshot->error ? *snapshot->error
                                         : std::string("no snapshot of the cluster store yet");
    }
    if (snapshot->error) return *snapshot->error;
    if (stale) {
      return "no fresh snapshot of the cluster store: the last one is " + whole_seconds(*age) +
             " old, over max_staleness (" + whole_seconds(max_staleness) + ")";
    }
    return std::nullopt;
  }
};

Judged judged_view(const AnswerSources& sources) {
  Judged judged;
  judged.snapshot = sources.snapshots->get(Part::view, sources.wait);
  judged.max_staleness = std::chrono::duration<double>(sources.max_staleness).count();
  if (judged.snapshot) judged.age = judged.snapshot->age_seconds(std::chrono::steady_clock::now());
  judged.stale = !judged.age || *judged.age > judged.max_staleness;
  return judged;
}

std::string critical_findings(const health::NodeView& node) {
  std::string texts;
  for (const auto& finding : node.findings) {
    if (finding.severity != health::Severity::critical) continue;
    texts += (texts.empty() ? "" : ", ") + finding.text;
  }
  return texts;
}

// Why /primary or /replica does not hold for this node's own database;
// nullopt when it holds (a primary that is not in recovery, a standby that is).
std::optional<std::string> own_database_reason(bool want_standby,
                                               const std::optional<bool>& in_recovery) {
  if (!in_recovery) return std::string("this node's database does not answer");
  if (*in_recovery == want_standby) return std::nullopt;
  return std::string(want_standby ? "this node's database is not in recovery"
                                  : "this node's database is in recovery (a standby)");
}

// Why a secondary is no read target; nullopt when it is one. `bound` is the
// lag bound in bytes applied, `explicit_bound` what the caller gave (in
// bytes or in time), `time_bound` the bound in time applied (the caller's,
// else the view's setting unless the caller gave a bound in bytes).
std::optional<std::string> replica_reason(const health::NodeView& self, const Judged& judged,
                                          std::int64_t bound,
                                          const std::optional<health::LagBound>& explicit_bound,
                                          const std::optional<double>& time_bound) {
  if (self.primary) return std::string("the primary, not a secondary");
  if (auto reason = own_database_reason(true, judged.snapshot->local_in_recovery)) return reason;
  // Known only while the primary's database answers; unknown, it does not
  // count: the standby serves reads all the same.
  if (self.replication == health::ReplicationState::out_of_sync) {
    return std::string("replication out_of_sync");
  }
  const bool explicit_time = explicit_bound && explicit_bound->seconds;
  if (!explicit_time) {
    if (!self.lag_in_bytes.is_number()) {
      if (explicit_bound) return std::string("lag unknown");
    } else if (utilities::ha::to_whole_number(self.lag_in_bytes) > bound) {
      return "lag " + utilities::ha::dumps(self.lag_in_bytes) + " bytes over " +
             std::to_string(bound);
    }
  }
  if (time_bound) {
    const std::optional<double> seconds =
        self.replication_detail ? self.replication_detail->replay_seconds() : std::nullopt;
    if (!seconds) {
      if (explicit_time) return std::string("lag in time unknown");
    } else if (*seconds > *time_bound) {
      return "lag " + std::string(self.replication_detail->upper_bound ? "at most " : "") +
             health::seconds_text(*seconds) + " over " + health::seconds_text(*time_bound);
    }
  }
  return std::nullopt;
}

// The body of the four checks: what this node is and why the answer is so.
//   {check, ok, node_id, node_name, role, status, severity, replication,
//    lag_bytes, lag_bound_bytes, lag_age_seconds, in_recovery,
//    primary_database_reachable, reason, store_readable,
//    snapshot_age_seconds, snapshot_stale, read_at, lag_seconds,
//    lag_seconds_upper_bound, lag_bound_seconds}
Response check_answer(Check check, const Request& request, const AnswerSources& sources) {
  std::optional<health::LagBound> explicit_bound;
  if (check == Check::secondary) {
    for (const auto& [key, value] : request.query) {
      if (key != "lag") continue;
      explicit_bound = parse_lag_bound(value);
      if (!explicit_bound) {
        return error_response(400,
                              "lag must be a byte count such as 1048576, 16kB, 64MB or 1GB, or a "
                              "time such as 500ms, 10s or 2min");
      }
    }
  }
  const Judged judged = judged_view(sources);
  const health::ClusterView* view = judged.view();
  static const char* names[] = {"health", "primary", "secondary"};
  Document doc = Document::object();
  doc["check"] = names[static_cast<int>(check)];
  doc["ok"] = false;
  const health::NodeView* self = view ? judged.snapshot->self_node() : nullptr;
  const health::NodeView* primary = view ? judged.snapshot->primary_node() : nullptr;
  // An explicit bound first, then the view's bound in bytes or in time.
  const std::int64_t bound = explicit_bound && explicit_bound->bytes
                                 ? *explicit_bound->bytes
                                 : (view ? view->lag_threshold_in_bytes : 0);
  // (g++ 12 takes a copied optional<double> here for one maybe not set.)
  std::optional<double> time_bound;
  if (explicit_bound && explicit_bound->seconds) {
    time_bound.emplace(explicit_bound->seconds.value_or(0.0));
  } else if (!explicit_bound && view && view->lag_threshold_in_sec) {
    // An explicit bound in bytes is the caller's whole bound.
    time_bound.emplace(view->lag_threshold_in_sec.value_or(0.0));
  }
  const bool bytes_judged = !(explicit_bound && explicit_bound->seconds);
  doc["node_id"] = view ? Document(view->self_node_id) : Document();
  doc["node_name"] = self ? Document(self->node_name) : Document();
  doc["role"] = self ? Document(self->primary ? "primary" : "secondary") : Document();
  doc["status"] = self && self->colour ? Document(*self->colour) : Document();
  doc["severity"] = self ? Document(health::severity_name(self->severity)) : Document();
  doc["replication"] =
      self ? Document(health::replication_state_name(self->replication)) : Document();
  doc["lag_bytes"] = self ? self->lag_in_bytes : Document();
  doc["lag_bound_bytes"] = check == Check::secondary && bytes_judged && (explicit_bound || view)
                               ? Document(bound)
                               : Document();
  // The lag is the primary's record's: as old as that record.
  doc["lag_age_seconds"] = self && !self->primary && primary && primary->age_in_sec
                               ? Document(*primary->age_in_sec)
                               : Document();
  doc["in_recovery"] = judged.has_data() && judged.snapshot->local_in_recovery
                           ? Document(*judged.snapshot->local_in_recovery)
                           : Document();
  doc["primary_database_reachable"] =
      view ? Document(view->primary_database_reachable) : Document();

  std::optional<std::string> reason = judged.unusable_reason();
  if (!reason && self == nullptr) reason = "this node is not registered in the cluster";
  if (!reason) {
    switch (check) {
      case Check::health:
        if (self->severity == health::Severity::critical) reason = critical_findings(*self);
        break;
      case Check::primary:
        if (!self->primary) {
          reason = "not the primary";
        } else if (self->severity == health::Severity::critical) {
          reason = critical_findings(*self);
        } else {
          reason = own_database_reason(false, judged.snapshot->local_in_recovery);
        }
        break;
      case Check::secondary:
        reason = replica_reason(*self, judged, bound, explicit_bound, time_bound);
        break;
    }
  }
  doc["ok"] = !reason.has_value();
  doc["reason"] = reason ? Document(*reason) : Document();
  doc["store_readable"] = judged.readable();
  doc["snapshot_age_seconds"] = rounded_age(judged.age);
  doc["snapshot_stale"] = judged.stale;
  doc["read_at"] = judged.has_data() ? Document(judged.snapshot->read_at_epoch) : Document();
  // After the members the checks always had: the time lag and its bound.
  const std::optional<double> seconds =
      self && self->replication_detail ? self->replication_detail->replay_seconds() : std::nullopt;
  doc["lag_seconds"] = seconds ? Document(seconds.value_or(0.0)) : Document();
  doc["lag_seconds_upper_bound"] =
      self && self->replication_detail && self->replication_detail->upper_bound;
  doc["lag_bound_seconds"] =
      check == Check::secondary && time_bound ? Document(time_bound.value_or(0.0)) : Document();
  return json_response(reason ? 503 : 200, doc);
}

// An indented document's text with the snapshot members added at its end,
// as the writer would have written them there (the /status body is rendered
// once per snapshot; its age changes with every answer).
std::string with_snapshot_members(const std::string& indented, const Document& age, bool stale) {
  static const std::string end = "\n}\n";
  const bool closes = indented.size() >= end.size() &&
                      indented.compare(indented.size() - end.size(), end.size(), end) == 0;
  if (!closes) throw utilities::ha::HaError("the /status body does not end its document");
  return indented.substr(0, indented.size() - end.size()) + ",\n    \"" +
         health::SNAPSHOT_AGE_MEMBER + "\": " + utilities::ha::dumps(age) + ",\n    \"" +
         health::SNAPSHOT_STALE_MEMBER + "\": " + (stale ? "true" : "false") + end;
}

Response status_answer(const AnswerSources& sources) {
  const Judged judged = judged_view(sources);
  const Document age = rounded_age(judged.age);
  if (judged.usable()) {
    return {200,
            JSON,
            with_snapshot_members(judged.snapshot->texts->get(ViewText::status), age, false),
            {},
            true};
  }
  // What `status --json` says while the cluster cannot be read.
  const auto now =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  const std::string text = utilities::ha::dumps_indented(health::cluster_view_document(
                               health::unknown_cluster_view(*judged.unusable_reason(), now))) +
                           "\n";
  return {503, JSON, with_snapshot_members(text, age, judged.stale), {}, true};
}

Response incidents_answer(const AnswerSources& sources) {
  const Judged judged = judged_view(sources);
  if (judged.usable())
    return {200, JSON, judged.snapshot->texts->get(ViewText::incidents), {}, true};
  return error_response(503, *judged.unusable_reason());
}

// /records?node=ID: {"schema": 1, "node_id", "record"} (the record null when
// the node has none yet); without a node, {"schema": 1, "records": {id:
// record}}. 404 for a node the registry does not list.
Response records_answer(const Request& request, const AnswerSources& sources) {
  std::optional<std::string> node;
  for (const auto& [key, value] : request.query) {
    if (key == "node") node = value;
  }
  const auto snapshot = sources.snapshots->get(Part::records, sources.wait);
  if (!snapshot || !snapshot->has_data() || snapshot->error || !snapshot->records) {
    return error_response(
        503, snapshot && snapshot->error ? *snapshot->error : std::string("no snapshot yet"));
  }
  const Document& records = *snapshot->records;
  if (!node) return json_response(200, Document{{"schema", 1}, {"records", records}});
  const auto found = records.find(*node);
  if (found == records.end()) {
    return error_response(404, "no node '" + *node + "' in the registry");
  }
  return json_response(200, Document{{"schema", 1}, {"node_id", *node}, {"record", *found}});
}

Response text_part_answer(Part part, const AnswerSources& sources) {
  const auto snapshot = sources.snapshots->get(part, sources.wait);
  if (snapshot && snapshot->has_data() && !snapshot->error)
    return {200, JSON, snapshot->body, {}, true};
  return error_response(
      503, snapshot && snapshot->error ? *snapshot->error : std::string("no snapshot yet"));
}

Response metrics_answer(bool cluster, const AnswerSources& sources) {
  const Judged judged = judged_view(sources);
  // A stale view is shown as no view: its verdict UNKNOWN, no node figures.
  const bool usable = judged.usable();
  if (cluster) {
    Exposition head;
    render_snapshot_metrics(head, judged.readable(), judged.age, judged.stale);
    // The rest was rendered with the snapshot; only the age is new.
    return {200,
            PROMETHEUS_CONTENT_TYPE,
            head.text() + (usable ? judged.snapshot->texts->get(ViewText::cluster_metrics)
                                  : render_cluster_metrics(nullptr)),
            {},
            true};
  }
  NodeFigures figures;
  figures.build = sources.build;
  figures.store_readable = judged.readable();
  figures.snapshot_age_seconds = judged.age;
  figures.snapshot_stale = judged.stale;
  if (usable) {
    if (const health::NodeView* self = judged.snapshot->self_node()) figures.self = *self;
    figures.self_record = judged.snapshot->self_record;
  }
  return {200, PROMETHEUS_CONTENT_TYPE, render_node_metrics(figures, sources.job), {}, true};
}

// The samples one /history answer holds at most.
constexpr std::size_t HISTORY_ANSWER_SAMPLES = 100000;

// /history?node=ID&since=24h: the last day's samples from the history
// snapshot, of one registered node or of every node.
Response history_answer(const Request& request, const AnswerSources& sources) {
  std::optional<std::string> node;
  std::string since_text = "24h";
  for (const auto& [key, value] : request.query) {
    if (key == "node" && !value.empty()) node = value;
    if (key == "since") since_text = value;
  }
  std::int64_t since_seconds = 0;
  try {
    since_seconds = health::parse_history_since(since_text);
  } catch (const utilities::ha::ValueError& error) {
    return error_response(400, error.what());
  }
  if (since_seconds > health::DEFAULT_HISTORY_SINCE_SECONDS) {
    return error_response(400, "since= is at most 24h here ('" + since_text +
                                   "' given); `ha-health history --since` reads further back");
  }
  const auto snapshot = sources.snapshots->get(Part::history, sources.wait);
  const double age = snapshot && snapshot->has_data()
                         ? snapshot->age_seconds(std::chrono::steady_clock::now()).value_or(-1)
                         : -1;
  const double max_staleness = std::chrono::duration<double>(sources.max_staleness).count();
  if (age < 0 || age > max_staleness || !snapshot->history) {
    const std::string why = snapshot && snapshot->error ? *snapshot->error : "no snapshot yet";
    return json_response(
        503, Document{{"error", "no fresh history: " + why},
                      {"snapshot_age_seconds", age < 0 ? Document() : rounded_age(age)}});
  }
  const HistorySnapshot& history = *snapshot->history;
  if (node && std::none_of(history.nodes.begin(), history.nodes.end(),
                           [&node](const auto& entry) { return entry.first == *node; })) {
    return error_response(404, "no registered node has the id '" +
                                   health::escape_control_characters(node->substr(0, 200)) + "'");
  }
  health::HistoryRead read;
  read.generated_at = snapshot->read_at_epoch;
  read.since = read.generated_at - since_seconds;
  std::map<std::string, std::size_t> index;
  for (const auto& [id, name] : history.nodes) {
    if (node && id != *node) continue;
    index[id] = read.nodes.size();
    read.nodes.push_back(health::NodeHistory{id, name, {}});
  }
  std::size_t count = 0;
  for (const auto& sample : history.samples) {
    if (sample.at < read.since) continue;
    const auto it = index.find(sample.node_id);
    if (it == index.end()) continue;
    if (++count > HISTORY_ANSWER_SAMPLES) {
      return error_response(400, "the history asked for holds more than " +
                                     std::to_string(HISTORY_ANSWER_SAMPLES) +
                                     " samples: name one node (node=) or a shorter since=");
    }
    read.nodes[it->second].samples.push_back(sample);
  }
  Response response = json_response(200, health::history_document(read));
  // The age of what it shows: the read of the snapshot, whole seconds.
  response.headers.emplace_back("Age", std::to_string(static_cast<std::int64_t>(age)));
  return response;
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
  } else if (path == "/incidents") {
    response = incidents_answer(sources);
  } else if (path == "/records") {
    response = records_answer(request, sources);
  } else if (path == "/history") {
    response = history_answer(request, sources);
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
