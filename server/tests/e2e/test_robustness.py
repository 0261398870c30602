"""Robustness of the real wemd binary against hostile or unlucky clients.

Raw sockets are used where http.client would hide what matters (a reset
instead of an answer, a half-sent body, bytes that are not HTTP at all).
"""

import concurrent.futures
import resource
import select
import signal
import socket
import time
import unittest

from wemd_support import (EXIT_TIMEOUT_S, WEMD_STALLING_READS, Daemon, DaemonTest, read_answer,
                          read_to_end, wait_until)

# Bounds of any one wait on the daemon; the tests poll, they never sleep.
IO_TIMEOUT_S = 10
HEADER_LIMIT = 64 * 1024
ROUTE_BODY_LIMIT = 2 * 1024 * 1024
CONCURRENT_CONNECTIONS = 1000
# Descriptors the test and the daemon need beyond the concurrent sockets.
SPARE_DESCRIPTORS = 256

PROJECTS = "/api/experiments/projects"
LATEST = "/api/snapshots/latest"
SUMMARY = "/api/tables/summary"

# The daemon's deadlines for a client that stops (its HTTP server's defaults);
# the whole body gets a second more for every BODY_RATE_FLOOR bytes of the limit.
BODY_GAP_S = 30
BODY_RATE_FLOOR = 64 * 1024
WHOLE_BODY_S = 30 + ROUTE_BODY_LIMIT // BODY_RATE_FLOOR
IDLE_S = 75
WRITE_IDLE_S = 30
# How much later than its deadline a connection may be seen to close.
DEADLINE_SLACK_S = 10
# Ten projects with names this long make the project list a ~19 MB answer.
BIG_NAME_BYTES = 1_900_000
BIG_PROJECTS = 10
NEVER_READING_CLIENTS = 20
# The longest the daemon may take to begin all their answers, however busy the machine.
ANSWERS_MADE_S = 120
CUT_POLL_S = 0.1
# How far above where it started the daemon's memory may stay once they are cut.
MEMORY_SLACK_BYTES = 64 * 1024 * 1024
# The daemon keeps this many descriptors out of its connection bound; the
# flood is more than the whole low limit.
DESCRIPTOR_RESERVE = 256
LOW_DESCRIPTOR_LIMIT = 512
FLOOD_CONNECTIONS = 600
HEALTHZ_WAIT_S = 5
# The test build WEMD_STALLING_READS holds every large read (snapshot, chart,
# table and view reads) until the read is cancelled or reaches its deadline,
# TABLE_READ_S after it began.
TABLE_READ_S = 30


def seconds_until_closed(sock, begun):
    """Reads until the daemon closes `sock` (nothing is expected of it); the
    time from `begun`."""
    sock.settimeout(IDLE_S + DEADLINE_SLACK_S)
    try:
        read_to_end(sock)
    except ConnectionResetError:
        pass
    return time.monotonic() - begun


def daemon_held_ports(daemon):
    """The client ports of the loopback connections whose daemon end the
    daemon holds. Once it closes that end the kernel may still be sending
    what it wrote (the client is not reading), but the socket has no owner:
    its inode in /proc/net/tcp is 0, as for a connection not yet accepted."""
    local = ":%04X" % daemon.port
    held = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(local) and fields[9] != "0":
                held.add(int(fields[2].rsplit(":", 1)[1], 16))
    return held


def daemon_holds(daemon, client_port):
    """Whether the daemon holds its end of the loopback connection from
    `client_port` (see daemon_held_ports)."""
    return client_port in daemon_held_ports(daemon)


def is_closed(sock):
    """Whether the daemon has closed `sock`, without waiting."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


class Robustness(DaemonTest):
    def connect(self):
        s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
        self.addCleanup(s.close)
        return s

    def assert_still_serving(self):
        self.assertEqual(self.d.request("GET", "/healthz")[::2], (200, b"ok\n"))

    def allow_descriptors(self, needed):
        """Raises this process's soft descriptor limit to `needed` for the test,
        or skips it; True when the limit was raised (a daemon started before
        runs with the old one)."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft >= needed:
            return False
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest("descriptor limit %d below %d" % (hard, needed))
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        return True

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
                s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: 127.0.0.1\r\n"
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
        s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                  b"content-type: application/json\r\nexpect: 100-continue\r\n"
                  b"content-length: %d\r\n\r\n" % (ROUTE_BODY_LIMIT + 1))
        # Everything the daemon sends, up to its close, is the one final answer.
        raw = read_to_end(s)
        self.assertTrue(raw.startswith(b"HTTP/1.1 413 "), raw)
        self.assertIn(b"\r\nconnection: close\r\n", raw)

    def test_many_concurrent_connections_are_all_answered(self):
        if self.allow_descriptors(CONCURRENT_CONNECTIONS + SPARE_DESCRIPTORS):
            self.d.kill()
            self.d = Daemon()
        sockets = [self.connect() for _ in range(CONCURRENT_CONNECTIONS)]
        for s in sockets:
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        answers = [read_answer(s) for s in sockets]
        self.assertEqual({(status, body) for status, _, body in answers}, {(200, b"ok\n")})
        # Every connection is kept alive and usable for a second request.
        for s in sockets:
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        self.assertEqual({read_answer(s)[2] for s in sockets}, {b"ok\n"})

    def test_sigterm_finishes_the_request_in_flight_and_closes_the_idle_one(self):
        idle = self.connect()
        idle.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        self.assertEqual(read_answer(idle)[2], b"ok\n")

        busy = self.connect()
        body = b'{"name":"late"}'
        busy.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: 127.0.0.1\r\n"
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

    def test_broken_chunk_framing_is_answered_400_then_closed(self):
        for size in (b"zz", b"-1", b"1" + b"0" * 16):  # the last overflows 64 bits
            with self.subTest(size):
                s = self.connect()
                s.sendall(b"POST /api/experiments/projects HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          b"content-type: application/json\r\ntransfer-encoding: chunked\r\n"
                          b"\r\n" + size + b"\r\n{}\r\n0\r\n\r\n")
                status, headers, answer = read_answer(s)
                self.assertEqual((status, headers.get("content-type"), answer),
                                 (400, "text/plain; charset=utf-8",
                                  b"Failed to buffer the request body: chunk size is not 1 to 16 "
                                  b"hexadecimal digits"))
                self.assertEqual(headers.get("connection"), "close")
                self.assertEqual(read_to_end(s), b"")

    # Slow: the daemon's real deadlines, run side by side so that the test
    # takes about the longest of them.
    def test_clients_that_stop_are_cut_within_their_bounds_and_memory_returns(self):
        for i in range(BIG_PROJECTS):
            self.d.create(PROJECTS, {"name": chr(ord("a") + i) * BIG_NAME_BYTES})
        answer_bytes = len(self.d.request("GET", PROJECTS, timeout_s=ANSWERS_MADE_S)[2])
        baseline = self.d.resident_bytes()
        cases = {"stalled body": (self.stalled_body, BODY_GAP_S),
                 "endless chunked body": (self.endless_chunked_body, WHOLE_BODY_S),
                 "idle connection": (self.idle_connection, IDLE_S)}
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            cut_after = {name: (pool.submit(case), bound) for name, (case, bound) in cases.items()}
            self.assert_unread_answers_are_cut_and_freed(answer_bytes, baseline)
            for name, (seconds, bound) in cut_after.items():
                with self.subTest(name):
                    self.assertGreaterEqual(seconds.result(), bound - 1)
                    self.assertLessEqual(seconds.result(), bound + DEADLINE_SLACK_S)

    def stalled_body(self):
        s = self.connect()
        s.sendall(b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                  b"content-length: 100\r\n\r\n{" % LATEST.encode())
        return seconds_until_closed(s, time.monotonic())

    def endless_chunked_body(self):
        """Sends a byte a second, so never a gap, until the daemon closes."""
        s = self.connect()
        s.sendall(b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                  b"transfer-encoding: chunked\r\n\r\n" % LATEST.encode())
        begun = time.monotonic()
        while time.monotonic() - begun < WHOLE_BODY_S + DEADLINE_SLACK_S:
            try:
                s.sendall(b"1\r\n \r\n")
            except (BrokenPipeError, ConnectionResetError):
                break
            readable, _, _ = select.select([s], [], [], 1.0)
            if readable:
                return seconds_until_closed(s, begun)
        return time.monotonic() - begun

    def idle_connection(self):
        return seconds_until_closed(self.connect(), time.monotonic())

    def assert_unread_answers_are_cut_and_freed(self, answer_bytes, baseline):
        """Clients that never read a large answer pin its memory until the
        write deadline cuts them; then it goes back to about where it was.
        Their buffers fill at once, so each is cut about WRITE_IDLE_S after
        its first bytes came, however long the daemon took to make it."""
        clients = [self.connect() for _ in range(NEVER_READING_CLIENTS)]
        for s in clients:
            s.sendall(b"GET %s HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n" % PROJECTS.encode())
        first_bytes, cut = {}, {}
        most_pinned, peak = 0, baseline
        answers_due = time.monotonic() + ANSWERS_MADE_S
        while len(cut) < len(clients):
            waiting = [s for s in clients if s not in first_bytes]
            readable, _, _ = select.select(waiting, [], [], CUT_POLL_S)
            now = time.monotonic()
            first_bytes.update((s, now) for s in readable)
            held = daemon_held_ports(self.d)
            cut.update((s, now) for s in first_bytes
                       if s not in cut and s.getsockname()[1] not in held)
            most_pinned = max(most_pinned, len(first_bytes) - len(cut))
            peak = max(peak, self.d.resident_bytes())
            self.assertFalse(waiting and now > answers_due,
                             "%d answers not begun after %d s" % (len(waiting), ANSWERS_MADE_S))
            for s, began in first_bytes.items():
                self.assertLessEqual(cut.get(s, now) - began, WRITE_IDLE_S + DEADLINE_SLACK_S)
        for s in clients:
            self.assertGreaterEqual(cut[s] - first_bytes[s], WRITE_IDLE_S - 1)
        self.assertGreater(peak, baseline + most_pinned * answer_bytes // 2)
        wait_until(lambda: self.d.resident_bytes() < baseline + MEMORY_SLACK_BYTES,
                   "the answers' memory to be freed")
        # Cut, not ended: a reset, so that no client takes a short answer for a whole one.
        for s in clients:
            with self.assertRaises(ConnectionResetError):
                read_to_end(s)

    def test_a_read_whose_client_leaves_stops_and_frees_its_thread(self):
        self.d.kill()
        self.d = Daemon(program=WEMD_STALLING_READS)
        # One of each large read: every one is held until its control fails.
        reads = [
            ("/api/snapshots/query", b'{"run_ids":["r"],"paths":["/loss"],"from":0}'),
            ("/api/snapshots/query?thin=extremes&columns=400",
             b'{"run_ids":["r"],"paths":["/loss"]}'),
            ("/api/snapshots/history", b'{"run_id":"r"}'),
            ("/api/snapshots/diff", b'{"before_id":1,"after_id":2}'),
            ("/api/charts/catalog", b'{"run_ids":["r"]}'),
            ("/api/tables/catalog", b'{"run_ids":["r"]}'),
            (SUMMARY, b'{"run_ids":["r"],"paths":["/loss"]}'),
            ("/api/snapshots/records",
             b'{"run_ids":["r"],"path":"/layers","identity_paths":["/name"]}'),
        ]
        for route, body in reads:
            with self.subTest(route=route):
                s = self.connect()
                s.sendall(b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          b"content-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                          % (route.encode(), len(body), body))
                port = s.getsockname()[1]
                s.close()
                # The read is cancelled and the connection ends, long before
                # the read's deadline would have ended it.
                wait_until(lambda: not daemon_holds(self.d, port),
                           "the abandoned connection to end", timeout_s=IO_TIMEOUT_S)
                self.assert_still_serving()
        # Stopping waits for every blocking task: it is prompt only if every
        # read has left its thread.
        begun = time.monotonic()
        self.assertEqual(self.d.stop(), 0)
        self.assertLess(time.monotonic() - begun, TABLE_READ_S / 2)

    def test_a_flood_of_idle_connections_cannot_keep_healthz_from_answering(self):
        self.allow_descriptors(FLOOD_CONNECTIONS + SPARE_DESCRIPTORS)
        self.d.kill()
        self.d = Daemon(descriptor_limit=LOW_DESCRIPTOR_LIMIT)
        flood = [self.connect() for _ in range(FLOOD_CONNECTIONS)]
        begun = time.monotonic()
        self.assert_still_serving()
        self.assertLess(time.monotonic() - begun, HEALTHZ_WAIT_S)
        # The oldest made room: once the evictions have landed (each is closed
        # on its own connection's strand, so they land in any order), every
        # closed one is older than every open one.
        bound = LOW_DESCRIPTOR_LIMIT - DESCRIPTOR_RESERVE

        def oldest_closed():
            closed = [is_closed(s) for s in flood]
            return sum(closed) >= FLOOD_CONNECTIONS - bound and closed == sorted(closed, reverse=True)

        wait_until(oldest_closed, "the oldest idle connections, and only they, to close")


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
