"""Headless Chromium driven over its DevTools pipe, for the tests that watch a
page change while its server is stopped or frozen (a DOM dump after a fixed
virtual time cannot show that).

Chromium reads commands from its file descriptor 3 and writes answers and
events to its descriptor 4, one JSON text each, ended by a NUL byte
(--remote-debugging-pipe). Python's standard library is enough for that.

Every wait is bounded; the browser is killed by its PID when it does not end.
"""

import json
import os
import select
import subprocess
import time

from cluster import ClusterError, undo_later, undone


class Browser:
    def __init__(self, chromium: str, profile_dir, extra_args=()):
        """Starts Chromium with a profile in `profile_dir` (its log goes there too)."""
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def as_descriptors_3_and_4():
            # Out of the way first: either end may itself be 3 or 4.
            reads, writes = os.dup(to_browser_r), os.dup(from_browser_w)
            while reads in (3, 4) or writes in (3, 4):
                reads, writes = os.dup(reads), os.dup(writes)
            os.dup2(reads, 3)
            os.dup2(writes, 4)

        os.makedirs(profile_dir, exist_ok=True)
        self._log_path = os.path.join(profile_dir, "chromium.log")
        self._log = open(self._log_path, "w")
        # Chromium's sandbox refuses to start as root; other users keep it.
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        self.proc = subprocess.Popen(
            [chromium, "--headless", *sandbox, "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-quic", "--disable-dev-shm-usage", "--disable-background-timer-throttling",
             f"--user-data-dir={profile_dir}", "--remote-debugging-pipe", *extra_args,
             "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log,
            preexec_fn=as_descriptors_3_and_4, close_fds=False, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        undo_later(("browser", self.proc.pid), self.close)
        self._next_id = 0
        self._buffer = b""
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self.command("Target.attachToTarget",
                                     {"targetId": target, "flatten": True})["sessionId"]

    def _read_message(self, deadline: float) -> dict:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ClusterError("Chromium did not answer on its DevTools pipe in time")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise ClusterError(f"Chromium closed its DevTools pipe (log: {self._log_path})")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def command(self, method: str, params=None, session=None, timeout: float = 30):
        """One DevTools command; its result. Events that come meanwhile are dropped."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") != self._next_id:
                continue
            if "error" in answer:
                raise ClusterError(f"Chromium refused {method}: {answer['error']}")
            return answer["result"]

    def page_command(self, method: str, params=None, timeout: float = 30):
        """One DevTools command to the page (Emulation.*, Page.captureScreenshot, ...)."""
        return self.command(method, params, session=self._session, timeout=timeout)

    def navigate(self, url: str, timeout: float = 30):
        """Loads `url` and waits until its document and scripts are loaded."""
        self.command("Page.navigate", {"url": url}, session=self._session)
        self.wait_for(f"document.URL === {json.dumps(url)} && document.readyState === 'complete'",
                      timeout, f"the page {url} loaded")

    def wait_for(self, expression: str, timeout: float, what: str, interval: float = 0.1):
        """Evaluates `expression` until it is true-like (returned) for at most
        `timeout` seconds; ClusterError naming `what` after that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise ClusterError(f"{what}: not within {timeout} s")
            time.sleep(interval)

    def evaluate(self, expression: str):
        """The value of a JavaScript expression in the page (JSON-like values)."""
        result = self.command("Runtime.evaluate",
                              {"expression": expression, "returnByValue": True},
                              session=self._session)
        if "exceptionDetails" in result:
            raise ClusterError(f"the page raised on {expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        undone(("browser", self.proc.pid))
        if self._to_browser < 0:
            return
        if self.proc.poll() is None:
            try:
                self.command("Browser.close", timeout=5)
            except (ClusterError, OSError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._to_browser = self._from_browser = -1
        self._log.close()
