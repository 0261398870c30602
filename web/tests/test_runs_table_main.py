"""The runs table of the experiment page as it opens on a sweep of three runs
as a trainer logs it, in a real browser against the real wemd (beside
test_runs_table.py, which reads its statistics over ranges): the main
metrics beside the names before the settings, which run is best in one
click, a filter that says what it cannot apply, clicks and ticks that survive
the table drawn anew, and the CSV export of the table as shown.
"""

import csv
import os
import shutil
import tempfile
import unittest

from browser_support import BrowserTest
from test_runs_table import TICKS, TableReading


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
        cls.experiment_id, recorders = cls.record_runs(
            "cifar", "resnet sweep",
            [(name, [sweep_state(k, s) for s in SWEEP_STEPS], dict(config, **SHARED))
             for k, (name, config, _, _) in enumerate(SWEEP)])
        cls.run_ids = [recorders[name].run_id for name, _, _, _ in SWEEP]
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
        return self.text('[data-testid="runs-drawn"]')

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
            self.wait(lambda: self.attribute(th, "aria-sort") == order, order)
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
                      and self.text(note) == said,
                      "%r: rows %s and the note %r" % (text, names, said))
            self.assertEqual(self.attribute('[data-testid="runs-filter"]', "aria-invalid"),
                             str(invalid).lower(), text)

    def mouse(self, at, kind):
        """The left button pressed or released at `at`, where the mouse stays."""
        self.browser.execute_cdp_cmd("Input.dispatchMouseEvent", {
            "type": kind, "x": at[0], "y": at[1], "button": "left", "clickCount": 1})

    def test_a_header_click_survives_the_header_drawn_anew(self):
        th = 'th[data-column="config:lr"]'
        at = self.read_one(th + " button", lambda e: self.browser.execute_script(CENTRE, e))
        self.mouse(at, "mousePressed")
        # The header is drawn anew between the press and the release (the shared settings go).
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"runs-differing\"]').click()")
        self.wait(lambda: not self.find('th[data-column="config:warmup"]'), "the header redrawn")
        self.mouse(at, "mouseReleased")
        self.wait(lambda: self.attribute(th, "aria-sort") == "ascending",
                  "the table sorted by lr")
        self.click('[data-testid="runs-differing"]', "the differing toggle")

    def key(self, kind):
        self.browser.execute_cdp_cmd("Input.dispatchKeyEvent", {
            "type": kind, "key": " ", "code": "Space", "windowsVirtualKeyCode": 32,
            **({"text": " "} if kind == "keyDown" else {})})

    def redraw_rows(self):
        drawn_at = self.attribute(".runs-scroll", "data-rendered-at")
        self.act_on(".runs-scroll", lambda scroll: self.browser.execute_script(
            "arguments[0].dispatchEvent(new Event('scroll'))", scroll), "the table's scroll")
        self.wait(lambda: self.attribute(".runs-scroll", "data-rendered-at") != drawn_at,
                  "rows redrawn")

    def test_ticks_survive_rows_drawn_anew_and_quick_clicks(self):
        self.addCleanup(lambda: self.click('[data-testid="runs-draw-all"]', "Draw all"))
        self.wait(lambda: "3 drawn" in self.drawn_text(), "every run drawn")
        tick = 'tr[data-run="%s"] [data-testid="runs-draw"]'
        # A press and its release, or a key's down and up, with the rows drawn anew between.
        ways = [(self.run_ids[0], "mousePressed", "mouseReleased", "2 drawn"),
                (self.run_ids[1], "keyDown", "keyUp", "1 drawn")]
        for run_id, down, up, drawn in ways:
            at = self.read_one(tick % run_id, lambda element: self.browser.execute_script(
                "arguments[0].focus();" + CENTRE, element))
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
