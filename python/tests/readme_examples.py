"""The README's examples, run as a new user follows them: its shell commands
against the real wemd, then its training loop, then its WemEngine example,
each twice, since a user runs them again. The code is read from README.md, so
the test fails when the README changes into something that does not work.

Run by ctest as `readme_examples` with the built package on PYTHONPATH and the
daemon's path in WEMD. The README's fixed addresses are replaced by the test
daemon's and a free port; nothing else of the code is changed.
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "server", "tests", "e2e"))
from wemd_support import Daemon, DaemonTest  # noqa: E402

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
DAEMON_ADDRESS = "127.0.0.1:9110"
SOURCE_ADDRESS = "127.0.0.1:9200"
# A step of an example; generous, since the machine may be busy.
STEP_TIMEOUT_S = 120
CAPTURED_STEPS = 1000
# The token of the daemon that "Remote use" talks to.
TOKEN = "readme-example-token-0123456789abcdef"


def code_blocks(language):
    """The README's fenced code blocks in `language`, in order."""
    with open(README) as f:
        text = f.read()
    return re.findall(r"^```%s\n(.*?)^```$" % language, text, re.M | re.S)


def block_with(language, marker):
    """The one block in `language` that holds `marker`."""
    (block,) = [b for b in code_blocks(language) if marker in b]
    return block


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReadmeExamples(DaemonTest):
    def setUp(self):
        super().setUp()
        self.cwd = tempfile.TemporaryDirectory()
        self.addresses = {DAEMON_ADDRESS: "%s:%d" % (self.d.host, self.d.port),
                          SOURCE_ADDRESS: "127.0.0.1:%d" % free_port()}

    def tearDown(self):
        self.cwd.cleanup()
        self.assertEqual(self.d.stop(), 0)

    def localised(self, code):
        """`code` with the README's addresses replaced by the test's."""
        for readme, ours in self.addresses.items():
            code = code.replace(readme, ours)
        return code

    def run_code(self, command, code, env=None):
        done = subprocess.run(command + [self.localised(code)], cwd=self.cwd.name, env=env,
                              capture_output=True, text=True, timeout=STEP_TIMEOUT_S)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def use_token_daemon(self):
        """Replaces the daemon by one with TOKEN; the environment of a client that has it."""
        self.d.kill()  # never used, so its exit status says nothing
        self.d = Daemon(access={"WEM_API_TOKEN": TOKEN})
        self.addresses[DAEMON_ADDRESS] = "%s:%d" % (self.d.host, self.d.port)
        return dict(os.environ, WEM_API_TOKEN=TOKEN)

    def test_the_training_loop_reaches_wemd_and_runs_again(self):
        shell = block_with("sh", "api=")
        loop = block_with("python", "os.environ[\"WEM_RUN_ID\"]")
        for _ in range(2):
            run_id = self.run_code(["bash", "-euc"], shell + 'echo; echo "$WEM_RUN_ID"').split()[-1]
            self.run_code([sys.executable, "-c"], loop, dict(os.environ, WEM_RUN_ID=run_id))
            status, _, body = self.d.post_json("/api/snapshots/latest", {"run_id": run_id})
            self.assertEqual(status, 200, body)
            (latest,) = json.loads(body)["snapshots"]
            self.assertEqual(latest["sequence"], CAPTURED_STEPS - 1)
            self.assertEqual(latest["axes"], {"step": CAPTURED_STEPS - 1})
            runs = self.d.get_json("/api/experiments/runs")["runs"]
            statuses = {run["id"]: run["status"] for run in runs}
            self.assertEqual(statuses[run_id], "finished")
        # Both runs under the one project and experiment, which the second run reused.
        (project,) = self.d.get_json("/api/experiments/projects")["projects"]
        self.assertEqual(project["name"], "vision")
        self.assertEqual(len(self.d.get_json("/api/experiments/runs")["runs"]), 2)
        self.assertEqual(self.d.stats()["snapshots"], 2 * CAPTURED_STEPS)

    def test_the_loop_records_non_finite_values_as_words_json_allows(self):
        loop = block_with("python", "os.environ[\"WEM_RUN_ID\"]")
        (helper,) = re.findall(r"^def said\(.*?(?=^\S)", loop, re.M | re.S)
        scope = {}
        exec("import math\n" + helper, scope)
        nan, inf = float("nan"), float("inf")
        cases = [
            ({"loss": nan, "lr": 3e-4}, {"loss": "NaN", "lr": 3e-4}),
            ({"val": {"loss": inf, "acc": -inf}},
             {"val": {"loss": "Infinity", "acc": "-Infinity"}}),
            ([1.5, nan, (inf, 2)], [1.5, "NaN", ["Infinity", 2]]),
            ({"step": 3, "name": "NaN", "ok": True, "none": None},
             {"step": 3, "name": "NaN", "ok": True, "none": None}),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                said = scope["said"](value)
                self.assertEqual(said, expected)
                json.dumps(said, allow_nan=False)

    def test_the_run_of_a_dead_trainer_ends_failed_and_its_source_lost(self):
        shell = block_with("sh", "api=") + block_with("sh", '{"status":"failed"}')
        run_id = self.run_code(["bash", "-euc"], shell + 'echo; echo "$WEM_RUN_ID"').split()[-1]
        runs = self.d.get_json("/api/experiments/runs")["runs"]
        self.assertEqual({run["id"]: run["status"] for run in runs}, {run_id: "failed"})
        (source,) = self.d.sources(run_id).values()
        self.assertEqual(source["state"], "lost")

    def test_the_training_loop_sends_the_token(self):
        env = self.use_token_daemon()
        shell = block_with("sh", "command curl") + block_with("sh", "api=")
        loop = block_with("python", "os.environ[\"WEM_RUN_ID\"]")
        run_id = self.run_code(["bash", "-euc"], shell + 'echo; echo "$WEM_RUN_ID"',
                               env).split()[-1]
        self.run_code([sys.executable, "-c"], loop, dict(env, WEM_RUN_ID=run_id))
        bearer = {"authorization": "Bearer " + TOKEN, "content-type": "application/json"}
        status, _, body = self.d.request("POST", "/api/snapshots/latest",
                                         json.dumps({"run_id": run_id}), bearer)
        self.assertEqual(status, 200, body)
        (latest,) = json.loads(body)["snapshots"]
        self.assertEqual(latest["sequence"], CAPTURED_STEPS - 1)
        status, _, body = self.d.request("GET", "/api/experiments/runs", headers=bearer)
        self.assertEqual(status, 200, body)
        (run,) = json.loads(body)["runs"]
        self.assertEqual(run["status"], "finished")

    def test_the_login_with_curl_keeps_a_session_cookie(self):
        env = self.use_token_daemon()
        login = block_with("sh", "/api/auth/login")
        printed = self.run_code(["bash", "-euc"], login, env).splitlines()
        self.assertEqual(len(printed), 2, printed)  # the logout prints nothing
        self.assertEqual(json.loads(printed[0]),
                         {"authenticated": True, "authentication_required": True})
        self.assertEqual(json.loads(printed[1]), {"projects": []})
        # The projects came through the cookie; the logout took it out of the jar.
        with open(os.path.join(self.cwd.name, "cookies.txt")) as jar:
            self.assertNotIn("wem_session", jar.read())

    def test_the_engine_example_prints_the_state_and_runs_again(self):
        example = block_with("python", "WemEngine(")
        for _ in range(2):
            printed = self.run_code([sys.executable, "-c"], example)
            self.assertEqual(printed.strip(), "{'loss': 0.5}")
        self.assertTrue(os.path.isdir(os.path.join(self.cwd.name, "engine-data")))
        self.assertFalse(os.path.exists(os.path.join(self.cwd.name, "data")))


if __name__ == "__main__":
    unittest.main()
