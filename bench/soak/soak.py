#!/usr/bin/env python3
"""Soak of wemd's scraper: many sources, some of them misbehaving.

For `--minutes` wemd scrapes `--sources` loopback sources every second:
  steady     bench/scrape_sources, one process, one new snapshot a second
  flapping   bench/scrape_sources, one process each on a fixed port, killed
             (SIGKILL) and restarted there at random moments
  slow       a valid source here that answers every request after a delay
             drawn around the time-out (some scrapes succeed, some time out)
  garbage    answers here that no scrape can use: a non-JSON body, a
             descriptor of another role, 404, a connection closed without an
             answer, a body shorter than its declared length
Every 10 s it prints wemd's open descriptors, RSS, threads and CPU share, the
stored snapshots and the failed scrapes. At the end the flapping sources are
brought up for good and the slow ones made either clearly fast or clearly
too slow, and after a few intervals every source's state and last_error are
checked through the API.

    ninja -C build-bench wemd scrape_sources
    bench/soak/soak.py [--build build-bench] [--minutes 10]
"""

import argparse
import json
import os
import random
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from harness import (ATTEMPT_ID, DEFAULT_BUILD, ROLE, Sources, Wemd, proc_reading,
                     status_field, wait_until)

INTERVAL_MS = 1000
TIMEOUT_MS = 1000
SAMPLE_S = 10
SETTLE_S = 30
GARBAGE_KINDS = ["nonjson", "identity", "404", "close", "short"]
IDENTITY_TEXT = "invalid input: source descriptor identity does not match registration"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PySource:
    """A source served from this process with one of the behaviours above."""

    def __init__(self, run_id, kind, rng):
        self.run_id, self.kind, self.rng = run_id, kind, rng
        self.delay_s = None  # slow: None draws around the time-out
        self.session = "session_py_%d_%d" % (os.getpid(), id(self))
        self.born = time.monotonic()
        source = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as the producer serves

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    source.answer(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the scraper gave up on this request

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.endpoint = "http://127.0.0.1:%d" % self.server.server_address[1]

    def descriptor(self, role=ROLE):
        return {"protocol_version": 1, "source_session_id": self.session, "project": "soak",
                "experiment": "scraper", "run_id": self.run_id, "attempt_id": ATTEMPT_ID,
                "role": role, "rank": 0, "node_id": None, "pid": None, "labels": {},
                "schema_version": 1}

    def history(self, path):
        query = parse_qs(urlsplit(path).query)
        after, limit = int(query["after"][0]), int(query["limit"][0])
        count = int(time.monotonic() - self.born) + 1  # one new snapshot a second
        sequences = range(after, min(max(count, after), after + limit))
        return {"protocol_version": 1, "source_session_id": self.session, "oldest_sequence": 0,
                "next_sequence": max(after, sequences.stop), "dropped_before": None,
                "snapshots": [{"source_session_id": self.session, "sequence": s,
                               "observed_at_ns": 1_700_000_000_000_000_000 + s,
                               "schema_version": 1, "axes": {"step": s},
                               "state": {"loss": s + 0.5, "note": "slow"}} for s in sequences]}

    def answer(self, h):
        path = urlsplit(h.path).path
        if self.kind == "slow":
            delay = self.delay_s
            if delay is None:
                delay = self.rng.uniform(0.6, 1.3) * TIMEOUT_MS / 1000
            time.sleep(delay)
        if self.kind == "close":
            h.close_connection = True
            return
        if self.kind == "404":
            return send(h, 404, b'{"error":"route not found"}')
        if self.kind == "nonjson":
            return send(h, 200, b"<html><body>502 Bad Gateway</body></html>")
        if path == "/v1/snapshots/descriptor":
            role = "evaluator" if self.kind == "identity" else ROLE
            body = json.dumps(self.descriptor(role)).encode()
        elif path == "/v1/snapshots/history":
            body = json.dumps(self.history(h.path)).encode()
        else:
            return send(h, 404, b'{"error":"route not found"}')
        if self.kind == "short":
            h.send_response(200)
            h.send_header("content-type", "application/json")
            h.send_header("content-length", str(len(body) + 100))
            h.end_headers()
            h.wfile.write(body)
            h.close_connection = True
            return
        send(h, 200, body)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a scraper that gave up and reset the connection is expected here


def send(h, status, body):
    h.send_response(status)
    h.send_header("content-type", "application/json")
    h.send_header("content-length", str(len(body)))
    h.end_headers()
    h.wfile.write(body)


class Flapper:
    """Kills and restarts flapping sources until told to stop."""

    def __init__(self, flapping, rng):
        self.flapping, self.rng = flapping, rng
        self.stop = threading.Event()
        self.kills = 0
        self.restart_failures = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        now = time.monotonic()
        # (when to act next, source, is up)
        plan = [[now + self.rng.uniform(3, 30), s, True] for s in self.flapping]
        while not self.stop.is_set():
            time.sleep(0.1)
            now = time.monotonic()
            for entry in plan:
                when, source, up = entry
                if now < when:
                    continue
                if up:
                    source.kill()
                    self.kills += 1
                    entry[:] = [now + self.rng.uniform(0.2, 5), source, False]
                else:
                    entry[:] = [now + self.rng.uniform(3, 30), source, self.restart(source)]

    def restart(self, source):
        try:
            source.start()
            return True
        except RuntimeError:
            self.restart_failures += 1
            return False

    def finish(self):
        self.stop.set()
        self.thread.join()
        for source in self.flapping:
            if source.proc.poll() is not None:
                while not self.restart(source):
                    time.sleep(1)


def expected(kind, delay_s):
    """(state, check of last_error) a source of `kind` must show at the end."""
    if kind in ("steady", "flapping") or (kind == "slow" and delay_s < TIMEOUT_MS / 1000):
        return "active", lambda e: e is None
    if kind == "identity":
        return "stale", lambda e: e == IDENTITY_TEXT
    if kind == "nonjson":
        return "stale", lambda e: e is not None and e.startswith("serialization error: ")
    if kind == "404":
        return "stale", lambda e: e is not None and e.startswith("HTTP error: ") and "404" in e
    return "stale", lambda e: e is not None and e.startswith("HTTP error: ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=DEFAULT_BUILD)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--sources", type=int, default=256)
    parser.add_argument("--flapping", type=int, default=32)
    parser.add_argument("--slow", type=int, default=32)
    parser.add_argument("--garbage", type=int, default=60)
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rng = random.Random(args.seed)
    steady_count = args.sources - args.flapping - args.slow - args.garbage
    if steady_count < 0:
        raise SystemExit("more special sources than sources")

    wemd = Wemd(build)
    run_id = wemd.make_run()
    kinds = {}  # source id -> (kind, object)
    steady = Sources(build, run_id, count=steady_count, capture_ms=1000, initial=8)
    flapping = [Sources(build, run_id, port=free_port(), capture_ms=1000, initial=8)
                for _ in range(args.flapping)]
    python_sources = [PySource(run_id, "slow", rng) for _ in range(args.slow)]
    python_sources += [PySource(run_id, GARBAGE_KINDS[i % len(GARBAGE_KINDS)], rng)
                       for i in range(args.garbage)]
    try:
        for endpoint in steady.endpoints:
            kinds[wemd.register(run_id, endpoint, INTERVAL_MS, TIMEOUT_MS)["id"]] = ("steady", None)
        for f in flapping:
            kinds[wemd.register(run_id, f.endpoints[0], INTERVAL_MS, TIMEOUT_MS)["id"]] = \
                ("flapping", f)
        for p in python_sources:
            kinds[wemd.register(run_id, p.endpoint, INTERVAL_MS, TIMEOUT_MS)["id"]] = (p.kind, p)
        print("%d sources: %d steady, %d flapping, %d slow, %d garbage (%s); %.0f minutes"
              % (len(kinds), steady_count, args.flapping, args.slow, args.garbage,
                 "/".join(GARBAGE_KINDS), args.minutes))
        print("%7s %5s %8s %7s %6s %10s %9s  %s" % ("t (s)", "fds", "RSS MiB", "threads",
                                                   "CPU %", "snapshots", "failures", "states"))
        flapper = Flapper(flapping, rng)
        start = time.monotonic()
        last = proc_reading(wemd.pid)
        last_t = start
        samples = []
        while True:
            now = time.monotonic()
            reading = proc_reading(wemd.pid)
            stats = wemd.stats()
            states = [s["state"] for s in wemd.sources(run_id).values()]
            cpu = 100 * (reading["cpu_s"] - last["cpu_s"]) / max(now - last_t, 1e-9)
            samples.append(reading)
            print("%7.0f %5d %8.1f %7d %6.1f %10d %9d  %s"
                  % (now - start, reading["fds"], reading["rss_mib"], reading["threads"], cpu,
                     stats["snapshots"], stats["scrape_failures"],
                     " ".join("%s=%d" % (s, states.count(s)) for s in sorted(set(states)))))
            sys.stdout.flush()
            last, last_t = reading, now
            if now - start >= args.minutes * 60:
                break
            time.sleep(max(0, SAMPLE_S - (time.monotonic() - now)))
        flapper.finish()
        print("flapping: %d kills, %d restarts refused (port busy)"
              % (flapper.kills, flapper.restart_failures))
        for i, p in enumerate(s for s in python_sources if s.kind == "slow"):
            p.delay_s = (0.4 if i % 2 == 0 else 2.0) * TIMEOUT_MS / 1000

        def wrong():
            listed = wemd.sources(run_id)
            bad = []
            for source_id, (kind, obj) in kinds.items():
                s = listed[source_id]
                state, check = expected(kind, obj.delay_s if kind == "slow" else 0)
                if s["state"] != state or not check(s["last_error"]):
                    bad.append((kind, s["endpoint"], s["state"], s["last_error"]))
            return bad

        time.sleep(5)
        settled = wait_until(lambda: not wrong(), SETTLE_S, 1)
        bad = wrong()
        listed = wemd.sources(run_id)
        groups = {}
        for source_id, (kind, _) in kinds.items():
            s = listed[source_id]
            # The endpoint differs from source to source; the rest is the finding.
            error = s["last_error"] and s["last_error"].replace(s["endpoint"], "<endpoint>")
            key = (kind, s["state"], error)
            groups[key] = groups.get(key, 0) + 1
        print("end states (kind, state, last_error: count):")
        for key in sorted(groups, key=lambda k: (k[0], k[1], k[2] or "")):
            print("  %-9s %-7s %-100r %d" % (key[0], key[1], key[2], groups[key]))
        reading = proc_reading(wemd.pid)
        print("wemd at the end: %d fds, %.1f MiB RSS, %d threads, VmHWM %s"
              % (reading["fds"], reading["rss_mib"], reading["threads"],
                 status_field(wemd.pid, "VmHWM")))
        first_half = samples[1:len(samples) // 2 + 1] or samples
        second_half = samples[len(samples) // 2 + 1:] or samples
        print("fds: max %d in the first half, max %d in the second; RSS MiB: max %.1f / %.1f"
              % (max(s["fds"] for s in first_half), max(s["fds"] for s in second_half),
                 max(s["rss_mib"] for s in first_half), max(s["rss_mib"] for s in second_half)))
        if settled:
            print("every source's state and last_error as expected")
        else:
            print("%d sources not as expected:" % len(bad))
            for b in bad[:20]:
                print("  ", b)
    finally:
        for f in flapping:
            if f.proc.poll() is None:
                f.close()
        steady.close()
        for p in python_sources:
            p.close()
        code, errors = wemd.stop()
        print("wemd ended with %d; standard error: %r" % (code, errors[-2000:]))


if __name__ == "__main__":
    main()
