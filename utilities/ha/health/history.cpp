/*
 * Turns a judged cluster view into one flat sample per node for storage, and groups stored samples
 * by node again for reading. On the write path, keep_history_samples computes the view, settles
 * the retention, has samples_of_view add figures from the stored records, and hands the batch to
 * the history sibling. On the read path, read_history fills a HistoryRead, which history_document
 * and render_history_text format from its contents alone. A figure that is not known travels as an
 * empty optional (the colour as an empty string) and comes out as null or "-", so it is not
 * mistaken for a zero.
 */
#include "utilities/ha/health/history.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/human_units.h"

namespace utilities::ha::health {

namespace {

using contracts::HealthSample;

// A number of `map` as a double, integers converted. A value that is no map, a missing key and a
// non-number all give nullopt, so one malformed figure leaves the rest of the sample intact.
std::optional<double> figure(const Document& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The entry of a map, read where it is (a null when there is none): a sample
// of every node reads a few figures of each record, never a copy of it.
const Document& section(const Document& record, const char* key) {
  // Static because the result is a reference: it must outlive the call. Being null, it also lets
  // lookups be nested, since a section of a missing section is again this null.
  static const Document none;
  if (!record.is_object()) return none;
  const auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// The fullest file system of the record.
std::optional<double> disk_percent(const Document& record) {
  const Document& disk = section(record, consts::NODE_HEALTH_DISK);
  std::optional<double> fullest;
  if (!disk.is_array()) return fullest;
  for (const auto& fs : disk) {
    const auto used = figure(fs, "used_pct");
    // Entries without a numeric "used_pct" are passed over: 40, none and 91.5 give 91.5. If no
    // entry has one, the result stays unknown, not 0.
    if (used && (!fullest || *used > *fullest)) fullest = used;
  }
  return fullest;
}

std::optional<double> load_per_cpu(const Document& record) {
  const Document& cpu = section(record, consts::NODE_HEALTH_CPU);
  const auto load = figure(cpu, "load_5");
  const auto count = figure(cpu, "count");
  // A count of zero or less is treated as unknown, which also keeps the division defined. A load
  // of 6 on 4 CPUs gives 1.5.
  if (!load || !count || *count <= 0) return std::nullopt;
  return *load / *count;
}

// The numbers are those samples_of_view casts from the view's severity, so the cases must stay in
// step with that enumeration. A number outside 0 to 2 reads "unknown".
const char* severity_word(int severity) {
  switch (severity) {
    case 0:
      return "ok";
    case 1:
      return "warning";
    case 2:
      return "critical";
    default:
      return "unknown";
  }
}

const Document& no_record() {
  static const Document none;
  return none;
}

template <typename T>
Document maybe(const std::optional<T>& value) {
  return value ? Document(*value) : Document(nullptr);
}

std::string percent_text(const std::optional<double>& value) {
  if (!value) return "-";
  char text[32];
  // snprintf cuts a text too long for the buffer instead of writing past it. 91.46 gives "91.5%".
  std::snprintf(text, sizeof text, "%.1f%%", *value);
  return text;
}

}  // namespace

std::int64_t parse_history_since(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  static const std::map<std::string, std::int64_t> units = {
      {"s", 1}, {"min", 60}, {"h", 3600}, {"d", 86400}};
  // Everything after the leading digits must be a unit exactly: "15min" splits into 15 and "min",
  // while "90" leaves an empty unit and "1h30" leaves "h30", neither of which is in the map.
  const auto unit = units.find(text.substr(digits));
  const auto refuse = [&text] {
    return ValueError("'" + text +
                      "' is no time to look back: a whole number and s, min, h or d (90s, "
                      "15min, 24h, 7d)");
  };
  // At most nine digits keeps both stoll and the later product in range: 999999999 days is about
  // 8.6e13 seconds. This check must come before the conversion, which would throw its own error on
  // a text without digits.
  if (digits == 0 || digits > 9 || unit == units.end()) throw refuse();
  const std::int64_t count = std::stoll(text.substr(0, digits));
  if (count == 0) throw refuse();
  return count * unit->second;
}

std::int64_t history_retention_days(const Document& ha_settings, std::string* problem) {
  const Document stored =
      ha_settings.is_object()
          ? get_lenient(ha_settings, consts::CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS)
          : Document();
  // A setting that is absent or null is the normal case and leaves `problem` untouched; only a
  // stored value that cannot be used is reported.
  if (stored.is_null()) return consts::DEFAULT_HISTORY_RETENTION_DAYS;
  // A value that does not convert and one outside 1 to 366 both end in the report below: the first
  // by the swallowed exception, the second by falling out of the block.
  try {
    const std::int64_t days = to_whole_number(stored);
    if (days >= 1 && days <= 366) return days;
  } catch (const std::exception&) {
  }
  if (problem != nullptr) {
    *problem = std::string("the HA setting '") + consts::CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS +
               "' holds " + display_text(stored) + ", not a whole number of days from 1 to 366; " +
               std::to_string(consts::DEFAULT_HISTORY_RETENTION_DAYS) + " days are kept";
  }
  return consts::DEFAULT_HISTORY_RETENTION_DAYS;
}

std::vector<HealthSample> samples_of_view(
    const ClusterView& view,
    const std::function<std::shared_ptr<const Document>(const std::string&)>& record_of) {
  std::vector<HealthSample> samples;
  samples.reserve(view.nodes.size());
  for (const NodeView& node : view.nodes) {
    HealthSample sample;
    sample.node_id = node.node_id;
    sample.at = view.generated_at;
    sample.age_seconds = node.age_in_sec;
    // The empty string stands for no colour; both renderings turn it back into null or "-".
    sample.colour = node.colour.value_or("");
    sample.severity = static_cast<int>(node.severity);
    if (node.lag_in_bytes.is_number_integer())
      sample.lag_bytes = node.lag_in_bytes.get<std::int64_t>();
    // The replay lag in time, where the server measured one; in whole
    // seconds, as the sample keeps it.
    if (node.replication_detail) {
      // llround has no defined result for NaN or an infinity, hence the finiteness test. 2.6
      // seconds is kept as 3.
      if (const auto seconds = node.replication_detail->replay_seconds();
          seconds && std::isfinite(*seconds))
        sample.lag_seconds = std::llround(*seconds);
    }
    // Without a record the failed-service count stays unknown; storing the empty list's 0 would
    // claim that no service had failed.
    if (node.has_record) {
      sample.failed_services = static_cast<std::int64_t>(node.failed_services.size());
      // `shared` keeps the document alive while `record` refers into it, so it must stay in scope
      // until the last figure is read.
      const std::shared_ptr<const Document> shared = record_of(node.node_id);
      const Document& record = shared ? *shared : no_record();
      sample.disk_percent = disk_percent(record);
      const Document& memory = section(record, consts::NODE_HEALTH_MEMORY);
      sample.memory_percent = figure(section(memory, consts::NODE_HEALTH_RAM), "used_pct");
      sample.swap_percent = figure(section(memory, consts::NODE_HEALTH_SWAP), "used_pct");
      sample.load_per_cpu = load_per_cpu(record);
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

Document history_document(const HistoryRead& read) {
  Document doc = Document::object();
  doc["schema"] = HISTORY_SCHEMA;
  doc["generated_at"] = read.generated_at;
  doc["generated_at_iso"] = iso8601_utc(read.generated_at);
  doc["since"] = read.since;
  Document nodes = Document::array();
  for (const NodeHistory& node : read.nodes) {
    Document entry = Document::object();
    entry["node_id"] = node.node_id;
    entry["node_name"] = node.node_name;
    Document samples = Document::array();
    for (const HealthSample& sample : node.samples) {
      Document s = Document::object();
      s["at"] = sample.at;
      s["at_iso"] = iso8601_utc(sample.at);
      s["age_seconds"] = maybe(sample.age_seconds);
      s["colour"] = sample.colour.empty() ? Document(nullptr) : Document(sample.colour);
      s["severity"] = severity_word(sample.severity);
      s["lag_bytes"] = maybe(sample.lag_bytes);
      s["lag_seconds"] = maybe(sample.lag_seconds);
      s["disk_percent"] = maybe(sample.disk_percent);
      s["memory_percent"] = maybe(sample.memory_percent);
      s["swap_percent"] = maybe(sample.swap_percent);
      s["load_per_cpu"] = maybe(sample.load_per_cpu);
      s["failed_services"] = maybe(sample.failed_services);
      samples.push_back(std::move(s));
    }
    entry["samples"] = std::move(samples);
    nodes.push_back(std::move(entry));
  }
  doc["nodes"] = std::move(nodes);
  return doc;
}

std::string render_history_text(const HistoryRead& read) {
  std::string out = "Health history since ";
  out += local_time_with_offset(read.since);
  out += " (";
  // The span runs up to the moment of reading, not to the newest sample.
  out += human_duration(read.generated_at - read.since);
  out += ")\n";
  for (const NodeHistory& node : read.nodes) {
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) of a text
    // put before a temporary string that it cannot bound.
    out += '\n';
    out += escape_control_characters(node.node_name);
    if (node.node_name != node.node_id) {
      out += " (";
      out += escape_control_characters(node.node_id);
      out += ')';
    }
    out += ": ";
    out += std::to_string(node.samples.size());
    out += node.samples.size() == 1 ? " sample\n" : " samples\n";
    // A node without samples keeps its "0 samples" heading but gets no table.
    if (node.samples.empty()) continue;
    // The header's first cell carries the same two-blank indent as the rows, and its ten cells
    // must match the order of the cells pushed below.
    std::vector<std::vector<std::string>> rows = {{"  TIME", "AGE", "STATUS", "SEVERITY", "LAG",
                                                   "DISK", "MEMORY", "SWAP", "LOAD/CPU", "FAILED"}};
    for (const HealthSample& s : node.samples) {
      // Starts as "-", which remains when the load is unknown.
      char load[32] = "-";
      if (s.load_per_cpu) std::snprintf(load, sizeof load, "%.2f", *s.load_per_cpu);
      rows.push_back(
          {std::string("  ").append(local_time_with_offset(s.at)),
           s.age_seconds ? (*s.age_seconds < 0 ? human_duration(-*s.age_seconds) + " ahead"
                                               : human_duration(*s.age_seconds))
                         : "-",
           s.colour.empty() ? "-" : escape_control_characters(s.colour), severity_word(s.severity),
           s.lag_bytes ? human_size(*s.lag_bytes) : "-", percent_text(s.disk_percent),
           percent_text(s.memory_percent), percent_text(s.swap_percent), load,
           s.failed_services ? std::to_string(*s.failed_services) : "-"});
    }
    out += aligned_columns(rows);
  }
  return out;
}

void History::keep_history_samples(const SecondaryJudgements* judged) {
  const auto& s = context_.siblings();
  ClusterViewOptions options;
  options.judged = judged;
  // Computed once, so that the samples and the time given to keep_samples below share the same
  // generated_at.
  const ClusterView view = views_.compute_cluster_view(options);
  std::string problem;
  const std::int64_t retention = history_retention_days(s.tunable->get_ha_settings(), &problem);
  if (!problem.empty()) context_.logger().warning(problem);
  // The records as the view judged them: shared, parsed once in the cycle's
  // state scope.
  const auto samples =
      samples_of_view(view, [&s](const std::string& node_id) -> std::shared_ptr<const Document> {
        // Only an unreadable record is tolerated, so that one node's bad record does not cost the
        // other nodes their samples; other errors end the call before anything is kept.
        try {
          return s.clusterhealth->shared_node_health(node_id);
        } catch (const contracts::UnreadableRecordError&) {
          // The view holds what is judged of it; the figures stay unknown.
          return nullptr;
        }
      });
  s.history->keep_samples(samples, view.generated_at, retention);
}

HistoryRead History::read_history(const std::optional<std::string>& node_id, std::int64_t since,
                                  std::size_t limit) {
  const auto& s = context_.siblings();
  HistoryRead read;
  read.generated_at = static_cast<std::int64_t>(s.clock->time());
  read.since = since;
  // One more than the limit is asked for, to tell a full answer from one that was cut: with a
  // limit of 1000, a 1001st sample raises the error instead of being dropped silently.
  std::vector<HealthSample> samples = s.history->samples_since(node_id, since, limit + 1);
  if (samples.size() > limit) {
    throw HistoryTooLarge("the history since " + iso8601_utc(since) + " holds more than " +
                          std::to_string(limit) +
                          " samples: name one node or look back a shorter time");
  }
  std::map<std::string, std::vector<HealthSample>> by_node;
  // Appending keeps the store's order within each node.
  for (HealthSample& sample : samples) by_node[sample.node_id].push_back(std::move(sample));
  const Document registry = s.cluster->get_cluster_nodes();
  std::set<std::string> listed;
  if (registry.is_array()) {
    for (const auto& entry : registry) {
      const Document id = get_lenient(entry, "nodeId");
      if (!id.is_string()) continue;
      const std::string text = id.get<std::string>();
      if (node_id && text != *node_id) continue;
      const Document name = get_lenient(entry, "nodeName");
      NodeHistory node{text, name.is_string() ? name.get<std::string>() : text, {}};
      // A registered node without samples is still added, with an empty list. The map entry
      // remains after its samples are moved out, which is why `listed` is needed below.
      if (auto it = by_node.find(text); it != by_node.end()) node.samples = std::move(it->second);
      listed.insert(text);
      read.nodes.push_back(std::move(node));
    }
  }
  // What is left belongs to ids the registry did not give. They follow in the map's id order, with
  // the id serving as the name.
  for (auto& [id, node_samples] : by_node) {
    if (listed.contains(id)) continue;
    read.nodes.push_back(NodeHistory{id, id, std::move(node_samples)});
  }
  return read;
}

}  // namespace utilities::ha::health
