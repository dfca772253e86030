#include "tests/support/fake_siblings.h"

#include <ostream>

#include "utilities/ha/common_utils/file_replacement.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::testing {

// --- CallLog -------------------------------------------------------------------

void CallLog::record(const std::string& name, Document args) {
  // Stored before the failure check, so a call that raises still shows up in names() and count().
  calls_.push_back({name, std::move(args)});
  maybe_fail(name);
}

std::vector<std::string> CallLog::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.name);
  return out;
}

std::vector<std::string> CallLog::names_of(const std::string& component) const {
  std::vector<std::string> out;
  // The dot keeps component names apart: "cluster." matches "cluster.get_cluster_nodes" but not
  // "clusterhealth.get_node_health".
  const std::string prefix = component + ".";
  for (const auto& c : calls_) {
    // Searching backwards from position 0 can match only at the start of the name, which makes
    // this a prefix test.
    if (c.name.rfind(prefix, 0) == 0) out.push_back(c.name);
  }
  return out;
}

std::size_t CallLog::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.name == name ? 1 : 0;
  return n;
}

Document CallLog::args_of(const std::string& name, std::size_t n) const {
  std::size_t seen = 0;
  for (const auto& c : calls_) {
    // The counter advances only on a matching name, because && skips the right side otherwise. For
    // n = 1 the first match compares 0 with 1 and moves on, and the second compares 1 with 1 and
    // returns.
    if (c.name == name && seen++ == n) return c.args;
  }
  // Marks the test failed without stopping it, so the caller goes on with a null document.
  ADD_FAILURE() << "no call #" << n << " of " << name;
  return nullptr;
}

void CallLog::fail_on(const std::string& name, std::function<void()> thrower, int times) {
  // Arming a name again replaces its earlier failure and count, so times = 0 disarms it.
  failures_[name] = {std::move(thrower), times};
}

void CallLog::maybe_fail(const std::string& name) {
  auto it = failures_.find(name);
  // A used-up failure stays in the map with remaining 0 and is passed over here.
  if (it == failures_.end() || it->second.remaining == 0) return;
  // Counted down before the thrower runs, since nothing after a throw would execute. A negative
  // count is left alone and so never runs out.
  if (it->second.remaining > 0) --it->second.remaining;
  it->second.thrower();
}

// --- Logging -------------------------------------------------------------------------

void FakeLogger::debug(const std::string& text, const ErrorInfo* exc_info) {
  LogEntry entry{"debug", text, false, {}};
  if (exc_info != nullptr) {
    entry.has_exc_info = true;
    // Copies the error, so the entry stays valid after the caller's object is gone.
    entry.exc_info = *exc_info;
  }
  entries.push_back(std::move(entry));
}

// The first request for a name creates its logger. A std::map does not move its elements on
// insertion, so references handed out earlier stay valid as more loggers are added.
contracts::HaLogger& FakeLogging::get_ha_logger(const std::string& name) { return loggers[name]; }

// --- Cluster registry ------------------------------------------------------------------

std::string FakeCluster::SELF_NODE_ID() {
  log_.record("cluster.SELF_NODE_ID");
  return self_node_id;
}

Document FakeCluster::get_cluster_nodes() {
  log_.record("cluster.get_cluster_nodes");
  return nodes;
}

Document FakeCluster::get_cluster_nodes(const Document& a, const Document& b, bool c) {
  // Logged under the same name as the form without arguments, so count() adds both up; the
  // argument list, empty or of three, tells them apart.
  log_.record("cluster.get_cluster_nodes", Document::array({a, b, c}));
  if (!query_form_answers.empty()) {
    // Copied out before pop_front destroys the queued element.
    Document answer = query_form_answers.front();
    query_form_answers.pop_front();
    return answer;
  }
  return nodes;
}

Document FakeCluster::get_other_cluster_nodes() {
  log_.record("cluster.get_other_cluster_nodes");
  // Only null means "derive from nodes". An empty array set by a test is returned as it is, which
  // lets the test claim there are no other nodes.
  if (!other_nodes.is_null()) return other_nodes;
  Document others = Document::array();
  for (const auto& n : nodes) {
    if (n.value("nodeId", "") != self_node_id) others.push_back(n);
  }
  return others;
}

Document FakeCluster::get_other_cluster_node_ids() {
  log_.record("cluster.get_other_cluster_node_ids");
  // Independent of other_nodes: overriding one leaves the other derived from nodes.
  if (!other_node_ids.is_null()) return other_node_ids;
  Document ids = Document::array();
  for (const auto& n : nodes) {
    if (n.value("nodeId", "") != self_node_id) ids.push_back(n["nodeId"]);
  }
  return ids;
}

// Returns a list even for a single node, and an empty one for an unknown id. include_metadata is
// only recorded; the records come back as the test stored them.
Document FakeCluster::get_cluster_node(const std::string& node_id, bool include_metadata) {
  log_.record("cluster.get_cluster_node", Document::array({node_id, include_metadata}));
  Document found = Document::array();
  for (const auto& n : nodes) {
    if (n.value("nodeId", "") == node_id) found.push_back(n);
  }
  return found;
}

Document FakeCluster::is_cluster_setup() {
  log_.record("cluster.is_cluster_setup");
  return cluster_setup;
}

// --- Node state -------------------------------------------------------------------------

std::string FakeNode::get_primary_node_id() {
  log_.record("node.get_primary_node_id");
  return primary_node_id;
}

bool FakeNode::is_primary() {
  log_.record("node.is_primary");
  // Compares this fake's own copy of the node id, which is why FakeSiblings::set_self_node_id has
  // to update it along with the registry's.
  return self_node_id == primary_node_id;
}

bool FakeNode::is_primary(const std::string& node_id) {
  log_.record("node.is_primary", Document::array({node_id}));
  return node_id == primary_node_id;
}

bool FakeNode::is_passive() {
  log_.record("node.is_passive");
  return passive.count(self_node_id) != 0;
}

bool FakeNode::is_passive(const std::string& node_id) {
  log_.record("node.is_passive", Document::array({node_id}));
  return passive.count(node_id) != 0;
}

Document FakeNode::get_env_mode(const Document& cluster_node) {
  log_.record("node.get_env_mode", Document::array({cluster_node}));
  auto it = env_mode.find(cluster_node.value("nodeId", ""));
  return it == env_mode.end() ? Document("operational") : it->second;
}

// --- Cluster-health table -----------------------------------------------------------------

std::string FakeClusterHealth::SELF_NODE_ID() {
  log_.record("clusterhealth.SELF_NODE_ID");
  return self_node_id;
}

void FakeClusterHealth::update_node_health(const Document& record) {
  log_.record("clusterhealth.update_node_health", Document::array({record}));
  Document stored = record;
  // The stored row is filed under this node's id whatever node_id the caller passed. The call log
  // keeps the record as it was given.
  stored["node_id"] = self_node_id;
  // Replaces the whole earlier record rather than merging into it. write_times is not touched, so
  // a test that needs a write time sets it separately.
  records[self_node_id] = std::move(stored);
}

Document FakeClusterHealth::get_node_health(const std::string& node_id) {
  log_.record("clusterhealth.get_node_health", Document::array({node_id}));
  auto it = records.find(node_id);
  return it == records.end() ? Document(nullptr) : *it;
}

Document FakeClusterHealth::get_secondary_nodes_health(const std::string& primary_node_id) {
  log_.record("clusterhealth.get_secondary_nodes_health", Document::array({primary_node_id}));
  Document out = Document::array();
  for (auto it = records.begin(); it != records.end(); ++it) {
    // Leaves out only the given primary, so this node's own record is included whenever it is not
    // the primary.
    if (it.key() != primary_node_id) out.push_back(it.value());
  }
  return out;
}

std::optional<contracts::RecordWriteTime> FakeClusterHealth::get_node_health_write_time(
    const std::string& node_id) {
  log_.record("clusterhealth.get_node_health_write_time", Document::array({node_id}));
  const auto it = write_times.find(node_id);
  if (it == write_times.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const void> FakeClusterHealth::get_node_health_revision(
    const std::string& node_id) {
  const auto it = records.find(node_id);
  if (it == records.end()) {
    // Forgetting the token means that a record which is removed and later put back, even with
    // equal content, gets a new one.
    revisions_.erase(node_id);
    return nullptr;
  }
  // Inserts an empty pair the first time a node is asked about; the missing token then forces one
  // to be created below.
  auto& [seen, token] = revisions_[node_id];
  if (!token || seen != *it) {
    seen = *it;
    // Only the pointer's identity matters, not the 0 it points to. The new object is allocated
    // before the old token is released, so the two addresses differ.
    token = std::make_shared<const int>(0);
  }
  return token;
}

// --- Statistics ---------------------------------------------------------------------------

Document FakeStatCollector::collect_stats(const std::vector<std::string>& sections,
                                          const Document& options) {
  log_.record("stat_utils.collect_stats", Document::array({sections, options}));
  return result;
}

std::shared_ptr<const Document> FakeStatistics::get_secondary_nodes_from_replication_table() {
  log_.record("stat.get_secondary_nodes_from_replication_table");
  // Hands out the shared pointer itself, so a caller can detect an unchanged table by comparing
  // pointers.
  return replication_table.get();
}

Document FakeStatistics::get_stat_for_primary() {
  log_.record("stat.get_stat_for_primary");
  return stat_for_primary;
}

Document FakeStatistics::get_vacuum_status() {
  log_.record("stat.get_vacuum_status");
  return vacuum_status;
}

Document FakeStatistics::get_replication_details() {
  log_.record("stat.get_replication_details");
  return replication_details;
}

void FakeStatistics::track_slot_inactivity() { log_.record("stat.track_slot_inactivity"); }

Document FakeSelfNodeMonitor::perform_self_node_monitoring(const Document& record) {
  log_.record("monitor_self_node.perform_self_node_monitoring", Document::array({record}));
  return result;
}

Document FakeSettings::get_ha_settings() {
  log_.record("tunable.get_ha_settings");
  return settings;
}

Document FakeConfigReader::get(const std::string& section) {
  log_.record("config.get", Document::array({section}));
  auto it = sections.find(section);
  return it == sections.end() ? Document(nullptr) : *it;
}

std::string FakeConfigReader::state_dir() {
  log_.record("config.state_dir");
  return state_folder;
}

Document FakeHaConfig::read_config_file() {
  log_.record("conf.read_config_file");
  return config;
}

void FakeHaConfig::point_db_config_to_localhost() {
  log_.record("conf.point_db_config_to_localhost");
  // Reached only when no failure was raised above, so it counts the completed calls. config keeps
  // its content.
  ++pointed_to_localhost;
}

// --- Common utilities ------------------------------------------------------------------------

CommandResult FakeCommonUtils::execute_cmd(const std::string& command) {
  log_.record("common_utils.execute_cmd", Document::array({command}));
  // Both forms of execute_cmd draw on this one queue in call order. With one queued result, a
  // string call followed by an argv call gets that result and then default_result.
  if (!results.empty()) {
    CommandResult r = results.front();
    results.pop_front();
    return r;
  }
  return default_result;
}

CommandResult FakeCommonUtils::execute_cmd(const std::vector<std::string>& argv,
                                           bool wait_for_completion) {
  // Shares its name with the string form; in args_of the first argument is a list here and a plain
  // string there.
  log_.record("common_utils.execute_cmd", Document::array({argv, wait_for_completion}));
  if (!results.empty()) {
    CommandResult r = results.front();
    results.pop_front();
    return r;
  }
  return default_result;
}

void FakeCommonUtils::print_in_dash_string(std::ostream& out, const std::string& text,
                                           bool print_using_logger) {
  log_.record("common_utils.print_in_dash_string", Document::array({text, print_using_logger}));
  // Written to the stream whatever print_using_logger says; the flag is visible only in the call
  // log.
  out << "[dash]" << text << "[/dash]\n";
}

void FakeCommonUtils::print_dataset(std::ostream& out, const Document& dataset) {
  log_.record("common_utils.print_dataset", Document::array({dataset}));
  out << "[dataset]" << dumps(dataset) << "[/dataset]\n";
}

void FakeCommonUtils::replace_file_whole(const std::string& path, const std::string& content,
                                         unsigned mode) {
  log_.record("common_utils.replace_file_whole", Document::array({path, content, mode}));
  // The namespace qualifier selects the real function; the bare name would call this method again.
  // Because recording comes first, an armed failure leaves the file untouched.
  common_utils::replace_file_whole(path, content, mode);
}

void FakeCommonUtils::replace_file_whole_if_changed(const std::string& path,
                                                    const std::string& content, unsigned mode) {
  log_.record("common_utils.replace_file_whole_if_changed", Document::array({path, content, mode}));
  common_utils::replace_file_whole_if_changed(path, content, mode);
}

Document FakeUtil::list_of_dict_to_dict(const Document& list, const std::string& key) {
  log_.record("util.list_of_dict_to_dict", Document::array({list, key}));
  Document out = Document::object();
  // Elements sharing a key overwrite each other and the last one wins: keyed by "id",
  // [{"id":"a","v":1},{"id":"a","v":2}] gives {"a":{"id":"a","v":2}}.
  for (const auto& element : list) out[get_strict(element, key).get<std::string>()] = element;
  return out;
}

// --- Probes -----------------------------------------------------------------------------------

bool FakeProbes::can_connect_to_postgresql(const Document& section) {
  // The section is recorded but does not influence the answer, which is just the flag the test
  // set.
  log_.record("postgres.can_connect_to_postgresql", Document::array({section}));
  return postgres_up;
}

bool FakeProbes::check_connection(const Document& section) {
  log_.record("es.check_connection", Document::array({section}));
  return es_up;
}

bool FakeProbes::can_connect_to_mq(const Document& section) {
  log_.record("mq.can_connect_to_mq", Document::array({section}));
  return mq_up;
}

// --- Health history -----------------------------------------------------------------------

void FakeHealthHistory::keep_samples(const std::vector<contracts::HealthSample>& samples,
                                     std::int64_t now, std::int64_t retention_days) {
  // Runs before anything is stored, so a fault that throws leaves both keeps and kept as they
  // were.
  if (fault) fault();
  keeps.push_back(Keep{samples, now, retention_days});
  // Samples pile up across calls; retention_days is noted in keeps but nothing is pruned by it.
  kept.insert(kept.end(), samples.begin(), samples.end());
}

std::vector<contracts::HealthSample> FakeHealthHistory::samples_since(
    const std::optional<std::string>& node_id, std::int64_t since, std::size_t limit) {
  std::vector<contracts::HealthSample> out;
  for (const auto& sample : kept) {
    // Checked before adding, so a limit of 0 yields nothing and the earliest kept matches win.
    // With samples at 10, 20 and 30, since 20 and limit 1 return only the one at 20.
    if (out.size() >= limit) break;
    // The lower bound is inclusive, and an absent node_id matches the samples of all nodes.
    if (sample.at >= since && (!node_id || sample.node_id == *node_id)) out.push_back(sample);
  }
  return out;
}

// --- Bundle -------------------------------------------------------------------------------------

FakeSiblings::FakeSiblings() { set_self_node_id("node-1"); }

// The bundle holds plain pointers into this object, so it must not be used after this FakeSiblings
// is destroyed.
contracts::Siblings FakeSiblings::bundle() {
  contracts::Siblings s;
  s.cluster = &cluster;
  s.node = &node;
  s.clusterhealth = &clusterhealth;
  s.history = &history;
  s.stat_utils = &stat_utils;
  s.stat = &stat;
  s.monitor_self_node = &monitor_self_node;
  s.tunable = &tunable;
  s.config = &config;
  s.conf = &conf;
  s.common_utils = &common_utils;
  s.util = &util;
  s.qvlog = &qvlog;
  // One object serves all three probe interfaces; each assignment converts it to the matching base
  // class.
  s.postgres = &probes;
  s.es = &probes;
  s.mq = &probes;
  s.clock = &clock;
  s.facts = &facts;
  return s;
}

// Leaves node.primary_node_id alone: after switching to "node-2" with the primary still "node-1",
// is_primary() answers false.
void FakeSiblings::set_self_node_id(const std::string& id) {
  cluster.self_node_id = id;
  node.self_node_id = id;
  clusterhealth.self_node_id = id;
}

std::vector<LogEntry>& FakeSiblings::log_entries() {
  // Indexing creates the logger if nothing has asked for it yet, so a test gets an empty list
  // rather than an error. Entries of other loggers are not included.
  return qvlog.loggers["utilities.ha.health"].entries;
}

Document cluster_node(const std::string& id, const std::string& name, const Document& metadata,
                      const std::string& role) {
  Document n = {{"nodeId", id}, {"nodeName", name}};
  // Null metadata leaves the key out altogether instead of storing a null under it.
  if (!metadata.is_null()) n["nodeMetadata"] = metadata;
  n["status"] = "active";
  n["role"] = role;
  return n;
}

contracts::NodeFacts FakeFacts::observe_own_facts() {
  log_.record("facts.observe_own_facts");
  log_.maybe_fail("facts.observe_own_facts");
  return own;
}

void FakeFacts::store_node_facts(const contracts::NodeFacts& facts) {
  // Only the node id goes into the call log; the full facts are found in stored.
  log_.record("facts.store_node_facts", Document::array({facts.node_id}));
  log_.maybe_fail("facts.store_node_facts");
  contracts::NodeFacts kept = facts;
  // The row carries the fake store's time and not the caller's observed_at, so a test controls the
  // age of rows through store_now.
  kept.observed_at = store_now;
  stored[facts.node_id] = kept;
}

std::map<std::string, contracts::NodeFacts> FakeFacts::get_node_facts() {
  log_.record("facts.get_node_facts");
  log_.maybe_fail("facts.get_node_facts");
  return stored;
}

std::vector<contracts::PeerAnswer> FakeFacts::ask_peers(
    const std::vector<contracts::PeerQuestion>& questions) {
  // Logs just the number of questions; their content is kept in asked, which stays unchanged if
  // this call raises.
  log_.record("facts.ask_peers", Document::array({static_cast<std::int64_t>(questions.size())}));
  log_.maybe_fail("facts.ask_peers");
  std::vector<contracts::PeerAnswer> out;
  for (const auto& question : questions) {
    asked.push_back(question);
    const auto it = answers.find(question.node_id);
    if (it != answers.end()) {
      out.push_back(it->second);
      // Stamped from the question, so a test need not fill in node_id in the answers it prepares.
      out.back().node_id = question.node_id;
    } else {
      // A peer without a prepared answer still gets an entry, so the result has one answer per
      // question, in question order.
      contracts::PeerAnswer none;
      none.node_id = question.node_id;
      none.why = "no answer within 3 s";
      out.push_back(none);
    }
  }
  return out;
}

Document shown_record(const std::string& id, std::int64_t timestamp, const std::string& status,
                      const Document& not_running, const Document& not_connected) {
  return {{"node_id", id},
          {"timestamp", timestamp},
          {"status", status},
          {"services", {{"not_running", not_running}}},
          {"connectivity", {{"not_connected", not_connected}}},
          {"cpu", Document::object()},
          {"memory", {{"ram", Document::object()}, {"swap", Document::object()}}},
          {"disk", Document::array()},
          {"misc_stat", {{"uptime", nullptr}}},
          {"workflow", {{"mq", {{"total_size", 0}}}}}};
}

}  // namespace utilities::ha::testing
