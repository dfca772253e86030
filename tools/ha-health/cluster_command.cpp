/*
 * Defines the cluster subcommand from a table of actions and carries out the chosen one. Parsing
 * fills one shared ClusterOptions and leaves a closure with the command context;
 * run_cluster_command runs later, once the platform is built. It registers a fresh embedded host
 * where the action allows it, resolves the node argument, performs the action and reports it on
 * standard output.
 */
#include "tools/ha-health/cluster_command.h"

#include <iostream>
#include <memory>

#include "tools/ha-health/node_argument.h"

namespace tools::ha_health {

namespace {

struct ActionSpec {
  const char* name;
  ClusterAction action;
  const char* description;
};

// One row per subcommand. A new action needs a row here and a case in run_cluster_command, and one
// in the setup switch if it takes arguments.
constexpr ActionSpec ACTIONS[] = {
    {"init", ClusterAction::init,
     "Make this node the primary of a new cluster (the registry then lists only this node; "
     "refused while it lists other nodes, unless --force)"},
    {"join", ClusterAction::join, "Register this node as a secondary of the cluster"},
    {"leave", ClusterAction::leave, "Remove this node (and its stored health) from the registry"},
    {"set-primary", ClusterAction::set_primary,
     "Make NODE the primary; the previous primary becomes a secondary"},
    {"set-passive", ClusterAction::set_passive, "Mark NODE passive (on) or active (off)"},
    {"firedrill", ClusterAction::firedrill, "Start or stop a fire drill on NODE"},
    {"list", ClusterAction::list, "Print the registry's node list as JSON"},
};

}  // namespace

void setup_cluster_command(CLI::App& app, CommandContext& context) {
  // Shared ownership keeps the options alive after this function returns: CLI11 writes into them
  // during parsing, and the callbacks hold copies of the pointer. One object serves all the
  // actions because exactly one subcommand is accepted per run.
  auto options = std::make_shared<ClusterOptions>();
  CLI::App* cluster =
      app.add_subcommand("cluster", "Administer the cluster registry and node state");
  cluster->require_subcommand(1);

  for (const ActionSpec& spec : ACTIONS) {
    CLI::App* sub = cluster->add_subcommand(spec.name, spec.description);
    switch (spec.action) {
      case ClusterAction::init:
        sub->add_flag("--force", options->force,
                      "Replace a registry that lists other nodes (they and their stored health "
                      "are removed)");
        break;
      case ClusterAction::set_primary:
        sub->add_option("NODE", options->node_id, "Node id or name")->required();
        break;
      case ClusterAction::set_passive:
        sub->add_option("NODE", options->node_id, "Node id or name")->required();
        sub->add_option("STATE", options->state, "on or off")
            ->required()
            ->check(one_of({"on", "off"}));
        break;
      case ClusterAction::firedrill:
        sub->add_option("NODE", options->node_id, "Node id or name")->required();
        sub->add_option("STATE", options->state, "start or stop")
            ->required()
            ->check(one_of({"start", "stop"}));
        break;
      // The remaining actions, join, leave and list, take no arguments.
      default:
        break;
    }
    const ClusterAction action = spec.action;
    // The context is captured by reference, so it must outlive the parsing of the app.
    sub->callback([&context, options, action] {
      options->action = action;
      context.choose(
          [options](Platform& platform) { return run_cluster_command(platform, *options); },
          action == ClusterAction::list ? utilities::ha::store::Access::read_only
                                        : utilities::ha::store::Access::read_write);
    });
  }
}

// The order of the first steps matters: on a fresh embedded host the registry is empty until the
// bootstrap, so a NODE resolved earlier could not be found there. Actions without a NODE skip the
// lookup and keep an empty id.
int run_cluster_command(Platform& platform, const ClusterOptions& options) {
  auto& cluster = platform.cluster();
  auto& node = platform.node();
  const std::string self = platform.node_config().node_id();
  // The commands that read the registry find a fresh embedded host as its
  // one-node cluster; init and join register this node themselves.
  if (options.action != ClusterAction::init && options.action != ClusterAction::join)
    bootstrap_embedded_cluster(platform);
  // A node is named by its id or by its name.
  const std::string node_id =
      options.node_id.empty() ? std::string()
                              : resolve_node_argument(cluster.get_cluster_nodes(), options.node_id);
  switch (options.action) {
    case ClusterAction::init: {
      // The result lists the nodes that were dropped from the registry; with none, the loop below
      // prints nothing.
      const Document removed = cluster.init(options.force);
      std::cout << "node " << self << " is the primary of a new cluster\n";
      for (const Document& other : removed) {
        std::cout << "removed node " << other["nodeId"].get<std::string>() << " ("
                  << other["nodeName"].get<std::string>() << ") and its stored health\n";
      }
      break;
    }
    case ClusterAction::join:
      cluster.join();
      std::cout << "node " << self << " joined the cluster as a secondary\n";
      break;
    case ClusterAction::leave:
      cluster.leave();
      std::cout << "node " << self << " left the cluster\n";
      break;
    case ClusterAction::set_primary: {
      // Read before the change, since afterwards the registry would name the new primary and the
      // previous one could not be reported.
      const Document primaries =
          cluster.get_cluster_nodes(nullptr, Document::array({"primary"}), false);
      // Stays empty when the registry has no primary; the second half of the message is then left
      // out, as it is when NODE already was the primary.
      const std::string previous =
          primaries.empty() ? std::string() : primaries[0]["nodeId"].get<std::string>();
      node.set_primary(node_id);
      std::cout << "node " << node_id << " is the primary";
      if (!previous.empty() && previous != node_id)
        std::cout << "; node " << previous << " is a secondary";
      std::cout << '\n';
      break;
    }
    case ClusterAction::set_passive: {
      // The parser admits just "on" and "off", so anything else counts as "off" here. Code that
      // calls this function directly gets no such check.
      const bool passive = options.state == "on";
      node.set_passive(node_id, passive);
      std::cout << "node " << node_id << " is " << (passive ? "passive" : "active") << '\n';
      break;
    }
    case ClusterAction::firedrill: {
      // As above, "stop" is simply what is not "start".
      const bool in_progress = options.state == "start";
      node.set_firedrill(node_id, in_progress);
      std::cout << "fire drill " << (in_progress ? "started" : "stopped") << " on node " << node_id
                << '\n';
      break;
    }
    case ClusterAction::list:
      print_document(cluster.list());
      break;
  }
  // No branch sets a failure status: an error travels as an exception to CommandContext::run,
  // which picks the exit status.
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
