"""Where a request ends, as the real wemd reads it: a head whose
Transfer-Encoding does not end in chunked, that declares a length beside one,
that has one in HTTP/1.0, or that has more than one Host line is answered 400
once and the connection closed, so the bytes after it never run as a request
of their own (which a proxy in front would have passed on as part of the
first). Every head the daemon cannot read is answered like the guard's
refusals: a JSON error and the security headers.
"""

import json
import socket
import unittest

from wemd_support import Daemon, read_answer, read_to_end

TOKEN = "e2e-token-0123456789-abcdefghijkl"
IO_TIMEOUT_S = 10
HEADER_LIMIT = 64 * 1024
PROJECTS = "/api/experiments/projects"
SECURITY_HEADERS = {
    "cache-control": "no-store",
    "x-frame-options": "DENY",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": "frame-ancestors 'none'; base-uri 'self'",
}
# (Transfer-Encoding, whether a Content-Length follows it)
REFUSED_FRAMINGS = [
    ("identity", False),
    ("xchunked", False),
    ("chunked, identity", False),
    ("gzip", False),
    ("gzip", True),
    ("chunked", True),
]
CHUNKED = ["chunked", "Chunked"]


def assert_refusal(test, answer, status):
    """`answer` is a refusal like the guard's, and the connection closes."""
    got, headers, body = answer
    test.assertEqual(got, status)
    test.assertEqual(headers.get("connection"), "close")
    test.assertEqual(headers.get("content-type"), "application/json")
    test.assertIsInstance(json.loads(body)["error"], str)
    for name, value in SECURITY_HEADERS.items():
        test.assertEqual(headers.get(name), value, name)


class Framing(unittest.TestCase):
    """In loopback mode; TokenFraming runs the same with credentials."""

    def setUp(self):
        self.d = self.start()
        self.addCleanup(self.d.kill)

    def start(self):
        return Daemon()

    def credentials(self):
        return b""

    def connect(self):
        s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
        self.addCleanup(s.close)
        return s

    def head(self, method, path, fields, version=b"HTTP/1.1"):
        return (b"%s %s %s\r\nhost: 127.0.0.1\r\n" % (method, path.encode(), version)
                + self.credentials() + fields)

    def hidden(self, name):
        """A request that creates the project `name`, were it ever run."""
        body = json.dumps({"name": name}).encode()
        return self.head(b"POST", PROJECTS, b"content-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n%s" % (len(body), body))

    def assert_no_projects(self):
        headers = {"authorization": "Bearer " + TOKEN} if self.credentials() else None
        self.assertEqual(self.d.request("GET", PROJECTS, headers=headers)[::2],
                         (200, b'{"projects":[]}'))

    def refused_heads(self):
        """The heads refused for how they frame the request, by name, each
        with the body it declares."""
        heads = {}
        for coding, with_length in REFUSED_FRAMINGS:
            length = b"content-length: 5\r\n\r\nxxxxx" if with_length else b"\r\n"
            heads["%s%s" % (coding, " with a length" if with_length else "")] = self.head(
                b"GET", "/healthz", b"transfer-encoding: %s\r\n%s" % (coding.encode(), length))
        # HTTP/1.0 has no chunked coding: read as chunked and kept alive, as
        # it asks, the request after it would run.
        body = b'{"run_id":"x"}'
        heads["HTTP/1.0 chunked"] = self.head(
            b"POST", "/api/snapshots/latest", b"connection: keep-alive\r\n"
            b"content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
            b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body), version=b"HTTP/1.0")
        # The guard judges the first Host; what follows may trust the other.
        heads["two hosts"] = self.head(b"GET", PROJECTS, b"host: evil.example\r\n\r\n")
        return heads

    def test_only_chunked_frames_a_body_and_nothing_after_a_refusal_runs(self):
        for name, head in self.refused_heads().items():
            with self.subTest(name):
                s = self.connect()
                s.sendall(head + self.hidden("smuggled"))
                assert_refusal(self, read_answer(s), 400)
                self.assertEqual(read_to_end(s), b"")
        # The controls: chunked, in any case, carries the request as its body,
        # and the connection goes on.
        for coding in CHUNKED:
            with self.subTest(coding):
                s = self.connect()
                hidden = self.hidden("inside-" + coding)
                s.sendall(self.head(b"GET", "/healthz", b"transfer-encoding: %s\r\n\r\n%x\r\n%s"
                                    b"\r\n0\r\n\r\n" % (coding.encode(), len(hidden), hidden)))
                self.assertEqual(read_answer(s)[::2], (200, b"ok\n"))
                s.sendall(self.head(b"GET", "/healthz", b"\r\n"))
                self.assertEqual(read_answer(s)[::2], (200, b"ok\n"))
        self.assert_no_projects()


class TokenFraming(Framing):
    def start(self):
        return Daemon(access={"WEM_API_TOKEN": TOKEN})

    def credentials(self):
        return b"authorization: Bearer " + TOKEN.encode() + b"\r\n"


class UnreadableHeads(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.kill)

    def test_every_unreadable_head_gets_a_json_error_and_the_security_headers(self):
        cases = {
            "garbage request line": (b"\x16\x03\x01 hello\r\n\r\n", 400),
            "header without colon": (b"GET /healthz HTTP/1.1\r\nhost x\r\n\r\n", 400),
            "space before colon": (b"GET /healthz HTTP/1.1\r\nhost : x\r\n\r\n", 400),
            "bad content-length": (b"POST %s HTTP/1.1\r\ncontent-length: 1x\r\n\r\n"
                                   % PROJECTS.encode(), 400),
            "length beside chunked": (b"POST %s HTTP/1.1\r\ncontent-length: 1\r\n"
                                      b"transfer-encoding: chunked\r\n\r\n" % PROJECTS.encode(),
                                      400),
            "oversized header": (b"GET /healthz HTTP/1.1\r\nx-big: " + b"a" * (HEADER_LIMIT + 1024)
                                 + b"\r\n\r\n", 431),
        }
        for name, (raw, status) in cases.items():
            with self.subTest(name):
                s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
                self.addCleanup(s.close)
                s.sendall(raw)
                assert_refusal(self, read_answer(s), status)
                self.assertEqual(read_to_end(s), b"")


if __name__ == "__main__":
    unittest.main()
