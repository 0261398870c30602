// The field checks shared by the snapshot views and the panel views: the
// texts, and which check answers first.
#include "wem/core/snapshot_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wem/core/json.hpp"

namespace {
using namespace wem;

template <class T>
std::string read_text(std::string_view text) {
  auto r = T::deserialize(text);
  return r ? "<read>" : r.error().to_string_with_path();
}

template <class Result>
std::string outcome(const Result& r) {
  return r ? "<ok>" : r.error();
}

TEST(SnapshotFields, OneField) {
  const std::string rfc = "invalid snapshot: field path must be an RFC 6901 JSON pointer";
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"$key", "<ok>"},
      {"$value", "<ok>"},
      {"", "<ok>"},
      {"/a/b~0~1", "<ok>"},
      {"a/b", rfc},
      {"$keys", rfc},
      {"/" + std::string(4096, 'a'), rfc},
      {"/a~2", "invalid snapshot: invalid JSON pointer escape"},
      // The NUL test comes first, also ahead of the escape fault.
      {std::string("/a~2\0", 5), "snapshot field paths must not contain null characters"},
      {std::string("$key\0", 5), "snapshot field paths must not contain null characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(snapshot_views::validate_snapshot_field(c.path)), c.expected) << c.path;
  }
}

TEST(SnapshotFields, Lists) {
  const std::string bounds = "field paths require 1..4 unique entries";
  const struct {
    std::vector<std::string> fields;
    std::string expected;
  } cases[] = {
      {{"$key", "/a/b"}, "<ok>"},
      {{""}, "<ok>"},
      {{}, bounds},
      {{"/a", "/b", "/c", "/d", "/e"}, bounds},
      {{"/a", "/a"}, bounds},
      // A repeat is found before a malformed entry; entries are judged in order.
      {{"x", "x"}, bounds},
      {{"/a", "x", "/b~2"}, "invalid snapshot: field path must be an RFC 6901 JSON pointer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(snapshot_views::paths(c.fields, 1, 4)), c.expected);
  }
  EXPECT_EQ(outcome(snapshot_views::paths({"/a"}, 0, 0)),
            "field paths require 0..0 unique entries");
}

TEST(SnapshotFields, AggregationNames) {
  for (auto [op, name] : {std::pair{SnapshotAggregation::count, "\"count\""},
                          std::pair{SnapshotAggregation::sum, "\"sum\""},
                          std::pair{SnapshotAggregation::min, "\"min\""},
                          std::pair{SnapshotAggregation::max, "\"max\""}}) {
    EXPECT_EQ(json::to_json(op), name);
  }
}

TEST(SnapshotViewRequests, ReadingRefusals) {
  using Read = std::string (*)(std::string_view);
  const Read records = read_text<SnapshotRecordsRequest>;
  const Read aggregate = read_text<SnapshotAggregateRequest>;
  const std::string base = R"("run_ids":["r"],"path":"/t")";
  const std::string agg =
      "{" + base + R"(,"group_by":["$key"],"measures":[{"id":"n","op":"count"}])";
  const struct {
    Read read;
    std::string text;
    std::string expected;
  } cases[] = {
      {records, "{" + base + "}", "missing field `identity_paths` at line 1 column 29"},
      {records, "{}", "missing field `run_ids` at line 1 column 2"},
      {records, R"({"group_by":[]})",
       "group_by: unknown field `group_by`, expected one of `run_ids`, `source_ids`, `path`, "
       "`columns`, `snapshot_ids`, `search`, `filters`, `sort`, `offset`, `limit`, "
       "`identity_paths` at line 1 column 11"},
      {records, R"([["r"],[],"/t",null,null,null,[],null])",
       "invalid length 10, expected struct SnapshotRecordsRequest with 11 elements at line 1 "
       "column 38"},
      {records, R"([["r"],[],"/t"])",
       "invalid length 3, expected struct SnapshotRecordsRequest with 11 elements at line 1 "
       "column 15"},
      {aggregate, agg + R"(,"columns":[]})",
       "columns: unknown field `columns`, expected one of `run_ids`, `source_ids`, `path`, "
       "`snapshot_ids`, `search`, `filters`, `group_by`, `measures`, `order`, `offset`, `limit` "
       "at line 1 column 95"},
      {aggregate, agg + R"(,"search":null})",
       "search: invalid type: null, expected a string at line 1 column 99"},
      {aggregate, agg + R"(,"snapshot_ids":null})",
       "snapshot_ids: invalid type: null, expected a sequence at line 1 column 105"},
      {aggregate, agg + R"(,"order":null})",
       "order: invalid type: null, expected struct SnapshotAggregateOrder at line 1 column 98"},
      {aggregate, agg + R"(,"order":{"measure":"n","way":"asc"}})",
       "order.way: unknown field `way`, expected `measure` or `direction` at line 1 column 114"},
      {aggregate,
       "{" + base + R"(,"group_by":[],"measures":[{"id":"n","op":"count","path":null}]})",
       "measures[0].path: invalid type: null, expected a string at line 1 column 89"},
      {aggregate, "{" + base + R"(,"group_by":[],"measures":[{"id":"n","op":"avg"}]})",
       "measures[0].op: unknown variant `avg`, expected one of `count`, `sum`, `min`, `max` at "
       "line 1 column 75"},
      {aggregate, "{" + base + R"(,"group_by":[],"measures":[{"id":"n","type":"sum"}]})",
       "measures[0].type: unknown field `type`, expected one of `id`, `op`, `path` at line 1 "
       "column 71"},
      {aggregate, R"([["r"],[],"/t",[],"s",[],[]])",
       "invalid length 7, expected struct SnapshotAggregateRequest with 11 elements at line 1 "
       "column 28"},
      {aggregate, "{" + base + R"(,"group_by":[],"measures":[["n"]]})",
       "measures[0]: invalid length 1, expected struct SnapshotMeasure with 3 elements at line 1 "
       "column 60"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(SnapshotViewRequests, DefaultsAndTheRowsRequest) {
  auto records =
      SnapshotRecordsRequest::deserialize(R"({"run_ids":["r"],"path":"/t","identity_paths":["$key"],
      "search":null,"snapshot_ids":null,"sort":null,"columns":null})");
  ASSERT_TRUE(records);
  EXPECT_EQ(*records,
            (SnapshotRecordsRequest{
                .run_ids = {"r"}, .path = "/t", .limit = 1000, .identity_paths = {"$key"}}));
  EXPECT_EQ(records->table_request(),
            (TableRowsRequest{.run_ids = {"r"}, .path = "/t", .limit = 1000}));
  auto full = SnapshotRecordsRequest::deserialize(
      R"([["r"],["s"],"/t",["/a"],["7"],"x",[["/a","eq","1"]],["/a","desc"],5,9,["/id"]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->table_request(),
            (TableRowsRequest{.run_ids = {"r"},
                              .source_ids = {"s"},
                              .path = "/t",
                              .columns = std::vector<std::string>{"/a"},
                              .snapshot_ids = std::vector<std::string>{"7"},
                              .search = "x",
                              .filters = {{"/a", TableFilterOp::eq, "1"}},
                              .sort = TableSort{"/a", TableSortDirection::desc},
                              .offset = 5,
                              .limit = 9}));

  auto aggregate = SnapshotAggregateRequest::deserialize(
      R"([["r"],[],"/t",["1"],"q",[],["$key"],[["n","count"],{"op":"sum","id":"s","path":"/v"}]])");
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->offset, 0u);
  EXPECT_EQ(aggregate->limit, 50u);
  EXPECT_FALSE(aggregate->order);
  EXPECT_EQ(aggregate->measures,
            (std::vector<SnapshotMeasure>{{"n", SnapshotAggregation::count, std::nullopt},
                                          {"s", SnapshotAggregation::sum, "/v"}}));
  auto named = SnapshotAggregateRequest::deserialize(
      R"({"run_ids":["r"],"path":"","group_by":["/g"],"measures":[{"id":"m","op":{"max":null}}]})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->measures[0].op, SnapshotAggregation::max);
}

TEST(SnapshotViewRequests, Checks) {
  using Edit = void (*)(SnapshotAggregateRequest&);
  const std::string bounds =
      "aggregate requires 1..8 measures, offset at most 50000, and limit 1..256";
  const std::string ids = "measure IDs must be unique and bounded";
  const struct {
    Edit edit;
    std::string expected;
  } cases[] = {
      {[](SnapshotAggregateRequest&) {}, "<ok>"},
      {[](SnapshotAggregateRequest& r) { r.offset = 50000; }, "<ok>"},
      {[](SnapshotAggregateRequest& r) { r.limit = 256; }, "<ok>"},
      {[](SnapshotAggregateRequest& r) { r.offset = 50001; }, bounds},
      {[](SnapshotAggregateRequest& r) { r.limit = 0; }, bounds},
      {[](SnapshotAggregateRequest& r) { r.limit = 257; }, bounds},
      {[](SnapshotAggregateRequest& r) { r.measures.clear(); }, bounds},
      {[](SnapshotAggregateRequest& r) {
         for (int i = 0; i < 8; ++i) r.measures.push_back({"m" + std::to_string(i)});
       },
       bounds},
      // The group fields are judged before the measures.
      {[](SnapshotAggregateRequest& r) {
         r.group_by = {"/a", "/b", "/c"};
         r.measures.clear();
       },
       "field paths require 1..2 unique entries"},
      {[](SnapshotAggregateRequest& r) { r.measures.push_back({"n"}); }, ids},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = std::string(257, 'a'); }, ids},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = std::string(256, 'a'); }, "<ok>"},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = " n"; }, ids},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = "a\tb"; }, ids},
      {[](SnapshotAggregateRequest& r) {
         r.measures[0].id =
             "a\xc2\x85"
             "b";
       },
       ids},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = "a b\xc3\xa9"; }, "<ok>"},
      {[](SnapshotAggregateRequest& r) { r.measures[0].id = ""; }, ids},
      {[](SnapshotAggregateRequest& r) { r.measures[0].op = SnapshotAggregation::sum; },
       "numeric measures require a path"},
      {[](SnapshotAggregateRequest& r) { r.measures[0].path = "v"; },
       "invalid snapshot: field path must be an RFC 6901 JSON pointer"},
      {[](SnapshotAggregateRequest& r) {
         r.order = SnapshotAggregateOrder{"N", TableSortDirection::desc};
       },
       "aggregate order references an unknown measure"},
      {[](SnapshotAggregateRequest& r) { r.order = SnapshotAggregateOrder{"n"}; }, "<ok>"},
  };
  for (const auto& c : cases) {
    SnapshotAggregateRequest request{.run_ids = {"r"}, .group_by = {"$key"}, .measures = {{"n"}}};
    c.edit(request);
    EXPECT_EQ(outcome(request.validate()), c.expected);
  }
  SnapshotRecordsRequest records{.identity_paths = {"$key", "$key"}};
  EXPECT_EQ(outcome(records.validate_identity_paths()), "field paths require 1..4 unique entries");
}

TEST(SnapshotViewAnswers, BothFormsAgree) {
  const TableCell seven{TableCellKind::number, "7"};
  SnapshotAggregateSeries series{.run_id = "r", .source_id = "s", .snapshot_id = "3"};
  series.measures.insert_or_assign("b", SnapshotAggregateValue{.value = seven, .count = 1});
  series.measures.insert_or_assign(
      "a", SnapshotAggregateValue{.value = seven, .minimum_magnitude = TableCell{}, .count = 1});
  series.measures.insert_or_assign(
      "B", SnapshotAggregateValue{.value = seven, .count = 2, .approximate = true});
  const SnapshotAggregateResponse response{
      .groups = {{.key = R"([["number","7"]])", .cells = {seven}, .series = {series}}},
      .total_groups = 1,
      .matched_rows = 2,
      .limit = 50};
  const std::string value = R"({"kind":"number","text":"7","truncated":false})";
  EXPECT_EQ(
      response.serialize(),
      R"({"groups":[{"key":"[[\"number\",\"7\"]]","cells":[)" + value +
          R"(],"series":[{"run_id":"r","source_id":"s","snapshot_id":"3","measures":{"B":{"value":)" +
          value + R"(,"count":2,"missing":0,"non_numeric":0,"approximate":true},"a":{"value":)" +
          value +
          R"(,"minimum_magnitude":{"kind":"missing","text":"","truncated":false},"count":1,"missing":0,"non_numeric":0,"approximate":false},"b":{"value":)" +
          value +
          R"(,"count":1,"missing":0,"non_numeric":0,"approximate":false}}}]}],"total_groups":1,"matched_rows":2,"offset":0,"limit":50,"snapshots":[]})");
  const std::string body = json::to_string(response.to_value());
  EXPECT_EQ(body.size(), response.serialize().size());
  EXPECT_TRUE(body.starts_with(R"({"groups":[{"cells":)"));
  EXPECT_NE(body.find(R"("a":{"approximate":false,"count":1,"minimum_magnitude":)"),
            std::string::npos);

  const SnapshotRecordsResponse empty;
  EXPECT_EQ(
      json::to_string(empty.to_value()),
      R"({"columns":[],"identities":[],"limit":0,"offset":0,"rows":[],"snapshots":[],"total":0})");
}

}  // namespace
