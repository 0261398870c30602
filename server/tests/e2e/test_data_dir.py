"""The data directory from the outside: one daemon owns it, a damaged or
emptied snapshot store is named in the log, and the daemon goes on."""

import json
import os
import signal
import subprocess
import tempfile
import unittest

from wemd_support import EXIT_TIMEOUT_S, WEMD, Daemon, PullSource, daemon_environment, wait_until

# Snapshots scraped before the store is damaged: with the padding below they
# fill a few hundred pages of the store, most of them the states' own.
STORED = 300
PADDING = "x" * 2000
PAGE_BYTES = 4096
DAMAGED_PAGES = 3


class PaddedSource(PullSource):
    """A pull source whose states are large enough to fill pages of their own."""

    def answer(self, path):
        body = super().answer(path)
        for snapshot in (body or {}).get("snapshots", []):
            snapshot["state"]["notes"] = PADDING
        return body


def stop_with_log(daemon):
    """Stops `daemon` with SIGTERM: its exit status and what it wrote on
    standard error. Its data directory, given by the test, stays."""
    daemon.proc.send_signal(signal.SIGTERM)
    _, err = daemon.proc.communicate(timeout=EXIT_TIMEOUT_S)
    daemon.dir.cleanup()
    return daemon.proc.returncode, err


class DataDirTest(unittest.TestCase):
    def setUp(self):
        holder = tempfile.TemporaryDirectory()
        self.addCleanup(holder.cleanup)
        self.data = os.path.join(holder.name, "data")
        self.store = os.path.join(self.data, "snapshots.db")
        self.metadata = os.path.join(self.data, "metadata.db")

    def start(self):
        daemon = Daemon(data_dir=self.data)
        self.addCleanup(lambda: daemon.proc.poll() is None and daemon.kill())
        return daemon

    def fill(self):
        """A daemon's scrape of STORED snapshots of one run, then its clean
        stop; the run's id."""
        daemon = self.start()
        run_id = daemon.make_run()
        source = PaddedSource(run_id, STORED)
        self.addCleanup(source.close)
        daemon.register(run_id, source.endpoint, scrape_interval_ms=100, timeout_ms=900)
        wait_until(lambda: daemon.stats()["snapshots"] == STORED, "the source to be drained")
        status, log = stop_with_log(daemon)
        self.assertEqual(status, 0, log)
        self.assertEqual(log, "")
        return run_id

    def test_a_second_daemon_on_the_directory_exits_at_once_naming_the_owner(self):
        first = self.start()
        second = subprocess.run(
            [WEMD, "--data-dir", self.data, "--listen", "127.0.0.1:0"], capture_output=True,
            text=True, env=daemon_environment(), timeout=EXIT_TIMEOUT_S)
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(second.stdout, "")
        self.assertIn("data directory %s is in use by process %d" % (self.data, first.proc.pid),
                      second.stderr)
        # The first goes on; once it is killed the kernel lets the lock go.
        self.assertEqual(first.request("GET", "/healthz")[2], b"ok\n")
        first.proc.kill()
        first.proc.wait(timeout=EXIT_TIMEOUT_S)
        first.dir.cleanup()
        third = self.start()
        self.assertEqual(third.request("GET", "/healthz")[2], b"ok\n")

    def test_a_deleted_lock_file_lets_no_second_daemon_in(self):
        first = self.start()
        os.remove(os.path.join(self.data, "wem.lock"))
        second = subprocess.run(
            [WEMD, "--data-dir", self.data, "--listen", "127.0.0.1:0"], capture_output=True,
            text=True, env=daemon_environment(), timeout=EXIT_TIMEOUT_S)
        self.assertEqual(second.returncode, 1)
        self.assertIn("data directory %s is in use by another wem engine" % self.data,
                      second.stderr)
        self.assertEqual(first.request("GET", "/healthz")[2], b"ok\n")

    def damage(self):
        """Overwrites DAMAGED_PAGES pages that hold states (their padding
        shows them) in the middle of the run's history; the schema and the
        indexes stay whole, so the daemon opens and answers until a read
        meets them."""
        with open(self.store, "r+b") as store:
            pages = store.read()
            held = [at for at in range(0, len(pages), PAGE_BYTES)
                    if PADDING[:1000].encode() in pages[at:at + PAGE_BYTES]]
            middle = len(held) // 2
            for at in held[middle:middle + DAMAGED_PAGES]:
                store.seek(at)
                store.write(b"\xa5" * PAGE_BYTES)

    def test_a_recovered_store_serves_what_still_reads_and_records_the_rest_as_gaps(self):
        run_id = self.fill()
        self.damage()
        recovered = subprocess.run(
            [WEMD, "--data-dir", self.data, "--recover", "snapshots.db"], capture_output=True,
            text=True, env=daemon_environment(), timeout=EXIT_TIMEOUT_S)
        self.assertEqual((recovered.returncode, recovered.stderr), (0, ""))
        lines = recovered.stdout.splitlines()
        self.assertEqual(lines[0], "Moved the damaged store to %s; a new %s holds what it still "
                         "read." % (os.path.join(self.data, "damaged-1"), self.store))
        came_back = int(lines[1].split()[1])
        self.assertGreaterEqual(came_back, STORED - 2 * DAMAGED_PAGES)
        self.assertLess(came_back, STORED)
        gaps = [line for line in lines if line.startswith("Missing, recorded as a gap: ")]
        self.assertGreaterEqual(len(gaps), 1, recovered.stdout)
        daemon = self.start()
        stats = daemon.stats()
        self.assertEqual((stats["snapshots"], stats["cursor_gaps"]), (came_back, len(gaps)))
        before_id, read = None, 0
        while True:
            request = {"run_id": run_id, "limit": 64}
            if before_id is not None:
                request["before_id"] = before_id
            status, _, body = daemon.post_json("/api/snapshots/history", request)
            self.assertEqual(status, 200, body)
            page = json.loads(body)
            read += len(page["snapshots"])
            before_id = page["next_before_id"]
            if before_id is None:
                break
        self.assertEqual(read, came_back)
        status, log = stop_with_log(daemon)
        self.assertEqual((status, log), (0, ""))

    def test_a_damaged_store_is_named_once_and_its_answers_keep_their_texts(self):
        run_id = self.fill()
        self.damage()
        daemon = self.start()
        failures = []
        before_id = None
        for _ in range(STORED):
            request = {"run_id": run_id, "limit": 8}
            if before_id is not None:
                request["before_id"] = before_id
            status, _, body = daemon.post_json("/api/snapshots/history", request)
            if status != 200:
                failures.append((status, json.loads(body)))
                if len(failures) == 2:
                    break
                continue
            before_id = json.loads(body)["next_before_id"]
            if before_id is None:
                break
        self.assertEqual(len(failures), 2, "the damage was never met")
        for status, body in failures:
            self.assertEqual(status, 500)
            self.assertEqual(body, {"error": "storage error: database disk image is malformed"})
        status, log = stop_with_log(daemon)
        self.assertEqual(log.count("Wem found the database"), 1, log)
        self.assertIn("Wem found the database %s damaged (database disk image is malformed)"
                      % self.store, log)
        self.assertIn('README.md says under "A damaged store"', log)

    def test_an_emptied_store_is_warned_of_and_the_daemon_goes_on(self):
        run_id = self.fill()
        os.truncate(self.store, 0)
        daemon = self.start()
        # Still scraping: the run's source is read again from its start.
        wait_until(lambda: daemon.stats()["snapshots"] == STORED, "the source to be read again")
        self.assertEqual(len(daemon.sources(run_id)), 1)
        status, log = stop_with_log(daemon)
        self.assertEqual(status, 0, log)
        self.assertIn("Wem warning: %s holds no snapshots, while %s records 1 source(s) whose "
                      "snapshots were stored" % (self.store, self.metadata), log)


if __name__ == "__main__":
    unittest.main()
