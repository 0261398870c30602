"""A workspace set with a panel of every kind, built through the page as a
user builds one (clicks and typing), in real browsers against the real wemd
and runs recorded by real sources: a chart of two paths, a metric table, a
snapshot table with a filter and a sort, and a status grid, in two sections.
After a reload every panel is found as built, and the stored document holds
exactly what was built.
"""

import collections
import json
import unittest

from selenium.common.exceptions import ElementNotInteractableException, NoSuchElementException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, new_experiment

RUNS = ("lr-1e-3", "lr-3e-4")
STEPS = 4
STATUSES = ("ok", "ok", "failed", "ok")
SET_NAME = "Every kind"
SECTION_NAMES = ["Charts", "Fleet"]


def state(run, step):
    """Values a table shows exactly as %g does; every worker's load differs
    from every other's, over both runs, so that a sort leaves no tie. The
    workers are an array: its numbers are no chart fields, so keeping the
    charts as a set makes a chart of /loss and of /accuracy only."""
    workers = [{"name": "w%d" % i, "status": STATUSES[i], "load": i + run / 4 + step / 16}
               for i in range(len(STATUSES))]
    return {"loss": 1 / (step + 1) + run / 4, "accuracy": step / 8 + run / 16,
            "workers": workers}


def panel_in(section, kind, path=None):
    """The selector of the panels of `kind` (and `path`) in a section."""
    where = '[data-testid="workspace-section"][data-id="%s"] ' % section
    return where + '[data-testid="panel"][data-kind="%s"]%s' % (
        kind, '[data-path="%s"]' % path if path else "")


# Steps of WorkspaceKinds.act, each given the control it acts on.

def typed(text):
    """Types `text` over what the box holds."""
    def step(box):
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(text)
    return step


def chosen(value):
    """Picks `value` in the select (NoSuchElementException while it is not offered)."""
    return lambda select: Select(select).select_by_value(value)


def press(control):
    control.click()


def open_form(form):
    """Opens a panel's form with its edit button, unless it is open."""
    if not form.is_displayed():
        form.find_element(By.XPATH, './ancestor::*[@data-testid="panel"][1]'
                                    '//*[@data-testid="panel-edit"]').click()


def add_view_form(collection):
    """Opens a section's form that adds a view, unless it is open."""
    if not collection.is_displayed():
        collection.find_element(By.XPATH, './ancestor::*[@data-testid="workspace-section"][1]'
                                          '//*[@data-testid="view-add"]').click()


class WorkspaceKinds(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment_id = new_experiment(d, "vision", "sweep")
        cls.runs = []
        for index, name in enumerate(RUNS):
            run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": name})["id"]
            recorder = Recorder(d, run_id, "vision", "sweep")
            cls.recorders.append(recorder)
            recorder.capture([state(index, step) for step in range(STEPS)])
            cls.runs.append((run_id, state(index, STEPS - 1)))
        for recorder in cls.recorders:
            recorder.wait_stored()

    # The stored document.

    def stored_workspaces(self):
        status, _, body = self.d.request("GET", "/api/ui/state")
        self.assertEqual(status, 200, body)
        return json.loads(body)["workspaces"]

    def stored_set(self):
        return next((s for s in self.stored_workspaces()["sets"] if s["name"] == SET_NAME), None)

    def stored_panel(self, panel_id):
        return next((p for p in self.stored_set()["panels"] if p["id"] == panel_id), None)

    def wait_stored(self, panel_id, member, value, what):
        self.wait_equal(lambda: self.stored_panel(panel_id).get(member), value, what)

    def wait_equal(self, read, want, what):
        """Waits until `read()` answers `want`; a failure names what it last answered."""
        seen = []

        def equal():
            seen[:] = [read()]
            return seen[0] == want
        try:
            self.wait(equal, what)
        except AssertionError as failure:
            raise AssertionError("%s; last seen: %r" % (failure, seen)) from None

    # The page.

    def shown_panels(self):
        """[(section id, kind, path, size, view type or "")] in page order."""
        return self.browser.execute_script("""
            return [...document.querySelectorAll('[data-testid="panel"]')].map((p) => [
              p.closest('[data-testid="workspace-section"]').dataset.id, p.dataset.kind,
              p.dataset.path, p.dataset.size,
              p.querySelector('[data-testid="view-panel"]')?.dataset.viewType ?? ""]);""")

    def by_id(self, selector):
        """The selector of the panel `selector` finds, by its id (which stays
        when the page draws the set again); (selector, id)."""
        panel_id = self.wait(lambda: self.first(selector, "data-id"), selector)
        return '[data-testid="panel"][data-id="%s"] ' % panel_id, panel_id

    def act(self, what, *steps):
        """Does `steps` (each a control's selector and what to do with it) in
        order until they all get through. The page mounts the set again after
        each save and whenever a source's state changes; a step whose control
        was replaced meanwhile (or whose select does not offer the value yet)
        starts them all over, on the controls as drawn then."""
        def attempt():
            try:
                for selector, step in steps:
                    step(self.browser.find_element(By.CSS_SELECTOR, selector))
            except (NoSuchElementException, ElementNotInteractableException):
                return False
            return True
        self.wait(attempt, what)

    def edit(self, panel, what, *settings):
        """Opens the panel's form (unless open), sets `settings` and applies."""
        self.act(what, (panel + '[data-testid="panel-form"]', open_form),
                 *[(panel + '[data-testid="%s"]' % testid, step) for testid, step in settings],
                 (panel + '[data-testid="panel-apply"]', press))

    def shown(self, selector, *members):
        """[[each of `members`]] of every element of `selector`, read at once:
        a "data-" member is the attribute, any other the element's property."""
        return self.browser.execute_script("""
            const [selector, members] = arguments;
            return [...document.querySelectorAll(selector)].map((e) => members.map((m) =>
              m.startsWith("data-") ? e.getAttribute(m) : e[m]));""", selector, list(members))

    def first(self, selector, member):
        """`member` of the first element of `selector`; None while there is none."""
        found = self.shown(selector, member)
        return found[0][0] if found else None

    def wait_text(self, selector, text):
        self.wait(lambda: text in (self.first(selector, "textContent") or ""),
                  "%r in %s" % (text, selector))

    # The case.

    def test_a_set_of_every_panel_kind_is_built_and_found_again(self):
        self.open("/wem/experiments/" + self.experiment_id)
        self.act("the set kept", ('[data-testid="workspace-name"]', typed(SET_NAME)),
                 ('[data-testid="workspace-keep"]', press))
        self.wait(lambda: self.stored_set() is not None, "the set kept")
        charts = self.stored_set()["sections"][0]["id"]
        self.wait(lambda: [p[1:3] for p in self.shown_panels()]
                  == [["chart", "/loss"], ["chart", "/accuracy"]],
                  "the kept charts, in the page's order (the catalog's default first)")
        self.click(panel_in(charts, "chart", "/accuracy") + ' [data-testid="panel-remove"]',
                   "the remove button of /accuracy")
        self.wait(lambda: len(self.shown_panels()) == 1, "the /accuracy chart removed")

        self.click('[data-testid="section-add"]', "the add-section button")
        self.wait(lambda: len(self.stored_set()["sections"]) == 2, "a second section")
        fleet = self.stored_set()["sections"][1]["id"]
        section = '[data-testid="workspace-section"][data-id="%s"] ' % fleet
        self.act("the section named", (section + '[data-testid="section-name"]',
                                       typed("Fleet\n")))
        self.wait(lambda: self.stored_set()["sections"][1]["name"] == "Fleet",
                  "the section's name")

        # The chart: both paths, and its presentation.
        chart, chart_id = self.by_id(panel_in(charts, "chart", "/loss"))
        self.edit(chart, "the chart's form applied", ("chart-title", typed("Loss and accuracy")),
                  ("chart-style", chosen("area")), ("chart-line-width", typed("2")),
                  ("chart-legend", chosen("show")), ("chart-y-min", typed("0")),
                  ("chart-paths", typed("/accuracy")))
        presentation = {"title": "Loss and accuracy", "style": "area", "lineWidth": 2,
                        "points": False, "legend": "show", "yMin": 0}
        self.wait_stored(chart_id, "presentation", presentation, "the chart's presentation")

        # The metric table, beside the chart.
        charts_section = '[data-testid="workspace-section"][data-id="%s"] ' % charts
        self.act("a metric table added",
                 (charts_section + '[data-testid="panel-add-path"]', chosen("/accuracy")),
                 (charts_section + '[data-testid="panel-add-table"]', press))
        metric, metric_id = self.by_id(panel_in(charts, "metric-table"))
        self.edit(metric, "the metric table's form applied", ("table-title", typed("Latest")),
                  ("table-paths", typed("/loss, /accuracy")))
        self.wait_stored(metric_id, "paths", ["/loss", "/accuracy"], "the table's paths")

        # The snapshot table of the workers: a filter, a sort and a title.
        self.act("a snapshot table added",
                 (section + '[data-testid="panel-add-collection"]', chosen("/workers")),
                 (section + '[data-testid="panel-add-snapshot-table"]', press))
        table, table_id = self.by_id(panel_in(fleet, "snapshot-table", "/workers"))
        self.act("a filter added", (table + '[data-testid="table-filter-path"]', chosen("/status")),
                 (table + '[data-testid="table-filter-op"]', chosen("eq")),
                 (table + '[data-testid="table-filter-value"]', typed("ok")),
                 (table + '[data-testid="table-filter-add"]', press))
        query = {"filters": [{"path": "/status", "op": "eq", "value": "ok"}]}
        self.wait_stored(table_id, "query", query, "the filter")
        self.click(table + '[data-testid="table-header"][data-path="/load"] '
                   '[data-testid="table-sort"]', "the /load header")
        query["sort"] = {"path": "/load", "direction": "asc"}
        self.wait_stored(table_id, "query", query, "the sort")
        self.edit(table, "the snapshot table's form applied", ("table-title", typed("Workers")))
        self.wait_stored(table_id, "title", "Workers", "the table's title")

        # The status grid of the same workers, from the section's view form, then edited.
        self.act("a view added", (section + '[data-testid="view-add-collection"]', add_view_form),
                 (section + '[data-testid="view-add-collection"]', chosen("/workers")),
                 (section + '[data-testid="view-add-type"]', chosen("status-grid")),
                 (section + '[data-testid="view-add-field"]', chosen("/status")),
                 (section + '[data-testid="view-add-apply"]', press))
        self.wait(lambda: len(self.stored_set()["panels"]) == 4, "the view stored")
        grid_id = self.stored_set()["panels"][3]["id"]
        grid = '[data-testid="panel"][data-id="%s"] ' % grid_id
        # The workers are an array: a worker is known by its name (the first field of text),
        # not by its place nor by its load, which moves.
        self.assertEqual(self.stored_panel(grid_id)["view"]["idPaths"], ["/name"])
        self.edit(grid, "the grid's form applied", ("view-title", typed("Worker status")),
                  ("view-label", typed("/name")), ("view-columns", typed("4")))
        view = {"type": "status-grid", "idPaths": ["/name"], "statusPath": "/status",
                "labelPath": "/name", "density": "comfortable", "columns": 4}
        self.wait_stored(grid_id, "view", view, "the grid's settings")

        # Exactly what was built, and nothing else, is stored.
        built = {"id": self.stored_set()["id"], "name": SET_NAME,
                 "experimentId": self.experiment_id,
                 "sections": [{"id": charts, "name": "Charts", "collapsed": False},
                              {"id": fleet, "name": "Fleet", "collapsed": False}],
                 "panels": [
                     {"id": chart_id, "sectionId": charts, "size": "normal", "kind": "chart",
                      "path": "/loss", "paths": ["/loss", "/accuracy"],
                      "presentation": presentation},
                     {"id": metric_id, "sectionId": charts, "size": "normal",
                      "kind": "metric-table", "paths": ["/loss", "/accuracy"],
                      "title": "Latest"},
                     {"id": table_id, "sectionId": fleet, "size": "wide",
                      "kind": "snapshot-table", "path": "/workers", "title": "Workers",
                      "query": query},
                     {"id": grid_id, "sectionId": fleet, "size": "normal",
                      "kind": "snapshot-table", "path": "/workers", "title": "Worker status",
                      "view": view}]}
        self.assertEqual(self.stored_set(), built)
        document = self.stored_workspaces()

        self.browser.refresh()
        self.wait(lambda: self.shown_panels() == [
            [charts, "chart", "/loss", "normal", ""],
            [charts, "metric-table", "", "normal", ""],
            [fleet, "snapshot-table", "/workers", "wide", ""],
            [fleet, "snapshot-table", "/workers", "normal", "status-grid"]],
            "every panel in its section after the reload")
        self.wait_equal(lambda: self.shown('[data-testid="section-name"]', "value"),
                        [[name] for name in SECTION_NAMES], "the sections' names")
        self.assert_chart(chart, presentation)
        self.assert_metric_table(metric)
        self.assert_snapshot_table(table)
        self.assert_grid(grid, view)
        self.assertEqual(self.stored_workspaces(), document, "the reload saved nothing")

    # What each panel shows after the reload.

    def assert_chart(self, chart, presentation):
        def drawn():
            lines = self.chart_lines("/loss")
            return lines if len(lines) == 2 * len(self.runs) else None
        lines = self.wait(drawn, "a line per run and path")
        self.assertEqual(sorted((line["run_id"], line["path"], line["last_y"]) for line in lines),
                         sorted((run_id, "/" + path, last[path]) for run_id, last in self.runs
                                for path in ("loss", "accuracy")))
        self.wait_text(chart + '[data-testid="chart"]', presentation["title"])
        form = {"chart-title": "Loss and accuracy", "chart-style": "area",
                "chart-line-width": "2", "chart-legend": "show", "chart-y-min": "0",
                "chart-y-max": "", "chart-paths": "/accuracy"}
        self.wait_equal(lambda: {testid: self.first(chart + '[data-testid="%s"]' % testid, "value")
                                 for testid in form}, form, "the chart's form")

    def assert_metric_table(self, metric):
        def cells():
            return {row.get_attribute("data-run"): {
                c.get_attribute("data-path"): c.text
                # The paths' cells; the run's and source's ($run, $source) name the row.
                for c in row.find_elements("css selector", 'td[data-path^="/"]')}
                for row in self.find(metric + '[data-testid="metric-row"]')}
        want = {run_id: {"/loss": "%g" % last["loss"], "/accuracy": "%g" % last["accuracy"]}
                for run_id, last in self.runs}
        self.wait_equal(cells, want, "each run's latest values in the metric table")
        self.wait_text(metric + '[data-testid="metric-table"]', "Latest")

    def assert_snapshot_table(self, table):
        ready = table + '[data-testid="snapshot-table"][data-state="ready"]'
        self.wait_one(ready, "the snapshot table read")
        # The rows the filter keeps, by load, over both runs' latest states.
        want = sorted(((w["load"], run_id, w["name"]) for run_id, last in self.runs
                       for w in last["workers"] if w["status"] == "ok"))
        self.assertEqual(len(want), 2 * STATUSES.count("ok"))

        def rows():
            return [(row.get_attribute("data-run"), row.find_element(
                "css selector", '[data-testid="table-cell"][data-path="/name"]').text)
                for row in self.find(table + '[data-testid="table-row"]')]
        self.wait(lambda: rows() == [(run_id, name) for _, run_id, name in want],
                  "the filtered rows by load")
        self.wait_equal(lambda: self.shown(table + '[data-testid="table-filter"]', "data-path",
                                           "data-op", "data-value"),
                        [["/status", "eq", "ok"]], "the filter's chip")
        self.wait_equal(lambda: self.first(table + '[data-testid="table-header"]'
                                           '[data-path="/load"]', "data-sort"),
                        "asc", "the sorted header")
        self.wait_text(ready, "Workers")

    def assert_grid(self, grid, view):
        every = [w for _, last in self.runs for w in last["workers"]]
        self.wait_equal(lambda: sorted(label for label, in self.shown(
            grid + '[data-testid="view-panel"][data-state="drawn"] [data-testid="status-cell"]',
            "data-label")), sorted(w["name"] for w in every), "a cell per worker, named")
        self.wait_equal(lambda: {status: int(count) for status, count in self.shown(
            grid + '[data-testid="status-legend-entry"]', "data-status", "data-count")},
            dict(collections.Counter(w["status"] for w in every)), "the legend's counts")
        self.wait_text(grid, "Worker status")
        form = {"view-label": view["labelPath"], "view-columns": str(view["columns"])}
        self.wait_equal(lambda: {testid: self.first(grid + '[data-testid="%s"]' % testid, "value")
                                 for testid in form}, form, "the grid's form")


if __name__ == "__main__":
    unittest.main()
