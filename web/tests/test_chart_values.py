"""Values that charts must not hide or misstate, in a real browser against the
real wemd: a run whose loss spikes and then turns NaN (recorded as the text
"NaN", as the README's loop records it) beside steady runs, and a run that
stops logging a field, which is no NaN. Every run is validated once every few
steps, and the diverged run's validation loss turns NaN too.

The step where the loss turned NaN is marked and the legend, the runs table
and the state tree say NaN, for the validation recorded now and then as for
the loss of every step; a field no longer logged is not said to be NaN;
the y scale that fits the bulk of the lines keeps the steady runs readable and
marks the spike at its edge; a log scale says the lowest value at or below 0
it cannot draw.
"""

import json
import unittest

from browser_support import BrowserTest

STEPS = 200
# The diverged run: a spike on these steps, then NaN from the step after them on.
SPIKE = {120: 1e3, 121: 1e6, 122: 7.25e27}
NAN_FROM = 123
# The run that stops logging its gradient norm after this step.
GRAD_NORM_UNTIL = 100
STEADY = ["steady-0", "steady-1", "steady-2"]
# Validation: once every VAL_EVERY steps, on steps VAL_AT, VAL_AT + VAL_EVERY, ...: the diverged
# run's last finite one comes before NAN_FROM, its first NaN one after, and every run's last
# steps lack it.
VAL_EVERY = 20
VAL_AT = 17
FIRST_NAN_VAL = next(s for s in range(NAN_FROM, STEPS) if s % VAL_EVERY == VAL_AT)
LAST_VAL = max(s for s in range(STEPS) if s % VAL_EVERY == VAL_AT)
# The live run's finite steps before it turns NaN.
LIVE_FINITE = 20

LEGEND = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return Object.fromEntries([...chart.querySelectorAll('.chart-legend-row')].map((row) =>
  [row.title, row.querySelector('.chart-legend-value').textContent]));
"""



def steady_loss(k, step):
    return round(0.3 - 0.001 * step + 0.01 * k, 6)


def val_loss(k, step):
    return round(steady_loss(k, step) + 0.05, 6)


def validated(state, step, val_loss):
    if step % VAL_EVERY == VAL_AT:
        state["val"] = {"loss": val_loss}
    return state


def reward(step):
    """The first steady run's reward: positive, 0 at step 50, then negative."""
    return round(0.5 - 0.01 * step, 6)


def steady_state(k, step):
    state = {"loss": steady_loss(k, step)}
    if k == 0:
        state["reward"] = reward(step)
    if k != 2 or step <= GRAD_NORM_UNTIL:
        state["grad_norm"] = 1.0 + 0.01 * (step % 5)
    return validated(state, step, val_loss(k, step))


def diverged_state(step):
    if step >= NAN_FROM:
        return validated({"loss": "NaN", "grad_norm": "Infinity"}, step, "NaN")
    state = {"loss": SPIKE.get(step, steady_loss(1, step)), "grad_norm": 1.0}
    return validated(state, step, val_loss(1, step))


class ChartValues(BrowserTest):
    @classmethod
    def populate(cls):
        cls.experiment, recorders = cls.record_runs(
            "values", "sweep",
            [(name, [steady_state(k, step) for step in range(STEPS)])
             for k, name in enumerate(STEADY)]
            + [("diverged", [diverged_state(step) for step in range(STEPS)])])
        cls.runs = {name: recorder.run_id for name, recorder in recorders.items()}
        # A run followed live, in an experiment of its own, that turns NaN as it is watched.
        _, live = cls.record_runs("values-live", "live", [
            ("live", [{"loss": steady_loss(0, step)} for step in range(LIVE_FINITE)])])
        cls.live = live["live"]
        cls.live_run = cls.live.run_id

    def choose_scale(self, scale):
        self.act_on('[data-testid="scale-select"]', lambda select: self.browser.execute_script(
            "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change'));",
            select, scale), "the scale")

    def lines_by_run(self, path):
        return {line["run_id"]: line for line in self.chart_lines(path)}

    def marked(self, path):
        """The chart of `path` once every run's line is drawn and the check for NaN is done."""
        def done():
            lines = self.lines_by_run(path)
            diverged = lines.get(self.runs["diverged"])
            return len(lines) == 4 and diverged and diverged["non_finite"] and lines
        return self.wait(done, "the chart of %s marked" % path)

    def test_the_step_a_line_turned_non_finite_is_marked_and_said(self):
        self.open("/wem/experiments/%s" % self.experiment)
        # (field, the word the diverged run's line ends with, where it turned, its last value)
        for path, word, turned, last in [
                ("/loss", "NaN", NAN_FROM, NAN_FROM - 1),
                ("/grad_norm", "Infinity", NAN_FROM, NAN_FROM - 1),
                # Recorded now and then: its newest snapshots lack it.
                ("/val/loss", "NaN", FIRST_NAN_VAL, FIRST_NAN_VAL - VAL_EVERY)]:
            with self.subTest(path=path):
                lines = self.marked(path)
                diverged = lines[self.runs["diverged"]]
                self.assertEqual((diverged["non_finite"], diverged["non_finite_x"]),
                                 (word, turned))
                # Its last finite value stays what it was; the others are not marked.
                self.assertEqual(diverged["last_x"], last)
                for name in STEADY:
                    self.assertIsNone(lines[self.runs[name]]["non_finite"], name)
                legend = self.browser.execute_script(LEGEND, path)
                self.assertEqual(legend["diverged"], word)
                self.assertNotIn(legend["steady-0"], ("NaN", "Infinity", "–"))
        # A field that stopped being logged stops; it is not NaN.
        stopped = self.lines_by_run("/grad_norm")[self.runs["steady-2"]]
        self.assertEqual((stopped["last_x"], stopped["non_finite"]), (GRAD_NORM_UNTIL, None))

    def test_a_line_followed_live_is_marked_when_it_turns_nan(self):
        self.open("/wem/runs/%s" % self.live_run)
        self.wait(lambda: [(line["points"], line["non_finite"]) for line in
                           self.chart_lines("/loss")] == [(LIVE_FINITE, None)],
                  "the live run's finite loss")
        self.live.capture([{"loss": "NaN"}] * 3)
        self.wait(lambda: [(line["non_finite"], line["non_finite_x"]) for line in
                           self.chart_lines("/loss")] == [("NaN", LIVE_FINITE)],
                  "the live line marked NaN where it turned")

    def test_the_runs_table_and_the_state_say_nan(self):
        self.open("/wem/experiments/%s" % self.experiment)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        columns = {"metric:current:/loss": steady_loss(0, STEPS - 1),
                   # Recorded now and then: the diverged run's last record of it is the word.
                   "metric:current:/val/loss": val_loss(0, LAST_VAL)}

        def filled():
            rows = {row["run:name"]: row for row in self.runs_rows()}
            return len(rows) == 4 and all(
                row.get(column) and row[column] != "–" for row in rows.values()
                for column in columns) and rows
        rows = self.wait(filled, "every run's last loss and validation loss")
        for column, steady in columns.items():
            with self.subTest(column=column):
                self.assertEqual(rows["diverged"][column], "NaN")
                self.assertEqual(rows["steady-0"][column], str(steady))

        self.open("/wem/runs/%s/state" % self.runs["diverged"])
        self.wait(lambda: self.tree_value("/loss") == "NaN", "NaN in the state tree")
        self.assertEqual(self.tree_value("/grad_norm"), "Infinity")

    def test_a_scale_fitting_the_bulk_marks_the_spike_at_its_edge(self):
        self.open("/wem/experiments/%s?scale=bulk" % self.experiment)
        self.marked("/loss")
        self.assertEqual(self.attribute('[data-testid="scale-select"]', "value"), "bulk")

        def bulk():
            text = self.find('[data-testid="chart"][data-path="/loss"]')[0].get_attribute(
                "data-bulk")
            return json.loads(text) if text else None
        fitted = self.wait(bulk, "the loss drawn on the bulk scale")
        # The steady runs' 0.1 to 0.32 fill the plot; the three spike points sit on its top edge.
        self.assertLess(fitted["max"], 1)
        self.assertGreater(fitted["min"], 0)
        self.assertEqual((fitted["above"], fitted["below"]), (len(SPIKE), 0))
        # The legend still gives a spike's value where the cursor is not: the last one, NaN.
        self.assertEqual(self.browser.execute_script(LEGEND, "/loss")["diverged"], "NaN")
        # Back to linear: no bulk, and the choice is kept in the address.
        self.choose_scale("linear")
        self.wait(lambda: bulk() is None, "the linear scale")
        self.assertIn("scale=linear", self.browser.current_url)

    def test_a_log_scale_says_which_values_it_cannot_draw(self):
        note = '[data-testid="chart"][data-path="%s"] [data-testid="chart-scale-note"]'
        self.open("/wem/experiments/%s?scale=log" % self.experiment)
        lowest = "Values at or below 0 are not drawn on the log scale; the lowest is %s at " \
                 "step %d (steady-0)." % (reward(STEPS - 1), STEPS - 1)
        self.wait(lambda: self.wait_one(note % "/reward").text == lowest, lowest)
        # The loss is positive throughout: nothing to say under its chart.
        self.marked("/loss")
        self.assertFalse(self.read_one(note % "/loss", lambda e: e.is_displayed()))
        self.choose_scale("linear")
        self.wait(lambda: not self.wait_one(note % "/reward").is_displayed(),
                  "no note on the linear scale")


if __name__ == "__main__":
    unittest.main()
