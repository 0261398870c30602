#!/usr/bin/env python3
"""Helpers for run.sh: seed a daemon with data, and measure its memory.

  client.py seed HOST PORT PROJECTS   creates PROJECTS projects and one
                                      experiment; prints the experiment's id
                                      as JSON
  client.py rss HOST PORT PID CONNS   prints the daemon's RSS idle and with
                                      CONNS open keep-alive connections
"""

import http.client
import json
import resource
import socket
import subprocess
import sys
import time

TIMEOUT_S = 10
# Connections settle quickly on loopback; give the daemon a moment to finish
# allocating before reading its RSS, but never wait unbounded.
SETTLE_S = 1.0


def post(host, port, path, value):
    c = http.client.HTTPConnection(host, port, timeout=TIMEOUT_S)
    try:
        c.request("POST", path, json.dumps(value), {"content-type": "application/json"})
        r = c.getresponse()
        body = r.read()
        if r.status != 201:
            sys.exit("POST %s: %d %r" % (path, r.status, body))
        return json.loads(body)
    finally:
        c.close()


def seed(host, port, projects):
    first = None
    for i in range(projects):
        project = post(host, port, "/api/experiments/projects", {"name": "bench-%d" % i})
        first = first or project
    experiment = post(host, port, "/api/experiments/experiments",
                      {"project_id": first["id"], "name": "bench"})
    print(json.dumps(experiment["id"]))


def rss_kib(pid):
    # ps rather than /proc keeps this usable on macOS too.
    out = subprocess.run(["ps", "-o", "rss=", "-p", str(pid)], capture_output=True, text=True)
    return int(out.stdout.strip())


def rss(host, port, pid, conns):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < conns + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, conns + 64), hard))
    time.sleep(SETTLE_S)
    idle = rss_kib(pid)
    sockets = []
    for _ in range(conns):
        s = socket.create_connection((host, port), timeout=TIMEOUT_S)
        s.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        sockets.append(s)
    for s in sockets:
        data = b""
        while not data.endswith(b"ok\n"):
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("connection closed before its answer")
            data += chunk
    time.sleep(SETTLE_S)
    held = rss_kib(pid)
    for s in sockets:
        s.close()
    print("rss_idle_kib=%d rss_%d_conns_kib=%d per_conn_kib=%.1f"
          % (idle, conns, held, (held - idle) / conns))


def main(argv):
    if len(argv) == 5 and argv[1] == "seed":
        seed(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 6 and argv[1] == "rss":
        rss(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
