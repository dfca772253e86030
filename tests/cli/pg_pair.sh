#!/usr/bin/env bash
#
# A PostgreSQL primary of a test's own, with a streaming standby when asked,
# for the command-line tests that stop or freeze the store (the shared test
# server is never touched that way).
#
#   pg_pair.sh start DIR PORT [STANDBY_PORT STANDBY_NAME]
#       a new primary in DIR/primary (DIR must not exist or be empty) on
#       127.0.0.1:PORT with the database ha_health, and a standby of it in
#       DIR/standby on STANDBY_PORT that the primary's pg_stat_replication
#       shows as STANDBY_NAME. Each postmaster's PID is the first line of its
#       folder's postmaster.pid and leads the process group of its server.
#   pg_pair.sh stop-primary DIR     stops the primary (fast shutdown)
#   pg_pair.sh start-primary DIR    starts it again
#   pg_pair.sh stop DIR             stops both and removes DIR
#
# Every wait is bounded (scripts/lib/servers.sh).
set -euo pipefail
umask 022

# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/servers.sh"

usage="usage: $0 start DIR PORT [STANDBY_PORT STANDBY_NAME] | stop-primary DIR | start-primary DIR | stop DIR"

start_primary() {
    local dir=$1
    pg_start "$dir/primary"
    pg_wait "$(pg_conf_port "$dir/primary")" "$SERVERS_PG_TIMEOUT" "$(pg_log_of "$dir/primary")"
}

case ${1:-} in
start)
    (($# == 3 || $# == 5)) || servers_fail "$usage"
    dir=${2%/}
    mkdir -p -- "$dir"
    chmod 0755 -- "$dir"
    pg_init_primary "$dir/primary" "$3"
    start_primary "$dir"
    pg_create_db "$3" ha_health
    if (($# == 5)); then
        pg_make_standby "$3" "$dir/standby" "$4" "$5"
        pg_start "$dir/standby"
        pg_wait "$4" "$SERVERS_PG_TIMEOUT" "$(pg_log_of "$dir/standby")"
    fi
    ;;
stop-primary)
    (($# == 2)) || servers_fail "$usage"
    pg_stop "${2%/}/primary"
    ;;
start-primary)
    (($# == 2)) || servers_fail "$usage"
    start_primary "${2%/}"
    ;;
stop)
    (($# == 2)) || servers_fail "$usage"
    dir=${2%/}
    pg_stop "$dir/standby"
    pg_stop "$dir/primary"
    rm -rf -- "$dir"
    ;;
*)
    servers_fail "$usage"
    ;;
esac
