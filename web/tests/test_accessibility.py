"""The UI for every user, in a real browser against the real wemd: the
keyboard (a skip link, a sidebar of 300 runs that Tab walks through, menus
and forms that hold focus and give it back, column widths and status cells by
keys), and names that would break the layout or mislead: a 10,000-character
name, direction characters, a state nested 62 levels deep. On the same
daemon, test_every_reader.py takes it to 320 px, charts as tables, look-alike
texts and focus through edits; test_content_policy.py holds every page to its
content policy; test_axe.py runs axe-core's WCAG 2 A and AA rules (2.0, 2.1
and 2.2) on every page kind.
"""

import json
import random
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from browser_support import BrowserTest, Recorder, new_experiment, serious
from screenshots import kinds_set, training_state
from workspace_support import pick_set


SWEEP = ("lr-1e-3", "lr-3e-4", "lr-1e-4")
STEPS = 30
CROWD = 300
# Tab presses enough for the top bar, every sidebar row of the crowd and its fold buttons.
TAB_BOUND = CROWD + 60
DEPTH = 62
LONG_NAME = "a-very-long-run-name-" * 500
REVERSED = "\u202eevil\u202c gnp.exe"
# Settings that read alike shown as they are: "lr", with a trailing space, with a roman numeral
# "ⅼ", and a run name with a Cyrillic "е"; each must read apart from the others.
LOOK_ALIKE_KEYS = ["lr", "lr ", "\u217cr", "lr\u200b"]
LOOK_ALIKE_RUN = "lr-3\u0435-4"
LONG_SETTING = "s" * 10000
# A line whose last, lowest and highest values sit at known steps: (values, last, (min, at),
# (max, at)).
KNOWN_LOSS = [3.0, 1.0, 2.0, -0.5, 4.0, 2.5]
# A 64-bit counter no double holds: shown as recorded, not as 9223372036854776000.
BIG_COUNTER = 2 ** 63 + 1
# Settings a double changes, with the text the runs table shows for each.
EXACT_SETTINGS = {"seed": BIG_COUNTER, "shift": -0.0}
# A decimal tie its double does not hold: 2.675 is 2.67499999... as a double.
TIE = 2.675
EXACT_SETTING_TEXTS = {"seed": str(BIG_COUNTER), "shift": "-0"}
NARROW = 320
# A control's smallest target (CSS px), WCAG 2.2's AA.
TARGET_MIN_PX = 24
# The heading of a page stays one line, and the block with a long name's whole text stays short.
HEADING_MAX_PX = 48
FULL_NAME_MAX_PX = 200
COLUMN_STEP_PX = 16
COLUMN_WIDTH_DEFAULT = 140

# Tab stops checked for a focus ring on the experiment page.
RING_STOPS = 80
RING = """
const e = document.activeElement;
const style = getComputedStyle(e);
const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
return [ring, e.tagName + "." + e.className + "[" + (e.dataset.testid || "") + "]"];
"""

ACTIVE = """
const e = document.activeElement;
if (e === null || e === document.body) return "body";
if (e.closest("main")) return "main";
return e.closest(".sidebar") ? "sidebar" : "other";
"""


# [page, content]: how far each scrolls sideways; then what sticks out of the content unclipped.
SIDEWAYS = """
const content = document.querySelector(".content");
const limit = content.getBoundingClientRect().right + 1;
const out = [];
for (const e of content.querySelectorAll("*")) {
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.right <= limit) continue;
  let clipped = false;
  for (let a = e.parentElement; a !== null && a !== content; a = a.parentElement) {
    if (getComputedStyle(a).overflowX !== "visible") { clipped = true; break; }
  }
  if (!clipped) out.push(e.tagName + "." + e.className + " to " + Math.round(r.right));
}
return [Math.max(0, document.documentElement.scrollWidth - innerWidth),
        Math.max(0, content.scrollWidth - content.clientWidth), out.slice(0, 5)];
"""


def deep_state(depth):
    state = {"leaf": "the deepest value"}
    for level in range(depth):
        state = {"level%d" % level: state}
    return state


class Readers(BrowserTest):
    """The daemon every reader's cases share: a sweep, names that mislead or break the
    layout, a deep state, a crowd of 300 runs; and the helpers of the cases."""

    # A page's findings are long; each is worth reading whole.
    maxDiff = None

    @classmethod
    def populate(cls):
        d = cls.d
        cls.sweep = new_experiment(d, "vision", "sweep")
        noise = random.Random(3)
        for name in SWEEP:
            run_id = d.create("/api/experiments/runs", {"experiment_id": cls.sweep, "name": name,
                                                        "config": {"model": "resnet50"}})["id"]
            recorder = Recorder(d, run_id, "vision", "sweep")
            cls.recorders.append(recorder)
            recorder.capture([training_state(s, 1e-3, 1.0, noise) for s in range(STEPS)])
        cls.run_id, cls.source_id = cls.recorders[0].run_id, cls.recorders[0].source_id

        cls.odd = new_experiment(d, "names", "odd")
        cls.long_run = d.create("/api/experiments/runs",
                                {"experiment_id": cls.odd, "name": LONG_NAME})["id"]
        cls.reversed_run = d.create("/api/experiments/runs",
                                    {"experiment_id": cls.odd, "name": REVERSED})["id"]
        cls.deep_run = d.create("/api/experiments/runs",
                                {"experiment_id": cls.odd, "name": "deep"})["id"]
        deep = Recorder(d, cls.deep_run, "names", "odd")
        cls.recorders.append(deep)
        deep.capture([dict(deep_state(DEPTH), negative_zero=-0.0, counter=BIG_COUNTER,
                            counters=[BIG_COUNTER, -0.0, TIE])])
        cls.deep_source = deep.source_id
        config = {key: index for index, key in enumerate(LOOK_ALIKE_KEYS)}
        config.update({LONG_SETTING: 1, "note": REVERSED})
        cls.known_run = d.create("/api/experiments/runs",
                                 {"experiment_id": cls.odd, "name": LOOK_ALIKE_RUN,
                                  "config": dict(config, **EXACT_SETTINGS)})["id"]
        known = Recorder(d, cls.known_run, "names", "odd")
        cls.recorders.append(known)
        known.capture([dict(config, loss=value) for value in KNOWN_LOSS])
        cls.known_source = known.source_id

        crowd = new_experiment(d, "crowd", "three hundred")
        for index in range(CROWD):
            d.create("/api/experiments/runs",
                     {"experiment_id": crowd, "name": "crowd-%03d" % index})
        for recorder in cls.recorders:
            recorder.wait_stored()
        projects = d.get_json("/api/experiments/projects")["projects"]
        cls.project_id = next(p["id"] for p in projects if p["name"] == "vision")

    # Helpers.

    def theme(self):
        return self.browser.execute_script(
            "return document.documentElement.getAttribute('data-theme')")

    def show_theme(self, theme):
        if self.theme() != theme:
            self.click('[data-testid="theme-toggle"]', "the theme toggle")
            self.wait(lambda: self.theme() == theme, "the %s theme" % theme)

    def pages(self):
        """(name, path, selector of the page once drawn) of every page kind."""
        return [
            ("overview", "/wem/", '[data-view="overview"] .cards'),
            ("project", "/wem/projects/" + self.project_id, '[data-view="project"] table.runs'),
            ("experiment", "/wem/experiments/" + self.sweep,
             '[data-testid="view-panel"][data-view-type="status-grid"][data-state="drawn"]'),
            ("run", "/wem/runs/" + self.run_id,
             '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
            ("state", "/wem/runs/%s/state?source=%s" % (self.run_id, self.source_id),
             '[data-testid="tree-node"]'),
            ("long name", "/wem/runs/" + self.long_run, '[data-testid="full-name"]'),
            ("runs table", "/wem/experiments/" + self.sweep, '[data-testid="runs-section"]'),
        ]

    def open_runs_table(self):
        """Opens the experiment's runs table and its scatter, and waits for their rows and
        points."""
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.wait_one('[data-testid="runs-row"]', "the runs table's rows")
        self.click('[data-testid="runs-scatter-section"] > summary', "the scatter's heading")
        self.wait_one('[data-testid="runs-scatter"] canvas', "the scatter")

    def ready(self, name, path, selector):
        self.open(path)
        self.wait_one(selector, "the %s page" % name)
        if name == "runs table":
            self.open_runs_table()

    def each_page_shown(self, themes, pages=slice(None)):
        """Shows each page kind of `pages` (a slice of `pages()`) in each of `themes`, each
        settled; yields its name and theme."""
        for theme in themes:
            for name, path, ready in self.pages()[pages]:
                self.ready(name, path, ready)
                self.show_theme(theme)
                # The status grid's view settles after its records are read.
                self.wait(lambda: all(v.get_attribute("data-state") != "loading"
                                      for v in self.find('[data-testid="view-panel"]')),
                          "the views")
                yield name, theme

    def axe_failures(self, name, theme, seen):
        """Runs axe on the page shown, adds what it found to `seen`; returns what fails it."""
        violations = self.axe()
        seen.append("%s/%s: %s" % (name, theme, ", ".join(
            "%s(%s)" % (v["id"], v["impact"]) for v in violations) or "none"))
        return ["%s, %s theme: %s" % (name, theme, v) for v in serious(violations)]

    def pick_kinds_set(self):
        self.open("/wem/")
        self.wait_one('[data-testid="view"][data-view="overview"]')
        pick_set(self.d, self.browser, self.sweep, kinds_set(self.sweep))

    def press(self, *keys):
        ActionChains(self.browser).send_keys(*keys).perform()

    def active(self):
        return self.browser.switch_to.active_element

    def narrow(self):
        """The page in a viewport NARROW px wide (a phone), until the case ends."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                     {"width": NARROW, "height": 800, "deviceScaleFactor": 1,
                                      "mobile": False})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})

    def sideways(self):
        """How far the page and its content scroll sideways, and the elements that stick out of
        the content without a box of their own that clips or scrolls them."""
        return self.browser.execute_script(SIDEWAYS)


class Accessibility(Readers):
    # Cases.

    def test_tab_reaches_the_content_past_a_sidebar_of_300_runs(self):
        # The run listed first, so that Tab walks the whole list from its top.
        self.open("/wem/")
        first = self.attribute('[data-testid="sidebar"][data-runs="%d"] '
                               '[data-testid="sidebar-item"][data-kind="run"]'
                               % (CROWD + len(SWEEP) + 4), "data-id")
        path = "/wem/runs/" + first
        self.open(path)
        self.wait_one('[data-testid="sidebar"][data-runs="%d"]' % (CROWD + len(SWEEP) + 4))
        self.wait_one('[data-view="run"] h1')
        # The skip link is the first stop, and takes the keyboard to the content.
        self.press(Keys.TAB)
        self.assertEqual(self.active().get_attribute("data-testid"), "skip-link")
        self.assertTrue(self.active().is_displayed())
        self.press(Keys.ENTER)
        self.assertEqual(self.browser.execute_script(ACTIVE), "main")

        # Tab alone walks the whole sidebar: focus never falls back to the page's body.
        self.open(path)
        self.wait_one('[data-view="run"] h1')
        self.wait_one('[data-testid="sidebar-item"][data-kind="run"]')
        walked = []
        for _ in range(TAB_BOUND):
            self.press(Keys.TAB)
            walked.append(self.browser.execute_script(ACTIVE))
            self.assertNotEqual(walked[-1], "body",
                                "focus fell to the body after %d presses" % len(walked))
            if walked[-1] == "main":
                break
        self.assertEqual(walked[-1], "main", "Tab never reached the content")
        # Every run of the list was a stop on the way.
        self.assertGreater(walked.count("sidebar"), CROWD + len(SWEEP) + 4)

    def test_every_control_shows_a_focus_ring_in_both_themes(self):
        self.pick_kinds_set()
        for theme in ("light", "dark"):
            self.open("/wem/experiments/" + self.sweep)
            self.wait_one(self.pages()[2][2], "the set drawn")
            self.show_theme(theme)
            # From the top of the page, past the sidebar, through the set's controls.
            self.browser.execute_script("document.activeElement.blur()")
            self.press(Keys.TAB)
            self.press(Keys.ENTER)
            without = []
            for _ in range(RING_STOPS):
                self.press(Keys.TAB)
                ring, what = self.browser.execute_script(RING)
                if not ring:
                    without.append(what)
            self.assertEqual(without, [], "controls without a focus ring, %s theme" % theme)

    def test_escape_closes_a_form_and_a_menu_and_gives_focus_back(self):
        self.pick_kinds_set()
        self.open("/wem/experiments/" + self.sweep)
        panel = '[data-testid="panel"][data-kind="chart"] '
        edit = panel + '[data-testid="panel-edit"]'
        self.send_keys(edit, Keys.ENTER)
        form = panel + '[data-testid="panel-form"]'
        self.wait(lambda: self.read_one(form, lambda e: e.is_displayed()), "the edit form")
        in_form = "return arguments[0].contains(document.activeElement)"

        def focus_in(selector):
            return self.read_one(selector, lambda e: self.browser.execute_script(in_form, e))
        self.assertTrue(focus_in(form), "focus did not enter the form")
        # Tab stays in the open form, both ways.
        for keys in [(Keys.TAB,)] * 12 + [(Keys.SHIFT, Keys.TAB)] * 3:
            self.press(*keys)
            self.assertTrue(focus_in(form), "Tab left the form")
        self.press(Keys.ESCAPE)
        self.wait(lambda: not self.read_one(form, lambda e: e.is_displayed()), "the form to close")
        self.assertTrue(self.read_one(edit, lambda e: self.active() == e), "focus not on Edit")
        self.assertEqual(self.attribute(edit, "aria-expanded"), "false")

        self.send_keys('[data-testid="snapshot-table"] [data-testid="table-column-menu"]',
                       Keys.ENTER)
        self.assertTrue(focus_in('[data-testid="table-menu"]'), "focus did not enter the menu")
        self.press(Keys.ESCAPE)
        self.wait(lambda: not self.find('[data-testid="table-menu"]'), "the menu to close")
        self.assertEqual(self.active().get_attribute("data-testid"), "table-column-menu")

    def test_arrow_keys_resize_a_column(self):
        self.pick_kinds_set()
        self.open("/wem/experiments/" + self.sweep)
        table = '[data-testid="panel"][data-id="kinds-idle"] '
        edge = (table + '[data-testid="table-header"][data-path="/util"] '
                '[data-testid="table-resize"]')
        self.assertEqual(self.attribute(edge, "tabindex"), "0")
        self.send_keys(edge, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_LEFT)
        want = COLUMN_WIDTH_DEFAULT + 2 * COLUMN_STEP_PX

        def stored_width():
            status, _, body = self.d.request("GET", "/api/ui/state")
            sets = json.loads(body)["workspaces"]["sets"]
            panel = next(p for s in sets for p in s["panels"] if p["id"] == "kinds-idle")
            return next((c.get("width") for c in panel.get("columns", [])
                         if c["id"] == "/util"), None)
        self.wait(lambda: stored_width() == want, "the width %d px stored" % want)
        drawn_width = """
const header = document.querySelector(arguments[0]);
if (header === null) return null;
const index = [...header.parentElement.children].indexOf(header);
return header.closest("table").querySelectorAll("col")[index].style.width;
"""
        header = table + '[data-testid="table-header"][data-path="/util"]'
        self.wait(lambda: self.browser.execute_script(drawn_width, header) == "%dpx" % want,
                  "the column drawn %d px wide" % want)

    def test_status_cells_and_bars_take_focus_and_say_their_values(self):
        self.pick_kinds_set()
        self.open("/wem/experiments/" + self.sweep)
        cells = '[data-testid="status-grid"] [data-testid="status-cell"]'
        self.assertEqual(self.attribute(cells, "tabindex"), "0")
        self.click(cells, "the first status cell")
        self.press(Keys.ARROW_RIGHT)
        # The focused cell and what it says, read at once (the grid may be drawn anew).
        on_second, label, status = self.browser.execute_script(
            "const second = document.querySelectorAll(arguments[0])[1];"
            "return [document.activeElement === second, second.getAttribute('aria-label'),"
            " second.dataset.status]", cells)
        self.assertTrue(on_second, "focus is not on the second cell")
        readout = self.text('[data-testid="status-readout"]')
        self.assertEqual(readout, label)
        self.assertIn(status, readout)
        tabindex, category, label = self.read_one('[data-testid="view-bar"]', lambda bar: [
            bar.get_attribute(name) for name in ("tabindex", "data-category", "aria-label")])
        self.assertEqual(tabindex, "0")
        self.assertIn(category, label)

    def test_direction_characters_show_and_reorder_nothing(self):
        self.open("/wem/runs/" + self.reversed_run)
        # The heading and its marks read in one step: the page may draw the heading anew between
        # two reads.
        marks, text = self.wait(lambda: self.browser.execute_script(
            "const h = document.querySelector('[data-view=\"run\"] h1');"
            "if (!h) return null;"
            "const marks = [...h.querySelectorAll('[data-testid=\"direction-mark\"]')];"
            "return marks.length ? [marks.map((m) => m.textContent), h.textContent] : null;"),
            "the run heading's direction marks")
        self.assertEqual(marks, ["⟨RLO U+202E⟩", "⟨PDF U+202C⟩"])
        self.assertNotIn("\u202e", text)
        self.assertIn("evil", text)
        text, title = self.read_one(
            '[data-testid="sidebar-item"][data-id="%s"]' % self.reversed_run,
            lambda e: (e.text, e.get_attribute("title")))
        self.assertIn("⟨RLO U+202E⟩", text)
        self.assertNotIn("\u202e", title)
        self.assertNotIn("\u202e", self.browser.title)

    def test_a_long_name_and_a_deep_state_keep_the_page_in_shape(self):
        self.open("/wem/runs/" + self.long_run)
        self.assertLessEqual(self.read_one('[data-view="run"] h1', lambda h: h.size["height"]),
                             HEADING_MAX_PX)
        height, tabindex, text = self.read_one('[data-testid="full-name"]', lambda full: (
            full.size["height"], full.get_attribute("tabindex"), full.text))
        self.assertLessEqual(height, FULL_NAME_MAX_PX)
        self.assertEqual(tabindex, "0")
        self.assertIn(LONG_NAME[:40], text)
        self.assertLess(self.read_one('[data-view="run"] .facts', lambda f: f.location["y"]),
                        self.browser.get_window_size()["height"])

        self.open("/wem/runs/%s/state?source=%s" % (self.deep_run, self.deep_source))
        leaf = self.wait(lambda: self.tree_value("/" + "/".join(
            "level%d" % level for level in reversed(range(DEPTH))) + "/leaf"),
            "the deepest value")
        self.assertEqual(leaf, '"the deepest value"')
        height = self.read_one('[data-testid="tree-node"][data-path$="/leaf"] '
                               '[data-testid="tree-value"]', lambda value: value.size["height"])
        # One line, not a letter a line; the tree scrolls sideways to it.
        self.assertLess(height, 2.5 * 13 * 1.5)
        tree_box = self.browser.execute_script(
            "const t = document.querySelector('[data-testid=\"state-tree\"]').parentElement;"
            "return [t.scrollWidth, t.clientWidth]")
        self.assertGreater(tree_box[0], tree_box[1])


if __name__ == "__main__":
    unittest.main()
