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

import os
import sys
import threading
import time

from large_run import DEADLINE_TEXT, call, fill, read_of
from wemd_process import Peaks, Sampler, cpu_seconds, figure, mib, status_bytes

READS = int(os.environ.get("READS", "64"))
READ_TIMEOUT_S = 120
SETTLE_S = 10
HEALTH_INTERVAL_S = 0.1


def run_reads(host, port, pid, run_id, ids):
    # The peak counts from here: the fill's own peak is forgotten.
    peaks = Peaks(pid)
    health = []

    def sample_health():
        started = time.monotonic()
        try:
            status, _ = call(host, port, "GET", "/healthz", timeout=30)
        except OSError:
            status = 0
        health.append((time.monotonic() - started, status))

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
    peak, _ = peaks.stop()
    time.sleep(SETTLE_S)
    after = status_bytes(pid, "VmRSS")
    healthz.stop()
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
    figure("table_reads_peak_mib", mib(peak))
    figure("table_reads_settled_mib", mib(after))
    figure("table_reads_deadline_failures", deadline)
    figure("table_reads_failed", sum(k["failed"] for k in kinds.values()))
    figure("table_reads_healthz_max_ms", 1e3 * latencies[-1])
    figure("table_reads_healthz_failed", failed)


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
