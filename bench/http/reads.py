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
import os
import sys
import time

# The loopback sources are the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "server", "tests", "e2e"))
from wemd_support import PullSource  # noqa: E402

BASE_NS = 1_700_000_000_000_000_000
STEP_NS = 100_000_000
FIELDS = 16
WAIT_S = 600
SCRAPE_INTERVAL_MS = 1000


def state(s, rank):
    train = {"loss": 1.0 / (s + 1) + rank, "lr": 0.001, "tokens": s * 4096}
    resources = {"gpu_%d" % i: (s * 7 + i + rank) % 100 + 0.5 for i in range(FIELDS - 3)}
    return {"train": train, "resources": resources}


class RankedSource(PullSource):
    """A trainer of rank `rank`: its own numbers, one observation per STEP_NS."""

    def __init__(self, run_id, rank, count):
        self.rank = rank
        super().__init__(run_id, count, keep_alive=True)

    def answer(self, path):
        body = super().answer(path)
        if body is None:
            return None
        if "snapshots" in body:
            for snap in body["snapshots"]:
                s = snap["sequence"]
                snap["observed_at_ns"] = BASE_NS + s * STEP_NS
                snap["state"] = state(s, self.rank)
        else:
            body["rank"] = self.rank
        return body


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
    ids, served = [], []
    for rank in range(sources):
        served.append(RankedSource(run_id, rank, snapshots))
        endpoint = served[-1].endpoint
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
