// Benchmarks of the module's pure parts against the recording fakes: status
// evaluation, the JSON writers next to nlohmann's own dump(), the text report
// and (once per N) the primary's detection over its secondaries.
//
// Run through bench/run, or alone:
//   build-bench/bench/ha_micro_benchmarks [--nodes=N] [benchmark flags]
// --nodes (default 1000) is the large size of every sized benchmark; the
// smoke run of bench/run passes a tiny one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/synthetic.h"
#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/module.h"

namespace {

using utilities::ha::Document;
namespace health = utilities::ha::health;
namespace ha = utilities::ha;

constexpr std::int64_t kNow = 1766000000;

// --- Status evaluation ------------------------------------------------------------

void BM_OverallStatus(benchmark::State& state) {
  const auto condition = static_cast<bench::NodeCondition>(state.range(0));
  const Document record = bench::node_health_record("n", kNow, condition);
  for (auto _ : state) benchmark::DoNotOptimize(health::_get_node_overall_status(record));
}
BENCHMARK(BM_OverallStatus)
    ->ArgName("condition")
    ->Arg(static_cast<int>(bench::NodeCondition::healthy))
    ->Arg(static_cast<int>(bench::NodeCondition::search_index_down))
    ->Arg(static_cast<int>(bench::NodeCondition::services_down));

void BM_IsNodeFailed(benchmark::State& state) {
  const auto condition = static_cast<bench::NodeCondition>(state.range(0));
  const Document record = bench::node_health_record("n", kNow, condition);
  for (auto _ : state) benchmark::DoNotOptimize(health::_is_node_failed(record));
}
BENCHMARK(BM_IsNodeFailed)
    ->ArgName("condition")
    ->Arg(static_cast<int>(bench::NodeCondition::healthy))
    ->Arg(static_cast<int>(bench::NodeCondition::search_index_down))
    ->Arg(static_cast<int>(bench::NodeCondition::services_down));

// --- JSON writers -------------------------------------------------------------------
// The document is what `show --all-nodes --json` prints for N nodes. Bytes
// per second make the writers comparable across N and with json.dumps.

template <typename Write>
void run_writer(benchmark::State& state, Write write) {
  const Document doc = bench::cluster_health(static_cast<int>(state.range(0)), kNow);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_Json_dumps(benchmark::State& state) {
  run_writer(state, [](const Document& d) { return ha::dumps(d); });
}
void BM_Json_nlohmann_dump(benchmark::State& state) {
  run_writer(state, [](const Document& d) { return d.dump(); });
}
// nlohmann with the same escaping as ours (every character outside ASCII as
// \u escapes), the fairer comparison of work done.
void BM_Json_nlohmann_dump_ascii(benchmark::State& state) {
  run_writer(state, [](const Document& d) { return d.dump(-1, ' ', true); });
}
void BM_Json_dumps_indented(benchmark::State& state) {
  run_writer(state, [](const Document& d) { return ha::dumps_indented(d, 4); });
}
void BM_Json_nlohmann_dump_indented(benchmark::State& state) {
  run_writer(state, [](const Document& d) { return d.dump(4, ' ', true); });
}

// --- JSON readers -------------------------------------------------------------------
// The texts are the N records as the store holds them (the writer's compact
// text, one per node), each read into a document as the reports read them.

template <typename Read>
void run_reader(benchmark::State& state, Read read) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const auto& record : bench::cluster_health(static_cast<int>(state.range(0)), kNow)) {
    texts.push_back(ha::dumps(record));
    bytes += texts.back().size();
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      Document doc = read(text);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void BM_Json_loads(benchmark::State& state) {
  run_reader(state, [](const std::string& t) { return ha::loads(t); });
}
void BM_Json_nlohmann_parse(benchmark::State& state) {
  run_reader(state, [](const std::string& t) { return Document::parse(t); });
}

// --- Text report --------------------------------------------------------------------

// Standard output goes to /dev/null while the report runs; the benchmark
// library's own output is written after the run, when it is back.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null_fd < 0)
      throw std::runtime_error("cannot redirect standard output to /dev/null");
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  ~StdoutToDevNull() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToDevNull(const StdoutToDevNull&) = delete;
  StdoutToDevNull& operator=(const StdoutToDevNull&) = delete;

 private:
  int saved_ = -1;
};

void BM_TextReport(benchmark::State& state) {
  ha::testing::FakeSiblings fakes;
  health::Module module(fakes.bundle());
  const Document records = bench::cluster_health(static_cast<int>(state.range(0)), kNow);
  StdoutToDevNull quiet;
  for (auto _ : state) {
    module.print_cluster_health(records, true, false, false);
    fakes.log.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_JsonReport(benchmark::State& state) {
  ha::testing::FakeSiblings fakes;
  health::Module module(fakes.bundle());
  const Document records = bench::cluster_health(static_cast<int>(state.range(0)), kNow);
  StdoutToDevNull quiet;
  for (auto _ : state) {
    module.print_cluster_health(records, true, true, false);
    fakes.log.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// --- The primary's detection over its secondaries ------------------------------------
// Every record of the fakes is what the real table would return; the
// notification goes to the fake command runner. About one secondary in a
// hundred each is stale, red, yellow, over the lag threshold or in a fire
// drill, so every group of the notification is written.

void BM_DetectSecondaryNodesFailure(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ha::testing::FakeSiblings fakes;
  health::Module module(fakes.bundle());
  fakes.clock.now = static_cast<double>(kNow);
  fakes.node.primary_node_id = "bench-primary";
  fakes.set_self_node_id("bench-primary");
  fakes.tunable.settings = {{ha::consts::CONFIGPROPS_KEY_ENABLED, true},
                            {ha::consts::CONFIGPROPS_KEY_EMAIL, "ops@cluster.test"}};
  Document primary =
      bench::node_health_record("bench-primary", kNow, bench::NodeCondition::healthy, n);
  primary["node_id"] = "bench-primary";
  fakes.clusterhealth.records["bench-primary"] = primary;
  module.NODE_ID_TO_NODE_NAME_MAP.set("bench-primary", "bench-primary");
  Document replicas = Document::array();
  for (int i = 1; i <= n; ++i) {
    module.NODE_ID_TO_NODE_NAME_MAP.set(bench::node_id(i), bench::node_id(i));
    // Every 89th secondary has dropped out of replication.
    if (i % 89 != 0) replicas.push_back({{"node_name", bench::node_id(i)}});
  }
  fakes.stat.replication_table = replicas;
  const Document secondaries = bench::secondaries_health(n, kNow);
  for (auto _ : state) {
    module._detect_secondary_nodes_failure(secondaries);
    state.PauseTiming();
    fakes.log.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 1000;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--nodes=", 0) == 0) {
      nodes = std::stoi(arg.substr(8));
    } else {
      args.push_back(argv[i]);
    }
  }
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());

  const std::vector<std::int64_t> sizes = {1, nodes};
  for (const auto& [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_Json_dumps", BM_Json_dumps},
           {"BM_Json_nlohmann_dump", BM_Json_nlohmann_dump},
           {"BM_Json_nlohmann_dump_ascii", BM_Json_nlohmann_dump_ascii},
           {"BM_Json_dumps_indented", BM_Json_dumps_indented},
           {"BM_Json_nlohmann_dump_indented", BM_Json_nlohmann_dump_indented},
           {"BM_Json_loads", BM_Json_loads},
           {"BM_Json_nlohmann_parse", BM_Json_nlohmann_parse}}) {
    benchmark::RegisterBenchmark(name, fn)->ArgName("nodes")->ArgsProduct({sizes});
  }
  benchmark::RegisterBenchmark("BM_TextReport", BM_TextReport)
      ->ArgName("nodes")
      ->ArgsProduct({sizes})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_JsonReport", BM_JsonReport)
      ->ArgName("nodes")
      ->ArgsProduct({sizes})
      ->Unit(benchmark::kMicrosecond);
  auto* detection = benchmark::RegisterBenchmark("BM_DetectSecondaryNodesFailure",
                                                 BM_DetectSecondaryNodesFailure);
  detection->ArgName("secondaries")->Unit(benchmark::kMicrosecond);
  for (std::int64_t n : {std::int64_t{10}, std::int64_t{100}, std::int64_t{nodes}}) {
    if (n <= nodes) detection->Arg(n);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
