"""A wemd run filled from large sources, and the heavy reads made of it: what
table_reads.py and large_reads.py share.

fill() serves SOURCES (16) pull-protocol sources whose states hold a
collection "/rows" of ROWS (15,000) records of text and numbers (about 3.7 MB
of compact JSON each), SNAPSHOTS (300) snapshots in all, registers them under
a new run and waits until wemd has stored them. read_of() names the i-th heavy
table or view read of that run.
"""

import http.client
import json
import os
import random
import sys
import time
from urllib.parse import parse_qs, urlsplit

# The loopback sources are the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "server", "tests", "e2e"))
from wemd_support import PullSource  # noqa: E402

SOURCES = int(os.environ.get("SOURCES", "16"))
ROWS = int(os.environ.get("ROWS", "15000"))
SNAPSHOTS = int(os.environ.get("SNAPSHOTS", "300"))
# Snapshots per history page: three of 3.7 MB stay below the 16 MiB page.
PAGE_SNAPSHOTS = 3
FILL_TIMEOUT_S = 900
FILL_POLL_S = 0.5
REQUEST_TIMEOUT_S = 30
# How a heavy read that ran out of time answers (400, in its error text).
DEADLINE_TEXT = "table read exceeded 30 seconds"
WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo")
# Bytes taken from an answer per read, so that a large one is never held whole.
CHUNK_BYTES = 1 << 20


def rows_of(rank):
    """ROWS records of text and numbers: six JSON nodes and ~245 bytes each."""
    rng = random.Random(rank)
    rows = []
    for i in range(ROWS):
        note = " ".join(rng.choice(WORDS) for _ in range(25))
        rows.append({"host": "node-%02d-rack-%d" % (rank, i % 12),
                     "mem": rng.randrange(81920),
                     "name": "worker-%05d-%s" % (i, rng.choice(WORDS)),
                     "note": note,
                     "util": round(rng.uniform(0, 100), 6)})
    return rows


class LargeSource(PullSource):
    """A source of `count` snapshots of one large state, a few per page."""

    def __init__(self, run_id, rank, count):
        self.rank, self.rows = rank, rows_of(rank)
        super().__init__(run_id, count, keep_alive=True)
        # A scrape that times out under load drops its connection: not news.
        self.server.handle_error = lambda request, address: None

    def answer(self, path):
        url = urlsplit(path)
        if url.path == "/v1/snapshots/history":
            query = parse_qs(url.query)
            limit = min(int(query["limit"][0]), PAGE_SNAPSHOTS)
            path = "%s?after=%s&limit=%d" % (url.path, query["after"][0], limit)
        body = super().answer(path)
        if body is None:
            return None
        if "snapshots" in body:
            for snap in body["snapshots"]:
                snap["state"] = {"rows": self.rows, "step": snap["sequence"]}
        else:
            body["rank"] = self.rank
        return body


def request(host, port, method, path, value=None, timeout=REQUEST_TIMEOUT_S, keep=True):
    """(status, lowercase headers, body) of one request on a new connection.
    Without `keep` the body is read and dropped: its length stands for it."""
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        body = None if value is None else json.dumps(value)
        c.request(method, path, body=body,
                  headers={"content-type": "application/json"} if body else {})
        r = c.getresponse()
        headers = {k.lower(): v for k, v in r.getheaders()}
        if keep:
            return r.status, headers, r.read()
        length = 0
        while True:
            chunk = r.read(CHUNK_BYTES)
            if not chunk:
                return r.status, headers, length
            length += len(chunk)
    finally:
        c.close()


def call(host, port, method, path, value=None, timeout=REQUEST_TIMEOUT_S):
    """(status, parsed answer or text) of one request on a new connection."""
    status, _, data = request(host, port, method, path, value, timeout)
    try:
        return status, json.loads(data)
    except ValueError:
        return status, data.decode(errors="replace")


def ok(answer):
    status, value = answer
    if status >= 300:
        raise RuntimeError("%d %r" % (status, value))
    return value


def new_run(host, port, name):
    """The id of a new run `name`, in a project and experiment of that name."""
    project = ok(call(host, port, "POST", "/api/experiments/projects", {"name": name}))
    experiment = ok(call(host, port, "POST", "/api/experiments/experiments",
                         {"project_id": project["id"], "name": name}))
    return ok(call(host, port, "POST", "/api/experiments/runs",
                   {"experiment_id": experiment["id"], "name": name}))["id"]


def register(host, port, run_id, source, rank):
    """The id wemd gives the served `source`, registered under the run."""
    return ok(call(host, port, "POST", "/api/experiments/sources",
                   {"run_id": run_id, "attempt_id": "a1", "role": "trainer",
                    "endpoint": source.endpoint, "rank": rank}))["id"]


def fill(host, port):
    """(run id, source ids, served sources) of a new run holding SNAPSHOTS
    large snapshots; the caller closes the sources."""
    run_id = new_run(host, port, "tables")
    served, ids = [], []
    for rank in range(SOURCES):
        count = SNAPSHOTS // SOURCES + (1 if rank < SNAPSHOTS % SOURCES else 0)
        served.append(LargeSource(run_id, rank, count))
        ids.append(register(host, port, run_id, served[-1], rank))
    started = time.monotonic()
    while ok(call(host, port, "GET", "/api/experiments/stats"))["snapshots"] < SNAPSHOTS:
        if time.monotonic() - started > FILL_TIMEOUT_S:
            raise RuntimeError("sources not drained in %d s" % FILL_TIMEOUT_S)
        time.sleep(FILL_POLL_S)
    state_bytes = len(json.dumps({"rows": served[0].rows, "step": 0}, separators=(",", ":")))
    print("filled %d sources x %d rows (%.2f MB states), %d snapshots in %.1f s"
          % (SOURCES, ROWS, state_bytes / 1e6, SNAPSHOTS, time.monotonic() - started))
    return run_id, ids, served


def read_of(i, run_id, ids):
    """(kind, path, body) of the i-th heavy read: its kind cycles through five,
    its selection through all sources, half of them and a quarter of them."""
    selected = [[], ids[: len(ids) // 2], ids[: len(ids) // 4]][(i // 5) % 3]
    base = {"run_ids": [run_id], "source_ids": selected}
    kind = ("catalog", "rows", "summary", "records", "aggregate")[i % 5]
    if kind == "catalog":
        return kind, "/api/tables/catalog", base
    if kind == "rows":
        return kind, "/api/tables/rows", dict(
            base, path="/rows", search="rack-3",
            filters=[{"path": "/util", "op": "gt", "value": "20"}],
            sort={"path": "/note", "direction": "asc"}, limit=100)
    if kind == "summary":
        return kind, "/api/tables/summary", dict(base, paths=["/step"], axis="elapsed")
    if kind == "records":
        return kind, "/api/snapshots/records", dict(
            base, path="/rows", identity_paths=["/name"],
            sort={"path": "/util", "direction": "desc"}, limit=100)
    return kind, "/api/snapshots/aggregate", dict(
        base, path="/rows", group_by=["/host"],
        measures=[{"id": "n", "op": "count"}, {"id": "m", "op": "sum", "path": "/mem"},
                  {"id": "u", "op": "max", "path": "/util"}],
        order={"measure": "m", "direction": "desc"})
