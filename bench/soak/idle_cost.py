#!/usr/bin/env python3
"""CPU and memory of wemd while it scrapes idle sources.

Starts wemd and `--sources` loopback sources (bench/scrape_sources), each
holding a few snapshots and capturing nothing afterwards, registers them
through the HTTP API with a scrape interval of 1 s, waits until everything is
stored and every source is active, then lets wemd scrape nothing new for
`--seconds` and reads its CPU time, RSS, threads and open descriptors from
/proc.

    ninja -C build-bench wemd scrape_sources
    bench/soak/idle_cost.py [--build build-bench] [--sources 256] [--seconds 60]
"""

import argparse
import os
import time

from harness import DEFAULT_BUILD, Sources, Wemd, proc_reading, status_field, wait_until

INITIAL_SNAPSHOTS = 8


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=DEFAULT_BUILD)
    parser.add_argument("--sources", type=int, default=256)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    wemd = Wemd(build)
    sources = None
    try:
        base = proc_reading(wemd.pid)
        run_id = wemd.make_run()
        sources = Sources(build, run_id, count=args.sources, initial=INITIAL_SNAPSHOTS)
        for endpoint in sources.endpoints:
            wemd.register(run_id, endpoint, interval_ms=1000)
        expected = args.sources * INITIAL_SNAPSHOTS
        settled = wait_until(
            lambda: wemd.stats()["snapshots"] == expected
            and all(s["state"] == "active" for s in wemd.sources(run_id).values()), 60)
        if not settled:
            raise SystemExit("sources did not settle: %r" % wemd.stats())
        # One more interval, so that the first scrapes' work is over.
        time.sleep(2)
        print("measuring wemd (pid %d) for %.0f s" % (wemd.pid, args.seconds), flush=True)
        start, t0 = proc_reading(wemd.pid), time.monotonic()
        failures0 = wemd.stats()["scrape_failures"]
        time.sleep(args.seconds)
        end, elapsed = proc_reading(wemd.pid), time.monotonic() - t0
        stats = wemd.stats()
        states = [s["state"] for s in wemd.sources(run_id).values()]
        cpu = (end["cpu_s"] - start["cpu_s"]) / elapsed
        print("wemd idle with %d sources scraped every 1 s, over %.0f s:" % (args.sources, elapsed))
        print("  CPU            %.1f %% of one core (%.2f CPU s: %.2f user, %.2f system)"
              % (100 * cpu, end["cpu_s"] - start["cpu_s"], end["user_s"] - start["user_s"],
                 end["system_s"] - start["system_s"]))
        print("  RSS            %.1f MiB at the end (%.1f MiB before the sources, VmHWM %s)"
              % (end["rss_mib"], base["rss_mib"], status_field(wemd.pid, "VmHWM")))
        print("  threads        %d" % end["threads"])
        print("  open fds       %d at the start of the window, %d at its end"
              % (start["fds"], end["fds"]))
        print("  scrapes failed %d during the window; snapshots %d; states %s"
              % (stats["scrape_failures"] - failures0, stats["snapshots"],
                 {s: states.count(s) for s in set(states)}))
    finally:
        if sources:
            sources.close()
        code, errors = wemd.stop()
        if code != 0 or errors:
            print("wemd ended with %d; standard error: %r" % (code, errors[-2000:]))


if __name__ == "__main__":
    main()
