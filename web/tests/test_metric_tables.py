"""Metric-table panels in a real browser against the real wemd: a column
hidden, a column's decimals, a search, a filter and a sort made on the page
give exactly the rows and cells expected, are stored in the panel and are
found again after a reload; and a table of queries, each stored in its own
panel, shows what each operator means over the rows the page makes (texts,
numbers, a path a source does not report), a query it cannot apply shown as
the refusal; each also asked of the daemon's rows read over a collection
holding the same rows, which must keep the same rows in the same order or
refuse alike.
"""

import json
import unittest

from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder
from workspace_support import pick_set

# Each run's latest values; lr-5 does not report accuracy.
RUNS = [("lr-1", {"loss": 0.9, "accuracy": 0.1}),
        ("lr-2", {"loss": 0.25, "accuracy": 0.5}),
        ("lr-3", {"loss": 0.125, "accuracy": 0.75}),
        ("wd-4", {"loss": 0.2, "accuracy": 0.6}),
        ("lr-5", {"loss": 0.3125})]
PATHS = ["/loss", "/accuracy"]

# (query, the runs of the rows shown: in this order when sorted, else as a set) or, for a query
# that cannot be applied, (query, the refusal's text).
QUERIES = [
    ({"search": "WD"}, {"wd-4"}),
    ({"search": "0.125"}, {"lr-3"}),
    ({"filters": [{"path": "$run", "op": "eq", "value": "lr-2"}]}, {"lr-2"}),
    ({"filters": [{"path": "$run", "op": "eq", "value": "LR-2"}]}, set()),
    ({"filters": [{"path": "$run", "op": "contains", "value": "LR-"}]},
     {"lr-1", "lr-2", "lr-3", "lr-5"}),
    ({"filters": [{"path": "/loss", "op": "eq", "value": "2e-1"}]}, {"wd-4"}),
    ({"filters": [{"path": "/accuracy", "op": "gt", "value": "0.5"}]}, {"lr-3", "wd-4"}),
    ({"filters": [{"path": "/accuracy", "op": "lt", "value": "1"},
                  {"path": "/loss", "op": "lt", "value": "0.5"}]}, {"lr-2", "lr-3", "wd-4"}),
    ({"filters": [{"path": "/loss", "op": "gt", "value": "9", "enabled": False}]},
     {name for name, _ in RUNS}),
    ({"sort": {"path": "/accuracy", "direction": "asc"}},
     ["lr-5", "lr-1", "lr-2", "wd-4", "lr-3"]),
    ({"sort": {"path": "/accuracy", "direction": "desc"}},
     ["lr-3", "wd-4", "lr-2", "lr-1", "lr-5"]),
    ({"sort": {"path": "$run", "direction": "desc"}, "search": "lr"},
     ["lr-5", "lr-3", "lr-2", "lr-1"]),
    ({"filters": [{"path": "/loss", "op": "gt", "value": "low"}]},
     "gt/lt filters require a finite JSON number"),
    ({"sort": {"path": "/lr", "direction": "asc"}}, 'unknown table column "/lr"'),
]

SHOWN = """
const table = document.querySelector(
  '[data-testid="panel"][data-id="' + arguments[0] + '"] [data-testid="metric-table"]');
if (!table) return null;
const error = table.querySelector('[data-testid="error"]');
if (error) return error.textContent;
return [...table.querySelectorAll('[data-testid="metric-row"]')].map((row) =>
  Object.fromEntries([...row.querySelectorAll('[data-testid="table-cell"]')]
    .map((cell) => [cell.dataset.path, cell.textContent])));
"""


def metric_set(experiment, set_id, panels):
    return {"id": set_id, "name": set_id, "experimentId": experiment,
            "sections": [{"id": "main", "name": "Metrics", "collapsed": False}],
            "panels": [dict({"sectionId": "main", "size": "wide", "kind": "metric-table",
                             "paths": PATHS}, **panel) for panel in panels]}


class MetricTables(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        project = d.create("/api/experiments/projects", {"name": "sweep"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": project, "name": "lr"})["id"]
        cls.run_ids = []
        for name, latest in RUNS:
            run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": name})["id"]
            recorder = Recorder(d, run_id, "sweep", "lr")
            cls.recorders.append(recorder)
            recorder.capture([{key: 2 * value for key, value in latest.items()}, latest])
            recorder.wait_stored()
            cls.run_ids.append(run_id)
        status, _, body = d.post_json("/api/charts/catalog", {"run_ids": cls.run_ids})
        assert status == 200, body
        names = dict(zip(cls.run_ids, (name for name, _ in RUNS)))
        cls.labels = {names[s["run_id"]]: s["label"] or s["source_id"]
                      for m in json.loads(body)["metrics"] for s in m["sources"]}
        # The metric table's rows as a collection of another experiment (an array's fields are
        # never charted).
        mirror = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "mirror"})["id"]
        cls.mirror_run = d.create("/api/experiments/runs",
                                  {"experiment_id": mirror, "name": "mirror"})["id"]
        recorder = Recorder(d, cls.mirror_run, "sweep", "mirror")
        cls.recorders.append(recorder)
        recorder.capture([{"rows": [dict({"run": name, "source": cls.labels[name]}, **latest)
                                    for name, latest in RUNS]}])
        recorder.wait_stored()

    def rows_read(self, query):
        """The runs of the rows the daemon's rows read keeps for `query` over
        the mirror collection, or the text of its refusal."""
        def column(path):
            return {"$run": "/run", "$source": "/source"}.get(path, path)
        body = {"run_ids": [self.mirror_run], "path": "/rows", "limit": 100,
                "filters": [dict(f, path=column(f["path"]))
                            for f in query.get("filters", []) if f.get("enabled", True)]}
        for f in body["filters"]:
            f.pop("enabled", None)
        if "search" in query:
            body["search"] = query["search"]
        if "sort" in query:
            body["sort"] = dict(query["sort"], path=column(query["sort"]["path"]))
        status, _, text = self.d.post_json("/api/tables/rows", body)
        if status != 200:
            return json.loads(text)["error"]
        return [row["cells"]["/run"]["text"] for row in json.loads(text)["rows"]]

    def open_set(self, workspace_set):
        page = "/wem/experiments/" + self.experiment_id
        self.open(page)
        pick_set(self.d, self.browser, self.experiment_id, workspace_set)
        self.open(page)
        self.wait_one('[data-testid="workspace-set"][data-id="%s"]' % workspace_set["id"])

    def shown(self, panel_id):
        return self.browser.execute_script(SHOWN, panel_id)

    def stored_panel(self, set_id, panel_id):
        status, _, body = self.d.request("GET", "/api/ui/state")
        self.assertEqual(status, 200, body)
        sets = json.loads(body)["workspaces"]["sets"]
        return next(p for s in sets if s["id"] == set_id
                    for p in s["panels"] if p["id"] == panel_id)

    def in_table(self, selector):
        return '[data-testid="metric-table"] ' + selector

    def remounted(self, act, stored, what):
        """Does `act`, a saved edit, and waits until the panel stored holds
        `stored` and the page has drawn the set again from it."""
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"metric-table\"]').wem_before = true")
        act()
        self.wait(lambda: {k: v for k, v in self.stored_panel("Edited", "t").items()
                           if k in ("columns", "query")} == stored, what + " stored")
        self.wait(lambda: self.browser.execute_script(
            "const t = document.querySelector('[data-testid=\"metric-table\"]');"
            "return t !== null && !t.wem_before"), what + " drawn")

    def column_menu(self, path):
        """Opens the menu of the column `path`; its selector."""
        self.click(self.in_table('[data-testid="table-header"][data-path="%s"] '
                                 '[data-testid="table-column-menu"]' % path),
                   "the menu of " + path)
        return self.in_table('[data-testid="table-menu"][data-path="%s"]' % path)

    # Cases.

    def test_preferences_and_query_made_on_the_page_show_and_survive_a_reload(self):
        self.open_set(metric_set(self.experiment_id, "Edited", [{"id": "t"}]))
        self.wait(lambda: len(self.shown("t") or []) == len(RUNS), "every run's row")
        stored = {}

        hide = self.column_menu("/accuracy") + ' [data-testid="table-hide"]'
        stored["columns"] = [{"id": "/accuracy", "hidden": True}]
        self.remounted(lambda: self.click(hide, "Hide"), stored, "the hidden column")
        decimals = self.column_menu("/loss") + ' [data-testid="table-decimals"]'
        stored["columns"].append({"id": "/loss", "decimals": 2})
        self.remounted(lambda: self.send_keys(decimals, "2\n"), stored, "the decimals")
        stored["query"] = {"search": "lr"}
        self.remounted(lambda: self.send_keys(self.in_table('[data-testid="table-search"]'),
                                              "lr\n"), stored, "the search")

        def add_filter():
            for box, value in (("table-filter-path", "/loss"), ("table-filter-op", "lt")):
                self.act_on(self.in_table('[data-testid="%s"]' % box),
                         lambda e: Select(e).select_by_value(value), box)
            self.send_keys(self.in_table('[data-testid="table-filter-value"]'), "0.5")
            self.click(self.in_table('[data-testid="table-filter-add"]'), "Add")
        stored["query"]["filters"] = [{"path": "/loss", "op": "lt", "value": "0.5"}]
        self.remounted(add_filter, stored, "the filter")
        sort = self.in_table('[data-testid="table-header"][data-path="/loss"] '
                             '[data-testid="table-sort"]')
        stored["query"]["sort"] = {"path": "/loss", "direction": "asc"}
        self.remounted(lambda: self.click(sort, "the loss header"), stored, "the sort")
        stored["query"]["sort"] = {"path": "/loss", "direction": "desc"}
        self.remounted(lambda: self.click(sort, "the loss header"), stored, "the sort reversed")

        expected = [{"$run": run, "$source": self.labels[run], "/loss": loss}
                    for run, loss in [("lr-5", "0.31"), ("lr-2", "0.25"), ("lr-3", "0.13")]]
        for when in ("edited", "after a reload"):
            self.wait(lambda: self.shown("t") == expected, "the rows %s" % when)
            headers = self.read_all(self.in_table('[data-testid="table-header"]'), lambda th: (
                th.get_attribute("data-path"), th.get_attribute("data-sort")))
            self.assertEqual(headers, [("$run", "none"), ("$source", "none"), ("/loss", "desc")])
            chip = self.read_one(self.in_table('[data-testid="table-filter"]'), lambda chip: [
                chip.get_attribute(a) for a in ("data-path", "data-op", "data-value")])
            self.assertEqual(chip, ["/loss", "lt", "0.5"])
            self.assertEqual(self.attribute(self.in_table('[data-testid="table-search"]'),
                                            "value"), "lr")
            self.browser.refresh()

        self.assertEqual(self.stored_panel("Edited", "t").get("columns"), stored["columns"])

    def test_each_operator_means_what_it_means_in_a_snapshot_table(self):
        panels = [{"id": "q%02d" % i, "query": query} for i, (query, _) in enumerate(QUERIES)]
        panels.append({"id": "wide", "columns": [{"id": "$run", "width": 300}]})
        self.open_set(metric_set(self.experiment_id, "Queries", panels))
        for i, (query, expected) in enumerate(QUERIES):
            with self.subTest(query=query):
                panel = "q%02d" % i
                shown = self.wait(lambda: (lambda s: None if s is None else [s])(
                    self.shown(panel)), "the panel %s" % panel)[0]
                daemon = self.rows_read(query)
                if isinstance(expected, str):
                    self.assertIn(expected, shown)
                    self.assertIn(expected, daemon)
                    continue
                runs = [row["$run"] for row in shown]
                self.assertEqual(runs if isinstance(expected, list) else set(runs), expected)
                # The order of rows of equal cells (without a sort, every row) is each table's own.
                in_order = (lambda rows: rows) if "sort" in query else set
                self.assertEqual(in_order(runs), in_order(daemon))
                for row in shown:
                    self.assertEqual(set(row), {"$run", "$source", "/loss", "/accuracy"})
        # Without a sort, the rows follow the runs as the page and the sidebar list them.
        listed = self.read_all(".chips .chip .chip-name", lambda e: e.text)
        self.assertEqual([row["$run"] for row in self.shown("wide")], listed)
        self.assertEqual(sorted(listed), sorted(name for name, _ in RUNS))
        width = self.browser.execute_script(
            "return document.querySelector('[data-testid=\"panel\"][data-id=\"wide\"] "
            "[data-testid=\"table-header\"][data-path=\"$run\"]').getBoundingClientRect().width")
        self.assertAlmostEqual(width, 300, delta=1)


if __name__ == "__main__":
    unittest.main()
