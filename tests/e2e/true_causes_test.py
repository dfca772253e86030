"""Alerts that name their true cause, on the local three-node cluster.

A secondary cut off from the primary's database: node-b's monitor and its
standby reach the primary through the primary's second loopback address, and
nftables drops every packet to and from it (as partition_test.py cuts it),
while node-a and node-c stay connected. node-b's cycles read its standby's
copy, ask node-c's standby (at the address node-c's cycles stored in the
node facts) whether it still receives from the primary, and, as it does:
- mail "HA cluster alert: node-b is cut off from the primary's database",
  naming node-c as still receiving, and never "Primary node node-a has
  failed" nor, after failure_alert_cycles such cycles, the "primary's
  database is unreachable" alert;
- `status` on node-b says it is cut off, shows node-c alive ("answered N s
  ago"), and /status of node-b's `serve` says the same;
- `status` on node-c finds nothing about the primary; on node-a the true
  finding only: node-b dropped from replication.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v true_causes_test
"""

import json
import socket
import time
import unittest
import urllib.error
import urllib.request

from catalogue import consts, fill_template, msg
import partition_test
import scenarios_test
from partition_test import CUT_NODE, partition


OTHER = "node-c"
HEARTBEAT_MINUTES = 10
ALERT_CYCLES = 3


def get_json(url: str, timeout: float = 3):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read().decode())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read().decode() or "null")


def kinds(doc: dict) -> list:
    return [f.get("kind") for f in doc.get("findings", [])]


class TrueCauses(scenarios_test.OnTheCluster):
    # node-b's cut as the partition test makes it: its second address, the
    # dropped packets, its standby streaming through that address.
    setUp = partition_test.Partition.setUp
    evidence = partition_test.Partition.evidence
    node_config = partition_test.Partition.node_config
    standby_through_alias = partition_test.Partition.standby_through_alias
    wal_receiver = partition_test.Partition.wal_receiver
    drop_packets = partition_test.Partition.drop_packets

    def status(self, name: str, config=None) -> dict:
        proc = self.cluster.ha(name, "status", "--json", config=config, check=False)
        return json.loads(proc.stdout)

    @partition
    def test_a_secondary_cut_off_from_the_primary_says_so_and_blames_nobody(self):
        c = self.cluster
        c.settings_set(consts.CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, str(HEARTBEAT_MINUTES))
        self.addCleanup(c.settings_set, consts.CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "1")
        # node-c's facts say where it is asked.
        c.monitor(OTHER, notify=False)
        self.standby_through_alias()
        config = self.node_config(CUT_NODE)
        self.drop_packets()
        c.clear_mail()

        for _ in range(ALERT_CYCLES):
            # A degraded single run exits 1: its record could not be stored.
            proc = c.ha(CUT_NODE, "monitor", config=config, check=False)
            self.assertEqual(proc.returncode, 1, proc.stderr)
        cut_off_subject = fill_template(msg.CUT_OFF_SUBJECT, CUT_NODE)
        mails = c.mails()
        subjects = [m.subject for m in mails]
        self.assertEqual(subjects.count(cut_off_subject), ALERT_CYCLES, subjects)
        cut_off = next(m for m in mails if m.subject == cut_off_subject)
        self.assertIn(f"{OTHER} still receives from the primary (WAL receiver streaming", cut_off.body)
        self.assertTrue(cut_off.body.startswith(f"{CUT_NODE} is cut off from the primary's database since "),
                        cut_off.body)
        for m in mails:
            self.assertNotIn(fill_template(msg.mconsts_122, c.primary, "")[:-len(" Reason: ")],
                             m.body, "no failure of the primary is mailed")
        self.assertNotIn(fill_template(msg.PRIMARY_DB_UNREACHABLE_SUBJECT, CUT_NODE), subjects)

        # status on node-b, read from its standby's copy: cut off, node-c alive.
        doc = self.status(CUT_NODE, config=config)
        self.assertIn("cut_off", kinds(doc))
        self.assertNotIn("primary_database_unreachable", kinds(doc))
        rows = {n["node_id"]: n for n in doc["nodes"]}
        self.assertIsNotNone(rows[OTHER]["answered_age_seconds"])
        table = c.ha(CUT_NODE, "status", config=config, check=False).stdout
        self.assertIn("alive (answered", table)
        self.assertIn("this node is cut off from the primary's database", table)

        # node-b's /status says the same.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        serve = c.ha_background(CUT_NODE, "serve", "--listen", f"127.0.0.1:{port}", config=config)
        self.addCleanup(lambda: serve.poll() is None and c.stop_background(serve))
        deadline = time.monotonic() + 30
        answer = None
        while time.monotonic() < deadline:
            try:
                _, answer = get_json(f"http://127.0.0.1:{port}/status")
                if answer and "cut_off" in kinds(answer):
                    break
            except OSError:
                pass
            time.sleep(0.5)
        self.assertIn("cut_off", kinds(answer or {}), answer)

        # The others: node-c sees nothing wrong with the primary; node-a the
        # true finding alone (node-b dropped from replication).
        other = self.status(OTHER)
        self.assertFalse({"cut_off", "primary_database_unreachable"} & set(kinds(other)), other)
        self.assertTrue(other["primary_database_reachable"])
        primary = self.status(c.primary)
        self.assertFalse({"cut_off", "primary_database_unreachable", "split_brain",
                          "writable_not_primary"} & set(kinds(primary)), primary)


if __name__ == "__main__":
    unittest.main()
