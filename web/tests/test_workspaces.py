"""The workspace sets of an experiment in real browsers against the real
wemd: a set kept from the charts and found again after a reload, a second
browser (its own cookie) that sees the shared sets with its own selection,
two browsers saving the same document at once, and a save the store refuses.
"""

import json
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, new_experiment, start_browser

FIELDS = ("/accuracy", "/loss")
# One character over what the store takes for a set's name.
TOO_LONG_NAME = "n" * 81
NAME_REFUSAL = "workspace name must be trimmed, nonempty, and at most 80 characters"
BOUNDS_REFUSAL = "yMin must be less than yMax"

# A drop of the panel `arguments[0]` on the element `arguments[1]`, as the browser sends it
# (WebDriver's own drag does not make HTML5 drag events).
DRAG_AND_DROP = """
const [source, target] = arguments;
const data = new DataTransfer();
source.dispatchEvent(new DragEvent("dragstart", {bubbles: true, dataTransfer: data}));
const held = {bubbles: true, cancelable: true, dataTransfer: data};
target.dispatchEvent(new DragEvent("dragover", held));
target.dispatchEvent(new DragEvent("drop", held));
source.dispatchEvent(new DragEvent("dragend", {bubbles: true, dataTransfer: data}));
"""

# The first save of the workspaces reaches wemd but its answer is lost; every save's mutation id
# is kept in window.wem_mutations.
LOSE_FIRST_ANSWER = """
window.wem_mutations = [];
const real = window.fetch;
let lost = false;
window.fetch = async (path, init) => {
  const saving = path === "/api/ui/workspaces" && init && init.method === "PUT";
  if (saving) window.wem_mutations.push(JSON.parse(init.body).mutation_id);
  const response = await real(path, init);
  if (saving && !lost) {
    lost = true;
    throw new TypeError("the answer was lost");
  }
  return response;
};
"""


class Workspaces(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment_id = new_experiment(d, "vision", "resnet")
        run_id = d.create("/api/experiments/runs",
                          {"experiment_id": cls.experiment_id, "name": "lr-3e-4"})["id"]
        recorder = Recorder(d, run_id, "vision", "resnet")
        cls.recorders.append(recorder)
        recorder.capture([{"loss": 1.0 / (s + 1), "accuracy": s / 10} for s in range(10)])
        recorder.wait_stored()
        cls.run_id = run_id

    # The page.

    def open_experiment(self, browser=None):
        browser = browser or self.browser
        browser.get("http://%s:%d/wem/experiments/%s" % (self.d.host, self.d.port,
                                                         self.experiment_id))

    def set_names(self):
        """Names of the sets the select offers, the catalog's charts left out."""
        select = self.wait_one('[data-testid="workspace-select"]')
        return [o.text for o in Select(select).options if o.get_attribute("value")]

    def picked(self):
        select = self.wait_one('[data-testid="workspace-select"]')
        return Select(select).first_selected_option.text

    def type_name(self, name):
        box = self.wait_one('[data-testid="workspace-name"]')
        box.clear()
        box.send_keys(name)

    def keep(self, name):
        self.type_name(name)
        self.click('[data-testid="workspace-keep"]', "the keep button")
        self.wait(lambda: self.picked() == name, "the kept set %r to be picked" % name)

    def pick(self, name):
        Select(self.wait_one('[data-testid="workspace-select"]')).select_by_visible_text(name)

    def panel_paths(self):
        return sorted(p.get_attribute("data-path")
                      for p in self.find('[data-testid="workspace-set"] [data-testid="panel"]'))

    def panels(self):
        """[(section id, panel path)] in the order the page shows them."""
        return [(p.find_element("xpath", "ancestor::section").get_attribute("data-id"),
                 p.get_attribute("data-path"))
                for p in self.find('[data-testid="workspace-set"] [data-testid="panel"]')]

    def section_ids(self):
        return [s.get_attribute("data-id") for s in self.find('[data-testid="workspace-section"]')]

    def in_panel(self, path, selector):
        return self.wait_one('[data-testid="panel"][data-path="%s"] %s' % (path, selector))

    def trouble(self):
        shown = self.find('[data-testid="workspace-trouble"]')
        return shown[0].text if shown else ""

    # The stored documents.

    def stored(self, cookie=None):
        headers = {"cookie": "wem_browser=" + cookie} if cookie else {}
        status, _, body = self.d.request("GET", "/api/ui/state", headers=headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def stored_set(self, name):
        sets = self.stored()["workspaces"]["sets"]
        return next((s for s in sets if s["name"] == name), None)

    def cookie_of(self, browser):
        return browser.get_cookie("wem_browser")["value"]

    # Cases.

    def test_a_kept_set_is_found_again_after_a_reload(self):
        self.open_experiment()
        self.keep("Training")
        self.wait(lambda: self.panel_paths() == list(FIELDS), "the set's chart panels")
        stored = self.stored_set("Training")
        self.assertEqual(stored["experimentId"], self.experiment_id)
        self.assertEqual(sorted(p["path"] for p in stored["panels"]), list(FIELDS))
        self.assertEqual({p["kind"] for p in stored["panels"]}, {"chart"})
        selected = self.stored(self.cookie_of(self.browser))["browser"]["selected"]
        self.assertEqual(selected, {self.experiment_id: stored["id"]})

        self.browser.refresh()
        self.wait(lambda: self.picked() == "Training", "the set picked after the reload")
        self.wait(lambda: self.panel_paths() == list(FIELDS), "the panels after the reload")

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
        conflict = self.wait_one('[data-testid="workspace-conflict"]', "the conflict")
        self.assertIn("Theirs", conflict.find_element(
            "css selector", '[data-testid="workspace-theirs"]').text)
        self.assertIn("Mine", conflict.find_element(
            "css selector", '[data-testid="workspace-mine"]').text)
        self.assertIsNotNone(self.stored_set("Theirs"), "nothing is saved before the user chooses")
        self.click('[data-testid="workspace-keep-mine"]', "keep mine")
        self.wait(lambda: self.stored_set("Mine") is not None, "the user's choice stored")
        self.assertIsNone(self.stored_set("Theirs"))
        self.assertIsNotNone(self.stored_set("Race too"))

    def test_a_refused_save_shows_the_stores_text_beside_the_name(self):
        self.open_experiment()
        self.keep("Refused")
        self.type_name(TOO_LONG_NAME)
        self.click('[data-testid="workspace-rename"]', "the rename button")
        self.wait(lambda: NAME_REFUSAL in self.trouble(), "the store's refusal")
        self.assertIsNotNone(self.stored_set("Refused"))
        self.assertEqual(self.picked(), "Refused")

    def test_sections_and_chart_panels_are_built_and_found_again(self):
        self.open_experiment()
        self.keep("Built")
        self.click('[data-testid="section-add"]', "the add-section button")
        self.wait(lambda: len(self.section_ids()) == 2, "a second section")
        first, second = self.section_ids()
        name = self.wait_one('[data-testid="workspace-section"][data-id="%s"] '
                             '[data-testid="section-name"]' % second)
        # Selected and typed over: clearing it would save an empty name first.
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Validation\n")
        self.wait(lambda: self.stored_set("Built")["sections"][1]["name"] == "Validation",
                  "the section's name stored")

        # /loss to the second section through its select, then /accuracy dragged onto it.
        Select(self.in_panel("/loss", '[data-testid="panel-section"]')).select_by_value(second)
        self.wait(lambda: self.panels() == [(first, "/accuracy"), (second, "/loss")],
                  "/loss moved to the second section")
        self.browser.execute_script(DRAG_AND_DROP, self.in_panel("/accuracy", ""),
                                    self.wait_one('[data-testid="panel"][data-path="/loss"]'))
        self.wait(lambda: self.panels() == [(second, "/accuracy"), (second, "/loss")],
                  "/accuracy dragged before /loss")

        # Every presentation control of /loss, and wide.
        self.in_panel("/loss", '[data-testid="panel-edit"]').click()
        self.in_panel("/loss", '[data-testid="chart-title"]').send_keys("Loss, smoothed")
        Select(self.in_panel("/loss", '[data-testid="chart-style"]')).select_by_value("area")
        self.in_panel("/loss", '[data-testid="chart-line-width"]').send_keys("3")
        self.in_panel("/loss", '[data-testid="chart-points"]').click()
        Select(self.in_panel("/loss", '[data-testid="chart-legend"]')).select_by_value("hide")
        self.in_panel("/loss", '[data-testid="chart-y-min"]').send_keys("0")
        self.in_panel("/loss", '[data-testid="chart-y-max"]').send_keys("2")
        self.in_panel("/loss", '[data-testid="chart-paths"]').send_keys("/accuracy")
        self.in_panel("/loss", '[data-testid="panel-apply"]').click()
        want = {"title": "Loss, smoothed", "style": "area", "lineWidth": 3, "points": True,
                "legend": "hide", "yMin": 0, "yMax": 2}

        def loss_panel():
            return next(p for p in self.stored_set("Built")["panels"] if p["path"] == "/loss")
        self.wait(lambda: loss_panel().get("presentation") == want, "the presentation stored")
        self.assertEqual(loss_panel()["paths"], ["/loss", "/accuracy"])
        self.in_panel("/loss", '[data-testid="panel-size"]').click()
        self.wait(lambda: loss_panel()["size"] == "wide", "the panel made wide")

        # Folded sections keep their panels but draw none.
        self.wait_one('[data-testid="workspace-section"][data-id="%s"] '
                      '[data-testid="section-toggle"]' % first).click()
        self.wait(lambda: self.stored_set("Built")["sections"][0]["collapsed"], "the fold stored")

        self.browser.refresh()
        self.wait(lambda: self.panels() == [(second, "/accuracy"), (second, "/loss")],
                  "the panels after the reload")
        chart = self.in_panel("/loss", '[data-testid="chart"]')
        self.assertIn("Loss, smoothed", chart.text)
        self.assertEqual(self.in_panel("/loss", "").get_attribute("data-size"), "wide")
        self.wait(lambda: self.in_panel("/loss", '[data-testid="chart"]').get_attribute(
            "data-drawn-at"), "the panel's chart drawn")
        # Both paths of the panel are drawn, each line named by its path, with the values the
        # daemon holds.
        status, _, body = self.d.post_json("/api/snapshots/latest", {"run_id": self.run_id})
        self.assertEqual(status, 200)
        state = json.loads(body)["snapshots"][0]["state"]
        lines = self.wait(lambda: (lambda ls: ls if len(ls) == 2 else None)(
            self.chart_lines("/loss")), "both paths' lines on the /loss chart")
        self.assertEqual(sorted((line["path"], line["last_y"]) for line in lines),
                         [("/accuracy", state["accuracy"]), ("/loss", state["loss"])])
        for line in lines:
            self.assertTrue(line["label"].endswith(" · " + line["path"]), line["label"])
        legend = [e.text for e in self.find('[data-testid="panel"][data-path="/loss"] '
                                            '.chart-legend-label')]
        self.assertEqual(len(legend), 2)
        folded = self.find('[data-testid="workspace-section"][data-id="%s"]' % first)[0]
        self.assertEqual(folded.get_attribute("data-collapsed"), "true")
        self.assertEqual([s["name"] for s in self.stored_set("Built")["sections"]],
                         ["Charts", "Validation"])

    def test_a_metric_table_shows_each_paths_latest_value(self):
        self.open_experiment()
        self.keep("Tables")
        select = self.wait(lambda: (lambda s: s if len(s.options) == len(FIELDS) else None)(
            Select(self.wait_one('[data-testid="panel-add-path"]'))), "the catalog's fields")
        select.select_by_value("/loss")
        self.click('[data-testid="panel-add-table"]', "the add-table button")
        table = '[data-testid="panel"][data-kind="metric-table"]'
        self.wait_one(table + ' [data-testid="metric-table"]', "the table")
        self.wait_one(table + ' [data-testid="panel-edit"]').click()
        title = self.wait_one(table + ' [data-testid="table-title"]')
        title.send_keys("Latest")
        paths = self.wait_one(table + ' [data-testid="table-paths"]')
        paths.send_keys(Keys.CONTROL, "a")
        paths.send_keys("/loss, /accuracy")
        self.wait_one(table + ' [data-testid="panel-apply"]').click()

        def stored_table():
            return next(p for p in self.stored_set("Tables")["panels"]
                        if p["kind"] == "metric-table")
        self.wait(lambda: stored_table().get("title") == "Latest", "the table's title stored")
        self.assertEqual(stored_table()["paths"], ["/loss", "/accuracy"])

        status, _, body = self.d.post_json("/api/snapshots/latest", {"run_id": self.run_id})
        self.assertEqual(status, 200)
        state = json.loads(body)["snapshots"][0]["state"]

        def cells():
            rows = self.find(table + ' [data-testid="metric-row"]')
            return [{c.get_attribute("data-path"): c.text
                     for c in row.find_elements("css selector", 'td[data-path^="/"]')}
                    for row in rows]
        self.wait(lambda: cells() == [{"/loss": "%g" % state["loss"],
                                       "/accuracy": "%g" % state["accuracy"]}],
                  "the latest values in the table")
        self.assertIn("Latest", self.wait_one(table).text)

    def test_a_panels_refused_save_shows_beside_the_panel(self):
        self.open_experiment()
        self.keep("Bounds")
        self.in_panel("/loss", '[data-testid="panel-edit"]').click()
        self.in_panel("/loss", '[data-testid="chart-y-min"]').send_keys("2")
        self.in_panel("/loss", '[data-testid="chart-y-max"]').send_keys("1")
        self.in_panel("/loss", '[data-testid="panel-apply"]').click()
        self.wait(lambda: BOUNDS_REFUSAL in self.in_panel(
            "/loss", '[data-testid="panel-trouble"]').text, "the refusal beside the panel")
        self.assertNotIn(BOUNDS_REFUSAL, self.trouble())
        stored = next(p for p in self.stored_set("Bounds")["panels"] if p["path"] == "/loss")
        self.assertNotIn("presentation", stored)

    def test_a_save_whose_answer_was_lost_is_sent_again_as_the_same_save(self):
        self.open_experiment()
        self.keep("Lost")
        revision = self.stored()["workspaces"]["revision"]
        self.browser.execute_script(LOSE_FIRST_ANSWER)
        self.type_name("Lost and found")
        self.click('[data-testid="workspace-rename"]', "the rename button")
        self.wait(lambda: self.picked() == "Lost and found", "the renamed set shown")
        mutations = self.browser.execute_script("return window.wem_mutations")
        self.assertEqual(len(mutations), 2)
        self.assertEqual(mutations[0], mutations[1])
        self.assertEqual(self.stored()["workspaces"]["revision"], revision + 1)
        self.assertEqual(self.trouble(), "")

    def test_a_runs_colour_is_chosen_and_kept_for_this_browser(self):
        chosen = "#12ab34"
        self.open_experiment()
        self.wait(lambda: self.find('[data-testid="chart"][data-path="/loss"] .chart-swatch'),
                  "the chart's legend")
        picker = self.wait_one('[data-testid="run-color-input"][data-run="%s"]' % self.run_id)
        # The browser's colour dialog is its own window; a change sets the value as it would.
        self.browser.execute_script(
            "arguments[0].value = arguments[1];"
            "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));", picker, chosen)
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
            self.wait_one(mark)
            self.wait_one(swatch)
            sidebar = self.find(mark)[0].get_attribute("data-color")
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
