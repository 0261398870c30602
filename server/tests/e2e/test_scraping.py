"""The real wemd scraping snapshot sources on loopback.

The sources here are small pull-protocol servers written in Python, so that
these tests do not depend on the snapshot source library.
"""

import json
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from test_wemd import Daemon

POLL_S = 0.02
WAIT_S = 20


class PullSource:
    """Serves `count` snapshots of one session under the pull protocol.

    Also the source of bench/http/reads.py, which keeps its connections open
    (`keep_alive`) so that a long fill measures the daemon, not reconnecting.
    """

    def __init__(self, run_id, count, role="trainer", keep_alive=False):
        self.run_id, self.count, self.role = run_id, count, role
        self.released = threading.Event()  # ends answers that wait for it
        self.paths = []
        source = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                source.paths.append(self.path)
                body = source.answer(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("content-length", "0")
                    self.end_headers()
                    return
                data = json.dumps(body, separators=(",", ":")).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.endpoint = "http://127.0.0.1:%d" % self.server.server_address[1]

    def answer(self, path):
        url = urlsplit(path)
        if url.path == "/v1/snapshots/descriptor":
            return {"protocol_version": 1, "source_session_id": "session_1", "project": "p",
                    "experiment": "e", "run_id": self.run_id, "attempt_id": "a1",
                    "role": self.role, "rank": 0, "node_id": None, "pid": None, "labels": {},
                    "schema_version": 1}
        if url.path == "/v1/snapshots/history":
            query = parse_qs(url.query)
            after, limit = int(query["after"][0]), int(query["limit"][0])
            sequences = range(after, min(self.count, after + limit))
            return {"protocol_version": 1, "source_session_id": "session_1",
                    "oldest_sequence": 0, "next_sequence": max(after, sequences.stop),
                    "dropped_before": None,
                    "snapshots": [{"source_session_id": "session_1", "sequence": s,
                                   "observed_at_ns": 1_700_000_000_000_000_000 + s,
                                   "schema_version": 1, "axes": {"step": s},
                                   "state": {"loss": s + 0.5}} for s in sequences]}
        return None

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class Scraping(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.sources = []

    def tearDown(self):
        self.assertEqual(self.d.stop(), 0)
        for s in self.sources:
            s.close()

    def make(self, path, value):
        status, _, body = self.d.post_json(path, value)
        self.assertEqual(status, 201, body)
        return json.loads(body)

    def run_id(self):
        project = self.make("/api/experiments/projects", {"name": "p"})
        experiment = self.make("/api/experiments/experiments",
                               {"project_id": project["id"], "name": "e"})
        return self.make("/api/experiments/runs", {"experiment_id": experiment["id"], "name": "r"})["id"]

    def source(self, run_id, pull, **extra):
        self.sources.append(pull)
        return self.make("/api/experiments/sources",
                         {"run_id": run_id, "attempt_id": "a1", "role": "trainer",
                          "endpoint": pull.endpoint, **extra})

    def listed(self, run_id):
        status, _, body = self.d.request("GET", "/api/experiments/sources?run_id=" + run_id)
        self.assertEqual(status, 200)
        return {s["id"]: s for s in json.loads(body)["sources"]}

    def wait_for(self, condition):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(POLL_S)
        self.fail("condition not reached in %d s" % WAIT_S)

    def stats(self):
        status, _, body = self.d.request("GET", "/api/experiments/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_registered_sources_are_drained_and_failures_recorded(self):
        run_id = self.run_id()
        good = self.source(run_id, PullSource(run_id, 150))
        wrong = self.source(run_id, PullSource(run_id, 5, role="evaluator"),
                            scrape_interval_ms=100, timeout_ms=500)

        self.wait_for(lambda: self.stats()["snapshots"] == 150
                      and self.listed(run_id)[wrong["id"]]["state"] == "stale")
        sources = self.listed(run_id)
        self.assertEqual(sources[good["id"]]["state"], "active")
        self.assertEqual(sources[good["id"]]["source_session_id"], "session_1")
        self.assertIsNone(sources[good["id"]]["last_error"])
        self.assertEqual(sources[wrong["id"]]["last_error"],
                         "invalid input: source descriptor identity does not match registration")
        self.assertFalse(any("history" in p for p in self.sources[1].paths))
        self.assertGreaterEqual(self.stats()["scrape_failures"], 1)
        # The first success moved the run from created to running.
        runs = json.loads(self.d.request("GET", "/api/experiments/runs")[2])["runs"]
        self.assertEqual([r["status"] for r in runs if r["id"] == run_id], ["running"])

    def test_sigterm_stops_the_scraper_while_a_source_hangs(self):
        run_id = self.run_id()
        hanging = threading.Event()
        pull = PullSource(run_id, 1)
        original = pull.answer

        def hang(path):
            hanging.set()
            pull.released.wait(WAIT_S)  # far beyond the stop bound below, below the time-out
            return original(path)

        pull.answer = hang
        self.source(run_id, pull, scrape_interval_ms=10000, timeout_ms=60000)
        self.assertTrue(hanging.wait(WAIT_S))
        started = time.monotonic()
        self.assertEqual(self.d.stop(), 0)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
