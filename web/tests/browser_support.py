"""What the browser tests share: headless Chromium driven through Debian's
chromium-driver, the real wemd serving the built UI, and runs whose
snapshots come from real sources (the Python module's WemSource).

ctest sets WEMD (the daemon), WEM_UI_DIR (the built web/dist) and PYTHONPATH
(the built module). The tests wait for conditions in the page, never for a
fixed time, so that they hold on a busy machine.
"""

import json
import os
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        TimeoutException, UnexpectedAlertPresentException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
# The daemon helper is the end-to-end tests' own.
sys.path.insert(0, os.path.join(ROOT, "server", "tests", "e2e"))
from wemd_support import Daemon, wait_until  # noqa: E402,F401

from wem import WemSource  # noqa: E402

AXE = os.path.join(ROOT, "web", "node_modules", "axe-core", "axe.min.js")
# axe's rules of WCAG 2.0, 2.1 and 2.2, levels A and AA (2.2's target size among them), and its
# best practices, which hold the landmark and heading rules. axe leaves the target size rule out
# unless asked for it by name (RUN_AXE does).
AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa", "best-practice"]
# What fails a page: a serious or critical finding of any rule, and any finding of these.
AXE_FAILING_IMPACTS = {"serious", "critical"}
AXE_ORDER_RULES = {"region", "landmark-one-main", "page-has-heading-one", "heading-order",
                   "landmark-no-duplicate-main", "landmark-unique"}
AXE_TIMEOUT_S = 120
RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {runOnly: {type: "tag", values: arguments[0]}, resultTypes: ["violations"],
                  rules: {"target-size": {enabled: true}}})
  .then((result) => done(result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ") + ": " + n.failureSummary)}))),
        (error) => done([{id: "axe-error", impact: "critical", help: String(error), nodes: []}]));
"""

UI_DIR = os.environ.get("WEM_UI_DIR", os.path.join(ROOT, "web", "dist"))
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
WINDOW = (1400, 900)
# Bounds for the page to reach a state; generous for a busy machine, never waited out when the
# page gets there.
PAGE_WAIT_S = 30
POLL_S = 0.05
# How often wemd reads the test sources, so that a capture reaches the page quickly, and the
# bound on one read (at most ten intervals).
SCRAPE_INTERVAL_MS = 100
SCRAPE_TIMEOUT_MS = 900


# The rows of the experiment page's runs table in their order, each its cells by column: the
# value's text, without where it was reached nor the star of the best value.
RUNS_ROWS = """
return [...document.querySelectorAll('[data-testid="runs-row"]')].map((row) =>
  Object.fromEntries([...row.querySelectorAll('td[data-column]')]
    .map((cell) => [cell.dataset.column,
                    (cell.querySelector('.runs-value') || cell).textContent
                      .replace(/^★ /, '')])));
"""


# Collects, from the start of every document, what the page's content policy refused (a style
# attribute, an inline script, a load from elsewhere) into window.wem_policy_violations.
POLICY_PROBE = """
window.wem_policy_violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  window.wem_policy_violations.push({
    directive: event.effectiveDirective, blocked: event.blockedURI, sample: event.sample,
    source: event.sourceFile, line: event.lineNumber});
});
"""


def start_browser():
    """Headless Chromium in a window of WINDOW, with a profile of its own, and
    POLICY_PROBE in every page it opens."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.add_argument("--headless=new")
    options.add_argument("--window-size=%d,%d" % WINDOW)
    # A container's /dev/shm is often too small for the renderer.
    options.add_argument("--disable-dev-shm-usage")
    if os.geteuid() == 0:
        # Chromium refuses to start its sandbox as root.
        options.add_argument("--no-sandbox")
    # The console, where Chromium also reports what the content policy refused, in any document
    # the case opened (the probe's list ends with its document).
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": POLICY_PROBE})
    return browser


def policy_reports(browser):
    """The console's reports of the content policy since the last call (each
    call takes them)."""
    return [entry["message"] for entry in browser.get_log("browser")
            if "Content Security Policy" in entry["message"]]


def ui_daemon(access=None, data_dir=None):
    """wemd serving the built UI."""
    if not os.path.isfile(os.path.join(UI_DIR, "index.html")):
        raise RuntimeError("no built UI in %s: run scripts/build-ui.sh" % UI_DIR)
    return Daemon("--ui-dir", UI_DIR, access=access, data_dir=data_dir)


def new_experiment(d, project, experiment):
    """A new project named `project` holding an experiment named `experiment`;
    the experiment's id."""
    project_id = d.create("/api/experiments/projects", {"name": project})["id"]
    return d.create("/api/experiments/experiments",
                    {"project_id": project_id, "name": experiment})["id"]


def origin(d):
    return "http://%s:%d" % (d.host, d.port)


# The most events a source takes in one batch.
CAPTURE_BATCH_MAX = 256
# What a source keeps unless told, and the room a recorded run's source keeps beyond its states.
DEFAULT_CAPACITY = 1024
RECORD_SPARE = 10


class Recorder:
    """A served WemSource (keeping `capacity` snapshots, when given) registered
    under a run of the daemon `d`; `capture` adds snapshots, `wait_stored`
    waits until the daemon has them all."""

    def __init__(self, d, run_id, project, experiment, role="trainer", capacity=None):
        self.d, self.run_id = d, run_id
        identity = {"project": project, "experiment": experiment, "run_id": run_id,
                    "attempt_id": "0", "role": role}
        options = {} if capacity is None else {"capacity": capacity}
        self.source = WemSource(json.dumps(identity), **options)
        self.captured = 0
        try:
            endpoint = self.source.serve("127.0.0.1:0")
            self.source_id = d.register(run_id, endpoint, attempt_id="0", role=role,
                                        scrape_interval_ms=SCRAPE_INTERVAL_MS,
                                        timeout_ms=SCRAPE_TIMEOUT_MS)["id"]
        except BaseException:
            self.source.close()
            raise

    def capture(self, states, first_step=None, steps=None):
        """Captures `states` at consecutive steps (from where the last capture
        ended unless `first_step`), or at `steps` when given, in as many
        batches as the source needs."""
        if steps is None:
            step = self.captured if first_step is None else first_step
            steps = range(step, step + len(states))
        events = [{"state": state, "axes": {"step": at}} for at, state in zip(steps, states)]
        for at in range(0, len(events), CAPTURE_BATCH_MAX):
            self.source.capture_batch_json(
                json.dumps(events[at:at + CAPTURE_BATCH_MAX], allow_nan=False))
        self.captured += len(states)

    def capture_stored(self, states):
        """Captures `states` and waits until the daemon has stored them all."""
        self.capture(states)
        self.wait_stored()

    def stored_sequence(self):
        status, _, body = self.d.post_json("/api/snapshots/latest",
                                           {"run_id": self.run_id, "source_ids": [self.source_id]})
        if status != 200:
            raise AssertionError("latest answered %d %r" % (status, body))
        snapshots = json.loads(body)["snapshots"]
        return snapshots[0]["sequence"] if snapshots else -1

    def wait_stored(self):
        wait_until(lambda: self.stored_sequence() == self.captured - 1,
                   "wemd to store every captured snapshot")

    def close(self):
        self.source.close()


def serious(violations):
    """The findings of `violations` (BrowserTest.axe's) that fail a page, as text."""
    return ["%s (%s) %s: %s" % (v["id"], v["impact"], v["help"], v["nodes"]) for v in violations
            if v["impact"] in AXE_FAILING_IMPACTS or v["id"] in AXE_ORDER_RULES]


class BrowserTest(unittest.TestCase):
    """Cases sharing one browser, `cls.browser`, and one daemon, `cls.d`,
    made by `make_daemon`; `populate` fills it before the first case. Both
    end with the class, with every source `populate` kept in `cls.recorders`."""

    @classmethod
    def make_daemon(cls):
        return ui_daemon()

    @classmethod
    def populate(cls):
        pass

    @classmethod
    def record_runs(cls, project, experiment, runs, steps=None):
        """A new project `project` holding the experiment `experiment`, with a
        run of each (name, states) or (name, states, config) of `runs`, whose
        own source captures `states` at steps 0, 1, ... (or at `steps`) and
        keeps them all; returns once the daemon has stored every run's. The
        experiment's id and {name: Recorder} (kept in `cls.recorders` too)."""
        experiment_id = new_experiment(cls.d, project, experiment)
        recorders = {}
        for name, states, *config in runs:
            body = {"experiment_id": experiment_id, "name": name}
            if config:
                body["config"] = config[0]
            run_id = cls.d.create("/api/experiments/runs", body)["id"]
            recorder = Recorder(cls.d, run_id, project, experiment,
                                capacity=max(len(states) + RECORD_SPARE, DEFAULT_CAPACITY))
            cls.recorders.append(recorder)
            recorder.capture(states, steps=steps)
            recorders[name] = recorder
        # Stored together: the daemon scrapes every source at once.
        for recorder in recorders.values():
            recorder.wait_stored()
        return experiment_id, recorders

    @classmethod
    def setUpClass(cls):
        cls.recorders = []
        cls.d = cls.make_daemon()
        cls.addClassCleanup(lambda: cls.d.kill())
        cls.addClassCleanup(lambda: [r.close() for r in cls.recorders])
        cls.populate()
        cls.browser = start_browser()
        cls.addClassCleanup(cls.browser.quit)

    def setUp(self):
        policy_reports(self.browser)
        self.addCleanup(self.keep_screenshot_on_failure)
        self.addCleanup(self.assert_policy_held)

    def assert_policy_held(self):
        """Every case fails on anything the page's content policy refused:
        the UI sets no style attribute, runs no inline script, loads nothing
        from elsewhere."""
        self.dismiss_alert()
        self.assertEqual(policy_reports(self.browser), [], "the content policy refused something")

    def keep_screenshot_on_failure(self):
        """The page of a failed case, saved where ctest's log names it."""
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        if failed:
            self.dismiss_alert()
            path = os.path.join(tempfile.gettempdir(), "wem-%s.png" % self.id())
            if self.browser.save_screenshot(path):
                print("\nscreenshot of the failed page: %s" % path, file=sys.stderr)

    # Pages.

    def open(self, path):
        self.browser.get(origin(self.d) + path)

    def path(self):
        return self.browser.execute_script("return location.pathname")

    def axe(self):
        """axe-core's findings of AXE_TAGS on the page as it is now, each
        {id, impact, help, nodes}. axe is injected as a test's script, which
        the page's content policy does not govern."""
        if not self.browser.execute_script("return typeof axe !== 'undefined'"):
            with open(AXE) as source:
                self.browser.execute_script(source.read())
        self.browser.set_script_timeout(AXE_TIMEOUT_S)
        return self.browser.execute_async_script(RUN_AXE, AXE_TAGS)

    def wait(self, condition, what, timeout_s=PAGE_WAIT_S):
        """The first true value of `condition()`; fails naming `what` after
        `timeout_s`. An element replaced while it was read counts as not yet."""
        def attempt(_):
            try:
                return condition()
            except StaleElementReferenceException:
                return False
            except UnexpectedAlertPresentException as alert:
                # A name shown as markup ran its script.
                self.fail("the page opened an alert (%s) while waiting for %s"
                          % (alert.alert_text, what))
        try:
            return WebDriverWait(self.browser, timeout_s, poll_frequency=POLL_S).until(attempt)
        except TimeoutException:
            self.fail("timed out after %g s waiting for %s (page %s)"
                      % (timeout_s, what, self.browser.current_url))

    def find(self, selector):
        return self.browser.find_elements(By.CSS_SELECTOR, selector)

    def wait_one(self, selector, what=None):
        """The first element of `selector`, once there is one."""
        return self.wait(lambda: (self.find(selector) or [None])[0], what or selector)

    # The page draws a chip, a legend, a table's rows or a chart anew whenever what it shows
    # changes (a source's state, a new snapshot, a read answered), and an element found before
    # such a redraw is stale when read after it. So a case reads and acts on elements through
    # these, which find them anew, within a wait, until the read or act went through whole.

    def read(self, reading, what):
        """What `reading()` answers (whatever it is, None and [] too), once it
        has read the page without an element it found being replaced
        meanwhile; `reading` finds the elements it reads itself."""
        return self.wait(lambda: (reading(),), what)[0]

    def read_one(self, selector, read, what=None):
        """`read` of the first element of `selector`, once there is one."""
        return self.wait(lambda: [read(e) for e in self.find(selector)[:1]], what or selector)[0]

    def read_all(self, selector, read):
        """`read` of each element of `selector` now shown ([] for none)."""
        return self.read(lambda: [read(e) for e in self.find(selector)], selector)

    def text(self, selector):
        """The text of the first element of `selector`, once there is one."""
        return self.read_one(selector, lambda e: e.text)

    def attribute(self, selector, name):
        """The attribute `name` of the first element of `selector`, once there is one."""
        return self.read_one(selector, lambda e: e.get_attribute(name))

    def act_on(self, selector, action, what):
        """Does `action(element)` on the first element of `selector` once
        there is one; an element the page replaces before the action reaches
        it is found again (WebDriver refuses a stale element before acting)."""
        self.read_one(selector, action, what)

    def click(self, selector, what):
        """Clicks the first element of `selector` once there is one."""
        self.act_on(selector, lambda e: e.click(), what)

    def send_keys(self, selector, *keys):
        """Sends `keys` to the first element of `selector` once there is one."""
        self.act_on(selector, lambda e: e.send_keys(*keys), "to type into " + selector)

    def type_over(self, selector, *keys):
        """Empties the box of `selector`, then sends it `keys`."""
        self.act_on(selector, lambda e: e.clear(), "to empty " + selector)
        self.send_keys(selector, *keys)

    def point(self, selector, gesture, what):
        """Performs `gesture(element, actions)` (pointer moves and presses
        relative to the first element of `selector` on a new ActionChains)."""
        self.act_on(selector, lambda e: gesture(e, ActionChains(self.browser)).perform(), what)

    # The DOM contract.

    def sidebar_items(self, kind):
        """{id: text} of the sidebar's entries of `kind` now shown."""
        return {e.get_attribute("data-id"): e.text
                for e in self.find('[data-testid="sidebar-item"][data-kind="%s"]' % kind)}

    def filter_sidebar(self, text):
        self.type_over('[data-testid="sidebar-filter"]', text)

    def runs_rows(self):
        """The runs table's rows as shown (RUNS_ROWS), read at once."""
        return self.browser.execute_script(RUNS_ROWS)

    def chart_lines(self, field):
        """The lines the chart of `field` (a JSON Pointer) last drew, as its
        data-summary lists them; [] while there is no such chart."""
        charts = self.find('[data-testid="chart"][data-path="%s"]' % field)
        if not charts:
            return []
        summary = charts[0].get_attribute("data-summary")
        return json.loads(summary) if summary else []

    def tree_value(self, field):
        """The text of the state tree's value at `field`, or None while it is
        not shown."""
        values = self.find('[data-testid="tree-node"][data-path="%s"] [data-testid="tree-value"]'
                           % field)
        return values[0].text if values else None

    def assert_no_alert(self):
        text = self.dismiss_alert()
        if text is not None:
            self.fail("the page opened an alert: %r" % text)

    def dismiss_alert(self):
        """Dismisses an open alert (it would hold every later command); its text, or None."""
        try:
            alert = self.browser.switch_to.alert
        except NoAlertPresentException:
            return None
        text = alert.text
        alert.dismiss()
        return text
