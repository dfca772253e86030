"""The HTTP side of ha-health on the local three-node cluster, judged by the
clients that use it: headless Chromium loads the status page (and watches it
turn grey when its server stops or freezes), HAProxy runs its health checks,
and pollers see the store go down, the primary's database stop and a standby
promoted behind the registry's back.

Each test starts `ha-health serve` on the nodes it needs (its own ports,
loopback only) and stops it after. The cluster is put back into its healthy
state before each test, as the scenarios do.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v http_test
"""

import html.parser
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from browser import Browser
from catalogue import consts
from cluster import (REPO, Cluster, ClusterError, log, read_toml, run, undo_later, undone, wait_until,
                     write_toml)
import scenarios_test

# The browser: HA_CHROMIUM, else chromium on PATH (Debian installs it as /usr/bin/chromium).
CHROMIUM = os.environ.get("HA_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
HAPROXY = "/usr/sbin/haproxy"
INTRUDER_ID = "intruder"
INTRUDER_NAME = "<img src=x onerror=alert(1)>"
WAIT = 30
# The status page's refresh period (status_page.cpp).
PAGE_REFRESH = 5
STANDBY_SCRIPT = REPO / "tests" / "components" / "pg_standby.sh"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url: str, timeout: float = 10):
    """(status, body) of a GET; an HTTP error status is an answer too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


class PageRows(html.parser.HTMLParser):
    """The rows of the page's node table and the verdict, from the DOM Chromium printed."""

    def __init__(self):
        super().__init__()
        self.rows = {}  # node id -> {cell class: (text, full class)}
        self.verdict = None  # (text, class)
        self.images = 0
        self._row = None
        self._cell = None
        self._in_verdict = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "img":
            self.images += 1
        if tag == "tr" and "data-node-id" in a:
            self._row = self.rows.setdefault(a["data-node-id"], {})
        elif tag == "td" and self._row is not None:
            self._cell = [a.get("class", ""), ""]
        elif tag == "span" and a.get("id") == "verdict":
            self._in_verdict = True
            self.verdict = ["", a.get("class", "")]

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            cls, text = self._cell
            self._row[cls.split()[0]] = (text, cls)
            self._cell = None
        elif tag == "tr":
            self._row = None
        elif tag == "span":
            self._in_verdict = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell[1] += data
        elif self._in_verdict:
            self.verdict[0] += data


class ServingNodes(scenarios_test.OnTheCluster):
    """A test that runs `ha-health serve` on nodes of the cluster (no test of its own)."""

    def setUp(self):
        self.last_report = None
        self.serving = {}
        self.restore_healthy_state()
        self.tmp = Path(tempfile.mkdtemp(prefix="ha-http-", dir=self.cluster.root))

    def serve(self, node: str) -> str:
        """`ha-health serve` as `node` on a port of its own; its base URL (its
        process in self.serving[base])."""
        port = free_port()
        proc = self.cluster.ha_background(node, "serve", "--listen", f"127.0.0.1:{port}")
        # A frozen server is thawed first, so that it can stop.
        self.addCleanup(lambda: (proc.poll() is None and os.kill(proc.pid, signal.SIGCONT),
                                 self.cluster.stop_background(proc)))
        base = f"http://127.0.0.1:{port}"
        self.serving[base] = proc

        def answers():
            try:
                get(base + "/health", timeout=2)
                return True
            except OSError:
                return proc.poll() is not None

        wait_until(answers, WAIT, f"{node}'s HTTP endpoint on port {port}")
        if proc.poll() is not None:
            raise ClusterError(f"{node}: serve ended: {proc.communicate()[1][-2000:]}")
        return base

    def register_intruder(self):
        """A registered secondary without a record whose name is markup."""
        c = self.cluster
        doc = read_toml(c.nodes["node-c"].config)
        doc["node"]["id"] = INTRUDER_ID
        doc["node"]["name"] = INTRUDER_NAME
        config = self.tmp / "intruder.toml"
        write_toml(config, doc)
        c.ha("node-c", "cluster", "join", config=config)
        leave = lambda: c.ha("node-c", "cluster", "leave", config=config, check=False)
        undo_later(("intruder", str(config)), leave)
        self.addCleanup(lambda: (undone(("intruder", str(config))), leave()))

    def chromium(self, *args, timeout=90):
        profile = self.tmp / "chromium-profile"
        # Chromium's sandbox refuses to start as root; other users keep it.
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        return run([CHROMIUM, "--headless", *sandbox, "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-quic", "--disable-dev-shm-usage",
                    f"--user-data-dir={profile}", *args],
                   timeout=timeout)


class HttpEndpoints(ServingNodes):
    def test_status_page_in_a_browser(self):
        self.register_intruder()
        base = self.serve("node-a")
        status, body = get(base + "/status")
        self.assertEqual(status, 200, body)
        doc = json.loads(body)
        self.assertEqual(doc["verdict"], "CRITICAL", "the intruder has no record")

        dom = self.chromium("--virtual-time-budget=10000", "--dump-dom", base + "/").stdout
        page = PageRows()
        page.feed(dom)
        self.assertEqual(page.images, 0, "a stored name became markup:\n" + dom[:3000])
        self.assertEqual(page.verdict, [doc["verdict"], "verdict " + doc["verdict"].lower()], dom[:3000])
        self.assertEqual(sorted(page.rows), sorted(n["node_id"] for n in doc["nodes"]), dom[:3000])
        for node in doc["nodes"]:
            row = page.rows[node["node_id"]]
            status_text = node["status"] or "none"
            self.assertEqual(row["status"], (status_text, "status " + status_text), node["node_id"])
            self.assertEqual(row["severity"][0], node["severity"], node["node_id"])
            self.assertEqual(row["name"][0], node["node_name"], node["node_id"])
        self.assertEqual(page.rows[INTRUDER_ID]["name"][0], INTRUDER_NAME)
        self.assertEqual(page.rows[INTRUDER_ID]["status"][1], "status none")
        for name in self.cluster.nodes:
            self.assertEqual(page.rows[name]["status"][1], "status " + consts.NODE_HEALTH_GREEN)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;", dom)

        shot = self.tmp / "status-page.png"
        self.chromium("--virtual-time-budget=10000", "--window-size=1100,420",
                      f"--screenshot={shot}", base + "/")
        data = shot.read_bytes()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(data), 10000)
        wanted = os.environ.get("HA_STATUS_PAGE_SCREENSHOT")
        if wanted:
            shutil.copyfile(shot, wanted)
        log(f"status page screenshot: {shot}")

    def test_haproxy_marks_the_primary_and_the_streaming_secondaries(self):
        c = self.cluster
        bases = {name: self.serve(name) for name in c.nodes}
        ports = {name: int(base.rsplit(":", 1)[1]) for name, base in bases.items()}
        stats = self.tmp / "haproxy.sock"
        servers = lambda: "".join(
            f"    server {name} 127.0.0.1:{ports[name]} check\n" for name in c.nodes)
        config = self.tmp / "haproxy.cfg"
        config.write_text(
            "global\n"
            f"    stats socket {stats} mode 600 level admin\n"
            "defaults\n    mode http\n    timeout connect 2s\n    timeout client 5s\n"
            "    timeout server 5s\n    timeout check 2s\n"
            "backend ha_primary\n    option httpchk OPTIONS /primary\n"
            "    http-check expect status 200\n    default-server inter 300ms fall 2 rise 1\n"
            + servers() +
            "backend ha_replicas\n    option httpchk OPTIONS /replica?lag=16MB\n"
            "    http-check expect status 200\n    default-server inter 300ms fall 2 rise 1\n"
            + servers())
        run([HAPROXY, "-c", "-q", "-f", config], timeout=30)
        haproxy = subprocess.Popen([HAPROXY, "-f", str(config), "-db"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        undo_later(("process", haproxy.pid), lambda: haproxy.poll() is None and haproxy.kill())
        self.addCleanup(lambda: Cluster.stop_background(haproxy))

        def states():
            text = b""
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(5)
                    s.connect(str(stats))
                    s.sendall(b"show stat\n")
                    while chunk := s.recv(65536):
                        text += chunk
            except OSError:
                return {}  # not listening yet
            found = {}
            for line in text.decode().splitlines():
                fields = line.split(",")
                if len(fields) > 17 and fields[1] in c.nodes:
                    found[(fields[0], fields[1])] = fields[17]
            return found

        def expect(wanted: dict, what: str):
            try:
                wait_until(lambda: all(states().get(k) == v for k, v in wanted.items()), WAIT, what)
            except ClusterError as err:
                raise AssertionError(f"{err}: HAProxy says {states()}") from err

        healthy = {("ha_primary", c.primary): "UP"}
        for name in c.secondaries:
            healthy[("ha_primary", name)] = "DOWN"
            healthy[("ha_replicas", name)] = "UP"
        healthy[("ha_replicas", c.primary)] = "DOWN"
        expect(healthy, "the primary UP for writes, the streaming secondaries UP for reads")

        # A standby that stops streaming leaves the read backend.
        stopped = c.secondaries[0]
        self.addCleanup(lambda: c.pg_running(stopped) or c.start(stopped, "postgres"))
        c.stop(stopped, "postgres")
        expect({**healthy, ("ha_replicas", stopped): "DOWN"},
               f"{stopped} out of the read backend once it no longer streams")

    def test_a_store_that_goes_down_answers_from_the_last_snapshot(self):
        c = self.cluster
        # The primary reads the cluster from its own database and has no standby to fall
        # back on (a secondary would read its standby's copy instead).
        name = c.primary
        base = self.serve(name)
        status, body = get(base + "/health")
        self.assertEqual(status, 200, body)
        first = json.loads(body)
        self.assertTrue(first["store_readable"])

        self.addCleanup(lambda: c.pg_running(c.primary) or c.start(c.primary, "postgres"))
        c.stop(c.primary, "postgres")
        time.sleep(1.5)  # past the snapshot interval
        started = time.monotonic()
        status, body = get(base + "/health")
        self.assertLess(time.monotonic() - started, 10, "an answer, not a hang")
        self.assertEqual(status, 503, body)
        down = json.loads(body)
        self.assertFalse(down["store_readable"])
        self.assertIn("cannot be read", down["reason"])
        self.assertEqual(down["node_name"], first["node_name"], "the last snapshot's data")
        self.assertGreater(down["snapshot_age_seconds"], 1.0)

        c.start(c.primary, "postgres")
        wait_until(lambda: get(base + "/health")[0] == 200, WAIT, "/health 200 again")


    def test_status_page_turns_grey_when_its_server_stops_answering(self):
        base = self.serve("node-a")
        browser = Browser(CHROMIUM, self.tmp / "chromium-watch")
        self.addCleanup(browser.close)
        browser.navigate(base + "/")
        verdict = "document.getElementById('verdict')"
        status_cell = "document.querySelector('#nodes td.status')"
        state = (f"[{verdict}.textContent, {verdict}.className, "
                 "document.getElementById('nodes').className, "
                 "document.getElementById('incidents').className, "
                 f"{status_cell} && getComputedStyle({status_cell}).backgroundColor, "
                 "document.title]")
        green = browser.wait_for(f"{verdict}.className === 'verdict ok' && {state}", WAIT,
                                 "the page shows the healthy cluster")
        self.assertEqual(green[0], "OK")
        self.assertTrue(green[5].startswith("OK"), green[5])
        green_cell = green[4]
        proc = self.serving[base]

        # Frozen (SIGSTOP), then stopped (SIGTERM): each time grey within two
        # refreshes, never the last verdict in colour.
        for how, stop, again in (("frozen", signal.SIGSTOP, signal.SIGCONT),
                                 ("stopped", signal.SIGTERM, None)):
            os.kill(proc.pid, stop)
            grey = browser.wait_for(
                f"{verdict}.textContent.startsWith('no answer since ') && {state}",
                2 * PAGE_REFRESH + 1, f"the page greyed out once its server was {how}")
            self.assertEqual(grey[1], "verdict unknown", how)
            self.assertEqual(grey[2], "stale", how)
            self.assertEqual(grey[3], "stale", f"{how}: the incident timeline greyed too")
            self.assertNotEqual(grey[4], green_cell, f"{how}: a node's status cell kept its colour")
            self.assertTrue(grey[5].startswith("no answer"), f"{how}: the title says {grey[5]!r}")
            if again is not None:
                os.kill(proc.pid, again)
                browser.wait_for(f"{verdict}.className === 'verdict ok'", 2 * PAGE_REFRESH + 1,
                                 "the page green again once its server answers")

    def poll(self, url: str, seconds: float) -> set:
        """The statuses of `url`, polled every 0.2 s for `seconds`."""
        seen = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            seen.add(get(url, timeout=5)[0])
            time.sleep(0.2)
        return seen

    def test_primarys_database_stopped_leaves_the_standbys_routed_for_reads(self):
        c = self.cluster
        bases = {name: self.serve(name) for name in c.nodes}
        wait_until(lambda: get(bases[c.primary] + "/primary")[0] == 200, WAIT, "the primary UP")
        for name in c.secondaries:
            wait_until(lambda: get(bases[name] + "/replica?lag=16MB")[0] == 200, WAIT,
                       f"{name} UP for reads")

        self.addCleanup(lambda: c.pg_running(c.primary) or c.start(c.primary, "postgres"))
        c.stop(c.primary, "postgres")
        for name in c.secondaries:
            # Its view is read from its standby once the primary's database is gone.
            wait_until(lambda: json.loads(get(bases[name] + "/status")[1])
                       ["primary_database_reachable"] is False, WAIT,
                       f"{name} says the primary's database is unreachable")
        # Polled as a load balancer does, for a while: the standbys stay routed
        # for reads, and nobody takes writes.
        for name in c.secondaries:
            self.assertEqual(self.poll(bases[name] + "/replica?lag=16MB", 3), {200}, name)
            status, body = get(bases[name] + "/replica?lag=16MB")
            self.assertTrue(json.loads(body)["in_recovery"], body)
        for name, base in bases.items():
            self.assertEqual(self.poll(base + "/primary", 1), {503}, name)

    def test_a_standby_promoted_behind_the_registrys_back_is_no_primary(self):
        c = self.cluster
        name = c.secondaries[0]
        node = c.nodes[name]
        bases = {n: self.serve(n) for n in (c.primary, name)}
        wait_until(lambda: get(bases[name] + "/replica")[0] == 200, WAIT, f"{name} UP for reads")

        def rebuild():
            # Back to a streaming standby of the primary, as scripts/cluster makes it.
            run(["/bin/bash", str(STANDBY_SCRIPT), "stop", str(node.pg_dir)], timeout=120)
            run(["/bin/bash", str(STANDBY_SCRIPT), "start", str(c.nodes[c.primary].pg_port),
                 str(node.pg_dir), str(node.pg_port), name], timeout=180)
            c.wait_streaming()
        undo_later(("rebuild", name), rebuild)
        self.addCleanup(lambda: (undone(("rebuild", name)), rebuild()))
        c.psql(name, "SELECT pg_promote()")
        wait_until(lambda: c.psql(name, "SELECT pg_is_in_recovery()") == "f", WAIT,
                   f"{name} promoted")

        wait_until(lambda: get(bases[name] + "/replica")[0] == 503, WAIT,
                   f"{name} out of the read targets once it is no standby")
        status, body = get(bases[name] + "/replica")
        self.assertEqual(json.loads(body)["reason"], "this node's database is not in recovery")
        self.assertEqual(self.poll(bases[name] + "/primary", 2), {503},
                         "the registry names another primary")
        self.assertEqual(self.poll(bases[c.primary] + "/primary", 2), {200},
                         "the registry's primary is still the primary")


if __name__ == "__main__":
    unittest.main(verbosity=2)
