"""Takes the README's pictures of the UI (docs/ui/*.png, 1400x900), light and
dark: the overview, an experiment's charts, a workspace set of it, a run's
charts and a source's state, on an experiment recorded by real sources as
training would.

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
WORKERS = 12
LAYERS = ["conv1", "layer1", "layer2", "layer3", "layer4", "fc"]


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
        "workers": {"worker-%d" % w: {"host": "node-%d" % (w // 4),
                                      "samples_per_second": round(2400 / pace / WORKERS
                                                                  + noise.gauss(0, 8), 1),
                                      "queue": noise.randrange(0, 12 if w % 5 else 40),
                                      "status": "slow" if w % 5 == 0 else "ok"}
                    for w in range(WORKERS)},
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
    """A set holding a snapshot table of the data loader's workers, sorted,
    with a column's decimals, and a chart beside it."""
    return {
        "id": "table-shots", "name": "Data loading", "experimentId": experiment,
        "sections": [{"id": "loading", "name": "Data loader workers", "collapsed": False}],
        "panels": [
            {"id": "workers", "sectionId": "loading", "size": "wide", "kind": "snapshot-table",
             "path": "/workers", "title": "Workers",
             "columns": [{"id": "/samples_per_second", "decimals": 0, "width": 180},
                         {"id": "$key", "width": 120}],
             "query": {"filters": [{"path": "/queue", "op": "lt", "value": "30"}],
                       "sort": {"path": "/samples_per_second", "direction": "desc"}}},
            chart_panel("throughput", "loading", "/samples_per_second",
                        title="Samples per second"),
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
                 ("workspace-table", "/wem/experiments/" + experiment,
                  '[data-testid="snapshot-table"][data-state="ready"]'),
                 ("run", "/wem/runs/" + run_id,
                  '[data-testid="chart"][data-path="/loss"][data-summary*="points"]'),
                 ("state", "/wem/runs/%s/state?source=%s" % (run_id, source_id),
                  '[data-testid="diff-entry"]')]
        for theme in ("light", "dark"):
            for name, path, ready in views:
                if name in ("experiment", "workspace", "workspace-table"):
                    sets = {"workspace": workspace_set(experiment),
                            "workspace-table": table_set(experiment)}
                    pick_set(d, browser, experiment, sets.get(name))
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
