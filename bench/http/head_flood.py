#!/usr/bin/env python3
"""wemd's resident memory after a flood of connections that never finish
their request head.

CONNS (2,000) connections each send HEAD_KIB (60) KiB of an unfinished
request head and then nothing, so that the daemon holds a buffer for each
until it closes them at its header deadline (30 s). The script prints the
daemon's RSS before the flood, at its peak, and SETTLE_S (10) s after the
last of them is gone, with the load average, RUNS (2) times on one daemon.

Usage: python3 bench/http/head_flood.py [--wemd PATH] [--conns N] [--runs N]
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

from wemd_process import Sampler, figure, mib, status_bytes

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEAD_KIB = 60
# The daemon's header deadline is 30 s; the flood's connections are gone
# once the server has closed every one of them.
GONE_WAIT_S = 60
SETTLE_S = 10
START_WAIT_S = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def load_average():
    return "%.1f %.1f %.1f" % os.getloadavg()


def start_wemd(path, data_dir, port):
    daemon = subprocess.Popen([path, "--data-dir", data_dir, "--listen", "127.0.0.1:%d" % port],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + START_WAIT_S
    for line in daemon.stdout:
        if "listening" in line:
            return daemon
        if time.monotonic() > deadline:
            break
    daemon.kill()
    sys.exit("wemd did not start")


def flood(port, conns):
    """Opens `conns` connections, each with an unfinished head; returns them."""
    head = b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pad: "
    pad = b"a" * (HEAD_KIB * 1024 - len(head))
    sockets = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=GONE_WAIT_S)
        s.sendall(head + pad)
        sockets.append(s)
    return sockets


def wait_gone(sockets):
    """Waits until the server has closed every connection (each read ends)."""
    deadline = time.monotonic() + GONE_WAIT_S
    for s in sockets:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wemd", default=os.path.join(REPO, "build", "server", "wemd"))
    parser.add_argument("--conns", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.conns + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.conns + 64), hard))

    with tempfile.TemporaryDirectory() as data_dir:
        port = free_port()
        daemon = start_wemd(args.wemd, data_dir, port)
        threading.Thread(target=lambda: [None for _ in daemon.stdout], daemon=True).start()
        try:
            for run in range(1, args.runs + 1):
                time.sleep(1)
                before = status_bytes(daemon.pid, "VmRSS")
                peak = [before]
                sampler = Sampler(0.05, lambda: peak.append(status_bytes(daemon.pid, "VmRSS")))
                sockets = flood(port, args.conns)
                wait_gone(sockets)
                sampler.stop()
                time.sleep(SETTLE_S)
                after = status_bytes(daemon.pid, "VmRSS")
                print("run %d: %d connections of %d KiB heads: RSS before %.1f MiB, peak %.1f MiB, "
                      "%d s after they are gone %.1f MiB (load average %s)"
                      % (run, args.conns, HEAD_KIB, mib(before), mib(max(peak)), SETTLE_S,
                         mib(after), load_average()), flush=True)
                figure("head_flood_rss_after_mib_run%d" % run, mib(after - before))
        finally:
            daemon.terminate()
            daemon.wait(timeout=60)


if __name__ == "__main__":
    main()
