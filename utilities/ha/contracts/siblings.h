// What the health module requires of the sibling components of the appliance.
//
// Each contract is a small abstract class. Unless a comment says otherwise:
// errors of a component propagate to the caller unchanged; a database failure
// surfaces as DBAPIError (or a subcategory, see errors.h); implementations are
// safe to call from several threads at once.
//
// The platform builds the components, each handed the siblings it uses, and
// hands the whole bundle (Siblings) to the module it builds over them
// (health::Module); a test hands it a bundle of recording fakes. Nothing is
// bound process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::contracts {

// Cluster registry (handlerworkers::cluster): which nodes exist and which one
// this is. A cluster node record is a map with at least "nodeId" and
// "nodeName"; "nodeMetadata" (a map that may hold "mode"), "status" and "role"
// may follow.
class ClusterRegistry {
 public:
  virtual ~ClusterRegistry() = default;
  // This node's id.
  virtual std::string SELF_NODE_ID() = 0;
  // Every node's record, in the registry's order (a list).
  virtual Document get_cluster_nodes() = 0;
  // The same list; the query form passes (null, null, true). The registry
  // decides what the arguments select; callers rely only on the list.
  virtual Document get_cluster_nodes(const Document& node_ids, const Document& roles,
                                     bool include_metadata) = 0;
  // Every node's record as get_cluster_nodes() gives it, shared: a reader
  // that asks again while the registry did not change may get the same
  // list without its being made again.
  virtual std::shared_ptr<const Document> get_cluster_nodes_shared() {
    return std::make_shared<const Document>(get_cluster_nodes());
  }
  // Every node's record but this node's, each with "nodeId", "status", "role".
  virtual Document get_other_cluster_nodes() = 0;
  // The ids of every node but this one, as a list (of texts, if the registry
  // is sound).
  virtual Document get_other_cluster_node_ids() = 0;
  // The records for one id: a list, possibly empty.
  virtual Document get_cluster_node(const std::string& node_id, bool include_metadata) = 0;
  // Whether this node is part of a cluster, as the registry gives it.
  virtual Document is_cluster_setup() = 0;
};

// Node-state component (utilities::ha::node): roles and passive state.
class NodeState {
 public:
  virtual ~NodeState() = default;
  // The current primary's node id. Raises when no primary is known.
  virtual std::string get_primary_node_id() = 0;
  virtual bool is_primary() = 0;  // this node
  virtual bool is_primary(const std::string& node_id) = 0;
  virtual bool is_passive() = 0;  // this node
  virtual bool is_passive(const std::string& node_id) = 0;
  // The mode text of the node that the cluster node record describes.
  virtual Document get_env_mode(const Document& cluster_node) = 0;
};

// When the store last wrote a node's record and what its clock reads now,
// both by the store's own clock (the database server's) in whole seconds
// since the epoch. Kept beside the record, never in it.
struct RecordWriteTime {
  std::int64_t written_at = 0;
  std::int64_t store_now = 0;
  bool operator==(const RecordWriteTime&) const = default;
};

// A stored record that the table cannot hand over as a record: its stored
// text is not JSON, or JSON that is not a map. The database answered, so
// this is no database failure. The message names every such node and why;
// readable() is what the read gives without those rows (the list of the
// other records, or null for a single record) and unreadable() maps each
// such node id to its reason, so that a caller that must go on can.
class UnreadableRecordError : public ValueError {
 public:
  UnreadableRecordError(Document readable, Document unreadable);
  const Document& readable() const noexcept { return readable_; }
  const Document& unreadable() const noexcept { return unreadable_; }

 private:
  Document readable_;
  Document unreadable_;
};

// Cluster-health table (utilities::ha::models::clusterhealth): the stored
// node health record of every node. Storing replaces the node's record whole.
// A stored null or empty map counts as no record. A stored value that is not
// a map raises UnreadableRecordError from the reads.
class ClusterHealthTable {
 public:
  virtual ~ClusterHealthTable() = default;
  virtual std::string SELF_NODE_ID() = 0;
  // Stores `record` as this node's current record, replacing the previous one
  // atomically.
  virtual void update_node_health(const Document& record) = 0;
  // The node's stored record (a map carrying "node_id"), or null when the node
  // has none.
  virtual Document get_node_health(const std::string& node_id) = 0;
  // The stored records of every secondary (a list), asked on the primary with
  // its own id.
  virtual Document get_secondary_nodes_health(const std::string& primary_node_id) = 0;
  // When the store last wrote the node's record; nullopt when the node has
  // none or its record was stored before the store kept write times.
  virtual std::optional<RecordWriteTime> get_node_health_write_time(const std::string& node_id) = 0;
  // A token of the node's stored record as this reader holds it: the same
  // token for as long as the stored record is not written again, another
  // one after any write of it; null when the reader cannot tell (then
  // nothing judged of an earlier read of the record may be reused).
  virtual std::shared_ptr<const void> get_node_health_revision(const std::string& node_id) {
    (void)node_id;
    return nullptr;
  }

  // The same answers as get_node_health and get_secondary_nodes_health,
  // shared instead of copied, for a reader that only looks at them: inside a
  // state scope of the store a record is parsed once for each text the
  // store holds, and every later read of that text shares the parse. A
  // stored text that is no map raises UnreadableRecordError from
  // shared_node_health, as get_node_health does; the secondaries' read lists
  // such rows in `unreadable` (node id to why) and goes on. A node without a
  // record gives a null Document, never a null pointer. The defaults wrap
  // the copying reads.
  struct SharedRecords {
    std::vector<std::shared_ptr<const Document>> records;
    Document unreadable = Document::object();
  };
  virtual std::shared_ptr<const Document> shared_node_health(const std::string& node_id);
  virtual SharedRecords shared_secondary_nodes_health(const std::string& primary_node_id);
};

// One node's health as the primary's monitor cycle judged it at `at` (whole
// seconds since the epoch, the judging node's clock): a point of the node's
// history. A value not known then is nullopt (a colour: empty).
struct HealthSample {
  std::string node_id;
  std::int64_t at = 0;
  std::optional<std::int64_t> age_seconds;  // the record's age at `at`
  std::string colour;                       // the stored status colour
  int severity = 3;                         // 0 ok, 1 warning, 2 critical, 3 unknown
  std::optional<std::int64_t> lag_bytes;
  std::optional<std::int64_t> lag_seconds;
  std::optional<double> disk_percent;  // the fullest file system
  std::optional<double> memory_percent;
  std::optional<double> swap_percent;
  std::optional<double> load_per_cpu;
  std::optional<std::int64_t> failed_services;
  bool operator==(const HealthSample&) const = default;
};

// The health history (utilities::ha::models::healthhistory): the samples of
// every node that the primary's cycles keep, beside the records and never in
// them. Full resolution for a day, then one sample per node and quarter of
// an hour, for the retention's days.
class HealthHistory {
 public:
  virtual ~HealthHistory() = default;
  // Keeps `samples` (taken at `now`) in one statement, then prunes what is
  // past the retention or thinned out, a bounded number of rows per call,
  // all in one transaction.
  virtual void keep_samples(const std::vector<HealthSample>& samples, std::int64_t now,
                            std::int64_t retention_days) = 0;
  // The samples taken at or after `since` (of `node_id` alone when given),
  // oldest first and, at one time, in node id order; at most `limit` of
  // them (the oldest).
  virtual std::vector<HealthSample> samples_since(const std::optional<std::string>& node_id,
                                                  std::int64_t since, std::size_t limit) = 0;
};

// What a node's own database says of its role, recorded every cycle beside
// the node's record (never in it, nor in the registry's metadata). A member
// left unset was not known: the database could not be asked, or the store
// has no standbys at all (the embedded store: role unknown, not applicable).
struct NodeFacts {
  std::string node_id;
  // Where the other nodes reach this node's database ([postgres]
  // advertise_host / advertise_port); empty / 0: nobody can ask this node.
  std::string advertise_host;
  int advertise_port = 0;
  std::optional<bool> in_recovery;       // pg_is_in_recovery()
  std::optional<std::int64_t> timeline;  // the timeline it writes or replays
  // On a standby: its WAL receiver's status ("streaming", ...) and when it
  // last heard from its primary (epoch seconds).
  std::optional<std::string> wal_receiver_status;
  std::optional<double> last_msg_receipt_time;
  // When the store wrote the row, by the store's clock (epoch seconds); 0 for
  // facts not stored yet.
  std::int64_t observed_at = 0;
  bool operator==(const NodeFacts&) const = default;
};

// One secondary to ask whether its standby still receives from the primary.
struct PeerQuestion {
  std::string node_id;
  std::string host;
  int port = 0;
};

// What a secondary's standby answered. `asked` false: it could not be asked
// (`why`: no answer, refused, no address, a role that may not read the WAL
// receiver); otherwise `wal_receiver_status` is empty when no WAL receiver
// runs, and `receipt_age` is the age, by the peer's own clock, of the last
// message from its primary. Whatever answered says its role too (a role
// that may not read the WAL receiver included): a promoted standby has no
// WAL receiver and accepts writes.
struct PeerAnswer {
  std::string node_id;
  bool asked = false;
  std::string why;
  std::string wal_receiver_status;
  std::optional<double> last_msg_receipt_time;  // epoch seconds
  std::optional<double> receipt_age;            // seconds
  std::optional<bool> in_recovery;              // pg_is_in_recovery()
  std::optional<std::int64_t> timeline;         // as NodeFacts::timeline
};

// Node facts (utilities::ha::facts): this node's database's role, the
// table of every node's facts, and the question put to the other
// secondaries' standbys.
class NodeFactsTable {
 public:
  virtual ~NodeFactsTable() = default;
  // This node's facts as its own database answers now (node_id and the
  // advertised address set; observed_at 0). Never raises for a database that
  // cannot be asked (its facts stay unknown); DeadlineExceeded passes.
  virtual NodeFacts observe_own_facts() = 0;
  // Stores `facts` as its node's row, stamped with the store's clock.
  virtual void store_node_facts(const NodeFacts& facts) = 0;
  // Every stored row, by node id.
  virtual std::map<std::string, NodeFacts> get_node_facts() = 0;
  // Asks every peer at once, each within [postgres] connect_timeout (and the
  // unit of work's deadline): one answer per question, in order. Never
  // raises but DeadlineExceeded; a peer whose ask could not start is not
  // asked, saying why.
  virtual std::vector<PeerAnswer> ask_peers(const std::vector<PeerQuestion>& questions) = 0;
};

// Stat collector (utilities::ha::stat_utils): measures the named sections.
class StatCollector {
 public:
  virtual ~StatCollector() = default;
  // A map with one entry per section. `options` is a map of named options
  // (`monitor_heartbeat_miss`, `other_nodes_health`, `is_ui_call`,
  // `check_vacuum_status`, `sections`, ...).
  virtual Document collect_stats(const std::vector<std::string>& sections,
                                 const Document& options) = 0;
};

// Statistics component (utilities::ha::stat): the database's replication view.
class Statistics {
 public:
  virtual ~Statistics() = default;
  // The database's current replicas: a list of maps, each with "node_name".
  // The list is shared, never changed once handed out: a component that
  // answers from one snapshot hands every caller the same list, which lets a
  // caller asking about many secondaries index it once.
  virtual std::shared_ptr<const Document> get_secondary_nodes_from_replication_table() = 0;
  // The primary's replication statistics: a list of maps, each with "node_id".
  virtual Document get_stat_for_primary() = 0;
  // The database's vacuum state, for the workflow section of the collector.
  virtual Document get_vacuum_status() = 0;
  // The database's replication as operators read it, from the same read as
  // the replication table: {"supported", "in_recovery", "read_at",
  // "replicas": [{"node_name", "state", "sync_state", "client_addr",
  // "positions": {"sent", "write", "flush", "replay"}, "lag_bytes": {the
  // same stages}, "lag_seconds": {"write", "flush", "replay"}}], "slots":
  // [{"slot_name", "slot_type", "active", "retained_bytes", "wal_status",
  // "safe_wal_size", "inactive_seconds"}], "receiver": {"status",
  // "receive_lsn", "replay_lsn", "pending_bytes", "last_msg_receipt_time",
  // "replay_age_seconds", "sender_host"} on a server in recovery, else
  // null}. An unknown figure is null.
  virtual Document get_replication_details() = 0;
  // On the primary, in its monitor cycle: keeps when each replication slot
  // was first seen inactive (the server keeps no such time), and forgets a
  // slot seen active or gone. Elsewhere nothing.
  virtual void track_slot_inactivity() = 0;
};

// Self-node monitoring (utilities::ha::monitor_self_node).
class SelfNodeMonitor {
 public:
  virtual ~SelfNodeMonitor() = default;
  // The findings for this node's fresh record: "" when there is nothing to
  // report, otherwise a text (HTML allowed) for the notification body.
  virtual Document perform_self_node_monitoring(const Document& record) = 0;
};

// HA settings store (utilities::ha::tunable).
class HaSettingsStore {
 public:
  virtual ~HaSettingsStore() = default;
  // The settings map, read afresh on every call.
  virtual Document get_ha_settings() = 0;
};

// Configuration reader (utilities::config::config).
class ConfigReader {
 public:
  virtual ~ConfigReader() = default;
  // The node configuration's section, or null when absent.
  virtual Document get(const std::string& section) = 0;
  // The state folder of this node: where it keeps what outlives a run (the
  // embedded store, the node list backup). $HA_HEALTH_STATE_DIR when set and
  // not empty, else [node].state_dir, else consts::DEFAULT_STATE_DIR. The
  // platform creates it when it starts; files in it are named by their users.
  virtual std::string state_dir() = 0;
};

// HA configuration component (utilities::ha::conf).
class HaConfig {
 public:
  virtual ~HaConfig() = default;
  // The node configuration as a map of sections.
  virtual Document read_config_file() = 0;
  // Later database access by this process goes to the database on this node.
  virtual void point_db_config_to_localhost() = 0;
};

// The three results of a command.
struct CommandResult {
  int ret = 0;  // exit status, 0 for success
  std::string out;
  std::string err;
};

// Common utilities (utilities::ha::common_utils).
class CommonUtils {
 public:
  virtual ~CommonUtils() = default;
  // Runs a fixed command text, split into words; no shell sees it.
  virtual CommandResult execute_cmd(const std::string& command) = 0;
  // Runs the argument vector as it is; no shell sees it. `wait_for_completion`
  // true waits for the command and captures both output texts.
  virtual CommandResult execute_cmd(const std::vector<std::string>& argv,
                                    bool wait_for_completion) = 0;
  // Writes `text` set off by dashes on `out` (or, with `print_using_logger`,
  // to the log instead).
  virtual void print_in_dash_string(std::ostream& out, const std::string& text,
                                    bool print_using_logger = false) = 0;
  // Writes one dataset (a map, a list of maps, or a scalar) on `out`.
  virtual void print_dataset(std::ostream& out, const Document& dataset) = 0;
  // Replaces the file at `path` whole with `content`, bits `mode`: a reader
  // never finds it half written, and a failed write leaves the previous file
  // as it was and no temporary file behind. The folder must exist. Raises
  // FileWriteError naming the path and the system's reason.
  virtual void replace_file_whole(const std::string& path, const std::string& content,
                                  unsigned mode) = 0;
  // The same, writing nothing when the file already holds exactly `content`
  // with bits `mode` (what the node keeps between cycles, mostly unchanged).
  virtual void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                             unsigned mode) = 0;
};

// utilities::util.
class Util {
 public:
  virtual ~Util() = default;
  // A map from each element's value under `key` to the element.
  virtual Document list_of_dict_to_dict(const Document& list, const std::string& key) = 0;
};

// One logger of the logging component.
class HaLogger {
 public:
  virtual ~HaLogger() = default;
  virtual void error(const std::string& text) = 0;
  virtual void warning(const std::string& text) = 0;
  virtual void info(const std::string& text) = 0;
  // `exc_info`, when given, is the error being handled: its type and stack
  // trace are written with the entry.
  virtual void debug(const std::string& text, const ErrorInfo* exc_info = nullptr) = 0;
};

// Logging component (qvlog).
class Logging {
 public:
  virtual ~Logging() = default;
  // The logger of the named module; the same object for the same name.
  virtual HaLogger& get_ha_logger(const std::string& name) = 0;
};

// Database probe (utilities::ha::postgres).
class PostgresProbe {
 public:
  virtual ~PostgresProbe() = default;
  // True when the database of `section` answered within its time-out.
  virtual bool can_connect_to_postgresql(const Document& section) = 0;
};

// Search-index probe (utilities::ha::es).
class SearchIndexProbe {
 public:
  virtual ~SearchIndexProbe() = default;
  virtual bool check_connection(const Document& section) = 0;
};

// Message-queue probe (utilities::ha::mq).
class MessageQueueProbe {
 public:
  virtual ~MessageQueueProbe() = default;
  virtual bool can_connect_to_mq(const Document& section) = 0;
};

// The system clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with fraction.
  virtual double time() = 0;
};

// What the stat collector asks of the health module: the two sections of
// this node's record that the module computes itself (the health module
// implements both). The platform hands them to the collector it builds, so
// that the collector never depends on the module.
class ConnectivityStatus {
 public:
  virtual ~ConnectivityStatus() = default;
  // The "connectivity" section: which of the database, the search index and
  // the message queue this node reaches. Probe errors pass.
  virtual Document get_connectivity_status() = 0;
};
class HeartbeatMissDetails {
 public:
  virtual ~HeartbeatMissDetails() = default;
  // The "remote" section: the heartbeat miss details of the records under
  // the option `other_nodes_health` of `options` (null when it is null).
  // Raises KeyError when the option is not given.
  virtual Document get_heartbeat_miss_details(const Document& options) = 0;
};

// The bundle of sibling components the module runs against. Every member must
// be set when the module is built over it; neither owns the components.
struct Siblings {
  ClusterRegistry* cluster = nullptr;
  NodeState* node = nullptr;
  ClusterHealthTable* clusterhealth = nullptr;
  HealthHistory* history = nullptr;
  StatCollector* stat_utils = nullptr;
  Statistics* stat = nullptr;
  SelfNodeMonitor* monitor_self_node = nullptr;
  HaSettingsStore* tunable = nullptr;
  ConfigReader* config = nullptr;
  HaConfig* conf = nullptr;
  CommonUtils* common_utils = nullptr;
  Util* util = nullptr;
  Logging* qvlog = nullptr;
  PostgresProbe* postgres = nullptr;
  SearchIndexProbe* es = nullptr;
  MessageQueueProbe* mq = nullptr;
  Clock* clock = nullptr;
  NodeFactsTable* facts = nullptr;
};

}  // namespace utilities::ha::contracts
