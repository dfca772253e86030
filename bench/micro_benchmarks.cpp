// Benchmarks of the module's pure parts against the recording fakes: status
// evaluation, the JSON writers next to nlohmann's own dump(), the text report
// and (once per N) the primary's detection over its secondaries.
//
// Run through bench/run, or alone:
//   build-bench/bench/ha_micro_benchmarks --benchmark_filter=Json
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "bench/synthetic.h"
#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/reporting.h"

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
BENCHMARK(BM_Json_dumps)->ArgName("nodes")->Arg(1)->Arg(1000);
BENCHMARK(BM_Json_nlohmann_dump)->ArgName("nodes")->Arg(1)->Arg(1000);
BENCHMARK(BM_Json_nlohmann_dump_ascii)->ArgName("nodes")->Arg(1)->Arg(1000);
BENCHMARK(BM_Json_dumps_indented)->ArgName("nodes")->Arg(1)->Arg(1000);
BENCHMARK(BM_Json_nlohmann_dump_indented)->ArgName("nodes")->Arg(1)->Arg(1000);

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
    if (saved_ < 0 || null_fd < 0) throw std::runtime_error("cannot redirect standard output to /dev/null");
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
  ha::contracts::ScopedSiblings scope(fakes.bundle());
  const Document records = bench::cluster_health(static_cast<int>(state.range(0)), kNow);
  StdoutToDevNull quiet;
  for (auto _ : state) {
    health::print_cluster_health(records, true, false, false);
    fakes.log.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextReport)->ArgName("nodes")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_JsonReport(benchmark::State& state) {
  ha::testing::FakeSiblings fakes;
  ha::contracts::ScopedSiblings scope(fakes.bundle());
  const Document records = bench::cluster_health(static_cast<int>(state.range(0)), kNow);
  StdoutToDevNull quiet;
  for (auto _ : state) {
    health::print_cluster_health(records, true, true, false);
    fakes.log.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_JsonReport)->ArgName("nodes")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
