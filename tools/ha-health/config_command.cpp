#include "tools/ha-health/config_command.h"

#include <iostream>

#include "utilities/ha/tunable/settings_schema.h"

namespace tools::ha_health {

void setup_config_command(CLI::App& app, CommandContext& context) {
  CLI::App* config = app.add_subcommand("config", "Check the node configuration");
  config->require_subcommand(1);
  CLI::App* check = config->add_subcommand(
      "check",
      "Check the configuration file and the stored settings, and print the configuration in "
      "effect with every secret masked (exits 1 when a stored setting does not fit)");
  check->callback(
      [&context] { context.choose(run_config_check, utilities::ha::store::Access::read_only); });
}

int run_config_check(Platform& platform) {
  const auto& config = platform.node_config();
  Document effective = Document::object();
  effective["file"] = config.path();
  effective["node"] = {
      {"id", config.node_id()}, {"name", config.node_name()}, {"state_dir", config.state_dir()}};
  effective["store"] = store_in_use(config);
  effective["sections"] = config.masked_sections();
  effective["warnings"] = Document::array();
  for (const std::string& warning : config.warnings()) effective["warnings"].push_back(warning);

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
