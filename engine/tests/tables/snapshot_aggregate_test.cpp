// The aggregate view over stored snapshots: its answer, group keys, the
// measures and their sums, the ranking of groups, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_read_fixture.hpp"
#include "wem/core/snapshot_views.hpp"

namespace {
using namespace wem;
using wem::testing::TableReadTest;

// Aggregates small stored tables and compares the answers as text. request() fills in run r1, and
// aggregate() hands the store the Sources selected so far with a control for that read. keys() and
// value_of() shrink an answer to a short string or return the error's text, so one EXPECT_EQ
// serves for successes and refusals alike. Storing again under the same Source id adds a newer
// snapshot, and the reads answer from that one.
class SnapshotAggregateTest : public TableReadTest {
 protected:
  static SnapshotAggregateRequest request(std::string path, std::vector<std::string> group_by,
                                          std::vector<SnapshotMeasure> measures) {
    SnapshotAggregateRequest r;
    r.run_ids = {"r1"};
    r.path = std::move(path);
    r.group_by = std::move(group_by);
    r.measures = std::move(measures);
    return r;
  }
  EngineResult<SnapshotAggregateResponse> aggregate(const SnapshotAggregateRequest& r) {
    return store_->snapshot_aggregate(r, sources_, control());
  }
  // "key" of each answered group, joined by spaces, or the error.
  std::string keys(const SnapshotAggregateRequest& r) {
    auto answered = aggregate(r);
    if (!answered) return answered.error().to_string();
    std::string out;
    for (const auto& g : answered->groups) out += (out.empty() ? "" : " ") + g.key;
    return out;
  }
  // The one value of measure "m" in the first group's first series, as
  // "text" or "text~" when approximate, or the error.
  std::string value_of(const SnapshotAggregateRequest& r) {
    auto answered = aggregate(r);
    if (!answered) return answered.error().to_string();
    // Needs at least one group with one series, so callers store a table that has a matching row.
    const auto* v = answered->groups.at(0).series.at(0).measures.find("m");
    return v->value.text + (v->approximate ? "~" : "");
  }
  static SnapshotMeasure measure(std::string id, SnapshotAggregation op,
                                 std::optional<std::string> path) {
    return SnapshotMeasure{std::move(id), op, std::move(path)};
  }
};

TEST_F(SnapshotAggregateTest, AnswersGroupsWithMeasuresPerSource) {
  // Group x has three rows here: -3 and 2.50 are counted and sum to -0.5, while "n" goes to
  // non_numeric. The row with k "y" exists to form a second group.
  store("r1", "a", R"({"t":[{"k":"x","v":-3},{"k":"x","v":2.50},{"k":"x","v":"n"},{"k":"y"}]})");
  // A null value counts as missing, so this series has count 0 for both numeric measures, and its
  // sum is a missing cell, not 0.
  store("r1", "b", R"({"t":[{"k":"x","v":null}]})", 2000);
  auto r = request("/t", {"/k"},
                   {measure("n", SnapshotAggregation::count, std::nullopt),
                    measure("s", SnapshotAggregation::sum, "/v"),
                    measure("lo", SnapshotAggregation::min, "/v")});
  // Cuts the groups shown but not the totals: the answer has one group, yet total_groups is 2 and
  // matched_rows is 5.
  r.limit = 1;
  // The minimum is -3, but minimum_magnitude is 2.50, the smaller absolute value, and keeps its
  // stored text with the trailing zero.
  EXPECT_EQ(
      answer(aggregate(r)),
      R"({"groups":[{"cells":[{"kind":"string","text":"x","truncated":false}],)"
      R"("key":"[[\"string\",\"x\"]]","series":[)"
      R"({"measures":{"lo":{"approximate":false,"count":2,)"
      R"("minimum_magnitude":{"kind":"number","text":"2.50","truncated":false},"missing":0,)"
      R"("non_numeric":1,"value":{"kind":"number","text":"-3","truncated":false}},)"
      R"("n":{"approximate":false,"count":3,"missing":0,"non_numeric":0,)"
      R"("value":{"kind":"number","text":"3","truncated":false}},)"
      R"("s":{"approximate":true,"count":2,"missing":0,"non_numeric":1,)"
      R"("value":{"kind":"number","text":"-0.5","truncated":false}}},)"
      R"("run_id":"r1","snapshot_id":"1","source_id":"a"},)"
      R"({"measures":{"lo":{"approximate":false,"count":0,)"
      R"("minimum_magnitude":{"kind":"missing","text":"","truncated":false},"missing":1,)"
      R"("non_numeric":0,"value":{"kind":"missing","text":"","truncated":false}},)"
      R"("n":{"approximate":false,"count":1,"missing":0,"non_numeric":0,)"
      R"("value":{"kind":"number","text":"1","truncated":false}},)"
      R"("s":{"approximate":false,"count":0,"missing":1,"non_numeric":0,)"
      R"("value":{"kind":"missing","text":"","truncated":false}}},)"
      R"("run_id":"r1","snapshot_id":"2","source_id":"b"}]}],"limit":1,"matched_rows":5,)"
      R"("offset":0,"snapshots":[{"label":"trainer","node_id":null,"observed_at_ns":1000,)"
      R"("rank":null,"role":"trainer","row_count":4,"run_id":"r1","snapshot_id":"1",)"
      R"("source_id":"a"},{"label":"trainer","node_id":null,"observed_at_ns":2000,"rank":null,)"
      R"("role":"trainer","row_count":1,"run_id":"r1","snapshot_id":"2","source_id":"b"}],)"
      R"("total_groups":2})");
}

TEST_F(SnapshotAggregateTest, GroupsEqualNumbersTogetherAndKeepKindsApart) {
  store(
      "r1", "a",
      R"({"t":{"a":{"g":1},"b":{"g":1.0},"c":{"g":10e-1},"d":{"g":0},"e":{"g":-0.0},)"
      R"("f":{"g":true},"h":{"g":"true"},"i":{"g":null},"j":{},"k":{"g":-2.50},"l":{"g":1500}}})");
  auto r = request("/t", {"/g"}, {measure("m", SnapshotAggregation::count, std::nullopt)});
  r.limit = 20;
  // Eleven rows fall into eight groups: 1, 1.0 and 10e-1 share 0.1e1, and 0 and -0.0 share 0.
  // Groups are ordered by key text, not by number, so 1500 as 0.15e4 comes before 1 as 0.1e1,
  // because "5" sorts before "e".
  EXPECT_EQ(keys(r),
            R"([["boolean","true"]] [["missing",null]] [["null",null]] [["number","-0.25e1"]] )"
            R"([["number","0"]] [["number","0.15e4"]] [["number","0.1e1"]] [["string","true"]])");
  // With the row's own key in front, the equal numbers of rows a, b and c no longer meet, and the
  // first group is row a alone.
  r.group_by = {"$key", "/g"};
  r.limit = 1;
  EXPECT_EQ(keys(r), R"([["string","a"],["number","0.1e1"]])");
  // A single array among the group values refuses the whole read, although the rows of Source a
  // could still be grouped.
  store("r1", "b", R"({"t":{"z":{"g":[1]}}})");
  r.group_by = {"/g"};
  EXPECT_EQ(keys(r), "invalid input: group_by values must be scalar, missing, or null");
}

// Columns of plain integers are summed exactly even past 64 bits and carry no "~"; a fraction or
// exponent among the values makes the result approximate, even when it is whole, as in 29.0.
// Adding doubles from left to right would lose the 1e-100 of the third case when 1e50 is added,
// and would reach infinity in the fourth.
TEST_F(SnapshotAggregateTest, SumsExactlyThenRoundsOnceFromTheExactTotal) {
  // Expected values are those of Python's math.fsum over the same values.
  const struct {
    std::string values;
    std::string expected;
  } cases[] = {
      {"19,10.0", "29.0~"},
      {"0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1", "1.0~"},
      {"1e100,1.0,-1e100,1e-100,1e50,-1.0,-1e50", "1e-100~"},
      {"1e308,1e308,-1e308", "1e308~"},
      {"9223372036854775807,9223372036854775807,18446744073709551615", "36893488147419103229"},
      {"-9223372036854775808,-1", "-9223372036854775809"},
      {"1e308,1e308", "invalid input: aggregate sum overflow or nonfinite result"},
  };
  // Each case is stored under the same Source id, so the sums also show that older snapshots are
  // left out: otherwise the second case would give 30.0 instead of 1.0.
  for (const auto& c : cases) {
    store(
        "r1", "a", R"({"t":[)" + [&] {
          std::string rows, sep;
          for (std::size_t at = 0, next; at != std::string::npos; at = next) {
            next = c.values.find(',', at);
            // For the last value find() gives npos, and substr with that length takes the rest of
            // the string.
            const std::string v = c.values.substr(at, next == std::string::npos ? next : next - at);
            rows += sep + R"({"v":)" + v + "}";
            sep = ",";
            // Steps over the comma only when one was found: npos + 1 wraps to 0 and would start
            // the loop again without end.
            if (next != std::string::npos) ++next;
          }
          return rows;
        }() + "]}");
    auto r = request("/t", {""}, {measure("m", SnapshotAggregation::sum, "/v")});
    // No row has this field, so all rows share the missing key and form the single group that
    // value_of() reads.
    r.group_by = {"/none"};
    EXPECT_EQ(value_of(r), c.expected) << c.values;
  }
}

TEST_F(SnapshotAggregateTest, RanksByTheLargestSeriesValueWithValuelessGroupsLast) {
  store("r1", "a", R"({"t":[{"k":"p","v":5},{"k":"q","v":50},{"k":"r","v":"x"},{"k":"s"}]})");
  store("r1", "b", R"({"t":[{"k":"p","v":100},{"k":"q","v":-7}]})");
  auto r = request("/t", {"/k"}, {measure("m", SnapshotAggregation::max, "/v")});
  // A group ranks by its best series: p has 5 and 100 and so counts as 100, q has 50 and -7 and
  // counts as 50. Source a alone would put p first.
  r.order = SnapshotAggregateOrder{"m", TableSortDirection::asc};
  EXPECT_EQ(keys(r), R"([["string","q"]] [["string","p"]] [["string","r"]] [["string","s"]])");
  // Only the groups with a value change places; r, whose value is text, and s, which has none,
  // stay last in key order.
  r.order->direction = TableSortDirection::desc;
  EXPECT_EQ(keys(r), R"([["string","p"]] [["string","q"]] [["string","r"]] [["string","s"]])");
  // The page is cut after ranking: p is skipped, then q and r are taken.
  r.offset = 1;
  r.limit = 2;
  EXPECT_EQ(keys(r), R"([["string","q"]] [["string","r"]])");
  r.order.reset();
  r.offset = 0;
  EXPECT_EQ(keys(r), R"([["string","p"]] [["string","q"]])");
}

TEST_F(SnapshotAggregateTest, MinAndMaxKeepTheTextOfTheFirstExtreme) {
  store("r1", "a", R"({"t":[{"v":1.0},{"v":1},{"v":-0.5},{"v":0},{"v":0.50},{"v":2e0}]})");
  auto r = request("/t", {"/none"}, {measure("m", SnapshotAggregation::max, "/v")});
  EXPECT_EQ(value_of(r), "2e0");
  r.measures[0].op = SnapshotAggregation::min;
  EXPECT_EQ(value_of(r), "-0.5");
  auto answered = aggregate(r);
  ASSERT_TRUE(answered);
  // Zero is passed over, or the answer would be 0. The text comes from -0.5 without its sign; the
  // later 0.50 is equal and does not replace it.
  EXPECT_EQ(answered->groups[0].series[0].measures.find("m")->minimum_magnitude->text, "0.5");
}

TEST_F(SnapshotAggregateTest, RefusesPastFiftyThousandGroups) {
  std::string rows;
  // The loop includes 50000, which makes 50001 distinct values, one group more than the limit.
  for (int i = 0; i <= 50000; ++i) rows += (i ? "," : "") + std::to_string(i);
  store("r1", "a", R"({"t":[)" + rows + "]}");
  auto r = request("/t", {"$value"}, {measure("m", SnapshotAggregation::count, std::nullopt)});
  EXPECT_EQ(keys(r), "invalid input: aggregate exceeds 50000 groups; narrow Sources/filters");
  // Keeps 0 to 49999, exactly 50000 groups: the limit itself is allowed, and it is counted after
  // filtering.
  r.filters = {{"$value", TableFilterOp::lt, "50000"}};
  auto answered = aggregate(r);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->total_groups, 50000u);
}

TEST_F(SnapshotAggregateTest, ChecksTheRequestBeforeReading) {
  // Nothing is stored or selected here, so the refusals come from the request alone. A sum needs a
  // path, whereas the count measures above go without one.
  auto r = request("/t", {"/k"}, {measure("m", SnapshotAggregation::sum, std::nullopt)});
  EXPECT_EQ(keys(r), "invalid input: numeric measures require a path");
  r.measures[0].path = "/v";
  r.path = "t";
  EXPECT_EQ(keys(r),
            "protocol error: invalid snapshot: field path must be an RFC 6901 JSON pointer");
}

}  // namespace
