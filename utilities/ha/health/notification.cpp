// Delivery of the module's notifications. The module speaks to no mail server
// itself: it hands a small request document to the integration runtime's mail
// connector by running the runtime's management command. Delivery is
// fire-and-forget: a command that fails is logged, never raised upwards; the
// monitor cycle learns how each hand-over went from deliver_notification's
// answer.
#include "utilities/ha/health/notification.h"

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/mailboxes.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::health {

namespace {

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

IntegrationRuntime integration_runtime(contracts::ConfigReader& config) {
  const Document section = config.get(consts::INTEGRATIONS_SECTION);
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

// The mailboxes of one recipients entry; an entry that is not a list of
// mailboxes still goes to the connector, as one recipient.
std::size_t mailbox_count(const Document& entry) {
  if (!entry.is_string()) return 1;
  const auto addresses = mailbox_addresses(entry.get_ref<const std::string&>());
  return addresses && !addresses->empty() ? addresses->size() : 1;
}

// How many recipients the connector is given: a text may name several
// ("\"Ops, Team\" <ops@example.com>, dev@example.com" names two).
std::size_t recipient_count(const Document& to_email) {
  if (!to_email.is_array()) return mailbox_count(to_email);
  std::size_t count = 0;
  for (const auto& entry : to_email) count += mailbox_count(entry);
  return count;
}

// What every notification of one delivery shares: the recipients, the
// connector and the runtime that runs the command.
struct Delivery {
  Document to_email;
  std::string connector_name;
  bool exchange = false;
  IntegrationRuntime runtime;
};

// The settings of a delivery, or nothing when delivery is off or no
// recipient is set (logged); `delivery` tells which.
std::optional<Delivery> delivery_settings(Context& context, const Document& ha_settings,
                                          NotificationDelivery& delivery) {
  // Only the boolean false switches delivery off; a null or a text left in
  // the settings store lets it go on.
  const Document notify = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_ENABLED, false);
  if (notify.is_boolean() && !notify.get<bool>()) return std::nullopt;

  Delivery d;
  d.to_email = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_EMAIL);
  if (!is_true_like(d.to_email)) {
    delivery.status = DeliveryStatus::no_recipient;
    context.logger().error("Receiver email not specified to receive health check notifications");
    return std::nullopt;
  }
  delivery.recipient_count = recipient_count(d.to_email);

  const Document service = get_lenient(ha_settings, consts::CONFIGPROPS_KEY_SERVICE,
                                       consts::DEFAULT_NOTIFICATION_SERVICE);
  if (!service.is_string()) {
    throw TypeError(std::string("the HA setting '") + consts::CONFIGPROPS_KEY_SERVICE +
                    "' must name a connector as a text, not " + dumps(service));
  }
  d.connector_name = service.get<std::string>();
  d.exchange = lower_ascii(d.connector_name) == consts::NOTIFICATION_SERVICE_EXCHANGE;
  d.runtime = integration_runtime(*context.siblings().config);
  return d;
}

// The body as the connector receives it: the Exchange connector shows it as
// HTML, so a plain-text body has its line feeds turned into line breaks.
std::string connector_body(const Delivery& d, const std::string& message,
                           const std::string& body_format) {
  if (d.exchange && body_format == "text/plain") return replace_line_feeds(message, "<br>");
  return message;
}

// The request document of one notification, in the connector's form.
Document request(const Delivery& d, const std::string& subject, const std::string& message,
                 const std::string& body_format) {
  if (d.exchange) {
    return {{"params",
             {{"subject", subject},
              {"body", connector_body(d, message, body_format)},
              {"to_recipients", d.to_email}}}};
  }
  return {{"params",
           {{"type", "Manual Input"},
            {"subject", subject},
            {"content", message},
            {"to", d.to_email},
            {"body_type", "Plain Text"},
            {"content_type", body_format}}}};
}

std::string encoded_request(const Delivery& d, const std::string& subject,
                            const std::string& message, const std::string& body_format) {
  return base64_encode(dumps(request(d, subject, message, body_format)));
}

// Runs the management command for one notification and says how it went.
void run_management_command(Context& context, const Delivery& d, const std::string& base64_payload,
                            NotificationDelivery& delivery) {
  // Every piece is one argument of its own: the subject and body travel only
  // inside the Base64 payload, and no shell sees any of it.
  const std::vector<std::string> argv = {"sudo",
                                         "-u",
                                         d.runtime.run_as_user,
                                         d.runtime.dir + ".env/bin/python3",
                                         d.runtime.dir + "integrations/manage.py",
                                         integration_management_command_name,
                                         "--connector-name",
                                         d.connector_name,
                                         "--connector-action",
                                         connector_action,
                                         "--payload",
                                         base64_payload};
  const contracts::CommandResult result = context.siblings().common_utils->execute_cmd(argv, true);
  delivery.exit_status = result.ret;
  if (result.ret != 0) {
    delivery.status = DeliveryStatus::command_failed;
    delivery.error_text = result.err;
    context.logger().error("Failed to send email with error : " + result.err);
    return;
  }
  delivery.status = DeliveryStatus::handed_over;
}

// --- Splitting a body too large for one command line ----------------------------

std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

bool fits(std::size_t json_bytes) {
  return base64_size(json_bytes) + 1 <= kMaxPayloadArgument;  // + its NUL
}

std::string part_suffix(const std::string& i, const std::string& n) {
  return " (part " + i + " of " + n + ")";
}

struct Part {
  std::string subject;
  std::string message;
};

// Where the blocks go: part by part, the (group, block) indexes it holds.
using Layout = std::vector<std::vector<std::pair<std::size_t, std::size_t>>>;

// The parts of a body that does not fit one command line. A text's JSON form
// is as long as the JSON forms of its pieces together (escaping is done
// character by character), so each part is measured from the sizes of its
// pieces without encoding it. The subject's suffix is counted at its widest
// ("part 9 of 9", then "part 99 of 99", ...) until the count of parts fits
// in as many digits.
std::vector<Part> split_between_blocks(const Delivery& d, const std::string& subject,
                                       const GroupedNotification& body,
                                       const std::string& body_format) {
  const auto size_of = [&](const std::string& text) {
    return dumps(Document(connector_body(d, text, body_format))).size() - 2;  // no quotes
  };
  const std::size_t closing = size_of(body.closing);
  std::vector<std::size_t> heading_sizes;
  std::vector<std::vector<std::size_t>> block_sizes;
  for (const auto& group : body.groups) {
    heading_sizes.push_back(size_of(group.heading));
    block_sizes.emplace_back();
    for (const auto& block : group.blocks) block_sizes.back().push_back(size_of(block));
  }

  Layout layout;
  for (std::size_t digits = 1;; ++digits) {
    const std::string widest(digits, '9');
    const std::size_t fixed =
        dumps(request(d, subject + part_suffix(widest, widest), "", body_format)).size() + closing;
    layout.clear();
    std::size_t used = 0;
    std::size_t last_group = 0;
    for (std::size_t g = 0; g < body.groups.size(); ++g) {
      for (std::size_t b = 0; b < block_sizes[g].size(); ++b) {
        const std::size_t heading = layout.empty() || last_group != g ? heading_sizes[g] : 0;
        if (!layout.empty() && fits(used + heading + block_sizes[g][b])) {
          used += heading + block_sizes[g][b];
        } else {
          layout.emplace_back();
          used = fixed + heading_sizes[g] + block_sizes[g][b];
        }
        layout.back().emplace_back(g, b);
        last_group = g;
      }
    }
    if (std::to_string(layout.size()).size() <= digits) break;
  }

  std::vector<Part> parts;
  const std::string count = std::to_string(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    Part part{subject + part_suffix(std::to_string(i + 1), count), ""};
    for (std::size_t k = 0; k < layout[i].size(); ++k) {
      const auto [g, b] = layout[i][k];
      if (k == 0 || layout[i][k - 1].first != g) part.message += body.groups[g].heading;
      part.message += body.groups[g].blocks[b];
    }
    part.message += body.closing;
    parts.push_back(std::move(part));
  }
  return parts;
}

// One notification: its delivery, or, for a grouped body too large for one
// command line, the delivery of each of its parts in order.
std::vector<NotificationDelivery> deliver(Context& context, const std::string& subject,
                                          const GroupedNotification* grouped,
                                          const std::string& message,
                                          const std::string& body_format,
                                          const Document* given_settings = nullptr) {
  NotificationDelivery first;
  first.subject = subject;
  const std::optional<Delivery> d = delivery_settings(
      context,
      given_settings != nullptr ? *given_settings : context.siblings().tunable->get_ha_settings(),
      first);
  if (!d) return {first};
  const std::string whole = grouped ? grouped->text() : message;
  const std::string payload = encoded_request(*d, subject, whole, body_format);
  if (grouped == nullptr || payload.size() + 1 <= kMaxPayloadArgument) {
    run_management_command(context, *d, payload, first);
    return {first};
  }
  // A mass failure: a mail in several parts rather than a command line the
  // kernel refuses and no mail at all.
  std::vector<NotificationDelivery> parts;
  for (const Part& part : split_between_blocks(*d, subject, *grouped, body_format)) {
    NotificationDelivery delivery = first;
    delivery.subject = part.subject;
    run_management_command(context, *d,
                           encoded_request(*d, part.subject, part.message, body_format), delivery);
    parts.push_back(std::move(delivery));
  }
  return parts;
}

}  // namespace

void Notifier::gathered(const NotificationDelivery& delivery) {
  if (gathering_ != nullptr) gathering_->push_back(delivery);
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

void log_delivery(contracts::HaLogger& log, const NotificationDelivery& delivery) {
  if (delivery.status == DeliveryStatus::handed_over) {
    log.info("mail handed over: '" + delivery.subject + "' to " +
             std::to_string(delivery.recipient_count) + " recipient(s)");
  } else if (delivery.status == DeliveryStatus::command_failed) {
    log.info("mail not handed over: '" + delivery.subject + "': the mail command exited " +
             std::to_string(delivery.exit_status));
  }
}

std::string GroupedNotification::text() const {
  std::string out;
  for (const auto& group : groups) {
    if (group.blocks.empty()) continue;
    out += group.heading;
    for (const auto& block : group.blocks) out += block;
  }
  return out + closing;
}

NotificationDelivery Notifier::deliver_notification(const std::string& subject,
                                                    const std::string& message,
                                                    const std::string& body_format) {
  // An error of the settings, the encoding or the runner passes before
  // anything is recorded: it ends the cycle, whose result names it.
  NotificationDelivery delivery = deliver(context_, subject, nullptr, message, body_format).front();
  gathered(delivery);
  return delivery;
}

NotificationDelivery Notifier::deliver_notification_with(const Document& ha_settings,
                                                         const std::string& subject,
                                                         const std::string& message,
                                                         const std::string& body_format) {
  return deliver(context_, subject, nullptr, message, body_format, &ha_settings).front();
}

std::vector<NotificationDelivery> Notifier::deliver_notification(const std::string& subject,
                                                                 const GroupedNotification& body,
                                                                 const std::string& body_format) {
  // Each part is a delivery of its own in the cycle's result.
  std::vector<NotificationDelivery> deliveries;
  for (NotificationDelivery& delivery : deliver(context_, subject, &body, "", body_format)) {
    gathered(delivery);
    deliveries.push_back(std::move(delivery));
  }
  return deliveries;
}

void Notifier::notify_node_failure(const std::string& subject, const std::string& message,
                                   const std::string& body_format) {
  deliver_notification(subject, message, body_format);
}

void Notifier::notify_node_failure(const std::string& subject, const GroupedNotification& body,
                                   const std::string& body_format) {
  deliver_notification(subject, body, body_format);
}

}  // namespace utilities::ha::health
