/*
 * Builds one process's components in dependency order and gathers plain pointers to them in a
 * siblings bundle, over which the health module is made. The Platform constructor goes from
 * configuration to logging, then to the command runner and probes, then to the store-backed group,
 * and ends by handing the module back to the collector. For a reader on another thread, the
 * finished bundle is copied, its deadline-bound entries are swapped, and its store-backed entries
 * are replaced by ones over a second, read-only store. The bundles own nothing, so the objects
 * behind them must outlive every user.
 */
#include "utilities/ha/platform/platform.h"

#include <cstdlib>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::platform {

namespace {

constexpr const char* CONFIG_ENV = "HA_HEALTH_CONFIG";
constexpr const char* LOGGING_SECTION = "logging";

// The embedded store and the node list backup live in the state folder;
// neither creates it.
void ensure_state_dir(const std::string& dir) { common_utils::create_state_folder(dir); }

}  // namespace

// Members are initialised in the order the class declares them, whatever the order of this list.
// The collector dereferences node_, stat_ and tunable_, and the self-node monitor dereferences
// tunable_, so moving those fields below their users in the class would dereference pointers not
// yet set. The components that use the store share the one database_, so a switch to the local
// database made through it holds for them all.
StoreComponents::StoreComponents(const std::shared_ptr<const config::NodeConfig>& node_config,
                                 contracts::ConfigReader& config_reader,
                                 contracts::CommonUtils& common_utils, contracts::Clock& clock,
                                 store::Access access, const state::StateFolder* state,
                                 const Deadline* deadline)
    : database_(std::make_shared<LazyDatabase>(node_config, access, deadline)),
      conf_(std::make_unique<conf::Conf>(node_config, database_)),
      cluster_(std::make_unique<handlerworkers::cluster::Cluster>(node_config, database_)),
      node_(std::make_unique<node::Node>(node_config, database_, state)),
      clusterhealth_(
          std::make_unique<models::clusterhealth::ClusterHealth>(node_config, database_)),
      history_(std::make_unique<models::healthhistory::HealthHistoryTable>(database_)),
      tunable_(std::make_unique<tunable::Tunable>(database_)),
      stat_(std::make_unique<stat::Stat>(node_config, database_)),
      stat_utils_(std::make_unique<stat_utils::StatUtils>(stat_utils::Collaborators{
          config_reader, *node_, *stat_, *tunable_, common_utils, clock})),
      monitor_self_node_(std::make_unique<monitor_self_node::MonitorSelfNode>(*tunable_, clock)),
      facts_(std::make_unique<facts::NodeFacts>(node_config, database_, deadline)) {}

// Touches only the store-backed entries and leaves the rest of `s` as it was, which lets
// StoreReaders call it on a filled copy of the platform's bundle. The pointers are valid only
// while this object lives.
void StoreComponents::bind_into(contracts::Siblings& s) {
  s.cluster = cluster_.get();
  s.node = node_.get();
  s.clusterhealth = clusterhealth_.get();
  s.history = history_.get();
  s.stat_utils = stat_utils_.get();
  s.stat = stat_.get();
  s.monitor_self_node = monitor_self_node_.get();
  s.tunable = tunable_.get();
  s.conf = conf_.get();
  s.facts = facts_.get();
}

// The config, common_utils and clock entries are dereferenced here, so the bundle passed in must
// already have them set. The null deadline leaves this store's waits to its own time-outs.
StoreReaders::StoreReaders(const std::shared_ptr<const config::NodeConfig>& node_config,
                           const contracts::Siblings& platform_siblings,
                           const state::StateFolder* state)
    : siblings_(platform_siblings),
      store_(node_config, *platform_siblings.config, *platform_siblings.common_utils,
             *platform_siblings.clock, store::Access::read_only, state, nullptr) {
  // Replaces the store pointers copied from the platform; done before the module is built, so that
  // the module is handed this reader's components.
  store_.bind_into(siblings_);
  module_ = std::make_unique<health::Module>(siblings_);
  // Module and collector need each other: the module is built over a bundle that already names the
  // collector, so the collector can learn of the module only afterwards.
  store_.stat_utils().computed_by(*module_, *module_);
}

// A variable that is set but empty counts as unset. With an explicit "a.conf" and the variable at
// "b.conf", the result is "a.conf", which must exist.
ConfigLocation locate_config(const std::string& explicit_path) {
  if (!explicit_path.empty()) return {explicit_path, true};
  const char* from_env = std::getenv(CONFIG_ENV);
  if (from_env != nullptr && *from_env != '\0') return {from_env, true};
  return {config::default_config_path(), false};
}

// If a step raises, the members built so far are destroyed in reverse order, but the destructor's
// body does not run.
Platform::Platform(const ConfigLocation& location, const std::string& log_level,
                   store::Access access)
    : node_config_(config::NodeConfig::load(location.path, location.must_exist)) {
  if (access == store::Access::read_write) ensure_state_dir(node_config_->state_dir());

  // Each component is given the siblings it uses as it is built, so every
  // one is built after what it is given.
  Document logging = get_lenient(node_config_->sections(), LOGGING_SECTION);
  // An absent section is null, so it is made an object before the key is set; an empty log_level
  // leaves the section as configured.
  if (!log_level.empty()) {
    if (logging.is_null()) logging = Document::object();
    logging["level"] = log_level;
  }
  // A command that only reads needs no log of its own to answer: a user who
  // may read the store but not write the log still gets the answer.
  logging_ = std::make_unique<qvlog::Qvlog>(logging, access == store::Access::read_only
                                                         ? qvlog::UnopenedLogFile::warn
                                                         : qvlog::UnopenedLogFile::raise);
  // The configuration was loaded before any logger existed, so its warnings are written only now.
  for (const std::string& warning : node_config_->warnings())
    logging_->get_ha_logger("ha-health").warning(warning);
  clock_ = std::make_unique<common_utils::SystemClock>();
  // The command runner and the probes wait within the unit of work's
  // deadline; the readers' own ones only within their time-outs.
  common_utils_ = std::make_unique<common_utils::CommonUtils>(
      *logging_, node_config_->mail_timeout(), deadline_.get());
  util_ = std::make_unique<util::Util>();
  postgres_ = std::make_unique<postgres::PostgresProbe>(*logging_, deadline_.get());
  es_ = std::make_unique<es::SearchIndexProbe>(*logging_, deadline_.get());
  mq_ = std::make_unique<mq::MessageQueueProbe>(*logging_, deadline_.get());
  reader_common_utils_ =
      std::make_unique<common_utils::CommonUtils>(*logging_, node_config_->mail_timeout());
  reader_postgres_ = std::make_unique<postgres::PostgresProbe>(*logging_, nullptr);
  reader_es_ = std::make_unique<es::SearchIndexProbe>(*logging_);
  reader_mq_ = std::make_unique<mq::MessageQueueProbe>(*logging_);
  state_ = std::make_unique<state::StateFolder>(node_config_->state_dir());
  config_reader_ = std::make_unique<config::Config>(node_config_);
  store_ = std::make_unique<StoreComponents>(node_config_, *config_reader_, *common_utils_, *clock_,
                                             access, state_.get(), deadline_.get());
  // The collector takes its deadline through this call, not its constructor; StoreReaders does not
  // make it, so a reader's collector stays unbound.
  store_->stat_utils().bound_by(deadline_.get());

  contracts::Siblings& s = siblings_;
  store_->bind_into(s);
  s.config = config_reader_.get();
  s.common_utils = common_utils_.get();
  s.util = util_.get();
  s.qvlog = logging_.get();
  s.postgres = postgres_.get();
  s.es = es_.get();
  s.mq = mq_.get();
  s.clock = clock_.get();
  module_ = std::make_unique<health::Module>(s);
  store_->stat_utils().computed_by(*module_, *module_);
}

// Each call builds a new bundle, module and store. Configuration reader, clock, util and logging
// remain the platform's own, shared with the thread running the cycle.
std::unique_ptr<StoreReaders> Platform::make_store_readers() const {
  // A reader's waits are never cut by the deadline of this process's cycle,
  // which runs on another thread meanwhile.
  contracts::Siblings unbound = siblings_;
  unbound.common_utils = reader_common_utils_.get();
  unbound.postgres = reader_postgres_.get();
  unbound.es = reader_es_.get();
  unbound.mq = reader_mq_.get();
  return std::make_unique<StoreReaders>(node_config_, unbound, state_.get());
}

// The module goes before the flush, so that anything logged during its destruction is flushed too.
// The remaining members follow after this body, in reverse order of declaration.
Platform::~Platform() {
  module_.reset();
  logging_->flush();
}

}  // namespace utilities::ha::platform
