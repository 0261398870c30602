"""The real wemd scraping snapshot sources on loopback.

The sources here are small pull-protocol servers written in Python
(`PullSource`), so that these tests do not depend on the snapshot source
library.
"""

import threading
import time
import unittest

from wemd_support import WAIT_S, DaemonTest, PullSource, wait_until

# A source that hangs for HANG_S (below the scrape's time-out) must not hold
# up a stop: the stop ends within STOP_BOUND_S, well under the hang and with
# room for a slow (sanitized, busy) machine.
HANG_S = 60
STOP_BOUND_S = 30
SCRAPE_TIMEOUT_MS = 90_000


class Scraping(DaemonTest):
    def setUp(self):
        super().setUp()
        self.sources = []

    def tearDown(self):
        self.assertEqual(self.d.stop(), 0)
        for s in self.sources:
            s.close()

    def source(self, run_id, pull, **extra):
        self.sources.append(pull)
        return self.d.register(run_id, pull.endpoint, **extra)

    def test_registered_sources_are_drained_and_failures_recorded(self):
        run_id = self.d.make_run()
        good = self.source(run_id, PullSource(run_id, 150))
        wrong = self.source(run_id, PullSource(run_id, 5, role="evaluator"),
                            scrape_interval_ms=100, timeout_ms=500)

        wait_until(lambda: self.d.stats()["snapshots"] == 150
                   and self.d.sources(run_id)[wrong["id"]]["state"] == "stale",
                   "150 snapshots and a stale source")
        sources = self.d.sources(run_id)
        self.assertEqual(sources[good["id"]]["state"], "active")
        self.assertEqual(sources[good["id"]]["source_session_id"], "session_1")
        self.assertIsNone(sources[good["id"]]["last_error"])
        self.assertEqual(sources[wrong["id"]]["last_error"],
                         "invalid input: source descriptor identity does not match registration")
        self.assertFalse(any("history" in p for p in self.sources[1].paths))
        self.assertGreaterEqual(self.d.stats()["scrape_failures"], 1)
        # The first success moved the run from created to running.
        runs = self.d.get_json("/api/experiments/runs")["runs"]
        self.assertEqual([r["status"] for r in runs if r["id"] == run_id], ["running"])

    def test_sigterm_stops_the_scraper_while_a_source_hangs(self):
        run_id = self.d.make_run()
        hanging = threading.Event()
        pull = PullSource(run_id, 1)
        original = pull.answer

        def hang(path):
            hanging.set()
            # Far beyond the stop's bound below (a stop that waited for the
            # source would show), below the scrape's time-out; released when
            # the source stops.
            pull.released.wait(HANG_S)
            return original(path)

        pull.answer = hang
        self.source(run_id, pull, scrape_interval_ms=10000, timeout_ms=SCRAPE_TIMEOUT_MS)
        self.assertTrue(hanging.wait(WAIT_S))
        started = time.monotonic()
        self.assertEqual(self.d.stop(), 0)
        self.assertLess(time.monotonic() - started, STOP_BOUND_S)


if __name__ == "__main__":
    unittest.main()
