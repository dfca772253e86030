// Notification delivery: the module hands each notification to the
// integration runtime's mail connector, and says how the hand-over went.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

// How the hand-over of one notification to the mail connector went.
enum class DeliveryStatus {
  switched_off,    // delivery is off: nothing logged, no command run
  no_recipient,    // no recipient set: an error entry, no command run
  command_failed,  // the management command exited non-zero: an error entry
  handed_over,     // the management command exited 0
};

// "switched_off", "no_recipient", "command_failed", "handed_over".
const char* delivery_status_name(DeliveryStatus status);

struct NotificationDelivery {
  std::string subject;
  // The recipients setting as it was passed on: the elements of a list, 1
  // for a text or any other value, 0 when none was read.
  std::size_t recipient_count = 0;
  DeliveryStatus status = DeliveryStatus::switched_off;
  int exit_status = 0;     // of the management command, when it ran
  std::string error_text;  // its error output, when it failed
  // Whether the delivery wrote an error entry (no recipient, failed command).
  bool logged_error() const;
};

// The job's line of one delivery on `log`, at info level: for a mail handed
// over ("mail handed over: 'SUBJECT' to N recipient(s)") and for one whose
// mail command failed, with its exit status (the delivery itself logged the
// command's error); nothing for the others.
void log_delivery(contracts::HaLogger& log, const NotificationDelivery& delivery);

// A body made of node blocks in groups: each group's heading followed by its
// blocks, the groups in order, then the closing text. A group without blocks
// is left out.
struct NotificationGroup {
  std::string heading;
  std::vector<std::string> blocks;
};
struct GroupedNotification {
  std::vector<NotificationGroup> groups;
  std::string closing;
  // The whole body as one text.
  std::string text() const;
};

// The longest payload argument the management command takes, its terminating
// NUL included: the kernel's limit for one argument of a program it starts.
inline constexpr std::size_t kMaxPayloadArgument = 131072;

// The module's notification delivery (part of health::Module). The
// deliveries of a monitor cycle that runs are gathered for its result
// (CycleDeliveries).
class Notifier {
 public:
  explicit Notifier(Context& context) : context_(context) {}

  // Hands the notification to the integration runtime's mail connector. Returns
  // normally when delivery is off, when no recipient is set (logged) and when
  // the command fails (logged); errors of the settings, the encoding and the
  // runner pass. deliver_notification without its answer.
  void notify_node_failure(const std::string& subject, const std::string& message,
                           const std::string& body_format = "text/plain");

  // The delivery of notify_node_failure, logging the same, telling how it went.
  // Inside run_monitor_cycle the answer is also added to the cycle's result.
  NotificationDelivery deliver_notification(const std::string& subject, const std::string& message,
                                            const std::string& body_format = "text/plain");

  // The same with the settings given instead of read from the settings store
  // (the notification settings the monitor kept, when the store may be the
  // thing that is down). Not added to a cycle's result.
  NotificationDelivery deliver_notification_with(const Document& ha_settings,
                                                 const std::string& subject,
                                                 const std::string& message,
                                                 const std::string& body_format = "text/plain");

  // Sends the grouped body as one notification, exactly as the text form does,
  // when its Base64 payload fits kMaxPayloadArgument. A larger body is sent as
  // several notifications, in order, split between node blocks: each part
  // begins with the heading of the group it continues, ends with the closing
  // text, and its subject ends in " (part i of n)". A single block too large
  // for a part of its own still goes out alone (and its command fails, logged).
  // Settings are read once for all the parts.
  void notify_node_failure(const std::string& subject, const GroupedNotification& body,
                           const std::string& body_format = "text/plain");
  // The same, telling how each of its notifications went (one per part).
  std::vector<NotificationDelivery> deliver_notification(
      const std::string& subject, const GroupedNotification& body,
      const std::string& body_format = "text/plain");

 private:
  friend class CycleDeliveries;
  // Appends `delivery` to the deliveries gathered for the running cycle, if any.
  void gathered(const NotificationDelivery& delivery);

  Context& context_;
  // The innermost CycleDeliveries' list while one lives.
  std::vector<NotificationDelivery>* gathering_ = nullptr;
};

}  // namespace utilities::ha::health
