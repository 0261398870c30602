"""Conditional reads of the real wemd: the reads a page repeats answer 304
with `If-None-Match` while nothing they are made of changed, a fresh answer
and tag once something did, and exactly what they always answered to a
request without it.

One daemon scrapes one source of one run to its end; the source is then
ended, so that nothing changes until the test changes it (a second source).
"""

import json
import os
import socket
import unittest

from wemd_support import Daemon, PullSource, wait_until

JSON = {"content-type": "application/json"}


def unreachable_endpoint():
    """An address of this machine that nothing listens on."""
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % unused.getsockname()[1]


class ConditionalReads(unittest.TestCase):
    def setUp(self):
        self.d = Daemon()
        self.addCleanup(lambda: self.d.kill())  # a test may replace self.d
        self.run_id = self.d.make_run()
        self.experiment_id = self.d.get_json("/api/experiments/runs")["runs"][0]["experiment_id"]
        self.pulls = []
        self.add_source(3, expected_snapshots=3)
        run = json.dumps([self.run_id])
        # (method, path, body): every conditional read, as a page sends it.
        self.reads = [
            ("GET", "/api/experiments/stats", None),
            ("GET", "/api/experiments/projects", None),
            ("GET", "/api/experiments/experiments", None),
            ("GET", "/api/experiments/runs", None),
            ("GET", "/api/experiments/runs?experiment_id=" + self.experiment_id, None),
            ("GET", "/api/experiments/sources", None),
            ("GET", "/api/experiments/sources?experiment_id=" + self.experiment_id, None),
            ("POST", "/api/charts/catalog", '{"run_ids":%s}' % run),
            ("POST", "/api/snapshots/latest", '{"run_id":"%s"}' % self.run_id),
            ("POST", "/api/snapshots/query", '{"run_ids":%s,"paths":["/loss"]}' % run),
            ("POST", "/api/snapshots/query?thin=extremes&columns=100",
             '{"run_ids":%s,"paths":["/loss"],"axis":"step"}' % run),
        ]

    def add_source(self, count, expected_snapshots):
        """Registers a pull source of `count` snapshots, waits until the
        daemon stored them, then ends it and waits until it is ended."""
        pull = PullSource(self.run_id, count, role="trainer%d" % len(self.pulls))
        self.pulls.append(pull)
        self.addCleanup(pull.close)
        source = self.d.register(self.run_id, pull.endpoint, role=pull.role,
                                 scrape_interval_ms=100, timeout_ms=900)
        wait_until(lambda: self.d.stats()["snapshots"] == expected_snapshots,
                   "the source to be drained")
        status = self.d.request("PATCH", "/api/experiments/sources/" + source["id"],
                                json.dumps({"state": "ended"}), JSON)[0]
        self.assertEqual(status, 200)
        wait_until(lambda: self.d.sources(self.run_id)[source["id"]]["state"] == "ended",
                   "the source to be ended")

    def read(self, method, path, body, tag=None):
        headers = dict(JSON) if body is not None else {}
        if tag is not None:
            headers["if-none-match"] = tag
        return self.d.request(method, path, body, headers)

    def settled_tag(self, method, path, body):
        """The tag of a read once two reads in a row get the same one: a scrape
        that was under way when the source was ended may still commit."""
        tags = []

        def settled():
            status, headers, _ = self.read(method, path, body, '""')
            self.assertEqual(status, 200)
            tags.append(headers["etag"])
            return len(tags) > 1 and tags[-1] == tags[-2]
        wait_until(settled, "the tag of %s %s to settle" % (method, path))
        return tags[-1]

    def test_unchanged_reads_answer_304_and_changed_ones_a_fresh_answer(self):
        before = {}
        for method, path, body in self.reads:
            with self.subTest(path=path, body=body):
                tag = self.settled_tag(method, path, body)
                plain = self.read(method, path, body)
                self.assertEqual(plain[0], 200)
                self.assertNotIn("etag", plain[1])
                tagged = self.read(method, path, body, '""')
                self.assertEqual((tagged[0], tagged[1]["etag"], tagged[2]), (200, tag, plain[2]))
                for sent, status in ((tag, 304), ("W/" + tag, 304), ('"x", ' + tag, 304),
                                     ("*", 304), ('"x"', 200), (tag[:-2] + '"', 200)):
                    status_got, headers, answer = self.read(method, path, body, sent)
                    self.assertEqual(status_got, status, sent)
                    self.assertEqual(headers["etag"], tag, sent)
                    if status == 304:
                        self.assertEqual(answer, b"", sent)
                before[(method, path)] = (tag, plain[2])
        # Another request under the same tag is another answer.
        other = self.read("POST", "/api/snapshots/query",
                          '{"run_ids":["%s"],"paths":["/loss"],"max_points":1}' % self.run_id,
                          before[("POST", "/api/snapshots/query")][0])
        self.assertEqual(other[0], 200)

        # A second source changes every read but the runs, experiments and projects (the run was
        # running already): a tag follows its answer's bytes.
        self.add_source(2, expected_snapshots=5)
        for method, path, body in self.reads:
            with self.subTest(path=path, body=body, changed=True):
                old_tag, old_answer = before[(method, path)]
                status, headers, answer = self.read(method, path, body, old_tag)
                plain = self.read(method, path, body)[2]
                if path.startswith(("/api/experiments/runs", "/api/experiments/experiments",
                                    "/api/experiments/projects")):
                    self.assertEqual((status, headers["etag"], plain), (304, old_tag, old_answer))
                    continue
                self.assertEqual(status, 200)
                self.assertNotEqual(headers["etag"], old_tag)
                self.assertEqual(answer, plain)
                self.assertNotEqual(answer, old_answer)

    def test_every_write_that_changes_a_list_changes_its_tag(self):
        other_run = self.d.make_run("other", "other", "elsewhere")
        other_experiment = next(run["experiment_id"] for run in
                                self.d.get_json("/api/experiments/runs")["runs"]
                                if run["id"] == other_run)
        e = "?experiment_id=" + self.experiment_id
        # The lists a page reads again and again; the statistics count failed scrapes, which
        # move on their own while a source fails, so they are left to the test above.
        project_of = {experiment["id"]: experiment["project_id"] for experiment in
                      self.d.get_json("/api/experiments/experiments")["experiments"]}
        project_id, other_project = project_of[self.experiment_id], project_of[other_experiment]
        lists = ["/api/experiments/runs", "/api/experiments/runs" + e,
                 "/api/experiments/sources", "/api/experiments/sources" + e,
                 "/api/experiments/sources?run_id=" + other_run,
                 "/api/experiments/projects", "/api/experiments/experiments",
                 "/api/experiments/experiments?project_id=" + project_id]
        (whole_runs, runs_e, whole_sources, sources_e, sources_other, projects, experiments,
         experiments_p) = lists
        made = {}

        def new_run():
            made["run"] = self.d.create("/api/experiments/runs", {
                "experiment_id": self.experiment_id, "name": "second"})["id"]

        def dead_source(run_id):
            # Registered at an address nothing listens on: it fails, and shows it, at once.
            source = self.d.register(run_id, unreachable_endpoint(), role="dead-%d" % len(made),
                                     scrape_interval_ms=100, timeout_ms=900)
            made[run_id] = source["id"]
            wait_until(lambda: self.d.sources(run_id)[source["id"]]["state"] == "stale",
                       "the unreachable source to show it")

        def patch(kind, record, value):
            status = self.d.request("PATCH", "/api/experiments/%s/%s" % (kind, record),
                                    json.dumps(value), JSON)[0]
            self.assertEqual(status, 200)

        # (what is written, the lists whose answer it changes): every other list stays 304.
        cases = [
            ("a project", lambda: self.d.create("/api/experiments/projects", {"name": "more"}),
             {projects}),
            ("an experiment of another project", lambda: self.d.create(
                "/api/experiments/experiments",
                {"project_id": other_project, "name": "more"}), {experiments}),
            ("an experiment of this project", lambda: self.d.create(
                "/api/experiments/experiments", {"project_id": project_id, "name": "more"}),
             {experiments, experiments_p}),
            ("a run of another experiment", lambda: self.d.create("/api/experiments/runs", {
                "experiment_id": other_experiment, "name": "more"}), {whole_runs}),
            ("a run of this experiment", new_run, {whole_runs, runs_e}),
            ("a source that fails", lambda: dead_source(made["run"]),
             {whole_sources, sources_e}),
            ("a source that fails, of another experiment", lambda: dead_source(other_run),
             {whole_sources, sources_other}),
            ("a source's state", lambda: patch("sources", made[made["run"]], {"state": "ended"}),
             {whole_sources, sources_e}),
            ("a run's status", lambda: patch("runs", made["run"], {"status": "failed"}),
             {whole_runs, runs_e}),
            ("a run's status, and so its sources'",
             lambda: patch("runs", other_run, {"status": "cancelled"}),
             {whole_runs, whole_sources, sources_other}),
            ("a source scraped", lambda: self.add_source(2, expected_snapshots=5),
             {whole_sources, sources_e}),
        ]
        for what, write, changed in cases:
            before = {path: self.settled_tag("GET", path, None) for path in lists}
            answers = {path: self.read("GET", path, None)[2] for path in lists}
            write()
            for path in lists:
                with self.subTest(write=what, path=path):
                    status, headers, answer = self.read("GET", path, None, before[path])
                    plain = self.read("GET", path, None)[2]
                    if path not in changed:
                        self.assertEqual((status, headers["etag"], plain),
                                         (304, before[path], answers[path]))
                        continue
                    self.assertNotEqual(plain, answers[path])
                    self.assertEqual(status, 200)
                    self.assertNotEqual(headers["etag"], before[path])
                    self.assertEqual(answer, plain)

    def test_a_tag_of_another_daemon_process_matches_nothing(self):
        method, path, body = self.reads[1]
        tag = self.settled_tag(method, path, body)
        first = self.d  # keeps its directory, which holds the data
        self.assertEqual(first.stop(), 0)
        self.d = Daemon(data_dir=os.path.join(first.dir.name, "data"))
        status, headers, _ = self.read(method, path, body, tag)
        self.assertEqual(status, 200)
        self.assertNotEqual(headers["etag"], tag)


if __name__ == "__main__":
    unittest.main()
