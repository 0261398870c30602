"""The runs table of the experiment page in a real browser against the real
wemd, over a sweep of three runs whose /train/loss reaches its minimum
(0.10 + 0.01k at step 3,000) before its last value (0.20 + 0.01k at step
3,599): one row per run with its settings and the statistics the daemon's
summary answers, with where each extreme was reached and each run's last
step, over a range of the axis kept across a reload; sorted by number and by
text, filtered by text and by a column's value, the settings that differ, the
best value marked, the name kept in view when the table scrolls sideways, the
runs the charts draw kept across a reload, and the scatter's points, named on
hover and opening their run on a click.
"""

import json
import re
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest

LOSS = "/train/loss"
# name, config; run k's loss reaches 0.10 + 0.01k at step 3000 and ends at 0.20 + 0.01k.
RUNS = [("sweep-lr0.001-b32", {"lr": 0.001, "batch": 32, "optimizer": "adam"}),
        ("sweep-lr0.003-b64", {"lr": 0.003, "batch": 64, "optimizer": "sgd"}),
        ("sweep-lr0.03-b128", {"lr": 0.03, "batch": 128, "optimizer": "adam"})]
STEPS = list(range(0, 3600, 100)) + [3599]


def loss_at(k, step):
    low, last = 0.10 + 0.01 * k, 0.20 + 0.01 * k
    if step <= 3000:
        return 1.0 - (1.0 - low) * step / 3000
    return low + (last - low) * (step - 3000) / 599


# Run id -> column -> [where the value was reached as the cell shows it, the cell's hover].
PLACES = """
const out = {};
for (const cell of document.querySelectorAll('[data-testid="runs-row"] td[data-column]')) {
  const at = cell.querySelector('.runs-at');
  if (!at) continue;
  const run = cell.closest('tr').dataset.run;
  out[run] = out[run] || {};
  out[run][cell.dataset.column] = [at.textContent.trim(), cell.title];
}
return out;
"""
# The boxes of the table's scrolling box and of each row's name cell, and whether the name cell is
# what shows at its middle (nothing drawn over it).
NAME_BOXES = """
const scroll = document.querySelector('.runs-scroll').getBoundingClientRect();
const cells = [...document.querySelectorAll('[data-testid="runs-row"] td[data-column="run:name"]')];
return {scroll: [scroll.left, scroll.right],
        names: cells.map((cell) => {
          const box = cell.getBoundingClientRect();
          const top = document.elementFromPoint((box.left + box.right) / 2,
                                                (box.top + box.bottom) / 2);
          return [box.left, box.right, cell.contains(top), cell.textContent];
        })};
"""
# The middle of the run's point on the scatter, in the page's pixels: where its canvas holds the
# colour of the run's mark in the table.
POINT_OF = """
const mark = document.querySelector('tr[data-run="' + arguments[0] + '"] .color-mark');
const rgb = getComputedStyle(mark).backgroundColor.match(/\\d+/g).map(Number);
const canvas = document.querySelector('[data-testid="runs-scatter"] canvas');
const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let [sx, sy, n] = [0, 0, 0];
for (let i = 0; i < data.length; i += 4) {
  if (data[i] === rgb[0] && data[i + 1] === rgb[1] && data[i + 2] === rgb[2] &&
      data[i + 3] === 255) {
    const p = i / 4;
    sx += p % canvas.width; sy += Math.floor(p / canvas.width); n += 1;
  }
}
if (n === 0) return null;
const box = canvas.getBoundingClientRect();
return [box.left + (sx / n + 0.5) * box.width / canvas.width,
        box.top + (sy / n + 0.5) * box.height / canvas.height];
"""
# Each row's run and whether its tick is set, read at once.
TICKS = """
return [...document.querySelectorAll('[data-testid="runs-row"]')].map((row) =>
  [row.dataset.run, row.querySelector('input').checked]);
"""

MARKED = """
return [...document.querySelectorAll('td.' + arguments[0])].map((cell) =>
  cell.closest('tr').dataset.run + ' ' + cell.dataset.column);
"""


def choose_statistics(test, path, statistics):
    """Ticks `statistics` of `path` under the table's Metrics, where not
    ticked yet (the choice is the browser's, kept across the class' cases)."""
    line = '[data-testid="runs-metrics"] .runs-metric-line[data-path="%s"]' % path
    for statistic in statistics:
        box = '%s input[data-statistic="%s"]' % (line, statistic)
        if test.read_one(box, lambda e: e.is_selected()):
            continue
        if not test.attribute('[data-testid="runs-metrics"]', "open"):
            test.click('[data-testid="runs-metrics"] > summary', "the Metrics disclosure")
        test.click(box, "the %s of %s" % (statistic, path))
        test.wait(lambda: test.read_one(box, lambda e: e.is_selected()),
                  "%s of %s ticked" % (statistic, path))


class TableReading:
    """What the runs table's cases read of it and type into it."""

    def rows(self):
        return self.runs_rows()

    def shown_names(self):
        return [row["run:name"] for row in self.rows()]

    def filter_runs(self, text):
        box = '[data-testid="runs-filter"]'
        self.send_keys(box, Keys.CONTROL, "a")
        self.send_keys(box, Keys.DELETE)
        if text:
            self.send_keys(box, text)


class RunsTable(TableReading, BrowserTest):
    @classmethod
    def populate(cls):
        cls.experiment_id, recorders = cls.record_runs(
            "sweep", "lr-batch",
            [(name, [{"train": {"loss": loss_at(k, s)}} for s in STEPS],
              dict(config, data={"name": "cifar10"})) for k, (name, config) in enumerate(RUNS)],
            steps=STEPS)
        cls.run_ids = [recorders[name].run_id for name, _ in RUNS]
        cls.names = {run_id: name for run_id, (name, _) in zip(cls.run_ids, RUNS)}

    def setUp(self):
        super().setUp()
        self.open_table()
        # The table opens with the last value; these cases read the extremes too.
        choose_statistics(self, LOSS, ("minimum", "maximum"))
        self.wait(lambda: len(self.rows()) == 3 and all(
            row.get("metric:minimum:" + LOSS) for row in self.rows()), "three rows with statistics")

    def open_table(self):
        """The experiment page with its runs table opened: one click."""
        self.open("/wem/experiments/" + self.experiment_id)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")

    def sort_by(self, column):
        self.click('th[data-column="%s"] button' % column, "the header of " + column)
        return self.attribute('th[data-column="%s"]' % column, "aria-sort")

    def test_rows_hold_settings_and_the_daemons_statistics(self):
        status, _, body = self.d.post_json("/api/tables/summary",
                                           {"run_ids": self.run_ids, "paths": [LOSS]})
        self.assertEqual(status, 200, body)
        summary = {row["run_id"]: row for row in json.loads(body)["rows"]}
        rows = {row["run:name"]: row for row in self.rows()}
        for k, (run_id, (name, config)) in enumerate(zip(self.run_ids, RUNS)):
            row = rows[name]
            self.assertEqual(row["config:lr"], str(config["lr"]))
            self.assertEqual(row["config:batch"], str(config["batch"]))
            self.assertEqual(row["config:optimizer"], config["optimizer"])
            self.assertEqual(row["config:data.name"], "cifar10")
            for statistic, expected in (("minimum", 0.10 + 0.01 * k),
                                        ("current", 0.20 + 0.01 * k), ("maximum", 1.0)):
                shown = float(row["metric:%s:%s" % (statistic, LOSS)])
                self.assertAlmostEqual(shown, summary[run_id][statistic], places=4)
                self.assertAlmostEqual(shown, expected, places=4)
        # The lowest loss is the best, on run 0.
        self.assertIn(self.run_ids[0] + " metric:minimum:" + LOSS,
                      self.browser.execute_script(MARKED, "runs-best"))

    def summary(self, **bounds):
        """The daemon's own summary of LOSS on the step axis, with positions,
        by run id."""
        request = dict({"run_ids": self.run_ids, "paths": [LOSS], "axis": "step"}, **bounds)
        status, _, body = self.d.post_json("/api/tables/summary?positions=true", request)
        self.assertEqual(status, 200, body)
        return {row["run_id"]: row for row in json.loads(body)["rows"]}

    def assert_statistics_are(self, summary):
        """Each row's min, max and last value, where the extremes were
        reached and the run's last step are the summary's."""
        minimum, maximum = "metric:minimum:" + LOSS, "metric:maximum:" + LOSS
        def shown():
            rows = {row["run:name"]: row for row in self.rows()}
            places = self.browser.execute_script(PLACES)
            out = {}
            for run_id, row in summary.items():
                cells = rows[self.names[run_id]]
                out[run_id] = (float(cells[minimum] or "nan"), float(cells[maximum] or "nan"),
                               float(cells["metric:current:" + LOSS] or "nan"),
                               places.get(run_id, {}).get(minimum, [None])[0],
                               places.get(run_id, {}).get(maximum, [None])[0],
                               cells["run:last_at"])
            return out
        expected = {run_id: (row["minimum"], row["maximum"], row["positions"]["latest"],
                             "· {:,}".format(row["positions"]["minimum_at"]),
                             "· {:,}".format(row["positions"]["maximum_at"]),
                             "{:,}".format(row["positions"]["current_at"]))
                    for run_id, row in summary.items()}
        def same():
            now = shown()
            return all(abs(now[r][i] - expected[r][i]) < 1e-4 for r in now for i in range(3)) \
                and all(now[r][3:] == expected[r][3:] for r in now)
        self.wait(same, "the statistics %s" % expected)

    def test_extremes_say_where_they_were_reached_and_the_last_step(self):
        summary = self.summary()
        for k, run_id in enumerate(self.run_ids):
            positions = summary[run_id]["positions"]
            self.assertEqual((positions["minimum_at"], positions["maximum_at"],
                              positions["current_at"], positions["latest_at"]),
                             (3000, 0, 3599, 3599))
            self.assertAlmostEqual(positions["latest"], 0.20 + 0.01 * k)
        self.assert_statistics_are(summary)
        places = self.browser.execute_script(PLACES)
        for k, run_id in enumerate(self.run_ids):
            at, hover = places[run_id]["metric:minimum:" + LOSS]
            self.assertEqual(at, "· 3,000")
            self.assertEqual(hover, "minimum %g at step 3,000" % (0.10 + 0.01 * k))
        self.assertEqual(self.text('th[data-column="run:last_at"]'), "last step")
        self.assertEqual(self.sort_by("run:last_at"), "ascending")

    def test_a_range_of_the_axis_survives_a_reload(self):
        def type_into(end, text):
            box = '[data-testid="runs-%s"]' % end
            self.send_keys(box, Keys.CONTROL, "a")
            self.send_keys(box, Keys.DELETE)
            self.send_keys(box, text + Keys.TAB)
        type_into("from", "1,000")
        type_into("to", "2000")
        within = self.summary(**{"from": 1000, "to": 2000})
        # The loss falls over the range: its lowest at its end, its highest at its start.
        for run_id in self.run_ids:
            self.assertEqual((within[run_id]["positions"]["minimum_at"],
                              within[run_id]["positions"]["maximum_at"],
                              within[run_id]["positions"]["current_at"]), (2000, 1000, 2000))
        self.assert_statistics_are(within)
        self.browser.refresh()
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.assertEqual(self.attribute('[data-testid="runs-from"]', "value"), "1,000")
        self.assertEqual(self.attribute('[data-testid="runs-to"]', "value"), "2000")
        self.assert_statistics_are(within)
        # What is not a range says so beside its field, and the table keeps the last range's.
        cases = [("from", "soon", "from", '"soon" is not a step: type a whole number.'),
                 ("from", "2500", "to", "The end comes before the start.")]
        for end, text, shown_at, message in cases:
            type_into(end, text)
            error = '[data-testid="runs-%s-error"]' % shown_at
            self.wait(lambda: self.wait_one(error).text == message, message)
            self.assertEqual(self.attribute('[data-testid="runs-%s"]' % shown_at,
                                            "aria-invalid"), "true")
            self.assert_statistics_are(within)
        type_into("from", "")
        type_into("to", "")
        self.wait(lambda: not self.wait_one('[data-testid="runs-from-error"]').text,
                  "no error once emptied")
        self.assert_statistics_are(self.summary())

    def test_statistics_follow_the_charts_axis(self):
        self.send_keys('[data-testid="runs-from"]', "1000" + Keys.TAB)
        self.act_on('[data-testid="axis-select"]', lambda e: Select(e).select_by_value("elapsed"),
                 "the axis")
        header = 'th[data-column="run:last_at"]'
        self.wait(lambda: self.wait_one(header).text == "last relative time", "the column renamed")
        # The range was typed in steps: it is emptied rather than read as seconds.
        self.wait(lambda: self.wait_one('[data-testid="runs-from"]').get_attribute("value") == "",
                  "the range emptied")
        self.assertNotIn("from=", self.browser.current_url)
        minimum = "metric:minimum:" + LOSS
        def read_on_elapsed():
            places = self.browser.execute_script(PLACES)
            shown = [places.get(run_id, {}).get(minimum, ["", ""]) for run_id in self.run_ids]
            return all(re.fullmatch(r"· (\d+h )?(\d+m )?[\d.]+s", at)
                       and re.fullmatch(r"minimum [\d.]+ at relative time .+", hover)
                       for at, hover in shown)
        self.wait(read_on_elapsed, "the minima placed on the relative time")

    def test_the_name_stays_in_view_when_the_table_scrolls_sideways(self):
        scrolled = self.read_one(".runs-scroll", lambda scroll: self.browser.execute_script(
            "arguments[0].scrollLeft = arguments[0].scrollWidth; return arguments[0].scrollLeft",
            scroll))
        self.assertGreater(scrolled, 200, "the table is wider than its box")
        def in_view():
            boxes = self.browser.execute_script(NAME_BOXES)
            left, right = boxes["scroll"]
            return len(boxes["names"]) == 3 and all(
                left <= a and b <= right and on_top and name in self.names.values()
                for a, b, on_top, name in boxes["names"])
        self.wait(in_view, "every name cell inside the table's box, drawn over the rest")
        # A header reached by the keyboard under the name column is scrolled out from under it.
        offset = self.browser.execute_script(
            "return document.querySelector('th[data-column=\"config:lr\"]').offsetLeft")
        self.act_on(".runs-scroll", lambda scroll: self.browser.execute_script(
            "arguments[0].scrollLeft = arguments[1] - 252 + 60", scroll, offset), "the scroll")
        self.browser.execute_script(
            "document.querySelector('th[data-column=\"config:lr\"] button').focus()")
        edges = """
        const box = (s) => document.querySelector(s).getBoundingClientRect();
        return [box('th[data-column="run:name"]').right, box('th[data-column="config:lr"]').left];
        """
        self.wait(lambda: (lambda e: e[1] >= e[0] - 1)(self.browser.execute_script(edges)),
                  "the focused header out from under the name column")

    def test_sort_numbers_and_text_and_filter(self):
        minimum = "metric:minimum:" + LOSS
        self.assertEqual(self.sort_by(minimum), "ascending")
        self.assertEqual(self.shown_names(), [name for name, _ in RUNS])
        self.assertEqual(self.sort_by(minimum), "descending")
        self.assertEqual(self.shown_names(), [name for name, _ in reversed(RUNS)])
        self.assertEqual(self.sort_by("config:optimizer"), "ascending")
        self.assertEqual([row["config:optimizer"] for row in self.rows()], ["adam", "adam", "sgd"])
        self.assertEqual(self.attribute('th[data-column="%s"]' % minimum, "aria-sort"), "none")
        cases = [("lr < 0.01", {RUNS[0][0], RUNS[1][0]}),
                 ("optimizer = adam", {RUNS[0][0], RUNS[2][0]}),
                 ("optimizer = adam, batch > 64", {RUNS[2][0]}),
                 ("b64", {RUNS[1][0]}),
                 ("SGD", {RUNS[1][0]}),
                 ("lr >= 1", set()),
                 ("last step >= 3599", {name for name, _ in RUNS}),
                 ("last step < 3599", set()),
                 ("", {name for name, _ in RUNS})]
        for text, expected in cases:
            self.filter_runs(text)
            self.wait(lambda: set(self.shown_names()) == expected,
                      "the rows of %r: %s" % (text, sorted(expected)))

    def test_only_differing_settings(self):
        self.assertTrue(self.find('th[data-column="config:data.name"]'))
        self.click('[data-testid="runs-differing"]', "the differing toggle")
        self.wait(lambda: not self.find('th[data-column="config:data.name"]'),
                  "the shared setting hidden")
        marked = self.browser.execute_script(MARKED, "runs-differs")
        for run_id in self.run_ids:
            for column in ("config:lr", "config:batch", "config:optimizer"):
                self.assertIn(run_id + " " + column, marked)
        self.click('[data-testid="runs-differing"]', "the differing toggle")
        self.wait_one('th[data-column="config:data.name"]')

    def test_drawn_runs_survive_a_reload(self):
        hidden = self.run_ids[1]
        self.click('tr[data-run="%s"] [data-testid="runs-draw"]' % hidden, "the tick of run 1")
        drawn = "3 runs, 2 drawn"
        self.wait(lambda: drawn in self.text('[data-testid="runs-drawn"]'), drawn)
        self.open_table()
        self.wait(lambda: len(self.rows()) == 3, "the rows after the reload")
        self.wait(lambda: drawn in self.text('[data-testid="runs-drawn"]'), drawn)
        # Read in one step in the page: the table may draw its rows anew between two reads.
        ticks = {run_id: run_id != hidden for run_id in self.run_ids}
        self.wait(lambda: dict(self.browser.execute_script(TICKS)) == ticks, "the ticks kept")
        self.wait(lambda: self.line_runs() == set(self.run_ids) - {hidden}, "two runs charted")
        self.click('[data-testid="runs-draw-none"]', "none")
        self.wait(lambda: "0 drawn" in self.text('[data-testid="runs-drawn"]'), "none drawn")
        self.click('[data-testid="runs-draw-all"]', "all")
        self.wait(lambda: "3 drawn" in self.text('[data-testid="runs-drawn"]'), "all drawn")
        self.wait(lambda: self.line_runs() == set(self.run_ids), "three runs charted")

    def line_runs(self):
        lines = self.chart_lines(LOSS)
        return {line["run_id"] for line in lines} if lines else None

    def test_scatter_points(self):
        self.click('[data-testid="runs-scatter-section"] summary', "the scatter")
        self.choose_axes("config:lr")
        self.wait(lambda: self.points() == "3", "three points")
        self.click('[data-testid="scatter-log-x"]', "log x")
        self.wait(lambda: self.find('[data-testid="runs-scatter"] canvas'), "the log plot")
        self.assertEqual(self.points(), "3")
        self.filter_runs("optimizer = adam")
        self.wait(lambda: self.points() == "2", "the filtered runs' points")
        self.act_on('[data-testid="scatter-x"]',
                 lambda e: Select(e).select_by_value("config:optimizer"), "the scatter's x")
        self.wait(lambda: self.points() == "2", "points over a text setting")

    def choose_axes(self, x):
        """The scatter's y: the loss's minimum; its x: `x`."""
        for axis, value in (("scatter-y", "metric:minimum:" + LOSS), ("scatter-x", x)):
            self.act_on('[data-testid="%s"]' % axis, lambda e: Select(e).select_by_value(value),
                     "the scatter's " + axis)

    def points(self):
        return self.attribute('[data-testid="runs-scatter"]', "data-points")

    def test_scatter_point_names_its_run_and_opens_it(self):
        self.click('[data-testid="runs-scatter-section"] summary', "the scatter")
        self.choose_axes("config:lr")
        self.wait(lambda: self.points() == "3", "three points")
        # The mouse's events land in the window: the plot is brought into it first.
        self.act_on('[data-testid="runs-scatter"]', lambda scatter: self.browser.execute_script(
            "arguments[0].scrollIntoView({block: 'center'})", scatter), "the scatter")
        run_id = self.run_ids[1]
        tip = '[data-testid="runs-scatter"] .runs-scatter-tip'
        named = lambda: self.text(tip).startswith(self.names[run_id] + ":")  # noqa: E731
        point = []

        def hover():
            # Found and pointed at anew each time: the page may still be moving the plot.
            point[:] = self.browser.execute_script(POINT_OF, run_id) or []
            if point:
                self.browser.execute_cdp_cmd("Input.dispatchMouseEvent", {
                    "type": "mouseMoved", "x": point[0], "y": point[1]})
            return point and named()

        self.wait(hover, "the point's run named")
        # The table drawn anew under a resting pointer keeps the point named and clickable.
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"runs-differing\"]').click()")
        self.wait(lambda: not self.find('th[data-column="config:data.name"]'),
                  "the table drawn anew")
        self.assertTrue(named(), self.text(tip))
        x, y = point
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.execute_cdp_cmd("Input.dispatchMouseEvent", {
                "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        self.wait(lambda: self.path() == "/wem/runs/" + run_id, "the run's page")


if __name__ == "__main__":
    unittest.main()
