/*
 * Drives the engine through its public calls on a real data directory: opening, registering
 * sources, changing states, counting and the chart catalog. Each test gets its own directory from
 * the fixture and, where it needs a run, calls `open_with_run` first, which sets the engine and
 * the run id that `registration` copies. Many checks compare the whole error text, prefix
 * included, so rewording a message means updating it here too.
 */
#include "wem/engine/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {
using namespace wem;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // directories.
    root_ = std::filesystem::temp_directory_path() /
            ("wem-engine-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    // The fixture's handle is dropped first, so that the engine is not still using the files when
    // they are deleted.
    engine_.reset();
    std::filesystem::remove_all(root_);
  }
  // An engine with one project, experiment and run.
  void open_with_run() {
    // `root_` does not exist yet, since SetUp only removes it; opening has to create both levels.
    auto e = Engine::open(root_ / "data");
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
    auto p = engine_->create_project("p");
    ASSERT_TRUE(p);
    auto x = engine_->create_experiment(p->id, "x");
    ASSERT_TRUE(x);
    auto r = engine_->create_run(x->id, "r", "{}");
    ASSERT_TRUE(r);
    run_id_ = r->id;
  }
  // Call this after `open_with_run`: before it `run_id_` is empty. The default timeout of 5000 is
  // five times the default interval.
  SourceRegistration registration(std::string endpoint, std::uint64_t interval = 1000,
                                  std::uint64_t timeout = 5000) {
    SourceRegistration reg;
    reg.run_id = run_id_;
    reg.attempt_id = "a1";
    reg.role = "trainer";
    reg.endpoint = std::move(endpoint);
    reg.scrape_interval_ms = interval;
    reg.timeout_ms = timeout;
    return reg;
  }
  std::filesystem::path root_;
  std::shared_ptr<Engine> engine_;
  std::string run_id_;
};

TEST_F(EngineTest, OpenCreatesMissingParentsAndRefusesAFile) {
  auto e = Engine::open(root_ / "a" / "b" / "c");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(root_ / "a" / "b" / "c" / "metadata.db"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "a" / "b" / "c" / "snapshots.db"));
  auto stats = (*e)->stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->scrape_failures, 0u);
  // The arrow reaches the shared_ptr held by the result, so this releases the engine and not the
  // result.
  e->reset();

  // The write works because the first open created `root_`. The temporary stream closes at the end
  // of the statement, so the file is complete before the next open.
  std::ofstream(root_ / "file") << "x";
  auto f = Engine::open(root_ / "file");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is<EngineError::Io>()) << f.error().to_string();
}

TEST_F(EngineTest, RegistrationChecksComeFirstAndNameTheirLimits) {
  open_with_run();
  const std::string absolute = "invalid input: source endpoint must be an absolute HTTP(S) URL";
  const std::string base =
      "invalid input: source endpoint must be a base URL without query or fragment";
  // The timeout cases put the limit just below ten times the interval: 999 passes at 100 and 1000
  // does not. The first case breaks both rules, as 5000 exceeds 490, and expects the interval's
  // text. With UINT64_MAX a wrapping product would be UINT64_MAX - 9 and wrongly refuse the
  // timeout, so that case guards against overflow. An empty query or fragment is refused like a
  // filled one, and an ideographic space counts as blank.
  const struct {
    SourceRegistration reg;
    std::string outcome;  // "ok" or the error text
  } cases[] = {
      {registration("http://127.0.0.1:9000", 49),
       "invalid input: scrape_interval_ms must be at least 50"},
      {registration("http://127.0.0.1:9000", 50, 499), "ok"},
      {registration("http://127.0.0.1:9001", 100, 999), "ok"},
      {registration("http://127.0.0.1:9001", 100, 1000),
       "invalid input: timeout_ms must be positive and bounded"},
      {registration("http://127.0.0.1:9001", 100, 0),
       "invalid input: timeout_ms must be positive and bounded"},
      {registration("http://127.0.0.1:9001", UINT64_MAX, UINT64_MAX - 1), "ok"},
      {registration("ftp://host/x"), absolute},
      {registration("localhost:9000"), absolute},
      {registration("/v1/snapshots"), absolute},
      {registration("http://host:9000/?"), base},
      {registration("http://host:9000/#"), base},
      {registration("http://host:9000/a#frag"), base},
      {registration(" \u3000 "), "protocol error: endpoint must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reg.endpoint + " " + std::to_string(c.reg.scrape_interval_ms) + " " +
                 std::to_string(c.reg.timeout_ms));
    auto s = engine_->register_source(c.reg);
    EXPECT_EQ(s ? std::string("ok") : s.error().to_string(), c.outcome);
  }
  // The endpoint is valid here, so the blank attempt id is what gets refused.
  auto blank = registration("http://h");
  blank.attempt_id = "  ";
  auto s = engine_->register_source(blank);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "protocol error: attempt_id must not be empty");
  // Only the two good endpoints were stored.
  EXPECT_EQ(engine_->list_sources(run_id_)->size(), 2u);
}

TEST_F(EngineTest, EndpointsAreStoredNormalisedAndReRegistrationKeepsTheRow) {
  open_with_run();
  // Scheme and host are lowered, default ports and trailing slashes dropped, and backslashes read
  // as slashes. The hexadecimal short form 0x7f.1 becomes 127.0.0.1. Tabs and newlines vanish even
  // inside the port, so "9\n1" is port 91.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://LOCALHOST:80/", "http://localhost"},
      {"https://Example.COM:443//", "https://example.com"},
      {"http://127.0.0.1:9100/", "http://127.0.0.1:9100"},
      {"http://0x7f.1:9100/wem/", "http://127.0.0.1:9100/wem"},
      {"http:\\\\host\\a\\b", "http://host/a/b"},
      {"  http://ho\tst:9\n1/  ", "http://host:91"},
  };
  for (const auto& [input, stored] : cases) {
    SCOPED_TRACE(input);
    auto s = engine_->register_source(registration(input));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->endpoint, stored);
    EXPECT_EQ(s->state, SourceState::discovered);
  }
  // The two spellings differ in scheme case and trailing slash; equal ids show that matching uses
  // the normalised endpoint.
  auto first = engine_->register_source(registration("http://127.0.0.1:9100/"));
  auto again = engine_->register_source(registration("HTTP://127.0.0.1:9100"));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->id, again->id);
}

TEST_F(EngineTest, RegistrationForAnUnknownRunFailsInStorage) {
  open_with_run();
  auto reg = registration("http://127.0.0.1:9000");
  // The id is not blank, so it gets past the text check and it is the database's foreign key that
  // refuses it.
  reg.run_id = "run_missing";
  auto s = engine_->register_source(reg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "storage error: FOREIGN KEY constraint failed");
}

TEST_F(EngineTest, StateChangesAreCheckedBeforeTheRepository) {
  open_with_run();
  // Both arguments are bad, an unknown source and a state that callers may not set; the state's
  // text shows which check comes first.
  auto s = engine_->update_source_state("source_unknown", SourceState::active);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "invalid input: source control state must be draining, ended, or lost");
  // With an allowed state, the blank id is now what fails.
  auto blank = engine_->update_source_state(" ", SourceState::ended);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "protocol error: source_id must not be empty");
  auto run = engine_->update_run_status("", RunStatus::running);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "protocol error: run_id must not be empty");
}

TEST_F(EngineTest, StatsCountEverythingAndFailuresAreNotPersisted) {
  open_with_run();
  ASSERT_TRUE(engine_->register_source(registration("http://127.0.0.1:9000")));
  engine_->record_scrape_failure();
  auto s = engine_->stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->projects, 1u);
  EXPECT_EQ(s->experiments, 1u);
  EXPECT_EQ(s->runs, 1u);
  EXPECT_EQ(s->sources, 1u);
  // A newly registered source is discovered, not active, so it counts only in the total.
  EXPECT_EQ(s->active_sources, 0u);
  EXPECT_EQ(s->snapshots, 0u);
  EXPECT_EQ(s->cursor_gaps, 0u);
  EXPECT_EQ(s->scrape_failures, 1u);
  // Releasing the engine before reopening makes the next figures come from a new instance: the
  // stored source is still there, while the failure count starts again at zero.
  engine_.reset();
  auto reopened = Engine::open(root_ / "data");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->stats()->scrape_failures, 0u);
  EXPECT_EQ((*reopened)->stats()->sources, 1u);
}

TEST_F(EngineTest, ChartCatalogTakesOneToSixtyFourRunsAndUnknownRunsHaveNoSources) {
  open_with_run();
  // One id is repeated n times, so the limit is tested on the number of entries: 64 copies of the
  // same run are accepted.
  auto runs = [](std::size_t n, const std::string& id) {
    ChartCatalogRequest request;
    request.run_ids.assign(n, id);
    return request;
  };
  // 0 and 65 are the nearest counts outside the range on either side.
  for (std::size_t n : {0u, 65u}) {
    auto refused = engine_->chart_catalog(runs(n, run_id_));
    ASSERT_FALSE(refused) << n;
    EXPECT_EQ(refused.error().to_string(), "invalid input: catalog requires 1..64 run_ids");
  }
  auto full = engine_->chart_catalog(runs(64, run_id_));
  EXPECT_TRUE(full) << full.error().to_string();
  // An unknown run is no error here, unlike in registration: the catalog is simply empty.
  auto unknown = engine_->chart_catalog(runs(1, "run_unknown"));
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_TRUE(unknown->metrics.empty());
}

}  // namespace
