"""Replication as operators read it, on the local cluster's real PostgreSQL:
a standby whose replay is paused while the primary writes 50 MB (lag in
bytes and in time grow; the WARNINGs and the /replica?lag= answers follow the
bounds; no mail, the GiB rule alone decides those), a physical slot reserved
without a consumer (the WAL it retains grows; WARNING past the bounds), and a
synchronous standby (sync_state sync).

With a cluster already up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v replication_test
"""

import json
import unittest

from catalogue import consts
from cluster import wait_until
import http_test
import scenarios_test

WAIT = 60
MiB = 1048576
SLOT = "e2e_reserved_slot"

# About 50 MB of WAL: rows of a text of 100 bytes.
WRITE_50MB = ("DROP TABLE IF EXISTS e2e_repl; CREATE TABLE e2e_repl (n integer, t text);"
              " INSERT INTO e2e_repl SELECT g, repeat(md5(g::text), 3) FROM generate_series(1, 400000) g")


class Replication(scenarios_test.OnTheCluster):
    serve = http_test.HttpEndpoints.serve

    def setUp(self):
        self.serving = {}
        self.restore_healthy_state()
        self.addCleanup(self.cluster.psql, self.cluster.primary, "DROP TABLE IF EXISTS e2e_repl")

    def status(self, node=None) -> dict:
        c = self.cluster
        proc = c.ha(node or c.primary, "status", "--json", check=False)
        return json.loads(proc.stdout)

    def node_doc(self, doc: dict, name: str) -> dict:
        return next(n for n in doc["nodes"] if n["node_name"] == name)

    def unset_later(self, key: str):
        self.addCleanup(self.cluster.ha, self.cluster.primary, "settings", "unset", key)

    def replica_status(self, base: str, lag: str) -> int:
        return http_test.get(f"{base}/replica?lag={lag}", timeout=5)[0]

    def test_paused_replay_grows_the_lag_in_bytes_and_time(self):
        c = self.cluster
        node = "node-b"
        c.psql(node, "SELECT pg_wal_replay_pause()")
        self.addCleanup(c.psql, node, "SELECT pg_wal_replay_resume()")
        before = self.node_doc(self.status(), node)["replication"]
        c.psql(c.primary, WRITE_50MB)

        # The server's figures grow while the replay waits.
        def lagging():
            r = self.node_doc(self.status(), node)["replication"]
            replay_bytes = r["stage_lag_bytes"]["replay"] or 0
            replay_seconds = r["lag_seconds"]["replay"] or 0
            return r if replay_bytes > 40 * MiB and replay_seconds > 2 else None
        after = wait_until(lagging, WAIT, f"{node}'s replay lag to pass 40 MB and 2 s")
        self.assertEqual(after["source"], "primary")
        self.assertFalse(after["lag_seconds_upper_bound"])
        self.assertGreater(after["stage_lag_bytes"]["replay"], (before["stage_lag_bytes"]["replay"] or 0))
        # Received and flushed, only not replayed.
        self.assertLess(after["stage_lag_bytes"]["flush"], after["stage_lag_bytes"]["replay"])

        # No bound set: the GiB rule (1 GiB) finds nothing in 50 MB.
        c.monitor(c.primary, notify=False)
        doc = self.status()
        self.assertEqual(doc["verdict"], "OK", doc["summary"])
        # The bounds in bytes and in time judge the view, never the mails.
        self.unset_later(consts.CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD)
        self.unset_later(consts.CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD)
        c.settings_set(consts.CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD, str(16 * MiB))
        c.settings_set(consts.CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD, "1")
        c.clear_mail()
        c.monitor(c.primary)
        doc = self.status()
        kinds = sorted(f["kind"] for f in doc["findings"] if f["node_name"] == node)
        self.assertEqual(doc["verdict"], "WARNING", doc["summary"])
        self.assertEqual(kinds, ["lag_over_threshold", "lag_time_over_threshold"], doc["summary"])
        self.assertEqual(c.mails(), [], "a lag under the GiB rule is never mailed")
        table = c.ha(c.primary, "status", check=False).stdout
        self.assertRegex(table, r"streaming async, lag [0-9.]+ MiB / [0-9.]+ s")
        line = c.ha(c.primary, "status", "--nagios", "--warning-lag", "1h", check=False).stdout
        self.assertRegex(line, r"lag_time_node-b=[0-9.]+s;3600\.000;;0")

        # /replica?lag= on the standby: bytes and time, each against its bound.
        base = self.serve(node)
        wanted = {"1GB": 200, "16MB": 503, "1s": 503, "1h": 200}
        wait_until(lambda: {lag: self.replica_status(base, lag) for lag in wanted} == wanted, WAIT,
                   f"{node}'s /replica?lag= answers {wanted}")

    def test_a_reserved_slot_without_a_consumer_retains_wal(self):
        c = self.cluster
        c.psql(c.primary, f"SELECT pg_create_physical_replication_slot('{SLOT}', true)")
        self.addCleanup(c.psql, c.primary, "SELECT pg_drop_replication_slot(slot_name)"
                        f" FROM pg_replication_slots WHERE slot_name = '{SLOT}'")

        def slot():
            return next((s for s in self.status()["slots"] if s["slot_name"] == SLOT), None)
        first = slot()
        self.assertIsNotNone(first, "the slot is listed")
        self.assertEqual((first["active"], first["wal_status"]), (False, "reserved"))
        # The primary's cycle starts the slot's time.
        c.monitor(c.primary, notify=False)
        c.psql(c.primary, WRITE_50MB)
        later = wait_until(lambda: (s := slot()) and s["retained_bytes"] > first["retained_bytes"] + 40 * MiB and s,
                           WAIT, "the slot to retain 40 MB more")
        self.assertEqual(self.status()["verdict"], "OK", "no bound set: no finding")

        self.unset_later(consts.CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD)
        self.unset_later(consts.CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD)
        c.settings_set(consts.CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD, "0.03125")  # 32 MiB
        c.settings_set(consts.CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD, "1")

        def warned():
            doc = self.status()
            return doc if sorted(f["kind"] for f in doc["findings"]) == ["slot_inactive", "slot_retention"] else None
        doc = wait_until(warned, WAIT, "the slot's WARNINGs")
        self.assertEqual(doc["verdict"], "WARNING", doc["summary"])
        # Every node's view times the slot alike: from the primary's cycle.
        for name in c.secondaries:
            other = next(s for s in self.status(name)["slots"] if s["slot_name"] == SLOT)
            self.assertGreaterEqual(other["inactive_seconds"], 1, name)
        self.assertGreater(later["retained_bytes"], 32 * MiB)
        metrics_base = self.serve(c.primary)
        text = http_test.get(f"{metrics_base}/metrics/cluster")[1]
        self.assertIn(f'ha_health_cluster_replication_slot_active{{slot_name="{SLOT}"}} 0', text)
        self.assertIn(f'ha_health_cluster_replication_slot_retained_bytes{{slot_name="{SLOT}"}}', text)

    def test_a_synchronous_standby_shows_sync(self):
        c = self.cluster
        node = "node-b"
        c.psql(c.primary, f"ALTER SYSTEM SET synchronous_standby_names = '\"{node}\"'")
        self.addCleanup(c.psql, c.primary, "SELECT pg_reload_conf()")
        self.addCleanup(c.psql, c.primary, "ALTER SYSTEM RESET synchronous_standby_names")
        c.psql(c.primary, "SELECT pg_reload_conf()")

        def sync_states():
            doc = self.status()
            return {n["node_name"]: n["replication"]["sync_state"] for n in doc["nodes"]
                    if n["role"] == "secondary"}
        states = wait_until(lambda: (s := sync_states()).get(node) == "sync" and s, WAIT,
                            f"{node} to be the synchronous standby")
        self.assertEqual({n: s for n, s in states.items() if n != node},
                         {n: "async" for n in c.secondaries if n != node})
        self.assertIn("streaming sync, lag", c.ha(c.primary, "status", check=False).stdout)


if __name__ == "__main__":
    unittest.main()
