"""The facts of chart lines (POST /api/charts/lines) of the real wemd.

One source records a 3,000-step run as trainers record a run that diverges:
the learning rate finite throughout, the training loss "-Infinity" from step
2,000, the validation loss (every 90 steps) NaN from step 899 and the
validation perplexity NaN at every record. The answer says each word and the
record where it began, longer ago than any page a client reads; it is the
same after a restart, and after a restart that rebuilds the chart index.
"""

import json
import os
import sqlite3
import unittest

from wemd_support import Daemon, PullSource, ScrapedRunTest

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
DECODE = "Failed to deserialize the JSON body into the target type: "
BASE_NS = 1_700_000_000_000_000_000
STEP_NS = 100_000_000
STEPS = 3000
EVERY = 90


def validation_steps():
    return [s for s in range(STEPS) if s % EVERY == EVERY - 1]


def state_of(s):
    state = {"lr": 0.001, "train": {"loss": 2.0 - s / 2000 if s < 2000 else "-Infinity"}}
    if s % EVERY == EVERY - 1:
        state["val"] = {"loss": 1.5 if s < 899 else "NaN", "ppl": "NaN"}
    return state


class DivergingSource(PullSource):
    def __init__(self, run_id):
        super().__init__(run_id, STEPS)

    def answer(self, path):
        body = super().answer(path)
        if body is not None and "snapshots" in body:
            for snap in body["snapshots"]:
                s = snap["sequence"]
                snap["state"] = state_of(s)
                snap["observed_at_ns"] = BASE_NS + s * STEP_NS
        return body


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


class ChartLines(ScrapedRunTest):
    snapshot_count = STEPS
    drain_timeout_s = 120

    @classmethod
    def make_sources(cls, run_id):
        return [DivergingSource(run_id)]

    @classmethod
    def drained(cls, stored):
        cls.source_id = cls.source_ids[0]
        # One source: its snapshots have consecutive ids in step order.
        cls.first_id = stored[0]["id"] - stored[0]["sequence"]

    def record(self, step, word):
        return {"axes": {"elapsed": step * STEP_NS, "step": step,
                         "wall_time": BASE_NS + step * STEP_NS},
                "observed_at_ns": BASE_NS + step * STEP_NS,
                "snapshot_id": self.first_id + step, "word": word}

    def line(self, path, numbers, words, last, since=None, turned=None):
        return {"last": self.record(*last), "numbers": numbers, "path": path,
                "run_id": self.run_id, "since": since and self.record(*since),
                "source_id": self.source_id, "turned": turned and self.record(*turned),
                "words": words}

    def expected_lines(self):
        last_validation = validation_steps()[-1]
        return [
            self.line("/lr", STEPS, 0, (STEPS - 1, None)),
            self.line("/train/loss", 2000, 1000, (STEPS - 1, "-Infinity"),
                      (2000, "-Infinity"), (2000, "-Infinity")),
            self.line("/val/loss", 9, 24, (last_validation, "NaN"), (899, "NaN"), (899, "NaN")),
            self.line("/val/ppl", 0, 33, (last_validation, "NaN"), (89, "NaN"), (89, "NaN")),
        ]

    def lines(self, body):
        return self.d.post_json("/api/charts/lines", body)

    def assertAnswer(self, got, lines, truncated=False):
        status, headers, raw = got
        self.assertEqual((status, headers.get("content-type"), raw.decode()),
                         (200, JSON, dumps({"lines": lines, "truncated": truncated})))

    def test_every_word_is_said_where_it_began(self):
        expected = self.expected_lines()
        unknown = "run_" + "f" * 32
        cases = [
            ({"run_ids": [self.run_id, unknown]}, expected),
            ({"run_ids": [self.run_id], "words_only": True}, expected[1:]),
            ({"run_ids": [self.run_id], "paths": ["/val/ppl", "/lr"], "source_ids": [],
              "unknown": 1}, [expected[0], expected[3]]),
            ({"run_ids": [self.run_id], "source_ids": ["source_" + "0" * 32]}, []),
        ]
        for body, lines in cases:
            with self.subTest(body=body):
                self.assertAnswer(self.lines(body), lines)
        # The catalog lists fields with numbers only, as before.
        catalog = json.loads(self.d.post_json("/api/charts/catalog",
                                              {"run_ids": [self.run_id]})[2])
        self.assertEqual([m["path"] for m in catalog["metrics"]],
                         ["/lr", "/train/loss", "/val/loss"])

    def test_bad_requests_get_their_texts(self):
        invalid = lambda text: (400, JSON, '{"error":"invalid input: %s"}' % text)
        limits = invalid("chart lines require 1..1000 run_ids, at most 256 paths "
                         "and 256 source_ids")
        ids = invalid("too many identifiers, or empty/oversized identifier")
        cases = [
            ({"run_ids": []}, limits),
            ({"run_ids": ["r"] * 1001}, ids),
            ({"run_ids": ["r"], "paths": ["/p"] * 257}, limits),
            ({"run_ids": ["r"], "source_ids": ["s"] * 257}, ids),
            ({"run_ids": ["r"], "paths": ["loss"]},
             (400, JSON, '{"error":"protocol error: invalid snapshot: field path must be an '
                         'RFC 6901 JSON pointer"}')),
            ({"paths": []}, (422, TEXT, DECODE + "missing field `run_ids` at line 1 column 13")),
            ({"run_ids": "r"}, (422, TEXT, DECODE + "run_ids: invalid type: string \"r\", "
                                                    "expected a sequence at line 1 column 15")),
            ({"run_ids": ["r"], "words_only": 1},
             (422, TEXT, DECODE + "words_only: invalid type: integer `1`, expected a boolean "
                                  "at line 1 column 34")),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                status, headers, raw = self.lines(body)
                self.assertEqual((status, headers.get("content-type"), raw.decode()), expected)
        status, headers, raw = self.d.request("POST", "/api/charts/lines", "{",
                                              {"content-type": JSON})
        self.assertEqual((status, headers.get("content-type")), (400, TEXT))
        self.assertTrue(raw.startswith(b"Failed to parse the request body as JSON: "), raw)

    def test_the_facts_survive_a_restart_and_a_rebuilt_index(self):
        body = {"run_ids": [self.run_id]}
        expected = self.expected_lines()
        self.assertAnswer(self.lines(body), expected)
        for rebuild in (False, True):
            with self.subTest(rebuild=rebuild):
                self.__class__.d.stop()
                if rebuild:
                    # An index of another format: the daemon refills it from
                    # the stored snapshots as it opens.
                    db = sqlite3.connect(os.path.join(self.data_dir, "snapshots.db"))
                    with db:
                        db.execute("UPDATE chart_index_meta SET version=0")
                        db.execute("DELETE FROM chart_lines")
                    db.close()
                self.__class__.d = Daemon(data_dir=self.data_dir)
                self.assertAnswer(self.lines(body), expected)


if __name__ == "__main__":
    unittest.main()
