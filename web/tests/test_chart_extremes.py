"""What a chart must never hide or misstate, in a real browser against the
real wemd: a run validated every 90 of 3,000 steps (at steps 89, 179, ...,
which an even stride over the steps misses), and a run whose loss spikes to
1.9e12 and 7.25e27 at its last two steps.

The run page's validation chart holds all 33 values; the spike is drawn, its
y labels whole; the legend gives the last recorded value and its step before
and after a zoom; the hover header names a recorded step, and keeps it when a
line arrives; a run validating every step keeps its gap beside the sparse one.
"""

import unittest

from browser_support import BrowserTest, Recorder

STEPS = 3000
VAL_EVERY = 90
VAL_AT = 89
SPIKE_STEPS = 173


def val_acc(step):
    return round(0.5 + step / 10000, 4)


def validated(step):
    out = {"train": {"loss": 2.0 / (1 + step / 100)}}
    if step % VAL_EVERY == VAL_AT:
        out["val"] = {"acc": val_acc(step)}
    return out


def spiking(step):
    loss = {171: 1.9e12, 172: 7.25e27}.get(step, 2.0 / (1 + step / 50))
    return {"train": {"loss": loss}}


# A run validating at every step, but for a stretch it skipped (its evaluator was down).
DENSE_STEPS = 600
SKIPPED = range(100, 500)


def validated_every_step(step):
    out = {"train": {"loss": 2.0 / (1 + step / 100)}}
    if step not in SKIPPED:
        # Below the other run's line, so neither covers the other.
        out["val"] = {"acc": round(val_acc(step) - 0.2, 4)}
    return out


# How many pixels of the plot of `arguments[0]` between x `arguments[2]` and `arguments[3]`
# (the x scale running from 0 to `arguments[4]`) are drawn in the colour of the line labelled
# `arguments[1]`.
LINE_PIXELS = """
const [path, label, from, to, x_max] = arguments;
const chart = document.querySelector('[data-testid="chart"][data-path="' + path + '"]');
const row = [...chart.querySelectorAll('.chart-legend-row')].find((r) => r.title === label);
const rgb = getComputedStyle(row.querySelector('.chart-swatch')).backgroundColor
  .match(/\\d+/g).map(Number);
const canvas = chart.querySelector('canvas');
const over = chart.querySelector('.u-over').getBoundingClientRect();
const box = canvas.getBoundingClientRect();
const scale = canvas.width / box.width;
const column = (x) => Math.round((over.left - box.left + x / x_max * over.width) * scale);
const top = Math.round((over.top - box.top) * scale);
const [left, right] = [column(from), column(to)];
const data = canvas.getContext('2d')
  .getImageData(left, top, right - left, Math.round(over.height * scale)).data;
let drawn = 0;
for (let i = 0; i < data.length; i += 4)
  if (data[i + 3] > 200 && [0, 1, 2].every((c) => Math.abs(data[i + c] - rgb[c]) < 40)) drawn++;
return drawn;
"""

# The width of the label of the row `arguments[1]` in the legend of the chart of `arguments[0]`,
# its parts' whole content (however cut), and of the label written whole in the same font.
LABEL_WIDTHS = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
const row = [...chart.querySelectorAll('.chart-legend-row')].find((r) => r.title === arguments[1]);
const label = row.querySelector('.chart-legend-label');
const whole = document.createElement('span');
whole.textContent = arguments[1];
whole.style.whiteSpace = 'pre';
whole.style.font = getComputedStyle(label).font;
whole.style.position = 'absolute';
document.body.appendChild(whole);
const widths = [[...label.children].reduce((sum, part) => sum + part.scrollWidth, 0),
                whole.getBoundingClientRect().width];
whole.remove();
return widths;
"""

# The legend of the chart of `arguments[0]`: its header and each row's value and where.
LEGEND = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
// A chart whose plot is being built anew has no legend for a moment.
const x = chart && chart.querySelector('.chart-legend-x');
if (!x) return null;
return {x: x.textContent,
        rows: [...chart.querySelectorAll('.chart-legend-row')].map((row) =>
          [row.querySelector('.chart-legend-value')?.textContent ?? null,
           row.querySelector('.chart-legend-at')?.textContent ?? null])};
"""

# The room left of the plot of `arguments[0]` (the y axis) and the width a label as long as
# `arguments[1]` takes in the axes' font.
Y_ROOM = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
const over = chart.querySelector('.u-over');
const context = document.createElement('canvas').getContext('2d');
context.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';
return [over.getBoundingClientRect().left - chart.querySelector('.chart-plot')
          .getBoundingClientRect().left, context.measureText(arguments[1]).width];
"""


class ChartExtremes(BrowserTest):
    @classmethod
    def populate(cls):
        cls.experiment, cls.recorder_of = cls.record_runs("digits", "sweep", [
            (name, [state(step) for step in range(steps)])
            for name, state, steps in [("validated", validated, STEPS),
                                       ("spiking", spiking, SPIKE_STEPS),
                                       ("every step", validated_every_step, DENSE_STEPS)]])
        cls.runs = {name: recorder.run_id for name, recorder in cls.recorder_of.items()}

    def legend(self, path):
        """The legend of the chart of `path`; an empty one while there is no such chart."""
        return self.browser.execute_script(LEGEND, path) or {"x": None, "rows": []}

    def point_at(self, path, at, what):
        """The pointer at `at(width)` px from the middle of the plot of `path`
        (the chart may draw its plot anew meanwhile: then found again)."""
        self.point('[data-testid="chart"][data-path="%s"] .u-over' % path,
                   lambda over, actions: actions.move_to_element_with_offset(
                       over, at(over.size["width"]), 0), what)

    def drawn(self, path, condition, what):
        return self.wait(lambda: (lambda lines: len(lines) == 1 and condition(lines[0])
                                  and lines[0])(self.chart_lines(path)), what)

    def test_sparse_validation_is_drawn_whole_on_the_run_page(self):
        self.open("/wem/runs/" + self.runs["validated"])
        last = STEPS - 1 - (STEPS - 1 - VAL_AT) % VAL_EVERY
        count = len(range(VAL_AT, STEPS, VAL_EVERY))
        line = self.drawn("/val/acc", lambda l: l["points"] == count,
                          "all %d validation values drawn" % count)
        self.assertEqual((line["last_x"], line["last_y"]), (last, val_acc(last)))
        self.assertEqual(self.legend("/val/acc")["rows"],
                         [[str(val_acc(last)), "at step %d" % last]])

    def test_spike_is_drawn_and_the_legend_keeps_the_last_value_when_zoomed(self):
        self.open("/wem/runs/" + self.runs["spiking"])
        last = ["7.250e+27", "at step 172"]
        line = self.drawn("/train/loss", lambda l: l["points"] == SPIKE_STEPS,
                          "every point of the spiking loss")
        self.assertEqual((line["last_x"], line["last_y"]), (172, 7.25e27))
        self.wait(lambda: self.legend("/train/loss")["rows"] == [last], "the spike in the legend")
        # The labels end where the ticks begin (10 px and a gap of 5 at the plot's edge).
        room, label = self.browser.execute_script(Y_ROOM, "/train/loss", "7.250e+27")
        self.assertGreaterEqual(room - 15, label, "the y axis has room for its widest label")

        # Drag over the first third of the plot: its steps are read again, the legend's last
        # value stays the line's.
        self.point('[data-testid="chart"][data-path="/train/loss"] .u-over',
                   lambda over, actions: actions.move_to_element_with_offset(
                       over, -over.size["width"] // 2 + 5, 0).click_and_hold()
                   .move_by_offset(over.size["width"] // 3, 0).release(), "the drag")
        zoomed = self.drawn("/train/loss", lambda l: l["points"] < SPIKE_STEPS // 2,
                            "the zoomed range drawn")
        self.assertEqual((zoomed["last_x"], zoomed["last_y"]), (172, 7.25e27))
        self.point('[data-testid="chart"][data-path="/train/loss"] .chart-title',
                   lambda title, actions: actions.move_to_element(title), "off the plot")
        self.wait(lambda: self.legend("/train/loss")["rows"] == [last],
                  "the last value in the zoomed chart's legend")

    def test_hover_header_names_a_recorded_step(self):
        self.open("/wem/runs/" + self.runs["validated"])
        self.drawn("/train/loss", lambda l: l["last_x"] == STEPS - 1, "the loss drawn")
        headers = set()
        for offset in (lambda width: 7, lambda width: width // 3 + 1,
                       lambda width: width // 2 + 3):
            self.point_at("/train/loss", lambda width: -width // 2 + offset(width),
                          "the pointer on the plot")
            header = self.wait(lambda: (lambda x: x != "last values" and x)(
                self.legend("/train/loss")["x"]), "the header at the cursor")
            self.assertRegex(header, r"^step \d+$")
            headers.add(header)
        self.assertEqual(len(headers), 3, headers)

    def test_a_run_recording_every_step_keeps_its_gap_beside_a_sparse_one(self):
        # On the experiment's page one validation chart holds both runs: the one validating
        # every 90 steps is joined dot to dot, the one validating every step keeps the stretch
        # it skipped as a gap.
        self.open("/wem/experiments/" + self.experiment)
        count = len(range(VAL_AT, STEPS, VAL_EVERY))
        sparse, dense = self.runs["validated"], self.runs["every step"]

        def drawn_as_recorded():
            lines = {line["run_id"]: line for line in self.chart_lines("/val/acc")}
            if sparse not in lines or dense not in lines:
                return False
            # (The dense line's points are its extremes over the plot's columns, fewer than 500.)
            return ((lines[sparse]["points"], lines[sparse]["gaps"]) == (count, 0)
                    and lines[dense]["gaps"] == 1)
        self.wait(drawn_as_recorded, "the sparse line joined, the dense one with its gap")
        # Nothing of the dense line is drawn inside the stretch it skipped, though the sparse
        # run recorded inside it (the plot's library would cut the gap at those x values).
        x_max = STEPS - 1 - (STEPS - 1 - VAL_AT) % VAL_EVERY
        drawn = lambda start, end: self.browser.execute_script(
            LINE_PIXELS, "/val/acc", "every step", start, end, x_max)
        self.assertEqual(drawn(SKIPPED[0] + 10, SKIPPED[-1] - 10), 0)
        self.assertGreater(drawn(10, SKIPPED[0] - 10), 0)
        # Its label in the legend keeps its space where the label is cut ("every" / " step").
        shown, whole = self.browser.execute_script(LABEL_WIDTHS, "/val/acc", "every step")
        self.assertAlmostEqual(shown, whole, delta=1.5)

        # Followed live, the dense line takes its new points among every observation: a second
        # skipped stretch is a second gap.
        more = range(DENSE_STEPS, DENSE_STEPS + 20)
        skipped = range(DENSE_STEPS + 5, DENSE_STEPS + 10)
        self.recorder_of["every step"].capture_stored(
            [{} if step in skipped else validated_every_step(step) for step in more])
        self.wait(lambda: [(line["last_x"], line["gaps"]) for line in self.chart_lines("/val/acc")
                           if line["run_id"] == dense] == [(more[-1], 2)],
                  "the dense line's new points and its second gap")

    def test_the_hovered_step_stays_when_a_line_arrives(self):
        # A run of its own: the evaluator's source joining it adds a line to its loss chart,
        # for which the chart builds its plot anew under the resting pointer.
        run_id = self.d.create("/api/experiments/runs",
                               {"experiment_id": self.experiment, "name": "joined"})["id"]
        trainer = Recorder(self.d, run_id, "digits", "sweep")
        self.addCleanup(trainer.close)
        trainer.capture_stored([validated(step) for step in range(100)])
        self.open("/wem/runs/" + run_id)
        self.drawn("/train/loss", lambda l: l["points"] == 100, "the trainer's loss drawn")
        self.point_at("/train/loss", lambda width: -width // 4, "the pointer on the plot")
        header = self.wait(lambda: (lambda x: x != "last values" and x)(
            self.legend("/train/loss")["x"]), "the header at the cursor")
        evaluator = Recorder(self.d, run_id, "digits", "sweep", role="evaluator")
        self.addCleanup(evaluator.close)
        evaluator.capture_stored([validated(step) for step in range(100)])
        self.wait(lambda: len(self.chart_lines("/train/loss")) == 2, "the evaluator's line")
        # The new plot takes the resting pointer's place on its first draw, which may come a
        # frame after its lines.
        legend = self.wait(lambda: (lambda legend: legend["x"] != "last values" and legend)(
            self.legend("/train/loss")), "the new plot's cursor")
        self.assertEqual(legend["x"], header, legend)
        self.assertEqual(len(legend["rows"]), 2, legend)


if __name__ == "__main__":
    unittest.main()
