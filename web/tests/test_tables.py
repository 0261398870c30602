"""Snapshot-table panels in a real browser against the real wemd: a panel
built through the page whose search, filter and sort give the rows the rows
read gives (asked of the daemon itself) and are found again after a reload;
column preferences (hidden, decimals, dragged width) saved and found again;
paging; a column's summary; a table following a running run's new snapshots;
and saves the store refuses (a search or a filter too long, a panel id a byte
over the bound), shown beside the panel. The experiment also has a run whose
source has delivered nothing yet.
"""

import json
from decimal import ROUND_HALF_UP, Decimal
import unittest

from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, new_experiment
from workspace_support import pick_set

WORKERS = 60
STATUSES = ("ok", "slow", "down")
SNAPSHOTS = 4
COLLECTION = "/workers"
# The panel's page size.
PAGE_ROWS = 25
COLUMN_WIDTH_DEFAULT = 140
# The longest id the store takes for a panel, in bytes of UTF-8.
PANEL_ID_BYTES_MAX = 256

# Every workspace save the page makes from here on names the panel `arguments[0]` by
# `arguments[1]` instead.
RENAME_PANEL_IN_SAVES = """
const [from, to] = arguments;
const real = window.fetch;
window.fetch = (path, init) => {
  if (path === "/api/ui/workspaces" && init && init.method === "PUT") {
    const save = JSON.parse(init.body);
    for (const set of save.sets)
      for (const panel of set.panels) if (panel.id === from) panel.id = to;
    init = {...init, body: JSON.stringify(save)};
  }
  return real(path, init);
};
"""


def worker_state(step):
    """The fleet as a training loop would publish it: a record per worker
    (keyed by its name), with a number that moves between snapshots."""
    workers = {}
    for i in range(WORKERS):
        name = "w%02d" % i
        workers[name] = {"name": name, "throughput": round(100.0 + 7.25 * i + 1.5 * step, 3),
                         "status": STATUSES[i % len(STATUSES)]}
    return {"loss": 1.0 / (step + 1), "workers": workers,
            "layers": [{"name": "conv%d" % i, "grad": i / 10} for i in range(3)]}


def table_set(experiment, set_id, panel=None):
    """A set of one section, holding `panel` (a snapshot table of the
    workers with the members given) unless None."""
    panels = []
    if panel is not None:
        panels = [dict({"id": "table", "sectionId": "main", "size": "wide",
                        "kind": "snapshot-table", "path": COLLECTION}, **panel)]
    return {"id": set_id, "name": set_id, "experimentId": experiment,
            "sections": [{"id": "main", "name": "Fleet", "collapsed": False}], "panels": panels}


class SnapshotTables(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment_id = new_experiment(d, "fleet", "workers")
        cls.run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": "run-a"})["id"]
        recorder = Recorder(d, cls.run_id, "fleet", "workers")
        cls.recorders.append(recorder)
        recorder.capture([worker_state(step) for step in range(SNAPSHOTS)])
        recorder.wait_stored()
        cls.source_id = recorder.source_id
        # A run that has just started: its source has delivered nothing yet, which the rows read
        # refuses; the tables show the other runs meanwhile.
        starting = d.create("/api/experiments/runs",
                            {"experiment_id": cls.experiment_id, "name": "run-b"})["id"]
        cls.recorders.append(Recorder(d, starting, "fleet", "workers"))

    # The page.

    def open_set(self, set_id, panel=None):
        """The experiment's page showing a set of its own (stored for this
        browser when it is not yet)."""
        experiment_page = "/wem/experiments/" + self.experiment_id
        self.open(experiment_page)
        pick_set(self.d, self.browser, self.experiment_id,
                 table_set(self.experiment_id, set_id, panel))
        self.open(experiment_page)
        self.wait_one('[data-testid="workspace-set"][data-id="%s"]' % set_id)

    def in_table(self, selector=""):
        return ('[data-testid="snapshot-table"] ' + selector).strip()

    def shown(self):
        """What the ready table shows: (offset, total, [(row key, {column
        path: text})]), or None while it reads."""
        return self.browser.execute_script("""
            const table = document.querySelector('[data-testid="snapshot-table"]');
            if (!table || table.dataset.state !== "ready") return null;
            const rows = [...table.querySelectorAll('[data-testid="table-row"]')].map((row) => [
              row.dataset.key,
              Object.fromEntries([...row.querySelectorAll('[data-testid="table-cell"]')]
                .map((cell) => [cell.dataset.path, cell.textContent]))]);
            return [Number(table.dataset.offset), Number(table.dataset.total), rows];""")

    def wait_shows(self, expected, what):
        self.wait(lambda: self.shown() == expected, what)

    def headers(self):
        return self.read_all('[data-testid="table-header"]', lambda th: (
            th.get_attribute("data-path"), th.get_attribute("data-sort")))

    def remounted(self, act):
        """Does `act`, a saved edit, and waits until the page has drawn the
        set again from the document the save stored."""
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"snapshot-table\"]').wem_before = true")
        act()
        self.wait(lambda: self.browser.execute_script(
            "const t = document.querySelector('[data-testid=\"snapshot-table\"]');"
            "return t !== null && !t.wem_before && t.dataset.state === 'ready'"),
            "the table drawn from the saved panel")

    def column_menu(self, path):
        """Opens the menu of the column `path`; its selector."""
        self.click('[data-testid="table-header"][data-path="%s"] '
                   '[data-testid="table-column-menu"]' % path, "the menu of %s" % path)
        return '[data-testid="table-menu"][data-path="%s"]' % path

    # The daemon.

    def rows_read(self, query, offset=0, hidden=(), decimals=None):
        """What the page should show for `query`, as the rows read answers it."""
        body = dict({"run_ids": [self.run_id], "path": COLLECTION, "offset": offset,
                     "limit": PAGE_ROWS}, **query)
        status, _, text = self.d.post_json("/api/tables/rows", body)
        self.assertEqual(status, 200, text)
        page = json.loads(text)
        shown = [c["path"] for c in page["columns"] if c["path"] not in hidden]
        decimals = decimals or {}

        def cell_text(path, cell):
            if path in decimals and cell["kind"] == "number":
                # Rounded in decimal from the recorded text, a tie away from zero.
                places = Decimal(1).scaleb(-decimals[path])
                return "{:f}".format(Decimal(cell["text"]).quantize(places, ROUND_HALF_UP))
            return cell["text"]
        rows = [[row["row_key"], {path: cell_text(path, row["cells"][path]) for path in shown}]
                for row in page["rows"]]
        return [page["offset"], page["total"], rows]

    def stored_panel(self, set_id):
        status, _, body = self.d.request("GET", "/api/ui/state")
        self.assertEqual(status, 200, body)
        sets = json.loads(body)["workspaces"]["sets"]
        workspace_set = next(s for s in sets if s["id"] == set_id)
        return next((p for p in workspace_set["panels"] if p["kind"] == "snapshot-table"), None)

    # Cases.

    def test_a_table_built_on_the_page_shows_the_rows_read_for_its_query(self):
        self.open_set("Built")
        add = '[data-testid="panel-add-collection"]'
        offered, first = self.wait(lambda: (lambda paths: len(paths[0]) >= 3 and paths)(
            self.read_one(add, lambda e: (
                [o.get_attribute("data-path") for o in Select(e).options],
                Select(e).first_selected_option.get_attribute("data-path")))),
            "the catalog's collections")
        self.assertEqual(sorted(offered), ["", "/layers", COLLECTION])
        # Offered first: the collection with the most rows, not the first one found.
        self.assertEqual(first, COLLECTION)
        self.act_on(add, lambda e: Select(e).select_by_value(COLLECTION), "the collection")
        self.click('[data-testid="panel-add-snapshot-table"]', "the add button")
        self.wait_shows(self.rows_read({}), "the whole collection's first page")

        # A search, a filter and a sort, each saved as the panel's query.
        self.send_keys(self.in_table('[data-testid="table-search"]'), "w1\n")
        query = {"search": "w1"}
        self.wait(lambda: self.stored_panel("Built").get("query") == query, "the search stored")
        self.wait_shows(self.rows_read(query), "the searched rows")

        for box, value in (("table-filter-path", "/status"), ("table-filter-op", "eq")):
            self.act_on(self.in_table('[data-testid="%s"]' % box),
                     lambda e: Select(e).select_by_value(value), box)
        self.send_keys(self.in_table('[data-testid="table-filter-value"]'), "ok")
        self.click('[data-testid="table-filter-add"]', "the add-filter button")
        query["filters"] = [{"path": "/status", "op": "eq", "value": "ok"}]
        self.wait(lambda: self.stored_panel("Built").get("query") == query, "the filter stored")
        self.wait_shows(self.rows_read(query), "the filtered rows")

        sort = '[data-testid="table-header"][data-path="/throughput"] [data-testid="table-sort"]'
        for direction in ("asc", "desc"):
            self.click(sort, "the throughput header")
            query["sort"] = {"path": "/throughput", "direction": direction}
            self.wait(lambda: self.stored_panel("Built").get("query") == query,
                      "the %s sort stored" % direction)
            self.wait_shows(self.rows_read(query), "the rows sorted %s" % direction)
        expected = self.rows_read(query)
        self.assertEqual([key for key, _ in expected[2]], ["w18", "w15", "w12"],
                         "the daemon's own answer is what the query means")

        self.browser.refresh()
        self.wait_shows(expected, "the same rows after the reload")
        self.assertEqual(self.attribute(self.in_table('[data-testid="table-search"]'), "value"),
                         "w1")
        chip = self.read_one(self.in_table('[data-testid="table-filter"]'), lambda chip: [
            chip.get_attribute(a) for a in ("data-path", "data-op", "data-value")])
        self.assertEqual(chip, ["/status", "eq", "ok"])
        self.assertIn(("/throughput", "desc"), self.headers())

        # A filter switched off is kept in the query and no longer narrows the rows.
        self.click(self.in_table('[data-testid="table-filter-enabled"]'), "the filter's switch")
        query["filters"][0]["enabled"] = False
        self.wait(lambda: self.stored_panel("Built").get("query") == query, "the filter off")
        self.wait_shows(self.rows_read({"search": "w1", "sort": query["sort"]}),
                        "the rows without the switched-off filter")

    def test_column_preferences_are_saved_and_found_again(self):
        self.open_set("Columns", {})
        self.wait_shows(self.rows_read({}), "the first page")

        hide = self.column_menu("/status") + ' [data-testid="table-hide"]'
        self.remounted(lambda: self.click(hide, "Hide"))
        self.assertEqual(self.stored_panel("Columns").get("columns"),
                         [{"id": "/status", "hidden": True}])
        decimals = self.column_menu("/throughput") + ' [data-testid="table-decimals"]'
        self.remounted(lambda: self.send_keys(decimals, "2\n"))
        self.assertEqual(self.stored_panel("Columns").get("columns"),
                         [{"id": "/status", "hidden": True}, {"id": "/throughput", "decimals": 2}])

        # Dragged by its right edge, within the widths the store takes: to the window's right
        # and left ends for the bounds.
        edge = ('[data-testid="table-header"][data-path="/name"] [data-testid="table-resize"]')
        for target, expected in ((60, COLUMN_WIDTH_DEFAULT + 60), ("right", 800), ("left", 70),
                                 (35, 105)):
            x, right = self.browser.execute_script(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return [r.left + r.width / 2, window.innerWidth];", edge)
            dx = {"right": int(right - 3 - x), "left": int(3 - x)}.get(target, target)
            self.remounted(lambda: self.point(edge, lambda e, actions: actions.click_and_hold(e)
                                              .move_by_offset(dx, 0).release(), "the drag"))
            stored = {c["id"]: c for c in self.stored_panel("Columns")["columns"]}
            self.assertEqual(stored["/name"].get("width"), expected, "a drag of %d px" % dx)

        wanted = self.rows_read({}, hidden={"/status"}, decimals={"/throughput": 2})
        self.browser.refresh()
        self.wait_shows(wanted, "the rows with the column preferences after the reload")
        self.assertNotIn("/status", [path for path, _ in self.headers()])
        shown_width = self.browser.execute_script(
            "return document.querySelector('[data-testid=\"table-header\"][data-path=\"/name\"]')"
            ".getBoundingClientRect().width")
        self.assertAlmostEqual(shown_width, 105, delta=1)

        self.click('[data-testid="table-column-show"][data-path="/status"]', "show /status")
        self.wait(lambda: self.stored_panel("Columns").get("columns")
                  == [{"id": "/throughput", "decimals": 2}, {"id": "/name", "width": 105}],
                  "the column shown again")
        self.wait_shows(self.rows_read({}, decimals={"/throughput": 2}), "every column again")

    def test_paging_shows_the_next_rows(self):
        self.open_set("Pages", {})
        pages = [self.rows_read({}, offset) for offset in range(0, WORKERS, PAGE_ROWS)]
        self.assertEqual([page[0] for page in pages], [0, 25, 50])
        self.assertEqual(len(pages[-1][2]), WORKERS - 50)
        self.wait_shows(pages[0], "the first page")
        for page in pages[1:]:
            self.click('[data-testid="table-next"]', "the next button")
            self.wait_shows(page, "the page from %d" % page[0])
        self.assertIsNotNone(self.attribute(self.in_table('[data-testid="table-next"]'),
                                            "disabled"))
        self.assertEqual(self.text(self.in_table('[data-testid="table-page"]')), "51–60 of 60")
        self.click('[data-testid="table-prev"]', "the previous button")
        self.wait_shows(pages[1], "the middle page again")

        # Its title and sources from the form.
        self.click('[data-testid="panel-edit"]', "the edit button")
        self.send_keys('[data-testid="table-title"]', "Fleet")
        self.send_keys('[data-testid="table-sources"]', self.source_id)
        self.click('[data-testid="panel-apply"]', "the apply button")
        self.wait(lambda: {k: v for k, v in self.stored_panel("Pages").items()
                           if k in ("title", "sourceIds")}
                  == {"title": "Fleet", "sourceIds": [self.source_id]}, "the form's edit stored")
        self.wait(lambda: "Fleet" in self.text(self.in_table()), "the title shown")
        # Other sources are another query: back to its first page.
        self.wait_shows(pages[0], "the first page of the sources named")

    def test_a_columns_summary_shows_the_summary_reads_figures(self):
        query = {"sort": {"path": "/throughput", "direction": "desc"}}
        self.open_set("Summary", {"query": query})
        page = self.rows_read(query)
        self.wait_shows(page, "the first page")
        self.click(self.column_menu("/throughput") + ' [data-testid="table-summary-open"]',
                   "the summary's button")
        summary = '[data-testid="table-summary"][data-path="/throughput"]'

        paths = ["%s/%s/throughput" % (COLLECTION, key) for key, _ in page[2]]
        status, _, text = self.d.post_json("/api/tables/summary", {
            "run_ids": [self.run_id], "source_ids": [self.source_id], "paths": paths})
        self.assertEqual(status, 200, text)
        stats = ("count", "current", "minimum", "average", "p95", "maximum")

        def figure(value):
            return None if value in (None, "null") else float(value)
        expected = [(row["path"], row["source_id"], [figure(row[s]) for s in stats])
                    for row in json.loads(text)["rows"]]
        self.assertEqual(len(expected), PAGE_ROWS)
        self.assertEqual(expected[0][2][0], self.recorders[0].captured,
                         "each row's every snapshot counted")
        shown = self.read_all(summary + ' [data-testid="table-summary-row"]', lambda row: (
            row.get_attribute("data-path"), row.get_attribute("data-source"),
            [figure(row.find_element("css selector", 'td[data-stat="%s"]' % s)
                    .get_attribute("data-value")) for s in stats]))
        self.assertEqual(shown, expected)

    def test_a_table_follows_the_new_snapshots_of_a_running_run(self):
        query = {"sort": {"path": "/throughput", "direction": "desc"}}
        self.open_set("Live", {"query": query})
        before = self.rows_read(query)
        self.wait_shows(before, "the first page")
        self.browser.execute_script(
            "document.querySelector('[data-testid=\"table-header\"]').wem_before = true")

        recorder = self.recorders[0]
        recorder.capture([worker_state(recorder.captured)])
        recorder.wait_stored()
        after = self.rows_read(query)
        self.assertNotEqual(after, before)
        self.wait_shows(after, "the rows of the new snapshot")
        self.assertTrue(self.browser.execute_script(
            "return document.querySelector('[data-testid=\"table-header\"]').wem_before"),
            "the table is redrawn in place")

    def test_refused_saves_show_the_stores_text_beside_the_panel(self):
        over = "x" * 4097
        # Panel ids are the page's own: one a byte over the store's bound (and fewer characters
        # than bytes) is put into the save the page makes of a search.
        long_id = "é" * 128 + "x"
        self.assertEqual(len(long_id.encode()), PANEL_ID_BYTES_MAX + 1)
        cases = [
            # (what is refused, the box typed into, its text, the panel's id in the save)
            ("search", "table-search", over, None, "table search exceeds 4096 bytes"),
            ("filter", "table-filter-value", over, None,
             "at most 32 filters with 4096-byte strings are allowed"),
            ("panel id", "table-search", "w1", long_id, "invalid or duplicate panel ID"),
        ]
        for refused, box, text, panel_id, refusal in cases:
            with self.subTest(refused=refused):
                set_id = "Refused " + refused
                self.open_set(set_id, {})
                first = self.rows_read({})
                self.wait_shows(first, "the first page")
                if panel_id is not None:
                    self.browser.execute_script(RENAME_PANEL_IN_SAVES, "table", panel_id)
                self.act_on(self.in_table('[data-testid="%s"]' % box),
                         lambda e: self.browser.execute_script(
                             "arguments[0].value = arguments[1];"
                             "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                             e, text), box)
                if box == "table-filter-value":
                    self.click('[data-testid="table-filter-add"]', "the add-filter button")
                self.wait(lambda: refusal in self.text(
                    '[data-testid="panel"][data-kind="snapshot-table"] '
                    '[data-testid="panel-trouble"]'), "the refusal beside the panel")
                self.assertNotIn(refusal, self.text('[data-testid="workspace-trouble"]'))
                self.assertNotIn("query", self.stored_panel(set_id))
                self.assertEqual(self.stored_panel(set_id)["id"], "table")
                self.assertEqual(self.shown(), first)


if __name__ == "__main__":
    unittest.main()
