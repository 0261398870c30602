"""A WemSource served on loopback, scraped by the real wemd and read back
through the daemon's snapshot endpoints.

Run by ctest as `source_scraped_by_wemd` with the built package on PYTHONPATH
and the daemon's path in WEMD.
"""

import http.client
import json
import os
import subprocess
import tempfile
import time
import unittest

from wem import WemSource

WEMD = os.environ.get("WEMD", "wemd")
WAIT_S = 20
POLL_S = 0.02


class Daemon:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen(
            [WEMD, "--data-dir", os.path.join(self.dir.name, "data"), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        prefix = "wemd listening on http://"
        if not line.startswith(prefix):
            self.proc.kill()
            raise RuntimeError("no listening line: %r" % line)
        self.host, port = line[len(prefix):].strip().rsplit(":", 1)
        self.port = int(port)

    def call(self, method, path, value=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            body = None if value is None else json.dumps(value)
            headers = {} if value is None else {"content-type": "application/json"}
            c.request(method, path, body, headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def make(self, path, value):
        status, body = self.call("POST", path, value)
        if status != 201:
            raise AssertionError((status, body))
        return json.loads(body)

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=20)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return code


class SourceScrapedByWemd(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()

    def tearDown(self):
        self.assertEqual(self.d.stop(), 0)

    def test_captured_snapshots_come_back_through_the_daemon(self):
        project = self.d.make("/api/experiments/projects", {"name": "vision"})
        experiment = self.d.make("/api/experiments/experiments",
                                 {"project_id": project["id"], "name": "resnet"})
        run = self.d.make("/api/experiments/runs", {"experiment_id": experiment["id"], "name": "r"})
        identity = {"project": "vision", "experiment": "resnet", "run_id": run["id"],
                    "attempt_id": "0", "role": "trainer"}
        source = WemSource(json.dumps(identity))
        try:
            endpoint = source.serve("127.0.0.1:0")
            # More than one page, so the daemon drains back to back.
            for step in range(100):
                source.capture_batch_json(json.dumps(
                    [{"state": {"loss": step + 0.5, "phase": "train"}, "axes": {"step": step}}]))
            registered = self.d.make("/api/experiments/sources",
                                     {"run_id": run["id"], "attempt_id": "0", "role": "trainer",
                                      "endpoint": endpoint})

            def latest():
                status, body = self.d.call("POST", "/api/snapshots/latest", {"run_id": run["id"]})
                self.assertEqual(status, 200, body)
                return json.loads(body)

            deadline = time.monotonic() + WAIT_S
            while time.monotonic() < deadline:
                answer = latest()
                if answer["snapshots"] and answer["snapshots"][0]["sequence"] == 99:
                    break
                time.sleep(POLL_S)
            else:
                self.fail("the daemon did not store the newest snapshot: %r" % (answer,))

            snapshot = answer["snapshots"][0]
            self.assertEqual(snapshot["source_id"], registered["id"])
            self.assertEqual(snapshot["source_session_id"], source.source_session_id)
            self.assertEqual(snapshot["state"], {"loss": 99.5, "phase": "train"})
            self.assertEqual(snapshot["axes"], {"step": 99})

            status, body = self.d.call("GET", "/api/snapshots/%d" % snapshot["id"])
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), snapshot)

            status, body = self.d.call("GET", "/api/experiments/stats")
            self.assertEqual(json.loads(body)["snapshots"], 100)
            status, body = self.d.call("GET", "/api/experiments/sources?run_id=" + run["id"])
            (listed,) = json.loads(body)["sources"]
            self.assertEqual((listed["state"], listed["last_error"]), ("active", None))
        finally:
            source.close()


if __name__ == "__main__":
    unittest.main()
