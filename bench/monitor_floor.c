/* The floor of one monitor cycle on the primary: the same reads, the same
 * upsert and the same probes as `ha-health monitor`, through the same
 * libraries (libpq, rabbitmq-c, libcurl), with nothing else: no JSON parsed,
 * no rule applied, no log written. bench/run times it beside the real
 * command, so the ratio says what the program costs above the work it
 * cannot avoid.
 *
 *   ha_bench_monitor_floor CONNINFO NODE_ID SEARCH_URL AMQP_HOST AMQP_PORT
 *                          AMQP_USER AMQP_PASSWORD QUEUE [--no-notify]
 *                          [-- MAIL COMMAND ...]
 *
 * With --no-notify only what `monitor --no-notify` does: the registry, the
 * collection's probes and reads, the upsert. Without it also the reads of
 * the detection (the secondaries' records, the settings, the replication
 * view once). After "--" the mail command to run once, as the cycle runs
 * the integration runtime's (its output discarded, its exit status kept).
 */
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

extern char** environ;

static void die(const char* what, const char* why) {
  fprintf(stderr, "ha_bench_monitor_floor: %s: %s\n", what, why);
  exit(1);
}

static PGresult* query(PGconn* conn, const char* sql, int n, const char* const* params) {
  PGresult* res = PQexecParams(conn, sql, n, NULL, params, NULL, NULL, 0);
  const ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) die(sql, PQerrorMessage(conn));
  return res;
}

/* Reads every row and column, as a client that uses the answer must. */
static size_t consume(PGresult* res) {
  size_t bytes = 0;
  for (int r = 0; r < PQntuples(res); ++r) {
    for (int c = 0; c < PQnfields(res); ++c) bytes += (size_t)PQgetlength(res, r, c);
  }
  PQclear(res);
  return bytes;
}

static size_t discard(char* p, size_t size, size_t n, void* user) {
  (void)p;
  (void)user;
  return size * n;
}

static void probe_search(const char* url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl); /* its answer only decides a colour */
  curl_easy_cleanup(curl);
}

/* Connects and logs in; with a queue, reads its message count. */
static void amqp_round(const char* host, int port, const char* user, const char* password,
                       const char* queue) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == NULL || amqp_socket_open(socket, host, port) != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return;
  }
  const amqp_rpc_reply_t login =
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user, password);
  if (login.reply_type == AMQP_RESPONSE_NORMAL && queue != NULL) {
    amqp_channel_open(conn, 1);
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 1, 0, 0, 0, amqp_empty_table);
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

static int run_command(char** argv) {
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) die(argv[0], "cannot run");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

int main(int argc, char** argv) {
  if (argc < 9) die("usage", "CONNINFO NODE_ID SEARCH_URL AMQP_HOST AMQP_PORT USER PASSWORD QUEUE");
  const char* conninfo = argv[1];
  const char* node_id = argv[2];
  int notify = 1;
  char** mail = NULL;
  for (int i = 9; i < argc; ++i) {
    if (strcmp(argv[i], "--no-notify") == 0) notify = 0;
    if (strcmp(argv[i], "--") == 0 && i + 1 < argc) {
      mail = argv + i + 1;
      break;
    }
  }

  PGconn* conn = PQconnectdb(conninfo);
  if (PQstatus(conn) != CONNECTION_OK) die("store", PQerrorMessage(conn));
  size_t bytes = 0;
  /* The schema version, the registry, the primary, this node's role. */
  bytes += consume(query(conn, "SELECT MAX(version) FROM ha_schema_version", 0, NULL));
  bytes += consume(query(conn,
                         "SELECT node_id, node_name, metadata, status, role FROM "
                         "ha_cluster_nodes ORDER BY position",
                         0, NULL));
  bytes += consume(
      query(conn, "SELECT node_id FROM ha_cluster_nodes WHERE role = 'primary'", 0, NULL));
  /* The other nodes' records, in one statement. */
  bytes += consume(query(conn,
                         "SELECT h.node_id, h.record, c.position FROM ha_node_health h LEFT JOIN "
                         "ha_cluster_nodes c ON c.node_id = h.node_id ORDER BY c.position",
                         0, NULL));
  bytes += consume(query(conn, "SELECT key, value FROM ha_settings", 0, NULL));

  /* The collection's probes: a connection of their own each, as the real
   * probes open to test connecting. */
  PGconn* probe = PQconnectdb(conninfo);
  if (PQstatus(probe) == CONNECTION_OK) PQclear(PQexec(probe, "SELECT 1"));
  PQfinish(probe);
  probe_search(argv[3]);
  amqp_round(argv[4], atoi(argv[5]), argv[6], argv[7], NULL);
  amqp_round(argv[4], atoi(argv[5]), argv[6], argv[7], argv[8]);

  /* The replication view, once; the vacuum state of the health table. */
  bytes += consume(query(conn,
                         "SELECT a.application_name, w.state, host(a.client_addr), "
                         "w.sent_lsn::text, w.write_lsn::text, w.flush_lsn::text, "
                         "w.replay_lsn::text, CASE WHEN pg_is_in_recovery() OR w.replay_lsn IS "
                         "NULL THEN NULL ELSE pg_wal_lsn_diff(pg_current_wal_lsn(), "
                         "w.replay_lsn)::bigint END FROM pg_stat_get_wal_senders() w CROSS JOIN "
                         "LATERAL pg_stat_get_activity(w.pid) a ORDER BY a.application_name, w.pid",
                         0, NULL));
  bytes += consume(query(conn,
                         "SELECT last_vacuum::text, last_autovacuum::text, n_live_tup, "
                         "n_dead_tup FROM pg_stat_user_tables WHERE relname = 'ha_node_health'",
                         0, NULL));

  /* The upsert of this node's record: the record it read back, as stored. */
  PGresult* own = query(conn, "SELECT record FROM ha_node_health WHERE node_id = $1", 1,
                        (const char* const[]){node_id});
  const char* record = PQntuples(own) > 0 ? PQgetvalue(own, 0, 0) : "{}";
  const char* upsert_params[] = {node_id, record, "2026-01-01T00:00:00.000Z"};
  PQclear(query(conn,
                "INSERT INTO ha_node_health (node_id, record, updated_at) VALUES ($1, $2, $3) "
                "ON CONFLICT (node_id) DO UPDATE SET record = excluded.record, updated_at = "
                "excluded.updated_at",
                3, upsert_params));
  PQclear(own);

  if (notify) {
    /* Detection reads the settings and the records once more after the
     * write, the replication view not again. */
    bytes += consume(query(conn, "SELECT key, value FROM ha_settings", 0, NULL));
    bytes += consume(query(conn,
                           "SELECT h.node_id, h.record, c.position FROM ha_node_health h LEFT "
                           "JOIN ha_cluster_nodes c ON c.node_id = h.node_id ORDER BY c.position",
                           0, NULL));
    if (mail != NULL) run_command(mail);
  }
  PQfinish(conn);
  printf("{\"bytes_read\": %zu}\n", bytes);
  return 0;
}
