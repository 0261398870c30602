"""What an open page reads while nothing changes, and what a live chart reads
while its run records: an experiment page whose runs are finished, or whose
trainers stopped answering, sits with its runs table open and reads no chart
catalog and no history, and its lists come back 304 (the answer it holds),
also while the daemon scrapes the sources that stopped answering;
a live chart asks only for the points after those it holds.

The page's reads are counted by a wrapper around its `fetch`, installed by the
test once the page has drawn, which notes each request's method, path, body,
If-None-Match and status.
"""

import json
import unittest

from browser_support import BrowserTest, Recorder, new_experiment, wait_until
from workspace_support import pick_set

LOSS = "/train/loss"
RUNS = 8
STEPS = 40
# The experiment whose workspace set shows a snapshot table and a view of a collection.
TABLES = "no contact, tables"
GRID = {"type": "status-grid", "idPaths": ["/name"], "statusPath": "/status", "labelPath": "/name",
        "groupPath": "/name", "valuePath": "/queue", "density": "compact", "cellSize": 12,
        "gap": 2}

# Notes every read the page makes from now on in window.wemReads.
RECORD_READS = """
if (window.wemReads === undefined) {
  window.wemReads = [];
  const original = window.fetch;
  window.fetch = async (input, init) => {
    const response = await original(input, init);
    const headers = (init && init.headers) || {};
    window.wemReads.push({
      method: (init && init.method) || "GET",
      url: String(input),
      body: (init && typeof init.body === "string") ? init.body : null,
      tag: headers["if-none-match"] === undefined ? null : headers["if-none-match"],
      status: response.status,
    });
    return response;
  };
}
"""
READS = "return window.wemReads || [];"


def path_of(read):
    return read["url"].split("?")[0]


class IdleReads(BrowserTest):
    """Experiments of finished runs and of runs whose trainer stopped
    answering."""

    @classmethod
    def populate(cls):
        cls.experiments, cls.runs = {}, {}
        for kind in ("finished", "no contact", TABLES):
            experiment_id = new_experiment(cls.d, "idle " + kind, kind)
            run_ids = [cls.d.create("/api/experiments/runs",
                                    {"experiment_id": experiment_id,
                                     "name": "%s-%d" % (kind, k)})["id"] for k in range(RUNS)]
            for k, run_id in enumerate(run_ids):
                recorder = Recorder(cls.d, run_id, "idle", kind)
                recorder.capture_stored([{"train": {"loss": 1.0 / (1 + step + k)},
                                          "workers": [{"name": "w%d" % w, "status": "ok",
                                                       "queue": step % 5} for w in range(3)]}
                                         for step in range(STEPS)])
                recorder.close()
            for run_id in run_ids:
                cls.wait_stale(run_id)
                if kind == "finished":
                    cls.patch("/api/experiments/runs/" + run_id, {"status": "finished"})
                    cls.end_sources(run_id)
            cls.experiments[kind] = experiment_id
            cls.runs[kind] = run_ids

    @classmethod
    def patch(cls, path, value):
        status, _, body = cls.d.request("PATCH", path, json.dumps(value).encode(),
                                        {"content-type": "application/json"})
        if status != 200:
            raise AssertionError("PATCH %s answered %d %r" % (path, status, body))

    @classmethod
    def end_sources(cls, run_id):
        for source_id in cls.d.sources(run_id):
            cls.patch("/api/experiments/sources/" + source_id, {"state": "ended"})

    @classmethod
    def wait_stale(cls, run_id):
        wait_until(lambda: all(s["state"] == "stale" for s in cls.d.sources(run_id).values()),
                   "the closed source of %s to go stale" % run_id)

    def open_experiment(self, kind, runs_table):
        self.open("/wem/experiments/" + self.experiments[kind])
        self.wait(lambda: len(self.chart_lines(LOSS)) > 0, "the loss chart of %s" % kind)
        if runs_table:
            self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
            self.wait(lambda: self.find('[data-testid="runs-section"][data-stats-ready]'),
                      "the runs table's statistics")
        self.browser.execute_script(RECORD_READS)

    def reads(self):
        return self.browser.execute_script(READS)

    def test_an_idle_page_reads_no_chart_and_its_lists_come_back_unchanged(self):
        # A source that stopped answering is still scraped, and fails each time as before: that
        # changes no list, so its page's lists come back 304 as a finished experiment's do. The
        # case of trainers out of contact comes first, and its sources are ended after it.
        for kind in ("no contact", "finished"):
            with self.subTest(kind):
                self.open_experiment(kind, runs_table=True)
                # The page was drawn with its experiment's lists, so every read of them since
                # asks with the tag of the answer it holds, and comes back 304.
                self.wait(lambda: self.settled(kind), "the lists read again with their tags",
                          timeout_s=60)
                paths = [path_of(read) for read in self.reads()]
                self.assertNotIn("/api/charts/catalog", paths)
                self.assertNotIn("/api/snapshots/history", paths)
                self.assertNotIn("/api/snapshots/query", paths)
                if kind == "no contact":
                    for run_id in self.runs[kind]:
                        self.end_sources(run_id)

    def test_tables_and_views_of_runs_out_of_contact_are_not_read_again(self):
        page = "/wem/experiments/" + self.experiments[TABLES]
        self.open(page)
        panel = {"sectionId": "main", "size": "normal", "kind": "snapshot-table",
                 "path": "/workers"}
        pick_set(self.d, self.browser, self.experiments[TABLES], {
            "id": "fleet", "name": "Fleet", "experimentId": self.experiments[TABLES],
            "sections": [{"id": "main", "name": "Fleet", "collapsed": False}],
            "panels": [dict(panel, id="table"), dict(panel, id="grid", view=GRID)]})
        self.open(page)
        self.wait(lambda: self.find('[data-testid="snapshot-table"][data-state="ready"]')
                  and self.find('[data-testid="view-panel"][data-state="drawn"]'),
                  "the table and the view drawn")
        self.browser.execute_script(RECORD_READS)
        # While the lists are read twice more (a table of a run that may record is read every
        # 2 s), neither the table nor the view reads anything.
        self.wait(lambda: self.settled(TABLES), "the lists read again with their tags",
                  timeout_s=60)
        paths = [path_of(read) for read in self.reads()]
        self.assertEqual([path for path in paths if path.startswith(("/api/tables/",
                                                                      "/api/snapshots/"))], [])

    def settled(self, kind):
        """Whether the runs and sources lists were each read twice since the
        page was drawn; fails on a read of a whole list, or of the
        experiment's without the tag of the answer the page holds or answered
        other than 304."""
        by_path = {}
        for read in self.reads():
            if path_of(read) in ("/api/experiments/runs", "/api/experiments/sources"):
                self.assertIn("experiment_id=" + self.experiments[kind], read["url"])
                self.assertNotIn(read["tag"], (None, '""'), read)
                self.assertEqual(read["status"], 304, read)
                by_path.setdefault(path_of(read), []).append(read)
        return len(by_path) == 2 and all(len(reads) >= 2 for reads in by_path.values())


class LiveReads(BrowserTest):
    """One run that records; a daemon of its own, since every scrape of its
    source changes the lists the other cases find unchanged."""

    @classmethod
    def populate(cls):
        experiment_id = new_experiment(cls.d, "live", "live")
        run_id = cls.d.create("/api/experiments/runs",
                              {"experiment_id": experiment_id, "name": "live-0"})["id"]
        cls.live = Recorder(cls.d, run_id, "live", "live")
        cls.recorders.append(cls.live)
        cls.live.capture_stored([{"train": {"loss": 1.0 / (1 + step)}} for step in range(STEPS)])
        cls.experiment_id = experiment_id

    def test_a_live_chart_reads_only_the_points_after_those_it_holds(self):
        self.open("/wem/experiments/" + self.experiment_id)
        self.wait(lambda: max((line["last_x"] for line in self.chart_lines(LOSS)), default=None)
                  == STEPS - 1, "the chart to hold every stored step")
        self.browser.execute_script(RECORD_READS)
        self.live.capture_stored([{"train": {"loss": 0.01}} for _ in range(5)])
        self.wait(lambda: max(line["last_x"] for line in self.chart_lines(LOSS)) == STEPS + 4,
                  "the chart to draw the new points")
        series = [json.loads(read["body"]) for read in self.browser.execute_script(READS)
                  if path_of(read) == "/api/snapshots/query"]
        self.assertTrue(series)
        for body in series:
            self.assertGreaterEqual(body.get("from", -1), STEPS - 1, body)


if __name__ == "__main__":
    unittest.main()
