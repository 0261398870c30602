"""Charts without a mouse drag, in a real browser against the real wemd: a
run of 200 steps with a training and a validation loss (two charts).

Tab reaches a plot; arrows, Home, End and the page keys move one cursor over
the recorded steps on every chart and say their values; + and - zoom every
chart around it, 0 resets; the toolbar's buttons do the same in single
clicks; a drag on one chart zooms all and a double-click on another resets
all; a chart's table says whether its values are those in view or the whole
run's, and gives them; axe finds nothing on the zoomed page.
"""

import re
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from browser_support import BrowserTest, serious

STEPS = 200
FIELDS = ("/train/loss", "/val/loss")
# How many Tab presses may pass before the first plot takes the focus.
MAX_TABS = 40


def loss(step):
    return round(2.0 / (1 + step / 10), 4)


def state(step):
    return {"train": {"loss": loss(step)}, "val": {"loss": round(loss(step) + 0.5, 4)}}


CHART = '[data-testid="chart"][data-path="%s"]'

# The focused element's chart path and class, and the live text of each chart.
FOCUS = """
const active = document.activeElement;
const chart = active.closest('[data-testid="chart"]');
return [chart ? chart.dataset.path : null, active.className];
"""

SAID = """
const chart = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]');
return chart.querySelector('[aria-live="polite"]').textContent;
"""

LEGEND_X = """
return [...document.querySelectorAll('[data-testid="chart"] .chart-legend-x')]
  .map((x) => x.textContent);
"""

# The open table of the chart of `arguments[0]`: its scope, its caption and its first row.
TABLE = """
const table = document.querySelector('[data-testid="chart"][data-path="' + arguments[0] + '"]'
  + ' [data-testid="chart-table"]');
const row = table.querySelector('tbody tr');
return {scope: table.dataset.scope || null,
        caption: (table.querySelector('caption') || {}).textContent || null,
        cells: row ? [...row.cells].map((cell) => cell.textContent) : []};
"""

# The header cells of the tables, to read a row by column.
COLUMNS = ["Line", "Numbers recorded", "NaN or infinite", "Points drawn", "Last", "Last at",
           "Since", "Minimum", "Minimum at", "Maximum", "Maximum at"]


class ChartKeys(BrowserTest):
    @classmethod
    def populate(cls):
        _, recorders = cls.record_runs("keys", "zoom",
                                       [("curve", [state(step) for step in range(STEPS)])])
        cls.run_id = recorders["curve"].run_id

    def setUp(self):
        super().setUp()
        self.open("/wem/runs/" + self.run_id)
        for field in FIELDS:
            self.points(field, lambda n: n == STEPS, "every step of %s drawn" % field)

    def points(self, field, condition, what):
        return self.wait(lambda: (lambda lines: len(lines) == 1 and condition(lines[0]["points"])
                                  and lines[0]["points"])(self.chart_lines(field)), what)

    def every_chart(self, condition, what):
        """The points every chart draws, once `condition` holds for each and
        they draw as many (both fields hold every step)."""
        def counts():
            found = [self.chart_lines(field) for field in FIELDS]
            if not all(len(lines) == 1 for lines in found):
                return False
            numbers = {lines[0]["points"] for lines in found}
            return len(numbers) == 1 and condition(min(numbers)) and min(numbers)
        return self.wait(counts, what)

    def said(self, field):
        return self.browser.execute_script(SAID, field)

    def tab_to_the_first_plot(self):
        self.browser.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
        body = self.browser.find_element("css selector", "body")
        body.send_keys(Keys.TAB)
        for _ in range(MAX_TABS):
            path, classes = self.browser.execute_script(FOCUS)
            if "chart-plot" in classes:
                return path
            ActionChains(self.browser).send_keys(Keys.TAB).perform()
        self.fail("Tab never reached a plot")

    def press(self, key):
        ActionChains(self.browser).send_keys(key).perform()

    def test_a_chart_is_read_zoomed_and_reset_by_keyboard_alone(self):
        field = self.tab_to_the_first_plot()
        self.assertIn(field, FIELDS)
        label, described_by = self.read_one(CHART % field + " .chart-plot", lambda plot: (
            plot.get_attribute("aria-label"), plot.get_attribute("aria-describedby")))
        self.assertRegex(label, r"^Chart of .+ against step")
        self.assertIsNotNone(described_by)
        shift = 0.5 if field == "/val/loss" else 0

        def value(step):
            return ("%.4f" % (loss(step) + shift)).rstrip("0").rstrip(".")

        # Each key moves the cursor, says the values there, and every legend follows it.
        for key, step in [(Keys.HOME, 0), (Keys.ARROW_RIGHT, 1), (Keys.END, STEPS - 1),
                          (Keys.PAGE_DOWN, STEPS - 1 - STEPS // 10), (Keys.ARROW_LEFT, 178),
                          (Keys.PAGE_UP, 198)]:
            self.press(key)
            self.wait(lambda: re.fullmatch(r"step %d: .+ %s" % (step, re.escape(value(step))),
                                           self.said(field)),
                      "the values at step %d said (%r)" % (step, self.said(field)))
            self.wait(lambda: self.browser.execute_script(LEGEND_X) == ["step %d" % step] * 2,
                      "every legend at step %d" % step)
        self.press(Keys.ARROW_LEFT)

        # + zooms every chart around the cursor, twice narrower each time; - back out.
        self.press("+")
        first = self.every_chart(lambda n: n < STEPS * 0.6, "every chart zoomed in")
        self.wait(lambda: self.said(field).startswith("In view: step "), "the range said")
        self.press("+")
        second = self.every_chart(lambda n: n < first * 0.6, "every chart zoomed in again")
        # The cursor's step stays in view; the keys move among the steps in view.
        shown = self.wait(lambda: re.fullmatch(r"In view: step (\d+) to step (\d+)",
                                                self.said(field)), "the narrower range said")
        low, high = (int(step) for step in shown.groups())
        self.assertTrue(low <= 197 <= high, shown.group(0))
        self.assertEqual(high - low + 1, second)
        for key, step in [(Keys.END, high), (Keys.HOME, low)]:
            self.press(key)
            self.wait(lambda: self.said(field).startswith("step %d: " % step),
                      "the cursor at step %d in view" % step)
        self.press("-")
        self.every_chart(lambda n: second < n < STEPS, "every chart zoomed out")
        self.press("0")
        self.every_chart(lambda n: n == STEPS, "every chart reset by 0")
        self.wait(lambda: self.said(field) == "Whole run", "the reset said")
        self.press("+")
        self.every_chart(lambda n: n < STEPS, "every chart zoomed in")
        self.press(Keys.ESCAPE)
        self.every_chart(lambda n: n == STEPS, "every chart reset by Escape")

        # Tab goes on from the plot; its cursor goes and the legends give the last values.
        self.press(Keys.TAB)
        self.wait(lambda: self.browser.execute_script(LEGEND_X) == ["last values"] * 2,
                  "the legends back to the last values")

    def test_the_buttons_zoom_every_chart_in_single_clicks(self):
        buttons = {name: '[data-testid="chart-zoom-%s"]' % name for name in ("in", "out", "reset")}
        for name, button in buttons.items():
            size = self.read_one(button, lambda b: b.size)
            self.assertGreaterEqual(size["width"], 24, name)
            self.assertGreaterEqual(size["height"], 24, name)
        enabled = lambda name: self.read_one(buttons[name], lambda b: b.is_enabled())  # noqa: E731
        self.assertEqual([enabled(name) for name in buttons], [True, False, False])
        self.click(buttons["in"], "Zoom in")
        first = self.every_chart(lambda n: n < STEPS * 0.6, "every chart zoomed in")
        self.wait(lambda: enabled("reset"), "reset enabled while zoomed")
        self.click(buttons["in"], "Zoom in")
        self.every_chart(lambda n: n < first * 0.6, "every chart zoomed in again")
        self.click(buttons["out"], "Zoom out")
        self.every_chart(lambda n: first * 0.6 < n < STEPS, "every chart zoomed out a step")
        self.click(buttons["out"], "Zoom out")
        self.every_chart(lambda n: n == STEPS, "zoomed out to the whole run")
        self.wait(lambda: not enabled("reset"), "reset disabled on the whole run")
        self.click(buttons["in"], "Zoom in")
        self.every_chart(lambda n: n < STEPS, "every chart zoomed in")
        self.click(buttons["reset"], "Reset zoom")
        self.every_chart(lambda n: n == STEPS, "every chart reset")

    def test_a_drag_on_one_chart_zooms_all_and_a_double_click_on_another_resets_all(self):
        self.point(CHART % FIELDS[0] + " .u-over",
                   lambda over, actions: actions.move_to_element_with_offset(
                       over, -over.size["width"] // 2 + 5, 0).click_and_hold()
                   .move_by_offset(over.size["width"] // 3, 0).release(), "the drag")
        self.every_chart(lambda n: n < STEPS // 2, "every chart zoomed by the drag")
        self.point(CHART % FIELDS[1] + " .u-over",
                   lambda other, actions: actions.double_click(other), "the double-click")
        self.every_chart(lambda n: n == STEPS, "every chart reset by a double-click")

    def test_the_table_says_what_it_covers_and_gives_its_values(self):
        field = FIELDS[0]
        self.click(CHART % field + ' [data-testid="chart-table-toggle"]', "Show as table")
        whole = self.wait(lambda: (lambda t: t["cells"] and t)(
            self.browser.execute_script(TABLE, field)), "the table")
        cells = dict(zip(COLUMNS, whole["cells"]))
        self.assertEqual(whole["scope"], "run")
        self.assertIn("values of the whole run", whole["caption"])
        self.assertEqual((cells["Points drawn"], cells["Maximum at"], cells["Minimum at"]),
                         (str(STEPS), "step 0", "step %d" % (STEPS - 1)))

        self.click('[data-testid="chart-zoom-in"]', "Zoom in")
        drawn = self.every_chart(lambda n: n < STEPS * 0.6, "every chart zoomed in")

        def zoomed():
            table = self.browser.execute_script(TABLE, field)
            return table["scope"] == "view" and table["cells"] and table
        table = self.wait(zoomed, "the table of the range in view")
        match = re.search(r"values in view, step ([\d.,]+) to step ([\d.,]+) \(records counted "
                          r"over the whole run\)", table["caption"])
        self.assertIsNotNone(match, table["caption"])
        low, high = (float(text.replace(",", "")) for text in match.groups())
        first, last = int(-(-low // 1)), int(high // 1)
        cells = dict(zip(COLUMNS, table["cells"]))
        # The loss falls: its highest value in view is at the first step in view, its lowest at
        # the last; the records counted are the whole run's.
        self.assertEqual((cells["Points drawn"], cells["Maximum at"], cells["Minimum at"],
                          cells["Last at"], cells["Numbers recorded"]),
                         (str(last - first + 1), "step %d" % first, "step %d" % last,
                          "step %d" % last, str(STEPS)))
        self.assertLessEqual(last - first + 1, drawn)

        # axe finds nothing on the zoomed page, its table open.
        self.assertEqual(serious(self.axe()), [])

        self.click('[data-testid="chart-zoom-reset"]', "Reset zoom")
        self.wait(lambda: self.browser.execute_script(TABLE, field)["scope"] == "run",
                  "the table of the whole run again")


if __name__ == "__main__":
    unittest.main()
