"""The README's registration recipes, run by the trainers of a sweep that start
at once: each of 8 looks for the project and experiment, finds none, and
creates them, so one creation succeeds and the others answer 500 "UNIQUE
constraint failed". Every trainer must still end up with the one project and
experiment, and a run of its own under them.

The Python recipe is docs/register.py, which the README shows verbatim; the
shell recipe is read from the README. Both run against the real wemd; the
trainers are held after their first look at each list until all 8 have looked,
so that they all create and the race happens every time.
"""

import importlib.util
import os
import re
import subprocess
import tempfile
import threading
import unittest
import urllib.error

from wemd_support import Daemon, DaemonTest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
RECIPE = os.path.join(ROOT, "docs", "register.py")
README = os.path.join(ROOT, "README.md")
README_ADDRESS = "http://127.0.0.1:9110"
TRAINERS = 8
# How long a trainer waits for the others at a list, and for its recipe to end.
GATE_TIMEOUT_S = 60
TOKEN = "registration-test-token-0123456789abcdef"
TRAINER_TIMEOUT_S = 120


def readme_blocks(language):
    with open(README) as f:
        return re.findall(r"^```%s\n(.*?)^```$" % language, f.read(), re.M | re.S)


def load_recipe():
    spec = importlib.util.spec_from_file_location("register_recipe", RECIPE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Registration(DaemonTest):
    def setUp(self):
        super().setUp()
        self.address = "http://%s:%d" % (self.d.host, self.d.port)

    def assert_one_project_and_experiment(self, run_ids, experiment_ids):
        """Every trainer took the one project and experiment, with a run of its own."""
        (project,) = self.d.get_json("/api/experiments/projects")["projects"]
        (experiment,) = self.d.get_json("/api/experiments/experiments")["experiments"]
        self.assertEqual((project["name"], experiment["name"]), ("vision", "resnet"))
        self.assertEqual(experiment["project_id"], project["id"])
        self.assertEqual(set(experiment_ids), {experiment["id"]})
        self.assertEqual(len(set(run_ids)), TRAINERS, run_ids)
        runs = self.d.get_json("/api/experiments/runs?experiment_id=" + experiment["id"])["runs"]
        self.assertEqual({run["id"] for run in runs}, set(run_ids))

    def test_the_readme_shows_the_python_recipe_verbatim(self):
        with open(RECIPE) as f:
            self.assertIn(f.read(), readme_blocks("python"))

    def test_python_trainers_that_start_at_once_share_the_project_and_experiment(self):
        recipe = load_recipe()
        recipe.WEMD = self.address
        recipe.TOKEN = None
        original = recipe.call
        gate = threading.Barrier(TRAINERS, timeout=GATE_TIMEOUT_S)
        looked = threading.local()
        creations = []
        lock = threading.Lock()

        def held_call(method, path, value=None):
            kind = path.split("?")[0]
            if method == "POST":
                try:
                    answer = original(method, path, value)
                except urllib.error.HTTPError as refusal:
                    with lock:
                        creations.append((kind, refusal.code))
                    raise
                with lock:
                    creations.append((kind, 201))
                return answer
            answer = original(method, path, value)
            if not getattr(looked, kind.replace("/", "_"), False):
                setattr(looked, kind.replace("/", "_"), True)
                gate.wait()
            return answer

        recipe.call = held_call
        results = [None] * TRAINERS

        def trainer(index):
            try:
                run_id = recipe.register("vision", "resnet", "lr-%d" % index,
                                         "http://127.0.0.1:%d" % (9200 + index))
                (source,) = self.d.sources(run_id).values()
                results[index] = (run_id, source["run_id"], self.experiment_of(run_id))
            except Exception as error:  # reported below, with the trainer that failed
                results[index] = error

        threads = [threading.Thread(target=trainer, args=(i,)) for i in range(TRAINERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(TRAINER_TIMEOUT_S)
        failures = [r for r in results if not isinstance(r, tuple)]
        self.assertEqual(failures, [])
        self.assertEqual([r[0] for r in results], [r[1] for r in results])
        self.assert_one_project_and_experiment([r[0] for r in results], [r[2] for r in results])
        # All 8 created each: one got it, the others were refused and took it from the list.
        for kind in ("/api/experiments/projects", "/api/experiments/experiments"):
            answers = sorted(code for path, code in creations if path == kind)
            self.assertEqual(answers, [201] + [500] * (TRAINERS - 1), kind)

    def test_the_python_recipe_sends_the_token_of_its_environment(self):
        self.d.kill()  # never used
        self.d = Daemon(access={"WEM_API_TOKEN": TOKEN})
        recipe = load_recipe()
        recipe.WEMD = "http://%s:%d" % (self.d.host, self.d.port)
        recipe.TOKEN = None  # as without WEM_API_TOKEN
        with self.assertRaises(urllib.error.HTTPError) as refused:
            recipe.register("vision", "resnet", "lr-1", "http://127.0.0.1:9201")
        self.assertEqual(refused.exception.code, 401)
        recipe.TOKEN = TOKEN
        run_id = recipe.register("vision", "resnet", "lr-1", "http://127.0.0.1:9201")
        self.assertEqual(recipe.call("GET", "/api/experiments/runs")["runs"][0]["id"], run_id)

    def experiment_of(self, run_id):
        runs = self.d.get_json("/api/experiments/runs")["runs"]
        return next(run["experiment_id"] for run in runs if run["id"] == run_id)

    def test_shell_trainers_that_start_at_once_share_the_project_and_experiment(self):
        (recipe,) = [b for b in readme_blocks("sh") if "api=" in b]
        recipe = recipe.replace(README_ADDRESS, self.address)
        with tempfile.TemporaryDirectory() as gate:
            # Each trainer's first look at a list waits until all have looked at it.
            held_curl = r'''
held() {
  local list=${!#}; list=${list##*/}; list=${list%%%%\?*}
  [[ "$*" == *-X* || -e "$GATE/$list.$$" ]] && return 0
  touch "$GATE/$list.$$"
  local waited=0
  until [ "$(ls "$GATE" | grep -c "^$list\.")" -ge %d ]; do
    sleep 0.01; waited=$((waited + 1)); [ $waited -lt %d ] || return 1
  done
}
curl() { local out; out=$(command curl "$@") && held "$@" && printf '%%s' "$out"; }
''' % (TRAINERS, GATE_TIMEOUT_S * 100)
            script = held_curl + recipe + 'echo; echo "$experiment $WEM_RUN_ID"'
            env = dict(os.environ, GATE=gate)
            trainers = [subprocess.Popen(["bash", "-euc", script], env=env, text=True,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                        for _ in range(TRAINERS)]
            printed = []
            for proc in trainers:
                out, err = proc.communicate(timeout=TRAINER_TIMEOUT_S)
                self.assertEqual(proc.returncode, 0, out + err)
                printed.append(out.split()[-2:])
            # Every trainer looked at both lists, so all of them created both.
            self.assertEqual(len(os.listdir(gate)), 2 * TRAINERS, sorted(os.listdir(gate)))
        self.assert_one_project_and_experiment([p[1] for p in printed], [p[0] for p in printed])


if __name__ == "__main__":
    unittest.main()
