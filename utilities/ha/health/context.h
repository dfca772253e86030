// The context of the health module: the sibling components it runs against
// and what it keeps between its calls, handed to each of its parts.
//
// The platform builds the module over the bundle of the components it wires
// (the way a database object is handed its environment); a test builds one
// over recording fakes, and a reader on a thread of its own (the HTTP side)
// builds one over components of its own. Nothing of it is process-wide: two
// modules share no state. A module is used by one thread at a time.
#pragma once

#include <string>

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/local_time.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

// The name of the module's logger.
inline constexpr const char* MODULE_NAME = "utilities.ha.health";

class Context {
 public:
  // Keeps the bundle (the components themselves are not owned and must
  // outlive the context). Raises ValueError naming the first member of
  // `siblings` that is not set.
  explicit Context(const contracts::Siblings& siblings);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const contracts::Siblings& siblings() const { return siblings_; }
  // The module's logger: MODULE_NAME of the logging component.
  contracts::HaLogger& logger() const;
  // Epoch times as local date texts, with this module's look of the zone.
  LocalTime& local_time() { return local_time_; }

  // The node-id to node-name map, refreshed by every monitor cycle, cluster
  // health query and cluster information request, read by detection, the
  // notification texts and the reports.
  NodeNameMap NODE_ID_TO_NODE_NAME_MAP;

 private:
  contracts::Siblings siblings_;
  LocalTime local_time_;
};

}  // namespace utilities::ha::health
