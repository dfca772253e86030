#include "tools/ha-health/http/status_page.h"

#include <openssl/sha.h>

#include <string_view>

#include "utilities/ha/contracts/document.h"

namespace tools::ha_health::http {

namespace {

constexpr std::string_view STYLE = R"css(
body { font-family: system-ui, sans-serif; margin: 1.5rem; color: #1d1d1f; background: #fafafa; }
h1 { font-size: 1.3rem; margin: 0 0 .5rem 0; }
.verdict { display: inline-block; padding: .2rem .7rem; border-radius: .3rem; font-weight: bold; color: #fff; }
.verdict.ok { background: #2e7d32; }
.verdict.warning { background: #b26a00; }
.verdict.critical { background: #c62828; }
.verdict.unknown { background: #616161; }
#summary { margin: .5rem 0 1rem 0; }
#summary.stale { color: #757575; }
#nodes.stale td { background: #eeeeee; color: #757575; font-weight: normal; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #ddd; padding: .3rem .6rem; text-align: left; vertical-align: top; }
th { background: #eee; }
td.status.green { background: #c8e6c9; }
td.status.yellow { background: #fff3c4; }
td.status.red { background: #ffcdd2; }
td.status.none { background: #e0e0e0; }
td.severity.critical { color: #c62828; font-weight: bold; }
td.severity.warning { color: #b26a00; font-weight: bold; }
#error { color: #c62828; }
#updated { color: #666; font-size: .85rem; }
)css";

constexpr std::string_view SCRIPT = R"js(
"use strict";
(function () {
  const REFRESH_MS = 5000;
  const FETCH_TIMEOUT_MS = 4000;
  const TOKEN_KEY = "ha-health-token";
  const byId = (id) => document.getElementById(id);

  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    row.appendChild(td);
  }

  function age(seconds) {
    if (seconds === null) return "";
    if (seconds < 60) return seconds + " s";
    if (seconds < 3600) return Math.floor(seconds / 60) + " min";
    if (seconds < 86400) return Math.floor(seconds / 3600) + " h";
    return Math.floor(seconds / 86400) + " d";
  }

  function replication(node) {
    const r = node.replication;
    if (r.state === "primary") return "";
    let text = r.state.replace(/_/g, " ");
    if (r.lag !== null) text += " (" + r.lag + ")";
    return text;
  }

  function render(doc) {
    const verdict = byId("verdict");
    verdict.textContent = doc.verdict;
    verdict.className = "verdict " + String(doc.verdict).toLowerCase();
    byId("summary").textContent = doc.summary;
    const rows = [];
    for (const node of doc.nodes) {
      const row = document.createElement("tr");
      row.dataset.nodeId = node.node_id;
      cell(row, node.node_name, "name");
      cell(row, node.role + (node.passive ? " (passive)" : ""), "role");
      const status = node.status === null ? "none" : String(node.status);
      cell(row, status, "status " + status.toLowerCase());
      cell(row, age(node.age_seconds) + (node.stale ? " STALE" : ""), "age");
      cell(row, replication(node), "replication");
      cell(row, node.severity, "severity " + String(node.severity).toLowerCase());
      cell(row, node.findings.map((f) => f.text).join(", "), "findings");
      rows.push(row);
    }
    document.querySelector("#nodes tbody").replaceChildren(...rows);
    byId("updated").textContent = "updated " + new Date().toLocaleTimeString() + ", data " +
                                  age(Math.round(doc.snapshot_age_seconds)) + " old";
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
    const verdict = byId("verdict");
    verdict.textContent = "no answer since " + since.toLocaleTimeString();
    verdict.className = "verdict unknown";
    byId("summary").className = "stale";
    byId("nodes").className = "stale";
    byId("error").textContent = why;
  }

  async function refresh() {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const headers = token ? { "Authorization": "Bearer " + token } : {};
    // A server that accepts and never answers is no answer either.
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch("status", { headers: headers, cache: "no-store",
                                               signal: abort.signal });
      if (response.status === 401) {
        askForToken(token ? "The token was refused." : "This server asks for a token.");
        noAnswer("A token is needed.");
        return;
      }
      const doc = await response.json();
      if (!response.ok || doc.snapshot_stale !== false) {
        const why = doc.summary || doc.error || "";
        noAnswer("The server answered " + response.status + ": " + why);
        return;
      }
      freshSince = Date.now() - 1000 * doc.snapshot_age_seconds;
      byId("summary").className = "";
      byId("nodes").className = "";
      render(doc);
      byId("error").textContent = "";
    } catch (error) {
      noAnswer(error.name === "AbortError"
                   ? "No answer from the server within " + FETCH_TIMEOUT_MS / 1000 + " s."
                   : "No answer from the server: " + error);
    } finally {
      clearTimeout(timer);
    }
  }

  byId("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, byId("token").value);
    byId("token").value = "";
    byId("token-form").hidden = true;
    refresh();
  });
  refresh();
  setInterval(refresh, REFRESH_MS);
})();
)js";

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return utilities::ha::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

StatusPage build() {
  StatusPage page;
  page.html = std::string(
                  "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>ha-health</title>\n<style>") +
              std::string(STYLE) +
              "</style>\n</head>\n<body>\n<h1>ha-health: the cluster</h1>\n"
              "<div><span id=\"verdict\" class=\"verdict unknown\">...</span></div>\n"
              "<div id=\"summary\"></div>\n"
              "<form id=\"token-form\" hidden><label>Bearer token "
              "<input id=\"token\" type=\"password\" autocomplete=\"off\"></label> "
              "<button type=\"submit\">Use</button></form>\n"
              "<p id=\"error\"></p>\n"
              "<table id=\"nodes\">\n<thead><tr><th>Node</th><th>Role</th><th>Status</th>"
              "<th>Age</th><th>Replication</th><th>Severity</th><th>Findings</th></tr></thead>\n"
              "<tbody></tbody>\n</table>\n<p id=\"updated\"></p>\n<script>" +
              std::string(SCRIPT) + "</script>\n</body>\n</html>\n";
  page.content_security_policy = "default-src 'none'; script-src 'sha256-" + sha256_base64(SCRIPT) +
                                 "'; style-src 'sha256-" + sha256_base64(STYLE) +
                                 "'; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'";
  return page;
}

}  // namespace

const StatusPage& status_page() {
  static const StatusPage page = build();
  return page;
}

}  // namespace tools::ha_health::http
