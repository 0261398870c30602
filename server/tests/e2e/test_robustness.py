"""Robustness of the real wemd binary against hostile or unlucky clients.

Raw sockets are used where http.client would hide what matters (a reset
instead of an answer, a half-sent body, bytes that are not HTTP at all).
"""

import resource
import signal
import socket
import unittest

from wemd_support import EXIT_TIMEOUT_S, Daemon, DaemonTest, wait_until

# Bounds of any one wait on the daemon; the tests poll, they never sleep.
IO_TIMEOUT_S = 10
HEADER_LIMIT = 64 * 1024
ROUTE_BODY_LIMIT = 2 * 1024 * 1024
CONCURRENT_CONNECTIONS = 1000
# Descriptors the test and the daemon need beyond the concurrent sockets.
SPARE_DESCRIPTORS = 256

PROJECTS = "/api/experiments/projects"


def read_answer(sock):
    """Reads one answer; returns (status, lowercase headers, body).

    Interim 1xx answers are skipped. A missing content-length means the body
    runs to the end of the stream.
    """
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("stream ended inside a head: %r" % data)
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        if status >= 200:
            break
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(data) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("stream ended inside a body")
            data += chunk
        return status, headers, data[:length]
    return status, headers, data + read_to_end(sock)


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Robustness(DaemonTest):
    def connect(self):
        s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
        self.addCleanup(s.close)
        return s

    def assert_still_serving(self):
        self.assertEqual(self.d.request("GET", "/healthz")[::2], (200, b"ok\n"))

    def test_malformed_heads_are_refused_and_others_still_served(self):
        cases = {
            "garbage request line": b"\x16\x03\x01 hello\r\n\r\n",
            "header without colon": b"GET /healthz HTTP/1.1\r\nhost x\r\n\r\n",
            "space before colon": b"GET /healthz HTTP/1.1\r\nhost : x\r\n\r\n",
            "bad content-length": b"POST /api/experiments/projects HTTP/1.1\r\n"
                                  b"content-length: 1x\r\n\r\n",
            "oversized header": b"GET /healthz HTTP/1.1\r\nx-big: "
                                + b"a" * (HEADER_LIMIT + 1024) + b"\r\n\r\n",
        }
        expected = {"oversized header": 431}
        for name, raw in cases.items():
            with self.subTest(name):
                s = self.connect()
                s.sendall(raw)
                try:
                    status, headers, _ = read_answer(s)
                except ConnectionError:
                    status = None  # a plain close is an acceptable refusal
                if status is not None:
                    self.assertEqual(status, expected.get(name, 400))
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertEqual(read_to_end(s), b"")
                self.assert_still_serving()

    def test_a_client_gone_mid_body_does_not_disturb_the_daemon(self):
        s = self.connect()
        s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\ncontent-type: application/json\r\n"
                  b"content-length: 1000\r\n\r\n{\"name\":")
        s.close()
        self.assert_still_serving()
        # Nothing of the half-sent request may have been acted upon.
        self.assertEqual(self.d.request("GET", PROJECTS)[::2], (200, b'{"projects":[]}'))

    def test_bodies_are_judged_by_the_route_limit_and_413_is_read_not_reset(self):
        too_big = b"x" * (ROUTE_BODY_LIMIT + 1)
        # Valid JSON just under the limit: trailing white space pads it.
        fits = b'{"name":"padded"}'.ljust(ROUTE_BODY_LIMIT - 1024, b" ")
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(too_big), too_big)
        cases = {
            "declared length under the limit": (b"content-length: %d\r\n" % len(fits), fits, 201),
            "declared length over the limit": (
                b"content-length: %d\r\n" % len(too_big), too_big, 413),
            "chunked over the limit": (b"transfer-encoding: chunked\r\n", chunked, 413),
        }
        for name, (framing, body, expected) in cases.items():
            with self.subTest(name):
                s = self.connect()
                s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: x\r\n"
                          b"content-type: application/json\r\n" + framing + b"\r\n" + body)
                status, headers, answer = read_answer(s)
                self.assertEqual(status, expected, answer)
                if expected == 413:
                    self.assertEqual(
                        answer, b"Failed to buffer the request body: length limit exceeded")
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertEqual(read_to_end(s), b"")

    def test_expect_continue_over_the_limit_is_answered_without_inviting_the_body(self):
        s = self.connect()
        s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: x\r\n"
                  b"content-type: application/json\r\nexpect: 100-continue\r\n"
                  b"content-length: %d\r\n\r\n" % (ROUTE_BODY_LIMIT + 1))
        # Everything the daemon sends, up to its close, is the one final answer.
        raw = read_to_end(s)
        self.assertTrue(raw.startswith(b"HTTP/1.1 413 "), raw)
        self.assertIn(b"\r\nconnection: close\r\n", raw)

    def test_many_concurrent_connections_are_all_answered(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = CONCURRENT_CONNECTIONS + SPARE_DESCRIPTORS
        if soft < needed:
            if hard != resource.RLIM_INFINITY and hard < needed:
                self.skipTest("descriptor limit %d below %d" % (hard, needed))
            # The daemon of this test is already running with the old limit.
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
            self.d.kill()
            self.d = Daemon()
        sockets = [self.connect() for _ in range(CONCURRENT_CONNECTIONS)]
        for s in sockets:
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n")
        answers = [read_answer(s) for s in sockets]
        self.assertEqual({(status, body) for status, _, body in answers}, {(200, b"ok\n")})
        # Every connection is kept alive and usable for a second request.
        for s in sockets:
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n")
        self.assertEqual({read_answer(s)[2] for s in sockets}, {b"ok\n"})

    def test_sigterm_finishes_the_request_in_flight_and_closes_the_idle_one(self):
        idle = self.connect()
        idle.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n")
        self.assertEqual(read_answer(idle)[2], b"ok\n")

        busy = self.connect()
        body = b'{"name":"late"}'
        busy.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: x\r\n"
                     b"content-type: application/json\r\nexpect: 100-continue\r\n"
                     b"content-length: %d\r\n\r\n" % len(body))
        # The interim answer proves the daemon holds the head before the signal.
        self.assertEqual(busy.recv(64), b"HTTP/1.1 100 Continue\r\n\r\n")
        busy.sendall(body[:5])

        self.d.proc.send_signal(signal.SIGTERM)
        wait_until(lambda: refuses_connections(self.d), "the listener to close",
                   timeout_s=IO_TIMEOUT_S, poll_s=0.01)
        self.assertEqual(read_to_end(idle), b"")
        self.assertIsNone(self.d.proc.poll())  # still waiting for the busy one

        busy.sendall(body[5:])
        status, headers, answer = read_answer(busy)
        self.assertEqual(status, 201, answer)
        self.assertEqual(headers.get("connection"), "close")
        self.assertEqual(read_to_end(busy), b"")
        self.assertEqual(self.d.proc.wait(timeout=EXIT_TIMEOUT_S), 0)


def refuses_connections(daemon):
    try:
        socket.create_connection((daemon.host, daemon.port), timeout=IO_TIMEOUT_S).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:  # caught in the backlog of the closing listener: ask again
        return False


if __name__ == "__main__":
    unittest.main()
