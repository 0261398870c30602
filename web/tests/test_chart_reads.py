"""How an experiment page reads its charts, in a real browser against the real
wemd: the charts' lines share one point budget and one scan, so a page of
several charted fields over many runs asks for its first chart's field, then
for all the others together, in one series read per group of runs each (the
daemon walks each observation twice, not once per field), and still draws
every run's line on every chart, each with all its values; a chart of that
many lines makes its plot and its legend in parts, and ends with a legend row
and last value for every line.

The page's reads are noted from the start of its document by a wrapper
around its `fetch`.
"""

import json
import unittest
from urllib.parse import parse_qs, urlsplit

from browser_support import BrowserTest

# Runs enough for two reads, and lines of one field more than one read gives a thousand points
# each: read a field at a time, they would go as one read per field and group of runs.
RUNS = 90
STEPS = 20
VAL_EVERY = 4
# The most runs one series read names (docs/api.md).
RUNS_PER_READ = 64
# The charted fields: a loss at every step, a validation loss now and then, a setting that never
# changes within a run.
FIELDS = ("/train/loss", "/val/loss", "/config/lr")

# Notes, from the start of every document, each series read the page makes: its query and body.
RECORD_SERIES_READS = """
window.wemSeriesReads = [];
const original = window.fetch;
window.fetch = (input, init) => {
  if (String(input).includes("/api/snapshots/query"))
    window.wemSeriesReads.push({url: String(input), body: init && init.body});
  return original(input, init);
};
"""
# Each legend row of the chart of arguments[0]: its run's name and its value.
LEGEND = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return [...(chart?.querySelectorAll('.chart-legend-row') ?? [])].map((row) =>
  [row.title, row.querySelector('.chart-legend-value').textContent]);
"""


def state(run, step):
    out = {"train": {"loss": 2.0 / (1 + step + run)}, "config": {"lr": 0.001 * (run + 1)}}
    if step % VAL_EVERY == VAL_EVERY - 1:
        out["val"] = {"loss": 3.0 / (1 + step + run)}
    return out


class ChartReads(BrowserTest):

    @classmethod
    def populate(cls):
        cls.experiment_id, recorders = cls.record_runs("reads", "sweep", [
            ("sweep-%02d" % run, [state(run, step) for step in range(STEPS)])
            for run in range(RUNS)])
        cls.run_ids = [recorder.run_id for recorder in recorders.values()]

    def test_the_first_chart_then_every_other_field_are_read_in_one_series_read_each(self):
        probe = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                             {"source": RECORD_SERIES_READS})
        self.addCleanup(lambda: self.browser.execute_cdp_cmd(
            "Page.removeScriptToEvaluateOnNewDocument", {"identifier": probe["identifier"]}))
        self.open("/wem/experiments/" + self.experiment_id)
        for field in FIELDS:
            self.wait(lambda: {line["run_id"] for line in self.chart_lines(field)
                               if line["points"] > 0} == set(self.run_ids),
                      "a line of every run on the chart of %s" % field)
        first = self.browser.execute_script(
            "return document.querySelector('[data-testid=\"chart\"]').dataset.path")
        reads = self.browser.execute_script("return window.wemSeriesReads")
        runs_by_paths = {}
        for read in reads:
            if parse_qs(urlsplit(read["url"]).query).get("thin") != ["extremes"]:
                continue
            self.assertIn("points", parse_qs(urlsplit(read["url"]).query))
            body = json.loads(read["body"])
            runs_by_paths.setdefault(tuple(sorted(body["paths"])), []).append(body["run_ids"])
        # The first chart alone, then every other field together, each in one read per group of
        # runs the daemon takes at once.
        others = tuple(sorted(set(FIELDS) - {first}))
        self.assertEqual(sorted(runs_by_paths), sorted([(first,), others]), reads)
        for paths, groups in runs_by_paths.items():
            self.assertEqual(len(groups), -(-RUNS // RUNS_PER_READ), paths)
            self.assertEqual(sorted(sum(groups, [])), sorted(self.run_ids), paths)
        # Every value of these short lines fits the budget: each line holds all its records.
        for field, every in (("/train/loss", STEPS), ("/val/loss", STEPS // VAL_EVERY)):
            for line in self.chart_lines(field):
                self.assertEqual(line["points"], every, (field, line["label"]))

    def test_a_legend_of_many_lines_gives_every_line_its_last_value(self):
        self.open("/wem/experiments/" + self.experiment_id)
        # As the page writes a value: six significant digits, no trailing zeros.
        last = {"sweep-%02d" % run: repr(float("%.6g" % state(run, STEPS - 1)["train"]["loss"]))
                for run in range(RUNS)}
        # Made in parts after the plot: read once every row holds a value.
        rows = self.wait(lambda: [rows for rows in [self.browser.execute_script(
            LEGEND, "/train/loss")] if len(rows) == RUNS and all(v for _, v in rows)],
            "a legend row with a value for every run")[0]
        self.assertEqual(dict(rows), last)


if __name__ == "__main__":
    unittest.main()
