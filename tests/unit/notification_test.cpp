/*
 * Sends mails through the module against fake settings, node configuration and command runner, and
 * judges them by the command lines the runner logged. The settings decide whether a mail goes out
 * and to whom, the connector's name picks the shape of the JSON request, the configuration gives
 * the folder and the user, and the request travels in Base64 as the last argument. Grouped bodies
 * too long for one argument take the same path once per part. Logged commands add up within a
 * test, so a send is addressed by its index or the log is cleared first.
 */
#include "utilities/ha/health/notification.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "tests/support/sent_requests.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/cycle_deliveries.h"

namespace utilities::ha::health {
namespace {

using testing::CommandResult;
using testing::decode_base64;
using testing::SiblingsTest;

// The exact text of the error entry expected when the mails are switched on but nobody is named to
// receive them.
const char* const kNoRecipient =
    "Receiver email not specified to receive health check notifications";

class NotificationTest : public SiblingsTest {
 protected:
  // The least that gets a mail sent: the switch on and one address. No connector is named, so
  // tests that leave the settings alone go through the default one, smtp.
  NotificationTest() {
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}};
  }
  // Takes the n-th logged command, counted from 0. The flag to wait is checked on every use,
  // because without waiting there would be no exit status or error text for the module to report.
  std::vector<std::string> argv(std::size_t n = 0) {
    const Document args = fakes.log.args_of("common_utils.execute_cmd", n);
    EXPECT_EQ(args.at(1), true) << "the runner must wait for the command";
    return args.at(0).get<std::vector<std::string>>();
  }
  // The request document text, as the integration runtime decodes it.
  std::string decoded_request(std::size_t n = 0) { return decode_base64(argv(n).back()); }
  std::size_t commands() { return fakes.log.count("common_utils.execute_cmd"); }
};

// The runtime folder is joined to its files without a separator, so it must be given with its
// final slash: "/srv/integrations/" gives "/srv/integrations/.env/bin/python3".
std::vector<std::string> expected_argv(const std::string& runtime, const std::string& user,
                                       const std::string& connector, const std::string& payload) {
  // Twelve separate arguments with the payload last. Tests that fetch the payload with back() and
  // the check of the argument count rely on this order.
  return {"sudo",
          "-u",
          user,
          runtime + ".env/bin/python3",
          runtime + "integrations/manage.py",
          "execute_action",
          "--connector-name",
          connector,
          "--connector-action",
          "send_email",
          "--payload",
          payload};
}

TEST_F(NotificationTest, DefaultFormRunsTheManagementCommandWithTheEncodedRequest) {
  // No body format is given, so this also fixes the default: the request below must say
  // text/plain.
  module.notify_node_failure("Nœud beta failed", "line one\nline two");

  const std::string request = decoded_request();
  // Compact JSON, members in order, non-ASCII as \u escapes.
  const std::string expected =
      R"({"params": {"type": "Manual Input", "subject": "N\u0153ud beta failed", )"
      R"("content": "line one\nline two", "to": "ops@example.test", "body_type": "Plain Text", )"
      R"("content_type": "text/plain"}})";
  EXPECT_EQ(request, expected);
  EXPECT_EQ(dumps(Document::parse(request)), expected);
  // The payload is passed back in as its own expected value, so this line checks the other eleven
  // arguments; the payload is checked by the comparison after it.
  EXPECT_EQ(argv(), expected_argv("/opt/orvix-integrations/", "nginx", "smtp", argv().back()));
  // The Base64 text is the standard alphabet with padding, on one line.
  EXPECT_EQ(argv().back(), base64_encode(expected));
  // A single read that fetches the whole section, not one read for each entry in it.
  EXPECT_EQ(fakes.log.args_of("config.get"), Document::array({consts::INTEGRATIONS_SECTION}));
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(NotificationTest, RequestFormFollowsTheConnector) {
  struct Case {
    const char* name;
    Document service;  // null: the setting is absent
    Document recipients;
    // Compared as a whole text: "text/plain; charset=utf-8" does not count as plain, and its line
    // feeds stay even for exchange.
    const char* body_format;
    const char* message;
    // The spelling of the setting is kept here, although the choice of the request's shape ignores
    // case: "EXCHANGE" gets the exchange form and is still passed on in capitals.
    const char* connector;  // as it reaches the command line
    const char* request;
  };
  const std::vector<Case> cases = {
      {"absent service takes the default connector", nullptr, "ops@example.test", "text/plain",
       "a\nb", "smtp",
       R"({"params": {"type": "Manual Input", "subject": "S", "content": "a\nb", "to": "ops@example.test", )"
       R"("body_type": "Plain Text", "content_type": "text/plain"}})"},
      {"default form with an HTML body keeps its line feeds", "smtp", "ops@example.test",
       "text/html", "<p>a</p>\n<p>b</p>", "smtp",
       R"({"params": {"type": "Manual Input", "subject": "S", "content": "<p>a</p>\n<p>b</p>", )"
       R"("to": "ops@example.test", "body_type": "Plain Text", "content_type": "text/html"}})"},
      {"recipients passed on as the setting holds them", "smtp",
       Document::array({"a@x.test", "b@x.test"}), "text/plain", "m", "smtp",
       R"({"params": {"type": "Manual Input", "subject": "S", "content": "m", "to": ["a@x.test", "b@x.test"], )"
       R"("body_type": "Plain Text", "content_type": "text/plain"}})"},
      {"mailboxes with display names, quoted ones too, passed on as written", "smtp",
       Document::array({"Ops Team <ops@example.test>", "\"Ops, Team\" <ops@example.test>"}),
       "text/plain", "m", "smtp",
       R"({"params": {"type": "Manual Input", "subject": "S", "content": "m", "to": ["Ops Team <ops@example.test>", )"
       R"("\"Ops, Team\" <ops@example.test>"], "body_type": "Plain Text", "content_type": "text/plain"}})"},
      {"a text naming two mailboxes stays one text", "exchange",
       "\"Ops, Team\" <ops@example.test>, Zo\xc3\xab <zoe@example.test>", "text/plain", "m",
       "exchange",
       R"({"params": {"subject": "S", "body": "m", "to_recipients": "\"Ops, Team\" <ops@example.test>, Zo\u00eb <zoe@example.test>"}})"},
      {"exchange plain text: line feeds become <br>", "exchange", "ops@example.test", "text/plain",
       "line one\nline two\n", "exchange",
       R"({"params": {"subject": "S", "body": "line one<br>line two<br>", "to_recipients": "ops@example.test"}})"},
      {"exchange named in capitals; the name is passed as written", "EXCHANGE", "ops@example.test",
       "text/plain", "a\nb", "EXCHANGE",
       R"({"params": {"subject": "S", "body": "a<br>b", "to_recipients": "ops@example.test"}})"},
      {"exchange HTML body unchanged", "Exchange", "ops@example.test", "text/html",
       "<p>a</p>\n<p>b</p>", "Exchange",
       R"({"params": {"subject": "S", "body": "<p>a</p>\n<p>b</p>", "to_recipients": "ops@example.test"}})"},
      {"only text/plain exactly converts line feeds", "exchange", "ops@example.test",
       "text/plain; charset=utf-8", "a\nb", "exchange",
       R"({"params": {"subject": "S", "body": "a\nb", "to_recipients": "ops@example.test"}})"},
      {"a name that merely contains exchange is the default form", "exchange-online",
       "ops@example.test", "text/plain", "a\nb", "exchange-online",
       R"({"params": {"type": "Manual Input", "subject": "S", "content": "a\nb", "to": "ops@example.test", )"
       R"("body_type": "Plain Text", "content_type": "text/plain"}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The settings are built anew for each case, so that a connector named by an earlier case does
    // not leak into one that expects the default.
    fakes.tunable.settings = {{consts::CONFIGPROPS_KEY_ENABLED, true},
                              {consts::CONFIGPROPS_KEY_EMAIL, c.recipients}};
    // A null in the table means that the member is left out altogether, not that it is set to
    // null.
    if (!c.service.is_null()) fakes.tunable.settings[consts::CONFIGPROPS_KEY_SERVICE] = c.service;
    module.notify_node_failure("S", c.message, c.body_format);
    // The log is not cleared between the cases, so case i must have added exactly command i. If it
    // sent nothing, the checks below would read a call that does not exist, hence the assertion.
    ASSERT_EQ(commands(), i + 1) << c.name;
    EXPECT_EQ(decoded_request(i), c.request) << c.name;
    EXPECT_EQ(argv(i),
              expected_argv("/opt/orvix-integrations/", "nginx", c.connector, argv(i).back()))
        << c.name;
  }
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(NotificationTest, RuntimeFolderAndUserComeFromTheNodeConfiguration) {
  struct Case {
    const char* name;
    Document section;  // null: no integrations section
    const char* runtime;
    const char* user;
  };
  const std::vector<Case> cases = {
      {"no section: the defaults", nullptr, "/opt/orvix-integrations/", "nginx"},
      {"empty section: the defaults", Document::object(), "/opt/orvix-integrations/", "nginx"},
      {"null entries: the defaults",
       {{consts::INTEGRATIONS_RUNTIME_DIR, nullptr}, {consts::INTEGRATIONS_RUN_AS_USER, nullptr}},
       "/opt/orvix-integrations/",
       "nginx"},
      {"folder with its final slash",
       {{consts::INTEGRATIONS_RUNTIME_DIR, "/srv/integrations/"}},
       "/srv/integrations/",
       "nginx"},
      {"folder without its final slash",
       {{consts::INTEGRATIONS_RUNTIME_DIR, "/srv/integrations"}},
       "/srv/integrations/",
       "nginx"},
      {"other user",
       {{consts::INTEGRATIONS_RUN_AS_USER, "integrations"}},
       "/opt/orvix-integrations/",
       "integrations"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    fakes.config.sections = Document::object();
    // The sections were emptied just before, so a null in the table tests a configuration without
    // the section, which is a different case from an empty section or null entries in it.
    if (!c.section.is_null()) fakes.config.sections[consts::INTEGRATIONS_SECTION] = c.section;
    module.notify_node_failure("S", "m");
    ASSERT_EQ(commands(), i + 1) << c.name;
    // The folder and the user are independent: a section that sets one of them leaves the other at
    // its default. A folder written without its final slash must give the same paths as one with
    // it.
    EXPECT_EQ(argv(i), expected_argv(c.runtime, c.user, "smtp", argv(i).back())) << c.name;
  }
}

TEST_F(NotificationTest, BadRuntimeConfigurationIsAnErrorAndRunsNothing) {
  // An empty folder, a number for the user and a section that is a text. A null entry falls back
  // to the default, but a value that is present and unusable is an error and is not replaced in
  // silence.
  const std::vector<Document> sections = {
      {{consts::INTEGRATIONS_RUNTIME_DIR, ""}},
      {{consts::INTEGRATIONS_RUN_AS_USER, 42}},
      "not a section",
  };
  for (const auto& section : sections) {
    fakes.config.sections = {{consts::INTEGRATIONS_SECTION, section}};
    EXPECT_THROW(module.notify_node_failure("S", "m"), HaError) << dumps(section);
  }
  // All the attempts ended before the runner was called, so no command line was started with a
  // half-read configuration.
  EXPECT_EQ(commands(), 0u);
}

TEST_F(NotificationTest, SwitchAndRecipientsDecideWhetherAnythingIsSent) {
  // The switch stops the mail when it is absent or exactly false. Null, 0 and the text "false" are
  // not the boolean false and let it go on. The switch is looked at before the recipients, so with
  // it off a missing recipient is not logged.
  struct Case {
    const char* name;
    Document settings;
    bool sent;
    std::vector<std::string> log;  // error entries
  };
  const Document to = "ops@example.test";
  const std::vector<Case> cases = {
      {"switch absent", {{consts::CONFIGPROPS_KEY_EMAIL, to}}, false, {}},
      {"switch false",
       {{consts::CONFIGPROPS_KEY_ENABLED, false}, {consts::CONFIGPROPS_KEY_EMAIL, to}},
       false,
       {}},
      {"switch null goes on",
       {{consts::CONFIGPROPS_KEY_ENABLED, nullptr}, {consts::CONFIGPROPS_KEY_EMAIL, to}},
       true,
       {}},
      {"switch as a text goes on",
       {{consts::CONFIGPROPS_KEY_ENABLED, "false"}, {consts::CONFIGPROPS_KEY_EMAIL, to}},
       true,
       {}},
      {"switch zero goes on",
       {{consts::CONFIGPROPS_KEY_ENABLED, 0}, {consts::CONFIGPROPS_KEY_EMAIL, to}},
       true,
       {}},
      {"recipients absent", {{consts::CONFIGPROPS_KEY_ENABLED, true}}, false, {kNoRecipient}},
      {"recipients null",
       {{consts::CONFIGPROPS_KEY_ENABLED, true}, {consts::CONFIGPROPS_KEY_EMAIL, nullptr}},
       false,
       {kNoRecipient}},
      {"recipients empty text",
       {{consts::CONFIGPROPS_KEY_ENABLED, true}, {consts::CONFIGPROPS_KEY_EMAIL, ""}},
       false,
       {kNoRecipient}},
      {"recipients empty list",
       {{consts::CONFIGPROPS_KEY_ENABLED, true},
        {consts::CONFIGPROPS_KEY_EMAIL, Document::array()}},
       false,
       {kNoRecipient}},
      {"recipients switched off too: silent",
       {{consts::CONFIGPROPS_KEY_ENABLED, false}, {consts::CONFIGPROPS_KEY_EMAIL, ""}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    // Calls and log entries are both cleared, because the counts below are per case and not
    // running totals.
    fakes.log.clear();
    fakes.log_entries().clear();
    fakes.tunable.settings = c.settings;
    module.notify_node_failure("S", "m");
    EXPECT_EQ(commands(), c.sent ? 1u : 0u) << c.name;
    // The texts are gathered and compared as a list, so an entry too many fails as well as a wrong
    // one.
    std::vector<std::string> errors;
    for (const auto& e : fakes.log_entries()) {
      EXPECT_EQ(e.level, "error") << c.name;
      errors.push_back(e.text);
    }
    EXPECT_EQ(errors, c.log) << c.name;
    // The settings are read once even when nothing is sent, so the switch and the recipients come
    // from the same reading.
    EXPECT_EQ(fakes.log.count("tunable.get_ha_settings"), 1u) << c.name;
  }
}

TEST_F(NotificationTest, FailingCommandIsLoggedAndNotRaised) {
  // The runner hands these results out in order: status, output, error text. The first send fails
  // and the second succeeds, each with a text that must not reach the log.
  fakes.common_utils.results = {{1, "ignored output", "connector smtp: connection refused"},
                                {0, "", "a warning on a successful run"}};
  module.notify_node_failure("S", "m");
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].level, "error");
  // The error text of the command is logged and its output is not, even though the output is
  // there.
  EXPECT_EQ(fakes.log_entries()[0].text,
            "Failed to send email with error : connector smtp: connection refused");

  module.notify_node_failure("S", "m");
  // The count is still the 1 of the first send. A successful command may write warnings to its
  // error output, and the exit status alone decides.
  EXPECT_EQ(fakes.log_entries().size(), 1u) << "exit status 0 logs nothing";
  EXPECT_EQ(commands(), 2u);
}

TEST_F(NotificationTest, DeliveryAnswersHowTheHandOverWent) {
  // Each case runs one delivery and checks the answer it returns. notify_node_failure, used in the
  // tests above, hands no such answer to its caller.
  struct Case {
    const char* name;
    Document settings;
    CommandResult command;
    DeliveryStatus status;
    std::size_t recipients;
    // Stays 0 when no command was run, so 0 alone does not mean that a mail was handed over; the
    // status has to be read with it.
    int exit_status;
    // Filled from the command's error output when the command fails. The first case has a warning
    // there with status 0, and the answer leaves it out.
    const char* error_text;
  };
  const Document on = true;
  const std::vector<Case> cases = {
      {"one address",
       {{consts::CONFIGPROPS_KEY_ENABLED, on}, {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}},
       {0, "", "a warning"},
       DeliveryStatus::handed_over,
       1,
       0,
       ""},
      {"a list of three",
       {{consts::CONFIGPROPS_KEY_ENABLED, on},
        {consts::CONFIGPROPS_KEY_EMAIL, Document::array({"a@x.test", "b@x.test", "c@x.test"})}},
       {0, "", ""},
       DeliveryStatus::handed_over,
       3,
       0,
       ""},
      {"display names; a quoted comma separates nothing",
       {{consts::CONFIGPROPS_KEY_ENABLED, on},
        {consts::CONFIGPROPS_KEY_EMAIL,
         Document::array({"Ops Team <a@x.test>", "\"Ops, Team\" <b@x.test>"})}},
       {0, "", ""},
       DeliveryStatus::handed_over,
       2,
       0,
       ""},
      {"one text naming three mailboxes, one of them in a group",
       {{consts::CONFIGPROPS_KEY_ENABLED, on},
        {consts::CONFIGPROPS_KEY_EMAIL, "\"Ops, Team\" <a@x.test>, b@x.test, Dev: c@x.test;"}},
       {0, "", ""},
       DeliveryStatus::handed_over,
       3,
       0,
       ""},
      {"a text that names no mailbox still goes to the connector, as one",
       {{consts::CONFIGPROPS_KEY_ENABLED, on}, {consts::CONFIGPROPS_KEY_EMAIL, "ops team"}},
       {0, "", ""},
       DeliveryStatus::handed_over,
       1,
       0,
       ""},
      {"failed command",
       {{consts::CONFIGPROPS_KEY_ENABLED, on}, {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}},
       {127, "out", "sudo: not found"},
       DeliveryStatus::command_failed,
       1,
       127,
       "sudo: not found"},
      {"no recipient",
       {{consts::CONFIGPROPS_KEY_ENABLED, on}, {consts::CONFIGPROPS_KEY_EMAIL, Document::array()}},
       {0, "", ""},
       DeliveryStatus::no_recipient,
       0,
       0,
       ""},
      {"switched off",
       {{consts::CONFIGPROPS_KEY_ENABLED, false},
        {consts::CONFIGPROPS_KEY_EMAIL, "ops@example.test"}},
       {0, "", ""},
       DeliveryStatus::switched_off,
       0,
       0,
       ""},
  };
  for (const auto& c : cases) {
    fakes.log_entries().clear();
    fakes.tunable.settings = c.settings;
    fakes.common_utils.results = {c.command};
    const NotificationDelivery d = module.deliver_notification("Subject", "m");
    fakes.common_utils.results.clear();
    EXPECT_EQ(d.subject, "Subject") << c.name;
    EXPECT_EQ(d.status, c.status) << c.name << ": " << delivery_status_name(d.status);
    EXPECT_EQ(d.recipient_count, c.recipients) << c.name;
    EXPECT_EQ(d.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(d.error_text, c.error_text) << c.name;
    // The answer says whether an error entry was written, and one was
    // exactly then.
    EXPECT_EQ(d.logged_error(), fakes.log_entries().size() == 1) << c.name;
    // An entry is due for a failed command or a missing recipient; a mail handed over or switched
    // off writes none. This bound rules out a second entry, which the equality before it would let
    // pass in the cases that log nothing by its flag.
    EXPECT_LE(fakes.log_entries().size(), 1u) << c.name;
  }
}

TEST_F(NotificationTest, DeliveriesAreGatheredOnlyInsideACycleScope) {
  module.notify_node_failure("before", "m");  // no scope: nothing gathered, nothing fails
  // Both lists are declared ahead of the scopes that fill them, so they outlive them and can be
  // read after the scopes have ended.
  std::vector<NotificationDelivery> outer;
  std::vector<NotificationDelivery> inner;
  {
    // From here until the end of the block the deliveries of this module are added to outer, those
    // made through notify_node_failure included.
    const CycleDeliveries outer_scope(module, outer);
    module.notify_node_failure("first", "m");
    {
      // The inner scope takes over and does not add to the outer one: "nested" goes into inner
      // alone. When it ends, gathering into outer resumes, which "second" proves.
      const CycleDeliveries inner_scope(module, inner);
      module.deliver_notification("nested", "m");
    }
    module.notify_node_failure("second", "m");
  }
  module.notify_node_failure("after", "m");
  const auto subjects = [](const std::vector<NotificationDelivery>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.subject);
    return out;
  };
  EXPECT_EQ(subjects(outer), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(subjects(inner), std::vector<std::string>{"nested"});
  // All five mails were sent. A scope changes where the answers are gathered, not whether a
  // command is run.
  EXPECT_EQ(commands(), 5u);
}

TEST_F(NotificationTest, HostileTextsReachTheCommandByteForByte) {
  // Quotes, a command substitution, a pipe, a line feed, a tab, a backslash and a control
  // character. Each has a meaning for a shell or needs an escape in JSON, so a wrong quoting at
  // either level would change the text.
  const std::string subject = "node \"beta\"; $(reboot) `id` 'x' | & > /tmp/y\n\tend \\ \x01";
  const std::string message = "line\n$(rm -rf /)\n; echo `whoami` \"quoted\" 'single' $HOME *\r\n";
  module.notify_node_failure(subject, message);

  const std::vector<std::string> args = argv();
  // Texts with spaces and line feeds must not add arguments, so the count stays what it is for a
  // plain mail.
  ASSERT_EQ(args.size(), 12u);
  // Decoding and parsing undo the two encodings in reverse order; what comes out must equal the
  // input, the carriage return and the control character included.
  const Document request = Document::parse(decoded_request());
  EXPECT_EQ(request.at("params").at("subject").get<std::string>(), subject);
  EXPECT_EQ(request.at("params").at("content").get<std::string>(), message);
  // The texts travel only inside the payload; every other argument is fixed.
  EXPECT_EQ(args, expected_argv("/opt/orvix-integrations/", "nginx", "smtp", args.back()));
  // The payload consists of letters, digits, +, / and = alone, so no quote, space or line feed of
  // the texts appears on the command line. The cast is needed because isalnum is undefined for
  // negative char values.
  for (const char c : args.back()) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
        << c;
  }
}

TEST_F(NotificationTest, ErrorsOfTheSettingsAndTheRunnerReachTheCaller) {
  fakes.log.fail_on(
      "tunable.get_ha_settings", [] { throw OperationalError("settings store unreachable"); }, 1);
  // The error of the settings is passed on to the caller, not logged and swallowed like a failed
  // command. Nothing has been run at that point.
  EXPECT_THROW(module.notify_node_failure("S", "m"), OperationalError);
  EXPECT_EQ(commands(), 0u);

  fakes.log.fail_on(
      "common_utils.execute_cmd", [] { throw std::runtime_error("cannot start sudo"); }, 1);
  // This send has to get as far as the command, so the settings must be readable again by now. A
  // runner that throws is told apart from one that returns a failing status: the first reaches the
  // caller, the second is logged.
  EXPECT_THROW(module.notify_node_failure("S", "m"), std::runtime_error);

  // A number where the connector's name belongs. The error must name the setting, so that whoever
  // reads it knows which one to correct.
  fakes.tunable.settings[consts::CONFIGPROPS_KEY_SERVICE] = 7;
  try {
    module.notify_node_failure("S", "m");
    ADD_FAILURE() << "a connector name that is not a text must be rejected";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find(consts::CONFIGPROPS_KEY_SERVICE), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fakes.log_entries().empty());
}

// A body of node blocks in three groups; names of varying length, some not
// ASCII, so that the escaped JSON is longer than the text.
GroupedNotification mass_failure(std::size_t drills, std::size_t failed, std::size_t lagging) {
  GroupedNotification body;
  // Adds a group with the given number of blocks. A count of 0 adds no group at all, so the index
  // of a group in the body depends on which counts are not 0.
  const auto group = [&](const char* heading, const char* reason, std::size_t count) {
    NotificationGroup g{heading, {}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name =
          (i % 10 == 3 ? "nœud-" : "secondary-") + std::to_string(i) + std::string(i % 17, 'x');
      g.blocks.push_back("Node: " + name + "\nReplication lag: " + std::to_string(i) +
                         " kB\nFailure reason:" + reason + "\n\n");
    }
    if (count > 0) body.groups.push_back(std::move(g));
  };
  group("Fire drills:\n", "drill", drills);
  group("Failed nodes:\n", "missed heartbeat: no record stored within the allowed time.", failed);
  group("Over the lag threshold:\n", "lag", lagging);
  body.closing = "\nRun 'ha-health show --all-nodes' for the details.";
  return body;
}

TEST_F(NotificationTest, GroupedBodyThatFitsIsOneMailExactlyAsItsText) {
  // Six blocks in three groups, small enough for one argument. The subject must then stay "S",
  // without a part number.
  const GroupedNotification body = mass_failure(2, 3, 1);
  module.notify_node_failure("S", body);
  module.notify_node_failure("S", body.text());
  ASSERT_EQ(commands(), 2u);
  // Equal to the byte: below the limit, sending the groups and sending their text are the same
  // thing.
  EXPECT_EQ(argv(0), argv(1));
  EXPECT_EQ(Document::parse(decoded_request(0)).at("params").at("subject"), "S");
  EXPECT_EQ(body.text(), "Fire drills:\n" + body.groups[0].blocks[0] + body.groups[0].blocks[1] +
                             "Failed nodes:\n" + body.groups[1].blocks[0] +
                             body.groups[1].blocks[1] + body.groups[1].blocks[2] +
                             "Over the lag threshold:\n" + body.groups[2].blocks[0] + body.closing);
  // A group without blocks writes nothing, not even its heading.
  GroupedNotification sparse = body;
  // The group itself stays in the list with its heading, unlike in mass_failure, which leaves out
  // empty groups, so here it is text() that must skip it.
  sparse.groups[1].blocks.clear();
  EXPECT_EQ(sparse.text().find("Failed nodes:"), std::string::npos);
}

// Reads the parts back in order: each begins with the heading of the group it
// continues, repeats no block and ends with the closing text; together they
// hold every block once, in order. Returns the number of parts.
std::size_t check_parts(const std::vector<std::string>& contents, const GroupedNotification& body,
                        const std::function<std::string(const std::string&)>& conv) {
  // All blocks as pairs of group and block index, in the order of the body. One position in this
  // list, next, runs through all the parts, so a block that is lost, repeated or moved stops the
  // reading at that point.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (std::size_t g = 0; g < body.groups.size(); ++g)
    for (std::size_t b = 0; b < body.groups[g].blocks.size(); ++b) order.emplace_back(g, b);
  std::size_t next = 0;
  // Removes the piece from the front if it is there and leaves the text untouched otherwise, which
  // lets the loop below find the end of a part by trying.
  const auto take = [](std::string& rest, const std::string& piece) {
    if (rest.compare(0, piece.size(), piece) != 0) return false;
    rest.erase(0, piece.size());
    return true;
  };
  for (const std::string& content : contents) {
    std::string rest = content;
    // A value that is no group's index, so the first block of each part asks for its heading
    // again, even if the part before ended within the same group.
    std::size_t group = body.groups.size();
    const std::size_t first = next;
    while (next < order.size()) {
      const auto [g, b] = order[next];
      if (g != group) {
        // When a part ends with its group, the closing text stands where the next heading would.
        // The failed match ends this part and leaves next in place for the following one.
        if (!take(rest, conv(body.groups[g].heading))) break;
        group = g;
      }
      // The same for a part that ends within a group. Since next moves on only after a match, the
      // next part has to begin with this very block.
      if (!take(rest, conv(body.groups[g].blocks[b]))) break;
      ++next;
    }
    EXPECT_GT(next, first) << "a part without a node block";
    // Whatever could not be read as a heading or a block is left over here. It must be the closing
    // text and nothing else, so a foreign or repeated block shows up at this line.
    EXPECT_EQ(rest, conv(body.closing)) << "a part must end with the closing text alone";
  }
  EXPECT_EQ(next, order.size()) << "blocks lost";
  return contents.size();
}

TEST_F(NotificationTest, BodyTooLargeForOneCommandLineGoesOutInParts) {
  struct Case {
    const char* name;
    const char* service;
    GroupedNotification body;
    // A lower bound only; the exact number follows from the encoded size. The upper bound is
    // worked out from the bytes at the end of each round.
    std::size_t at_least_parts;
  };
  // Does to the expected texts what the exchange form does to a plain body: every line feed, one
  // byte, becomes the four bytes of <br>. A split measured before this change would give parts
  // that are too long.
  const auto to_br = [](const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '\n' ? std::string("<br>") : std::string(1, c);
    return out;
  };
  const std::vector<Case> cases = {
      {"1000 failed nodes", "smtp", mass_failure(0, 1000, 0), 2},
      {"three groups, split inside the second", "smtp", mass_failure(300, 1200, 400), 3},
      {"exchange: the <br> of its body counts", "exchange", mass_failure(100, 1000, 100), 2},
  };
  for (const auto& c : cases) {
    // commands() and the read counts below are per case, so the log of the case before has to go.
    fakes.log.clear();
    fakes.tunable.settings[consts::CONFIGPROPS_KEY_SERVICE] = c.service;
    const bool exchange = std::string(c.service) == "exchange";
    // Too large for one command line: the reason the split exists.
    ASSERT_GT(base64_encode(c.body.text()).size(), kMaxPayloadArgument) << c.name;

    module.notify_node_failure("Alert", c.body);

    const std::size_t n = commands();
    ASSERT_GE(n, c.at_least_parts) << c.name;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < n; ++i) {
      // The limit applies to the encoded argument as it stands on the command line, with JSON
      // escapes and Base64 included. The 1 added is for the null byte that ends an argument.
      EXPECT_LE(argv(i).back().size() + 1, kMaxPayloadArgument) << c.name << " part " << i + 1;
      EXPECT_EQ(argv(i),
                expected_argv("/opt/orvix-integrations/", "nginx", c.service, argv(i).back()));
      const Document params = Document::parse(decoded_request(i)).at("params");
      // Parts are numbered from 1, so with three of them the first is "Alert (part 1 of 3)". The
      // total must be known before the first part is sent, so the splitting is done before the
      // sending.
      EXPECT_EQ(params.at("subject"),
                "Alert (part " + std::to_string(i + 1) + " of " + std::to_string(n) + ")")
          << c.name;
      contents.push_back(params.at(exchange ? "body" : "content").get<std::string>());
    }
    // The headings, blocks and closing text are converted piece by piece before they are compared,
    // as the contents of an exchange request are already in their <br> form.
    check_parts(
        contents, c.body,
        exchange ? std::function<std::string(const std::string&)>(to_br)
                 : [](const std::string& t) { return t; });
    // Parts are filled: one more part than the bytes need at most.
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += argv(i).back().size();
    // Keeps the split from being wasteful. If the payloads add up to 2.5 times the limit, the
    // division gives 2 and at most 4 parts are allowed; one part per group or per few nodes would
    // go well past that.
    EXPECT_LE(n, total / kMaxPayloadArgument + 2) << c.name;
    // The settings and the runtime are read once for all the parts.
    EXPECT_EQ(fakes.log.count("tunable.get_ha_settings"), 1u) << c.name;
    // One reading for all parts also means that they share the same recipients, connector and
    // folder, whatever changes while they are being sent.
    EXPECT_EQ(fakes.log.count("config.get"), 1u) << c.name;
  }
  EXPECT_TRUE(fakes.log_entries().empty());
}

TEST_F(NotificationTest, PartsOfAFailingCommandAreEachTriedAndLogged) {
  // The first part fails and the second succeeds, so the test sees both what a failure leaves
  // behind and that the sending goes on after it.
  fakes.common_utils.results = {{1, "", "connector down"}, {0, "", ""}};
  module.notify_node_failure("Alert", mass_failure(0, 1000, 0));
  EXPECT_GE(commands(), 2u) << "a failed part does not stop the next";
  // One entry, for the one part that failed: the failure is neither repeated for the later parts
  // nor summed up at the end.
  ASSERT_EQ(fakes.log_entries().size(), 1u);
  EXPECT_EQ(fakes.log_entries()[0].text, "Failed to send email with error : connector down");
}

}  // namespace
}  // namespace utilities::ha::health
