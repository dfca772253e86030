// What the subcommands of ha-health share: the global options, the choice of
// the command to run, and the one place where a run becomes an exit status.
//
// Parsing only records which command was chosen (each subcommand's callback
// calls choose()); the platform is built and the command run after the whole
// command line has been parsed and checked, so help and usage errors never
// read the configuration or touch the store.
#pragma once

#include <functional>
#include <string>

#include "tools/ha-health/exit_status.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/platform/platform.h"

namespace tools::ha_health {

using utilities::ha::Document;
using utilities::ha::platform::Platform;

struct GlobalOptions {
  // --config PATH; empty: $HA_HEALTH_CONFIG, else the default file.
  std::string config_path;
};

// A chosen command: runs against the built platform, returns the exit status.
using CommandRun = std::function<int(Platform&)>;

class CommandContext {
 public:
  GlobalOptions global;
  // The exit statuses of a usage error and of a run that fails before its
  // command can answer (a bad configuration). A subcommand whose statuses
  // follow another convention sets them when it is named on the command
  // line (CLI::App::preparse_callback), before its own options are parsed.
  int usage_status = EXIT_STATUS_USAGE;
  int failure_status = EXIT_STATUS_FAILURE;

  void choose(CommandRun run) { run_ = std::move(run); }
  bool chosen() const { return static_cast<bool>(run_); }

  // Builds the platform from the global options and runs the chosen command.
  // An error of either ends the run with `failure_status` and
  // "ha-health: " + its message on standard error.
  int run() const;

 private:
  CommandRun run_;
};

// The document as 4-blank indented JSON and a line break, on standard output.
void print_document(const Document& doc);

// On the embedded store a host is a cluster of its own: the first command
// that reads the registry registers it as the primary, so that a fresh host
// needs no command first. A registry in a shared database is set up by the
// cluster commands only.
void bootstrap_embedded_cluster(Platform& platform);

}  // namespace tools::ha_health
