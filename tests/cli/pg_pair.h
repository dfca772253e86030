// A PostgreSQL primary of the test's own (and a streaming standby of it when
// asked) that the test stops, starts again or freezes, through the helper
// scripts tests/components/pg_server.sh and pg_standby.sh; the shared test
// server is never touched that way. Folder and ports are the test's own,
// under $HA_TEST_ROOT; the store's database is "postgres".
#pragma once

#include <string>
#include <vector>

namespace tools::ha_health::testing {

class PgPair {
 public:
  // Starts the primary, and the standby named `standby_name` unless empty.
  // ok() tells whether they came up (the script's output says why not).
  explicit PgPair(const std::string& standby_name = "");
  // Thaws and stops both, and removes the folder.
  ~PgPair();
  PgPair(const PgPair&) = delete;
  PgPair& operator=(const PgPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }
  int primary_port() const { return primary_port_; }
  int standby_port() const { return standby_port_; }

  bool stop_primary();
  bool start_primary();
  // SIGSTOP to the primary's postmaster and then to every process of its
  // server (each backend leads a process group of its own), as a server
  // that stops answering mid-statement; thaw_primary() sends SIGCONT.
  void freeze_primary();
  void thaw_primary();

 private:
  int script(const char* name, const std::vector<std::string>& args);
  void signal_primary(int signal_number);

  std::string dir_;
  bool with_standby_ = false;
  int primary_port_ = 0;
  int standby_port_ = 0;
  bool ok_ = false;
  bool frozen_ = false;
  std::string output_;
};

}  // namespace tools::ha_health::testing
