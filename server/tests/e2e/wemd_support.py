"""What the end-to-end tests share: the real wemd started on loopback with a
data directory of its own, HTTP requests to it, waiting for it, and a small
pull-protocol source for it to scrape.

The daemon is the binary named by the environment variable WEMD (ctest sets
it), or for the tests that need it the test build named by
WEMD_STALLING_READS, whose large reads (snapshot, chart, table and view reads)
are held until they are cancelled or out of time (wemd_stalling_reads.cpp).
It listens on 127.0.0.1:0; the chosen port is read from its listening line.
"""

import http.client
import json
import os
import resource
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WEMD = os.environ.get("WEMD", "wemd")
WEMD_STALLING_READS = os.environ.get("WEMD_STALLING_READS", "wemd_stalling_reads")
# Bounds for waiting on the daemon; the tests poll, they do not sleep.
EXIT_TIMEOUT_S = 20
WAIT_S = 20
POLL_S = 0.02
REQUEST_TIMEOUT_S = 10

LISTENING_PREFIX = "wemd listening on http://"


def wait_until(condition, what, timeout_s=WAIT_S, poll_s=POLL_S):
    """Polls `condition` until it holds; fails the test after `timeout_s`."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(poll_s)
    raise AssertionError("timed out after %g s waiting for %s" % (timeout_s, what))


ACCESS_VARIABLES = ("WEM_API_TOKEN", "WEM_PUBLIC_ORIGIN")


def daemon_environment(access=None):
    """The environment for a daemon: this one without the access variables,
    then those of `access` (a dict) when given."""
    result = {k: v for k, v in os.environ.items() if k not in ACCESS_VARIABLES}
    result.update(access or {})
    return result


class Daemon:
    """A running wemd with its own data directory (or `data_dir`, which
    outlives it); `args` are added to its command line and `access` (a dict of
    WEM_API_TOKEN and WEM_PUBLIC_ORIGIN) is its access settings. With
    `descriptor_limit` the daemon starts with that soft limit on open
    descriptors. `program` is the binary started instead of WEMD."""

    def __init__(self, *args, descriptor_limit=None, access=None, data_dir=None, program=WEMD):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen(
            [program, "--data-dir", data_dir or os.path.join(self.dir.name, "data"),
             "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=daemon_environment(access),
            preexec_fn=None if descriptor_limit is None else
            lambda: lower_descriptor_limit(descriptor_limit),
        )
        line = self.proc.stdout.readline()
        if not line.startswith(LISTENING_PREFIX):
            self.proc.kill()
            raise RuntimeError("no listening line: %r %r" % (line, self.proc.stderr.read()))
        self.host, port = line[len(LISTENING_PREFIX):].strip().rsplit(":", 1)
        self.port = int(port)

    def request(self, method, path, body=None, headers=None, timeout_s=REQUEST_TIMEOUT_S):
        """One request on a new connection: (status, lowercase headers, body).
        `timeout_s` bounds each wait for the daemon."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout_s)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def post_json(self, path, value):
        return self.request("POST", path, json.dumps(value), {"content-type": "application/json"})

    def get_json(self, path):
        """The decoded answer of a GET that must succeed."""
        status, _, body = self.request("GET", path)
        if status != 200:
            raise AssertionError("GET %s answered %d %r" % (path, status, body))
        return json.loads(body)

    def create(self, path, value):
        """The record a POST that must answer 201 created."""
        status, _, body = self.post_json(path, value)
        if status != 201:
            raise AssertionError("POST %s answered %d %r" % (path, status, body))
        return json.loads(body)

    def make_run(self, project="p", experiment="e", run="r"):
        """A new run in a new project and experiment; its id."""
        project_id = self.create("/api/experiments/projects", {"name": project})["id"]
        experiment_id = self.create("/api/experiments/experiments",
                                    {"project_id": project_id, "name": experiment})["id"]
        return self.create("/api/experiments/runs",
                           {"experiment_id": experiment_id, "name": run})["id"]

    def register(self, run_id, endpoint, attempt_id="a1", role="trainer", **extra):
        """A source registered under `run_id`."""
        return self.create("/api/experiments/sources",
                           {"run_id": run_id, "attempt_id": attempt_id, "role": role,
                            "endpoint": endpoint, **extra})

    def sources(self, run_id):
        """The sources of `run_id` by id."""
        listed = self.get_json("/api/experiments/sources?run_id=" + run_id)["sources"]
        return {s["id"]: s for s in listed}

    def stats(self):
        return self.get_json("/api/experiments/stats")

    def resident_bytes(self):
        """The daemon's resident memory (VmRSS)."""
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS for wemd")

    def stop(self, sig=signal.SIGTERM):
        """Signals the daemon (unless it has ended), waits for it and removes
        its data; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=EXIT_TIMEOUT_S)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.dir.cleanup()

    def kill(self):
        """Ends the daemon at once, whatever it is doing, and removes its data."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.stop()


def read_answer(sock):
    """Reads one answer; returns (status, lowercase headers, body).

    Interim 1xx answers are skipped. A missing content-length means the body
    runs to the end of the stream.
    """
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("stream ended inside a head: %r" % data)
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        if status >= 200:
            break
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(data) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("stream ended inside a body")
            data += chunk
        return status, headers, data[:length]
    return status, headers, data + read_to_end(sock)


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def lower_descriptor_limit(soft):
    """Lowers this process's soft limit on open descriptors to `soft`."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class DaemonTest(unittest.TestCase):
    """A case with a daemon of its own, `self.d`, killed after the test
    unless the test stopped it."""

    def setUp(self):
        self.d = Daemon()
        self.addCleanup(lambda: self.d.kill())  # the test may replace self.d


class ScrapedRunTest(unittest.TestCase):
    """Cases sharing one daemon that has scraped the sources of one run.

    A subclass gives `make_sources(run_id)` (pull sources, registered in
    order) and `snapshot_count` (what the daemon stores of them all); once
    that many are stored, `drained(stored)` sees every stored snapshot. The
    data directory, `data_dir`, outlives the daemon: a case may restart it
    there. `source_ids` are the registered sources' ids, in order."""

    snapshot_count = 0
    # How long the sources may take to be drained.
    drain_timeout_s = WAIT_S

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        cls.data_dir = os.path.join(cls.data.name, "data")
        cls.d = Daemon(data_dir=cls.data_dir)
        cls.sources = []
        cls.source_ids = []
        try:
            cls.run_id = cls.d.make_run()
            for pull in cls.make_sources(cls.run_id):
                cls.sources.append(pull)
                cls.source_ids.append(cls.d.register(cls.run_id, pull.endpoint,
                                                     scrape_interval_ms=100, timeout_ms=900)["id"])
            wait_until(lambda: cls.d.stats()["snapshots"] == cls.snapshot_count,
                       "the sources to be drained", timeout_s=cls.drain_timeout_s)
            page = json.loads(cls.d.post_json("/api/snapshots/history",
                                              {"run_id": cls.run_id, "limit": 256})[2])
            cls.drained(page["snapshots"])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        for pull in cls.sources:
            pull.close()
        cls.data.cleanup()

    @classmethod
    def make_sources(cls, run_id):
        raise NotImplementedError

    @classmethod
    def drained(cls, stored):
        pass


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
