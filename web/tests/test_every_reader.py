"""The UI for every reader, beside test_accessibility.py and on its daemon: at
320 px (a phone) the sidebar folds away behind a button (test_axe.py runs
axe-core on every page kind at that width); a chart
is named and opens as a table of its lines; every text a user or a trainer
wrote reads apart from its look-alikes (invisible, reversing and look-alike
characters marked, a 10,000-character setting kept to its place); a state's
numbers show as recorded; focus stays on the control used through every
workspace edit, and a run opened from the runs table lands on its heading.
A runs table's settings show as recorded too, and the options of its selects
show the marks of their texts.
"""

import unittest

from selenium.webdriver.common.keys import Keys

from workspace_support import pick_set
from test_accessibility import (BIG_COUNTER, EXACT_SETTING_TEXTS, KNOWN_LOSS, LOOK_ALIKE_KEYS,
                                NARROW, TARGET_MIN_PX, TIE, Readers)


class EveryReader(Readers):
    # The narrow layout.

    def test_at_320_px_the_sidebar_opens_from_its_button_and_folds_away_again(self):
        self.narrow()
        self.open("/wem/runs/" + self.run_id)
        self.wait_one('[data-view="run"] h1')
        sidebar = self.wait_one('[data-testid="sidebar"]')
        toggle = self.wait_one('[data-testid="sidebar-toggle"]')
        self.assertFalse(sidebar.is_displayed())
        self.assertEqual(toggle.get_attribute("aria-expanded"), "false")
        self.assertGreaterEqual(toggle.size["height"], TARGET_MIN_PX)
        # By the keyboard: open, into the filter, Escape back to the button.
        toggle.send_keys(Keys.ENTER)
        self.wait(sidebar.is_displayed, "the sidebar shown")
        self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
        self.assertLessEqual(sidebar.size["width"], NARROW)
        self.wait_one('[data-testid="sidebar-filter"]').send_keys("lr-1e-4", Keys.ESCAPE)
        self.wait(lambda: not sidebar.is_displayed(), "the sidebar folded by Escape")
        self.assertEqual(self.active(), toggle)
        # A run picked from it is shown, and the sidebar folds away for it.
        toggle.click()
        self.click('[data-testid="sidebar-item"][data-kind="run"][data-id="%s"]'
                   % self.recorders[2].run_id, "the run in the sidebar")
        self.wait(lambda: self.path() == "/wem/runs/" + self.recorders[2].run_id, "the run page")
        self.wait(lambda: not sidebar.is_displayed(), "the sidebar folded after the pick")
        self.assertEqual(self.sideways(), [0, 0, []])

    # Charts as text.

    def test_a_chart_is_named_and_its_lines_open_as_a_table_by_the_keyboard(self):
        self.open("/wem/runs/" + self.known_run)
        chart = '[data-testid="chart"][data-path="/loss"]'
        self.wait(lambda: any(line["points"] == len(KNOWN_LOSS)
                              for line in self.chart_lines("/loss")), "the loss drawn")
        role, tabindex, label = self.read_one(chart + ' .chart-plot', lambda plot: [
            plot.get_attribute(name) for name in ("role", "tabindex", "aria-label")])
        self.assertEqual(role, "application")
        self.assertEqual(tabindex, "0")
        self.assertIn("/loss", label)
        self.assertIn("1 line", label)
        toggle = chart + ' [data-testid="chart-table-toggle"]'
        self.assertEqual(self.text(toggle), "Show as table")
        self.send_keys(toggle, Keys.ENTER)
        rows = self.wait(lambda: self.read_all(
            chart + ' [data-testid="chart-table"] tbody tr',
            lambda row: [cell.text for cell in row.find_elements("css selector", "td")]),
            "the chart's table")
        self.assertEqual(len(rows), 1)
        cells = rows[0]
        # The numbers and words recorded and the points drawn, then the last record with its
        # step and where its word began (none: a number), the lowest and the highest value each
        # with its step.
        self.assertEqual([cells[0], cells[1], cells[2], cells[3], cells[6], cells[8]],
                         ["6", "0", "6", "2.5", "-0.5", "4"])
        self.assertEqual([cells[4][-1], cells[5], cells[7][-1], cells[9][-1]],
                         ["5", "–", "3", "4"])
        scopes = self.read_all(chart + ' [data-testid="chart-table"] thead th',
                               lambda th: th.get_attribute("scope"))
        self.assertEqual(scopes, ["col"] * len(scopes))
        self.assertTrue(self.read_one(toggle, lambda e: self.browser.execute_script(
            "return arguments[0].parentElement.open", e)))

    # One rule for every text users wrote.

    def test_look_alike_invisible_and_reversing_texts_read_apart_everywhere(self):
        self.open("/wem/runs/" + self.known_run)
        self.assertIn("⟨Cyrillic U+0435⟩", self.text('[data-view="run"] h1'))

        self.open("/wem/runs/%s/state?source=%s" % (self.known_run, self.known_source))
        keys = {}
        for key in LOOK_ALIKE_KEYS:
            pointer = "/" + key.replace("~", "~0").replace("/", "~1")
            keys[key] = self.text('[data-testid="tree-node"][data-path="%s"] .tree-key' % pointer)
        self.assertEqual(len(set(keys.values())), len(LOOK_ALIKE_KEYS), keys)
        self.assertIn("⟨SP U+0020⟩", keys["lr "])
        self.assertIn("U+217C", keys["\u217cr"])
        self.assertIn("⟨ZWSP U+200B⟩", keys["lr\u200b"])
        note = self.wait(lambda: self.tree_value("/note"), "the reversed value")
        self.assertIn("⟨RLO U+202E⟩", note)
        self.assertNotIn("\u202e", note)

        # The runs table's headers and the scatter's options: apart, and never wider than their
        # place (a 10,000-character setting made a select as wide as its text).
        self.open("/wem/experiments/" + self.odd)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.wait_one('[data-testid="runs-row"]', "the runs table's rows")
        headers = self.read_all('th[data-column^="config:"]',
                                lambda th: th.get_attribute("textContent"))
        self.assertEqual(len(set(headers)), len(headers), headers)
        self.assertFalse([h for h in headers if "\u202e" in h or "\u200b" in h], headers)
        self.click('[data-testid="runs-scatter-section"] > summary', "the scatter's heading")
        widths = self.read_one('[data-testid="scatter-x"]', lambda select: (
            self.browser.execute_script(
                "const s = arguments[0];"
                "return [s.getBoundingClientRect().width,"
                " s.parentElement.getBoundingClientRect().width,"
                " Math.max(...[...s.options].map((o) => o.text.length))]", select)))
        self.assertLessEqual(widths[0], widths[1])
        self.assertLessEqual(widths[2], 80)
        self.assertEqual(self.sideways()[:2], [0, 0])

    def test_numbers_of_the_state_show_as_recorded(self):
        self.open("/wem/runs/%s/state?source=%s" % (self.deep_run, self.deep_source))
        self.wait(lambda: self.tree_value("/negative_zero"), "the negative zero")
        self.assertEqual(self.tree_value("/negative_zero"), "-0")
        self.assertEqual(self.tree_value("/counter"), str(BIG_COUNTER))
        # An array's member too (opened with the top levels).
        self.wait(lambda: self.tree_value("/counters/0") == str(BIG_COUNTER), "the array's counter")

    def open_odd_runs_table(self):
        self.open("/wem/experiments/" + self.odd)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.wait_one('[data-testid="runs-row"][data-run="%s"]' % self.known_run,
                      "the look-alike run's row")

    def setting_cell(self, name):
        """The text of the look-alike run's cell of setting `name`, scrolled into view (the
        table draws only the columns in view)."""
        column = "config:" + name
        self.browser.execute_script(
            "const th = document.querySelector(`th[data-column=\"${arguments[0]}\"]`);"
            "th.closest('.runs-scroll').scrollLeft = th.offsetLeft - 300;", column)
        cell = 'tr[data-run="%s"] td[data-column="%s"]' % (self.known_run, column)
        return self.wait(lambda: [c.text for c in self.find(cell) if c.text != ""],
                         "the %s cell" % name)[0]

    def test_the_runs_table_shows_settings_as_recorded_and_compares_them_as_numbers(self):
        self.open_odd_runs_table()
        shown = {name: self.setting_cell(name) for name in EXACT_SETTING_TEXTS}
        self.assertEqual(shown, EXACT_SETTING_TEXTS)
        # The runs made without a configuration add no column of their own.
        self.assertEqual(self.find('th[data-column="config:config"]'), [])
        # A comparison still reads a number: the seed passes a bound below it, and fails one
        # above it (its text compared as text would pass both or neither).
        box = '[data-testid="runs-filter"]'
        for clause, rows in (("seed > 9e18", [self.known_run]), ("seed > 1e19", [])):
            self.send_keys(box, Keys.CONTROL, "a")
            self.send_keys(box, clause)
            self.wait(lambda: [r.get_attribute("data-run")
                               for r in self.find('[data-testid="runs-row"]')] == rows,
                      "the rows of %r" % clause)

    def test_the_options_of_selects_show_the_marks_of_their_texts(self):
        self.open_odd_runs_table()
        self.click('[data-testid="runs-scatter-section"] > summary', "the scatter's heading")
        self.wait_one('[data-testid="scatter-x"]')
        # Value to text of every option of the scatter's axis and the metric list.
        options = self.browser.execute_script(
            "const o = {};"
            "for (const s of document.querySelectorAll('[data-testid=\"scatter-x\"], "
            "[data-testid=\"runs-metric-add\"]'))"
            "  for (const option of s.options) o[option.value] = option.text;"
            "return o;")
        marks = {"lr": None, "lr ": "\u27e8SP U+0020\u27e9", "\u217cr": "U+217C",
                 "lr\u200b": "\u27e8ZWSP U+200B\u27e9"}
        # The scatter names the settings, the metric list the same fields by their paths.
        for prefix in ("config:", "/"):
            shown = {key: options.get(prefix + key) for key in marks}
            self.assertNotIn(None, shown.values(), (prefix, shown))
            self.assertEqual(len(set(shown.values())), len(marks), shown)
            for key, mark in marks.items():
                if mark is not None:
                    self.assertIn(mark, shown[key])
                self.assertNotIn("\u200b", shown[key])

    def test_a_snapshot_table_shows_numbers_as_recorded(self):
        page = "/wem/experiments/" + self.odd
        self.open(page)
        panel = {"id": "counters", "sectionId": "main", "size": "wide", "kind": "snapshot-table",
                 "path": "/counters"}
        pick_set(self.d, self.browser, self.odd,
                 {"id": "exact", "name": "exact", "experimentId": self.odd,
                  "sections": [{"id": "main", "name": "Counters", "collapsed": False}],
                  "panels": [panel]})
        self.addCleanup(pick_set, self.d, self.browser, self.odd, None)
        self.open(page)
        cells = ('[data-testid="snapshot-table"][data-state="ready"] '
                 '[data-testid="table-cell"][data-path="$value"]')
        shown = self.wait(lambda: sorted(c.text for c in self.find(cells)), "the counters")
        # As the trainer's JSON wrote them (Python writes -0.0).
        self.assertEqual(shown, sorted([str(BIG_COUNTER), "-0.0", str(TIE)]))
        # With decimals asked for, rounded from the text: every digit of the counter, the tie
        # rounded up as written (its double would give 2.67), -0 with its sign.
        panel["columns"] = [{"id": "$value", "decimals": 2}]
        pick_set(self.d, self.browser, self.odd,
                 {"id": "exact-fixed", "name": "exact, two decimals", "experimentId": self.odd,
                  "sections": [{"id": "main", "name": "Counters", "collapsed": False}],
                  "panels": [panel]})
        self.open(page)
        fixed = sorted([str(BIG_COUNTER) + ".00", "-0.00", "2.68"])
        self.wait(lambda: sorted(c.text for c in self.find(cells)) == fixed,
                  "the counters with two decimals: %s" % fixed)

    # Focus through edits.

    def test_focus_stays_on_the_control_used_through_each_workspace_edit(self):
        self.pick_kinds_set()
        self.open("/wem/experiments/" + self.sweep)
        sort = ('[data-testid="panel"][data-id="kinds-idle"] [data-testid="table-header"]'
                '[data-path="/util"]')
        self.assertEqual(self.attribute(sort, "aria-sort"), "ascending")
        self.send_keys(sort + ' [data-testid="table-sort"]', Keys.ENTER)
        self.wait(lambda: self.wait_one(sort).get_attribute("aria-sort") == "descending",
                  "the table sorted the other way")
        self.wait(lambda: self.browser.execute_script(
            "return document.activeElement.matches(arguments[0])",
            sort + ' [data-testid="table-sort"]'), "focus back on the sort button")

        def focus_in_panel(panel_id):
            return self.browser.execute_script(
                "const p = document.activeElement.closest('[data-testid=\"panel\"]');"
                "return p !== null && p.dataset.id === arguments[0]", panel_id)

        def panel_order(section):
            return [p.get_attribute("data-id") for p in self.find(
                '[data-testid="workspace-section"][data-id="%s"] [data-testid="panel"]'
                % section)]
        # Moved by the keyboard, up and down: focus stays in the moved panel, on the button or,
        # where it is now disabled, on the panel's next control.
        self.wait(lambda: panel_order("training") == ["kinds-loss", "kinds-latest"],
                  "the training section")
        for panel_id, button, order in [
                ("kinds-latest", "panel-earlier", ["kinds-latest", "kinds-loss"]),
                ("kinds-latest", "panel-later", ["kinds-loss", "kinds-latest"])]:
            self.send_keys('[data-testid="panel"][data-id="%s"] [data-testid="%s"]'
                           % (panel_id, button), Keys.ENTER)
            self.wait(lambda: panel_order("training") == order, "the panels in order %s" % order)
            self.wait(lambda: focus_in_panel(panel_id), "focus in the moved panel")
        # A panel's width and a section's fold.
        size = '[data-testid="panel"][data-id="kinds-loss"] [data-testid="panel-size"]'
        self.send_keys(size, Keys.ENTER)
        self.wait(lambda: self.wait_one('[data-testid="panel"][data-id="kinds-loss"]')
                  .get_attribute("data-size") == "wide", "the panel widened")
        self.wait(lambda: self.browser.execute_script(
            "return document.activeElement.matches(arguments[0])", size), "focus on the width")
        fold = ('[data-testid="workspace-section"][data-id="gpus"] '
                '[data-testid="section-toggle"]')
        self.assertEqual(self.attribute(fold, "aria-expanded"), "true")
        self.send_keys(fold, Keys.ENTER)
        self.wait(lambda: self.wait_one(fold).get_attribute("aria-expanded") == "false",
                  "the section folded")
        self.wait(lambda: self.browser.execute_script(
            "return document.activeElement.matches(arguments[0])", fold), "focus on the fold")

    def test_a_run_opened_from_the_runs_table_lands_on_its_heading(self):
        self.open("/wem/experiments/" + self.sweep)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        # Once the rows have their metrics (the table draws its rows anew as they come), the
        # keyboard goes to a run's link, and Enter opens it.
        self.wait_one('[data-testid="runs-row"] td[data-column^="metric:"]:not(:empty)',
                      "the rows' metrics")
        target = self.wait(lambda: self.browser.execute_script(
            "const a = document.querySelector('[data-testid=\"runs-row\"] a[href*=\"/runs/\"]');"
            "if (a === null) return null; a.focus(); return a.href;"), "a run's link")
        self.press(Keys.ENTER)
        self.wait(lambda: self.browser.current_url == target, "the run page")
        self.wait(lambda: self.browser.execute_script(
            "return document.activeElement.tagName") == "H1", "focus on the run's heading")


if __name__ == "__main__":
    unittest.main()
