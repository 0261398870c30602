"""The size of wemd's write-ahead log (snapshots.db-wal) under fast writes and
reads that never pause, as a busy client makes them.

Two loads, one after another, each on a fresh wemd:

- history: SOURCES (8) sources each capture BATCH (30) snapshots of about
  2 KB every 50 ms and are scraped every 100 ms, while HISTORY_CLIENTS (8)
  clients read the run's history (`limit` 256) without a pause;
- mixed: 4 such sources, while MIXED_CLIENTS (24) clients take turns at
  latest, history, series and table-row reads of the run.

Every second it reads the log's size, printing it every REPORT_S (5) s; at
the end of each load its largest size and the longest latency of a light
read (the latest snapshot of one source, asked every 100 ms on a connection
of its own): a read held while the log restarts waits at most that long.
Then the lines `figure wal_max_mib_history X`, `figure wal_max_mib_mixed Y`
and `figure wal_longest_read_pause_ms Z` (the longer of the two loads).

With `--restart-every S`, wemd is stopped (SIGTERM) and started again on the
same data every S seconds of a load, as a supervisor would after an upgrade;
the clients connect again, and the scrapes go on after the restart.

Usage: python3 bench/soak/wal_growth.py [--build DIR] [--seconds S]
       [--load history|mixed|both] [--restart-every S]
The build needs wemd and bench/scrape_sources (-DWEM_BENCH=ON), Release.
"""

import argparse
import http.client
import json
import os
import threading
import time

from harness import DEFAULT_BUILD, Sources, Wemd, wait_until

HISTORY_SOURCES = int(os.environ.get("SOURCES", "8"))
MIXED_SOURCES = 4
# 30 snapshots of about 2 KB: the bytes of 20 of 3 KB.
BATCH = int(os.environ.get("BATCH", "30"))
CAPTURE_MS = 50
SCRAPE_MS = 100
# Below the daemon's bound of ten scrape intervals.
SCRAPE_TIMEOUT_MS = 900
HISTORY_CLIENTS = int(os.environ.get("HISTORY_CLIENTS", "8"))
MIXED_CLIENTS = int(os.environ.get("MIXED_CLIENTS", "24"))
PAGE_LIMIT = 256
LIGHT_EVERY_S = 0.1
REPORT_S = 5
REQUEST_TIMEOUT_S = 60
FIRST_SCRAPE_S = 30
MIB = 1024 * 1024


class Client:
    """A keep-alive connection that posts JSON and reads the whole answer."""

    def __init__(self, wemd):
        self.wemd = wemd
        self.connection = None

    def post(self, path, value):
        if self.connection is None:
            self.connection = http.client.HTTPConnection(self.wemd.host, self.wemd.port,
                                                         timeout=REQUEST_TIMEOUT_S)
        try:
            self.connection.request("POST", path, body=json.dumps(value),
                                    headers={"content-type": "application/json"})
            answer = self.connection.getresponse()
            answer.read()
            return answer.status
        except (OSError, http.client.HTTPException):
            self.connection.close()
            self.connection = None
            return 0


def reads_of(run_id, source_ids):
    """The mixed load's reads, in the order each client takes them."""
    return [("/api/snapshots/latest", {"run_id": run_id}),
            ("/api/snapshots/history", {"run_id": run_id, "limit": PAGE_LIMIT}),
            ("/api/snapshots/query", {"run_ids": [run_id], "paths": ["/loss/train"],
                                      "axis": "step"}),
            ("/api/tables/rows", {"run_ids": [run_id], "source_ids": source_ids,
                                  "path": "/tags", "limit": 10})]


class Load:
    def __init__(self, name, build, sources, clients, seconds, restart_every=None):
        self.name, self.seconds, self.restart_every = name, seconds, restart_every
        self.wemd = Wemd(build)
        self.run_id = self.wemd.make_run()
        self.sources = Sources(build, self.run_id, count=sources, capture_ms=CAPTURE_MS,
                               batch=BATCH)
        self.source_ids = [self.wemd.register(self.run_id, e, interval_ms=SCRAPE_MS,
                                              timeout_ms=SCRAPE_TIMEOUT_MS)["id"]
                           for e in self.sources.endpoints]
        if not wait_until(lambda: all(s["last_success_at_ns"] for s in
                                      self.wemd.sources(self.run_id).values()), FIRST_SCRAPE_S):
            raise RuntimeError("sources not scraped within %d s" % FIRST_SCRAPE_S)
        self.wal = os.path.join(self.wemd.dir.name, "data", "snapshots.db-wal")
        self.stop = threading.Event()
        self.statuses = {}
        self.lock = threading.Lock()
        self.light_ms = []
        self.clients = clients

    def count(self, status):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def reader(self, reads, first):
        client = Client(self.wemd)
        i = first
        while not self.stop.is_set():
            path, value = reads[i % len(reads)]
            self.count(client.post(path, value))
            i += 1

    def light(self):
        client = Client(self.wemd)
        value = {"run_id": self.run_id, "source_ids": [self.source_ids[0]]}
        while not self.stop.is_set():
            started = time.monotonic()
            client.post("/api/snapshots/latest", value)
            self.light_ms.append((time.monotonic() - started) * 1000)
            self.stop.wait(LIGHT_EVERY_S)

    def wal_mib(self):
        try:
            return os.path.getsize(self.wal) / MIB
        except OSError:
            return 0.0

    def run(self, reads):
        threads = [threading.Thread(target=self.reader, args=(reads, i))
                   for i in range(self.clients)]
        threads.append(threading.Thread(target=self.light))
        print("%s: %d sources (%d snapshots each %d ms, scraped every %d ms), %d clients, %d s"
              % (self.name, len(self.source_ids), BATCH, CAPTURE_MS, SCRAPE_MS, self.clients,
                 self.seconds))
        print("  load average before: %s" % open("/proc/loadavg").read().strip())
        for t in threads:
            t.start()
        largest = 0.0
        started = time.monotonic()
        next_report = started + REPORT_S
        next_restart = started + self.restart_every if self.restart_every else None
        while time.monotonic() - started < self.seconds:
            time.sleep(1)
            if next_restart is not None and time.monotonic() >= next_restart:
                largest = max(largest, self.wal_mib())
                self.wemd.restart()
                print("  %4.0f s: wemd restarted (-wal %.1f MiB after it)"
                      % (time.monotonic() - started, self.wal_mib()), flush=True)
                next_restart += self.restart_every
            size = self.wal_mib()
            largest = max(largest, size)
            if time.monotonic() >= next_report:
                print("  %4.0f s: -wal %7.1f MiB (largest %7.1f MiB)"
                      % (time.monotonic() - started, size, largest), flush=True)
                next_report += REPORT_S
        self.stop.set()
        for t in threads:
            t.join()
        print("  load average after: %s" % open("/proc/loadavg").read().strip())
        print("  answers by status: %s" % dict(sorted(self.statuses.items())))
        light = sorted(self.light_ms)
        print("  light latest: %d asked, median %.1f ms, max %.1f ms"
              % (len(light), light[len(light) // 2], light[-1]))
        print("  largest -wal %.1f MiB" % largest)
        self.sources.close()
        self.wemd.stop()
        return largest, light[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=DEFAULT_BUILD)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--load", choices=("history", "mixed", "both"), default="both")
    parser.add_argument("--restart-every", type=float, default=None,
                        help="restart wemd every this many seconds of a load")
    args = parser.parse_args()
    pauses = []
    figures = []
    if args.load in ("history", "both"):
        load = Load("history", args.build, HISTORY_SOURCES, HISTORY_CLIENTS, args.seconds,
                    args.restart_every)
        history = [("/api/snapshots/history", {"run_id": load.run_id, "limit": PAGE_LIMIT})]
        largest, pause = load.run(history)
        figures.append(("wal_max_mib_history", largest))
        pauses.append(pause)
    if args.load in ("mixed", "both"):
        load = Load("mixed", args.build, MIXED_SOURCES, MIXED_CLIENTS, args.seconds,
                    args.restart_every)
        largest, pause = load.run(reads_of(load.run_id, load.source_ids))
        figures.append(("wal_max_mib_mixed", largest))
        pauses.append(pause)
    for name, value in figures:
        print("figure %s %.1f" % (name, value))
    print("figure wal_longest_read_pause_ms %.1f" % max(pauses))


if __name__ == "__main__":
    main()
