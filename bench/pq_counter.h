// What the libpq counting shim (pq_counter.cpp) has seen so far in this
// process. A driver run under LD_PRELOAD finds the function with
// dlsym(RTLD_DEFAULT, "ha_bench_pq_counts").
#pragma once

extern "C" {

typedef struct pg_conn PGconn;

struct HaBenchPqCounts {
  long long opened;       // connections made (or started) successfully
  long long closed;       // PQfinish calls
  long long failed;       // connection attempts that failed at once
  long long round_trips;  // commands sent and answered, one wait each
  long long connect_ns;   // wall time in connecting and closing
  long long query_ns;     // wall time in the round trips
  PGconn* last_conn;      // the connection of the latest round trip, if still open
};

HaBenchPqCounts ha_bench_pq_counts();
using HaBenchPqCountsFn = HaBenchPqCounts (*)();

// Starts (PATH) or stops (nullptr) the trace of synchronous round trips.
void ha_bench_pq_trace(const char* path);
using HaBenchPqTraceFn = void (*)(const char*);

}  // extern "C"
