"""Going to a step of a long run on the state page, and a run whose trainer
died: its lost contact shown wherever its status is, with real sources and
the real wemd."""

import json
import time
import unittest

from selenium.webdriver.common.keys import Keys

from browser_support import BrowserTest, Recorder, new_experiment

LONG_STEPS = 3600
# Captures per batch: a WemSource takes at most 256 events at once.
BATCH = 256
# The sparse run's steps: every tenth.
SPARSE_STEPS = range(0, 500, 10)
# The timed run: a snapshot a minute from this local time on.
TIMED_START = (2026, 1, 31, 14, 0, 0)
TIMED_STEPS = 20
# History reads a go-to may make in the long run: about 10 find and show it.
MAX_GOTO_READS = 20


def training_state(step):
    state = {"loss": 1.0 / (1 + step), "at_step": step}
    if step % 90 == 89:
        state["val"] = {"acc": step / LONG_STEPS}
    return state


class RunFriction(BrowserTest):
    @classmethod
    def populate(cls):
        d = cls.d
        cls.experiment = new_experiment(d, "sweep", "lr-bs")
        make_run = lambda name: d.create("/api/experiments/runs",  # noqa: E731
                                         {"experiment_id": cls.experiment, "name": name})["id"]
        cls.long_run = make_run("long")
        cls.long = Recorder(d, cls.long_run, "sweep", "lr-bs", capacity=4096)
        cls.recorders.append(cls.long)
        for first in range(0, LONG_STEPS, BATCH):
            cls.long.capture([training_state(step)
                              for step in range(first, min(first + BATCH, LONG_STEPS))])
            cls.long.wait_stored()
        cls.sparse_run = make_run("sparse")
        cls.sparse = Recorder(d, cls.sparse_run, "sweep", "lr-bs")
        cls.recorders.append(cls.sparse)
        for step in SPARSE_STEPS:
            cls.sparse.capture([{"at_step": step}], first_step=step)
        cls.sparse.wait_stored()
        # One snapshot a minute, at times of its own.
        cls.timed_run = make_run("timed")
        cls.timed = Recorder(d, cls.timed_run, "sweep", "lr-bs")
        cls.recorders.append(cls.timed)
        start_ns = int(time.mktime(TIMED_START + (0, 0, -1))) * 10**9
        events = [{"state": {"at_step": step}, "axes": {"step": step},
                   "observed_at_ns": start_ns + step * 60 * 10**9} for step in range(TIMED_STEPS)]
        cls.timed.source.capture_batch_json(json.dumps(events))
        cls.timed.captured = TIMED_STEPS
        cls.timed.wait_stored()
        # A trainer that died: its source stops serving, so wemd's next scrape fails.
        cls.dead_run = make_run("dead")
        dead = Recorder(d, cls.dead_run, "sweep", "lr-bs")
        cls.recorders.append(dead)
        dead.capture([{"loss": 0.5}])
        dead.wait_stored()
        dead.close()

    def open_state(self, run_id, recorder, last_step):
        self.open("/wem/runs/%s/state?source=%s" % (run_id, recorder.source_id))
        newest = (str(recorder.captured - 1), str(last_step))
        self.wait(lambda: self.shown() == newest, "the newest snapshot")

    def go_to(self, text, axis="step"):
        """Types `text` into the go-to field, with `axis` chosen, and presses Enter. The note is
        emptied first, so that a wait for a note sees this go-to's, not the one before."""
        self.wait(lambda: axis in [o.get_attribute("value") for o in
                                   self.find('[data-testid="goto-axis"] option')],
                  "the axis %s offered" % axis)
        self.browser.execute_script(
            "const s = document.querySelector('[data-testid=\"goto-axis\"]');"
            "s.value = arguments[0]; s.dispatchEvent(new Event('change'));"
            "document.querySelector('[data-testid=\"goto-note\"]').textContent = '';", axis)
        self.type_over('[data-testid="goto-value"]', text, Keys.ENTER)

    def note(self):
        return self.text('[data-testid="goto-note"]')

    def shown(self):
        return self.text('[data-testid="history-sequence"]'), self.tree_value("/at_step")

    def test_going_to_a_step_lands_on_its_snapshot_and_the_slider_goes_on_from_there(self):
        self.open_state(self.long_run, self.long, LONG_STEPS - 1)
        self.assertEqual(self.text('label[for="state-goto-value"]'), "Go to")
        # The history reads the go-to makes, counted in the page.
        self.browser.execute_script(
            "window.history_reads = 0; const fetch = window.fetch;"
            "window.fetch = (url, options) => {"
            "  if (String(url).endsWith('/api/snapshots/history')) window.history_reads += 1;"
            "  return fetch(url, options); };")
        self.go_to("900")
        self.wait(lambda: self.shown() == ("900", "900"), "step 900 shown")
        self.assertEqual(self.note(), "Showing step 900.")
        # A handful of reads, where paging back from the newest took 42 (and the page around
        # the step and the one after it are among them).
        self.assertLessEqual(self.browser.execute_script("return window.history_reads"),
                             MAX_GOTO_READS)
        # The slider holds the page around it: a step either way shows the neighbours.
        self.click('button[aria-label="newer"]', "the newer button")
        self.wait(lambda: self.shown() == ("901", "901"), "step 901 shown")
        self.click('button[aria-label="older"]', "the older button")
        self.click('button[aria-label="older"]', "the older button")
        self.wait(lambda: self.shown() == ("899", "899"), "step 899 shown")
        # Further back than the page the slider holds, then forward again.
        self.go_to("17")
        self.wait(lambda: self.shown() == ("17", "17"), "step 17 shown")
        self.go_to("3598")
        self.wait(lambda: self.shown() == ("3598", "3598"), "step 3598 shown")

    def test_the_shown_snapshot_gives_its_step_and_the_diff_says_what_it_compares(self):
        self.open_state(self.long_run, self.long, LONG_STEPS - 1)
        axes = lambda: self.text('[data-testid="history-axes"]')  # noqa: E731
        title = lambda: self.text(".state-diff h2")  # noqa: E731
        pin = '[data-testid="diff-pin"]'
        self.wait(lambda: axes() == "step 3599", "the newest snapshot's step")
        self.wait(lambda: title() == "Diff from previous sequence 3598 (step 3598) to "
                                     "sequence 3599 (step 3599)", "the diff with the one before")
        self.go_to("900")
        self.wait(lambda: axes() == "step 900", "step 900's axes")
        self.assertEqual(self.text(pin), "Compare others with this")
        self.click(pin, "the pin")
        self.wait(lambda: self.text(pin) == "Unpin: others are compared with this",
                  "the pin taken")
        # Far off the slider's page of 64: the pinned snapshot is still named, not "?".
        self.go_to("3500")
        self.wait(lambda: axes() == "step 3500", "step 3500's axes")
        self.wait(lambda: title() == "Diff from pinned sequence 900 (step 900) to "
                                     "sequence 3500 (step 3500)", "the diff from the pinned one")
        self.assertEqual(self.text(pin), "Unpin sequence 900 (step 900)")
        self.wait(lambda: self.find('[data-testid="diff-entry"][data-path="/loss"]'),
                  "the pinned diff's rows")

    def test_a_typed_step_may_group_its_digits_but_must_be_a_whole_number(self):
        self.open_state(self.long_run, self.long, LONG_STEPS - 1)
        not_a_step = '"%s" is not a step: type a whole number.'
        # (typed, the note, the step shown after it; None: the one shown before stays)
        cases = [
            ("3,000", "Showing step 3,000.", "3000"),
            (",", not_a_step % ",", None),
            (" 1 234 ", "Showing step 1,234.", "1234"),
            ("1e3", not_a_step % "1e3", None),
            ("2_500", "Showing step 2,500.", "2500"),
            ("12.5", not_a_step % "12.5", None),
            ("-", not_a_step % "-", None),
            ("-1,000", "No snapshot at step -1,000: this source's first is at step 0.", None),
            ("   ", "Type a value of step to go to.", None),
        ]
        for text, said, step in cases:
            with self.subTest(text=text):
                before = self.wait(lambda: self.tree_value("/at_step"), "a step shown")
                self.go_to(text)
                after = (said, step or before)
                self.wait(lambda: (self.note(), self.tree_value("/at_step")) == after,
                          "the note %r with step %s shown" % after)

    def test_a_step_without_a_snapshot_lands_on_the_nearest(self):
        self.open_state(self.sparse_run, self.sparse, SPARSE_STEPS[-1])
        self.go_to("347")
        self.wait(lambda: self.tree_value("/at_step") == "350", "step 350 shown")
        self.assertEqual(self.note(), "No snapshot at step 347: showing the nearest, at step 350.")
        self.go_to("2")
        self.wait(lambda: self.tree_value("/at_step") == "0", "step 0 shown")

    def test_going_to_a_time_lands_on_the_snapshot_nearest_to_it(self):
        self.open_state(self.timed_run, self.timed, TIMED_STEPS - 1)
        cases = [
            ("2026-01-31 14:05:20", "5", "No snapshot at time 2026-01-31 14:05:20: showing the "
                                         "nearest, at time 2026-01-31 14:05:00."),
            ("2026-01-31 14:05:40", "6", None),
            ("2026-01-31 14:12", "12", "Showing time 2026-01-31 14:12:00."),
            # A time of day, on the shown snapshot's day.
            ("14:03", "3", "Showing time 2026-01-31 14:03:00."),
        ]
        for text, step, said in cases:
            with self.subTest(text=text):
                self.go_to(text, "time")
                self.wait(lambda: self.tree_value("/at_step") == step, "step %s shown" % step)
                if said is not None:
                    self.wait(lambda: self.note() == said, "the note %r" % said)

    def test_a_value_outside_the_run_or_not_a_number_says_so_and_stays(self):
        self.open_state(self.sparse_run, self.sparse, SPARSE_STEPS[-1])
        last = self.shown()
        cases = [
            ("99999", "step", "No snapshot at step 99,999: this source's last is at step 490."),
            ("-5", "step", "No snapshot at step -5: this source's first is at step 0."),
            ("nine hundred", "step", '"nine hundred" is not a step: type a whole number.'),
            ("", "step", "Type a value of step to go to."),
            ("yesterday", "time", '"yesterday" is not a time: type a date and time '
                                  "(2026-01-31 14:05:30) or a time of day (14:05)."),
            ("2001-01-01 00:00", "time",
             "No snapshot at time 2001-01-01 00:00:00: this source's first is at time "),
        ]
        for text, axis, said in cases:
            with self.subTest(text=text):
                self.go_to(text, axis)
                self.wait(lambda: self.note().startswith(said), "the note %r" % said)
                self.assertEqual(self.shown(), last)

    def contact_marks(self, scope):
        return self.read_all(scope + ' [data-testid="run-contact"]', lambda e: (
            e.text or e.get_attribute("data-label"), e.get_attribute("title")))

    def assert_lost_contact(self, scope, what):
        error = self.dead_source()["last_error"]
        marks = self.wait(lambda: self.contact_marks(scope), "the lost contact %s" % what)
        ((text, title),) = marks
        self.assertRegex(text, r"^no contact for \d+ (s|min)$")
        self.assertIn("last error: " + error, title)

    def dead_source(self):
        (source,) = self.d.sources(self.dead_run).values()
        return source

    def test_a_run_whose_sources_are_stale_says_for_how_long_wherever_its_status_shows(self):
        self.wait(lambda: self.dead_source()["state"] == "stale", "the dead source stale")
        self.open("/wem/runs/%s" % self.dead_run)
        self.assert_lost_contact(".page-head", "on the run page")
        self.assert_lost_contact('[data-testid="sidebar-item"][data-id="%s"]' % self.dead_run,
                                 "in the sidebar")
        # Shown as out of contact; its stored status is left as it was (only a client ends a run).
        self.assertEqual(self.text(".page-head .run-status"), "no contact")
        self.open("/wem/experiments/%s" % self.experiment)
        self.assert_lost_contact('.chip[href="/wem/runs/%s"]' % self.dead_run, "in the run chips")
        for live in (self.long_run, self.sparse_run):
            self.assertEqual(self.contact_marks('.chip[href="/wem/runs/%s"]' % live), [])
        self.open("/wem/")
        self.wait(lambda: self.find("table.runs"), "the overview's run table")
        self.assert_lost_contact("table.runs", "in the run table")

    def shown_statuses(self, selector):
        return self.read_all(selector, lambda e: e.text or e.get_attribute("data-label"))

    def test_a_running_run_out_of_contact_is_shown_as_no_contact_and_its_time_stops(self):
        self.wait(lambda: self.dead_source()["state"] == "stale", "the dead source stale")
        runs = self.d.get_json("/api/experiments/runs?experiment_id=" + self.experiment)["runs"]
        dead = next(run for run in runs if run["id"] == self.dead_run)
        # The daemon's record is left alone: only the pages say what they see.
        self.assertEqual(dead["status"], "running")
        self.open("/wem/runs/%s" % self.dead_run)
        sidebar_item = '[data-testid="sidebar-item"][data-id="%s"]' % self.dead_run
        # (where, its status marks): the dead run says "no contact", the live ones "running".
        places = [
            (".page-head .run-status", ["no contact"]),
            (sidebar_item + " .run-status", ["no contact"]),
            ('[data-testid="sidebar-item"][data-id="%s"] .run-status' % self.long_run,
             ["running"]),
        ]
        for selector, expected in places:
            self.wait(lambda: self.shown_statuses(selector) == expected,
                      "%s at %s" % (expected, selector))
        self.open("/wem/experiments/%s" % self.experiment)
        chip = '.chip[href="/wem/runs/%s"] .run-status'
        self.wait(lambda: self.shown_statuses(chip % self.dead_run) == ["no contact"],
                  "the dead run's chip")
        self.assertEqual(self.shown_statuses(chip % self.long_run), ["running"])

        # The runs table: the status, and a duration that ends at the last contact.
        self.click('[data-testid="runs-section"] > summary', "the runs table's heading")
        cell = 'tr[data-run="%s"] td[data-column="%s"]'
        self.wait(lambda: self.shown_statuses(cell % (self.dead_run, "run:status") +
                                              " .run-status") == ["no contact"],
                  "no contact in the runs table")
        # Said once in the narrow column: "no contact", then for how long.
        self.assertRegex(self.text(cell % (self.dead_run, "run:status") +
                                   ' [data-testid="lost-contact"]'), r"^for \d+ (s|min)$")
        lived_s = (self.dead_source()["last_success_at_ns"] - dead["created_at_ns"]) // 10**9
        self.assertEqual(self.text(cell % (self.dead_run, "run:duration")), "%d s" % lived_s)

        # The overview counts it apart from the running ones.
        self.open("/wem/")
        card = self.wait(lambda: [e.text for e in self.find(".card p.muted")
                                  if "no contact" in e.text], "the project's counts")
        self.assertEqual(card, ["1 experiment · 4 runs · 3 running · 1 no contact"])
        self.wait(lambda: self.shown_statuses("table.runs .run-status").count("no contact") == 1,
                  "no contact in the overview's run table")


if __name__ == "__main__":
    unittest.main()
