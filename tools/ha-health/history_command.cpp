/*
 * Registers the history subcommand and runs it. Parsing fills a shared options struct, and the
 * subcommand's callback hands the context a function that runs later with the platform, asking for
 * read-only store access. That run resolves the node argument, reads the samples from the chosen
 * time on and prints them as JSON or text.
 */
#include "tools/ha-health/history_command.h"

#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "tools/ha-health/node_argument.h"
#include "utilities/ha/health/history.h"
#include "utilities/ha/health/module.h"
#include "utilities/ha/store/database.h"

namespace tools::ha_health {

namespace health = utilities::ha::health;

void setup_history_command(CLI::App& app, CommandContext& context) {
  // Shared, because the option bindings and the callback use the struct after this function has
  // returned.
  auto options = std::make_shared<HistoryOptions>();
  CLI::App* history = app.add_subcommand(
      "history",
      "Print the health history that the primary's monitor cycles keep of every node (full "
      "resolution for a day, then one sample per quarter hour)");
  history->add_option("node", options->node, "Only this node (its id or name)")->type_name("NODE");
  history
      ->add_option("--since", options->since,
                   "How far back: a whole number and s, min, h or d (default 24h)")
      ->type_name("TIME")
      ->check(CLI::Validator(
          [](std::string& text) {
            // CLI11 takes an empty string as valid and any other as the error to show, so a bad
            // time is refused during parsing. The text itself is kept and parsed again when the
            // command runs.
            try {
              health::parse_history_since(text);
              return std::string();
            } catch (const std::exception& error) {
              return std::string(error.what());
            }
          },
          ""));
  history->add_flag("--json", options->json, "One JSON document");
  history->callback([&context, options] {
    context.choose(
        [options](Platform& platform) { return run_history_command(platform, *options); },
        utilities::ha::store::Access::read_only);
  });
}

int run_history_command(Platform& platform, const HistoryOptions& options) {
  bootstrap_embedded_cluster(platform);
  const utilities::ha::store::StateScope scope(platform.database());
  // Stays unset when no node was named, which asks for every node.
  std::optional<std::string> node_id;
  if (!options.node.empty()) {
    try {
      node_id = resolve_node_argument(platform.cluster().get_cluster_nodes(), options.node);
    } catch (const NodeArgumentError& error) {
      // A node that cannot be resolved is reported as a mistake in the command line, not as a
      // failure of the command.
      throw UsageError(error.what());
    }
  }
  // Whole seconds since the epoch: with the default 24h, the read starts at now minus 86400.
  const auto now = static_cast<std::int64_t>(platform.siblings().clock->time());
  const health::HistoryRead read =
      platform.module().read_history(node_id, now - health::parse_history_since(options.since),
                                     std::numeric_limits<std::size_t>::max() / 2);
  if (options.json) {
    print_document(health::history_document(read));
  } else {
    std::cout << health::render_history_text(read);
  }
  note_standby_copy(platform);
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
