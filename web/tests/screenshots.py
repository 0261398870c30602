"""Takes the README's pictures of the UI (docs/ui/*.png, 1400 px wide and 900
tall, or as tall as the page for the sets of views), light and dark: the
overview, an experiment's charts, a workspace set of it, a set of views (a
chart of two paths, bar views and a status grid), a snapshot table, a set of
every panel kind, a run's charts and a source's state, on a sweep of 16 runs
recorded by real sources as training would.

Not a test: run by hand after a change to the UI's looks, with what the tests
get from ctest, e.g. from the build directory:

    WEMD=server/wemd PYTHONPATH=python/package \\
        /usr/bin/python3 ../web/tests/screenshots.py [OUT_DIR]
"""

import math
import os
import random
import sys

from browser_support import ROOT, BrowserTest, Recorder, start_browser, ui_daemon
from workspace_support import chart_panel, pick_set

SIZE = (1400, 900)
STEPS = 600
# Steps between two evaluations, as an epoch's end would be.
EVAL_EVERY = 50
BATCH = 200
# A sweep of 16 runs: four learning rates by four batch sizes, each learning at its own pace.
RUNS = [("lr-%s-bs%d" % (lr_name, batch), lr, lr_pace * batch_pace)
        for lr_name, lr, lr_pace in (("1e-3", 1e-3, 0.9), ("3e-4", 3e-4, 1.0),
                                     ("1e-4", 1e-4, 1.15), ("3e-5", 3e-5, 1.4))
        for batch, batch_pace in ((64, 0.92), (128, 0.97), (256, 1.0), (512, 1.08))]
# Pictures of the whole page, however tall, rather than of the window's first screen.
WHOLE_PAGE = {"workspace-views", "workspace-kinds", "narrow-workspace"}
LAYERS = ["conv1", "layer1", "layer2", "layer3", "layer4", "fc"]
NODES = 4
GPUS_PER_NODE = 8


def gpu_states(step, noise):
    """Each GPU of the job: its node, utilisation, memory and a status that
    a few of them leave now and then."""
    gpus = {}
    for node in range(NODES):
        for slot in range(GPUS_PER_NODE):
            roll = noise.random()
            status = "failed" if roll < 0.04 else "throttled" if roll < 0.15 else "ok"
            util = 0 if status == "failed" else round(noise.uniform(55, 98), 1)
            gpus["gpu%d-%d" % (node, slot)] = {
                "node": "node-%d" % node, "status": status, "util": util,
                "memory_gb": round(noise.uniform(20, 38), 1) if status != "failed" else 0,
                "step": step}
    return gpus


def training_state(step, lr, pace, noise):
    """A state as a training loop would publish it: losses falling with some
    noise, the schedule, throughput and memory, the gradients per layer, the
    last evaluation, and the configuration."""
    progress = 1 - math.exp(-step / (120 * pace))
    loss = 2.3 * (1 - 0.85 * progress) + noise.gauss(0, 0.04)
    evaluated = 1 - math.exp(-step / (120 * pace))
    state = {
        "loss": round(loss, 4),
        "accuracy": round(0.1 + 0.82 * progress + noise.gauss(0, 0.01), 4),
        "lr": lr * 0.5 * (1 + math.cos(math.pi * step / STEPS)),
        "samples_per_second": round(2400 / pace + noise.gauss(0, 60)),
        "gpu_memory_bytes": int(14.2e9 + noise.gauss(0, 1e8)),
        "grad_norm": {layer: round(abs(noise.gauss(1.0 / (i + 1), 0.05)) * (1 - progress / 2), 4)
                      for i, layer in enumerate(LAYERS)},
        "epoch": step // 100,
        "config": {"model": "resnet50", "optimizer": "sgd", "momentum": 0.9,
                   "dataset": "imagenet-subset"},
        "phase": "train",
        "gpus": gpu_states(step, noise),
    }
    # The evaluation runs once every EVAL_EVERY steps, and only those states hold its results.
    if step % EVAL_EVERY == EVAL_EVERY - 1:
        state["val_loss"] = round(2.3 * (1 - 0.8 * evaluated) * 1.05, 4)
        state["val_accuracy"] = round(0.1 + 0.76 * evaluated, 4)
    return state


def run_config(name, lr):
    """A run's settings as its launcher would register them."""
    return {"lr": lr, "batch_size": int(name.rsplit("bs", 1)[1]), "model": "resnet50",
            "optimizer": {"name": "sgd", "momentum": 0.9}}


def record(d):
    """The experiment; (experiment id, first run id, its source id, recorders)."""
    project = d.create("/api/experiments/projects", {"name": "vision"})["id"]
    speech = d.create("/api/experiments/projects", {"name": "speech"})["id"]
    d.create("/api/experiments/experiments", {"project_id": speech, "name": "conformer"})
    experiment = d.create("/api/experiments/experiments",
                          {"project_id": project, "name": "resnet50-sweep"})["id"]
    d.create("/api/experiments/experiments", {"project_id": project, "name": "vit-baseline"})
    recorders = []
    noise = random.Random(7)
    for name, lr, pace in RUNS:
        run_id = d.create("/api/experiments/runs", {"experiment_id": experiment, "name": name,
                                                    "config": run_config(name, lr)})["id"]
        recorder = Recorder(d, run_id, "vision", "resnet50-sweep", capacity=STEPS + 10)
        recorders.append(recorder)
        for first in range(0, STEPS, BATCH):
            recorder.capture([training_state(s, lr, pace, noise)
                              for s in range(first, first + BATCH)])
    for recorder in recorders:
        recorder.wait_stored()
    return experiment, recorders[0].run_id, recorders[0].source_id, recorders


def workspace_set(experiment):
    """A set of three sections of chart panels, drawn in several ways, and a
    metric table."""
    return {
        "id": "shots", "name": "Training and evaluation", "experimentId": experiment,
        "sections": [{"id": "train", "name": "Training", "collapsed": False},
                     {"id": "eval", "name": "Evaluation", "collapsed": False},
                     {"id": "system", "name": "System", "collapsed": True}],
        "panels": [
            chart_panel("loss", "train", "/loss", size="wide", title="Training loss",
                        lineWidth=2),
            {"id": "latest", "sectionId": "train", "size": "wide", "kind": "metric-table",
             "title": "Latest values", "paths": ["/loss", "/val_loss", "/accuracy",
                                                 "/val_accuracy"]},
            chart_panel("accuracy", "train", "/accuracy", style="area", legend="hide"),
            chart_panel("lr", "train", "/lr", title="Learning rate", points=True),
            chart_panel("val", "eval", "/val_loss", title="Validation loss", yMin=0, yMax=2.5),
            chart_panel("val_accuracy", "eval", "/val_accuracy"),
            chart_panel("memory", "system", "/gpu_memory_bytes"),
        ],
    }


def table_set(experiment):
    """A set holding a snapshot table of the GPUs, filtered and sorted, with
    a column hidden, one's decimals and one's width set, and a chart beside
    it."""
    return {
        "id": "table-shots", "name": "GPUs", "experimentId": experiment,
        "sections": [{"id": "gpus", "name": "GPUs of the job", "collapsed": False}],
        "panels": [
            {"id": "gpus", "sectionId": "gpus", "size": "wide", "kind": "snapshot-table",
             "path": "/gpus", "title": "GPUs at work",
             "columns": [{"id": "/step", "hidden": True}, {"id": "/memory_gb", "decimals": 0},
                         {"id": "$key", "width": 110}],
             "query": {"filters": [{"path": "/util", "op": "gt", "value": "0"}],
                       "sort": {"path": "/util", "direction": "desc"}}},
            chart_panel("throughput", "gpus", "/samples_per_second",
                        title="Samples per second"),
        ],
    }


def views_set(experiment):
    """A set of views: a chart of two paths, bar views of the GPUs and their
    status grid."""
    def view(panel_id, size, view):
        return {"id": panel_id, "sectionId": "fleet", "size": size, "kind": "snapshot-table",
                "path": "/gpus", "view": view}
    return {
        "id": "views", "name": "Fleet", "experimentId": experiment,
        "sections": [{"id": "fleet", "name": "Loss and GPUs", "collapsed": False}],
        "panels": [
            dict(chart_panel("losses", "fleet", "/loss", title="Training and validation loss"),
                 paths=["/loss", "/val_loss"]),
            view("status", "normal", dict(BAR, categoryPath="/status")),
            view("grid", "normal", GRID),
            view("memory", "normal", dict(BAR, categoryPath="/node", aggregation="max",
                                          valuePaths=["/memory_gb", "/util"], order="label",
                                          orientation="vertical", decimals=1)),
        ],
    }


# A bar view counting records, and a grid of the GPUs per node: as the set of views has them.
BAR = {"type": "bar", "valuePaths": [], "aggregation": "count", "orientation": "horizontal",
       "layout": "grouped", "order": "value-desc", "limit": 20}
GRID = {"type": "status-grid", "idPaths": ["$key"], "statusPath": "/status", "labelPath": "/node",
        "groupPath": "/node", "valuePath": "/util", "density": "compact", "cellSize": 12,
        "gap": 2}


def kinds_set(experiment):
    """A set of every kind of panel, as a user of the sweep would keep it: the
    training loss and a table of each run's latest values; how the GPUs of
    every run are doing, counted, the busiest per node, as a grid per node,
    and the least busy in a snapshot table."""
    def panel(panel_id, section, size, kind, **members):
        return dict({"id": panel_id, "sectionId": section, "size": size, "kind": kind},
                    **members)
    return {
        "id": "kinds", "name": "Sweep overview", "experimentId": experiment,
        "sections": [{"id": "training", "name": "Training", "collapsed": False},
                     {"id": "gpus", "name": "GPUs of every run", "collapsed": False}],
        "panels": [
            chart_panel("kinds-loss", "training", "/loss", title="Training loss"),
            panel("kinds-latest", "training", "normal", "metric-table", title="Latest values",
                  paths=["/loss", "/val_loss", "/val_accuracy"]),
            panel("kinds-status", "gpus", "normal", "snapshot-table", path="/gpus",
                  title="GPUs by status", view=dict(BAR, categoryPath="/status")),
            panel("kinds-nodes", "gpus", "normal", "snapshot-table", path="/gpus",
                  title="Busiest GPU per node",
                  view=dict(BAR, categoryPath="/node", aggregation="max",
                            valuePaths=["/memory_gb", "/util"], order="label",
                            orientation="vertical", decimals=1)),
            panel("kinds-grid", "gpus", "wide", "snapshot-table", path="/gpus",
                  title="GPU status per node", view=GRID),
            panel("kinds-idle", "gpus", "wide", "snapshot-table", path="/gpus",
                  title="GPUs below 60% use",
                  columns=[{"id": "/step", "hidden": True}, {"id": "/memory_gb", "decimals": 1}],
                  query={"filters": [{"path": "/util", "op": "lt", "value": "60"}],
                         "sort": {"path": "/util", "direction": "asc"}}),
        ],
    }


class Shots(BrowserTest):
    """Borrows the tests' waits; not run as a test."""

    def runTest(self):
        pass


def window(browser, height, width=SIZE[0]):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1,
                             "mobile": False})


def settle(shots):
    """Waits until every chart has drawn its lines and every view its records."""
    shots.wait(lambda: all('"points"' in (c.get_attribute("data-summary") or "")
                           for c in shots.find('[data-testid="chart"]')), "the charts")
    shots.wait(lambda: all(v.get_attribute("data-state") != "loading" for v in
                           shots.find('[data-testid="view-panel"]')), "the views")


def open_runs_table(shots):
    shots.click('[data-testid="runs-section"] > summary', "the runs table's heading")
    shots.wait_one('[data-testid="runs-row"] td[data-column="metric:current:/loss"]:not(:empty)')


def sorted_differing_table(shots):
    """The runs table as it opens (the last loss beside the names), sorted by it,
    showing only the settings that differ."""
    open_runs_table(shots)
    shots.click('th[data-column="metric:current:/loss"] button', "the last loss' header")
    shots.click('[data-testid="runs-differing"]', "the differing toggle")
    shots.browser.execute_script("document.querySelector('[data-testid=\"runs-section\"]')"
                                 ".scrollIntoView()")


def scatter_of_loss(shots):
    """The last loss of each run against its learning rate, on log scales."""
    from selenium.webdriver.support.ui import Select
    open_runs_table(shots)
    shots.click('[data-testid="runs-scatter-section"] summary', "the scatter")
    Select(shots.wait_one('[data-testid="scatter-y"]')).select_by_value("metric:current:/loss")
    Select(shots.wait_one('[data-testid="scatter-x"]')).select_by_value("config:lr")
    shots.click('[data-testid="scatter-log-x"]', "log x")
    shots.browser.execute_script("document.querySelector('[data-testid=\"runs-scatter\"]')"
                                 ".scrollIntoView({block: 'center'})")


def open_sidebar(shots):
    shots.click('[data-testid="sidebar-toggle"]', "the sidebar's button")
    shots.wait_one('[data-testid="sidebar-toggle"][aria-expanded="true"]')


# What a view does on its page before its picture is taken.
PREPARE = {"runs-table": sorted_differing_table, "runs-scatter": scatter_of_loss,
           "narrow-sidebar": open_sidebar}
# Views taken again in a phone's width (CSS px), where the sidebar folds away behind a button.
NARROW_WIDTH = 320
NARROW = ("narrow-run", "narrow-sidebar", "narrow-workspace")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "ui")
    os.makedirs(out, exist_ok=True)
    d = ui_daemon()
    recorders = []
    browser = start_browser()
    try:
        experiment, run_id, source_id, recorders = record(d)
        shots = Shots()
        shots.browser, shots.d = browser, d
        views = [("overview", "/wem/", '[data-testid="view"][data-view="overview"]'),
                 ("experiment", "/wem/experiments/" + experiment,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("workspace", "/wem/experiments/" + experiment,
                  '[data-testid="workspace-set"] [data-testid="chart"][data-path="/loss"]'
                  '[data-summary*="points"]'),
                 ("workspace-views", "/wem/experiments/" + experiment,
                  '[data-testid="view-panel"][data-view-type="status-grid"][data-state="drawn"]'),
                 ("workspace-table", "/wem/experiments/" + experiment,
                  '[data-testid="snapshot-table"][data-state="ready"]'),
                 ("workspace-kinds", "/wem/experiments/" + experiment,
                  '[data-testid="snapshot-table"][data-state="ready"]'),
                 ("runs-table", "/wem/experiments/" + experiment,
                  '[data-testid="runs-section"] > summary'),
                 ("runs-scatter", "/wem/experiments/" + experiment,
                  '[data-testid="runs-section"] > summary'),
                 ("run", "/wem/runs/" + run_id,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("state", "/wem/runs/%s/state?source=%s" % (run_id, source_id),
                  '[data-testid="diff-entry"]'),
                 ("narrow-run", "/wem/runs/" + run_id,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("narrow-sidebar", "/wem/runs/" + run_id,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("narrow-workspace", "/wem/experiments/" + experiment,
                  '[data-testid="workspace-set"] [data-testid="chart"][data-path="/loss"]'
                  '[data-summary*="points"]')]
        for theme in ("light", "dark"):
            for name, path, ready in views:
                sets = {"workspace": workspace_set, "workspace-views": views_set,
                        "workspace-table": table_set, "workspace-kinds": kinds_set,
                        "narrow-workspace": workspace_set}
                width = NARROW_WIDTH if name in NARROW else SIZE[0]
                window(browser, SIZE[1], width)
                if name in ("experiment", *sets):
                    pick_set(d, browser, experiment,
                             sets[name](experiment) if name in sets else None)
                shots.open(path)
                shots.wait_one(ready)
                toggle = shots.wait_one('[data-testid="theme-toggle"]')
                if browser.execute_script(
                        "return document.documentElement.getAttribute('data-theme')") != theme:
                    toggle.click()
                    shots.wait(lambda: browser.execute_script(
                        "return document.documentElement.getAttribute('data-theme')") == theme,
                        "the %s theme" % theme)
                PREPARE.get(name, lambda _: None)(shots)
                settle(shots)
                if name in WHOLE_PAGE:
                    # As tall as the page, which scrolls inside the content beside the sidebar.
                    window(browser, width=width, height=SIZE[1] + browser.execute_script(
                        "const c = document.querySelector('.content');"
                        "return c.scrollHeight - c.clientHeight;"))
                    settle(shots)
                browser.execute_script("document.activeElement && document.activeElement.blur()")
                path_out = os.path.join(out, "%s-%s.png" % (name, theme))
                browser.save_screenshot(path_out)
                print(path_out)
    finally:
        browser.quit()
        for recorder in recorders:
            recorder.close()
        d.kill()


if __name__ == "__main__":
    main()
