"""The operator's status page on the local three-node cluster, in headless
Chromium at a desk's width (1200x800) and a phone's (400x800), with one node
failing (node-c: its record five minutes old, a missed heartbeat), one lagging
(node-b: its standby's replay paused, the lag bound 0) and a registered node
named with markup.

The sparklines are drawn from the history that the primary's own cycles keep:
before the page is opened every node runs cycles at a few earlier times of the
last day (all under the same shifted clock, so that the primary judges each
node as it would have then), then at the present, and the page must draw a
point per sample that `ha-health history --json` reads from the store.

Run by tests/e2e/run; by hand, with a cluster up:
HA_CLUSTER_ROOT=... /usr/bin/python3 -m unittest -v status_page_test
Screenshots go to $HA_STATUS_PAGE_SCREENSHOT_DIR when it is set (docs/ holds
the ones the README shows).
"""

import base64
import json
import os
import re
import shutil
import unittest
from pathlib import Path

from browser import Browser
from catalogue import consts
from cluster import REPO, ClusterError, wait_until
import http_test
from scenarios_test import OLD_CLOCK, OLD_CLOCK_SECONDS

WAIT = 30
WIDTHS = (1200, 400)
HEIGHT = 800
LAGGING = "node-b"
FAILING = "node-c"
UNITS_CASES = REPO / "tests" / "data" / "human_units_cases.json"
# Hours before now at which every node runs a cycle, oldest first: the past
# day of the sparklines.
PAST_HOURS = (20, 14, 9, 5, 2)
DAY_SECONDS = 86400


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
        c.monitor(FAILING, notify=False, prefix=["faketime", "-f", OLD_CLOCK])
        # The primary's cycle sees both and opens their incidents in its ledger.
        c.monitor(c.primary)

    def keep_a_day_of_history(self):
        """Cycles of every node at PAST_HOURS before now (the primary's keep a
        sample of each node every time), then the secondaries' at the present;
        the primary's next cycle (make_failing_and_lagging) is the newest
        sample. (A second cycle within the same second keeps no sample.)"""
        c = self.cluster
        # The secondaries first each time, so that the primary judges records
        # of its own time (not the last ones, hours old: missed heartbeats).
        for hours in PAST_HOURS:
            clock = ["faketime", "-f", f"-{hours}h"]
            for name in c.secondaries:
                c.monitor(name, notify=False, prefix=clock)
            c.monitor(c.primary, notify=False, prefix=clock)
        for name in c.secondaries:
            c.monitor(name, notify=False)

    def expected_samples(self, base: str) -> dict:
        """node id -> the samples of the last day as the store holds them
        (`history --json` on the primary), once /history answers the same."""
        c = self.cluster
        stored = json.loads(c.ha(c.primary, "history", "--since", "24h", "--json").stdout)
        wanted = {n["node_id"]: [s["at"] for s in n["samples"]] for n in stored["nodes"]}

        def served():
            code, body = http_test.get(base + "/history?since=24h")
            if code != 200:
                raise ClusterError(f"/history answered {code}: {body[:500]}")
            doc = json.loads(body)
            return {n["node_id"]: [s["at"] for s in n["samples"]] for n in doc["nodes"]} == wanted

        wait_until(served, WAIT, "/history to serve the samples that the store holds")
        now = stored["generated_at"]
        for name in c.nodes:
            at = wanted.get(name, [])
            self.assertGreaterEqual(len(at), len(PAST_HOURS) + 1, f"{name}'s samples: {at}")
            self.assertGreater(now - at[0], (PAST_HOURS[0] - 1) * 3600,
                               f"{name}'s history reaches back to the earliest cycle")
        samples = {n["node_id"]: n["samples"] for n in stored["nodes"]}
        # The newest sample is the primary's last judgement.
        newest = samples[FAILING][-1]
        self.assertEqual(newest["severity"], "critical", newest)
        self.assertGreaterEqual(newest["age_seconds"], OLD_CLOCK_SECONDS, newest)
        self.assertGreater(samples[LAGGING][-1]["lag_bytes"], 0, samples[LAGGING][-1])
        return samples

    def page_state(self, browser: Browser) -> dict:
        return browser.evaluate("""(() => {
          const rows = {};
          for (const tr of document.querySelectorAll('#nodes tr[data-node-id]')) {
            const spark = {};
            for (const g of tr.querySelectorAll('svg.spark')) {
              const line = g.querySelector('polyline');
              spark[g.getAttribute('class').split(' ')[1]] = {
                width: Number(g.getAttribute('width')),
                x: line ? line.getAttribute('points').trim().split(/\\s+/)
                              .map((p) => Number(p.split(',')[0])) : [] };
            }
            rows[tr.dataset.nodeId] = {
              name: tr.querySelector('td.name').textContent,
              display: getComputedStyle(tr).display,
              replication: tr.querySelector('td.replication').textContent,
              spark: spark };
          }
          return {
            now: Date.now() / 1000,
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
        self.keep_a_day_of_history()
        self.make_failing_and_lagging()
        base = self.serve(c.primary)
        code, body = http_test.get(base + "/status")
        status = json.loads(body)
        self.assertEqual(status["verdict"], "CRITICAL", body)
        samples = self.expected_samples(base)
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
                browser.navigate(base + "/")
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
                # A sparkline per node, a point per sample of a known value,
                # each at its time of the last day.
                for node in status["nodes"]:
                    row = state["rows"][node["node_id"]]
                    kept = samples.get(node["node_id"], [])
                    lines = {"age": "age_seconds", "disk": "disk_percent"}
                    if node["role"] == "secondary":
                        lines["lag"] = "lag_bytes"
                    else:
                        self.assertNotIn("lag", row["spark"], "the primary lags behind nobody")
                    for line, member in lines.items():
                        self.assertIn(line, row["spark"], node["node_id"])
                        drawn = row["spark"][line]
                        known = [s["at"] for s in kept if s[member] is not None]
                        self.assertEqual(len(drawn["x"]), len(known), (node["node_id"], line))
                        self.assertEqual(drawn["x"], sorted(drawn["x"]), "oldest on the left")
                        if known:
                            span = drawn["width"] - 2
                            oldest = (1 - (state["now"] - known[0]) / DAY_SECONDS) * span + 1
                            self.assertAlmostEqual(drawn["x"][0], oldest, delta=1.5,
                                                   msg=(node["node_id"], line, known[0]))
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
