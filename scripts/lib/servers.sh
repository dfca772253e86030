# shellcheck shell=bash
#
# Real servers on loopback for the tests and the local cluster: PostgreSQL
# (primary and streaming standbys), RabbitMQ with its own epmd, an SMTP sink
# and the search-index stand-in.
#
# Sourced by scripts/test-services and scripts/cluster. Every function returns
# non-zero with a message on stderr when it fails, so it works under
# `set -euo pipefail` and in `if` tests alike. Every process started here has
# its PID in a pidfile under the state root and is stopped through that PID
# only; every wait is bounded and, when it runs out, names what it waited for
# and shows the end of the server's log.
#
# SERVERS_ROOT is the state root: pidfiles and logs of the processes live in
# "$SERVERS_ROOT/run". It defaults to ${HA_TEST_ROOT:-/tmp/ha-health-test}.

: "${SERVERS_ROOT:=${HA_TEST_ROOT:-/tmp/ha-health-test}}"
: "${SERVERS_PG_BIN:=/usr/lib/postgresql/15/bin}"
: "${SERVERS_RABBIT_BIN:=/usr/lib/rabbitmq/bin}"
# Debian's interpreter: the first python3 on PATH may not see Debian's packages.
: "${SERVERS_PYTHON:=/usr/bin/python3}"
SERVERS_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Bounds of the waits, in seconds.
: "${SERVERS_PG_TIMEOUT:=60}"
: "${SERVERS_RABBIT_TIMEOUT:=60}"
: "${SERVERS_PROCESS_TIMEOUT:=15}"
: "${SERVERS_STOP_TIMEOUT:=30}"

# ---------------------------------------------------------------------------
# Messages

servers_say() { printf '%s\n' "$*" >&2; }

servers_fail() {
    printf 'error: %s\n' "$*" >&2
    return 1
}

# servers_log_tail FILE...: the end of each existing log, for failure messages.
servers_log_tail() {
    local f
    for f in "$@"; do
        [[ -s $f ]] || continue
        printf -- '--- last lines of %s ---\n' "$f" >&2
        tail -n 25 -- "$f" >&2
        printf -- '---\n' >&2
    done
    return 0
}

# servers_lock FILE: holds an exclusive lock on FILE (descriptor 9) for the
# rest of the calling script, so that two bring-ups of the same state root
# (parallel test jobs) do not race. Servers never inherit it: spawn and
# as_postgres close every descriptor above 2.
servers_lock() {
    exec 9>"$1"
    flock -w 300 9 || servers_fail "another run holds $1 for more than 300 s"
}

servers_run_dir() {
    mkdir -p -- "$SERVERS_ROOT/run" && printf '%s\n' "$SERVERS_ROOT/run"
}

# ---------------------------------------------------------------------------
# PIDs and pidfiles
#
# A pidfile holds the PID on its first line and, on the second, the process
# start time (field 22 of /proc/PID/stat). The start time tells a live process
# of ours from an unrelated one that reused the PID after ours was gone, so a
# stale pidfile never gets another process killed.

# proc_start_time PID: prints the start time of a live, non-zombie process.
proc_start_time() {
    local stat rest
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # The command name in field 2 may hold spaces; fields after it are fixed.
    rest=${stat##*) }
    local -a fields
    read -r -a fields <<<"$rest"
    # fields[0] is field 3 (state); the start time is field 22.
    [[ ${fields[0]} != Z && ${fields[0]} != X ]] || return 1
    printf '%s\n' "${fields[19]}"
}

# pid_alive PID [START_TIME]
pid_alive() {
    local pid=$1 expected=${2:-} actual
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    actual=$(proc_start_time "$pid") || return 1
    [[ -z $expected || $expected == "$actual" ]]
}

# write_pidfile PIDFILE PID
write_pidfile() {
    local pidfile=$1 pid=$2 start
    start=$(proc_start_time "$pid") || servers_fail "process $pid is not running; no pidfile written to $pidfile" || return
    mkdir -p -- "$(dirname -- "$pidfile")"
    printf '%s\n%s\n' "$pid" "$start" >"$pidfile.tmp" && mv -f -- "$pidfile.tmp" "$pidfile"
}

# pidfile_pid PIDFILE: prints the PID when the recorded process still runs.
pidfile_pid() {
    local pidfile=$1 pid='' start=''
    [[ -r $pidfile ]] || return 1
    { read -r pid || true; read -r start || true; } <"$pidfile"
    pid_alive "$pid" "$start" || return 1
    printf '%s\n' "$pid"
}

pidfile_alive() { pidfile_pid "$1" >/dev/null; }

# wait_pid_gone PID START_TIME SECONDS
wait_pid_gone() {
    local pid=$1 start=$2 deadline=$((SECONDS + $3))
    while pid_alive "$pid" "$start"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# stop_pid PIDFILE [SIGNAL] [SECONDS]: signals the recorded process and waits
# for it to go. If it outlives the bound it is killed, and the failure is
# reported only if even that does not end it. A missing or stale pidfile is
# not an error: the process is already gone.
stop_pid() {
    local pidfile=$1 sig=${2:-TERM} bound=${3:-$SERVERS_STOP_TIMEOUT} pid='' start=''
    if [[ ! -e $pidfile ]]; then
        return 0
    fi
    { read -r pid || true; read -r start || true; } <"$pidfile"
    if pid_alive "$pid" "$start"; then
        kill "-$sig" "$pid" 2>/dev/null || true
        if ! wait_pid_gone "$pid" "$start" "$bound"; then
            servers_say "warning: process $pid ($pidfile) still runs ${bound}s after SIG$sig; killing it"
            kill -KILL "$pid" 2>/dev/null || true
            wait_pid_gone "$pid" "$start" 10 ||
                servers_fail "process $pid ($pidfile) does not end even after SIGKILL" || return
        fi
    fi
    rm -f -- "$pidfile"
}

# close_extra_fds: closes every descriptor above 2 in the current (sub)shell,
# so a server started in the background holds no pipe of whoever ran us open
# (a test harness would otherwise wait for it forever). Call it only in a
# subshell that execs next.
close_extra_fds() {
    local fd
    for fd in "/proc/$BASHPID/fd/"*; do
        fd=${fd##*/}
        if [[ ! $fd =~ ^[0-9]+$ ]] || ((fd <= 2)); then
            continue
        fi
        eval "exec $fd>&-" 2>/dev/null || true
    done
}

# spawn PIDFILE LOG COMMAND [ARG...]: starts COMMAND in its own session, in
# the background, with output appended to LOG, and records its PID. The
# process writes its own PID before exec, so the pidfile names the server
# itself whatever setsid does.
spawn() {
    local pidfile=$1 log=$2
    shift 2
    mkdir -p -- "$(dirname -- "$pidfile")" "$(dirname -- "$log")"
    rm -f -- "$pidfile.new"
    (
        close_extra_fds
        # The single quotes are intended: $$ and "$@" belong to the child shell.
        # shellcheck disable=SC2016
        exec setsid bash -c 'printf "%s\n" "$$" >"$0.new" && exec "$@"' "$pidfile" "$@"
    ) </dev/null >>"$log" 2>&1 &
    local deadline=$((SECONDS + 5)) pid=
    until [[ -s $pidfile.new ]] && read -r pid <"$pidfile.new" && [[ -n $pid ]]; do
        ((SECONDS < deadline)) || servers_fail "could not start $1: no PID reported" || return
        sleep 0.05
    done
    rm -f -- "$pidfile.new"
    write_pidfile "$pidfile" "$pid" || {
        servers_log_tail "$log"
        servers_fail "$* exited at once (log: $log)"
    }
}

# ---------------------------------------------------------------------------
# TCP ports on loopback

# port_listening PORT: whether a socket listens on the TCP port. Read from
# /proc rather than by connecting: should a port lie in the ephemeral range
# (an offset or a variable may put it there), a connection attempt to a port
# nobody listens on yet can pick that very port as its own source, connect
# to itself and keep the port from the server that is about to bind it.
port_listening() {
    local hex files=() f
    printf -v hex ':%04X' "$1"
    for f in /proc/net/tcp /proc/net/tcp6; do
        [[ -r $f ]] && files+=("$f")
    done
    ((${#files[@]})) || servers_fail "cannot read /proc/net/tcp to look at port $1" || return
    awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
        END { exit !found }' "${files[@]}"
}

# port_owner PORT: a description of whatever listens on the port, for messages.
port_owner() {
    local owner
    owner=$(ss -ltnpH "sport = :$1" 2>/dev/null | sed -n 's/.*users:((\(.*\)))/\1/p' | head -n 1)
    printf '%s\n' "${owner:-an unknown process}"
}

# port_must_be_free PORT WHAT
port_must_be_free() {
    if port_listening "$1"; then
        servers_fail "port $1 wanted for $2 is already in use by $(port_owner "$1")"
    fi
}

# await_port PORT SECONDS [PIDFILE]: waits, silently, until the port accepts
# connections. Returns 0 when it does, 2 when the process of PIDFILE died
# first, 3 when the time ran out.
await_port() {
    local port=$1 deadline=$((SECONDS + $2)) pidfile=${3:-}
    until port_listening "$port"; do
        if [[ -n $pidfile ]] && ! pidfile_alive "$pidfile"; then
            return 2
        fi
        ((SECONDS < deadline)) || return 3
        sleep 0.1
    done
}

# The default ports lie below the kernel's ephemeral range; one chosen inside
# it may be held for a moment by a client connection elsewhere on the
# machine, and the server's bind fails. Such a start is retried a few times.
: "${SERVERS_BIND_ATTEMPTS:=3}"

# log_size FILE: its size in bytes (0 when missing), to read later what one
# start attempt added.
log_size() {
    stat -c %s -- "$1" 2>/dev/null || printf '0\n'
}

# bind_conflict_since FILE OFFSET: whether the log, past OFFSET, reports a
# port that was in use.
bind_conflict_since() {
    [[ -r $1 ]] && tail -c "+$(($2 + 1))" -- "$1" | grep -q -i -E 'address already in use|eaddrinuse'
}

# spawn_server PIDFILE LOG PORT WHAT COMMAND [ARG...]: spawn, then wait for
# the port; retried when the bind failed because the port was taken.
spawn_server() {
    local pidfile=$1 log=$2 port=$3 what=$4 attempt offset rc
    shift 4
    for ((attempt = 1; ; attempt++)); do
        port_must_be_free "$port" "$what" || return
        offset=$(log_size "$log")
        spawn "$pidfile" "$log" "$@" || return
        rc=0
        await_port "$port" "$SERVERS_PROCESS_TIMEOUT" "$pidfile" || rc=$?
        ((rc != 0)) || return 0
        if ((rc == 2 && attempt < SERVERS_BIND_ATTEMPTS)) && bind_conflict_since "$log" "$offset"; then
            servers_say "port $port of $what was taken while it started; starting it again"
            sleep "$attempt"
            continue
        fi
        stop_pid "$pidfile" TERM 5 || true
        servers_log_tail "$log"
        if ((rc == 2)); then
            servers_fail "$what exited before listening on 127.0.0.1:$port (log: $log)"
        else
            servers_fail "$what does not listen on 127.0.0.1:$port after $SERVERS_PROCESS_TIMEOUT s (log: $log)"
        fi
        return
    done
}

# ---------------------------------------------------------------------------
# PostgreSQL
#
# The server refuses to run as root, so the cluster folders belong to postgres
# and its programs run as that user. runuser runs the program directly, so no
# argument is ever parsed by a shell on the way.

as_postgres() {
    (cd / && close_extra_fds && exec runuser -u postgres -- "$@")
}

pg_log_of() {
    local dir=${1%/}
    printf '%s/%s.log\n' "$(dirname -- "$dir")" "$(basename -- "$dir")"
}

# _pg_own_dir DIR: creates an empty data folder owned by postgres.
_pg_own_dir() {
    local dir=$1
    if [[ -e $dir && -n $(ls -A -- "$dir" 2>/dev/null) ]]; then
        servers_fail "PostgreSQL data folder $dir exists and is not empty"
        return
    fi
    mkdir -p -- "$dir"
    chown postgres:postgres -- "$dir"
    chmod 0700 -- "$dir"
}

# _pg_log_file DIR: the server's log, writable by postgres.
_pg_log_file() {
    local log
    log=$(pg_log_of "$1")
    touch -- "$log"
    chown postgres:postgres -- "$log"
    printf '%s\n' "$log"
}

# pg_conf_port DIR: the port the data folder is configured for.
pg_conf_port() {
    sed -n "s/^[[:space:]]*port[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p" -- "$1/postgresql.conf" | tail -n 1
}

# pg_init_primary DIR PORT
pg_init_primary() {
    local dir=${1%/} port=$2 log
    _pg_own_dir "$dir" || return
    log=$(_pg_log_file "$dir")
    if ! as_postgres "$SERVERS_PG_BIN/initdb" -D "$dir" -U postgres -A trust --no-sync \
        -E UTF8 --locale=C.UTF-8 >>"$log" 2>&1; then
        servers_log_tail "$log"
        servers_fail "initdb of $dir failed (log: $log)"
        return
    fi
    cat >>"$dir/postgresql.conf" <<EOF

# Throwaway server on loopback (written by scripts/lib/servers.sh).
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
wal_level = replica
max_wal_senders = 10
wal_keep_size = '256MB'
EOF
    printf '%s\n' 'host replication all 127.0.0.1/32 trust' >>"$dir/pg_hba.conf"
}

# pg_make_standby PRIMARY_PORT DIR PORT NODE_NAME: a streaming standby of the
# primary. Its cluster_name is the name the walreceiver reports, so the
# primary's pg_stat_replication.application_name shows NODE_NAME.
pg_make_standby() {
    local primary_port=$1 dir=${2%/} port=$3 node=$4 log
    _pg_own_dir "$dir" || return
    log=$(_pg_log_file "$dir")
    if ! as_postgres "$SERVERS_PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U postgres \
        -D "$dir" -R -X stream -c fast --no-sync >>"$log" 2>&1; then
        servers_log_tail "$log"
        servers_fail "base backup of the primary on port $primary_port into $dir failed (log: $log)"
        return
    fi
    # The copied configuration carries the primary's port and socket folder;
    # later lines win.
    cat >>"$dir/postgresql.conf" <<EOF

# Streaming standby $node of the primary on port $primary_port.
port = $port
unix_socket_directories = '$dir'
cluster_name = '$node'
hot_standby = on
EOF
}

# pg_pid DIR: prints the postmaster's PID when the server of DIR runs.
pg_pid() {
    local dir=${1%/} pid='' cwd
    [[ -r $dir/postmaster.pid ]] || return 1
    read -r pid <"$dir/postmaster.pid" || return 1
    pid_alive "$pid" || return 1
    # A PID left in a stale file may belong to another process by now; the
    # postmaster runs inside its data folder.
    cwd=$(readlink -- "/proc/$pid/cwd" 2>/dev/null) || return 1
    [[ $cwd == "$(readlink -f -- "$dir")" ]] || return 1
    printf '%s\n' "$pid"
}

pg_running() { pg_pid "$1" >/dev/null; }

# pg_start DIR: starts the server (no-op when it runs) and waits for it.
pg_start() {
    local dir=${1%/} log port
    if pg_running "$dir"; then
        return 0
    fi
    [[ -f $dir/PG_VERSION ]] || servers_fail "$dir is not a PostgreSQL data folder" || return
    log=$(_pg_log_file "$dir")
    port=$(pg_conf_port "$dir")
    local attempt offset
    for ((attempt = 1; ; attempt++)); do
        port_must_be_free "$port" "PostgreSQL in $dir" || return
        offset=$(log_size "$log")
        # pg_ctl's own complaints go to the same log, after the server's.
        # shellcheck disable=SC2094
        if as_postgres "$SERVERS_PG_BIN/pg_ctl" -D "$dir" -l "$log" -w -t "$SERVERS_PG_TIMEOUT" \
            start >/dev/null 2>>"$log"; then
            return 0
        fi
        if ((attempt < SERVERS_BIND_ATTEMPTS)) && ! pg_running "$dir" && bind_conflict_since "$log" "$offset"; then
            servers_say "port $port of PostgreSQL in $dir was taken while it started; starting it again"
            sleep "$attempt"
            continue
        fi
        servers_log_tail "$log"
        servers_fail "PostgreSQL in $dir (port $port) did not start (log: $log)"
        return
    done
}

# pg_stop DIR: fast shutdown (SIGINT to the postmaster), bounded wait; an
# immediate shutdown (SIGQUIT) if the fast one hangs.
pg_stop() {
    local dir=${1%/} pid start
    pid=$(pg_pid "$dir") || return 0
    start=$(proc_start_time "$pid") || return 0
    kill -INT "$pid" 2>/dev/null || true
    if wait_pid_gone "$pid" "$start" "$SERVERS_STOP_TIMEOUT"; then
        return 0
    fi
    servers_say "warning: PostgreSQL in $dir still runs ${SERVERS_STOP_TIMEOUT}s after a fast shutdown; stopping it at once"
    kill -QUIT "$pid" 2>/dev/null || true
    wait_pid_gone "$pid" "$start" 10 && return 0
    servers_log_tail "$(pg_log_of "$dir")"
    servers_fail "PostgreSQL in $dir (PID $pid) does not stop"
}

# pg_wait PORT [SECONDS] [LOG]: until the server accepts connections.
pg_wait() {
    local port=$1 bound=${2:-$SERVERS_PG_TIMEOUT} log=${3:-} deadline
    deadline=$((SECONDS + bound))
    until "$SERVERS_PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" -t 1; do
        if ((SECONDS >= deadline)); then
            [[ -z $log ]] || servers_log_tail "$log"
            servers_fail "PostgreSQL on 127.0.0.1:$port does not accept connections after ${bound}s"
            return
        fi
        sleep 0.1
    done
}

# pg_psql PORT DBNAME [PSQL ARG...]: psql over TCP as postgres, quiet,
# unaligned, stopping at the first error.
pg_psql() {
    local port=$1 db=$2
    shift 2
    "$SERVERS_PG_BIN/psql" -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d "$db" "$@"
}

# pg_create_db PORT DBNAME: creates the database unless it exists.
pg_create_db() {
    local port=$1 db=$2 found
    # psql substitutes :'name' only in script input, not in -c.
    found=$(pg_psql "$port" postgres -v name="$db" <<<"SELECT 1 FROM pg_database WHERE datname = :'name';") ||
        servers_fail "cannot query the databases of PostgreSQL on port $port" || return
    [[ $found == 1 ]] && return 0
    "$SERVERS_PG_BIN/createdb" -h 127.0.0.1 -p "$port" -U postgres -- "$db" ||
        servers_fail "cannot create database $db on port $port"
}

# ---------------------------------------------------------------------------
# RabbitMQ
#
# The broker runs as root from the script under /usr/lib/rabbitmq/bin with
# every folder under BASE, configured through the environment, which
# rabbit_start also writes to BASE/broker.env for rabbitmqctl. epmd is started
# here first, bound to loopback on its own port, because a broker-started epmd
# outlives the broker and would have no pidfile.

rabbit_env_file() { printf '%s/broker.env\n' "${1%/}"; }

# rabbit_ctl BASE ARG...: rabbitmqctl against the broker of BASE.
rabbit_ctl() {
    local base=${1%/} env
    shift
    env=$(rabbit_env_file "$base")
    [[ -r $env ]] || servers_fail "no RabbitMQ set up in $base ($env missing)" || return
    (
        # shellcheck source=/dev/null
        . "$env"
        cd "$base" && exec "$SERVERS_RABBIT_BIN/rabbitmqctl" "$@"
    )
}

_rabbit_write_env() {
    local base=$1 port=$2 dist_port=$3 epmd_port=$4 nodename=$5
    local loopback_dist='-kernel inet_dist_use_interface {127,0,0,1}'
    {
        printf '# Environment of the broker in %s (written by scripts/lib/servers.sh).\n' "$base"
        printf 'export %s=%q\n' \
            HOME "$base/home" \
            RABBITMQ_NODENAME "$nodename@localhost" \
            RABBITMQ_USE_LONGNAME false \
            RABBITMQ_NODE_IP_ADDRESS 127.0.0.1 \
            RABBITMQ_NODE_PORT "$port" \
            RABBITMQ_DIST_PORT "$dist_port" \
            ERL_EPMD_ADDRESS 127.0.0.1 \
            ERL_EPMD_PORT "$epmd_port" \
            RABBITMQ_MNESIA_BASE "$base/mnesia" \
            RABBITMQ_LOG_BASE "$base/log" \
            RABBITMQ_CONFIG_FILE "$base/rabbitmq.conf" \
            RABBITMQ_ADVANCED_CONFIG_FILE "$base/advanced.config" \
            RABBITMQ_CONF_ENV_FILE "$base/rabbitmq-env.conf" \
            RABBITMQ_ENABLED_PLUGINS_FILE "$base/enabled_plugins" \
            RABBITMQ_PID_FILE "$base/run/beam.pid" \
            RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS "$loopback_dist" \
            RABBITMQ_CTL_ERL_ARGS "$loopback_dist" \
            RABBITMQ_AMQP_PORT "$port"
    } >"$(rabbit_env_file "$base")"
}

# rabbit_running BASE
rabbit_running() { pidfile_alive "${1%/}/run/broker.pid"; }

# _rabbit_epmd_start BASE EPMD_PORT
_rabbit_epmd_start() {
    local base=$1 epmd_port=$2 pidfile=$1/run/epmd.pid
    if pidfile_alive "$pidfile"; then
        return 0
    fi
    spawn_server "$pidfile" "$base/log/epmd.log" "$epmd_port" "epmd of the broker in $base" \
        epmd -address 127.0.0.1 -port "$epmd_port"
}

# _rabbit_spawn BASE: one start of the broker, noting where its logs stood.
_rabbit_spawn() {
    local base=$1 log
    rm -f -- "$base/run/beam.pid"
    {
        log_size "$base/log/startup.log"
        for log in "$base"/log/*@localhost.log; do log_size "$log"; done
    } >"$base/run/log.offsets"
    (
        # shellcheck source=/dev/null
        . "$(rabbit_env_file "$base")"
        cd "$base" && spawn "$base/run/broker.pid" "$base/log/startup.log" \
            "$SERVERS_RABBIT_BIN/rabbitmq-server"
    )
}

# _rabbit_bind_conflict BASE: whether the last start failed on a taken port.
_rabbit_bind_conflict() {
    local base=$1 log offsets=() i=0
    mapfile -t offsets <"$base/run/log.offsets" 2>/dev/null || return 1
    bind_conflict_since "$base/log/startup.log" "${offsets[0]:-0}" && return 0
    for log in "$base"/log/*@localhost.log; do
        i=$((i + 1))
        bind_conflict_since "$log" "${offsets[$i]:-0}" && return 0
    done
    return 1
}

# rabbit_start BASE PORT DIST_PORT EPMD_PORT [NODENAME]: starts the broker
# without waiting for it (rabbit_wait does), so other servers can start
# meanwhile. Reuses a broker of BASE that runs already.
rabbit_start() {
    local base=${1%/} port=$2 dist_port=$3 epmd_port=$4 nodename=${5:-ha-health}
    if rabbit_running "$base"; then
        return 0
    fi
    mkdir -p -- "$base/home" "$base/mnesia" "$base/log" "$base/run"
    chmod 0700 -- "$base/home"
    printf '[].\n' >"$base/enabled_plugins"
    : >"$base/rabbitmq-env.conf"
    cat >"$base/rabbitmq.conf" <<EOF
# Broker on loopback (written by scripts/lib/servers.sh).
listeners.tcp.default = 127.0.0.1:$port
loopback_users.guest = true
log.console = false
log.file.level = info
EOF
    _rabbit_write_env "$base" "$port" "$dist_port" "$epmd_port" "$nodename"
    port_must_be_free "$port" "RabbitMQ (AMQP) in $base" || return
    port_must_be_free "$dist_port" "RabbitMQ (distribution) in $base" || return
    _rabbit_epmd_start "$base" "$epmd_port" || return
    _rabbit_spawn "$base"
}

# rabbit_wait BASE [SECONDS]: until the AMQP port answers and the broker
# reports that it has booted.
rabbit_wait() {
    local base=${1%/} bound=${2:-$SERVERS_RABBIT_TIMEOUT} port deadline left
    deadline=$((SECONDS + bound))
    port=$(sed -n 's/^export RABBITMQ_AMQP_PORT=//p' "$(rabbit_env_file "$base")") ||
        servers_fail "no RabbitMQ set up in $base" || return
    local startup_log=$base/log/startup.log attempt rc
    for ((attempt = 1; ; attempt++)); do
        rc=0
        await_port "$port" "$((deadline - SECONDS))" "$base/run/broker.pid" || rc=$?
        ((rc != 0)) || break
        if ((rc == 2 && attempt < SERVERS_BIND_ATTEMPTS)) && _rabbit_bind_conflict "$base"; then
            servers_say "a port of RabbitMQ in $base was taken while it started; starting it again"
            sleep "$attempt"
            _rabbit_spawn "$base" || return
            continue
        fi
        servers_log_tail "$startup_log" "$base"/log/*@localhost.log
        if ((rc == 2)); then
            servers_fail "RabbitMQ in $base exited before listening on 127.0.0.1:$port (log: $startup_log)"
        else
            servers_fail "RabbitMQ in $base does not listen on 127.0.0.1:$port after ${bound}s (log: $startup_log)"
        fi
        return
    done
    left=$((deadline - SECONDS))
    ((left > 5)) || left=5
    if ! rabbit_ctl "$base" await_startup --timeout "$left" >/dev/null 2>>"$startup_log"; then
        servers_log_tail "$startup_log" "$base"/log/*@localhost.log
        servers_fail "RabbitMQ in $base did not finish booting within ${bound}s"
        return
    fi
}

# rabbit_stop BASE: stops the broker, then its epmd, each by PID.
rabbit_stop() {
    local base=${1%/} beam=
    # The broker writes its Erlang VM's PID; SIGTERM makes it shut down
    # cleanly, and the start script waiting on it then exits.
    if [[ -r $base/run/beam.pid ]] && read -r beam <"$base/run/beam.pid" &&
        pid_alive "$beam" && [[ $(cat "/proc/$beam/comm" 2>/dev/null) == beam* ]]; then
        write_pidfile "$base/run/beam.pid" "$beam" && stop_pid "$base/run/beam.pid" TERM || return
    fi
    rm -f -- "$base/run/beam.pid"
    stop_pid "$base/run/broker.pid" TERM || return
    stop_pid "$base/run/epmd.pid" TERM
}

# ---------------------------------------------------------------------------
# SMTP sink: every message lands as one file in MAILDIR/new/.

_smtp_sink_pidfile() {
    if [[ $1 =~ ^[0-9]+$ ]]; then
        printf '%s/smtp-sink-%s.pid\n' "$(servers_run_dir)" "$1"
    else
        printf '%s\n' "$1"
    fi
}

# smtp_sink_start MAILDIR PORT [PIDFILE]
smtp_sink_start() {
    local maildir=${1%/} port=$2 pidfile
    pidfile=${3:-$(_smtp_sink_pidfile "$port")}
    if pidfile_alive "$pidfile"; then
        return 0
    fi
    mkdir -p -- "$maildir/new" "$maildir/cur" "$maildir/tmp"
    spawn_server "$pidfile" "${pidfile%.pid}.log" "$port" "the SMTP sink" \
        "$SERVERS_PYTHON" -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$maildir"
}

# smtp_sink_stop PORT|PIDFILE
smtp_sink_stop() {
    stop_pid "$(_smtp_sink_pidfile "$1")" TERM
}

# ---------------------------------------------------------------------------
# Search-index stand-in (tests/e2e/standins/search_index.py)

# search_index_start PORT PIDFILE [NAME]
search_index_start() {
    local port=$1 pidfile=$2 name=${3:-search-index-$1}
    if pidfile_alive "$pidfile"; then
        return 0
    fi
    spawn_server "$pidfile" "${pidfile%.pid}.log" "$port" "the search index $name" \
        "$SERVERS_PYTHON" "$SERVERS_REPO/tests/e2e/standins/search_index.py" --name "$name" "$port"
}

# search_index_stop PIDFILE
search_index_stop() {
    stop_pid "$1" TERM
}
