#include "tools/ha-health/config_command.h"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "qvlog/qvlog.h"
#include "tools/ha-health/serve_command.h"
#include "utilities/config/config_schema.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/es/es.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/ha/stat_utils/certificate.h"
#include "utilities/ha/stat_utils/services.h"
#include "utilities/ha/store/backends.h"
#include "utilities/ha/tunable/settings_schema.h"

namespace tools::ha_health {

namespace {

namespace consts = utilities::ha::consts;
using utilities::config::NodeConfig;

// A number of seconds as the configuration writes it: whole when it is.
Document seconds_value(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return duration.count() / 1000;
  return static_cast<double>(duration.count()) / 1000.0;
}

// What each reader of the configuration takes for a key that the file does
// not set, by section: the readers' own values (their constants, or the
// values they resolve), so that what is shown is what they use. A key that
// has no value without the file (a host, a file name) is not here.
Document reader_defaults(const NodeConfig& config, const http::HttpSettings& http_settings) {
  const auto pg = utilities::ha::store::postgres_target(
      utilities::ha::get_lenient(config.sections(), consts::POSTGRES_SECTION));
  Document postgres = {{"port", pg.port},
                       {"dbname", pg.dbname},
                       {"user", pg.user},
                       {"local_port", pg.local_port == 0 ? pg.port : pg.local_port},
                       {consts::PG_EXTERNAL, false},
                       {"connect_timeout", pg.connect_timeout},
                       {"statement_timeout", pg.statement_timeout},
                       {"lock_timeout", pg.lock_timeout}};
  // The node's own database is the configured one unless it is named.
  if (!pg.host.empty()) postgres["local_host"] = pg.local_host.empty() ? pg.host : pg.local_host;
  return {
      {"node",
       {{"id", config.node_id()}, {"name", config.node_name()}, {"state_dir", config.state_dir()}}},
      {consts::POSTGRES_SECTION, postgres},
      {consts::ELASTICSEARCH_SECTION, {{"timeout", utilities::ha::es::DEFAULT_TIMEOUT}}},
      {consts::MQ_SECTION,
       {{"host", utilities::ha::mq::DEFAULT_HOST},
        {"port", utilities::ha::mq::DEFAULT_PORT},
        {"vhost", utilities::ha::mq::DEFAULT_VHOST},
        {"user", utilities::ha::mq::DEFAULT_USER},
        {"timeout", utilities::ha::mq::DEFAULT_TIMEOUT},
        {"queues", Document::array()}}},
      {"certificate",
       {{"expiring_soon_days", utilities::ha::stat_utils::DEFAULT_EXPIRING_SOON_DAYS}}},
      {consts::INTEGRATIONS_SECTION,
       {{consts::INTEGRATIONS_RUNTIME_DIR, consts::DEFAULT_INTEGRATIONS_RUNTIME_DIR},
        {consts::INTEGRATIONS_RUN_AS_USER, consts::DEFAULT_INTEGRATIONS_RUN_AS_USER},
        {utilities::config::MAIL_TIMEOUT, config.mail_timeout().count()}}},
      // cycle_timeout: a single run's; the periodic job's is its interval,
      // at least as long.
      {utilities::config::MONITOR_SECTION,
       {{utilities::config::FAILURE_ALERT_CYCLES, config.failure_alert_cycles()},
        {utilities::config::CLUSTER_NAME, config.cluster_name()},
        {utilities::config::CYCLE_TIMEOUT, config.cycle_timeout(std::chrono::seconds(0)).count()}}},
      {"logging", {{"level", qvlog::DEFAULT_LEVEL}, {"stderr", qvlog::DEFAULT_STDERR}}},
      {http::HTTP_SECTION,
       {{"listen", http_settings.listen.text()},
        {"snapshot_interval", http_settings.snapshot_interval.count()},
        {"max_staleness", seconds_value(http_settings.max_staleness)}}},
  };
}

// One table of the file (masked) with the readers' defaults for the keys it
// does not set, in the schema's order; `where` names the table in
// `defaulted`, which gets one "section.key" per default taken.
Document effective_table(const utilities::config::SectionRule& rule, const Document& in_file,
                         const Document& defaults, const std::string& where, Document& defaulted) {
  Document table = Document::object();
  for (const utilities::config::KeyRule& key : rule.keys) {
    if (utilities::ha::has_key(in_file, key.key)) {
      table[key.key] = in_file.at(key.key);
    } else if (utilities::ha::has_key(defaults, key.key)) {
      table[key.key] = defaults.at(key.key);
      defaulted.push_back(where + "." + key.key);
    }
  }
  return table;
}

// Every section of the schema as the program uses it: what the file sets
// (secrets masked) and, for the rest, what the readers take.
Document effective_configuration(const NodeConfig& config, const http::HttpSettings& http_settings,
                                 Document& defaulted) {
  const Document shown = config.masked_sections();
  const Document defaults = reader_defaults(config, http_settings);
  Document effective = Document::object();
  for (const utilities::config::SectionRule& rule : utilities::config::config_schema()) {
    const Document in_file = utilities::ha::get_lenient(shown, rule.section);
    if (!rule.repeated) {
      effective[rule.section] =
          effective_table(rule, in_file, utilities::ha::get_lenient(defaults, rule.section),
                          rule.section, defaulted);
      continue;
    }
    // [[services]]: each entry as given; a tcp check waits its default.
    Document entries = Document::array();
    for (std::size_t i = 0; in_file.is_array() && i < in_file.size(); ++i) {
      const Document& entry = in_file.at(i);
      const Document entry_defaults =
          utilities::ha::has_key(entry, "tcp")
              ? Document{{"timeout", utilities::ha::stat_utils::DEFAULT_TCP_TIMEOUT}}
              : Document::object();
      entries.push_back(effective_table(rule, entry, entry_defaults,
                                        rule.section + "[" + std::to_string(i) + "]", defaulted));
    }
    effective[rule.section] = entries;
  }
  // $HA_HEALTH_STATE_DIR comes before the file.
  effective["node"]["state_dir"] = config.state_dir();
  return effective;
}

}  // namespace

void setup_config_command(CLI::App& app, CommandContext& context) {
  CLI::App* config = app.add_subcommand("config", "Check the node configuration");
  config->require_subcommand(1);
  CLI::App* check = config->add_subcommand(
      "check",
      "Check the configuration file and the stored settings, and print the configuration in "
      "effect, defaults included, with every secret masked (exits 2 when the configuration is "
      "refused, 1 when a stored setting does not fit)");
  check->callback(
      [&context] { context.choose(run_config_check, utilities::ha::store::Access::read_only); });
}

int run_config_check(Platform& platform) {
  const auto& config = platform.node_config();
  // What `serve` and `monitor --listen` would refuse is refused here too.
  const http::HttpSettings http_settings = http_settings_in_effect(config, "");
  Document effective = Document::object();
  effective["file"] = config.path();
  effective["node"] = {
      {"id", config.node_id()}, {"name", config.node_name()}, {"state_dir", config.state_dir()}};
  effective["store"] = store_in_use(config);
  effective["sections"] = config.masked_sections();
  Document defaulted = Document::array();
  effective["effective"] = effective_configuration(config, http_settings, defaulted);
  effective["defaults"] = defaulted;
  effective["warnings"] = Document::array();
  for (const std::string& warning : config.warnings()) effective["warnings"].push_back(warning);
  if (const std::string& unopened = platform.logging().unopened_file(); !unopened.empty())
    effective["warnings"].push_back(unopened);

  Document not_fitting = Document::array();
  bool checked = true;
  try {
    for (const Document& row : utilities::ha::tunable::settings_view(platform.tunable().list())) {
      if (row.at("problem").is_null()) continue;
      not_fitting.push_back(
          {{"key", row.at("key")}, {"value", row.at("value")}, {"problem", row.at("problem")}});
    }
  } catch (const utilities::ha::DBAPIError& error) {
    checked = false;
    effective["warnings"].push_back(std::string("the stored settings were not checked: ") +
                                    error.what());
  }
  effective["settings"] = {{"checked", checked}, {"not_fitting", not_fitting}};
  print_document(effective);
  std::cout.flush();
  for (const Document& row : not_fitting) {
    std::cerr << "ha-health: the stored setting '" << row.at("key").get<std::string>()
              << "' does not fit: " << row.at("problem").get<std::string>() << '\n';
  }
  return not_fitting.empty() ? EXIT_STATUS_SUCCESS : EXIT_STATUS_FAILURE;
}

}  // namespace tools::ha_health
