// What the subcommands of ha-health share: the global options, the choice of
// the command to run, and the one place where a run becomes an exit status.
//
// Parsing only records which command was chosen (each subcommand's callback
// calls choose()); the platform is built and the command run after the whole
// command line has been parsed and checked, so help and usage errors never
// read the configuration or touch the store.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/ha-health/exit_status.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/platform/platform.h"

namespace tools::ha_health {

using utilities::ha::Document;
using utilities::ha::platform::Platform;

struct GlobalOptions {
  // --config PATH; empty: $HA_HEALTH_CONFIG, else the default file.
  std::string config_path;
  // --log-level LEVEL, -v/--verbose (debug): the level of this run instead
  // of the configured one; empty and false: the configured level.
  std::string log_level;
  bool verbose = false;
};

// A chosen command: runs against the built platform, returns the exit status.
using CommandRun = std::function<int(Platform&)>;

// Raised by a command that finds its arguments wrong only once it runs (a
// value that does not fit, a name that is not known): it ends like a parse
// error, with the command's usage exit status.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CommandContext {
 public:
  GlobalOptions global;
  // The exit statuses of a usage error and of a run that fails before its
  // command can answer (a bad configuration). A subcommand whose statuses
  // follow another convention sets them when it is named on the command
  // line (CLI::App::preparse_callback), before its own options are parsed.
  int usage_status = EXIT_STATUS_USAGE;
  int failure_status = EXIT_STATUS_FAILURE;

  // `access`: store::Access::read_only for a command that only reads; it then
  // creates no file or folder and needs no write permission on the store.
  void choose(CommandRun run,
              utilities::ha::store::Access access = utilities::ha::store::Access::read_write) {
    run_ = std::move(run);
    access_ = access;
  }
  bool chosen() const { return static_cast<bool>(run_); }

  // A parse error of the command line `root`: help and version are printed
  // and succeed; anything else is a usage error, "ha-health: " + what is
  // wrong (naming the offending word) and a pointer to the command's --help
  // on standard error, with `usage_status`.
  int parse_failed(const CLI::App& root, const CLI::ParseError& error) const;

  // Builds the platform from the global options and runs the chosen command
  // of `root`. A UsageError is a usage error as above; a refused node
  // configuration (config::InvalidConfiguration) ends the run with
  // `usage_status` and "ha-health: " + its message; any other error of
  // either ends the run with `failure_status` and "ha-health: " + its
  // message on standard error.
  int run(const CLI::App& root) const;

 private:
  int usage_failed(const CLI::App& root, const std::string& message) const;
  CommandRun run_;
  utilities::ha::store::Access access_ = utilities::ha::store::Access::read_write;
};

// A check of an option's value: a whole number from `minimum` to `maximum`
// (in `unit`); a refusal names the value given.
CLI::Validator whole_number_in(const std::string& unit, unsigned long long minimum,
                               unsigned long long maximum);

// A check of an option's value: one of `words`; a refusal names the value
// given and lists the words.
CLI::Validator one_of(const std::vector<std::string>& words);

// A check of an option's value: an address to listen on as [http] listen
// takes it (http::parse_listen_address); a refusal names the value given.
CLI::Validator listen_address();

// The store that the configuration names, for messages: "the embedded SQLite
// store FILE" or "the PostgreSQL store at HOST:PORT/DBNAME".
std::string store_in_use(const utilities::config::NodeConfig& config);

// The document as 4-blank indented JSON and a line break, on standard output.
void print_document(const Document& doc);

// When the store read this node's standby because the configured (the
// primary's) database is unreachable: one line on standard error saying that
// what was printed is the standby's copy as of its last replayed
// transaction. Nothing otherwise. The read-only commands call it after their
// output (show, info, heartbeats); standard output keeps its exact form.
void note_standby_copy(Platform& platform);

// On the embedded store a host is a cluster of its own: the first command
// that reads the registry registers it as the primary, so that a fresh host
// needs no command first. A registry in a shared database is set up by the
// cluster commands only. A read-only store is left as it is (a store that
// does not exist yet is one in memory, where the registration takes place).
void bootstrap_embedded_cluster(Platform& platform);

}  // namespace tools::ha_health
