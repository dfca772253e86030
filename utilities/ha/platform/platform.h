// The real platform of one process: the node configuration, the store and
// every sibling component, built once, and the health module built over them
// (health::Module, handed the complete bundle), for as long as the Platform
// lives. This is the one place that wires the process: each component is
// handed the siblings it uses when it is built, the module is handed all of
// them, and the collector is handed the module for the sections the module
// computes.
//
// Building the platform reads the configuration and constructs the
// components; it opens no database and starts no connection. The store is
// opened by the first statement a component runs (LazyDatabase), so a
// command that never reads the store never needs it, and a database that is
// down surfaces as the store's DBAPIError at the call that needed it.
#pragma once

#include <memory>
#include <string>

#include "handlerworkers/cluster/cluster.h"
#include "qvlog/qvlog.h"
#include "utilities/config/config.h"
#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/common_utils/system_clock.h"
#include "utilities/ha/conf/conf.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/es/es.h"
#include "utilities/ha/facts/node_facts.h"
#include "utilities/ha/health/module.h"
#include "utilities/ha/models/clusterhealth/clusterhealth.h"
#include "utilities/ha/models/healthhistory/healthhistory.h"
#include "utilities/ha/monitor_self_node/monitor_self_node.h"
#include "utilities/ha/mq/mq.h"
#include "utilities/ha/node/node.h"
#include "utilities/ha/platform/lazy_database.h"
#include "utilities/ha/postgres/postgres.h"
#include "utilities/ha/stat/stat.h"
#include "utilities/ha/stat_utils/stat_utils.h"
#include "utilities/ha/state/state_folder.h"
#include "utilities/ha/tunable/tunable.h"
#include "utilities/util/util.h"

namespace utilities::ha::platform {

// Which configuration file a run reads, and whether it must be there.
struct ConfigLocation {
  std::string path;
  // True when the file was named (an explicit path or $HA_HEALTH_CONFIG): a
  // named file that is missing is an error, while the default file may be
  // absent and then every value takes its default.
  bool must_exist = false;
};

// `explicit_path` when not empty, else $HA_HEALTH_CONFIG when set and not
// empty, else the default path (config::default_config_path()).
ConfigLocation locate_config(const std::string& explicit_path);

// The components that read and write the store, over one store connection
// of their own (a LazyDatabase: opened by the first statement, with `access`,
// its waits bounded by `deadline` when not null).
// The others (configuration reader, command runner, clock) are given.
class StoreComponents {
 public:
  StoreComponents(const std::shared_ptr<const config::NodeConfig>& node_config,
                  contracts::ConfigReader& config_reader, contracts::CommonUtils& common_utils,
                  contracts::Clock& clock, store::Access access, const state::StateFolder* state,
                  const Deadline* deadline);
  StoreComponents(const StoreComponents&) = delete;
  StoreComponents& operator=(const StoreComponents&) = delete;

  // Sets the store-backed members of `s` (cluster, node, clusterhealth,
  // history, stat_utils, stat, monitor_self_node, tunable, conf, facts) to these components.
  void bind_into(contracts::Siblings& s);

  LazyDatabase& database() { return *database_; }
  handlerworkers::cluster::Cluster& cluster() { return *cluster_; }
  node::Node& node() { return *node_; }
  tunable::Tunable& tunable() { return *tunable_; }
  stat_utils::StatUtils& stat_utils() { return *stat_utils_; }

 private:
  // In the order of building: each is given only what is declared before it.
  std::shared_ptr<LazyDatabase> database_;
  std::unique_ptr<conf::Conf> conf_;
  std::unique_ptr<handlerworkers::cluster::Cluster> cluster_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<models::clusterhealth::ClusterHealth> clusterhealth_;
  std::unique_ptr<models::healthhistory::HealthHistoryTable> history_;
  std::unique_ptr<tunable::Tunable> tunable_;
  std::unique_ptr<stat::Stat> stat_;
  std::unique_ptr<stat_utils::StatUtils> stat_utils_;
  std::unique_ptr<monitor_self_node::MonitorSelfNode> monitor_self_node_;
  std::unique_ptr<facts::NodeFacts> facts_;
};

// A second bundle of siblings, and a module of its own over it, for a reader
// that must neither share nor redirect the store connection of the process's
// own bundle (the HTTP side of the periodic job: a redirect to the local
// database is never undone), on a thread of its own. Its store components run
// over a connection of their own, opened read-only (store::Access::read_only:
// the reader can never write); every other member is the platform's.
class StoreReaders {
 public:
  StoreReaders(const std::shared_ptr<const config::NodeConfig>& node_config,
               const contracts::Siblings& platform_siblings, const state::StateFolder* state);
  const contracts::Siblings& siblings() const { return siblings_; }
  LazyDatabase& database() { return store_.database(); }
  // The module over this bundle: its name map and caches are its own.
  health::Module& module() { return *module_; }

 private:
  contracts::Siblings siblings_;
  StoreComponents store_;
  std::unique_ptr<health::Module> module_;
};

class Platform {
 public:
  // Loads the configuration, creates its state folder (state_dir() of the
  // configuration) when missing, builds the components and the module over
  // them.
  // Raises ValueError for a bad configuration (from config::NodeConfig),
  // HaError naming the folder when the state folder cannot be created, and
  // the logging component's errors (an unknown level, a log file that cannot
  // be opened). A non-empty `log_level` replaces the configured [logging]
  // level for this process. With store::Access::read_only the state folder
  // is not created and the store is opened read-only (see store::Access):
  // the process creates no file or folder of its own; a log file that
  // cannot be opened is then left out with one warning on standard error
  // (qvlog::UnopenedLogFile::warn).
  explicit Platform(const ConfigLocation& location, const std::string& log_level = "",
                    store::Access access = store::Access::read_write);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const config::NodeConfig& node_config() const { return *node_config_; }
  LazyDatabase& database() { return store_->database(); }
  handlerworkers::cluster::Cluster& cluster() { return store_->cluster(); }
  node::Node& node() { return store_->node(); }
  tunable::Tunable& tunable() { return store_->tunable(); }
  stat_utils::StatUtils& stat_utils() { return store_->stat_utils(); }
  // The bundle the module runs against.
  const contracts::Siblings& siblings() const { return siblings_; }
  // The health module of this process, over siblings().
  health::Module& module() { return *module_; }
  // A bundle over a store connection of its own (see StoreReaders); it must
  // not outlive the platform.
  std::unique_ptr<StoreReaders> make_store_readers() const;
  qvlog::Qvlog& logging() { return *logging_; }
  // The deadline of this process's unit of work (a monitor cycle), handed to
  // every component of the platform's own bundle that waits (the command
  // runner, the probes, the collector's services checks and queue counts);
  // the readers of make_store_readers() are not bound by it: they have a
  // command runner and probes of their own.
  Deadline& deadline() { return *deadline_; }
  // What the monitor keeps in the state folder between runs.
  const state::StateFolder& state_folder() const { return *state_; }
  // A logger of the logging component, for the entries of the process itself.
  contracts::HaLogger& logger(const std::string& name) { return logging_->get_ha_logger(name); }

 private:
  // In the order of building: a component is given only what is declared
  // before it, so it is destroyed before what it was given.
  std::shared_ptr<const config::NodeConfig> node_config_;
  std::unique_ptr<Deadline> deadline_ = std::make_unique<Deadline>();
  std::unique_ptr<qvlog::Qvlog> logging_;
  std::unique_ptr<common_utils::SystemClock> clock_;
  std::unique_ptr<common_utils::CommonUtils> common_utils_;
  std::unique_ptr<util::Util> util_;
  std::unique_ptr<postgres::PostgresProbe> postgres_;
  std::unique_ptr<es::SearchIndexProbe> es_;
  std::unique_ptr<mq::MessageQueueProbe> mq_;
  // The same, not bound by the deadline, for make_store_readers().
  std::unique_ptr<common_utils::CommonUtils> reader_common_utils_;
  std::unique_ptr<postgres::PostgresProbe> reader_postgres_;
  std::unique_ptr<es::SearchIndexProbe> reader_es_;
  std::unique_ptr<mq::MessageQueueProbe> reader_mq_;
  std::unique_ptr<state::StateFolder> state_;
  std::unique_ptr<config::Config> config_reader_;
  std::unique_ptr<StoreComponents> store_;
  contracts::Siblings siblings_;
  // Last, so that it goes first: it holds the bundle and the collector holds it.
  std::unique_ptr<health::Module> module_;
};

}  // namespace utilities::ha::platform
