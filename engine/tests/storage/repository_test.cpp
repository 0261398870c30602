/*
 * Checks how the storage layer keeps projects, experiments, runs, sources, scrape results and
 * login sessions, against a real SQLite file in a temporary directory. A test drives the code
 * through one connection, held by the repository, and uses a second, raw connection to put rows
 * into states that the public calls would refuse and to read back what was really stored. The raw
 * connection opens after the repository, which has by then created the schema. Helpers build the
 * chain from project to experiment to run to source, because foreign keys refuse a row whose
 * parent is absent. The derived fixtures add bulk rows for the selection limit and for the session
 * limit. Expected errors are mostly compared as whole texts, so a reworded message shows up here.
 */
#include "storage/repository.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "storage/auth_sessions.hpp"
#include "wem/core/clock.hpp"
#include "wem/core/ids.hpp"
#include "wem/testing/snapshots.hpp"

namespace {
using namespace wem;
using wem::testing::descriptor;

// gtest builds a new fixture object for each test, so the database, both connections and the
// cached project start afresh and no test sees rows of another.
class RepositoryTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the repository creates its file in it, and
  // the raw connection comes last so that it finds the schema in place. A fatal failure here,
  // including one inside reopen(), makes gtest skip the test body.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together keep the directories of different tests apart, also where two
    // fixtures use the same test name. The remove_all below clears what an earlier run under the
    // same name may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-repository-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    reopen();
    auto raw = sqlite::Connection::open(path().string());
    ASSERT_TRUE(raw) << raw.error().to_string();
    raw_ = std::move(*raw);
  }
  // Both connections close before the directory goes, so no open database handle outlives its
  // file.
  void TearDown() override {
    raw_.reset();
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path path() const { return dir_ / "metadata.db"; }
  // Stands for a restart of the program: the old repository is closed before the new one opens the
  // same file. The raw connection, once open, stays open across it.
  void reopen() {
    repo_.reset();
    auto r = Repository::open(path());
    ASSERT_TRUE(r) << r.error().to_string();
    repo_ = std::move(*r);
  }

  // A second connection to the same file, for arranging states and damage
  // that the repository itself never writes.
  void exec(const std::string& sql) {
    // ASSERT_TRUE returns from this helper alone. A statement that fails marks the test as failed,
    // but the caller runs on with its next line.
    auto r = raw_->exec(sql);
    ASSERT_TRUE(r) << r.error().to_string() << " in " << sql;
  }
  // Gives the first column of the first row, so the query must yield at least one row; an
  // aggregate such as group_concat or COUNT does so even on an empty table. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string text(const std::string& sql) {
    auto s = raw_->prepare(sql);
    EXPECT_TRUE(s);
    auto row = s->step();
    EXPECT_TRUE(row && *row) << sql;
    // The string is built while the statement still lives: SQLite owns the column's text and frees
    // it with the statement.
    return std::string(s->column_text(0));
  }
  // The integer twin of text(), with the same need for at least one row.
  std::int64_t number(const std::string& sql) {
    auto s = raw_->prepare(sql);
    EXPECT_TRUE(s);
    auto row = s->step();
    EXPECT_TRUE(row && *row) << sql;
    return s->column_int64(0);
  }

  // The project is created on the first call and reused afterwards, since project names are
  // unique. Experiment names are unique within a project, so a test that wants a second run must
  // pass another experiment name; the run itself may be called "run" each time.
  wem::Run make_run(const std::string& experiment_name = "exp") {
    if (!project_) project_ = repo_->create_project("proj").value().id;
    auto e = repo_->create_experiment(*project_, experiment_name);
    EXPECT_TRUE(e) << e.error().to_string();
    return repo_->create_run(e->id, "run", "{}").value();
  }
  // Returns the row as stored, not the argument: registering an endpoint its run already has keeps
  // the older id, so a caller must go on with the returned one. For a separate source in the same
  // run, pass a different endpoint.
  Source make_source(const std::string& run_id, const std::string& endpoint,
                     std::optional<std::int64_t> rank = std::nullopt, std::string role = "worker") {
    Source s;
    s.id = new_id("source");
    s.run_id = run_id;
    s.attempt_id = "a1";
    s.role = std::move(role);
    s.endpoint = endpoint;
    s.rank = rank;
    s.scrape_interval_ms = default_scrape_interval_ms;
    s.timeout_ms = default_scrape_timeout_ms;
    auto stored = repo_->register_source(s);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return *stored;
  }
  // Writes the text straight into the row, past the transition rules, so that a test can start
  // from a state no call would lead to, or from a text that names no state.
  void set_state(const std::string& source_id, std::string_view state) {
    exec("UPDATE sources SET state='" + std::string(state) + "' WHERE id='" + source_id + "'");
  }
  // Unlike update_run_status, this neither moves updated_at_ns nor touches the run's sources, so a
  // run can be finished while its sources still look active.
  void set_status(const std::string& run_id, std::string_view status) {
    exec("UPDATE runs SET status='" + std::string(status) + "' WHERE id='" + run_id + "'");
  }
  // For sources known to exist: value() is called without a check, so tests of unknown ids call
  // source_by_id directly.
  Source fetch(const std::string& source_id) { return repo_->source_by_id(source_id).value(); }

  std::filesystem::path dir_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<sqlite::Connection> raw_;
  // Empty until the first make_run(), which fills it with the id of the shared project.
  std::optional<std::string> project_;
};

// Lets a test compare the whole error in one line. A call that wrongly succeeds gives
// "(succeeded)", which shows as a plain mismatch instead of reading an error that is not there.
template <class T>
std::string error_text(const EngineResult<T>& r) {
  return r ? std::string("(succeeded)") : r.error().to_string();
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(RepositoryTest, OpenCreatesEverySchemaOnceAndKeepsExistingRows) {
  // Tables and indexes are listed together in name order, without SQLite's own sqlite_ objects. A
  // new table or index has to be added to this text at its sorted place.
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                 "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "auth_session_key,auth_sessions,auth_sessions_expiry,experiments,projects,runs,"
            "source_descriptors,sources,ui_browser_visits,ui_browser_visits_time,ui_browsers,"
            "ui_workspaces");
  EXPECT_EQ(text("SELECT document_json FROM ui_workspaces WHERE singleton=1"),
            R"({"revision":0,"sets":[]})");
  // Write-ahead logging is a lasting property of the database file, so the raw connection reports
  // the mode although it did not set it itself.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");

  // The seed only fills an empty table: a second open leaves a saved document.
  exec(R"(UPDATE ui_workspaces SET document_json='{"revision":3,"sets":[]}')");
  auto project = repo_->create_project("kept").value();
  // Joins the SQL of the schema objects into one text; equality after the reopen shows that the
  // second open neither altered nor added anything. Objects without SQL, such as automatic
  // indexes, are NULL there and skipped by group_concat.
  const std::string schema_before = text("SELECT group_concat(sql, ';') FROM sqlite_master");
  reopen();
  EXPECT_EQ(text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(text("SELECT document_json FROM ui_workspaces"), R"({"revision":3,"sets":[]})");
  EXPECT_EQ(number("SELECT COUNT(*) FROM ui_workspaces"), 1);
  EXPECT_EQ(repo_->list_projects().value().at(0).id, project.id);
}

TEST_F(RepositoryTest, OpenFailsWithStorageErrorWhereNoDatabaseCanBe) {
  auto r = Repository::open(dir_);  // a directory
  ASSERT_FALSE(r);
  // Checks the kind of error and not its text, which here would be SQLite's own wording.
  EXPECT_TRUE(r.error().template is<EngineError::Sqlite>()) << r.error().to_string();
}

// ---------------------------------------------------------------------------
// Creating

TEST_F(RepositoryTest, NamesAreStoredTrimmedAndBlankNamesAreRefused) {
  // U+3000 is the ideographic space. Trimming that knew just the ASCII blanks would keep it in the
  // name.
  auto p = repo_->create_project(" alpha\u3000");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->name, "alpha");
  // An identifier is its kind, an underscore and a fixed number of hex digits. The length check
  // and the prefix check together leave no room for anything else in front.
  EXPECT_EQ(p->id.size(), std::string_view("project_").size() + id_hex_digits);
  EXPECT_EQ(p->id.rfind("project_", 0), 0u);
  EXPECT_EQ(text("SELECT name FROM projects"), "alpha");

  auto e = repo_->create_experiment(p->id, "\tbeta ");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->name, "beta");
  EXPECT_EQ(e->project_id, p->id);
  auto r = repo_->create_run(e->id, " a ", "{}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "a");

  // Blank is judged after trimming: three ASCII spaces, an empty text and a lone U+3000 are
  // refused alike, before anything is written.
  EXPECT_EQ(error_text(repo_->create_project("   ")),
            "protocol error: project name must not be empty");
  EXPECT_EQ(error_text(repo_->create_experiment(p->id, "")),
            "protocol error: experiment name must not be empty");
  EXPECT_EQ(error_text(repo_->create_run(e->id, "\u3000", "{}")),
            "protocol error: run name must not be empty");
  // Three rows are the one project, one experiment and one run that succeeded above; the three
  // refused calls added none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM projects") + number("SELECT COUNT(*) FROM experiments") +
                number("SELECT COUNT(*) FROM runs"),
            3);
}

TEST_F(RepositoryTest, DuplicateNamesAndMissingParentsAreStorageErrorsThatWriteNothing) {
  auto p = repo_->create_project("alpha").value();
  // " alpha " clashes with "alpha", so the name is trimmed before SQLite checks uniqueness. The
  // message is SQLite's and names the column, which means that renaming a column changes the
  // expected text.
  EXPECT_EQ(error_text(repo_->create_project(" alpha ")),
            "storage error: UNIQUE constraint failed: projects.name");

  ASSERT_TRUE(repo_->create_experiment(p.id, "e"));
  EXPECT_EQ(error_text(repo_->create_experiment(p.id, "e")),
            "storage error: UNIQUE constraint failed: experiments.project_id, experiments.name");
  // The uniqueness of an experiment name covers the pair of project and name, so "e" is free again
  // under another project.
  auto other = repo_->create_project("beta").value();
  EXPECT_TRUE(repo_->create_experiment(other.id, "e"));

  // SQLite enforces foreign keys per connection, where enforcement is switched on. These refusals
  // therefore also show that the repository's own connection has it on.
  EXPECT_EQ(error_text(repo_->create_experiment("project_missing", "x")),
            "storage error: FOREIGN KEY constraint failed");
  EXPECT_EQ(error_text(repo_->create_run("experiment_missing", "x", "{}")),
            "storage error: FOREIGN KEY constraint failed");
  EXPECT_EQ(number("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM experiments"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 0);
}

TEST_F(RepositoryTest, RunConfigurationMustParseAndIsStoredVerbatim) {
  auto p = repo_->create_project("p").value();
  auto e = repo_->create_experiment(p.id, "e").value();

  // The expected text is taken from the JSON reader itself, so the test fixes the "invalid input:
  // " in front but not the reader's wording. In "1 2" a valid value is followed by more text,
  // which is refused too.
  const std::string reader_text = json::parse("{").error().to_string();
  EXPECT_EQ(error_text(repo_->create_run(e.id, "r", "{")), "invalid input: " + reader_text);
  EXPECT_EQ(error_text(repo_->create_run(e.id, "r", "1 2")),
            "invalid input: " + json::parse("1 2").error().to_string());
  EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 0);

  // Each text would change if it were parsed and written out again: " null " would lose its
  // blanks, 1.50 its last zero, and the repeated key "lr" one of its values. A bare number is
  // accepted, so a configuration need not be an object. All three runs are called "r", as run
  // names may repeat within an experiment.
  for (const char* config : {"42", " null ", R"({"lr": 1.50, "lr": 2})"}) {
    auto r = repo_->create_run(e.id, "r", config);
    ASSERT_TRUE(r) << config << ": " << r.error().to_string();
    EXPECT_EQ(r->config_json, config);
    EXPECT_EQ(r->status, RunStatus::created);
    EXPECT_EQ(r->created_at_ns, r->updated_at_ns);
    EXPECT_EQ(r->experiment_id, e.id);
    EXPECT_EQ(text("SELECT config_json FROM runs WHERE id='" + r->id + "'"), config);
    EXPECT_EQ(text("SELECT status FROM runs WHERE id='" + r->id + "'"), "created");
  }
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(RepositoryTest, ListsComeInTheirOrdersAndFiltersMatchExactly) {
  // Rows go in out of order, so a correct list cannot come from insertion order. Experiments come
  // oldest first (e3 at 5, e1 at 10, e2 at 20), runs newest first (r3 at 300, r2 at 200, r1 at
  // 100). The statements name no columns, so they depend on the column order and count of the
  // tables.
  exec(
      "INSERT INTO projects VALUES ('p3','c',3),('p1','a',1),('p2','b',2);"
      "INSERT INTO experiments VALUES ('e2','p1','y',20),('e1','p1','x',10),('e3','p2','x',5);"
      "INSERT INTO runs VALUES ('r1','e1','n','created','{}',100,100),"
      "('r3','e1','n','running','{}',300,300),('r2','e2','n','created','{}',200,200);");

  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& item : list.value()) out.push_back(item.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(repo_->list_projects()), (V{"p1", "p2", "p3"}));
  EXPECT_EQ(ids(repo_->list_experiments(std::nullopt)), (V{"e3", "e1", "e2"}));
  EXPECT_EQ(ids(repo_->list_experiments("p1")), (V{"e1", "e2"}));
  // An empty text is a filter like others and matches no project; leaving the filter out takes
  // std::nullopt.
  EXPECT_EQ(ids(repo_->list_experiments("")), V{});
  EXPECT_EQ(ids(repo_->list_runs(std::nullopt)), (V{"r3", "r2", "r1"}));
  EXPECT_EQ(ids(repo_->list_runs("e1")), (V{"r3", "r1"}));
  EXPECT_EQ(ids(repo_->list_runs(" e1")), V{});  // identifiers are not trimmed

  auto run = repo_->list_runs("e2").value().at(0);
  EXPECT_EQ(run.experiment_id, "e2");
  EXPECT_EQ(run.created_at_ns, 200);
}

TEST_F(RepositoryTest, SourcesListByRoleThenRankWithNoRankFirstThenEndpoint) {
  exec(
      "INSERT INTO projects VALUES ('p','p',1);"
      "INSERT INTO experiments VALUES ('e','p','e',1);"
      "INSERT INTO runs VALUES "
      "('rb','e','n','created','{}',1,1),('ra','e','n','created','{}',2,2)");
  // Registered in an order unlike the expected one. The coordinator has rank 5 yet comes first,
  // because role is compared before rank; the source without a rank precedes rank 0; the two of
  // rank 0 are settled by endpoint, /a before /b.
  auto one = make_source("rb", "http://h/1", 1);
  auto none = make_source("rb", "http://h/none");
  auto zero_b = make_source("rb", "http://h/b", 0);
  auto zero_a = make_source("rb", "http://h/a", 0);
  auto coordinator = make_source("rb", "http://h/c", 5, "coordinator");
  auto other_run = make_source("ra", "http://h/x", 9);

  auto ids = [](const std::vector<Source>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(repo_->list_sources("rb").value()),
            (V{coordinator.id, none.id, zero_a.id, zero_b.id, one.id}));
  // Without a filter the run is compared before the role: the worker of "ra" comes ahead of the
  // coordinator of "rb", which would win on role.
  EXPECT_EQ(ids(repo_->list_sources(std::nullopt).value()),
            (V{other_run.id, coordinator.id, none.id, zero_a.id, zero_b.id, one.id}));
}

// ---------------------------------------------------------------------------
// Registering and reading sources

TEST_F(RepositoryTest, RegisteringAKnownEndpointKeepsItsIdentityAndScrapeState) {
  auto run = make_run();
  Source s;
  s.id = new_id("source");
  s.run_id = run.id;
  s.attempt_id = "a1";
  s.role = "worker";
  s.endpoint = "http://127.0.0.1:9000";
  s.node_id = "n1";
  s.rank = 0;
  // SQLite integers are signed 64-bit values, so the largest unsigned one does not fit as it is.
  // It has to come back unchanged from storing and reading.
  s.scrape_interval_ms = std::numeric_limits<std::uint64_t>::max();
  s.timeout_ms = 5000;
  auto first = repo_->register_source(s);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->id, s.id);
  EXPECT_EQ(first->state, SourceState::discovered);
  EXPECT_EQ(first->scrape_interval_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(first->node_id, "n1");
  EXPECT_FALSE(first->descriptor);
  EXPECT_FALSE(first->source_session_id);

  // Gives the source a session, a success time, a descriptor and a state other than the initial
  // one, so that the second registration has something to lose.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess-1"), 77));
  ASSERT_TRUE(repo_->update_source_state(s.id, SourceState::draining));

  // The copy shares just run and endpoint with the first registration, and these two decide that
  // it is the same source. Its new id is dropped, while the settings it brings replace the old
  // ones. The cleared node_id must overwrite "n1": an absent value counts as a value, not as
  // "leave it".
  Source again = s;
  again.id = new_id("source");
  again.attempt_id = "a2";
  again.role = "evaluator";
  again.node_id.reset();
  again.rank = 3;
  again.scrape_interval_ms = 10;
  again.timeout_ms = 20;
  auto second = repo_->register_source(again);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->id, s.id);
  EXPECT_EQ(second->attempt_id, "a2");
  EXPECT_EQ(second->role, "evaluator");
  EXPECT_FALSE(second->node_id);
  EXPECT_EQ(second->rank, 3);
  EXPECT_EQ(second->scrape_interval_ms, 10u);
  EXPECT_EQ(second->timeout_ms, 20u);
  EXPECT_EQ(second->state, SourceState::draining);
  EXPECT_EQ(second->source_session_id, "sess-1");
  EXPECT_EQ(second->last_success_at_ns, 77);
  ASSERT_TRUE(second->descriptor);
  // Compares parsed values rather than texts, so the check does not depend on how the descriptor
  // was laid out when stored.
  EXPECT_EQ(*second->descriptor, json::parse(descriptor("sess-1").serialize()).value());
  EXPECT_EQ(number("SELECT COUNT(*) FROM sources"), 1);

  // The same endpoint under another run is a separate registration.
  auto other = make_run("other");
  Source elsewhere = s;
  elsewhere.id = new_id("source");
  elsewhere.run_id = other.id;
  auto third = repo_->register_source(elsewhere);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->id, elsewhere.id);
  EXPECT_EQ(third->state, SourceState::discovered);

  Source orphan = s;
  orphan.id = new_id("source");
  orphan.run_id = "run_missing";
  EXPECT_EQ(error_text(repo_->register_source(orphan)),
            "storage error: FOREIGN KEY constraint failed");
  // The two rows are the first source and the one under the other run; neither the repeated
  // registration nor the orphan added one.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sources"), 2);
}

TEST_F(RepositoryTest, SourceByIdNamesAnUnknownIdentifier) {
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  EXPECT_EQ(fetch(s.id).endpoint, "http://h");
  EXPECT_EQ(error_text(repo_->source_by_id("source_nope")),
            "invalid input: unknown source: source_nope");
}

TEST_F(RepositoryTest, UnknownStatusTextsReadAsInitialButDamagedRowsFailTheRead) {
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  // Neither "paused" nor the empty text names a known value. Both are read as the first step of
  // their life cycle instead of failing the read.
  set_state(s.id, "paused");
  set_status(run.id, "");
  EXPECT_EQ(fetch(s.id).state, SourceState::discovered);
  EXPECT_EQ(repo_->list_runs(std::nullopt).value().at(0).status, RunStatus::created);

  // One descriptor that is not JSON fails the whole list, not just its own row, and fails the
  // single lookup in the same way.
  exec("INSERT INTO source_descriptors VALUES ('" + s.id + "', '{not json', 1)");
  auto listed = repo_->list_sources(run.id);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().template is<EngineError::Sqlite>());
  EXPECT_EQ(listed.error().to_string().rfind("storage error: ", 0), 0u);
  EXPECT_FALSE(repo_->source_by_id(s.id));

  // SQLite keeps a text in an integer column when it does not look like a number, so rank really
  // holds 'high'. The read has to refuse the wrong type, since SQLite's own conversion would
  // quietly turn it into 0.
  exec("DELETE FROM source_descriptors; UPDATE sources SET rank='high'");
  auto wrong_class = repo_->list_sources(std::nullopt);
  ASSERT_FALSE(wrong_class);
  EXPECT_TRUE(wrong_class.error().template is<EngineError::Sqlite>());
  exec("UPDATE runs SET created_at_ns='soon'");
  EXPECT_FALSE(repo_->list_runs(std::nullopt));
}

// ---------------------------------------------------------------------------
// Life cycles

TEST_F(RepositoryTest, RunStatusTransitionsFollowTheTable) {
  // Rows and columns of the table below follow this order, so the two must be changed together. A
  // created run may go to the four other statuses, a running one to the three endings, and an
  // ended one nowhere.
  const std::array statuses{RunStatus::created, RunStatus::running, RunStatus::finished,
                            RunStatus::failed, RunStatus::cancelled};
  // allowed[from][to]; the diagonal is "same".
  const bool allowed[5][5] = {{false, true, true, true, true},
                              {false, false, true, true, true},
                              {false, false, false, false, false},
                              {false, false, false, false, false},
                              {false, false, false, false, false}};
  auto run = make_run();
  for (std::size_t from = 0; from < statuses.size(); ++from) {
    for (std::size_t to = 0; to < statuses.size(); ++to) {
      SCOPED_TRACE(std::string(to_string(statuses[from])) + " -> " +
                   std::string(to_string(statuses[to])));
      set_status(run.id, to_string(statuses[from]));
      // Time 5 lies far before the real clock, so it serves as a marker: still 5 means the row was
      // not written, more than 5 means it was. Both columns are reset for each of the 25 pairs, as
      // the pair before may have moved them.
      exec("UPDATE runs SET updated_at_ns=5 WHERE id='" + run.id + "'");
      auto r = repo_->update_run_status(run.id, statuses[to]);
      // Asking for the status a run already has succeeds without a write. This branch comes first
      // because the table holds false on its diagonal.
      if (from == to) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, statuses[to]);
        EXPECT_EQ(r->updated_at_ns, 5);
      } else if (allowed[from][to]) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, statuses[to]);
        EXPECT_GT(r->updated_at_ns, 5);
        EXPECT_EQ(r->created_at_ns, run.created_at_ns);
        EXPECT_EQ(text("SELECT status FROM runs WHERE id='" + run.id + "'"),
                  to_string(statuses[to]));
      } else {
        EXPECT_EQ(error_text(r), "invalid input: invalid run status transition: " +
                                     std::string(to_string(statuses[from])) + " -> " +
                                     std::string(to_string(statuses[to])));
        EXPECT_EQ(number("SELECT updated_at_ns FROM runs WHERE id='" + run.id + "'"), 5);
      }
    }
  }
  // A text none of the five counts as created.
  set_status(run.id, "Running");
  EXPECT_EQ(repo_->update_run_status(run.id, RunStatus::running).value().status,
            RunStatus::running);
  EXPECT_EQ(error_text(repo_->update_run_status("run_x", RunStatus::running)),
            "invalid input: unknown run: run_x");
}

TEST_F(RepositoryTest, EndingARunEndsOrLosesEverySourceNotAlreadyEndedOrLost) {
  const std::array states{"discovered", "active", "stale", "draining", "ended", "lost"};
  struct Case {
    RunStatus to;
    const char* cascade;
  };
  // A failed run loses its sources, while a finished or cancelled one ends them.
  for (const Case& c : {Case{RunStatus::failed, "lost"}, Case{RunStatus::finished, "ended"},
                        Case{RunStatus::cancelled, "ended"}}) {
    SCOPED_TRACE(std::string(to_string(c.to)));
    // The runs of the three rounds share one project, so the experiment names carry the status and
    // a prefix to stay unique.
    auto run = make_run(std::string("e-") + std::string(to_string(c.to)));
    auto bystander_run = make_run(std::string("b-") + std::string(to_string(c.to)));
    auto bystander = make_source(bystander_run.id, "http://other");
    std::vector<Source> sources;
    for (const char* state : states) {
      sources.push_back(make_source(run.id, std::string("http://h/") + state));
      set_state(sources.back().id, state);
    }
    ASSERT_TRUE(repo_->update_run_status(run.id, c.to));
    // For a finished run, the sources that were discovered, active, stale or draining become
    // "ended", the ended one stays as it is, and the lost one stays "lost" rather than being
    // rewritten.
    for (std::size_t i = 0; i < states.size(); ++i) {
      const std::string expected =
          std::string_view(states[i]) == "ended" || std::string_view(states[i]) == "lost"
              ? states[i]
              : c.cascade;
      EXPECT_EQ(text("SELECT state FROM sources WHERE id='" + sources[i].id + "'"), expected)
          << states[i];
    }
    // The bystander belongs to another run, so a cascade that forgot to filter by run would show
    // here.
    EXPECT_EQ(fetch(bystander.id).state, SourceState::discovered);
  }

  // Starting a run touches no source.
  auto run = make_run("start");
  auto s = make_source(run.id, "http://h");
  // "stale" is chosen because it is not the initial state; a reset or an activation by the run's
  // start would be seen.
  set_state(s.id, "stale");
  ASSERT_TRUE(repo_->update_run_status(run.id, RunStatus::running));
  EXPECT_EQ(fetch(s.id).state, SourceState::stale);
}

TEST_F(RepositoryTest, SourceStateTransitionsFollowTheTable) {
  const std::array states{SourceState::discovered, SourceState::active, SourceState::stale,
                          SourceState::draining,   SourceState::ended,  SourceState::lost};
  // Rows are the old state, columns the new one, in the order of states above. No row allows a
  // move to discovered, active or stale: scrape results set the last two, not this call. Draining
  // may still go to ended or lost, and those two lead nowhere. The diagonal is false here but
  // accepted by the from == to test below.
  const bool allowed[6][6] = {
      {false, false, false, true, true, true},    {false, false, false, true, true, true},
      {false, false, false, true, true, true},    {false, false, false, false, true, true},
      {false, false, false, false, false, false}, {false, false, false, false, false, false}};
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  // A success followed by a failure fills session, success time, descriptor and error text, so the
  // loop can check that a state change leaves the four alone.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess"), 11));
  ASSERT_TRUE(repo_->update_source_failure(s.id, "boom"));
  for (std::size_t from = 0; from < states.size(); ++from) {
    for (std::size_t to = 0; to < states.size(); ++to) {
      SCOPED_TRACE(std::string(to_string(states[from])) + " -> " +
                   std::string(to_string(states[to])));
      set_state(s.id, to_string(states[from]));
      auto r = repo_->update_source_state(s.id, states[to]);
      if (from == to || allowed[from][to]) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->state, states[to]);
        // Only the state moves.
        EXPECT_EQ(r->source_session_id, "sess");
        EXPECT_EQ(r->last_success_at_ns, 11);
        EXPECT_EQ(r->last_error, "boom");
        EXPECT_TRUE(r->descriptor);
      } else {
        EXPECT_EQ(error_text(r), "invalid input: invalid source state transition: " +
                                     std::string(to_string(states[from])) + " -> " +
                                     std::string(to_string(states[to])));
        EXPECT_EQ(fetch(s.id).state, states[from]);
      }
    }
  }
  EXPECT_EQ(error_text(repo_->update_source_state("source_x", SourceState::ended)),
            "invalid input: unknown source: source_x");
}

// ---------------------------------------------------------------------------
// Scrape bookkeeping

TEST_F(RepositoryTest, ScrapeSuccessActivatesTheSourceStoresTheDescriptorAndStartsTheRun) {
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  // The failure comes first so that there is an error text for the success below to clear.
  ASSERT_TRUE(repo_->update_source_failure(s.id, "refused"));
  EXPECT_EQ(fetch(s.id).last_error, "refused");

  const auto d = descriptor("sess-1");
  // The time passed in, 1234, is what gets stored in three places: the source's last success, the
  // descriptor's update time and, because this success starts the run, the run's update time.
  ASSERT_TRUE(repo_->update_source_success(s.id, d, 1234));
  auto after = fetch(s.id);
  EXPECT_EQ(after.state, SourceState::active);
  EXPECT_EQ(after.source_session_id, "sess-1");
  EXPECT_EQ(after.last_success_at_ns, 1234);
  EXPECT_FALSE(after.last_error);
  EXPECT_EQ(text("SELECT descriptor_json FROM source_descriptors"), d.serialize());
  EXPECT_EQ(number("SELECT updated_at_ns FROM source_descriptors"), 1234);
  auto stored_run = repo_->list_runs(std::nullopt).value().at(0);
  EXPECT_EQ(stored_run.status, RunStatus::running);
  EXPECT_EQ(stored_run.updated_at_ns, 1234);

  // A later success replaces the descriptor; the running run keeps its time.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess-2"), 5678));
  EXPECT_EQ(fetch(s.id).source_session_id, "sess-2");
  EXPECT_EQ(text("SELECT descriptor_json FROM source_descriptors"),
            descriptor("sess-2").serialize());
  // The run was already running when the success at 5678 came, so its row was not written again
  // and still shows the start at 1234.
  EXPECT_EQ(repo_->list_runs(std::nullopt).value().at(0).updated_at_ns, 1234);
  EXPECT_EQ(repo_->counts().value().active_sources, 1);
}

TEST_F(RepositoryTest, ScrapeSuccessOfAStoppedSourceOnlyStoresTheDescriptorAndStartsTheRun) {
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  ASSERT_TRUE(repo_->update_source_state(s.id, SourceState::draining));
  // For a draining source the success leaves state, session and success time as they were. The
  // descriptor is still stored and the created run still started, with this call's time of 99.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess"), 99));
  auto after = fetch(s.id);
  EXPECT_EQ(after.state, SourceState::draining);
  EXPECT_FALSE(after.source_session_id);
  EXPECT_FALSE(after.last_success_at_ns);
  EXPECT_TRUE(after.descriptor);
  auto stored_run = repo_->list_runs(std::nullopt).value().at(0);
  EXPECT_EQ(stored_run.status, RunStatus::running);
  EXPECT_EQ(stored_run.updated_at_ns, 99);

  // A source of an ended run keeps its state; the run stays ended.
  auto ended = make_run("ended");
  auto t = make_source(ended.id, "http://t");
  // Set directly because update_run_status would also have ended the source. Here the source stays
  // discovered, so the ended run alone is what keeps the success from activating it.
  set_status(ended.id, "finished");
  ASSERT_TRUE(repo_->update_source_success(t.id, descriptor("sess"), 7));
  EXPECT_EQ(fetch(t.id).state, SourceState::discovered);
  EXPECT_TRUE(fetch(t.id).descriptor);
  EXPECT_EQ(text("SELECT status FROM runs WHERE id='" + ended.id + "'"), "finished");

  // An unknown source is an error here, raised by a foreign key. The failure counterpart,
  // update_source_failure, accepts an unknown source without an error.
  EXPECT_EQ(error_text(repo_->update_source_success("source_x", descriptor("s"), 1)),
            "storage error: FOREIGN KEY constraint failed");
  // One descriptor for the draining source and one for the source of the ended run; the refused
  // call left none.
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_descriptors"), 2);
}

TEST_F(RepositoryTest, ScrapeFailureMarksStaleOnlyWhileTheSourceIsScraped) {
  auto run = make_run();
  set_status(run.id, "running");
  auto s = make_source(run.id, "http://h");
  ASSERT_TRUE(repo_->update_source_failure(s.id, "HTTP error: refused"));
  auto stale = fetch(s.id);
  EXPECT_EQ(stale.state, SourceState::stale);
  EXPECT_EQ(stale.last_error, "HTTP error: refused");

  // Session and last success survive a failure.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess"), 50));
  ASSERT_TRUE(repo_->update_source_failure(s.id, "timeout"));
  stale = fetch(s.id);
  EXPECT_EQ(stale.state, SourceState::stale);
  EXPECT_EQ(stale.source_session_id, "sess");
  EXPECT_EQ(stale.last_success_at_ns, 50);
  EXPECT_TRUE(stale.descriptor);

  // In the three stopped states a failure changes nothing. The error text stays "timeout" from the
  // last failure that counted, which shows that "ignored" was not stored.
  for (const char* state : {"draining", "ended", "lost"}) {
    set_state(s.id, state);
    ASSERT_TRUE(repo_->update_source_failure(s.id, "ignored"));
    EXPECT_EQ(text("SELECT state FROM sources WHERE id='" + s.id + "'"), state);
    EXPECT_EQ(fetch(s.id).last_error, "timeout");
  }
  // Now the source itself could be scraped but its run has ended, and that is enough for the
  // failure to be dropped.
  set_state(s.id, "active");
  set_status(run.id, "finished");
  ASSERT_TRUE(repo_->update_source_failure(s.id, "ignored"));
  EXPECT_EQ(fetch(s.id).state, SourceState::active);
  EXPECT_EQ(fetch(s.id).last_error, "timeout");

  // A failure for a source that does not exist succeeds and changes nothing.
  EXPECT_TRUE(repo_->update_source_failure("source_x", "no such source"));
}

// A dead trainer fails at every scrape: only a failure that changes what the
// source shows writes, so the lists a page reads stay unchanged meanwhile.
TEST_F(RepositoryTest, AFailureRepeatedAsItWasWritesNothing) {
  auto run = make_run();
  set_status(run.id, "running");
  auto s = make_source(run.id, "http://h");
  struct Case {
    const char* error;
    bool writes;
  };
  // The first "refused" moves the source from discovered to stale and writes; its repeat finds the
  // same state and text and does not. The last "refused" writes again although that text was seen
  // before, because the comparison is with the stored error, by then "timeout".
  const Case cases[] = {{"refused", true},
                        {"refused", false},
                        {"timeout", true},
                        {"timeout", false},
                        {"refused", true}};
  for (const Case& c : cases) {
    const auto before = repo_->change_version();
    ASSERT_TRUE(before);
    ASSERT_TRUE(repo_->update_source_failure(s.id, c.error));
    const auto after = repo_->change_version();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *before, c.writes) << c.error;
    EXPECT_EQ(fetch(s.id).last_error, c.error);
  }
  // Reached again, then failing as before: the state changed, so it writes.
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess"), 50));
  // Read after the success, so that the success's own write is not taken for that of the failure.
  // The text "refused" is also the one stored before the success, so a check that remembered just
  // the last failure's text would wrongly skip this write.
  const auto before = repo_->change_version();
  ASSERT_TRUE(repo_->update_source_failure(s.id, "refused"));
  EXPECT_NE(*repo_->change_version(), *before);
  EXPECT_EQ(fetch(s.id).state, SourceState::stale);
}

// ---------------------------------------------------------------------------
// Whole or absent

TEST_F(RepositoryTest, FailedCascadeOrBookkeepingLeavesNothingHalfWritten) {
  // The trigger is part of the schema in the file, so it also fires for the repository's
  // connection. RAISE(ABORT) undoes the statement that hit it but leaves the surrounding
  // transaction open; undoing the other writes is up to the repository's own rollback.
  auto run = make_run();
  auto s = make_source(run.id, "http://h");
  exec(
      "CREATE TRIGGER refuse_cascade BEFORE UPDATE OF state ON sources "
      "WHEN NEW.state IN ('ended', 'lost') BEGIN SELECT RAISE(ABORT, 'cascade refused'); END");
  EXPECT_EQ(error_text(repo_->update_run_status(run.id, RunStatus::failed)),
            "storage error: cascade refused");
  // Status and update time of the run are both as before, so the run's own change went away
  // together with the refused cascade.
  auto stored = repo_->list_runs(std::nullopt).value().at(0);
  EXPECT_EQ(stored.status, RunStatus::created);
  EXPECT_EQ(stored.updated_at_ns, run.updated_at_ns);
  EXPECT_EQ(fetch(s.id).state, SourceState::discovered);
  exec("DROP TRIGGER refuse_cascade");

  // The run start is the last of the three writes of a success.
  exec(
      "CREATE TRIGGER refuse_start BEFORE UPDATE OF status ON runs "
      "BEGIN SELECT RAISE(ABORT, 'start refused'); END");
  EXPECT_EQ(error_text(repo_->update_source_success(s.id, descriptor("sess"), 10)),
            "storage error: start refused");
  // The source's activation and its descriptor come before the run start, so they had already been
  // written when the trigger refused it. Their absence here shows the rollback covers all three
  // writes.
  auto after = fetch(s.id);
  EXPECT_EQ(after.state, SourceState::discovered);
  EXPECT_FALSE(after.source_session_id);
  EXPECT_FALSE(after.descriptor);
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_descriptors"), 0);

  // The repository stays usable after a rolled-back transaction.
  exec("DROP TRIGGER refuse_start");
  // Needs a new transaction, which SQLite would refuse if the failed one were still open.
  EXPECT_TRUE(repo_->update_run_status(run.id, RunStatus::failed));
  EXPECT_EQ(fetch(s.id).state, SourceState::lost);
}

// ---------------------------------------------------------------------------
// Counts and table selection

TEST_F(RepositoryTest, CountsCoverEveryTableAndActiveSources) {
  EXPECT_EQ(repo_->counts().value().projects, 0);
  auto run = make_run("a");
  make_run("b");
  auto s = make_source(run.id, "http://1");
  make_source(run.id, "http://2");
  ASSERT_TRUE(repo_->update_source_success(s.id, descriptor("sess"), 1));
  auto c = repo_->counts();
  ASSERT_TRUE(c) << c.error().to_string();
  // One project for two runs because make_run() reuses it, but an experiment for each. Of the two
  // sources one had a successful scrape, so one counts as active.
  EXPECT_EQ(c->projects, 1);
  EXPECT_EQ(c->experiments, 2);
  EXPECT_EQ(c->runs, 2);
  EXPECT_EQ(c->sources, 2);
  EXPECT_EQ(c->active_sources, 1);
}

// Adds three runs with ids chosen by hand, so that the order of results can be written down in
// advance. "rb" is inserted before "ra", and "rc" starts without sources.
class TableSourcesTest : public RepositoryTest {
 protected:
  // `n` sources named "<run>-s000", ... in every state, inserted in one
  // transaction: registering hundreds one by one would cost a sync each.
  void add_sources(const std::string& run_id, int n) {
    // The recursive query counts i from 0 to n-1. It yields its first row before looking at n, so
    // n must be at least 1. Padding to three digits makes the text order of the ids equal to the
    // number order, which "s10" before "s2" would break. The remainder of i by 3 picks the state:
    // s000 is ended, s001 active, s002 lost.
    exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i+1<" +
         std::to_string(n) +
         ") INSERT INTO sources(id, run_id, attempt_id, role, endpoint, state, "
         "scrape_interval_ms, timeout_ms) SELECT '" +
         run_id + "-s' || printf('%03d', i), '" + run_id + "', 'a', 'w', 'http://h/' || i, " +
         "CASE i % 3 WHEN 0 THEN 'ended' WHEN 1 THEN 'active' ELSE 'lost' END, 1000, 5000 FROM k");
  }
  void SetUp() override {
    // gtest calls just the most derived SetUp, so the base must be called by hand, and first:
    // exec() needs the connection it opens.
    RepositoryTest::SetUp();
    exec(
        "INSERT INTO projects VALUES ('p','p',1);"
        "INSERT INTO experiments VALUES ('e','p','e',1);"
        "INSERT INTO runs VALUES ('rb','e','n','created','{}',1,1),"
        "('ra','e','n','finished','{}',1,1),('rc','e','n','created','{}',1,1)");
  }
  using Ids = std::vector<std::string>;
};

TEST_F(TableSourcesTest, SelectionIsOrderedByRunThenSourceAndNarrowedBySourceIds) {
  add_sources("rb", 2);
  add_sources("ra", 2);
  // Runs are asked for as "rb", "ra" but come back sorted, so the order of the request has no
  // effect.
  auto all = repo_->table_sources(Ids{"rb", "ra"}, Ids{});
  ASSERT_TRUE(all) << all.error().to_string();
  Ids got;
  for (const auto& s : *all) got.push_back(s.id);
  EXPECT_EQ(got, (Ids{"ra-s000", "ra-s001", "rb-s000", "rb-s001"}));
  // An ended source is selected like an active one; the state does not filter.
  EXPECT_EQ(all->at(0).state, SourceState::ended);

  auto narrowed = repo_->table_sources(Ids{"rb", "ra"}, Ids{"rb-s001", "ra-s000"});
  ASSERT_TRUE(narrowed) << narrowed.error().to_string();
  ASSERT_EQ(narrowed->size(), 2u);
  EXPECT_EQ(narrowed->at(0).id, "ra-s000");
  EXPECT_EQ(narrowed->at(1).id, "rb-s001");

  // A run without sources selects nothing, and no source identifier matches it.
  EXPECT_TRUE(repo_->table_sources(Ids{"rc"}, Ids{}).value().empty());
  const std::string foreign =
      "invalid input: unknown source_ids or Source does not belong to "
      "selected run_ids";
  // The first source exists but belongs to another run, the second request mixes a right one with
  // a foreign one, and the third names a source that does not exist. One bad id refuses the whole
  // selection, with the same message in each case.
  EXPECT_EQ(error_text(repo_->table_sources(Ids{"rc"}, Ids{"rb-s000"})), foreign);
  EXPECT_EQ(error_text(repo_->table_sources(Ids{"ra"}, Ids{"ra-s000", "rb-s000"})), foreign);
  EXPECT_EQ(error_text(repo_->table_sources(Ids{"ra"}, Ids{"ra-s009"})), foreign);
}

TEST_F(TableSourcesTest, AtMost256SourcesUnlessSourceIdsNarrowFirst) {
  // 200 and 56 make exactly 256, which is still allowed; the one source added to "rc" below makes
  // 257 and is refused.
  add_sources("ra", 200);
  add_sources("rb", 56);
  auto at_limit = repo_->table_sources(Ids{"ra", "rb"}, Ids{});
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), 256u);

  add_sources("rc", 1);
  EXPECT_EQ(error_text(repo_->table_sources(Ids{"ra", "rb", "rc"}, Ids{})),
            "invalid input: table selection exceeds 256 Sources; narrow run_ids/source_ids");
  // The same three runs pass once source ids are given, so the limit is applied to what remains
  // after narrowing.
  auto narrowed = repo_->table_sources(Ids{"ra", "rb", "rc"}, Ids{"rc-s000", "ra-s199"});
  ASSERT_TRUE(narrowed) << narrowed.error().to_string();
  EXPECT_EQ(narrowed->size(), 2u);
}

TEST_F(TableSourcesTest, UnknownRunIsNamedQuotedAndEscaped) {
  struct Case {
    std::string id;
    std::string shown;
  };
  const Case cases[] = {
      {"run_x", R"("run_x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tr\rn\nz\0", 8) + "!", R"("t\tr\rn\nz\0!")"},
      {"\x01\x7f\u200b\u00e9", R"("\u{1}\u{7f}\u{200b})"
                               "\u00e9\""},
  };
  for (const Case& c : cases) {
    // The known run "rb" comes first, so the message must pick out the unknown one rather than the
    // first in the list.
    EXPECT_EQ(error_text(repo_->table_sources(Ids{"rb", c.id}, Ids{})),
              "invalid input: unknown Run " + c.shown);
  }
}

// ---------------------------------------------------------------------------
// Login sessions

AuthDigest digest_of(std::uint8_t fill) {
  // Fills the whole digest with one byte, so different fill values give different digests.
  AuthDigest d;
  d.fill(fill);
  return d;
}

const AuthDigest key_a = digest_of(0xA1);
const AuthDigest key_b = digest_of(0xB2);

// Sessions expire at whole seconds, so the nanosecond clock is cut down to them.
std::int64_t current_second() { return now_ns() / 1'000'000'000; }

// The login session store over the repository's connection; the second
// connection arranges rows the store itself never writes (expired sessions,
// thousands of them).
class AuthSessionsTest : public RepositoryTest {
 protected:
  // `count` sessions of digests of their own, expiring at `expires_at`.
  void store_sessions(int count, std::int64_t expires_at) {
    // One transaction around the loop, so that thousands of inserts do not each wait for their own
    // commit.
    exec("BEGIN");
    auto insert = raw_->prepare("INSERT INTO auth_sessions(digest,expires_at) VALUES(?1,?2)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < count; ++i) {
      // The number i is spread over two bytes, so 258 becomes 1, 2, and digests stay distinct for
      // up to 65,536 sessions. The leading 0xEE keeps them apart from the small fill values that
      // the tests use for their own sessions.
      AuthDigest d{};
      d[0] = 0xEE;
      d[1] = static_cast<std::uint8_t>(i >> 8);
      d[2] = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(insert->reset().bind_blob(1, d.data(), d.size()).bind(2, expires_at).run());
    }
    exec("COMMIT");
  }
  // Tells a failed lookup from a session that is not live: the first fails the test, the second
  // just returns false.
  bool active(const AuthDigest& key, const AuthDigest& digest) {
    auto live = auth_sessions::active(*repo_, key, digest);
    EXPECT_TRUE(live) << live.error().to_string();
    return live.value_or(false);
  }
};

TEST_F(AuthSessionsTest, TheKeyBindsEverySessionAcrossRestarts) {
  // Storing the key comes before the first login, because create() is refused when its key is not
  // the stored one, as the end of this test shows.
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  EXPECT_TRUE(active(key_a, digest_of(1)));
  EXPECT_FALSE(active(key_b, digest_of(1)));  // another key never sees it

  // A restart with the same token: the session stays.
  reopen();
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  EXPECT_TRUE(active(key_a, digest_of(1)));

  // A new token: every session is gone and the new key is stored.
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_b));
  // Changing the key deletes the rows themselves. Were they merely hidden, the count would still
  // be 1.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), 0);
  EXPECT_FALSE(active(key_b, digest_of(1)));
  // Logins made under the old key, by a daemon that has not restarted, are refused.
  auto stale = auth_sessions::create(*repo_, key_a, digest_of(2), std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<EngineError::AuthSessionUnavailable>());
  EXPECT_EQ(stale.error().to_string(), "authentication sessions are temporarily unavailable");
}

TEST_F(AuthSessionsTest, ExpiryRevocationAndReplacement) {
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  // Expiring this very second: no longer live, and removed by the next login.
  store_sessions(1, current_second());
  // Rebuilds the digest that store_sessions() gives to its first row, i = 0: 0xEE followed by
  // zeros.
  const AuthDigest expired = [] {
    AuthDigest d{};
    d[0] = 0xEE;
    return d;
  }();
  // A session whose expiry equals the current second is already over, so the comparison is strict.
  // A second that passes in between cannot turn the result around.
  EXPECT_FALSE(active(key_a, expired));
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  // The one row is the new login; the expired session was removed by create() itself, with no
  // separate clean-up.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), 1);
  EXPECT_EQ(number("SELECT expires_at - strftime('%s','now') FROM auth_sessions") / 10,
            auth_session_lifetime_s / 10);

  // A second login of the same browser replaces its session.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(2), digest_of(1)));
  // The replaced session stops working as soon as the new one is made, and the count below stays
  // at 1.
  EXPECT_FALSE(active(key_a, digest_of(1)));
  EXPECT_TRUE(active(key_a, digest_of(2)));
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), 1);

  ASSERT_TRUE(auth_sessions::revoke(*repo_, digest_of(2)));
  EXPECT_FALSE(active(key_a, digest_of(2)));
  EXPECT_TRUE(auth_sessions::revoke(*repo_, digest_of(9)));  // unknown: no error

  // The same digest twice is a storage error, and changes nothing.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(3), std::nullopt));
  auto twice = auth_sessions::create(*repo_, key_a, digest_of(3), std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<EngineError::Sqlite>()) << twice.error().to_string();
  // The one row is the first session with digest 3, as digest 2 was revoked before. The repeated
  // insert neither added to it nor removed it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), 1);
}

TEST_F(AuthSessionsTest, TheLimitCountsOnlyUnexpiredSessionsAndRefusesWhole) {
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  // An hour ahead, so that these sessions do not expire while the test runs.
  const std::int64_t later = current_second() + 3600;
  store_sessions(static_cast<int>(max_auth_sessions) - 1, later);
  // One expired session among the limit does not count.
  exec("INSERT INTO auth_sessions VALUES(x'" + std::string(62, '0') + "01', 0)");
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  // One less than the limit was live and the new login fills the last place. The total equals the
  // limit exactly, so the expired row is gone as well.
  ASSERT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions);

  // At the limit a new login is refused and the table is left as it was...
  exec("INSERT INTO auth_sessions VALUES(x'" + std::string(62, '0') + "02', 0)");
  auto refused = auth_sessions::create(*repo_, key_a, digest_of(2), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::AuthSessionUnavailable>());
  // The full number of live sessions plus the expired row just added. A login normally deletes
  // expired rows, so finding it still there shows the refusal undid that deletion too.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions + 1);
  // ...while a browser replacing its own session still logs in.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(2), digest_of(1)));
  // The expired row and the replaced session both went and the new one came, which brings the
  // total from one above the limit back to it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions);
}

}  // namespace
