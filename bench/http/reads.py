"""Fills a wemd run with snapshots from loopback pull sources, for run_reads.sh.

    python3 reads.py fill HOST PORT SOURCES SNAPSHOTS

Creates a project, an experiment and a run, serves SOURCES pull-protocol
sources of SNAPSHOTS snapshots each (16 numeric fields, one axis), registers
them and waits until wemd has stored every snapshot. Then prints one line,
"RUN_ID SOURCE_ID" (the first source), and keeps serving until killed, so
that the scraper keeps finding its sources up to date.
"""

import http.client
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BASE_NS = 1_700_000_000_000_000_000
STEP_NS = 100_000_000
FIELDS = 16
WAIT_S = 600
SCRAPE_INTERVAL_MS = 1000


def state(s, rank):
    train = {"loss": 1.0 / (s + 1) + rank, "lr": 0.001, "tokens": s * 4096}
    resources = {"gpu_%d" % i: (s * 7 + i + rank) % 100 + 0.5 for i in range(FIELDS - 3)}
    return {"train": train, "resources": resources}


def serve(run_id, rank, count):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urlsplit(self.path)
            if url.path == "/v1/snapshots/descriptor":
                body = {"protocol_version": 1, "source_session_id": "session_1", "project": "p",
                        "experiment": "e", "run_id": run_id, "attempt_id": "a1",
                        "role": "trainer", "rank": rank, "node_id": None, "pid": None,
                        "labels": {}, "schema_version": 1}
            elif url.path == "/v1/snapshots/history":
                query = parse_qs(url.query)
                after, limit = int(query["after"][0]), int(query["limit"][0])
                seqs = range(after, min(count, after + limit))
                body = {"protocol_version": 1, "source_session_id": "session_1",
                        "oldest_sequence": 0, "next_sequence": max(after, seqs.stop),
                        "dropped_before": None,
                        "snapshots": [{"source_session_id": "session_1", "sequence": s,
                                       "observed_at_ns": BASE_NS + s * STEP_NS,
                                       "schema_version": 1, "axes": {"step": s},
                                       "state": state(s, rank)} for s in seqs]}
            else:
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

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % server.server_address[1]


def call(host, port, method, path, value=None):
    c = http.client.HTTPConnection(host, port, timeout=30)
    body = None if value is None else json.dumps(value)
    c.request(method, path, body=body, headers={"content-type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status >= 300:
        raise RuntimeError("%s %s: %d %r" % (method, path, r.status, data))
    return json.loads(data)


def fill(host, port, sources, snapshots):
    port = int(port)
    sources, snapshots = int(sources), int(snapshots)
    project = call(host, port, "POST", "/api/experiments/projects", {"name": "reads"})
    experiment = call(host, port, "POST", "/api/experiments/experiments",
                      {"project_id": project["id"], "name": "reads"})
    run_id = call(host, port, "POST", "/api/experiments/runs",
                  {"experiment_id": experiment["id"], "name": "reads"})["id"]
    ids = []
    for rank in range(sources):
        endpoint = serve(run_id, rank, snapshots)
        ids.append(call(host, port, "POST", "/api/experiments/sources",
                        {"run_id": run_id, "attempt_id": "a1", "role": "trainer",
                         "endpoint": endpoint, "rank": rank,
                         "scrape_interval_ms": SCRAPE_INTERVAL_MS})["id"])
    started = time.monotonic()
    while call(host, port, "GET", "/api/experiments/stats")["snapshots"] < sources * snapshots:
        if time.monotonic() - started > WAIT_S:
            raise RuntimeError("sources not drained in %d s" % WAIT_S)
        time.sleep(0.2)
    print("%s %s" % (run_id, ids[0]), flush=True)
    print("filled %d snapshots in %.1f s" % (sources * snapshots, time.monotonic() - started),
          file=sys.stderr, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] != "fill":
        sys.exit(__doc__)
    fill(*sys.argv[2:])
