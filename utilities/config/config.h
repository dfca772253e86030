// The node configuration: one TOML file per node (default
// /etc/ha-health/node.toml, or $HA_HEALTH_CONFIG, or --config PATH) that
// names this node, its database, search index, message queue, the services
// to watch, the certificate, the integration runtime and the logging.
//
// The file is read once into a NodeConfig, an immutable snapshot shared by the
// components of the process. Every section is also offered as a Document
// (maps keep the file's key order); a `password_file` entry (a relative name
// is taken from the configuration file's folder) is read at load into
// `password`. Sections therefore hold secrets: hand them to the
// component that connects, never write them out. Error texts of this unit
// never hold a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::config {

using utilities::ha::Document;

// The [monitor] section: how the monitor reports its own failures.
inline constexpr const char* MONITOR_SECTION = "monitor";
// After this many consecutive failed (or degraded) cycles the node mails that
// monitoring fails; 0 turns the mail off.
inline constexpr const char* FAILURE_ALERT_CYCLES = "failure_alert_cycles";
inline constexpr std::int64_t DEFAULT_FAILURE_ALERT_CYCLES = 3;
// The cluster's name in those mails.
inline constexpr const char* CLUSTER_NAME = "cluster_name";
inline constexpr const char* DEFAULT_CLUSTER_NAME = "the HA cluster";
// How long one monitor cycle may take, in whole seconds: every wait inside it
// is bounded by the time left (see cycle_timeout()).
inline constexpr const char* CYCLE_TIMEOUT = "cycle_timeout";
// Without the key: the periodic job's interval, but never less than this.
inline constexpr std::chrono::seconds MIN_DEFAULT_CYCLE_TIMEOUT{30};

// [integrations] mail_timeout: how long the command runner lets a command run
// before it kills it, in whole seconds. The mail command is the one that
// takes long (the integration runtime hands the mail on); the same bound
// serves the runner's other commands (systemctl is-active).
inline constexpr const char* MAIL_TIMEOUT = "mail_timeout";
inline constexpr std::chrono::seconds DEFAULT_MAIL_TIMEOUT{60};

// $HA_HEALTH_CONFIG when set and not empty, else /etc/ha-health/node.toml.
std::string default_config_path();

// A node configuration that is refused: the file cannot be read, is no file
// (a folder), is empty, or holds what the schema does not accept. The text
// names the file and, where there is one, the line and the key. The command
// line treats it as a usage error.
class InvalidConfiguration : public utilities::ha::ValueError {
 public:
  using ValueError::ValueError;
};

class NodeConfig {
 public:
  // Reads and checks the file at `path` against the schema of
  // config_schema.h. When the file is absent and !must_exist, every value
  // takes its default (a node of its own with the embedded SQLite store).
  // Raises InvalidConfiguration naming the file, the line and the key for
  // invalid TOML, an unknown section or key (with the nearest known name when
  // there is one), an entry of the wrong type or out of bounds, a
  // password_file that is not a readable non-empty regular file, a log file
  // whose folder does not exist, and naming the file for an absent file when
  // must_exist, a file that cannot be read, a folder and an empty file (one
  // of blanks only: a file whose every line is a comment is accepted, as
  // the commented example copied whole).
  static std::shared_ptr<const NodeConfig> load(const std::string& path, bool must_exist);

  // The same checks over TOML text (`origin` names it in error texts).
  static std::shared_ptr<const NodeConfig> parse(const std::string& toml_text,
                                                 const std::string& origin);

  // Every section present in the file, by name: the tables as maps,
  // `services` as a list of maps. Defaults are not filled in here.
  const Document& sections() const { return sections_; }
  // The same with the value of every key that the schema marks secret
  // replaced by "********": what may be shown.
  Document masked_sections() const;

  // [node].id, else /etc/machine-id trimmed ($HA_HEALTH_MACHINE_ID_FILE names
  // another file), else the host name. Resolved once, at load.
  std::string node_id() const;
  // [node].name, else the host name. Resolved once, at load.
  std::string node_name() const;
  // The state folder of this node, the one place where it is resolved:
  // $HA_HEALTH_STATE_DIR when set and not empty, else [node].state_dir, else
  // consts::DEFAULT_STATE_DIR. The environment is read on every call, so that
  // an operator's (or a test's) setting is seen.
  std::string state_dir() const;
  // [monitor] failure_alert_cycles (a whole number, 0 or more, checked at
  // load), else DEFAULT_FAILURE_ALERT_CYCLES.
  std::int64_t failure_alert_cycles() const;
  // [monitor] cluster_name when set and not empty, else DEFAULT_CLUSTER_NAME.
  std::string cluster_name() const;
  // [monitor] cycle_timeout (1 to 86400 s, checked at load), else `interval`
  // (the periodic job's; zero for a single run) but at least
  // MIN_DEFAULT_CYCLE_TIMEOUT.
  std::chrono::seconds cycle_timeout(std::chrono::seconds interval) const;
  // [integrations] mail_timeout (1 to 86400 s), else DEFAULT_MAIL_TIMEOUT.
  std::chrono::seconds mail_timeout() const;
  // True when [postgres] names a host: the shared PostgreSQL store is used;
  // otherwise the embedded SQLite store under state_dir().
  bool uses_postgres() const;
  // The file the configuration came from ("" for parsed text).
  const std::string& path() const { return path_; }
  // What loaded but deserves the operator's attention (a password file that
  // every user may read), one text each, naming the file and the key.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  NodeConfig() = default;
  void resolve_identity();
  Document sections_ = Document::object();
  std::string path_;
  std::string node_id_;
  std::string node_name_;
  std::vector<std::string> warnings_;
};

// The configuration reader of the module: one section of the node
// configuration, or null when the file has none, and the state folder.
class Config : public utilities::ha::contracts::ConfigReader {
 public:
  explicit Config(std::shared_ptr<const NodeConfig> config);
  Document get(const std::string& section) override;
  // NodeConfig::state_dir().
  std::string state_dir() override;
  const NodeConfig& node_config() const { return *config_; }

 private:
  std::shared_ptr<const NodeConfig> config_;
};

}  // namespace utilities::config
