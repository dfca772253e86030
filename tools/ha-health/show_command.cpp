#include "tools/ha-health/show_command.h"

#include <memory>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/ha_logger.h"
#include "utilities/ha/health/reporting.h"

namespace tools::ha_health {

void setup_show_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<ShowOptions>();
  CLI::App* show =
      app.add_subcommand("show", "Print the stored health of this node or of every node");
  show->add_flag("--all-nodes", options->all_nodes, "Every node of the cluster, not only this one");
  show->add_flag("--json", options->json, "One JSON document instead of the text report");
  show->callback([&context, options] {
    context.choose([options](Platform& platform) { return run_show_command(platform, *options); });
  });
}

int run_show_command(Platform&, const ShowOptions& options) {
  try {
    // A database error of the query itself is handled by the report, which
    // ends the process with its own exit status.
    utilities::ha::health::print_cluster_health(nullptr, options.all_nodes, options.json, true);
  } catch (const utilities::ha::DBAPIError&) {
    // The report asks the node state whether this node is the primary before
    // it reads anything; when that already finds the database unreachable the
    // operator gets the same message and exit status as from the query, and
    // nothing on standard output.
    utilities::ha::health::logger().info(
        utilities::ha::message_constants::MSG_UNABLE_TO_CONNECT_DB);
    return EXIT_STATUS_DATABASE_UNREACHABLE;
  }
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
