/*
 * Compares the usage, load and certificate figures of one health record with thresholds from the
 * HA settings and returns the findings as an HTML list. Each call reads the settings and the clock
 * afresh, and nothing is kept between calls. The sections are checked one after another, each
 * adding plain-text sentences to a shared list whose order is the order of the output. Escaping
 * happens once, when that list is turned into markup at the end. A figure that is absent or not a
 * number drops its check, while a malformed setting raises.
 */
#include "utilities/ha/monitor_self_node/monitor_self_node.h"

#include <fmt/format.h>
#include <time.h>

#include "utilities/ha/contracts/consts.h"
#include "utilities/util/util.h"

namespace utilities::ha::monitor_self_node {

namespace {

// A null value gives the fallback. Any other value must convert through util::number_value, so a
// mistyped threshold raises with its key instead of quietly becoming the default.
double number_setting(const Document& settings, const char* key, double fallback) {
  const Document value = get_lenient(settings, key);
  if (value.is_null()) return fallback;
  if (const std::optional<double> number = util::number_value(value)) return *number;
  throw ValueError(fmt::format("the HA setting {} must be a number, not {}", key, dumps(value)));
}

// A measured figure, or nullopt when the record holds none (an error or a
// null in its place).
std::optional<double> figure(const Document& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Six significant digits without trailing zeros: 90.0 prints as "90" and 91.25 as "91.25".
std::string num(double value) { return fmt::format("{:g}", value); }

// The expiry date as the collector writes it ("Dec-19-2027 01:38:12 UTC"),
// in seconds since the epoch.
std::optional<double> parse_expiry_date(const Document& date) {
  if (!date.is_string()) return std::nullopt;
  // Zeroed first, because strptime sets only the fields its format names.
  tm parts{};
  const std::string text = date.get<std::string>();
  // The whole text must match: trailing characters leave `end` short of the terminator, and the
  // date counts as unreadable.
  const char* end = strptime(text.c_str(), "%b-%d-%Y %H:%M:%S UTC", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the node's time zone.
  return static_cast<double>(timegm(&parts));
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
  // becomes "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Document MonitorSelfNode::perform_self_node_monitoring(const Document& record) {
  if (!record.is_object())
    throw TypeError("self-node monitoring needs a health record (a map), not " + dumps(record));
  // One read serves all five thresholds, and they are converted before any section is looked at,
  // so a bad setting raises even when the record lacks the section it applies to.
  const Document settings = tunable_.get_ha_settings();
  const double disk_pct =
      number_setting(settings, DISK_USAGE_THRESHOLD_PCT, DEFAULT_DISK_USAGE_THRESHOLD_PCT);
  const double memory_pct =
      number_setting(settings, MEMORY_USAGE_THRESHOLD_PCT, DEFAULT_MEMORY_USAGE_THRESHOLD_PCT);
  const double swap_pct =
      number_setting(settings, SWAP_USAGE_THRESHOLD_PCT, DEFAULT_SWAP_USAGE_THRESHOLD_PCT);
  const double load_per_cpu =
      number_setting(settings, LOAD_PER_CPU_THRESHOLD, DEFAULT_LOAD_PER_CPU_THRESHOLD);
  const double cert_days =
      number_setting(settings, CERTIFICATE_EXPIRING_DAYS, DEFAULT_CERTIFICATE_EXPIRING_DAYS);

  std::vector<std::string> findings;
  const Document disk = get_lenient(record, consts::NODE_HEALTH_DISK);
  if (disk.is_array()) {
    for (const auto& fs : disk) {
      const auto used = figure(fs, "used_pct");
      // With the default of 90, a file system at exactly 90 is passed over and one at 90.5 is
      // reported.
      if (!used || *used <= disk_pct) continue;
      findings.push_back(fmt::format("Disk usage of {} ({}) is {}%, above the threshold of {}%",
                                     display_text(get_lenient(fs, "mount")),
                                     display_text(get_lenient(fs, "device")), num(*used),
                                     num(disk_pct)));
    }
  }
  const Document memory = get_lenient(record, consts::NODE_HEALTH_MEMORY);
  const Document ram =
      memory.is_object() ? get_lenient(memory, consts::NODE_HEALTH_RAM) : Document();
  if (const auto used = figure(ram, "used_pct"); used && *used > memory_pct) {
    findings.push_back(fmt::format("Memory usage is {}%, above the threshold of {}%", num(*used),
                                   num(memory_pct)));
  }
  const Document swap =
      memory.is_object() ? get_lenient(memory, consts::NODE_HEALTH_SWAP) : Document();
  if (const auto used = figure(swap, "used_pct"); used && *used > swap_pct) {
    findings.push_back(
        fmt::format("Swap usage is {}%, above the threshold of {}%", num(*used), num(swap_pct)));
  }
  const Document cpu = get_lenient(record, consts::NODE_HEALTH_CPU);
  const auto load = figure(cpu, "load_5");
  const auto count = figure(cpu, "count");
  // The count is checked before it divides. With the default threshold of 2, a load of 9 on 4 CPUs
  // gives 2.25 and is reported; a load of 8 gives 2 and is not.
  if (load && count && *count > 0 && *load / *count > load_per_cpu) {
    findings.push_back(fmt::format(
        "The 5-minute load average is {:.2f} per CPU ({} on {} CPUs), above the threshold of {}",
        *load / *count, num(*load), num(*count), num(load_per_cpu)));
  }
  const Document misc = get_lenient(record, consts::NODE_HEALTH_MISC_STAT);
  const Document cert =
      misc.is_object() ? get_lenient(misc, consts::NODE_HEALTH_MISC_SME_CERT_STATUS) : Document();
  if (cert.is_object()) {
    const Document status = get_lenient(cert, consts::EXPIRY_STATUS);
    const Document date = get_lenient(cert, consts::EXPIRY_DATE);
    const auto expires_at = parse_expiry_date(date);
    const double now = clock_.time();
    // The date decides with this node's own window; the collector's verdict
    // stands when the date cannot be read.
    const bool expired = expires_at ? *expires_at <= now : status == consts::EXPIRY_STATUS_EXPIRED;
    // Excluding `expired` keeps a certificate from being reported twice. The window includes its
    // edge: with 30 days, a certificate with exactly 2592000 seconds left is reported.
    const bool expiring = !expired && (expires_at ? *expires_at - now <= cert_days * 86400
                                                  : status == consts::EXPIRY_STATUS_EXPIRING_SOON);
    if (expired) findings.push_back("The certificate expired on " + display_text(date));
    if (expiring) {
      findings.push_back(fmt::format("The certificate expires on {}, within {} days",
                                     display_text(date), num(cert_days)));
    }
  }
  if (findings.empty()) return "";
  std::string html = "<ul>";
  // Mount points, devices and dates come from the record, so each finding is escaped whole before
  // the list tags go around it.
  for (const auto& f : findings) html += "<li>" + html_escape(f) + "</li>";
  return html + "</ul>";
}

}  // namespace utilities::ha::monitor_self_node
