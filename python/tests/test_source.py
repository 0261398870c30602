"""The class `WemSource` of `wem._native`, through its whole Python surface and over real HTTP."""

import http.client
import inspect
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import weakref

from wem import _native
from wem._native import WemSource

from native_support import (HAVE_PROC, LockWitness, capture, exact, keys_in_order, outcomes,
                            run_in_child, threads_named, wait_for)

IDENTITY = {
    "project": "vision",
    "experiment": "resnet",
    "run_id": "run_1",
    "attempt_id": "attempt_0",
    "role": "trainer",
}
CLOSED = "source is closed"
SEALED = "snapshot producer is sealed; capture is no longer allowed"
UNAVAILABLE = "snapshot is unavailable until the first capture"
INPUT = "invalid snapshot producer input: "
FORK = "construct Source inside each worker process; do not reuse it after fork"
NO_CACHE = "no-store, no-cache, must-revalidate"
# The accounted cost of one snapshot of `LOSS_EVENT` in a session whose id has 40 bytes:
# 512 + 40 + state (64 + (64 + 3) + 4 + 128) + axis (4 + 128).
LOSS_EVENT = {"state": {"loss": 0.5}, "axes": {"step": 1}}
LOSS_EVENT_COST = 947


def source(capacity=None, max_buffer_bytes=None, **identity):
    kwargs = {}
    if capacity is not None:
        kwargs["capacity"] = capacity
    if max_buffer_bytes is not None:
        kwargs["max_buffer_bytes"] = max_buffer_bytes
    return WemSource(json.dumps({**IDENTITY, **identity}), **kwargs)


def states(n, start=0):
    return [{"state": {"i": start + i}} for i in range(n)]


def receipt_tuple(receipt):
    return (receipt["first_sequence"], receipt["next_sequence"], receipt["accepted"],
            receipt["dropped_snapshots"])


def sequences(page):
    return [s["sequence"] for s in page["snapshots"]]


def history(src, after=0, limit=64):
    return json.loads(src.history_bytes(after, limit))


def fetch(url, path, method="GET"):
    """(status, headers as a dict of lower-cased names, body bytes) of one request."""
    host, port = url.removeprefix("http://").rsplit(":", 1)
    conn = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=10)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        conn.close()


def snapshot_threads():
    return threads_named("wem-snapshots")


def refused(url):
    try:
        fetch(url, "/healthz")
    except ConnectionError:
        return True
    return False


class ClassTest(unittest.TestCase):
    MEMBERS = {
        "serve": ('serve($self, listen="127.0.0.1:0")',
                  "Bind the requested address and start exactly one native HTTP worker."),
        "capture_batch_json": (
            "capture_batch_json($self, payload)",
            "Validate and capture complete states locally, releasing the GIL for native work."),
        "seal": ("seal($self)",
                 "Freeze capture but keep HTTP reads available for the last Pull requests."),
        "stats_json": ("stats_json($self)",
                       "Report retention and eviction counters without fetching data over HTTP."),
        "descriptor_bytes": (
            "descriptor_bytes($self)",
            "Return descriptor wire bytes without constructing a Python object tree."),
        "latest_bytes": ("latest_bytes($self)",
                         "Return latest wire bytes, or fail until the first capture is available."),
        "history_bytes": (
            "history_bytes($self, after=0, limit=64)",
            "Return a bounded history page serialized from shared immutable snapshots."),
        "stop_serving": (
            "stop_serving($self)",
            "Stop only the owned HTTP listener, preserving capture and the producer session."),
        "close": ("close($self)",
                  "Stop captures, shut down HTTP, and await or cancel the owned task."),
    }

    def test_module_exports_the_class(self):
        self.assertEqual(_native.__all__[-1], "WemSource")
        self.assertIs(_native.WemSource, WemSource)
        self.assertEqual(WemSource.__module__, "wem._native")
        self.assertEqual(WemSource.__qualname__, "WemSource")

    def test_docstrings_and_signatures(self):
        self.assertEqual(WemSource.__doc__,
                         "Own a bounded producer and an optional standalone HTTP runtime.")
        self.assertEqual(WemSource.__text_signature__,
                         "(identity_json, capacity=1024, max_buffer_bytes=67108864)")
        for name, (signature, doc) in self.MEMBERS.items():
            with self.subTest(name):
                member = getattr(WemSource, name)
                self.assertEqual(member.__doc__, doc)
                self.assertEqual(name + member.__text_signature__, signature)
        self.assertEqual(WemSource.endpoint.__doc__,
                         "Return the bound endpoint only while the native server is running.")
        self.assertEqual(
            WemSource.source_session_id.__doc__,
            "Expose the immutable generated identity for this process's producer session.")
        self.assertEqual(str(inspect.signature(WemSource.history_bytes)),
                         "(self, /, after=0, limit=64)")

    def test_final_without_dict_or_weak_references(self):
        with self.assertRaises(TypeError):
            type("Derived", (WemSource,), {})
        src = source()
        with self.assertRaises(AttributeError):
            src.extra = 1
        with self.assertRaises(AttributeError):
            src.endpoint = "http://x"
        with self.assertRaises(TypeError):
            weakref.ref(src)
        self.assertEqual(WemSource.__bases__, (object,))

    def test_every_parameter_by_keyword(self):
        src = WemSource(identity_json=json.dumps(IDENTITY), capacity=4, max_buffer_bytes=1 << 20)
        src.capture_batch_json(payload='[{"state":{}}]')
        self.assertEqual(history(src, after=0, limit=1)["next_sequence"], 1)
        self.assertEqual(json.loads(src.history_bytes(limit=1, after=0))["next_sequence"], 1)
        url = src.serve(listen="127.0.0.1:0")
        self.assertEqual(src.endpoint, url)
        src.close()

    def test_binding_layer_conversions(self):
        cases = [
            ((b"{}",), {}, TypeError),
            ((json.dumps(IDENTITY), -1), {}, OverflowError),
            ((json.dumps(IDENTITY), "8"), {}, TypeError),
            ((json.dumps(IDENTITY),), {"max_buffer_bytes": 2**64}, OverflowError),
            ((json.dumps(IDENTITY),), {"unknown": 1}, TypeError),
            ((), {}, TypeError),
        ]
        for args, kwargs, error in cases:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(error):
                WemSource(*args, **kwargs)
        src = source()
        for call in (lambda: src.capture_batch_json(b"[]"), lambda: src.serve(8000),
                     lambda: src.seal(1)):
            with self.subTest(call=call), self.assertRaises(TypeError):
                call()


class IdentityTest(unittest.TestCase):
    def test_session_and_descriptor(self):
        src = source(rank=3, node_id="node-a", labels={"b": "2", "a": ""})
        self.assertRegex(src.source_session_id, r"^session_[0-9a-f]{32}$")
        self.assertNotEqual(src.source_session_id, source().source_session_id)
        raw = src.descriptor_bytes()
        self.assertIsInstance(raw, bytes)
        self.assertEqual(keys_in_order(raw), [
            "protocol_version", "source_session_id", "project", "experiment", "run_id",
            "attempt_id", "role", "rank", "node_id", "pid", "labels", "schema_version"])
        self.assertEqual(json.loads(raw), {
            "protocol_version": 1, "source_session_id": src.source_session_id,
            "project": "vision", "experiment": "resnet", "run_id": "run_1",
            "attempt_id": "attempt_0", "role": "trainer", "rank": 3, "node_id": "node-a",
            "pid": os.getpid(), "labels": {"a": "", "b": "2"}, "schema_version": 1})
        self.assertEqual(raw, raw.replace(b" ", b""), "compact JSON")
        capture(src, {"state": {}})
        self.assertEqual(json.loads(src.latest_bytes())["source_session_id"],
                         src.source_session_id)

    def test_absent_optionals_and_array_form(self):
        plain = json.loads(source().descriptor_bytes())
        self.assertEqual((plain["rank"], plain["node_id"], plain["labels"]), (None, None, {}))
        positional = WemSource(json.dumps(["p", "e", "r", "a", "w", None, None]))
        self.assertEqual(json.loads(positional.descriptor_bytes())["role"], "w")

    def test_identity_size_limit(self):
        text = json.dumps(IDENTITY)
        exact = text + " " * (1048576 - len(text))
        WemSource(exact)
        with self.assertRaisesRegex(ValueError, "^snapshot identity exceeds 1 MiB$"):
            WemSource(exact + " ")
        # Measured in UTF-8 bytes, not characters.
        with self.assertRaisesRegex(ValueError, "^snapshot identity exceeds 1 MiB$"):
            WemSource(text + " " * (1048576 - len(text) - 1) + "\u00e9")

    def test_identity_errors(self):
        cases = [
            ({**IDENTITY, "host": "x"}, r"^unknown field `host`, expected one of `project`, "
             r"`experiment`, `run_id`, `attempt_id`, `role`, `rank`, `node_id`, `labels`, "
             r"`schema_version` at line 1 column \d+$"),
            ({k: v for k, v in IDENTITY.items() if k != "role"}, r"^missing field `role`"),
            ({**IDENTITY, "rank": "1"}, r"expected i64"),
            ({**IDENTITY, "labels": {"a": 1}}, r"^invalid type: integer `1`, expected a string"),
            (["p", "e", "r", "a", "w", None], r"struct Identity with 9 elements"),
            ("text", r"expected struct Identity"),
            ({**IDENTITY, "schema_version": 2},
             "^" + INPUT + "protocol_version and schema_version must be 1$"),
            ({**IDENTITY, "run_id": " \u3000"},
             "^" + INPUT + "run_id must be nonblank and contain at most 256 UTF-8 bytes$"),
            ({**IDENTITY, "labels": {"a": "x" * 1025}},
             "^" + INPUT + "label value must contain at most 1024 UTF-8 bytes$"),
        ]
        for identity, pattern in cases:
            with self.subTest(identity=identity):
                with self.assertRaisesRegex(ValueError, pattern):
                    WemSource(json.dumps(identity))
        with self.assertRaisesRegex(ValueError, r"^duplicate field `role`"):
            WemSource('{"project":"p","experiment":"e","run_id":"r","attempt_id":"a",'
                      '"role":"w","role":"w"}')
        with self.assertRaisesRegex(ValueError, r"^EOF while parsing"):
            WemSource('{"project":')

    def test_limit_errors(self):
        bounds = INPUT + "buffer count/byte limits must be positive and within supported bounds"
        for capacity, max_bytes in [(0, 1), (1000001, 1), (1, 0), (1, 1073741825)]:
            with self.subTest(capacity=capacity, max_bytes=max_bytes):
                with self.assertRaises(ValueError) as caught:
                    source(capacity=capacity, max_buffer_bytes=max_bytes)
                self.assertEqual(str(caught.exception), bounds)
        source(capacity=1000000, max_buffer_bytes=1073741824)


class CaptureTest(unittest.TestCase):
    def test_receipts_and_eviction_by_count(self):
        src = source(capacity=3)
        receipts = [receipt_tuple(capture(src, *states(2, 2 * i))) for i in range(3)]
        self.assertEqual(receipts, [(0, 2, 2, 0), (2, 4, 2, 1), (4, 6, 2, 3)])
        stats = json.loads(src.stats_json())
        self.assertEqual(keys_in_order(src.stats_json()), [
            "buffered_snapshots", "buffered_bytes", "dropped_snapshots", "oldest_sequence",
            "next_sequence", "sealed"])
        self.assertEqual((stats["buffered_snapshots"], stats["oldest_sequence"],
                          stats["next_sequence"], stats["dropped_snapshots"], stats["sealed"]),
                         (3, 3, 6, 3, False))
        self.assertEqual(keys_in_order(src.capture_batch_json('[{"state":{}}]')),
                         ["first_sequence", "next_sequence", "accepted", "dropped_snapshots"])

    def test_snapshot_form(self):
        src = source()
        before = time.time_ns()
        capture(src, {"state": {"loss": 0.25, "tags": ["a"]}, "axes": {"step": 7, "epoch": -1},
                      "observed_at_ns": 123},
                {"state": {"x": None}, "observed_at_ns": None})
        after = time.time_ns()
        page = history(src)
        first, second = page["snapshots"]
        self.assertEqual(first, {"source_session_id": src.source_session_id, "sequence": 0,
                                 "observed_at_ns": 123, "schema_version": 1,
                                 "axes": {"epoch": -1, "step": 7},
                                 "state": {"loss": 0.25, "tags": ["a"]}})
        self.assertLessEqual(before, second["observed_at_ns"])
        self.assertLessEqual(second["observed_at_ns"], after)
        self.assertEqual(second["axes"], {})
        latest = src.latest_bytes()
        self.assertEqual(keys_in_order(latest), ["source_session_id", "sequence",
                                                 "observed_at_ns", "schema_version", "axes",
                                                 "state"])
        self.assertEqual(json.loads(latest), second)

    def test_accounted_costs_and_eviction_by_bytes(self):
        src = source(max_buffer_bytes=10 * LOSS_EVENT_COST)
        capture(src, LOSS_EVENT, LOSS_EVENT)
        self.assertEqual(json.loads(src.stats_json())["buffered_bytes"], 2 * LOSS_EVENT_COST)

        one = source(max_buffer_bytes=LOSS_EVENT_COST)
        self.assertEqual(receipt_tuple(capture(one, LOSS_EVENT, LOSS_EVENT, LOSS_EVENT)),
                         (0, 3, 3, 2))
        stats = json.loads(one.stats_json())
        self.assertEqual((stats["buffered_snapshots"], stats["buffered_bytes"],
                          stats["oldest_sequence"]), (1, LOSS_EVENT_COST, 2))

        too_small = source(max_buffer_bytes=LOSS_EVENT_COST - 1)
        with self.assertRaises(ValueError) as caught:
            capture(too_small, LOSS_EVENT)
        self.assertEqual(str(caught.exception),
                         INPUT + "a snapshot exceeds the accounted buffer byte budget")

    def test_rejected_batch_changes_nothing(self):
        src = source(capacity=10)
        capture(src, *states(2))
        batch_size = exact(INPUT + "batch size must be between 1 and 10")
        cases = [
            ("[]", batch_size),
            (json.dumps(states(11)), batch_size),
            (json.dumps(states(2) + [{"state": [1]}]),
             exact(INPUT + "state must be a JSON object")),
            (json.dumps([{"state": {}, "axes": {" ": 1}}]),
             exact(INPUT + "axis name must be nonblank and contain at most 256 UTF-8 bytes")),
            (json.dumps([{"state": {}, "axes": {str(i): i for i in range(65)}}]),
             exact(INPUT + "axes exceed 64 entries")),
            ('[{"state":{},"step":1}]',
             r"^unknown field `step`, expected one of `state`, `observed_at_ns`, `axes` "
             r"at line 1 column \d+$"),
            ('[{"state":{},"state":{}}]', r"^duplicate field `state` at line 1 column \d+$"),
            ('[{"axes":{}}]', r"^missing field `state` at line 1 column \d+$"),
            ('{"state":{}}', r"^invalid type: map, expected a sequence at line 1 column \d+$"),
            ('[{"state":{"a":1e999}}]', None),
        ]
        for payload, pattern in cases:
            with self.subTest(payload=payload[:60]):
                with self.assertRaisesRegex(ValueError, pattern or ""):
                    src.capture_batch_json(payload)
                self.assertEqual(json.loads(src.stats_json())["next_sequence"], 2)
        self.assertEqual(sequences(history(src)), [0, 1])

    def test_nesting_limit(self):
        def nested(levels):  # a value inside `levels` containers, the state counted
            value = 1
            for _ in range(levels - 1):
                value = [value]
            return {"v": value}

        src = source()
        capture(src, {"state": nested(64)})
        with self.assertRaises(ValueError) as caught:
            capture(src, {"state": nested(65)})
        self.assertEqual(str(caught.exception), INPUT + "JSON nesting exceeds 64 levels")

    def test_payload_size_limit(self):
        src = source()
        head = '[{"state":{}}]'
        exact = head + " " * (16777216 - len(head))
        self.assertEqual(receipt_tuple(json.loads(src.capture_batch_json(exact))), (0, 1, 1, 0))
        with self.assertRaises(ValueError) as caught:
            src.capture_batch_json(exact + " ")
        self.assertEqual(str(caught.exception), "snapshot batch exceeds 16 MiB")

    def test_capture_releases_the_interpreter_lock(self):
        src = source()
        big = {"state": {"rows": [{"id": i, "name": f"row{i}", "value": i / 7}
                                  for i in range(4000)]}}
        payload = json.dumps([big] * 64)
        with LockWitness() as witness:
            self.assertTrue(witness.ran_throughout(lambda: src.capture_batch_json(payload)))
        self.assertIsNone(witness.error)

    def test_concurrent_captures_take_contiguous_ranges(self):
        src = source(capacity=100000)
        ranges, errors = [], []

        def worker():
            try:
                for _ in range(50):
                    r = capture(src, *states(4))
                    ranges.append((r["first_sequence"], r["next_sequence"]))
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        ranges.sort()
        self.assertEqual(ranges, [(4 * i, 4 * i + 4) for i in range(400)])

    def test_sealing(self):
        src = source()
        capture(src, *states(3))
        self.assertEqual(src.seal(), 3)
        self.assertEqual(src.seal(), 3)
        for payload in ('[{"state":{}}]', "[]", '[{"state":[]}]'):
            with self.subTest(payload=payload):
                with self.assertRaises(RuntimeError) as caught:
                    src.capture_batch_json(payload)
                self.assertEqual(str(caught.exception), SEALED)
        self.assertEqual(json.loads(src.latest_bytes())["sequence"], 2)
        self.assertEqual(sequences(history(src)), [0, 1, 2])
        self.assertTrue(json.loads(src.stats_json())["sealed"])


class ReadTest(unittest.TestCase):
    def test_latest_before_first_capture(self):
        with self.assertRaises(RuntimeError) as caught:
            source().latest_bytes()
        self.assertEqual(str(caught.exception), UNAVAILABLE)

    def test_history_pages(self):
        src = source(capacity=3)
        capture(src, *states(3))
        capture(src, *states(3, 3))
        cases = [
            ((0, 64), [3, 4, 5], 3, 6, 3),
            ((4, 1), [4], 3, 5, None),
            ((6, 64), [], 3, 6, None),
            ((5, 256), [5], 3, 6, None),
        ]
        for (after, limit), seqs, oldest, following, dropped in cases:
            with self.subTest(after=after, limit=limit):
                raw = src.history_bytes(after, limit)
                page = json.loads(raw)
                self.assertEqual(keys_in_order(raw), [
                    "protocol_version", "source_session_id", "oldest_sequence", "next_sequence",
                    "dropped_before", "snapshots"])
                self.assertEqual((sequences(page), page["oldest_sequence"],
                                  page["next_sequence"], page["dropped_before"],
                                  page["protocol_version"], page["source_session_id"]),
                                 (seqs, oldest, following, dropped, 1, src.source_session_id))

    def test_history_argument_errors(self):
        src = source()
        capture(src, *states(2))
        limit_text = INPUT + "limit must be between 1 and 256"
        cases = [
            ((0, 0), exact(limit_text)),
            ((0, 257), exact(limit_text)),
            ((3, 64), exact(INPUT + "after must not exceed next_sequence")),
            ((-1, 64), r"^OverflowError: \S.*"),
            ((2**64, 64), r"^OverflowError: \S.*"),
            ((0, -1), r"^OverflowError: \S.*"),
            (("1", 64), r"^TypeError: 'str' object cannot be interpreted as an integer$"),
            ((0, 1.5), r"^TypeError: 'float' object cannot be interpreted as an integer$"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args), self.assertRaisesRegex(ValueError, pattern):
                src.history_bytes(*args)


class ClosedTest(unittest.TestCase):
    def test_members_after_close(self):
        src = source()
        capture(src, *states(2))
        url = src.serve()
        self.assertIsNone(src.close())
        self.assertTrue(refused(url))
        calls = {
            "capture_batch_json": lambda: src.capture_batch_json('[{"state":{}}]'),
            "seal": src.seal,
            "descriptor_bytes": src.descriptor_bytes,
            "latest_bytes": src.latest_bytes,
            "history_bytes": src.history_bytes,
            "serve": src.serve,
            "endpoint": lambda: src.endpoint,
        }
        for name, call in calls.items():
            with self.subTest(name), self.assertRaises(RuntimeError) as caught:
                call()
            self.assertEqual(str(caught.exception), CLOSED)
        stats = json.loads(src.stats_json())
        self.assertEqual((stats["buffered_snapshots"], stats["buffered_bytes"], stats["sealed"],
                          stats["oldest_sequence"], stats["next_sequence"]), (0, 0, True, 2, 2))
        self.assertRegex(src.source_session_id, "^session_")
        self.assertIsNone(src.stop_serving())
        self.assertIsNone(src.close())


class HttpTest(unittest.TestCase):
    def setUp(self):
        self.src = source(capacity=3)
        self.url = self.src.serve()

    def tearDown(self):
        self.src.close()

    def assert_json_answer(self, answer, status, body=None):
        got_status, headers, raw = answer
        self.assertEqual(got_status, status)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], NO_CACHE)
        self.assertEqual(headers["pragma"], "no-cache")
        if body is not None:
            self.assertEqual(json.loads(raw), body)
        return raw

    def test_routes_before_and_after_capture(self):
        self.assert_json_answer(fetch(self.url, "/v1/snapshots/latest"), 503,
                                {"error": UNAVAILABLE})
        self.assert_json_answer(fetch(self.url, "/v1/snapshots/history"), 200, {
            "protocol_version": 1, "source_session_id": self.src.source_session_id,
            "oldest_sequence": 0, "next_sequence": 0, "dropped_before": None, "snapshots": []})
        self.assertEqual(
            self.assert_json_answer(fetch(self.url, "/v1/snapshots/descriptor?x=1"), 200),
            self.src.descriptor_bytes())
        self.assert_json_answer(fetch(self.url, "/healthz"), 200,
                                {"sealed": False, "status": "ok"})
        for i in range(5):
            capture(self.src, *states(1, i))
        self.assertEqual(self.assert_json_answer(fetch(self.url, "/v1/snapshots/latest"), 200),
                         self.src.latest_bytes())
        page = self.assert_json_answer(fetch(self.url, "/v1/snapshots/history?after=0"), 200)
        self.assertEqual(page, self.src.history_bytes(0, 64))
        self.assertEqual(json.loads(page)["dropped_before"], 2)
        self.src.seal()
        self.assert_json_answer(fetch(self.url, "/healthz"), 200, {"sealed": True, "status": "ok"})
        self.assertEqual(fetch(self.url, "/v1/snapshots/history?after=4&limit=1")[2],
                         self.src.history_bytes(4, 1))

    def test_query_errors(self):
        capture(self.src, *states(2))
        query_text = "invalid history query; expected nonnegative after and limit between 1 and 256"
        cases = [
            ("limit=-1", query_text), ("after=x", query_text), ("from=1", query_text),
            ("after=1&after=2", query_text), ("after=18446744073709551616", query_text),
            ("limit=0", INPUT + "limit must be between 1 and 256"),
            ("limit=257", INPUT + "limit must be between 1 and 256"),
            ("after=3", INPUT + "after must not exceed next_sequence"),
        ]
        for query, text in cases:
            with self.subTest(query=query):
                self.assert_json_answer(fetch(self.url, "/v1/snapshots/history?" + query), 400,
                                        {"error": text})
        self.assert_json_answer(fetch(self.url, "/v1/snapshots/history?limit=256"), 200)

    def test_head_and_wrong_routes(self):
        status, headers, body = fetch(self.url, "/v1/snapshots/latest", "HEAD")
        self.assertEqual((status, body, headers["cache-control"]), (503, b"", NO_CACHE))
        capture(self.src, *states(2))
        _, get_headers, get_body = fetch(self.url, "/v1/snapshots/history")
        status, headers, body = fetch(self.url, "/v1/snapshots/history", "HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(headers["content-length"]), len(get_body))
        self.assertEqual(headers["content-type"], get_headers["content-type"])
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method=method):
                answer = fetch(self.url, "/v1/snapshots/latest", method)
                self.assert_json_answer(answer, 405, {"error": "only GET and HEAD are supported"})
                self.assertEqual(answer[1]["allow"], "GET, HEAD")
        for path, method in (("/v1/snapshots", "GET"), ("/v1/snapshots/latest/", "GET"),
                             ("/", "POST")):
            with self.subTest(path=path, method=method):
                self.assert_json_answer(fetch(self.url, path, method), 404,
                                        {"error": "route not found"})
        status, _, body = fetch(self.url, "/nowhere", "HEAD")
        self.assertEqual((status, body), (404, b""))


    # The source's server refuses a request whose framing is broken before
    # any route sees it, as soon as the byte that breaks it has come, and
    # closes the connection: the request sent after it is never answered.
    def test_a_malformed_request_is_refused_and_the_connection_closed(self):
        host, port = self.url.removeprefix("http://").rsplit(":", 1)
        head = b"GET /healthz HTTP/1.1\r\nHost: %s:%s\r\n" % (host.encode(), port.encode())
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
        cases = {
            "size with a 0x prefix": chunked + b"0x5\r\nhello\r\n0\r\n\r\n",
            "CR not followed by LF": chunked + b"5\r\r;ABCD\r\nhello\r\n0\r\n\r\n",
            "unterminated quoted string": chunked + b'5;a="b\r\nhello\r\n0\r\n\r\n',
            "obs-fold": head + b"Foo: bar\r\n Content-Length: 5\r\n\r\nhello",
        }
        for name, request in cases.items():
            with self.subTest(name):
                with socket.create_connection((host.strip("[]"), int(port)), timeout=10) as s:
                    s.sendall(request + head + b"\r\n")
                    answered = b""
                    while chunk := s.recv(65536):
                        answered += chunk
                    self.assertTrue(answered.startswith(b"HTTP/1.1 400 "), answered)
                    self.assertEqual(answered.count(b"HTTP/1.1 "), 1, answered)
                    self.assertIn(b"\r\nconnection: close\r\n", answered)
        self.assert_json_answer(fetch(self.url, "/healthz"), 200)


class ServingTest(unittest.TestCase):
    def test_life_cycle(self):
        src = source()
        with self.assertRaises(RuntimeError) as caught:
            src.endpoint
        self.assertEqual(str(caught.exception), "source is not serving standalone HTTP")
        url = src.serve()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
        self.assertNotEqual(url, "http://127.0.0.1:0")
        self.assertEqual(src.serve(), url)
        self.assertEqual(src.serve("127.0.0.1:0"), url)
        self.assertEqual(src.endpoint, url)
        port = int(url.rsplit(":", 1)[1])
        with self.assertRaises(RuntimeError) as caught:
            src.serve(f"127.0.0.1:{port}")
        self.assertEqual(str(caught.exception),
                         "source is already serving a different listen address; "
                         "call stop_serving first")
        self.assertIsNone(src.stop_serving())
        self.assertIsNone(src.stop_serving())
        self.assertTrue(refused(url))
        with self.assertRaises(RuntimeError):
            src.endpoint
        # Capture and the session survive a stop; serving again serves the same producer.
        capture(src, *states(2))
        again = src.serve(f"127.0.0.1:{port}")
        self.assertEqual(again, url)
        self.assertEqual(json.loads(fetch(again, "/v1/snapshots/latest")[2])["sequence"], 1)
        src.close()

    def test_bad_and_busy_addresses(self):
        src = source()
        for listen in ("localhost:0", "127.0.0.1", "127.0.0.1:65536", "", "[::1]", "::1:0"):
            with self.subTest(listen=listen), self.assertRaises(ValueError) as caught:
                src.serve(listen)
            self.assertEqual(str(caught.exception), "invalid socket address syntax")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            threads = snapshot_threads()
            with self.assertRaises(RuntimeError):
                src.serve("127.0.0.1:%d" % taken.getsockname()[1])
            with self.assertRaises(RuntimeError) as caught:
                src.endpoint
            self.assertEqual(str(caught.exception), "source is not serving standalone HTTP")
            self.assertTrue(wait_for(lambda: snapshot_threads() == threads))
        self.assertTrue(src.serve().startswith("http://127.0.0.1:"))
        src.close()

    def test_ipv6_endpoint(self):
        src = source()
        try:
            url = src.serve("[::1]:0")
        except RuntimeError as e:
            self.skipTest(f"no IPv6 loopback here: {e}")
        self.assertRegex(url, r"^http://\[::1\]:\d+$")
        self.assertEqual(fetch(url, "/healthz")[0], 200)
        src.close()

    @unittest.skipUnless(HAVE_PROC, "reads thread names from /proc")
    def test_one_named_thread_per_serving_source(self):
        before = snapshot_threads()
        first, second = source(), source()
        first.serve()
        second.serve()
        self.assertTrue(wait_for(lambda: snapshot_threads() == before + 2))
        first.stop_serving()
        self.assertTrue(wait_for(lambda: snapshot_threads() == before + 1))
        second.close()
        self.assertTrue(wait_for(lambda: snapshot_threads() == before))

    def test_drop_stops_the_server(self):
        before = snapshot_threads()
        src = source()
        url = src.serve()
        self.assertTrue(wait_for(lambda: snapshot_threads() == before + HAVE_PROC))
        del src
        self.assertTrue(refused(url))
        self.assertTrue(wait_for(lambda: snapshot_threads() == before))


class ShutdownFailureTest(unittest.TestCase):
    """A request that never completes keeps the server busy past the 2-second grace."""

    EXCEEDED = "snapshot HTTP shutdown exceeded 2 seconds; task was cancelled"

    @staticmethod
    def stall(url):
        """A connection whose second request never completes. It begins with the first, so
        once that is answered the server holds it."""
        port = int(url.rsplit(":", 1)[1])
        conn = socket.create_connection(("127.0.0.1", port))
        conn.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # no end of headers
        conn.settimeout(10)
        answered = b""
        while b"\r\n\r\n" not in answered:
            chunk = conn.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the first answer")
            answered += chunk
        return conn

    def test_stop_serving_reports_cancellation_and_can_serve_again(self):
        src = source()
        with self.stall(src.serve()), LockWitness() as witness:
            self.assertTrue(witness.ran_throughout(src.stop_serving, attempts=1))
        self.assertIsInstance(witness.error, RuntimeError)
        self.assertEqual(str(witness.error), self.EXCEEDED)
        with self.assertRaises(RuntimeError) as caught:
            src.endpoint
        self.assertEqual(str(caught.exception), "source is not serving standalone HTTP")
        self.assertEqual(fetch(src.serve(), "/healthz")[0], 200)
        src.close()

    def test_drop_prints_the_failure(self):
        script = (
            "import json, socket, sys, time\n"
            "sys.path[:0] = sys.argv[1:]\n"
            "from test_source import source, ShutdownFailureTest\n"
            "src = source()\n"
            "conn = ShutdownFailureTest.stall(src.serve())\n"
            "del src\n"
            "print('dropped')\n")
        here = os.path.dirname(os.path.abspath(__file__))
        done = subprocess.run([sys.executable, "-c", script, here], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, "dropped\n"))
        self.assertEqual(done.stderr, f"Wem source shutdown failed: {self.EXCEEDED}\n")


class ForkTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_forked_child_is_refused_and_leaves_the_parent_serving(self):
        src = source()
        capture(src, *states(2))
        url = src.serve()
        calls = {
            "serve": src.serve, "endpoint": lambda: src.endpoint,
            "source_session_id": lambda: src.source_session_id,
            "capture_batch_json": lambda: src.capture_batch_json('[{"state":{}}]'),
            "seal": src.seal, "stats_json": src.stats_json,
            "descriptor_bytes": src.descriptor_bytes, "latest_bytes": src.latest_bytes,
            "history_bytes": src.history_bytes, "stop_serving": src.stop_serving,
            "close": src.close,
        }
        results, code, child_stderr = run_in_child(lambda: outcomes(calls))
        self.assertEqual((code, child_stderr), (0, ""))
        self.assertEqual(results, {name: FORK for name in calls})
        self.assertEqual(fetch(url, "/healthz")[0], 200)
        self.assertEqual(src.endpoint, url)
        src.close()

    @unittest.skipUnless(hasattr(os, "fork"), "needs fork")
    def test_drop_in_child_prints_nothing(self):
        # Held only by the list, so that the child can drop the last reference.
        held = [source()]
        url = held[0].serve()

        def child():
            refs = sys.getrefcount(held[0])
            held.clear()  # the drop runs here
            return refs

        refs, code, child_stderr = run_in_child(child)
        self.assertEqual((code, child_stderr), (0, ""))
        self.assertEqual(refs, 2)  # the list's and the call's own
        self.assertEqual(fetch(url, "/healthz")[0], 200)
        held[0].close()


if __name__ == "__main__":
    unittest.main()
