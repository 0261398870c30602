"""The runs table of the experiment page in a real browser against the real
wemd, over a sweep of three runs whose /train/loss reaches its minimum
(0.10 + 0.01k at step 3,000) before its last value (0.20 + 0.01k at step
3,599): one row per run with its settings and the statistics the daemon's
summary answers, sorted by number and by text, filtered by text and by a
column's value, the settings that differ, the best value marked, the runs
the charts draw kept across a reload, and the scatter's points.
"""

import json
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


ROWS = """
return [...document.querySelectorAll('[data-testid="runs-row"]')].map((row) =>
  Object.fromEntries([...row.querySelectorAll('td[data-column]')]
    .map((cell) => [cell.dataset.column, cell.textContent.replace(/^★ /, '')])));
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


class RunsTable(BrowserTest):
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
        self.wait(lambda: len(self.rows()) == 3 and all(
            row.get("metric:minimum:" + LOSS) for row in self.rows()), "three rows with statistics")

    def open_table(self):
        """The experiment page with its runs table opened: one click."""
        self.open("/wem/experiments/" + self.experiment_id)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")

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


if __name__ == "__main__":
    unittest.main()
