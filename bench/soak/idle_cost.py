#!/usr/bin/env python3
"""CPU and threads of wemd scraping idle sources, next to a pull-based metrics scraper.

Starts, all on loopback:
  wemd      scraping `--sources` sources of bench/scrape_sources every second,
            each holding a few snapshots and capturing nothing afterwards, so
            that every scrape after the first finds nothing new;
  reference Debian's `prometheus` (installed with apt-get when missing, run
            directly with its own configuration and data directory, not as a
            service), scraping as many HTTP endpoints served here, each
            answering a small metrics text, every second.
Once both have settled (every snapshot stored and every source active; every
target up) it reads both processes' CPU time (utime + stime from
/proc/<pid>/stat) over the same `--seconds` window, and their thread counts,
and prints both with the ratios wemd / reference. wemd's RSS and open
descriptors are printed as well.

    ninja -C build-bench wemd scrape_sources
    bench/soak/idle_cost.py [--build build-bench] [--sources 256] [--seconds 60]
"""

import argparse
import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

from harness import (DEFAULT_BUILD, Sources, Wemd, figure, proc_reading, status_field,
                     wait_until)

INITIAL_SNAPSHOTS = 8
SCRAPE_INTERVAL_MS = 1000
SETTLE_LIMIT_S = 120
# A few counters and gauges, as a small exporter serves them.
METRICS_TEXT = "".join(
    "# HELP train_%s_total Events of kind %s.\n# TYPE train_%s_total counter\n"
    "train_%s_total{job=\"bench\"} %d\n" % (k, k, k, k, i * 1000 + 7)
    for i, k in enumerate(["steps", "samples", "tokens", "restarts", "checkpoints"])
) + "train_loss 2.0625\ntrain_lr 0.0003\ngpu_utilization 0.93\n"


def ensure_prometheus():
    path = shutil.which("prometheus")
    if path:
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "prometheus"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    path = shutil.which("prometheus")
    if not path:
        raise SystemExit("prometheus is not on PATH after installing it")
    return path


class MetricsTargets:
    """`count` loopback HTTP/1.1 endpoints answering METRICS_TEXT, on one
    asyncio loop in a thread of this process."""

    def __init__(self, count):
        self.loop = asyncio.new_event_loop()
        self.ports = []
        ready = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(count, ready), daemon=True)
        self.thread.start()
        ready.wait()

    def run(self, count, ready):
        asyncio.set_event_loop(self.loop)
        body = METRICS_TEXT.encode()
        head = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode()

        async def serve(reader, writer):
            try:
                while True:
                    request = await reader.readuntil(b"\r\n\r\n")
                    if not request:
                        break
                    writer.write(head + body)
                    await writer.drain()
            except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                pass
            writer.close()

        async def start():
            servers = []
            for _ in range(count):
                server = await asyncio.start_server(serve, "127.0.0.1", 0)
                servers.append(server)
                self.ports.append(server.sockets[0].getsockname()[1])
            return servers

        self.servers = self.loop.run_until_complete(start())
        ready.set()
        self.loop.run_forever()

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """The reference scraper with its own configuration and data directory."""

    def __init__(self, binary, ports):
        self.dir = tempfile.TemporaryDirectory(prefix="wem-idle-prometheus-")
        config = os.path.join(self.dir.name, "prometheus.yml")
        targets = ", ".join('"127.0.0.1:%d"' % p for p in ports)
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1m\n"
                    "scrape_configs:\n  - job_name: idle\n    static_configs:\n"
                    "      - targets: [%s]\n" % targets)
        self.port = free_port()
        self.log = open(os.path.join(self.dir.name, "prometheus.log"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.dir.name, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def targets_up(self, count):
        url = "http://127.0.0.1:%d/api/v1/targets?state=active" % self.port
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                active = json.load(r)["data"]["activeTargets"]
        except (OSError, ValueError, KeyError):
            return False
        return len(active) == count and all(t["health"] == "up" for t in active)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.dir.cleanup()


def settle_wemd(wemd, run_id, count):
    expected = count * INITIAL_SNAPSHOTS
    settled = wait_until(
        lambda: wemd.stats()["snapshots"] == expected
        and all(s["state"] == "active" for s in wemd.sources(run_id).values()), SETTLE_LIMIT_S)
    if not settled:
        raise SystemExit("sources did not settle: %r" % wemd.stats())


def cpu_share(start, end, elapsed):
    return (end["cpu_s"] - start["cpu_s"]) / elapsed


def report(args, wemd, run_id, readings, elapsed, failures0):
    (base, w0, w1), (p0, p1) = readings
    stats = wemd.stats()
    states = [s["state"] for s in wemd.sources(run_id).values()]
    w_cpu, p_cpu = cpu_share(w0, w1, elapsed), cpu_share(p0, p1, elapsed)
    print("%d idle sources / targets scraped every 1 s, over %.0f s:" % (args.sources, elapsed))
    print("  %-10s %7s %8s %8s" % ("", "CPU %", "user s", "system s") + "  threads")
    for name, a, b, share in (("wemd", w0, w1, w_cpu), ("prometheus", p0, p1, p_cpu)):
        print("  %-10s %7.1f %8.2f %8.2f  %7d" % (name, 100 * share, b["user_s"] - a["user_s"],
                                                  b["system_s"] - a["system_s"], b["threads"]))
    cpu_ratio = w_cpu / p_cpu if p_cpu else float("inf")
    print("  ratio wemd / prometheus: CPU %.2f, threads %.2f"
          % (cpu_ratio, w1["threads"] / p1["threads"]))
    print("  wemd RSS       %.1f MiB at the end (%.1f MiB before the sources, VmHWM %s)"
          % (w1["rss_mib"], base["rss_mib"], status_field(wemd.pid, "VmHWM")))
    print("  wemd open fds  %d at the start of the window, %d at its end"
          % (w0["fds"], w1["fds"]))
    print("  wemd scrapes failed %d during the window; snapshots %d; states %s"
          % (stats["scrape_failures"] - failures0, stats["snapshots"],
             {s: states.count(s) for s in set(states)}))
    figure("idle_cpu_ratio", cpu_ratio)
    figure("idle_threads_ratio", w1["threads"] / p1["threads"])
    figure("idle_cpu_percent", 100 * w_cpu)
    figure("idle_rss_mib", w1["rss_mib"])
    figure("idle_scrape_failures", stats["scrape_failures"] - failures0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=DEFAULT_BUILD)
    parser.add_argument("--sources", type=int, default=256)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = ensure_prometheus()

    wemd = Wemd(build)
    sources = targets = prometheus = None
    try:
        base = proc_reading(wemd.pid)
        run_id = wemd.make_run()
        sources = Sources(build, run_id, count=args.sources, initial=INITIAL_SNAPSHOTS)
        for endpoint in sources.endpoints:
            wemd.register(run_id, endpoint, interval_ms=SCRAPE_INTERVAL_MS)
        targets = MetricsTargets(args.sources)
        prometheus = Prometheus(binary, targets.ports)
        settle_wemd(wemd, run_id, args.sources)
        if not wait_until(lambda: prometheus.targets_up(args.sources), SETTLE_LIMIT_S):
            raise SystemExit("prometheus targets did not come up")
        # A few more intervals, so that the first scrapes' work is over.
        time.sleep(5)
        print("measuring wemd (pid %d) and prometheus (pid %d) for %.0f s"
              % (wemd.pid, prometheus.pid, args.seconds), flush=True)
        failures0 = wemd.stats()["scrape_failures"]
        w0, p0, t0 = proc_reading(wemd.pid), proc_reading(prometheus.pid), time.monotonic()
        time.sleep(args.seconds)
        w1, p1, t1 = proc_reading(wemd.pid), proc_reading(prometheus.pid), time.monotonic()
        report(args, wemd, run_id, ((base, w0, w1), (p0, p1)), t1 - t0, failures0)
    finally:
        if prometheus:
            prometheus.stop()
        if targets:
            targets.close()
        if sources:
            sources.close()
        code, errors = wemd.stop()
        if code != 0 or errors:
            print("wemd ended with %d; standard error: %r" % (code, errors[-2000:]))


if __name__ == "__main__":
    main()
