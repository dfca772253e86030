// ha-health config check: the node configuration as this program reads it,
// checked against the configuration schema, with the stored HA settings
// checked against the settings schema.
#pragma once

#include <CLI/CLI.hpp>

#include "tools/ha-health/command_context.h"

namespace tools::ha_health {

void setup_config_command(CLI::App& app, CommandContext& context);

// Prints the effective configuration as indented JSON, every secret masked:
// {"file", "node": {"id", "name", "state_dir"}, "store", "sections" (the
// file as written), "effective" (every section of the schema with what the
// file sets and, for the rest, what the readers take: the timeouts, the
// monitor's and [http]'s values, ...), "defaults" (the "section.key" of each
// value in "effective" that the file does not set), "warnings", "settings":
// {"checked", "not_fitting": [{"key", "value", "problem"}]}}. A
// configuration that does not load never gets here (the platform refuses it,
// naming the file, line and key); what the HTTP side refuses ([http]: a
// certificate without its key, an address that does not parse) is refused
// here too (config::InvalidConfiguration). Exits 1 when a stored setting does
// not fit its key (each named on standard error), else 0; a store that
// cannot be read leaves the settings unchecked, with a warning.
int run_config_check(Platform& platform);

}  // namespace tools::ha_health
