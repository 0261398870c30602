"""wemd's large reads under busy or hostile clients, for run_large_reads.sh.

    python3 large_reads.py HOST PORT WEMD_PID

Fills a run from large sources as table_reads.py does (large_run.py), then
runs these loads one after another on the same daemon:

1. history: HISTORY_CLIENTS (64) clients at once each read the largest
   history page (POST /api/snapshots/history, limit 256: as many large
   snapshots as fit in 16 MiB, about 15 MB) in full; then "mixed": as many
   again beside MIXED_READS (64) heavy table reads.
2. unread: UNREAD_CLIENTS (24) clients ask for that page with a small
   receive buffer, never read it, hold their connection UNREAD_HOLD_S (40 s)
   and close; wemd's memory and its end of the connections before the
   close.
3. queued: QUEUED_READS (600) heavy table reads sent at once.
4. close: CLOSE_CLIENTS (64) heavy table reads whose clients close before the
   answer, once with one more byte after each request (as if the next
   request were pipelined) and once without; wemd's CPU time from the close
   until it goes idle (or IDLE_WAIT_S, 35 s).
5. heavy: HEAVY_UNREAD (64) clients send heavy table reads (rows with
   search and sort, records, aggregate, catalog) over HEAVY_SOURCES (8)
   large sources and never read the answers, while HEAVY_LOOPERS (8) clients
   loop on such reads for HEAVY_S (30 s); then the same with HEAVY_QUEUED
   (600) unread reads. Beside both, the light latest of a small source is
   also timed every HEAVY_ASK_S (0.1 s), and printed as `figure` lines too.

Beside every load, light requests (GET /api/experiments/projects, GET
/api/experiments/stats, a one-source POST /api/snapshots/latest of a small
state, in a run of its own) are asked LIGHT_PER_S (4) times a second each,
one at a time per kind. Each load prints the load average before and after,
wemd's peak resident memory and thread count, its resident memory SETTLE_S
(10 s) after the last answer, the answers by status (a 503 noted with or
without retry-after, a 400 for the read deadline apart) and the light
requests' median and maximum latency. Before the loads, a one-source latest
of a large state is timed on the idle daemon: what such a read costs alone.
The clients of 2 and 4, which read nothing, count the status line that wemd
had sent by their close, peeked at without reading it ("no answer yet" when
none had come).
"""

import collections
import functools
import http.client
import json
import os
import resource
import socket
import sys
import threading
import time

from large_run import DEADLINE_TEXT, fill, new_run, read_of, register, request
from wemd_support import PullSource  # on the path large_run sets
from wemd_process import Peaks, Sampler, cpu_seconds, figure, mib, status_bytes

HISTORY_CLIENTS = int(os.environ.get("HISTORY_CLIENTS", "64"))
MIXED_READS = int(os.environ.get("MIXED_READS", "64"))
UNREAD_CLIENTS = int(os.environ.get("UNREAD_CLIENTS", "24"))
UNREAD_HOLD_S = float(os.environ.get("UNREAD_HOLD_S", "40"))
QUEUED_READS = int(os.environ.get("QUEUED_READS", "600"))
CLOSE_CLIENTS = int(os.environ.get("CLOSE_CLIENTS", "64"))
# From the last request sent to the close: the reads have begun, none has
# answered.
CLOSE_AFTER_S = float(os.environ.get("CLOSE_AFTER_S", "1"))
IDLE_WAIT_S = float(os.environ.get("IDLE_WAIT_S", "35"))
SETTLE_S = float(os.environ.get("SETTLE_S", "10"))
LIGHT_PER_S = float(os.environ.get("LIGHT_PER_S", "4"))
HEAVY_SOURCES = int(os.environ.get("HEAVY_SOURCES", "8"))
HEAVY_UNREAD = int(os.environ.get("HEAVY_UNREAD", "64"))
HEAVY_LOOPERS = int(os.environ.get("HEAVY_LOOPERS", "8"))
HEAVY_QUEUED = int(os.environ.get("HEAVY_QUEUED", "600"))
HEAVY_S = float(os.environ.get("HEAVY_S", "30"))
HEAVY_ASK_S = float(os.environ.get("HEAVY_ASK_S", "0.1"))
# The loads to run, by name (history, mixed, unread, queued, close, heavy).
LOADS = os.environ.get("LOADS", "history mixed unread queued close heavy").split()
# The heavy readers' kinds, as read_of numbers them.
HEAVY_KINDS = {"catalog": 0, "rows": 1, "records": 3, "aggregate": 4}
# The large one-source latest, timed on the idle daemon before the loads.
IDLE_ASKS = 5
LIGHT_FILL_TIMEOUT_S = 60
LIGHT_FILL_POLL_S = 0.2
# The largest history page the route allows.
HISTORY_LIMIT = 256
# Asked of the kernel for the unread clients (it doubles it): the answer
# stays in wemd, not in the client's socket.
UNREAD_RECEIVE_BYTES = 4096
# A client's wait for its answer; wemd's own read deadline is 30 s, but a
# queued read or a large page may wait longer before its first byte.
READ_TIMEOUT_S = 300
LIGHT_TIMEOUT_S = 60
# Enough of an answer to read its status line.
PEEK_BYTES = 64
# wemd counts as idle over a window in which it burns less than IDLE_CORES
# of CPU: the light requests alone stay well below, one read still running
# well above.
IDLE_WINDOW_S = 1.0
IDLE_CORES = 0.5
# Before a close: how long wemd is watched with only the light requests, to
# take their own CPU time out of what the abandoned reads burn.
QUIET_S = 5.0
# The TCP states of /proc/net/tcp that name a connection wemd still holds
# open (not listening, not in TIME_WAIT), by their hex code.
HELD_STATES = {"01": "established", "04": "fin-wait-1", "05": "fin-wait-2",
               "07": "closed", "08": "close-wait", "09": "last-ack", "0B": "closing"}
# The clients' own descriptors: every concurrent read, light requests and
# the loopback sources.
DESCRIPTORS = max(QUEUED_READS, HEAVY_QUEUED) + 2 * (HISTORY_CLIENTS + MIXED_READS) + 256


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def server_connections(port):
    """(count by TCP state, bytes queued unsent) of wemd's end of the
    connections to `port`."""
    states, queued = collections.Counter(), 0
    with open("/proc/net/tcp") as tcp:
        next(tcp)
        for line in tcp:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port != port or fields[3] not in HELD_STATES:
                continue
            states[HELD_STATES[fields[3]]] += 1
            queued += int(fields[4].split(":")[0], 16)
    return states, queued


def label_of(status, headers, body):
    """How an answer is counted: its status, a 503 with or without
    retry-after, a 400 for the read deadline apart."""
    if status == 503:
        return "503 retry-after" if "retry-after" in headers else "503 without retry-after"
    if status == 400 and isinstance(body, bytes) and DEADLINE_TEXT.encode() in body:
        return "400 deadline"
    return str(status)


def raw_request(host, port, path, value):
    """The bytes of a JSON POST, for the clients that misbehave."""
    body = json.dumps(value).encode()
    head = ("POST %s HTTP/1.1\r\nhost: %s:%d\r\ncontent-type: application/json\r\n"
            "content-length: %d\r\n\r\n" % (path, host, port, len(body)))
    return head.encode() + body


def peeked_status(sock):
    """The status of what wemd has sent on `sock` so far, left unread."""
    try:
        head = sock.recv(PEEK_BYTES, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "no answer yet"
    except OSError as e:
        return "reset (%s)" % type(e).__name__
    if not head:
        return "closed by wemd"
    parts = head.split(b" ", 2)
    return parts[1].decode() if head.startswith(b"HTTP/") and len(parts) > 1 else "garbled"


def at_once(jobs):
    """Runs each callable of `jobs` on a thread of its own, all released
    together; returns when all have returned."""
    go = threading.Barrier(len(jobs))

    def run(job):
        go.wait()
        job()

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def median(values):
    return sorted(values)[len(values) // 2]


def timed(host, port, path, value):
    """Seconds one POST took, its answer read in full."""
    started = time.monotonic()
    status, _, _ = request(host, port, "POST", path, value, keep=False)
    if status != 200:
        raise RuntimeError("%s: %d" % (path, status))
    return time.monotonic() - started


def light_source(host, port):
    """(run id, source id, served source) of a run of its own whose one
    source holds one small snapshot, stored before this returns: what the
    light latest reads."""
    run_id = new_run(host, port, "light")
    source = PullSource(run_id, 1, keep_alive=True)
    source_id = register(host, port, run_id, source, 0)
    asked = {"run_id": run_id, "source_ids": [source_id]}
    started = time.monotonic()
    while not json.loads(request(host, port, "POST", "/api/snapshots/latest", asked)[2])["snapshots"]:
        if time.monotonic() - started > LIGHT_FILL_TIMEOUT_S:
            raise RuntimeError("light source not scraped in %d s" % LIGHT_FILL_TIMEOUT_S)
        time.sleep(LIGHT_FILL_POLL_S)
    return run_id, source_id, source


class Target:
    """The daemon and the filled run the loads read."""

    def __init__(self, host, port, pid, run_id, ids):
        self.host, self.port, self.pid, self.run_id, self.ids = host, port, pid, run_id, ids
        self.history = {"run_id": run_id, "limit": HISTORY_LIMIT}
        status, _, page = request(host, port, "POST", "/api/snapshots/history", self.history)
        if status != 200:
            raise RuntimeError("history page: %d %r" % (status, page[:200]))
        print("history page of limit %d: %d snapshots, %.1f MB"
              % (HISTORY_LIMIT, len(json.loads(page)["snapshots"]), len(page) / 1e6))
        large_latest = {"run_id": run_id, "source_ids": ids[:1]}
        took = sorted(timed(host, port, "/api/snapshots/latest", large_latest)
                      for _ in range(IDLE_ASKS))
        print("one-source latest of a large state, idle: median %.1f ms, max %.1f ms of %d"
              % (median(took) * 1e3, took[-1] * 1e3, IDLE_ASKS))
        light_run, light_id, self.light_source = light_source(host, port)
        self.light = (("projects", "GET", "/api/experiments/projects", None),
                      ("stats", "GET", "/api/experiments/stats", None),
                      ("latest", "POST", "/api/snapshots/latest",
                       {"run_id": light_run, "source_ids": [light_id]}))


class Load:
    """One load: prints its name and the load average, samples wemd's peaks
    and asks the light requests from its start until report(), and counts
    the answers of the load's own requests by kind and label. With a `key`,
    report() also prints its figures as `figure <key>_<what> <value>`."""

    def __init__(self, target, name, key=None):
        self.target, self.key = target, key
        print("\n%s" % name)
        print("  load average before: %s" % load_average())
        self.started = time.monotonic()
        self.last = None
        self.answers = collections.defaultdict(collections.Counter)
        self.seconds = collections.defaultdict(list)
        self.sizes = collections.defaultdict(list)
        self.light = {kind: [] for kind, _, _, _ in target.light}
        self.peaks = Peaks(target.pid)
        self.samplers = [Sampler(1.0 / LIGHT_PER_S, functools.partial(self.ask, *light))
                         for light in target.light]

    def ask(self, kind, method, path, value):
        t = self.target
        started = time.monotonic()
        try:
            status, _, _ = request(t.host, t.port, method, path, value,
                                   timeout=LIGHT_TIMEOUT_S, keep=False)
        except (OSError, http.client.HTTPException):
            status = 0
        self.light[kind].append((time.monotonic() - started, status))

    def read(self, kind, path, value, keep=True):
        """One request of the load, counted under `kind`. A small answer is
        kept for its label (`keep`); of a large one only its size is noted."""
        t = self.target
        started = time.monotonic()
        try:
            status, headers, body = request(t.host, t.port, "POST", path, value,
                                            timeout=READ_TIMEOUT_S, keep=keep)
            label = label_of(status, headers, body)
            if status == 200 and not keep:
                self.sizes[kind].append(body)
        except (OSError, http.client.HTTPException) as e:
            label = "no answer (%s)" % type(e).__name__
        self.count(kind, label, time.monotonic() - started)

    def count(self, kind, label, seconds=None):
        self.answers[kind][label] += 1
        if seconds is not None:
            self.seconds[kind].append(seconds)

    def answered(self):
        """The last answer came (or the clients left): the peaks are taken
        and the settling begins."""
        self.last = time.monotonic()
        self.rss_peak, self.threads_peak = self.peaks.stop()

    def report(self):
        """Waits SETTLE_S after the last answer, stops the light requests and
        prints the load's figures."""
        if self.last is None:
            self.answered()
        time.sleep(max(0.0, self.last + SETTLE_S - time.monotonic()))
        settled = status_bytes(self.target.pid, "VmRSS")
        for sampler in self.samplers:
            sampler.stop()
        for kind, labels in sorted(self.answers.items()):
            counts = ", ".join("%s x%d" % item for item in sorted(labels.items()))
            line = "  %-9s %s" % (kind + ":", counts)
            if self.seconds[kind]:
                line += "; median %.1f s, slowest %.1f s" % (
                    median(self.seconds[kind]), max(self.seconds[kind]))
            if self.sizes[kind]:
                line += "; answers of %.1f MB" % (median(self.sizes[kind]) / 1e6)
            print(line)
        print("  peak RSS %.0f MiB; RSS %g s after the last answer %.0f MiB; peak threads %d"
              % (mib(self.rss_peak), SETTLE_S, mib(settled), self.threads_peak))
        self.figure("peak_mib", mib(self.rss_peak))
        self.figure("settled_mib", mib(settled))
        self.figure("peak_threads", self.threads_peak)
        for kind, asked in self.light.items():
            latencies = sorted(seconds for seconds, _ in asked)
            failed = sum(1 for _, status in asked if status != 200)
            print("  light %-8s %3d asked, %d failed, median %6.1f ms, max %7.1f ms"
                  % (kind, len(latencies), failed, 1e3 * median(latencies), 1e3 * latencies[-1]))
            self.figure("light_%s_median_ms" % kind, 1e3 * median(latencies))
            self.figure("light_%s_max_ms" % kind, 1e3 * latencies[-1])
            self.figure("light_%s_failed" % kind, failed)
        print("  %.0f s; load average after: %s" % (time.monotonic() - self.started,
                                                    load_average()))

    def figure(self, what, value):
        if self.key:
            figure("%s_%s" % (self.key, what), value)


def history(target):
    load = Load(target, "1. history: %d clients read a %d-snapshot history page in full"
                % (HISTORY_CLIENTS, HISTORY_LIMIT), "history")
    at_once([functools.partial(load.read, "history", "/api/snapshots/history",
                               target.history, False) for _ in range(HISTORY_CLIENTS)])
    load.answered()
    load.report()


def mixed(target):
    load = Load(target, "1. mixed: %d history readers beside %d heavy table reads"
                % (HISTORY_CLIENTS, MIXED_READS), "mixed")
    jobs = [functools.partial(load.read, "history", "/api/snapshots/history",
                              target.history, False) for _ in range(HISTORY_CLIENTS)]
    for i in range(MIXED_READS):
        _, path, value = read_of(i, target.run_id, target.ids)
        jobs.append(functools.partial(load.read, "table", path, value))
    at_once(jobs)
    load.answered()
    load.report()


def unread(target):
    load = Load(target, "2. unread: %d clients ask for the history page, read nothing, "
                "hold %g s and close" % (UNREAD_CLIENTS, UNREAD_HOLD_S), "unread")
    sockets = []
    for _ in range(UNREAD_CLIENTS):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UNREAD_RECEIVE_BYTES)
        s.connect((target.host, target.port))
        s.sendall(raw_request(target.host, target.port, "/api/snapshots/history",
                              target.history))
        sockets.append(s)
    time.sleep(UNREAD_HOLD_S)
    held = status_bytes(target.pid, "VmRSS")
    states, unsent = server_connections(target.port)
    for s in sockets:
        load.count("unread", peeked_status(s))
        s.close()
    load.answered()
    print("  at %g s, before the close: RSS %.0f MiB; wemd's end of its connections "
          "(light ones included): %s, %.1f MB unsent in their send buffers"
          % (UNREAD_HOLD_S, mib(held),
             ", ".join("%s %d" % item for item in sorted(states.items())) or "none",
             unsent / 1e6))
    load.report()


def queued(target):
    load = Load(target, "3. queued: %d heavy table reads at once" % QUEUED_READS, "queued")
    jobs = []
    for i in range(QUEUED_READS):
        _, path, value = read_of(i, target.run_id, target.ids)
        jobs.append(functools.partial(load.read, "table", path, value))
    at_once(jobs)
    load.answered()
    load.report()


def until_idle(pid, limit_s):
    """(CPU seconds, seconds) from now until wemd burns less than IDLE_CORES
    over an IDLE_WINDOW_S window (not counting that window), or until
    `limit_s`; and whether it went idle."""
    started, cpu = time.monotonic(), cpu_seconds(pid)
    while True:
        window_start, window_cpu = time.monotonic(), cpu_seconds(pid)
        time.sleep(IDLE_WINDOW_S)
        if cpu_seconds(pid) - window_cpu < IDLE_CORES * IDLE_WINDOW_S:
            return window_cpu - cpu, window_start - started, True
        if time.monotonic() - started >= limit_s:
            return cpu_seconds(pid) - cpu, time.monotonic() - started, False


def close_early(target, pipelined):
    what = "with one more byte (a pipelined request begun)" if pipelined else "without"
    key = "close_pipelined" if pipelined else "close"
    load = Load(target, "4. close: %d heavy table reads closed %g s after sending, %s"
                % (CLOSE_CLIENTS, CLOSE_AFTER_S, what), key)
    until_idle(target.pid, IDLE_WAIT_S)
    cpu = cpu_seconds(target.pid)
    time.sleep(QUIET_S)
    quiet = (cpu_seconds(target.pid) - cpu) / QUIET_S
    sockets = []
    for i in range(CLOSE_CLIENTS):
        _, path, value = read_of(i, target.run_id, target.ids)
        s = socket.create_connection((target.host, target.port))
        s.sendall(raw_request(target.host, target.port, path, value)
                  + (b"G" if pipelined else b""))
        sockets.append(s)
    time.sleep(CLOSE_AFTER_S)
    for s in sockets:
        load.count("closed", peeked_status(s))
        s.close()
    burned, seconds, idle = until_idle(target.pid, IDLE_WAIT_S)
    load.answered()
    print("  wemd CPU after the close: %.1f s in %.1f s (%s), %.1f s less the light "
          "requests' %.2f s/s" % (burned, seconds, "then idle" if idle else "still busy",
                                  max(0.0, burned - quiet * seconds), quiet))
    load.report()


def heavy_read(i, target):
    """(path, body) of the i-th heavy reader's read: read_of's rows, records,
    aggregate and catalog in turn, over the first HEAVY_SOURCES sources."""
    kinds = sorted(HEAVY_KINDS.values())
    _, path, value = read_of(kinds[i % len(kinds)], target.run_id, target.ids)
    return path, dict(value, source_ids=target.ids[:HEAVY_SOURCES])


def heavy(target, unread_count, figure_prefix):
    load = Load(target, "5. heavy: %d heavy reads over %d large sources never read, %d clients "
                "loop on them for %g s" % (unread_count, HEAVY_SOURCES, HEAVY_LOOPERS, HEAVY_S))
    ends = time.monotonic() + HEAVY_S
    small_latest = []
    _, _, path, value = target.light[-1]

    def ask_latest():
        started = time.monotonic()
        try:
            status, _, _ = request(target.host, target.port, "POST", path, value,
                                   timeout=LIGHT_TIMEOUT_S, keep=False)
        except (OSError, http.client.HTTPException):
            status = 0
        small_latest.append((time.monotonic() - started, status))

    def loop(i):
        while time.monotonic() < ends:
            load.read("looping", *heavy_read(i, target))
            i += HEAVY_LOOPERS

    sockets = []
    for i in range(unread_count):
        s = socket.create_connection((target.host, target.port))
        s.sendall(raw_request(target.host, target.port, *heavy_read(i, target)))
        sockets.append(s)
    timer = Sampler(HEAVY_ASK_S, ask_latest)
    loopers = [threading.Thread(target=loop, args=(i,)) for i in range(HEAVY_LOOPERS)]
    for t in loopers:
        t.start()
    for t in loopers:
        t.join()
    timer.stop()
    for s in sockets:
        load.count("unread", peeked_status(s))
        s.close()
    load.answered()
    latencies = sorted(seconds for seconds, _ in small_latest)
    failed = sum(1 for _, status in small_latest if status != 200)
    print("  small latest every %g s: %d asked, %d failed, median %.1f ms, max %.1f ms"
          % (HEAVY_ASK_S, len(latencies), failed, 1e3 * median(latencies), 1e3 * latencies[-1]))
    figure(figure_prefix + "_small_latest_median_ms", 1e3 * median(latencies))
    figure(figure_prefix + "_small_latest_max_ms", 1e3 * latencies[-1])
    figure(figure_prefix + "_small_latest_failed", failed)
    load.report()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < DESCRIPTORS:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, DESCRIPTORS), hard))
    run_id, ids, served = fill(host, port)
    target = Target(host, port, pid, run_id, ids)
    loads = {"history": lambda: history(target),
             "mixed": lambda: mixed(target),
             "unread": lambda: unread(target),
             "queued": lambda: queued(target),
             "close": lambda: (close_early(target, pipelined=True),
                               close_early(target, pipelined=False)),
             "heavy": lambda: (heavy(target, HEAVY_UNREAD, "heavy"),
                               heavy(target, HEAVY_QUEUED, "heavy%d" % HEAVY_QUEUED))}
    for name in LOADS:
        loads[name]()
    for source in served + [target.light_source]:
        source.close()


if __name__ == "__main__":
    main()
