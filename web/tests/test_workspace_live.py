"""A workspace set while its runs grow: what the user types into a panel's
edit form stays while new snapshots and a new source arrive and while another
panel's change is saved, and the page takes the new source in once the form
is applied. When that very panel is changed elsewhere meanwhile, the form
keeps the typed values beside the change and says so."""

import json
import unittest
import uuid

from browser_support import BrowserTest, Recorder, new_experiment
from workspace_support import answer, chart_panel, pick_set

SET_ID = "set_live"
PANEL_ID = "panel_loss"
OTHER_ID = "panel_other"
TYPED_TITLE = "Loss while it trains"
# The heading's marks of the run's sources (one per source).
HEADING_SOURCES = '.chips .chip [data-testid="source-state"]'
PANEL = '[data-testid="panel"][data-id="%s"]' % PANEL_ID
OTHER = '[data-testid="panel"][data-id="%s"]' % OTHER_ID


def loss_states(first, count):
    return [{"loss": 1.0 / (step + 1)} for step in range(first, first + count)]


class WorkspaceLive(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment_id = new_experiment(d, "vision", "live")
        cls.run_id = d.create("/api/experiments/runs",
                              {"experiment_id": cls.experiment_id, "name": "growing"})["id"]
        cls.trainer = Recorder(d, cls.run_id, "vision", "live")
        cls.recorders.append(cls.trainer)
        cls.trainer.capture(loss_states(0, 5))
        cls.trainer.wait_stored()

    def open_set(self, set_id=SET_ID):
        page = "/wem/experiments/%s" % self.experiment_id
        self.open(page)
        workspace_set = {"id": set_id, "name": "Live " + set_id, "experimentId": self.experiment_id,
                         "sections": [{"id": "main", "name": "Main", "collapsed": False}],
                         "panels": [chart_panel(PANEL_ID, "main", "/loss"),
                                    chart_panel(OTHER_ID, "main", "/loss")]}
        pick_set(self.d, self.browser, self.experiment_id, workspace_set)
        self.open(page)

    def drawn_at(self):
        charts = self.find(PANEL + ' [data-testid="chart"]')
        drawn = charts[0].get_attribute("data-drawn-at") if charts else ""
        return float(drawn) if drawn else None

    def line_sources(self):
        charts = self.find(PANEL + ' [data-testid="chart"]')
        summary = charts[0].get_attribute("data-summary") if charts else ""
        return {line["source_id"] for line in json.loads(summary or "[]")}

    def workspaces(self):
        status, _, body = self.d.request("GET", "/api/ui/state")
        self.assertEqual(status, 200, body)
        return json.loads(body)["workspaces"]

    def stored_presentation(self, set_id=SET_ID):
        sets = self.workspaces()["sets"]
        panel = next(p for s in sets if s["id"] == set_id for p in s["panels"]
                     if p["id"] == PANEL_ID)
        return panel.get("presentation", {})

    def stored_title(self, set_id=SET_ID):
        return self.stored_presentation(set_id).get("title")

    def change_elsewhere(self, set_id, **presentation):
        """Saves `presentation` on the panel as another browser would."""
        workspaces = self.workspaces()
        for workspace_set in workspaces["sets"]:
            for panel in workspace_set["panels"]:
                if workspace_set["id"] == set_id and panel["id"] == PANEL_ID:
                    panel["presentation"] = dict(panel.get("presentation", {}), **presentation)
        save = {"revision": workspaces["revision"], "mutation_id": uuid.uuid4().hex,
                "sets": workspaces["sets"]}
        # The shared document is saved under any browser's identity: this one's will do.
        cookie = "wem_browser=" + self.browser.get_cookie("wem_browser")["value"]
        answer(self.d, "PUT", "/api/ui/workspaces", save,
               {"content-type": "application/json", "cookie": cookie})

    def assert_typed_title_shown(self, after):
        self.assertTrue(self.read_one(PANEL + ' [data-testid="panel-form"]',
                                      lambda form: form.is_displayed()),
                        "the edit form was closed by " + after)
        self.assertEqual(self.attribute(PANEL + ' [data-testid="chart-title"]', "value"),
                         TYPED_TITLE, "after " + after)

    def test_typed_title_survives_new_snapshots_and_a_new_source(self):
        self.open_set()
        self.wait(lambda: self.line_sources() == {self.trainer.source_id}, "the trainer's line")
        self.click(PANEL + ' [data-testid="panel-edit"]', "the panel's edit button")
        self.send_keys(PANEL + ' [data-testid="chart-title"]', TYPED_TITLE)

        # A second source of the run: the page lists it, which used to draw the set again.
        evaluator = Recorder(self.d, self.run_id, "vision", "live", role="evaluator")
        self.recorders.append(evaluator)
        evaluator.capture(loss_states(0, 3))
        self.wait(lambda: len(self.find(HEADING_SOURCES)) == 2, "the heading to show 2 sources")
        before = self.drawn_at()
        self.trainer.capture(loss_states(5, 5))
        self.wait(lambda: (self.drawn_at() or 0) > (before or 0),
                  "the chart to draw the new snapshots")

        self.assert_typed_title_shown("a live update")

        # Another panel's change, saved: the set is drawn again from the saved document.
        self.click(OTHER + ' [data-testid="panel-size"]', "the other panel's size button")
        self.wait(lambda: self.attribute(OTHER, "data-size") == "wide",
                  "the other panel drawn wide")
        self.assert_typed_title_shown("another panel's change")

        self.click(PANEL + ' [data-testid="panel-apply"]', "the apply button")
        self.wait(lambda: self.stored_title() == TYPED_TITLE, "the typed title to be saved")
        # The applied set is drawn with the source that arrived meanwhile.
        self.wait(lambda: self.line_sources() == {self.trainer.source_id, evaluator.source_id},
                  "the new source's line on the chart")

    def test_a_change_of_the_same_panel_elsewhere_keeps_the_typed_title_beside_it(self):
        set_id = "set_changed_elsewhere"
        self.open_set(set_id)
        self.click(PANEL + ' [data-testid="panel-edit"]', "the panel's edit button")
        self.send_keys(PANEL + ' [data-testid="chart-title"]', TYPED_TITLE)
        self.change_elsewhere(set_id, lineWidth=4)

        # This browser's next save meets the other one's and draws the set again.
        self.click(OTHER + ' [data-testid="panel-size"]', "the other panel's size button")
        self.wait(lambda: self.find(PANEL + ' [data-testid="panel-form-changed"]'),
                  "the note that the panel changed meanwhile")
        self.assert_typed_title_shown("the same panel's change elsewhere")
        self.assertEqual(float(self.attribute(PANEL + ' [data-testid="chart-line-width"]',
                                              "value")), 4.0)

        self.click(PANEL + ' [data-testid="panel-apply"]', "the apply button")
        self.wait(lambda: self.stored_title(set_id) == TYPED_TITLE, "the typed title to be saved")
        self.assertEqual(self.stored_presentation(set_id).get("lineWidth"), 4)


if __name__ == "__main__":
    unittest.main()
