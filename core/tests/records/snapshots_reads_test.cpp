// Requests and responses of the snapshot reads and of the chart catalog.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "wem/core/snapshot_reads.hpp"

namespace {
using namespace wem;

// The message is compared without its position, which to_string() would append. A row can
// therefore expect either "<read>" or a bare message through the same string comparison.
template <class T>
std::string read_message(std::string_view text) {
  auto r = T::deserialize(text);
  return r ? "<read>" : r.error().message;
}

// Writes the value tree that to_value() returns. Its keys come out sorted, while serialize() keeps
// the declared member order.
std::string free_form(const json::Value& v) { return json::to_string(v); }

// Members are matched by name, and unknown keys such as `x` are skipped, nested content included.
// A repeated known key fails even when the values are equal. An explicit null is accepted for the
// optional cursor but refused for `limit` and `source_ids`, although both may be left out. When
// several required members are absent, the one declared first is reported: `{}` read as a diff
// names `before_id`.
TEST(SnapshotRequests, ObjectForm) {
  struct Case {
    // The instantiations of read_message share this signature, so a plain function pointer lets
    // rows for different record types stand in one table.
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  } cases[] = {
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","x":{"a":[1,[{}],null]}})", "<read>"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","run_id":"r"})",
       "duplicate field `run_id`"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","limit":null})",
       "invalid type: null, expected usize"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","limit":-1})",
       "invalid value: integer `-1`, expected usize"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","limit":10.0})",
       "invalid type: floating point `10.0`, expected usize"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","limit":0,"after_source_id":null})",
       "<read>"},
      {read_message<SnapshotLatestRequest>, R"({"run_id":"r","source_ids":null})",
       "invalid type: null, expected a sequence"},
      {read_message<SnapshotLatestRequest>, "true",
       "invalid type: boolean `true`, expected struct SnapshotLatestRequest"},
      {read_message<SnapshotHistoryRequest>, R"({"run_id":"r","from":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {read_message<SnapshotHistoryRequest>, R"({"run_id":"r","to":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_message<SnapshotQueryRequest>, R"({"paths":[]})", "missing field `run_ids`"},
      {read_message<SnapshotQueryRequest>, R"({})", "missing field `run_ids`"},
      {read_message<SnapshotQueryRequest>, R"({"run_ids":[]})", "missing field `paths`"},
      {read_message<SnapshotDiffRequest>, R"({"before_id":"5","after_id":6})",
       "invalid type: string \"5\", expected i64"},
      {read_message<SnapshotDiffRequest>, R"({"after_id":6})", "missing field `before_id`"},
      {read_message<SnapshotDiffRequest>, R"({})", "missing field `before_id`"},
      {read_message<ChartCatalogRequest>, R"({})", "missing field `run_ids`"},
      {read_message<ChartCatalogRequest>, R"({"limit":5,"run_ids":["a"],"z":null})", "<read>"},
      {read_message<ChartCatalogRequest>, R"({"run_ids":[],"run_ids":[]})",
       "duplicate field `run_ids`"},
      {read_message<ChartCatalogRequest>, R"({"run_ids":[]})", "<read>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;

  // A member is known to be missing once the closing brace is reached, so `{}` reports column 2.
  EXPECT_EQ(SnapshotLatestRequest::deserialize("{}").error().to_string(),
            "missing field `run_id` at line 1 column 2");
  // The path names the member being read, and the column is that of the last character of the
  // refused value: `null` fills columns 23 to 26.
  EXPECT_EQ(SnapshotLatestRequest::deserialize(R"({"run_id":"r","limit":null})")
                .error()
                .to_string_with_path(),
            "limit: invalid type: null, expected usize at line 1 column 26");
}

// Elements are assigned by position. Trailing members that have defaults may be left off, so
// `["r"]` is a full latest request, yet the count in a length error is that of all members, not of
// the required ones. One element too many is reported as trailing characters rather than as a
// length error.
TEST(SnapshotRequests, ArrayForm) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  } cases[] = {
      {read_message<SnapshotLatestRequest>, "[]",
       "invalid length 0, expected struct SnapshotLatestRequest with 4 elements"},
      {read_message<SnapshotLatestRequest>, R"(["r"])", "<read>"},
      {read_message<SnapshotLatestRequest>, R"(["r",[],50,null])", "<read>"},
      {read_message<SnapshotLatestRequest>, R"(["r",[],50,null,1])", "trailing characters"},
      {read_message<SnapshotHistoryRequest>, "[]",
       "invalid length 0, expected struct SnapshotHistoryRequest with 6 elements"},
      {read_message<SnapshotHistoryRequest>, R"(["r",[],null,1,2])", "<read>"},
      {read_message<SnapshotQueryRequest>, R"([["r"]])",
       "invalid length 1, expected struct SnapshotQueryRequest with 7 elements"},
      {read_message<SnapshotQueryRequest>, R"([["r"],["/a"]])", "<read>"},
      {read_message<SnapshotQueryRequest>, R"([["r"],["/a"],[],"step",null,null,5,"values"])",
       "trailing characters"},
      {read_message<SnapshotDiffRequest>, "[1]",
       "invalid length 1, expected struct SnapshotDiffRequest with 2 elements"},
      {read_message<SnapshotDiffRequest>, "[1,2,3]", "trailing characters"},
      {read_message<ChartCatalogRequest>, "[]",
       "invalid length 0, expected struct ChartCatalogRequest with 1 element"},
      {read_message<ChartCatalogRequest>, R"([["a","b"]])", "<read>"},
      {read_message<ChartCatalogRequest>, R"([["a"],["b"]])", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;

  EXPECT_EQ(
      SnapshotLatestRequest::deserialize("[]").error().to_string(),
      "invalid length 0, expected struct SnapshotLatestRequest with 4 elements at line 1 column 2");
  // The third element lands in `limit`, and the absent fourth leaves the cursor empty.
  auto latest = SnapshotLatestRequest::deserialize(R"(["r",["s"],50])");
  EXPECT_EQ(*latest, (SnapshotLatestRequest{"r", {"s"}, 50, std::nullopt}));
  // The outer array is the record and the inner one its single member, which is why
  // `[["a"],["b"]]` in the table is one element too many.
  auto catalog = ChartCatalogRequest::deserialize(R"([["a","b"]])");
  EXPECT_EQ(catalog->run_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(SnapshotRequests, Defaults) {
  EXPECT_EQ(*SnapshotLatestRequest::deserialize(R"({"run_id":"r"})"),
            (SnapshotLatestRequest{"r", {}, 100, std::nullopt}));
  EXPECT_EQ(*SnapshotHistoryRequest::deserialize(R"({"run_id":"r"})"),
            (SnapshotHistoryRequest{"r", {}, std::nullopt, std::nullopt, std::nullopt, 100}));
  // `from` holds the lowest signed 64-bit value, which must be read without overflowing. C++ has
  // no direct literal for it, since the minus sign applies to a positive number that is already
  // out of range; hence numeric_limits in the expected value.
  auto history = SnapshotHistoryRequest::deserialize(
      R"({"to":-2,"from":-9223372036854775808,"before_id":7,"run_id":"r","limit":3})");
  EXPECT_EQ(*history,
            (SnapshotHistoryRequest{"r", {}, 7, std::numeric_limits<std::int64_t>::min(), -2, 3}));
  // Required means present, not filled: both lists may be empty.
  auto query = SnapshotQueryRequest::deserialize(R"({"run_ids":[],"paths":[]})");
  EXPECT_EQ(query->axis, "wall_time");
  EXPECT_EQ(query->max_points, 1600u);
  EXPECT_EQ(query->thin, SeriesThinning{});
  // Both are optionals, so this tests for presence; a stored 0 would count as set and fail.
  EXPECT_FALSE(query->from || query->to);
  EXPECT_EQ(*SnapshotDiffRequest::deserialize(R"({"after_id":2,"before_id":1})"),
            (SnapshotDiffRequest{1, 2}));
}

// The members left unset come out as zero times, sequence 0, schema version 1 and empty axes. The
// state is set explicitly so that it is written as `{}`.
StoredSnapshot stored(std::int64_t id) {
  StoredSnapshot s;
  s.id = id;
  s.run_id = "r";
  s.source_id = "src";
  s.snapshot.source_session_id = "s";
  s.snapshot.state = json::Object();
  return s;
}

// An empty optional is written as null instead of being left out, so the key is present with and
// without a cursor.
TEST(SnapshotResponses, PagingCursorsAreWrittenAsNull) {
  SnapshotLatestResponse latest{{stored(1)}, std::nullopt};
  EXPECT_EQ(latest.serialize(),
            R"({"snapshots":[{"id":1,"run_id":"r","source_id":"src","ingested_at_ns":0,)"
            R"("source_session_id":"s","sequence":0,"observed_at_ns":0,"schema_version":1,)"
            R"("axes":{},"state":{}}],"next_source_id":null})");
  EXPECT_EQ(free_form(SnapshotHistoryPage{{}, std::nullopt}.to_value()),
            R"({"next_before_id":null,"snapshots":[]})");
  EXPECT_EQ(SnapshotHistoryPage({{}, 4}).serialize(), R"({"snapshots":[],"next_before_id":4})");
}

// An empty `before` or `after` drops its key, while one that holds a JSON null is written as null.
// This keeps "had no value" apart from "was null": `/added` has no `before`, but `/n` has
// `"before":null`.
TEST(SnapshotResponses, DiffChangesAndKeyOrder) {
  SnapshotDiffResponse diff{3, 9, {}, true};
  diff.changes.push_back({"/added", SnapshotChangeKind::added, std::nullopt, json::Value(1)});
  // Parsing keeps the number's own text; a double holding 1.5 could not bring back the trailing
  // zero expected below.
  diff.changes.push_back(
      {"/gone", SnapshotChangeKind::removed, *json::parse("1.50"), std::nullopt});
  diff.changes.push_back({"/n", SnapshotChangeKind::changed, json::Value(nullptr), json::Value(1)});
  EXPECT_EQ(diff.serialize(),
            R"({"before_id":3,"after_id":9,"changes":[{"path":"/added","kind":"added","after":1},)"
            R"({"path":"/gone","kind":"removed","before":1.50},)"
            R"({"path":"/n","kind":"changed","before":null,"after":1}],"truncated":true})");
  EXPECT_EQ(free_form(diff.to_value()),
            R"({"after_id":9,"before_id":3,"changes":[{"after":1,"kind":"added","path":"/added"},)"
            R"({"before":1.50,"kind":"removed","path":"/gone"},)"
            R"({"after":1,"before":null,"kind":"changed","path":"/n"}],"truncated":true})");
}

// The lists of a series run in parallel: index 1 describes snapshot 2 at axis 20, with no value.
// Such a point must stay as null, since dropping it would shift the later values against the other
// lists. JSON has no infinity, so that is written as null too and can't be told from a missing
// value.
TEST(SnapshotResponses, QuerySeriesKeepsNullPoints) {
  SnapshotQueryResponse query{"step", {}};
  query.series.push_back({"r",
                          "src",
                          "/loss",
                          {1, 2, 3},
                          {"s", "s", "s"},
                          {0, 1, 2},
                          {10, 20, 30},
                          {-1, 0, 5},
                          {2.0, std::nullopt, std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(query.serialize(),
            R"({"axis":"step","series":[{"run_id":"r","source_id":"src","path":"/loss",)"
            R"("snapshot_ids":[1,2,3],"source_session_ids":["s","s","s"],"sequences":[0,1,2],)"
            R"("axes":[10,20,30],"observed_at_ns":[-1,0,5],"values":[2.0,null,null]}]})");
  EXPECT_EQ(free_form(query.to_value()),
            R"({"axis":"step","series":[{"axes":[10,20,30],"observed_at_ns":[-1,0,5],)"
            R"("path":"/loss","run_id":"r","sequences":[0,1,2],"snapshot_ids":[1,2,3],)"
            R"("source_id":"src","source_session_ids":["s","s","s"],"values":[2.0,null,null]}]})");
}

// Empty optionals are written as null here, unlike the `before` and `after` of a diff change.
TEST(ChartCatalog, BothWrittenForms) {
  ChartCatalogResponse catalog;
  catalog.runs = {{"r1", 0, std::nullopt, std::nullopt}, {"r2", 2, 5, 9}};
  ChartMetric metric{"/loss", "loss", ChartGroup::throughput, std::nullopt, {"r2"}, {}};
  metric.sources.push_back(
      {"r2", "src", "trainer", "trainer", std::nullopt, std::nullopt, true, std::nullopt, 9});
  metric.sources.push_back({"r2", "src2", "w", "worker", 1, "n1", false, 0.25, 8});
  // The list takes a copy of `metric`, so its sources must be in place before this line.
  catalog.metrics = {metric};
  catalog.defaults = {"/loss"};
  catalog.axes = {"epoch", "step"};
  EXPECT_EQ(catalog.serialize(),
            R"({"runs":[{"run_id":"r1","snapshot_count":0,"first_observed_at_ns":null,)"
            R"("last_observed_at_ns":null},{"run_id":"r2","snapshot_count":2,)"
            R"("first_observed_at_ns":5,"last_observed_at_ns":9}],)"
            R"("metrics":[{"path":"/loss","name":"loss","group":"Throughput","unit":null,)"
            R"("run_ids":["r2"],"sources":[{"run_id":"r2","source_id":"src","label":"trainer",)"
            R"("role":"trainer","rank":null,"node_id":null,"primary":true,"latest_value":null,)"
            R"("observed_at_ns":9},{"run_id":"r2","source_id":"src2","label":"w","role":"worker",)"
            R"("rank":1,"node_id":"n1","primary":false,"latest_value":0.25,"observed_at_ns":8}]}],)"
            R"("defaults":["/loss"],"axes":["epoch","step"],"truncated":false})");
  EXPECT_EQ(free_form(catalog.to_value()),
            R"({"axes":["epoch","step"],"defaults":["/loss"],"metrics":[{"group":"Throughput",)"
            R"("name":"loss","path":"/loss","run_ids":["r2"],"sources":[{"label":"trainer",)"
            R"("latest_value":null,"node_id":null,"observed_at_ns":9,"primary":true,"rank":null,)"
            R"("role":"trainer","run_id":"r2","source_id":"src"},{"label":"w",)"
            R"("latest_value":0.25,"node_id":"n1","observed_at_ns":8,"primary":false,"rank":1,)"
            R"("role":"worker","run_id":"r2","source_id":"src2"}],"unit":null}],)"
            R"("runs":[{"first_observed_at_ns":null,"last_observed_at_ns":null,"run_id":"r1",)"
            R"("snapshot_count":0},{"first_observed_at_ns":5,"last_observed_at_ns":9,)"
            R"("run_id":"r2","snapshot_count":2}],"truncated":false})");
}

// The order is that of the enumerators, not of the written names: training stands before
// throughput, though "Throughput" sorts before "Training".
TEST(ChartCatalog, GroupsCompareInDeclaredOrderAndWriteCapitalised) {
  const ChartGroup order[] = {ChartGroup::training, ChartGroup::throughput, ChartGroup::pipeline,
                              ChartGroup::resources, ChartGroup::other};
  const char* texts[] = {"Training", "Throughput", "Pipeline", "Resources", "Other"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json::enum_name(order[i]), texts[i]);
    // Comparing neighbours is enough because `<` is transitive; index 0 has no predecessor.
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
}

}  // namespace
