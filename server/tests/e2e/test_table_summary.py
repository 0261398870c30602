"""The table summary endpoint of the real wemd, read back over HTTP.

One daemon scrapes two loopback sources of one run; the summary of their
`loss` (with and without the steps where its values were reached) is then
compared byte for byte (keys sorted at every depth), with the generated ids
taken from the daemon's answers.
"""

import json
import unittest

from wemd_support import PullSource, ScrapedRunTest

JSON = "application/json"
BODY_LIMIT = 2097152
BASE_NS = 1_700_000_000_000_000_000
SUMMARY = "/api/tables/summary"


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


class TableSummaryEndpoint(ScrapedRunTest):
    # loss: 0.5, 1.5, 2.5 and 0.5 .. 3.5 at steps 0.. and times BASE_NS + step.
    snapshot_count = 7

    @classmethod
    def make_sources(cls, run_id):
        return [PullSource(run_id, count) for count in (3, 4)]

    @classmethod
    def drained(cls, stored):
        cls.ids = {(s["source_id"], s["sequence"]): s["id"] for s in stored}
        cls.counts = {}
        for source_id, sequence in cls.ids:
            cls.counts[source_id] = max(cls.counts.get(source_id, 0), sequence + 1)

    def row(self, source_id, values, latest):
        """The summary row of `values` (sorted) whose latest sample is `latest`."""
        return {"average": sum(values) / len(values), "count": len(values),
                "current": values[-1], "maximum": values[-1], "minimum": values[0],
                "missing": 0, "observations": len(values), "observed_at_ns": BASE_NS + latest,
                "p95": values[-1], "path": "/loss", "run_id": self.run_id,
                "snapshot_id": str(self.ids[(source_id, latest)]), "source_id": source_id}

    def test_summary_of_each_source(self):
        status, headers, raw = self.d.post_json(SUMMARY, {"run_ids": [self.run_id],
                                                          "paths": ["/loss"]})
        rows = [self.row(source_id, [s + 0.5 for s in range(count)], count - 1)
                for source_id, count in sorted(self.counts.items())]
        self.assertEqual((status, headers.get("content-type"), raw.decode()),
                         (200, JSON, dumps({"axis": "elapsed", "rows": rows})))

    def test_summary_over_a_step_range(self):
        source_id = min(self.counts)
        status, _, raw = self.d.post_json(SUMMARY, {"run_ids": [self.run_id], "paths": ["/loss"],
                                                    "source_ids": [source_id], "axis": "step",
                                                    "from": 1, "to": 2})
        self.assertEqual((status, raw.decode()),
                         (200, dumps({"axis": "step",
                                      "rows": [self.row(source_id, [1.5, 2.5], 2)]})))

    def test_summary_tells_where_its_values_were_reached(self):
        source_id = max(self.counts, key=self.counts.get)
        last = self.counts[source_id] - 1
        status, _, raw = self.d.post_json(SUMMARY + "?positions=true",
                                          {"run_ids": [self.run_id], "paths": ["/loss"],
                                           "source_ids": [source_id], "axis": "step", "from": 1})
        values = [s + 0.5 for s in range(1, last + 1)]
        row = dict(self.row(source_id, values, last),
                   positions={"current_at": last, "latest": values[-1], "latest_at": last,
                              "maximum_at": last, "minimum_at": 1})
        self.assertEqual((status, raw.decode()), (200, dumps({"axis": "step", "rows": [row]})))

    def test_rejected_bodies_are_json_errors(self):
        body = json.dumps({"run_ids": [self.run_id], "paths": ["/loss"]})
        cases = [
            ("no content type", body, {},
             "Expected request with `Content-Type: application/json`"),
            ("over the limit", " " * (BODY_LIMIT + 1), {"content-type": JSON},
             "Failed to buffer the request body: length limit exceeded"),
            ("unknown member", '{"run_ids":[],"paths":[],"limit":1}', {"content-type": JSON},
             "Failed to deserialize the JSON body into the target type: limit: unknown field "
             "`limit`, expected one of `run_ids`, `paths`, `source_ids`, `axis`, `from`, `to` "
             "at line 1 column 32"),
            ("positions in the body", '{"run_ids":[],"paths":[],"positions":true}',
             {"content-type": JSON},
             "Failed to deserialize the JSON body into the target type: positions: unknown field "
             "`positions`, expected one of `run_ids`, `paths`, `source_ids`, `axis`, `from`, "
             "`to` at line 1 column 36"),
            ("engine check", '{"run_ids":[],"paths":["/loss"]}', {"content-type": JSON},
             "tables require 1..64 run_ids"),
        ]
        for name, sent, headers, text in cases:
            with self.subTest(name):
                status, answer_headers, raw = self.d.request("POST", SUMMARY, sent, headers)
                self.assertEqual((status, answer_headers.get("content-type"), raw.decode()),
                                 (400, JSON, dumps({"error": "invalid input: " + text})))

    def test_other_methods_are_refused(self):
        status, headers, raw = self.d.request("GET", SUMMARY)
        self.assertEqual((status, headers.get("allow"), raw), (405, "POST", b""))


if __name__ == "__main__":
    unittest.main()
