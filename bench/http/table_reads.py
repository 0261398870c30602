"""Concurrent heavy table and view reads of wemd, for run_table_reads.sh.

    python3 table_reads.py HOST PORT WEMD_PID

Fills a run with SOURCES (16) pull-protocol sources whose states hold a
collection "/rows" of ROWS (15,000) records of text and numbers (about 3.7 MB
of compact JSON each), SNAPSHOTS (300) snapshots in all, and waits until wemd
has stored them. Then sends READS (64) table and view reads at once (catalog,
rows with search, filter and sort, summary, records, aggregate; over all
sources or a part of them, so that some stop at their node budget and some
answer) and prints wemd's peak resident memory during the reads, its resident
memory 10 s after the last answer, the reads' outcomes (deadline failures
counted apart) and the latency of GET /healthz, asked every 100 ms from the
first read to the end.
"""

import http.client
import json
import os
import random
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "server", "tests", "e2e"))
from wemd_support import PullSource  # noqa: E402

SOURCES = int(os.environ.get("SOURCES", "16"))
ROWS = int(os.environ.get("ROWS", "15000"))
SNAPSHOTS = int(os.environ.get("SNAPSHOTS", "300"))
READS = int(os.environ.get("READS", "64"))
# Snapshots per history page: three of 3.7 MB stay below the 16 MiB page.
PAGE_SNAPSHOTS = 3
FILL_TIMEOUT_S = 900
READ_TIMEOUT_S = 120
SETTLE_S = 10
HEALTH_INTERVAL_S = 0.1
RSS_INTERVAL_S = 0.02
DEADLINE_TEXT = "table read exceeded 30 seconds"
WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo")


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


def call(host, port, method, path, value=None, timeout=30):
    """(status, parsed answer or text) of one request on a new connection."""
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    body = None if value is None else json.dumps(value)
    c.request(method, path, body=body,
              headers={"content-type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
    c.close()
    try:
        return r.status, json.loads(data)
    except ValueError:
        return r.status, data.decode(errors="replace")


def ok(answer):
    status, value = answer
    if status >= 300:
        raise RuntimeError("%d %r" % (status, value))
    return value


def fill(host, port):
    project = ok(call(host, port, "POST", "/api/experiments/projects", {"name": "tables"}))
    experiment = ok(call(host, port, "POST", "/api/experiments/experiments",
                         {"project_id": project["id"], "name": "tables"}))
    run_id = ok(call(host, port, "POST", "/api/experiments/runs",
                     {"experiment_id": experiment["id"], "name": "tables"}))["id"]
    served, ids = [], []
    for rank in range(SOURCES):
        count = SNAPSHOTS // SOURCES + (1 if rank < SNAPSHOTS % SOURCES else 0)
        served.append(LargeSource(run_id, rank, count))
        ids.append(ok(call(host, port, "POST", "/api/experiments/sources",
                           {"run_id": run_id, "attempt_id": "a1", "role": "trainer",
                            "endpoint": served[-1].endpoint, "rank": rank}))["id"])
    started = time.monotonic()
    while ok(call(host, port, "GET", "/api/experiments/stats"))["snapshots"] < SNAPSHOTS:
        if time.monotonic() - started > FILL_TIMEOUT_S:
            raise RuntimeError("sources not drained in %d s" % FILL_TIMEOUT_S)
        time.sleep(0.5)
    state_bytes = len(json.dumps({"rows": served[0].rows, "step": 0}, separators=(",", ":")))
    print("filled %d sources x %d rows (%.2f MB states), %d snapshots in %.1f s"
          % (SOURCES, ROWS, state_bytes / 1e6, SNAPSHOTS, time.monotonic() - started))
    return run_id, ids, served


def read_of(i, run_id, ids):
    """The i-th read: its kind cycles through five, its selection through all
    sources, half of them and a quarter of them."""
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


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s for pid %d" % (name, pid))


class Sampler(threading.Thread):
    """Calls `sample` every `interval` seconds until stopped."""

    def __init__(self, interval, sample):
        super().__init__(daemon=True)
        self.interval, self.sample, self.stopped = interval, sample, threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            self.sample()
            self.stopped.wait(self.interval)

    def stop(self):
        self.stopped.set()
        self.join()


def mib(n):
    return n / 1048576


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_reads(host, port, pid, run_id, ids):
    # The peak counts from here: the fill's own peak is forgotten.
    with open("/proc/%d/clear_refs" % pid, "w") as refs:
        refs.write("5")
    rss_peak = [0]
    health = []

    def sample_rss():
        rss_peak[0] = max(rss_peak[0], status_field(pid, "VmRSS"))

    def sample_health():
        started = time.monotonic()
        try:
            status, _ = call(host, port, "GET", "/healthz", timeout=30)
        except OSError:
            status = 0
        health.append((time.monotonic() - started, status))

    rss = Sampler(RSS_INTERVAL_S, sample_rss)
    healthz = Sampler(HEALTH_INTERVAL_S, sample_health)
    outcomes = [None] * READS
    go = threading.Barrier(READS)

    def one(i):
        kind, path, body = read_of(i, run_id, ids)
        go.wait()
        started = time.monotonic()
        try:
            status, answer = call(host, port, "POST", path, body, timeout=READ_TIMEOUT_S)
        except OSError as e:
            status, answer = 0, str(e)
        outcomes[i] = (kind, status, answer, time.monotonic() - started)

    started, cpu = time.monotonic(), cpu_seconds(pid)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(READS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall, cpu = time.monotonic() - started, cpu_seconds(pid) - cpu
    peak = max(status_field(pid, "VmHWM"), rss_peak[0])
    time.sleep(SETTLE_S)
    after = status_field(pid, "VmRSS")
    healthz.stop()
    rss.stop()
    report(outcomes, wall, cpu, peak, after, health)


def report(outcomes, wall, cpu, peak, after, health):
    kinds = {}
    deadline = 0
    for kind, status, answer, seconds in outcomes:
        k = kinds.setdefault(kind, {"answered": 0, "stopped": 0, "failed": 0, "max_s": 0.0})
        k["max_s"] = max(k["max_s"], seconds)
        if status == 200:
            k["answered"] += 1
        elif status == 400 and isinstance(answer, dict):
            k["stopped"] += 1
            deadline += DEADLINE_TEXT in answer.get("error", "")
        else:
            k["failed"] += 1
            print("  %s: %d %s" % (kind, status, str(answer)[:200]))
    print("%d reads in %.1f s, wemd CPU %.1f s" % (len(outcomes), wall, cpu))
    for kind, k in kinds.items():
        print("  %-10s answered %2d  stopped %2d  failed %2d  slowest %.1f s"
              % (kind, k["answered"], k["stopped"], k["failed"], k["max_s"]))
    stops = sorted({a.get("error", "") for _, s, a, _ in outcomes
                    if s == 400 and isinstance(a, dict)})
    for text in stops:
        print("  stop: %s" % text[:120])
    latencies = sorted(seconds for seconds, _ in health)
    failed = sum(1 for _, status in health if status != 200)
    print("peak RSS %.0f MiB; RSS %d s after the last answer %.0f MiB"
          % (mib(peak), SETTLE_S, mib(after)))
    print("deadline failures: %d of %d" % (deadline, len(outcomes)))
    print("/healthz: %d asked, %d failed, median %.1f ms, max %.1f ms"
          % (len(latencies), failed, 1e3 * latencies[len(latencies) // 2], 1e3 * latencies[-1]))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    run_id, ids, served = fill(host, port)
    run_reads(host, port, pid, run_id, ids)
    for source in served:
        source.close()


if __name__ == "__main__":
    main()
