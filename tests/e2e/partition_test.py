"""A secondary cut off from the primary's PostgreSQL by dropped packets, on
the local three-node cluster, each node running `ha-health monitor
--interval N --listen ADDR:PORT` as the service does.

The primary's database also listens on a second loopback address
(scripts/cluster). During the test node-b alone reaches it there: node-b's
monitor through a node configuration of the test's own, node-b's standby
(its walreceiver) through its primary_conninfo. An nftables rule set drops
every packet to and from that address and port, in both directions: packets
that never arrive, not refused connections, so that only the client-side
deadlines can end the waits. Everything else (node-a, node-c, node-b's own
standby on 127.0.0.1) stays reachable.

While the packets are dropped:
- node-b's cycle that waited on its store connection ends at the statement's
  client-side deadline, within the cycle's deadline plus one interval, and the
  log names the statement and the database it waited for;
- node-b's /health and /replica answer 503 with snapshot_stale once the
  snapshot behind them passes max_staleness, within the same bound; no answer
  of node-b ever says ok on a snapshot older than that;
- the cycle that waited fails; the next ones read node-b's standby and ask
  node-c's standby whether it still receives from the primary: it does, so
  node-b is cut off, and every such cycle mails that ("node-b is cut off
  from the primary's database", naming node-c), never the primary's failure;
  after failure_alert_cycles outage cycles the "primary's database
  unreachable" alert falls due and is held (it would blame a primary that
  node-c still hears), and so no "monitoring works again" mail follows;
- node-a and node-c stay healthy: /health 200 all along, no failed cycle,
  no mail;
- node-b's job keeps running, and the watchdog (a notify socket of the
  test's own) keeps hearing from it: no "stuck" line.
When the rules are removed, everything recovers with nothing restarted:
node-b's cycles succeed again (logged; no mail, as no alert went out), its
standby streams again, and /health and /replica answer 200.

On failure the test prints node-b's log since the test began, what node-b's
endpoints answered, and the mails.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v partition_test
"""

import json
import os
import re
import socket
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from catalogue import consts, fill_template, msg
from cluster import (CYCLE_ERROR, Cluster, ClusterError, log, read_toml, run, undo_later, undone,
                     wait_until, write_toml)
import scenarios_test

CUT_NODE = "node-b"
# The bounds the nodes run with: small, so that the scenario stays short, and
# in the proportions of a real configuration: one statement may take
# STATEMENT_TIMEOUT + CONNECT_TIMEOUT on this side, less than a cycle may; a
# read of the standby after a connect that timed out (CONNECT_TIMEOUT) stays
# well within MAX_STALENESS.
INTERVAL = 3
CONNECT_TIMEOUT = 2
STATEMENT_TIMEOUT = 4
STATEMENT_BOUND = STATEMENT_TIMEOUT + CONNECT_TIMEOUT
CYCLE_TIMEOUT = 10
MAX_STALENESS = 6
FAILURE_ALERT_CYCLES = 3
# The watchdog time-out the job is given (systemd's WATCHDOG_USEC): it tells
# that it is alive every half of it, also while a cycle waits.
WATCHDOG_SECONDS = 4
# Far above the scenario's length, so that no record ages into a missed
# heartbeat while node-b cannot store (minutes).
HEARTBEAT_MINUTES = 10
# Time for the log line or answer to be written and seen, beyond the bound.
SLACK = 3
WAIT = 30
POLL_EVERY = 0.2
LAG_BOUND = "16MB"
# What each outage cycle of node-b logs: a failed cycle (the module's own
# text, or the job's when the cycle raised past it), a degraded one.
FAILED_CYCLE_LINES = (CYCLE_ERROR, "monitor cycle failed: ")
DEGRADED_CYCLE_LINE = "health record cannot be stored"
RECOVERED_LINE = "monitor cycle succeeded again after "
# The alert that fell due in a cycle that found this node cut off.
HELD_ALERT_LINE = "' is not mailed: other secondaries still receive from the primary"
OTHER_NODE = "node-c"
STUCK_LINE = "without returning"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url: str, timeout: float = 3):
    """(status, parsed body) of a GET; an HTTP error status is an answer too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, json.loads(reply.read().decode())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read().decode() or "null")


class Poller(threading.Thread):
    """Asks each URL every POLL_EVERY seconds, as a load balancer does, and
    keeps every answer: (monotonic time, name, status or None, body or error)."""

    def __init__(self, urls: dict):
        super().__init__(daemon=True)
        self.urls = urls
        self.answers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for name, url in self.urls.items():
                try:
                    status, body = get(url)
                except (OSError, ValueError) as err:
                    status, body = None, f"{type(err).__name__}: {err}"
                with self.lock:
                    self.answers.append((time.monotonic(), name, status, body))
            self.stopping.wait(POLL_EVERY)

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)

    def of(self, name: str, since: float = 0.0) -> list:
        with self.lock:
            return [a for a in self.answers if a[1] == name and a[0] >= since]

    def describe(self, name: str, last: int = 40) -> str:
        lines = []
        for at, _, status, body in self.of(name)[-last:]:
            if isinstance(body, dict):
                body = {k: body.get(k) for k in ("ok", "reason", "snapshot_age_seconds",
                                                 "snapshot_stale", "store_readable",
                                                 "primary_database_reachable", "lag_bytes")}
            lines.append(f"  {at:.1f} {status} {body}")
        return "\n".join(lines) or "  (none)"


class NotifySocket(threading.Thread):
    """The service manager's side of sd_notify: a datagram socket whose
    messages are kept with the monotonic time they came."""

    def __init__(self, path: Path):
        super().__init__(daemon=True)
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.2)
        self.messages = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.messages.append((time.monotonic(), data.decode("utf-8", "replace")))

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)
        self.sock.close()

    def watchdog_times(self) -> list:
        return [at for at, text in self.messages if "WATCHDOG=1" in text.split("\n")]


RULES_PREFIX = "ha_e2e_partition_"


def remove_rules_left_behind():
    """Removes the rule sets of runs of this test that were killed (SIGKILL
    leaves no time to undo): named after their process, which is gone."""
    listed = run(["nft", "list", "tables"], timeout=10).stdout
    for pid in re.findall(r"^table ip " + RULES_PREFIX + r"(\d+)$", listed, re.M):
        if not Path(f"/proc/{pid}").exists():
            run(["nft", "delete", "table", "ip", RULES_PREFIX + pid], timeout=10)


def outage_events(log_text: str) -> list:
    """node-b's outage cycles and mails in log order: ("failed", line),
    ("degraded", line), ("mail", subject), ("recovered", line)."""
    events = []
    for line in log_text.splitlines():
        if any(text in line for text in FAILED_CYCLE_LINES):
            events.append(("failed", line))
        elif DEGRADED_CYCLE_LINE in line:
            events.append(("degraded", line))
        elif RECOVERED_LINE in line:
            events.append(("recovered", line))
        else:
            handed = re.search(r"mail handed over: '(.*)' to \d+ recipient", line)
            if handed:
                events.append(("mail", handed.group(1)))
    return events


partition = scenarios_test.scenario


class Partition(scenarios_test.OnTheCluster):
    def setUp(self):
        self.last_report = None
        self.poller = None
        self.log_offset = self.cluster.nodes[CUT_NODE].log_size()
        self.restore_healthy_state()
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-partition-", dir=self.cluster.root))
        c = self.cluster
        remove_rules_left_behind()
        self.alias = c.env.get("HA_CLUSTER_PG_PRIMARY_ALIAS", "")
        self.primary_port = c.nodes[c.primary].pg_port
        try:
            with socket.create_connection((self.alias, self.primary_port), timeout=2):
                pass
        except (OSError, ValueError) as err:
            raise ClusterError(
                f"the primary's database does not answer on its second address "
                f"{self.alias!r}:{self.primary_port} ({err}): the cluster in {c.root} was made "
                "by an older scripts/cluster; make it afresh (scripts/cluster down --purge, up)")

    def evidence(self) -> str:
        c = self.cluster
        node = c.nodes[CUT_NODE]
        lines = [f"=== {node.log} since the test began ===",
                 node.log_since(self.log_offset)[-8000:] or "(empty)"]
        if self.poller is not None:
            for name in self.poller.urls:
                lines += [f"=== the last answers of {name} ===", self.poller.describe(name)]
        lines += c.mails_evidence()
        return "\n".join(lines)

    # -- the pieces ---------------------------------------------------------------

    def node_config(self, name: str) -> Path:
        """The node's configuration with the scenario's bounds; node-b reaches
        the primary's database through its second address."""
        doc = read_toml(self.cluster.nodes[name].config)
        pg = doc["postgres"]
        if name == CUT_NODE:
            pg["host"] = self.alias
        pg["connect_timeout"] = CONNECT_TIMEOUT
        pg["statement_timeout"] = STATEMENT_TIMEOUT
        doc.setdefault("monitor", {}).update(
            {"cycle_timeout": CYCLE_TIMEOUT, "failure_alert_cycles": FAILURE_ALERT_CYCLES})
        doc.setdefault("http", {})["max_staleness"] = MAX_STALENESS
        path = self.tmp / f"{name}.toml"
        write_toml(path, doc)
        return path

    def standby_through_alias(self):
        """node-b's standby streams from the primary's second address, and
        gives up on a silent primary within seconds (the defaults wait a
        minute and more), so that it streams again soon after the cut ends.
        Undone after the test."""
        c = self.cluster
        original = c.psql(CUT_NODE, "SHOW primary_conninfo")
        if not re.search(r"(^|\s)host=\S+", original):
            raise ClusterError(f"{CUT_NODE}'s primary_conninfo names no host: {original!r}")
        conninfo = re.sub(r"(^|\s)host=\S+", rf"\g<1>host={self.alias}", original)
        conninfo += f" connect_timeout={CONNECT_TIMEOUT}"

        def alter(setting: str, value):
            if value is None:
                c.psql(CUT_NODE, f"ALTER SYSTEM RESET {setting}")
            else:
                quoted = value.replace("'", "''")
                c.psql(CUT_NODE, f"ALTER SYSTEM SET {setting} = '{quoted}'")

        def restore():
            undone(("conninfo", CUT_NODE))
            alter("primary_conninfo", original)
            alter("wal_receiver_timeout", None)
            alter("wal_retrieve_retry_interval", None)
            c.psql(CUT_NODE, "SELECT pg_reload_conf()")
            wait_until(lambda: self.wal_receiver() == ("streaming", original_host), WAIT,
                       f"{CUT_NODE}'s standby streaming from the primary's own address again")

        original_host = re.search(r"(?:^|\s)host=(\S+)", original).group(1)
        undo_later(("conninfo", CUT_NODE), restore)
        self.addCleanup(restore)
        alter("primary_conninfo", conninfo)
        alter("wal_receiver_timeout", "5s")
        alter("wal_retrieve_retry_interval", "1s")
        c.psql(CUT_NODE, "SELECT pg_reload_conf()")
        wait_until(lambda: self.wal_receiver() == ("streaming", self.alias), WAIT,
                   f"{CUT_NODE}'s standby streaming from {self.alias}")

    def wal_receiver(self):
        row = self.cluster.psql(CUT_NODE, "SELECT status, sender_host FROM pg_stat_wal_receiver")
        return tuple(row.split("|")) if row else None

    def drop_packets(self) -> str:
        """Drops every packet to and from the primary's second address and
        port; returns the rule set's name. Removed after the test, or by
        lift() earlier."""
        table = f"{RULES_PREFIX}{os.getpid()}"
        rules = (f"table ip {table} {{\n"
                 "  chain out {\n"
                 "    type filter hook output priority 0; policy accept;\n"
                 f"    ip daddr {self.alias} tcp dport {self.primary_port} drop\n"
                 f"    ip saddr {self.alias} tcp sport {self.primary_port} drop\n"
                 "  }\n}\n")
        # Loopback packets leave and arrive through the output hook: the two
        # rules cover both directions of every connection to that address.
        self.lift = lambda: (undone(("nft", table)),
                             run(["nft", "delete", "table", "ip", table], check=False, timeout=10))
        undo_later(("nft", table), self.lift)
        self.addCleanup(self.lift)
        run(["nft", "-f", "-"], input_text=rules, timeout=10)
        return table

    def start_monitor(self, name: str, port: int, notify_socket: Path = None):
        extra = None
        if notify_socket is not None:
            extra = {"NOTIFY_SOCKET": str(notify_socket),
                     "WATCHDOG_USEC": str(WATCHDOG_SECONDS * 1_000_000)}
        proc = self.cluster.ha_background(
            name, "monitor", "--interval", INTERVAL, "--listen", f"127.0.0.1:{port}",
            config=self.node_config(name), extra_env=extra)
        self.addCleanup(lambda: proc.poll() is None and self.cluster.stop_background(proc))
        return proc

    def answers_of(self, name: str, since: float) -> list:
        return self.poller.of(name, since)

    def first_answer(self, name: str, since: float, want) -> tuple:
        """The first answer of `name` since `since` that `want` holds for."""
        for answer in self.answers_of(name, since):
            if want(answer):
                return answer
        return None

    # -- the scenario -------------------------------------------------------------

    @partition
    def test_dropped_packets_cut_a_secondary_off_and_it_recovers_by_itself(self):
        c = self.cluster
        b = c.nodes[CUT_NODE]
        healthy = [n for n in c.nodes if n != CUT_NODE]
        c.settings_set(consts.CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, str(HEARTBEAT_MINUTES))
        self.addCleanup(c.settings_set, consts.CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, "1")
        self.standby_through_alias()
        standby_pid = (b.pg_dir / "postmaster.pid").read_text().split("\n")[0]

        notify = NotifySocket(self.tmp / "notify.sock")
        notify.start()
        self.addCleanup(notify.stop)
        ports = {name: free_port() for name in c.nodes}
        offsets = {name: node.log_size() for name, node in c.nodes.items()}
        monitors = {name: self.start_monitor(name, ports[name],
                                             notify.path if name == CUT_NODE else None)
                    for name in c.nodes}
        base = {name: f"http://127.0.0.1:{port}" for name, port in ports.items()}
        urls = {f"{name} /health": base[name] + "/health" for name in c.nodes}
        urls[f"{CUT_NODE} /replica"] = base[CUT_NODE] + f"/replica?lag={LAG_BOUND}"
        for name in healthy:
            role = "/primary" if name == c.primary else f"/replica?lag={LAG_BOUND}"
            urls[f"{name} {role.split('?')[0]}"] = base[name] + role

        def answering(url):
            try:
                return get(url)[0] == 200
            except (OSError, ValueError):
                return False

        for name, url in urls.items():
            proc = monitors[name.split()[0]]
            wait_until(lambda: answering(url) or proc.poll() is not None,
                       WAIT, f"{name} answering 200 before the cut")
            if proc.poll() is not None:
                self.fail(f"{name}: the monitor ended with {proc.returncode}: "
                          f"{proc.stderr.read()[-2000:]}")
        c.clear_mail()
        self.poller = Poller(urls)
        self.poller.start()
        self.addCleanup(self.poller.stop)

        # -- the cut ------------------------------------------------------------------
        cut_log = b.log_size()
        self.drop_packets()
        cut = time.monotonic()
        bound = CYCLE_TIMEOUT + INTERVAL + SLACK

        # The cycle that waited on its kept store connection ends at the
        # statement's client-side deadline and names what it waited for.
        hung = re.compile(re.escape(CYCLE_ERROR) + r"PostgreSQL at " + re.escape(
            f"{self.alias}:{self.primary_port}/") + r"\S+: '[^']+' failed: no answer within "
            + str(STATEMENT_BOUND) + " s")
        wait_until(lambda: hung.search(b.log_since(cut_log)), bound,
                   f"{CUT_NODE}'s log to name the statement that waited on the silent primary")
        timings = {"statement's deadline logged": time.monotonic() - cut}

        # Its HTTP answers go stale: 503, snapshot_stale, on both checks.
        for check in ("/health", "/replica"):
            name = f"{CUT_NODE} {check}"
            stale = lambda a: (a[2] == 503 and isinstance(a[3], dict)
                               and a[3].get("snapshot_stale") is True)
            wait_until(lambda: self.first_answer(name, cut, stale), bound - (time.monotonic() - cut),
                       f"{name} answering 503 with snapshot_stale")
            answer = self.first_answer(name, cut, stale)
            timings[f"{check} 503 stale"] = answer[0] - cut
            self.assertFalse(answer[3]["ok"], answer)
            self.assertGreater(answer[3]["snapshot_age_seconds"], MAX_STALENESS, answer)

        # node-c still receives from the primary: node-b is cut off. From the
        # first cycle that reads node-b's standby on, each outage cycle asks
        # node-c and mails that node-b is cut off; the cycle that waited
        # failed before it could ask.
        cut_off_subject = fill_template(msg.CUT_OFF_SUBJECT, CUT_NODE)
        wait_until(lambda: any(kind == "mail" for kind, _ in outage_events(b.log_since(cut_log))),
                   2 * (INTERVAL + STATEMENT_BOUND) + SLACK,
                   f"{CUT_NODE}'s cut-off mail to be handed over")
        timings["cut-off mail handed over"] = time.monotonic() - cut
        events = outage_events(b.log_since(cut_log))
        first_mail = [i for i, (kind, _) in enumerate(events) if kind == "mail"][0]
        self.assertEqual([kind for kind, _ in events[:first_mail]][:1], ["failed"],
                         "the cycle that waited on the silent primary failed")
        self.assertEqual(events[first_mail - 1][0], "degraded",
                         f"the cut-off mail comes from a cycle that read the standby: {events}")
        self.assertEqual(events[first_mail][1], cut_off_subject)
        self.assertIn(f"Asked {OTHER_NODE} whether it still receives from the primary: it does",
                      b.log_since(cut_log))
        cut_off = wait_until(lambda: [m for m in c.mails() if m.subject == cut_off_subject], WAIT,
                             "the cut-off mail in the mail sink")[0]
        self.assertEqual(cut_off.to, scenarios_test.RECIPIENTS)
        self.assertTrue(cut_off.body.startswith(
            fill_template(msg.CUT_OFF_MSG, CUT_NODE, "").split(" since ")[0] + " since "),
            cut_off.body)
        self.assertIn(f"{OTHER_NODE} still receives from the primary (WAL receiver streaming",
                      cut_off.body)

        # The monitoring alert falls due after failure_alert_cycles outage
        # cycles, of the kind of the one that made the count, and is held: it
        # would blame a primary that node-c still hears.
        alert_subjects = {
            "failed": fill_template(msg.MONITORING_FAILS_SUBJECT, scenarios_test.CLUSTER_NAME,
                                    CUT_NODE),
            "degraded": fill_template(msg.PRIMARY_DB_UNREACHABLE_SUBJECT, CUT_NODE),
        }
        wait_until(lambda: HELD_ALERT_LINE in b.log_since(cut_log),
                   FAILURE_ALERT_CYCLES * (INTERVAL + STATEMENT_BOUND) + SLACK,
                   f"{CUT_NODE}'s monitoring alert to fall due and be held")
        timings["alert held"] = time.monotonic() - cut
        logged = b.log_since(cut_log)
        held_line = next(line for line in logged.splitlines() if HELD_ALERT_LINE in line)
        cycles = [e for e in outage_events(logged[:logged.index(held_line)])
                  if e[0] in ("failed", "degraded")]
        self.assertEqual(len(cycles), FAILURE_ALERT_CYCLES,
                         f"the alert falls due in the outage's cycle {FAILURE_ALERT_CYCLES}: {cycles}")
        self.assertIn(f"'{alert_subjects[cycles[-1][0]]}{HELD_ALERT_LINE}", held_line)
        # One more cycle, still cut off: the alert is still held, the cut-off
        # mailed again (the default policy mails every finding every cycle).
        wait_until(lambda: len([e for e in outage_events(b.log_since(cut_log))
                                if e[0] in ("failed", "degraded")]) > FAILURE_ALERT_CYCLES,
                   INTERVAL + STATEMENT_BOUND + SLACK, "one more outage cycle")

        # -- the partition lifts --------------------------------------------------------
        lifted_log = b.log_size()
        self.lift()
        lifted = time.monotonic()
        recovered_subject = fill_template(msg.MONITORING_RECOVERED_SUBJECT,
                                          scenarios_test.CLUSTER_NAME, CUT_NODE)
        wait_until(lambda: RECOVERED_LINE in b.log_since(lifted_log), WAIT,
                   f"{CUT_NODE}'s cycles succeeding again")
        wait_until(lambda: self.wal_receiver() == ("streaming", self.alias), WAIT,
                   f"{CUT_NODE}'s standby streaming again")
        for check in ("/health", "/replica"):
            name = f"{CUT_NODE} {check}"
            wait_until(lambda: self.first_answer(name, lifted, lambda a: a[2] == 200), WAIT,
                       f"{name} answering 200 again")
        settled = time.monotonic()
        timings["recovered after the lift"] = settled - lifted
        log("partition timings (s): " + ", ".join(f"{k} {v:.1f}" for k, v in timings.items()))
        self.poller.stop()

        # Nothing was restarted: the same monitors, the same standby server.
        for name, proc in monitors.items():
            self.assertIsNone(proc.poll(), f"{name}'s monitor ended")
        self.assertEqual((b.pg_dir / "postmaster.pid").read_text().split("\n")[0], standby_pid,
                         f"{CUT_NODE}'s standby server was restarted")

        # node-b mailed that it is cut off in each cycle that read its standby
        # (every one followed by its mail), and nothing else: no alert, so no
        # mail that monitoring works again either. The only other mail a node
        # may send is the truth that node-b's standby did not replicate (the
        # primary notices it only once its walsender hears of the dropped
        # connection, or while the standby reconnects).
        events = outage_events(b.log_since(cut_log))
        degraded = [i for i, (kind, _) in enumerate(events) if kind == "degraded"]
        self.assertGreaterEqual(len(degraded), FAILURE_ALERT_CYCLES, events)
        for i in degraded:
            self.assertEqual(events[i + 1:i + 2], [("mail", cut_off_subject)], events)
        self.assertEqual({e for e in events if e[0] == "mail"}, {("mail", cut_off_subject)})
        mails = wait_until(
            lambda: (lambda got: got if [m.subject for m in got].count(cut_off_subject)
                     >= len(degraded) else None)(c.mails()),
            WAIT, "every cut-off mail in the mail sink")
        subjects = [m.subject for m in mails]
        self.assertEqual(subjects.count(cut_off_subject), len(degraded), subjects)
        for subject in (recovered_subject, *alert_subjects.values()):
            self.assertNotIn(subject, subjects)
        out_of_sync = scenarios_test.as_stored(scenarios_test.secondaries_body(failed=[
            scenarios_test.failed_block(CUT_NODE,
                                        "\n" + msg.SECONDARY_NODE_OUT_OF_SYNC_CHECKLIST_EMAIL)]))
        for mail in mails:
            self.assertNotIn(fill_template(msg.mconsts_122, c.primary, "").split(" Reason:")[0],
                             mail.body, "no failure of the primary is mailed")
            if mail.subject != cut_off_subject:
                self.assertEqual((mail.subject, mail.body), (msg.mconsts_141, out_of_sync),
                                 "no mail but of node-b's outage")

        # node-a and node-c were healthy all along.
        for name in healthy:
            logged = c.nodes[name].log_since(offsets[name])
            self.assertEqual([k for k, _ in outage_events(logged) if k != "mail"], [],
                             f"{name}'s cycles:\n{logged[-3000:]}")
        for name in urls:
            if name.startswith(CUT_NODE):
                continue
            statuses = {a[2] for a in self.answers_of(name, cut)}
            self.assertEqual(statuses, {200}, f"{name} during and after the cut:\n"
                             + self.poller.describe(name))

        # No answer of node-b said ok on old news, and each said how old its
        # snapshot was.
        for check in ("/health", "/replica"):
            name = f"{CUT_NODE} {check}"
            answers = self.answers_of(name, cut)
            self.assertTrue(answers, name)
            for at, _, status, body in answers:
                self.assertIsInstance(body, dict, f"{name} at {at - cut:.1f} s: {body}")
                age = body["snapshot_age_seconds"]
                self.assertIsNotNone(age, f"{name}: {body}")
                # (The age is shown to the millisecond; the bound is judged unrounded.)
                if abs(age - MAX_STALENESS) > 0.001:
                    self.assertEqual(body["snapshot_stale"], age > MAX_STALENESS, f"{name}: {body}")
                if body["ok"]:
                    self.assertEqual(status, 200, f"{name}: {body}")
                    self.assertFalse(body["snapshot_stale"], f"{name}: {body}")
                else:
                    self.assertEqual(status, 503, f"{name}: {body}")

        # The watchdog heard from node-b's job all along, and it never said
        # that a cycle was stuck.
        times = [t for t in notify.watchdog_times() if cut - WATCHDOG_SECONDS <= t <= settled]
        self.assertTrue(times, "no WATCHDOG=1 from node-b's job")
        gaps = [later - earlier for earlier, later in zip([cut] + times, times + [settled])]
        self.assertLess(max(gaps), WATCHDOG_SECONDS,
                        f"the watchdog would have restarted node-b's job (gaps {gaps})")
        self.assertNotIn(STUCK_LINE, b.log_since(cut_log))

        for name, proc in monitors.items():
            status, _, err = c.stop_background(proc)
            self.assertEqual(status, 0, f"{name}'s monitor after SIGTERM: {err[-2000:]}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
