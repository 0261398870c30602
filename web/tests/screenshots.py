"""Takes the README's pictures of the UI (docs/ui/*.png, 1400x900), light and
dark: the overview, an experiment's charts, a workspace set of it, a set of
views (a chart of two paths, bar views and a status grid), a run's charts and
a source's state, on an experiment recorded by real sources as training
would.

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
BATCH = 200
RUNS = [("lr-1e-3", 1e-3, 0.9), ("lr-3e-4", 3e-4, 1.0), ("lr-1e-4", 1e-4, 1.15),
        ("lr-3e-4-wd", 3e-4, 0.95)]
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
    evaluated = progress if step < 50 else 1 - math.exp(-(step // 50 * 50) / (120 * pace))
    return {
        "loss": round(loss, 4),
        "accuracy": round(0.1 + 0.82 * progress + noise.gauss(0, 0.01), 4),
        "val_loss": round(2.3 * (1 - 0.8 * evaluated) * 1.05, 4),
        "val_accuracy": round(0.1 + 0.76 * evaluated, 4),
        "lr": lr * 0.5 * (1 + math.cos(math.pi * step / STEPS)),
        "samples_per_second": round(2400 / pace + noise.gauss(0, 60)),
        "gpu_memory_bytes": int(14.2e9 + noise.gauss(0, 1e8)),
        "grad_norm": {layer: round(abs(noise.gauss(1.0 / (i + 1), 0.05)) * (1 - progress / 2), 4)
                      for i, layer in enumerate(LAYERS)},
        "epoch": step // 100,
        "config": {"model": "resnet50", "optimizer": "sgd", "momentum": 0.9,
                   "dataset": "imagenet-subset", "batch_size": 256},
        "phase": "train",
        "gpus": gpu_states(step, noise),
    }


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
                                                    "config": {"lr": lr, "model": "resnet50"}})["id"]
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
    bar = {"type": "bar", "valuePaths": [], "aggregation": "count", "orientation": "horizontal",
           "layout": "grouped", "order": "value-desc", "limit": 20}
    return {
        "id": "views", "name": "Fleet", "experimentId": experiment,
        "sections": [{"id": "fleet", "name": "Loss and GPUs", "collapsed": False}],
        "panels": [
            dict(chart_panel("losses", "fleet", "/loss", title="Training and validation loss"),
                 paths=["/loss", "/val_loss"]),
            view("status", "normal", dict(bar, categoryPath="/status")),
            view("grid", "normal", {"type": "status-grid", "idPaths": ["$key"],
                                    "statusPath": "/status", "labelPath": "/node",
                                    "groupPath": "/node", "valuePath": "/util",
                                    "density": "compact", "columns": GPUS_PER_NODE * 2,
                                    "cellSize": 16, "gap": 3}),
            view("memory", "normal", dict(bar, categoryPath="/node", aggregation="max",
                                          valuePaths=["/memory_gb", "/util"], order="label",
                                          orientation="vertical", decimals=1)),
        ],
    }


class Shots(BrowserTest):
    """Borrows the tests' waits; not run as a test."""

    def runTest(self):
        pass


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "ui")
    os.makedirs(out, exist_ok=True)
    d = ui_daemon()
    recorders = []
    browser = start_browser()
    try:
        experiment, run_id, source_id, recorders = record(d)
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": SIZE[0], "height": SIZE[1], "deviceScaleFactor": 1,
                                 "mobile": False})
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
                 ("run", "/wem/runs/" + run_id,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("state", "/wem/runs/%s/state?source=%s" % (run_id, source_id),
                  '[data-testid="diff-entry"]')]
        for theme in ("light", "dark"):
            for name, path, ready in views:
                sets = {"workspace": workspace_set, "workspace-views": views_set,
                        "workspace-table": table_set}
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
                # The charts settle: every chart drawn with its lines.
                shots.wait(lambda: all(c.get_attribute("data-summary") for c in
                                       shots.find('[data-testid="chart"]')), "the charts")
                shots.wait(lambda: all(v.get_attribute("data-state") != "loading" for v in
                                       shots.find('[data-testid="view-panel"]')), "the views")
                browser.execute_script("document.activeElement && document.activeElement.blur()")
                if name == "workspace-views":
                    # The views below the set's controls, all in the picture.
                    browser.execute_script(
                        "document.querySelector('[data-testid=\"workspace-section\"]')"
                        ".scrollIntoView()")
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
