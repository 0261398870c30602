// The table summary: answers byte for byte, percentiles and means, axes,
// where the values were reached, coverage, the read control, the statistics
// computed off the connection, and the engine's entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot_read_fixture.hpp"
#include "wem/engine/engine.hpp"
#include "wem/testing/snapshots.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::Obs;
using wem::testing::SnapshotReadTest;
using wem::testing::trainer_source;

// Only the run ids and paths are set here; axis, bounds, source ids and positions keep their
// defaults, which the tests below change one at a time. Passing {} as the second argument replaces
// the default run "r" with an empty list, as the engine test needs.
TableSummaryRequest summary_request(std::vector<std::string> paths,
                                    std::vector<std::string> run_ids = {"r"}) {
  TableSummaryRequest request;
  request.run_ids = std::move(run_ids);
  request.paths = std::move(paths);
  return request;
}

// Every source is placed in run "r", the same run that summary_request names by default. An id can
// be listed without having been ingested, which is how a source with no observations gets its
// rows.
std::vector<Source> sources_of_run(const std::vector<std::string>& ids) {
  std::vector<Source> out;
  for (const std::string& id : ids) out.push_back(trainer_source(id, "r"));
  return out;
}

// The answer as the daemon writes it, or the error's text.
std::string answer(const EngineResult<TableSummaryResponse>& r) {
  // Success and failure both become a string, so one EXPECT_EQ can pin either, and an unexpected
  // error shows up as its text in the mismatch instead of being dereferenced.
  return r ? json::to_string(r->to_value()) : r.error().to_string();
}

TEST_F(SnapshotReadTest, SummaryOfEachSourceAndPath) {
  // The third observation has no loss, so /loss gets count 2 and missing 1, with average (19 + 10)
  // / 2 = 14.5. Its current is null because current is read from the latest observation, not from
  // the last one that held a value.
  ingest("r", "a", {{1, R"({"loss":19,"acc":0.5})"}, {2, R"({"loss":10.0})"}, {3, R"({"acc":1})"}});
  // b never holds /loss, yet the path is accepted because a has it. The row then shows one
  // observation and one missing, unlike c, whose rows count zero of both and have a null time and
  // snapshot id.
  ingest("r", "b", {{5, R"({"acc":2})"}});
  // c has no observation at all.
  const auto r = store_->table_summary(summary_request({"/loss", "/acc"}),
                                       sources_of_run({"a", "b", "c"}), TableReadControl());
  // Rows go source by source, with the paths in request order inside each source. The integer 19
  // comes back as 19.0, and in each row count plus missing equals observations.
  EXPECT_EQ(answer(r),
            R"({"axis":"elapsed","rows":[)"
            R"({"average":14.5,"count":2,"current":null,"maximum":19.0,"minimum":10.0,"missing":1,)"
            R"("observations":3,"observed_at_ns":3,"p95":19.0,"path":"/loss","run_id":"r",)"
            R"("snapshot_id":"3","source_id":"a"},)"
            R"({"average":0.75,"count":2,"current":1.0,"maximum":1.0,"minimum":0.5,"missing":1,)"
            R"("observations":3,"observed_at_ns":3,"p95":1.0,"path":"/acc","run_id":"r",)"
            R"("snapshot_id":"3","source_id":"a"},)"
            R"({"average":null,"count":0,"current":null,"maximum":null,"minimum":null,"missing":1,)"
            R"("observations":1,"observed_at_ns":5,"p95":null,"path":"/loss","run_id":"r",)"
            R"("snapshot_id":"4","source_id":"b"},)"
            R"({"average":2.0,"count":1,"current":2.0,"maximum":2.0,"minimum":2.0,"missing":0,)"
            R"("observations":1,"observed_at_ns":5,"p95":2.0,"path":"/acc","run_id":"r",)"
            R"("snapshot_id":"4","source_id":"b"},)"
            R"({"average":null,"count":0,"current":null,"maximum":null,"minimum":null,"missing":0,)"
            R"("observations":0,"observed_at_ns":null,"p95":null,"path":"/loss","run_id":"r",)"
            R"("snapshot_id":null,"source_id":"c"},)"
            R"({"average":null,"count":0,"current":null,"maximum":null,"minimum":null,"missing":0,)"
            R"("observations":0,"observed_at_ns":null,"p95":null,"path":"/acc","run_id":"r",)"
            R"("snapshot_id":null,"source_id":"c"}]})");
}

TEST_F(SnapshotReadTest, SummaryPercentileAndMean) {
  // Values run from n down to 1, so a percentile picked by observation order would be wrong: the
  // 19th of twenty as ingested is 2, while the 19th in ascending order is 19.
  const auto counting = [](int n) {
    std::vector<std::string> values;
    for (int i = n; i >= 1; --i) values.push_back(std::to_string(i));
    return values;
  };
  // The 95th percentile is the value at rank 0.95 * n rounded up: 19 of 20, 20 of 21 (from 19.95),
  // 95 of 100. The last cases stress the mean: 1e308 + 1e308 overflows a double, though the mean
  // itself fits, and adding 0.1 ten times in plain doubles gives slightly less than 1, so a naive
  // sum would not print 0.1.
  const struct {
    const char* source;
    std::vector<std::string> values;  // in observation order
    // The expected numbers are JSON text, not doubles, so the spelling counts too: 0.0 and -0.0
    // compare equal as numbers but differ here.
    std::string p95;
    std::string average;
  } cases[] = {
      {"one", {"7.25"}, "7.25", "7.25"},
      {"twenty", counting(20), "19.0", "10.5"},
      {"twenty-one", counting(21), "20.0", "11.0"},
      {"hundred", counting(100), "95.0", "50.5"},
      {"zeros", {"0", "-0.0", "0"}, "0.0", "0.0"},
      {"huge", {"1e308", "1e308"}, "1e308", "1e308"},
      {"largest",
       {"1.7976931348623157e308", "1.7976931348623157e308", "1.7976931348623157e308"},
       "1.7976931348623157e308",
       "1.7976931348623157e308"},
      {"tenths",
       {"0.1", "0.1", "0.1", "0.1", "0.1", "0.1", "0.1", "0.1", "0.1", "0.1"},
       "0.1",
       "0.1"},
  };
  std::vector<std::string> sources;
  for (const auto& c : cases) {
    std::vector<Obs> observations;
    std::int64_t t = 0;
    for (const std::string& v : c.values) observations.push_back({++t, R"({"v":)" + v + "}"});
    ingest("r", c.source, observations);
    // Sources are collected in case order and only one path is asked for, so row i of the single
    // answer belongs to case i.
    sources.push_back(c.source);
  }
  auto r =
      store_->table_summary(summary_request({"/v"}), sources_of_run(sources), TableReadControl());
  ASSERT_TRUE(r) << r.error().to_string();
  // A fatal check, because the loop below uses the row index to read cases.
  ASSERT_EQ(r->rows.size(), std::size(cases));
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    const json::Value row = r->rows[i].to_value();
    EXPECT_EQ(json::to_string(*row.as_object().find("p95")), cases[i].p95) << cases[i].source;
    EXPECT_EQ(json::to_string(*row.as_object().find("average")), cases[i].average)
        << cases[i].source;
  }
}

TEST_F(SnapshotReadTest, SummaryOnAxesAndRanges) {
  // The middle observation carries no step, and the times start at 10 rather than 0, so the step,
  // wall time and elapsed axes each select differently from the same three snapshots.
  ingest(
      "r", "a",
      {{10, R"({"v":1})", {{"step", 1}}}, {20, R"({"v":2})"}, {30, R"({"v":3})", {{"step", 3}}}});
  const auto shown = [&](std::string axis, std::optional<std::int64_t> from,
                         std::optional<std::int64_t> to) {
    auto request = summary_request({"/v"});
    request.axis = std::move(axis);
    request.from = from;
    request.to = to;
    auto r = store_->table_summary(request, sources_of_run({"a"}), TableReadControl());
    if (!r) return r.error().to_string();
    // One source and one path give exactly one row.
    const TableSummaryRow& row = r->rows.at(0);
    return std::to_string(row.observations) + " obs, latest " + row.snapshot_id.value_or("-");
  };
  // A named axis leaves out the observations without it, bounds or not.
  EXPECT_EQ(shown("step", std::nullopt, std::nullopt), "2 obs, latest 3");
  // Both bounds are inclusive: 3 to 3 still keeps the observation at step 3.
  EXPECT_EQ(shown("step", 3, 3), "1 obs, latest 3");
  EXPECT_EQ(shown("wall_time", 15, 30), "2 obs, latest 3");
  // Elapsed time counts from the run's first observation.
  EXPECT_EQ(shown("elapsed", 0, 10), "2 obs, latest 2");
  // The times 10, 20 and 30 are 0, 10 and 20 in elapsed terms, so a lower bound of 11 with no
  // upper bound leaves only the third.
  EXPECT_EQ(shown("elapsed", 11, std::nullopt), "1 obs, latest 3");
}

// Where a row's values were reached, on the axis, as one line; "-" for null.
std::string positions_text(const TableSummaryRow& row) {
  // "absent" means that the whole block was left out, which is different from a block whose
  // members are null.
  if (!row.positions) return "absent";
  const TableSummaryPositions& p = *row.positions;
  const auto at = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "-"; };
  const std::string latest = p.latest ? json::to_string(json::Value(*p.latest)) : "-";
  // current_at is the position of the last observation in range, whether or not it holds the
  // field; latest and latest_at belong to the last one that does. The two differ when the field is
  // recorded only now and then.
  return "current@" + at(p.current_at) + " latest " + latest + "@" + at(p.latest_at) + " min@" +
         at(p.minimum_at) + " max@" + at(p.maximum_at);
}

// Observations one step apart in time, at the given steps, each with its state.
std::vector<Obs> at_steps(const std::vector<std::pair<std::int64_t, std::string>>& states) {
  std::vector<Obs> out;
  std::int64_t t = 0;
  // Time counts 1, 2, 3 while the steps are given freely, so a position wrongly reported in time
  // would show: the last descent entry is at step 3599 but at time 4.
  for (const auto& [step, state] : states) out.push_back({++t, state, {{"step", step}}});
  return out;
}

TEST_F(SnapshotReadTest, SummaryPositionsOnTheAxis) {
  ingest("r", "descent",
         at_steps({{1000, R"({"train":{"loss":2}})"},
                   {2000, R"({"train":{"loss":1}})"},
                   {3000, R"({"train":{"loss":0.5}})"},
                   {3599, R"({"train":{"loss":0.7}})"}}));
  // A validation block recorded once in three snapshots: the latest has none.
  std::vector<std::pair<std::int64_t, std::string>> epochs;
  // Eight snapshots, with a validation loss at steps 30 and 60 only. For /val/loss, current is
  // therefore at 80 while the latest value is 0.8 at 60.
  for (std::int64_t step = 10; step <= 80; step += 10) {
    const std::string val = step == 30   ? R"(,"val":{"loss":0.9})"
                            : step == 60 ? R"(,"val":{"loss":0.8})"
                                         : "";
    epochs.emplace_back(step, R"({"train":{"loss":1})" + val + "}");
  }
  ingest("r", "sparse", at_steps(epochs));
  ingest("r", "ties",
         at_steps({{1, R"({"train":{"loss":3}})"},
                   {2, R"({"train":{"loss":1}})"},
                   {3, R"({"train":{"loss":2}})"},
                   {4, R"({"train":{"loss":1}})"},
                   {5, R"({"train":{"loss":3}})"}}));
  // An empty bound, which leaves that side of the range unlimited.
  const std::optional<std::int64_t> open;
  // Extremes are sought only within the range, and the earliest position wins a tie. In "ties" the
  // value 1 occurs at steps 2 and 4 and the value 3 at steps 1 and 5, giving min@2 and max@1; from
  // step 3 on, the first occurrences left are min@4 and max@5. A range with observations but no
  // value still has a current position, while a range without observations has none.
  const struct {
    const char* name;
    const char* source;
    const char* path;
    std::optional<std::int64_t> from, to;
    std::string expected;
  } cases[] = {
      {"the minimum before the last value", "descent", "/train/loss", open, open,
       "current@3599 latest 0.7@3599 min@3000 max@1000"},
      {"a field of every third snapshot", "sparse", "/val/loss", open, open,
       "current@80 latest 0.8@60 min@60 max@30"},
      {"a field of every snapshot beside it", "sparse", "/train/loss", open, open,
       "current@80 latest 1.0@80 min@10 max@10"},
      {"ties: the first of each extreme", "ties", "/train/loss", open, open,
       "current@5 latest 3.0@5 min@2 max@1"},
      {"a range", "descent", "/train/loss", 1500, 3000,
       "current@3000 latest 0.5@3000 min@3000 max@2000"},
      {"a range past the extremes", "ties", "/train/loss", 3, open,
       "current@5 latest 3.0@5 min@4 max@5"},
      {"a range without a value", "sparse", "/val/loss", 70, 80,
       "current@80 latest -@- min@- max@-"},
      {"a range without an observation", "descent", "/train/loss", 4000, open,
       "current@- latest -@- min@- max@-"},
  };
  for (const auto& c : cases) {
    auto request = summary_request({c.path});
    request.source_ids = {c.source};
    request.axis = "step";
    request.from = c.from;
    request.to = c.to;
    const auto plain =
        store_->table_summary(request, sources_of_run({c.source}), TableReadControl());
    // Set only after the plain read, so that the two answers differ in this one option.
    request.positions = true;
    const auto asked =
        store_->table_summary(request, sources_of_run({c.source}), TableReadControl());
    ASSERT_TRUE(plain && asked) << c.name << ": " << answer(plain) << answer(asked);
    EXPECT_EQ(positions_text(asked->rows.at(0)), c.expected) << c.name;
    // Without asking, the answer is the statistics alone, as they were.
    EXPECT_EQ(positions_text(plain->rows.at(0)), "absent") << c.name;
    // The key is missing from the JSON altogether, not written as null.
    EXPECT_EQ(answer(plain).find("positions"), std::string::npos) << c.name;
    // With its positions removed, the row must equal the plain one, which proves that asking for
    // them changes no statistic.
    TableSummaryRow stripped = asked->rows.at(0);
    stripped.positions.reset();
    EXPECT_EQ(stripped, plain->rows.at(0)) << c.name;
  }
}

TEST_F(SnapshotReadTest, SummaryRequestChecks) {
  ingest("r", "a", {{1, R"({"v":1})"}});
  // Each case starts from a valid request and applies its own change. Where a request breaks two
  // rules, the expected text also fixes which check comes first: 65 copies of "/v" are reported
  // for their number, not as duplicates.
  const auto with = [](auto change) {
    auto r = summary_request({"/v"});
    change(r);
    return r;
  };
  const struct {
    const char* name;
    TableSummaryRequest request;
    std::string expected;
  } cases[] = {
      {"no run id", with([](auto& r) { r.run_ids = {}; }),
       "invalid input: query requires 1..64 run_ids and 1..64 paths"},
      {"65 paths", with([](auto& r) { r.paths = std::vector<std::string>(65, "/v"); }),
       "invalid input: query requires 1..64 run_ids and 1..64 paths"},
      {"blank source id before the path count",
       with([](auto& r) { r.source_ids = {" "}, r.paths = {}; }),
       "invalid input: too many identifiers, or empty/oversized identifier"},
      {"blank axis", with([](auto& r) { r.axis = ""; }),
       "invalid input: too many identifiers, or empty/oversized identifier"},
      {"not a pointer", with([](auto& r) { r.paths = {"v"}; }),
       "protocol error: invalid snapshot: field path must be an RFC 6901 JSON pointer"},
      {"same path twice", with([](auto& r) {
         r.paths = {"/v", "/v"};
       }),
       "invalid input: duplicate query paths"},
      {"reversed range", with([](auto& r) { r.from = 2, r.to = 1; }),
       "invalid input: from must not exceed to"},
      {"path never indexed", with([](auto& r) {
         // One path that was never indexed refuses the whole request, even though /v alone would
         // be answered.
         r.paths = {"/v", "/w"};
       }),
       "invalid input: field \"/w\" is not an indexed numeric field in the selected "
       "sources/runs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(store_->table_summary(c.request, sources_of_run({"a"}), TableReadControl())),
              c.expected)
        << c.name;
  }
}

TEST_F(SnapshotReadTest, SummaryRefusesObservationsCutAboveThePath) {
  // The first observation's index stopped at /m (an array there), before
  // /m/loss was first indexed: whether it held a value is unknown.
  ingest("r", "a", {{1, R"({"m":[0]})"}, {2, R"({"m":{"loss":2}})"}});
  // The request is refused rather than counting the first observation as missing, since that count
  // could be false.
  EXPECT_EQ(answer(store_->table_summary(summary_request({"/m/loss"}), sources_of_run({"a"}),
                                         TableReadControl())),
            "invalid input: summary field index coverage is incomplete; narrow "
            "source/time/field selection");
  // Cut after it was indexed, an observation is a plain gap.
  auto later = summary_request({"/m/loss"});
  later.axis = "wall_time";
  // This leaves out the observation at time 1, the one whose content at the path is unknown. Those
  // at 2 and 3 remain, giving one value and one gap.
  later.from = 2;
  ingest("r", "a", {{3, R"({"m":[0]})"}});
  auto r = store_->table_summary(later, sources_of_run({"a"}), TableReadControl());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->rows.at(0).count, 1u);
  EXPECT_EQ(r->rows.at(0).missing, 1u);
}

TEST_F(SnapshotReadTest, SummaryStopsAtTheReadControl) {
  ingest("r", "a", {{1, R"({"v":1})"}});
  const auto request = summary_request({"/v"});
  // A const control can still be cancelled, so a caller can keep it and stop a read that received
  // it by const reference.
  const TableReadControl cancelled;
  cancelled.cancel();
  EXPECT_EQ(answer(store_->table_summary(request, sources_of_run({"a"}), cancelled)),
            "invalid input: table read cancelled");
  // The deadline is the current moment, so it has passed by the time the read checks it and the
  // test needs no waiting. The error text names 30 seconds whatever deadline was given.
  const TableReadControl expired(TableReadControl::Clock::now());
  EXPECT_EQ(answer(store_->table_summary(request, sources_of_run({"a"}), expired)),
            "invalid input: table read exceeded 30 seconds; narrow run/source/field selection");

  // Cancelled once the projection is done: the statistics stop at their
  // next check.
  const TableReadControl control;
  // The hook runs when the read gives its connection back, which places the cancellation between
  // the projection and the statistics.
  store_->set_connection_returned_hook([&] { control.cancel(); });
  EXPECT_EQ(answer(store_->table_summary(request, sources_of_run({"a"}), control)),
            "invalid input: table read cancelled");
  // The hook refers to the local control, so it is removed before that goes out of scope.
  store_->set_connection_returned_hook(nullptr);
}

TEST_F(SnapshotReadTest, IngestionProceedsWhileASummaryComputes) {
  ingest("r", "a", {{1, R"({"v":1})"}});
  const auto summary = [&] {
    return store_->table_summary(summary_request({"/v"}), sources_of_run({"a"}),
                                 TableReadControl());
  };
  // The second observation goes to the same source that is being summarised, so a summary that
  // held up ingestion would leave ingested_meanwhile false.
  auto [r, ingested_meanwhile, added] =
      read_while_ingesting(summary, "r", "a", {{2, R"({"v":2})"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(ingested_meanwhile);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added) << added->error().to_string();
  // The answer covers only what had been read before the second observation arrived: one, not two.
  EXPECT_EQ(r->rows.at(0).observations, 1u);
}

TEST(EngineTableSummary, ChecksTheControlThenTheSelectionThenTheRuns) {
  const auto dir = wem::testing::fresh_test_dir("wem-summary");
  auto engine = Engine::open(dir / "data");
  ASSERT_TRUE(engine) << engine.error().to_string();
  const TableReadControl cancelled;
  cancelled.cancel();
  // This request has no runs, so together with the cancelled control it breaks two rules at once;
  // the cancellation is reported first, and the run count only once the control is live.
  const TableSummaryRequest no_runs = summary_request({"/v"}, {});
  EXPECT_EQ(answer((*engine)->table_summary_controlled(no_runs, cancelled)),
            "invalid input: table read cancelled");
  EXPECT_EQ(answer((*engine)->table_summary_controlled(no_runs, TableReadControl())),
            "invalid input: tables require 1..64 run_ids");
  // Run "r" does not exist yet either, so the duplicate error shows that the selection is checked
  // before any run is looked up.
  EXPECT_EQ(answer((*engine)->table_summary_controlled(summary_request({"/v"}, {"r", "r"}),
                                                       TableReadControl())),
            "invalid input: duplicate identifiers are not allowed");
  EXPECT_EQ(
      answer((*engine)->table_summary_controlled(summary_request({"/v"}), TableReadControl())),
      "invalid input: unknown Run \"r\"");

  auto project = (*engine)->create_project("p");
  auto experiment = (*engine)->create_experiment(project->id, "x");
  auto run = (*engine)->create_run(experiment->id, "run", "{}");
  ASSERT_TRUE(run);
  // The run exists but has no sources, so the request passes the run check and fails on the
  // unindexed path instead of returning an empty table.
  const TableSummaryRequest known = summary_request({"/v"}, {run->id});
  EXPECT_EQ(answer((*engine)->table_summary_controlled(known, TableReadControl())),
            "invalid input: field \"/v\" is not an indexed numeric field in the selected "
            "sources/runs");
  // The arrow reaches the pointer held in the result, not the engine, and resetting it lets go of
  // the engine before the directory it was opened in is deleted.
  engine->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
