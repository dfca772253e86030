#!/usr/bin/env bash
#
# A PostgreSQL server of a test's own, for tests that freeze or stop it
# (the shared test server is never touched that way).
#
#   pg_server.sh start DIR PORT
#       a new primary in DIR (which must not exist or be empty), started on
#       127.0.0.1:PORT; its postmaster's PID is the first line of
#       DIR/postmaster.pid, and the server runs in that PID's process group
#   pg_server.sh stop DIR
#       stops the server of DIR by its PID and removes DIR
#   pg_server.sh halt DIR
#       stops the server of DIR by its PID (fast shutdown) and keeps DIR
#   pg_server.sh resume DIR
#       starts the halted server of DIR again, on its port
#
# Every wait is bounded (scripts/lib/servers.sh).
set -euo pipefail
umask 022

# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/servers.sh"

case ${1:-} in
start)
    (($# == 3)) || servers_fail "usage: $0 start DIR PORT"
    pg_init_primary "$2" "$3"
    pg_start "$2"
    pg_wait "$3" "$SERVERS_PG_TIMEOUT" "$(pg_log_of "$2")"
    ;;
stop)
    (($# == 2)) || servers_fail "usage: $0 stop DIR"
    pg_stop "$2"
    rm -rf -- "${2%/}" "$(pg_log_of "$2")"
    ;;
halt)
    (($# == 2)) || servers_fail "usage: $0 halt DIR"
    pg_stop "$2"
    ;;
resume)
    (($# == 2)) || servers_fail "usage: $0 resume DIR"
    pg_start "$2"
    pg_wait "$(pg_conf_port "$2")" "$SERVERS_PG_TIMEOUT" "$(pg_log_of "$2")"
    ;;
*)
    servers_fail "usage: $0 start DIR PORT | stop DIR | halt DIR | resume DIR"
    ;;
esac
