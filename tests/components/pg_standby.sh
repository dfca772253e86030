#!/usr/bin/env bash
#
# A streaming standby of the test server, for the statistics tests.
#
#   pg_standby.sh start PRIMARY_PORT DIR PORT NODE_NAME
#       base backup of the primary into DIR (which must not exist or be
#       empty), started on 127.0.0.1:PORT; the primary's
#       pg_stat_replication shows it as NODE_NAME
#   pg_standby.sh stop DIR
#       stops the standby of DIR by its PID and removes DIR
#
# Every wait is bounded (scripts/lib/servers.sh).
set -euo pipefail
umask 022

# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/servers.sh"

case ${1:-} in
start)
    (($# == 5)) || servers_fail "usage: $0 start PRIMARY_PORT DIR PORT NODE_NAME"
    pg_make_standby "$2" "$3" "$4" "$5"
    pg_start "$3"
    pg_wait "$4" "$SERVERS_PG_TIMEOUT" "$(pg_log_of "$3")"
    ;;
stop)
    (($# == 2)) || servers_fail "usage: $0 stop DIR"
    pg_stop "$2"
    rm -rf -- "${2%/}" "$(pg_log_of "$2")"
    ;;
*)
    servers_fail "usage: $0 start PRIMARY_PORT DIR PORT NODE_NAME | stop DIR"
    ;;
esac
