"""Texts users wrote, shown to every reader, in a real browser against the real
wemd: a 10,000-character name keeps to its place at 320 px and at 400 % zoom
(chips and labels cut with an ellipsis, whole on hover, read out cut in their
middle, the document's title too); the run's configuration, the charts' names,
the scatter's name and every hover text show direction and invisible
characters as marks; look-alike texts (a word all in Cyrillic letters that pass
for Latin ones, combining marks) read apart, while a word simply written in
another script shows as written.
"""

import unittest

from browser_support import BrowserTest, Recorder, new_experiment
import test_accessibility

LONG_NAME = "a-very-long-run-name-" * 500
REVERSED = "\u202eevil\u202c gnp.exe"
REVERSED_KEY = "lr\u202e"
ZERO_WIDTH_KEY = "zw\u200bsp"
# Two fields that read alike: the second "а" is Cyrillic.
LATIN_FIELD = "/val/acc"
CYRILLIC_FIELD = "/v\u0430l/acc"
# Names cut in the chips' row beside the long one.
CUT_NAMES = ["cut-name-%d-" % i + "x" * 60 for i in range(3)]
NARROW = 320
# 1,400 px at 400 % zoom.
ZOOMED = 1400 // 4
# The longest accessible name or document title a page may give (a cut name is 80 characters).
NAME_MAX_CHARS = 300
STEPS = 4

# Characters no shown or read text may hold raw: direction controls and invisible ones.
RAW = "[\\u061c\\u200b-\\u200f\\u202a-\\u202e\\u2066-\\u2069\\ufeff]"
# Every title and accessible name given by an attribute that holds a raw character.
RAW_ATTRIBUTES = """
const raw = new RegExp(arguments[0]);
const found = [];
for (const e of document.querySelectorAll("[title], [aria-label], [aria-description]")) {
  for (const name of ["title", "aria-label", "aria-description"]) {
    const value = e.getAttribute(name);
    if (value !== null && raw.test(value)) found.push(e.tagName + "[" + name + "]=" + value);
  }
}
if (raw.test(document.title)) found.push("document.title");
return found;
"""
# The chips' row, and each cut chip name's [scrollWidth > clientWidth, text-overflow].
CHIPS = """
const row = document.querySelector("[data-view='experiment'] .chips");
if (row === null) return null;
const names = [...row.querySelectorAll(".chip-name")].map((n) =>
  [n.scrollWidth > n.clientWidth, getComputedStyle(n).textOverflow]);
return [row.scrollWidth, row.clientWidth, names];
"""


# (name, marked): look-alike names are marked, names simply written in a script are not.
LOOK_ALIKES = [
    ("\u0435\u0445\u0440-1", True),          # all Cyrillic, reads as "exp-1"
    ("exp-1", False),
    ("\u03a4\u039f\u03a1-2", True),          # all Greek, reads as "TOP-2"
    ("cafe\u0301", True),                      # a combining acute: reads as the one below
    ("caf\u00e9", False),
    ("s\u0336t\u0336o\u0336p", True),          # an overlay: reads struck out
    ("lr-3\u0435-4", True),                    # mixed scripts, as before
    ("\u043e\u0431\u0443\u0447\u0435\u043d\u0438\u0435", False),  # Cyrillic, its own letters
    ("\u03bb\u03cc\u03b3\u03bf\u03c2", False),  # Greek, its own letters
    ("\u5b66\u7fd2\u7387", False),             # Japanese
    ("\u092a\u094d\u0930\u0936\u093f\u0915\u094d\u0937\u0923", False),  # Hindi's own marks
]


class TextsFixture(BrowserTest):
    """An experiment of runs whose names and settings mislead or break the layout: a
    10,000-character name, direction and zero-width characters, look-alikes."""
    maxDiff = None

    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment = new_experiment(d, "texts", "odd")
        config = {REVERSED_KEY: 1, ZERO_WIDTH_KEY: 2, "note": REVERSED}
        cls.long_run = d.create("/api/experiments/runs",
                                {"experiment_id": cls.experiment, "name": LONG_NAME,
                                 "config": config})["id"]
        cls.marked_run = d.create("/api/experiments/runs",
                                  {"experiment_id": cls.experiment, "name": REVERSED,
                                   "config": dict(config, **{REVERSED_KEY: 2})})["id"]
        for name in CUT_NAMES:
            d.create("/api/experiments/runs", {"experiment_id": cls.experiment, "name": name})
        look_alikes = new_experiment(d, "look-alikes", "names")
        cls.look_alikes = {name: d.create("/api/experiments/runs",
                                          {"experiment_id": look_alikes, "name": name})["id"]
                           for name, _ in LOOK_ALIKES}
        for run_id in (cls.long_run, cls.marked_run):
            recorder = Recorder(d, run_id, "texts", "odd")
            cls.recorders.append(recorder)
            recorder.capture([{"val": {"acc": 0.5 + step / 10}, "v\u0430l": {"acc": step / 10},
                               ZERO_WIDTH_KEY: step} for step in range(STEPS)])
        for recorder in cls.recorders:
            recorder.wait_stored()
        cls.marked_source = cls.recorders[1].source_id

    def viewport(self, width):
        """The page in a viewport `width` px wide until the case ends (400 % zoom of a 1,400 px
        window lays out as a 350 px one)."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                     {"width": width, "height": 800, "deviceScaleFactor": 1,
                                      "mobile": False})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})

    def accessible_names(self):
        """Every accessible name Chromium gives the page's nodes but its text runs, longest
        first, each as (role, length, its first characters)."""
        tree = self.browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        names = []
        for node in tree:
            role = node.get("role", {}).get("value")
            name = node.get("name", {}).get("value") or ""
            if node.get("ignored") or role in ("StaticText", "InlineTextBox", "RootWebArea"):
                continue
            names.append((role, len(name), name[:60]))
        return sorted(names, key=lambda n: -n[1])

    def assert_bounded(self, where):
        too_long = [n for n in self.accessible_names() if n[1] > NAME_MAX_CHARS]
        self.assertEqual(too_long, [], "accessible names too long on %s" % where)
        self.assertLessEqual(len(self.browser.title), NAME_MAX_CHARS, where)

    def sideways(self):
        return self.browser.execute_script(test_accessibility.SIDEWAYS)



class ReaderTexts(TextsFixture):
    # Long names.

    def test_a_10000_character_name_keeps_to_its_place_at_320_px_and_400_percent_zoom(self):
        for width in (NARROW, ZOOMED):
            self.viewport(width)
            self.open("/wem/experiments/" + self.experiment)
            chips = self.wait(lambda: (lambda c: c if c and len(c[2]) == 2 + len(CUT_NAMES)
                                       else None)(self.browser.execute_script(CHIPS)),
                              "the chips of every run")
            self.assertLessEqual(chips[0], chips[1], "the chips' row scrolls at %d px" % width)
            # The long name and the cut ones end in an ellipsis; none pushes the content wider.
            cut = [overflow for overflow, style in chips[2] if overflow]
            self.assertGreaterEqual(len(cut), 1 + len(CUT_NAMES) if width == NARROW else 1)
            self.assertEqual({style for _, style in chips[2]}, {"ellipsis"})
            self.assertEqual(self.sideways(), [0, 0, []], "at %d px" % width)
            self.assertEqual(len(self.attribute('a.chip[href$="/runs/%s"]' % self.long_run,
                                                "title")), len(LONG_NAME))
            self.assert_bounded("the experiment page at %d px" % width)

            self.open("/wem/runs/" + self.long_run)
            self.wait_one('[data-view="run"] h1')
            self.wait_one('[data-testid="chart"][data-path="%s"][data-summary*="points"]'
                          % LATIN_FIELD)
            self.assertEqual(self.sideways(), [0, 0, []], "the run page at %d px" % width)
            self.assert_bounded("the run page at %d px" % width)
            # Cut in its middle: both ends of the name are in the title.
            head, tail = self.browser.title.split(" · ")[0].split("…")
            self.assertTrue(LONG_NAME.startswith(head) and LONG_NAME.endswith(tail))
            self.assertGreater(min(len(head), len(tail)), 30)
            # The whole name is still there to read, in the block below the heading.
            self.assertIn(LONG_NAME, self.attribute('[data-testid="full-name"]', "textContent"))

    # One rule for every text users wrote.

    def test_configuration_chart_names_scatter_and_hover_texts_show_no_raw_character(self):
        self.open("/wem/runs/" + self.marked_run)
        self.click("details.config > summary", "the configuration's heading")
        text = self.text("details.config pre")
        self.assertNotRegex(text, RAW)
        self.assertIn('"lr\u27e8RLO U+202E\u27e9": 2', text)
        self.assertIn('"zw\u27e8ZWSP U+200B\u27e9sp"', text)
        self.assertIn('"\u27e8RLO U+202E\u27e9evil\u27e8PDF U+202C\u27e9 gnp.exe"', text)
        # Each key and value isolated, so none reorders the lines around it.
        self.assertEqual(len(self.read_all("details.config pre bdi", lambda e: e)), 4)

        names = {}
        for field in (LATIN_FIELD, CYRILLIC_FIELD):
            names[field] = self.attribute('[data-testid="chart"][data-path="%s"]'
                                          '[data-summary*="points"] .chart-plot' % field,
                                          "aria-label")
        self.assertNotEqual(names[LATIN_FIELD], names[CYRILLIC_FIELD])
        self.assertIn("\u27e8Cyrillic U+0430\u27e9", names[CYRILLIC_FIELD])
        self.assertEqual(self.browser.execute_script(RAW_ATTRIBUTES, RAW), [], "the run page")

        self.open("/wem/runs/%s/state?source=%s" % (self.marked_run, self.marked_source))
        self.wait_one('[data-testid="tree-node"]')
        self.assertEqual(self.browser.execute_script(RAW_ATTRIBUTES, RAW), [], "the state page")

        self.open("/wem/experiments/" + self.experiment)
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        self.wait_one('[data-testid="runs-row"]', "the runs table's rows")
        self.click('[data-testid="runs-scatter-section"] > summary', "the scatter's heading")
        role, label = self.read_one(
            '[data-testid="runs-scatter"] .runs-scatter-plot[aria-label]',
            lambda plot: (plot.get_attribute("role"), plot.get_attribute("aria-label")))
        self.assertEqual(role, "img")
        self.assertRegex(label, r"^Scatter of .+ against .+, \d+ runs?")
        self.assertEqual(self.browser.execute_script(RAW_ATTRIBUTES, RAW), [],
                         "the experiment page")

    def test_look_alike_names_are_marked_and_names_in_their_own_script_are_not(self):
        self.open("/wem/")
        shown = {}
        for name, marked in LOOK_ALIKES:
            shown[name], has_mark = self.read_one(
                '[data-testid="sidebar-item"][data-id="%s"] .sidebar-name' % self.look_alikes[name],
                lambda item: (item.get_attribute("textContent"), bool(item.find_elements(
                    "css selector", '[data-kind="look-alike"]'))))
            self.assertEqual(has_mark, marked, "%r shown as %r" % (name, shown[name]))
        # Each pair reads apart.
        for one, other in [("\u0435\u0445\u0440-1", "exp-1"), ("cafe\u0301", "caf\u00e9")]:
            self.assertNotEqual(shown[one], shown[other])
        self.assertIn("\u27e8Cyrillic U+0435\u27e9", shown["\u0435\u0445\u0440-1"])
        self.assertIn("\u27e8combining U+0301\u27e9", shown["cafe\u0301"])
        self.assertIn("\u27e8combining U+0336\u27e9", shown["s\u0336t\u0336o\u0336p"])


if __name__ == "__main__":
    unittest.main()
