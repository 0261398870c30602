"""The browser UI's speed in headless Chromium against the real wemd.

An experiment of RUNS runs, each with one WemSource whose snapshots hold
FIELDS charted numbers at SNAPSHOTS steps, all scraped by wemd before the
clock starts; then, on a second daemon, a project of SIDEBAR_RUNS runs.
Prints, as human lines and as `figure <name> <value>` lines:

- the time from navigation start to the first chart's data-drawn-at, once
  that chart holds a line of every run (median of LOADS page loads);
- the charts' data-redraw-ms after each live update (a new snapshot on every
  source), median and slowest;
- the bundle's size: every .js and .css of the built UI, gzipped (level 9);
- on the same experiment, a workspace set of WORKSPACE_PANELS panels of every
  kind (charts of the fields, normal and wide, drawn in several ways; metric
  tables; snapshot tables and views of a collection of WORKERS records each
  run's latest snapshot holds), in four sections: the time from navigation
  start to the last panel drawn with every run (median of LOADS page loads),
  and the frame rate while the page scrolls through it (SCROLL_FRAMES frames,
  SCROLL_STEP_PX a frame);
- the time from navigation start to the first frame whose sidebar lists runs
  of the 1,000-run project;
- the time from a key in the sidebar's filter to the first frame showing
  the filtered runs, per key, median and slowest;
- on experiments of LARGE_RUNS finished runs of LARGE_STEPS steps, the time to
  the first chart drawn with every run (median of LOADS page loads), and the
  longest main-thread task while those pages open and sit idle LARGE_IDLE_S.

Run by bench/ui/run.sh, which builds what it needs and sets WEMD, WEM_UI_DIR
and PYTHONPATH.
"""

import argparse
import contextlib
import gzip
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "web", "tests"))
from selenium.webdriver.common.keys import Keys  # noqa: E402

from browser_support import (CHROMIUM, UI_DIR, Recorder, origin, start_browser,  # noqa: E402
                             ui_daemon, wait_until)
from workspace_support import chart_panel, pick_set  # noqa: E402

RUNS = 16
FIELDS = ("loss", "accuracy", "learning_rate", "grad_norm")
SNAPSHOTS = 4000
# A source keeps all of a run's snapshots until wemd has read them, and the live updates after.
SOURCE_CAPACITY = 4096
# Events per capture, the most one batch may hold.
BATCH = 256
SIDEBAR_RUNS = 1000
LOADS = 5
LIVE_UPDATES = 5
# Each key changes which runs the sidebar shows first, whichever order it lists them in.
FILTER_KEYS = ["1", "2", "3", Keys.BACKSPACE, Keys.BACKSPACE, Keys.BACKSPACE]
# Bounds on waiting for the page or the daemon; a busy machine stays far below them.
PAGE_WAIT_S = 60
FILL_WAIT_S = 600

WORKSPACE_SECTIONS = 4
# The collection the tables and views of the workspace set show: a record per worker, in the
# last snapshot of each run and in the live updates' (the charted series stay what they were: an
# array's fields are never charted).
COLLECTION = "/workers"
WORKERS = 32
STATUSES = ("ok", "ok", "slow", "down")
SCROLL_FRAMES = 240
SCROLL_STEP_PX = 24

TARGETS = {"first_chart_ms": 1000, "live_redraw_ms": 50, "sidebar_runs_ms": 1000,
           "filter_key_ms": 50, "bundle_gzip_kib": 200, "workspace_drawn_ms": 2000,
           "scroll_fps": 60, "runs_table_ms": 1000, "runs_filter_key_ms": 50,
           "runs_sort_ms": 100, "idle_kib_per_min": 64, "first_chart_200_runs_ms": 2000,
           "first_chart_1000_runs_ms": 5000, "long_task_max_ms": 200,
           "live_kib_per_snapshot": 8}

# The runs table's experiment: as many runs as the sidebar's, each with a configuration of this
# many members (numbers, texts and a nested object, flattened to dotted names).
RUNS_TABLE_CONFIG_MEMBERS = 50
# Columns sorted in turn: text, number, nested number, the name.
RUNS_SORTS = ("config:optimizer", "config:lr", "config:model.depth", "run:name")

# In a page, the first data-drawn-at of each element that sets it while in the page: tables and
# views are read again every 2 s while their runs may grow, and their first drawing is the one
# that counts.
FIRST_DRAWN_PROBE = """
window.wem_first_drawn = new Map();
new MutationObserver((records) => {
  for (const record of records) {
    if (!window.wem_first_drawn.has(record.target))
      window.wem_first_drawn.set(record.target,
                                 Number(record.target.getAttribute("data-drawn-at")));
  }
}).observe(document, {subtree: true, attributes: true, attributeFilter: ["data-drawn-at"]});
"""

# When every one of the arguments[1] panels of the page's workspace set was drawn with all
# arguments[0] runs: the latest of their drawing times, or null before. A chart counts once it
# holds a line of every run, a metric table once it has a row of every run, a snapshot table or a
# view once it is drawn (each reads every run's latest snapshot).
WORKSPACE_DRAWN = """
const [runs, count] = arguments;
const panels = [...document.querySelectorAll(
  '[data-testid="workspace-set"] [data-testid="panel"]')];
if (panels.length !== count) return null;
const drawn_at = (element) => element === null || !element.hasAttribute("data-drawn-at") ? null
  : window.wem_first_drawn?.get(element) ?? Number(element.getAttribute("data-drawn-at"));
let last = 0;
for (const panel of panels) {
  let at = null;
  const chart = panel.querySelector('[data-testid="chart"]');
  const metric = panel.querySelector('[data-testid="metric-table"]');
  if (chart !== null) {
    const lines = JSON.parse(chart.getAttribute("data-summary") || "[]");
    if (new Set(lines.filter((l) => l.points > 0).map((l) => l.run_id)).size === runs)
      at = drawn_at(chart);
  } else if (metric !== null) {
    if (Number(metric.dataset.rows) === runs) at = drawn_at(metric);
  } else {
    at = drawn_at(panel.querySelector(
      '[data-testid="snapshot-table"][data-state="ready"], [data-testid="view-panel"][data-state="drawn"]'));
  }
  if (at === null) return null;
  last = Math.max(last, at);
}
return last;
"""

# Scrolls the page's view SCROLL_FRAMES frames down (and back up at its end), one step a frame;
# calls back with the frames per second over the whole.
SCROLL = """
const [frames, step, done] = arguments;
const view = document.querySelector('[data-testid="view"]');
view.scrollTop = 0;
let count = 0, direction = 1, started = null;
const tick = (now) => {
  if (started === null) started = now;
  if (view.scrollTop + view.clientHeight >= view.scrollHeight - 1) direction = -1;
  if (view.scrollTop <= 0) direction = 1;
  view.scrollTop += direction * step;
  if (++count < frames) requestAnimationFrame(tick);
  else done((count - 1) * 1000 / (now - started));
};
requestAnimationFrame(tick);
"""

# In a page, when its first frame showed the sidebar with runs of the big project.
SIDEBAR_PROBE = """
window.wem_sidebar_listed_at = null;
const look = () => {
  const items = document.querySelectorAll('[data-testid="sidebar-item"][data-kind="run"]');
  for (const item of items) {
    if (item.textContent.includes("sweep-")) {
      window.wem_sidebar_listed_at = performance.now();
      return;
    }
  }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""

# Times each key of the sidebar's filter: from its keydown to the first frame whose listed runs
# differ from those before it and all hold the filter's text.
FILTER_PROBE = """
window.wem_key_ms = [];
const box = document.querySelector('[data-testid="sidebar-filter"]');
const sidebar = document.querySelector('[data-testid="sidebar"]');
const listed = () => [...sidebar.querySelectorAll('[data-testid="sidebar-item"][data-kind="run"]')];
const ids = () => listed().map((item) => item.getAttribute("data-id")).join(" ");
let pending = null;
const look = () => {
  const items = listed();
  if (ids() !== pending.before && items.length > 0 &&
      items.every((item) => item.textContent.includes(box.value))) {
    window.wem_key_ms.push(performance.now() - pending.start);
    pending = null;
  } else {
    requestAnimationFrame(look);
  }
};
box.addEventListener("keydown", () => {
  pending = {start: performance.now(), before: ids()};
  requestAnimationFrame(look);
}, true);
"""

# In a page, when its first frame showed rows of the runs table of 1,000 runs; the table is opened
# (its one click) as soon as its heading is in the page.
RUNS_TABLE_PROBE = """
window.wem_runs_drawn_at = null;
const look = () => {
  const section = document.querySelector('[data-testid="runs-section"]');
  if (section && !section.open) section.querySelector("summary").click();
  const counts = document.querySelector('[data-testid="runs-counts"]');
  if (document.querySelector('[data-testid="runs-row"]') && counts &&
      counts.textContent.startsWith("1,000 runs")) {
    window.wem_runs_drawn_at = performance.now();
    return;
  }
  requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""

# Times each key of the runs table's filter: from its keydown to the first frame after the table
# drew its rows again (its data-rendered-at, the performance.now() of its last drawing).
RUNS_FILTER_PROBE = """
window.wem_runs_key_ms = [];
const box = document.querySelector('[data-testid="runs-filter"]');
const scroll = document.querySelector('.runs-scroll');
let pending = null;
const look = () => {
  if (Number(scroll.dataset.renderedAt) > pending.start) {
    window.wem_runs_key_ms.push(performance.now() - pending.start);
    pending = null;
  } else {
    requestAnimationFrame(look);
  }
};
box.addEventListener("keydown", () => {
  pending = {start: performance.now()};
  requestAnimationFrame(look);
}, true);
"""

# One sort: clicks a column's header and answers the time to the next frame, which shows the rows
# in their new order (the click sorts and redraws at once).
RUNS_SORT = """
const done = arguments[arguments.length - 1];
const button = document.querySelector('th[data-column="' + arguments[0] + '"] button');
const start = performance.now();
button.click();
requestAnimationFrame(() => done([performance.now() - start,
  button.closest("th").getAttribute("aria-sort")]));
"""

# Keeps every data-redraw-ms the charts report.
REDRAW_PROBE = """
window.wem_redraws = [];
const charts = document.querySelector('[data-testid="charts"]');
new MutationObserver(() => window.wem_redraws.push(Number(charts.getAttribute("data-redraw-ms"))))
  .observe(charts, {attributes: true, attributeFilter: ["data-redraw-ms"]});
"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def figure(name, value, unit, target_key=None, what=""):
    target = ""
    if target_key:
        target = "  (target <= %s %s)" % (TARGETS[target_key], unit)
    print("%-44s %10.1f %s%s" % (what or name, value, unit, target))
    print("figure %s %.1f" % (name, value))


def state(run, step, workers=False):
    """The state of `run` at `step`; with `workers`, also the collection."""
    out = {"loss": 2.0 / (step + 1) + run * 0.01, "accuracy": step / SNAPSHOTS,
           "learning_rate": 3e-4 * (1 - step / SNAPSHOTS), "grad_norm": 1.0 + (step % 7) * 0.1}
    if workers:
        out["workers"] = [{"name": "w%02d" % i, "status": STATUSES[(i + run + step) % 4],
                           "throughput": round(100.0 + 7.25 * i + run + step % 10, 3),
                           "queue": (i * run + step) % 9}
                          for i in range(WORKERS)]
    return out



class BenchFailure(Exception):
    pass


class Page:
    """One headless Chromium and what the bench reads from its pages."""

    def __init__(self):
        self.browser = start_browser()

    def wait(self, condition, what):
        """The first true value of `condition()`; BenchFailure when the page
        shows an error instead, or after PAGE_WAIT_S."""
        deadline = time.monotonic() + PAGE_WAIT_S
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            errors = self.run("""return [...document.querySelectorAll('[data-testid="error"]')]
                                 .map((e) => e.textContent)""")
            if errors:
                raise BenchFailure("the page shows an error while waiting for %s: %s"
                                   % (what, errors[0]))
            time.sleep(0.01)
        raise BenchFailure("timed out after %d s waiting for %s" % (PAGE_WAIT_S, what))

    def run(self, script, *args):
        return self.browser.execute_script(script, *args)

    @contextlib.contextmanager
    def probe(self, source):
        """Runs `source` at the start of every document opened within."""
        added = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                             {"source": source})
        try:
            yield
        finally:
            self.browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                         {"identifier": added["identifier"]})

    def first_chart(self):
        """(data-drawn-at, lines of its data-summary) of the page's first chart."""
        return self.run("""
            const chart = document.querySelector('[data-testid="chart"]');
            if (!chart || !chart.getAttribute("data-summary")) return null;
            return [Number(chart.getAttribute("data-drawn-at")),
                    JSON.parse(chart.getAttribute("data-summary"))];""")

    def close(self):
        self.browser.quit()


def fill_experiment(d, snapshots):
    """The experiment of RUNS runs of `snapshots` each, every one stored; its id and the
    recorders."""
    project = d.create("/api/experiments/projects", {"name": "bench"})["id"]
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "sweep-lr"})["id"]
    recorders = []
    started = time.monotonic()
    for run in range(RUNS):
        run_id = d.create("/api/experiments/runs",
                          {"experiment_id": experiment, "name": "lr-%02d" % run})["id"]
        recorder = Recorder(d, run_id, "bench", "sweep-lr", capacity=SOURCE_CAPACITY)
        recorders.append(recorder)
        for first in range(0, snapshots, BATCH):
            steps = range(first, min(snapshots, first + BATCH))
            recorder.capture([state(run, s, workers=s == snapshots - 1) for s in steps])
    wait_until(lambda: d.stats()["snapshots"] == RUNS * snapshots,
               "wemd to store every snapshot", timeout_s=FILL_WAIT_S, poll_s=0.5)
    print("filled %d runs x %d fields x %d snapshots in %.1f s"
          % (RUNS, len(FIELDS), snapshots, time.monotonic() - started))
    return experiment, recorders


def first_chart_times(page, url):
    """Per load, ms from navigation start to the first chart drawn with every
    run, and to the end of the last API answer before that draw."""
    times, reads = [], []
    for _ in range(LOADS):
        page.browser.get("about:blank")
        page.browser.get(url)
        drawn_at, _ = page.wait(
            lambda: (lambda c: c if c and len({l["run_id"] for l in c[1]
                                                if l["points"] > 0}) == RUNS else None)(
                page.first_chart()),
            "the first chart with a line of every run")
        times.append(drawn_at)
        reads.append(page.run("""
            return Math.max(0, ...performance.getEntriesByType("resource")
                .filter((e) => e.name.includes("/api/") && e.responseEnd <= arguments[0])
                .map((e) => e.responseEnd));""", drawn_at))
    return times, reads


def live_redraws(page, recorders, snapshots):
    """Every data-redraw-ms reported while each live update reaches the page."""
    page.run(REDRAW_PROBE)
    for update in range(LIVE_UPDATES):
        value = 100.0 + update
        for recorder in recorders:
            recorder.capture([dict(state(0, snapshots + update, workers=True), loss=value)],
                             first_step=snapshots + update)
        page.wait(lambda: all(abs(l["last_y"] - value) < 1e-9
                              for l in page.run("""
                                  const chart = document.querySelector(
                                      '[data-testid="chart"][data-path="/loss"]');
                                  return JSON.parse(chart.getAttribute("data-summary"));""")),
                  "live update %d on the loss chart" % update)
    return page.run("return window.wem_redraws")


def table_panels():
    """The set's panels other than charts, as (kind, members): metric tables of every field
    (plain, sorted and rounded, searched and filtered), snapshot tables of the collection
    (plain, sorted, filtered, searched), and views of it (two bar views, a status grid)."""
    paths = ["/" + field for field in FIELDS]
    grid = {"type": "status-grid", "idPaths": ["/name"], "statusPath": "/status",
            "labelPath": "/name", "valuePath": "/throughput", "density": "compact",
            "colors": {"down": "#c62f3a"}}

    def bar(category, aggregation, values=()):
        return {"type": "bar", "categoryPath": category, "valuePaths": list(values),
                "aggregation": aggregation, "orientation": "horizontal", "layout": "grouped",
                "order": "value-desc", "limit": 20}
    return [
        ("metric-table", {"paths": paths}),
        ("metric-table", {"paths": paths, "columns": [{"id": "/loss", "decimals": 3}],
                          "query": {"sort": {"path": "/loss", "direction": "desc"}}}),
        ("metric-table", {"paths": paths, "columns": [{"id": "/grad_norm", "hidden": True}],
                          "query": {"search": "lr-0",
                                    "filters": [{"path": "/accuracy", "op": "gt", "value": "0.5"}]}}),
        ("snapshot-table", {"path": COLLECTION}),
        ("snapshot-table", {"path": COLLECTION,
                            "query": {"sort": {"path": "/throughput", "direction": "desc"}},
                            "columns": [{"id": "/throughput", "decimals": 1}]}),
        ("snapshot-table", {"path": COLLECTION,
                            "query": {"filters": [{"path": "/status", "op": "eq",
                                                   "value": "slow"}]}}),
        ("snapshot-table", {"path": COLLECTION, "query": {"search": "w1"}}),
        ("snapshot-table", {"path": COLLECTION, "view": bar("/status", "count")}),
        ("snapshot-table", {"path": COLLECTION,
                            "view": bar("/status", "sum", ["/throughput"])}),
        ("snapshot-table", {"path": COLLECTION, "view": grid}),
    ]


# Charts fill the set's other places.
WORKSPACE_PANELS = 24
WORKSPACE_CHARTS = WORKSPACE_PANELS - len(table_panels())


def workspace_set(experiment):
    """WORKSPACE_PANELS panels over the experiment's runs in WORKSPACE_SECTIONS sections:
    WORKSPACE_CHARTS charts of the fields, normal and wide, drawn in several ways, and the
    tables and views of table_panels(), each section holding some of each."""
    sections = [{"id": "s%d" % i, "name": "Section %d" % i, "collapsed": False}
                for i in range(WORKSPACE_SECTIONS)]
    looks = [{}, {"style": "area"}, {"lineWidth": 2.5}, {"points": True, "legend": "hide"}]
    panels = []
    for i in range(WORKSPACE_CHARTS):
        panels.append(chart_panel("p%02d" % i, sections[i % WORKSPACE_SECTIONS]["id"],
                                  "/" + FIELDS[i % len(FIELDS)],
                                  size="wide" if i % 5 == 0 else "normal",
                                  **looks[i // len(FIELDS) % len(looks)]))
    for i, (kind, members) in enumerate(table_panels()):
        panels.append(dict({"id": "t%02d" % i, "kind": kind, "size": "wide",
                            "sectionId": sections[i % WORKSPACE_SECTIONS]["id"]}, **members))
    return {"id": "bench", "name": "Bench", "experimentId": experiment, "sections": sections,
            "panels": panels}


def measure_workspace(page, d, experiment):
    url = "%s/wem/experiments/%s" % (origin(d), experiment)
    page.browser.get(url)
    pick_set(d, page.browser, experiment, workspace_set(experiment))
    loads = []
    with page.probe(FIRST_DRAWN_PROBE):
        for _ in range(LOADS):
            page.browser.get("about:blank")
            page.browser.get(url)
            loads.append(page.wait(lambda: page.run(WORKSPACE_DRAWN, RUNS, WORKSPACE_PANELS),
                                   "every panel drawn"))
    print("workspace of %d panels (%d charts, %d tables and views), last drawn, each load (ms): %s"
          % (WORKSPACE_PANELS, WORKSPACE_CHARTS, WORKSPACE_PANELS - WORKSPACE_CHARTS,
             " ".join("%.0f" % t for t in loads)))
    figure("ui_workspace_drawn_ms", statistics.median(loads), "ms", "workspace_drawn_ms",
           "%d panels drawn, median of %d loads" % (WORKSPACE_PANELS, LOADS))
    fps = page.browser.execute_async_script(SCROLL, SCROLL_FRAMES, SCROLL_STEP_PX)
    figure("ui_workspace_scroll_fps", fps, "fps", None,
           "scrolling the %d panels (target %d fps)" % (WORKSPACE_PANELS, TARGETS["scroll_fps"]))
    pick_set(d, page.browser, experiment, None)


def bundle_gzip_bytes():
    total = 0
    for folder, _, files in os.walk(UI_DIR):
        for name in files:
            if name.endswith((".js", ".css")):
                with open(os.path.join(folder, name), "rb") as f:
                    total += len(gzip.compress(f.read(), compresslevel=9))
    return total


def fill_sidebar_project(d):
    project = d.create("/api/experiments/projects", {"name": "sweep"})["id"]
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "grid"})["id"]
    for run in range(SIDEBAR_RUNS):
        d.create("/api/experiments/runs", {"experiment_id": experiment,
                                           "name": "sweep-run-%04d" % run})
    return experiment


def runs_config(run):
    """A sweep's configuration of RUNS_TABLE_CONFIG_MEMBERS members."""
    config = {"lr": 10 ** -(1 + run % 4) * (1 + run % 7), "batch": 2 ** (4 + run % 5),
              "optimizer": ("adam", "sgd", "adamw")[run % 3],
              "model": {"depth": 12 + run % 13, "width": 256 * (1 + run % 4)}}
    while len(config) + 1 < RUNS_TABLE_CONFIG_MEMBERS:
        n = len(config)
        config["option_%02d" % n] = (run * n) % 17 if n % 3 else "value-%d" % ((run + n) % 5)
    return config


def fill_runs_table_project(d):
    project = d.create("/api/experiments/projects", {"name": "configs"})["id"]
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "grid"})["id"]
    for run in range(SIDEBAR_RUNS):
        d.create("/api/experiments/runs", {"experiment_id": experiment, "config": runs_config(run),
                                           "name": "sweep-run-%04d" % run})
    return experiment


def runs_table_times(page, url):
    """ms from navigation start to the runs table's first rows, per load."""
    return load_times(page, url, RUNS_TABLE_PROBE, "wem_runs_drawn_at",
                      "the runs table to show its rows")


def runs_filter_key_times(page):
    return key_times(page, RUNS_FILTER_PROBE, "runs-filter", "wem_runs_key_ms", "the runs filter")


def runs_sort_times(page):
    times = []
    for _ in range(2):
        for column in RUNS_SORTS:
            took, order = page.browser.execute_async_script(RUNS_SORT, column)
            if order == "none":
                raise BenchFailure("a click on %s did not sort by it" % column)
            times.append(took)
    return times


def measure_runs_table(page):
    d = ui_daemon()
    try:
        experiment = fill_runs_table_project(d)
        url = "%s/wem/experiments/%s" % (origin(d), experiment)
        loads = runs_table_times(page, url)
        what = "%d runs x %d config members" % (SIDEBAR_RUNS, RUNS_TABLE_CONFIG_MEMBERS)
        print("runs table, each load (ms): %s" % " ".join("%.0f" % t for t in loads))
        figure("ui_runs_table_1000_runs_ms", statistics.median(loads), "ms", "runs_table_ms",
               "runs table's first rows, %s, median of %d loads" % (what, LOADS))
        keys = runs_filter_key_times(page)
        print("runs filter, each key (ms): %s" % " ".join("%.1f" % t for t in keys))
        figure("ui_runs_filter_key_ms", statistics.median(keys), "ms", "runs_filter_key_ms",
               "runs table filter, %s, per key, median" % what)
        page.browser.find_element("css selector", '[data-testid="runs-filter"]').clear()
        sorts = runs_sort_times(page)
        print("runs sort, each (ms): %s" % " ".join("%.1f" % t for t in sorts))
        figure("ui_runs_sort_ms", statistics.median(sorts), "ms", "runs_sort_ms",
               "runs table sort, %s, median" % what)
        figure("ui_runs_sort_max_ms", max(sorts), "ms", None,
               "runs table sort, %s, slowest" % what)
    finally:
        d.kill()


def sidebar_times(page, url):
    """ms from navigation start to the first frame listing the project's runs, per load."""
    return load_times(page, url, SIDEBAR_PROBE, "wem_sidebar_listed_at",
                      "the sidebar to list the runs")


def filter_key_times(page):
    return key_times(page, FILTER_PROBE, "sidebar-filter", "wem_key_ms", "the filter")


def load_times(page, url, probe_source, drawn_at, what):
    """ms from navigation start to the time the probe sets in window[drawn_at], per load."""
    times = []
    with page.probe(probe_source):
        for _ in range(LOADS):
            page.browser.get("about:blank")
            page.browser.get(url)
            times.append(page.wait(lambda: page.run("return window.%s" % drawn_at), what))
    return times


def key_times(page, probe, testid, times_name, what):
    """ms of each key typed into the filter `testid`, as the probe records them."""
    page.run(probe)
    box = page.browser.find_element("css selector", '[data-testid="%s"]' % testid)
    box.clear()
    for count, key in enumerate(FILTER_KEYS, 1):
        box.send_keys(key)
        page.wait(lambda: len(page.run("return window.%s" % times_name)) == count,
                  "%s's key %d" % (what, count))
    return page.run("return window.%s" % times_name)


def measure_charts(page, snapshots):
    d = ui_daemon()
    recorders = []
    try:
        experiment, recorders = fill_experiment(d, snapshots)
        url = "%s/wem/experiments/%s" % (origin(d), experiment)
        loads, reads = first_chart_times(page, url)
        print("first chart, each load (ms): %s" % " ".join("%.0f" % t for t in loads))
        print("  its data read by then (ms): %s" % " ".join("%.0f" % t for t in reads))
        figure("ui_first_chart_ms", statistics.median(loads), "ms", "first_chart_ms",
               "first chart drawn, median of %d loads" % LOADS)
        figure("ui_first_chart_reads_ms", statistics.median(reads), "ms", None,
               "  of which until its last API answer")
        redraws = live_redraws(page, recorders, snapshots)
        print("live redraws (ms): %s" % " ".join("%.1f" % t for t in redraws))
        figure("ui_live_redraw_ms", statistics.median(redraws), "ms", "live_redraw_ms",
               "live redraw of every chart, median")
        figure("ui_live_redraw_max_ms", max(redraws), "ms", None,
               "live redraw of every chart, slowest")
        measure_workspace(page, d, experiment)
    finally:
        for recorder in recorders:
            recorder.close()
        d.kill()


# The idle experiments' runs, each with one source that recorded IDLE_SNAPSHOTS snapshots, then
# ended, the run finished; beside them, the daemon holds the sidebar's project of SIDEBAR_RUNS.
IDLE_RUNS = (8, 200)
IDLE_SNAPSHOTS = 200
# How long an idle page's reads are counted: a minute holds one read of the whole daemon's lists.
IDLE_S = 60

# Per API path and answer status, the reads the page made since its resource timings were last
# cleared and the bytes they took: each answer's transfer size (headers and body as they came).
IDLE_READS = """
const reads = {};
for (const entry of performance.getEntriesByType("resource")) {
  if (!entry.name.includes("/api/")) continue;
  const path = new URL(entry.name).pathname + " " + (entry.responseStatus ?? "?");
  reads[path] = reads[path] || [0, 0];
  reads[path][0] += 1;
  reads[path][1] += entry.transferSize;
}
return reads;
"""


def fill_idle_experiment(d, runs):
    """An experiment of `runs` finished runs whose sources recorded
    IDLE_SNAPSHOTS snapshots each and ended; its id."""
    project = d.create("/api/experiments/projects", {"name": "idle-%d" % runs})["id"]
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "done-%d" % runs})["id"]
    for run in range(runs):
        run_id = d.create("/api/experiments/runs",
                          {"experiment_id": experiment, "name": "done-%03d" % run})["id"]
        recorder = Recorder(d, run_id, "idle-%d" % runs, "done-%d" % runs)
        try:
            recorder.capture_stored([state(run, s) for s in range(IDLE_SNAPSHOTS)])
        finally:
            recorder.close()
        for source_id in d.sources(run_id):
            d.request("PATCH", "/api/experiments/sources/" + source_id,
                      b'{"state":"ended"}', {"content-type": "application/json"})
        d.request("PATCH", "/api/experiments/runs/" + run_id, b'{"status":"finished"}',
                  {"content-type": "application/json"})
    return experiment


def idle_bytes(page, url, runs):
    """Bytes a minute of the experiment page at `url`, its first chart drawn
    with every run and its runs table open with its statistics."""
    page.browser.get(url)
    page.run("performance.setResourceTimingBufferSize(100000)")
    page.wait(lambda: (page.first_chart() or [0, []])[1] and len(
        {line["run_id"] for line in page.first_chart()[1]}) == runs, "the first chart")
    page.wait(lambda: page.run("""return document.querySelector(
        '[data-testid="runs-section"] > summary')"""), "the runs table's heading")
    page.run("""document.querySelector('[data-testid="runs-section"] > summary').click()""")
    page.wait(lambda: page.run("""return document.querySelector(
        '[data-testid="runs-section"][data-stats-ready]')"""), "the runs table's statistics")
    page.run("performance.clearResourceTimings()")
    time.sleep(IDLE_S)
    return reads_of_the_page(page, "the idle minute") * 60.0 / IDLE_S


def measure_idle(page):
    d = ui_daemon()
    try:
        fill_sidebar_project(d)
        experiments = [(runs, fill_idle_experiment(d, runs)) for runs in IDLE_RUNS]
        for runs, experiment in experiments:
            url = "%s/wem/experiments/%s" % (origin(d), experiment)
            kib = idle_bytes(page, url, runs) / 1024
            figure("ui_idle_%d_runs_kib_per_min" % runs, kib, "KiB", "idle_kib_per_min",
                   "idle page of %d finished runs, runs table open, a minute" % runs)
    finally:
        d.kill()


# The large experiments: finished runs of LARGE_STEPS steps each, a training loss at every step,
# a validation loss every LARGE_VAL_EVERY steps and the run's configuration in every snapshot (as
# trainers copy it), one source each that recorded them all and ended. One daemon holds both.
LARGE_RUNS = (200, 1000)
LARGE_STEPS = 3000
LARGE_VAL_EVERY = 90
# Sources recording at once while the daemon is filled.
LARGE_FILL_WAVE = 100
# How long each page is watched after its first chart, for main-thread tasks of the idle page.
LARGE_IDLE_S = 10

# From the start of every document: the main-thread tasks over 50 ms the browser reports, as
# [start, duration] in ms since navigation start.
LONG_TASK_PROBE = """
window.wem_long_tasks = [];
new PerformanceObserver((list) => {
  for (const entry of list.getEntries())
    window.wem_long_tasks.push([entry.startTime, entry.duration]);
}).observe({type: "longtask", buffered: true});
"""


def large_state(run, step):
    """Run `run`'s snapshot at `step`: its losses and its configuration."""
    state = {"train": {"loss": 2.0 / (1 + step / 50) + 0.1 * ((run * 7919 + step) % 13) / 13
                       + 0.002 * run},
             "config": {"lr": 1e-4 * (1 + run % 10), "batch": 32 * (1 + run % 4),
                        "optimizer": ("adam", "sgd")[run % 2]}}
    if step % LARGE_VAL_EVERY == LARGE_VAL_EVERY - 1:
        state["val"] = {"loss": 2.2 / (1 + step / 60) + 0.002 * run}
    return state


def fill_large_experiment(d, runs):
    """An experiment of `runs` finished runs of LARGE_STEPS snapshots each, recorded
    LARGE_FILL_WAVE runs at a time; its id."""
    project = d.create("/api/experiments/projects", {"name": "large-%d" % runs})["id"]
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "sweep-%d" % runs})["id"]
    started = time.monotonic()
    for first in range(0, runs, LARGE_FILL_WAVE):
        stored = d.stats()["snapshots"]
        wave = []
        try:
            for run in range(first, min(runs, first + LARGE_FILL_WAVE)):
                config = large_state(run, 0)["config"]
                run_id = d.create("/api/experiments/runs",
                                  {"experiment_id": experiment, "name": "sweep-%04d" % run,
                                   "config": config})["id"]
                recorder = Recorder(d, run_id, "large-%d" % runs, "sweep-%d" % runs,
                                    capacity=LARGE_STEPS)
                wave.append(recorder)
                recorder.capture([large_state(run, step) for step in range(LARGE_STEPS)])
            wait_until(lambda: d.stats()["snapshots"] == stored + len(wave) * LARGE_STEPS,
                       "wemd to store the wave's snapshots", timeout_s=FILL_WAIT_S, poll_s=0.5)
        finally:
            for recorder in wave:
                recorder.close()
        for recorder in wave:
            d.request("PATCH", "/api/experiments/sources/" + recorder.source_id,
                      b'{"state":"ended"}', {"content-type": "application/json"})
            d.request("PATCH", "/api/experiments/runs/" + recorder.run_id,
                      b'{"status":"finished"}', {"content-type": "application/json"})
    print("filled %d runs x %d snapshots in %.1f s" % (runs, LARGE_STEPS,
                                                       time.monotonic() - started))
    return experiment


def large_loads(page, url, runs):
    """Per load of the page at `url`: ms from navigation start to its first chart drawn with
    every one of `runs` runs, the API reads and bytes until then, and the longest main-thread
    task from the start until LARGE_IDLE_S after that chart."""
    loads = []
    with page.probe(LONG_TASK_PROBE):
        for _ in range(LOADS):
            page.browser.get("about:blank")
            page.browser.get(url)
            page.run("performance.setResourceTimingBufferSize(100000)")
            drawn_at = page.wait(lambda: page.run(FIRST_CHART_WITH, runs),
                                 "the first chart with a line of every run")
            reads, size = page.run("""
                const entries = performance.getEntriesByType("resource").filter(
                    (e) => e.name.includes("/api/") && e.responseEnd <= arguments[0]);
                return [entries.length, entries.reduce((sum, e) => sum + e.transferSize, 0)];""",
                                   drawn_at)
            time.sleep(LARGE_IDLE_S)
            tasks = page.run("return window.wem_long_tasks")
            longest = max([duration for _, duration in tasks], default=0)
            loads.append((drawn_at, reads, size, longest, len(tasks)))
    return loads


# The first chart's data-drawn-at once it holds a line of every one of arguments[0] runs, or null.
FIRST_CHART_WITH = """
const chart = document.querySelector('[data-testid="chart"]');
if (!chart || !chart.hasAttribute("data-drawn-at")) return null;
const lines = JSON.parse(chart.getAttribute("data-summary") || "[]");
const runs = new Set(lines.filter((l) => l.points > 0).map((l) => l.run_id));
return runs.size === arguments[0] ? Number(chart.getAttribute("data-drawn-at")) : null;
"""


def large_experiment(d, runs):
    """The experiment of `runs` runs the daemon holds from an earlier bench (`--large-data`), or a
    new one filled now."""
    for experiment in d.get_json("/api/experiments/experiments")["experiments"]:
        if experiment["name"] != "sweep-%d" % runs:
            continue
        held = d.get_json("/api/experiments/runs?experiment_id=" + experiment["id"])["runs"]
        if len(held) != runs or any(run["status"] != "finished" for run in held):
            raise BenchFailure("the kept experiment of %d runs was not filled whole" % runs)
        return experiment["id"]
    return fill_large_experiment(d, runs)


def measure_large(page, sizes, data_dir):
    d = ui_daemon(data_dir=data_dir)
    try:
        experiments = [(runs, large_experiment(d, runs)) for runs in sizes]
        longest = 0
        for runs, experiment in experiments:
            url = "%s/wem/experiments/%s" % (origin(d), experiment)
            loads = large_loads(page, url, runs)
            print("%d runs, each load: first chart (ms), API reads and KiB by then, longest "
                  "task (ms) and tasks over 50 ms: %s" % (runs, "; ".join(
                      "%.0f %d %.0f %.0f %d" % (at, reads, size / 1024, task, tasks)
                      for at, reads, size, task, tasks in loads)))
            figure("ui_first_chart_%d_runs_ms" % runs, statistics.median(l[0] for l in loads),
                   "ms", "first_chart_%d_runs_ms" % runs,
                   "first chart of %d runs x %d steps, median of %d loads"
                   % (runs, LARGE_STEPS, LOADS))
            longest = max(longest, max(l[3] for l in loads))
        figure("ui_long_task_max_ms", longest, "ms", "long_task_max_ms",
               "longest main-thread task, those pages opening and idle %d s" % LARGE_IDLE_S)
    finally:
        d.kill()


# A live run's page: one run whose source goes on recording, LIVE_HELD snapshots drawn, then
# LIVE_SNAPSHOTS more, each drawn on every chart before the next is recorded.
LIVE_HELD = 2000
LIVE_SNAPSHOTS = 20

# The last step every chart of the page holds a point of (null before every chart holds one).
LAST_DRAWN_STEP = """
const charts = [...document.querySelectorAll('[data-testid="chart"]')];
if (charts.length === 0) return null;
let last = null;
for (const chart of charts) {
  const lines = JSON.parse(chart.getAttribute("data-summary") || "[]");
  if (lines.length === 0) return null;
  for (const line of lines) if (last === null || line.last_x < last) last = line.last_x;
}
return last;
"""


def reads_of_the_page(page, what):
    """The bytes of the page's API reads since its resource timings were
    cleared, printed per path and status."""
    reads = page.run(IDLE_READS)
    print("  reads of %s (count, bytes): %s"
          % (what, ", ".join("%s %d %d" % (path, n, size)
                             for path, (n, size) in sorted(reads.items()))))
    return sum(size for _, size in reads.values())


def measure_live(page):
    d = ui_daemon()
    recorder = None
    try:
        project = d.create("/api/experiments/projects", {"name": "live"})["id"]
        experiment = d.create("/api/experiments/experiments",
                              {"project_id": project, "name": "live"})["id"]
        run_id = d.create("/api/experiments/runs",
                          {"experiment_id": experiment, "name": "live-0"})["id"]
        recorder = Recorder(d, run_id, "live", "live", capacity=SOURCE_CAPACITY)
        for first in range(0, LIVE_HELD, BATCH):
            recorder.capture([state(0, s) for s in range(first, min(LIVE_HELD, first + BATCH))])
        recorder.wait_stored()
        page.browser.get("%s/wem/experiments/%s" % (origin(d), experiment))
        page.run("performance.setResourceTimingBufferSize(100000)")
        page.wait(lambda: page.run(LAST_DRAWN_STEP) == LIVE_HELD - 1, "every chart drawn")
        page.run("performance.clearResourceTimings()")
        for step in range(LIVE_HELD, LIVE_HELD + LIVE_SNAPSHOTS):
            recorder.capture([state(0, step)], first_step=step)
            page.wait(lambda: page.run(LAST_DRAWN_STEP) == step,
                      "step %d drawn on every chart" % step)
        total = reads_of_the_page(page, "%d new snapshots" % LIVE_SNAPSHOTS)
        figure("ui_live_bytes_per_snapshot", total / 1024 / LIVE_SNAPSHOTS, "KiB",
               "live_kib_per_snapshot", "reads per new snapshot of a live run's page, %d held"
               % LIVE_HELD)
    finally:
        if recorder is not None:
            recorder.close()
        d.kill()


def measure_sidebar(page):
    d = ui_daemon()
    try:
        experiment = fill_sidebar_project(d)
        url = "%s/wem/experiments/%s" % (origin(d), experiment)
        loads = sidebar_times(page, url)
        print("sidebar listing, each load (ms): %s" % " ".join("%.0f" % t for t in loads))
        figure("ui_sidebar_1000_runs_ms", statistics.median(loads), "ms", "sidebar_runs_ms",
               "%d runs listed, median of %d loads" % (SIDEBAR_RUNS, LOADS))
        keys = filter_key_times(page)
        print("filter, each key (ms): %s" % " ".join("%.1f" % t for t in keys))
        figure("ui_filter_key_ms", statistics.median(keys), "ms", "filter_key_ms",
               "filter among %d runs, per key, median" % SIDEBAR_RUNS)
        figure("ui_filter_key_max_ms", max(keys), "ms", None,
               "filter among %d runs, per key, slowest" % SIDEBAR_RUNS)
    finally:
        d.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--snapshots", type=int, default=SNAPSHOTS,
                        help="snapshots per run (default %(default)s; fewer for a quick try, "
                             "whose figures are not comparable to the targets)")
    parser.add_argument("--parts", default="charts,bundle,sidebar,runs table,idle,live,large",
                        help="the parts to run, comma-separated (default: every one)")
    parser.add_argument("--large-runs", default=",".join(map(str, LARGE_RUNS)),
                        help="the large experiments' sizes (default %(default)s)")
    parser.add_argument("--large-data",
                        help="a data directory kept for the large experiments: a later bench "
                             "with the same one reads them instead of filling them again")
    args = parser.parse_args()
    parts = args.parts.split(",")
    print("load average before: %s" % load_average())
    print("browser: %s, UI: %s" % (CHROMIUM, UI_DIR))
    failed = []
    page = Page()
    try:
        # A part that fails leaves its figures out; the others still run.
        for name, part in [("charts", lambda: measure_charts(page, args.snapshots)),
                           ("bundle", lambda: figure(
                               "ui_bundle_gzip_kib", bundle_gzip_bytes() / 1024, "KiB",
                               "bundle_gzip_kib", "bundle (js and css, gzip -9)")),
                           ("sidebar", lambda: measure_sidebar(page)),
                           ("runs table", lambda: measure_runs_table(page)),
                           ("idle", lambda: measure_idle(page)),
                           ("live", lambda: measure_live(page)),
                           ("large", lambda: measure_large(
                               page, [int(n) for n in args.large_runs.split(",")],
                               args.large_data))]:
            if name not in parts:
                continue
            try:
                part()
            except BenchFailure as failure:
                print("bench: %s failed: %s" % (name, failure))
                failed.append(name)
    finally:
        page.close()
    print("load average after: %s" % load_average())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
