// Delivery of the module's notifications. The module speaks to no mail server
// itself: it hands a small request document to the integration runtime's mail
// connector by running the runtime's management command. Delivery is
// fire-and-forget: a command that fails is logged, never raised upwards; the
// monitor cycle learns how each hand-over went from deliver_notification's
// answer.
#include <cctype>
#include <string>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cycle_deliveries.h"
#include "utilities/ha/health/ha_logger.h"
#include "utilities/ha/health/monitoring.h"

namespace utilities::ha::health {

namespace {

// The innermost CycleDeliveries of this thread: a cycle that runs on one
// thread never gathers the deliveries of another.
thread_local std::vector<NotificationDelivery>* t_cycle_deliveries = nullptr;

constexpr const char* integration_management_command_name = "execute_action";
constexpr const char* connector_action = "send_email";

// Only an ASCII constant is ever compared with the lowered name, and no
// character outside ASCII lowers to one of its letters, so lowering ASCII
// alone decides the comparison exactly.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string replace_line_feeds(const std::string& text, const std::string& by) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += by;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One entry of the integration section of the node configuration: the
// default when the section or the entry is absent (or null); otherwise it
// must be a non-empty text, since it becomes part of a command line.
std::string integration_setting(const Document& section, const char* key, const char* fallback) {
  const Document value = get_lenient(section, key);
  if (value.is_null()) return fallback;
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    throw ValueError(std::string("the configuration entry '") + consts::INTEGRATIONS_SECTION + "." +
                     key + "' must be a non-empty text, not " + dumps(value));
  }
  return value.get<std::string>();
}

// The runtime folder and the user that runs the management command. A
// folder given without its final "/" still yields the right paths.
struct IntegrationRuntime {
  std::string dir;
  std::string run_as_user;
};

IntegrationRuntime integration_runtime() {
  const Document section = contracts::siblings().config->get(consts::INTEGRATIONS_SECTION);
  if (!section.is_null() && !section.is_object()) {
    throw TypeError(std::string("the configuration section '") + consts::INTEGRATIONS_SECTION +
                    "' must be a map, not a " + section.type_name() + " value");
  }
  IntegrationRuntime runtime;
  runtime.dir = integration_setting(section, consts::INTEGRATIONS_RUNTIME_DIR,
                                    consts::DEFAULT_INTEGRATIONS_RUNTIME_DIR);
  if (runtime.dir.back() != '/') runtime.dir.push_back('/');
  runtime.run_as_user = integration_setting(section, consts::INTEGRATIONS_RUN_AS_USER,
                                            consts::DEFAULT_INTEGRATIONS_RUN_AS_USER);
  return runtime;
}

std::size_t recipient_count(const Document& to_email) {
  return to_email.is_array() ? to_email.size() : 1;
}

NotificationDelivery deliver(const std::string& subject, const std::string& message,
                             const std::string& body_format) {
  NotificationDelivery delivery;
  delivery.subject = subject;
  const auto& s = contracts::siblings();
  const Document ha_settings = s.tunable->get_ha_settings();

  // Only the boolean false switches delivery off; a null or a text left in
  // the settings store lets it go on.
  const Document notify = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_ENABLED, false);
  if (notify.is_boolean() && !notify.get<bool>()) return delivery;

  const Document to_email = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_EMAIL);
  if (!is_true_like(to_email)) {
    delivery.status = DeliveryStatus::no_recipient;
    logger().error("Receiver email not specified to receive health check notifications");
    return delivery;
  }
  delivery.recipient_count = recipient_count(to_email);

  const Document service = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_SERVICE,
                                       consts::DEFAULT_NOTIFICATION_SERVICE);
  if (!service.is_string()) {
    throw TypeError(std::string("the HA setting '") + consts::CONFIGPROPS_KEY_SERVICE +
                    "' must name a connector as a text, not " + dumps(service));
  }
  const std::string connector_name = service.get<std::string>();

  Document payload = {{"params",
                       {{"type", "Manual Input"},
                        {"subject", subject},
                        {"content", message},
                        {"to", to_email},
                        {"body_type", "Plain Text"},
                        {"content_type", body_format}}}};
  if (lower_ascii(connector_name) == consts::NOTIFICATION_SERVICE_EXCHANGE) {
    // The Exchange connector shows the body as HTML.
    const std::string body =
        body_format == "text/plain" ? replace_line_feeds(message, "<br>") : message;
    payload = {{"params", {{"subject", subject}, {"body", body}, {"to_recipients", to_email}}}};
  }
  const std::string base64_payload = base64_encode(dumps(payload));

  const IntegrationRuntime runtime = integration_runtime();
  // Every piece is one argument of its own: the subject and body travel only
  // inside the Base64 payload, and no shell sees any of it.
  const std::vector<std::string> argv = {"sudo",
                                         "-u",
                                         runtime.run_as_user,
                                         runtime.dir + ".env/bin/python3",
                                         runtime.dir + "integrations/manage.py",
                                         integration_management_command_name,
                                         "--connector-name",
                                         connector_name,
                                         "--connector-action",
                                         connector_action,
                                         "--payload",
                                         base64_payload};
  const contracts::CommandResult result = s.common_utils->execute_cmd(argv, true);
  delivery.exit_status = result.ret;
  if (result.ret != 0) {
    delivery.status = DeliveryStatus::command_failed;
    delivery.error_text = result.err;
    logger().error("Failed to send email with error : " + result.err);
    return delivery;
  }
  delivery.status = DeliveryStatus::handed_over;
  return delivery;
}

}  // namespace

CycleDeliveries::CycleDeliveries(std::vector<NotificationDelivery>& into) noexcept
    : previous_(t_cycle_deliveries) {
  t_cycle_deliveries = &into;
}

CycleDeliveries::~CycleDeliveries() { t_cycle_deliveries = previous_; }

void CycleDeliveries::record(const NotificationDelivery& delivery) {
  if (t_cycle_deliveries != nullptr) t_cycle_deliveries->push_back(delivery);
}

bool NotificationDelivery::logged_error() const {
  return status == DeliveryStatus::no_recipient || status == DeliveryStatus::command_failed;
}

const char* delivery_status_name(DeliveryStatus status) {
  switch (status) {
    case DeliveryStatus::switched_off:
      return "switched_off";
    case DeliveryStatus::no_recipient:
      return "no_recipient";
    case DeliveryStatus::command_failed:
      return "command_failed";
    case DeliveryStatus::handed_over:
      return "handed_over";
  }
  return "unknown";
}

NotificationDelivery deliver_notification(const std::string& subject, const std::string& message,
                                          const std::string& body_format) {
  // An error of the settings, the encoding or the runner passes before
  // anything is recorded: it ends the cycle, whose result names it.
  NotificationDelivery delivery = deliver(subject, message, body_format);
  CycleDeliveries::record(delivery);
  return delivery;
}

void notify_node_failure(const std::string& subject, const std::string& message,
                         const std::string& body_format) {
  deliver_notification(subject, message, body_format);
}

}  // namespace utilities::ha::health
