"""The snapshot and chart endpoints of the real wemd, read back over HTTP.

One daemon scrapes two loopback sources of one run; every case then reads
what was stored. Generated ids and ingestion times are taken from the answers
and spliced into the expected bytes, which are otherwise fixed: keys sorted at
every depth, numbers with the text the source sent.
"""

import json
import unittest

from wemd_support import Daemon, PullSource, wait_until

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
BODY_LIMIT = 2097152
BASE_NS = 1_700_000_000_000_000_000
SECOND_NS = 1_000_000_000
DECODE = "Failed to deserialize the JSON body into the target type: "


def rich_state(s):
    """Keys out of order at two depths, a number with an exponent, a null, a
    key that needs escaping in a JSON Pointer, and keys that come and go."""
    state = {"train": {"step": s * 10, "loss": 2.5 - s * 0.5}, "big": 1.5e300,
             "a/b~c": s, "note": "caf\u00e9", "nothing": None}
    if s == 0:
        state["gone"] = [1, 2]
    if s == 3:
        state["extra"] = {"z": True}
    return state


class RichSource(PullSource):
    """Four snapshots with `rich_state`, one second apart, axis `step`."""

    def __init__(self, run_id):
        super().__init__(run_id, 4)

    def answer(self, path):
        body = super().answer(path)
        if body is not None and "snapshots" in body:
            for snap in body["snapshots"]:
                s = snap["sequence"]
                snap["state"] = rich_state(s)
                snap["axes"] = {"step": s * 10}
                snap["observed_at_ns"] = BASE_NS + s * SECOND_NS
        return body


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class SnapshotEndpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()
        try:
            cls.run_id = cls.d.make_run()
            cls.rich = RichSource(cls.run_id)
            cls.plain = PullSource(cls.run_id, 3)
            cls.rich_id = cls.register(cls.rich)["id"]
            cls.plain_id = cls.register(cls.plain)["id"]
            wait_until(lambda: cls.d.stats()["snapshots"] == 7, "the sources to be drained")
            # Every stored snapshot, keyed by (source id, sequence).
            page = cls.post("/api/snapshots/history", {"run_id": cls.run_id, "limit": 256})[2]
            cls.stored = {(s["source_id"], s["sequence"]): s for s in json.loads(page)["snapshots"]}
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        for source in ("rich", "plain"):
            if hasattr(cls, source):
                getattr(cls, source).close()

    @classmethod
    def post(cls, path, value):
        return cls.d.post_json(path, value)

    @classmethod
    def register(cls, pull):
        return cls.d.register(cls.run_id, pull.endpoint, scrape_interval_ms=100, timeout_ms=900)

    # --- expected values ------------------------------------------------------

    def expected_snapshot(self, source_id, sequence):
        """The stored snapshot as the source sent it, with the id and
        ingestion time the daemon gave it."""
        stored = self.stored[(source_id, sequence)]
        if source_id == self.rich_id:
            state, axes = rich_state(sequence), {"step": sequence * 10}
            observed = BASE_NS + sequence * SECOND_NS
        else:
            state, axes = {"loss": sequence + 0.5}, {"step": sequence}
            observed = BASE_NS + sequence
        return {"axes": axes, "id": stored["id"], "ingested_at_ns": stored["ingested_at_ns"],
                "observed_at_ns": observed, "run_id": self.run_id, "schema_version": 1,
                "sequence": sequence, "source_id": source_id,
                "source_session_id": "session_1", "state": state}

    def id_of(self, source_id, sequence):
        return self.stored[(source_id, sequence)]["id"]

    def assertJson(self, got, expected_value):
        status, headers, raw = got
        self.assertEqual((status, headers.get("content-type"), raw.decode()),
                         (200, JSON, dumps(expected_value)))

    def assertSortedEverywhere(self, raw):
        def check(pairs):
            keys = [k.encode() for k, _ in pairs]
            self.assertEqual(keys, sorted(keys))
            return dict(pairs)
        json.loads(raw, object_pairs_hook=check)

    # --- reads ------------------------------------------------------------------

    def test_get_answers_the_stored_snapshot_with_sorted_keys(self):
        snap_id = self.id_of(self.rich_id, 0)
        status, headers, raw = self.d.request("GET", "/api/snapshots/%d" % snap_id)
        self.assertEqual((status, headers.get("content-type")), (200, JSON))
        # Spelled out once: the record's keys, then the state's, sorted; the
        # exponent keeps its text.
        self.assertEqual(raw.decode(), (
            '{"axes":{"step":0},"id":%d,"ingested_at_ns":%d,"observed_at_ns":%d,"run_id":"%s",'
            '"schema_version":1,"sequence":0,"source_id":"%s","source_session_id":"session_1",'
            '"state":{"a/b~c":0,"big":1.5e+300,"gone":[1,2],"note":"caf\u00e9",'
            '"nothing":null,"train":{"loss":2.5,"step":0}}}'
            % (snap_id, self.stored[(self.rich_id, 0)]["ingested_at_ns"], BASE_NS, self.run_id,
               self.rich_id)))
        for spelled in ("+%d" % snap_id, "%%%02X%s" % (ord(str(snap_id)[0]), str(snap_id)[1:])):
            with self.subTest(spelled=spelled):
                self.assertEqual(self.d.request("GET", "/api/snapshots/" + spelled)[2], raw)

    def test_latest_pages_through_the_sources(self):
        first, second = sorted([self.rich_id, self.plain_id])
        newest = {self.rich_id: 3, self.plain_id: 2}
        both = self.post("/api/snapshots/latest", {"run_id": self.run_id})
        self.assertJson(both, {"next_source_id": None, "snapshots": [
            self.expected_snapshot(first, newest[first]),
            self.expected_snapshot(second, newest[second])]})
        page = self.post("/api/snapshots/latest", [self.run_id, [], 1])
        self.assertJson(page, {"next_source_id": first,
                               "snapshots": [self.expected_snapshot(first, newest[first])]})
        rest = self.post("/api/snapshots/latest",
                         {"run_id": self.run_id, "after_source_id": first, "unknown": {"x": [1]}})
        self.assertJson(rest, {"next_source_id": None,
                               "snapshots": [self.expected_snapshot(second, newest[second])]})

    def test_history_is_newest_first_with_a_cursor(self):
        request = {"run_id": self.run_id, "source_ids": [self.rich_id], "limit": 3}
        page = self.post("/api/snapshots/history", request)
        self.assertJson(page, {"next_before_id": self.id_of(self.rich_id, 1), "snapshots": [
            self.expected_snapshot(self.rich_id, s) for s in (3, 2, 1)]})
        older = self.post("/api/snapshots/history",
                          dict(request, before_id=self.id_of(self.rich_id, 1)))
        self.assertJson(older, {"next_before_id": None,
                                "snapshots": [self.expected_snapshot(self.rich_id, 0)]})
        window = self.post("/api/snapshots/history",
                           dict(request, **{"from": BASE_NS + SECOND_NS,
                                            "to": BASE_NS + 2 * SECOND_NS}))
        self.assertJson(window, {"next_before_id": None, "snapshots": [
            self.expected_snapshot(self.rich_id, s) for s in (2, 1)]})

    def series(self, path, sequences, axes, values):
        return {"axes": axes, "observed_at_ns": [BASE_NS + s * SECOND_NS for s in sequences],
                "path": path, "run_id": self.run_id,
                "sequences": list(sequences),
                "snapshot_ids": [self.id_of(self.rich_id, s) for s in sequences],
                "source_id": self.rich_id, "source_session_ids": ["session_1"] * len(sequences),
                "values": values}

    def test_query_projects_series_on_each_axis(self):
        # Series follow the request's paths; doubles are written with a
        # fraction, so the step counts come out as 0.0, 10.0, ...
        wall = [BASE_NS + s * SECOND_NS for s in range(4)]
        cases = [
            ({}, "wall_time", wall),
            ({"axis": "elapsed"}, "elapsed", [s * SECOND_NS for s in range(4)]),
            ({"axis": "step"}, "step", [s * 10 for s in range(4)]),
        ]
        for extra, axis, axes in cases:
            with self.subTest(axis=axis):
                got = self.post("/api/snapshots/query",
                                {"run_ids": [self.run_id], "source_ids": [self.rich_id],
                                 "paths": ["/train/step", "/train/loss"], **extra})
                # json renders the float list as 2.5, 2.0, ...: the daemon's text too.
                self.assertJson(got, {"axis": axis, "series": [
                    self.series("/train/step", range(4), axes, [0.0, 10.0, 20.0, 30.0]),
                    self.series("/train/loss", range(4), axes, [2.5, 2.0, 1.5, 1.0])]})
        ranged = self.post("/api/snapshots/query",
                           {"run_ids": [self.run_id], "paths": ["/a~1b~0c"], "axis": "step",
                            "from": 10, "to": 20})
        self.assertJson(ranged, {"axis": "step", "series": [
            self.series("/a~1b~0c", [1, 2], [10, 20], [1.0, 2.0])]})

    def test_diff_lists_changes_with_escaped_pointers(self):
        before, after = self.id_of(self.rich_id, 0), self.id_of(self.rich_id, 3)
        status, headers, raw = self.post("/api/snapshots/diff",
                                         {"before_id": before, "after_id": after})
        self.assertEqual((status, headers.get("content-type")), (200, JSON), raw)
        answer = json.loads(raw)
        self.assertSortedEverywhere(raw)
        self.assertEqual((answer["after_id"], answer["before_id"], answer["truncated"]),
                         (after, before, False))
        changes = {c["path"]: c for c in answer["changes"]}
        self.assertEqual(changes, {
            "/a~1b~0c": {"after": 3, "before": 0, "kind": "changed", "path": "/a~1b~0c"},
            "/extra": {"after": {"z": True}, "kind": "added", "path": "/extra"},
            "/gone": {"before": [1, 2], "kind": "removed", "path": "/gone"},
            "/train/loss": {"after": 1.0, "before": 2.5, "kind": "changed", "path": "/train/loss"},
            "/train/step": {"after": 30, "before": 0, "kind": "changed", "path": "/train/step"},
        })

    def test_chart_catalog_lists_runs_fields_and_axes(self):
        unknown = "run_" + "0" * 32  # sorts before every generated id
        status, headers, raw = self.post("/api/charts/catalog",
                                         {"run_ids": [self.run_id, unknown]})
        self.assertEqual((status, headers.get("content-type")), (200, JSON), raw)
        answer = json.loads(raw)
        self.assertSortedEverywhere(raw)
        self.assertEqual(list(answer), ["axes", "defaults", "metrics", "runs", "truncated"])
        self.assertEqual((answer["axes"], answer["truncated"]),
                         (["wall_time", "elapsed", "step"], False))
        # Runs in ascending byte order of their ids; an unknown run is listed empty.
        self.assertEqual(answer["runs"], [
            {"first_observed_at_ns": None, "last_observed_at_ns": None, "run_id": unknown,
             "snapshot_count": 0},
            {"first_observed_at_ns": BASE_NS, "last_observed_at_ns": BASE_NS + 3 * SECOND_NS,
             "run_id": self.run_id, "snapshot_count": 7}])
        metrics = {m["path"]: m for m in answer["metrics"]}
        self.assertEqual(sorted(metrics),
                         ["/a~1b~0c", "/big", "/loss", "/train/loss", "/train/step"])
        loss = metrics["/train/loss"]
        self.assertEqual(list(loss), ["group", "name", "path", "run_ids", "sources", "unit"])
        self.assertEqual({k: loss[k] for k in ("group", "name", "run_ids", "unit")},
                         {"group": "Training", "name": "Loss", "run_ids": [self.run_id],
                          "unit": None})
        self.assertIn("/train/loss", answer["defaults"])
        # The one reporter is primary; the rank comes from the descriptor.
        self.assertEqual(loss["sources"], [
            {"label": "Trainer \u00b7 rank 0", "latest_value": 1.0, "node_id": None,
             "observed_at_ns": BASE_NS + 3 * SECOND_NS, "primary": True, "rank": 0,
             "role": "trainer", "run_id": self.run_id, "source_id": self.rich_id}])

    # --- rejections ---------------------------------------------------------------

    def test_query_keeps_every_extreme_per_column(self):
        # In one column of the step axis a line keeps its first, lowest,
        # highest and last value; in four, every point. The body and the
        # answer's bytes are those of the plain read.
        body = {"run_ids": [self.run_id], "source_ids": [self.rich_id],
                "paths": ["/train/loss"], "axis": "step"}
        cases = [("1", [0, 3]), ("4", [0, 1, 2, 3])]
        for columns, kept in cases:
            with self.subTest(columns=columns):
                got = self.post("/api/snapshots/query?thin=extremes&columns=" + columns, body)
                self.assertJson(got, {"axis": "step", "series": [self.series(
                    "/train/loss", kept, [s * 10 for s in kept], [2.5 - s * 0.5 for s in kept])]})
        fail = "Failed to deserialize query string: "
        bad = [
            ("thin=extremes", "missing field `columns`"),
            ("columns=5", "columns: given without `thin=extremes`"),
            ("thin=values&columns=5", "columns: given without `thin=extremes`"),
            ("thin=every&columns=5", "thin: unknown variant `every`, expected one of "
                                     "`observations`, `values`, `extremes`"),
            ("thin=extremes&columns=0",
             "columns: invalid value `0`, expected an integer 1..10000"),
            ("thin=extremes&columns=10001",
             "columns: invalid value `10001`, expected an integer 1..10000"),
            ("thin=extremes&columns=1.5",
             "columns: invalid value `1.5`, expected an integer 1..10000"),
            ("thin=extremes&thin=extremes&columns=5", "duplicate field `thin`"),
            ("thin=extremes&columns=5&columns=5", "duplicate field `columns`"),
        ]
        for query, text in bad:
            with self.subTest(query=query):
                status, headers, raw = self.post("/api/snapshots/query?" + query, body)
                self.assertEqual((status, headers.get("content-type"), raw.decode()),
                                 (400, TEXT, fail + text))
        status, _, raw = self.post("/api/snapshots/query?thin=extremes&columns=5",
                                   {**body, "max_points": 7})
        self.assertEqual((status, raw.decode()), (400, '{"error":"invalid input: max_points must '
                                                       'be at least 8 to keep every extreme"}'))

    def test_bad_requests_get_their_texts_and_never_a_500(self):
        big_id = 2 ** 63
        many = ["r%d" % i for i in range(65)]
        invalid = lambda text: (400, JSON, '{"error":"invalid input: %s"}' % text)
        protocol = lambda text: (400, JSON,
                                 '{"error":"protocol error: invalid snapshot: %s"}' % text)
        cases = [
            ("GET", "/api/snapshots/abc", None,
             (400, TEXT, "Invalid URL: Cannot parse `abc` to a `i64`")),
            ("GET", "/api/snapshots/%d" % big_id, None,
             (400, TEXT, "Invalid URL: Cannot parse `%d` to a `i64`" % big_id)),
            ("GET", "/api/snapshots/0", None, invalid("snapshot ID must be positive")),
            ("GET", "/api/snapshots/-3", None, invalid("snapshot ID must be positive")),
            ("GET", "/api/snapshots/999999", None, invalid("unknown snapshot ID 999999")),
            ("POST", "/api/snapshots/diff", {"before_id": 999999, "after_id": 1},
             invalid("unknown snapshot ID 999999")),
            ("POST", "/api/snapshots/diff", {"before_id": 1},
             (422, TEXT, DECODE + "missing field `after_id` at line 1 column 16")),
            ("POST", "/api/charts/catalog", {"run_ids": []},
             invalid("catalog requires 1..64 run_ids")),
            ("POST", "/api/charts/catalog", {"run_ids": many},
             invalid("catalog requires 1..64 run_ids")),
            ("POST", "/api/charts/catalog", {"runs": []},
             (422, TEXT, DECODE + "missing field `run_ids` at line 1 column 12")),
            ("POST", "/api/snapshots/query",
             {"run_ids": [self.run_id], "paths": ["/p%d" % i for i in range(65)]},
             invalid("query requires 1..64 run_ids and 1..64 paths")),
            ("POST", "/api/snapshots/query", {"run_ids": [self.run_id], "paths": ["/x", "/x"]},
             invalid("duplicate query paths")),
            ("POST", "/api/snapshots/query",
             {"run_ids": [self.run_id], "paths": ["/x"], "max_points": 0},
             invalid("max_points must be 1..10000")),
            ("POST", "/api/snapshots/history", {"run_id": self.run_id, "from": 5, "to": 4},
             invalid("from must not exceed to")),
            ("POST", "/api/snapshots/query",
             {"run_ids": [self.run_id], "paths": ["/x"], "from": 5, "to": 4},
             invalid("from must not exceed to")),
            ("POST", "/api/snapshots/latest", {"run_id": self.run_id, "source_ids": many * 20},
             invalid("too many identifiers, or empty/oversized identifier")),
            ("POST", "/api/snapshots/latest", {"run_id": self.run_id, "limit": 257},
             invalid("page limit must be 1..256")),
            ("POST", "/api/snapshots/query", {"run_ids": [self.run_id], "paths": ["train/loss"]},
             protocol("field path must be an RFC 6901 JSON pointer")),
            ("POST", "/api/snapshots/query", {"run_ids": [self.run_id], "paths": ["/a~2"]},
             protocol("invalid JSON pointer escape")),
            ("POST", "/api/snapshots/query", {"run_ids": [self.run_id], "paths": ["/nothing"]},
             invalid('field \\"/nothing\\" is not an indexed numeric field '
                     'in the selected sources/runs')),
            ("GET", "/api/snapshots/%C3", None, (400, TEXT, "Invalid URL: Invalid UTF-8 in `id`")),
        ]
        for method, path, body, expected in cases:
            with self.subTest(path=path, body=body):
                headers = {"content-type": JSON} if body is not None else {}
                status, got_headers, raw = self.d.request(
                    method, path, None if body is None else json.dumps(body), headers)
                self.assertEqual((status, got_headers.get("content-type"), raw.decode()), expected)

    def test_bodies_are_refused_before_the_engine(self):
        routes = ("/api/snapshots/latest", "/api/snapshots/history", "/api/snapshots/query",
                  "/api/snapshots/diff", "/api/charts/catalog", "/api/charts/lines")
        for path in routes:
            with self.subTest(path=path):
                self.assertEqual(
                    self.d.request("POST", path, "{}", {"content-type": "text/plain"})[::2],
                    (415, b"Expected request with `Content-Type: application/json`"))
                self.assertEqual(
                    self.d.request("POST", path, " " * (BODY_LIMIT + 1),
                                   {"content-type": JSON})[::2],
                    (413, b"Failed to buffer the request body: length limit exceeded"))
                status, _, raw = self.d.request("POST", path, "{", {"content-type": JSON})
                self.assertEqual(status, 400, raw)
                self.assertTrue(raw.startswith(b"Failed to parse the request body as JSON: "), raw)
        self.assertEqual(self.d.request("GET", "/api/snapshots/latest")[::2], (405, b""))


if __name__ == "__main__":
    unittest.main()
