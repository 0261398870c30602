"""NaN and the infinities (recorded as the texts "NaN", "Infinity" and
"-Infinity", as the README's loop records them) said where they began, in a
real browser against the real wemd, on runs of 3,000 steps, longer than any
page of history the UI could read: a validation loss (every 90 steps) NaN
from step 899 to the end, a training loss "-Infinity" from step 2,000, a
validation loss NaN at every record, and finite runs.

Every view says each word, where its line turned and where its last record
is, and counts what was recorded: the charts' marks, legends and tables, the
field that never held a number on the run's and the experiment's pages, the
runs table within a range and its CSV (a cell a spreadsheet would run as a
formula led by an apostrophe); with the runs table open, nothing reads a
history page or a snapshot; a line followed live is marked where it turned;
losses sort lowest first and accuracies highest first.
"""

import csv
import os
import shutil
import tempfile
import unittest

from selenium.webdriver.common.keys import Keys

from browser_support import BrowserTest

STEPS = 3000
VAL_EVERY = 90
VAL_AT = 89
VAL_STEPS = list(range(VAL_AT, STEPS, VAL_EVERY))
LAST_VAL = VAL_STEPS[-1]
VAL_NAN_FROM = 899
LOSS_WORD_FROM = 2000
# name: (its accuracy, its settings)
RUNS = {
    "finite": (0.9, {"k": 0, "shift": -0.5, "note": "=1+2"}),
    "never": (0.7, {"k": 1, "shift": 0.5, "note": "@home"}),
    "late-nan": (0.5, {"k": 2, "shift": 1.5, "note": "plain"}),
    "neg-inf": (0.3, {"k": 3, "shift": 2.5, "note": "-x"}),
}
# The live run's finite steps before it turns NaN.
LIVE_FINITE = 30


def loss(k, step):
    return round(2.0 / (1 + step / 100) + 0.01 * k, 6)


def val_loss(k, step):
    return round(1.0 / (1 + step / 100) + 0.01 * k, 6)


def state(name, step):
    accuracy, config = RUNS[name]
    k = config["k"]
    out = {"loss": loss(k, step), "runtime": {"acc": accuracy}}
    if name == "neg-inf" and step >= LOSS_WORD_FROM:
        out["loss"] = "-Infinity"
    if step % VAL_EVERY == VAL_AT:
        value = val_loss(k, step)
        if name == "never" or (name == "late-nan" and step >= VAL_NAN_FROM):
            value = "NaN"
        out["val"] = {"loss": value}
    return out


# Per legend row (its title, the line's label): its value, where, and where its word began.
LEGEND = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return Object.fromEntries([...chart.querySelectorAll('.chart-legend-row')].map((row) =>
  [row.title, [...row.querySelectorAll('.chart-legend-value, .chart-legend-at')]
     .map((cell) => cell.textContent)]));
"""

# Per row of a chart's table: its label and its cells.
CHART_TABLE = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return Object.fromEntries([...chart.querySelectorAll('[data-testid="chart-table"] tbody tr')]
  .map((row) => [row.querySelector('th').textContent,
                 [...row.querySelectorAll('td')].map((cell) => cell.textContent)]));
"""

# The page's reads of `arguments[0]` (a path's start) so far; the buffer is made large enough for
# every read of a page at its start (RESOURCE_BUFFER).
READS = """
return performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname)
  .filter((path) => path.startsWith(arguments[0]));
"""
RESOURCE_BUFFER = "performance.setResourceTimingBufferSize(100000);"


class LineWords(BrowserTest):
    @classmethod
    def populate(cls):
        cls.experiment, recorders = cls.record_runs(
            "words", "diverging",
            [(name, [state(name, step) for step in range(STEPS)], config)
             for name, (_, config) in RUNS.items()])
        cls.runs = {name: recorder.run_id for name, recorder in recorders.items()}
        _, live = cls.record_runs("words-live", "live", [
            ("live", [{"loss": loss(0, step)} for step in range(LIVE_FINITE)])])
        cls.live = live["live"]
        cls.live_run = cls.live.run_id

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                    {"source": RESOURCE_BUFFER})

    def lines(self, path, count):
        """The lines of the chart of `path` by run name, once `count` are drawn
        and their words read."""
        def read():
            lines = self.chart_lines(path)
            return (len(lines) == count and all(line["numbers"] is not None for line in lines)
                    and {line["label"]: line for line in lines})
        return self.wait(read, "%d lines of %s with their words" % (count, path))

    def test_every_line_is_marked_where_it_turned_and_counted(self):
        self.open("/wem/experiments/%s" % self.experiment)
        val_numbers = len([s for s in VAL_STEPS if s < VAL_NAN_FROM])
        # (path, run, its last word, where it turned, its last record, numbers, words)
        cases = [
            ("/val/loss", "late-nan", "NaN", VAL_NAN_FROM, LAST_VAL, val_numbers,
             len(VAL_STEPS) - val_numbers),
            # Never a number: charted all the same, beside the runs that validated.
            ("/val/loss", "never", "NaN", VAL_AT, LAST_VAL, 0, len(VAL_STEPS)),
            ("/val/loss", "finite", None, None, LAST_VAL, len(VAL_STEPS), 0),
            ("/loss", "neg-inf", "-Infinity", LOSS_WORD_FROM, STEPS - 1, LOSS_WORD_FROM,
             STEPS - LOSS_WORD_FROM),
            ("/loss", "finite", None, None, STEPS - 1, STEPS, 0),
        ]
        for path, run, word, turned, last, numbers, words in cases:
            with self.subTest(path=path, run=run):
                line = self.lines(path, len(RUNS))[run]
                self.assertEqual(
                    [line[key] for key in ("non_finite", "non_finite_x", "since_x",
                                           "last_record_x", "numbers", "words")],
                    [word, turned, turned, last, numbers, words])
                legend = self.browser.execute_script(LEGEND, path)[run]
                if word is None:
                    self.assertEqual(legend[1:], ["at step %d" % last, ""])
                else:
                    # The last record's step, the turn said apart.
                    self.assertEqual(legend, [word, "at step %d" % last, "since step %d" % turned])

    def test_a_field_never_a_number_is_charted_on_its_run_page(self):
        self.open("/wem/runs/%s" % self.runs["never"])
        line = self.wait(lambda: (self.chart_lines("/val/loss") or [None])[0],
                         "the validation loss charted")
        self.assertEqual([line[key] for key in ("non_finite", "non_finite_x", "points", "words")],
                         ["NaN", VAL_AT, 0, len(VAL_STEPS)])
        self.wait(lambda: self.browser.execute_script(LEGEND, "/val/loss").get(line["label"])
                  == ["NaN", "at step %d" % LAST_VAL, "since step %d" % VAL_AT], "its legend")

    def test_a_charts_table_says_what_its_legend_says(self):
        self.open("/wem/experiments/%s" % self.experiment)
        for path in ("/loss", "/val/loss"):
            self.lines(path, len(RUNS))
            self.click('[data-testid="chart"][data-path="%s"] [data-testid="chart-table-toggle"]'
                       % path, "show %s as a table" % path)
        # (path, run, numbers, words, last, its step, where its word began)
        cases = [
            ("/loss", "neg-inf", LOSS_WORD_FROM, STEPS - LOSS_WORD_FROM, "-Infinity",
             STEPS - 1, LOSS_WORD_FROM),
            ("/loss", "finite", STEPS, 0, str(loss(0, STEPS - 1)), STEPS - 1, None),
            ("/val/loss", "late-nan", 9, len(VAL_STEPS) - 9, "NaN", LAST_VAL, VAL_NAN_FROM),
            ("/val/loss", "never", 0, len(VAL_STEPS), "NaN", LAST_VAL, VAL_AT),
        ]
        for path, run, numbers, words, last, last_at, since in cases:
            with self.subTest(path=path, run=run):
                row = self.wait(lambda: self.browser.execute_script(CHART_TABLE, path).get(run),
                                "the row of %s" % run)
                legend = self.browser.execute_script(LEGEND, path)[run]
                self.assertEqual(
                    [row[0], row[1], row[3], row[4], row[5]],
                    [str(numbers), str(words), last, "step %d" % last_at,
                     "–" if since is None else "step %d" % since])
                self.assertEqual([legend[0], legend[1]], [row[3], "at " + row[4]])
                # Points drawn: a few per pixel column, never more than the numbers recorded.
                self.assertLessEqual(int(row[2]), numbers)

    def open_runs_table(self):
        self.open("/wem/experiments/%s" % self.experiment)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")

    def runs_table(self, columns):
        """{run name: row} once every row holds a value in each of `columns`."""
        def read():
            rows = {row["run:name"]: row for row in self.runs_rows()}
            return (len(rows) == len(RUNS) and all(
                row.get(column) not in (None, "", "–") for row in rows.values()
                for column in columns) and rows)
        return self.wait(read, "every run's %s" % ", ".join(columns))

    def stats_read(self, before):
        """Waits for the runs table's statistics read to end after `before`."""
        self.wait(lambda: (self.stats_ready() or "") != before, "the statistics read again")

    def stats_ready(self):
        return self.attribute('[data-testid="runs-section"]', "data-stats-ready")

    def test_the_runs_table_says_the_words_within_its_range_and_reads_no_history(self):
        val, train = "metric:current:/val/loss", "metric:current:/loss"
        self.open_runs_table()
        # (the range's end, per run its last validation loss and last loss: a word, or a number
        # the table shows to four digits)
        cases = [
            (None, {"late-nan": ("NaN", None), "never": ("NaN", None),
                    "neg-inf": (None, "-Infinity"),
                    "finite": (val_loss(0, LAST_VAL), loss(0, STEPS - 1))}),
            (2500, {"late-nan": ("NaN", None), "neg-inf": (None, "-Infinity"),
                    "finite": (None, loss(0, 2500))}),
            # Before the loss turned: its last number within the range.
            (1500, {"neg-inf": (None, loss(3, 1500)),
                    "late-nan": ("NaN", None)}),
        ]
        for to, expected in cases:
            with self.subTest(to=to):
                if to is not None:
                    before = self.stats_ready() or ""
                    box = '[data-testid="runs-to"]'
                    self.send_keys(box, Keys.CONTROL, "a", Keys.DELETE)
                    self.send_keys(box, str(to), Keys.ENTER)
                    self.stats_read(before)
                rows = self.runs_table([val, train])
                for run, cells in expected.items():
                    for column, cell in zip((val, train), cells):
                        if isinstance(cell, str):
                            self.assertEqual(rows[run][column], cell, (run, column))
                        elif cell is not None:
                            self.assertEqual(float(rows[run][column]), float("%.4g" % cell),
                                             (run, column))
        # Every read the table and the charts made: the words came from the lines read, and no
        # history page nor snapshot was read to find them.
        self.assertTrue(self.browser.execute_script(READS, "/api/charts/lines"))
        self.assertEqual(self.browser.execute_script(READS, "/api/snapshots/history"), [])
        snapshot_reads = [path for path in self.browser.execute_script(READS, "/api/snapshots/")
                          if path.rsplit("/", 1)[-1].isdigit()]
        self.assertEqual(snapshot_reads, [])

    def test_the_csv_says_the_words_and_leads_formulas_with_an_apostrophe(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": folder})
        self.open_runs_table()
        self.runs_table(["metric:current:/val/loss", "metric:current:/loss"])
        self.click('[data-testid="runs-export"]', "Export CSV")
        path = os.path.join(folder, "diverging-runs.csv")
        self.wait(lambda: os.path.exists(path), "the file downloaded")
        with open(path, newline="", encoding="utf-8") as file:
            table = list(csv.DictReader(file))
        rows = {row["name"]: row for row in table}
        # (run, column, the cell as written)
        cases = [
            ("neg-inf", "/loss last", "'-Infinity"),
            ("late-nan", "/val/loss last", "NaN"),
            ("never", "/val/loss last", "NaN"),
            ("finite", "/loss last", str(loss(0, STEPS - 1))),
            # A finite number keeps its sign bare; a formula's first character is led.
            ("finite", "shift", "-0.5"),
            ("finite", "note", "'=1+2"),
            ("never", "note", "'@home"),
            ("neg-inf", "note", "'-x"),
            ("late-nan", "note", "plain"),
        ]
        for run, column, cell in cases:
            with self.subTest(run=run, column=column):
                self.assertEqual(rows[run][column], cell)

    def test_losses_sort_lowest_first_and_accuracies_highest_first(self):
        self.open_runs_table()
        self.runs_table(["metric:current:/runtime/acc"])
        # (column, the runs in the order of its first sort)
        cases = [
            ("metric:current:/runtime/acc", ["finite", "never", "late-nan", "neg-inf"]),
            # The word after every number.
            ("metric:current:/loss", ["finite", "never", "late-nan", "neg-inf"]),
        ]
        for column, order in cases:
            with self.subTest(column=column):
                self.click('th[data-column="%s"] button' % column, "the header of " + column)
                self.wait(lambda: [row["run:name"] for row in self.runs_rows()]
                          == order, "%s sorted best first" % column)

    def test_a_line_followed_live_is_marked_where_it_turned(self):
        self.open("/wem/runs/%s" % self.live_run)
        self.wait(lambda: [(line["points"], line["non_finite"]) for line in
                           self.chart_lines("/loss")] == [(LIVE_FINITE, None)],
                  "the live run's finite loss")
        self.live.capture([{"loss": "Infinity"}, {"loss": "NaN"}, {"loss": "NaN"}])
        self.wait(lambda: [(line["non_finite"], line["turned_word"], line["non_finite_x"],
                            line["since_x"], line["words"]) for line in
                           self.chart_lines("/loss")]
                  == [("NaN", "Infinity", LIVE_FINITE, LIVE_FINITE + 1, 3)],
                  "the live line marked where it turned")


if __name__ == "__main__":
    unittest.main()
