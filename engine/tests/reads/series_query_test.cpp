// The numeric series query: checks, answers byte for byte, thinning, gaps,
// axes, coverage through exclusion lists, budgets, and the half that runs
// off the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_read_fixture.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::Obs;
using wem::testing::SnapshotReadTest;

SnapshotQueryRequest request(std::vector<std::string> run_ids, std::vector<std::string> paths,
                             std::uint64_t max_points = 1600) {
  SnapshotQueryRequest r;
  r.run_ids = std::move(run_ids);
  r.paths = std::move(paths);
  r.max_points = max_points;
  return r;
}

// The ids of each series, as "run/source/path:[ids]".
std::vector<std::string> shape(const SnapshotQueryResponse& response) {
  std::vector<std::string> out;
  for (const auto& s : response.series) {
    std::string line = s.run_id + "/" + s.source_id + "/" + s.path + ":";
    for (auto id : s.snapshot_ids) line += " " + std::to_string(id);
    out.push_back(line);
  }
  return out;
}

// A state with numbers at /m0 .. /m{n-1}.
std::string wide_state(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":1";
  return s + "}";
}

std::vector<std::string> wide_paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/m" + std::to_string(i));
  return out;
}

TEST(SeriesPositions, KeepTheEndsAndSpaceTheRest) {
  using snapshot_store::projection_positions;
  EXPECT_EQ(projection_positions(4, 10), (std::vector<std::size_t>{0, 3, 6, 9}));
  EXPECT_EQ(projection_positions(1, 10), (std::vector<std::size_t>{9}));
  EXPECT_EQ(projection_positions(3, 3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(projection_positions(3, 6), (std::vector<std::size_t>{0, 2, 5}));
}

TEST_F(SnapshotReadTest, QueryRequestChecks) {
  ingest("r", "a", {{1, R"({"loss":1,"a\"b":2})"}});
  const std::string ids_text = "invalid input: too many identifiers, or empty/oversized identifier";
  struct Case {
    SnapshotQueryRequest req;
    std::string error;
  } cases[] = {
      {request({"r"}, {"/loss"}, 0), "invalid input: max_points must be 1..10000"},
      {request({"r"}, {"/loss"}, 10001), "invalid input: max_points must be 1..10000"},
      {request({}, {"/loss"}), "invalid input: query requires 1..64 run_ids and 1..64 paths"},
      {request({"r"}, {}), "invalid input: query requires 1..64 run_ids and 1..64 paths"},
      {request({"r"}, wide_paths(65)),
       "invalid input: query requires 1..64 run_ids and 1..64 paths"},
      {request(std::vector<std::string>(65, "r"), {"/loss"}), ids_text},
      {request({"r"}, {"/loss", "/loss"}), "invalid input: duplicate query paths"},
      {request({"r"}, {"/nope"}),
       "invalid input: field \"/nope\" is not an indexed numeric field in the selected "
       "sources/runs"},
      {request({"r"}, {"/a\"b\\\n"}),
       "invalid input: field \"/a\\\"b\\\\\\n\" is not an indexed numeric field in the "
       "selected sources/runs"},
      {request({"r"}, {"/a\x01\u0085"}),
       "invalid input: field \"/a\\u{1}\\u{85}\" is not an indexed numeric field in the "
       "selected sources/runs"},
      {request({"r"}, {"/loss"}, 10000), "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(store_->query(c.req)), c.error);

  auto req = request({"r"}, {"/loss"});
  req.source_ids = std::vector<std::string>(257, "a");
  EXPECT_EQ(error_text(store_->query(req)), ids_text);
  req = request({"r"}, {"/loss"});
  req.axis = " ";
  EXPECT_EQ(error_text(store_->query(req)), ids_text);
  req.axis = "wall_time";
  req.from = 2;
  req.to = 1;
  EXPECT_EQ(error_text(store_->query(req)), "invalid input: from must not exceed to");

  auto pointer = store_->query(request({"r"}, {"loss"}));
  ASSERT_FALSE(pointer);
  EXPECT_TRUE(pointer.error().is<EngineError::Protocol>()) << pointer.error().to_string();
}

TEST_F(SnapshotReadTest, QueryThinsToEvenlySpacedPoints) {
  std::vector<Obs> obs;
  for (int i = 0; i < 10; ++i)
    obs.push_back({100 + i, "{\"loss\":" + std::to_string(i * 0.5) + "}"});
  ingest("r", "a", obs);

  auto four = store_->query(request({"r"}, {"/loss"}, 4));
  ASSERT_TRUE(four) << four.error().to_string();
  const std::string s = R"("session_a")";
  EXPECT_EQ(four->serialize(),
            R"({"axis":"wall_time","series":[{"run_id":"r","source_id":"a","path":"/loss",)"
            R"("snapshot_ids":[1,4,7,10],"source_session_ids":[)" +
                s + "," + s + "," + s + "," + s +
                R"(],"sequences":[0,3,6,9],"axes":[100,103,106,109],)"
                R"("observed_at_ns":[100,103,106,109],"values":[0.0,1.5,3.0,4.5]}]})");

  EXPECT_EQ(shape(*store_->query(request({"r"}, {"/loss"}, 1))),
            (std::vector<std::string>{"r/a//loss: 10"}));
  for (std::uint64_t k : {10, 11})
    EXPECT_EQ(shape(*store_->query(request({"r"}, {"/loss"}, k))),
              (std::vector<std::string>{"r/a//loss: 1 2 3 4 5 6 7 8 9 10"}));
}

TEST_F(SnapshotReadTest, QueryKeepsGapsVisible) {
  ingest("r", "a",
         {{1, R"({"loss":1})"},
          {2, R"({"x":1})"},
          {3, R"({"loss":3})"},
          {4, R"({"loss":4})"},
          {5, R"({"loss":5})"}});
  auto two = store_->query(request({"r"}, {"/loss"}, 2));
  ASSERT_TRUE(two) << two.error().to_string();
  ASSERT_EQ(two->series.size(), 1u);
  EXPECT_EQ(two->series[0].snapshot_ids, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(two->series[0].values, (std::vector<std::optional<double>>{std::nullopt, 5.0}));
  EXPECT_EQ(two->series[0].source_session_ids.size(), 2u);

  EXPECT_EQ(shape(*store_->query(request({"r"}, {"/loss"}, 5))),
            (std::vector<std::string>{"r/a//loss: 1 2 3 4 5"}));
}

// A field recorded every 3rd observation of 10, thinned among the
// observations that hold it: every value while they fit, then evenly spaced
// ones with the last recorded kept; the default thinning of the same request
// answers as it always did.
TEST_F(SnapshotReadTest, QueryThinsAmongTheObservationsThatHoldThePath) {
  std::vector<Obs> obs;
  for (int i = 0; i < 10; ++i)
    obs.push_back({100 + i, i % 3 == 1 ? "{\"loss\":1,\"val\":" + std::to_string(i) + "}"
                                       : std::string("{\"loss\":1}")});
  ingest("r", "a", obs);
  const auto among_values = [](std::uint64_t max_points) {
    auto r = request({"r"}, {"/val", "/loss"}, max_points);
    r.thin.mode = SeriesThinningMode::values;
    return r;
  };
  struct Case {
    SnapshotQueryRequest req;
    std::vector<std::string> shape;
  } cases[] = {
      {among_values(4), {"r/a//val: 2 5 8", "r/a//loss: 1 4 7 10"}},
      {among_values(2), {"r/a//val: 2 8", "r/a//loss: 1 10"}},
      {among_values(1), {"r/a//val: 8", "r/a//loss: 10"}},
      {request({"r"}, {"/val", "/loss"}, 4), {"r/a//val: 1 4 7 10", "r/a//loss: 1 4 7 10"}},
  };
  for (const Case& c : cases) {
    auto answer = store_->query(c.req);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(shape(*answer), c.shape);
  }
  auto values = store_->query(among_values(3));
  ASSERT_TRUE(values) << values.error().to_string();
  EXPECT_EQ(values->series[0].values, (std::vector<std::optional<double>>{1.0, 4.0, 7.0}));

  // Outside the range of its values, a registered field has an empty series.
  auto before = among_values(4);
  before.to = 100;
  EXPECT_EQ(shape(*store_->query(before)), (std::vector<std::string>{"r/a//val:", "r/a//loss: 1"}));

  // The thinning is never read from the request's text: a body naming it is
  // read as its clients sent it, its key ignored like any unknown one.
  auto text = SnapshotQueryRequest::deserialize(
      R"({"run_ids":["r"],"paths":["/val"],"max_points":4,"thin":"values"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->thin, SeriesThinning{});
}

// Every extreme kept over columns of the axis: a spike that ends a line and
// a field recorded every 90th step come back whole, a gap stays a gap, and
// the answer fits the points asked for.
TEST_F(SnapshotReadTest, QueryKeepsEveryExtremeOverColumns) {
  std::vector<Obs> obs;
  for (int step = 0; step < 400; ++step) {
    std::string state = "{";
    if (step < 171) state += "\"loss\":1";
    if (step == 171) state += "\"loss\":1.9e12";
    if (step == 172) state += "\"loss\":7.25e27";
    if (step % 90 == 89)
      state += std::string(step < 173 ? "," : "") + "\"val\":" + std::to_string(step);
    obs.push_back({1000 + step, state + "}", {{"step", step}}});
  }
  // A page holds at most 256 snapshots.
  ingest("r", "a", std::vector<Obs>(obs.begin(), obs.begin() + 200));
  ingest("r", "a", std::vector<Obs>(obs.begin() + 200, obs.end()));
  auto req = request({"r"}, {"/loss", "/val"}, 64);
  req.axis = "step";
  req.thin = {SeriesThinningMode::extremes, 40};
  auto answer = store_->query(req);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_EQ(answer->series.size(), 2u);
  const auto held = [](const SnapshotQuerySeries& s) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (std::size_t i = 0; i < s.values.size(); ++i)
      if (s.values[i]) out.emplace_back(s.axes[i], *s.values[i]);
    return out;
  };
  const auto& loss = answer->series[0];
  const auto& val = answer->series[1];
  EXPECT_LE(loss.values.size(), 64u);
  ASSERT_GE(held(loss).size(), 2u);
  EXPECT_EQ(held(loss).back(), (std::pair<std::int64_t, double>{172, 7.25e27}));
  EXPECT_EQ(held(val), (std::vector<std::pair<std::int64_t, double>>{
                           {89, 89}, {179, 179}, {269, 269}, {359, 359}}));
  // Between two validations, the step after the first stands for the gap, and
  // the step after the last one for where the line stops.
  EXPECT_EQ(val.axes, (std::vector<std::int64_t>{89, 90, 179, 180, 269, 270, 359, 360}));
  // The loss, no longer a number after 172, is seen to stop there.
  EXPECT_EQ(loss.axes.back(), 173);
  EXPECT_FALSE(loss.values.back().has_value());

  // A smaller range cuts the same columns finer; fewer points halve them.
  req.from = 100;
  req.to = 200;
  req.max_points = 8;
  auto narrow = store_->query(req);
  ASSERT_TRUE(narrow) << narrow.error().to_string();
  // The null after 172, where the loss stops, does not count.
  EXPECT_LE(held(narrow->series[0]).size(), 8u);
  EXPECT_LE(narrow->series[0].values.size(), 9u);
  EXPECT_EQ(held(narrow->series[0]).back(), (std::pair<std::int64_t, double>{172, 7.25e27}));

  struct Case {
    std::uint32_t columns;
    std::uint64_t max_points;
    std::string error;
  } cases[] = {
      {10001, 1600, "invalid input: columns must be 1..10000"},
      {0, 1600, "invalid input: keeping every extreme needs columns 1..10000"},
      {10000, 7, "invalid input: max_points must be at least 8 to keep every extreme"},
      {10000, 8, "<ok>"},
  };
  for (const Case& c : cases) {
    req.thin.columns = c.columns;
    req.max_points = c.max_points;
    EXPECT_EQ(error_text(store_->query(req)), c.error) << c.columns;
  }
}

// A chart of many lines shares one budget of points: every line is kept at
// the same columns, as many as the budget affords, and keeps its extremes.
TEST_F(SnapshotReadTest, TheLinesOfAChartShareOneBudgetOfPoints) {
  constexpr int steps = 400;
  const std::vector<std::string> sources{"a", "b", "c", "d"};
  for (std::size_t line = 0; line < sources.size(); ++line) {
    std::vector<Obs> obs;
    for (int step = 0; step < steps; ++step) {
      const double value =
          (step % 2 == 0 ? 1.0 : -1.0) * (1 + step % 7) + static_cast<double>(line);
      obs.push_back({1000 + step, "{\"loss\":" + std::to_string(value) + "}", {{"step", step}}});
    }
    ingest("r", sources[line], std::vector<Obs>(obs.begin(), obs.begin() + 200));
    ingest("r", sources[line], std::vector<Obs>(obs.begin() + 200, obs.end()));
  }
  auto req = request({"r"}, {"/loss"}, 10000);
  req.axis = "step";
  const auto held = [](const SnapshotQueryResponse& answer) {
    std::size_t values = 0;
    for (const auto& s : answer.series)
      for (const auto& v : s.values) values += v.has_value();
    return values;
  };
  struct Case {
    std::uint32_t points;
    std::size_t least, most;  // of the values kept in all
  } cases[] = {
      // Each line on its own: 100 columns of 4 steps, 2 to 4 values each.
      {0, 4 * 2 * 100, 4 * steps},
      // Halved to 12 columns, where all 4 lines keep 192 values or fewer: at
      // 6 columns they would keep 96 at most.
      {200, 120, 200},
      // One column: each line's first, last, lowest and highest.
      {1, 4 * 2, 4 * 4},
  };
  for (const Case& c : cases) {
    req.thin = {SeriesThinningMode::extremes, 100, c.points};
    auto answer = store_->query(req);
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_EQ(answer->series.size(), 4u);
    EXPECT_GE(held(*answer), c.least) << c.points;
    EXPECT_LE(held(*answer), c.most) << c.points;
    for (std::size_t line = 0; line < sources.size(); ++line) {
      const auto& values = answer->series[line].values;
      double lowest = 1e9, highest = -1e9;
      for (const auto& v : values) {
        lowest = std::min(lowest, *v);
        highest = std::max(highest, *v);
      }
      EXPECT_EQ(lowest, -7.0 + static_cast<double>(line)) << c.points << " line " << line;
      EXPECT_EQ(highest, 7.0 + static_cast<double>(line)) << c.points << " line " << line;
    }
  }
  req.thin = {SeriesThinningMode::extremes, 100, 100001};
  EXPECT_EQ(error_text(store_->query(req)), "invalid input: points must be 1..100000");
  req.thin = {SeriesThinningMode::values, 0, 10};
  EXPECT_EQ(error_text(store_->query(req)), "invalid input: points are for keeping every extreme");
}

TEST_F(SnapshotReadTest, QueryOrdersSeriesByRunSourceThenRequestedPath) {
  ingest("run_b", "s1", {{1, R"({"a":1,"z":2})"}});
  ingest("run_a", "s2", {{2, R"({"a":1,"z":2})"}});
  ingest("run_a", "s1", {{3, R"({"z":2})"}});
  auto r = store_->query(request({"run_b", "run_a"}, {"/z", "/a"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(shape(*r),
            (std::vector<std::string>{"run_a/s1//z: 3", "run_a/s2//z: 2", "run_a/s2//a: 2",
                                      "run_b/s1//z: 1", "run_b/s1//a: 1"}));
  auto only = request({"run_b", "run_a"}, {"/z"});
  only.source_ids = {"s2"};
  EXPECT_EQ(shape(*store_->query(only)), (std::vector<std::string>{"run_a/s2//z: 2"}));
}

TEST_F(SnapshotReadTest, QueryOnANamedAxis) {
  // Equal step values sort by observation time, then by sequence.
  ingest("r", "a",
         {{200, R"({"v":1})", {{"step", 5}}},
          {100, R"({"v":2})", {{"step", 5}}},
          {300, R"({"v":3})", {{"step", 1}}},
          {400, R"({"v":4})"},
          {100, R"({"v":5})", {{"step", 5}}},
          {500, R"({"v":6})", {{"step", 9}}}});
  auto req = request({"r"}, {"/v"});
  req.axis = "step";
  auto r = store_->query(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(shape(*r), (std::vector<std::string>{"r/a//v: 3 2 5 1 6"}));
  EXPECT_EQ(r->axis, "step");
  EXPECT_EQ(r->series[0].axes, (std::vector<std::int64_t>{1, 5, 5, 5, 9}));

  req.from = 2;
  req.to = 5;
  EXPECT_EQ(shape(*store_->query(req)), (std::vector<std::string>{"r/a//v: 2 5 1"}));
}

// The points of `response` whose axis value lies in [from, to], without
// the series left empty: what a read with those bounds answers.
SnapshotQueryResponse within(const SnapshotQueryResponse& response,
                             std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  SnapshotQueryResponse out;
  out.axis = response.axis;
  for (const SnapshotQuerySeries& s : response.series) {
    SnapshotQuerySeries kept = s;
    kept.snapshot_ids.clear();
    kept.source_session_ids.clear();
    kept.sequences.clear();
    kept.axes.clear();
    kept.observed_at_ns.clear();
    kept.values.clear();
    for (std::size_t i = 0; i < s.axes.size(); ++i) {
      if ((from && s.axes[i] < *from) || (to && s.axes[i] > *to)) continue;
      kept.snapshot_ids.push_back(s.snapshot_ids[i]);
      kept.source_session_ids.push_back(s.source_session_ids[i]);
      kept.sequences.push_back(s.sequences[i]);
      kept.axes.push_back(s.axes[i]);
      kept.observed_at_ns.push_back(s.observed_at_ns[i]);
      kept.values.push_back(s.values[i]);
    }
    if (!kept.axes.empty()) out.series.push_back(std::move(kept));
  }
  return out;
}

// A bound on a named axis answers what the axis holds in range, whether the
// read seeks (the axis never goes back) or walks the source (it does): every
// source below, under every pair of bounds, answers the points of the read
// without bounds that lie in range, byte for byte.
TEST_F(SnapshotReadTest, ABoundOnANamedAxisAnswersWhatLiesInRangeWhateverTheAxisDoes) {
  struct Source {
    std::string name;
    std::function<std::optional<std::int64_t>(int)> step;  // of the i-th observation
    std::function<std::int64_t(int)> time;
  };
  const auto rising = [](int i) { return std::optional<std::int64_t>(i); };
  const auto one_apart = [](int i) { return std::int64_t{1000} + i; };
  const Source sources[] = {
      {"rising", rising, one_apart},
      {"restarted", [](int i) { return std::optional<std::int64_t>(i < 120 ? i : i - 70); },
       one_apart},
      {"every third",
       [](int i) { return i % 3 == 0 ? std::optional<std::int64_t>(i) : std::nullopt; }, one_apart},
      {"rarely", [](int i) { return i % 90 == 45 ? std::optional<std::int64_t>(i) : std::nullopt; },
       one_apart},
      {"repeated", [](int i) { return std::optional<std::int64_t>(i / 10 * 10); }, one_apart},
      {"ten at a time", rising, [](int i) { return std::int64_t{1000} + i / 10; }},
      {"one late", rising, [](int i) { return std::int64_t{1000} + (i == 77 ? 10 : i); }},
  };
  constexpr int observations = 200;
  std::vector<std::string> runs;
  for (const Source& source : sources) {
    std::vector<Obs> obs;
    for (int i = 0; i < observations; ++i) {
      Obs o{source.time(i), "{\"v\":" + std::to_string(i) + "}"};
      if (const auto step = source.step(i)) o.axes.emplace_back("step", *step);
      obs.push_back(std::move(o));
      // Pages of 50: the order is judged across pages too.
      if (obs.size() == 50) {
        ingest(source.name, "a", obs);
        obs.clear();
      }
    }
    runs.push_back(source.name);
  }
  auto req = request(runs, {"/v"}, 10000);
  req.axis = "step";
  auto all = store_->query(req);
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->series.size(), std::size(sources));
  const std::optional<std::int64_t> bounds[] = {std::nullopt, -5,  0,   44,  45,
                                                50,           119, 130, 199, 500};
  for (const auto& from : bounds) {
    for (const auto& to : bounds) {
      if (from && to && *from > *to) continue;
      req.from = from;
      req.to = to;
      auto read = store_->query(req);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->serialize(), within(*all, from, to).serialize())
          << "from " << from.value_or(-1) << " to " << to.value_or(-1);
    }
  }
}

TEST_F(SnapshotReadTest, QueryOnElapsedTimeFromEachRunsOrigin) {
  ingest("r1", "a", {{1000, R"({"v":1})"}, {1500, R"({"v":2})"}, {3000, R"({"v":3})"}});
  ingest("r2", "b", {{50, R"({"v":1})"}, {1100, R"({"v":2})"}});
  auto req = request({"r2", "r1", "r_none"}, {"/v"});
  req.axis = "elapsed";
  req.from = 0;
  req.to = 1000;
  auto r = store_->query(req);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(shape(*r), (std::vector<std::string>{"r1/a//v: 1 2", "r2/b//v: 4"}));
  EXPECT_EQ(r->series[0].axes, (std::vector<std::int64_t>{0, 500}));
  EXPECT_EQ(r->series[1].axes, (std::vector<std::int64_t>{0}));

  req.from.reset();
  req.to.reset();
  EXPECT_EQ(shape(*store_->query(req)),
            (std::vector<std::string>{"r1/a//v: 1 2 3", "r2/b//v: 4 5"}));

  req.from = std::numeric_limits<std::int64_t>::max();
  req.to = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(error_text(store_->query(req)),
            "invalid input: elapsed range overflows observation time i64");
}

TEST_F(SnapshotReadTest, QueryChecksCoverageThroughExclusionLists) {
  // Source b holds /m as an array, so its index never looked below /m.
  ingest("r", "a", {{1, R"({"m":{"loss":1}})"}});
  ingest("r", "b", {{2, R"({"m":[1,2]})"}});
  auto both = request({"r"}, {"/m/loss"});
  EXPECT_EQ(error_text(store_->query(both)),
            "invalid input: selected source has an incomplete field index; select indexed "
            "source/fields");
  both.source_ids = {"a"};
  EXPECT_EQ(shape(*store_->query(both)), (std::vector<std::string>{"r/a//m/loss: 1"}));

  // Source c registered /m/loss only with its second observation; the first,
  // cut at /m, cannot say whether it had a value there.
  ingest("r", "c", {{3, R"({"m":[0]})"}, {4, R"({"m":{"loss":2}})"}});
  auto c = request({"r"}, {"/m/loss"});
  c.source_ids = {"c"};
  EXPECT_EQ(error_text(store_->query(c)),
            "invalid input: field coverage is incomplete in a truncated snapshot index; narrow "
            "source/time filters");
  // Later observations cut at /m are plain gaps.
  ingest("r", "c", {{5, R"({"m":[0]})"}});
  c.axis = "wall_time";
  c.from = 4;
  auto later = store_->query(c);
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_EQ(later->series[0].values, (std::vector<std::optional<double>>{2.0, std::nullopt}));
}

TEST_F(SnapshotReadTest, QueryFailsOnADamagedExclusionList) {
  ingest("r", "a", {{1, R"({"v":1})"}});
  auto raw = sqlite::Connection::open(db_path().string());
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->exec("UPDATE chart_observations SET exclusions_json='[1]'"));
  auto r = store_->query(request({"r"}, {"/v"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Json>()) << r.error().to_string();
}

TEST_F(SnapshotReadTest, QueryProjectionBudgetAtItsBoundary) {
  // 15625 observations x 64 paths is exactly the slot budget.
  std::vector<Obs> obs(256, Obs{1});
  obs[0].state = wide_state(64);
  ingest("r", "a", obs);
  obs[0].state = "{}";
  for (int i = 1; i < 15625 / 256; ++i) ingest("r", "a", obs);
  ingest("r", "a", std::vector<Obs>(15625 % 256, Obs{1}));
  auto req = request({"r"}, wide_paths(64), 1);
  EXPECT_EQ(error_text(store_->query(req)), "<ok>");
  ingest("r", "a", {{2}});
  EXPECT_EQ(error_text(store_->query(req)),
            "invalid input: snapshot projection budget exceeded; narrow query");
}

TEST_F(SnapshotReadTest, QueryOutputBudgets) {
  // Three sources x 600 observations x 64 paths.
  // 600 observations of a source, the first setting 64 numbers.
  const auto ingest_wide = [&](const std::string& run_id, const std::string& source) {
    std::vector<Obs> obs(200, Obs{1});
    obs[0].state = wide_state(64);
    for (int i = 0; i < 3; ++i) {
      ingest(run_id, source, obs);
      obs[0].state = "{}";
    }
  };
  for (const char* source : {"a", "b", "c"}) ingest_wide("r", source);
  EXPECT_EQ(error_text(store_->query(request({"r"}, wide_paths(64), 600))),
            "invalid input: snapshot query output budget exceeded; narrow query");
  // 3 x 64 x 520 = 99840 points pass.
  EXPECT_EQ(error_text(store_->query(request({"r"}, wide_paths(64), 520))), "<ok>");

  // Long sessions make 76800 points cost more than 16 MiB.
  const std::string long_a(100, 'a');
  const std::string long_b(100, 'b');
  for (const std::string& source : {long_a, long_b}) ingest_wide("r2", source);
  EXPECT_EQ(error_text(store_->query(request({"r2"}, wide_paths(64), 600))),
            "invalid input: snapshot query response exceeds 16 MiB; narrow query");
  EXPECT_EQ(error_text(store_->query(request({"r2"}, wide_paths(64), 400))), "<ok>");
}

TEST_F(SnapshotReadTest, QueryScanBudget) {
  std::vector<Obs> obs(256, Obs{1, R"({"v":1})"});
  for (int i = 0; i < 100000 / 256; ++i) ingest("r", "a", obs);
  ingest("r", "a", std::vector<Obs>(100000 % 256, Obs{1}));
  EXPECT_EQ(error_text(store_->query(request({"r"}, {"/v"}, 1))), "<ok>");
  ingest("r", "a", {{1}});
  EXPECT_EQ(error_text(store_->query(request({"r"}, {"/v"}, 1))),
            "invalid input: snapshot query scan budget exceeded; narrow run/source/time filters");
}

// A scan reads a bounded number of observations per statement and gives way
// to a restart of the log between statements, so each statement must seek
// to where the one before stopped: one that walked the source's
// observations from the first again (or from the range's lower bound) would
// do more work the later it comes, and on a long run its single step would
// outlast a restart's wait, under readers that overlap, for good. Two
// sources, of distinct and of equal observation times, each over many
// statements, read on every axis with and without bounds: the last
// statement of the scan does no more work than the first, and every
// observation in the range is scanned.
TEST_F(SnapshotReadTest, EachStatementOfAScanGoesOnWhereTheOneBeforeStopped) {
  // Many statements' worth.
  constexpr int observations_per_source = 8 * 1024;
  constexpr int page = 256;
  for (const std::string source : {"a", "b"}) {
    for (int first = 0; first < observations_per_source; first += page) {
      std::vector<Obs> obs;
      for (int i = first; i < first + page; ++i)
        obs.push_back(Obs{source == "a" ? 1000 + i : 1000, R"({"v":1})", {{"step", i}}});
      ingest("r", source, obs);
    }
  }
  const std::optional<std::int64_t> none;
  struct Case {
    std::string axis;
    std::optional<std::int64_t> from, to;
    std::size_t a_observations, b_observations;
  } cases[] = {
      {"wall_time", none, none, observations_per_source, observations_per_source},
      {"wall_time", 1000, none, observations_per_source, observations_per_source},
      {"wall_time", 1000, 1000 + observations_per_source, observations_per_source,
       observations_per_source},
      {"elapsed", 0, none, observations_per_source, observations_per_source},
      {"step", 0, observations_per_source, observations_per_source, observations_per_source},
      // Half the range of "a": every observation of "b" is at its first time.
      {"wall_time", 1000 + observations_per_source / 2, none, observations_per_source / 2, 0},
      {"elapsed", observations_per_source / 2, none, observations_per_source / 2, 0},
  };
  const std::vector<std::string> runs{"r"};
  const std::vector<std::string> paths{"/v"};
  for (const Case& c : cases) {
    const std::string name = c.axis + " from " + (c.from ? std::to_string(*c.from) : "-");
    std::vector<std::int64_t> work;
    store_->set_scan_part_hook([&](std::int64_t steps) { work.push_back(steps); });
    auto read = store_->projection(runs, {}, paths, c.axis, c.from, c.to);
    ASSERT_TRUE(read) << name << ": " << read.error().to_string();
    std::map<std::string, std::size_t> sizes;
    for (const auto& [key, group] : read->groups) sizes[key.second] = group.size();
    EXPECT_EQ(sizes["a"], c.a_observations) << name;
    EXPECT_EQ(sizes["b"], c.b_observations) << name;
    ASSERT_GE(work.size(), 16u) << name;
    for (std::size_t i = 0; i < work.size(); ++i)
      EXPECT_LE(work[i], 2 * work.front()) << name << ", statement " << i;
  }
}

// One source "a" of run "r" whose observations, one a nanosecond from 1000
// on with the step counting from 0, take many statements of a scan.
class LongSourceTest : public SnapshotReadTest {
 protected:
  static constexpr int observations = 8 * 1024;

  void fill_long_source() {
    constexpr int page = 256;
    for (int first = 0; first < observations; first += page) {
      std::vector<Obs> obs;
      for (int i = first; i < first + page; ++i)
        obs.push_back(Obs{1000 + i, R"({"v":1})", {{"step", i}}});
      ingest("r", "a", obs);
    }
  }
};

// A bound is a seek on every axis: a read of the last eighth of a source's
// observations, or of its first, costs about an eighth of the read of all of
// them, not the walk of those before or after it.
TEST_F(LongSourceTest, ABoundCostsWhatItAnswers) {
  fill_long_source();
  const std::vector<std::string> runs{"r"};
  const std::vector<std::string> paths{"/v"};
  const auto work_of = [&](const std::string& axis, std::optional<std::int64_t> from,
                           std::optional<std::int64_t> to) {
    std::int64_t work = 0;
    store_->set_scan_part_hook([&](std::int64_t steps) { work += steps; });
    auto read = store_->projection(runs, {}, paths, axis, from, to);
    EXPECT_TRUE(read) << read.error().to_string();
    return work;
  };
  constexpr std::int64_t last_eighth = observations - observations / 8;
  constexpr std::int64_t first_eighth = observations / 8;
  const std::optional<std::int64_t> none;
  struct Case {
    std::string axis;
    std::optional<std::int64_t> from, to;
  } cases[] = {
      {"wall_time", 1000 + last_eighth, none},
      {"elapsed", last_eighth, none},
      {"step", last_eighth, none},
      {"step", none, first_eighth},
      {"step", last_eighth, observations},
      {"wall_time", none, 1000 + first_eighth},
  };
  for (const Case& c : cases) {
    const std::int64_t all = work_of(c.axis, none, none);
    const std::int64_t eighth = work_of(c.axis, c.from, c.to);
    EXPECT_LE(eighth, all / 6) << c.axis << " from " << c.from.value_or(-1) << " to "
                               << c.to.value_or(-1) << ": " << eighth << " of " << all;
  }
}

// A read whose client left is cancelled through its control, and its scan
// asks as it reads rows: it stops within the statement it was in, whatever
// remains to scan, and so does a read past its deadline.
TEST_F(LongSourceTest, ACancelledSeriesReadStopsWithinAPart) {
  fill_long_source();
  struct Case {
    std::string name;
    bool cancel;  // else the deadline passes
    std::string error;
  } cases[] = {
      {"cancelled", true, "invalid input: table read cancelled"},
      {"past its deadline", false,
       "invalid input: table read exceeded 30 seconds; narrow run/source/field selection"},
  };
  for (const Case& c : cases) {
    // A deadline near at hand: the hook at the first part's end waits for
    // the clock to pass it.
    const auto deadline =
        TableReadControl::Clock::now() + std::chrono::milliseconds(c.cancel ? 60000 : 50);
    const TableReadControl control(deadline);
    std::size_t parts = 0;
    store_->set_scan_part_hook([&](std::int64_t) {
      ++parts;
      if (c.cancel) control.cancel();
      while (!c.cancel && TableReadControl::Clock::now() <= deadline) std::this_thread::yield();
    });
    EXPECT_EQ(error_text(store_->query(request({"r"}, {"/v"}), control)), c.error) << c.name;
    // The deadline may pass before the scan begins on a busy machine.
    EXPECT_LE(parts, 1u) << c.name;
    if (c.cancel) {
      EXPECT_EQ(parts, 1u) << c.name;
    }
  }
}

TEST_F(SnapshotReadTest, IngestionProceedsWhileAQueryAssemblesItsAnswer) {
  ingest("r", "a", {{1, R"({"v":1})"}, {2, R"({"v":2})"}});
  const auto query = [&] { return store_->query(request({"r"}, {"/v"})); };
  auto [r, ingested_meanwhile, added] = read_while_ingesting(query, "r", "a", {{3, R"({"v":3})"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(ingested_meanwhile);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added) << added->error().to_string();
  // The answer is the scan's: the observation ingested meanwhile is not in it.
  EXPECT_EQ(shape(*r), (std::vector<std::string>{"r/a//v: 1 2"}));
  EXPECT_EQ(shape(*store_->query(request({"r"}, {"/v"}))),
            (std::vector<std::string>{"r/a//v: 1 2 3"}));
}

}  // namespace
