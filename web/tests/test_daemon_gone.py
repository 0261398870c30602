"""The daemon goes away under an open page: the page says so and stays, and
the failed reads of the next view show their error text.
"""

import json
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from browser_support import BrowserTest, origin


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


if __name__ == "__main__":
    unittest.main()
