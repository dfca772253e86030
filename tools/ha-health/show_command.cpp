#include "tools/ha-health/show_command.h"

#include <iostream>
#include <memory>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/health/reporting.h"
#include "utilities/ha/store/database.h"

namespace tools::ha_health {

void setup_show_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<ShowOptions>();
  CLI::App* show =
      app.add_subcommand("show", "Print the stored health of this node or of every node");
  show->add_flag("--all-nodes", options->all_nodes, "Every node of the cluster, not only this one");
  show->add_flag("--json", options->json, "One JSON document instead of the text report");
  show->callback([&context, options] {
    context.choose([options](Platform& platform) { return run_show_command(platform, *options); },
                   utilities::ha::store::Access::read_only);
  });
}

namespace {

// Whether the report had nothing to show: no stored record of this node, or
// of any registered node. Standard output stays the report's; the operator
// hears why it is empty on standard error. A report of every node that
// succeeds has shown a stored record of each registered node, so it had
// nothing to show exactly when it showed no record.
void say_when_nothing_is_stored(Platform& platform, const ShowOptions& options,
                                std::size_t records_shown) {
  if (options.all_nodes) {
    if (records_shown > 0) return;
    std::cerr << "ha-health: no health record of any node is stored yet; 'ha-health monitor' "
                 "stores one\n";
    return;
  }
  auto& table = *platform.siblings().clusterhealth;
  const std::string self = platform.node_config().node_id();
  if (!table.get_node_health(self).is_null()) return;
  std::cerr << "ha-health: no health record of this node (" << self
            << ") is stored yet; 'ha-health monitor' stores one\n";
}

// What to look at when the store cannot be read, in the terms of the store
// in use. The error of the embedded store names only its file; a server's
// error is not shown (it may carry connection details), only where it is.
std::string store_hint(Platform& platform, const utilities::ha::DBAPIError& error) {
  if (!platform.node_config().uses_postgres())
    return std::string("the embedded store: ") + error.what();
  return store_in_use(platform.node_config()) +
         ": check that the server runs and that this node reaches it";
}

}  // namespace

int run_show_command(Platform& platform, const ShowOptions& options) {
  // The report, and the look for a stored record after it, ask the components
  // about every node: one read of the cluster state answers.
  const utilities::ha::store::StateScope scope(platform.database());
  std::size_t records_shown = 0;
  try {
    records_shown =
        platform.module().write_cluster_health(std::cout, nullptr, options.all_nodes, options.json);
  } catch (const utilities::ha::health::ClusterHealthUnreadable&) {
    // The query failed: one line in the log and a failing exit status; the
    // error itself may name connection details and is not shown.
    platform.module().logger().info(utilities::ha::message_constants::MSG_UNABLE_TO_CONNECT_DB);
    return EXIT_STATUS_DATABASE_UNREACHABLE;
  } catch (const utilities::ha::DBAPIError& error) {
    // The report asks the node state whether this node is the primary before
    // it reads anything; when that already finds the database unreachable the
    // operator gets the same message and exit status as from the query, and
    // nothing on standard output.
    platform.module().logger().info(utilities::ha::message_constants::MSG_UNABLE_TO_CONNECT_DB);
    std::cerr << "ha-health: " << store_hint(platform, error) << '\n';
    return EXIT_STATUS_DATABASE_UNREACHABLE;
  }
  std::cout.flush();
  try {
    say_when_nothing_is_stored(platform, options, records_shown);
  } catch (const utilities::ha::DBAPIError&) {
    // The report is out; the store went away just after it.
  }
  note_standby_copy(platform);
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
