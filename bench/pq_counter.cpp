// A preloadable shim over libpq that counts what a process asks of the
// database: connections opened and closed, round trips (one per synchronous
// command, one per asynchronous send outside pipeline mode, one per pipeline
// sync) and the wall time spent waiting in them.
//
//   LD_PRELOAD=build-bench/bench/libha_bench_pq_counter.so program ...
//
// With HA_BENCH_PQ_REPORT=FILE the totals are appended to FILE as one JSON
// line when the process exits. A process that links nothing of this shim
// reads the live totals through dlsym(RTLD_DEFAULT, "ha_bench_pq_counts").
//
// ha_bench_pq_trace(PATH) (found the same way) starts writing one line per
// synchronous round trip to PATH: its wall time in nanoseconds, a tab, and
// the statement's first line; ha_bench_pq_trace(nullptr) stops it.
//
// A wrapped call made from inside another wrapped call (libpq's synchronous
// calls are built on its asynchronous ones) is not counted again.
#include "bench/pq_counter.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Process-wide totals, atomic because wrapped calls may run on several threads at once.
std::atomic<long long> g_opened{0}, g_closed{0}, g_failed{0}, g_round_trips{0};
std::atomic<long long> g_connect_ns{0}, g_query_ns{0};
// Connection of the latest counted statement, send or sync. It is borrowed, never freed here, and
// PQfinish clears it so that readers are not handed a closed connection.
std::atomic<PGconn*> g_last_conn{nullptr};
// Nesting depth of wrapped calls on this thread. It is per thread so that a call in progress on
// one thread does not hide an outermost call on another.
thread_local int t_depth = 0;
// Declared ahead because timed_statement calls it with no template-dependent argument, so the name
// must be known where the template is defined.
long long now_ns();
// Guards g_trace, so that ha_bench_pq_trace cannot close the file while another thread is writing
// a line to it.
std::mutex g_trace_mutex;
std::FILE* g_trace = nullptr;

// Writes one trace line for a statement that took `ns`.
void trace(const char* sql, long long ns) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace == nullptr) return;
  // A null statement becomes an empty one, since building a std::string from a null pointer is
  // undefined.
  std::string first = sql == nullptr ? "" : sql;
  // "SELECT 1\nFROM t" is cut to "SELECT 1". Without a newline, find returns npos and substr keeps
  // the whole text.
  first = first.substr(0, first.find('\n'));
  std::fprintf(g_trace, "%lld\t%s\n", ns, first.c_str());
}

// Times one synchronous statement and traces it.
template <typename Fn>
auto timed_statement(const char* sql, Fn fn) {
  // The clock is read again before trace takes its lock and writes, so a line's time leaves out
  // the cost of tracing. The caller's Outermost is still alive then and does include it.
  const long long start = now_ns();
  auto result = fn();
  trace(sql, now_ns() - start);
  return result;
}

// Finds the next definition of `name` after this library in the search order; a plain lookup could
// find the wrapper itself and recurse. Callers keep the result in a function-local static, so the
// lookup runs once, on first use. Fn must match the libpq signature exactly, as the cast is
// unchecked.
template <typename Fn>
Fn real(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "pq_counter: libpq has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(sym);
}

// Uses the steady clock, so adjustments to the system time cannot distort or reverse a measured
// interval.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts one outermost call and its wall time into `total_ns`.
class Outermost {
 public:
  // The depth goes up for every instance, counted or not, to match the destructor. An outer call
  // sees 0 and is counted; a wrapped call inside it sees 1 and is not.
  explicit Outermost(std::atomic<long long>& total_ns)
      : total_ns_(total_ns), counted_(t_depth++ == 0) {
    if (counted_) start_ = now_ns();
  }
  // Runs after the wrapper's return expression has been evaluated, so the time covers the real
  // libpq call.
  ~Outermost() {
    --t_depth;
    if (counted_) total_ns_ += now_ns() - start_;
  }
  bool counted() const { return counted_; }
  Outermost(const Outermost&) = delete;
  Outermost& operator=(const Outermost&) = delete;

 private:
  std::atomic<long long>& total_ns_;
  bool counted_;
  // Set only when counted_ is true.
  long long start_ = 0;
};

PGconn* connected(PGconn* conn, bool counted) {
  if (!counted || conn == nullptr) return conn;
  // PQconnectStart hands back a connection still being made; it counts as
  // opened, and as failed only if it has already gone bad.
  if (PQstatus(conn) == CONNECTION_BAD) {
    // A failed connection object still has to be passed to PQfinish, which counts it as closed:
    // one failed attempt that is then finished gives opened 0, failed 1, closed 1.
    ++g_failed;
  } else {
    ++g_opened;
  }
  return conn;
}

// Wrappers call this before forwarding, so a statement that fails is counted too.
void round_trip(PGconn* conn, bool counted, bool in_pipeline = false) {
  if (!counted) return;
  // Sends in pipeline mode are left to the sync that follows: three sends and one PQpipelineSync
  // add 1, while three sends outside pipeline mode add 3.
  if (!in_pipeline) ++g_round_trips;
  g_last_conn = conn;
}

bool pipelined(PGconn* conn) {
  static auto fn = real<PGpipelineStatus (*)(const PGconn*)>("PQpipelineStatus");
  return conn != nullptr && fn(conn) != PQ_PIPELINE_OFF;
}

void write_report() {
  const char* path = std::getenv("HA_BENCH_PQ_REPORT");
  if (path == nullptr || *path == '\0') return;
  // Append mode keeps earlier lines, so successive processes can report to the same file.
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  const HaBenchPqCounts c = ha_bench_pq_counts();
  std::fprintf(f,
               "{\"opened\": %lld, \"closed\": %lld, \"failed\": %lld, \"round_trips\": %lld, "
               "\"connect_ns\": %lld, \"query_ns\": %lld}\n",
               c.opened, c.closed, c.failed, c.round_trips, c.connect_ns, c.query_ns);
  std::fclose(f);
}

struct ReportAtExit {
  // Constructed when the library is loaded, which registers the report. Exit handlers do not run
  // after _exit or a fatal signal, so such a process writes no line.
  ReportAtExit() { std::atexit(write_report); }
} report_at_exit;

}  // namespace

extern "C" {

void ha_bench_pq_trace(const char* path) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace != nullptr) std::fclose(g_trace);
  // Mode "w" empties an existing file. If the open fails, g_trace is null and tracing stays off.
  g_trace = path == nullptr ? nullptr : std::fopen(path, "w");
}

HaBenchPqCounts ha_bench_pq_counts() {
  // Values are given by position and must follow the field order of HaBenchPqCounts. Each is
  // loaded separately, so calls running on other threads can fall between two loads.
  return HaBenchPqCounts{g_opened.load(),      g_closed.load(),     g_failed.load(),
                         g_round_trips.load(), g_connect_ns.load(), g_query_ns.load(),
                         g_last_conn.load()};
}

PGconn* PQconnectdb(const char* conninfo) {
  static auto fn = real<PGconn* (*)(const char*)>("PQconnectdb");
  // Created after the symbol lookup, so the first call's dlsym is not charged to the connect time.
  Outermost o(g_connect_ns);
  return connected(fn(conninfo), o.counted());
}

PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
  static auto fn =
      real<PGconn* (*)(const char* const*, const char* const*, int)>("PQconnectdbParams");
  Outermost o(g_connect_ns);
  return connected(fn(keywords, values, expand_dbname), o.counted());
}

PGconn* PQsetdbLogin(const char* host, const char* port, const char* options, const char* tty,
                     const char* db, const char* user, const char* pwd) {
  static auto fn = real<PGconn* (*)(const char*, const char*, const char*, const char*, const char*,
                                    const char*, const char*)>("PQsetdbLogin");
  Outermost o(g_connect_ns);
  return connected(fn(host, port, options, tty, db, user, pwd), o.counted());
}

PGconn* PQconnectStart(const char* conninfo) {
  static auto fn = real<PGconn* (*)(const char*)>("PQconnectStart");
  // Only the start call is timed; the polling the caller does afterwards adds nothing to the
  // connect time.
  Outermost o(g_connect_ns);
  return connected(fn(conninfo), o.counted());
}

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
  static auto fn =
      real<PGconn* (*)(const char* const*, const char* const*, int)>("PQconnectStartParams");
  Outermost o(g_connect_ns);
  return connected(fn(keywords, values, expand_dbname), o.counted());
}

void PQfinish(PGconn* conn) {
  static auto fn = real<void (*)(PGconn*)>("PQfinish");
  // Time spent closing is added to the connect total.
  Outermost o(g_connect_ns);
  if (o.counted() && conn != nullptr) {
    ++g_closed;
    PGconn* expected = conn;
    // Clears the pointer only if it still names this connection, before the real call frees it.
    // The exchange overwrites `expected` on a mismatch, hence the copy that leaves `conn` intact
    // for the call below.
    g_last_conn.compare_exchange_strong(expected, nullptr);
  }
  fn(conn);
}

PGresult* PQexec(PGconn* conn, const char* query) {
  static auto fn = real<PGresult* (*)(PGconn*, const char*)>("PQexec");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted());
  // A nested call is forwarded plainly, without a trace line, as the outermost call already
  // accounts for it.
  if (!o.counted()) return fn(conn, query);
  return timed_statement(query, [&] { return fn(conn, query); });
}

PGresult* PQexecParams(PGconn* conn, const char* command, int n, const Oid* types,
                       const char* const* values, const int* lengths, const int* formats,
                       int result_format) {
  static auto fn = real<PGresult* (*)(PGconn*, const char*, int, const Oid*, const char* const*,
                                      const int*, const int*, int)>("PQexecParams");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted());
  if (!o.counted()) return fn(conn, command, n, types, values, lengths, formats, result_format);
  return timed_statement(command, [&] {
    return fn(conn, command, n, types, values, lengths, formats, result_format);
  });
}

PGresult* PQprepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types) {
  static auto fn =
      real<PGresult* (*)(PGconn*, const char*, const char*, int, const Oid*)>("PQprepare");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted());
  return fn(conn, name, query, n, types);
}

PGresult* PQexecPrepared(PGconn* conn, const char* name, int n, const char* const* values,
                         const int* lengths, const int* formats, int result_format) {
  static auto fn = real<PGresult* (*)(PGconn*, const char*, int, const char* const*, const int*,
                                      const int*, int)>("PQexecPrepared");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted());
  if (!o.counted()) return fn(conn, name, n, values, lengths, formats, result_format);
  // Only the statement's name is at hand here, so the trace line shows that instead of SQL text.
  return timed_statement(
      name, [&] { return fn(conn, name, n, values, lengths, formats, result_format); });
}

PGresult* PQdescribePrepared(PGconn* conn, const char* name) {
  static auto fn = real<PGresult* (*)(PGconn*, const char*)>("PQdescribePrepared");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted());
  return fn(conn, name);
}

int PQsendQuery(PGconn* conn, const char* query) {
  static auto fn = real<int (*)(PGconn*, const char*)>("PQsendQuery");
  Outermost o(g_query_ns);
  // The pipeline mode is read before the send. The query time gets the duration of the send call
  // only, not the later wait for results.
  round_trip(conn, o.counted(), pipelined(conn));
  return fn(conn, query);
}

int PQsendQueryParams(PGconn* conn, const char* command, int n, const Oid* types,
                      const char* const* values, const int* lengths, const int* formats,
                      int result_format) {
  static auto fn = real<int (*)(PGconn*, const char*, int, const Oid*, const char* const*,
                                const int*, const int*, int)>("PQsendQueryParams");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted(), pipelined(conn));
  return fn(conn, command, n, types, values, lengths, formats, result_format);
}

int PQsendPrepare(PGconn* conn, const char* name, const char* query, int n, const Oid* types) {
  static auto fn =
      real<int (*)(PGconn*, const char*, const char*, int, const Oid*)>("PQsendPrepare");
  Outermost o(g_query_ns);
  // Outside pipeline mode this is a round trip of its own, so a prepare followed by one execution
  // counts as 2.
  round_trip(conn, o.counted(), pipelined(conn));
  return fn(conn, name, query, n, types);
}

int PQsendQueryPrepared(PGconn* conn, const char* name, int n, const char* const* values,
                        const int* lengths, const int* formats, int result_format) {
  static auto fn =
      real<int (*)(PGconn*, const char*, int, const char* const*, const int*, const int*, int)>(
          "PQsendQueryPrepared");
  Outermost o(g_query_ns);
  round_trip(conn, o.counted(), pipelined(conn));
  return fn(conn, name, n, values, lengths, formats, result_format);
}

int PQpipelineSync(PGconn* conn) {
  static auto fn = real<int (*)(PGconn*)>("PQpipelineSync");
  Outermost o(g_query_ns);
  // Leaves in_pipeline at false, since the sync is what stands for the whole batch of sends before
  // it.
  round_trip(conn, o.counted());
  return fn(conn);
}

}  // extern "C"
