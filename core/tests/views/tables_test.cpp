// Requests and answers of the table reads: what a reader refuses and with
// which text, path and position; defaults and the array form; the two
// written forms.
#include "wem/core/tables.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {
using namespace wem;

// The reader's whole text (path, message, position), or "<read>".
template <class T>
std::string read_text(std::string_view text) {
  auto r = T::deserialize(text);
  return r ? "<read>" : r.error().to_string_with_path();
}

std::string free_form(const json::Value& v) { return json::to_string(v); }

TEST(TableRequests, RefusalsNameThePathAndPosition) {
  using Read = std::string (*)(std::string_view);
  const Read rows = read_text<TableRowsRequest>;
  const Read summary = read_text<TableSummaryRequest>;
  const Read catalog = read_text<TableCatalogRequest>;
  const std::string rows_keys =
      "expected one of `run_ids`, `source_ids`, `path`, `columns`, `snapshot_ids`, `search`, "
      "`filters`, `sort`, `offset`, `limit`";
  const struct {
    Read read;
    std::string text;
    std::string expected;
  } cases[] = {
      {rows, "", "EOF while parsing a value at line 1 column 0"},
      {rows, "{}", "missing field `run_ids` at line 1 column 2"},
      {rows, R"({"run_ids":[]})", "missing field `path` at line 1 column 14"},
      {rows, R"("x")",
       "invalid type: string \"x\", expected struct TableRowsRequest at line 1 column 3"},
      {rows, R"({"run_ids":[],"path":"","limit":null})",
       "limit: invalid type: null, expected usize at line 1 column 36"},
      {rows, R"({"run_ids":[],"path":"","offset":-1})",
       "offset: invalid value: integer `-1`, expected usize at line 1 column 35"},
      {rows, R"({"run_ids":[],"path":"","limit":10.0})",
       "limit: invalid type: floating point `10.0`, expected usize at line 1 column 36"},
      {rows, R"({"run_ids":[],"path":"","limit":1e2})",
       "limit: invalid type: floating point `100.0`, expected usize at line 1 column 35"},
      {rows, R"({"run_ids":[], "Limit":5})",
       "Limit: unknown field `Limit`, " + rows_keys + " at line 1 column 22"},
      {rows, R"({"sort":null,"sort":null})", "duplicate field `sort` at line 1 column 19"},
      {rows, R"({"run_ids":[],"path":"","filters":[{"path":"$key","op":"eq","value":3}]})",
       "filters[0].value: invalid type: integer `3`, expected a string at line 1 column 69"},
      {rows, R"({"run_ids":[],"path":"","filters":[{"path":"$key","op":"EQ","value":""}]})",
       "filters[0].op: unknown variant `EQ`, expected one of `contains`, `eq`, `gt`, `lt` at line "
       "1 column 59"},
      {rows, R"({"run_ids":[],"path":"","filters":[["/a","gt","1"],{"path":"/a","op":"lt"}]})",
       "filters[1]: missing field `value` at line 1 column 74"},
      {rows, R"({"run_ids":[],"path":"","filters":[5]})",
       "filters[0]: invalid type: integer `5`, expected struct TableFilter at line 1 column 36"},
      {rows, R"({"run_ids":[],"path":"","sort":{"path":"/a","direction":"up"}})",
       "sort.direction: unknown variant `up`, expected `asc` or `desc` at line 1 column 60"},
      {rows, R"({"run_ids":[],"path":"","sort":{"path":"/a","x":1}})",
       "sort.x: unknown field `x`, expected `path` or `direction` at line 1 column 47"},
      {rows, R"({"run_ids":[],"path":"","columns":"a"})",
       "columns: invalid type: string \"a\", expected a sequence at line 1 column 37"},
      {rows, R"([["r"],[]])",
       "invalid length 2, expected struct TableRowsRequest with 10 elements at line 1 column 10"},
      {rows, R"([["r"],[],"/t",null,null])",
       "invalid length 5, expected struct TableRowsRequest with 10 elements at line 1 column 25"},
      {rows, R"({"run_ids":[],"path":"" )", "EOF while parsing an object at line 1 column 24"},
      {summary, R"({"run_ids":[],"paths":[],"axis":null})",
       "axis: invalid type: null, expected a string at line 1 column 36"},
      {summary, R"({"run_ids":[],"paths":[],"from":1.5})",
       "from: invalid type: floating point `1.5`, expected i64 at line 1 column 35"},
      {summary, R"({"run_ids":[],"paths":[],"to":9223372036854775808})",
       "to: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
      {summary, R"([["r"],["/a"]])",
       "invalid length 4, expected struct TableSummaryRequest with 6 elements at line 1 column 14"},
      {summary, R"({"run_ids":[],"path":[]})",
       "path: unknown field `path`, expected one of `run_ids`, `paths`, `source_ids`, `axis`, "
       "`from`, `to` at line 1 column 20"},
      // Whether rows tell their positions is the route's query parameter, never a member.
      {summary, R"({"run_ids":[],"paths":[],"positions":true})",
       "positions: unknown field `positions`, expected one of `run_ids`, `paths`, `source_ids`, "
       "`axis`, `from`, `to` at line 1 column 36"},
      {summary, R"([["r"],["/a"],[],"step",null,null,true])",
       "trailing characters at line 1 column 35"},
      {catalog, R"({"run_ids":[],"x":1})",
       "x: unknown field `x`, expected `run_ids` or `source_ids` at line 1 column 17"},
      {catalog, R"({"source_ids":[]})", "missing field `run_ids` at line 1 column 17"},
      {catalog, R"([["r"],[],1])", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(TableRequests, DefaultsNullsAndTheArrayForm) {
  auto rows = TableRowsRequest::deserialize(
      R"({"run_ids":["r"],"path":"/t","columns":null,"snapshot_ids":null,"search":null,)"
      R"("sort":null} and text that is not looked at)");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (TableRowsRequest{.run_ids = {"r"}, .path = "/t"}));
  EXPECT_EQ(rows->offset, 0u);
  EXPECT_EQ(rows->limit, 100u);

  auto full = TableRowsRequest::deserialize(
      R"([["r"],["s"],"/t",["$key"],["7"],"x",[["/a",{"eq":null},"1"]],["$value","desc"],5,6])");
  ASSERT_TRUE(full) << full.error().to_string();
  const TableRowsRequest expected{.run_ids = {"r"},
                                  .source_ids = {"s"},
                                  .path = "/t",
                                  .columns = std::vector<std::string>{"$key"},
                                  .snapshot_ids = std::vector<std::string>{"7"},
                                  .search = "x",
                                  .filters = {TableFilter{"/a", TableFilterOp::eq, "1"}},
                                  .sort = TableSort{"$value", TableSortDirection::desc},
                                  .offset = 5,
                                  .limit = 6};
  EXPECT_EQ(*full, expected);

  auto summary = TableSummaryRequest::deserialize(R"({"paths":["/a"],"run_ids":["r"]})");
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (TableSummaryRequest{.run_ids = {"r"}, .paths = {"/a"}, .axis = "elapsed"}));
  EXPECT_FALSE(summary->positions);
  auto positional = TableSummaryRequest::deserialize(R"([["r"],["/a"],[],"step",null,3])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional,
            (TableSummaryRequest{.run_ids = {"r"}, .paths = {"/a"}, .axis = "step", .to = 3}));
  auto catalog = TableCatalogRequest::deserialize(R"({"run_ids":["a","b"]})");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(*catalog, (TableCatalogRequest{.run_ids = {"a", "b"}}));
}

TEST(TableAnswers, OptionalMembersAndKeyOrder) {
  const TableColumn plain{"/loss", "loss", std::nullopt};
  EXPECT_EQ(plain.serialize(), R"({"path":"/loss","name":"loss"})");
  const TableColumn typed{"$key", "Key", std::vector{TableCellKind::string, TableCellKind::number}};
  EXPECT_EQ(typed.serialize(), R"({"path":"$key","name":"Key","kinds":["string","number"]})");
  EXPECT_EQ(free_form(typed.to_value()),
            R"({"kinds":["string","number"],"name":"Key","path":"$key"})");

  const TableSource source{"r", "s", "trainer", "trainer", std::nullopt, std::nullopt, "7", -5, 3};
  EXPECT_EQ(source.serialize(),
            R"({"run_id":"r","source_id":"s","label":"trainer","role":"trainer","rank":null,)"
            R"("node_id":null,"snapshot_id":"7","observed_at_ns":-5,"row_count":3})");

  const TableDefinition table{"/t", "t", {plain}, {}, std::nullopt};
  EXPECT_EQ(table.serialize(),
            R"({"path":"/t","name":"t","columns":[{"path":"/loss","name":"loss"}],"sources":[]})");
  const TableCatalogResponse catalog{
      {TableDefinition{"", "Row", {}, {}, std::vector{TableCollectionKind::object}}}, true};
  EXPECT_EQ(free_form(catalog.to_value()),
            R"({"tables":[{"collection_kinds":["object"],"columns":[],"name":"Row","path":"",)"
            R"("sources":[]}],"truncated":true})");

  TableDataRow row{"r", "s", "7", "0", {}};
  for (const char* key : {"b", "a", "B"})
    row.cells.insert_or_assign(key, TableCell{TableCellKind::string, key, false});
  row.cells.insert_or_assign("t", TableCell{TableCellKind::string, "a\nb\t\x01/\xC3\xA9", true});
  EXPECT_EQ(row.serialize(),
            R"({"run_id":"r","source_id":"s","snapshot_id":"7","row_key":"0","cells":{)"
            R"("B":{"kind":"string","text":"B","truncated":false},)"
            R"("a":{"kind":"string","text":"a","truncated":false},)"
            R"("b":{"kind":"string","text":"b","truncated":false},)"
            R"("t":{"kind":"string","text":"a\nb\t\u0001/)"
            "\xC3\xA9"
            R"(","truncated":true}}})");
  const TableRowsResponse response{{typed}, {row}, 1, 0, 100, {source}};
  EXPECT_EQ(free_form(response.to_value()).size(), response.serialize().size());
  EXPECT_TRUE(free_form(response.to_value()).starts_with(R"({"columns":[{"kinds":)"));

  EXPECT_EQ((TableSort{"/a", TableSortDirection::desc}).serialize(),
            R"({"path":"/a","direction":"desc"})");
}

TEST(TableAnswers, SummaryNumbersAndNulls) {
  const TableSummaryRow empty{.run_id = "r", .source_id = "s", .path = "/loss"};
  EXPECT_EQ(empty.serialize(),
            R"({"run_id":"r","source_id":"s","path":"/loss","observations":0,"count":0,)"
            R"("missing":0,"current":null,"minimum":null,"average":null,"p95":null,)"
            R"("maximum":null,"snapshot_id":null,"observed_at_ns":null})");
  const TableSummaryRow full{.run_id = "r",
                             .source_id = "s",
                             .path = "/loss",
                             .observations = 3,
                             .count = 2,
                             .missing = 1,
                             .current = 12345678.5,
                             .minimum = 1e-7,
                             .average = 3,
                             .p95 = 1e16,
                             .maximum = std::numeric_limits<double>::infinity(),
                             .snapshot_id = "9",
                             .observed_at_ns = 10};
  const TableSummaryResponse response{"elapsed", {full}};
  EXPECT_EQ(free_form(response.to_value()),
            R"({"axis":"elapsed","rows":[{"average":3.0,"count":2,"current":12345678.5,)"
            R"("maximum":null,"minimum":1e-7,"missing":1,"observations":3,"observed_at_ns":10,)"
            R"("p95":1e16,"path":"/loss","run_id":"r","snapshot_id":"9","source_id":"s"}]})");
  EXPECT_EQ(free_form(response.to_value()).size(), response.serialize().size());
}

TEST(TableAnswers, SummaryPositionsOnlyWhenSet) {
  const std::string head = R"({"run_id":"r","source_id":"s","path":"/v","observations":0,)"
                           R"("count":0,"missing":0,"current":null,"minimum":null,"average":null,)"
                           R"("p95":null,"maximum":null,"snapshot_id":null,"observed_at_ns":null)";
  const struct {
    const char* name;
    std::optional<TableSummaryPositions> positions;
    std::string compact_tail;  // after `head`
    std::string free_positions;
  } cases[] = {
      {"not asked", std::nullopt, "}", ""},
      {"no observation", TableSummaryPositions{},
       R"(,"positions":{"current_at":null,"latest":null,"latest_at":null,"minimum_at":null,)"
       R"("maximum_at":null}})",
       R"("positions":{"current_at":null,"latest":null,"latest_at":null,"maximum_at":null,)"
       R"("minimum_at":null},)"},
      {"every position",
       TableSummaryPositions{.current_at = 3599,
                             .latest = -0.0,
                             .latest_at = -7,
                             .minimum_at = 3000,
                             .maximum_at = 0},
       R"(,"positions":{"current_at":3599,"latest":-0.0,"latest_at":-7,"minimum_at":3000,)"
       R"("maximum_at":0}})",
       R"("positions":{"current_at":3599,"latest":-0.0,"latest_at":-7,"maximum_at":0,)"
       R"("minimum_at":3000},)"},
  };
  for (const auto& c : cases) {
    const TableSummaryRow row{
        .run_id = "r", .source_id = "s", .path = "/v", .positions = c.positions};
    EXPECT_EQ(row.serialize(), head + c.compact_tail) << c.name;
    const std::string free = free_form(row.to_value());
    EXPECT_EQ(free,
              R"({"average":null,"count":0,"current":null,"maximum":null,"minimum":null,)"
              R"("missing":0,"observations":0,"observed_at_ns":null,"p95":null,"path":"/v",)" +
                  c.free_positions + R"("run_id":"r","snapshot_id":null,"source_id":"s"})")
        << c.name;
    EXPECT_EQ(free.size(), row.serialize().size()) << c.name;
  }
}

}  // namespace
