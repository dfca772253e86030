"""Soak test: many nodes storing their records while readers run the report.

HA_SOAK_NODES node processes (default 20), registered as soak-01, soak-02, ...
in a database of their own on the cluster's PostgreSQL (ha_soak, so the
scenario cluster is not disturbed), each run `ha-health monitor --no-notify`
every 100 ms (start to start) for HA_SOAK_SECONDS (default 60), while readers
run `ha-health show --all-nodes --json` in a loop.

The records are real collections, so the writers make them self-checking
through the node configuration: before each cycle a writer rewrites its
node's configuration with a set of services whose names carry the cycle's
sequence number, a random token each and a checksum of the others
("soak-07|000123|f1|<token>", ..., "soak-07|000123|sum|<sha256>"). They
point at a closed port, so the collector lists all of them under
services/not_running. A record mixing two writes would show two sequence
numbers or a wrong checksum.

Checked:
- every record a reader saw is whole: one sequence number, the checksum
  right, its `timestamp` inside the time window of the cycle with that
  sequence number, and per reader no node's sequence number ever went back;
- a reader that failed said why ("ha-health: ..." or the database message on
  stderr); a writer cycle that failed logged why;
- at the end every node's stored record is the one of its last successful
  cycle (sequence number and timestamp).
"""

import hashlib
import json
import math
import os
import secrets
import shutil
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

from catalogue import consts, msg
from cluster import CYCLE_ERROR, Cluster, ClusterError, log, read_toml, run, write_toml

SOAK_SECONDS = float(os.environ.get("HA_SOAK_SECONDS", "60"))
SOAK_NODES = int(os.environ.get("HA_SOAK_NODES", "20"))
READERS = int(os.environ.get("HA_SOAK_READERS", "4"))
PERIOD = 0.1  # seconds between the starts of two cycles of one writer
DB_NAME = "ha_soak"
FIELDS = 3
# Nothing listens on port 1 of loopback: the services are all "not running".
CLOSED_TCP = "127.0.0.1:1"
PREFIX = "soak-"
CYCLE_TIMEOUT = 30


def node_name(i: int) -> str:
    return f"{PREFIX}{i:02d}"


def soak_services(node: str, seq: int) -> list:
    """The self-checking service names of one cycle."""
    fields = [f"{node}|{seq:06d}|f{k}|{secrets.token_hex(6)}" for k in range(1, FIELDS + 1)]
    digest = hashlib.sha256("\n".join(fields).encode()).hexdigest()[:16]
    names = fields + [f"{node}|{seq:06d}|sum|{digest}"]
    return [{"name": name, "tcp": CLOSED_TCP} for name in names]


def check_record(record: dict):
    """(node, seq) of a whole soak record; raises AssertionError naming what is wrong."""
    node = record.get("node_id")
    services = record.get("services") or {}
    names = [n for key in ("not_running", "running") for n in services.get(key) or []
             if isinstance(n, str) and n.startswith(PREFIX)]
    parts = [n.split("|") for n in names]
    if len(parts) != FIELDS + 1 or any(len(p) != 4 for p in parts):
        raise AssertionError(f"{node}: expected {FIELDS + 1} soak services, got {names}")
    nodes = {p[0] for p in parts}
    seqs = {p[1] for p in parts}
    if nodes != {node} or len(seqs) != 1:
        raise AssertionError(f"{node}: services of several writes mixed: {names}")
    fields = sorted(("|".join(p) for p in parts if p[2] != "sum"), key=lambda f: f.split("|")[2])
    sums = [p[3] for p in parts if p[2] == "sum"]
    digest = hashlib.sha256("\n".join(fields).encode()).hexdigest()[:16]
    if sums != [digest]:
        raise AssertionError(f"{node}: checksum {sums} does not match the fields {fields}")
    if not isinstance(record.get("timestamp"), int):
        raise AssertionError(f"{node}: timestamp {record.get('timestamp')!r} is not a whole number")
    return node, int(seqs.pop())


def clear_failure(stderr: str) -> bool:
    text = stderr.strip()
    return bool(text) and (text.startswith("ha-health: ") or msg.MSG_UNABLE_TO_CONNECT_DB in text)


@dataclass
class Cycle:
    seq: int
    start: float
    end: float
    ok: bool
    detail: str = ""


@dataclass
class Writer:
    node: str
    config: Path
    log: Path
    template: dict
    cycles: list = field(default_factory=list)

    def write_config(self, seq: int):
        doc = json.loads(json.dumps(self.template))
        doc["services"] = soak_services(self.node, seq)
        write_toml(self.config, doc)


class Soak(unittest.TestCase):

    def setUp(self):
        self.cluster = c = Cluster()
        self.root = c.root / "soak"
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.drop_database()
        c.psql(c.primary, f"CREATE DATABASE {DB_NAME}")
        self.addCleanup(self.drop_database)
        self.writers = [self.make_writer(i) for i in range(1, SOAK_NODES + 1)]
        self.register()

    def drop_database(self):
        c = self.cluster
        c.psql(c.primary, f"DROP DATABASE IF EXISTS {DB_NAME} WITH (FORCE)")

    def make_writer(self, i: int) -> Writer:
        c = self.cluster
        name = node_name(i)
        folder = self.root / name
        (folder / "state").mkdir(parents=True)
        doc = read_toml(c.nodes[c.primary].config)
        doc["node"].update(id=name, name=name, state_dir=str(folder / "state"))
        primary_port = c.nodes[c.primary].pg_port
        # Every soak node uses the primary's server, also as its "local" one.
        doc["postgres"].update(dbname=DB_NAME, port=primary_port, local_port=primary_port)
        doc["logging"] = {**doc.get("logging", {}), "file": str(folder / "ha-health.log"),
                          "level": "info", "stderr": False}
        writer = Writer(node=name, config=folder / "node.toml", log=folder / "ha-health.log",
                        template=doc)
        writer.write_config(0)
        return writer

    def ha(self, writer: Writer, *args, timeout=CYCLE_TIMEOUT, check=True):
        argv = [self.cluster.binary, "--config", writer.config, *args]
        return run(argv, timeout=timeout, check=check, env=self.cluster.child_env())

    def register(self):
        first, *others = self.writers
        self.ha(first, "cluster", "init")
        for w in others:
            self.ha(w, "cluster", "join")
        self.ha(first, "settings", "set", consts.CONFIGPROPS_KEY_ENABLED, "false")
        listed = json.loads(self.ha(first, "cluster", "list").stdout)
        ids = [n.get("nodeId") for n in listed]
        self.assertEqual(sorted(ids), [w.node for w in self.writers], "soak nodes registered")
        # One stored record per node before the readers start: the report
        # refuses a registered node that has never stored one.
        for w in self.writers:
            start = time.time()
            self.ha(w, "monitor", "--no-notify")
            w.cycles.append(Cycle(0, start, time.time(), True))

    # -- the two kinds of process ---------------------------------------------------

    def write_loop(self, writer: Writer, deadline: float, errors: list):
        seq = 0
        next_start = time.monotonic()
        while time.monotonic() < deadline:
            seq += 1
            writer.write_config(seq)
            offset = writer.log.stat().st_size if writer.log.exists() else 0
            start = time.time()
            try:
                proc = self.ha(writer, "monitor", "--no-notify", check=False)
            except ClusterError as err:  # time-out
                writer.cycles.append(Cycle(seq, start, time.time(), False, str(err)))
                errors.append(f"{writer.node} cycle {seq}: {err}")
                continue
            end = time.time()
            with open(writer.log, "rb") as f:
                f.seek(offset)
                logged = f.read().decode("utf-8", "replace")
            ok = proc.returncode == 0 and CYCLE_ERROR not in logged
            detail = "" if ok else f"exit {proc.returncode}; stderr {proc.stderr.strip()!r}; log {logged.strip()[-500:]!r}"
            writer.cycles.append(Cycle(seq, start, end, ok, detail))
            if not ok and CYCLE_ERROR not in logged and not clear_failure(proc.stderr):
                errors.append(f"{writer.node} cycle {seq} failed without saying why: {detail}")
            next_start += PERIOD
            pause = next_start - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            else:
                next_start = time.monotonic()

    def read_loop(self, stop: threading.Event, seen: list, failures: list, errors: list):
        last_seq = {}
        reader = self.writers[0]
        while not stop.is_set():
            proc = self.ha(reader, "show", "--all-nodes", "--json", check=False)
            read_at = time.time()
            if proc.returncode != 0:
                (failures if clear_failure(proc.stderr) else errors).append(
                    f"report exit {proc.returncode}: stdout {proc.stdout[:300]!r} stderr {proc.stderr[-500:]!r}")
                continue
            try:
                records = json.loads(proc.stdout)
            except json.JSONDecodeError as err:
                errors.append(f"report printed no JSON ({err}): {proc.stdout[:500]!r}")
                continue
            for record in records:
                try:
                    node, seq = check_record(record)
                except AssertionError as err:
                    errors.append(str(err))
                    continue
                if seq < last_seq.get(node, 0):
                    errors.append(f"{node}: a reader saw sequence {seq} after {last_seq[node]}")
                last_seq[node] = seq
                seen.append((node, seq, record["timestamp"], read_at))

    # -- the test -----------------------------------------------------------------

    def test_concurrent_writers_and_readers(self):
        deadline = time.monotonic() + SOAK_SECONDS
        errors, failures, seen = [], [], []
        stop = threading.Event()
        writers = [threading.Thread(target=self.write_loop, args=(w, deadline, errors), daemon=True)
                   for w in self.writers]
        readers = [threading.Thread(target=self.read_loop, args=(stop, seen, failures, errors),
                                    daemon=True) for _ in range(READERS)]
        began = time.monotonic()
        for t in writers + readers:
            t.start()
        for t in writers:
            t.join(SOAK_SECONDS + CYCLE_TIMEOUT + 30)
        stop.set()
        for t in readers:
            t.join(CYCLE_TIMEOUT + 10)
        took = time.monotonic() - began
        self.assertFalse(any(t.is_alive() for t in writers + readers), "a soak thread hangs")

        cycles = sum(len(w.cycles) for w in self.writers)
        failed = [c.detail for w in self.writers for c in w.cycles if not c.ok]
        durations = sorted(c.end - c.start for w in self.writers for c in w.cycles if c.seq)
        median = durations[len(durations) // 2] if durations else float("nan")
        log(f"soak: {len(self.writers)} nodes, {cycles} cycles ({cycles / took:.0f}/s, "
            f"{len(failed)} failed; one cycle took {median * 1000:.0f} ms as a median, "
            f"{(durations or [float('nan')])[-1] * 1000:.0f} ms at most), {READERS} readers, "
            f"{len(seen)} records read ({len(failures)} reads failed with a clear error) "
            f"in {took:.0f}s")
        for text in (failed[:5] + failures[:5]):
            log(f"soak: {text}")
        self.assertEqual(errors[:20], [], f"{len(errors)} faults seen during the soak")

        windows = {(w.node, c.seq): c for w in self.writers for c in w.cycles}
        for node, seq, timestamp, _ in seen:
            cycle = windows.get((node, seq))
            self.assertIsNotNone(cycle, f"{node}: a reader saw sequence {seq}, never written")
            self.assertTrue(math.floor(cycle.start) <= timestamp <= math.floor(cycle.end),
                            f"{node} sequence {seq}: timestamp {timestamp} outside its cycle "
                            f"[{cycle.start:.3f}, {cycle.end:.3f}]: a mixed record")

        # At the end every node's stored record is its last successful cycle's.
        final = json.loads(self.ha(self.writers[0], "show", "--all-nodes", "--json").stdout)
        stored = {}
        for record in final:
            node, seq = check_record(record)
            stored[node] = (seq, record["timestamp"])
        for w in self.writers:
            good = [c for c in w.cycles if c.ok]
            self.assertTrue(good, f"{w.node}: no cycle succeeded; first failure: "
                                  f"{next((c.detail for c in w.cycles if not c.ok), 'none ran')}")
            last = good[-1]
            self.assertIn(w.node, stored, f"{w.node} has no stored record")
            seq, timestamp = stored[w.node]
            self.assertEqual(seq, last.seq, f"{w.node}: stored sequence vs last successful cycle")
            self.assertTrue(math.floor(last.start) <= timestamp <= math.floor(last.end),
                            f"{w.node}: stored timestamp {timestamp} is not its last cycle's")


if __name__ == "__main__":
    unittest.main(verbosity=2)
