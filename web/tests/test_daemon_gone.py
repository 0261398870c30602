"""The daemon goes away under an open page: the page says so and stays, and
the failed reads of the next view show their error text; once it is back, the
page says so at once, not at the end of its reconnection's wait.
"""

import json
import re
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from browser_support import UI_DIR, BrowserTest, Daemon, origin

# The reconnection's wait the page must have reached before the daemon comes back: far longer
# than the metadata's read every 5 s, which finds the daemon first.
LONG_RETRY_S = 16


class FailingStandIn:
    """Answers every request on `port` as the daemon answers a failure: 500
    and {"error": message}."""

    def __init__(self, port, message):
        body = json.dumps({"error": message}).encode()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def fail(self):
                self.send_response(500)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.send_header("connection", "close")
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_PATCH = fail

        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DaemonGoesAway(BrowserTest):
    """The daemon stops while its page is open."""

    @classmethod
    def populate(cls):
        cls.run_ids = [cls.d.make_run("p", "e", "first")]
        experiment_id = cls.d.get_json("/api/experiments/runs")["runs"][0]["experiment_id"]
        cls.run_ids.append(cls.d.create("/api/experiments/runs",
                                        {"experiment_id": experiment_id, "name": "second"})["id"])

    def test_a_stopped_daemon_shows_offline_and_the_failed_read(self):
        first, second = self.run_ids
        self.open("/wem/runs/" + first)
        self.wait_one('[data-testid="connection-status"][data-state="open"]', "the live connection")
        self.filter_sidebar("second")
        second_item = '[data-testid="sidebar-item"][data-kind="run"][data-id="%s"]' % second
        self.wait_one(second_item, "the second run in the sidebar")
        address = origin(self.d)

        self.assertEqual(self.d.stop(), 0)
        self.wait_one('[data-testid="connection-status"][data-state="offline"]',
                      "the page to show the daemon is unreachable")
        # The page stays: what it showed is still there.
        self.assertTrue(self.find('[data-testid="sidebar"]'))
        self.wait_one(second_item, "the second run still in the sidebar")

        # Something answers again, with failures: the next view shows their text where its
        # content would be.
        message = "storage error: disk I/O error (stand-in)"
        stand_in = FailingStandIn(self.d.port, message)
        self.addCleanup(stand_in.close)
        self.click(second_item, "the second run's entry")
        self.wait(lambda: self.path() == "/wem/runs/" + second, "the second run's address")
        self.wait(lambda: any(message in e.text for e in
                              self.find('[data-testid="view"] [data-testid="error"]')),
                  "the failed read's error text in the view")
        self.assertEqual(self.browser.execute_script("return location.origin"), address)


class DaemonComesBack(BrowserTest):
    """The daemon stops while its page is open, and starts again on the same
    address while the page waits long between its tries."""

    def test_the_badge_is_live_as_soon_as_the_daemon_answers_again(self):
        self.open("/wem/")
        status = '[data-testid="connection-status"]'
        self.wait_one(status + '[data-state="open"]', "the live connection")
        port = self.d.port
        self.assertEqual(self.d.stop(), 0)

        def retry_s():
            found = self.find(status + '[data-state="offline"]')
            wait = re.search(r"retrying in (\d+) s", found[0].get_attribute("title") or "") \
                if found else None
            return int(wait.group(1)) if wait else 0
        self.wait(lambda: retry_s() >= LONG_RETRY_S, "a wait of %d s between tries" % LONG_RETRY_S,
                  timeout_s=2 * 2 * LONG_RETRY_S)
        waiting_since = time.monotonic()

        self.d = Daemon("--ui-dir", UI_DIR, "--listen", "127.0.0.1:%d" % port)
        self.addCleanup(self.d.kill)
        self.wait_one(status + '[data-state="open"]', "the live connection again")
        self.assertLess(time.monotonic() - waiting_since, LONG_RETRY_S - 1,
                        "the badge waited for the reconnection's next try")


if __name__ == "__main__":
    unittest.main()
