"""View panels of a workspace set in a real browser against the real wemd:
bar views and a status grid draw what the daemon's records and aggregate
reads answer for a collection in the sources' states, and follow its new
snapshots; a view added from a section starts from the picked collection and
field, and one edited in its form is stored and drawn the same after a reload.
"""

import collections
import json
import unittest

from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, new_experiment
from workspace_support import pick_set

# The collection: workers by name, each with a status, a host and a load.
WORKERS = {
    "w0": {"status": "ok", "host": "node-a", "load": 0.5},
    "w1": {"status": "ok", "host": "node-a", "load": 1.25},
    "w2": {"status": "failed", "host": "node-b", "load": 3},
    "w3": {"status": "degraded", "host": "node-b", "load": 0.75},
    "w4": {"status": "ok", "host": "node-c", "load": 2},
    "w5": {"status": "failed", "host": "node-c", "load": 0.25},
    "w6": {"status": "ok", "host": "node-c", "load": 1},
}
# Two sources of one run, so that a group's measure is combined over them.
SECOND_SOURCE_WORKERS = {
    "v0": {"status": "ok", "host": "node-d", "load": 4},
    "v1": {"status": "failed", "host": "node-a", "load": 0.5},
}

# An array collection: its positions are no identity, so a grid added on it takes a field.
JOBS = [{"name": "eval", "state": "running"}, {"name": "ckpt", "state": "done"},
        {"name": "export", "state": "failed"}]

SECTION = "section_views"
LIMIT_REFUSAL = "bar limit must be 1..50 and decimals must be 0..20"


def bar(categoryPath, aggregation="count", valuePaths=(), order="value-desc", limit=20, **more):
    view = {"type": "bar", "categoryPath": categoryPath, "valuePaths": list(valuePaths),
            "aggregation": aggregation, "orientation": "horizontal", "layout": "grouped",
            "order": order, "limit": limit}
    view.update(more)
    return view


GRID = {"type": "status-grid", "idPaths": ["$key"], "statusPath": "/status",
        "labelPath": "/host", "density": "comfortable", "colors": {"failed": "#c62f3a"}}

# The views of the set the page opens on, by panel id.
VIEWS = {
    "count-by-status": bar("/status"),
    "load-by-host": bar("/host", "sum", ["/load"], order="label"),
    "max-load-by-status": bar("/status", "max", ["/load"], limit=2),
    "grid": GRID,
}


class WorkspaceViews(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment_id = new_experiment(d, "cluster", "fleet")
        cls.run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": "night"})["id"]
        for role, workers in (("trainer", WORKERS), ("evaluator", SECOND_SOURCE_WORKERS)):
            recorder = Recorder(d, cls.run_id, "cluster", "fleet", role=role)
            cls.recorders.append(recorder)
            recorder.capture([{"loss": 1.0, "workers": workers, "jobs": JOBS}])
            recorder.wait_stored()

    def view_set(self, name):
        panels = [{"id": panel_id, "sectionId": SECTION, "size": "normal",
                   "kind": "snapshot-table", "path": "/workers", "view": view}
                  for panel_id, view in VIEWS.items()]
        return {"id": "set_" + name, "name": name, "experimentId": self.experiment_id,
                "sections": [{"id": SECTION, "name": "Fleet", "collapsed": False}],
                "panels": panels}

    def open_with(self, workspace_set):
        self.open("/wem/")
        self.wait_one('[data-testid="view"]')
        pick_set(self.d, self.browser, self.experiment_id, workspace_set)
        self.open("/wem/experiments/%s" % self.experiment_id)

    def drawn_panel(self, panel_id):
        """The selector of the panel `panel_id`, once its view is drawn (the
        page draws a view anew when its records change: a case reads it
        through the selector)."""
        selector = '[data-testid="panel"][data-id="%s"]' % panel_id
        view = selector + ' [data-testid="view-panel"]'
        state = self.wait(lambda: (lambda s: s if s != "loading" else None)(
            self.attribute(view, "data-state")), "the view of %s drawn" % panel_id)
        if state != "drawn":
            self.fail("the view of %s: %s" % (panel_id, self.text(view)))
        return selector

    def stored_panels(self, name):
        status, _, body = self.d.request("GET", "/api/ui/state")
        self.assertEqual(status, 200, body)
        sets = json.loads(body)["workspaces"]["sets"]
        return next(s for s in sets if s["name"] == name)["panels"]

    def ask(self, path, body):
        status, _, text = self.d.post_json(path, body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    # What the daemon answers, in the page's terms.

    def aggregate(self, view):
        """[(category, value)] of the bar view's groups over both sources, as
        the aggregate read gives them."""
        counted = view["aggregation"] == "count"
        measures = ([{"id": "m", "op": "count"}] if counted else
                    [{"id": "m", "op": view["aggregation"], "path": view["valuePaths"][0]}])
        answer = self.ask("/api/snapshots/aggregate", {
            "run_ids": [self.run_id], "path": "/workers", "group_by": [view["categoryPath"]],
            "measures": measures, "limit": 256})
        combine = {"count": sum, "sum": sum, "min": min, "max": max}[view["aggregation"]]
        return {group["cells"][0]["text"]: combine(
            float(series["measures"]["m"]["value"]["text"]) for series in group["series"])
            for group in answer["groups"]}

    def records(self, view, collection="/workers"):
        """{identity: status} of every record, as the records read gives them."""
        answer = self.ask("/api/snapshots/records", {
            "run_ids": [self.run_id], "path": collection, "identity_paths": view["idPaths"],
            "columns": [view["statusPath"]]})
        return {identity: row["cells"][view["statusPath"]]["text"]
                for identity, row in zip(answer["identities"], answer["rows"])}

    def bars(self, panel):
        return self.read_all(panel + ' [data-testid="view-bar"]', lambda b: (
            b.get_attribute("data-category"), float(b.get_attribute("data-value"))))

    def cells(self, panel):
        """[(identity, status, label, colour)] of each cell of the grid in `panel`."""
        return self.read_all(panel + ' [data-testid="status-cell"]', lambda c: (
            c.get_attribute("data-identity"), c.get_attribute("data-status"),
            c.get_attribute("data-label"), c.value_of_css_property("background-color")))

    # Cases.

    def test_views_draw_what_the_records_and_aggregate_reads_answer(self):
        every = {**WORKERS, **SECOND_SOURCE_WORKERS}
        # The daemon's reads checked once against the states themselves.
        self.assertEqual(self.aggregate(VIEWS["count-by-status"]),
                         dict(collections.Counter(w["status"] for w in every.values())))
        self.open_with(self.view_set("Views"))

        for panel_id in ("count-by-status", "load-by-host", "max-load-by-status"):
            view = VIEWS[panel_id]
            with self.subTest(panel_id):
                expected = sorted(self.aggregate(view).items(), key=lambda g: (-g[1], g[0]))
                if view["order"] == "label":
                    expected.sort()
                shown = self.bars(self.drawn_panel(panel_id))
                if view["order"] != "label":
                    # Equal values may come in either order; their values may not.
                    self.assertEqual([v for _, v in shown], [v for _, v in expected][:len(shown)])
                    shown.sort(key=lambda g: (-g[1], g[0]))
                self.assertEqual(shown, expected[:view["limit"]])

        grid = self.drawn_panel("grid")
        cells = self.cells(grid)
        self.assertEqual({identity: status for identity, status, _, _ in cells},
                         self.records(GRID))
        self.assertEqual(len(cells), len(every))
        self.assertEqual(sorted(label for _, _, label, _ in cells),
                         sorted(w["host"] for w in every.values()))
        legend = dict(self.read_all(grid + ' [data-testid="status-legend-entry"]', lambda e: (
            e.get_attribute("data-status"), int(e.get_attribute("data-count")))))
        self.assertEqual(legend, dict(collections.Counter(w["status"] for w in every.values())))
        # The view's own colour for a status, else another one per status.
        colour = {status: colour for _, status, _, colour in cells}
        self.assertEqual(colour["failed"], "rgba(198, 47, 58, 1)")
        self.assertEqual(len(set(colour.values())), len(colour))

    def empty_set(self, name):
        return {"id": "set_" + name, "name": name, "experimentId": self.experiment_id,
                "sections": [{"id": SECTION, "name": "Fleet", "collapsed": False}],
                "panels": []}

    def add_view(self, set_name, collection, kind, field):
        """Adds a view through the section's form; the stored panel once drawn."""
        held = len(self.stored_panels(set_name))
        self.click('[data-testid="view-add"]', "the add-view button")
        offered = '[data-testid="view-add-collection"]'
        self.wait(lambda: collection in self.read_one(offered, lambda s: [
            o.get_attribute("value") for o in Select(s).options]), "the collections")
        for select, value in ((offered, collection), ('[data-testid="view-add-type"]', kind),
                              ('[data-testid="view-add-field"]', field)):
            self.act_on(select, lambda e: Select(e).select_by_value(value), select)
        self.click('[data-testid="view-add-apply"]', "the add button")
        self.wait(lambda: len(self.stored_panels(set_name)) > held, "the view panel stored")
        stored = self.stored_panels(set_name)[-1]
        self.assertEqual((stored["kind"], stored["path"]), ("snapshot-table", collection))
        self.drawn_panel(stored["id"])
        return stored

    def test_a_grid_edited_in_its_form_survives_a_reload(self):
        self.open_with(self.empty_set("Grid"))
        panel_id = self.add_view("Grid", "/workers", "status-grid", "/status")["id"]
        panel = '[data-testid="panel"][data-id="%s"] ' % panel_id
        self.click(panel + '[data-testid="panel-edit"]', "the edit button")
        for testid, text in (("view-label", "/host"), ("view-group", "/host"),
                             ("view-columns", "4"), ("view-colors", "ok=#00ff00, failed=#0000ff")):
            self.send_keys(panel + '[data-testid="%s"]' % testid, text)
        self.act_on(panel + '[data-testid="view-density"]',
                 lambda e: Select(e).select_by_value("compact"), "the density")
        self.click(panel + '[data-testid="panel-apply"]', "the apply button")
        want = {"type": "status-grid", "idPaths": ["$key"], "statusPath": "/status",
                "labelPath": "/host", "groupPath": "/host", "density": "compact", "columns": 4,
                "colors": {"failed": "#0000ff", "ok": "#00ff00"}}
        self.wait(lambda: self.stored_panels("Grid")[0]["view"] == want, "the edited grid stored")

        self.browser.refresh()
        grid = self.drawn_panel(panel_id)
        groups = dict(self.read_all(grid + ' [data-testid="status-group"]', lambda g: (
            g.get_attribute("data-group"),
            len(g.find_elements("css selector", '[data-testid="status-cell"]')))))
        every = {**WORKERS, **SECOND_SOURCE_WORKERS}
        self.assertEqual(groups, dict(collections.Counter(w["host"] for w in every.values())))
        colour = {status: colour for _, status, _, colour in self.cells(grid)}
        self.assertEqual((colour["ok"], colour["failed"]),
                         ("rgba(0, 255, 0, 1)", "rgba(0, 0, 255, 1)"))

    def test_views_follow_the_new_snapshots_of_a_live_run(self):
        trainer = self.recorders[0]
        self.open_with(self.view_set("Live"))
        self.drawn_panel("grid")
        changed = dict(WORKERS, w2=dict(WORKERS["w2"], status="ok"),
                       w7={"status": "failed", "host": "node-d", "load": 2.5})

        def capture(workers):
            trainer.capture([{"loss": 0.5, "workers": workers, "jobs": JOBS}])
            trainer.wait_stored()
        # The other cases read the first states.
        self.addCleanup(capture, WORKERS)
        capture(changed)

        def grid_cells():
            return {c.get_attribute("data-identity"): c.get_attribute("data-status") for c in
                    self.find('[data-testid="panel"][data-id="grid"] '
                              '[data-testid="status-cell"]')}
        records = self.records(GRID)
        self.assertEqual(len(records), len(changed) + len(SECOND_SOURCE_WORKERS))
        self.wait(lambda: grid_cells() == records, "the grid of the new snapshot")
        counts = self.aggregate(VIEWS["count-by-status"])
        self.wait(lambda: dict(self.bars(self.drawn_panel("count-by-status"))) == counts,
                  "the bars of the new snapshot")

    def test_a_view_added_starts_from_the_picked_collection_and_field(self):
        self.open_with(self.empty_set("Started"))
        cases = [
            ("/workers", "bar", "/status", bar("/status")),
            ("/workers", "status-grid", "/status",
             {"type": "status-grid", "idPaths": ["$key"], "statusPath": "/status",
              "density": "comfortable"}),
            ("/jobs", "status-grid", "/state",
             {"type": "status-grid", "idPaths": ["/name"], "statusPath": "/state",
              "density": "comfortable"}),
        ]
        for collection, kind, field, view in cases:
            with self.subTest(collection=collection, kind=kind):
                stored = self.add_view("Started", collection, kind, field)
                self.assertEqual(stored["view"], view)
        # The grid of the array: a cell per job, identified by its name.
        cells = {identity: status
                 for identity, status, _, _ in self.cells(self.drawn_panel(stored["id"]))}
        self.assertEqual(cells, self.records(view, "/jobs"))
        self.assertEqual(sorted(cells.values()), sorted(2 * [j["state"] for j in JOBS]))

    def test_a_view_added_from_a_section_and_edited_survives_a_reload(self):
        self.open_with(self.empty_set("Added"))
        panel_id = self.add_view("Added", "/workers", "bar", "/status")["id"]
        panel = '[data-testid="panel"][data-id="%s"] ' % panel_id

        self.click(panel + '[data-testid="panel-edit"]', "the edit button")
        self.type_over(panel + '[data-testid="view-category"]', "/host")
        self.act_on(panel + '[data-testid="view-aggregation"]',
                 lambda e: Select(e).select_by_value("sum"), "the aggregation")
        self.send_keys(panel + '[data-testid="view-values"]', "/load")
        self.act_on(panel + '[data-testid="view-order"]',
                 lambda e: Select(e).select_by_value("label"), "the order")
        self.type_over(panel + '[data-testid="view-limit"]', "3")
        self.send_keys(panel + '[data-testid="view-unit"]', "cores")
        self.click(panel + '[data-testid="panel-apply"]', "the apply button")
        want = bar("/host", "sum", ["/load"], order="label", limit=3, unit="cores")
        self.wait(lambda: self.stored_panels("Added")[0]["view"] == want, "the edited view stored")

        self.browser.refresh()
        shown = self.wait(lambda: self.bars(self.drawn_panel(panel_id)) or None,
                          "the edited view's bars after the reload")
        self.assertEqual(shown, sorted(self.aggregate(want).items())[:3])
        titles = self.read_all(panel + '[data-testid="view-bar"]',
                               lambda b: b.get_attribute("title"))
        self.assertTrue(all(t.endswith(" cores") for t in titles), titles)

        # A setting the store refuses: its text beside the panel, the stored view kept.
        self.click(panel + '[data-testid="panel-edit"]', "the edit button")
        self.type_over(panel + '[data-testid="view-limit"]', "51")
        self.click(panel + '[data-testid="panel-apply"]', "the apply button")
        self.wait(lambda: LIMIT_REFUSAL in self.text(panel + '[data-testid="panel-trouble"]'),
                  "the refusal beside the panel")
        self.assertEqual(self.stored_panels("Added")[0]["view"], want)


if __name__ == "__main__":
    unittest.main()
