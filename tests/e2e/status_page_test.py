"""The operator's status page on the local three-node cluster, in headless
Chromium at a desk's width (1200x800) and a phone's (400x800), with one node
failing (node-c: its record five minutes old, a missed heartbeat), one lagging
(node-b: its standby's replay paused, the lag bound 0) and a registered node
named with markup.

The page is served by `ha-health serve` on node-a through a small proxy of the
test's own (loopback): every path goes to the server as it is, except /history
while the server answers it 404 (a build without the history), which the proxy
then answers with a fixture of samples over the last 24 h, so that the
sparklines are judged either way: against the server's own history once it
has one, against the fixture before.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v status_page_test
Screenshots go to $HA_STATUS_PAGE_SCREENSHOT_DIR when it is set (docs/ holds
the ones the README shows).
"""

import base64
import http.server
import json
import os
import re
import shutil
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from browser import Browser
from catalogue import consts
from cluster import REPO, ClusterError, undo_later, undone, wait_until
import http_test

WAIT = 30
WIDTHS = (1200, 400)
HEIGHT = 800
LAGGING = "node-b"
FAILING = "node-c"
UNITS_CASES = REPO / "tests" / "data" / "human_units_cases.json"


def fixture_history(status: dict, now: float) -> dict:
    """Samples over the last 24 h for every node of `status`, as many as differ
    per node (so that a sparkline drawn from another node's samples shows)."""
    nodes = []
    for index, node in enumerate(status["nodes"]):
        count = 20 + 7 * index
        samples = []
        for k in range(count):
            at = int(now - 86000 + k * (86000 // count))
            secondary = node["role"] == "secondary"
            samples.append({
                "at": at, "at_iso": "", "age_seconds": 30 + (k % 5) * 10,
                "colour": node["status"] or "", "severity": node["severity"].lower(),
                # A lag that climbs, and one sample without a lag known.
                "lag_bytes": (k * 1048576 if k != 3 else None) if secondary else None,
                "lag_seconds": None,
                "disk_percent": 40 + k % 9, "memory_percent": 50, "swap_percent": 0,
                "load_per_cpu": 0.1, "failed_services": 0})
        nodes.append({"node_id": node["node_id"], "node_name": node["node_name"],
                      "samples": samples})
    return {"schema": 1, "generated_at": int(now), "generated_at_iso": "",
            "since": int(now - 86400), "nodes": nodes}


class HistoryProxy:
    """Loopback proxy to `backend`; /history from `fixture` while the backend has none."""

    def __init__(self, backend: str):
        self.backend = backend
        self.fixture = None
        self.served_fixture = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                request = urllib.request.Request(proxy.backend + self.path)
                if self.headers.get("Authorization"):
                    request.add_header("Authorization", self.headers["Authorization"])
                try:
                    with urllib.request.urlopen(request, timeout=10) as reply:
                        status, headers, body = reply.status, reply.headers, reply.read()
                except urllib.error.HTTPError as err:
                    status, headers, body = err.code, err.headers, err.read()
                if (self.path.startswith("/history") and status == 404
                        and proxy.fixture is not None):
                    status, body = 200, json.dumps(proxy.fixture).encode()
                    headers = {"Content-Type": "application/json"}
                    proxy.served_fixture += 1
                self.send_response(status)
                for name in ("Content-Type", "Content-Security-Policy", "Referrer-Policy"):
                    if headers.get(name):
                        self.send_header(name, headers[name])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        undo_later(("proxy", self.base), self.close)

    def close(self):
        undone(("proxy", self.base))
        self.server.shutdown()
        self.server.server_close()


class StatusPage(http_test.ServingNodes):
    def make_failing_and_lagging(self):
        c = self.cluster
        self.register_intruder()
        c.settings_set(consts.CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD, "0")
        c.psql(LAGGING, "SELECT pg_wal_replay_pause()")
        self.addCleanup(c.psql, LAGGING, "SELECT pg_wal_replay_resume()")
        self.addCleanup(c.psql, c.primary, "DROP TABLE IF EXISTS e2e_page_lag")
        c.psql(c.primary, "DROP TABLE IF EXISTS e2e_page_lag; CREATE TABLE e2e_page_lag "
                          "(n integer, t text); INSERT INTO e2e_page_lag SELECT g, md5(g::text) "
                          "FROM generate_series(1, 20000) g")
        wait_until(lambda: c.replication().get(LAGGING, (None, 0))[1], WAIT, f"{LAGGING} to lag")
        # node-c's record five minutes old: a missed heartbeat to the primary.
        c.monitor(FAILING, notify=False, prefix=["faketime", "-f", "-5m"])
        # The primary's cycle sees both and opens their incidents in its ledger.
        c.monitor(c.primary)

    def expected_samples(self, base: str, status: dict, proxy: HistoryProxy) -> dict:
        """node id -> the samples the page should draw: the server's, or the fixture."""
        code, body = http_test.get(base + "/history?since=24h")
        if code == 200:
            doc = json.loads(body)
        else:
            self.assertEqual(code, 404, body)
            proxy.fixture = doc = fixture_history(status, time.time())
        return {n["node_id"]: n["samples"] for n in doc["nodes"]}

    def page_state(self, browser: Browser) -> dict:
        return browser.evaluate("""(() => {
          const rows = {};
          for (const tr of document.querySelectorAll('#nodes tr[data-node-id]')) {
            const spark = {};
            for (const g of tr.querySelectorAll('svg.spark')) {
              const line = g.querySelector('polyline');
              spark[g.getAttribute('class').split(' ')[1]] =
                  line ? line.getAttribute('points').trim().split(/\\s+/).length : 0;
            }
            rows[tr.dataset.nodeId] = {
              name: tr.querySelector('td.name').textContent,
              display: getComputedStyle(tr).display,
              replication: tr.querySelector('td.replication').textContent,
              spark: spark };
          }
          return {
            title: document.title,
            favicon: document.getElementById('favicon').href,
            verdict: document.getElementById('verdict').textContent,
            scrollWidth: document.documentElement.scrollWidth,
            innerWidth: window.innerWidth,
            images: document.querySelectorAll('img').length,
            theadShown: getComputedStyle(document.querySelector('#nodes thead')).display,
            incidents: [...document.querySelectorAll('#timeline li')].map((li) => ({
              node: li.dataset.nodeId, kind: li.dataset.kind, state: li.className,
              text: li.textContent })),
            rows: rows };
        })()""")

    def screenshot(self, browser: Browser, name: str):
        shot = browser.page_command("Page.captureScreenshot", {"format": "png"})
        data = base64.b64decode(shot["data"])
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        path = self.tmp / name
        path.write_bytes(data)
        wanted = os.environ.get("HA_STATUS_PAGE_SCREENSHOT_DIR")
        if wanted:
            shutil.copyfile(path, Path(wanted) / name)

    def test_page_at_desk_and_phone_widths(self):
        c = self.cluster
        self.make_failing_and_lagging()
        base = self.serve(c.primary)
        code, body = http_test.get(base + "/status")
        status = json.loads(body)
        self.assertEqual(status["verdict"], "CRITICAL", body)
        proxy = HistoryProxy(base)
        self.addCleanup(proxy.close)
        samples = self.expected_samples(base, status, proxy)
        code, body = http_test.get(base + "/incidents")
        self.assertEqual(code, 200, body)
        served = {(i["node_id"], i["kind"]) for i in json.loads(body)["incidents"]}
        for wanted in ((FAILING, "missed_heartbeat"), (LAGGING, "lag_over_threshold")):
            self.assertIn(wanted, served, "the primary's cycle opened it")

        browser = Browser(http_test.CHROMIUM, self.tmp / "chromium-page")
        self.addCleanup(browser.close)
        for width in WIDTHS:
            with self.subTest(width=width):
                browser.page_command("Emulation.setDeviceMetricsOverride",
                                     {"width": width, "height": HEIGHT, "deviceScaleFactor": 1,
                                      "mobile": width < 600})
                browser.navigate(proxy.base + "/")
                # Drawn: every node's row, its sparklines, and the timeline.
                browser.wait_for(
                    "document.querySelectorAll('#nodes tr[data-node-id]').length === "
                    f"{len(status['nodes'])} && document.querySelector('svg.spark.age') !== null"
                    " && document.querySelectorAll('#timeline li[data-kind]').length > 0",
                    WAIT, "the page drew the nodes, their sparklines and the incidents")
                state = self.page_state(browser)
                self.assertLessEqual(state["scrollWidth"], state["innerWidth"],
                                     "no horizontal scrolling")
                self.assertEqual(state["verdict"], "CRITICAL")
                self.assertTrue(state["title"].startswith("CRITICAL"), state["title"])
                self.assertTrue(state["favicon"].startswith("data:image/svg+xml,"),
                                state["favicon"])
                self.assertIn("c62828", state["favicon"], "the favicon in the verdict's colour")
                self.assertEqual(state["images"], 0, "a stored name became markup")
                self.assertEqual(state["rows"][http_test.INTRUDER_ID]["name"],
                                 http_test.INTRUDER_NAME)
                # A sparkline per node, a point per sample (of a known value).
                for node in status["nodes"]:
                    row = state["rows"][node["node_id"]]
                    kept = samples.get(node["node_id"], [])
                    self.assertEqual(row["spark"].get("age"),
                                     sum(s["age_seconds"] is not None for s in kept),
                                     node["node_id"])
                    self.assertEqual(row["spark"].get("disk"),
                                     sum(s["disk_percent"] is not None for s in kept),
                                     node["node_id"])
                    if node["role"] == "secondary":
                        self.assertEqual(row["spark"].get("lag"),
                                         sum(s["lag_bytes"] is not None for s in kept),
                                         node["node_id"])
                    else:
                        self.assertNotIn("lag", row["spark"], "the primary lags behind nobody")
                self.assertRegex(state["rows"][LAGGING]["replication"],
                                 r"\((\d+ bytes|\d+\.\d (KiB|MiB|GiB))\)$")
                # Open now (earlier tests may have left closed ones of the same kind).
                open_now = {(i["node"], i["kind"]) for i in state["incidents"]
                            if i["state"] == "open"}
                for wanted in ((FAILING, "missed_heartbeat"), (LAGGING, "lag_over_threshold")):
                    self.assertIn(wanted, open_now, state["incidents"])
                if width < 600:
                    self.assertEqual(state["theadShown"], "none")
                    for node_id, row in state["rows"].items():
                        self.assertEqual(row["display"], "block", f"{node_id} as a card")
                else:
                    self.assertEqual(state["rows"][LAGGING]["display"], "table-row")

                # node-b's row opens onto its latest record in human units.
                browser.evaluate(f"document.querySelector('#nodes tr[data-node-id=\"{LAGGING}\"] "
                                 "button.more').click()")
                record_row = f"document.querySelector('tr[data-record-of=\"{LAGGING}\"]')"
                try:
                    facts = browser.wait_for(
                        f"(() => {{ const d = {record_row} && {record_row}.querySelector('dl'); "
                        "return d && [...d.querySelectorAll('dt')].map((dt) => "
                        "[dt.textContent, dt.nextElementSibling.textContent]); })()",
                        WAIT, f"{LAGGING}'s record shown")
                except ClusterError as err:
                    shown = browser.evaluate(f"{record_row} && {record_row}.textContent")
                    raise AssertionError(f"{err}; the row shows {shown!r}") from err
                facts = dict(facts)
                size = r"\d+(\.\d)? (bytes|KiB|MiB|GiB|TiB)"
                self.assertRegex(facts.get("Memory", ""), rf"^{size} of {size}", facts)
                self.assertTrue(any(k.startswith("Disk") and re.match(rf"^{size} of {size}", v)
                                    for k, v in facts.items()), facts)
                self.assertRegex(facts.get("Collected", ""),
                                 r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d$")
                state = self.page_state(browser)
                self.assertLessEqual(state["scrollWidth"], state["innerWidth"],
                                     "no horizontal scrolling with the record open")
                self.screenshot(browser, f"status-page-{width}.png")
        if proxy.fixture is not None:
            self.assertGreater(proxy.served_fixture, 0, "the page asked for the history")

    def test_page_units_and_dark_scheme(self):
        """The page's script writes sizes and durations as the command line
        does (one table of cases for both), and follows a dark scheme."""
        base = self.serve(self.cluster.primary)
        browser = Browser(http_test.CHROMIUM, self.tmp / "chromium-units")
        self.addCleanup(browser.close)
        browser.navigate(base + "/")
        cases = json.loads(UNITS_CASES.read_text())
        for bytes_, text in cases["sizes"]:
            self.assertEqual(browser.evaluate(f"window.haUnits.size({bytes_})"), text, bytes_)
        for seconds, text in cases["durations"]:
            self.assertEqual(browser.evaluate(f"window.haUnits.duration({seconds})"), text, seconds)
        self.assertRegex(browser.evaluate("window.haUnits.time(1798069800)"),
                         r"^2026-12-2[34] \d\d:\d\d:00 [+-]\d\d:\d\d$")
        background = "getComputedStyle(document.body).backgroundColor"
        light = browser.evaluate(background)
        browser.page_command("Emulation.setEmulatedMedia",
                             {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        dark = browser.evaluate(background)
        self.assertNotEqual(dark, light)
        channels = [int(v) for v in re.findall(r"\d+", dark)[:3]]
        self.assertLess(sum(channels), 3 * 64, f"a dark background: {dark}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
