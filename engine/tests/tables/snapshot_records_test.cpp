// The records view over stored snapshots: its answer, the record identities,
// the page that takes the Sources in turns, the sorted page, and its
// refusals in the order they are checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_read_fixture.hpp"
#include "wem/core/snapshot_views.hpp"

namespace {
using namespace wem;
using wem::testing::TableReadTest;

// Reads pages of records from small collections, where the request's identity paths say which
// values identify a record. page() turns an answer into "source:row_key" words, the row key being
// an object's key or an array position, so one string shows both which records were chosen and in
// what order. A refusal comes back as its text through the same call, which lets a table of cases
// mix errors and answers.
class SnapshotRecordsTest : public TableReadTest {
 protected:
  static SnapshotRecordsRequest request(std::string path, std::vector<std::string> identity) {
    SnapshotRecordsRequest r;
    r.run_ids = {"r1"};
    r.path = std::move(path);
    r.identity_paths = std::move(identity);
    return r;
  }
  EngineResult<SnapshotRecordsResponse> records(const SnapshotRecordsRequest& r) {
    return store_->snapshot_records(r, sources_, control());
  }
  // "source:row_key" of each answered row, joined by spaces, or the error.
  std::string page(const SnapshotRecordsRequest& r) {
    auto answered = records(r);
    if (!answered) return answered.error().to_string();
    // Non-fatal on purpose: gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(answered->identities.size(), answered->rows.size());
    std::string out;
    for (const TableDataRow& row : answered->rows)
      out += (out.empty() ? "" : " ") + row.source_id + ":" + row.row_key;
    return out;
  }
};

TEST_F(SnapshotRecordsTest, AnswersRowsWithTheirIdentities) {
  // The ids 2 and "2" differ in kind, and an identity keeps the kind next to the text, so the two
  // are not confused.
  store("r1", "a", R"({"jobs":{"x":{"id":2,"s":"ok"},"y":{"id":"2","s":"bad"}}})");
  store("r1", "b", R"({"jobs":{"z":{"id":2}}})", 2000);
  auto r = request("/jobs", {"/id", "$key"});
  r.columns = {{"/s"}};
  // Two rows are shown, x from Source a and z from b, since y must wait for a's second turn; total
  // still counts all three. Row z has no /s and gets a missing cell.
  r.limit = 2;
  EXPECT_EQ(answer(records(r)),
            R"({"columns":[{"name":"s","path":"/s"}],)"
            R"("identities":["[\"r1\",\"a\",[[\"number\",\"2\"],[\"string\",\"x\"]]]",)"
            R"("[\"r1\",\"b\",[[\"number\",\"2\"],[\"string\",\"z\"]]]"],"limit":2,"offset":0,)"
            R"("rows":[{"cells":{"/s":{"kind":"string","text":"ok","truncated":false}},)"
            R"("row_key":"x","run_id":"r1","snapshot_id":"1","source_id":"a"},)"
            R"({"cells":{"/s":{"kind":"missing","text":"","truncated":false}},)"
            R"("row_key":"z","run_id":"r1","snapshot_id":"2","source_id":"b"}],)"
            R"("snapshots":[{"label":"trainer","node_id":null,"observed_at_ns":1000,"rank":null,)"
            R"("role":"trainer","row_count":2,"run_id":"r1","snapshot_id":"1","source_id":"a"},)"
            R"({"label":"trainer","node_id":null,"observed_at_ns":2000,"rank":null,)"
            R"("role":"trainer","row_count":1,"run_id":"r1","snapshot_id":"2","source_id":"b"}],)"
            R"("total":3})");
}

TEST_F(SnapshotRecordsTest, TakesTheSourcesInTurnsEachInIdentityOrder) {
  // Identity order: integers before texts, integers by value over both
  // 64-bit ranges, texts by bytes with a prefix first.
  store("r1", "a",
        R"({"t":[{"id":"ab"},{"id":18446744073709551615},{"id":"a"},)"
        R"({"id":-9223372036854775808}]})");
  store("r1", "b", R"({"t":[{"id":"b1"}]})");
  store("r1", "c", R"({"t":[{"id":"c2"},{"id":"c1"}]})");
  auto r = request("/t", {"/id"});
  // In identity order a gives rows 3, 1, 2, 0 and c gives 1, 0. The first turn takes a:3 b:0 c:1,
  // the second a:1 c:0 as b is used up, and a's last two follow.
  EXPECT_EQ(page(r), "a:3 b:0 c:1 a:1 c:0 a:2 a:0");
  // The offset counts along the interleaved order, so a page may begin in the middle of a turn:
  // entry 4 is c:0.
  r.offset = 4;
  r.limit = 2;
  EXPECT_EQ(page(r), "c:0 a:2");
  r.offset = 6;
  EXPECT_EQ(page(r), "a:0");
  // An offset equal to the total is no error: the page is empty and the total is still given.
  r.offset = 7;
  auto past = records(r);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->rows.empty());
  EXPECT_EQ(past->total, 7u);
}

TEST_F(SnapshotRecordsTest, SortsBySortKeyThenSourceThenIdentity) {
  store("r1", "a", R"({"t":[{"id":2,"v":1},{"id":1,"v":1},{"id":3}]})");
  store("r1", "b", R"({"t":[{"id":0,"v":1},{"id":4,"v":5}]})");
  auto r = request("/t", {"/id"});
  r.sort = TableSort{"/v", TableSortDirection::asc};
  // The row without /v comes first. The three rows with v 1 are ordered by Source, then by id, so
  // a:1 with id 1 precedes a:0 with id 2.
  EXPECT_EQ(page(r), "a:2 a:1 a:0 b:0 b:1");
  // Descending turns only the sort key around: the rows with v 1 keep their order among
  // themselves, and the row without /v moves to the end.
  r.sort->direction = TableSortDirection::desc;
  EXPECT_EQ(page(r), "b:1 a:1 a:0 b:0 a:2");
  r.offset = 1;
  r.limit = 2;
  EXPECT_EQ(page(r), "a:1 a:0");
}

TEST_F(SnapshotRecordsTest, RefusesInTheOrderOfItsChecks) {
  // The first record has one field for each refused kind: a float, which is refused even when
  // whole as in 1.0, a null and an object. Both records have id 1 for the duplicate case.
  store("r1", "a", R"({"t":[{"id":1,"f":1.0,"n":null,"o":{}},{"id":1}],"o":{"k":{"id":1}}})");
  // Here /t is an object while in Source a it is an array, and that one array is enough to refuse
  // $key.
  store("r1", "b", R"({"t":{"k":{"id":1}},"o":{"k":{"id":1}}})");
  const std::string present =
      "invalid input: record identity values require present, non-null strings or exact 64-bit "
      "integers";
  const struct {
    std::string path;
    std::vector<std::string> identity;
    std::uint64_t limit;
    std::string expected;
  } cases[] = {
      {"/t", {}, 1, "invalid input: field paths require 1..4 unique entries"},
      {"/t", {"/id", "/id"}, 1, "invalid input: field paths require 1..4 unique entries"},
      {"/t",
       {"id"},
       1,
       "invalid input: invalid snapshot: field path must be an RFC 6901 JSON pointer"},
      {"/t", {"/id"}, 2049, "invalid input: table limit must be 1..2048"},
      {"/t",
       {"$key"},
       1,
       "invalid input: $key identities require object collections, never array positions"},
      {"/t", {"/f"}, 1, "invalid input: record identity values must not be floats"},
      {"/t", {"/n"}, 1, present},
      {"/t", {"/o"}, 1, present},
      {"/t", {"/missing"}, 1, present},
      // The repeat is found although the second record is not on the page.
      {"/t",
       {"/id"},
       1,
       "invalid input: duplicate record identity in the full filtered collection"},
      // One identity in two Sources is two records.
      {"/o", {"/id"}, 2048, "a:k b:k"},
  };
  for (const auto& c : cases) {
    auto r = request(c.path, c.identity);
    // The limit of 2049 is one past the largest allowed; the last case uses 2048 itself and is
    // answered.
    r.limit = c.limit;
    EXPECT_EQ(page(r), c.expected) << c.path << " " << c.limit;
  }
}

}  // namespace
