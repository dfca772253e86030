/*
 * Defines the settings subcommands and carries them out on the platform's settings store. The four
 * subcommands fill one shared options object; the callback of the one given adds its action and
 * picks read-only or read-write access, and the runner then switches on that action. Values go to
 * standard output, while notes about settings that are not set go to standard error, so a script
 * can read the output as it is.
 */
#include "tools/ha-health/settings_command.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "utilities/ha/tunable/settings_schema.h"

namespace tools::ha_health {

namespace {

namespace tunable = utilities::ha::tunable;

std::string cell(const Document& value) { return utilities::ha::dumps(value); }

// The full view as an aligned table: one line per setting, and below a
// setting whose stored value does not fit, what is wrong with it.
void print_settings_table(const Document& view) {
  const std::vector<std::string> headers = {"KEY", "VALUE", "DEFAULT", "UNIT", "SET"};
  std::vector<std::vector<std::string>> rows;
  for (const Document& row : view) {
    // A key can be stored without being known here. Such a row has its stored value, "-" for the
    // default and "yes (not known here)"; a known key that is not set has "-" for the value, its
    // default and "no".
    const bool set = row.at("set").get<bool>();
    rows.push_back({row.at("key").get<std::string>(), set ? cell(row.at("value")) : "-",
                    row.at("known").get<bool>() ? cell(row.at("default")) : "-",
                    row.at("unit").get<std::string>(),
                    set ? (row.at("known").get<bool>() ? "yes" : "yes (not known here)") : "no"});
  }
  // Each column is as wide as its longest cell, header included. The loop indexes every row by
  // header position, so a column added to the headers needs a cell in each row too.
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    widths[i] = headers[i].size();
    for (const auto& row : rows) widths[i] = std::max(widths[i], row[i].size());
  }
  const auto print_line = [&widths](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // Pads to the column width plus a gap of two: a 3-character cell in a 10-wide column gets 9
      // spaces. The subtraction cannot wrap below zero because the width is the maximum over these
      // same cells. The last cell is not padded, so lines have no trailing blanks.
      if (i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    std::cout << line << '\n';
  };
  print_line(headers);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    print_line(rows[i]);
    // Rows were built one per view entry and in the same order, so index i names the same setting
    // in both.
    if (const Document& problem = view[i].at("problem"); problem.is_string()) {
      std::cout << "  ! " << problem.get<std::string>() << '\n';
    }
  }
}

}  // namespace

void setup_settings_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<SettingsOptions>();
  CLI::App* settings = app.add_subcommand("settings", "Read and change the HA settings");
  // Exactly one subcommand must be given, which is what lets all four share one options object
  // without overwriting each other's key.
  settings->require_subcommand(1);

  CLI::App* list = settings->add_subcommand(
      "list",
      "Print the settings: on a terminal a table of every known key with its value and "
      "default, otherwise the JSON map of the stored values");
  list->add_flag("--json", options->json,
                 "The full view as JSON: every known key with its value, default, unit, "
                 "meaning and whether it is set");
  CLI::App* get = settings->add_subcommand(
      "get",
      "Print one setting's value as JSON; a known setting that is not set prints its default");
  get->add_option("KEY", options->key, "Setting name")->required();
  CLI::App* set = settings->add_subcommand(
      "set",
      "Store a setting: VALUE as JSON when it parses as JSON (5, true, [\"a\"]), else as text; "
      "a value that does not fit the setting is refused");
  set->add_option("KEY", options->key, "Setting name")->required();
  set->add_option("VALUE", options->value, "Value")->required();
  set->add_flag("--force", options->force,
                "Store a key that this program does not know (a setting of another component)");
  CLI::App* unset =
      settings->add_subcommand("unset", "Remove a stored setting: its default applies again");
  unset->add_option("KEY", options->key, "Setting name")->required();

  const std::pair<CLI::App*, SettingsAction> actions[] = {{list, SettingsAction::list},
                                                          {get, SettingsAction::get},
                                                          {set, SettingsAction::set},
                                                          {unset, SettingsAction::unset}};
  for (const auto& [sub, action] : actions) {
    // The init-capture copies the action into the callback, which outlives both the loop and the
    // array.
    sub->callback([&context, options, action = action] {
      options->action = action;
      // Listing and getting ask for read-only access, so they never open the store for writing; an
      // action added later gets read-write unless it is named here.
      const bool reads_only = action == SettingsAction::list || action == SettingsAction::get;
      context.choose(
          [options](Platform& platform) { return run_settings_command(platform, *options); },
          reads_only ? utilities::ha::store::Access::read_only
                     : utilities::ha::store::Access::read_write);
    });
  }
}

int run_settings_command(Platform& platform, const SettingsOptions& options) {
  auto& store = platform.tunable();
  switch (options.action) {
    case SettingsAction::list:
      // Scripts read the stored map; a person at a terminal gets the table.
      if (options.json) {
        print_document(tunable::settings_view(store.list()));
      } else if (::isatty(STDOUT_FILENO) == 1) {
        print_settings_table(tunable::settings_view(store.list()));
      } else {
        print_document(store.list());
      }
      break;
    case SettingsAction::get: {
      // Stays empty when the store reports the key as missing; other errors pass through to the
      // caller.
      std::optional<Document> stored;
      try {
        stored = store.get(options.key);
      } catch (const utilities::ha::KeyError&) {
      }
      if (stored) {
        print_document(*stored);
        break;
      }
      // Not stored: what the readers use, or the key is not one.
      const tunable::SettingSpec* spec = tunable::find_setting(options.key);
      // A key neither stored nor in the schema is a usage error, whereas one that is stored but
      // unknown was already printed above.
      if (spec == nullptr) throw UsageError(tunable::unknown_setting_text(options.key));
      print_document(spec->default_value);
      // Flushed so that the value comes before the note when both streams go to the same terminal.
      std::cout.flush();
      std::cerr << "ha-health: setting '" << options.key << "' is not set; this is its default\n";
      break;
    }
    case SettingsAction::set:
      try {
        // The store does the checking and throws for a value it refuses; that becomes a usage
        // error with the same text.
        store.set(options.key, options.value, options.force);
      } catch (const tunable::InvalidSetting& error) {
        throw UsageError(error.what());
      }
      break;
    case SettingsAction::unset:
      // Removing a setting that was not stored gets a note but still exits with success, so the
      // command can be repeated.
      if (!store.unset(options.key)) {
        std::cerr << "ha-health: setting '" << options.key << "' was not set\n";
      }
      break;
  }
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
