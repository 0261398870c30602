"""The workspace sets of an experiment in real browsers against the real
wemd: a set kept from the charts and found again after a reload, a second
browser (its own cookie) that sees the shared sets with its own selection,
two browsers saving the same document at once, and a save the store refuses.
"""

import json
import unittest

from selenium.webdriver.support.ui import Select

from browser_support import BrowserTest, Recorder, start_browser

FIELDS = ("/accuracy", "/loss")
# One character over what the store takes for a set's name.
TOO_LONG_NAME = "n" * 81
NAME_REFUSAL = "workspace name must be trimmed, nonempty, and at most 80 characters"


class Workspaces(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        project = d.create("/api/experiments/projects", {"name": "vision"})["id"]
        cls.experiment_id = d.create("/api/experiments/experiments",
                                     {"project_id": project, "name": "resnet"})["id"]
        run_id = d.create("/api/experiments/runs",
                          {"experiment_id": cls.experiment_id, "name": "lr-3e-4"})["id"]
        recorder = Recorder(d, run_id, "vision", "resnet")
        cls.recorders.append(recorder)
        recorder.capture([{"loss": 1.0 / (s + 1), "accuracy": s / 10} for s in range(10)])
        recorder.wait_stored()

    # The page.

    def open_experiment(self, browser=None):
        browser = browser or self.browser
        browser.get("http://%s:%d/wem/experiments/%s" % (self.d.host, self.d.port,
                                                         self.experiment_id))

    def set_names(self):
        """Names of the sets the select offers, the catalog's charts left out."""
        select = self.wait_one('[data-testid="workspace-select"]')
        return [o.text for o in Select(select).options if o.get_attribute("value")]

    def picked(self):
        select = self.wait_one('[data-testid="workspace-select"]')
        return Select(select).first_selected_option.text

    def type_name(self, name):
        box = self.wait_one('[data-testid="workspace-name"]')
        box.clear()
        box.send_keys(name)

    def keep(self, name):
        self.type_name(name)
        self.click('[data-testid="workspace-keep"]', "the keep button")
        self.wait(lambda: self.picked() == name, "the kept set %r to be picked" % name)

    def pick(self, name):
        Select(self.wait_one('[data-testid="workspace-select"]')).select_by_visible_text(name)

    def panel_paths(self):
        return sorted(p.get_attribute("data-path")
                      for p in self.find('[data-testid="workspace-set"] [data-testid="panel"]'))

    def trouble(self):
        shown = self.find('[data-testid="workspace-trouble"]')
        return shown[0].text if shown else ""

    # The stored documents.

    def stored(self, cookie=None):
        headers = {"cookie": "wem_browser=" + cookie} if cookie else {}
        status, _, body = self.d.request("GET", "/api/ui/state", headers=headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def stored_set(self, name):
        sets = self.stored()["workspaces"]["sets"]
        return next((s for s in sets if s["name"] == name), None)

    def cookie_of(self, browser):
        return browser.get_cookie("wem_browser")["value"]

    # Cases.

    def test_a_kept_set_is_found_again_after_a_reload(self):
        self.open_experiment()
        self.keep("Training")
        self.wait(lambda: self.panel_paths() == list(FIELDS), "the set's chart panels")
        stored = self.stored_set("Training")
        self.assertEqual(stored["experimentId"], self.experiment_id)
        self.assertEqual(sorted(p["path"] for p in stored["panels"]), list(FIELDS))
        self.assertEqual({p["kind"] for p in stored["panels"]}, {"chart"})
        selected = self.stored(self.cookie_of(self.browser))["browser"]["selected"]
        self.assertEqual(selected, {self.experiment_id: stored["id"]})

        self.browser.refresh()
        self.wait(lambda: self.picked() == "Training", "the set picked after the reload")
        self.wait(lambda: self.panel_paths() == list(FIELDS), "the panels after the reload")

    def test_a_second_browser_shares_the_sets_and_keeps_its_own_choices(self):
        self.open_experiment()
        self.keep("Shared")
        self.click('[data-testid="theme-toggle"]', "the theme toggle")
        mine = self.cookie_of(self.browser)
        self.wait(lambda: self.stored(mine)["browser"]["theme"] == "dark", "the dark theme saved")

        other = start_browser()
        self.addCleanup(other.quit)
        self.open_experiment(other)
        original, self.browser = self.browser, other
        try:
            self.wait(lambda: "Shared" in self.set_names(), "the shared set in the second browser")
            self.assertEqual(self.picked(), "Catalog charts")
            self.assertEqual(other.execute_script(
                "return document.documentElement.getAttribute('data-theme')"), "light")
        finally:
            self.browser = original
        self.assertEqual(self.stored(mine)["browser"]["theme"], "dark")
        self.click('[data-testid="theme-toggle"]', "the theme toggle")
        self.wait(lambda: self.stored(mine)["browser"]["theme"] == "light", "the light theme back")

    def test_saves_of_two_browsers_at_once_lose_nothing(self):
        self.open_experiment()
        self.keep("Race")
        other = start_browser()
        self.addCleanup(other.quit)
        self.open_experiment(other)
        original = self.browser
        try:
            # The second browser renames the set; the first still holds the older document.
            self.browser = other
            self.wait(lambda: "Race" in self.set_names(), "the set in the second browser")
            self.pick("Race")
            self.type_name("Race renamed")
            self.click('[data-testid="workspace-rename"]', "the rename button")
            self.wait(lambda: self.stored_set("Race renamed") is not None, "the rename stored")
        finally:
            self.browser = original

        # Another set touches other parts: made again on the newer document, both kept.
        self.keep("Race too")
        self.assertIsNotNone(self.stored_set("Race renamed"))
        self.assertIsNotNone(self.stored_set("Race too"))

        # The same set renamed by both: the conflict is shown, and the user's pick is stored.
        self.browser = other
        try:
            self.wait(lambda: self.picked() == "Race renamed", "the second browser's pick")
            self.type_name("Theirs")
            self.click('[data-testid="workspace-rename"]', "the rename button")
            self.wait(lambda: self.stored_set("Theirs") is not None, "the second rename stored")
        finally:
            self.browser = original
        self.pick("Race renamed")
        self.type_name("Mine")
        self.click('[data-testid="workspace-rename"]', "the rename button")
        conflict = self.wait_one('[data-testid="workspace-conflict"]', "the conflict")
        self.assertIn("Theirs", conflict.find_element(
            "css selector", '[data-testid="workspace-theirs"]').text)
        self.assertIn("Mine", conflict.find_element(
            "css selector", '[data-testid="workspace-mine"]').text)
        self.assertIsNotNone(self.stored_set("Theirs"), "nothing is saved before the user chooses")
        self.click('[data-testid="workspace-keep-mine"]', "keep mine")
        self.wait(lambda: self.stored_set("Mine") is not None, "the user's choice stored")
        self.assertIsNone(self.stored_set("Theirs"))
        self.assertIsNotNone(self.stored_set("Race too"))

    def test_a_refused_save_shows_the_stores_text_beside_the_name(self):
        self.open_experiment()
        self.keep("Refused")
        self.type_name(TOO_LONG_NAME)
        self.click('[data-testid="workspace-rename"]', "the rename button")
        self.wait(lambda: NAME_REFUSAL in self.trouble(), "the store's refusal")
        self.assertIsNotNone(self.stored_set("Refused"))
        self.assertEqual(self.picked(), "Refused")


if __name__ == "__main__":
    unittest.main()
