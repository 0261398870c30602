"""The workspace sets of an experiment in a real browser against the real
wemd: a set kept from the charts and found again after a reload, sections and
panels built on the page, a metric table, a save whose answer was lost, and
saves the store refuses. test_workspaces_shared.py opens the same experiment
in a second browser.
"""

import json
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, new_experiment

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


class WorkspaceFixture(BrowserTest):
    """An experiment of one run recording /loss and /accuracy, and what the
    cases of its workspace sets do and read."""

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
        return self.read_one('[data-testid="workspace-select"]', lambda select: [
            o.text for o in Select(select).options if o.get_attribute("value")])

    def picked(self):
        return self.read_one('[data-testid="workspace-select"]',
                             lambda select: Select(select).first_selected_option.text)

    def type_name(self, name):
        self.type_over('[data-testid="workspace-name"]', name)

    def keep(self, name):
        self.type_name(name)
        self.click('[data-testid="workspace-keep"]', "the keep button")
        self.wait(lambda: self.picked() == name, "the kept set %r to be picked" % name)

    def pick(self, name):
        self.act_on('[data-testid="workspace-select"]',
                 lambda select: Select(select).select_by_visible_text(name), "the set " + name)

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
        """The selector of `selector` in the panel of `path`."""
        return ('[data-testid="panel"][data-path="%s"] %s' % (path, selector)).strip()

    def select_in_panel(self, path, selector, value):
        self.act_on(self.in_panel(path, selector), lambda e: Select(e).select_by_value(value),
                 "%s of the panel of %s" % (selector, path))

    def trouble(self):
        return self.read(lambda: "".join(e.text for e in self.find(
            '[data-testid="workspace-trouble"]')[:1]), "the set's trouble")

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


class Workspaces(WorkspaceFixture):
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
        first, second = self.wait(lambda: (lambda ids: len(ids) == 2 and ids)(
            self.section_ids()), "a second section")
        name = ('[data-testid="workspace-section"][data-id="%s"] [data-testid="section-name"]'
                % second)
        # Selected and typed over: clearing it would save an empty name first.
        self.send_keys(name, Keys.CONTROL, "a")
        self.send_keys(name, "Validation\n")
        self.wait(lambda: self.stored_set("Built")["sections"][1]["name"] == "Validation",
                  "the section's name stored")

        # /loss to the second section through its select, then /accuracy dragged onto it.
        self.select_in_panel("/loss", '[data-testid="panel-section"]', second)
        self.wait(lambda: self.panels() == [(first, "/accuracy"), (second, "/loss")],
                  "/loss moved to the second section")
        self.read(lambda: self.browser.execute_script(
            DRAG_AND_DROP, self.wait_one(self.in_panel("/accuracy", "")),
            self.wait_one(self.in_panel("/loss", ""))), "the drag of /accuracy")
        self.wait(lambda: self.panels() == [(second, "/accuracy"), (second, "/loss")],
                  "/accuracy dragged before /loss")

        # Every presentation control of /loss, and wide.
        self.click(self.in_panel("/loss", '[data-testid="panel-edit"]'), "Edit")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-title"]'), "Loss, smoothed")
        self.select_in_panel("/loss", '[data-testid="chart-style"]', "area")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-line-width"]'), "3")
        self.click(self.in_panel("/loss", '[data-testid="chart-points"]'), "Points")
        self.select_in_panel("/loss", '[data-testid="chart-legend"]', "hide")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-y-min"]'), "0")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-y-max"]'), "2")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-paths"]'), "/accuracy")
        self.click(self.in_panel("/loss", '[data-testid="panel-apply"]'), "Apply")
        want = {"title": "Loss, smoothed", "style": "area", "lineWidth": 3, "points": True,
                "legend": "hide", "yMin": 0, "yMax": 2}

        def loss_panel():
            return next(p for p in self.stored_set("Built")["panels"] if p["path"] == "/loss")
        self.wait(lambda: loss_panel().get("presentation") == want, "the presentation stored")
        self.assertEqual(loss_panel()["paths"], ["/loss", "/accuracy"])
        self.click(self.in_panel("/loss", '[data-testid="panel-size"]'), "the width")
        self.wait(lambda: loss_panel()["size"] == "wide", "the panel made wide")

        # Folded sections keep their panels but draw none.
        self.click('[data-testid="workspace-section"][data-id="%s"] '
                   '[data-testid="section-toggle"]' % first, "the fold")
        self.wait(lambda: self.stored_set("Built")["sections"][0]["collapsed"], "the fold stored")

        self.browser.refresh()
        self.wait(lambda: self.panels() == [(second, "/accuracy"), (second, "/loss")],
                  "the panels after the reload")
        self.assertIn("Loss, smoothed", self.text(self.in_panel("/loss", '[data-testid="chart"]')))
        self.assertEqual(self.attribute(self.in_panel("/loss", ""), "data-size"), "wide")
        self.wait(lambda: self.attribute(self.in_panel("/loss", '[data-testid="chart"]'),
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
        legend = self.read_all(self.in_panel("/loss", ".chart-legend-label"), lambda e: e.text)
        self.assertEqual(len(legend), 2)
        self.assertEqual(self.attribute('[data-testid="workspace-section"][data-id="%s"]' % first,
                                        "data-collapsed"), "true")
        self.assertEqual([s["name"] for s in self.stored_set("Built")["sections"]],
                         ["Charts", "Validation"])

    def test_a_metric_table_shows_each_paths_latest_value(self):
        self.open_experiment()
        self.keep("Tables")
        add = '[data-testid="panel-add-path"]'
        self.wait(lambda: len(self.read_one(add, lambda e: Select(e).options)) == len(FIELDS),
                  "the catalog's fields")
        self.act_on(add, lambda e: Select(e).select_by_value("/loss"), "the field to add")
        self.click('[data-testid="panel-add-table"]', "the add-table button")
        table = '[data-testid="panel"][data-kind="metric-table"]'
        self.wait_one(table + ' [data-testid="metric-table"]', "the table")
        self.click(table + ' [data-testid="panel-edit"]', "Edit")
        self.send_keys(table + ' [data-testid="table-title"]', "Latest")
        self.send_keys(table + ' [data-testid="table-paths"]', Keys.CONTROL, "a")
        self.send_keys(table + ' [data-testid="table-paths"]', "/loss, /accuracy")
        self.click(table + ' [data-testid="panel-apply"]', "Apply")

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
        self.assertIn("Latest", self.text(table))

    def test_a_panels_refused_save_shows_beside_the_panel(self):
        self.open_experiment()
        self.keep("Bounds")
        self.click(self.in_panel("/loss", '[data-testid="panel-edit"]'), "Edit")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-y-min"]'), "2")
        self.send_keys(self.in_panel("/loss", '[data-testid="chart-y-max"]'), "1")
        self.click(self.in_panel("/loss", '[data-testid="panel-apply"]'), "Apply")
        trouble = self.in_panel("/loss", '[data-testid="panel-trouble"]')
        self.wait(lambda: BOUNDS_REFUSAL in self.text(trouble), "the refusal beside the panel")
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


if __name__ == "__main__":
    unittest.main()
