"""Route-by-route answers of the real wemd, compared byte for byte.

One daemon serves each test class; every case makes its own records, so the
cases do not depend on each other's order. Generated ids and timestamps are
checked by pattern and then spliced into the expected bytes.
"""

import json
import os
import re
import tempfile
import unittest

from wemd_support import Daemon

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
# The framework's default body limit, shared by every metadata body route.
BODY_LIMIT = 2097152
# Containers may nest this deep, the body itself counting as the first level.
MAX_DEPTH = 127

DECODE = "Failed to deserialize the JSON body into the target type: "
PARSE = "Failed to parse the request body as JSON: "
HEX32 = "[0-9a-f]{32}"


class DaemonCase(unittest.TestCase):
    """Cases sharing one daemon, `cls.d`."""

    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()

    def call(self, method, path, body=None, content_type=JSON):
        headers = {"content-type": content_type} if content_type and body is not None else {}
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        return self.d.request(method, path, body, headers)

    def assertAnswer(self, got, status, content_type, body):
        code, headers, raw = got
        self.assertEqual(
            (code, headers.get("content-type"), raw.decode("utf-8", "replace")),
            (status, content_type, body),
        )

    def created(self, path, value, key, pattern):
        code, headers, raw = self.call("POST", path, value)
        self.assertEqual((code, headers.get("content-type")), (201, JSON), raw)
        record = json.loads(raw)
        self.assertRegex(record[key], pattern)
        return record, raw.decode()


class MetadataAnswers(DaemonCase):
    def project(self, name):
        return self.created("/api/experiments/projects", {"name": name}, "id", "^project_" + HEX32 + "$")

    def experiment(self, project_id, name="exp"):
        return self.created(
            "/api/experiments/experiments", {"project_id": project_id, "name": name},
            "id", "^experiment_" + HEX32 + "$",
        )

    def run_of(self, experiment_id, body_tail=""):
        body = '{"experiment_id":"%s","name":"r"%s}' % (experiment_id, body_tail)
        return self.created("/api/experiments/runs", body, "id", "^run_" + HEX32 + "$")

    def source_of(self, run_id, **extra):
        value = {"run_id": run_id, "attempt_id": "a1", "role": "trainer",
                 "endpoint": "HTTP://Node:80/x//", **extra}
        return self.created("/api/experiments/sources", value, "id", "^source_" + HEX32 + "$")

    def test_creating_and_listing_answer_sorted_compact_records(self):
        project, raw = self.project(" answers ")
        self.assertEqual(raw, '{"created_at_ns":%d,"id":"%s","name":"answers"}'
                         % (project["created_at_ns"], project["id"]))
        experiment, raw = self.experiment(project["id"])
        self.assertEqual(raw, '{"created_at_ns":%d,"id":"%s","name":"exp","project_id":"%s"}'
                         % (experiment["created_at_ns"], experiment["id"], project["id"]))
        run, raw = self.run_of(experiment["id"], ',"config":{"b":[1.50,2E3,-0],"a":"\\u00e9\\/"}')
        self.assertEqual(run["created_at_ns"], run["updated_at_ns"])
        run_bytes = ('{"config_json":"{\\"a\\":\\"\u00e9/\\",\\"b\\":[1.50,2E3,0]}",'
                     '"created_at_ns":%d,"experiment_id":"%s","id":"%s","name":"r",'
                     '"status":"created","updated_at_ns":%d}'
                     % (run["created_at_ns"], experiment["id"], run["id"], run["created_at_ns"]))
        self.assertEqual(raw, run_bytes)
        source, raw = self.source_of(run["id"])
        source_bytes = ('{"attempt_id":"a1","descriptor":null,"endpoint":"http://node/x","id":"%s",'
                        '"last_error":null,"last_success_at_ns":null,"node_id":null,"rank":null,'
                        '"role":"trainer","run_id":"%s","scrape_interval_ms":1000,'
                        '"source_session_id":null,"state":"discovered","timeout_ms":5000}'
                        % (source["id"], run["id"]))
        self.assertEqual(raw, source_bytes)

        lists = [
            ("/api/experiments/experiments?project_id=" + project["id"],
             '{"experiments":[%s]}' % json.dumps(experiment, separators=(",", ":"))),
            ("/api/experiments/runs?experiment_id=" + experiment["id"], '{"runs":[%s]}' % run_bytes),
            ("/api/experiments/sources?run_id=" + run["id"], '{"sources":[%s]}' % source_bytes),
        ]
        for path, body in lists:
            with self.subTest(path=path):
                code, headers, raw = self.call("GET", path)
                text = raw.decode()
                # The scraper may already have tried the unreachable endpoint.
                failed = re.search(r'"last_error":("HTTP error: [^"]*"),', text)
                if failed and '"state":"stale"' in text:
                    body = body.replace('"last_error":null', '"last_error":' + failed.group(1))
                    body = body.replace('"state":"discovered"', '"state":"stale"')
                self.assertAnswer((code, headers, raw), 200, JSON, body)
        code, _, raw = self.call("GET", "/api/experiments/projects?ignored=1")
        self.assertEqual(code, 200)
        self.assertIn('"name":"answers"}', raw.decode())

    def test_array_bodies_defaults_and_json_media_types(self):
        project, _ = self.project("arrays")
        code, _, raw = self.call("POST", "/api/experiments/projects", '["from array"]',
                                 "application/vnd.wem+json; charset=utf-8")
        self.assertEqual((code, json.loads(raw)["name"]), (201, "from array"))
        code, _, raw = self.call("POST", "/api/experiments/projects",
                                 '{"name":"extra","other":[1],"other":2} trailing text')
        self.assertEqual((code, json.loads(raw)["name"]), (201, "extra"))
        experiment, _ = self.created("/api/experiments/experiments", [project["id"], "e"],
                                     "id", "^experiment_")
        run, _ = self.created("/api/experiments/runs", [experiment["id"], "r"], "id", "^run_")
        self.assertEqual(run["config_json"], "null")
        source, _ = self.created("/api/experiments/sources",
                                 [run["id"], "a", "r", "http://h:9", None, None], "id", "^source_")
        self.assertEqual((source["node_id"], source["rank"], source["scrape_interval_ms"],
                          source["timeout_ms"]), (None, None, 1000, 5000))
        nested = "[" * (MAX_DEPTH - 1) + "]" * (MAX_DEPTH - 1)
        run, _ = self.run_of(experiment["id"], ',"config":' + nested)
        self.assertEqual(run["config_json"], nested)

    def test_status_and_state_changes(self):
        project, _ = self.project("changes")
        experiment, _ = self.experiment(project["id"])
        run, _ = self.run_of(experiment["id"])
        source, _ = self.source_of(run["id"], node_id="n0", rank=-3)
        self.assertEqual((source["node_id"], source["rank"]), ("n0", -3))
        code, headers, raw = self.call("PATCH", "/api/experiments/runs/" + run["id"], ["running"])
        self.assertEqual((code, headers.get("content-type"), json.loads(raw)["status"]),
                         (200, JSON, "running"))
        code, _, raw = self.call("PATCH", "/api/experiments/sources/" + source["id"], {"state": "draining"})
        self.assertEqual((code, json.loads(raw)["state"]), (200, "draining"))
        code, _, raw = self.call("PATCH", "/api/experiments/runs/" + run["id"], {"status": "finished"})
        self.assertEqual((code, json.loads(raw)["status"]), (200, "finished"))
        code, _, raw = self.call("GET", "/api/experiments/sources?run_id=" + run["id"])
        self.assertEqual([s["state"] for s in json.loads(raw)["sources"]], ["ended"])

        refused = [
            ("/api/experiments/runs/" + run["id"], {"status": "running"},
             "invalid input: invalid run status transition: finished -> running"),
            ("/api/experiments/sources/" + source["id"], {"state": "draining"},
             "invalid input: invalid source state transition: ended -> draining"),
        ]
        for path, body, error in refused:
            with self.subTest(path=path):
                self.assertAnswer(self.call("PATCH", path, body), 400, JSON,
                                  json.dumps({"error": error}, separators=(",", ":")))

    def test_engine_errors_answer_json_with_their_status(self):
        project, _ = self.project("errors")
        experiment, _ = self.experiment(project["id"])
        run, _ = self.run_of(experiment["id"])
        src = {"run_id": run["id"], "attempt_id": "a", "role": "r", "endpoint": "http://h"}
        cases = [
            ("POST", "/api/experiments/projects", {"name": " \u3000"}, 400,
             "protocol error: project name must not be empty"),
            ("POST", "/api/experiments/projects", {"name": "errors"}, 500,
             "storage error: UNIQUE constraint failed: projects.name"),
            ("POST", "/api/experiments/experiments", {"project_id": "nope", "name": "e"}, 500,
             "storage error: FOREIGN KEY constraint failed"),
            ("POST", "/api/experiments/runs", {"experiment_id": "nope", "name": "r"}, 500,
             "storage error: FOREIGN KEY constraint failed"),
            ("POST", "/api/experiments/runs", {"experiment_id": experiment["id"], "name": ""}, 400,
             "protocol error: run name must not be empty"),
            ("POST", "/api/experiments/sources", {**src, "run_id": "nope"}, 500,
             "storage error: FOREIGN KEY constraint failed"),
            ("POST", "/api/experiments/sources", {**src, "role": " "}, 400,
             "protocol error: role must not be empty"),
            ("POST", "/api/experiments/sources", {**src, "endpoint": "/relative"}, 400,
             "invalid input: source endpoint must be an absolute HTTP(S) URL"),
            ("POST", "/api/experiments/sources", {**src, "endpoint": "http://h/?"}, 400,
             "invalid input: source endpoint must be a base URL without query or fragment"),
            ("POST", "/api/experiments/sources", {**src, "scrape_interval_ms": 49}, 400,
             "invalid input: scrape_interval_ms must be at least 50"),
            ("POST", "/api/experiments/sources", {**src, "scrape_interval_ms": 50, "timeout_ms": 500},
             400, "invalid input: timeout_ms must be positive and bounded"),
            ("POST", "/api/experiments/sources", {**src, "timeout_ms": 0}, 400,
             "invalid input: timeout_ms must be positive and bounded"),
            ("PATCH", "/api/experiments/runs/nope", {"status": "running"}, 400,
             "invalid input: unknown run: nope"),
            ("PATCH", "/api/experiments/runs/%20", {"status": "running"}, 400,
             "protocol error: run_id must not be empty"),
            ("PATCH", "/api/experiments/runs/a%22b", {"status": "running"}, 400,
             'invalid input: unknown run: a"b'),
            ("PATCH", "/api/experiments/runs/a%2Fb+", {"status": "running"}, 400,
             "invalid input: unknown run: a/b+"),
            ("PATCH", "/api/experiments/sources/nope", {"state": "lost"}, 400,
             "invalid input: unknown source: nope"),
            ("PATCH", "/api/experiments/sources/nope", {"state": "active"}, 400,
             "invalid input: source control state must be draining, ended, or lost"),
        ]
        for method, path, body, status, error in cases:
            with self.subTest(path=path, body=body):
                self.assertAnswer(self.call(method, path, body), status, JSON,
                                  json.dumps({"error": error}, separators=(",", ":"),
                                             ensure_ascii=False))

    def test_undecodable_inputs_get_the_plain_text_rejections(self):
        too_deep = '{"experiment_id":"e","name":"r","config":%s}' % (
            "[" * MAX_DEPTH + "]" * MAX_DEPTH)
        exact = [
            ("POST", "/api/experiments/projects", '{"name":"x"}', None, 415,
             "Expected request with `Content-Type: application/json`"),
            ("POST", "/api/experiments/runs", '{}', "text/json", 415,
             "Expected request with `Content-Type: application/json`"),
            ("POST", "/api/experiments/sources", "{}", "application/jsonx", 415,
             "Expected request with `Content-Type: application/json`"),
            ("POST", "/api/experiments/projects", " " * (BODY_LIMIT + 1), JSON, 413,
             "Failed to buffer the request body: length limit exceeded"),
            ("PATCH", "/api/experiments/runs/%FF", "not json", JSON, 400,
             "Invalid URL: Invalid UTF-8 in `run_id`"),
            ("PATCH", "/api/experiments/sources/a%C3", "", None, 400,
             "Invalid URL: Invalid UTF-8 in `source_id`"),
            ("GET", "/api/experiments/experiments?project_id=a&x=1&project_id=b", None, None, 400,
             "Failed to deserialize query string: duplicate field `project_id`"),
            ("GET", "/api/experiments/runs?experiment_id&experiment_id=", None, None, 400,
             "Failed to deserialize query string: duplicate field `experiment_id`"),
            ("GET", "/api/experiments/sources?run_id=%FF&run_id", None, None, 400,
             "Failed to deserialize query string: duplicate field `run_id`"),
        ]
        for method, path, body, ctype, status, text in exact:
            with self.subTest(path=path, body=body[:40] if body else body, ctype=ctype):
                self.assertAnswer(self.call(method, path, body, ctype), status, TEXT, text)

        # The reader's position suffix is ours to word; the stated text before it is not.
        prefixed = [
            ("/api/experiments/projects", "", 400, PARSE),
            ("/api/experiments/projects", '["a","b"]', 400, PARSE + "trailing characters"),
            ("/api/experiments/projects", "[]", 422,
             DECODE + "invalid length 0, expected struct ProjectInput with 1 element"),
            ("/api/experiments/projects", '"a"', 422, DECODE + 'invalid type: string "a", '
             "expected struct ProjectInput"),
            ("/api/experiments/projects", '{"name":"a","name":"b"}', 422,
             DECODE + "duplicate field `name`"),
            ("/api/experiments/experiments", '{"name":"a"}', 422, DECODE + "missing field `project_id`"),
            ("/api/experiments/experiments", '["p"]', 422,
             DECODE + "invalid length 1, expected struct ExperimentInput with 2 elements"),
            ("/api/experiments/runs", "null", 422, DECODE + "invalid type: null, expected struct RunInput"),
            ("/api/experiments/sources", '["r","a","w","http://h"]', 422,
             DECODE + "invalid length 4, expected struct SourceInput with 8 elements"),
            ("/api/experiments/sources",
             '{"run_id":"r","attempt_id":"a","role":"w","endpoint":"http://h","rank":1.0}', 422,
             DECODE + "rank: "),
            ("/api/experiments/sources",
             '{"run_id":"r","attempt_id":"a","role":"w","endpoint":"http://h","scrape_interval_ms":-1}',
             422, DECODE + "scrape_interval_ms: "),
            ("/api/experiments/runs/x", '{"status":"bogus"}', 422, DECODE + "status: "),
            ("/api/experiments/runs/x", "[]", 422,
             DECODE + "invalid length 0, expected struct RunStatusInput with 1 element"),
            ("/api/experiments/sources/x", "true", 422,
             DECODE + "invalid type: boolean `true`, expected struct SourceStateInput"),
            ("/api/experiments/sources/x", '{"state":"Ended"}', 422, DECODE + "state: "),
        ]
        for path, body, status, start in prefixed:
            method = "PATCH" if path.count("/") == 4 else "POST"
            with self.subTest(path=path, body=body[:60]):
                code, headers, raw = self.call(method, path, body)
                self.assertEqual((code, headers.get("content-type")), (status, TEXT), raw)
                self.assertTrue(raw.decode().startswith(start), raw)
                self.assertRegex(raw.decode(), r" at line \d+ column \d+$")
        code, headers, raw = self.call("POST", "/api/experiments/runs", too_deep)
        self.assertEqual((code, headers.get("content-type")), (400, TEXT))
        self.assertTrue(raw.decode().startswith(PARSE), raw)
        self.assertIn("recursion limit exceeded at line 1 column ", raw.decode())

    def test_a_body_of_exactly_the_limit_is_read(self):
        body = '{"name":"at the limit"}'.ljust(BODY_LIMIT)
        code, _, raw = self.call("POST", "/api/experiments/projects", body)
        self.assertEqual(code, 201, raw)

    def test_filters_pass_present_keys_and_ignore_others(self):
        project, _ = self.project("filters")
        self.experiment(project["id"])
        cases = [
            ("/api/experiments/experiments?project_id=", '{"experiments":[]}'),
            ("/api/experiments/experiments?project_id", '{"experiments":[]}'),
            ("/api/experiments/runs?experiment_id=no+such", '{"runs":[]}'),
            ("/api/experiments/sources?run_id=%E2%9C%93", '{"sources":[]}'),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                self.assertAnswer(self.call("GET", path), 200, JSON, body)
        code, _, raw = self.call("GET", "/api/experiments/experiments?run_id=x&project_id%3D=y")
        self.assertEqual(code, 200)
        self.assertIn(project["id"], raw.decode())

    def test_statistics_list_their_counters_in_key_order(self):
        code, headers, raw = self.call("GET", "/api/experiments/stats?x=1")
        self.assertEqual((code, headers.get("content-type")), (200, JSON))
        self.assertRegex(
            raw.decode(),
            r"^\{\"active_sources\":\d+,\"cursor_gaps\":\d+,\"experiments\":\d+,\"projects\":\d+,"
            r"\"runs\":\d+,\"scrape_failures\":\d+,\"snapshots\":\d+,\"sources\":\d+\}$",
        )


class Routing(DaemonCase):
    def test_small_handlers_and_not_found(self):
        self.assertAnswer(self.call("GET", "/healthz?probe=1"), 200, "text/plain; charset=utf-8", "ok\n")
        code, headers, raw = self.call("GET", "/")
        self.assertEqual((code, headers.get("location"), raw), (307, "/wem", b""))
        for path in ("/nothing/here", "/wemx", "/api/experiments/runs/", "/healthz/", "/api/snapshots/",
                     "/api/experiments/runs/a/b"):
            with self.subTest(path=path):
                self.assertAnswer(self.call("GET", path), 404, JSON, '{"error":"not found"}')

    def test_head_answers_like_get_without_a_body(self):
        for path in ("/", "/healthz", "/api/experiments/projects", "/api/experiments/stats",
                     "/api/experiments/runs?experiment_id=x&experiment_id=y"):
            with self.subTest(path=path):
                get_code, get_headers, _ = self.call("GET", path)
                code, headers, raw = self.call("HEAD", path)
                self.assertEqual((code, raw), (get_code, b""))
                for name in ("content-type", "location"):
                    self.assertEqual(headers.get(name), get_headers.get(name))

    def test_wrong_methods_answer_405_with_allow(self):
        cases = [
            ("DELETE", "/api/experiments/projects", "GET,HEAD,POST"),
            ("PUT", "/api/experiments/sources", "GET,HEAD,POST"),
            ("POST", "/healthz", "GET,HEAD"),
            ("POST", "/", "GET,HEAD"),
            ("POST", "/api/experiments/stats", "GET,HEAD"),
            ("GET", "/api/experiments/runs/x", "PATCH"),
            ("POST", "/api/experiments/sources/x", "PATCH"),
            ("PATCH", "/wem/a", "GET,HEAD"),
            ("DELETE", "/assets/app.js", "GET,HEAD"),
        ]
        self.assert_405(cases)

    def test_literal_snapshot_segments_are_never_snapshot_ids(self):
        self.assert_405([
            ("GET", "/api/snapshots/latest", "POST"),
            ("GET", "/api/snapshots/history", "POST"),
            ("GET", "/api/snapshots/query", "POST"),
            ("GET", "/api/snapshots/diff", "POST"),
            ("POST", "/api/snapshots/some-id", "GET,HEAD"),
            ("GET", "/api/charts/catalog", "POST"),
        ])

    def assert_405(self, cases):
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                code, headers, raw = self.call(method, path)
                self.assertEqual((code, headers.get("allow"), raw), (405, allow, b""))


class WorkspaceSaves(DaemonCase):
    """Saves through PUT /api/ui/workspaces of one snapshot-table panel with
    a view. The workspace document is shared by every browser: each case
    starts from the revision it finds."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        project = cls.d.create("/api/experiments/projects", {"name": "views"})["id"]
        cls.experiment = cls.d.create("/api/experiments/experiments",
                                      {"project_id": project, "name": "e"})["id"]

    def state(self):
        """A new browser's cookie, and the UI state it reads."""
        code, headers, raw = self.call("GET", "/api/ui/state")
        self.assertEqual(code, 200, raw)
        return headers["set-cookie"].split(";")[0], json.loads(raw)

    def save(self, view):
        """The body of a save whose panel holds `view` (JSON text), and the answer."""
        cookie, state = self.state()
        body = ('{"revision":%d,"mutation_id":"m%d","sets":[{"id":"w","name":"W",'
                '"experimentId":"%s","sections":[{"id":"s","name":"","collapsed":false}],'
                '"panels":[{"kind":"snapshot-table","id":"p","sectionId":"s","size":"normal",'
                '"path":"","view":%s}]}]}'
                % (state["workspaces"]["revision"], state["workspaces"]["revision"],
                   self.experiment, view))
        return body, self.d.request("PUT", "/api/ui/workspaces", body,
                                    {"content-type": JSON, "cookie": cookie})

    def test_a_bar_view_may_leave_its_optional_members_off_the_array(self):
        _, (code, _, raw) = self.save('["bar","/k",[],"count","horizontal","grouped","label",10]')
        self.assertEqual(code, 200, raw)
        saved = json.loads(raw)
        self.assertEqual(saved["sets"][0]["panels"][0]["view"],
                         {"type": "bar", "categoryPath": "/k", "valuePaths": [],
                          "aggregation": "count", "orientation": "horizontal",
                          "layout": "grouped", "order": "label", "limit": 10})
        # The state is read back from the stored text.
        self.assertEqual(self.state()[1]["workspaces"], saved)

    def test_a_repeated_state_colour_is_refused(self):
        view = ('{"type":"status-grid","idPaths":["$key"],"statusPath":"/s",'
                '"density":"compact","colors":{"a":"#000000","a":"#000000"}}')
        before = self.state()[1]["workspaces"]
        body, got = self.save(view)
        self.assertAnswer(got, 400, JSON, json.dumps(
            {"error": DECODE + "sets[0].panels[0].view.colors: duplicate or excessive status "
                      "colors at line 1 column %d" % (body.index(view) + len(view))},
            separators=(",", ":")))
        self.assertEqual(self.state()[1]["workspaces"], before)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


INDEX = b"<!doctype html><title>wem</title>\n"
LOGIN = b"<!doctype html><title>login</title>\n"


class UiDaemonCase(DaemonCase):
    """Cases sharing one daemon started with --ui-dir: the directory that
    `make_ui` gives for a fresh temporary directory `root`."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.TemporaryDirectory()
        cls.d = Daemon("--ui-dir", cls.make_ui(cls.root.name))

    @classmethod
    def tearDownClass(cls):
        cls.d.stop()
        cls.root.cleanup()


class UiDelivery(UiDaemonCase):
    @classmethod
    def make_ui(cls, root):
        ui = os.path.join(root, "ui")
        write(os.path.join(ui, "index.html"), INDEX)
        write(os.path.join(ui, "login", "index.html"), LOGIN)
        write(os.path.join(ui, "assets", "app.js"), b"let x = 1;\n")
        write(os.path.join(ui, "assets", "blob.zzq"), b"\x00\x01")
        write(os.path.join(ui, "assets", "sub", "index.html"), b"sub\n")
        write(os.path.join(root, "secret.txt"), b"secret\n")
        write(os.path.join(ui, "secret.txt"), b"secret\n")
        return ui

    def test_ui_page_is_served_for_every_wem_path(self):
        for path in ("/wem", "/wem/", "/wem/a/b", "/wem/a/b/c?x=1"):
            with self.subTest(path=path):
                code, headers, raw = self.call("GET", path)
                self.assertEqual((code, raw), (200, INDEX))
                self.assertTrue(headers.get("content-type", "").startswith("text/html"), headers)
        code, _, raw = self.call("HEAD", "/wem/x")
        self.assertEqual((code, raw), (200, b""))

    def test_static_files_and_refusals(self):
        cases = [
            ("/assets/app.js", 200, "text/javascript", b"let x = 1;\n"),
            ("/assets/blob.zzq", 200, "application/octet-stream", b"\x00\x01"),
            ("/assets/sub/", 200, "text/html", b"sub\n"),
            ("/login", 200, "text/html", LOGIN),
            ("/login/", 200, "text/html", LOGIN),
            ("/assets/missing.js", 404, None, b""),
            ("/login/assets/missing.css", 404, None, b""),
            ("/assets/../secret.txt", 404, None, b""),
            ("/assets/../../secret.txt", 404, None, b""),
            ("/assets/%2e%2e/secret.txt", 404, None, b""),
            ("/assets/..%2fsecret.txt", 404, None, b""),
            ("/assets/sub/..%5c..%5csecret.txt", 404, None, b""),
            ("/login/assets/../../secret.txt", 404, None, b""),
        ]
        for path, status, ctype, body in cases:
            with self.subTest(path=path):
                code, headers, raw = self.call("GET", path)
                self.assertEqual((code, headers.get("content-type"), raw), (status, ctype, body))
                if status == 200:
                    self.assertIn("last-modified", headers)
        code, headers, raw = self.call("HEAD", "/assets/app.js")
        self.assertEqual((code, headers.get("content-length"), raw), (200, "11", b""))
        code, headers, raw = self.call("POST", "/login", "x", "text/plain")
        self.assertEqual((code, headers.get("allow"), raw), (405, "GET,HEAD", b""))

    def test_conditional_and_range_requests(self):
        _, headers, _ = self.call("GET", "/assets/app.js")
        stamp = headers["last-modified"]
        cases = [
            ({"range": "bytes=4-6"}, 206, b"x =", "bytes 4-6/11"),
            ({"range": "bytes=11-"}, 416, b"", "bytes */11"),
            ({"if-modified-since": stamp}, 304, b"", None),
            ({"if-unmodified-since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 412, b"", None),
        ]
        for extra, status, body, content_range in cases:
            with self.subTest(headers=extra):
                code, headers, raw = self.d.request("GET", "/assets/app.js", None, extra)
                self.assertEqual((code, raw, headers.get("content-range")),
                                 (status, body, content_range))


class MissingUi(UiDaemonCase):
    """A UI directory that does not exist must not stop the API."""

    @classmethod
    def make_ui(cls, root):
        return os.path.join(root, "absent")

    def test_missing_static_files_are_empty_404s(self):
        for path in ("/login", "/login/", "/assets/app.js", "/login/assets/a.css"):
            with self.subTest(path=path):
                code, _, raw = self.call("GET", path)
                self.assertEqual((code, raw), (404, b""))


if __name__ == "__main__":
    unittest.main()
