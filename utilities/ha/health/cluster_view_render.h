// Renderings of the cluster view (cluster_view.h). A renderer only formats:
// every judgement it shows is a field of the view.
//
//   cluster_view_document  the view as one JSON document, schema 1 (below)
//   render_plugin_line     the monitoring-plugin line: "HA-HEALTH CRITICAL -
//                          beta: missed heartbeat (1202 s) | nodes=3;;;0
//                          stale=1;;0;0 ..." (critical= and warning= count
//                          the nodes of that severity and the cluster-wide
//                          findings of it)
//   render_status_table    the operator's table: one row per node, then the
//                          open incidents, a note of the store's outage
//                          (ClusterView::store_outage), then the verdict line
//
// Texts that come from the store (names, reasons) are shown with their
// control characters escaped (escape_control_characters), so a stored name
// never reaches a terminal raw.
//
// Document, schema 1 (members in this order; a key is never dropped, an
// unknown value is null):
//   schema 1, verdict "OK"|"WARNING"|"CRITICAL"|"UNKNOWN", exit_status 0..3,
//   summary, generated_at (epoch seconds), generated_at_iso (ISO 8601 UTC,
//   "2026-12-26T11:30:00Z"), node_id (this node),
//   primary_node_id, primary_database_reachable, heartbeat_limit_seconds,
//   lag_threshold_bytes,
//   nodes: [{node_id, node_name, role "primary"|"secondary", passive,
//            firedrill, record (bool), status, timestamp, timestamp_iso,
//            age_seconds, stale,
//            live (this node's own row on a standby's copy while its
//            monitor runs: last_cycle.running),
//            as_of (the copy's last replay, epoch seconds, that judged the
//            row's age and heartbeat; null when judged now),
//            replication {state, lag, lag_bytes, over_threshold}, failed_services,
//            disconnected, failed, reason, certificate {expiry_status,
//            expiry_date} or null, clock_skew, clock_skew_seconds
//            (how far its stamp runs ahead of the store's write, negative
//            behind; null when unknown), record_error, severity,
//            findings [{severity, kind, text}], then last_cycle
//            {started_at, started_at_iso, age_seconds, kind, running} (this
//            node's own row: its monitor's last cycle; null on the others
//            and when none is kept)}],
//   findings: [{severity, kind, node_id, node_name, text}] (most severe first),
//   incidents: [incident documents, see incidents.h] (the open ones);
//   then lag_threshold_seconds, slot_inactive_threshold_seconds,
//   slot_retention_threshold_bytes, slots, and store_outage {since,
//   since_iso, until, until_iso, seconds} (the store's outage that this
//   node's monitor counted, while its grace lasts; null otherwise).
// The status document (`status --json`, /status) ends with two members of
// the read it shows, added by its writer: snapshot_age_seconds (seconds since
// the view's data was read; null when there is none) and snapshot_stale
// (true when that data could not be refreshed: none, or too old to judge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/check_bounds.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/local_time.h"

namespace utilities::ha::health {

inline constexpr int CLUSTER_VIEW_SCHEMA = 1;
inline constexpr const char* SNAPSHOT_AGE_MEMBER = "snapshot_age_seconds";
inline constexpr const char* SNAPSHOT_STALE_MEMBER = "snapshot_stale";

// `incidents`: the open incidents to list (a list of incident documents), or
// null for none.
Document cluster_view_document(const ClusterView& view, Document incidents = nullptr);

// The text of cluster_view_document(view, incidents) with the members of
// `trailing` (a map, or null for none) added at its end, byte for byte as
// dumps_indented (`indented`) or dumps writes that document. Each node's
// document is made, written and dropped in turn: the documents of a large
// cluster's nodes are never held all at once.
std::string cluster_view_text(const ClusterView& view, Document incidents, const Document& trailing,
                              bool indented);

// One line, no line break; the store's outage (ClusterView::store_outage),
// when noted, follows the summary after "; ". Text and labels have their control characters
// escaped and "|" (the performance-data separator) written as "\x7c".
//
// Performance data, each value 'label'=value[unit];warn;crit;min (min 0;
// an empty field where no bound applies; U for a value not known now, so
// that every series stays present):
//   nodes=N;;;0 stale=N;;0;0 critical=N;;0;0 warning=N;0;;0
//   age_NAME=SECONDSs;WARN;CRIT;0    per node: its record's age; CRIT the
//                                    heartbeat limit or a smaller bound
//   lag_NAME=BYTESB;WARN;CRIT;0      per secondary: its lag, U while out of
//                                    sync or unknown; WARN the lag bound
//   lag_time_NAME=SECONDSs;WARN;CRIT;0  the place of a secondary's time lag
//                                    once the view holds one
// with the bounds of figure_bounds(view, bounds) (check_bounds.h): the
// view's own when `bounds` gives none.
std::string render_plugin_line(const ClusterView& view, const CheckBounds& bounds = {});

struct TableStyle {
  bool colour = false;  // ANSI colours for the status column and the verdict
};

// The table, the open incidents ("since" and duration, from `incidents`, a
// list of incident documents or null; the dates through `local_time`) and the
// verdict line, each line ended by a line break.
std::string render_status_table(const ClusterView& view, const TableStyle& style,
                                LocalTime& local_time, const Document& incidents = nullptr);

// `text` with every control character (C0, DEL, C1) and every byte that is
// not valid UTF-8 written as "\xNN" per byte; a backslash stays as it is.
std::string escape_control_characters(std::string_view text);

// A cell as shown: `cell` itself, or decorated (escape codes around it).
using CellPainter =
    std::function<std::string(std::size_t row, std::size_t column, const std::string& cell)>;

// The rows as aligned columns: each cell padded to its column's widest (in
// code points), two blanks between columns, the last one unpadded, every
// row ended by a line break. `paint` decorates a cell without changing the
// alignment.
std::string aligned_columns(const std::vector<std::vector<std::string>>& rows,
                            const CellPainter& paint = {});

}  // namespace utilities::ha::health
