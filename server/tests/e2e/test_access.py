"""Access control of the real wemd: its start-up refusals, token mode over
HTTP, login sessions across restarts, refused bodies that hide requests, and
a session store that fails.
"""

import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import unittest

from wemd_support import EXIT_TIMEOUT_S, WEMD, Daemon, daemon_environment, read_answer, read_to_end

TOKEN = "e2e-token-0123456789-abcdefghijkl"
OTHER_TOKEN = "another-token-0123456789-abcdefgh"
IO_TIMEOUT_S = 10
PROJECTS = "/api/experiments/projects"
SECURITY_HEADERS = {
    "x-frame-options": "DENY",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": "frame-ancestors 'none'; base-uri 'self'",
}


def token_daemon(*args, token=TOKEN, **kwargs):
    return Daemon(*args, access={"WEM_API_TOKEN": token}, **kwargs)


class StartUp(unittest.TestCase):
    def test_bad_access_settings_stop_wemd_before_the_data_directory_is_made(self):
        token_rule = ("Error: WEM_API_TOKEN must contain 32..256 printable ASCII characters "
                      "without whitespace\n")
        cases = [
            ({"WEM_API_TOKEN": "short"}, token_rule),
            ({"WEM_API_TOKEN": TOKEN[:-1] + " "}, token_rule),
            ({"WEM_PUBLIC_ORIGIN": "https://wem.example"},
             "Error: WEM_PUBLIC_ORIGIN requires WEM_API_TOKEN\n"),
            ({"WEM_API_TOKEN": TOKEN, "WEM_PUBLIC_ORIGIN": "https://wem.example/app"},
             "Error: WEM_PUBLIC_ORIGIN must contain only HTTP(S) scheme, host, and optional "
             "port\n"),
        ]
        for access, stderr in cases:
            with self.subTest(access=access), tempfile.TemporaryDirectory() as d:
                data = os.path.join(d, "data")
                r = subprocess.run([WEMD, "--data-dir", data, "--listen", "0.0.0.0:0"],
                                   capture_output=True, text=True, timeout=EXIT_TIMEOUT_S,
                                   env=daemon_environment(access))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", stderr))
                self.assertFalse(os.path.exists(data))

    def test_a_token_allows_every_listener(self):
        d = token_daemon("--listen", "0.0.0.0:0")
        try:
            self.assertEqual(d.host, "0.0.0.0")
            status, _, body = d.request("GET", "/healthz",
                                        headers={"authorization": "Bearer " + TOKEN})
            self.assertEqual((status, body), (200, b"ok\n"))
        finally:
            d.kill()


class TokenMode(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.d = self.start(TOKEN)

    def start(self, token):
        d = token_daemon(token=token, data_dir=os.path.join(self.data.name, "data"))
        self.addCleanup(d.kill)
        return d

    def origin(self, d):
        return {"origin": "http://%s:%d" % (d.host, d.port)}

    def login(self, d, password=TOKEN, cookie=None):
        headers = {"content-type": "application/json", **self.origin(d)}
        if cookie:
            headers["cookie"] = cookie
        return d.request("POST", "/api/auth/login", json.dumps({"password": password}), headers)

    def session(self, d, cookie):
        return json.loads(d.request("GET", "/api/auth/session", headers={"cookie": cookie})[2])

    def test_credentials_and_headers(self):
        status, headers, body = self.d.request("GET", "/healthz")
        self.assertEqual((status, body), (401, b'{"error":"WEM authentication required"}'))
        self.assertEqual(headers["www-authenticate"], 'Bearer realm="WEM"')
        self.assertEqual(headers["cache-control"], "no-store")
        status, headers, body = self.d.request("GET", "/healthz",
                                               headers={"authorization": "Bearer " + TOKEN})
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(headers["cache-control"], "private, no-store")
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(headers[name], value)

        status, headers, body = self.login(self.d)
        self.assertEqual((status, body), (200, b'{"authenticated":true,"authentication_required":true}'))
        cookie = headers["set-cookie"].split(";")[0]
        self.assertTrue(headers["set-cookie"].endswith("; Path=/; Max-Age=604800"))
        self.assertEqual(self.d.request("GET", "/healthz", headers={"cookie": cookie})[2], b"ok\n")
        status, headers, _ = self.d.request("POST", "/api/auth/logout",
                                            headers={"cookie": cookie, **self.origin(self.d)})
        self.assertEqual(status, 204)
        self.assertEqual(headers["set-cookie"],
                         "wem_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0")
        self.assertEqual(self.d.request("GET", "/healthz", headers={"cookie": cookie})[0], 401)

    def test_sessions_survive_a_restart_with_the_same_token_only(self):
        cookie = self.login(self.d)[1]["set-cookie"].split(";")[0]
        self.assertEqual(self.d.stop(), 0)
        self.d = self.start(TOKEN)
        self.assertTrue(self.session(self.d, cookie)["authenticated"])
        self.assertEqual(self.d.stop(), 0)
        self.d = self.start(OTHER_TOKEN)
        self.assertFalse(self.session(self.d, cookie)["authenticated"])

    def test_the_login_throttle_counts_the_peer(self):
        for _ in range(10):
            self.assertEqual(self.login(self.d, password="wrong-password")[0], 401)
        status, headers, body = self.login(self.d)
        self.assertEqual((status, body),
                         (429, b'{"error":"Too many login attempts. Try again later."}'))
        self.assertTrue(1 <= int(headers["retry-after"]) <= 60)

    def test_a_failing_session_store_is_503_and_sets_no_cookie(self):
        cookie = self.login(self.d)[1]["set-cookie"].split(";")[0]
        with sqlite3.connect(os.path.join(self.data.name, "data", "metadata.db")) as db:
            db.execute("DROP TABLE auth_sessions")
        unavailable = b'{"error":"Authentication is temporarily unavailable."}'
        self.assertEqual(self.d.request("GET", "/healthz", headers={"cookie": cookie})[::2],
                         (503, unavailable))
        status, headers, body = self.login(self.d)
        self.assertEqual((status, body), (503, unavailable))
        self.assertNotIn("set-cookie", headers)

    def raw(self, request):
        """Sends `request` on a connection of its own and reads to the close."""
        s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
        try:
            s.sendall(request)
            return read_to_end(s)
        finally:
            s.close()

    # A refused request's body is never read: were it taken for the next
    # request on the connection, anyone could send a request of their own
    # with credentials they do not have to check. The connection closes
    # instead; so it does after a logout, which reads no body either.
    def test_a_body_left_unread_is_never_served_as_a_request(self):
        hidden = ("POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer %s\r\n"
                  "content-type: application/json\r\ncontent-length: 19\r\n\r\n"
                  '{"name":"smuggled"}' % (PROJECTS, TOKEN)).encode()
        cases = {
            "refused, with a length": b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                                      b"content-type: application/json\r\n"
                                      b"content-length: %d\r\n\r\n%s" % (PROJECTS.encode(),
                                                                         len(hidden), hidden),
            "refused, chunked": b"POST %s HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                                b"transfer-encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                                % (PROJECTS.encode(), len(hidden), hidden),
            "logout": b"POST /api/auth/logout HTTP/1.1\r\nhost: 127.0.0.1:%d\r\n"
                      b"origin: http://127.0.0.1:%d\r\ncontent-length: %d\r\n\r\n%s"
                      % (self.d.port, self.d.port, len(hidden), hidden),
        }
        for name, request in cases.items():
            with self.subTest(name):
                answered = self.raw(request)
                self.assertEqual(answered.count(b"HTTP/1.1 "), 1, answered)
                self.assertIn(b"\r\nconnection: close\r\n", answered)
                self.assertTrue(answered.startswith(b"HTTP/1.1 204 " if name == "logout"
                                                    else b"HTTP/1.1 401 "), answered)
        status, _, body = self.d.request("GET", PROJECTS,
                                         headers={"authorization": "Bearer " + TOKEN})
        self.assertEqual((status, body), (200, b'{"projects":[]}'))

    # A logout reads no body, yet its request must be a message: one whose
    # framing is broken is refused before the logout runs, at the byte that
    # breaks it, and the session stays signed in. A well-formed body does not
    # stop the logout.
    def test_a_logout_with_a_broken_body_is_refused_and_the_session_stays(self):
        cookie = self.login(self.d)[1]["set-cookie"].split(";")[0]
        head = (b"POST /api/auth/logout HTTP/1.1\r\nhost: 127.0.0.1:%d\r\n"
                b"origin: http://127.0.0.1:%d\r\ncookie: %s\r\n"
                % (self.d.port, self.d.port, cookie.encode()))
        chunked = head + b"transfer-encoding: chunked\r\n\r\n"
        broken = {
            "size not hexadecimal": chunked + b"zz\r\nhello\r\n0\r\n\r\n",
            "data not followed by CRLF": chunked + b"5\r\nhelloX\r\n0\r\n\r\n",
            "unterminated quoted string": chunked + b'5;a="b\r\nhello\r\n0\r\n\r\n',
            "bad trailer name": chunked + b"0\r\nBad Name: x\r\n\r\n",
            "obs-fold": head + b"foo: bar\r\n content-length: 5\r\n\r\nhello",
        }
        for name, request in broken.items():
            with self.subTest(name):
                s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
                self.addCleanup(s.close)
                s.sendall(request)
                status, headers, body = read_answer(s)
                self.assertEqual(status, 400, body)
                # A broken body in the logout's own words for a body it cannot read; a head
                # that cannot be read in the guard's.
                prefix = ("malformed " if name == "obs-fold"
                          else "Failed to buffer the request body: ")
                self.assertTrue(json.loads(body)["error"].startswith(prefix), body)
                self.assertEqual(headers.get("connection"), "close")
                self.assertNotIn("set-cookie", headers)
                self.assertEqual(read_to_end(s), b"")
                self.assertTrue(self.session(self.d, cookie)["authenticated"])
        answered = self.raw(chunked + b"5;a=\"b\\\"c\"\r\nhello\r\n0\r\nx-sum: 1\r\n\r\n")
        self.assertTrue(answered.startswith(b"HTTP/1.1 204 "), answered)
        self.assertFalse(self.session(self.d, cookie)["authenticated"])

    def test_a_refusal_without_a_body_keeps_the_connection(self):
        s = socket.create_connection((self.d.host, self.d.port), timeout=IO_TIMEOUT_S)
        try:
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
            self.assertEqual(read_answer(s)[0], 401)
            s.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                      b"authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
            self.assertEqual(read_answer(s)[::2], (200, b"ok\n"))
        finally:
            s.close()

if __name__ == "__main__":
    unittest.main()
