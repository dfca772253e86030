"""The local three-node cluster as the end-to-end tests drive it.

`scripts/cluster up` has started the servers and written cluster.env under
the state root ($HA_CLUSTER_ROOT); this module reads that file and offers what
the scenarios do on the cluster: run `ha-health` as one node (optionally under
a shifted clock or inside a network namespace), read the report, read and
empty the mail sink, stop and start a node's servers, run SQL on a node's
PostgreSQL, and wait for a condition with a bound.

Every wait is bounded and every child process has a time-out; a failure says
what was run and shows its output.
"""

import email
import email.policy
import json
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from email.utils import getaddresses
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
CLUSTER_SCRIPT = REPO / "scripts" / "cluster"
DEFAULT_ROOT = "/tmp/ha-health-cluster"

# Bounds, in seconds.
COMMAND_TIMEOUT = 60
SCRIPT_TIMEOUT = 120
STREAMING_TIMEOUT = 45


class ClusterError(Exception):
    """Something the cluster did not do; the text says what and shows the output."""


# What must be undone even when the run is ended from outside (the outer
# time-out of tests/e2e/run sends SIGTERM): background monitors we started,
# namespaces we made. unittest skips cleanups on such an interruption.
_UNDO = {}


def undo_later(key, action):
    _UNDO[key] = action


def undone(key):
    _UNDO.pop(key, None)


def _on_sigterm(signum, frame):
    for action in list(_UNDO.values()):
        try:
            action()
        except Exception as err:  # keep undoing the rest
            print(f"e2e: cleanup after SIGTERM failed: {err}", file=sys.stderr)
    _UNDO.clear()
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _on_sigterm)


def wait_until(predicate, timeout: float, what: str, interval: float = 0.1):
    """Calls `predicate` until it returns a true value (returned), for at most
    `timeout` seconds. Raises ClusterError naming `what` when time runs out."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except ClusterError as err:  # a probe that failed this time may pass the next
            last_error = err
        if time.monotonic() >= deadline:
            detail = f"; last error: {last_error}" if last_error else ""
            raise ClusterError(f"waited {timeout:g}s for {what}{detail}")
        time.sleep(interval)


def _describe(argv, proc) -> str:
    out = proc.stdout if isinstance(proc.stdout, str) else ""
    err = proc.stderr if isinstance(proc.stderr, str) else ""
    return (f"command {' '.join(map(str, argv))!r} exited {proc.returncode}\n"
            f"--- stdout ---\n{out[-4000:]}\n--- stderr ---\n{err[-4000:]}")


def run(argv, timeout: float = COMMAND_TIMEOUT, check: bool = True, env=None, input_text=None):
    """Runs argv (no shell), captures both outputs as text; bounded by `timeout`."""
    try:
        proc = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                              timeout=timeout, env=env, input=input_text,
                              stdin=None if input_text is not None else subprocess.DEVNULL)
    except subprocess.TimeoutExpired as err:
        raise ClusterError(f"command {' '.join(map(str, argv))!r} did not finish in {timeout:g}s;"
                           f" output so far: {err.stdout!r} {err.stderr!r}") from err
    if check and proc.returncode != 0:
        raise ClusterError(_describe(argv, proc))
    return proc


def read_env_file(path: Path) -> dict:
    """The HA_CLUSTER_* exports of cluster.env, as bash reads them."""
    if not path.is_file():
        raise ClusterError(f"{path} is missing: bring the cluster up with 'scripts/cluster up'")
    proc = run(["bash", "-c", 'set -a; . "$1"; env -0', "_", path], timeout=10)
    values = {}
    for item in proc.stdout.split("\0"):
        name, sep, value = item.partition("=")
        if sep and name.startswith("HA_CLUSTER_"):
            values[name] = value
    return values


@dataclass
class Node:
    name: str
    config: Path
    pg_port: int
    pg_dir: Path
    search_port: int
    search_pidfile: Path
    log: Path

    def log_size(self) -> int:
        try:
            return self.log.stat().st_size
        except FileNotFoundError:
            return 0

    def log_since(self, offset: int) -> str:
        """The node's log from byte `offset` on."""
        try:
            with open(self.log, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


@dataclass
class Mail:
    path: Path
    subject: str
    body: str
    to: list
    content_type: str
    headers: dict = field(default_factory=dict)

    def __str__(self):
        keys = ("X-Connector-Name", "X-Payload-Form", "X-Payload-Keys")
        extra = "".join(f"\n  {k}: {self.headers.get(k)}" for k in keys)
        return (f"mail {self.path.name}\n  Subject: {self.subject}\n  To: {', '.join(self.to)}\n"
                f"  Content-Type: {self.content_type}{extra}\n  body:\n"
                + "".join(f"    | {line}\n" for line in self.body.split("\n")))


def parse_mail(path: Path) -> Mail:
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    part = message.get_body(preferencelist=("plain", "html")) or message
    return Mail(
        path=path,
        # A long subject comes folded: its first line starts after a blank.
        subject=str(message["Subject"]).strip(),
        body=part.get_content(),
        to=[addr for _, addr in getaddresses([str(message["To"] or "")]) if addr],
        content_type=part.get_content_type(),
        headers={k: str(v) for k, v in message.items()},
    )


class Cluster:
    """The running local cluster, as cluster.env under the state root describes it."""

    def __init__(self, root=None, binary=None):
        self.root = Path(root or os.environ.get("HA_CLUSTER_ROOT") or DEFAULT_ROOT)
        self.env = read_env_file(self.root / "cluster.env")
        self.binary = Path(binary or os.environ.get("HA_HEALTH_BIN")
                           or self.env["HA_CLUSTER_HA_HEALTH_BIN"])
        if not os.access(self.binary, os.X_OK):
            raise ClusterError(f"no ha-health binary at {self.binary} (build it, or set HA_HEALTH_BIN)")
        self.pg_bin = Path(self.env["HA_CLUSTER_PG_BIN"])
        self.maildir = Path(self.env["HA_CLUSTER_MAILDIR"])
        self.primary = self.env["HA_CLUSTER_PRIMARY"]
        self.nodes = {}
        for name in self.env["HA_CLUSTER_NODES"].split():
            key = name.removeprefix("node-").upper()
            prefix = f"HA_CLUSTER_NODE_{key}_"
            self.nodes[name] = Node(
                name=name,
                config=Path(self.env[prefix + "CONFIG"]),
                pg_port=int(self.env[prefix + "PG_PORT"]),
                pg_dir=Path(self.env[prefix + "PG_DIR"]),
                search_port=int(self.env[prefix + "SEARCH_PORT"]),
                search_pidfile=Path(self.env[prefix + "SEARCH_PIDFILE"]),
                log=Path(self.env[prefix + "LOG"]),
            )
        self.secondaries = [n for n in self.nodes if n != self.primary]

    # -- ha-health ---------------------------------------------------------------

    def child_env(self) -> dict:
        env = dict(os.environ)
        # The node configuration says where the state lives; a caller's
        # overrides must not leak into the nodes.
        for name in ("HA_HEALTH_STATE_DIR", "HA_HEALTH_CONFIG"):
            env.pop(name, None)
        return env

    def ha_argv(self, node: str, *args, config=None, prefix=()) -> list:
        cfg = config or self.nodes[node].config
        return [*prefix, str(self.binary), "--config", str(cfg), *map(str, args)]

    def ha(self, node: str, *args, config=None, prefix=(), timeout=COMMAND_TIMEOUT, check=True):
        """Runs `ha-health ARGS` as `node`; `prefix` wraps it (faketime, ip netns exec)."""
        argv = self.ha_argv(node, *args, config=config, prefix=prefix)
        proc = run(argv, timeout=timeout, check=False, env=self.child_env())
        if check and proc.returncode != 0:
            log = self.nodes[node].log
            tail = self.nodes[node].log_since(max(0, self.nodes[node].log_size() - 3000))
            raise ClusterError(f"{node}: {_describe(argv, proc)}\n--- end of {log} ---\n{tail}")
        return proc

    def ha_background(self, node: str, *args, prefix=(), config=None, extra_env=None) -> subprocess.Popen:
        """Starts `ha-health ARGS` as `node` in the background (its own session),
        with `config` instead of the node's own and `extra_env` added."""
        argv = self.ha_argv(node, *args, config=config, prefix=prefix)
        env = {**self.child_env(), **(extra_env or {})}
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env,
                                start_new_session=True)
        undo_later(("process", proc.pid), lambda: proc.poll() is None and proc.kill())
        return proc

    @staticmethod
    def stop_background(proc: subprocess.Popen, timeout: float = 20):
        """SIGTERM to the process we started (by its PID), bounded wait, SIGKILL
        if it does not go. Returns (exit status, stdout, stderr)."""
        undone(("process", proc.pid))
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=timeout)
            return proc.returncode, out, err
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate(timeout=10)
            raise ClusterError(f"process {proc.pid} ({' '.join(proc.args)}) ignored SIGTERM for "
                               f"{timeout:g}s and was killed; stderr: {err[-2000:]}")

    def monitor(self, node: str, notify: bool = True, prefix=()):
        """One monitor cycle on `node`. A failed cycle exits 1; its log is
        checked as well, so that the error it logged is what the failure shows."""
        offset = self.nodes[node].log_size()
        args = ["monitor"] + ([] if notify else ["--no-notify"])
        self.ha(node, *args, prefix=prefix)
        logged = self.nodes[node].log_since(offset)
        if CYCLE_ERROR in logged:
            raise ClusterError(f"{node}: the monitor cycle failed; its log says:\n{logged[-3000:]}")
        return logged

    def report(self, node=None) -> list:
        """`show --all-nodes --json` on `node` (the primary by default), parsed."""
        node = node or self.primary
        proc = self.ha(node, "show", "--all-nodes", "--json")
        try:
            return json.loads(proc.stdout)
        except json.JSONDecodeError as err:
            raise ClusterError(f"{node}: show --all-nodes --json printed no JSON ({err}):\n"
                               f"{proc.stdout[:2000]}") from err

    def records(self, node=None) -> dict:
        """The report as a map from node id to record."""
        return {r.get("node_id"): r for r in self.report(node)}

    def settings_set(self, key: str, value: str):
        self.ha(self.primary, "settings", "set", key, value)

    # -- servers -----------------------------------------------------------------

    def script(self, *args, timeout=SCRIPT_TIMEOUT):
        env = self.child_env()
        env["HA_CLUSTER_ROOT"] = str(self.root)
        env["HA_HEALTH_BIN"] = str(self.binary)
        return run([CLUSTER_SCRIPT, *args], timeout=timeout, env=env)

    def stop(self, node: str, component: str):
        self.script("stop", node, component)

    def start(self, node: str, component: str):
        self.script("start", node, component)

    def psql(self, node: str, sql: str, db: str = "postgres", timeout: float = 30, check=True):
        """Runs `sql` (fixed text from the test, no outside input) on a node's
        PostgreSQL; returns the unaligned rows."""
        argv = [self.pg_bin / "psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                "-h", "127.0.0.1", "-p", self.nodes[node].pg_port, "-U", "postgres", "-d", db,
                "-c", sql]
        proc = run(argv, timeout=timeout, check=check)
        return proc.stdout.strip()

    def pg_running(self, node: str) -> bool:
        proc = run([self.pg_bin / "pg_isready", "-q", "-h", "127.0.0.1",
                    "-p", self.nodes[node].pg_port, "-t", "1"], timeout=10, check=False)
        return proc.returncode == 0

    def replication(self) -> dict:
        """pg_stat_replication on the primary: application name -> (state, lag bytes)."""
        rows = self.psql(self.primary, "SELECT application_name, state, "
                         "pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn) "
                         "FROM pg_stat_replication ORDER BY 1")
        result = {}
        for line in filter(None, rows.splitlines()):
            name, state, lag = line.split("|")
            result[name] = (state, int(float(lag)) if lag else None)
        return result

    def wait_streaming(self, timeout=STREAMING_TIMEOUT):
        want = sorted(self.secondaries)
        return wait_until(
            lambda: sorted(n for n, (s, _) in self.replication().items() if s == "streaming") == want,
            timeout, f"the standbys {want} to stream from the primary")

    # -- mail sink ---------------------------------------------------------------

    def mails_evidence(self) -> list:
        """What the sink received, as lines for a failing test's evidence."""
        lines = ["=== what the mail sink received ==="]
        try:
            lines += [str(m) for m in self.mails()] or ["(no mail)"]
        except OSError as err:
            lines.append(f"(cannot read {self.maildir}: {err})")
        return lines

    def mails(self) -> list:
        """Every message in the sink, oldest first."""
        found = []
        for sub in ("new", "cur"):
            folder = self.maildir / sub
            if folder.is_dir():
                found.extend(p for p in folder.iterdir() if p.is_file())
        found.sort(key=lambda p: (p.stat().st_mtime_ns, p.name))
        return [parse_mail(p) for p in found]

    def clear_mail(self):
        for sub in ("new", "cur", "tmp"):
            folder = self.maildir / sub
            if folder.is_dir():
                for p in folder.iterdir():
                    if p.is_file():
                        p.unlink()


# What the monitor cycle logs when a cycle fails (the cycle's own text).
CYCLE_ERROR = "Error while monitoring cluster health: "


def log(text: str):
    print(text, file=sys.stderr, flush=True)


def count_cycle_errors(text: str) -> int:
    return len(re.findall(re.escape(CYCLE_ERROR), text))


# -- node configurations -------------------------------------------------------
#
# The tests derive node configurations from the cluster's own (read with
# tomllib) so that every key the cluster writes is kept; only the keys a test
# changes differ. The writer knows the shapes these files use: tables of
# scalars and lists of scalars, and arrays of such tables.

def _toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)  # a JSON string is a valid TOML basic string
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"no TOML form for {type(value).__name__} value {value!r}")


def _toml_table(lines: list, table: dict):
    for key, value in table.items():
        if isinstance(value, dict) or (isinstance(value, list) and value and isinstance(value[0], dict)):
            raise TypeError(f"nested table {key!r} is not supported by the test writer")
        lines.append(f"{json.dumps(key)} = {_toml_value(value)}")


def toml_text(doc: dict) -> str:
    lines = []
    scalars = {k: v for k, v in doc.items() if not isinstance(v, (dict, list)) or
               (isinstance(v, list) and not (v and isinstance(v[0], dict)))}
    _toml_table(lines, scalars)
    for key, value in doc.items():
        if isinstance(value, dict):
            lines.append(f"\n[{json.dumps(key)}]")
            _toml_table(lines, value)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            for item in value:
                lines.append(f"\n[[{json.dumps(key)}]]")
                _toml_table(lines, item)
    return "\n".join(lines) + "\n"


def read_toml(path: Path) -> dict:
    import tomllib
    with open(path, "rb") as f:
        return tomllib.load(f)


def write_toml(path: Path, doc: dict):
    """Writes `doc` to `path` whole (a reader never sees half a file)."""
    tmp = path.with_name(path.name + f".tmp{os.getpid()}")
    tmp.write_text(toml_text(doc), encoding="utf-8")
    os.replace(tmp, path)
