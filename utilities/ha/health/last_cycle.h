// This node's last monitor cycle as the monitor keeps it in the state folder
// (LAST_CYCLE_FILE) after each cycle, so that the readers of this node
// (`status`, `serve`, the HTTP side of `monitor --listen`) tell this node's
// own row from its latest cycle rather than from the fact that it is this
// node: running only while a cycle started within the heartbeat limit.
#pragma once

#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"

namespace utilities::ha::health {

struct CycleResult;

struct LastCycle {
  std::string node_id;
  double started_at = 0;        // seconds since the epoch, the module's clock
  double duration_seconds = 0;  // how long it ran
  std::string kind;             // cycle_kind_name: "succeeded", "degraded", "failed"
  std::string reason;           // CycleResult::kind_reason, empty when it succeeded
  bool operator==(const LastCycle&) const = default;
};

// The cycle `result` of the node `node_id`, as kept.
LastCycle last_cycle_of(const CycleResult& result, const std::string& node_id);

// The cycle as kept, and back (a document that is not one gives nullopt).
Document last_cycle_document(const LastCycle& cycle);
std::optional<LastCycle> last_cycle_from(const Document& doc);

}  // namespace utilities::ha::health
