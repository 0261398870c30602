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

import csv
import json
import os
import re
import shutil
import tempfile
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder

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


# Each row's cells by column: the value's text (without where it was reached).
ROWS = """
return [...document.querySelectorAll('[data-testid="runs-row"]')].map((row) =>
  Object.fromEntries([...row.querySelectorAll('td[data-column]')]
    .map((cell) => [cell.dataset.column,
                    (cell.querySelector('.runs-value') || cell).textContent
                      .replace(/^★ /, '')])));
"""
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
        test.wait_one(box)
        if test.find(box)[0].is_selected():
            continue
        if not test.find('[data-testid="runs-metrics"]')[0].get_attribute("open"):
            test.click('[data-testid="runs-metrics"] > summary', "the Metrics disclosure")
        test.click(box, "the %s of %s" % (statistic, path))
        test.wait(lambda: test.find(box) and test.find(box)[0].is_selected(),
                  "%s of %s ticked" % (statistic, path))


class TableReading:
    """What the runs table's cases read of it and type into it."""

    def rows(self):
        return self.browser.execute_script(ROWS)

    def shown_names(self):
        return [row["run:name"] for row in self.rows()]

    def filter_runs(self, text):
        box = self.wait_one('[data-testid="runs-filter"]')
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        if text:
            box.send_keys(text)


class RunsTable(TableReading, BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        project = d.create("/api/experiments/projects", {"name": "sweep"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": project, "name": "lr-batch"})["id"]
        cls.run_ids = []
        for k, (name, config) in enumerate(RUNS):
            run_id = d.create("/api/experiments/runs", {
                "experiment_id": cls.experiment_id, "name": name,
                "config": dict(config, data={"name": "cifar10"})})["id"]
            recorder = Recorder(d, run_id, "sweep", "lr-batch", capacity=len(STEPS))
            cls.recorders.append(recorder)
            events = [{"state": {"train": {"loss": loss_at(k, s)}}, "axes": {"step": s}}
                      for s in STEPS]
            recorder.source.capture_batch_json(json.dumps(events))
            recorder.captured = len(events)
            cls.run_ids.append(run_id)
        for recorder in cls.recorders:
            recorder.wait_stored()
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
        return self.find('th[data-column="%s"]' % column)[0].get_attribute("aria-sort")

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
        self.assertEqual(self.find('th[data-column="run:last_at"]')[0].text, "last step")
        self.assertEqual(self.sort_by("run:last_at"), "ascending")

    def test_a_range_of_the_axis_survives_a_reload(self):
        def type_into(end, text):
            box = self.wait_one('[data-testid="runs-%s"]' % end)
            box.send_keys(Keys.CONTROL, "a")
            box.send_keys(Keys.DELETE)
            box.send_keys(text + Keys.TAB)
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
        self.assertEqual(self.wait_one('[data-testid="runs-from"]').get_attribute("value"), "1,000")
        self.assertEqual(self.wait_one('[data-testid="runs-to"]').get_attribute("value"), "2000")
        self.assert_statistics_are(within)
        # What is not a range says so beside its field, and the table keeps the last range's.
        cases = [("from", "soon", "from", '"soon" is not a step: type a whole number.'),
                 ("from", "2500", "to", "The end comes before the start.")]
        for end, text, shown_at, message in cases:
            type_into(end, text)
            error = '[data-testid="runs-%s-error"]' % shown_at
            self.wait(lambda: self.wait_one(error).text == message, message)
            self.assertEqual(self.find('[data-testid="runs-%s"]' % shown_at)[0]
                             .get_attribute("aria-invalid"), "true")
            self.assert_statistics_are(within)
        type_into("from", "")
        type_into("to", "")
        self.wait(lambda: not self.wait_one('[data-testid="runs-from-error"]').text,
                  "no error once emptied")
        self.assert_statistics_are(self.summary())

    def test_statistics_follow_the_charts_axis(self):
        box = self.wait_one('[data-testid="runs-from"]')
        box.send_keys("1000" + Keys.TAB)
        Select(self.wait_one('[data-testid="axis-select"]')).select_by_value("elapsed")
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
        scroll = self.wait_one(".runs-scroll")
        self.browser.execute_script("arguments[0].scrollLeft = arguments[0].scrollWidth", scroll)
        self.assertGreater(self.browser.execute_script("return arguments[0].scrollLeft", scroll),
                           200, "the table is wider than its box")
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
        self.browser.execute_script(
            "arguments[0].scrollLeft = arguments[1] - 252 + 60", scroll, offset)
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
        self.assertEqual(self.find('th[data-column="%s"]' % minimum)[0]
                         .get_attribute("aria-sort"), "none")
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
        self.wait(lambda: drawn in self.wait_one('[data-testid="runs-drawn"]').text, drawn)
        self.open_table()
        self.wait(lambda: len(self.rows()) == 3, "the rows after the reload")
        self.wait(lambda: drawn in self.wait_one('[data-testid="runs-drawn"]').text, drawn)
        # Read in one step in the page: the table may draw its rows anew between two reads.
        ticks = {run_id: run_id != hidden for run_id in self.run_ids}
        self.wait(lambda: dict(self.browser.execute_script(TICKS)) == ticks, "the ticks kept")
        self.wait(lambda: self.line_runs() == set(self.run_ids) - {hidden}, "two runs charted")
        self.click('[data-testid="runs-draw-none"]', "none")
        self.wait(lambda: "0 drawn" in self.find('[data-testid="runs-drawn"]')[0].text, "none drawn")
        self.click('[data-testid="runs-draw-all"]', "all")
        self.wait(lambda: "3 drawn" in self.find('[data-testid="runs-drawn"]')[0].text, "all drawn")
        self.wait(lambda: self.line_runs() == set(self.run_ids), "three runs charted")

    def line_runs(self):
        lines = self.chart_lines(LOSS)
        return {line["run_id"] for line in lines} if lines else None

    def test_scatter_points(self):
        self.click('[data-testid="runs-scatter-section"] summary', "the scatter")
        Select(self.wait_one('[data-testid="scatter-y"]')).select_by_value("metric:minimum:" + LOSS)
        Select(self.wait_one('[data-testid="scatter-x"]')).select_by_value("config:lr")
        scatter = self.wait_one('[data-testid="runs-scatter"]')
        self.wait(lambda: scatter.get_attribute("data-points") == "3", "three points")
        self.click('[data-testid="scatter-log-x"]', "log x")
        self.wait(lambda: self.find('[data-testid="runs-scatter"] canvas'), "the log plot")
        self.assertEqual(scatter.get_attribute("data-points"), "3")
        self.filter_runs("optimizer = adam")
        self.wait(lambda: scatter.get_attribute("data-points") == "2", "the filtered runs' points")
        Select(self.wait_one('[data-testid="scatter-x"]')).select_by_value("config:optimizer")
        self.wait(lambda: scatter.get_attribute("data-points") == "2", "points over a text setting")

    def test_scatter_point_names_its_run_and_opens_it(self):
        self.click('[data-testid="runs-scatter-section"] summary', "the scatter")
        Select(self.wait_one('[data-testid="scatter-y"]')).select_by_value("metric:minimum:" + LOSS)
        Select(self.wait_one('[data-testid="scatter-x"]')).select_by_value("config:lr")
        scatter = self.wait_one('[data-testid="runs-scatter"]')
        self.wait(lambda: scatter.get_attribute("data-points") == "3", "three points")
        # The mouse's events land in the window: the plot is brought into it first.
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", scatter)
        run_id = self.run_ids[1]
        tip = '[data-testid="runs-scatter"] .runs-scatter-tip'
        named = lambda: self.wait_one(tip).text.startswith(self.names[run_id] + ":")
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
        self.assertTrue(named(), self.wait_one(tip).text)
        x, y = point
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.execute_cdp_cmd("Input.dispatchMouseEvent", {
                "type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})
        self.wait(lambda: self.path() == "/wem/runs/" + run_id, "the run's page")


# A sweep as a trainer logs it: per step (0 to 30) train/loss, train/acc and a constant lr;
# val/loss and val/acc once an epoch (steps 9, 19, 29), so the last snapshot has none; seven
# settings, of which momentum is missing from the last run and three are shared.
SWEEP_STEPS = range(31)
VAL_STEPS = (9, 19, 29)
# name, settings, last val loss, last val acc. The best val loss is run 1's, the best val acc run
# 2's; run 2's name holds what a CSV must quote.
SWEEP = [("resnet18-cifar10-lr0.1-seed1",
          {"lr": 0.1, "batch": 64, "momentum": 0.9, "seed": 1}, 0.625, 0.71),
         ("resnet18-cifar10-lr0.05-seed2",
          {"lr": 0.05, "batch": 128, "momentum": 0.8, "seed": 2}, 0.4125, 0.78),
         ('resnet18-cifar10 "wide", lr0.02',
          {"lr": 0.02, "batch": 64, "seed": 3}, 0.5, 0.83)]
SHARED = {"steps": 30, "warmup": 5, "weight_decay": 0.0005}
MAIN = ["/val/loss", "/val/acc", "/train/loss", "/train/acc"]


def sweep_state(k, step):
    _, config, val_loss, val_acc = SWEEP[k]
    state = {"train": {"loss": 2.0 / (1 + step) + 0.125 * k, "acc": 0.5 + step / 100 - 0.0625 * k},
             "lr": config["lr"]}
    if step in VAL_STEPS:
        left = (29 - step) / 10
        state["val"] = {"loss": val_loss + 0.25 * left, "acc": val_acc - 0.125 * left}
    return state


# The header cells in their order: [column id, the field's heading, left, right] and the table's
# box, in the page's pixels.
HEADERS = """
const box = document.querySelector('.runs-scroll').getBoundingClientRect();
return {box: [box.left, box.right],
        cells: [...document.querySelectorAll('[data-testid="runs-table"] th[data-column]')]
          .map((th) => { const r = th.getBoundingClientRect();
                         const field = th.querySelector('.runs-sort-field');
                         return [th.dataset.column, field ? field.textContent : null,
                                 r.left, r.right]; })};
"""
# Presses (or releases) the mouse on the middle of arguments[0], brought into view.
CENTRE = """
arguments[0].scrollIntoView({block: 'center', inline: 'center'});
const r = arguments[0].getBoundingClientRect();
return [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
"""


class MainMetricsTable(TableReading, BrowserTest):
    """The table as it opens on a sweep: which run is best at a glance, the
    filter saying what it cannot do, clicks that survive a redraw, and the
    CSV export."""

    @classmethod
    def populate(cls):
        d = cls.d
        project = d.create("/api/experiments/projects", {"name": "cifar"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": project, "name": "resnet sweep"})["id"]
        cls.run_ids = []
        for k, (name, config, _, _) in enumerate(SWEEP):
            run_id = d.create("/api/experiments/runs", {
                "experiment_id": cls.experiment_id, "name": name,
                "config": dict(config, **SHARED)})["id"]
            recorder = Recorder(d, run_id, "cifar", "resnet sweep", capacity=len(SWEEP_STEPS))
            cls.recorders.append(recorder)
            events = [{"state": sweep_state(k, s), "axes": {"step": s}} for s in SWEEP_STEPS]
            recorder.source.capture_batch_json(json.dumps(events))
            recorder.captured = len(events)
            cls.run_ids.append(run_id)
        for recorder in cls.recorders:
            recorder.wait_stored()
        cls.by_name = {name: run_id for run_id, (name, _, _, _) in zip(cls.run_ids, SWEEP)}

    def setUp(self):
        super().setUp()
        self.open_table()

    def open_table(self):
        """The page with its table opened (one click) and every main metric's
        last value read."""
        self.open("/wem/experiments/" + self.experiment_id)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.wait(lambda: len(self.rows()) == 3 and all(
            row.get("metric:current:" + path) for row in self.rows() for path in MAIN),
            "three rows with the main metrics' last values")

    def drawn_text(self):
        return self.wait_one('[data-testid="runs-drawn"]').text

    def test_opens_with_the_main_metrics_beside_the_names_before_the_settings(self):
        headers = self.browser.execute_script(HEADERS)
        columns = [cell[0] for cell in headers["cells"]]
        self.assertEqual(columns[:5], ["run:name"] + ["metric:current:" + p for p in MAIN])
        self.assertTrue(all(c.startswith("config:") for c in columns[5:12]), columns)
        self.assertEqual([cell[1] for cell in headers["cells"][1:5]],
                         ["val loss", "val acc", "train loss", "train acc"])
        # The last value of a field logged once an epoch, not the last snapshot's nothing.
        rows = {row["run:name"]: row for row in self.rows()}
        for name, _, val_loss, val_acc in SWEEP:
            self.assertEqual(float(rows[name]["metric:current:/val/loss"]), val_loss)
            self.assertEqual(float(rows[name]["metric:current:/val/acc"]), val_acc)
        # In a 1,400 px window the metrics and the settings are seen together.
        left, right = headers["box"]
        seen = [cell[0] for cell in headers["cells"] if left <= cell[2] and cell[3] <= right]
        self.assertTrue(set("metric:current:" + p for p in MAIN) <= set(seen), seen)
        self.assertGreaterEqual(len([c for c in seen if c.startswith("config:")]), 3, seen)

    def test_headings_name_their_block_whatever_the_metrics(self):
        """With one accuracy among two losses, its heading still says which."""
        self.addCleanup(lambda: self.click('[data-testid="runs-metrics-defaults"]',
                                           "the Defaults button"))
        self.click('[data-testid="runs-metrics"] > summary', "the Metrics disclosure")
        self.click('[aria-label="Remove /train/acc"]', "the removal of /train/acc")
        fields = lambda: [c[1] for c in self.browser.execute_script(HEADERS)["cells"][1:4]]
        self.wait(lambda: fields() == ["val loss", "val acc", "train loss"],
                  "val acc named beside val loss")

    def test_which_run_is_best_in_one_click_after_opening(self):
        cases = [("/val/acc", "descending", SWEEP[2][0]),
                 ("/val/loss", "ascending", SWEEP[1][0]),
                 ("/train/loss", "ascending", SWEEP[0][0])]
        for path, order, best in cases:
            column = "metric:current:" + path
            self.click('th[data-column="%s"] button' % column, "the header of " + path)
            th = 'th[data-column="%s"]' % column
            self.wait(lambda: self.find(th)[0].get_attribute("aria-sort") == order, order)
            self.wait(lambda: self.shown_names()[0] == best, "%s first by %s" % (best, path))

    def test_a_filter_says_what_it_cannot_apply(self):
        all_runs = [name for name, _, _, _ in SWEEP]
        note = '[data-testid="runs-filter-note"]'
        cases = [
            ("val loss min < 0.085", all_runs,
             "No column “val loss min”; not applied. Columns like it: val loss last, val acc last,"
             " train loss last. A statistic is shown once ticked under Metrics.", True),
            ("depth > 3", all_runs, "No column “depth”; not applied.", True),
            ("lr < fast", all_runs,
             "“lr < fast”: lr holds numbers and “fast” is not one; not applied.", True),
            ("momentum != 0.9", [SWEEP[1][0]],
             "“momentum != 0.9” leaves out 1 run without momentum (“momentum =” lists them).",
             False),
            ("momentum =", [SWEEP[2][0]], "", False),
            ("batch = 64, lr <", [SWEEP[0][0], SWEEP[2][0]], "", False),
            ("lr == 0.05", [SWEEP[1][0]], "", False),
            ("val acc > 0.75, batch = 64", [SWEEP[2][0]], "", False),
            ("val/loss last <= 0.5", [SWEEP[1][0], SWEEP[2][0]], "", False),
            ("", all_runs, "", False),
        ]
        for text, names, said, invalid in cases:
            self.filter_runs(text)
            self.wait(lambda: sorted(self.shown_names()) == sorted(names)
                      and self.wait_one(note).text == said,
                      "%r: rows %s and the note %r" % (text, names, said))
            self.assertEqual(self.find('[data-testid="runs-filter"]')[0]
                             .get_attribute("aria-invalid"), str(invalid).lower(), text)

    def mouse(self, at, kind):
        """The left button pressed or released at `at`, where the mouse stays."""
        self.browser.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": at[0], "y": at[1], "button": "left", "clickCount": 1})

    def test_a_header_click_survives_the_header_drawn_anew(self):
        th = 'th[data-column="config:lr"]'
        at = self.browser.execute_script(CENTRE, self.wait_one(th + " button"))
        self.mouse(at, "mousePressed")
        # The header is drawn anew between the press and the release (the shared settings go).
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"runs-differing\"]').click()")
        self.wait(lambda: not self.find('th[data-column="config:warmup"]'), "the header redrawn")
        self.mouse(at, "mouseReleased")
        self.wait(lambda: self.find(th)[0].get_attribute("aria-sort") == "ascending",
                  "the table sorted by lr")
        self.click('[data-testid="runs-differing"]', "the differing toggle")

    def key(self, kind):
        self.browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
            "type": kind, "key": " ", "code": "Space", "windowsVirtualKeyCode": 32,
            **({"text": " "} if kind == "keyDown" else {})})

    def redraw_rows(self):
        scroll = self.wait_one(".runs-scroll")
        drawn_at = scroll.get_attribute("data-rendered-at")
        self.browser.execute_script("arguments[0].dispatchEvent(new Event('scroll'))", scroll)
        self.wait(lambda: scroll.get_attribute("data-rendered-at") != drawn_at, "rows redrawn")

    def test_ticks_survive_rows_drawn_anew_and_quick_clicks(self):
        self.addCleanup(lambda: self.click('[data-testid="runs-draw-all"]', "Draw all"))
        self.wait(lambda: "3 drawn" in self.drawn_text(), "every run drawn")
        tick = 'tr[data-run="%s"] [data-testid="runs-draw"]'
        # A press and its release, or a key's down and up, with the rows drawn anew between.
        ways = [(self.run_ids[0], "mousePressed", "mouseReleased", "2 drawn"),
                (self.run_ids[1], "keyDown", "keyUp", "1 drawn")]
        for run_id, down, up, drawn in ways:
            element = self.wait_one(tick % run_id)
            at = self.browser.execute_script(CENTRE, element)
            self.browser.execute_script("arguments[0].focus()", element)
            self.key(down) if down.startswith("key") else self.mouse(at, down)
            self.redraw_rows()
            self.key(up) if up.startswith("key") else self.mouse(at, up)
            self.wait(lambda: drawn in self.drawn_text(), drawn)
        # Three ticks in one go, before the first of their saves is answered.
        self.browser.execute_script("""
            for (const id of arguments[0])
              document.querySelector('tr[data-run="' + id + '"] [data-testid="runs-draw"]')
                .click();""", [self.run_ids[2], self.run_ids[0], self.run_ids[1]])
        expected = {self.run_ids[0]: True, self.run_ids[1]: True, self.run_ids[2]: False}
        self.wait(lambda: "2 drawn" in self.drawn_text(), "two runs drawn")
        self.open_table()
        self.wait(lambda: dict(self.browser.execute_script(TICKS)) == expected, "the ticks kept")

    def test_export_is_the_table_as_shown(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        self.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": folder})
        self.addCleanup(lambda: self.filter_runs(""))
        self.filter_runs("batch = 64")
        self.wait(lambda: len(self.rows()) == 2, "two runs of batch 64")
        column = "metric:current:/val/acc"
        self.click('th[data-column="%s"] button' % column, "the header of val acc")
        self.wait(lambda: self.shown_names() == [SWEEP[2][0], SWEEP[0][0]], "best val acc first")
        self.click('[data-testid="runs-export"]', "Export CSV")
        path = os.path.join(folder, "resnet_sweep-runs.csv")
        self.wait(lambda: os.path.exists(path), "the file downloaded")
        with open(path, newline="", encoding="utf-8") as file:
            table = list(csv.reader(file))
        self.assertEqual(table[0][:5], ["name"] + [p + " last" for p in MAIN])
        self.assertEqual(set(table[0][5:12]),
                         {"lr", "batch", "momentum", "seed", "steps", "warmup", "weight_decay"})
        self.assertEqual(table[0][12:], ["status", "start", "duration (s)", "last step"])
        self.assertEqual([line[0] for line in table[1:]], [SWEEP[2][0], SWEEP[0][0]])
        for line, k in zip(table[1:], (2, 0)):
            _, config, val_loss, val_acc = SWEEP[k]
            cell = dict(zip(table[0], line))
            # Every digit, where the table shows four.
            self.assertEqual([float(cell["/val/loss last"]), float(cell["/val/acc last"]),
                              float(cell["/train/loss last"])],
                             [val_loss, val_acc, sweep_state(k, 30)["train"]["loss"]])
            self.assertEqual([cell["lr"], cell["batch"], cell["momentum"], cell["last step"]],
                             [str(config["lr"]), str(config["batch"]),
                              str(config.get("momentum", "")), "30"])


if __name__ == "__main__":
    unittest.main()
