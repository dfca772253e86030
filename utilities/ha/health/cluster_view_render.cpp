// The renderings of the cluster view: JSON document, plugin line, table.
#include "utilities/ha/health/cluster_view_render.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/local_time.h"

namespace utilities::ha::health {

namespace {

Document optional_text(const std::optional<std::string>& text) {
  return text ? Document(*text) : Document(nullptr);
}

Document optional_number(const std::optional<std::int64_t>& number) {
  return number ? Document(*number) : Document(nullptr);
}

Document text_list(const std::vector<std::string>& texts) {
  Document list = Document::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

Document finding_document(const Finding& finding, bool with_node) {
  Document doc = map_with_room(5);
  doc["severity"] = severity_name(finding.severity);
  doc["kind"] = finding.kind;
  if (with_node) {
    doc["node_id"] = finding.node_id.empty() ? Document(nullptr) : Document(finding.node_id);
    doc["node_name"] = finding.node_id.empty() ? Document(nullptr) : Document(finding.node_name);
  }
  doc["text"] = finding.text;
  return doc;
}

Document optional_seconds(const std::optional<double>& seconds) {
  return seconds ? Document(*seconds) : Document(nullptr);
}

// The server's figures, after the members of schema 1: source, server_state,
// sync_state, positions, stage_lag_bytes, lag_seconds, lag_seconds_upper_bound,
// time_over_threshold, last_msg_receipt_time (null members without a detail).
void add_replication_detail(Document& replication, const NodeView& node) {
  const ReplicationDetail* detail = node.replication_detail ? &*node.replication_detail : nullptr;
  replication["source"] = detail ? Document(detail->source) : Document(nullptr);
  replication["server_state"] = detail ? optional_text(detail->state) : Document(nullptr);
  replication["sync_state"] = detail ? optional_text(detail->sync_state) : Document(nullptr);
  Document positions = map_with_room(std::size(LAG_STAGES));
  Document stage_lag = map_with_room(std::size(LAG_STAGES));
  for (std::size_t i = 0; i < std::size(LAG_STAGES); ++i) {
    positions[LAG_STAGES[i]] = detail ? optional_text(detail->positions[i]) : Document(nullptr);
    stage_lag[LAG_STAGES[i]] = detail ? optional_number(detail->lag_bytes[i]) : Document(nullptr);
  }
  Document seconds = map_with_room(std::size(TIME_STAGES));
  for (std::size_t i = 0; i < std::size(TIME_STAGES); ++i) {
    seconds[TIME_STAGES[i]] = detail ? optional_seconds(detail->lag_seconds[i]) : Document(nullptr);
  }
  replication["positions"] = std::move(positions);
  replication["stage_lag_bytes"] = std::move(stage_lag);
  replication["lag_seconds"] = std::move(seconds);
  replication["lag_seconds_upper_bound"] = detail != nullptr && detail->upper_bound;
  replication["time_over_threshold"] = node.lag_time_over_threshold;
  replication["last_msg_receipt_time"] =
      detail ? optional_seconds(detail->last_msg_receipt_time) : Document(nullptr);
}

Document slot_document(const SlotView& slot) {
  Document doc = map_with_room(7);
  doc["slot_name"] = slot.name;
  doc["slot_type"] = slot.type;
  doc["active"] = slot.active;
  doc["retained_bytes"] = optional_number(slot.retained_bytes);
  doc["wal_status"] = optional_text(slot.wal_status);
  doc["safe_wal_size"] = optional_number(slot.safe_wal_size);
  doc["inactive_seconds"] = optional_number(slot.inactive_seconds);
  return doc;
}

// "the store was down until 2026-12-26 15:10:00 +01:00 (6 min)": how long
// the outage lasted, and when it ended as `until_text` says.
std::string store_outage_note(const ClusterView::StoreOutage& outage,
                              const std::string& until_text) {
  return "the store was down until " + until_text + " (" +
         human_duration(outage.until - outage.since) + ")";
}

Document store_outage_document(const std::optional<ClusterView::StoreOutage>& outage) {
  if (!outage) return nullptr;
  return {{"since", outage->since},
          {"since_iso", iso8601_utc(outage->since)},
          {"until", outage->until},
          {"until_iso", iso8601_utc(outage->until)},
          {"seconds", outage->until - outage->since}};
}

Document node_document(const NodeView& node) {
  Document doc = map_with_room(26);  // the members below
  doc["node_id"] = node.node_id;
  doc["node_name"] = node.node_name;
  doc["role"] = node.primary ? "primary" : "secondary";
  doc["passive"] = node.passive;
  doc["firedrill"] = node.firedrill;
  doc["record"] = node.has_record;
  doc["status"] = optional_text(node.colour);
  doc["timestamp"] = optional_number(node.timestamp);
  doc["timestamp_iso"] = node.timestamp ? Document(iso8601_utc(*node.timestamp)) : Document();
  doc["age_seconds"] = optional_number(node.age_in_sec);
  doc["stale"] = node.stale;
  doc["live"] = node.live;
  doc["as_of"] = optional_number(node.as_of);
  Document replication = map_with_room(13);  // these four and the server's nine
  replication["state"] = replication_state_name(node.replication);
  replication["lag"] = node.lag;
  replication["lag_bytes"] = node.lag_in_bytes;
  replication["over_threshold"] = node.lag_over_threshold;
  add_replication_detail(replication, node);
  doc["replication"] = std::move(replication);
  doc["failed_services"] = text_list(node.failed_services);
  doc["disconnected"] = text_list(node.disconnected);
  doc["failed"] = node.failed;
  doc["reason"] = optional_text(node.reason);
  if (node.certificate_status) {
    doc["certificate"] = {{"expiry_status", *node.certificate_status},
                          {"expiry_date", optional_text(node.certificate_date)}};
  } else {
    doc["certificate"] = nullptr;
  }
  doc["clock_skew"] = node.clock_skew;
  doc["clock_skew_seconds"] = optional_number(node.clock_skew_seconds);
  doc["record_error"] = optional_text(node.record_error);
  doc["database_role"] = node.database_role;
  doc["answered_age_seconds"] = optional_number(node.answered_age_in_sec);
  doc["severity"] = severity_name(node.severity);
  Document findings = Document::array();
  findings.get_ref<Document::array_t&>().reserve(node.findings.size());
  for (const auto& finding : node.findings) findings.push_back(finding_document(finding, false));
  doc["findings"] = std::move(findings);
  // After schema 1's members.
  if (node.last_cycle) {
    doc["last_cycle"] = {{"started_at", node.last_cycle->started_at},
                         {"started_at_iso", iso8601_utc(node.last_cycle->started_at)},
                         {"age_seconds", node.last_cycle->age_in_sec},
                         {"kind", node.last_cycle->kind},
                         {"running", node.last_cycle->running}};
  } else {
    doc["last_cycle"] = nullptr;
  }
  return doc;
}

// Code points of valid UTF-8: the width a terminal gives an escaped text,
// close enough for the alignment of a table.
std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

const char* colour_code(const std::string& colour) {
  if (colour == consts::NODE_HEALTH_GREEN) return "\x1b[32m";
  if (colour == consts::NODE_HEALTH_YELLOW) return "\x1b[33m";
  if (colour == consts::NODE_HEALTH_RED) return "\x1b[31m";
  return "";
}

const char* severity_code(Severity severity) {
  switch (severity) {
    case Severity::ok:
      return "\x1b[1;32m";
    case Severity::warning:
      return "\x1b[1;33m";
    case Severity::critical:
      return "\x1b[1;31m";
    case Severity::unknown:
      break;
  }
  return "\x1b[1;35m";
}

std::string painted(const std::string& text, const char* code, bool colour) {
  if (!colour || *code == '\0') return text;
  return code + text + "\x1b[0m";
}

// This node's own row on a standby's copy: whether its monitor runs, from
// its last cycle ("running (cycle 20 s ago, degraded)", "not running (last
// cycle 20 min ago)", "not running (no cycle kept)").
std::string own_cycle_text(const NodeView& node) {
  if (!node.last_cycle) return "not running (no cycle kept)";
  const std::int64_t age = node.last_cycle->age_in_sec;
  const std::string ago = age < 0 ? human_duration(-age) + " ahead" : human_duration(age) + " ago";
  if (node.live) return "running (cycle " + ago + ", " + node.last_cycle->kind + ")";
  return "not running (last cycle " + ago + ")";
}

std::string record_cell(const ClusterView& view, const NodeView& node) {
  if (node.record_error) return "unreadable";
  if (!node.has_record) return "no record";
  if (node.answered_age_in_sec)
    return "alive (answered " + std::to_string(*node.answered_age_in_sec) + " s ago)";
  if (!node.age_in_sec) return "-";
  const std::int64_t age = *node.age_in_sec;
  std::string when = age < 0 ? human_duration(-age) + " ahead" : human_duration(age) + " ago";
  const bool own_on_copy =
      !view.primary_database_reachable && !node.primary && node.node_id == view.self_node_id;
  if (node.live) return own_cycle_text(node) + "; stored " + when;
  if (node.as_of) when += " (copy)";
  when = node.stale ? "STALE " + when : when;
  return own_on_copy ? own_cycle_text(node) + "; " + when : when;
}

std::string replication_cell(const NodeView& node) {
  switch (node.replication) {
    case ReplicationState::primary:
      return "-";
    case ReplicationState::streaming: {
      // "streaming sync, lag 1.2 MiB / 0.4 s" when the server tells more
      // than the primary's record.
      if (!node.replication_detail) {
        return node.lag.is_null() ? "streaming" : "streaming, lag " + display_text(node.lag);
      }
      const ReplicationDetail& detail = *node.replication_detail;
      std::string cell = "streaming";
      if (detail.sync_state) cell += " " + *detail.sync_state;
      const std::optional<std::int64_t> record_lag =
          node.lag_in_bytes.is_number() ? std::optional(to_whole_number(node.lag_in_bytes))
                                        : std::nullopt;
      return cell + ", lag " + lag_text(record_lag, detail);
    }
    case ReplicationState::out_of_sync:
      return "out of sync";
    case ReplicationState::not_watched:
      return "not watched";
    case ReplicationState::unknown:
      break;
  }
  return "unknown";
}

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

std::string problems_cell(const NodeView& node) {
  std::vector<std::string> parts;
  if (!node.failed_services.empty()) parts.push_back("down: " + joined(node.failed_services, ","));
  if (!node.disconnected.empty()) parts.push_back("unreachable: " + joined(node.disconnected, ","));
  return parts.empty() ? "-" : joined(parts, "; ");
}

std::string findings_cell(const NodeView& node) {
  std::vector<std::string> texts;
  for (const auto& finding : node.findings) texts.push_back(finding.text);
  return texts.empty() ? "-" : joined(texts, "; ");
}

// A performance-data label: quoted when it holds anything but letters,
// digits and "_.-", a quote doubled inside.
std::string perfdata_label(const std::string& label) {
  bool plain = !label.empty();
  for (unsigned char c : label) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) plain = false;
  }
  if (plain) return label;
  std::string quoted = "'";
  for (char c : label) {
    if (c == '\'')
      quoted += "''";
    else
      quoted.push_back(c);
  }
  return quoted + "'";
}

// One value of the performance data, appended to `line` after a blank:
// 'label'=value[unit];warn;crit;0, or the value U (without unit) when
// `value` is empty: not known now, yet present, so that a grapher's series
// goes on.
void perfdata(std::string& line, const std::string& label, const std::string& value,
              const char* unit, const std::string& warn, const std::string& crit) {
  // Appended piece by piece: g++ 12 -O3 takes `" " + temporary` for an
  // overlapping copy (-Wrestrict).
  line += ' ';
  line += perfdata_label(escape_control_characters(label));
  line += '=';
  if (value.empty()) {
    line += 'U';
  } else {
    line += value;
    line += unit;
  }
  line += ';';
  line += warn;
  line += ';';
  line += crit;
  line += ";0";
}

// Plugin text: escaped, and "|" never taken for the start of the
// performance data.
std::string plugin_text(const std::string& text) {
  std::string out;
  for (char c : escape_control_characters(text)) {
    if (c == '|')
      out += "\\x7c";
    else
      out.push_back(c);
  }
  return out;
}

std::string incident_line(LocalTime& local_time, const Document& incident, std::int64_t now) {
  const std::string name = display_text(get_lenient(incident, "node_name", ""));
  const std::string text = display_text(get_lenient(incident, "text", ""));
  const Document opened = get_lenient(incident, "opened_at");
  std::string line =
      "  " + escape_control_characters(name) + ": " + escape_control_characters(text);
  if (opened.is_number()) {
    const std::int64_t since = to_whole_number(opened);
    line += " since " + human_time(local_time, since) + " (" + human_duration(now - since) + ")";
  }
  return line;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&](unsigned char c) {
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        escape_byte(c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The length and the smallest code point of a UTF-8 sequence.
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= smallest[length] && code <= 0x10FFFF &&
            !(code >= 0xD800 && code <= 0xDFFF) && !(code >= 0x80 && code <= 0x9F);
    if (!valid) {
      escape_byte(c);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string aligned_columns(const std::vector<std::vector<std::string>>& rows,
                            const CellPainter& paint) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], display_width(row[c]));
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Painted before the padding is added, so that escapes take no width.
      out += paint ? paint(r, c, row[c]) : row[c];
      if (c + 1 < row.size()) out.append(widths[c] - display_width(row[c]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

namespace {

// The view's members before its nodes, in a map with room for `room`.
Document head_members(const ClusterView& view, std::size_t room) {
  Document doc = map_with_room(room);
  doc["schema"] = CLUSTER_VIEW_SCHEMA;
  doc["verdict"] = severity_name(view.verdict);
  doc["exit_status"] = static_cast<int>(view.verdict);
  doc["summary"] = view.summary;
  doc["generated_at"] = view.generated_at;
  doc["generated_at_iso"] = iso8601_utc(view.generated_at);
  doc["node_id"] = view.self_node_id.empty() ? Document(nullptr) : Document(view.self_node_id);
  doc["primary_node_id"] = optional_text(view.primary_node_id);
  doc["primary_database_reachable"] = view.primary_database_reachable;
  doc["heartbeat_limit_seconds"] = view.heartbeat_limit_in_sec;
  doc["lag_threshold_bytes"] = view.lag_threshold_in_bytes;
  return doc;
}
constexpr std::size_t kHeadMembers = 11;

// The view's members after its nodes, added to `doc`.
void add_tail_members(Document& doc, const ClusterView& view, Document incidents) {
  Document findings = Document::array();
  findings.get_ref<Document::array_t&>().reserve(view.findings.size());
  for (const auto& finding : view.findings) findings.push_back(finding_document(finding, true));
  doc["findings"] = std::move(findings);
  doc["incidents"] = incidents.is_array() ? std::move(incidents) : Document::array();
  // Members after those of schema 1.
  doc["lag_threshold_seconds"] = optional_seconds(view.lag_threshold_in_sec);
  doc["slot_inactive_threshold_seconds"] = optional_number(view.slot_inactive_threshold_in_sec);
  doc["slot_retention_threshold_bytes"] = optional_number(view.slot_retention_threshold_in_bytes);
  Document slots = Document::array();
  for (const auto& slot : view.slots) slots.push_back(slot_document(slot));
  doc["slots"] = std::move(slots);
  doc["store_outage"] = store_outage_document(view.store_outage);
}
constexpr std::size_t kTailMembers = 7;

// `text` (the writer's indented text of a value) appended to `out` as it
// stands deeper in an indented document: every line after its first
// `blanks` further in. The writer's texts hold no line break but those
// between their lines (a text's own are escaped).
void append_indented(std::string& out, const std::string& text, std::size_t blanks) {
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.append(text, from, at + 1 - from);
    out.append(blanks, ' ');
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
}

}  // namespace

Document cluster_view_document(const ClusterView& view, Document incidents) {
  // The members, and the two of the snapshot's age that status adds: a map
  // that grew past its room would copy every node's document.
  Document doc = head_members(view, kHeadMembers + 1 + kTailMembers + 2);
  Document nodes = Document::array();
  nodes.get_ref<Document::array_t&>().reserve(view.nodes.size());
  for (const auto& node : view.nodes) nodes.push_back(node_document(node));
  doc["nodes"] = std::move(nodes);
  add_tail_members(doc, view, std::move(incidents));
  return doc;
}

std::string cluster_view_text(const ClusterView& view, Document incidents, const Document& trailing,
                              bool indented) {
  // The writer's texts of the members before and after the nodes, joined
  // around the nodes' texts as the writer joins the members of one map.
  const std::string head = indented ? dumps_indented(head_members(view, kHeadMembers))
                                    : dumps(head_members(view, kHeadMembers));
  Document tail_doc = map_with_room(kTailMembers + (trailing.is_object() ? trailing.size() : 0));
  add_tail_members(tail_doc, view, std::move(incidents));
  if (trailing.is_object()) {
    for (const auto& [name, value] : trailing.items()) tail_doc[name] = value;
  }
  const std::string tail = indented ? dumps_indented(tail_doc) : dumps(tail_doc);
  // head: "{...<last member>\n}" or "{...}"; tail: "{<first member>...}".
  const std::size_t head_end = head.size() - (indented ? 2 : 1);
  std::string out;
  out.append(head, 0, head_end);
  out += indented ? ",\n    \"nodes\": [" : ", \"nodes\": [";
  constexpr std::size_t kNodeBlanks = 8;  // a node is two levels deep
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    if (indented) {
      out += i == 0 ? "\n" : ",\n";
      out.append(kNodeBlanks, ' ');
      append_indented(out, dumps_indented(node_document(view.nodes[i])), kNodeBlanks);
    } else {
      if (i > 0) out += ", ";
      out += dumps(node_document(view.nodes[i]));
    }
    // Room for the rest at the first node's size, rather than growing the
    // text (and copying it) again and again.
    if (i == 0) out.reserve(out.size() * view.nodes.size() + tail.size());
  }
  if (indented && !view.nodes.empty()) out += "\n    ";
  out += indented ? "]," : "], ";
  out.append(tail, 1, std::string::npos);
  return out;
}

std::string render_plugin_line(const ClusterView& view, const CheckBounds& bounds) {
  std::string line =
      std::string("HA-HEALTH ") + severity_name(view.verdict) + " - " + plugin_text(view.summary);
  if (view.verdict == Severity::unknown) return line;
  if (view.store_outage) {
    line += "; " + plugin_text(store_outage_note(*view.store_outage,
                                                 local_time_with_offset(view.store_outage->until)));
  }
  // Each node counts once, at its severity; a cluster-wide finding ("no
  // primary") has no node, so it counts on its own. The counts then agree
  // with the verdict: critical > 0 exactly under CRITICAL, and warning > 0
  // under WARNING.
  std::size_t stale = 0, critical = 0, warning = 0;
  const auto count = [&](Severity severity) {
    if (severity == Severity::critical) ++critical;
    if (severity == Severity::warning) ++warning;
  };
  for (const auto& node : view.nodes) {
    if (node.stale) ++stale;
    count(node.severity);
  }
  for (const auto& finding : view.findings) {
    if (finding.node_id.empty()) count(finding.severity);
  }
  // Every value as 'label'=value[unit];warn;crit;min, a field left empty
  // where no bound applies; the counts' bound 0 says that one is too many.
  line += " |";
  perfdata(line, "nodes", std::to_string(view.nodes.size()), "", "", "");
  perfdata(line, "stale", std::to_string(stale), "", "", "0");
  perfdata(line, "critical", std::to_string(critical), "", "", "0");
  perfdata(line, "warning", std::to_string(warning), "", "0", "");
  const FigureBounds figures = figure_bounds(view, bounds);
  const std::string age_warning =
      figures.age_warning_in_sec ? std::to_string(*figures.age_warning_in_sec) : "";
  const std::string age_critical = std::to_string(figures.age_critical_in_sec);
  for (const auto& node : view.nodes) {
    perfdata(line, "age_" + node.node_name, node.age_in_sec ? std::to_string(*node.age_in_sec) : "",
             "s", age_warning, age_critical);
  }
  // Each secondary's lag figures, present whether or not the lag is known:
  // lag_NAME in bytes; a time lag, once the view holds one, as
  // lag_time_NAME in seconds with the time bounds.
  const std::string lag_warning = std::to_string(figures.lag_warning_in_bytes);
  const std::string lag_critical =
      figures.lag_critical_in_bytes ? std::to_string(*figures.lag_critical_in_bytes) : "";
  for (const auto& node : view.nodes) {
    if (node.primary) continue;
    const bool known =
        node.lag_in_bytes.is_number() && node.replication != ReplicationState::out_of_sync;
    perfdata(line, "lag_" + node.node_name,
             known ? std::to_string(to_whole_number(node.lag_in_bytes)) : "", "B", lag_warning,
             lag_critical);
  }
  const auto seconds = [](const std::optional<double>& value) {
    return value ? fmt::format("{:.3f}", *value) : std::string();
  };
  const std::string time_warning = seconds(figures.lag_warning_in_sec);
  const std::string time_critical = seconds(figures.lag_critical_in_sec);
  for (const auto& node : view.nodes) {
    if (node.primary) continue;
    const std::optional<double> replay =
        node.replication_detail && node.replication != ReplicationState::out_of_sync
            ? node.replication_detail->replay_seconds()
            : std::nullopt;
    perfdata(line, "lag_time_" + node.node_name, seconds(replay), "s", time_warning, time_critical);
  }
  return line;
}

std::string render_status_table(const ClusterView& view, const TableStyle& style,
                                LocalTime& local_time, const Document& incidents) {
  std::string out;
  if (!view.nodes.empty()) {
    const std::vector<std::string> header = {"NODE",        "ROLE",     "STATE",
                                             "DRILL",       "STATUS",   "RECORD",
                                             "REPLICATION", "PROBLEMS", "FINDINGS"};
    std::vector<std::vector<std::string>> rows;
    for (const auto& node : view.nodes) {
      rows.push_back({escape_control_characters(node.node_name),
                      node.primary ? "primary" : "secondary", node.passive ? "passive" : "active",
                      node.firedrill ? "fire drill" : "-",
                      escape_control_characters(node.colour.value_or("-")), record_cell(view, node),
                      escape_control_characters(replication_cell(node)),
                      escape_control_characters(problems_cell(node)),
                      escape_control_characters(findings_cell(node))});
    }
    rows.insert(rows.begin(), header);
    constexpr std::size_t kStatusColumn = 4;
    out += aligned_columns(rows, [&](std::size_t row, std::size_t column, const std::string& cell) {
      // The header is row 0; the colour of a node's status column only.
      if (row == 0 || column != kStatusColumn || !view.nodes[row - 1].colour) return cell;
      return painted(cell, colour_code(*view.nodes[row - 1].colour), style.colour);
    });
  }
  if (!view.slots.empty()) {
    std::vector<std::vector<std::string>> rows = {
        {"SLOT", "TYPE", "ACTIVE", "RETAINED", "WAL STATUS", "SAFE WAL SIZE", "INACTIVE"}};
    for (const auto& slot : view.slots) {
      rows.push_back({escape_control_characters(slot.name), escape_control_characters(slot.type),
                      slot.active ? "yes" : "no",
                      slot.retained_bytes ? human_size(*slot.retained_bytes) : "-",
                      escape_control_characters(slot.wal_status.value_or("-")),
                      slot.safe_wal_size ? human_size(*slot.safe_wal_size) : "-",
                      slot.inactive_seconds ? human_duration(*slot.inactive_seconds) : "-"});
    }
    out += "\nReplication slots:\n" + aligned_columns(rows);
  }
  if (incidents.is_array() && !incidents.empty()) {
    out += "\nOpen incidents:\n";
    for (const auto& incident : incidents)
      out += incident_line(local_time, incident, view.generated_at) + "\n";
  }
  if (view.store_outage) {
    out += "\nNote: " +
           store_outage_note(*view.store_outage, human_time(local_time, view.store_outage->until)) +
           "\n";
  }
  if (!out.empty()) out += "\n";
  out += painted(severity_name(view.verdict), severity_code(view.verdict), style.colour) + " - " +
         escape_control_characters(view.summary) + "\n";
  return out;
}

}  // namespace utilities::ha::health
