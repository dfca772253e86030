// The health history: a sample of every node's health as the primary's
// monitor cycle judged it (its cluster view of the cycle), kept through the
// history sibling (contracts::HealthHistory), and its two renderings, the
// JSON document of `history --json` and /history, and the text of `history`.
//
// Document, schema 1 (members in this order):
//   schema 1, generated_at (epoch), generated_at_iso, since (epoch),
//   nodes: [{node_id, node_name,
//            samples: [{at, at_iso, age_seconds, colour, severity
//                       "ok"|"warning"|"critical"|"unknown", lag_bytes,
//                       lag_seconds, disk_percent, memory_percent,
//                       swap_percent, load_per_cpu, failed_services}]}]
// samples oldest first; a figure not known is null. A node that has no
// samples (a node the history began after, or whose primary kept none) has
// an empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

inline constexpr int HISTORY_SCHEMA = 1;
// What a reader is shown when it names no time: the last day.
inline constexpr std::int64_t DEFAULT_HISTORY_SINCE_SECONDS = 86400;

// "90s", "15min", "24h", "7d": a whole number of seconds, minutes, hours or
// days, as seconds. Raises ValueError naming the text otherwise (a bare
// number, zero, another unit).
std::int64_t parse_history_since(const std::string& text);

// The setting history_retention_days of `ha_settings`, or its default when it
// is not stored; a stored value that is no whole number of days from 1 to 366
// gives the default too, and `problem` (when not null) says why.
std::int64_t history_retention_days(const Document& ha_settings, std::string* problem = nullptr);

// One sample per node of `view`, taken at the view's time: the view's
// judgement (record age, colour, severity, lag in bytes and, where the
// server measured it, the replay lag in whole seconds, failed services) and
// the figures of the node's stored record that `record_of` gives (null or a
// null Document: none).
std::vector<contracts::HealthSample> samples_of_view(
    const ClusterView& view,
    const std::function<std::shared_ptr<const Document>(const std::string&)>& record_of);

struct NodeHistory {
  std::string node_id;
  std::string node_name;
  std::vector<contracts::HealthSample> samples;
};

// What a reader of the history reads: when, since when, and each node's
// samples.
struct HistoryRead {
  std::int64_t generated_at = 0;
  std::int64_t since = 0;
  std::vector<NodeHistory> nodes;
};

// More samples than one answer holds: a reader names a node or a shorter time.
class HistoryTooLarge : public ValueError {
 public:
  using ValueError::ValueError;
};

Document history_document(const HistoryRead& read);
// Per node a heading and one aligned line per sample in human units (local
// times with their offset, sizes in KiB/MiB/GiB, ages as "3 min"), names with
// their control characters escaped.
std::string render_history_text(const HistoryRead& read);

// The module's history (part of health::Module).
class History {
 public:
  History(Context& context, ClusterViews& views) : context_(context), views_(views) {}

  // The primary's cycle: this cycle's view of the cluster as one sample per
  // node, kept with the retention of the HA settings (its pruning included).
  // `judged`: what the cycle's detection judged of the secondaries, which the
  // view takes instead of judging the same records again (the samples are
  // the same). Errors of the view or the store pass.
  void keep_history_samples(const SecondaryJudgements* judged = nullptr);

  // The samples taken at or after `since` (epoch seconds) of `node_id`, or of
  // every node (registry order, then any node no longer registered that has
  // samples) when not given; at most `limit` samples, else HistoryTooLarge.
  HistoryRead read_history(const std::optional<std::string>& node_id, std::int64_t since,
                           std::size_t limit);

 private:
  Context& context_;
  ClusterViews& views_;
};

}  // namespace utilities::ha::health
