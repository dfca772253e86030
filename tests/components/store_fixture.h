// Shared pieces of the store tests: temporary folders, environment
// overrides, and fresh PostgreSQL databases on the test server named by
// $HA_TEST_PG_DSN (scripts/test-services up, then source its services.env).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handlerworkers/cluster/cluster.h"
#include "tests/support/scoped_env.h"
#include "utilities/config/config.h"
#include "utilities/ha/models/clusterhealth/clusterhealth.h"
#include "utilities/ha/node/node.h"
#include "utilities/ha/stat/stat.h"
#include "utilities/ha/store/database.h"
#include "utilities/ha/tunable/tunable.h"

extern char** environ;

namespace store_test {

using utilities::ha::Document;
namespace store = utilities::ha::store;

inline constexpr const char* SERVICES_HINT =
    "run `scripts/test-services up` and source $HA_TEST_ROOT/services.env (default "
    "/tmp/ha-health-test)";

using utilities::ha::testing::ScopedEnv;
using utilities::ha::testing::TempDir;

// A loopback port that nothing listens on right now.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  const int port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Where the test servers keep their state: $HA_TEST_ROOT, else
// /tmp/ha-health-test.
inline std::string test_root() {
  const char* root = std::getenv("HA_TEST_ROOT");
  return root != nullptr && *root != '\0' ? root : "/tmp/ha-health-test";
}

// A helper script of these tests (tests/components/NAME).
inline std::string helper_script(const std::string& name) {
  return std::string(HA_TEST_DATA_DIR) + "/../components/" + name;
}

// Runs `script` with bash and its arguments, no shell parsing in between;
// its exit status, or -1 when it could not be run.
inline int run_script(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/bash", script});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test server of $HA_TEST_PG_DSN.
struct PgServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string dbname;
};

// The server, or nullopt when the environment names none.
inline std::optional<PgServer> pg_server() {
  const char* dsn = std::getenv("HA_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn, &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "unparsable";
    PQfreemem(error);
    throw std::runtime_error("HA_TEST_PG_DSN: " + message);
  }
  PgServer server;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string key = option->keyword;
    if (key == "host") server.host = option->val;
    if (key == "port") server.port = std::atoi(option->val);
    if (key == "user") server.user = option->val;
    if (key == "dbname") server.dbname = option->val;
  }
  PQconninfoFree(options);
  if (server.host.empty()) server.host = "127.0.0.1";
  if (server.port == 0) server.port = 5432;
  if (server.user.empty()) server.user = "postgres";
  return server;
}

// Runs one statement on the server's maintenance database (or `dbname`) as
// the test user; returns the first column of the first row, if any.
inline std::optional<std::string> pg_admin(const PgServer& server, const std::string& sql,
                                           const std::string& dbname = "postgres", int port = 0,
                                           const std::vector<std::string>& params = {}) {
  const std::string conninfo = fmt::format(
      "host={} port={} user={} dbname={} connect_timeout=5 application_name=ha-store-test",
      server.host, port == 0 ? server.port : port, server.user, dbname);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test server: " + message);
  }
  std::vector<const char*> values;
  for (const std::string& param : params) values.push_back(param.c_str());
  PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    throw std::runtime_error(fmt::format("test server: {}: {}", sql, message));
  }
  std::optional<std::string> value;
  if (PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0))
    value = PQgetvalue(res, 0, 0);
  PQclear(res);
  PQfinish(conn);
  return value;
}

// A database of its own on the test server, dropped at the end.
class FreshPgDatabase {
 public:
  explicit FreshPgDatabase(PgServer server) : server_(std::move(server)) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("ha_t_{}_{}", getpid(), counter++);
    pg_admin(server_, fmt::format("CREATE DATABASE {}", name_));
  }
  ~FreshPgDatabase() {
    try {
      pg_admin(server_, fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cannot drop " << name_ << ": " << error.what();
    }
  }
  FreshPgDatabase(const FreshPgDatabase&) = delete;
  FreshPgDatabase& operator=(const FreshPgDatabase&) = delete;
  const std::string& name() const { return name_; }
  const PgServer& server() const { return server_; }

 private:
  PgServer server_;
  std::string name_;
};

// Every component of one node, on one open store.
struct NodeStack {
  std::shared_ptr<const utilities::config::NodeConfig> config;
  std::shared_ptr<store::Database> db;
  std::unique_ptr<handlerworkers::cluster::Cluster> cluster;
  std::unique_ptr<utilities::ha::node::Node> node;
  std::unique_ptr<utilities::ha::models::clusterhealth::ClusterHealth> health;
  std::unique_ptr<utilities::ha::tunable::Tunable> tunable;
  std::unique_ptr<utilities::ha::stat::Stat> stat;
};

inline NodeStack open_stack(const std::shared_ptr<const utilities::config::NodeConfig>& config) {
  NodeStack stack;
  stack.config = config;
  stack.db = store::open_database(config);
  stack.cluster = std::make_unique<handlerworkers::cluster::Cluster>(config, stack.db);
  stack.node = std::make_unique<utilities::ha::node::Node>(config, stack.db);
  stack.health =
      std::make_unique<utilities::ha::models::clusterhealth::ClusterHealth>(config, stack.db);
  stack.tunable = std::make_unique<utilities::ha::tunable::Tunable>(stack.db);
  stack.stat = std::make_unique<utilities::ha::stat::Stat>(config, stack.db);
  return stack;
}

// The TOML of a node on the given store: SQLite under `state_dir` when
// `pg` is null, else the PostgreSQL database `pg_dbname`.
inline std::string node_toml(const std::string& node_id, const std::string& node_name,
                             const std::string& state_dir, const PgServer* pg,
                             const std::string& pg_dbname, const std::string& extra_pg = "") {
  std::string text = fmt::format("[node]\nid = \"{}\"\nname = \"{}\"\nstate_dir = \"{}\"\n",
                                 node_id, node_name, state_dir);
  if (pg != nullptr) {
    text += fmt::format("[postgres]\nhost = \"{}\"\nport = {}\nuser = \"{}\"\ndbname = \"{}\"\n{}",
                        pg->host, pg->port, pg->user, pg_dbname, extra_pg);
  }
  return text;
}

}  // namespace store_test
