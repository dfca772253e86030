// The benchmark driver on the real platform: the components of one node and
// a health module over them, with timing forwarders around the probes, the
// collector and the command runner (each forwards every call and adds up the
// time spent in it).
//
//   ha_bench_platform --config NODE.toml collect --repeat R
//       R full collections of this host (every section of the monitor list)
//       and R of each section alone.
//   ha_bench_platform --config NODE.toml seed N
//       registers the synthetic secondaries 1..N (joins and stored records);
//       already registered ones are renewed.
//   ha_bench_platform --config NODE.toml cycle --repeat R [--synthetic N]
//       R monitor cycles after one that opens the store, each with its round
//       trips, connections and time split; then the round-trip floor: as many
//       SELECT 1 on the store's own connection. --synthetic N adds the
//       replication entries of the synthetic secondaries 1..N to what the
//       database reports (the real queries still run).
//   ha_bench_platform --config NODE.toml loop --cycles C --mark 10,10000
//       C monitor cycles back to back; resident memory at each mark.
//   ha_bench_platform --config NODE.toml refresh --repeat R --changed-percent P
//       the cluster state of the store, every part, read R times whole (a
//       scope that reads afresh, as one command reads it) and R times
//       refreshed (a refreshing scope, as `serve` and `monitor --interval`
//       read it) after another connection stored P % of the records again:
//       the secondaries' records, spread over the table; then R times with
//       this node's own record stored again among them too (on a primary it
//       holds every secondary's replication and reach, a fifth of the
//       table's bytes at 10 000 secondaries).
//   ha_bench_platform --config NODE.toml view --repeat R --changed-percent P
//       the cluster view as the HTTP side reads it, on two readers of their
//       own: R refreshes that take again the rows whose inputs did not change
//       (cluster_view_reuse.h), in turn with R that judge every node, after
//       another connection stored P % of the records again before each pair;
//       the wall and CPU time of each (medians).
//   ha_bench_platform --config NODE.toml ask --peers N --port P --unreachable-port U
//       the question a secondary that lost the primary's database puts to the
//       other secondaries: N peers asked at once, N - 1 of them the database
//       at 127.0.0.1:P, one at 127.0.0.1:U (whose packets the caller drops),
//       R times; each round's time and how many answered.
//
// Run under LD_PRELOAD of libha_bench_pq_counter.so for the round-trip
// figures (without it they are reported as null). Each subcommand prints one
// JSON document.
#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/pq_counter.h"
#include "bench/synthetic.h"
#include "handlerworkers/cluster/cluster.h"
#include "utilities/config/config.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/facts/node_facts.h"
#include "utilities/ha/health/cluster_view_reuse.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/module.h"
#include "utilities/ha/models/clusterhealth/clusterhealth.h"
#include "utilities/ha/platform/cluster_view_reading.h"
#include "utilities/ha/platform/platform.h"
#include "utilities/ha/stat_utils/stat_utils.h"
#include "utilities/ha/store/database.h"

namespace {

using utilities::ha::Document;
using utilities::ha::dumps;
namespace contracts = utilities::ha::contracts;
namespace consts = utilities::ha::consts;
namespace health = utilities::ha::health;
namespace platform = utilities::ha::platform;
namespace stat_utils = utilities::ha::stat_utils;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

Document to_doc(const std::vector<double>& v) {
  Document out = Document::array();
  for (double x : v) out.push_back(x);
  return out;
}

// Resident memory of this process (kB): VmRSS and VmHWM from
// /proc/self/status; from /proc/self/smaps_rollup the proportional share
// (Pss) and what no other process shares (Private = clean + dirty), which
// leave out the pages of shared libraries that other processes map too.
Document memory_status() {
  Document out = Document::object();
  std::string line;
  std::ifstream status("/proc/self/status");
  while (std::getline(status, line)) {
    for (const char* key : {"VmRSS", "VmHWM"}) {
      const std::string prefix = std::string(key) + ":";
      if (line.rfind(prefix, 0) == 0)
        out[std::string(key) + "_kb"] = std::stoll(line.substr(prefix.size()));
    }
  }
  std::ifstream rollup("/proc/self/smaps_rollup");
  long long private_kb = 0;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) out["Pss_kb"] = std::stoll(line.substr(4));
    if (line.rfind("Private_Clean:", 0) == 0) private_kb += std::stoll(line.substr(14));
    if (line.rfind("Private_Dirty:", 0) == 0) private_kb += std::stoll(line.substr(14));
  }
  out["Private_kb"] = private_kb;
  return out;
}

// --- Time spent in the siblings ---------------------------------------------------

class Timers {
 public:
  class Scope {
   public:
    Scope(Timers& t, const char* name) : t_(t), name_(name), start_(Clock::now()) {}
    ~Scope() {
      auto& e = t_.entries_[name_];
      e.first += 1;
      e.second += ms_since(start_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Timers& t_;
    const char* name_;
    Clock::time_point start_;
  };
  void reset() { entries_.clear(); }
  double ms(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? 0.0 : it->second.second;
  }
  Document snapshot() const {
    Document out = Document::object();
    for (const auto& [name, e] : entries_) out[name] = {{"calls", e.first}, {"ms", e.second}};
    return out;
  }

 private:
  std::map<std::string, std::pair<long, double>> entries_;
};

Timers g_timers;

class TimedProbes : public contracts::PostgresProbe,
                    public contracts::SearchIndexProbe,
                    public contracts::MessageQueueProbe {
 public:
  TimedProbes(contracts::PostgresProbe* pg, contracts::SearchIndexProbe* es,
              contracts::MessageQueueProbe* mq)
      : pg_(pg), es_(es), mq_(mq) {}
  bool can_connect_to_postgresql(const Document& section) override {
    Timers::Scope t(g_timers, "probe.postgres");
    return pg_->can_connect_to_postgresql(section);
  }
  bool check_connection(const Document& section) override {
    Timers::Scope t(g_timers, "probe.search_index");
    return es_->check_connection(section);
  }
  bool can_connect_to_mq(const Document& section) override {
    Timers::Scope t(g_timers, "probe.message_queue");
    return mq_->can_connect_to_mq(section);
  }

 private:
  contracts::PostgresProbe* pg_;
  contracts::SearchIndexProbe* es_;
  contracts::MessageQueueProbe* mq_;
};

class TimedCollector : public contracts::StatCollector {
 public:
  explicit TimedCollector(contracts::StatCollector* real) : real_(real) {}
  Document collect_stats(const std::vector<std::string>& sections,
                         const Document& options) override {
    Timers::Scope t(g_timers, "collector");
    return real_->collect_stats(sections, options);
  }

 private:
  contracts::StatCollector* real_;
};

class TimedCommonUtils : public contracts::CommonUtils {
 public:
  explicit TimedCommonUtils(contracts::CommonUtils* real) : real_(real) {}
  contracts::CommandResult execute_cmd(const std::string& command) override {
    Timers::Scope t(g_timers, "command");
    return real_->execute_cmd(command);
  }
  contracts::CommandResult execute_cmd(const std::vector<std::string>& argv,
                                       bool wait_for_completion) override {
    Timers::Scope t(g_timers, "command");
    return real_->execute_cmd(argv, wait_for_completion);
  }
  void print_in_dash_string(std::ostream& out, const std::string& text,
                            bool print_using_logger) override {
    real_->print_in_dash_string(out, text, print_using_logger);
  }
  void print_dataset(std::ostream& out, const Document& dataset) override {
    real_->print_dataset(out, dataset);
  }
  void replace_file_whole(const std::string& path, const std::string& content,
                          unsigned mode) override {
    real_->replace_file_whole(path, content, mode);
  }
  void replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                     unsigned mode) override {
    real_->replace_file_whole_if_changed(path, content, mode);
  }

 private:
  contracts::CommonUtils* real_;
};

// Forwards every query to the real statistics component and adds the
// replication entries of the synthetic secondaries 1..n to its answers, as if
// the database streamed to them too. The entries are made once; each answer
// gets a copy, as it would get rows of its own from the database.
class SyntheticReplication : public contracts::Statistics {
 public:
  SyntheticReplication(contracts::Statistics* real, int n)
      : real_(real), replicas_(Document::array()), entries_(Document::array()) {
    for (int i = 1; i <= n; ++i) {
      // Every 89th synthetic secondary has dropped out of replication.
      if (i % 89 == 0) continue;
      const Document e = bench::replication_entry(i);
      replicas_.push_back({{"node_name", e.at("node_name")},
                           {"state", e.at("state")},
                           {"client_addr", e.at("client_addr")},
                           {"total_lag_in_bytes", e.at("total_lag_in_bytes")}});
      Document entry = {{"node_id", e.at("nodeId")}};
      entry.update(e);
      entries_.push_back(std::move(entry));
    }
  }
  // One combined list for as long as the real component hands out one list
  // (one snapshot), as the real component does.
  std::shared_ptr<const Document> get_secondary_nodes_from_replication_table() override {
    std::shared_ptr<const Document> real = real_->get_secondary_nodes_from_replication_table();
    if (real == last_real_ && last_combined_) return last_combined_;
    auto rows = std::make_shared<Document>(*real);
    for (const auto& r : replicas_) rows->push_back(r);
    last_real_ = std::move(real);
    last_combined_ = rows;
    return rows;
  }
  Document get_stat_for_primary() override {
    Document entries = real_->get_stat_for_primary();
    if (!entries.is_array()) return entries;
    for (const auto& e : entries_) entries.push_back(e);
    return entries;
  }
  Document get_vacuum_status() override { return real_->get_vacuum_status(); }
  Document get_replication_details() override { return real_->get_replication_details(); }
  void track_slot_inactivity() override { real_->track_slot_inactivity(); }

 private:
  contracts::Statistics* real_;
  Document replicas_;
  std::shared_ptr<const Document> last_real_;
  std::shared_ptr<const Document> last_combined_;
  Document entries_;
};

// The real platform with the forwarders in front of it, and a module of the
// bench's own over them. The collector is given its siblings when it is built,
// so the bench builds its own, on the forwarders of the command runner and the
// statistics.
class BenchPlatform {
 public:
  BenchPlatform(const std::string& config_path, int synthetic)
      : platform_(platform::ConfigLocation{config_path, true}),
        real_(platform_.siblings()),
        probes_(real_.postgres, real_.es, real_.mq),
        common_utils_(real_.common_utils),
        stat_(real_.stat, synthetic),
        stat_utils_(
            {*real_.config, *real_.node, stat_, *real_.tunable, common_utils_, *real_.clock}),
        collector_(&stat_utils_) {
    contracts::Siblings s = real_;
    s.postgres = &probes_;
    s.es = &probes_;
    s.mq = &probes_;
    s.stat_utils = &collector_;
    s.common_utils = &common_utils_;
    s.stat = &stat_;
    module_ = std::make_unique<health::Module>(s);
    stat_utils_.computed_by(*module_, *module_);
  }
  platform::Platform& real() { return platform_; }
  const contracts::Siblings& real_siblings() const { return real_; }
  health::Module& module() { return *module_; }
  contracts::StatCollector& collector() { return collector_; }

 private:
  platform::Platform platform_;
  contracts::Siblings real_;
  TimedProbes probes_;
  TimedCommonUtils common_utils_;
  SyntheticReplication stat_;
  stat_utils::StatUtils stat_utils_;
  TimedCollector collector_;
  std::unique_ptr<health::Module> module_;
};

// --- Round trips --------------------------------------------------------------------

HaBenchPqCountsFn pq_counts_fn() {
  return reinterpret_cast<HaBenchPqCountsFn>(dlsym(RTLD_DEFAULT, "ha_bench_pq_counts"));
}

struct PqDelta {
  long long round_trips = 0, opened = 0, closed = 0;
  double query_ms = 0, connect_ms = 0;
};

class PqWatch {
 public:
  PqWatch() : fn_(pq_counts_fn()) {
    if (fn_ != nullptr) start_ = fn_();
  }
  bool available() const { return fn_ != nullptr; }
  PqDelta delta() const {
    PqDelta d;
    if (fn_ == nullptr) return d;
    const HaBenchPqCounts now = fn_();
    d.round_trips = now.round_trips - start_.round_trips;
    d.opened = now.opened - start_.opened;
    d.closed = now.closed - start_.closed;
    d.query_ms = static_cast<double>(now.query_ns - start_.query_ns) / 1e6;
    d.connect_ms = static_cast<double>(now.connect_ns - start_.connect_ns) / 1e6;
    return d;
  }

 private:
  HaBenchPqCountsFn fn_;
  HaBenchPqCounts start_{};
};

// --- collect ----------------------------------------------------------------------------

Document monitor_options() {
  return {{"monitor_heartbeat_miss", true}, {"other_nodes_health", Document::array()}};
}

int run_collect(const std::string& config, int repeat) {
  BenchPlatform bp(config, 0);
  contracts::StatCollector* collector = &bp.collector();
  // One collection first: the processor figures need a previous sample, and
  // the first one opens the store.
  collector->collect_stats(health::DEFAULT_METRICS_LIST, monitor_options());

  std::vector<double> full, probes;
  for (int i = 0; i < repeat; ++i) {
    g_timers.reset();
    const auto start = Clock::now();
    collector->collect_stats(health::DEFAULT_METRICS_LIST, monitor_options());
    full.push_back(ms_since(start));
    probes.push_back(g_timers.ms("probe.postgres") + g_timers.ms("probe.search_index") +
                     g_timers.ms("probe.message_queue"));
  }
  Document sections = Document::object();
  for (const std::string& section : health::DEFAULT_METRICS_LIST) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      const auto start = Clock::now();
      collector->collect_stats({section}, monitor_options());
      times.push_back(ms_since(start));
    }
    sections[section] = {{"median_ms", median(times)}, {"times_ms", to_doc(times)}};
  }
  Document out = {{"repeat", repeat},
                  {"full_median_ms", median(full)},
                  {"full_times_ms", to_doc(full)},
                  {"probes_median_ms", median(probes)},
                  {"sections", sections},
                  {"memory", memory_status()}};
  std::cout << dumps(out) << "\n";
  return 0;
}

// --- seed -------------------------------------------------------------------------------

// A TOML value for the few types a configuration section holds.
std::string toml_value(const Document& v) {
  if (v.is_string()) return dumps(v);  // JSON text escapes are valid TOML basic strings
  if (v.is_boolean() || v.is_number()) return dumps(v);
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + toml_value(v[i]);
    return out + "]";
  }
  throw std::runtime_error("cannot write " + dumps(v) + " as a TOML value");
}

// The configuration of synthetic node `id`: this node's database, its own id.
std::shared_ptr<const utilities::config::NodeConfig> synthetic_config(
    const utilities::config::NodeConfig& base, const std::string& id) {
  std::ostringstream toml;
  toml << "[node]\nid = " << toml_value(id) << "\nname = " << toml_value(id) << "\n";
  if (base.sections().contains("postgres")) {
    toml << "[postgres]\n";
    for (const auto& [key, value] : base.sections().at("postgres").items()) {
      toml << key << " = " << toml_value(value) << "\n";
    }
  }
  return utilities::config::NodeConfig::parse(toml.str(), "synthetic node " + id);
}

int run_seed(const std::string& config, int n, std::int64_t timestamp) {
  platform::Platform p(platform::ConfigLocation{config, true});
  auto db = utilities::ha::store::open_database(
      std::shared_ptr<const utilities::config::NodeConfig>(&p.node_config(), [](auto*) {}));
  utilities::ha::models::clusterhealth::ClusterHealth table(
      std::shared_ptr<const utilities::config::NodeConfig>(&p.node_config(), [](auto*) {}), db);
  const Document registered = p.cluster().get_cluster_nodes();
  std::set<std::string> known;
  for (const auto& node : registered) known.insert(node.at("nodeId").get<std::string>());
  const Document records = bench::secondaries_health(n, timestamp);
  int joined = 0;
  for (int i = 1; i <= n; ++i) {
    const std::string id = bench::node_id(i);
    if (!known.count(id)) {
      handlerworkers::cluster::Cluster(synthetic_config(p.node_config(), id), db).join();
      ++joined;
    }
    table.update_node_health(id, records[static_cast<std::size_t>(i - 1)]);
  }
  std::cout << dumps(Document{{"secondaries", n}, {"joined", joined}}) << "\n";
  return 0;
}

// --- cycle ------------------------------------------------------------------------------

// The statements of a trace, summed by their first line: calls and time per
// cycle, the costliest first.
Document statement_profile(const std::string& path, int cycles) {
  std::ifstream in(path);
  std::map<std::string, std::pair<long, long long>> by_text;
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string text = line.substr(tab + 1);
    // One entry per statement shape: runs of blanks folded.
    std::string folded;
    for (char c : text) {
      if (c == ' ' && !folded.empty() && folded.back() == ' ') continue;
      folded.push_back(c);
    }
    auto& e = by_text[folded.substr(0, 120)];
    e.first += 1;
    e.second += std::stoll(line.substr(0, tab));
  }
  std::vector<std::pair<std::string, std::pair<long, long long>>> sorted(by_text.begin(),
                                                                         by_text.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  Document out = Document::array();
  for (const auto& [text, e] : sorted) {
    out.push_back({{"statement", text},
                   {"calls_per_cycle", static_cast<double>(e.first) / cycles},
                   {"ms_per_cycle", static_cast<double>(e.second) / 1e6 / cycles}});
  }
  return out;
}

// Each section of the monitor list alone, `repeat` times: where the
// collector's part of a cycle goes.
Document section_profile(BenchPlatform& bp, int repeat, const Document& options) {
  contracts::StatCollector* collector = &bp.collector();
  Document sections = Document::object();
  for (const std::string& section : health::DEFAULT_METRICS_LIST) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      const auto start = Clock::now();
      collector->collect_stats({section}, options);
      times.push_back(ms_since(start));
    }
    sections[section] = median(times);
  }
  return sections;
}

int run_cycle(const std::string& config, int repeat, int synthetic) {
  BenchPlatform bp(config, synthetic);
  auto& db = bp.real().database();
  const bool counted = pq_counts_fn() != nullptr;
  auto trace_fn = reinterpret_cast<HaBenchPqTraceFn>(dlsym(RTLD_DEFAULT, "ha_bench_pq_trace"));

  // The first cycle opens the store's connection. Each cycle runs in a
  // state scope of the store, as the periodic monitor job runs it.
  {
    const utilities::ha::store::StateScope scope(db, utilities::ha::store::StateScope::refreshes);
    bp.module().monitor_cluster_health(true);
  }
  const int store_connections_before = db.connections_opened();
  const std::string trace_path = "/tmp/ha-bench-trace-" + std::to_string(::getpid()) + ".tsv";
  if (trace_fn != nullptr) trace_fn(trace_path.c_str());

  std::vector<double> wall, probes, commands, collector, query_ms, history;
  std::vector<double> round_trips, opened;
  for (int i = 0; i < repeat; ++i) {
    g_timers.reset();
    PqWatch pq;
    const auto start = Clock::now();
    {
      const utilities::ha::store::StateScope scope(db, utilities::ha::store::StateScope::refreshes);
      const auto result = bp.module().run_monitor_cycle(true);
      bp.module().log_cycle_error(result);
      // The health history's share of the cycle: its own step.
      double history_ms = 0;
      for (const auto& step : result.steps) {
        if (step.step == utilities::ha::health::CycleStep::history)
          history_ms += std::chrono::duration<double, std::milli>(step.duration).count();
      }
      history.push_back(history_ms);
    }
    wall.push_back(ms_since(start));
    const PqDelta d = pq.delta();
    probes.push_back(g_timers.ms("probe.postgres") + g_timers.ms("probe.search_index") +
                     g_timers.ms("probe.message_queue"));
    commands.push_back(g_timers.ms("command"));
    collector.push_back(g_timers.ms("collector"));
    query_ms.push_back(d.query_ms);
    round_trips.push_back(static_cast<double>(d.round_trips));
    opened.push_back(static_cast<double>(d.opened));
  }
  const Document timers = g_timers.snapshot();
  const int store_connections_opened = db.connections_opened() - store_connections_before;
  Document statements = nullptr;
  if (trace_fn != nullptr) {
    trace_fn(nullptr);
    statements = statement_profile(trace_path, repeat);
    std::remove(trace_path.c_str());
  }
  const Document other_nodes =
      bp.module().get_other_nodes_health(bp.real_siblings().node->get_primary_node_id());
  const Document sections = section_profile(
      bp, repeat, {{"monitor_heartbeat_miss", true}, {"other_nodes_health", other_nodes}});

  // The floor: the same number of round trips, each a SELECT 1, on the
  // store's own connection; once through libpq alone and once through the
  // store's statement path.
  const auto k = static_cast<long long>(median(round_trips));
  std::vector<double> floor_libpq, floor_store;
  PGconn* conn = counted ? pq_counts_fn()().last_conn : nullptr;
  using ExecFn = void* (*)(PGconn*, const char*);
  using ClearFn = void (*)(void*);
  auto pq_exec = reinterpret_cast<ExecFn>(dlsym(RTLD_DEFAULT, "PQexec"));
  auto pq_clear = reinterpret_cast<ClearFn>(dlsym(RTLD_DEFAULT, "PQclear"));
  for (int i = 0; i < repeat; ++i) {
    auto start = Clock::now();
    for (long long j = 0; j < k; ++j) db.execute("SELECT 1");
    floor_store.push_back(ms_since(start));
    if (conn != nullptr && pq_exec != nullptr && pq_clear != nullptr) {
      start = Clock::now();
      for (long long j = 0; j < k; ++j) pq_clear(pq_exec(conn, "SELECT 1"));
      floor_libpq.push_back(ms_since(start));
    }
  }

  Document out = {
      {"repeat", repeat},
      {"synthetic_secondaries", synthetic},
      {"backend", db.backend() == utilities::ha::store::Backend::postgres ? "postgres" : "sqlite"},
      {"wall_median_ms", median(wall)},
      {"wall_times_ms", to_doc(wall)},
      {"round_trips_median", counted ? Document(median(round_trips)) : Document(nullptr)},
      {"round_trips", to_doc(round_trips)},
      {"query_median_ms", counted ? Document(median(query_ms)) : Document(nullptr)},
      {"probes_median_ms", median(probes)},
      {"commands_median_ms", median(commands)},
      {"collector_median_ms", median(collector)},
      {"history_median_ms", median(history)},
      {"libpq_connections_opened_per_cycle",
       counted ? Document(median(opened)) : Document(nullptr)},
      {"store_connections_opened_in_cycles", store_connections_opened},
      {"floor_store_median_ms", median(floor_store)},
      {"floor_libpq_median_ms",
       floor_libpq.empty() ? Document(nullptr) : Document(median(floor_libpq))},
      {"last_cycle_timers", timers},
      {"statements", statements},
      {"sections_median_ms", sections},
      {"memory", memory_status()}};
  std::cout << dumps(out) << "\n";
  return 0;
}

// --- loop -------------------------------------------------------------------------------

int run_loop(const std::string& config, long cycles, const std::vector<long>& marks) {
  platform::Platform p(platform::ConfigLocation{config, true});
  Document at = Document::object();
  const auto start = Clock::now();
  for (long i = 1; i <= cycles; ++i) {
    {
      const utilities::ha::store::StateScope scope(p.database(),
                                                   utilities::ha::store::StateScope::refreshes);
      p.module().monitor_cluster_health(true);
    }
    if (std::find(marks.begin(), marks.end(), i) != marks.end()) {
      Document m = memory_status();
      m["elapsed_s"] = ms_since(start) / 1000.0;
      at[std::to_string(i)] = m;
    }
  }
  std::cout << dumps(Document{{"cycles", cycles}, {"at", at}}) << "\n";
  return 0;
}

// --- refresh ----------------------------------------------------------------------------

// The nodes that a benchmark changes: changed_percent of the stored records,
// spread evenly over the table, never this node's own.
std::vector<std::string> spread_over(const utilities::ha::store::RecordsState& records,
                                     double changed_percent, const std::string& self_id) {
  const auto& all = records.records();
  const auto count =
      static_cast<std::size_t>(static_cast<double>(all.size()) * changed_percent / 100.0);
  const std::size_t step = count == 0 ? 1 : std::max<std::size_t>(1, all.size() / count);
  std::vector<std::string> changed;
  for (std::size_t i = step / 2; i < all.size() && changed.size() < count; i += step) {
    if (all[i].node_id != self_id) changed.push_back(all[i].node_id);
  }
  return changed;
}

// Each of `ids`' records stored again through `writer`, one second later, as
// its next collection would store it: a revision of its own for a refresh to
// fetch.
void store_again(utilities::ha::models::clusterhealth::ClusterHealth& writer,
                 const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    Document record = writer.get_node_health(id);
    record.erase("node_id");
    record["timestamp"] =
        utilities::ha::to_whole_number(record.value("timestamp", Document(0))) + 1;
    writer.update_node_health(id, record);
  }
}

int run_refresh(const std::string& config, int repeat, double changed_percent) {
  platform::Platform p(platform::ConfigLocation{config, true});
  const std::shared_ptr<const utilities::config::NodeConfig> node_config(&p.node_config(),
                                                                         [](auto*) {});
  auto& db = p.database();
  // Every part, as the view of the HTTP side reads them.
  const auto read_all = [&db] {
    utilities::ha::store::ClusterState& state = db.cluster_state();
    const std::size_t registered = state.registry()->nodes().size();
    const std::size_t records = state.records()->records().size();
    state.settings();
    state.replication();
    return std::make_pair(registered, records);
  };
  std::vector<double> whole, refreshed;
  std::pair<std::size_t, std::size_t> sizes;
  for (int i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    const utilities::ha::store::StateScope scope(db);
    sizes = read_all();
    whole.push_back(ms_since(start));
  }
  // Another node's connection stores the changed records, spread over the
  // table.
  auto writer_db = utilities::ha::store::open_database(node_config);
  utilities::ha::models::clusterhealth::ClusterHealth writer(node_config, writer_db);
  const std::string self_id = p.siblings().cluster->SELF_NODE_ID();
  std::vector<std::string> changed;
  {
    const utilities::ha::store::StateScope scope(db, utilities::ha::store::StateScope::refreshes);
    read_all();
    const auto records = db.cluster_state().records();
    changed = spread_over(*records, changed_percent, self_id);
  }
  const auto refresh_after_storing = [&](const std::vector<std::string>& ids) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      store_again(writer, ids);
      const auto start = Clock::now();
      const utilities::ha::store::StateScope scope(db, utilities::ha::store::StateScope::refreshes);
      read_all();
      times.push_back(ms_since(start));
    }
    return times;
  };
  refreshed = refresh_after_storing(changed);
  std::vector<std::string> with_self = changed;
  with_self.push_back(self_id);
  const std::vector<double> refreshed_with_self = refresh_after_storing(with_self);
  std::size_t own_record_bytes = 0;
  {
    const utilities::ha::store::StateScope scope(db);
    if (const auto* own = db.cluster_state().records()->find(self_id))
      own_record_bytes = own->text->size();
  }
  std::cout << dumps(Document{{"registered", sizes.first},
                              {"records", sizes.second},
                              {"changed", changed.size()},
                              {"whole_ms", median(whole)},
                              {"refreshed_ms", median(refreshed)},
                              {"refreshed_with_own_record_ms", median(refreshed_with_self)},
                              {"own_record_bytes", own_record_bytes},
                              {"whole_times_ms", to_doc(whole)},
                              {"refreshed_times_ms", to_doc(refreshed)},
                              {"refreshed_with_own_record_times_ms", to_doc(refreshed_with_self)}})
            << "\n";
  return 0;
}

int run_ask(const std::string& config, int repeat, int peers, int port, int unreachable_port) {
  const utilities::ha::platform::Platform platform(
      utilities::ha::platform::ConfigLocation{config, true});
  // The platform owns the configuration; the facts borrow it for the run.
  const std::shared_ptr<const utilities::config::NodeConfig> node_config(std::shared_ptr<void>(),
                                                                         &platform.node_config());
  utilities::ha::facts::NodeFacts facts(node_config, nullptr);
  std::vector<utilities::ha::contracts::PeerQuestion> questions;
  for (int i = 0; i < peers; ++i) {
    questions.push_back(
        {"peer-" + std::to_string(i), "127.0.0.1", i + 1 == peers ? unreachable_port : port});
  }
  std::vector<double> times;
  std::size_t asked = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    const auto answers = facts.ask_peers(questions);
    times.push_back(ms_since(start));
    asked = static_cast<std::size_t>(
        std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.asked; }));
  }
  std::cout << dumps(Document{{"peers", peers},
                              {"answered", asked},
                              {"median_ms", median(times)},
                              {"max_ms", *std::max_element(times.begin(), times.end())},
                              {"times_ms", to_doc(times)}})
            << "\n";
  return 0;
}

}  // namespace

// The thread's own CPU time, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int run_view(const std::string& config, int repeat, double changed_percent) {
  platform::Platform p(platform::ConfigLocation{config, true});
  const std::shared_ptr<const utilities::config::NodeConfig> node_config(&p.node_config(),
                                                                         [](auto*) {});
  // Two readers of their own, as the HTTP side's view reader: one that keeps
  // its judgements between reads, one that judges every node every read.
  auto reusing = p.make_store_readers();
  auto afresh = p.make_store_readers();
  health::ClusterViewReuse reuse;
  const auto refresh = [](platform::StoreReaders& readers, health::ClusterViewReuse* kept) {
    const auto start = Clock::now();
    const double cpu = thread_cpu_ms();
    const utilities::ha::store::StateScope scope(readers.database(),
                                                 utilities::ha::store::StateScope::refreshes);
    const health::ClusterView view =
        platform::read_cluster_view(readers.module(), readers.database(), kept);
    return std::make_tuple(ms_since(start), thread_cpu_ms() - cpu, view.nodes.size());
  };
  // The first reads are whole for both.
  refresh(*reusing, &reuse);
  refresh(*afresh, nullptr);
  auto writer_db = utilities::ha::store::open_database(node_config);
  utilities::ha::models::clusterhealth::ClusterHealth writer(node_config, writer_db);
  const std::string self_id = p.siblings().cluster->SELF_NODE_ID();
  std::vector<std::string> changed;
  {
    const utilities::ha::store::StateScope scope(p.database());
    const auto records = p.database().cluster_state().records();
    changed = spread_over(*records, changed_percent, self_id);
  }
  std::vector<double> reused_ms, reused_cpu, afresh_ms, afresh_cpu;
  std::size_t nodes = 0;
  for (int i = 0; i < repeat; ++i) {
    store_again(writer, changed);
    // In turn, the first of the two alternating.
    for (int k = 0; k < 2; ++k) {
      if ((i + k) % 2 == 0) {
        const auto [ms, cpu, n] = refresh(*reusing, &reuse);
        reused_ms.push_back(ms);
        reused_cpu.push_back(cpu);
        nodes = n;
      } else {
        const auto [ms, cpu, n] = refresh(*afresh, nullptr);
        afresh_ms.push_back(ms);
        afresh_cpu.push_back(cpu);
      }
    }
  }
  std::cout << dumps(Document{{"nodes", nodes},
                              {"changed", changed.size()},
                              {"reused_rows", reuse.reused()},
                              {"judged_rows", reuse.judged()},
                              {"reused_ms", median(reused_ms)},
                              {"reused_cpu_ms", median(reused_cpu)},
                              {"afresh_ms", median(afresh_ms)},
                              {"afresh_cpu_ms", median(afresh_cpu)},
                              {"reused_times_ms", to_doc(reused_ms)},
                              {"afresh_times_ms", to_doc(afresh_ms)}})
            << "\n";
  return 0;
}

int main(int argc, char** argv) {
  CLI::App app{"benchmark driver on the real platform"};
  std::string config;
  app.add_option("--config", config, "node configuration")->required();
  app.require_subcommand(1);
  int repeat = 10, n = 0, synthetic = 0;
  long cycles = 10;
  std::vector<long> marks;
  std::int64_t timestamp = 0;
  auto* collect = app.add_subcommand("collect", "time full and per-section collections");
  collect->add_option("--repeat", repeat);
  auto* seed = app.add_subcommand("seed", "register synthetic secondaries");
  seed->add_option("secondaries", n)->required();
  seed->add_option("--timestamp", timestamp, "collection time of the records (default: now)");
  auto* cycle = app.add_subcommand("cycle", "time monitor cycles and their round-trip floor");
  cycle->add_option("--repeat", repeat);
  cycle->add_option("--synthetic", synthetic);
  auto* loop = app.add_subcommand("loop", "monitor cycles back to back, memory at marks");
  loop->add_option("--cycles", cycles)->required();
  loop->add_option("--mark", marks)->delimiter(',');
  double changed_percent = 1;
  auto* refresh = app.add_subcommand("refresh", "the cluster state read whole and refreshed");
  refresh->add_option("--repeat", repeat);
  refresh->add_option("--changed-percent", changed_percent);
  auto* view = app.add_subcommand(
      "view", "the cluster view refreshed with its judgements kept, and judged afresh");
  view->add_option("--repeat", repeat);
  view->add_option("--changed-percent", changed_percent);
  int peers = 2, port = 5432, unreachable_port = 0;
  auto* ask =
      app.add_subcommand("ask", "ask N peers at once whether they receive, one unreachable");
  ask->add_option("--repeat", repeat);
  ask->add_option("--peers", peers)->required();
  ask->add_option("--port", port)->required();
  ask->add_option("--unreachable-port", unreachable_port)->required();
  CLI11_PARSE(app, argc, argv);
  try {
    if (*collect) return run_collect(config, repeat);
    if (*seed) {
      if (timestamp == 0) {
        timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      }
      return run_seed(config, n, timestamp);
    }
    if (*cycle) return run_cycle(config, repeat, synthetic);
    if (*refresh) return run_refresh(config, repeat, changed_percent);
    if (*ask) return run_ask(config, repeat, peers, port, unreachable_port);
    if (*view) return run_view(config, repeat, changed_percent);
    return run_loop(config, cycles, marks);
  } catch (const std::exception& e) {
    std::cerr << "ha_bench_platform: " << e.what() << "\n";
    return 1;
  }
}
