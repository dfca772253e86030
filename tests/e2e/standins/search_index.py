#!/usr/bin/python3
"""Search-index stand-in for the local cluster and the end-to-end tests.

Answers, on 127.0.0.1 only, the requests the health probes make of a search
index: the banner at "/" and the cluster health at "/_cluster/health". One
process per node, so a test can stop one node's search index alone.

Usage: search_index.py [--name NAME] [--status green|yellow|red] PORT
"""

import argparse
import json
import signal
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CLUSTER_NAME = "ha-health-local"


def make_handler(name: str, status: str):
    banner = {
        "name": name,
        "cluster_name": CLUSTER_NAME,
        "version": {"number": "0.0.0-standin"},
        "tagline": "search index stand-in",
    }
    health = {
        "cluster_name": CLUSTER_NAME,
        "status": status,
        "timed_out": False,
        "number_of_nodes": 1,
        "number_of_data_nodes": 1,
    }
    routes = {"/": banner, "/_cluster/health": health}

    class Handler(BaseHTTPRequestHandler):
        server_version = "search-index-standin"
        protocol_version = "HTTP/1.1"

        def _answer(self, with_body: bool) -> None:
            path = urlsplit(self.path).path
            if len(path) > 1:
                path = path.rstrip("/")
            doc = routes.get(path)
            code = 200
            if doc is None:
                code = 404
                doc = {"error": f"no handler for {path}", "status": 404}
            body = json.dumps(doc).encode("utf-8")
            self.send_response(code)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if with_body:
                self.wfile.write(body)

        def do_GET(self) -> None:  # noqa: N802 (name fixed by http.server)
            self._answer(with_body=True)

        def do_HEAD(self) -> None:  # noqa: N802
            self._answer(with_body=False)

        def log_message(self, fmt, *args) -> None:
            sys.stderr.write(f"{self.log_date_time_string()} {fmt % args}\n")

    return Handler


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Search-index stand-in on 127.0.0.1.")
    parser.add_argument("port", type=int, help="TCP port on 127.0.0.1")
    parser.add_argument("--name", default=None, help="node name shown in the banner")
    parser.add_argument("--status", default="green", choices=["green", "yellow", "red"],
                        help="status reported by /_cluster/health")
    args = parser.parse_args(argv)

    name = args.name or f"search-index-{args.port}"
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(name, args.status))
    server.daemon_threads = True
    # SIGTERM is how the scripts stop it: leave serve_forever cleanly.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.stderr.write(f"search index stand-in {name} listening on 127.0.0.1:{args.port}\n")
    sys.stderr.flush()
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
