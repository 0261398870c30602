"""The workspace sets of an experiment seen by two browsers, in real browsers
against the real wemd (test_workspaces.py's experiment): a second browser
(its own cookie) sees the shared sets with its own selection and theme, two
browsers saving the same document at once lose nothing and a conflict is
the user's to settle, and a run's colour is kept for the browser that chose
it.
"""

import unittest

from browser_support import start_browser
from test_workspaces import WorkspaceFixture


class SharedWorkspaces(WorkspaceFixture):
    def test_a_second_browser_shares_the_sets_and_keeps_its_own_choices(self):
        self.open_experiment()
        self.keep("Shared")
        self.click('[data-testid="theme-toggle"]', "the theme toggle")
        mine = self.cookie_of(self.browser)
        self.wait(lambda: self.stored(mine)["browser"]["theme"] == "dark", "the dark theme saved")

        other = start_browser()
        self.addCleanup(other.quit)
        self.open_experiment(other)
        original, self.browser = self.browser, other
        try:
            self.wait(lambda: "Shared" in self.set_names(), "the shared set in the second browser")
            self.assertEqual(self.picked(), "Catalog charts")
            self.assertEqual(other.execute_script(
                "return document.documentElement.getAttribute('data-theme')"), "light")
        finally:
            self.browser = original
        self.assertEqual(self.stored(mine)["browser"]["theme"], "dark")
        self.click('[data-testid="theme-toggle"]', "the theme toggle")
        self.wait(lambda: self.stored(mine)["browser"]["theme"] == "light", "the light theme back")

    def test_saves_of_two_browsers_at_once_lose_nothing(self):
        self.open_experiment()
        self.keep("Race")
        other = start_browser()
        self.addCleanup(other.quit)
        self.open_experiment(other)
        original = self.browser
        try:
            # The second browser renames the set; the first still holds the older document.
            self.browser = other
            self.wait(lambda: "Race" in self.set_names(), "the set in the second browser")
            self.pick("Race")
            self.type_name("Race renamed")
            self.click('[data-testid="workspace-rename"]', "the rename button")
            self.wait(lambda: self.stored_set("Race renamed") is not None, "the rename stored")
        finally:
            self.browser = original

        # Another set touches other parts: made again on the newer document, both kept.
        self.keep("Race too")
        self.assertIsNotNone(self.stored_set("Race renamed"))
        self.assertIsNotNone(self.stored_set("Race too"))

        # The same set renamed by both: the conflict is shown, and the user's pick is stored.
        self.browser = other
        try:
            self.wait(lambda: self.picked() == "Race renamed", "the second browser's pick")
            self.type_name("Theirs")
            self.click('[data-testid="workspace-rename"]', "the rename button")
            self.wait(lambda: self.stored_set("Theirs") is not None, "the second rename stored")
        finally:
            self.browser = original
        self.pick("Race renamed")
        self.type_name("Mine")
        self.click('[data-testid="workspace-rename"]', "the rename button")
        conflict = '[data-testid="workspace-conflict"] '
        self.assertIn("Theirs", self.text(conflict + '[data-testid="workspace-theirs"]'))
        self.assertIn("Mine", self.text(conflict + '[data-testid="workspace-mine"]'))
        self.assertIsNotNone(self.stored_set("Theirs"), "nothing is saved before the user chooses")
        self.click('[data-testid="workspace-keep-mine"]', "keep mine")
        self.wait(lambda: self.stored_set("Mine") is not None, "the user's choice stored")
        self.assertIsNone(self.stored_set("Theirs"))
        self.assertIsNotNone(self.stored_set("Race too"))

    def test_a_runs_colour_is_chosen_and_kept_for_this_browser(self):
        chosen = "#12ab34"
        self.open_experiment()
        self.wait(lambda: self.find('[data-testid="chart"][data-path="/loss"] .chart-swatch'),
                  "the chart's legend")
        # The browser's colour dialog is its own window; a change sets the value as it would.
        self.act_on('[data-testid="run-color-input"][data-run="%s"]' % self.run_id,
                 lambda picker: self.browser.execute_script(
                     "arguments[0].value = arguments[1];"
                     "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                     picker, chosen), "the run's colour")
        mine = self.cookie_of(self.browser)
        self.wait(lambda: self.stored(mine)["browser"]["run_colors"] == {self.run_id: chosen},
                  "the colour saved")
        self.browser.refresh()
        self.assert_run_color(self.browser, chosen)

        other = start_browser()
        self.addCleanup(other.quit)
        self.open_experiment(other)
        self.assert_run_color(other, None)

    def assert_run_color(self, browser, chosen):
        """The run's mark in the sidebar and its line on the /loss chart have
        `chosen` (another colour for None)."""
        original, self.browser = self.browser, browser
        try:
            mark = ('[data-testid="sidebar-item"][data-id="%s"] [data-testid="run-color"]'
                    % self.run_id)
            swatch = '[data-testid="chart"][data-path="/loss"] .chart-swatch'
            self.wait_one(swatch)
            sidebar = self.attribute(mark, "data-color")
            line = browser.execute_script(
                "const e = document.querySelector(arguments[0]);"
                "const c = document.createElement('canvas').getContext('2d');"
                "c.fillStyle = e.style.background; return c.fillStyle;", swatch)
            self.assertEqual(sidebar, line)
            if chosen is None:
                self.assertNotEqual(sidebar, "#12ab34")
            else:
                self.assertEqual(sidebar, chosen)
        finally:
            self.browser = original


if __name__ == "__main__":
    unittest.main()
