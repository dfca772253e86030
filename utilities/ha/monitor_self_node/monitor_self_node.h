// Self-node monitoring: what this node's fresh health record shows that an
// operator should hear about, beyond the failures the other nodes detect.
#pragma once

#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::monitor_self_node {

// HA settings keys read on every call, with their fallbacks. A value may be a
// number or a text holding one.
inline constexpr const char* DISK_USAGE_THRESHOLD_PCT = "disk_usage_threshold_pct";
inline constexpr double DEFAULT_DISK_USAGE_THRESHOLD_PCT = 90;
inline constexpr const char* MEMORY_USAGE_THRESHOLD_PCT = "memory_usage_threshold_pct";
inline constexpr double DEFAULT_MEMORY_USAGE_THRESHOLD_PCT = 90;
inline constexpr const char* SWAP_USAGE_THRESHOLD_PCT = "swap_usage_threshold_pct";
inline constexpr double DEFAULT_SWAP_USAGE_THRESHOLD_PCT = 80;
// The 5-minute load average divided by the CPU count.
inline constexpr const char* LOAD_PER_CPU_THRESHOLD = "load_per_cpu_threshold";
inline constexpr double DEFAULT_LOAD_PER_CPU_THRESHOLD = 2.0;
// A certificate that expires within this many days is reported.
inline constexpr const char* CERTIFICATE_EXPIRING_DAYS = "certificate_expiring_days";
inline constexpr double DEFAULT_CERTIFICATE_EXPIRING_DAYS = 30;

class MonitorSelfNode : public contracts::SelfNodeMonitor {
 public:
  // The thresholds come from `tunable` on every call; `clock` dates the
  // certificate's expiry.
  MonitorSelfNode(contracts::HaSettingsStore& tunable, contracts::Clock& clock)
      : tunable_(tunable), clock_(clock) {}

  // "" when nothing is over its threshold; otherwise one HTML list
  // "<ul><li>...</li>...</ul>", one item per finding (file systems, memory,
  // swap, load, certificate, in that order), every value HTML-escaped.
  // Usage strictly above a threshold is a finding. Sections that hold an
  // error or null figures are skipped (nothing was measured). A setting that
  // is not a number raises ValueError naming the key; settings errors pass.
  Document perform_self_node_monitoring(const Document& record) override;

 private:
  contracts::HaSettingsStore& tunable_;
  contracts::Clock& clock_;
};

// `text` with &, <, >, " and ' written as HTML entities.
std::string html_escape(const std::string& text);

}  // namespace utilities::ha::monitor_self_node
