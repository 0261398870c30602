"""The keyboard and the pointer for every reader, on test_reader_texts.py's
runs: at 320 px the open sidebar holds focus as a dialog does (the content
inert, Tab going round it and its button, Escape from either closing it) and a
run picked from it lands on its page's heading; targets of at least 24 px at
320 px and at 400 % zoom, and a sidebar width that keys and single clicks move;
"/" opens the filter from the page but never from a link or a button; an edit
form is a named dialog; the runs table's metric headers are named first by
what they show.
"""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import test_reader_texts
from test_reader_texts import NARROW, ZOOMED
from browser_support import serious
from workspace_support import chart_panel, pick_set

TARGET_MIN_PX = 24
# What axe misses on a page whose content is inert under an open dialog.
MODAL_HIDES = {"landmark-one-main", "page-has-heading-one"}
RESIZE_STEP_PX = 16

# Where focus is: the sidebar, its button, the content, or elsewhere.
FOCUS_AT = """
const e = document.activeElement;
if (e === null || e === document.body) return "body";
if (e.dataset.testid === "sidebar-toggle") return "toggle";
if (e.closest(".sidebar")) return "sidebar";
return e.closest(".content") ? "content" : "other:" + e.tagName;
"""
# The controls Tab may stop at in the sidebar as shown.
SIDEBAR_STOPS = """
return [...document.querySelectorAll(
    ".sidebar a[href], .sidebar button, .sidebar input, .sidebar [tabindex='0']")]
  .filter((e) => e.getClientRects().length > 0).length;
"""


def keys_set(experiment):
    return {"id": "keys", "name": "keys", "experimentId": experiment,
            "sections": [{"id": "main", "name": "Main", "collapsed": False}],
            "panels": [chart_panel("acc", "main", test_reader_texts.LATIN_FIELD)]}


class ReaderKeys(test_reader_texts.TextsFixture):

    def press(self, *keys):
        ActionChains(self.browser).send_keys(*keys).perform()

    def focus_at(self):
        return self.browser.execute_script(FOCUS_AT)

    def test_at_320_px_the_open_sidebar_holds_focus_and_a_pick_lands_on_the_heading(self):
        self.viewport(NARROW)
        self.open("/wem/runs/" + self.marked_run)
        self.wait_one('[data-view="run"] h1')
        sidebar = self.wait_one('[data-testid="sidebar"]')
        toggle = self.wait_one('[data-testid="sidebar-toggle"]')
        inert = "return document.querySelector('.content').inert"
        toggle.send_keys(Keys.ENTER)
        self.wait(sidebar.is_displayed, "the sidebar shown")
        self.wait_one('[data-testid="sidebar-item"][data-kind="run"]')
        self.assertTrue(self.browser.execute_script(inert), "the content under it is not inert")
        # Round the sidebar and its button both ways: never into the content under it.
        stops = self.browser.execute_script(SIDEBAR_STOPS)
        for keys in ((Keys.TAB,), (Keys.SHIFT, Keys.TAB)):
            seen = set()
            for _ in range(stops + 3):
                self.press(*keys)
                seen.add(self.focus_at())
            self.assertEqual(seen, {"toggle", "sidebar"}, keys)
        # Escape on the button closes it too, and focus stays there.
        toggle.send_keys(Keys.ESCAPE)
        self.wait(lambda: not sidebar.is_displayed(), "the sidebar folded by Escape")
        self.assertEqual(self.focus_at(), "toggle")
        self.assertFalse(self.browser.execute_script(inert))
        # A run picked by the keyboard: its page's heading has focus, not the body.
        toggle.send_keys(Keys.ENTER)
        link = '[data-testid="sidebar-item"][data-kind="run"][data-id="%s"]' % self.long_run
        self.wait(lambda: self.read_one(link, lambda e: e.is_displayed()), "the run in the sidebar")
        self.send_keys(link, Keys.ENTER)
        self.wait(lambda: self.path() == "/wem/runs/" + self.long_run, "the picked run's page")
        self.wait(lambda: self.browser.execute_script(
            "return document.activeElement.tagName") == "H1", "focus on the page's heading")
        self.assertFalse(sidebar.is_displayed())

    def test_targets_are_24_px_and_the_sidebar_width_moves_by_keys_and_by_clicks(self):
        self.open("/wem/")
        pick_set(self.d, self.browser, self.experiment, keys_set(self.experiment))
        self.addCleanup(pick_set, self.d, self.browser, self.experiment, None)
        for width in (NARROW, ZOOMED):
            self.viewport(width)
            for path, selector in (("/wem/", "a.source-link"),
                                   ("/wem/experiments/" + self.experiment,
                                    '[data-testid="section-toggle"]')):
                self.open(path)
                # Read in one step: the page may draw the control anew meanwhile.
                size = self.wait(lambda: self.browser.execute_script(
                    "const e = document.querySelector(arguments[0]);"
                    "if (e === null) return null; const r = e.getBoundingClientRect();"
                    "return [r.width, r.height];", selector), selector)
                self.assertGreaterEqual(min(size), TARGET_MIN_PX, (width, selector, size))
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # The resizer by keys, and the width's buttons by single clicks.
        self.open("/wem/")
        resizer = self.wait_one('[data-testid="sidebar-resizer"]')
        self.assertEqual(resizer.get_attribute("role"), "separator")
        start = int(resizer.get_attribute("aria-valuenow"))
        sidebar = self.wait_one('[data-testid="sidebar"]')

        def width_is(want):
            return (resizer.get_attribute("aria-valuenow") == str(want)
                    and round(sidebar.size["width"]) == want)
        resizer.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_LEFT)
        self.wait(lambda: width_is(start + RESIZE_STEP_PX), "the width one step wider by keys")
        for label, want in (("Widen the sidebar", start + 2 * RESIZE_STEP_PX),
                            ("Narrow the sidebar", start + RESIZE_STEP_PX)):
            button = self.wait_one('.sidebar-width button[aria-label="%s"]' % label)
            self.assertGreaterEqual(button.size["height"], TARGET_MIN_PX)
            self.assertGreaterEqual(button.size["width"], TARGET_MIN_PX)
            button.click()
            self.wait(lambda: width_is(want), "the width %d after %s" % (want, label))

    def test_slash_opens_the_filter_from_the_page_but_not_from_links_or_buttons(self):
        self.open("/wem/runs/" + self.marked_run)
        self.wait_one('[data-view="run"] h1')
        filter_focused = ("return document.activeElement === "
                          "document.querySelector('[data-testid=\"sidebar-filter\"]')")
        for selector in ('.crumbs a', '[data-testid="theme-toggle"]', "details.config > summary"):
            control = self.wait_one(selector)
            self.browser.execute_script("arguments[0].focus()", control)
            self.press("/")
            self.assertFalse(self.browser.execute_script(filter_focused), selector)
            self.assertEqual(self.active_element(), control, selector)
        self.browser.execute_script("document.activeElement.blur()")
        self.press("/")
        self.wait(lambda: self.browser.execute_script(filter_focused),
                  "the filter focused by / from the page")

    def active_element(self):
        return self.browser.switch_to.active_element

    def test_an_edit_form_is_a_named_dialog_and_metric_headers_start_with_their_label(self):
        self.open("/wem/")
        pick_set(self.d, self.browser, self.experiment, keys_set(self.experiment))
        self.addCleanup(pick_set, self.d, self.browser, self.experiment, None)
        self.open("/wem/experiments/" + self.experiment)
        self.send_keys('[data-testid="panel"][data-id="acc"] [data-testid="panel-edit"]',
                       Keys.ENTER)
        form = '[data-testid="panel"][data-id="acc"] [data-testid="panel-form"]'
        self.wait(lambda: self.read_one(form, lambda e: e.is_displayed()), "the edit form")
        role, name = self.read_one(form, lambda e: (e.get_attribute("role"), e.accessible_name))
        self.assertEqual(role, "dialog")
        self.assertEqual(name, "Edit the chart panel of /val/acc")
        self.press(Keys.ESCAPE)
        self.wait(lambda: not self.read_one(form, lambda e: e.is_displayed()), "the form closed")

        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        # Each header's parts and name read together: the table draws its headers anew as its
        # statistics come.
        headers = self.wait(lambda: self.read_all(
            'th[data-column^="metric:"] button.runs-sort', lambda header: (
                " ".join(part.get_attribute("textContent") for part in header.find_elements(
                    "css selector", ".runs-sort-field, .runs-sort-statistic")),
                header.accessible_name)), "the metric headers")
        for shown, name in headers:
            self.assertTrue(name.startswith(shown), "%r is named %r" % (shown, name))
            self.assertIn("/", name[len(shown):], "the path after the label: %r" % name)

    def show_theme(self, theme):
        shown = "return document.documentElement.getAttribute('data-theme')"
        if self.browser.execute_script(shown) != theme:
            self.click('[data-testid="theme-toggle"]', "the theme toggle")
            self.wait(lambda: self.browser.execute_script(shown) == theme, theme)

    def test_axe_finds_nothing_on_the_states_these_cases_open(self):
        self.open("/wem/")
        pick_set(self.d, self.browser, self.experiment, keys_set(self.experiment))
        self.addCleanup(pick_set, self.d, self.browser, self.experiment, None)
        self.addCleanup(self.show_theme, "light")

        def sidebar_open():
            self.click('[data-testid="sidebar-toggle"]', "the sidebar's button")
            self.wait_one('[data-testid="sidebar-item"][data-kind="run"]')

        def edit_form_open():
            self.click('[data-testid="panel"][data-id="acc"] [data-testid="panel-edit"]', "Edit")
            self.wait(lambda: self.read_one('[data-testid="panel-form"]',
                                            lambda e: e.is_displayed()), "the form")
            self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
            self.click('[data-testid="runs-scatter-section"] > summary', "the scatter's heading")
            self.wait_one('[data-testid="runs-scatter"] .runs-scatter-plot[aria-label]')

        states = [
            ("run, sidebar open", NARROW, "/wem/runs/" + self.long_run, sidebar_open),
            ("experiment, form and scatter open", ZOOMED, "/wem/experiments/" + self.experiment,
             edit_form_open),
            ("overview of look-alike names, sidebar open", NARROW, "/wem/", sidebar_open),
        ]
        failures = []
        for theme in ("light", "dark"):
            for name, width, path, opened in states:
                self.viewport(width)
                self.open(path)
                self.wait_one('[data-testid="view"][data-view]')
                self.show_theme(theme)
                opened()
                found = self.axe()
                if opened is sidebar_open:
                    # The open sidebar holds the page as a dialog does: the content under it is
                    # inert, its main landmark and heading out of reach until it closes.
                    found = [f for f in found if f["id"] not in MODAL_HIDES]
                failures += ["%s at %d px, %s: %s" % (name, width, theme, f)
                             for f in serious(found)]
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
