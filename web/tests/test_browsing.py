"""The UI in a real browser against the real wemd, without a token: the
sidebar, the charts and the state of runs recorded by real sources, live
updates, the preferences kept across reloads, and names holding markup.
"""

import json
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder

STEPS = 20
# Drawn on the page with a light first paint, the luminance of a dark background is far below.
DARK_LUMINANCE = 0.35
SIDEBAR_DRAG_PX = 80

# Records, at the first frame the page renders, the theme the served page carries and the
# background it paints; installed before the page's own scripts run.
FIRST_PAINT_PROBE = """
window.wem_first_paint = null;
requestAnimationFrame(() => {
  const root = document.documentElement;
  window.wem_first_paint = {
    theme: root.getAttribute("data-theme"),
    root_background: getComputedStyle(root).backgroundColor,
    body_background: document.body ? getComputedStyle(document.body).backgroundColor : null,
  };
});
"""

# Whether an element's text or one of its own or its descendants' attribute values holds a word.
SHOWS_WORD = """
const [element, word] = arguments;
if (element.textContent.includes(word)) return true;
return [element, ...element.querySelectorAll("*")].some(
  (e) => [...e.attributes].some((a) => a.value.split(/[\\s,]+/).includes(word)));
"""

MARKUP_PROJECT = "<img src=x onerror=alert(1)>"
MARKUP_RUN = "<img src=x onerror=window.wem_injected=1>"
MARKUP_FIELD = "<img src=x onerror=window.wem_injected=2>"


def loss(run_index, step):
    return round(1.0 / (step + 1) + run_index * 0.25, 6)


def states(run_index, steps):
    return [{"loss": loss(run_index, s), "accuracy": s / STEPS, "phase": "train"}
            for s in steps]


def colour(css):
    """(r, g, b, alpha) of a computed CSS colour, rgb() or rgba()."""
    inside = css[css.index("(") + 1:css.rindex(")")]
    parts = [float(p) for p in inside.replace("/", ",").replace(" ", ",").split(",") if p]
    return tuple(parts) if len(parts) == 4 else tuple(parts) + (1.0,)


def painted_background(probe):
    """The colour the page's canvas shows: the root's background, else the
    body's (CSS propagates it), else the browser's white."""
    for css in (probe["root_background"], probe["body_background"]):
        if css and colour(css)[3] > 0:
            return colour(css)
    return (255.0, 255.0, 255.0, 1.0)


def luminance(rgba):
    r, g, b, _ = rgba
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


class Browsing(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.project_id = d.create("/api/experiments/projects", {"name": "vision"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": cls.project_id, "name": "resnet"})["id"]
        cls.runs = []
        for index, name in enumerate(["lr-3e-4", "lr-1e-3"]):
            run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": name})["id"]
            recorder = Recorder(d, run_id, "vision", "resnet")
            cls.recorders.append(recorder)
            recorder.capture(states(index, range(STEPS)))
            cls.runs.append((run_id, name, recorder))

        # A run of its own for the cases that capture more while they look.
        live_experiment = d.create("/api/experiments/experiments",
                                   {"project_id": cls.project_id, "name": "live"})["id"]
        cls.live_run = d.create("/api/experiments/runs",
                                {"experiment_id": live_experiment, "name": "live-run"})["id"]
        cls.live = Recorder(d, cls.live_run, "vision", "live")
        cls.recorders.append(cls.live)
        cls.live.capture(states(0, range(STEPS)))

        # Three snapshots whose differences a diff lists: a field changed, added, removed.
        cls.diff_run = d.create("/api/experiments/runs",
                                {"experiment_id": live_experiment, "name": "diff-run"})["id"]
        diffs = Recorder(d, cls.diff_run, "vision", "live")
        cls.recorders.append(diffs)
        diffs.capture([{"loss": 1.0, "phase": "warmup"},
                       {"loss": 0.5, "phase": "train", "lr": 0.1},
                       {"loss": 0.25, "phase": "train"}])
        cls.diff_source = diffs.source_id

        markup_project = d.create("/api/experiments/projects", {"name": MARKUP_PROJECT})["id"]
        markup_experiment = d.create("/api/experiments/experiments",
                                     {"project_id": markup_project, "name": "markup"})["id"]
        cls.markup_ids = (markup_project,
                          d.create("/api/experiments/runs",
                                   {"experiment_id": markup_experiment, "name": MARKUP_RUN})["id"])
        markup = Recorder(d, cls.markup_ids[1], MARKUP_PROJECT, "markup")
        cls.recorders.append(markup)
        markup.capture([{MARKUP_FIELD: 1.5, "label": MARKUP_RUN}])
        cls.markup_source = markup.source_id

        for recorder in cls.recorders:
            recorder.wait_stored()

    def browser_preferences(self):
        """The browser document wemd keeps for this browser's cookie."""
        cookie = self.browser.get_cookie("wem_browser")
        headers = {"cookie": "wem_browser=" + cookie["value"]} if cookie else {}
        status, _, body = self.d.request("GET", "/api/ui/state", headers=headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)["browser"]

    def choose_step_axis(self):
        select = Select(self.wait_one('[data-testid="axis-select"]'))
        if select.first_selected_option.get_attribute("value") != "step":
            select.select_by_value("step")

    def test_sidebar_lists_the_runs_with_their_status_and_sources(self):
        self.open("/wem/")
        self.wait_one('[data-testid="sidebar"]')
        self.filter_sidebar("lr-")
        names = {run_id: name for run_id, name, _ in self.runs}
        listed = self.wait(lambda: (lambda items: items if set(names) <= set(items) else None)(
            self.sidebar_items("run")), "both runs in the sidebar")
        for run_id, name in names.items():
            self.assertIn(name, listed[run_id])
            # Scraped, so running (shown as text, or drawn from an attribute), with its one
            # source read.
            running, html, states = self.read_one(
                '[data-testid="sidebar-item"][data-kind="run"][data-id="%s"]' % run_id,
                lambda item: (self.browser.execute_script(SHOWS_WORD, item, "running"),
                              item.get_attribute("outerHTML"),
                              [e.get_attribute("data-state") for e in item.find_elements(
                                  "css selector", '[data-testid="source-state"]')]))
            self.assertTrue(running, html)
            self.assertEqual(states, ["active"])
        self.assertNotIn(self.live_run, listed, "the filter keeps runs that do not match")

        # Entries are links to the views' own addresses.
        run_id, _, _ = self.runs[0]
        self.click('[data-testid="sidebar-item"][data-kind="run"][data-id="%s"]' % run_id,
                   "the run's entry")
        self.wait(lambda: self.path() == "/wem/runs/" + run_id, "the run's address")
        self.wait_one('[data-testid="view"][data-view="run"]')

    def test_charts_draw_the_captured_values(self):
        run_id, _, recorder = self.runs[1]
        self.open("/wem/runs/" + run_id)
        self.choose_step_axis()
        lines = self.wait(lambda: self.chart_lines("/loss"), "the loss chart of the run")
        self.wait(lambda: [(l["run_id"], l["source_id"], l["points"], l["last_x"])
                           for l in self.chart_lines("/loss")]
                  == [(run_id, recorder.source_id, STEPS, STEPS - 1)],
                  "the loss chart to draw every step of the run")
        (line,) = self.chart_lines("/loss")
        self.assertAlmostEqual(line["last_y"], loss(1, STEPS - 1))
        self.assertTrue(lines[0]["label"])
        self.assertTrue(self.find('[data-testid="chart"][data-path="/accuracy"]'))
        # Strings are not charted.
        self.assertFalse(self.find('[data-testid="chart"][data-path="/phase"]'))

        # The experiment's charts: one line per run.
        self.open("/wem/experiments/" + self.experiment_id)
        self.choose_step_axis()
        expected = {r: loss(i, STEPS - 1) for i, (r, _, _) in enumerate(self.runs)}
        self.wait(lambda: {l["run_id"] for l in self.chart_lines("/loss")} == set(expected),
                  "a loss line for each run of the experiment")
        for line in self.chart_lines("/loss"):
            self.assertEqual((line["points"], line["last_x"]), (STEPS, STEPS - 1))
            self.assertAlmostEqual(line["last_y"], expected[line["run_id"]])

    def test_a_new_snapshot_appears_on_the_chart_and_in_the_state_tree(self):
        self.open("/wem/runs/" + self.live_run)
        self.choose_step_axis()
        before = self.live.captured
        self.wait(lambda: [l["points"] for l in self.chart_lines("/loss")] == [before],
                  "the loss chart with what is stored")
        # Set on this document only: still there afterwards means the page was not reloaded.
        self.browser.execute_script("window.wem_same_page = true")

        value = 123.25
        self.live.capture([{"loss": value, "accuracy": 1.0, "phase": "eval"}])
        self.wait(lambda: [(l["points"], l["last_x"], l["last_y"])
                           for l in self.chart_lines("/loss")] == [(before + 1, before, value)],
                  "the new snapshot on the chart")
        self.assertTrue(self.browser.execute_script("return window.wem_same_page === true"))

        self.open("/wem/runs/%s/state?source=%s" % (self.live_run, self.live.source_id))
        self.wait(lambda: self.tree_value("/loss") == "123.25", "the new loss in the state tree")
        self.assertIn("eval", self.tree_value("/phase"))

        # The state view follows new snapshots too.
        self.live.capture([{"loss": 7.5, "accuracy": 1.0, "phase": "test"}])
        self.wait(lambda: self.tree_value("/loss") == "7.5", "the next loss in the state tree")
        self.wait_one('[data-testid="history-sequence"]')

    def diff_entries(self):
        return {(e.get_attribute("data-path"), e.get_attribute("data-op"))
                for e in self.find('[data-testid="diff-view"] [data-testid="diff-entry"]')}

    def test_the_diff_shows_what_changed(self):
        self.open("/wem/runs/%s/state?source=%s" % (self.diff_run, self.diff_source))
        # The newest snapshot, compared with the one before it.
        self.wait(lambda: self.tree_value("/loss") == "0.25", "the newest state")
        self.wait(lambda: self.diff_entries() == {("/loss", "changed"), ("/lr", "removed")},
                  "the diff of the last two snapshots")
        changed = self.text('[data-testid="diff-entry"][data-path="/loss"]')
        self.assertIn("0.5", changed)
        self.assertIn("0.25", changed)

        # One step back in the history: the snapshot before, and its own diff.
        self.send_keys('[data-testid="history-slider"]', Keys.ARROW_LEFT)
        self.wait(lambda: self.text('[data-testid="history-sequence"]') == "1",
                  "the history to show sequence 1")
        self.wait(lambda: self.tree_value("/loss") == "0.5", "the state of sequence 1")
        self.wait(lambda: self.diff_entries() == {("/loss", "changed"), ("/phase", "changed"),
                                                  ("/lr", "added")},
                  "the diff of the first two snapshots")

    def test_theme_survives_a_reload_without_a_light_first_paint(self):
        self.open("/wem/")
        toggle = self.wait_one('[data-testid="theme-toggle"]')
        theme = lambda: self.browser.execute_script(
            "return document.documentElement.getAttribute('data-theme')")
        if theme() == "dark":
            # From light to dark is what a reload may get wrong.
            toggle.click()
            self.wait(lambda: self.browser_preferences()["theme"] == "light", "the light theme saved")
        toggle.click()
        self.wait(lambda: theme() == "dark", "the page to turn dark")
        self.wait(lambda: self.browser_preferences()["theme"] == "dark", "the dark theme saved")

        probe = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                             {"source": FIRST_PAINT_PROBE})
        try:
            self.browser.refresh()
            first = self.wait(lambda: self.browser.execute_script("return window.wem_first_paint"),
                              "the first frame")
        finally:
            self.browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                         {"identifier": probe["identifier"]})
        self.assertEqual(first["theme"], "dark", first)
        self.assertLess(luminance(painted_background(first)), DARK_LUMINANCE, first)
        status, _, page = self.d.request("GET", "/wem/", headers={
            "cookie": "wem_browser=" + self.browser.get_cookie("wem_browser")["value"]})
        self.assertEqual(status, 200)
        self.assertIn(b'data-theme="dark"', page)

        # And back: the light theme comes back light.
        self.wait_one('[data-testid="theme-toggle"]').click()
        self.wait(lambda: self.browser_preferences()["theme"] == "light", "the light theme saved")
        self.browser.refresh()
        self.wait_one('[data-testid="sidebar"]')
        self.assertEqual(theme(), "light")
        background = self.browser.execute_script(
            "return [getComputedStyle(document.documentElement).backgroundColor,"
            " getComputedStyle(document.body).backgroundColor]")
        self.assertGreater(luminance(painted_background(
            {"root_background": background[0], "body_background": background[1]})),
            DARK_LUMINANCE)

    def test_sidebar_width_survives_a_reload(self):
        self.open("/wem/")
        sidebar = self.wait_one('[data-testid="sidebar"]')
        width = lambda: self.browser.execute_script(
            "return Math.round(arguments[0].getBoundingClientRect().width)",
            self.wait_one('[data-testid="sidebar"]'))
        before = width()
        resizer = self.wait_one('[data-testid="sidebar-resizer"]')
        # Narrower when the last run left it wide, so the width stays within what is allowed.
        offset = SIDEBAR_DRAG_PX if before < 400 else -SIDEBAR_DRAG_PX
        ActionChains(self.browser).click_and_hold(resizer).move_by_offset(offset // 2, 0) \
            .move_by_offset(offset - offset // 2, 0).release().perform()
        self.wait(lambda: abs(width() - (before + offset)) <= 2, "the sidebar to follow the drag")
        after = width()
        self.wait(lambda: abs(self.browser_preferences()["sidebar_width"] - after) <= 1,
                  "the width saved")
        del sidebar
        self.browser.refresh()
        self.wait(lambda: abs(width() - after) <= 1, "the saved width after a reload")

    def test_names_and_fields_holding_markup_show_as_text(self):
        project_id, run_id = self.markup_ids
        self.open("/wem/")
        self.filter_sidebar("<img src=x onerror=")
        self.wait(lambda: MARKUP_RUN in self.sidebar_items("run").get(run_id, ""),
                  "the run named with markup, as text")
        self.wait(lambda: MARKUP_PROJECT in self.sidebar_items("project").get(project_id, ""),
                  "the project named with markup, as text")

        self.open("/wem/runs/%s/state?source=%s" % (run_id, self.markup_source))
        self.wait(lambda: self.tree_value("/" + MARKUP_FIELD) == "1.5",
                  "the field named with markup in the state tree")
        self.assertIn(MARKUP_FIELD,
                      self.text('[data-testid="tree-node"][data-path="/%s"]' % MARKUP_FIELD))
        self.wait(lambda: MARKUP_RUN in (self.tree_value("/label") or ""), "the string value")

        self.open("/wem/runs/" + run_id)
        self.wait(lambda: self.chart_lines("/" + MARKUP_FIELD), "the chart of the field")
        self.assertIn(MARKUP_FIELD, self.text('[data-testid="charts"]'))

        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('img[src=\"x\"]').length"), 0)
        self.assertIsNone(self.browser.execute_script("return window.wem_injected"))
        self.assert_no_alert()


if __name__ == "__main__":
    unittest.main()
