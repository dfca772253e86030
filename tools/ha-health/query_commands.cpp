/*
 * Registers the read-only query subcommands and holds the functions that run them. Setup only
 * attaches callbacks: when a subcommand is parsed, its callback hands a run function and read-only
 * access to the shared context through choose. Each run function takes the platform, prints one
 * document and returns success; an exception raised on the way is not caught here. The info and
 * heartbeats queries first bootstrap the embedded cluster, then read under a state scope and end
 * with the standby note, while connectivity and collect go straight to the module.
 */
#include "tools/ha-health/query_commands.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/module.h"
#include "utilities/ha/stat_utils/stat_utils.h"
#include "utilities/ha/store/database.h"
#include "utilities/util/util.h"

namespace tools::ha_health {

namespace health = utilities::ha::health;

namespace {

// The callback keeps a reference to `context`, which must therefore outlive the parsing of `app`;
// `run` is a plain function pointer and is copied.
void add_plain_query(CLI::App& app, CommandContext& context, const char* name,
                     const char* description, int (*run)(Platform&)) {
  CLI::App* command = app.add_subcommand(name, description);
  command->callback(
      [&context, run] { context.choose(run, utilities::ha::store::Access::read_only); });
}

// Every name of --sections must be one the collector measures, or "all";
// the refusal, "" when every name is known.
std::string section_names_problem(const std::string& sections) {
  std::vector<std::string> valid = {"all"};
  for (const std::string& name : utilities::ha::stat_utils::section_names()) valid.push_back(name);
  // Stops at the first unknown name: for "all,bogus" the word "all" passes and the refusal names
  // "bogus", with a suggestion only when a near name is found.
  for (const std::string& name : health::_split_section_names(sections)) {
    if (std::find(valid.begin(), valid.end(), name) != valid.end()) continue;
    const std::string nearest = utilities::util::nearest_name(name, valid);
    std::string names;
    for (const std::string& known : valid) names += (names.empty() ? "" : ", ") + known;
    return "unknown section '" + name + "'" +
           (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)") +
           "; valid sections: " + names;
  }
  return {};
}

}  // namespace

void setup_query_commands(CLI::App& app, CommandContext& context) {
  add_plain_query(app, context, "info",
                  "Print the cluster's make-up: nodes, roles, passive state, replication, "
                  "this node's addresses",
                  run_info_command);
  add_plain_query(app, context, "connectivity",
                  "Print which of the database, search index and message queue this node reaches",
                  run_connectivity_command);
  add_plain_query(app, context, "heartbeats",
                  "Print the heartbeat miss details of the other nodes' stored records",
                  run_heartbeats_command);

  // Parsing writes into these options after this function has returned, so they live on the heap,
  // and the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<CollectOptions>();
  CLI::App* collect = app.add_subcommand(
      "collect", "Measure this node's health now and print it (nothing is stored)");
  // The check runs while the command line is parsed, so a bad list is refused before the callback
  // can choose the command. CLI11 takes an empty string from the validator as acceptance.
  collect
      ->add_option("--sections", options->sections,
                   "Comma-separated sections to measure, or \"all\"; without it the record of "
                   "the monitor cycle")
      ->type_name("LIST")
      ->check(CLI::Validator([](std::string& text) { return section_names_problem(text); }, ""));
  collect->callback([&context, options] {
    // The inner function holds its own share of the options and reads them only when it is run.
    context.choose(
        [options](Platform& platform) { return run_collect_command(platform, *options); },
        utilities::ha::store::Access::read_only);
  });
}

int run_info_command(Platform& platform) {
  bootstrap_embedded_cluster(platform);
  // The components answer the view's repeated questions from one read.
  const utilities::ha::store::StateScope scope(platform.database());
  print_document(platform.module().get_cluster_info());
  note_standby_copy(platform);
  return EXIT_STATUS_SUCCESS;
}

int run_connectivity_command(Platform& platform) {
  print_document(platform.module().get_connectivity_status());
  return EXIT_STATUS_SUCCESS;
}

int run_heartbeats_command(Platform& platform) {
  bootstrap_embedded_cluster(platform);
  const utilities::ha::store::StateScope scope(platform.database());
  // The details name the nodes through the name map, which only a monitor
  // cycle or a query fills otherwise.
  health::Module& module = platform.module();
  // Must come before the details are built below, or they would lack the names.
  module._initialize_node_id_to_node_name_map();
  const std::string primary_node_id = platform.node().get_primary_node_id();
  Document options = Document::object();
  // The details take the other nodes' records as an option under this key, so they are fetched
  // first and passed in.
  options["other_nodes_health"] = module.get_other_nodes_health(primary_node_id);
  print_document(module.get_heartbeat_miss_details(options));
  note_standby_copy(platform);
  return EXIT_STATUS_SUCCESS;
}

int run_collect_command(Platform& platform, const CollectOptions& options) {
  // An interactive command writes nothing: the monitor's kept CPU reading
  // when recent, else a brief sample of its own.
  platform.stat_utils().use_cpu_sampling(utilities::ha::stat_utils::CpuSampling::recent_or_brief,
                                         &platform.state_folder());
  Document collect_options = Document::object();
  // Leaving out --sections is not the same as "all": the option then stays unset and no "sections"
  // key is passed. With a list, the heartbeat key is left out instead, so the collector's own
  // default for it applies.
  if (options.sections) {
    collect_options["sections"] = *options.sections;
  } else {
    // The record the monitor cycle would store, without reading the other
    // nodes' records for it.
    collect_options["monitor_heartbeat_miss"] = false;
  }
  print_document(platform.module()._retrieve_system_health(collect_options));
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
