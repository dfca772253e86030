"""The primary's database down for longer than the heartbeat limit, and back,
on the local three-node cluster, each node running `ha-health monitor
--interval N --listen ADDR:PORT` as the service does.

The heartbeat limit is one minute (interval 1 minute x count 1); node-a's
PostgreSQL is stopped for OUTAGE seconds, more than that. node-a's cycles
fail (its store does not answer), node-b's and node-c's run degraded on
their standbys' copies and store nothing. node-a cycles every
PRIMARY_INTERVAL seconds, the secondaries every SECONDARY_INTERVAL: once the
database is back, node-a's cycles run before the secondaries had a chance
to store their records again.

While the database is down, on node-b and on node-c (status and /status):
- CRITICAL for the primary's database unreachable and the primary's missed
  heartbeat (true: its record is older than the limit);
- the node's own row is live (its monitor's last cycle, degraded, started
  within the limit), never a missed heartbeat;
- the other secondary's row is judged as of the copy's last replay: no
  missed heartbeat, although its record is older than the limit now.
After the database is back:
- no mail says that node-b or node-c failed (they ran every cycle), and
  node-a's incidents hold no missed heartbeat of theirs;
- node-a's status and /status note until when the store was down while the
  grace of its cycles lasts;
- every node's status and /status is OK again.
The mails that tell the truth may come: node-a's monitoring alert and its
end, the secondaries' alert that the primary's database is unreachable and
its end, their mails that the primary missed its heartbeat, and an out of
sync mail while a standby reconnects.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v store_outage_test
"""

import json
import tempfile
import time
import unittest
from pathlib import Path

from catalogue import msg
from cluster import ClusterError, log, read_toml, wait_until, write_toml
import scenarios_test
from partition_test import free_port, get

PRIMARY_INTERVAL = 2
SECONDARY_INTERVAL = 12
CONNECT_TIMEOUT = 2
STATEMENT_TIMEOUT = 4
CYCLE_TIMEOUT = 10
HEARTBEAT_LIMIT = 60  # the baseline settings: 1 minute x 1
OUTAGE = HEARTBEAT_LIMIT + 20
WAIT = 40


def findings_of(doc: dict) -> dict:
    found = {}
    for finding in doc["findings"]:
        found.setdefault(finding["node_id"], []).append(finding["kind"])
    return found


def rows_of(doc: dict) -> dict:
    return {n["node_id"]: n for n in doc["nodes"]}


outage_test = scenarios_test.scenario


class StoreOutage(scenarios_test.OnTheCluster):
    def setUp(self):
        self.last_report = None
        self.restore_healthy_state()
        c = self.cluster
        self.offsets = {name: node.log_size() for name, node in c.nodes.items()}
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-store-outage-", dir=c.root))
        # A scenario that fails half-way leaves the database running.
        self.addCleanup(lambda: c.pg_running(c.primary) or c.start(c.primary, "postgres"))

    def evidence(self) -> str:
        c = self.cluster
        lines = []
        for name, node in c.nodes.items():
            lines += [f"=== {node.log} since the test began ===",
                      node.log_since(self.offsets[name])[-5000:] or "(empty)"]
        lines += c.mails_evidence()
        return "\n".join(lines)

    def node_config(self, name: str) -> Path:
        doc = read_toml(self.cluster.nodes[name].config)
        pg = doc["postgres"]
        pg["connect_timeout"] = CONNECT_TIMEOUT
        pg["statement_timeout"] = STATEMENT_TIMEOUT
        doc.setdefault("monitor", {})["cycle_timeout"] = CYCLE_TIMEOUT
        path = self.tmp / f"{name}.toml"
        write_toml(path, doc)
        return path

    def start_monitor(self, name: str, port: int, interval: int):
        proc = self.cluster.ha_background(
            name, "monitor", "--interval", interval, "--listen", f"127.0.0.1:{port}",
            config=self.node_config(name))
        self.addCleanup(lambda: proc.poll() is None and self.cluster.stop_background(proc))
        return proc

    def status(self, name: str) -> tuple:
        proc = self.cluster.ha(name, "status", "--json", check=False)
        return proc.returncode, json.loads(proc.stdout)

    def assert_copy_read_as_copy(self, name: str, doc: dict, where: str):
        """The view of `name` while it reads its standby's copy."""
        c = self.cluster
        other = [n for n in c.secondaries if n != name][0]
        self.assertEqual(doc["verdict"], "CRITICAL", f"{where}: {doc['summary']}")
        self.assertEqual(findings_of(doc),
                         {None: ["primary_database_unreachable"], c.primary: ["missed_heartbeat"]},
                         f"{where}: {doc['summary']}")
        self.assertFalse(doc["primary_database_reachable"], where)
        rows = rows_of(doc)
        self.assertTrue(rows[name]["live"], f"{where}: its own row")
        self.assertTrue(rows[name]["last_cycle"]["running"], f"{where}: its own monitor's cycle")
        self.assertEqual(rows[name]["last_cycle"]["kind"], "degraded", f"{where}: its own cycle")
        self.assertFalse(rows[name]["stale"], f"{where}: its own row")
        self.assertIsNotNone(rows[other]["as_of"], f"{where}: {other}'s row")
        self.assertFalse(rows[other]["stale"], f"{where}: {other}'s row as of the copy")
        self.assertGreater(time.time() - rows[other]["timestamp"], HEARTBEAT_LIMIT,
                           f"{where}: {other}'s record is older than the limit by now")
        self.assertTrue(rows[c.primary]["stale"], f"{where}: the primary's row")
        self.assertIsNone(rows[c.primary]["as_of"], f"{where}: the primary is judged now")

    @outage_test
    def test_the_primarys_database_down_past_the_heartbeat_limit_blames_no_secondary(self):
        c = self.cluster
        # The ledger keeps closed incidents of earlier tests: only this one's count.
        began = int(time.time())
        ports = {name: free_port() for name in c.nodes}
        monitors = {name: self.start_monitor(
            name, ports[name], PRIMARY_INTERVAL if name == c.primary else SECONDARY_INTERVAL)
            for name in c.nodes}
        base = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
        for name in c.nodes:
            wait_until(lambda: self._answers(base[name] + "/health", 200)
                       or monitors[name].poll() is not None, WAIT, f"{name} /health 200")
            self.assertIsNone(monitors[name].poll(), f"{name}'s monitor ended")
        c.clear_mail()

        # -- the outage --------------------------------------------------------------
        c.stop(c.primary, "postgres")
        stopped = time.monotonic()
        # Past the limit, with one more secondary cycle on the copy.
        time.sleep(HEARTBEAT_LIMIT + SECONDARY_INTERVAL - (time.monotonic() - stopped))
        for name in c.secondaries:
            ret, doc = self.status(name)
            self.assertEqual(ret, 2, f"status on {name}: {doc['summary']}")
            self.assert_copy_read_as_copy(name, doc, f"status on {name}")
            status, page = get(base[name] + "/status", timeout=5)
            self.assertEqual(status, 200, f"{name} /status")
            self.assert_copy_read_as_copy(name, page, f"{name} /status")
        ret, doc = self.status(c.primary)
        self.assertEqual((ret, doc["verdict"]), (3, "UNKNOWN"), f"status on {c.primary}")
        time.sleep(max(0.0, OUTAGE - (time.monotonic() - stopped)))

        # -- the database back ----------------------------------------------------------
        primary_log = c.nodes[c.primary].log_size()
        c.start(c.primary, "postgres")
        c.wait_streaming()
        wait_until(lambda: "monitor cycle succeeded again after "
                   in c.nodes[c.primary].log_since(primary_log), WAIT,
                   f"{c.primary}'s cycles succeeding again")
        back = time.monotonic()
        # node-a counted the outage: while the grace of its cycles lasts, its
        # status notes until when the store was down; the verdict is its own.
        for where, doc in (("status", self.status(c.primary)[1]),
                           ("/status", get(base[c.primary] + "/status", timeout=5)[1])):
            outage = doc["store_outage"]
            self.assertIsNotNone(outage, f"{where} on {c.primary}: {doc['summary']}")
            self.assertGreaterEqual(outage["until"], began, f"{where} on {c.primary}: {outage}")
            self.assertGreaterEqual(outage["seconds"], OUTAGE - PRIMARY_INTERVAL - CYCLE_TIMEOUT,
                                    f"{where} on {c.primary}: {outage}")
        table = c.ha(c.primary, "status", check=False).stdout
        self.assertIn("Note: the store was down until ", table)
        self.assertLess(time.monotonic() - back, HEARTBEAT_LIMIT, "the note read within the grace")
        # Every secondary stores again, and node-a's cycles see it.
        wait_until(lambda: all(self.status(name)[1]["verdict"] == "OK" for name in c.nodes),
                   SECONDARY_INTERVAL * 2 + WAIT, "every node's status OK again")
        for name in c.nodes:
            wait_until(lambda: get(base[name] + "/status", timeout=5)[1]["verdict"] == "OK", WAIT,
                       f"{name} /status OK again")
        log(f"store outage: {OUTAGE} s down, every node OK {time.monotonic() - back:.1f} s "
            "after node-a's first cycle that succeeded")

        # node-a held the secondaries' missed heartbeats off while they could
        # not yet store: no mail blames them, and no incident of theirs opened.
        for mail in c.mails():
            for name in c.secondaries:
                blamed = ("Node: " + name + "\n" in mail.body and msg.mconsts_143 in mail.body)
                self.assertFalse(blamed, f"a mail blames {name}:\n{mail}")
        held_off = "The missed heartbeat of node "
        self.assertIn(held_off, c.nodes[c.primary].log_since(primary_log),
                      f"{c.primary} said that it held a missed heartbeat off")
        incidents = json.loads(c.ha(c.primary, "incidents", "--all", "--json").stdout)
        for incident in incidents["incidents"]:
            self.assertFalse(incident["kind"] == "missed_heartbeat"
                             and incident["node_id"] in c.secondaries
                             and incident["opened_at"] >= began, incident)
        # The mails that were mailed are the truth of this outage.
        allowed = {msg.mconsts_141}  # the secondaries: the primary missed its heartbeat
        subjects = [m.subject for m in c.mails()]
        for subject in subjects:
            self.assertTrue(subject in allowed or "monitoring" in subject.lower()
                            or "database" in subject.lower() or subject == msg.mconsts_142,
                            f"unexpected mail: {subject} ({subjects})")

        for name, proc in monitors.items():
            status, _, err = c.stop_background(proc)
            self.assertEqual(status, 0, f"{name}'s monitor after SIGTERM: {err[-2000:]}")

    @staticmethod
    def _answers(url: str, want: int) -> bool:
        try:
            return get(url, timeout=5)[0] == want
        except (OSError, ValueError):
            return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
