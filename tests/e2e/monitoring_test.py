"""The monitoring that operators run, against the local three-node cluster:

- a real Prometheus scrapes every node's periodic job (`monitor --interval
  --listen`, /metrics and /metrics/cluster) with the shipped alerting rules
  (etc/prometheus/ha-health.rules.yml) and sends to a real Alertmanager; a
  stopped monitor and a stopped standby reach Alertmanager's /api/v2/alerts
  within two scrape intervals plus the rule's `for`, and resolve once they
  run again;
- a real Nagios 4 runs the shipped check commands (etc/nagios/ha-health.cfg)
  and records the service state: OK, then CRITICAL once a secondary's record
  is stale (stored under faketime).

Every server runs on loopback ports of its own, in a folder under the
cluster's root, and is stopped after its test. Run by tests/e2e/run; by hand,
with a cluster up: HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v monitoring_test
"""

import grp
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

from cluster import REPO, Cluster, ClusterError, log, run, undo_later, wait_until
from http_test import free_port, get
import scenarios_test

PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
NAGIOS = "/usr/sbin/nagios4"
RULES = REPO / "etc" / "prometheus" / "ha-health.rules.yml"
NAGIOS_COMMANDS = REPO / "etc" / "nagios" / "ha-health.cfg"
INSTALLED_BINARY = "/usr/bin/ha-health"

MONITOR_INTERVAL = 2  # seconds between two cycles of each node's periodic job
SCRAPE_INTERVAL = 1   # seconds; Prometheus evaluates the rules as often
# What may pass beyond two scrape intervals and the rule's `for` before an
# alert is in Alertmanager: one evaluation, the monitor's snapshot of the
# store (1 s), one cycle of the job that notices, and the delivery.
ALLOWANCE = SCRAPE_INTERVAL + 1 + MONITOR_INTERVAL + 3
WAIT = 30


def rule_for_seconds(alert: str) -> int:
    """The `for` of an alert in the shipped rules, in seconds (0 without one)."""
    text = RULES.read_text(encoding="utf-8")
    block = re.search(r"- alert: " + re.escape(alert) + r"\n(.*?)(?=\n      - |\Z)", text, re.S)
    if block is None:
        raise ClusterError(f"no alert {alert} in {RULES}")
    found = re.search(r"^        for: (\d+)([sm])$", block.group(1), re.M)
    if found is None:
        return 0
    return int(found.group(1)) * (60 if found.group(2) == "m" else 1)


def start_server(argv, log_path: Path) -> subprocess.Popen:
    """A server of the test's own, in its own session, its output in `log_path`."""
    out = open(log_path, "wb")
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True)
    out.close()
    undo_later(("process", proc.pid), lambda: proc.poll() is None and proc.kill())
    return proc


def stop_server(proc: subprocess.Popen, log_path: Path):
    """SIGTERM by PID, a bounded wait, SIGKILL after it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
            log(f"{proc.args[0]} ignored SIGTERM; its log: {log_path}")


def get_json(url: str):
    status, body = get(url, timeout=5)
    if status != 200:
        raise ClusterError(f"GET {url}: {status} {body[:500]}")
    return json.loads(body)


def held_port(port: int = 0) -> socket.socket:
    """A socket bound to 127.0.0.1:`port` (0: one the kernel picks) that does
    not listen: a connection to it is refused, as to a stopped server, and no
    other process on this machine is handed the port meanwhile (a scrape
    target that another cluster's monitor took would answer for it)."""
    holder = socket.socket()
    # Binds beside the connections of the server before it that wait out
    # their TIME_WAIT; others' bind(0) never picks a bound port.
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    return holder


class Monitors:
    """Each node's periodic job with its HTTP side, on a port of its own that
    stays this test's while the job is stopped."""

    def __init__(self, test: unittest.TestCase):
        self.test = test
        self.cluster = test.cluster
        self.held = {name: held_port() for name in self.cluster.nodes}
        self.ports = {name: holder.getsockname()[1] for name, holder in self.held.items()}
        self.procs = {}
        test.addCleanup(self.release)

    def release(self):
        for holder in self.held.values():
            holder.close()
        self.held.clear()

    def target(self, name: str) -> str:
        return f"127.0.0.1:{self.ports[name]}"

    def start(self, name: str):
        self.held.pop(name).close()
        proc = self.cluster.ha_background(name, "monitor", "--interval", MONITOR_INTERVAL,
                                          "--listen", self.target(name))
        self.procs[name] = proc
        self.test.addCleanup(lambda: proc.poll() is None and Cluster.stop_background(proc))

        def answers():
            if proc.poll() is not None:
                raise AssertionError(f"{name}'s monitor ended: {proc.communicate()[1][-2000:]}")
            try:
                return get(f"http://{self.target(name)}/health", timeout=2)[0] in (200, 503)
            except OSError:
                return False

        wait_until(answers, WAIT, f"{name}'s monitor answering on {self.target(name)}")

    def stop(self, name: str):
        status, _, err = Cluster.stop_background(self.procs.pop(name))
        self.held[name] = held_port(self.ports[name])
        self.test.assertEqual(status, 0, f"{name}'s monitor on SIGTERM: {err[-2000:]}")


class PrometheusAlerts(scenarios_test.OnTheCluster):
    def setUp(self):
        self.last_report = None
        self.restore_healthy_state()
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-prometheus-", dir=self.cluster.root))
        self.monitors = Monitors(self)
        for name in self.cluster.nodes:
            self.monitors.start(name)
        self.start_alertmanager()
        self.start_prometheus()

    def start_alertmanager(self):
        port = free_port()
        config = self.tmp / "alertmanager.yml"
        # JSON is YAML. One receiver that sends nothing: the alerts are read
        # from the API.
        config.write_text(json.dumps({
            "route": {"receiver": "nobody", "group_by": ["alertname", "node_id"],
                      "group_wait": "1s", "group_interval": "1s", "repeat_interval": "1h"},
            "receivers": [{"name": "nobody"}],
        }))
        log_path = self.tmp / "alertmanager.log"
        # No cluster listener: it would open a port on every address.
        proc = start_server([ALERTMANAGER, f"--config.file={config}",
                             f"--storage.path={self.tmp / 'alertmanager'}",
                             f"--web.listen-address=127.0.0.1:{port}",
                             "--cluster.listen-address="], log_path)
        self.addCleanup(stop_server, proc, log_path)
        self.alertmanager = f"http://127.0.0.1:{port}"
        self.alertmanager_port = port
        wait_until(lambda: self.answers(self.alertmanager + "/-/ready"), WAIT,
                   f"Alertmanager ready (log: {log_path})")

    def start_prometheus(self):
        port = free_port()
        targets = [self.monitors.target(name) for name in self.cluster.nodes]
        config = self.tmp / "prometheus.yml"
        config.write_text(json.dumps({
            "global": {"scrape_interval": f"{SCRAPE_INTERVAL}s",
                       "scrape_timeout": f"{SCRAPE_INTERVAL}s",
                       "evaluation_interval": f"{SCRAPE_INTERVAL}s"},
            "rule_files": [str(RULES)],
            "alerting": {"alertmanagers": [
                {"static_configs": [{"targets": [f"127.0.0.1:{self.alertmanager_port}"]}]}]},
            "scrape_configs": [
                {"job_name": "ha-health", "metrics_path": "/metrics",
                 "static_configs": [{"targets": targets}]},
                {"job_name": "ha-health-cluster", "metrics_path": "/metrics/cluster",
                 "static_configs": [{"targets": targets}]},
            ],
        }))
        run(["promtool", "check", "config", config], timeout=30)
        log_path = self.tmp / "prometheus.log"
        proc = start_server([PROMETHEUS, f"--config.file={config}",
                             f"--storage.tsdb.path={self.tmp / 'prometheus'}",
                             f"--web.listen-address=127.0.0.1:{port}"], log_path)
        self.addCleanup(stop_server, proc, log_path)
        self.prometheus = f"http://127.0.0.1:{port}"
        wait_until(lambda: self.answers(self.prometheus + "/-/ready"), WAIT,
                   f"Prometheus ready (log: {log_path})")

    @staticmethod
    def answers(url: str) -> bool:
        try:
            return get(url, timeout=2)[0] == 200
        except OSError:
            return False

    def targets_up(self) -> dict:
        """(job, instance) -> health, as Prometheus last scraped them."""
        targets = get_json(self.prometheus + "/api/v1/targets?state=active")["data"]["activeTargets"]
        return {(t["labels"]["job"], t["labels"]["instance"]): t["health"] for t in targets}

    def alerts(self) -> dict:
        """Alertmanager's active alerts of the rules: (alertname, who) -> alert,
        `who` the node id, else the instance."""
        found = {}
        for alert in get_json(self.alertmanager + "/api/v2/alerts"):
            labels = alert["labels"]
            if not labels.get("alertname", "").startswith("HaHealth"):
                continue
            who = labels.get("node_id") or labels.get("instance")
            found[(labels["alertname"], who)] = alert
        return found

    def who_says_so(self) -> str:
        """Which monitor's view finds what (the series behind the per-node
        alerts, by instance) and what each running monitor's /status says."""
        lines = []
        for series in ("ha_health_cluster_node_heartbeat_missed == 1",
                       "ha_health_cluster_node_severity == 2"):
            try:
                found = get_json(self.prometheus + "/api/v1/query?query="
                                 + urllib.parse.quote(series))["data"]["result"]
                lines.append(f"{series}: " + ", ".join(
                    f"{r['metric'].get('node_id')} in the view of {r['metric'].get('instance')}"
                    for r in found))
            except (ClusterError, OSError) as err:
                lines.append(f"{series}: not asked ({err})")
        for name in self.monitors.procs:
            try:
                doc = get_json(f"http://{self.monitors.target(name)}/status")
                rows = {n["node_id"]: (n["age_seconds"], n["stale"]) for n in doc["nodes"]}
                lines.append(f"{name}'s /status: {doc['summary']}; (age, stale): {rows}")
            except (ClusterError, OSError, ValueError) as err:
                lines.append(f"{name}'s /status: {err}")
        return "\n".join(lines)

    def test_a_stopped_monitor_and_a_stopped_standby_reach_alertmanager_and_resolve(self):
        c = self.cluster
        healthy = {(job, self.monitors.target(name)): "up"
                   for job in ("ha-health", "ha-health-cluster") for name in c.nodes}
        wait_until(lambda: self.targets_up() == healthy, WAIT,
                   "Prometheus scraping both endpoints of every node")
        # Healthy: nothing fires for a few evaluations.
        time.sleep(3 * SCRAPE_INTERVAL)
        self.assertEqual(self.alerts(), {}, "no alert while the cluster is healthy")

        standby = "node-b"
        stopped = "node-c"
        self.addCleanup(lambda: c.pg_running(standby) or c.start(standby, "postgres"))
        started = time.monotonic()
        self.monitors.stop(stopped)
        c.stop(standby, "postgres")

        heartbeat_limit = get_json(f"http://{self.monitors.target('node-a')}/status")[
            "heartbeat_limit_seconds"]
        expected = {
            # Named after its node from its answers before.
            ("HaHealthMonitorDown", stopped):
                2 * SCRAPE_INTERVAL + rule_for_seconds("HaHealthMonitorDown"),
            ("HaHealthNodeCritical", standby):
                2 * SCRAPE_INTERVAL + rule_for_seconds("HaHealthNodeCritical"),
            # The stopped monitor's node: once its record is past the limit.
            ("HaHealthMissedHeartbeat", stopped):
                heartbeat_limit + MONITOR_INTERVAL + 2 * SCRAPE_INTERVAL
                + rule_for_seconds("HaHealthMissedHeartbeat"),
        }
        # What else may come meanwhile: the stopped node CRITICAL, once it has
        # missed its heartbeat for the rule's `for`.
        allowed = set(expected) | {("HaHealthNodeCritical", stopped)}
        arrived = {}
        deadline = started + max(expected.values()) + ALLOWANCE
        while set(arrived) != set(expected) and time.monotonic() < deadline:
            now = time.monotonic()
            current = self.alerts()
            for key, alert in current.items():
                if key in expected and key not in arrived:
                    arrived[key] = now - started
                    log(f"Alertmanager has {key[0]} of {key[1]} after {now - started:.1f} s: "
                        f"{alert['annotations'].get('summary')}")
            if not set(current) <= allowed:
                self.fail(f"an alert that nothing here explains: {sorted(set(current) - allowed)}"
                          f"\n{self.who_says_so()}")
            time.sleep(0.5)
        for key, bound in expected.items():
            self.assertIn(key, arrived, f"{key} never reached Alertmanager; it has "
                          f"{sorted(self.alerts())}")
            self.assertLessEqual(arrived[key], bound + ALLOWANCE, f"{key} came late")

        current = self.alerts()
        down = current[("HaHealthMonitorDown", stopped)]
        self.assertEqual(down["labels"]["severity"], "critical")
        self.assertEqual(down["labels"]["instance"], self.monitors.target(stopped))
        self.assertEqual(down["annotations"]["summary"], f"{stopped}: the monitor does not answer")
        critical = current[("HaHealthNodeCritical", standby)]
        self.assertEqual(critical["labels"]["severity"], "critical")
        self.assertEqual(critical["annotations"]["summary"], f"{standby} is CRITICAL")
        heartbeat = current[("HaHealthMissedHeartbeat", stopped)]
        self.assertEqual(heartbeat["annotations"]["summary"], f"{stopped} missed its heartbeat")

        # Both run again: every alert resolves.
        restarted = time.monotonic()
        self.monitors.start(stopped)
        c.start(standby, "postgres")
        c.wait_streaming()
        wait_until(lambda: self.alerts() == {}, WAIT,
                   "every alert resolved in Alertmanager once the monitor and the standby run")
        log(f"all alerts resolved {time.monotonic() - restarted:.1f} s after the restarts")


def status_blocks(path: Path) -> dict:
    """The servicestatus blocks of Nagios's status file, by service description."""
    services = {}
    block = None
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        line = line.strip()
        if line == "servicestatus {":
            block = {}
        elif line == "}" and block is not None:
            services[block.get("service_description")] = block
            block = None
        elif block is not None and "=" in line:
            key, _, value = line.partition("=")
            block[key] = value
    return services


class NagiosCheck(scenarios_test.OnTheCluster):
    def setUp(self):
        self.last_report = None
        self.restore_healthy_state()
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-nagios-", dir=self.cluster.root))
        self.monitors = Monitors(self)
        for name in self.cluster.nodes:
            self.monitors.start(name)

    def commands(self) -> Path:
        """The shipped commands, calling the binary under test as node-a."""
        text = NAGIOS_COMMANDS.read_text(encoding="utf-8")
        self.assertEqual(text.count(INSTALLED_BINARY + " "), 2, "both commands call the program")
        config = self.cluster.nodes["node-a"].config
        path = self.tmp / "ha-health.cfg"
        path.write_text(text.replace(INSTALLED_BINARY + " ",
                                     f"{self.cluster.binary} --config {config} "),
                        encoding="utf-8")
        return path

    def start_nagios(self, services: dict):
        """Nagios with one host and `services` (description -> check_command),
        checked every second; returns the path of its status file."""
        results = self.tmp / "results"
        results.mkdir()
        objects = self.tmp / "objects.cfg"
        always = "".join(f"    {day} 00:00-24:00\n" for day in
                         ("sunday", "monday", "tuesday", "wednesday", "thursday", "friday",
                          "saturday"))
        text = ("define timeperiod {\n    timeperiod_name always\n    alias always\n" + always + "}\n"
                "define command {\n    command_name notify_nobody\n    command_line /bin/true\n}\n"
                "define contact {\n    contact_name nobody\n    host_notification_period always\n"
                "    service_notification_period always\n    host_notification_options n\n"
                "    service_notification_options n\n    host_notification_commands notify_nobody\n"
                "    service_notification_commands notify_nobody\n}\n"
                "define host {\n    host_name cluster\n    address 127.0.0.1\n"
                "    max_check_attempts 1\n    check_period always\n    contacts nobody\n"
                "    notification_period always\n}\n")
        for description, command in services.items():
            text += ("define service {\n    host_name cluster\n"
                     f"    service_description {description}\n    check_command {command}\n"
                     "    max_check_attempts 1\n    check_interval 1\n    retry_interval 1\n"
                     "    check_period always\n    contacts nobody\n"
                     "    notification_period always\n}\n")
        objects.write_text(text, encoding="utf-8")
        status = self.tmp / "status.dat"
        main = self.tmp / "nagios.cfg"
        # interval_length 1: the check interval is in seconds.
        main.write_text("\n".join([
            f"cfg_file={self.commands()}", f"cfg_file={objects}",
            f"log_file={self.tmp / 'nagios.log'}", f"status_file={status}",
            "status_update_interval=1", f"lock_file={self.tmp / 'nagios.lock'}",
            f"temp_file={self.tmp / 'nagios.tmp'}", f"temp_path={self.tmp}",
            f"check_result_path={results}", "retain_state_information=0",
            "check_external_commands=0", "use_syslog=0", "enable_notifications=0",
            "interval_length=1", "max_concurrent_checks=4", "service_check_timeout=60",
            # Checks run as this user: the one that can read node-a's files.
            f"nagios_user={pwd.getpwuid(os.getuid()).pw_name}",
            f"nagios_group={grp.getgrgid(os.getgid()).gr_name}",
            "illegal_macro_output_chars=`~$&|'\"<>", ""]), encoding="utf-8")
        run([NAGIOS, "-v", main], timeout=30)
        log_path = self.tmp / "nagios.out"
        proc = start_server([NAGIOS, main], log_path)
        self.addCleanup(stop_server, proc, log_path)
        return status

    def test_the_check_is_ok_then_critical_once_a_secondarys_record_is_stale(self):
        c = self.cluster
        secondary = "node-b"
        cluster_check = "ha-health cluster"
        node_check = "ha-health " + secondary
        status = self.start_nagios({
            cluster_check: "check_ha_health!--warning-lag 16MB --critical-lag 1GB",
            node_check: f"check_ha_health_nodes!{secondary}!--warning-age 20 --critical-age 40",
        })
        started = time.time()

        def recorded(description: str, state: int, text: str):
            def check():
                if not status.exists():
                    return None
                block = status_blocks(status).get(description)
                if (block and int(block.get("last_check", 0)) >= started
                        and block.get("current_state") == str(state)
                        and text in block.get("plugin_output", "")):
                    return block
                return None
            try:
                return wait_until(check, WAIT, f"Nagios recording {description} {state} {text!r}")
            except ClusterError as err:
                raise AssertionError(f"{err}; Nagios has "
                                     f"{status_blocks(status) if status.exists() else 'no status'}"
                                     ) from err

        for description in (cluster_check, node_check):
            ok = recorded(description, 0, "HA-HEALTH OK - ")
            perfdata = ok["performance_data"]
            log(f"{description}: {ok['plugin_output']} | {perfdata}")
        ok = status_blocks(status)[cluster_check]
        self.assertRegex(ok["performance_data"],
                         r"^nodes=3;;;0 stale=0;;0;0 critical=0;;0;0 warning=0;0;;0 ")
        for name in c.nodes:
            self.assertRegex(ok["performance_data"], rf" age_{name}=\d+s;;60;0( |$)")
        for name in c.secondaries:
            self.assertRegex(ok["performance_data"], rf" lag_{name}=\d+B;16777216;1073741824;0( |$)")
        self.assertRegex(status_blocks(status)[node_check]["performance_data"],
                         rf"^nodes=1;;;0 .* age_{secondary}=\d+s;20;40;0 "
                         rf"lag_{secondary}=\d+B;1073741824;;0 lag_time_{secondary}=\S+$")

        # The secondary's job stops, and its record is stored as five minutes old.
        self.monitors.stop(secondary)
        c.monitor(secondary, notify=False, prefix=["faketime", "-f", scenarios_test.OLD_CLOCK])
        critical = recorded(cluster_check, 2, f"{secondary}: missed heartbeat (")
        self.assertRegex(critical["performance_data"], rf" age_{secondary}=\d+s;;60;0 ")
        self.assertIn(" stale=1;;0;0 ", " " + critical["performance_data"] + " ")
        node = recorded(node_check, 2, f"{secondary}: missed heartbeat (")
        self.assertNotIn("node-a", node["plugin_output"])
        log(f"{cluster_check}: {critical['plugin_output']} | {critical['performance_data']}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
