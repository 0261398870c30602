"""A WemSource served on loopback, scraped by the real wemd and read back
through the daemon's snapshot endpoints.

Run by ctest as `source_scraped_by_wemd` with the built package on PYTHONPATH
and the daemon's path in WEMD.
"""

import json
import os
import sys
import unittest

from wem import WemSource

# The daemon helper is the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "server", "tests", "e2e"))
from wemd_support import DaemonTest, wait_until  # noqa: E402


class SourceScrapedByWemd(DaemonTest):
    def tearDown(self):
        self.assertEqual(self.d.stop(), 0)

    def test_captured_snapshots_come_back_through_the_daemon(self):
        run_id = self.d.make_run("vision", "resnet", "r")
        identity = {"project": "vision", "experiment": "resnet", "run_id": run_id,
                    "attempt_id": "0", "role": "trainer"}
        source = WemSource(json.dumps(identity))
        try:
            endpoint = source.serve("127.0.0.1:0")
            # More than one page, so the daemon drains back to back.
            for step in range(100):
                source.capture_batch_json(json.dumps(
                    [{"state": {"loss": step + 0.5, "phase": "train"}, "axes": {"step": step}}]))
            registered = self.d.register(run_id, endpoint, attempt_id="0")

            def latest():
                status, _, body = self.d.post_json("/api/snapshots/latest", {"run_id": run_id})
                self.assertEqual(status, 200, body)
                return json.loads(body)["snapshots"]

            # One source: the answer holds its newest snapshot, once there is one.
            wait_until(lambda: [s["sequence"] for s in latest()] == [99],
                       "the daemon to store the newest snapshot")
            (snapshot,) = latest()
            self.assertEqual(snapshot["source_id"], registered["id"])
            self.assertEqual(snapshot["source_session_id"], source.source_session_id)
            self.assertEqual(snapshot["state"], {"loss": 99.5, "phase": "train"})
            self.assertEqual(snapshot["axes"], {"step": 99})

            self.assertEqual(self.d.get_json("/api/snapshots/%d" % snapshot["id"]), snapshot)
            self.assertEqual(self.d.stats()["snapshots"], 100)
            (listed,) = self.d.sources(run_id).values()
            self.assertEqual((listed["state"], listed["last_error"]), ("active", None))
        finally:
            source.close()


if __name__ == "__main__":
    unittest.main()
