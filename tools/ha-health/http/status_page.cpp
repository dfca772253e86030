/*
 * Produces the cluster's web page as one HTML string, with its stylesheet and script inline, and
 * the Content-Security-Policy text that lets a browser run just those two blocks. Both come from
 * the same two constants, so the hashes in the policy follow an edit to either. The page is built
 * on the first request for it and shared afterwards. It holds no cluster data: in the browser the
 * script fetches status, incidents, history and records as JSON, keeps the last answers in
 * variables of its own, and redraws the node table and the timeline from them.
 */
#include "tools/ha-health/http/status_page.h"

#include <openssl/sha.h>

#include <string_view>

#include "utilities/ha/contracts/document.h"

namespace tools::ha_health::http {

namespace {

// Colours are variables, so dark mode redefines values and repeats no rule; the verdict badges
// keep fixed backgrounds because their text is white in both modes. The script picks rules by
// class name: a node status of "GREEN" becomes the classes "status green". Stale data must lose
// its colours, and it does so by specificity, not by order: "#nodes.stale td" carries an id and so
// beats "td.status.green". Below 640px the header row is hidden and each cell prints its
// data-label instead, so a new column needs that attribute, which cell() sets.
constexpr std::string_view STYLE = R"css(
:root { color-scheme: light dark; --fg: #1d1d1f; --bg: #fafafa; --panel: #fff; --line: #ddd;
        --head: #eee; --muted: #666; --grey-bg: #eeeeee; --grey-fg: #757575; --spark: #1565c0;
        --green: #c8e6c9; --yellow: #fff3c4; --red: #ffcdd2; --none: #e0e0e0; --crit: #c62828;
        --warn: #b26a00; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6e6e6; --bg: #121212; --panel: #1e1e1e; --line: #3a3a3a; --head: #2a2a2a;
          --muted: #a0a0a0; --grey-bg: #2a2a2a; --grey-fg: #8a8a8a; --spark: #64b5f6;
          --green: #1b5e20; --yellow: #5d4a00; --red: #7f1d1d; --none: #424242; --crit: #ef9a9a;
          --warn: #ffcc80; }
}
* { box-sizing: border-box; }
body { font-family: system-ui, sans-serif; margin: 1rem; color: var(--fg); background: var(--bg); }
h1 { font-size: 1.3rem; margin: 0 0 .5rem 0; }
h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem 0; }
.verdict { display: inline-block; padding: .2rem .7rem; border-radius: .3rem; font-weight: bold; color: #fff; }
.verdict.ok { background: #2e7d32; }
.verdict.warning { background: #b26a00; }
.verdict.critical { background: #c62828; }
.verdict.unknown { background: #616161; }
#summary { margin: .5rem 0 1rem 0; overflow-wrap: anywhere; }
#summary.stale { color: var(--grey-fg); }
#nodes.stale td { background: var(--grey-bg); color: var(--grey-fg); font-weight: normal; }
#nodes.stale .spark polyline { stroke: var(--grey-fg); }
table { border-collapse: collapse; background: var(--panel); }
th, td { border: 1px solid var(--line); padding: .3rem .45rem; text-align: left; vertical-align: top; }
th { background: var(--head); }
td { overflow-wrap: break-word; }
td.severity, td.expand { white-space: nowrap; }
td.status.green { background: var(--green); }
td.status.yellow { background: var(--yellow); }
td.status.red { background: var(--red); }
td.status.none { background: var(--none); }
td.severity.critical { color: var(--crit); font-weight: bold; }
td.severity.warning { color: var(--warn); font-weight: bold; }
td.trends { white-space: nowrap; }
.trend { display: inline-block; margin-right: .4rem; font-size: .75rem; color: var(--muted); }
.trend span { display: block; }
svg.spark { display: block; }
svg.spark polyline { fill: none; stroke: var(--spark); stroke-width: 1.5; }
svg.spark circle { fill: var(--spark); }
button.more { font: inherit; font-size: .8rem; cursor: pointer; }
tr.record td { background: var(--bg); }
dl.record { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: 0; }
dl.record dt { color: var(--muted); }
dl.record dd { margin: 0; overflow-wrap: anywhere; }
#timeline { list-style: none; padding: 0; margin: 0; }
#timeline li { border-left: 4px solid var(--line); padding: .2rem .6rem; margin: .3rem 0; overflow-wrap: anywhere; }
#timeline li.open { border-left-color: var(--crit); }
#timeline li.closed { color: var(--muted); }
#timeline svg { display: block; }
#timeline rect.span { fill: var(--crit); }
#timeline li.closed rect.span { fill: var(--muted); }
#timeline rect.week { fill: var(--head); }
#incidents.stale li { border-left-color: var(--grey-fg); color: var(--grey-fg); }
#incidents.stale rect.span { fill: var(--grey-fg); }
#error { color: var(--crit); }
#updated { color: var(--muted); font-size: .85rem; }
@media (max-width: 640px) {
  body { margin: .6rem; }
  table, thead, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  #nodes tr { border: 1px solid var(--line); border-radius: .4rem; margin: 0 0 .7rem 0; }
  #nodes tr.record { margin-top: -.7rem; }
  #nodes td { border: none; border-bottom: 1px solid var(--line); display: flex; flex-wrap: wrap;
              gap: 0 .6rem; white-space: normal; overflow-wrap: anywhere; }
  #nodes td::before { content: attr(data-label); flex: 0 0 6.5rem; color: var(--muted); }
  #nodes tr.record td::before { content: none; }
  #nodes tr.record td { display: block; }
}
)css";

// Strings from the server reach the page through textContent, attributes or dataset, never as
// parsed HTML; keep it so for new fields. This text must not contain a closing script tag, even in
// a string, since the HTML parser would end the block there. An answer aged 7 s that arrives at
// 12:00:10 sets freshSince to 12:00:03, the time a later failure shows. In a sparkline 72 wide and
// 22 high, a sample 12 h old lands at x = 0.5 * 70 + 1 = 36; a value halfway between low and high
// lands at y = 20 - 9 + 1 = 12.
constexpr std::string_view SCRIPT = R"js(
"use strict";
(function () {
  const REFRESH_MS = 5000;
  const HISTORY_REFRESH_MS = 60000;
  const FETCH_TIMEOUT_MS = 4000;
  const DAY_S = 86400;
  const WEEK_S = 7 * DAY_S;
  const TOKEN_KEY = "ha-health-token";
  // The SVG namespace: a name, never fetched.
  const SVG = "http://www.w3.org/2000/svg";
  const byId = (id) => document.getElementById(id);

  // Human units, as the command line writes them (human_units.h): sizes in
  // binary units with one decimal, durations in whole units, times in the
  // local zone with its offset.
  function size(bytes) {
    if (bytes === null || bytes === undefined) return "";
    const sign = bytes < 0 ? "-" : "";
    let value = Math.abs(bytes);
    if (value === 1) return sign + "1 byte";
    if (value < 1024) return sign + value + " bytes";
    const units = ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"];
    value /= 1024;
    let unit = 0;
    while (value >= 1024 && unit + 1 < units.length) { value /= 1024; ++unit; }
    return sign + value.toFixed(1) + " " + units[unit];
  }
  function duration(seconds) {
    if (seconds === null || seconds === undefined) return "";
    seconds = Math.trunc(seconds);
    if (seconds < 60) return seconds + " s";
    if (seconds < 3600) return Math.floor(seconds / 60) + " min";
    if (seconds < 86400) return Math.floor(seconds / 3600) + " h";
    return Math.floor(seconds / 86400) + " d";
  }
  function time(epoch) {
    if (epoch === null || epoch === undefined) return "";
    const d = new Date(epoch * 1000);
    const two = (n) => String(n).padStart(2, "0");
    const offset = -d.getTimezoneOffset();
    const sign = offset < 0 ? "-" : "+";
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
           two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + " " +
           sign + two(Math.floor(Math.abs(offset) / 60)) + ":" + two(Math.abs(offset) % 60);
  }
  window.haUnits = { size: size, duration: duration, time: time };

  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (className) e.className = className;
    return e;
  }
  function cell(row, label, text, className) {
    const td = element("td", text, className);
    td.dataset.label = label;
    row.appendChild(td);
    return td;
  }
  function svg(tag, attributes) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, String(v));
    return e;
  }

  // The verdict in the tab: its title and a favicon of its colour (a data:
  // image, the only image the page's policy admits).
  const VERDICT_COLOURS = { ok: "#2e7d32", warning: "#b26a00", critical: "#c62828",
                            unknown: "#616161" };
  function showVerdict(text, key, title) {
    const verdict = byId("verdict");
    verdict.textContent = text;
    verdict.className = "verdict " + key;
    document.title = title + " - ha-health";
    const colour = VERDICT_COLOURS[key] || VERDICT_COLOURS.unknown;
    byId("favicon").href = "data:image/svg+xml," + encodeURIComponent(
        "<svg xmlns='" + SVG + "' viewBox='0 0 16 16'><circle cx='8' cy='8' r='7' fill='" +
        colour + "'/></svg>");
  }

  // One sparkline: a point per sample whose value is known, over the last
  // 24 h (x) and the values' range (y).
  const SPARK_W = 72, SPARK_H = 22;
  function sparkline(label, samples, value, show, now) {
    const box = element("div", null, "trend");
    const points = [];
    let last = null;
    for (const sample of samples) {
      const v = value(sample);
      if (v === null || v === undefined) continue;
      points.push([sample.at, v]);
      last = v;
    }
    const graph = svg("svg", { class: "spark " + label, width: SPARK_W, height: SPARK_H,
                               viewBox: "0 0 " + SPARK_W + " " + SPARK_H });
    graph.dataset.samples = String(points.length);
    if (points.length > 0) {
      let low = Math.min(...points.map((p) => p[1])), high = Math.max(...points.map((p) => p[1]));
      if (high === low) { high += 1; low -= 1; }
      const xy = points.map(([at, v]) => {
        const x = Math.max(0, Math.min(1, 1 - (now - at) / DAY_S)) * (SPARK_W - 2) + 1;
        const y = (SPARK_H - 2) - ((v - low) / (high - low)) * (SPARK_H - 4) + 1;
        return x.toFixed(1) + "," + y.toFixed(1);
      });
      graph.appendChild(svg("polyline", { points: xy.join(" ") }));
      const end = xy[xy.length - 1].split(",");
      graph.appendChild(svg("circle", { cx: end[0], cy: end[1], r: 1.8 }));
    }
    box.appendChild(graph);
    box.appendChild(element("span", label + (last === null ? "" : " " + show(last))));
    return box;
  }

  function replication(node) {
    const r = node.replication;
    if (r.state === "primary") return "";
    let text = r.state.replace(/_/g, " ");
    if (r.lag_bytes !== null && r.lag_bytes !== undefined) text += " (" + size(r.lag_bytes) + ")";
    else if (r.lag !== null) text += " (" + r.lag + ")";
    return text;
  }

  // The latest stored record of a node (as the collector writes it), as
  // facts in human units. A section that is absent or holds an error shows
  // its error or nothing, never a made-up figure.
  function recordFacts(record) {
    const facts = [];
    const add = (label, text) => {
      if (text !== "" && text !== null && text !== undefined) facts.push([label, String(text)]);
    };
    const object = (r) => (r && typeof r === "object" && !Array.isArray(r) ? r : null);
    const number = (v) => typeof v === "number";
    const usage = (r) => {
      if (!object(r)) return "";
      if (typeof r.error === "string" && !number(r.total)) return r.error;
      let text = number(r.used) && number(r.total) ? size(r.used) + " of " + size(r.total) : "";
      if (number(r.used_pct)) text += (text ? ", " : "") + r.used_pct + " %";
      if (number(r.free)) text += (text ? ", " : "") + size(r.free) + " free";
      return text;
    };
    if (number(record.timestamp)) add("Collected", time(record.timestamp));
    add("Status", record.status);
    add("Mode", record.mode);
    const cpu = object(record.cpu);
    if (cpu) {
      add("CPU", [number(cpu.count) ? cpu.count + " CPUs" : "",
                  number(cpu.usage_pct) ? cpu.usage_pct + " % busy" : "",
                  number(cpu.load_1) ? "load " + [cpu.load_1, cpu.load_5, cpu.load_15].join(" / ")
                                     : ""].filter((t) => t).join(", "));
    }
    const memory = object(record.memory);
    if (memory) { add("Memory", usage(memory.ram)); add("Swap", usage(memory.swap)); }
    if (Array.isArray(record.disk)) {
      for (const disk of record.disk) if (object(disk)) add("Disk " + (disk.mount || ""), usage(disk));
    }
    const misc = object(record.misc_stat);
    if (misc && object(misc.uptime) && number(misc.uptime.seconds))
      add("Uptime", duration(misc.uptime.seconds));
    const services = object(record.services);
    if (services && Array.isArray(services.not_running))
      add("Services down", services.not_running.join(", ") || "none");
    const connectivity = object(record.connectivity);
    if (connectivity && Array.isArray(connectivity.not_connected))
      add("Unreachable", connectivity.not_connected.join(", ") || "none");
    const processes = object(record.processes);
    if (processes && number(processes.total))
      add("Processes", processes.total + (number(processes.threads) ? ", " + processes.threads + " threads" : ""));
    const workflow = object(record.workflow);
    if (workflow && object(workflow.mq) && number(workflow.mq.total_size))
      add("Queued messages", workflow.mq.total_size);
    const space = object(record.space_requirement);
    if (space && number(space.free)) add("State folder free", size(space.free));
    return facts;
  }

  // What the page has read, each part with its own refresh.
  let status = null, history = null, incidents = null;
  const records = new Map();  // node id -> {record, problem}
  const expanded = new Set();

  function historyOf(nodeId) {
    if (!history || !Array.isArray(history.nodes)) return null;
    for (const node of history.nodes) if (node.node_id === nodeId) return node.samples || [];
    return [];
  }
  function nodeRows(node) {
    const row = document.createElement("tr");
    row.dataset.nodeId = node.node_id;
    const more = element("button", expanded.has(node.node_id) ? "less" : "more", "more");
    more.type = "button";
    more.setAttribute("aria-expanded", expanded.has(node.node_id) ? "true" : "false");
    more.addEventListener("click", () => {
      if (expanded.has(node.node_id)) expanded.delete(node.node_id); else expanded.add(node.node_id);
      draw();
      if (expanded.has(node.node_id)) refreshRecords();
    });
    cell(row, "Node", node.node_name, "name");
    cell(row, "Role", node.role + (node.passive ? " (passive)" : ""), "role");
    const colour = node.status === null ? "none" : String(node.status);
    cell(row, "Status", colour, "status " + colour.toLowerCase());
    cell(row, "Age", duration(node.age_seconds) + (node.stale ? " STALE" : ""), "age");
    cell(row, "Replication", replication(node), "replication");
    cell(row, "Severity", node.severity, "severity " + String(node.severity).toLowerCase());
    cell(row, "Findings", node.findings.map((f) => f.text).join(", "), "findings");
    const trends = cell(row, "Last 24 h", null, "trends");
    const samples = historyOf(node.node_id);
    if (samples !== null) {
      const now = Date.now() / 1000;
      if (node.role !== "primary")
        trends.appendChild(sparkline("lag", samples, (s) => s.lag_bytes, size, now));
      trends.appendChild(sparkline("disk", samples, (s) => s.disk_percent, (v) => v + " %", now));
      trends.appendChild(sparkline("age", samples, (s) => s.age_seconds, duration, now));
    }
    cell(row, "", null, "expand").appendChild(more);
    if (!expanded.has(node.node_id)) return [row];
    const detail = element("tr", null, "record");
    detail.dataset.recordOf = node.node_id;
    const td = element("td");
    td.colSpan = 9;
    const read = records.get(node.node_id);
    if (read === undefined) {
      td.textContent = "reading the record...";
    } else if (read.problem !== null) {
      td.textContent = read.problem;
    } else if (read.record === null) {
      td.textContent = "no stored record yet";
    } else {
      const list = element("dl", null, "record");
      for (const [label, text] of recordFacts(read.record)) {
        list.appendChild(element("dt", label));
        list.appendChild(element("dd", text));
      }
      td.appendChild(list);
    }
    detail.appendChild(td);
    return [row, detail];
  }

  function drawIncidents() {
    const list = byId("timeline");
    if (!incidents) { byId("incidents").hidden = true; return; }
    byId("incidents").hidden = false;
    const now = Date.now() / 1000;
    const shown = incidents.slice().sort((a, b) => b.opened_at - a.opened_at);
    const items = [];
    for (const incident of shown) {
      const open = incident.closed_at === null || incident.closed_at === undefined;
      const li = element("li", null, open ? "open" : "closed");
      li.dataset.kind = incident.kind;
      li.dataset.nodeId = incident.node_id;
      li.appendChild(element("strong", incident.node_name, "node"));
      li.appendChild(document.createTextNode(": "));
      li.appendChild(element("span", incident.text, "text"));
      const when = open
          ? " open since " + time(incident.opened_at) + " (" + duration(now - incident.opened_at) + ")"
          : " " + time(incident.opened_at) + " to " + time(incident.closed_at) + " (" +
            duration(incident.closed_at - incident.opened_at) + ")";
      li.appendChild(element("span", when, "when"));
      // Where it falls in the last 7 days.
      const W = 280, H = 6;
      const strip = svg("svg", { width: W, height: H, viewBox: "0 0 " + W + " " + H });
      strip.appendChild(svg("rect", { class: "week", x: 0, y: 0, width: W, height: H }));
      const from = Math.max(0, 1 - (now - incident.opened_at) / WEEK_S) * W;
      const to = Math.max(0, 1 - (now - (open ? now : incident.closed_at)) / WEEK_S) * W;
      strip.appendChild(svg("rect", { class: "span", x: from.toFixed(1), y: 0,
                                      width: Math.max(2, to - from).toFixed(1), height: H }));
      li.appendChild(strip);
      items.push(li);
    }
    if (items.length === 0) items.push(element("li", "none in the last 7 days", "none"));
    list.replaceChildren(...items);
  }

  function draw() {
    if (status) {
      const doc = status;
      const rows = [];
      for (const node of doc.nodes) rows.push(...nodeRows(node));
      document.querySelector("#nodes tbody").replaceChildren(...rows);
    }
    drawIncidents();
  }

  function render(doc) {
    status = doc;
    const key = String(doc.verdict).toLowerCase();
    showVerdict(doc.verdict, key, doc.verdict);
    byId("summary").textContent = doc.summary;
    draw();
    byId("updated").textContent = "updated " + time(Date.now() / 1000) + ", data " +
                                  duration(Math.round(doc.snapshot_age_seconds)) + " old";
  }

  function askForToken(message) {
    byId("token-form").hidden = false;
    byId("error").textContent = message;
  }

  // Never an old verdict in colour: without a fresh answer the verdict says
  // since when there is none, in grey, and the rows are greyed.
  let freshSince = null;  // the time of the data of the last fresh answer, ms
  const loadedAt = Date.now();

  function noAnswer(why) {
    const since = new Date(freshSince === null ? loadedAt : freshSince);
    showVerdict("no answer since " + time(since.getTime() / 1000), "unknown", "no answer");
    byId("summary").className = "stale";
    byId("nodes").className = "stale";
    byId("incidents").className = "stale";
    byId("error").textContent = why;
  }

  // A GET of `path` with the token, bounded by FETCH_TIMEOUT_MS: the
  // response, or an exception.
  async function get(path) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const headers = token ? { "Authorization": "Bearer " + token } : {};
    // A server that accepts and never answers is no answer either.
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch(path, { headers: headers, cache: "no-store",
                                             signal: abort.signal });
      const body = response.status === 200 ? await response.json() : null;
      return { status: response.status, body: body, response: response };
    } finally {
      clearTimeout(timer);
    }
  }

  async function refresh() {
    try {
      const answer = await get("status");
      if (answer.status === 401) {
        const token = sessionStorage.getItem(TOKEN_KEY);
        askForToken(token ? "The token was refused." : "This server asks for a token.");
        noAnswer("A token is needed.");
        return;
      }
      const doc = answer.body !== null ? answer.body : await answer.response.json();
      if (answer.status !== 200 || doc.snapshot_stale !== false) {
        const why = doc.summary || doc.error || "";
        noAnswer("The server answered " + answer.status + ": " + why);
        return;
      }
      freshSince = Date.now() - 1000 * doc.snapshot_age_seconds;
      byId("summary").className = "";
      byId("nodes").className = "";
      byId("incidents").className = "";
      byId("error").textContent = "";
      await refreshIncidents();
      render(doc);
      if (expanded.size > 0) refreshRecords();
    } catch (error) {
      noAnswer(error.name === "AbortError"
                   ? "No answer from the server within " + FETCH_TIMEOUT_MS / 1000 + " s."
                   : "No answer from the server: " + error);
    }
  }

  // The parts beside the status: a server without them (an older one)
  // answers 404, and the page then simply shows none.
  async function refreshIncidents() {
    try {
      const answer = await get("incidents");
      if (answer.status === 200) incidents = answer.body.incidents;
      else if (answer.status === 404) incidents = null;
    } catch (error) { /* the status says whether the server answers */ }
  }
  async function refreshHistory() {
    try {
      const answer = await get("history?since=24h");
      if (answer.status === 200) history = answer.body;
      else if (answer.status === 404) history = null;
      draw();
    } catch (error) { /* as above */ }
  }
  // The stored record of each open row, read only while it is open.
  async function refreshRecords() {
    for (const nodeId of expanded) {
      try {
        const answer = await get("records?node=" + encodeURIComponent(nodeId));
        if (answer.status === 200) {
          records.set(nodeId, { record: answer.body.record, problem: null });
        } else {
          const doc = answer.body !== null ? answer.body : await answer.response.json();
          records.set(nodeId, { record: null, problem: "the record cannot be read (" +
                                answer.status + "): " + (doc.error || "") });
        }
      } catch (error) {
        records.set(nodeId, { record: null, problem: "the record cannot be read: " + error });
      }
    }
    draw();
  }

  byId("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, byId("token").value);
    byId("token").value = "";
    byId("token-form").hidden = true;
    refresh();
    refreshHistory();
  });
  refresh();
  refreshHistory();
  setInterval(refresh, REFRESH_MS);
  setInterval(refreshHistory, HISTORY_REFRESH_MS);
})();
)js";

// Gives the digest in the form a policy's 'sha256-...' source takes: the base64 of the 32 raw
// bytes, not of their hexadecimal text. build() calls it once for the script and once for the
// stylesheet. The browser hashes what stands between the opening and closing tags, so the argument
// has to be that exact text, including the newline each raw string starts with; one byte more or
// less gives another digest and the browser refuses the block. An empty text is valid input and
// has a digest like any other.
std::string sha256_base64(std::string_view text) {
  // Room for exactly one SHA-256 result, 32 bytes. These are raw binary values with no terminator
  // after them, and a zero byte may stand anywhere among them, so the array must never be read as
  // a C string. It lives on the stack of this call, which keeps the function free of shared state.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The one-shot call hashes the whole text at once, so there is no context to create, update or
  // free. The length comes from the view: for the constants here it leaves out the literal's
  // terminating zero, which is not part of the page and would change the hash. The cast only
  // changes the pointer type from char to the unsigned char OpenSSL takes. Passing our own buffer
  // matters too: with a null one OpenSSL would write to a static array that all threads share.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The length is given explicitly because a view built from the pointer alone would stop at the
  // first zero byte and encode a shortened digest. sizeof gives 32 here because digest is an array
  // in this scope; were it moved behind a function parameter it would decay to a pointer, and
  // sizeof would give the pointer's size. The view points into the local array, so it is good for
  // this call only; what leaves the function is a string of its own.
  return utilities::ha::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Joins markup, stylesheet and script, then derives the policy from the same constants. Markup and
// script depend on each other without any check at build time. Each id the script looks up must
// exist here, or byId() returns null and the code that uses it throws. The nine header cells match
// the nine cells nodeRows() puts in a row and the colSpan of 9 of an opened record, so a new
// column means changing all three, and its data-label for narrow screens as well.
StatusPage build() {
  // The two fields do not depend on each other's value: the policy hashes the constants, not the
  // finished HTML. An edit to the markup outside the style and script blocks therefore leaves the
  // policy as it was, while an edit inside one of them changes both the page and that block's
  // hash. A further inline block would need a constant and a hash of its own in the policy.
  StatusPage page;
  // No space or newline may be added between a style or script tag and its constant, as it would
  // count towards the browser's hash but not ours. The chain starts with a std::string because two
  // literals cannot be added, and the views are converted for the same reason. The script stands
  // last in the body: it looks up elements as soon as it runs, so they must be parsed by then.
  // Until the first answer the verdict reads "..." in grey, and the token form and the incidents
  // stay hidden. The empty data: icon gives showVerdict() a link to recolour.
  page.html =
      std::string(
          "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>ha-health</title>\n<link id=\"favicon\" rel=\"icon\" href=\"data:,\">\n<style>") +
      std::string(STYLE) +
      "</style>\n</head>\n<body>\n<h1>ha-health: the cluster</h1>\n"
      "<div><span id=\"verdict\" class=\"verdict unknown\">...</span></div>\n"
      "<div id=\"summary\"></div>\n"
      "<form id=\"token-form\" hidden><label>Bearer token "
      "<input id=\"token\" type=\"password\" autocomplete=\"off\"></label> "
      "<button type=\"submit\">Use</button></form>\n"
      "<p id=\"error\"></p>\n"
      "<table id=\"nodes\">\n<thead><tr><th>Node</th><th>Role</th><th>Status</th>"
      "<th>Age</th><th>Replication</th><th>Severity</th><th>Findings</th><th>Last 24 h</th>"
      "<th></th></tr></thead>\n<tbody></tbody>\n</table>\n"
      "<section id=\"incidents\" hidden><h2>Incidents, open and of the last 7 days</h2>"
      "<ol id=\"timeline\"></ol></section>\n<p id=\"updated\"></p>\n<script>" +
      std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
  // Everything is denied first, then each need is opened by itself: the two hashed blocks, fetches
  // to the page's own origin, and data: images for the favicon. The base-uri, form-action and
  // frame-ancestors directives do not fall back to default-src, so they have to be written out.
  // Forbidding form submission does not hinder the token form, whose handler cancels the submit
  // and stores the token itself. The hashes do not cover inline event attributes such as onclick,
  // which is why the script uses addEventListener. Browsers honour frame-ancestors only in a
  // response header, not in a meta tag.
  page.content_security_policy = "default-src 'none'; script-src 'sha256-" + sha256_base64(SCRIPT) +
                                 "'; style-src 'sha256-" + sha256_base64(STYLE) +
                                 "'; connect-src 'self'; img-src data:; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'";
  // Returning the local by name lets the compiler build it in place or move it, so the page text
  // is not copied. Nothing is changed in it after this point, which keeps the HTML and the hashes
  // in its policy a matching pair.
  return page;
}

}  // namespace

// The only way in from outside, since the constants and the builders have internal linkage. The
// page and its policy belong in the same response: under another policy the hashes would not
// match, and the browser would block the style or the script. The script fetches by relative path,
// so the data must be served beside the page: from /ha/ or /ha/page it asks for /ha/status. The
// result is a reference to a const object that lives until the program's static objects are
// destroyed, so callers can hold it without copying.
const StatusPage& status_page() {
  // Built when first needed and kept, so the hashing and joining are paid for once and not per
  // request. The language makes this initialisation thread-safe: if two requests arrive first
  // together, one builds and the other waits for it. If build() throws, for example for want of
  // memory, the object counts as not initialised and the next call tries again. Once it is built,
  // const lets any number of threads read it without a lock. Nothing that varies by request or
  // over time may go into it, as every client gets this same text.
  static const StatusPage page = build();
  return page;
}

}  // namespace tools::ha_health::http
