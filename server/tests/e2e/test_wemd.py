"""End-to-end tests of the real wemd binary on loopback: its command line,
and a daemon of each test's own answering HTTP and stopping on SIGTERM.
"""

import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

from wemd_support import EXIT_TIMEOUT_S, WEMD, DaemonTest

USAGE = (
    "Usage: wemd --data-dir PATH [--listen 127.0.0.1:9110] [--ui-dir web/dist] "
    "[--scrape-concurrency 256]\n"
    "The data directory must have exactly one engine owner.\n"
    "Non-loopback listeners require WEM_API_TOKEN (32+ printable characters).\n"
    "Browser login: /login with WEM_API_TOKEN; CLI may use Bearer.\n"
    "Set WEM_PUBLIC_ORIGIN for an explicit HTTPS reverse-proxy origin.\n"
)


def run(*args):
    return subprocess.run([WEMD, *args], capture_output=True, text=True, timeout=EXIT_TIMEOUT_S)


class CommandLine(unittest.TestCase):
    def test_usage_and_version_go_to_stdout_with_status_0(self):
        for flag in ("-h", "--help"):
            r = run(flag, "--listen", "bad")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, USAGE, ""))
        self.assertEqual(len(USAGE.encode()), 357)
        r = run("-V")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "wemd 0.2.0\n", ""))

    def test_errors_are_reported_on_stderr_with_status_1(self):
        cases = [
            ((), "Error: --data-dir is required\n"),
            (("--data-dir",), "Error: --data-dir requires a value\n"),
            (("--bogus", "1"), "Error: unknown option: --bogus\n"),
            (
                ("--data-dir", "d", "--listen", "localhost:9110"),
                "Error: parse --listen\n\nCaused by:\n    invalid socket address syntax\n",
            ),
            (
                ("--scrape-concurrency", "0", "--data-dir", "d"),
                "Error: --scrape-concurrency must be positive\n",
            ),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", stderr))

    def test_a_non_loopback_listener_is_refused_before_the_data_directory_is_made(self):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data")
            r = run("--data-dir", data, "--listen", "0.0.0.0:0")
            self.assertEqual(
                (r.returncode, r.stderr),
                (1, "Error: non-loopback listeners require WEM_API_TOKEN; "
                    "configure a protected environment file\n"),
            )
            self.assertFalse(os.path.exists(data))

    def test_an_engine_that_cannot_open_is_reported_with_its_causes(self):
        with tempfile.NamedTemporaryFile() as f:
            r = run("--data-dir", f.name, "--listen", "127.0.0.1:0")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(
            r.stderr.startswith("Error: open experiment engine\n\nCaused by:\n    0: I/O error: "),
            r.stderr,
        )


class Serving(DaemonTest):
    def test_routes_answer_byte_for_byte(self):
        status, headers, body = self.d.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        status, headers, body = self.d.request("GET", "/")
        self.assertEqual((status, headers.get("location")), (307, "/wem"))
        status, headers, body = self.d.request("GET", "/no/such/path")
        self.assertEqual((status, body), (404, b'{"error":"not found"}'))
        status, headers, body = self.d.request("DELETE", "/api/experiments/projects")
        self.assertEqual((status, body), (405, b""))
        self.assertIn("GET", headers.get("allow", ""))
        self.assertIn("POST", headers.get("allow", ""))

        status, _, body = self.d.post_json("/api/experiments/projects", {"name": " vision "})
        self.assertEqual(status, 201)
        project = json.loads(body)
        self.assertEqual(list(project), ["created_at_ns", "id", "name"])
        self.assertEqual(project["name"], "vision")
        status, _, body = self.d.post_json("/api/experiments/projects", {"name": "vision"})
        self.assertEqual(
            (status, body),
            (500, b'{"error":"storage error: UNIQUE constraint failed: projects.name"}'),
        )
        status, _, body = self.d.post_json("/api/experiments/projects", {"name": "  "})
        self.assertEqual(
            (status, body), (400, b'{"error":"protocol error: project name must not be empty"}')
        )
        status, headers, body = self.d.request(
            "POST", "/api/experiments/projects", '{"name":"x"}', {"content-type": "text/plain"}
        )
        self.assertEqual(status, 415)
        self.assertEqual(body, b"Expected request with `Content-Type: application/json`")
        status, _, body = self.d.request("GET", "/api/experiments/projects")
        self.assertEqual((status, json.loads(body)), (200, {"projects": [project]}))
        status, _, body = self.d.request("GET", "/api/experiments/stats")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["projects"], 1)

    def test_sigterm_closes_idle_connections_and_exits_0(self):
        idle = socket.create_connection((self.d.host, self.d.port), timeout=10)
        # A request completed on the connection makes it an idle keep-alive one.
        idle.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        self.assertIn(b"ok\n", idle.recv(4096))
        started = time.monotonic()
        self.assertEqual(self.d.stop(), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(idle.recv(4096), b"")  # closed by the daemon
        idle.close()

    def test_sigterm_as_soon_as_the_listening_line_is_read_exits_0(self):
        # The fixture's daemon has printed its line and nothing else has happened since.
        self.assertEqual(self.d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
