// ha-health settings: the HA settings store.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

enum class SettingsAction { list, get, set };

struct SettingsOptions {
  SettingsAction action = SettingsAction::list;
  std::string key;
  // set: stored as JSON when it parses as JSON, else as the text.
  std::string value;
};

void setup_settings_command(CLI::App& app, CommandContext& context);
int run_settings_command(Platform& platform, const SettingsOptions& options);

}  // namespace tools::ha_health
