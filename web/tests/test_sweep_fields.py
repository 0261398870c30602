"""The charts of what a training sweep records, in a real browser against the
real wemd, with states captured by real sources: 3 runs of 3,600 steps, each
step's training fields beside a config object and a gradient norm, and a
validation block every 90th step that the last snapshot lacks; and a run in
another experiment whose states hold 5,120 numbers under a key that sorts
before "loss", which fill the index's bounds.

Sections come in the catalog's group order; each validation chart holds and
draws all 40 values and its last is the last recorded; train and validation
fields carry different titles; a metric table shows the last recorded
validation value; "Keep charts as a set" keeps what the filter shows; the wide
run's page says fields were left out and a normal run's page does not.
"""

import json
import unittest

from browser_support import BrowserTest, Recorder
from workspace_support import pick_set

STEPS = 3600
VAL_EVERY = 90
# The validation block's step within each interval of 90: the last step (3599) has none.
VAL_AT = 45
# Long run names that differ only near their end.
RUNS = ["digits-sgd-momentum-lr0.05-bs16", "digits-sgd-momentum-lr0.05-bs64",
        "digits-sgd-momentum-lr0.10-bs16"]


def val_acc(run, epoch):
    return round(0.5 + 0.01 * epoch + 0.001 * run, 4)


def val_loss(run, epoch):
    return round(2.0 - 0.04 * epoch - 0.01 * run, 4)


def state(run, step):
    """The state a trainer captures at `step`: its validation block only on the
    steps of VAL_AT."""
    out = {"config": {"lr": 0.05 * (1 + run // 2), "batch_size": 16 if run != 1 else 64},
           "grad_norm": 1.0 + (step % 7) * 0.1,
           "train": {"loss": 2.0 / (1 + step / 100), "acc": min(0.99, step / STEPS)}}
    if step % VAL_EVERY == VAL_AT:
        epoch = step // VAL_EVERY
        out["val"] = {"acc": val_acc(run, epoch), "loss": val_loss(run, epoch)}
    return out



SECTIONS = """
return [...document.querySelectorAll('section.charts-group:not([hidden])')]
  .map((section) => section.dataset.group);
"""

# The charts' paths in page order: those among the metrics, and those in the fold of fields
# unchanging within each run (with whether the fold is open).
ORDER = """
const fold = document.querySelector('[data-testid="charts-unchanging"]');
const paths = (charts) => [...charts].map((chart) => chart.dataset.path);
return {metrics: paths(document.querySelectorAll('section.charts-group [data-testid="chart"]')),
        folded: paths(fold.querySelectorAll('[data-testid="chart"]')),
        open: fold.open, shown: !fold.hidden};
"""

TITLES = """
return Object.fromEntries([...document.querySelectorAll('[data-testid="chart"]')]
  .map((chart) => [chart.dataset.path, chart.querySelector('.chart-name').textContent]));
"""

# The legend's labels as shown: each label's start and end pieces.
LEGEND = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return [...chart.querySelectorAll('.chart-legend-label')].map((label) =>
  [label.querySelector('.chart-legend-head').getBoundingClientRect().width,
   label.querySelector('.chart-legend-tail').textContent]);
"""

TABLE = """
const table = document.querySelector('[data-testid="metric-table"]');
if (!table) return null;
return [...table.querySelectorAll('[data-testid="metric-row"]')].map((row) =>
  Object.fromEntries([...row.querySelectorAll('[data-testid="table-cell"]')]
    .map((cell) => [cell.dataset.path, cell.textContent])));
"""


class SweepFields(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        project = d.create("/api/experiments/projects", {"name": "digits"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": project, "name": "sweep"})["id"]
        cls.run_ids = []
        for run, name in enumerate(RUNS):
            run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": name})["id"]
            recorder = Recorder(d, run_id, "digits", "sweep", capacity=STEPS + 10)
            cls.recorders.append(recorder)
            recorder.capture_stored([state(run, step) for step in range(STEPS)])
            cls.run_ids.append(run_id)
        # 20 blocks of 256 numbers under "grads", which sorts before "loss".
        wide_experiment = d.create("/api/experiments/experiments",
                                   {"project_id": project, "name": "wide"})["id"]
        cls.wide_run = d.create("/api/experiments/runs",
                                {"experiment_id": wide_experiment, "name": "wide"})["id"]
        recorder = Recorder(d, cls.wide_run, "digits", "wide")
        cls.recorders.append(recorder)
        grads = {"layer%02d" % layer: {"w%03d" % i: 0.001 * i for i in range(256)}
                 for layer in range(20)}
        recorder.capture_stored([{"grads": grads, "loss": 1.0 / (1 + step)} for step in range(3)])

    def open_experiment(self, workspace_set=None):
        """The experiment's page showing `workspace_set`, or its catalog charts."""
        page = "/wem/experiments/%s" % self.experiment_id
        self.open(page)
        pick_set(self.d, self.browser, self.experiment_id, workspace_set)
        self.open(page)
        self.wait_one('[data-testid="charts"]')

    def drawn(self, path):
        """The chart of `path`'s lines, once it drew one per run."""
        return self.wait(lambda: (lambda lines: len(lines) == len(RUNS) and lines)(
            self.chart_lines(path)) or None, "the chart of %s drawn for every run" % path)

    def test_sections_in_group_order(self):
        self.open_experiment()
        self.drawn("/train/loss")
        sections = self.browser.execute_script(SECTIONS)
        self.assertIn("Training", sections)
        self.assertIn("Other", sections)
        self.assertLess(sections.index("Training"), sections.index("Other"))
        # The catalog's default field leads its section.
        self.assertEqual(self.attribute('section[data-group="Training"] [data-testid="chart"]',
                                        "data-path"), "/train/loss")

    def test_blocks_stand_together_losses_first_and_unchanging_fields_fold_away(self):
        self.open_experiment()
        self.drawn("/train/loss")
        order = self.wait(lambda: (lambda o: len(o["folded"]) == 2 and o)(
            self.browser.execute_script(ORDER)), "the config fields folded away")
        self.assertEqual(order["metrics"],
                         ["/train/loss", "/train/acc", "/val/loss", "/val/acc", "/grad_norm"])
        # Each run's own batch size and learning rate never change: they wait, closed, at the end.
        self.assertEqual(order["folded"], ["/config/batch_size", "/config/lr"])
        self.assertEqual((order["open"], order["shown"]), (False, True))
        # Opened, the fold charts them as any other field: a line per run.
        self.click('[data-testid="charts-unchanging"] > summary', "the fold's heading")
        lines = self.drawn("/config/batch_size")
        self.assertEqual(sorted(line["last_y"] for line in lines), [16, 16, 64])

    def test_validation_charts_hold_every_value_and_the_last_recorded(self):
        self.open_experiment()
        last_epoch = (STEPS - 1 - VAL_AT) // VAL_EVERY
        for path, value in [("/val/acc", val_acc), ("/val/loss", val_loss)]:
            def complete():
                lines = self.chart_lines(path)
                return len(lines) == len(RUNS) and all(
                    line["points"] == STEPS // VAL_EVERY for line in lines) and lines
            lines = self.wait(complete, "every validation value of %s" % path)
            for line in lines:
                run = self.run_ids.index(line["run_id"])
                self.assertEqual(line["last_y"], value(run, last_epoch), line)
                self.assertEqual(line["last_x"], last_epoch * VAL_EVERY + VAL_AT, line)
        # The dense fields keep at most each pixel column's first, last, lowest and highest value.
        columns = self.browser.execute_script(
            "return document.querySelector('[data-testid=\"chart\"][data-path=\"/train/loss\"] "
            ".chart-plot').clientWidth")
        for line in self.drawn("/train/loss"):
            self.assertLessEqual(line["points"], 4 * columns)
            self.assertEqual(line["last_x"], STEPS - 1)

    def test_train_and_validation_titles_differ(self):
        self.open_experiment()
        self.drawn("/val/acc")
        titles = self.browser.execute_script(TITLES)
        self.assertNotEqual(titles["/train/acc"], titles["/val/acc"])
        self.assertNotEqual(titles["/train/loss"], titles["/val/loss"])
        self.assertIn("val", titles["/val/acc"])
        self.assertIn("train", titles["/train/acc"])
        # A field alone with its name keeps the catalog's name.
        self.assertEqual(titles["/grad_norm"], "Grad Norm")
        # The legend keeps each long name's end whole.
        tails = [tail for _width, tail in self.browser.execute_script(LEGEND, "/val/acc")]
        self.assertEqual(sorted(tails), sorted(name[-8:] for name in RUNS))

    def test_metric_table_shows_the_last_recorded_value(self):
        table = {"id": "val", "name": "val", "experimentId": self.experiment_id,
                 "sections": [{"id": "main", "name": "Validation", "collapsed": False}],
                 "panels": [{"id": "acc", "sectionId": "main", "size": "wide",
                             "kind": "metric-table", "paths": ["/val/acc", "/train/acc"]}]}
        self.open_experiment(table)
        rows = self.wait(lambda: (lambda r: r and len(r) == len(RUNS) and r)(
            self.browser.execute_script(TABLE)), "the metric table's rows")
        last_epoch = (STEPS - 1 - VAL_AT) // VAL_EVERY
        expected = {name: str(val_acc(run, last_epoch)) for run, name in enumerate(RUNS)}
        self.assertEqual({row["$run"]: row["/val/acc"] for row in rows}, expected)
        headers = self.read_all('[data-testid="metric-table"] thead th', lambda h: h.text)
        self.assertEqual(len(set(headers)), len(headers), headers)

    def test_keep_charts_keeps_what_the_filter_shows(self):
        self.open_experiment()
        self.drawn("/val/acc")
        box = '[data-testid="chart-filter"]'
        self.type_over(box, "zzz")
        self.assertIn("zzz", self.text('[data-testid="charts-no-match"]'))
        self.type_over(box, "val")
        self.wait(lambda: not self.find('[data-testid="charts-no-match"]'), "the note gone")
        self.type_over('[data-testid="workspace-name"]', "validation")
        self.click('[data-testid="workspace-keep"]', "Keep charts as a set")

        def kept():
            status, _, body = self.d.request("GET", "/api/ui/state")
            sets = json.loads(body)["workspaces"]["sets"] if status == 200 else []
            return next((s for s in sets if s["name"] == "validation"), None)
        kept_set = self.wait(kept, "the kept set stored")
        self.assertEqual(sorted(p["path"] for p in kept_set["panels"]), ["/val/acc", "/val/loss"])

    def test_a_run_whose_index_left_fields_out_says_so(self):
        self.open("/wem/runs/%s" % self.wide_run)
        note = self.text('[data-testid="charts-truncated"]')
        self.assertIn("left fields out", note)
        self.assertIn("4,096 numbers", note)
        self.assertIn("byte order", note)
        self.assertFalse(self.find('[data-testid="chart"][data-path="/loss"]'))

        self.open("/wem/runs/%s" % self.run_ids[0])
        self.wait(lambda: self.chart_lines("/train/loss"), "a normal run's charts")
        self.assertFalse(self.find('[data-testid="charts-truncated"]'))


if __name__ == "__main__":
    unittest.main()
