"""The class `WemEngine` of `wem._native`: its surface, its life cycle, its data methods, and the
engine scraping a `WemSource` of the same process over loopback HTTP."""

import inspect
import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest
import weakref

from wem import _native
from wem._native import WemEngine, WemSource

from native_support import (HAVE_PROC, LockWitness, capture, exact, keys_in_order, outcomes,
                            run_in_child, threads_named, wait_for)

CLOSED = "Wem engine is closed"
FORK = "construct Engine inside each process that uses it; do not reuse it after fork"
# An endpoint where nothing listens: scrapes of it fail at once.
DEAD_ENDPOINT = "http://127.0.0.1:1"


def engine_threads():
    return threads_named("wem-engine")


def stats(engine):
    return json.loads(engine.stats_json())


class DataDirectory(unittest.TestCase):
    """Each test gets a fresh data directory; engines it opens are closed at its end."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wem-engine-test-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def open(self, name="data", **kwargs):
        engine = WemEngine(os.path.join(self.root, name), **kwargs)
        self.addCleanup(engine.close)
        return engine

    def run_of(self, engine, config_json=None):
        project = json.loads(engine.create_project("vision"))
        experiment = json.loads(engine.create_experiment(project["id"], "resnet"))
        args = () if config_json is None else (config_json,)
        return json.loads(engine.create_run(experiment["id"], "r1", *args))

    def source_of(self, run, identity=None, **kwargs):
        """A `WemSource` of attempt "a0" of `run` as its trainer, closed at the test's end."""
        source = WemSource(json.dumps({"project": "vision", "experiment": "resnet",
                                       "run_id": run["id"], "attempt_id": "a0",
                                       "role": "trainer", **(identity or {})}), **kwargs)
        self.addCleanup(source.close)
        return source


class ClassTest(unittest.TestCase):
    METHODS = {
        "start": ("start($self)", None),
        "create_project": ("create_project($self, name)", None),
        "list_projects": ("list_projects($self)", None),
        "create_experiment": ("create_experiment($self, project_id, name)", None),
        "list_experiments": ("list_experiments($self, project_id=None)", None),
        "create_run": ("create_run($self, experiment_id, name, config_json=...)", None),
        "list_runs": ("list_runs($self, experiment_id=None)", None),
        "update_run_status": ("update_run_status($self, run_id, status)", None),
        "register_source": (
            "register_source($self, run_id, attempt_id, role, endpoint, node_id=None, rank=None, "
            "scrape_interval_ms=1000, timeout_ms=5000)", None),
        "list_sources": ("list_sources($self, run_id=None)", None),
        "update_source_state": ("update_source_state($self, source_id, state)", None),
        "snapshot_latest": (
            "snapshot_latest($self, payload)",
            "Read latest full states using the shared bounded request/response contract."),
        "snapshot_history": ("snapshot_history($self, payload)",
                             "Read immutable stored history using newest-first storage IDs."),
        "snapshot_query": (
            "snapshot_query($self, payload)",
            "Project numeric JSON-pointer fields on read without a metric ingestion channel."),
        "snapshot_diff": (
            "snapshot_diff($self, payload)",
            "Compare full states while preserving missing versus explicitly null fields."),
        "chart_catalog": (
            "chart_catalog($self, payload)",
            "Return bounded field discovery and latest Source summaries as JSON without holding "
            "Python's GIL."),
        "chart_lines": (
            "chart_lines($self, payload)",
            "Return what each charted line recorded, numbers and the words NaN, Infinity and "
            "-Infinity, with where its words began."),
        "snapshot_get": (
            "snapshot_get($self, id)",
            "Return the original observation as JSON so a projected chart point can be inspected "
            "without losing state."),
        "stats_json": ("stats_json($self)", None),
        "close": ("close($self)", None),
    }

    def test_module_exports_both_classes_in_order(self):
        self.assertEqual(_native.__all__, ["WemEngine", "WemSource"])
        self.assertIs(_native.WemEngine, WemEngine)
        self.assertEqual(WemEngine.__module__, "wem._native")
        self.assertEqual(WemEngine.__qualname__, "WemEngine")

    def test_methods_in_slot_order_with_signatures_and_docstrings(self):
        members = [name for name in WemEngine.__dict__ if not name.startswith("__")]
        self.assertEqual(members, list(self.METHODS))
        self.assertIn("__new__", WemEngine.__dict__)
        self.assertEqual(WemEngine.__text_signature__,
                         "(data_directory, scrape_concurrency=256, auto_start=True)")
        self.assertFalse(WemEngine.__doc__)  # no text besides the signature
        for name, (signature, doc) in self.METHODS.items():
            with self.subTest(name):
                member = getattr(WemEngine, name)
                self.assertEqual(member.__doc__, doc)
                self.assertEqual(name + member.__text_signature__, signature)
        self.assertEqual(str(inspect.signature(WemEngine.list_runs)),
                         "(self, /, experiment_id=None)")

    def test_final_without_dict_or_weak_references(self):
        with self.assertRaises(TypeError):
            type("Derived", (WemEngine,), {})
        self.assertEqual(WemEngine.__bases__, (object,))
        with tempfile.TemporaryDirectory() as root:
            engine = WemEngine(root, auto_start=False)
            with self.assertRaises(AttributeError):
                engine.extra = 1
            with self.assertRaises(TypeError):
                weakref.ref(engine)
            engine.close()


class ConversionTest(DataDirectory):
    def test_constructor_arguments(self):
        directory = os.path.join(self.root, "data")
        cases = [
            ((), {}, TypeError),
            ((directory.encode(),), {}, TypeError),
            ((pathlib.Path(directory),), {}, TypeError),
            ((directory, -1), {}, OverflowError),
            ((directory, 2**64), {}, OverflowError),
            ((directory, "8"), {}, TypeError),
            ((directory,), {"auto_start": 1}, TypeError),
            ((directory,), {"unknown": 1}, TypeError),
        ]
        for args, kwargs, error in cases:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(error):
                WemEngine(*args, **kwargs)
        self.assertFalse(os.path.exists(directory))  # conversion fails before anything is made
        engine = WemEngine(data_directory=directory, scrape_concurrency=1, auto_start=False)
        engine.close()

    def test_method_arguments(self):
        engine = self.open(auto_start=False)
        cases = [
            (engine.list_projects, (None,), {}, TypeError),
            (engine.stats_json, (), {"x": 1}, TypeError),
            (engine.create_project, (b"p",), {}, TypeError),
            (engine.create_project, (None,), {}, TypeError),
            (engine.create_project, (), {"name": "p", "other": 1}, TypeError),
            (engine.create_project, ("p",), {"name": "p"}, TypeError),
            (engine.list_runs, (5,), {}, TypeError),
            (engine.create_run, ("e", "r", None), {}, TypeError),
            (engine.register_source, ("r", "a", "t", DEAD_ENDPOINT), {"scrape_interval_ms": None},
             TypeError),
            (engine.register_source, ("r", "a", "t", DEAD_ENDPOINT), {"timeout_ms": -1},
             OverflowError),
            (engine.register_source, ("r", "a", "t", DEAD_ENDPOINT), {"rank": 2**63},
             OverflowError),
            (engine.register_source, ("r", "a", "t", DEAD_ENDPOINT), {"node_id": 3}, TypeError),
            (engine.snapshot_get, ("1",), {}, TypeError),
            (engine.snapshot_get, (2**63,), {}, OverflowError),
            (engine.snapshot_latest, ({"run_id": "r"},), {}, TypeError),
        ]
        for method, args, kwargs, error in cases:
            with self.subTest(method=method.__name__, args=args, kwargs=kwargs):
                with self.assertRaises(error):
                    method(*args, **kwargs)
        self.assertEqual(engine.list_runs(), "[]")  # nothing was created on the way


class LifeCycleTest(DataDirectory):
    @unittest.skipUnless(HAVE_PROC, "reads thread names from /proc")
    def test_runs_named_threads_until_close(self):
        directory = os.path.join(self.root, "a", "b", "data")
        engine = WemEngine(directory)
        self.assertTrue(os.path.isfile(os.path.join(directory, "metadata.db")))
        self.assertTrue(os.path.isfile(os.path.join(directory, "snapshots.db")))
        self.assertGreaterEqual(engine_threads(), 1)
        started = time.monotonic()
        self.assertIsNone(engine.close())
        self.assertLess(time.monotonic() - started, 3)
        self.assertTrue(wait_for(lambda: engine_threads() == 0, 1.0))
        self.assertIsNone(engine.close())
        with self.assertRaisesRegex(RuntimeError, exact(CLOSED)):
            engine.start()
        with self.assertRaisesRegex(RuntimeError, exact(CLOSED)):
            engine.start()

    def test_coordinator_runs_only_once_started(self):
        engine = self.open(auto_start=False)
        run = self.run_of(engine)
        engine.register_source(run["id"], "a0", "trainer", DEAD_ENDPOINT, scrape_interval_ms=50,
                               timeout_ms=400)
        time.sleep(1.5)  # the coordinator looks for new sources every second
        self.assertEqual(stats(engine)["scrape_failures"], 0)
        self.assertIsNone(engine.start())
        self.assertIsNone(engine.start())
        self.assertTrue(wait_for(lambda: stats(engine)["scrape_failures"] >= 2))
        source = json.loads(engine.list_sources())[0]
        self.assertEqual(source["state"], "stale")
        self.assertTrue(source["last_error"])
        self.assertIsNone(engine.close())
        failures = stats(engine)["scrape_failures"]
        time.sleep(0.3)
        self.assertEqual(stats(engine)["scrape_failures"], failures)  # the coordinator is gone

    def test_close_without_start(self):
        engine = self.open(auto_start=False)
        self.assertIsNone(engine.close())
        with self.assertRaisesRegex(RuntimeError, exact(CLOSED)):
            engine.start()

    def test_data_methods_keep_working_after_close(self):
        engine = self.open()
        project = engine.create_project("vision")
        engine.close()
        self.assertEqual(engine.list_projects(), "[" + project + "]")
        self.assertEqual(stats(engine)["projects"], 1)
        self.assertEqual(json.loads(engine.create_project("other"))["name"], "other")

    def test_constructor_failures(self):
        with self.assertRaisesRegex(RuntimeError, exact("scrape_concurrency must be positive")):
            WemEngine(os.path.join(self.root, "zero"), 0)
        self.assertFalse(os.path.exists(os.path.join(self.root, "zero")))
        occupied = os.path.join(self.root, "file")
        open(occupied, "w").close()
        with self.assertRaisesRegex(RuntimeError, "^I/O error: .*" + re.escape(occupied)):
            WemEngine(occupied)
        if HAVE_PROC:
            self.assertTrue(wait_for(lambda: engine_threads() == 0))

    def test_a_second_engine_on_the_directory_is_refused_while_the_first_lives(self):
        directory = os.path.join(self.root, "data")
        first = WemEngine(directory, auto_start=False)
        # Closed, it still holds its databases, and so the directory.
        first.close()
        with self.assertRaisesRegex(RuntimeError, re.escape(
                "data directory %s is in use by process %d (this process)"
                % (directory, os.getpid()))):
            WemEngine(directory)
        del first
        self.assertEqual(self.open().list_projects(), "[]")

    def test_concurrent_closes_and_starts(self):
        engine = self.open()
        errors = []

        def close_then_start():
            engine.close()
            try:
                engine.start()
            except RuntimeError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=close_then_start) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [CLOSED] * 4)

    @unittest.skipUnless(HAVE_PROC, "reads thread names from /proc")
    def test_release_without_close_stops_every_thread(self):
        engine = WemEngine(os.path.join(self.root, "data"))
        run = self.run_of(engine)
        engine.register_source(run["id"], "a0", "trainer", DEAD_ENDPOINT, scrape_interval_ms=50,
                               timeout_ms=400)
        self.assertTrue(wait_for(lambda: stats(engine)["scrape_failures"] >= 1))
        self.assertGreaterEqual(engine_threads(), 1)
        self.assertEqual(sys.getrefcount(engine), 2)  # this frame's and the call's own
        del engine
        # The blocking pool's threads are detached: their work has ended when the release
        # returns, and the system retires them a moment later.
        self.assertTrue(wait_for(lambda: engine_threads() == 0, 1.0))
        # The databases were released with it: another engine may own the directory now.
        again = self.open()
        self.assertEqual(json.loads(again.list_runs())[0]["id"], run["id"])


class DataTest(DataDirectory):
    def setUp(self):
        super().setUp()
        self.engine = self.open(auto_start=False)

    def raises(self, text, call, *args, **kwargs):
        with self.assertRaisesRegex(RuntimeError, exact(text)):
            call(*args, **kwargs)

    def test_fresh_directory(self):
        e = self.engine
        for listing in (e.list_projects, e.list_experiments, e.list_runs, e.list_sources):
            self.assertEqual(listing(), "[]")
        self.assertEqual(
            e.stats_json(),
            '{"projects":0,"experiments":0,"runs":0,"sources":0,"active_sources":0,'
            '"snapshots":0,"cursor_gaps":0,"scrape_failures":0}')

    def test_metadata_records_and_filters(self):
        e = self.engine
        raw = e.create_project("  vision ")
        project = json.loads(raw)
        self.assertEqual(keys_in_order(raw), ["id", "name", "created_at_ns"])
        self.assertRegex(project["id"], "^project_[0-9a-f]{32}$")
        self.assertEqual(project["name"], "vision")
        self.assertEqual(raw, json.dumps(project, separators=(",", ":")))  # compact
        other = json.loads(e.create_project("other"))
        experiment = json.loads(e.create_experiment(project["id"], "resnet"))
        e.create_experiment(other["id"], "vit")
        self.assertEqual(json.loads(e.list_experiments(project["id"])), [experiment])
        self.assertEqual(json.loads(e.list_experiments(project_id=None)),
                         json.loads(e.list_experiments()))
        self.assertEqual(len(json.loads(e.list_experiments())), 2)
        first = json.loads(e.create_run(experiment["id"], "r1"))
        second = json.loads(e.create_run(experiment_id=experiment["id"], name="r2",
                                         config_json='{ "lr" : 0.1 }'))
        self.assertEqual(keys_in_order(e.create_run(experiment["id"], "r3", "[1]")),
                         ["id", "experiment_id", "name", "status", "config_json", "created_at_ns",
                          "updated_at_ns"])
        self.assertEqual((first["status"], first["config_json"]), ("created", "{}"))
        self.assertEqual(second["config_json"], '{ "lr" : 0.1 }')
        self.assertEqual(first["created_at_ns"], first["updated_at_ns"])
        self.assertEqual(e.list_runs(None), e.list_runs())
        self.assertEqual([r["name"] for r in json.loads(e.list_runs(experiment["id"]))],
                         ["r3", "r2", "r1"])
        self.assertEqual(e.list_runs("experiment_unknown"), "[]")

    def test_engine_refusals(self):
        e = self.engine
        run = self.run_of(e)
        source = json.loads(e.register_source(run["id"], "a0", "trainer", DEAD_ENDPOINT))
        cases = [
            ("protocol error: project name must not be empty", e.create_project, " \t"),
            ("invalid input: scrape_interval_ms must be at least 50", e.register_source,
             run["id"], "a0", "trainer", DEAD_ENDPOINT, None, None, 10),
            ("invalid input: timeout_ms must be positive and bounded", e.register_source,
             run["id"], "a0", "trainer", DEAD_ENDPOINT, None, None, 50, 500),
            ("invalid input: source endpoint must be an absolute HTTP(S) URL",
             e.register_source, run["id"], "a0", "trainer", "ftp://host"),
            ("invalid input: source control state must be draining, ended, or lost",
             e.update_source_state, source["id"], "active"),
            ("invalid input: unknown source: source_x", e.update_source_state, "source_x",
             "ended"),
            ("invalid input: unknown run: run_x", e.update_run_status, "run_x", "running"),
            ("invalid input: snapshot ID must be positive", e.snapshot_get, 0),
            ("invalid input: unknown snapshot ID 7", e.snapshot_get, 7),
            ("invalid input: catalog requires 1..64 run_ids", e.chart_catalog,
             '{"run_ids":[]}'),
            ("invalid input: chart lines require 1..1000 run_ids, at most 256 paths and 256 "
             "source_ids", e.chart_lines, '{"run_ids":[]}'),
        ]
        for text, method, *args in cases:
            with self.subTest(text):
                self.raises(text, method, *args)
        with self.assertRaisesRegex(RuntimeError, "^invalid input: "):
            e.create_run(run["experiment_id"], "bad", "{not json")

    def test_life_cycle_names_are_read_exactly(self):
        e = self.engine
        run = self.run_of(e)
        source = json.loads(e.register_source(run["id"], "a0", "trainer", DEAD_ENDPOINT))
        run_names = "`created`, `running`, `finished`, `failed`, `cancelled`"
        state_names = "`discovered`, `active`, `stale`, `draining`, `ended`, `lost`"
        for given in ("Running", " running", '"running"'):
            with self.subTest(given):
                self.raises(f"serialization error: unknown variant `{given}`, expected one of "
                            f"{run_names}", e.update_run_status, run["id"], given)
        self.raises(f"serialization error: unknown variant `Ended`, expected one of {state_names}",
                    e.update_source_state, source["id"], "Ended")
        self.assertEqual(json.loads(e.list_runs())[0]["status"], "created")  # unchanged
        self.assertEqual(json.loads(e.update_source_state(source["id"], "draining"))["state"],
                         "draining")
        self.assertEqual(json.loads(e.update_run_status(run["id"], "finished"))["status"],
                         "finished")
        self.raises("invalid input: invalid run status transition: finished -> running",
                    e.update_run_status, run["id"], "running")

    def test_register_source_defaults_and_replacement(self):
        e = self.engine
        run = self.run_of(e)
        raw = e.register_source(run["id"], "a0", "trainer", "HTTP://Example.com:80/base/")
        source = json.loads(raw)
        self.assertEqual(keys_in_order(raw),
                         ["id", "run_id", "attempt_id", "role", "endpoint", "node_id", "rank",
                          "state", "source_session_id", "last_success_at_ns", "last_error",
                          "scrape_interval_ms", "timeout_ms", "descriptor"])
        self.assertEqual(
            {k: source[k] for k in ("endpoint", "node_id", "rank", "state", "scrape_interval_ms",
                                    "timeout_ms", "descriptor")},
            {"endpoint": "http://example.com/base", "node_id": None, "rank": None,
             "state": "discovered", "scrape_interval_ms": 1000, "timeout_ms": 5000,
             "descriptor": None})
        again = json.loads(e.register_source(
            run_id=run["id"], attempt_id="a1", role="eval", endpoint="http://example.com/base",
            node_id="node-3", rank=-2, scrape_interval_ms=200, timeout_ms=1999))
        self.assertEqual(again["id"], source["id"])
        self.assertEqual((again["attempt_id"], again["role"], again["node_id"], again["rank"],
                          again["scrape_interval_ms"], again["timeout_ms"]),
                         ("a1", "eval", "node-3", -2, 200, 1999))
        self.assertEqual(json.loads(e.list_sources(run["id"])), [again])
        self.assertEqual(e.list_sources("run_other"), "[]")

    def test_payload_read_failures(self):
        e = self.engine
        cases = [
            (e.snapshot_latest, '{"run_id":"r"} x', "trailing characters at line 1 column 16"),
            (e.snapshot_latest, "{}", "missing field `run_id` at line 1 column 2"),
            (e.snapshot_history, '{"run_id":7}', r"invalid type: .* at line 1 column \d+"),
            (e.snapshot_query, "", r".* at line 1 column 0"),
            (e.snapshot_diff, '{"before_id":1}', "missing field `after_id` at line 1 column 15"),
            (e.chart_catalog, "[", r".* at line 1 column 1"),
        ]
        # Each record's array form and its length text, as the daemon's routes read them.
        for method, record, length in ((e.snapshot_latest, "SnapshotLatestRequest", "4 elements"),
                                       (e.snapshot_history, "SnapshotHistoryRequest", "6 elements"),
                                       (e.snapshot_query, "SnapshotQueryRequest", "7 elements"),
                                       (e.snapshot_diff, "SnapshotDiffRequest", "2 elements"),
                                       (e.chart_catalog, "ChartCatalogRequest", "1 element")):
            cases.append((method, "[]", "invalid length 0, expected struct %s with %s at line 1 "
                                        "column 2" % (record, length)))
        for method, payload, message in cases:
            with self.subTest(method=method.__name__, payload=payload):
                with self.assertRaisesRegex(RuntimeError, "^serialization error: " + message + "$"):
                    method(payload)
        # Unknown keys are skipped and white space may follow the value.
        self.assertEqual(e.snapshot_latest(payload='{"run_id":"r","extra":1}\n '),
                         '{"snapshots":[],"next_source_id":null}')


class EndToEndTest(DataDirectory):
    """A source of this process, served on loopback and scraped by this process's engine."""

    def test_scraped_snapshots_read_back(self):
        engine = self.open()
        run = self.run_of(engine)
        source = self.source_of(run, {"rank": 0})
        capture(source, {"state": {"loss": 0.5, "lr": 0.1, "tag": "a"}, "axes": {"step": 1}},
                {"state": {"loss": 0.25, "lr": 0.1, "tag": "b", "extra": None},
                 "axes": {"step": 2}})
        endpoint = source.serve()
        registered = json.loads(engine.register_source(run["id"], "a0", "trainer", endpoint,
                                                       rank=0, scrape_interval_ms=50,
                                                       timeout_ms=400))
        self.assertTrue(wait_for(lambda: stats(engine)["snapshots"] == 2))
        self.assertTrue(wait_for(lambda: stats(engine)["active_sources"] == 1))
        session = source.source_session_id
        source_id = registered["id"]
        listed = json.loads(engine.list_sources(run["id"]))[0]
        self.assertEqual((listed["state"], listed["source_session_id"], listed["last_error"]),
                         ("active", session, None))
        self.assertEqual(listed["descriptor"]["run_id"], run["id"])
        self.assertEqual(json.loads(engine.list_runs())[0]["status"], "running")

        first = json.loads(engine.snapshot_get(1))
        second = json.loads(engine.snapshot_get(id=2))
        for stored, sequence, state, step in (
                (first, 0, {"loss": 0.5, "lr": 0.1, "tag": "a"}, 1),
                (second, 1, {"extra": None, "loss": 0.25, "lr": 0.1, "tag": "b"}, 2)):
            self.assertEqual(list(stored), ["id", "run_id", "source_id", "ingested_at_ns",
                                            "source_session_id", "sequence", "observed_at_ns",
                                            "schema_version", "axes", "state"])
            self.assertEqual(
                {k: stored[k] for k in ("run_id", "source_id", "source_session_id", "sequence",
                                        "schema_version", "axes", "state")},
                {"run_id": run["id"], "source_id": source_id, "source_session_id": session,
                 "sequence": sequence, "schema_version": 1, "axes": {"step": step},
                 "state": state})
        self.assertLess(first["observed_at_ns"], second["observed_at_ns"])

        latest = engine.snapshot_latest(json.dumps({"run_id": run["id"]}))
        self.assertEqual(json.loads(latest), {"snapshots": [second], "next_source_id": None})
        self.assertEqual(latest, '{"snapshots":[' + engine.snapshot_get(2) +
                         '],"next_source_id":null}')

        history = json.loads(engine.snapshot_history(json.dumps({"run_id": run["id"],
                                                                 "limit": 1})))
        self.assertEqual(history, {"snapshots": [second], "next_before_id": 2})
        history = json.loads(engine.snapshot_history(json.dumps(
            {"run_id": run["id"], "before_id": 2})))
        self.assertEqual(history, {"snapshots": [first], "next_before_id": None})

        query = json.loads(engine.snapshot_query(json.dumps(
            {"run_ids": [run["id"]], "paths": ["/loss"], "axis": "step"})))
        self.assertEqual(query, {"axis": "step", "series": [{
            "run_id": run["id"], "source_id": source_id, "path": "/loss",
            "snapshot_ids": [1, 2], "source_session_ids": [session, session],
            "sequences": [0, 1], "axes": [1, 2],
            "observed_at_ns": [first["observed_at_ns"], second["observed_at_ns"]],
            "values": [0.5, 0.25]}]})
        # The thinning, named as the query route's `thin` and `columns` name it.
        for kwargs, max_points, outcome in (
                ({}, 1, [0.25]),
                ({"thin": "observations"}, 1, [0.25]),
                ({"thin": "values"}, 1, [0.25]),
                ({"thin": "extremes", "columns": 1}, 8, [0.5, 0.25]),
                ({"thin": "extremes", "columns": 10000}, 8, [0.5, 0.25]),
                ({"thin": "extremes", "columns": 1}, 1,
                 "^invalid input: max_points must be at least 8 to keep every extreme$"),
                ({"thin": "extremes"}, 8,
                 "^invalid input: keeping every extreme needs columns 1..10000$"),
                ({"thin": "extremes", "columns": 2**40}, 8,
                 "^invalid input: columns must be 1..10000$"),
                ({"columns": 4}, 8, "^invalid input: columns are for keeping every extreme$"),
                ({"thin": "extremes", "columns": 2, "points": 2}, 8, [0.5, 0.25]),
                ({"thin": "extremes", "columns": 2, "points": 100001}, 8,
                 "^invalid input: points must be 1..100000$"),
                ({"points": 4}, 8, "^invalid input: points are for keeping every extreme$"),
                ({"thin": "x"}, 8, "^serialization error: unknown variant `x`, expected one of "
                                   "`observations`, `values`, `extremes`$")):
            with self.subTest(kwargs=kwargs, max_points=max_points):
                payload = json.dumps({"run_ids": [run["id"]], "paths": ["/loss"], "axis": "step",
                                      "max_points": max_points})
                if isinstance(outcome, str):
                    with self.assertRaisesRegex(RuntimeError, outcome):
                        engine.snapshot_query(payload, **kwargs)
                    continue
                series = json.loads(engine.snapshot_query(payload, **kwargs))["series"]
                self.assertEqual(series[0]["values"], outcome)
        for kwargs, error in (({"thin": 1}, TypeError), ({"columns": "4"}, TypeError),
                              ({"points": 1.5}, TypeError),
                              ({"columns": -1}, OverflowError), ({"shape": "x"}, TypeError)):
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(error):
                    engine.snapshot_query('{"run_ids":["r"],"paths":["/x"]}', **kwargs)

        diff = engine.snapshot_diff(json.dumps({"before_id": 1, "after_id": 2}))
        self.assertEqual(json.loads(diff), {"before_id": 1, "after_id": 2, "changes": [
            {"path": "/extra", "kind": "added", "after": None},
            {"path": "/loss", "kind": "changed", "before": 0.5, "after": 0.25},
            {"path": "/tag", "kind": "changed", "before": "a", "after": "b"},
        ], "truncated": False})

        catalog = json.loads(engine.chart_catalog(json.dumps({"run_ids": [run["id"]]})))

        def metric(path, name, group, latest_value):
            return {"path": path, "name": name, "group": group, "unit": None,
                    "run_ids": [run["id"]], "sources": [{
                        "run_id": run["id"], "source_id": source_id, "label": "Trainer · rank 0",
                        "role": "trainer", "rank": 0, "node_id": None, "primary": True,
                        "latest_value": latest_value,
                        "observed_at_ns": second["observed_at_ns"]}]}

        self.assertEqual(catalog, {
            "runs": [{"run_id": run["id"], "snapshot_count": 2,
                      "first_observed_at_ns": first["observed_at_ns"],
                      "last_observed_at_ns": second["observed_at_ns"]}],
            "metrics": [metric("/loss", "Loss", "Training", 0.25),
                        metric("/lr", "Lr", "Other", 0.1)],
            "defaults": ["/loss"], "axes": ["wall_time", "elapsed", "step"],
            "truncated": False})

        lines = json.loads(engine.chart_lines(json.dumps({"run_ids": [run["id"]],
                                                          "paths": ["/loss"]})))
        last = {"word": None, "snapshot_id": 2, "observed_at_ns": second["observed_at_ns"],
                "axes": {"elapsed": second["observed_at_ns"] - first["observed_at_ns"],
                         "step": 2, "wall_time": second["observed_at_ns"]}}
        self.assertEqual(lines, {"lines": [{
            "run_id": run["id"], "source_id": source_id, "path": "/loss", "numbers": 2,
            "words": 0, "last": last, "since": None, "turned": None}], "truncated": False})

        # A later capture is picked up by the running coordinator.
        capture(source, {"state": {"loss": 0.125}, "axes": {"step": 3}})
        self.assertTrue(wait_for(lambda: stats(engine)["snapshots"] == 3))
        self.assertEqual(json.loads(engine.snapshot_get(3))["sequence"], 2)
        self.assertEqual(stats(engine)["scrape_failures"], 0)


class InterpreterLockTest(DataDirectory):
    def test_long_read_lets_other_threads_run(self):
        engine = self.open()
        run = self.run_of(engine)
        source = self.source_of(run, max_buffer_bytes=1 << 30)
        # Two large states that differ everywhere: each diff parses and compares megabytes.
        for marker in ("a", "b"):
            capture(source, {"state": {"items": [f"{marker}{i:059d}" for i in range(50000)]}})
        engine.register_source(run["id"], "a0", "trainer", source.serve())
        self.assertTrue(wait_for(lambda: stats(engine)["snapshots"] == 2, 30))
        payload = json.dumps({"before_id": 1, "after_id": 2})
        engine.snapshot_diff(payload)  # warm the database cache
        with LockWitness() as witness:
            self.assertTrue(witness.ran_throughout(lambda: engine.snapshot_diff(payload)))
        self.assertIsNone(witness.error)


@unittest.skipUnless(hasattr(os, "fork"), "needs fork")
class ForkTest(DataDirectory):
    def test_forked_child_is_refused_and_the_parent_keeps_working(self):
        engine = self.open()
        run = self.run_of(engine)
        calls = {
            "start": engine.start,
            "create_project": lambda: engine.create_project("p"),
            "list_projects": engine.list_projects,
            "create_experiment": lambda: engine.create_experiment("p", "x"),
            "list_experiments": engine.list_experiments,
            "create_run": lambda: engine.create_run("x", "r"),
            "list_runs": engine.list_runs,
            "update_run_status": lambda: engine.update_run_status(run["id"], "running"),
            "register_source": lambda: engine.register_source(run["id"], "a", "t", DEAD_ENDPOINT),
            "list_sources": engine.list_sources,
            "update_source_state": lambda: engine.update_source_state("s", "ended"),
            "snapshot_latest": lambda: engine.snapshot_latest('{"run_id":"r"}'),
            "snapshot_history": lambda: engine.snapshot_history('{"run_id":"r"}'),
            "snapshot_query": lambda: engine.snapshot_query('{"run_ids":["r"],"paths":["/x"]}'),
            "snapshot_diff": lambda: engine.snapshot_diff('{"before_id":1,"after_id":2}'),
            "chart_catalog": lambda: engine.chart_catalog('{"run_ids":["r"]}'),
            "chart_lines": lambda: engine.chart_lines('{"run_ids":["r"]}'),
            "snapshot_get": lambda: engine.snapshot_get(1),
            "stats_json": engine.stats_json,
            "close": engine.close,
        }
        self.assertEqual(list(calls), list(ClassTest.METHODS))
        results, code, child_stderr = run_in_child(lambda: outcomes(calls))
        self.assertEqual((code, child_stderr), (0, ""))
        self.assertEqual(results, {name: FORK for name in calls})
        self.assertEqual(json.loads(engine.list_runs())[0]["status"], "created")
        self.assertEqual(json.loads(engine.create_project("after"))["name"], "after")

    def test_release_in_child_leaves_the_parent_running(self):
        # Held only by the list, so that the child can drop the last reference.
        held = [WemEngine(os.path.join(self.root, "data"))]
        try:
            run = self.run_of(held[0])
            held[0].register_source(run["id"], "a0", "trainer", DEAD_ENDPOINT,
                                    scrape_interval_ms=50, timeout_ms=400)
            self.assertTrue(wait_for(lambda: stats(held[0])["scrape_failures"] >= 1))

            def child():
                refs = sys.getrefcount(held[0])
                started = time.monotonic()
                held.clear()  # the release runs here
                return {"refs": refs, "seconds": time.monotonic() - started}

            result, code, child_stderr = run_in_child(child)
            self.assertEqual((code, child_stderr), (0, ""))
            self.assertEqual(result["refs"], 2)  # the list's and the call's own
            self.assertLess(result["seconds"], 1)
            failures = stats(held[0])["scrape_failures"]
            self.assertTrue(wait_for(lambda: stats(held[0])["scrape_failures"] > failures))
        finally:
            held[0].close()
    def test_a_forked_child_does_not_keep_the_directory_from_a_new_owner(self):
        directory = os.path.join(self.root, "data")
        # Held only by the list, so that the parent can release it.
        held = [WemEngine(directory)]
        go_on_reader, go_on_writer = os.pipe()
        running_reader, running_writer = os.pipe()
        pid = os.fork()
        if pid == 0:  # a worker that outlives its parent's engine
            try:
                os.write(running_writer, b"r")
                os.read(go_on_reader, 1)
            finally:
                os._exit(0)
        try:
            self.assertEqual(os.read(running_reader, 1), b"r")
            held[0].close()
            held.clear()
            # The child lives on, holding copies of every descriptor the
            # parent had at fork.
            second = WemEngine(directory, auto_start=False)
            self.assertEqual(second.list_projects(), "[]")
            second.close()
        finally:
            os.write(go_on_writer, b"x")
            _, status = os.waitpid(pid, 0)
            for fd in (go_on_reader, go_on_writer, running_reader, running_writer):
                os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)


if __name__ == "__main__":
    unittest.main()
