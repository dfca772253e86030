// The status page served at "/": one self-contained HTML document (no file,
// font or script from anywhere else) whose script fetches /status and
// /incidents every few seconds and /history every minute, and draws:
//   - the verdict, also in the tab's title and its favicon (a data: image of
//     the verdict's colour, the only image the policy admits);
//   - one row per node with sparklines of the last 24 h (lag, disk use,
//     record age; inline SVG, one point per sample of a known value; none
//     while the server answers /history 404);
//   - the incident timeline: open ones and those closed in the last 7 days;
//   - on demand, a node's latest stored record in human units (/records).
// Below 640 px the table becomes one card per node; a dark scheme follows
// prefers-color-scheme. Sizes, durations and times are written as
// human_units.h writes them (the script holds the same rules; one table of
// cases tests both).
//
// When /status does not answer within the refresh, answers other than 200 or
// says its snapshot is stale, the verdict reads "no answer since TIME" in
// grey (TIME: of the data of the last fresh answer) and the rows and the
// timeline are greyed: never an old verdict in colour. Every text from the
// store goes into the page as text (textContent), never as markup, and the
// Content-Security-Policy admits only the page's own script and style (by
// their hashes) and requests to this server: an injected attribute or tag
// could not run even if it got in.
//
// With a token, the page asks for it once (a password field), keeps it for the
// browser tab (sessionStorage) and sends it as a bearer header with its own
// requests; the page itself holds no data and needs none.
#pragma once

#include <string>

namespace tools::ha_health::http {

struct StatusPage {
  std::string html;
  std::string content_security_policy;
};

// The page and its policy (the hashes are computed once).
const StatusPage& status_page();

}  // namespace tools::ha_health::http
