/*
 * Turns the result of a monitor cycle into a small record, the record into a JSON document, and
 * such a document back into the record. The keys that last_cycle_document writes are those
 * last_cycle_from looks up, so the two have to change together.
 */
#include "utilities/ha/health/last_cycle.h"

#include <chrono>

#include "utilities/ha/health/monitor_cycle.h"

namespace utilities::ha::health {

LastCycle last_cycle_of(const CycleResult& result, const std::string& node_id) {
  return {node_id, result.started_at, std::chrono::duration<double>(result.duration).count(),
          cycle_kind_name(result.kind()), result.kind_reason()};
}

Document last_cycle_document(const LastCycle& cycle) {
  return {{"node_id", cycle.node_id},
          {"started_at", cycle.started_at},
          {"duration_seconds", cycle.duration_seconds},
          {"kind", cycle.kind},
          {"reason", cycle.reason}};
}

std::optional<LastCycle> last_cycle_from(const Document& doc) {
  if (!doc.is_object()) return std::nullopt;
  const Document node_id = get_lenient(doc, "node_id");
  const Document started_at = get_lenient(doc, "started_at");
  const Document duration = get_lenient(doc, "duration_seconds");
  const Document kind = get_lenient(doc, "kind");
  const Document reason = get_lenient(doc, "reason");
  // Checked before the conversions below, so that a wrong type gives nullopt instead of an
  // exception. A text outside the three kinds is refused as well.
  if (!node_id.is_string() || !started_at.is_number() || !duration.is_number() ||
      !reason.is_string() || !(kind == "succeeded" || kind == "degraded" || kind == "failed")) {
    return std::nullopt;
  }
  return LastCycle{node_id.get<std::string>(), started_at.get<double>(), duration.get<double>(),
                   kind.get<std::string>(), reason.get<std::string>()};
}

}  // namespace utilities::ha::health
