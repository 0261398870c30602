// The engine's reads over the sources it lists: the table reads check the
// control first, then the selection, then hand the sources of the runs to
// the snapshot store; the chart catalog answers for the sources it listed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_parts.hpp"
#include "snapshot_read_fixture.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/engine/engine.hpp"
#include "wem/testing/snapshots.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;

// Runs each read through a real Engine opened on a fresh directory, so that request checks, source
// listing and snapshot storage work together. SetUp leaves one run behind; store() registers a
// source for it through the engine, then puts one snapshot straight into the engine's snapshot
// store, with no scrape involved. The ids come from the engine, so the tests compare them with one
// another or with a listing instead of spelling them out.
class TableEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = wem::testing::fresh_test_dir("wem-table-engine");
    auto e = Engine::open(dir_ / "data");
    // A fatal failure here leaves SetUp before `*e` is read, and gtest then skips the test body
    // but still runs TearDown, where resetting the empty engine_ does nothing.
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
    auto project = engine_->create_project("p");
    auto experiment = engine_->create_experiment(project->id, "x");
    run_id_ = engine_->create_run(experiment->id, "r", "{}")->id;
  }
  void TearDown() override {
    // The fixture lets go of the engine before its directory is deleted, so that the files are not
    // removed under an engine it still holds.
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registers a trainer source of the run and stores one snapshot of it.
  void store(const std::string& endpoint, const std::string& state) {
    SourceRegistration reg;
    reg.run_id = run_id_;
    reg.attempt_id = "a1";
    reg.role = "trainer";
    reg.endpoint = endpoint;
    reg.scrape_interval_ms = 1000;
    reg.timeout_ms = 5000;
    const Source source = engine_->register_source(reg).value();
    // The session id is built from the source id, so two sources of the run never share one; the
    // page and its snapshot must then repeat it.
    const SnapshotDescriptor d = wem::testing::descriptor_of(source, "session_" + source.id);
    SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = d.source_session_id;
    StateSnapshot s;
    s.source_session_id = d.source_session_id;
    s.state = json::parse(state).value();
    page.snapshots.push_back(std::move(s));
    page.next_sequence = 1;
    // A fatal assertion returns from store() alone: the calling test is marked failed but runs on.
    ASSERT_TRUE(EngineParts::store(*engine_).ingest(source, d, page));
  }

  std::filesystem::path dir_;
  std::shared_ptr<Engine> engine_;
  std::string run_id_;
};

TEST_F(TableEngineTest, ChecksTheControlThenTheSelection) {
  TableCatalogRequest catalog;
  TableReadControl cancelled;
  cancelled.cancel();
  // The request has no run_ids either, so the cancellation text shows which check comes first; the
  // same request with a fresh control then reaches the selection check.
  EXPECT_EQ(error_text(engine_->table_catalog_controlled(catalog, cancelled)),
            "invalid input: table read cancelled");
  TableReadControl control;
  EXPECT_EQ(error_text(engine_->table_catalog_controlled(catalog, control)),
            "invalid input: tables require 1..64 run_ids");
  TableRowsRequest rows;
  rows.run_ids = {run_id_, run_id_};
  rows.path = "/t";
  EXPECT_EQ(error_text(engine_->table_rows_controlled(rows, control)),
            "invalid input: duplicate identifiers are not allowed");
}

TEST_F(TableEngineTest, ReadsTheSourcesOfTheSelectedRuns) {
  store("http://127.0.0.1:9001", R"({"t":[1,2]})");
  store("http://127.0.0.1:9002", R"({"t":[3]})");
  TableReadControl control;
  TableRowsRequest rows;
  rows.run_ids = {run_id_};
  rows.path = "/t";
  auto all = engine_->table_rows_controlled(rows, control);
  ASSERT_TRUE(all) << error_text(all);
  EXPECT_EQ(all->total, 3u);
  ASSERT_EQ(all->snapshots.size(), 2u);
  EXPECT_LT(all->snapshots[0].source_id, all->snapshots[1].source_id);

  // Either source may sort second, so the expected total, 2 or 1, is taken from the first answer's
  // row_count.
  rows.source_ids = {all->snapshots[1].source_id};
  auto one = engine_->table_rows_controlled(rows, control);
  ASSERT_TRUE(one) << error_text(one);
  EXPECT_EQ(one->total, all->snapshots[1].row_count);
  EXPECT_EQ(one->snapshots.size(), 1u);

  TableCatalogRequest catalog;
  catalog.run_ids = {run_id_};
  auto tables = engine_->table_catalog_controlled(catalog, control);
  ASSERT_TRUE(tables) << error_text(tables);
  ASSERT_EQ(tables->tables.size(), 2u);
  EXPECT_EQ(tables->tables[1].path, "/t");
  // Both sources hold /t, which is still one table entry that lists the two of them.
  EXPECT_EQ(tables->tables[1].sources.size(), 2u);
}

TEST_F(TableEngineTest, ChartCatalogLeavesOutASourceRegisteredAfterItsListing) {
  store("http://127.0.0.1:9001", R"({"loss":1})");
  const std::string listed = engine_->list_sources(run_id_).value().at(0).id;
  // The catalog lists the run's sources, then borrows a read connection: a
  // source registered and scraped in between is indexed but not listed.
  SnapshotStore& snapshots = EngineParts::store(*engine_);
  bool registered = false;
  snapshots.set_before_borrow_hook([&] {
    // The flag is set before store() runs, so a further call of the hook, even one from inside
    // store(), returns at once and only one source is added.
    if (std::exchange(registered, true)) return;
    store("http://127.0.0.1:9002", R"({"loss":2})");
  });
  ChartCatalogRequest request;
  request.run_ids = {run_id_};
  auto during = engine_->chart_catalog(request);
  // Removed ahead of the assertions, which may return early: the hook refers to locals of this
  // test.
  snapshots.set_before_borrow_hook(nullptr);
  // Without this check the test could pass with no source added in between.
  ASSERT_TRUE(registered);
  ASSERT_TRUE(during) << error_text(during);
  ASSERT_EQ(during->metrics.size(), 1u);
  const std::vector<ChartMetricSource>& reporters = during->metrics[0].sources;
  ASSERT_EQ(reporters.size(), 1u);
  EXPECT_EQ(reporters[0].source_id, listed);
  EXPECT_TRUE(reporters[0].primary);  // the one reporter the answer shows

  // A new listing has both sources, so the late one was stored and only its absence from the
  // earlier listing kept it out.
  auto after = engine_->chart_catalog(request);
  ASSERT_TRUE(after) << error_text(after);
  EXPECT_EQ(after->metrics.at(0).sources.size(), 2u);
}

}  // namespace
