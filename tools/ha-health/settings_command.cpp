#include "tools/ha-health/settings_command.h"

#include <memory>

namespace tools::ha_health {

void setup_settings_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<SettingsOptions>();
  CLI::App* settings = app.add_subcommand("settings", "Read and change the HA settings");
  settings->require_subcommand(1);

  CLI::App* list = settings->add_subcommand("list", "Print every setting as JSON");
  CLI::App* get = settings->add_subcommand("get", "Print one setting's value as JSON");
  get->add_option("KEY", options->key, "Setting name")->required();
  CLI::App* set = settings->add_subcommand(
      "set",
      "Store a setting: VALUE as JSON when it parses as JSON (5, true, [\"a\"]), else as text");
  set->add_option("KEY", options->key, "Setting name")->required();
  set->add_option("VALUE", options->value, "Value")->required();

  const std::pair<CLI::App*, SettingsAction> actions[] = {
      {list, SettingsAction::list}, {get, SettingsAction::get}, {set, SettingsAction::set}};
  for (const auto& [sub, action] : actions) {
    sub->callback([&context, options, action = action] {
      options->action = action;
      context.choose(
          [options](Platform& platform) { return run_settings_command(platform, *options); });
    });
  }
}

int run_settings_command(Platform& platform, const SettingsOptions& options) {
  auto& tunable = platform.tunable();
  switch (options.action) {
    case SettingsAction::list:
      print_document(tunable.list());
      break;
    case SettingsAction::get:
      print_document(tunable.get(options.key));
      break;
    case SettingsAction::set:
      tunable.set(options.key, options.value);
      break;
  }
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
