// Recording fakes of every sibling component, for the unit tests of the
// module's own logic.
//
// Every call is appended to one shared CallLog with its arguments, so a test
// can assert what the module asked and in which order. A test breaks one call
// with fail_on("component.method", error): the next call of that method
// raises the error (and every later one, unless `times` says otherwise).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/module.h"

namespace utilities::ha::testing {

using contracts::CommandResult;

struct Call {
  std::string name;  // "component.method", e.g. "cluster.get_cluster_nodes"
  Document args;     // the arguments as a list
};

class CallLog {
 public:
  void record(const std::string& name, Document args = Document::array());
  const std::vector<Call>& calls() const { return calls_; }
  // The names of the calls, in order.
  std::vector<std::string> names() const;
  // The names of the calls of one component ("cluster"), in order.
  std::vector<std::string> names_of(const std::string& component) const;
  std::size_t count(const std::string& name) const;
  // The arguments of the n-th call of `name` (0-based). Fails the test when absent.
  Document args_of(const std::string& name, std::size_t n = 0) const;
  void clear() { calls_.clear(); }

  // Makes the next `times` calls of `name` raise what `thrower` throws
  // (times < 0: every call).
  void fail_on(const std::string& name, std::function<void()> thrower, int times = -1);
  // Raises when a failure is armed for `name`.
  void maybe_fail(const std::string& name);

 private:
  struct Failure {
    std::function<void()> thrower;
    int remaining;
  };
  std::vector<Call> calls_;
  std::map<std::string, Failure> failures_;
};

struct LogEntry {
  std::string level;  // "error", "warning", "info", "debug"
  std::string text;
  bool has_exc_info = false;
  ErrorInfo exc_info;
};

class FakeLogger : public contracts::HaLogger {
 public:
  void error(const std::string& text) override {
    entries.push_back(LogEntry{"error", text, false, {}});
  }
  void warning(const std::string& text) override {
    entries.push_back(LogEntry{"warning", text, false, {}});
  }
  void info(const std::string& text) override {
    entries.push_back(LogEntry{"info", text, false, {}});
  }
  void debug(const std::string& text, const ErrorInfo* exc_info) override;
  std::vector<LogEntry> entries;
};

// Log entries are kept per logger, not in the call log.
class FakeLogging : public contracts::Logging {
 public:
  explicit FakeLogging(CallLog&) {}
  contracts::HaLogger& get_ha_logger(const std::string& name) override;
  std::map<std::string, FakeLogger> loggers;
};

class FakeCluster : public contracts::ClusterRegistry {
 public:
  explicit FakeCluster(CallLog& log) : log_(log) {}
  std::string SELF_NODE_ID() override;
  Document get_cluster_nodes() override;
  Document get_cluster_nodes(const Document& a, const Document& b, bool c) override;
  Document get_other_cluster_nodes() override;
  Document get_other_cluster_node_ids() override;
  Document get_cluster_node(const std::string& node_id, bool include_metadata) override;
  Document is_cluster_setup() override;

  std::string self_node_id = "node-1";
  Document nodes = Document::array();  // cluster node records, registry order
  // Answers of the query form get_cluster_nodes(null, null, true), one per
  // call; when empty, `nodes` is returned.
  std::deque<Document> query_form_answers;
  // null: every record of `nodes` but this node's.
  Document other_nodes = nullptr;
  // null: the nodeId of every other node.
  Document other_node_ids = nullptr;
  Document cluster_setup = true;

 private:
  CallLog& log_;
};

class FakeNode : public contracts::NodeState {
 public:
  explicit FakeNode(CallLog& log) : log_(log) {}
  std::string get_primary_node_id() override;
  bool is_primary() override;
  bool is_primary(const std::string& node_id) override;
  bool is_passive() override;
  bool is_passive(const std::string& node_id) override;
  Document get_env_mode(const Document& cluster_node) override;

  std::string primary_node_id = "node-1";
  std::string self_node_id = "node-1";  // kept equal to the registry's by FakeSiblings
  std::set<std::string> passive;
  std::map<std::string, Document> env_mode;  // by nodeId; absent: "operational"

 private:
  CallLog& log_;
};

class FakeClusterHealth : public contracts::ClusterHealthTable {
 public:
  explicit FakeClusterHealth(CallLog& log) : log_(log) {}
  std::string SELF_NODE_ID() override;
  void update_node_health(const Document& record) override;
  Document get_node_health(const std::string& node_id) override;
  Document get_secondary_nodes_health(const std::string& primary_node_id) override;
  std::optional<contracts::RecordWriteTime> get_node_health_write_time(
      const std::string& node_id) override;
  // The same token while records[node_id] stays equal to what it was when
  // last asked, a new one after it changed; null for a node without one.
  std::shared_ptr<const void> get_node_health_revision(const std::string& node_id) override;

  std::string self_node_id = "node-1";
  // Stored records by node id, each carrying "node_id"; insertion order is
  // the order of get_secondary_nodes_health.
  Document records = Document::object();
  // The store's write times by node id; a node without one has none.
  std::map<std::string, contracts::RecordWriteTime> write_times;

 private:
  CallLog& log_;
  // The record each token was handed out for.
  std::map<std::string, std::pair<Document, std::shared_ptr<const void>>> revisions_;
};

// The health history: what each cycle kept, in memory. Its calls are not
// in the shared call log (the cycle's order of calls is told by the others);
// `keeps` and `kept` show them.
class FakeHealthHistory : public contracts::HealthHistory {
 public:
  void keep_samples(const std::vector<contracts::HealthSample>& samples, std::int64_t now,
                    std::int64_t retention_days) override;
  std::vector<contracts::HealthSample> samples_since(const std::optional<std::string>& node_id,
                                                     std::int64_t since,
                                                     std::size_t limit) override;

  struct Keep {
    std::vector<contracts::HealthSample> samples;
    std::int64_t now = 0;
    std::int64_t retention_days = 0;
  };
  std::vector<Keep> keeps;
  // Every sample kept, in order.
  std::vector<contracts::HealthSample> kept;
  // When set, keep_samples calls it first (a test's fault: it raises).
  std::function<void()> fault;
};

class FakeStatCollector : public contracts::StatCollector {
 public:
  explicit FakeStatCollector(CallLog& log) : log_(log) {}
  Document collect_stats(const std::vector<std::string>& sections,
                         const Document& options) override;
  // The result of every call.
  Document result = Document::object();

 private:
  CallLog& log_;
};

// A document handed out shared, as a component answering from a snapshot
// does: the same pointer until another document is assigned.
class SharedDocument {
 public:
  SharedDocument& operator=(Document document) {
    value_ = std::make_shared<const Document>(std::move(document));
    return *this;
  }
  const std::shared_ptr<const Document>& get() const { return value_; }
  // The document itself, to read or to keep for later.
  operator const Document&() const { return *value_; }

 private:
  std::shared_ptr<const Document> value_ = std::make_shared<const Document>(Document::array());
};

class FakeStatistics : public contracts::Statistics {
 public:
  explicit FakeStatistics(CallLog& log) : log_(log) {}
  // The same list (the same pointer) until the test assigns another.
  std::shared_ptr<const Document> get_secondary_nodes_from_replication_table() override;
  Document get_stat_for_primary() override;
  Document get_vacuum_status() override;
  Document get_replication_details() override;
  void track_slot_inactivity() override;
  Document vacuum_status = Document::object();
  // {"supported": false} until a test gives details.
  Document replication_details = {{"supported", false}};
  SharedDocument replication_table;
  Document stat_for_primary = Document::array();

 private:
  CallLog& log_;
};

class FakeSelfNodeMonitor : public contracts::SelfNodeMonitor {
 public:
  explicit FakeSelfNodeMonitor(CallLog& log) : log_(log) {}
  Document perform_self_node_monitoring(const Document& record) override;
  Document result = "";

 private:
  CallLog& log_;
};

class FakeSettings : public contracts::HaSettingsStore {
 public:
  explicit FakeSettings(CallLog& log) : log_(log) {}
  Document get_ha_settings() override;
  Document settings = Document::object();

 private:
  CallLog& log_;
};

class FakeConfigReader : public contracts::ConfigReader {
 public:
  explicit FakeConfigReader(CallLog& log) : log_(log) {}
  Document get(const std::string& section) override;
  std::string state_dir() override;
  Document sections = Document::object();  // section name -> section
  std::string state_folder = consts::DEFAULT_STATE_DIR;

 private:
  CallLog& log_;
};

class FakeHaConfig : public contracts::HaConfig {
 public:
  explicit FakeHaConfig(CallLog& log) : log_(log) {}
  Document read_config_file() override;
  void point_db_config_to_localhost() override;
  Document config = {{"postgres", {{"external", false}}}};
  int pointed_to_localhost = 0;

 private:
  CallLog& log_;
};

class FakeCommonUtils : public contracts::CommonUtils {
 public:
  explicit FakeCommonUtils(CallLog& log) : log_(log) {}
  CommandResult execute_cmd(const std::string& command) override;
  CommandResult execute_cmd(const std::vector<std::string>& argv,
                            bool wait_for_completion) override;
  // Writes "[dash]" text "[/dash]" and "[dataset]" compact-JSON "[/dataset]",
  // each on its own line, on the output given, so a golden text shows where
  // the printers were called and with what. The call is recorded with its
  // other arguments.
  void print_in_dash_string(std::ostream& out, const std::string& text,
                            bool print_using_logger) override;
  void print_dataset(std::ostream& out, const Document& dataset) override;
  // Recorded with their arguments (the content included), then written
  // through the real code (common_utils/file_replacement.h), so that a test
  // reads the file as the module left it.
  void replace_file_whole(const std::string& path, const std::string& content,
                          unsigned mode) override;
  void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                     unsigned mode) override;

  // Results handed out in order; when empty, `default_result`.
  std::deque<CommandResult> results;
  CommandResult default_result{0, "", ""};

 private:
  CallLog& log_;
};

class FakeUtil : public contracts::Util {
 public:
  explicit FakeUtil(CallLog& log) : log_(log) {}
  Document list_of_dict_to_dict(const Document& list, const std::string& key) override;

 private:
  CallLog& log_;
};

class FakeProbes : public contracts::PostgresProbe,
                   public contracts::SearchIndexProbe,
                   public contracts::MessageQueueProbe {
 public:
  explicit FakeProbes(CallLog& log) : log_(log) {}
  bool can_connect_to_postgresql(const Document& section) override;
  bool check_connection(const Document& section) override;
  bool can_connect_to_mq(const Document& section) override;
  bool postgres_up = true;
  bool es_up = true;
  bool mq_up = true;

 private:
  CallLog& log_;
};

class FakeClock : public contracts::Clock {
 public:
  double time() override { return now; }
  double now = 1766000000.0;
};

// Node facts kept in memory: the stored rows, this node's own facts as its
// database would answer, and each peer's answer by node id (a peer without
// one could not be asked: "no answer").
class FakeFacts : public contracts::NodeFactsTable {
 public:
  explicit FakeFacts(CallLog& log) : log_(log) {}
  contracts::NodeFacts observe_own_facts() override;
  void store_node_facts(const contracts::NodeFacts& facts) override;
  std::map<std::string, contracts::NodeFacts> get_node_facts() override;
  std::vector<contracts::PeerAnswer> ask_peers(
      const std::vector<contracts::PeerQuestion>& questions) override;

  contracts::NodeFacts own;
  std::map<std::string, contracts::NodeFacts> stored;
  std::map<std::string, contracts::PeerAnswer> answers;
  std::vector<contracts::PeerQuestion> asked;  // every question put, in order
  std::int64_t store_now = 1766000000;         // observed_at of what is stored

 private:
  CallLog& log_;
};

// All fakes, bound together.
class FakeSiblings {
 public:
  FakeSiblings();
  contracts::Siblings bundle();

  // Sets this node's id everywhere it is offered.
  void set_self_node_id(const std::string& id);
  // The log entries of the module's logger.
  std::vector<LogEntry>& log_entries();

  CallLog log;
  FakeCluster cluster{log};
  FakeNode node{log};
  FakeClusterHealth clusterhealth{log};
  FakeHealthHistory history;
  FakeStatCollector stat_utils{log};
  FakeStatistics stat{log};
  FakeSelfNodeMonitor monitor_self_node{log};
  FakeSettings tunable{log};
  FakeConfigReader config{log};
  FakeHaConfig conf{log};
  FakeCommonUtils common_utils{log};
  FakeUtil util{log};
  FakeLogging qvlog{log};
  FakeProbes probes{log};
  FakeClock clock;
  FakeFacts facts{log};
};

// The fixture: a fresh set of fakes for each test, and the module built over
// them (with its own, empty node name map). A test that needs another bundle
// builds a module of its own over it.
class SiblingsTest : public ::testing::Test {
 protected:
  FakeSiblings fakes;
  health::Module module{fakes.bundle()};
};

// A cluster node record.
Document cluster_node(const std::string& id, const std::string& name,
                      const Document& metadata = nullptr, const std::string& role = "secondary");

// A node's stored health record with every section the report shows (the
// view judges a record the report cannot show unusable), its services and
// connections as given.
Document shown_record(const std::string& id, std::int64_t timestamp,
                      const std::string& status = consts::NODE_HEALTH_GREEN,
                      const Document& not_running = Document::array(),
                      const Document& not_connected = Document::array());

}  // namespace utilities::ha::testing
