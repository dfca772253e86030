// The module's context: its bundle checked once, when it is built.
#include "utilities/ha/health/context.h"

#include <string>

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {

namespace {

// Hands back the bundle it was given, so the check can run inside the constructor's initializer
// list: a throw here means no Context comes into being.
const contracts::Siblings& complete(const contracts::Siblings& s) {
  struct Member {
    const void* ptr;
    const char* name;
  };
  // Table order decides which name is reported: with both node and es null, the error names
  // 'node'. A new sibling is checked only once it has a row here.
  const Member members[] = {
      {s.cluster, "cluster"},
      {s.node, "node"},
      {s.clusterhealth, "clusterhealth"},
      {s.history, "history"},
      {s.stat_utils, "stat_utils"},
      {s.stat, "stat"},
      {s.monitor_self_node, "monitor_self_node"},
      {s.tunable, "tunable"},
      {s.config, "config"},
      {s.conf, "conf"},
      {s.common_utils, "common_utils"},
      {s.util, "util"},
      {s.qvlog, "qvlog"},
      {s.postgres, "postgres"},
      {s.es, "es"},
      {s.mq, "mq"},
      {s.clock, "clock"},
      {s.facts, "facts"},
  };
  for (const auto& m : members) {
    if (m.ptr == nullptr) {
      throw ValueError(std::string("sibling component '") + m.name + "' is not given");
    }
  }
  return s;
}

}  // namespace

Context::Context(const contracts::Siblings& siblings) : siblings_(complete(siblings)) {}

// Looked up again on each call; qvlog needs no null test because complete() has already refused a
// null one.
contracts::HaLogger& Context::logger() const { return siblings_.qvlog->get_ha_logger(MODULE_NAME); }

}  // namespace utilities::ha::health
