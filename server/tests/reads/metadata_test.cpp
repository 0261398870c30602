/*
 * Drives the project, experiment, run, source and stats handlers directly with built requests and
 * compares each whole answer as text. The fixture's make_run creates a project, an experiment and
 * a run in that order, and the ids it stores are spliced into later bodies and queries. Answers
 * pass through shown, which masks generated ids and times so that the rest can be matched exactly.
 * Most tests loop over a table of cases against one engine, so rows that create something leave it
 * behind for later rows.
 */
#include "wem/server/metadata.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "answer_support.hpp"

namespace {
using namespace wem::server;
using namespace wem::server::tests;

// The answer with its random parts (identifiers, timestamps) replaced by
// placeholders, as "status content-type body".
std::string shown(const Answer& a) {
  // Matches generated ids only: a prefix and exactly 32 lowercase hex digits. An id such as
  // run_unknown stays readable in the expected error.
  static const std::regex id(R"((project|experiment|run|source)_[0-9a-f]{32})");
  // The re delimiter is needed because the pattern itself contains )" and would end a plain raw
  // string. Only digits match, so a null time is not masked.
  static const std::regex ns(R"re(("(created_at_ns|updated_at_ns)"):\d+)re");
  std::string body = std::regex_replace(a.body, id, "<$1>");
  body = std::regex_replace(body, ns, "$1:<ns>");
  return shown_with_body(a, body);
}

// The id in a JSON answer's "id" member.
std::string id_of(const Answer& a) {
  // The answer must come from a create that succeeded, since neither the parse nor the lookup is
  // checked before use.
  auto v = wem::json::parse(a.body);
  return v->as_object().find("id")->as_string();
}

class MetadataTest : public EngineTest {
 protected:
  // Call this anew for each request: ProjectBodies replaces engine_, which would leave a kept
  // reference dangling.
  wem::Engine& engine() { return *engine_; }

  // A project, an experiment and a run; returns the run's id.
  std::string make_run() {
    // Each create needs the id from the one before, so the order is fixed.
    project_ = id_of(create_project(engine(), json_body(R"({"name":"p"})")));
    experiment_ = id_of(create_experiment(
        engine(), json_body(R"({"project_id":")" + project_ + R"(","name":"x"})")));
    return id_of(create_run(engine(), json_body(R"([")" + experiment_ + R"(","r"])")));
  }

  // Empty until make_run has run.
  std::string project_, experiment_;
};

// The rows pin the order of checks: content type, then whether the body could be read, then its
// JSON, then the rule on blank names. A body that is both untyped and too large therefore gets
// 415.
TEST_F(MetadataTest, ProjectBodies) {
  struct Case {
    std::string name;
    BodyRequest request;
    std::string expected;
  };
  const std::string created =
      json_shown(201, R"({"created_at_ns":<ns>,"id":"<project>","name":"p"})");
  // Columns count from 1 and mark where parsing stopped. In the duplicate row, column 18 is the
  // closing quote of the second key; in the row with two elements, column 6 is where "q" starts.
  // In the depth row the text before the brackets is 16 characters long, so column 143 is the
  // 127th bracket, which is level 128 counting the outer object. Nesting is thus limited even
  // inside a member that is otherwise ignored.
  const std::vector<Case> cases = {
      {"object", json_body(R"({"name":"p"})"), created},
      {"unknown members ignored", json_body(R"({"x":[1,{"y":2}],"name":"p","x":null})"), created},
      {"array form", json_body(R"(["p"])"), created},
      {"text after the value", json_body(R"({"name":"p"} trailing {)"), created},
      {"json suffix type", json_body(R"({"name":"p"})", "application/merge-patch+json"), created},
      {"missing content type", json_body(R"({"name":"p"})", std::nullopt),
       text_shown(415, "Expected request with `Content-Type: application/json`")},
      {"other content type", json_body(R"({"name":"p"})", "text/plain"),
       text_shown(415, "Expected request with `Content-Type: application/json`")},
      {"too large", BodyRequest{json_type, {BodyRead::Status::too_large, {}}},
       text_shown(413, "Failed to buffer the request body: length limit exceeded")},
      {"415 before 413", BodyRequest{std::nullopt, {BodyRead::Status::too_large, {}}},
       text_shown(415, "Expected request with `Content-Type: application/json`")},
      {"duplicate", json_body(R"({"name":"a","name":"b"})"),
       data_error("duplicate field `name` at line 1 column 18")},
      {"missing", json_body(R"({"nome":"a"})"),
       data_error("missing field `name` at line 1 column 12")},
      {"wrong member type", json_body(R"({"name":5})"),
       data_error("name: invalid type: integer `5`, expected a string at line 1 column 9")},
      {"bare string", json_body(R"("p")"),
       data_error(R"(invalid type: string "p", expected struct ProjectInput at line 1 column 3)")},
      {"empty array", json_body("[]"),
       data_error(
           "invalid length 0, expected struct ProjectInput with 1 element at line 1 column 2")},
      {"two elements", json_body(R"(["p","q"])"),
       syntax_error("trailing characters at line 1 column 6")},
      {"ends early", json_body(R"({"name":)"),
       syntax_error("name: EOF while parsing a value at line 1 column 8")},
      {"empty body", json_body(""), syntax_error("EOF while parsing a value at line 1 column 0")},
      {"too deep",
       json_body(R"({"name":"p","x":)" + std::string(127, '[') + std::string(127, ']') + "}"),
       syntax_error("x: recursion limit exceeded at line 1 column 143")},
      {"blank name", json_body(R"({"name":" \t"})"),
       json_shown(400, R"({"error":"protocol error: project name must not be empty"})")},
  };
  for (const Case& c : cases) {
    // A fresh name per success case: project names are unique.
    std::filesystem::remove_all(dir_);
    // Let go of the old engine before opening another on the same directory.
    engine_.reset();
    engine_ = *wem::Engine::open(dir_);
    EXPECT_EQ(shown(create_project(engine(), c.request)), c.expected) << c.name;
  }
}

TEST_F(MetadataTest, ListsAndFilters) {
  std::string run_id = make_run();
  EXPECT_EQ(
      shown(projects(engine())),
      json_shown(200, R"({"projects":[{"created_at_ns":<ns>,"id":"<project>","name":"p"}]})"));
  // These handlers share one signature, so a row can name its handler; projects takes no query and
  // is checked apart.
  struct Case {
    Answer (*handler)(wem::Engine&, std::string_view);
    std::string query;
    std::string expected;
  };
  const std::string one_experiment =
      R"({"experiments":[{"created_at_ns":<ns>,"id":"<experiment>","name":"x","project_id":"<project>"}]})";
  const std::string one_run =
      R"({"runs":[{"config_json":"null","created_at_ns":<ns>,"experiment_id":"<experiment>","id":"<run>","name":"r","status":"created","updated_at_ns":<ns>}]})";
  // A filter that is present but empty, with or without the equals sign, matches nothing, while
  // leaving it out lists everything. Keys a handler does not know are ignored: runs accepts
  // run_id=nothing and still lists the run. Repeating a known key is an error even when both
  // values are equal, as in run_id=1&run_id=1.
  const std::vector<Case> cases = {
      {experiments, "", json_shown(200, one_experiment)},
      {experiments, "project_id=" + project_, json_shown(200, one_experiment)},
      {experiments, "project_id=", json_shown(200, R"({"experiments":[]})")},
      {experiments, "project_id", json_shown(200, R"({"experiments":[]})")},
      {experiments, "project_id=a&project_id=b",
       text_shown(400, "Failed to deserialize query string: duplicate field `project_id`")},
      {runs, "run_id=nothing", json_shown(200, one_run)},
      {runs, "experiment_id=" + experiment_ + "&x=1", json_shown(200, one_run)},
      {runs, "experiment_id=other", json_shown(200, R"({"runs":[]})")},
      {sources, "run_id=" + run_id, json_shown(200, R"({"sources":[]})")},
      {sources, "run_id=1&run_id=1",
       text_shown(400, "Failed to deserialize query string: duplicate field `run_id`")},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.handler(engine(), c.query)), c.expected) << c.query;
}

TEST_F(MetadataTest, CreateExperimentAndRuns) {
  // Called for the project_ and experiment_ it fills; the run's own id is not used here.
  std::string run_id = make_run();
  EXPECT_EQ(
      shown(create_experiment(engine(), json_body(R"([")" + project_ + R"(","y"])"))),
      json_shown(
          201,
          R"({"created_at_ns":<ns>,"id":"<experiment>","name":"y","project_id":"<project>"})"));
  EXPECT_EQ(shown(create_experiment(engine(), json_body(R"({"name":"y"})"))),
            data_error("missing field `project_id` at line 1 column 12"));

  struct Case {
    std::string body;
    std::string expected;
  };
  // config_json is spliced in unquoted, so callers pass a complete JSON string literal, with its
  // quotes and escapes.
  auto run = [](std::string config_json) {
    return json_shown(
        201,
        R"({"config_json":)" + config_json +
            R"(,"created_at_ns":<ns>,"experiment_id":"<experiment>","id":"<run>","name":"r","status":"created","updated_at_ns":<ns>})");
  };
  // Ends in a comma, so another member has to follow it.
  const std::string e = R"("experiment_id":")" + experiment_ + R"(",)";
  // The config is stored as rewritten text: keys are sorted, the last duplicate wins (b is true,
  // not 1.50), escapes are decoded, and -0 becomes 0, while 2E3 and 1e+2 keep their spelling. An
  // absent config and a null one both give "null". Column 83 depends on the 43-character
  // experiment id, so a change in id length moves it. Several rows succeed with the name r, so run
  // names may repeat within an experiment.
  const std::vector<Case> cases = {
      {"{" + e + R"("name":"r"})", run(R"("null")")},
      {"{" + e + R"("name":"r","config":null})", run(R"("null")")},
      {"{" + e + R"("name":"r","config":{"b":1.50,"a":[2E3,-0,1e+2,"\u00e9\/"],"b":true}})",
       run(R"("{\"a\":[2E3,0,1e+2,\"é/\"],\"b\":true}")")},
      {R"([")" + experiment_ + R"(","r","text"])", run(R"("\"text\"")")},
      {"{" + e + R"("name":"r","config":)",
       syntax_error("config: EOF while parsing a value at line 1 column 83")},
      {"{" + e + R"("name":"  "})",
       json_shown(400, R"({"error":"protocol error: run name must not be empty"})")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(create_run(engine(), json_body(c.body))), c.expected) << c.body;
}

TEST_F(MetadataTest, UpdateRunStatus) {
  std::string run_id = make_run();
  struct Case {
    std::string raw_id;
    BodyRequest request;
    std::string expected;
  };
  // With a good path the body is checked next, and the id is looked up last. A decoded blank such
  // as %20 counts as an empty id, not an unknown one.
  const std::vector<Case> cases = {
      // The path is decoded first: the body is never looked at.
      {"%FF", json_body("not json", std::nullopt),
       text_shown(400, "Invalid URL: Invalid UTF-8 in `run_id`")},
      {run_id, json_body(R"({"status":"paused"})"),
       data_error("status: unknown variant `paused`, expected one of `created`, `running`, "
                  "`finished`, `failed`, `cancelled` at line 1 column 18")},
      {run_id, json_body(R"({"status":"running"})", std::nullopt),
       text_shown(415, "Expected request with `Content-Type: application/json`")},
      {"%20", json_body(R"({"status":"running"})"),
       json_shown(400, R"({"error":"protocol error: run_id must not be empty"})")},
      {"run_unknown", json_body(R"(["running"])"),
       json_shown(400, R"({"error":"invalid input: unknown run: run_unknown"})")},
      {run_id, json_body(R"(["running"])"),
       json_shown(
           200,
           R"({"config_json":"null","created_at_ns":<ns>,"experiment_id":"<experiment>","id":"<run>","name":"r","status":"running","updated_at_ns":<ns>})")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(update_run(engine(), c.raw_id, c.request)), c.expected) << c.raw_id;
}

TEST_F(MetadataTest, SourcesRegisterAndUpdate) {
  std::string run_id = make_run();
  const std::string base = R"("run_id":")" + run_id + R"(","attempt_id":"a","role":"trainer",)";
  // node and rank are inserted as raw JSON, so a caller writes null or includes the quotes;
  // endpoint and state get their quotes here.
  auto source = [](std::string endpoint, std::string node, std::string rank, std::string interval,
                   std::string timeout, std::string state = "discovered") {
    return R"({"attempt_id":"a","descriptor":null,"endpoint":")" + endpoint +
           R"(","id":"<source>","last_error":null,"last_success_at_ns":null,"node_id":)" + node +
           R"(,"rank":)" + rank + R"(,"role":"trainer","run_id":"<run>","scrape_interval_ms":)" +
           interval + R"(,"source_session_id":null,"state":")" + state + R"(","timeout_ms":)" +
           timeout + "}";
  };
  struct Case {
    std::string body;
    std::string expected;
  };
  // Omitted interval and timeout become 1000 and 5000. An array lists run, attempt, role,
  // endpoint, node, rank, interval and timeout; it may stop after rank but not after endpoint,
  // although an object may leave out node and rank. Rank is signed, so -3 passes, while an
  // interval of -1 is refused. The columns include the 36-character run id: the short array ends
  // at 75.
  const std::vector<Case> cases = {
      {"{" + base + R"("endpoint":"http://127.0.0.1:1"})",
       json_shown(201, source("http://127.0.0.1:1", "null", "null", "1000", "5000"))},
      {"{" + base +
           R"("endpoint":"http://127.0.0.1:2","node_id":"n","rank":-3,"scrape_interval_ms":200,"timeout_ms":1000})",
       json_shown(201, source("http://127.0.0.1:2", R"("n")", "-3", "200", "1000"))},
      {R"([")" + run_id + R"(","a","trainer","http://127.0.0.1:3",null,null])",
       json_shown(201, source("http://127.0.0.1:3", "null", "null", "1000", "5000"))},
      {R"([")" + run_id + R"(","a","trainer","http://127.0.0.1:4",null,2,600])",
       json_shown(201, source("http://127.0.0.1:4", "null", "2", "600", "5000"))},
      {R"([")" + run_id + R"(","a","trainer","http://127.0.0.1:5"])",
       data_error(
           "invalid length 4, expected struct SourceInput with 8 elements at line 1 column 75")},
      {"{" + base + R"("endpoint":"http://h","rank":1.0})",
       data_error("rank: invalid type: floating point `1.0`, expected i64 at line 1 column 115")},
      {"{" + base + R"("endpoint":"http://h","scrape_interval_ms":-1})",
       data_error(
           "scrape_interval_ms: invalid value: integer `-1`, expected u64 at line 1 column 128")},
      {"{" + base + R"("endpoint":"ftp://h"})",
       json_shown(400,
                  R"({"error":"invalid input: source endpoint must be an absolute HTTP(S) URL"})")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(register_source(engine(), json_body(c.body))), c.expected) << c.body;

  // The first row registered this same source already; registering it again must still answer with
  // an id.
  std::string source_id = id_of(
      register_source(engine(), json_body("{" + base + R"("endpoint":"http://127.0.0.1:1"})")));
  EXPECT_EQ(
      shown(update_source(engine(), source_id, json_body(R"({"state":"draining"})"))),
      json_shown(200, source("http://127.0.0.1:1", "null", "null", "1000", "5000", "draining")));
  // This state gets through body parsing and is refused by the rule behind it, hence a JSON error
  // without a column.
  EXPECT_EQ(
      shown(update_source(engine(), source_id, json_body(R"({"state":"active"})"))),
      json_shown(
          400,
          R"({"error":"invalid input: source control state must be draining, ended, or lost"})"));
  // %C3 is the first byte of a two-byte UTF-8 sequence with nothing after it.
  EXPECT_EQ(shown(update_source(engine(), "%C3", json_body("{}"))),
            text_shown(400, "Invalid URL: Invalid UTF-8 in `source_id`"));
  EXPECT_EQ(
      shown(update_source(engine(), source_id, json_body("[]"))),
      data_error(
          "invalid length 0, expected struct SourceStateInput with 1 element at line 1 column 2"));
}

TEST_F(MetadataTest, Stats) {
  make_run();
  EXPECT_EQ(
      shown(stats_answer(read_stats(engine()))),
      json_shown(
          200,
          R"({"active_sources":0,"cursor_gaps":0,"experiments":1,"projects":1,"runs":1,"scrape_failures":0,"snapshots":0,"sources":0})"));
  // Reading and answering are separate steps, so a failed read can be passed in directly without
  // making the engine fail.
  EXPECT_EQ(shown(stats_answer(tl::make_unexpected(wem::EngineError::runtime("task cancelled")))),
            json_shown(500, R"({"error":"runtime error: task cancelled"})"));
}

}  // namespace
