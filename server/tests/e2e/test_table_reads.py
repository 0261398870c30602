"""The table catalog and rows endpoints of the real wemd, read back over HTTP.

One daemon scrapes two loopback sources of one run whose states hold a small
device table; the catalog and a sorted, filtered rows page are compared byte
for byte (keys sorted at every depth), with the generated ids taken from the
daemon's answers.
"""

import json
import unittest

from wemd_support import PullSource, ScrapedRunTest

JSON = "application/json"
BASE_NS = 1_700_000_000_000_000_000


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class DevicePull(PullSource):
    """A source whose single snapshot holds `devices`, an array of records."""

    def __init__(self, run_id, devices):
        super().__init__(run_id, 1)
        self.devices = devices

    def answer(self, path):
        body = super().answer(path)
        for snapshot in (body or {}).get("snapshots", []):
            snapshot["state"] = {"devices": self.devices}
        return body


class TableReadEndpoints(ScrapedRunTest):
    snapshot_count = 2

    @classmethod
    def make_sources(cls, run_id):
        return [DevicePull(run_id, devices)
                for devices in ([{"name": "gpu-0", "util": 50}, {"name": "gpu-1", "util": 7.5}],
                                [{"name": "GPU-2", "util": 50.0, "mem": [1, 2]}])]

    @classmethod
    def drained(cls, stored):
        by_rows = {len(s["state"]["devices"]): s for s in stored}
        cls.two, cls.one = by_rows[2], by_rows[1]

    def source(self, snapshot, rows):
        """The TableSource of a stored snapshot for a table of `rows` rows."""
        return {"label": "trainer \u00b7 rank 0", "node_id": None,
                "observed_at_ns": BASE_NS, "rank": 0, "role": "trainer", "row_count": rows,
                "run_id": self.run_id, "snapshot_id": str(snapshot["id"]),
                "source_id": snapshot["source_id"]}

    def holders(self, rows_of):
        snapshots = sorted((self.two, self.one), key=lambda s: s["source_id"])
        return [self.source(s, rows_of(s)) for s in snapshots]

    def test_catalog(self):
        status, headers, raw = self.d.post_json("/api/tables/catalog", {"run_ids": [self.run_id]})
        key = {"kinds": ["string"], "name": "Key", "path": "$key"}
        root = {"collection_kinds": ["object"], "name": "Root", "path": "",
                "columns": [key, {"kinds": ["array"], "name": "Value", "path": "$value"}],
                "sources": self.holders(lambda s: 1)}
        devices = {"collection_kinds": ["array"], "name": "devices", "path": "/devices",
                   "columns": [key,
                               {"kinds": ["missing", "array"], "name": "mem", "path": "/mem"},
                               {"kinds": ["string"], "name": "name", "path": "/name"},
                               {"kinds": ["number"], "name": "util", "path": "/util"}],
                   "sources": self.holders(lambda s: len(s["state"]["devices"]))}
        self.assertEqual((status, headers.get("content-type"), raw.decode()),
                         (200, JSON, dumps({"tables": [root, devices], "truncated": False})))

    def test_rows_filtered_searched_and_sorted(self):
        status, _, raw = self.d.post_json("/api/tables/rows", {
            "run_ids": [self.run_id], "path": "/devices", "columns": ["/util", "$key"],
            "filters": [{"path": "/util", "op": "gt", "value": "10"}], "search": "gpu",
            "sort": {"path": "/util", "direction": "desc"}, "limit": 1, "offset": 1})

        def cell(kind, text):
            return {"kind": kind, "text": text, "truncated": False}
        # util 50 and 50.0 tie; the Source id decides, ascending.
        second = max(self.two, self.one, key=lambda s: s["source_id"])
        util = "50" if second is self.two else "50.0"
        row = {"cells": {"$key": cell("string", "0"), "/util": cell("number", util)},
               "row_key": "0", "run_id": self.run_id, "snapshot_id": str(second["id"]),
               "source_id": second["source_id"]}
        expected = {"columns": [{"name": "util", "path": "/util"},
                                {"name": "Key", "path": "$key"}],
                    "limit": 1, "offset": 1, "rows": [row],
                    "snapshots": self.holders(lambda s: len(s["state"]["devices"])), "total": 2}
        self.assertEqual((status, raw.decode()), (200, dumps(expected)))

    def test_refusals_are_json_errors(self):
        first = min(self.two, self.one, key=lambda s: s["source_id"])
        cases = [
            ("/api/tables/rows", {"run_ids": [self.run_id], "path": "/nope"},
             'table path \\"/nope\\" is missing in Source \\"%s\\", snapshot %d; refresh the '
             "catalog or select compatible Sources" % (first["source_id"], first["id"])),
            ("/api/tables/rows", '{"run_ids":[],"path":"","sort":{"path":"","direction":"up"}}',
             "Failed to deserialize the JSON body into the target type: sort.direction: "
             "unknown variant `up`, expected `asc` or `desc` at line 1 column 58"),
        ]
        for path, body, text in cases:
            with self.subTest(text):
                sent = body if isinstance(body, str) else json.dumps(body)
                status, headers, raw = self.d.request("POST", path, sent, {"content-type": JSON})
                self.assertEqual((status, headers.get("content-type"), raw.decode()),
                                 (400, JSON, '{"error":"invalid input: %s"}' % text))

    def test_other_methods_are_refused(self):
        for path in ("/api/tables/catalog", "/api/tables/rows"):
            status, headers, raw = self.d.request("GET", path)
            self.assertEqual((status, headers.get("allow"), raw), (405, "POST", b""))


if __name__ == "__main__":
    unittest.main()
