"""The UI's live connection of the real wemd, driven by a maintained
WebSocket client (Debian's python3-websockets): pongs and the pings that end
a connection, frames the client library will not send (written by hand), the
connection bound, shutdown with open sockets, and logout.

Run by Debian's own /usr/bin/python3, which sees the Debian package.
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import websockets

from wemd_support import EXIT_TIMEOUT_S, Daemon, wait_until

TOKEN = "e2e-token-0123456789-abcdefghijkl"
PATH = "/api/ui/connection"
PERMITS = 128
LIMIT_MESSAGE = b'{"error":"WebSocket connection limit reached or server shutting down"}'
IDLE_S = 30
# Shutdown waits up to 2 s for the connections, then the server drains.
SHUTDOWN_BOUND_S = 5
# A frame declared too large is closed at once; the bound is far below the
# idle time-out and generous for a busy machine.
DECLARED_CLOSE_BOUND_S = 10


def origin(d):
    return "http://%s:%d" % (d.host, d.port)


def connect(d, **headers):
    return websockets.connect("ws://%s:%d%s" % (d.host, d.port, PATH), origin=origin(d),
                              extra_headers=headers, max_size=None, ping_interval=None)


async def close_of(ws, timeout_s=10):
    """The close frame that ends `ws`, after whatever the daemon still sends."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout_s)
    except websockets.ConnectionClosed as closed:
        return (closed.rcvd.code, closed.rcvd.reason) if closed.rcvd else None


async def ping(ws, ident):
    await ws.send(json.dumps({"type": "ping", "id": ident}))
    return await asyncio.wait_for(ws.recv(), 10)


def raw_upgrade(d, extra=b""):
    """A socket that sent an opening handshake by hand, and the answer's head."""
    sock = socket.create_connection((d.host, d.port), timeout=10)
    sock.sendall(b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: " + ("%s:%d" % (d.host, d.port)).encode()
                 + b"\r\nOrigin: " + origin(d).encode() + b"\r\nConnection: Upgrade\r\n"
                 b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + b"\r\n")
    return sock


def upgrade_status(d):
    """Status and body of one opening handshake by hand; the socket is closed."""
    sock = raw_upgrade(d)
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(4096)
        head, body = data.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ")[1])
        if status == 101:
            return status, b""
        length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length")][0])
        while len(body) < length:
            body += sock.recv(4096)
        return status, body
    finally:
        sock.close()


def masked_frame(opcode_byte, payload, length_field=None):
    """A client frame with a zero mask: `opcode_byte` holds FIN, RSV and opcode."""
    if length_field is None:
        length_field = bytes([0x80 | len(payload)]) if len(payload) < 126 else \
            bytes([0x80 | 126]) + struct.pack("!H", len(payload))
    return bytes([opcode_byte]) + length_field + b"\0\0\0\0" + payload


def read_close(sock):
    """The code and reason of the first close frame the daemon sends, or None."""
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except OSError:
            chunk = b""
        if not chunk:
            return None
        data += chunk
        while len(data) >= 2:
            length = data[1] & 0x7F
            if len(data) < 2 + length:
                break
            opcode, payload, data = data[0] & 0x0F, data[2:2 + length], data[2 + length:]
            if opcode == 0x8:
                return struct.unpack("!H", payload[:2])[0], payload[2:].decode()


def open_descriptors(d):
    return len(os.listdir("/proc/%d/fd" % d.proc.pid))


class Heartbeat(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(self.d.stop)

    def test_pings_get_pongs_and_bad_messages_close_with_their_reason(self):
        async def run():
            async with connect(self.d) as ws:
                self.assertEqual(await ping(ws, "a"), '{"id":"a","type":"pong"}')
                self.assertEqual(await ping(ws, "q\"\\" + "x" * 61),
                                 json.dumps({"id": "q\"\\" + "x" * 61, "type": "pong"},
                                            separators=(",", ":")))
            bad_ping = (1008, "expected ping with a bounded ASCII id")
            cases = [
                ('{"type":"ping","id":"%s"}' % ("x" * 65), bad_ping),
                ('{"type":"ping","id":""}', bad_ping),
                ('{"type":"ping","id":"\u00e9"}', bad_ping),
                ('{"type":"ping","id":7}', bad_ping),
                ('{"type":"ping","id":"a","extra":1}', bad_ping),
                ('{"type":"ping","id":"a","id":"b"}', bad_ping),
                ('{"type":"pong","id":"a"}', bad_ping),
                ('{"type":"ping","id":"a"} x', bad_ping),
                ("not json", bad_ping),
                (b"\x01\x02", (1008, "text JSON required")),
            ]
            for message, expected in cases:
                async with connect(self.d) as ws:
                    await ws.send(message)
                    self.assertEqual(await close_of(ws), expected, message)

        asyncio.run(run())

    def test_requests_that_are_no_opening_handshake_are_refused(self):
        o = {"origin": origin(self.d)}
        handshake = {**o, "connection": "upgrade", "upgrade": "websocket",
                     "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ=="}
        cases = [
            ({**o}, 400),
            ({**handshake, "sec-websocket-version": "12"}, 426),
            ({**handshake, "sec-websocket-version": "13", "origin": "http://elsewhere"}, 403),
        ]
        for headers, status in cases:
            answer = self.d.request("GET", PATH, headers=headers)
            self.assertEqual(answer[0], status, headers)
            self.assertEqual(answer[1]["x-frame-options"], "DENY")
        self.assertEqual(self.d.request("GET", PATH + "?x", headers=handshake)[0], 400)

    def test_more_than_ten_frames_in_a_second_close_the_connection(self):
        async def run():
            async with connect(self.d) as ws:
                for i in range(10):
                    await ws.ping()
                await ws.send('{"type":"ping","id":"eleventh"}')
                self.assertEqual(await close_of(ws), (1008, "heartbeat rate limit"))
            async with connect(self.d) as ws:
                for window in range(2):
                    for i in range(10):
                        self.assertIn("pong", await ping(ws, "%d-%d" % (window, i)))
                    await asyncio.sleep(1.05)

        asyncio.run(run())

    def test_a_silent_connection_is_closed_after_the_idle_time(self):
        async def run():
            async with connect(self.d) as ws:
                started = time.monotonic()
                self.assertEqual(await close_of(ws, IDLE_S + 10),
                                 (1008, "heartbeat idle timeout"))
                self.assertGreaterEqual(time.monotonic() - started, IDLE_S - 1)

        asyncio.run(run())

    def test_frames_the_library_will_not_send_close_the_connection(self):
        # Frames that break the protocol itself are closed by the WebSocket
        # layer, with the code of the fault and no reason.
        cases = [
            ("message over 1024 bytes", masked_frame(0x81, b"x" * 1025),
             (1009, "invalid or oversized frame")),
            ("fragments over 1024 bytes together",
             masked_frame(0x01, b"x" * 1000) + masked_frame(0x80, b"x" * 25),
             (1009, "invalid or oversized frame")),
            ("unmasked frame", b"\x81\x01x", (1002, "")),
            ("reserved bits", masked_frame(0xF1, b"x"), (1002, "")),
            ("invalid UTF-8", masked_frame(0x81, b"\xff\xfe"), (1007, "")),
        ]
        for name, frame, expected in cases:
            sock = raw_upgrade(self.d)
            self.assertEqual(read_answer_head(sock), 101, name)
            sock.sendall(frame)
            self.assertEqual(read_close(sock), expected, name)
            sock.close()
        async def still_served():
            async with connect(self.d) as ws:
                self.assertIn("pong", await ping(ws, "after"))
        asyncio.run(still_served())

    def test_a_header_declaring_more_than_the_bound_closes_without_waiting_for_its_payload(self):
        # No payload follows: the declared length alone decides, long before
        # the idle time-out would close the connection.
        cases = [
            ("2000 bytes", masked_frame(0x81, b"", bytes([0x80 | 126]) + struct.pack("!H", 2000))),
            ("2^40 bytes", masked_frame(0x81, b"", bytes([0x80 | 127]) + struct.pack("!Q", 2 ** 40))),
            ("top bit set",
             masked_frame(0x81, b"", bytes([0x80 | 127]) + struct.pack("!Q", 2 ** 63 + 2000))),
            ("fragments declaring over 1024 bytes together",
             masked_frame(0x01, b"x" * 1000) + masked_frame(0x80, b"", bytes([0x80 | 100]))),
        ]
        for name, frame in cases:
            sock = raw_upgrade(self.d)
            self.assertEqual(read_answer_head(sock), 101, name)
            sock.settimeout(DECLARED_CLOSE_BOUND_S)
            sock.sendall(frame)
            self.assertEqual(read_close(sock), (1009, "invalid or oversized frame"), name)
            sock.close()


def read_answer_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(1)
    return int(data.split(b" ")[1])


class Bound(unittest.TestCase):
    def hold_all_permits(self, d):
        socks = []
        for _ in range(PERMITS):
            sock = raw_upgrade(d)
            self.assertEqual(read_answer_head(sock), 101)
            socks.append(sock)
        return socks

    def settled_descriptors(self, d, at_most):
        deadline = time.monotonic() + 10
        while open_descriptors(d) > at_most and time.monotonic() < deadline:
            time.sleep(0.02)
        return open_descriptors(d)

    def test_the_129th_upgrade_is_refused_until_one_ends_and_nothing_leaks(self):
        d = Daemon()
        self.addCleanup(d.stop)
        # A first round makes what the runtime sets up once per worker.
        for sock in self.hold_all_permits(d):
            sock.close()
        upgrade_status(d)
        baseline = self.settled_descriptors(d, 0)

        socks = self.hold_all_permits(d)
        self.assertEqual(upgrade_status(d), (503, LIMIT_MESSAGE))
        for _ in range(1000):
            self.assertEqual(upgrade_status(d)[0], 503)
        print("\nwemd RSS with %d UI sockets held open after 1000 refused upgrades: %.1f MiB"
              % (PERMITS, d.resident_bytes() / 2**20))
        socks.pop().close()
        deadline = time.monotonic() + 10
        status = upgrade_status(d)[0]
        while status != 101 and time.monotonic() < deadline:
            time.sleep(0.02)
            status = upgrade_status(d)[0]
        self.assertEqual(status, 101)
        for sock in socks:
            sock.close()
        self.assertLessEqual(self.settled_descriptors(d, baseline), baseline)

    def test_sigterm_closes_every_socket_and_exits_within_the_bound(self):
        d = Daemon()
        self.addCleanup(d.stop)

        async def run():
            sockets = [await connect(d).__aenter__() for _ in range(PERMITS)]
            self.assertIn("pong", await ping(sockets[0], "before"))
            started = time.monotonic()
            d.proc.terminate()
            closes = await asyncio.gather(*(close_of(ws) for ws in sockets))
            self.assertEqual(set(closes), {(1001, "server shutting down")})
            code = await asyncio.get_running_loop().run_in_executor(
                None, lambda: d.proc.wait(timeout=EXIT_TIMEOUT_S))
            self.assertEqual(code, 0)
            self.assertLess(time.monotonic() - started, SHUTDOWN_BOUND_S)

        asyncio.run(run())


class Sessions(unittest.TestCase):
    def setUp(self):
        self.d = Daemon(access={"WEM_API_TOKEN": TOKEN})
        self.addCleanup(self.d.stop)

    def login(self):
        status, headers, _ = self.d.request("POST", "/api/auth/login",
                                            json.dumps({"password": TOKEN}),
                                            {"content-type": "application/json",
                                             "origin": origin(self.d)})
        self.assertEqual(status, 200)
        return headers["set-cookie"].split(";")[0]

    def test_logout_closes_cookie_sockets_at_their_next_ping_and_not_bearer_ones(self):
        cookie = self.login()

        async def run():
            async with connect(self.d, cookie=cookie) as by_cookie, \
                    connect(self.d, authorization="Bearer " + TOKEN) as by_bearer:
                self.assertIn("pong", await ping(by_cookie, "a"))
                status = self.d.request("POST", "/api/auth/logout", b"",
                                        {"cookie": cookie, "origin": origin(self.d)})[0]
                self.assertEqual(status, 204)
                await by_cookie.send('{"type":"ping","id":"b"}')
                self.assertEqual(await close_of(by_cookie), (1008, "session expired or revoked"))
                self.assertEqual(await ping(by_bearer, "c"), '{"id":"c","type":"pong"}')

        asyncio.run(run())


# The login page of a UI directory made for the test: it logs in as a user
# would, opens the live connection from its own origin, and records the pong
# it gets as the name of a new project, where the test reads it.
BROWSER_PAGE = """<!doctype html>
<title>connecting</title>
<script>
(async () => {
  const login = await fetch("/api/auth/login", {
    method: "POST", headers: {"content-type": "application/json"},
    body: JSON.stringify({password: "%s"})});
  const ws = new WebSocket("ws://" + location.host + "%s");
  ws.onopen = () => ws.send(JSON.stringify({type: "ping", id: "browser"}));
  ws.onmessage = async (event) => {
    const pong = JSON.parse(event.data);
    await fetch("/api/experiments/projects", {
      method: "POST", headers: {"content-type": "application/json"},
      body: JSON.stringify({name: "login-" + login.status + "-" + pong.type + "-" + pong.id})});
    document.title = "done";
  };
})();
</script>
""" % (TOKEN, PATH)


@unittest.skipUnless(shutil.which("chromium"), "Chromium is not installed")
class Browser(unittest.TestCase):
    def test_a_browser_logs_in_and_exchanges_a_heartbeat(self):
        ui = tempfile.TemporaryDirectory()
        self.addCleanup(ui.cleanup)
        os.makedirs(os.path.join(ui.name, "login"))
        with open(os.path.join(ui.name, "login", "index.html"), "w") as page:
            page.write(BROWSER_PAGE)
        d = Daemon("--ui-dir", ui.name, access={"WEM_API_TOKEN": TOKEN})
        self.addCleanup(d.stop)
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + os.path.join(ui.name, "profile"),
             "http://%s:%d/login" % (d.host, d.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def stop_browser():
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        self.addCleanup(stop_browser)

        def projects():
            _, _, body = d.request("GET", "/api/experiments/projects",
                                   headers={"authorization": "Bearer " + TOKEN})
            return [p["name"] for p in json.loads(body)["projects"]]
        wait_until(lambda: projects(), "the browser's project", timeout_s=60)
        self.assertEqual(projects(), ["login-200-pong-browser"])


if __name__ == "__main__":
    unittest.main()
