// ha-health settings: the HA settings store, checked against the settings
// schema (utilities/ha/tunable/settings_schema.h) where a value is written.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

enum class SettingsAction { list, get, set, unset };

struct SettingsOptions {
  SettingsAction action = SettingsAction::list;
  std::string key;
  // set: stored as JSON when it parses as JSON, else as the text.
  std::string value;
  // set: store a key that the schema does not know.
  bool force = false;
  // list: the full view (every known key, its default, whether it is set).
  bool json = false;
};

void setup_settings_command(CLI::App& app, CommandContext& context);
int run_settings_command(Platform& platform, const SettingsOptions& options);

}  // namespace tools::ha_health
