// The notifications of one monitor cycle, gathered while it runs (used only
// inside the module).
//
// The detection steps and notify_node_failure return nothing, and keep doing
// so; the cycle still has to learn how each hand-over went. While a
// CycleDeliveries lives, every delivery of its module's Notifier that returns
// is appended to its list. Without one nothing is gathered, so a delivery made
// outside a cycle (or a test calling a step directly) leaves no trace. Scopes
// nest: the innermost one gathers, and the previous one is back in force when
// it ends.
#pragma once

#include <vector>

#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {

class CycleDeliveries {
 public:
  CycleDeliveries(Notifier& notifier, std::vector<NotificationDelivery>& into) noexcept
      : notifier_(notifier), previous_(notifier.gathering_) {
    notifier_.gathering_ = &into;
  }
  ~CycleDeliveries() { notifier_.gathering_ = previous_; }
  CycleDeliveries(const CycleDeliveries&) = delete;
  CycleDeliveries& operator=(const CycleDeliveries&) = delete;

 private:
  Notifier& notifier_;
  std::vector<NotificationDelivery>* previous_;
};

}  // namespace utilities::ha::health
