"""Promotions, a split brain and a diverged timeline on the local three-node
cluster, with real PostgreSQL: what each node's databases say of their roles
(the node facts every cycle stores, and the answers of the other secondaries'
standbys) against what the registry says.

- A promotion the cluster follows: node-a's database stopped, node-b's
  standby promoted (pg_promote()), node-c's standby following node-b, every
  node's [postgres] pointed at node-b and `cluster set-primary node-b` run.
  Monitoring follows at once: node-b's next cycle is a primary's cycle,
  node-c watches node-b, and the only mail is the true one, node-a (a
  secondary now, its database stopped) out of sync. Never a split brain,
  never "accepts writes but the registry names ...", never a diverged
  timeline, not even before node-a's next cycle.
- A promotion behind the registry's back, node-a's database stopped:
  node-c's degraded cycle mails the primary's failure (true), and CRITICAL
  "node-b's database accepts writes but the registry names node-a primary",
  which node-b's database itself answered when asked; node-b's /primary
  answers 503.
- node-b promoted while node-a still runs: "split brain: node-a and node-b
  both accept writes" on every node.
- node-c following the promoted node-b while the registry keeps node-a:
  "timeline diverged" besides the split brain.

Each scenario checks the mails (under the on_change policy each finding is
mailed once per incident, by each node that finds it), `status --json` on
every node and /status of one node's `serve`. Afterwards the standbys that
were promoted or left node-a's timeline are made again from node-a
(`scripts/cluster rebuild-standby`), so that the next test finds the cluster
as `scripts/cluster up` made it; setUp does the same for a run that was cut
short.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v promotion_test
"""

import json
import re
import tempfile
import unittest
from pathlib import Path

from catalogue import consts, fill_template, msg
from cluster import ClusterError, read_toml, wait_until, write_toml
import scenarios_test
from partition_test import free_port, get
from scenarios_test import failed_block, scenario, secondaries_body

NEW = "node-b"  # the standby that is promoted
OTHER = "node-c"
WAIT = 45
ALERT_CYCLES = 3  # [monitor] failure_alert_cycles, the default
REBUILD_TIMEOUT = 180
ROLE_TRUTH_KINDS = {"split_brain", "writable_not_primary", "timeline_diverged"}


def findings_of(doc: dict) -> dict:
    found = {}
    for finding in doc["findings"]:
        found.setdefault(finding["node_id"], []).append(finding["kind"])
    return found


def kinds(doc: dict) -> set:
    return {f["kind"] for f in doc["findings"]}


def texts(doc: dict) -> list:
    return [f["text"] for f in doc["findings"]]


class Promotions(scenarios_test.OnTheCluster):
    assert_mail = scenarios_test.Scenarios.assert_mail
    assert_mails = scenarios_test.Scenarios.assert_mails
    assert_no_mail = scenarios_test.Scenarios.assert_no_mail

    def setUp(self):
        self.last_report = None
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-promotion-", dir=self.cluster.root))
        # A run cut short may have left a promoted standby behind.
        self.restore_topology()
        self.restore_healthy_state()
        c = self.cluster
        self.offsets = {name: node.log_size() for name, node in c.nodes.items()}
        self.addCleanup(self.restore_after)

    # -- the cluster made whole again ---------------------------------------------

    def timeline(self, name: str):
        row = self.cluster.psql(name, "SELECT pg_is_in_recovery(), (SELECT received_tli FROM "
                                      "pg_stat_wal_receiver), (SELECT sender_port FROM "
                                      "pg_stat_wal_receiver)")
        return row.split("|")

    def streams_from_primary(self, name: str) -> bool:
        c = self.cluster
        in_recovery, _, sender_port = self.timeline(name)
        return (in_recovery == "t" and sender_port == str(c.nodes[c.primary].pg_port)
                and c.replication().get(name, (None,))[0] == "streaming")

    def restore_topology(self):
        """node-a's database runs as the primary, each standby streams from it
        (one that was promoted or follows another is made again)."""
        c = self.cluster
        if not c.pg_running(c.primary):
            # A promoted standby must not take writes meanwhile.
            for name in c.secondaries:
                if c.pg_running(name) and c.psql(name, "SELECT pg_is_in_recovery()") == "f":
                    c.stop(name, "postgres")
            c.start(c.primary, "postgres")
        for name in c.secondaries:
            if not c.pg_running(name):
                c.start(name, "postgres")
            try:
                wait_until(lambda: self.streams_from_primary(name), 10,
                           f"{name} to stream from {c.primary}")
            except ClusterError:
                c.script("rebuild-standby", name, timeout=REBUILD_TIMEOUT)
        c.wait_streaming()

    def restore_after(self):
        c = self.cluster
        self.restore_topology()
        c.settings_set(consts.CONFIGPROPS_KEY_NOTIFICATION_POLICY, "every_cycle")
        self.restore_healthy_state()
        # The incidents a scenario opened are closed by a healthy cycle of each
        # node, so that a later test under on_change mails its own.
        for name in c.nodes:
            c.monitor(name)
        c.clear_mail()

    # -- what the scenarios do -----------------------------------------------------

    def evidence(self) -> str:
        c = self.cluster
        lines = [scenarios_test.Scenarios.evidence(self)]
        for name, node in c.nodes.items():
            lines += [f"=== {node.log} since the test began ===",
                      node.log_since(self.offsets.get(name, 0))[-4000:] or "(empty)"]
        return "\n".join(lines)

    def promote(self, name: str):
        c = self.cluster
        self.assertEqual(c.psql(name, "SELECT pg_promote(true, 30)"), "t", f"{name} promoted")
        wait_until(lambda: c.psql(name, "SELECT pg_is_in_recovery()") == "f", WAIT,
                   f"{name}'s database to accept writes")

    def follow(self, name: str, leader: str):
        """`name`'s standby streams from `leader` (onto its timeline)."""
        c = self.cluster
        original = c.psql(name, "SHOW primary_conninfo")
        conninfo = re.sub(r"(^|\s)port=\S+", rf"\g<1>port={c.nodes[leader].pg_port}", original)
        if conninfo == original:
            raise ClusterError(f"{name}'s primary_conninfo names no port: {original!r}")
        quoted = conninfo.replace("'", "''")
        c.psql(name, f"ALTER SYSTEM SET primary_conninfo = '{quoted}'")
        c.psql(name, "SELECT pg_reload_conf()")
        leader_timeline = c.psql(leader, "SELECT ('x' || substr(pg_walfile_name("
                                         "pg_current_wal_lsn()), 1, 8))::bit(32)::int")
        wait_until(lambda: self.timeline(name) == ["t", leader_timeline,
                                                    str(c.nodes[leader].pg_port)],
                   WAIT, f"{name}'s standby streaming from {leader} on timeline {leader_timeline}")
        return int(leader_timeline)

    def config_pointing_at(self, name: str, primary: str) -> Path:
        """`name`'s configuration with [postgres] pointed at `primary`'s database."""
        doc = read_toml(self.cluster.nodes[name].config)
        doc["postgres"]["port"] = self.cluster.nodes[primary].pg_port
        path = self.tmp / f"{name}-to-{primary}.toml"
        write_toml(path, doc)
        return path

    def status(self, name: str, config=None) -> dict:
        proc = self.cluster.ha(name, "status", "--json", config=config, check=False)
        doc = json.loads(proc.stdout)
        self.assertEqual(proc.returncode, {"OK": 0, "WARNING": 1, "CRITICAL": 2,
                                           "UNKNOWN": 3}[doc["verdict"]], doc["summary"])
        return doc

    def cycle(self, name: str, config=None, code=0):
        proc = self.cluster.ha(name, "monitor", config=config, check=False)
        self.assertEqual(proc.returncode, code, f"{name}'s monitor: {proc.stderr}")

    def served_status(self, name: str, config=None, path="/status") -> tuple:
        """(status, body) of `path` of a `serve` of `name`'s, once its first
        snapshot is read."""
        c = self.cluster
        port = free_port()
        serve = c.ha_background(name, "serve", "--listen", f"127.0.0.1:{port}", config=config)
        try:
            def answered():
                try:
                    status, body = get(f"http://127.0.0.1:{port}{path}")
                except OSError:
                    return None
                # /status before the first snapshot: the UNKNOWN view, no node.
                if path == "/status" and not (isinstance(body, dict) and body.get("nodes")):
                    return None
                return status, body
            return wait_until(answered, WAIT, f"{name}'s serve to answer {path}")
        finally:
            c.stop_background(serve)

    def on_change(self):
        """The on_change policy for the test (restore_after sets the default
        back, once node-a's database runs again)."""
        self.cluster.settings_set(consts.CONFIGPROPS_KEY_NOTIFICATION_POLICY, "on_change")

    def store_facts(self):
        """One cycle per node that stores its facts and mails nothing (a
        --no-notify cycle judges nothing), so that the next cycles of every
        node judge the same facts; the sink emptied."""
        for name in self.cluster.nodes:
            self.cluster.monitor(name, notify=False)
        self.cluster.clear_mail()

    # -- scenarios -----------------------------------------------------------------

    @scenario
    def test_1_a_promotion_the_cluster_follows_is_followed_within_one_cycle(self):
        c = self.cluster
        old = c.primary
        c.stop(old, "postgres")
        self.promote(NEW)
        timeline = self.follow(OTHER, NEW)
        configs = {name: self.config_pointing_at(name, NEW) for name in c.nodes}
        c.ha(NEW, "cluster", "set-primary", NEW, config=configs[NEW])
        c.clear_mail()

        # Before any cycle since the registry named node-b: the facts node-a
        # stored as the primary, and node-c's of timeline 1, claim nothing.
        for name in (NEW, OTHER):
            doc = self.status(name, configs[name])
            self.assertEqual(doc["nodes"][0]["node_id"], NEW, f"status on {name}: primary first")
            self.assertFalse(ROLE_TRUTH_KINDS & kinds(doc), f"status on {name}: {doc['summary']}")

        # node-c's cycle first: it watches node-b, whose record is fresh.
        self.cycle(OTHER, configs[OTHER])
        self.assert_no_mail("node-c watches node-b, which is healthy")
        # node-b's next cycle is a primary's: it lists node-c's replication,
        # and mails the one true failure, node-a out of sync.
        self.cycle(NEW, configs[NEW])
        records = {r["node_id"]: r for r in json.loads(
            c.ha(NEW, "show", "--all-nodes", "--json", config=configs[NEW]).stdout)}
        self.last_report = list(records.values())
        entries = {e.get("nodeId"): e for e in records[NEW].get("replication_stat") or []}
        self.assertEqual(sorted(entries), [OTHER], "node-b's record holds the primary's view")
        out_of_sync = secondaries_body(failed=[
            failed_block(old, "\n" + msg.SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL)])
        self.assert_mails([(msg.mconsts_141, out_of_sync)])
        c.clear_mail()

        # node-a's cycle, its database down: a secondary's that watches node-b.
        self.cycle(old, configs[old])
        self.assert_no_mail("node-a watches node-b, which is healthy")
        self.cycle(OTHER, configs[OTHER])
        self.assert_no_mail("node-c watches node-b, which is healthy")

        # Every node: node-b the primary, its database the one writable,
        # node-c on its timeline, only node-a found failing.
        for name in c.nodes:
            doc = self.status(name, configs[name])
            where = f"status on {name}: {doc['summary']}"
            self.assertEqual(doc["verdict"], "CRITICAL", where)
            self.assertEqual(list(findings_of(doc)), [old], where)
            self.assertFalse(ROLE_TRUTH_KINDS & kinds(doc), where)
            rows = {n["node_id"]: n for n in doc["nodes"]}
            self.assertEqual(doc["nodes"][0]["node_id"], NEW, where)
            self.assertEqual(rows[NEW]["database_role"], "writable", where)
            self.assertEqual(rows[OTHER]["database_role"], "in_recovery", where)
            self.assertEqual(rows[NEW]["severity"], "OK", where)
            self.assertEqual(rows[OTHER]["severity"], "OK", where)
        status, doc = self.served_status(OTHER, configs[OTHER])
        self.assertEqual(status, 200, doc["summary"])
        self.assertEqual(list(findings_of(doc)), [old], doc["summary"])
        self.assertEqual(doc["nodes"][0]["node_id"], NEW)
        self.assertGreaterEqual(timeline, 2)

    @scenario
    def test_2_a_promotion_behind_the_registrys_back_is_critical(self):
        c = self.cluster
        old = c.primary
        self.on_change()
        c.stop(old, "postgres")
        self.promote(NEW)
        c.clear_mail()

        # node-c's cycles read its standby's copy and store nothing; they ask
        # node-b, whose database answers that it accepts writes (and receives
        # from nobody). node-b's facts cannot reach the store.
        for _ in range(ALERT_CYCLES):
            self.cycle(OTHER, code=1)
        writable = f"{NEW}'s database accepts writes but the registry names {old} primary"
        mails = c.mails()
        # Once per incident; no split brain with node-a's database, which
        # node-c does not reach.
        self.assertEqual([m.body for m in mails if m.subject == msg.ROLE_TRUTH_SUBJECT],
                         [writable + "\n" + msg.mconsts_140 + "\n"])
        # True as well: the primary's database unreachable from node-c, after
        # failure_alert_cycles degraded cycles (nobody still receives from it).
        # (node-a's record is younger than the heartbeat limit: no missed
        # heartbeat yet.)
        self.assertEqual([m.subject for m in mails if m.subject != msg.ROLE_TRUTH_SUBJECT],
                         [fill_template(msg.PRIMARY_DB_UNREACHABLE_SUBJECT, OTHER)])

        doc = self.status(OTHER)
        where = f"status on {OTHER}: {doc['summary']}"
        self.assertEqual(doc["verdict"], "CRITICAL", where)
        self.assertEqual(findings_of(doc), {None: ["primary_database_unreachable"],
                                            NEW: ["writable_not_primary"]}, where)
        self.assertIn(writable, texts(doc), where)
        rows = {n["node_id"]: n for n in doc["nodes"]}
        self.assertEqual(rows[NEW]["database_role"], "writable", where)
        self.assertEqual(rows[OTHER]["database_role"], "in_recovery", where)
        # node-b's own database is no standby any more: its commands have no
        # copy to read (its store is node-a's database).
        self.assertEqual(self.status(NEW)["verdict"], "UNKNOWN")
        status, served = self.served_status(OTHER)
        self.assertEqual(status, 200)
        self.assertIn("writable_not_primary", kinds(served), served["summary"])
        # node-b, whose database accepts writes, is no primary the registry names.
        status, answer = self.served_status(NEW, path="/primary")
        self.assertEqual(status, 503, answer)

    @scenario
    def test_3_a_standby_promoted_while_the_primary_runs_is_a_split_brain_on_every_node(self):
        c = self.cluster
        old = c.primary
        self.on_change()
        self.promote(NEW)
        self.store_facts()
        for _ in range(2):
            for name in c.nodes:
                self.cycle(name)
        split = f"split brain: {old} and {NEW} both accept writes"
        writable = f"{NEW}'s database accepts writes but the registry names {old} primary"
        mails = c.mails()
        role_mails = [m.body for m in mails if m.subject == msg.ROLE_TRUTH_SUBJECT]
        # Once per node that finds it, once per incident.
        self.assertEqual(role_mails, [split + "\n" + writable + "\n" + msg.mconsts_140 + "\n"] * 3)
        # The primary's true finding besides: node-b dropped from replication.
        others = [(m.subject, m.body) for m in mails if m.subject != msg.ROLE_TRUTH_SUBJECT]
        out_of_sync = secondaries_body(failed=[
            failed_block(NEW, "\n" + msg.SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL)])
        self.assertEqual(others, [(msg.mconsts_141, scenarios_test.as_stored(out_of_sync))])
        for name in c.nodes:
            doc = self.status(name)
            where = f"status on {name}: {doc['summary']}"
            self.assertEqual(doc["verdict"], "CRITICAL", where)
            self.assertEqual(findings_of(doc), {None: ["split_brain"],
                                                NEW: ["out_of_sync", "writable_not_primary"]},
                             where)
            self.assertIn(split, texts(doc), where)
        status, served = self.served_status(OTHER)
        self.assertEqual(status, 200)
        self.assertIn("split_brain", kinds(served), served["summary"])

    @scenario
    def test_4_a_standby_on_another_timeline_than_the_primarys_is_critical(self):
        c = self.cluster
        old = c.primary
        self.on_change()
        self.promote(NEW)
        timeline = self.follow(OTHER, NEW)
        self.store_facts()
        for _ in range(2):
            for name in c.nodes:
                self.cycle(name)
        diverged = (f"timeline diverged: {OTHER}'s database is on timeline {timeline}, "
                    f"the primary {old}'s on timeline 1")
        mails = c.mails()
        role_mails = [m.body for m in mails if m.subject == msg.ROLE_TRUTH_SUBJECT]
        # Once per incident, by each node (and with it the split brain that
        # the promotion made).
        self.assertEqual(role_mails, [
            f"split brain: {old} and {NEW} both accept writes\n"
            f"{NEW}'s database accepts writes but the registry names {old} primary\n"
            + diverged + "\n" + msg.mconsts_140 + "\n"] * 3)
        # The primary's true finding besides: neither standby replicates from it.
        out_of_sync = "\n" + msg.SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL
        self.assertEqual(
            [(m.subject, m.body) for m in mails if m.subject != msg.ROLE_TRUTH_SUBJECT],
            [(msg.mconsts_141, scenarios_test.as_stored(secondaries_body(failed=[
                failed_block(NEW, out_of_sync), failed_block(OTHER, out_of_sync)])))])
        for name in c.nodes:
            doc = self.status(name)
            where = f"status on {name}: {doc['summary']}"
            self.assertEqual(doc["verdict"], "CRITICAL", where)
            self.assertEqual(findings_of(doc), {None: ["split_brain"],
                                                NEW: ["out_of_sync", "writable_not_primary"],
                                                OTHER: ["out_of_sync", "timeline_diverged"]},
                             where)
            self.assertIn(diverged, texts(doc), where)
            rows = {n["node_id"]: n for n in doc["nodes"]}
            self.assertEqual(rows[OTHER]["database_role"], "in_recovery", where)
        status, served = self.served_status(c.primary)
        self.assertEqual(status, 200)
        self.assertIn("timeline_diverged", kinds(served), served["summary"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
