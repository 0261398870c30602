"""What the idle-cost and soak scripts share: a running wemd, its HTTP API,
the loopback sources of bench/scrape_sources, readings of a process from
/proc (Linux only), and the figure lines of a report."""

import http.client
import json
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_BUILD = os.path.join(REPO, "build-bench")
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
ATTEMPT_ID = "attempt-0"
ROLE = "trainer"


class Wemd:
    """A wemd on loopback with its own data directory under `base`."""

    def __init__(self, build, base=None, concurrency=None):
        self.dir = tempfile.TemporaryDirectory(prefix="wem-soak-", dir=base)
        self.stderr = open(os.path.join(self.dir.name, "wemd.stderr"), "w+")
        args = [os.path.join(build, "server", "wemd"),
                "--data-dir", os.path.join(self.dir.name, "data"), "--listen", "127.0.0.1:0"]
        if concurrency is not None:
            args += ["--scrape-concurrency", str(concurrency)]
        self.args = args
        self.launch()

    def launch(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr,
                                     text=True)
        line = self.proc.stdout.readline()
        prefix = "wemd listening on http://"
        if not line.startswith(prefix):
            self.proc.kill()
            raise RuntimeError("wemd did not start: %r" % line)
        host, port = line[len(prefix):].strip().rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.pid = self.proc.pid

    def call(self, method, path, value=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            body = None if value is None else json.dumps(value)
            headers = {} if value is None else {"content-type": "application/json"}
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
            if r.status >= 300:
                raise RuntimeError("%s %s: %d %r" % (method, path, r.status, data[:200]))
            return json.loads(data)
        finally:
            c.close()

    def make_run(self):
        project = self.call("POST", "/api/experiments/projects", {"name": "soak"})
        experiment = self.call("POST", "/api/experiments/experiments",
                               {"project_id": project["id"], "name": "scraper"})
        return self.call("POST", "/api/experiments/runs",
                         {"experiment_id": experiment["id"], "name": "run"})["id"]

    def register(self, run_id, endpoint, interval_ms=1000, timeout_ms=5000):
        return self.call("POST", "/api/experiments/sources",
                         {"run_id": run_id, "attempt_id": ATTEMPT_ID, "role": ROLE,
                          "endpoint": endpoint, "scrape_interval_ms": interval_ms,
                          "timeout_ms": timeout_ms})

    def sources(self, run_id):
        return {s["id"]: s for s in
                self.call("GET", "/api/experiments/sources?run_id=" + run_id)["sources"]}

    def stats(self):
        return self.call("GET", "/api/experiments/stats")

    def restart(self):
        """Stops wemd as a supervisor would and starts it again on the same
        data; it listens on a new port, which the clients take up as they
        connect again."""
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.launch()

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.stderr.seek(0)
        errors = self.stderr.read()
        self.stderr.close()
        self.dir.cleanup()
        return code, errors


class Sources:
    """One bench/scrape_sources process: `count` sources of `run_id`."""

    def __init__(self, build, run_id, count=1, port=0, capture_ms=0, initial=0, batch=1):
        self.args = [os.path.join(build, "bench", "scrape_sources"), "--run-id", run_id,
                     "--attempt-id", ATTEMPT_ID, "--role", ROLE, "--count", str(count),
                     "--port", str(port), "--capture-ms", str(capture_ms),
                     "--batch", str(batch), "--initial", str(initial)]
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.endpoints = []
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                return
            self.endpoints.append(line)
        raise RuntimeError("scrape_sources ended before it was ready: %r" % self.args)

    def kill(self):
        """Ends the sources the way a crashed trainer does."""
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


def proc_reading(pid):
    """CPU seconds so far, RSS in MiB, open descriptors and threads of `pid`."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    user, system = int(fields[11]) / CLK_TCK, int(fields[12]) / CLK_TCK
    threads = int(fields[17])
    rss_mib = int(fields[21]) * PAGE_KIB / 1024
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return {"cpu_s": user + system, "user_s": user, "system_s": system, "rss_mib": rss_mib,
            "fds": fds, "threads": threads}


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def wait_until(condition, limit_s, period_s=0.5):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(period_s)
    return condition()


def figure(name, value):
    """One machine-readable line per figure, beside the human ones:
    bench/check.sh reads only these and compares each with its target in
    bench/README.md."""
    print("figure %s %.6g" % (name, value), flush=True)
