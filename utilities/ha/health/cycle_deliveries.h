// The notifications of one monitor cycle, gathered while it runs (used only
// inside the module).
//
// The detection steps and notify_node_failure return nothing, and keep doing
// so; the cycle still has to learn how each hand-over went. While a
// CycleDeliveries lives, every delivery that returns on its thread is
// appended to its list. Without one nothing is gathered, so a delivery made
// outside a cycle (or a test calling a step directly) leaves no trace. Scopes
// nest: the innermost one gathers, and the previous one is back in force when
// it ends.
#pragma once

#include <vector>

#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {

class CycleDeliveries {
 public:
  explicit CycleDeliveries(std::vector<NotificationDelivery>& into) noexcept;
  ~CycleDeliveries();
  CycleDeliveries(const CycleDeliveries&) = delete;
  CycleDeliveries& operator=(const CycleDeliveries&) = delete;

  // Appends `delivery` to the innermost scope of this thread, if there is one.
  static void record(const NotificationDelivery& delivery);

 private:
  std::vector<NotificationDelivery>* previous_;
};

}  // namespace utilities::ha::health
