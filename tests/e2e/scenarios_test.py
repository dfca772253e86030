"""End-to-end scenarios on the local three-node cluster.

node-a is the primary, node-b and node-c its secondaries (scripts/cluster).
Each scenario breaks one thing, drives monitor cycles by running
`ha-health monitor` on the nodes, and checks the e-mails that reach the SMTP
sink (subject, decoded body, recipients, request form) and what
`ha-health show --all-nodes --json` reports. Before each scenario the cluster
is put back into its healthy state: servers running, replay resumed,
settings reset, one `monitor --no-notify` per node, the sink emptied.

A failing scenario shows what the sink held and what the report said.

Expected texts come from the message catalogue header (catalogue.py); the
literal pieces of the notification bodies ("Node:", "Failure reason:", ...)
are the module's own and are spelled out below.

Run by tests/e2e/run (which brings the cluster up and down); by hand, with a
cluster up: HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v scenarios_test
"""

import functools
import json
import math
import os
import socket
import time
import unittest
from pathlib import Path

from catalogue import consts, fill_template, msg, self_monitoring
from cluster import (Cluster, ClusterError, count_cycle_errors, log, read_toml, run, undo_later,
                     undone, wait_until, write_toml)

RECIPIENTS = ["ops@cluster.test"]
# The cluster's name in the monitoring alerts ([monitor] cluster_name unset).
CLUSTER_NAME = "the HA cluster"
# The default request form's members, in the order the module writes them.
DEFAULT_FORM_KEYS = "type,subject,content,to,body_type,content_type"
# A clock far enough back that any heartbeat setting of these tests counts the
# record as missed (interval 1 minute x count 1).
OLD_CLOCK = "-5m"
OLD_CLOCK_SECONDS = 300
# Self-node monitoring judges this host's real disk, memory, swap and load;
# the scenarios are about the cluster, so its thresholds are set out of reach.
# (Only usage strictly above a threshold is a finding.)
SELF_MONITORING_SETTINGS = {
    self_monitoring.DISK_USAGE_THRESHOLD_PCT: "100",
    self_monitoring.MEMORY_USAGE_THRESHOLD_PCT: "100",
    self_monitoring.SWAP_USAGE_THRESHOLD_PCT: "100",
    self_monitoring.LOAD_PER_CPU_THRESHOLD: "1000",
}
# What a failing scenario shows of each record of the report.
REPORT_SUMMARY_KEYS = ("node_id", "node_name", "status", "timestamp", "health_details_collect_time",
                       "services", "connectivity", "replication_stat")
WAIT = 30  # seconds: the bound of every wait for the cluster to settle
# What a node's state folder keeps from one test to the next that the healthy
# state has none of: the outage of monitoring, and the answers of the other
# secondaries to the last question (believed for a heartbeat limit).
STATE_OF_EARLIER_TESTS = ("monitoring_outage.json", "peer_answers.json")


def baseline_settings() -> dict:
    return {
        consts.CONFIGPROPS_KEY_ENABLED: "true",
        consts.CONFIGPROPS_KEY_EMAIL: json.dumps(RECIPIENTS),
        consts.CONFIGPROPS_KEY_SERVICE: consts.DEFAULT_NOTIFICATION_SERVICE,
        consts.CONFIGPROPS_KEY_HEARTBEAT_INTERVAL: "1",
        consts.CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT: "1",
        consts.CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD: str(consts.DEFAULT_PG_REPL_LAG_THRESHOLD),
        **SELF_MONITORING_SETTINGS,
    }


# -- the notification bodies, piece by piece ------------------------------------

def as_stored(body: str) -> str:
    """The sink stores a text body with a final line feed."""
    return body if body.endswith("\n") else body + "\n"


def primary_failure_body(primary_name: str, reason: str) -> str:
    return fill_template(msg.mconsts_122, primary_name, reason) + msg.mconsts_140


def failed_block(name: str, reason: str, lag=None) -> str:
    lag_line = "" if lag is None else fill_template(msg.LAG_INFORMATION_MSG, lag) + "\n"
    return "Node: " + name + "\n" + lag_line + "Failure reason:" + reason + "\n\n"


def firedrill_block(name: str, lag) -> str:
    return "Node:" + name + "\n" + fill_template(msg.LAG_INFORMATION_MSG, lag) + "\n" + "\n\n"


def lag_block(name: str, lag, threshold_gb: int) -> str:
    return ("Node:" + name + "\n" + fill_template(msg.LAG_THRESHOLD_REACHED_MSG, lag, threshold_gb)
            + "\n" + "\n\n")


def secondaries_body(firedrill=(), failed=(), lagging=()) -> str:
    body = ""
    if firedrill:
        body += msg.mconsts_150 + "".join(firedrill)
    if failed:
        body += msg.mconsts_123 + "".join(failed)
    if lagging:
        body += msg.mconsts_151 + "".join(lagging)
    return body + msg.mconsts_140


def failure_reason(record: dict) -> str:
    """The failure verdict's reason for a record (services first, then connectivity)."""
    not_running = record["services"]["not_running"]
    if not_running:
        return ",".join(not_running) + " service(s) not running."
    return "connectivity to " + ",".join(record["connectivity"]["not_connected"]) + " down."


def replication_entry(primary_record: dict, node_id: str):
    for entry in primary_record.get("replication_stat") or []:
        if entry.get("nodeId") == node_id:
            return entry
    return None


def scenario(test):
    """Adds the test's evidence() (for the scenarios: the sink's messages and the
    last report) to a failing test's message."""

    @functools.wraps(test)
    def wrapper(self):
        try:
            test(self)
        except unittest.SkipTest:
            raise
        except (AssertionError, ClusterError) as err:
            raise AssertionError(f"{err}\n{self.evidence()}") from err

    return wrapper


class OnTheCluster(unittest.TestCase):
    """A test on the local cluster: each starts from the healthy cluster
    (restore_healthy_state) and reads the report through records(), which
    keeps the last one for the evidence of a failure."""
    cluster: Cluster
    last_report = None

    @classmethod
    def setUpClass(cls):
        cls.cluster = Cluster()

    def records(self, node=None) -> dict:
        report = self.cluster.report(node)
        self.last_report = report
        return {r.get("node_id"): r for r in report}

    def restore_healthy_state(self):
        c = self.cluster
        for node in c.nodes.values():
            if not c.pg_running(node.name):
                c.start(node.name, "postgres")
            if not port_open(node.search_port):
                c.start(node.name, "search-index")
        for name in c.secondaries:
            if c.psql(name, "SELECT pg_is_wal_replay_paused()") == "t":
                c.psql(name, "SELECT pg_wal_replay_resume()")
        c.wait_streaming()
        for key, value in baseline_settings().items():
            c.settings_set(key, value)
        for name in c.nodes:
            # No outage of monitoring and no answers of the other secondaries
            # (kept for a heartbeat limit) carry over from the test before.
            c.monitor(name, notify=False)
            for kept in STATE_OF_EARLIER_TESTS:
                (state_dir(c, name) / kept).unlink(missing_ok=True)
        c.clear_mail()
        records = self.records()
        colours = {n: r.get("status") for n, r in records.items()}
        if colours != {n: consts.NODE_HEALTH_GREEN for n in c.nodes}:
            raise ClusterError(f"the cluster did not come back healthy before the scenario: {colours}")
        # Every node's own view (the one its status, /status and metrics
        # show) finds nothing either: a record of the test before stored under
        # a shifted clock, a lag, a stale fact would show here, not later as
        # an alert that the test cannot explain.
        for name in c.nodes:
            doc = json.loads(c.ha(name, "status", "--json", check=False).stdout)
            if doc["verdict"] != "OK":
                raise ClusterError(f"status on {name} before the test is {doc['verdict']}: "
                                   f"{doc['summary']}")


class Scenarios(OnTheCluster):
    def setUp(self):
        self.last_report = None
        self.restore_healthy_state()

    # -- helpers -----------------------------------------------------------------

    def evidence(self) -> str:
        c = self.cluster
        lines = c.mails_evidence()
        lines.append("=== what the report said (show --all-nodes --json on the primary) ===")
        try:
            report = c.report()
        except ClusterError as err:
            report = self.last_report
            lines.append(f"(no report now: {str(err).splitlines()[0]}; the last one follows)")
        if report is None:
            lines.append("(none)")
        for record in report or []:
            lines.append(json.dumps({k: record.get(k) for k in REPORT_SUMMARY_KEYS}, indent=2))
        return "\n".join(lines)

    def assert_no_mail(self, why: str):
        mails = self.cluster.mails()
        self.assertEqual(mails, [], f"no e-mail expected ({why})")

    def assert_mail(self, mail, subject: str, body: str):
        self.assertEqual(mail.subject, subject, "subject")
        self.assertEqual(mail.body, as_stored(body), "decoded body")
        self.assertEqual(mail.to, RECIPIENTS, "recipients")
        self.assertEqual(mail.content_type, "text/plain", "body format")
        self.assertEqual(mail.headers.get("X-Connector-Name"), consts.DEFAULT_NOTIFICATION_SERVICE)
        self.assertEqual(mail.headers.get("X-Payload-Form"), "default")
        self.assertEqual(mail.headers.get("X-Payload-Keys"), DEFAULT_FORM_KEYS)

    def assert_mails(self, expected: list):
        """The sink holds exactly these (subject, body) messages, in order."""
        mails = self.cluster.mails()
        self.assertEqual(len(mails), len(expected),
                         f"expected {len(expected)} e-mail(s), the sink holds {len(mails)}")
        for mail, (subject, body) in zip(mails, expected):
            self.assert_mail(mail, subject, body)

    def assert_status(self, verdict: str, findings: dict, nodes=None):
        """`status --json` on each of `nodes` (every node by default) gives
        `verdict`, its exit status, and exactly the findings {node: [kinds]}
        (cluster-wide findings under None); `status --nagios` says the same."""
        c = self.cluster
        for name in nodes or list(c.nodes):
            proc = c.ha(name, "status", "--json", check=False)
            doc = json.loads(proc.stdout)
            self.assertEqual(doc["schema"], 1)
            self.assertEqual((doc["verdict"], proc.returncode),
                             (verdict, {"OK": 0, "WARNING": 1, "CRITICAL": 2}[verdict]),
                             f"status on {name}: {doc['summary']}")
            found = {}
            for finding in doc["findings"]:
                found.setdefault(finding["node_id"], []).append(finding["kind"])
            self.assertEqual(found, findings, f"status on {name}")
            self.assertEqual([n["node_id"] for n in doc["nodes"]][0], c.primary, "primary first")
            line = c.ha(name, "status", "--nagios", check=False)
            self.assertEqual(line.returncode, proc.returncode)
            self.assertTrue(line.stdout.startswith(f"HA-HEALTH {verdict} - "), line.stdout)

    def primary_record(self, records: dict) -> dict:
        return records[self.cluster.primary]

    def old_clock(self):
        return ["faketime", "-f", OLD_CLOCK]

    # -- scenarios ---------------------------------------------------------------

    @scenario
    def test_01_healthy_cluster_sends_nothing(self):
        c = self.cluster
        for name in c.nodes:
            c.monitor(name)
        self.assert_no_mail("every node is healthy")

        report = c.report()
        self.last_report = report
        self.assertEqual([r.get("node_id") for r in report], list(c.nodes), "one record per node")
        for record in report:
            node = record["node_id"]
            self.assertEqual(record.get("node_name"), node)
            self.assertEqual(record.get("status"), consts.NODE_HEALTH_GREEN, node)
            self.assertEqual(record["services"]["not_running"], [], node)
            self.assertEqual(record["connectivity"]["not_connected"], [], node)
            self.assertIsInstance(record.get("timestamp"), int, node)

        entries = self.primary_record({r["node_id"]: r for r in report}).get("replication_stat")
        self.assertIsInstance(entries, list, "the primary's replication_stat")
        self.assertEqual(sorted(e.get("nodeId") for e in entries), sorted(c.secondaries))
        for entry in entries:
            self.assertEqual(entry.get("node_name"), entry.get("nodeId"))
            self.assertIsInstance(entry.get("total_lag_in_bytes"), int, entry)
            self.assertGreaterEqual(entry["total_lag_in_bytes"], 0, entry)
            self.assertIn("total_lag", entry)
            self.assertNotIn(consts.FIREDRILL_IN_PROGRESS_STATE, entry.get("comment", ""))

        # The text report: one block per node, labels in a 30-character column.
        text = c.ha(c.primary, "show", "--all-nodes").stdout
        for name in c.nodes:
            self.assertIn("Node Name".ljust(30) + ": " + name + "\n", text)
        self.assertEqual(text.count("Services Status".ljust(30) + ": " + consts.NODE_HEALTH_GREEN),
                         len(c.nodes))
        # Every node sees the same healthy cluster.
        self.assert_status("OK", {})

    @scenario
    def test_02_standby_postgres_stopped_is_out_of_sync(self):
        c = self.cluster
        node = "node-b"
        c.stop(node, "postgres")
        self.addCleanup(c.start, node, "postgres")
        wait_until(lambda: node not in c.replication(), WAIT,
                   f"the primary to drop {node} from its replication table")

        # node-b's own cycle finds its PostgreSQL down and, watching a healthy
        # primary, sends nothing.
        c.monitor(node)
        self.assert_no_mail("node-b watches the primary, which is healthy")
        records = self.records()
        self.assertEqual(records[node]["status"], consts.NODE_HEALTH_RED)
        self.assertIn("postgresql", records[node]["services"]["not_running"])

        # The primary: out of sync wins over the red status, and node-b has no
        # replication entry, so no lag line.
        c.monitor(c.primary)
        records = self.records()
        self.assertIsNone(replication_entry(self.primary_record(records), node))
        body = secondaries_body(failed=[
            failed_block(node, "\n" + msg.SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL)])
        self.assert_mails([(msg.mconsts_141, body)])
        # Every node reads the primary's live replication view: node-b out of sync.
        self.assert_status("CRITICAL", {node: ["out_of_sync"]})

    @scenario
    def test_03_secondary_missed_heartbeat(self):
        c = self.cluster
        node = "node-c"
        # node-c's last record is five minutes old: its monitor has not run since.
        c.monitor(node, notify=False, prefix=self.old_clock())
        records = self.records()
        self.assertLessEqual(records[node]["timestamp"], time.time() - OLD_CLOCK_SECONDS + 10)

        c.monitor(c.primary)
        records = self.records()
        entry = replication_entry(self.primary_record(records), node)
        self.assertIsNotNone(entry, "node-c still streams, so the primary lists its lag")
        body = secondaries_body(failed=[failed_block(node, msg.mconsts_143, entry["total_lag"])])
        self.assert_mails([(msg.mconsts_141, body)])
        # Stored under a clock five minutes behind: a clock skew as well.
        self.assert_status("CRITICAL", {node: ["missed_heartbeat", "clock_skew"]}, [c.primary])

    @scenario
    def test_03b_mailboxes_with_display_names_reach_the_sink(self):
        c = self.cluster
        node = "node-c"
        c.monitor(node, notify=False, prefix=self.old_clock())
        # As mail programs write them: a display name, a quoted one holding a
        # comma, and a text that names two mailboxes.
        recipients = ["Ops Team <ops@cluster.test>", '"On Call, Night" <oncall@cluster.test>',
                      "dba@cluster.test (DBA), Dev <dev@cluster.test>"]
        c.settings_set(consts.CONFIGPROPS_KEY_EMAIL, json.dumps(recipients))
        self.assertEqual(json.loads(c.ha(c.primary, "settings", "get",
                                         consts.CONFIGPROPS_KEY_EMAIL).stdout), recipients)
        c.monitor(c.primary)
        mails = c.mails()
        self.assertEqual([m.subject for m in mails], [msg.mconsts_141])
        self.assertEqual(mails[0].to, ["ops@cluster.test", "oncall@cluster.test",
                                       "dba@cluster.test", "dev@cluster.test"])
        # The stand-in joins the list as it came: every display name arrives.
        for mailbox in ("Ops Team <ops@cluster.test>", '"On Call, Night" <oncall@cluster.test>',
                        "Dev <dev@cluster.test>"):
            self.assertIn(mailbox, mails[0].headers.get("To"))
        # A text that holds no address is refused, and nothing changes.
        proc = c.ha(c.primary, "settings", "set", consts.CONFIGPROPS_KEY_EMAIL, "Ops Team",
                    check=False)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(json.loads(c.ha(c.primary, "settings", "get",
                                         consts.CONFIGPROPS_KEY_EMAIL).stdout), recipients)

    @scenario
    def test_04_primary_missed_heartbeat_mailed_by_each_secondary(self):
        c = self.cluster
        c.monitor(c.primary, notify=False, prefix=self.old_clock())
        expected = []
        for node in c.secondaries:
            c.monitor(node)
            expected.append((msg.mconsts_141, primary_failure_body(c.primary, msg.mconsts_143)))
            self.assert_mails(expected)
        # Stored under a clock five minutes behind: a clock skew as well.
        self.assert_status("CRITICAL", {c.primary: ["missed_heartbeat", "clock_skew"]})

    @scenario
    def test_05_lag_over_threshold_while_replay_paused(self):
        c = self.cluster
        node = "node-b"
        c.settings_set(consts.CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD, "0")
        c.psql(node, "SELECT pg_wal_replay_pause()")
        self.addCleanup(c.psql, node, "SELECT pg_wal_replay_resume()")
        self.addCleanup(c.psql, c.primary, "DROP TABLE IF EXISTS e2e_lag")
        c.psql(c.primary, "DROP TABLE IF EXISTS e2e_lag; CREATE TABLE e2e_lag (n integer, t text);"
                          " INSERT INTO e2e_lag SELECT g, md5(g::text) FROM generate_series(1, 20000) g")

        # The other standby has replayed everything and said so; node-b has not.
        def settled():
            repl = c.replication()
            return repl.get(node, (None, 0))[1] and all(
                repl.get(n, (None, None))[1] == 0 for n in c.secondaries if n != node)
        wait_until(settled, WAIT, f"{node} to lag while the other standbys catch up")

        c.monitor(c.primary)
        records = self.records()
        primary = self.primary_record(records)
        entry = replication_entry(primary, node)
        self.assertIsNotNone(entry)
        self.assertGreater(entry["total_lag_in_bytes"], 0, "node-b's lag in the primary's record")
        # Threshold 0: every secondary whose recorded lag is above 0 bytes is
        # listed, in registry order (the other standby only if its lag was
        # caught above 0 at the moment of collection).
        lagging = []
        for name in c.secondaries:
            e = replication_entry(primary, name)
            if e is not None and e["total_lag_in_bytes"] > 0:
                lagging.append(lag_block(name, e["total_lag"], 0))
        body = secondaries_body(lagging=lagging)
        self.assert_mails([(msg.mconsts_142, body)])
        # status (the terminal and plugin renderings of the view) judges the
        # same lags on the primary, which sees its own settings at once
        # (node-b's standby does not replay them while paused).
        lag_findings = {name: ["lag_over_threshold"] for name in c.secondaries
                        if (replication_entry(primary, name) or {}).get("total_lag_in_bytes", 0) > 0}
        self.assert_status("WARNING", lag_findings, [c.primary])

        # The byte bound judges the view before the GiB threshold, and never
        # the mails: far above every lag, status is OK while the cycle still
        # mails the lags over 0 GiB. (The secondaries' records are renewed
        # first, so that no heartbeat is missed meanwhile.)
        for name in c.secondaries:
            c.monitor(name, notify=False)
        bytes_key = consts.CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD
        self.addCleanup(c.ha, c.primary, "settings", "unset", bytes_key)
        c.settings_set(bytes_key, str(2 ** 62))
        self.assert_status("OK", {}, [c.primary])
        # (each secondary's byte lag carries it; its time lag follows, in seconds)
        self.assertIn(f"B;{2 ** 62};;0 ", c.ha(c.primary, "status", "--nagios").stdout,
                      "the perfdata carry the byte bound")
        c.clear_mail()
        c.monitor(c.primary)
        primary = self.primary_record(self.records())
        lagging = [lag_block(name, e["total_lag"], 0) for name in c.secondaries
                   if (e := replication_entry(primary, name)) and e["total_lag_in_bytes"] > 0]
        self.assertTrue(lagging, "node-b still lags")
        self.assert_mails([(msg.mconsts_142, secondaries_body(lagging=lagging))])
        # A byte bound of 0 under a GiB threshold no lag reaches: status warns
        # of every lag above 0 bytes, and no mail goes.
        c.settings_set(consts.CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD, "1000")
        c.settings_set(bytes_key, "0")
        c.clear_mail()
        c.monitor(c.primary)
        self.assert_no_mail("no lag is over 1000 GiB")
        primary = self.primary_record(self.records())
        lag_findings = {name: ["lag_over_threshold"] for name in c.secondaries
                        if (replication_entry(primary, name) or {}).get("total_lag_in_bytes", 0) > 0}
        self.assertIn(node, lag_findings)
        self.assert_status("WARNING", lag_findings, [c.primary])

    @scenario
    def test_06_fire_drill_reported_as_fire_drill_only(self):
        c = self.cluster
        node = "node-c"
        c.ha(c.primary, "cluster", "firedrill", node, "start")
        self.addCleanup(c.ha, c.primary, "cluster", "firedrill", node, "stop")

        c.monitor(c.primary)
        records = self.records()
        entry = replication_entry(self.primary_record(records), node)
        self.assertIsNotNone(entry)
        self.assertIn(consts.FIREDRILL_IN_PROGRESS_STATE, entry.get("comment", ""))
        body = secondaries_body(firedrill=[firedrill_block(node, entry["total_lag"])])
        self.assert_mails([(msg.mconsts_142, body)])
        self.assert_status("WARNING", {node: ["firedrill"]}, [c.primary])

    @scenario
    def test_07_search_index_down_turns_primary_yellow(self):
        c = self.cluster
        c.stop(c.primary, "search-index")
        self.addCleanup(c.start, c.primary, "search-index")

        c.monitor(c.primary)
        self.assert_no_mail("the primary watches the secondaries, which are healthy")
        records = self.records()
        primary = self.primary_record(records)
        self.assertEqual(primary["status"], consts.NODE_HEALTH_YELLOW)
        self.assertEqual(primary["services"]["not_running"], ["elasticsearch"])
        self.assertEqual(primary["connectivity"]["not_connected"], ["elasticsearch"])
        for name in c.secondaries:
            self.assertEqual(records[name]["status"], consts.NODE_HEALTH_GREEN, name)
        reason = failure_reason(primary)
        self.assertEqual(reason, "elasticsearch service(s) not running.")

        secondary = c.secondaries[0]
        c.monitor(secondary)
        self.assert_mails([(msg.mconsts_142, primary_failure_body(c.primary, reason))])
        self.assert_status("CRITICAL", {c.primary: ["failed"]}, [secondary])

    @scenario
    def test_08_database_down(self):
        c = self.cluster
        node = c.nodes[c.primary]
        before = self.records()[c.primary]["timestamp"]
        from_start = node.log_size()

        monitor = c.ha_background(c.primary, "monitor", "--interval", "1")
        self.addCleanup(lambda: monitor.poll() is None and c.stop_background(monitor))
        c.stop(c.primary, "postgres")
        self.addCleanup(lambda: c.pg_running(c.primary) or c.start(c.primary, "postgres"))
        offset = node.log_size()

        # The report: exit status 1, nothing on standard output, the message
        # logged (to stderr with a configuration that logs there).
        for args in (["show"], ["show", "--all-nodes", "--json"]):
            proc = c.ha(c.primary, *args, check=False)
            self.assertEqual(proc.returncode, 1, f"{args}: {proc.stderr}")
            self.assertEqual(proc.stdout, "", f"{args} printed on standard output")
        self.assertIn(msg.MSG_UNABLE_TO_CONNECT_DB, node.log_since(offset))
        loud = c.root / "e2e-node-a-stderr.toml"
        doc = read_toml(node.config)
        doc.setdefault("logging", {})["stderr"] = True
        write_toml(loud, doc)
        proc = c.ha(c.primary, "show", "--all-nodes", config=loud, check=False)
        self.assertEqual((proc.returncode, proc.stdout), (1, ""), proc.stderr)
        self.assertIn(msg.MSG_UNABLE_TO_CONNECT_DB, proc.stderr)

        # The periodic monitor logs each failed cycle and keeps running. No
        # cycle gets past the registry, so detection mails nothing; after
        # failure_alert_cycles (3) failed cycles in a row the node mails once
        # that its monitoring fails, to the recipients it kept (this is what
        # an external database that is down looks like: no standby to read).
        wait_until(lambda: count_cycle_errors(node.log_since(offset)) >= 2, WAIT,
                   "two failed cycles in the log of the running monitor")
        self.assertIsNone(monitor.poll(), "the monitor must survive the database outage")
        fails = fill_template(msg.MONITORING_FAILS_SUBJECT, CLUSTER_NAME, c.primary)
        wait_until(lambda: c.mails(), WAIT, "the mail that monitoring fails")
        at_alert = count_cycle_errors(node.log_since(from_start))
        self.assertGreaterEqual(at_alert, 3, "the alert comes after three failed cycles")
        wait_until(lambda: count_cycle_errors(node.log_since(from_start)) >= at_alert + 2, WAIT,
                   "two more failed cycles")
        mails = c.mails()
        self.assertEqual([m.subject for m in mails], [fails], "one alert per outage")
        self.assertTrue(mails[0].body.startswith(
            f"monitoring of {CLUSTER_NAME} fails on {c.primary} since "), mails[0].body)
        self.assertIn(str(node.pg_port), mails[0].body, "the alert says what failed")
        self.assertEqual(mails[0].to, RECIPIENTS)

        c.start(c.primary, "postgres")
        back = math.floor(time.time())
        stored = wait_until(
            lambda: (t := c.records()[c.primary]["timestamp"]) >= back and t,
            WAIT, "a record stored by the running monitor after the database came back")
        self.assertGreater(stored, before)
        recovered = fill_template(msg.MONITORING_RECOVERED_SUBJECT, CLUSTER_NAME, c.primary)
        # (The standbys may not stream again yet when the first cycle after
        # the outage runs: detection's own mails may come too.)
        wait_until(lambda: recovered in [m.subject for m in c.mails()], WAIT,
                   "the mail that monitoring works again")
        subjects = [m.subject for m in c.mails()]
        self.assertEqual((subjects.count(fails), subjects.count(recovered)), (1, 1), subjects)
        self.assertIsNone(monitor.poll(), "the monitor still runs")
        status, _, err = c.stop_background(monitor)
        self.assertEqual(status, 0, f"monitor --interval 1 after SIGTERM: {err[-2000:]}")

    @scenario
    def test_09_secondary_cut_off_from_database(self):
        c = self.cluster
        node = "node-c"
        ns = f"ha-e2e-{os.getpid()}"
        made = run(["ip", "netns", "add", ns], check=False, timeout=10)
        if made.returncode != 0:
            self.skipTest(f"network namespaces cannot be made here ('ip netns add' said: "
                          f"{made.stderr.strip()})")
        def remove_namespace():
            undone(("netns", ns))
            run(["ip", "netns", "del", ns], timeout=10, check=False)
        undo_later(("netns", ns), remove_namespace)
        self.addCleanup(remove_namespace)
        run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], timeout=10)
        # The namespace has its own loopback, where no database listens; the
        # firewall also drops what is sent to the database port, so the cut
        # looks like a dead link (time-outs) rather than a refusal.
        primary_port = c.nodes[c.primary].pg_port
        rules = ("table inet ha_e2e {\n  chain out {\n"
                 "    type filter hook output priority 0; policy accept;\n"
                 f"    tcp dport {primary_port} drop\n  }}\n}}\n")
        nft = run(["ip", "netns", "exec", ns, "nft", "-f", "-"], check=False, timeout=10,
                  input_text=rules)
        if nft.returncode != 0:
            log(f"note: nftables unavailable in the namespace ({nft.stderr.strip()}); "
                "the database is still unreachable from it (no route), refused instead of dropped")

        # node-c's last stored record is five minutes old ...
        c.monitor(node, notify=False, prefix=self.old_clock())
        old = self.records()[node]["timestamp"]
        # ... and its monitor, running cut off, cannot renew it.
        offset = c.nodes[node].log_size()
        monitor = c.ha_background(node, "monitor", "--interval", "1",
                                  prefix=["ip", "netns", "exec", ns])
        self.addCleanup(lambda: monitor.poll() is None and c.stop_background(monitor))
        wait_until(lambda: count_cycle_errors(c.nodes[node].log_since(offset)) >= 1, WAIT,
                   "a failed cycle of node-c's monitor inside the namespace")
        self.assertIsNone(monitor.poll(), "node-c's monitor keeps running while cut off")
        self.assertIn(str(primary_port), c.nodes[node].log_since(offset),
                      "the logged error names the database it could not reach")

        c.monitor(c.primary)
        records = self.records()
        self.assertEqual(records[node]["timestamp"], old, "node-c stored nothing while cut off")
        entry = replication_entry(self.primary_record(records), node)
        self.assertIsNotNone(entry, "node-c's database still streams; only its monitor is cut off")
        body = secondaries_body(failed=[failed_block(node, msg.mconsts_143, entry["total_lag"])])
        self.assert_mails([(msg.mconsts_141, body)])
        # Stored under a clock five minutes behind: a clock skew as well.
        self.assert_status("CRITICAL", {node: ["missed_heartbeat", "clock_skew"]}, [c.primary])
        status, _, err = c.stop_background(monitor)
        self.assertEqual(status, 0, f"node-c's monitor after SIGTERM: {err[-2000:]}")

    @scenario
    def test_10_on_change_policy_mails_an_incident_once_and_its_end(self):
        c = self.cluster
        node = "node-c"
        # A healthy cycle first closes whatever earlier scenarios left open.
        c.monitor(c.primary)
        self.assert_no_mail("every node is healthy")
        self.addCleanup(c.settings_set, "notification_policy", "every_cycle")
        self.addCleanup(c.settings_set, "notification_recovery", "false")
        c.settings_set("notification_policy", "on_change")
        c.settings_set("notification_recovery", "true")

        # node-c stops renewing its record; three single runs of the primary's
        # monitor, each a process of its own, mail it once: the first run's
        # mail, with the lag that run stored (the WAL of the runs after it may
        # not be replayed yet when they measure).
        c.monitor(node, notify=False, prefix=self.old_clock())
        c.monitor(c.primary)
        entry = replication_entry(self.primary_record(self.records()), node)
        for _ in range(2):
            c.monitor(c.primary)
        body = secondaries_body(failed=[failed_block(node, msg.mconsts_143, entry["total_lag"])])
        self.assert_mails([(msg.mconsts_141, body)])
        listed = json.loads(c.ha(c.primary, "incidents", "--json").stdout)["incidents"]
        open_ones = [i for i in listed if i["closed_at"] is None]
        self.assertEqual([(i["node_id"], i["kind"], i["notifications"]) for i in open_ones],
                         [(node, "missed_heartbeat", 1)])
        status = json.loads(c.ha(c.primary, "status", "--json", check=False).stdout)
        self.assertEqual([i["kind"] for i in status["incidents"]], ["missed_heartbeat"])

        # node-c is back: the next cycle closes the incident and says so once.
        c.monitor(node, notify=False)
        c.monitor(c.primary)
        c.monitor(c.primary)
        mails = c.mails()
        self.assertEqual(len(mails), 2, [m.subject for m in mails])
        self.assertEqual(mails[1].subject, msg.INCIDENTS_RESOLVED_SUBJECT)
        self.assertTrue(mails[1].body.startswith(
            msg.INCIDENTS_RESOLVED_HEADING + "Node: " + node + "\n" +
            "missed heartbeat resolved after "), mails[1].body)

    @scenario
    def test_11_primary_database_stopped_secondaries_watch_from_their_standby(self):
        c = self.cluster
        dbname = c.env["HA_CLUSTER_PG_DSN"].split("dbname=")[1].split()[0]
        # The primary's last record is five minutes old (older than the
        # heartbeat limit of these settings), and every standby has it.
        c.monitor(c.primary, notify=False, prefix=self.old_clock())
        old = self.records()[c.primary]["timestamp"]
        for name in c.secondaries:
            wait_until(lambda: c.psql(name, "SELECT record::json->>'timestamp' FROM ha_node_health"
                                            " WHERE node_id = 'node-a'", db=dbname) == str(old),
                       WAIT, f"{name}'s standby to replay the primary's old record")
        before = {n: r["timestamp"] for n, r in self.records(c.secondaries[0]).items()}
        c.stop(c.primary, "postgres")
        self.addCleanup(lambda: c.pg_running(c.primary) or c.start(c.primary, "postgres"))

        # Each secondary's cycle reads its standby, cannot store its own
        # record (exit 1, one warning), and mails the primary's missed
        # heartbeat with the line that the primary's database is unreachable.
        expected = []

        def degraded_cycle(name):
            offset = c.nodes[name].log_size()
            proc = c.ha(name, "monitor", check=False)
            logged = c.nodes[name].log_since(offset)
            self.assertEqual(proc.returncode, 1, f"{name}: {proc.stderr}\n{logged}")
            self.assertEqual(count_cycle_errors(logged), 0, logged)
            self.assertEqual(logged.count("health record cannot be stored"), 1, logged)
            outage = json.loads((state_dir(c, name) / "monitoring_outage.json").read_text())
            self.assertEqual(outage["kind"], "degraded")
            line = fill_template(msg.PRIMARY_DB_UNREACHABLE_LINE, local_time_text(outage["since"]))
            # No other secondary receives from the primary either: the mail
            # says from which it is unreachable, the mailing node first.
            n = len(c.secondaries)
            order = [name] + [other for other in c.secondaries if other != name]
            reach = f"\nunreachable from {' and '.join(order)}, {n} of {n} secondaries\n"
            expected.append((msg.mconsts_141,
                             primary_failure_body(c.primary, msg.mconsts_143) + line + reach))
            return outage

        for name in c.secondaries:
            degraded_cycle(name)
            self.assert_mails(expected)
        # Once per cycle: node-b's next cycle mails again, with the same start.
        node = c.secondaries[0]
        first = degraded_cycle(node)["since"]
        self.assert_mails(expected)
        # The third degraded cycle in a row also says so in a mail of its own.
        self.assertEqual(degraded_cycle(node)["since"], first)
        mails = c.mails()
        self.assertEqual(len(mails), len(expected) + 1)
        self.assertEqual(mails[-1].subject,
                         fill_template(msg.PRIMARY_DB_UNREACHABLE_SUBJECT, node))
        self.assertTrue(mails[-1].body.startswith(fill_template(
            msg.PRIMARY_DB_UNREACHABLE_MSG, node, local_time_text(first))), mails[-1].body)
        self.assertEqual(mails[-1].to, RECIPIENTS)

        # The read-only commands answer from the standby, and say so.
        for args in (["show", "--all-nodes"], ["show", "--all-nodes", "--json"], ["heartbeats"],
                     ["info"]):
            proc = c.ha(node, *args)
            self.assertIn("this is the copy of its standby", proc.stderr, args)
            self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
        records = {r["node_id"]: r for r in json.loads(
            c.ha(node, "show", "--all-nodes", "--json").stdout)}
        self.assertEqual(sorted(records), sorted(c.nodes))
        self.assertEqual(records[c.primary]["timestamp"], old)
        connectivity = json.loads(c.ha(node, "connectivity").stdout)
        self.assertEqual(connectivity["not_connected"], ["postgres"])

        # The primary's database back: everything as before, nothing lost.
        c.start(c.primary, "postgres")
        c.wait_streaming()
        back = math.floor(time.time())
        for name in c.nodes:
            c.monitor(name)
        records = self.records()
        self.assertEqual(sorted(records), sorted(c.nodes))
        for name, record in records.items():
            self.assertGreaterEqual(record["timestamp"], back, name)
            self.assertGreaterEqual(record["timestamp"], before[name], name)
        # Only node-b was told of the outage; it alone says that it is over.
        mails = c.mails()
        self.assertEqual([m.subject for m in mails[len(expected) + 1:]],
                         [fill_template(msg.MONITORING_RECOVERED_SUBJECT, CLUSTER_NAME, node)])


def state_dir(c: Cluster, node: str) -> Path:
    return Path(read_toml(c.nodes[node].config)["node"]["state_dir"])


def local_time_text(epoch: float) -> str:
    """An epoch time as the module shows it in this host's time zone."""
    return time.strftime("%b-%d-%Y %H:%M:%S %Z", time.localtime(int(epoch)))


def port_open(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
