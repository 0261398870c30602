// The table rows read over stored snapshots: its answer, its orders, filters
// and search, the loading of its snapshots, its refusals and its control.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "table_read_fixture.hpp"
#include "tables/table_frame.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::TableReadTest;

// Stores states for a few sources, reads one page of rows from a table path and checks the page,
// its order or the refusal. The fixture keeps the store, the selected sources and the optional
// read control, so a request built by rows_request() is read against whatever the test has set up
// so far. row_keys() cuts an answer down to the sources and keys of its rows, which is enough for
// sorting, filtering and search. The later tests turn to what bounds a read: column count, stored
// bytes, memory share, deadline and visited nodes.
class TableRowsTest : public TableReadTest {
 protected:
  // "source:row_key" of each answered row, joined by spaces.
  static std::string row_keys(const EngineResult<TableRowsResponse>& r) {
    // Returning the error as text lets one table of cases hold both row lists and refusals.
    if (!r) return r.error().to_string();
    std::string out;
    for (const TableDataRow& row : r->rows)
      out += (out.empty() ? "" : " ") + row.source_id + ":" + row.row_key;
    return out;
  }
  static TableFilter filter(std::string path, TableFilterOp op, std::string value) {
    return TableFilter{std::move(path), op, std::move(value)};
  }
};

TEST_F(TableRowsTest, AnswersOnePageAcrossSources) {
  // Without a sort the rows follow run, source and then item order: two from a, one from b, one
  // from c. Offset 1 with limit 2 therefore gives the second row of a and the first of b. The
  // total stays 4, and c is among the snapshots although none of its rows is on the page. A column
  // is the union over all sources, so mem shows as missing for b.
  store("r1", "a",
        R"({"gpus":[{"name":"GPU-0","util":50},{"name":"gpu-1","util":7,"mem":[1,2]}]})");
  store("r1", "b", R"({"gpus":[{"name":"cpu","util":50.0}]})", 2000);
  store("r2", "c", R"({"gpus":{"k":{"util":1e0}}})", 3000);
  TableRowsRequest request = rows_request("/gpus");
  request.offset = 1;
  request.limit = 2;
  EXPECT_EQ(
      answer(rows(request)),
      R"({"columns":[{"name":"Key","path":"$key"},{"name":"mem","path":"/mem"},)"
      R"({"name":"name","path":"/name"},{"name":"util","path":"/util"}],"limit":2,"offset":1,)"
      R"("rows":[{"cells":{"$key":{"kind":"string","text":"1","truncated":false},)"
      R"("/mem":{"kind":"array","text":"[2 items]","truncated":true},)"
      R"("/name":{"kind":"string","text":"gpu-1","truncated":false},)"
      R"("/util":{"kind":"number","text":"7","truncated":false}},)"
      R"("row_key":"1","run_id":"r1","snapshot_id":"1","source_id":"a"},)"
      R"({"cells":{"$key":{"kind":"string","text":"0","truncated":false},)"
      R"("/mem":{"kind":"missing","text":"","truncated":false},)"
      R"("/name":{"kind":"string","text":"cpu","truncated":false},)"
      R"("/util":{"kind":"number","text":"50.0","truncated":false}},)"
      R"("row_key":"0","run_id":"r1","snapshot_id":"2","source_id":"b"}],)"
      R"("snapshots":[{"label":"trainer","node_id":null,"observed_at_ns":1000,"rank":null,)"
      R"("role":"trainer","row_count":2,"run_id":"r1","snapshot_id":"1","source_id":"a"},)"
      R"({"label":"trainer","node_id":null,"observed_at_ns":2000,"rank":null,)"
      R"("role":"trainer","row_count":1,"run_id":"r1","snapshot_id":"2","source_id":"b"},)"
      R"({"label":"trainer","node_id":null,"observed_at_ns":3000,"rank":null,)"
      R"("role":"trainer","row_count":1,"run_id":"r2","snapshot_id":"3","source_id":"c"}],)"
      R"("total":4})");

  // Requested columns keep their order; the cells are keyed by path.
  request.columns = {{"/util", "$key"}};
  // Skips the three rows of a and b and leaves the single row of c, whose number still reads 1e0
  // as it was stored.
  request.offset = 3;
  const std::string first_row =
      R"({"columns":[{"name":"util","path":"/util"},{"name":"Key","path":"$key"}],)"
      R"("limit":2,"offset":3,"rows":[{"cells":{"$key":{"kind":"string","text":"k",)"
      R"("truncated":false},"/util":{"kind":"number","text":"1e0","truncated":false}},)"
      R"("row_key":"k","run_id":"r2","snapshot_id":"3","source_id":"c"}],)";
  // Just the beginning is compared; the snapshots and the total behind it were checked above.
  EXPECT_EQ(answer(rows(request)).substr(0, first_row.size()), first_row);

  // An offset past the rows gives an empty page that still counts them.
  request.offset = 9;
  auto past = rows(request);
  ASSERT_TRUE(past) << error_text(past);
  EXPECT_TRUE(past->rows.empty());
  EXPECT_EQ(past->total, 4u);
  EXPECT_EQ(past->snapshots.size(), 3u);
}

TEST_F(TableRowsTest, SortsByKindThenValueWithTieBreaksAscendingInBothDirections) {
  // The values are spread so that each kind occurs and four rows in three sources hold the number
  // 1 in different spellings.
  store("r1", "a", R"({"t":[{"v":1},{},{"v":"x"},{"v":1.0}]})");
  store("r1", "b", R"({"t":[{"v":1e0},{"v":null},{"v":true},{"v":[1,2]},{"v":{}}]})");
  store("r2", "c", R"({"t":[{"v":-1},{"v":1}]})");
  // Ascending order runs missing, null, true, -1, the four ones, the string, the array and the
  // object. Descending order turns the kinds and values around, but the ties a:0 a:3 b:0 c:1 keep
  // their order, so the result is not simply the first list reversed.
  const std::pair<TableSortDirection, std::string> cases[] = {
      {TableSortDirection::asc, "a:1 b:1 b:2 c:0 a:0 a:3 b:0 c:1 a:2 b:3 b:4"},
      {TableSortDirection::desc, "b:4 b:3 a:2 a:0 a:3 b:0 c:1 c:0 b:2 b:1 a:1"},
  };
  for (const auto& [direction, expected] : cases) {
    TableRowsRequest request = rows_request("/t");
    request.sort = TableSort{"/v", direction};
    // Large enough to take all eleven rows in one page, as the reference for the short pages
    // below.
    request.limit = 256;
    EXPECT_EQ(row_keys(rows(request)), expected);
    // Consecutive pages neither repeat nor skip a row.
    std::string paged;
    request.limit = 3;
    // Pages start at 0, 3, 6 and 9, and the last one holds two rows. The four equal rows sit at
    // positions 4 to 7 when ascending, so they are split between pages; with no fixed order among
    // ties, a row could repeat or be lost there.
    for (request.offset = 0; request.offset < 11; request.offset += 3)
      paged += (paged.empty() ? "" : " ") + row_keys(rows(request));
    EXPECT_EQ(paged, expected);
  }
}

TEST_F(TableRowsTest, SortsRowKeysAsTextAndObjectValuesAsMissing) {
  store("r1", "a", R"({"t":[0,1,2,3,4,5,6,7,8,9,10,11],"o":{"b":{"x":1},"c":5,"a":{"x":2}}})");
  TableRowsRequest request = rows_request("/t");
  request.sort = TableSort{"$key", TableSortDirection::asc};
  // Keys are text, so 10 and 11 come between 1 and 2.
  EXPECT_EQ(row_keys(rows(request)), "a:0 a:1 a:10 a:11 a:2 a:3 a:4 a:5 a:6 a:7 a:8 a:9");
  request = rows_request("/o");
  request.sort = TableSort{"$value", TableSortDirection::desc};
  // The rows a and b are objects and have no $value, so c with its 5 comes first in descending
  // order. The two missing values tie and stay in key order.
  EXPECT_EQ(row_keys(rows(request)), "a:c a:a a:b");
}

TEST_F(TableRowsTest, FiltersCompareNumbersExactlyAndTextsByBytes) {
  // Holds the number 1 in three spellings next to the strings "1" and "1.0", so a filter shows
  // whether it compares values or texts.
  store("r1", "a",
        R"({"t":[{"v":1},{"v":1.0},{"v":1e0},{"v":"1"},{"v":"1.0"},{"v":"abc"},{"v":"ABC"},)"
        R"({"v":3.25},{"v":null},{"v":true},{}]})");
  // A filter value that reads as a number matches equal numbers in any spelling, and also strings
  // with the very same bytes. So 1 finds the string "1" but not "1.0", and 10e-1, with blanks
  // around it, finds the three numbers alone. gt and lt pass over strings, null, true and missing
  // values. contains ignores case and looks at number texts, and it accepts 1e999 as plain text
  // where eq refuses it as not finite.
  const struct Case {
    TableFilterOp op;
    const char* value;
    const char* keys;
  } cases[] = {
      {TableFilterOp::eq, "1", "a:0 a:1 a:2 a:3"},
      {TableFilterOp::eq, " 10e-1 ", "a:0 a:1 a:2"},
      {TableFilterOp::eq, "abc", "a:5"},
      {TableFilterOp::eq, "null", "a:8"},
      {TableFilterOp::eq, "true", "a:9"},
      {TableFilterOp::gt, "1", "a:7"},
      {TableFilterOp::lt, "2", "a:0 a:1 a:2"},
      {TableFilterOp::contains, "AB", "a:5 a:6"},
      {TableFilterOp::contains, "3.2", "a:7"},
      {TableFilterOp::contains, "1e999", ""},
      {TableFilterOp::gt, "abc", "invalid input: gt/lt filters require a finite JSON number"},
      {TableFilterOp::eq, "1e999", "invalid input: numeric filters require a finite JSON number"},
  };
  for (const Case& c : cases) {
    TableRowsRequest request = rows_request("/t");
    request.filters = {filter("/v", c.op, c.value)};
    EXPECT_EQ(row_keys(rows(request)), c.keys) << c.value;
  }
  // Filters combine; the first that fails drops the row.
  TableRowsRequest both = rows_request("/t");
  // The first filter keeps the numbers below 5, which are rows 0, 1, 2 and 7; the second keeps the
  // key 7 out of these.
  both.filters = {filter("/v", TableFilterOp::lt, "5"), filter("$key", TableFilterOp::eq, "7")};
  EXPECT_EQ(row_keys(rows(both)), "a:7");
}

TEST_F(TableRowsTest, EqualityRefusesContainers) {
  store("r1", "a", R"({"t":[{"v":{"k":1}}]})");
  TableRowsRequest request = rows_request("/t");
  // The column /v exists, so the request passes the column check and is refused when the scan
  // meets the object in it. One such row fails the whole read and is not just skipped.
  request.filters = {filter("/v", TableFilterOp::eq, "1")};
  EXPECT_EQ(error_text(rows(request)),
            "invalid input: eq on an array/object is unsupported; select a scalar column or use "
            "contains");
}

TEST_F(TableRowsTest, SearchLooksIntoKeysNamesStringsAndNumberTexts) {
  // Each row can be found in a different place: by its own key, by a member name deep inside, by
  // the text of a number and by a string.
  store("r1", "a",
        R"({"t":{"GPU-0":{"n":1},"b":{"deep":[{"Núcleo":0}]},"c":{"v":3.25},"d":{"v":"x"}}})");
  // Case is ignored beyond ASCII too, as the accented name shows. A part of a text is enough, so
  // 3.2 finds 3.25. An empty search keeps all rows.
  const std::pair<const char*, const char*> cases[] = {
      {"gpu", "a:GPU-0"}, {"NÚCLEO", "a:b"}, {"3.2", "a:c"},
      {"X", "a:d"},       {"absent", ""},    {"", "a:GPU-0 a:b a:c a:d"},
  };
  for (const auto& [search, keys] : cases) {
    TableRowsRequest request = rows_request("/t");
    request.search = search;
    EXPECT_EQ(row_keys(rows(request)), keys) << search;
  }
}

TEST_F(TableRowsTest, RefusesPathsAndColumnsThatTheSnapshotsLack) {
  store("r1", "a", R"({"t":[{"v":1}],"n":5})");
  // The quote in the id shows that names are escaped when they are put into a message.
  store("r1", "b\"q", R"({"u":[]})");
  TableRowsRequest request = rows_request("/t");
  EXPECT_EQ(error_text(rows(request)),
            "invalid input: table path \"/t\" is missing in Source \"b\\\"q\", snapshot 2; refresh "
            "the catalog or select compatible Sources");
  // Takes the second source out of the selection, so the next refusal is about the first one.
  sources_.pop_back();
  // A path that exists but leads to a scalar is refused as well, with the kind that was found.
  request.path = "/n";
  EXPECT_EQ(error_text(rows(request)),
            "invalid input: table path \"/n\" is number in Source \"a\", snapshot 1; refresh the "
            "catalog or select compatible Sources");

  // Takes a copy, so the request can be changed further from one check to the next.
  const auto unknown = [&](TableRowsRequest r) { return error_text(rows(r)); };
  request.path = "/t";
  request.sort = TableSort{"/w", TableSortDirection::asc};
  request.filters = {filter("/z", TableFilterOp::eq, "1")};
  // The first in byte order is named, even though the filter drops every row.
  EXPECT_EQ(unknown(request), "invalid input: unknown table column \"/w\" in selected snapshots");
  request.sort.reset();
  // No row has the key 9, yet the unknown column is still refused: columns are judged against the
  // table and not against the rows that pass the filters.
  request.filters = {filter("$key", TableFilterOp::eq, "9")};
  request.columns = {{"/v", "/x"}};
  EXPECT_EQ(unknown(request), "invalid input: unknown table column \"/x\" in selected snapshots");
  request.columns.reset();
  // Restoring the columns leaves the limit as the one fault.
  request.limit = 0;
  EXPECT_EQ(unknown(request), "invalid input: table limit must be 1..256");
}

TEST_F(TableRowsTest, RefusesSchemasOverOneHundredTwentyEightColumns) {
  std::string row;
  // Gives m0 to m126. With $key that makes exactly 128 columns.
  for (int i = 0; i < 127; ++i) row += (row.empty() ? "\"m" : ",\"m") + std::to_string(i) + "\":1";
  // The second table has one member more and so 129 columns.
  store("r1", "a", R"({"fit":[{)" + row + R"(}],"over":[{)" + row + R"(,"x":1}]})");
  auto fit = rows(rows_request("/fit"));
  ASSERT_TRUE(fit) << error_text(fit);
  EXPECT_EQ(fit->columns.size(), 128u);
  // The catalog cuts a wide table and says so; a rows read refuses it, so the caller does not get
  // an answer with columns silently left out.
  EXPECT_EQ(error_text(rows(rows_request("/over"))),
            "invalid input: table schema exceeds 128 columns or 4096-byte pointers; select a "
            "narrower collection");
}

TEST_F(TableRowsTest, LoadsOneSnapshotPerSourceAndChecksNamedIds) {
  // a gets two snapshots, so a named id can ask for the older one while a request without ids
  // takes the newer.
  const std::int64_t a1 = store("r1", "a", R"({"t":[1]})");
  const std::int64_t b1 = store("r1", "b", R"({"t":[2]})");
  const std::int64_t a2 = store("r1", "a", R"({"t":[3]})");
  // Uses ingest() and not store(), so this source has a snapshot but is not selected.
  const std::int64_t other = ingest("r9", "z", {{1, R"({"t":[]})"}}).front();
  const auto named = [&](std::vector<std::string> ids) {
    TableRowsRequest request = rows_request("/t");
    request.snapshot_ids = std::move(ids);
    return rows(request);
  };
  // Named in any order, read in (run, Source) order.
  EXPECT_EQ(row_keys(named({std::to_string(b1), std::to_string(a1)})), "a:0 b:0");
  // The older snapshot is used because it was named, although a has a newer one.
  EXPECT_EQ(named({std::to_string(b1), std::to_string(a1)})->rows[0].snapshot_id,
            std::to_string(a1));
  // Without ids: each Source's latest.
  EXPECT_EQ(rows(rows_request("/t"))->rows[0].snapshot_id, std::to_string(a2));

  // Ids must be written the one plain way: no leading zero, sign or blank, and nothing above the
  // largest signed 64-bit number, which 9223372036854775808 exceeds by one. After the form comes
  // the lookup, then whether the snapshot belongs to the selection, then whether each source has
  // exactly one. Naming both snapshots of a gives one source two; naming a single one leaves b
  // without any.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "snapshot_ids must be nonempty when supplied"},
      {{"07"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"+7"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"0"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"-1"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"7 "}, "snapshot_ids must be canonical positive decimal strings"},
      {{"9223372036854775808"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"1", "1"}, "duplicate identifiers are not allowed"},
      // Every id is judged before any is looked up; repeats before forms.
      {{"07", "07"}, "duplicate identifiers are not allowed"},
      {{"99", "07"}, "snapshot_ids must be canonical positive decimal strings"},
      {{"99"}, "unknown snapshot ID 99"},
      {{std::to_string(other)},
       "snapshot " + std::to_string(other) + " does not belong to selected run_ids/source_ids"},
      {{std::to_string(a1), std::to_string(a2)},
       "snapshot_ids must contain exactly one snapshot per selected Source"},
      {{std::to_string(a2)},
       "table rows require one completed snapshot for every selected Source; select source_ids "
       "explicitly"},
  };
  for (const auto& [ids, text] : cases)
    EXPECT_EQ(error_text(named(ids)), "invalid input: " + text) << ::testing::PrintToString(ids);
  // The request's own checks come before any snapshot is looked at.
  TableRowsRequest both = rows_request("$key");
  // The path is bad as well, and it is the path that gets reported.
  both.snapshot_ids = {{"07"}};
  EXPECT_EQ(error_text(rows(both)),
            "protocol error: invalid snapshot: field path must be an RFC 6901 JSON pointer");

  // A selected Source with nothing stored fails a rows read, not a catalog.
  select("r1", "c");
  EXPECT_EQ(error_text(rows(rows_request("/t"))),
            "invalid input: Source \"c\" has no completed snapshot");
  // The same selection still gives a catalog, which leaves out the source that has nothing stored.
  EXPECT_TRUE(catalog());
}

TEST_F(TableRowsTest, LoadsAtMostSixtyFourMebibytesOfStoredJson) {
  // A state that Source `id` stores, as its next snapshot, in exactly `bytes`.
  const auto sized = [&](const std::string& id, std::size_t bytes) {
    // Builds the snapshot with an empty padding string to measure what surrounds it. Session id
    // and sequence are part of the serialized text, so they have to be the ones that store() will
    // use next, or the size would be off.
    StateSnapshot s;
    s.source_session_id = session_of(id);
    s.sequence = next_sequence_[id];
    s.observed_at_ns = 1000;
    s.state = json::parse(R"({"s":"","t":[]})").value();
    // Each x adds one byte, so the padding fills up to exactly the wanted size. The size asked for
    // must not be below that of the empty snapshot, because the subtraction is unsigned and would
    // wrap.
    return R"({"s":")" + std::string(bytes - s.serialize().size(), 'x') + R"(","t":[]})";
  };
  constexpr std::size_t most = snapshots::max_snapshot_bytes;
  // The arithmetic below depends on this ratio: sixteen snapshots of the largest size fill the
  // scan limit exactly.
  static_assert(16 * most == tables::max_snapshot_scan_bytes);
  // Fifteen full snapshots leave room for one more. The next two share that room, one with 200
  // bytes less than the maximum and one with 200 bytes, so the sum lands exactly on the limit.
  for (int i = 0; i < 15; ++i) {
    const std::string id = "b" + std::to_string(10 + i);
    store("r1", id, sized(id, most));
  }
  store("r1", "m", sized("m", most - 200));
  store("r1", "z", sized("z", 200));
  auto full = rows(rows_request("/t"));
  ASSERT_TRUE(full) << error_text(full);
  EXPECT_EQ(full->snapshots.size(), 17u);
  // A newer snapshot of z that is one byte larger replaces the old one in the read and takes the
  // sum one byte over.
  store("r1", "z", sized("z", 201));
  EXPECT_EQ(error_text(rows(rows_request("/t"))),
            "invalid input: table snapshot scan exceeds 64 MiB; narrow run_ids/source_ids");
}

TEST_F(TableRowsTest, StopsAtTheNextCheckOnceCancelledOrOverdue) {
  store("r1", "a", R"({"t":[1,2,3]})");
  // Cancelled once the snapshots are loaded: the scan stops at its first check.
  control_.emplace();
  store_->set_connection_returned_hook([this] { control_->cancel(); });
  EXPECT_EQ(error_text(rows(rows_request("/t"))), "invalid input: table read cancelled");
  // The hook has to go before the second part; otherwise it would cancel the new control and could
  // hide the deadline message.
  store_->set_connection_returned_hook(nullptr);
  // A deadline of now has already passed at the first check, since reaching it counts as late.
  control_.emplace(TableReadControl::Clock::now());
  EXPECT_EQ(error_text(rows(rows_request("/t"))),
            "invalid input: table read exceeded 30 seconds; narrow run/source/field selection");
}

TEST_F(TableRowsTest, WaitsForItsMemoryShareWithinItsDeadlineAndGivesItBack) {
  store("r1", "a", R"({"t":[1]})");
  // A read that succeeds shows that the request itself is fine and lets the next check confirm
  // that its share went back.
  ASSERT_TRUE(rows(rows_request("/t")));
  ReadMemory& memory = store_->read_memory();
  EXPECT_EQ(memory.held(), 0u);
  // Other reads hold all of it, the room left to small reads included: this
  // one waits until its deadline passes.
  std::vector<ReadMemory::Share> all;
  // The shares are kept in a vector because each holds its memory while it lives; they have to
  // outlast the read below.
  all.push_back(*memory.reserve(memory.capacity(), {}));
  // Takes what the large reservation left over in small pieces. The minimum keeps the last piece
  // from asking for more than is free.
  while (memory.held() < memory.capacity())
    all.push_back(
        *memory.try_reserve(std::min(small_share_bytes, memory.capacity() - memory.held())));
  // Twenty milliseconds keep the test short; the message names 30 seconds all the same.
  control_ = TableReadControl(TableReadControl::Clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(error_text(rows(rows_request("/t"))),
            "invalid input: table read exceeded 30 seconds; narrow run/source/field selection");
  // The read that gave up holds nothing, and it has not released what the others hold.
  EXPECT_EQ(memory.held(), memory.capacity());
}

TEST_F(TableRowsTest, ScansWithoutTheStore) {
  store("r1", "a", R"({"t":[1]})");
  // Stores a second state with two items while the read is running. That it got in shows that the
  // scan does not block the store, and the total of 1 shows that the read stayed with the snapshot
  // it had loaded.
  auto r = read_while_ingesting([&] { return rows(rows_request("/t")); }, "r1", "a",
                                {{5, R"({"t":[1,2]})"}});
  ASSERT_TRUE(r.read) << error_text(r.read);
  EXPECT_TRUE(r.ingested_meanwhile);
  EXPECT_EQ(r.read->total, 1u);
}

TEST_F(TableRowsTest, ChargesEachRowAndProbeToOneNodeBudget) {
  // With a sort path each row costs two nodes: 500000 rows fit, one more fails.
  const auto numbers = [](std::size_t n) {
    std::string out = R"({"t":[)";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",7" : "7";
    return out + "]}";
  };
  // Five sources with 99998 numbers each make 499990 rows, and the 10 of the sixth bring them to
  // 500000. At two nodes per row that is exactly the limit of 1000000.
  const std::string full = numbers(99998);
  for (const char* id : {"a", "b", "c", "d", "e"}) store("r1", id, full);
  store("r1", "f", numbers(10));
  TableRowsRequest request = rows_request("/t");
  // The sort path is what adds the second node per row, because the scan has to look up the value
  // to sort by.
  request.sort = TableSort{"$value", TableSortDirection::asc};
  auto fits = rows(request);
  ASSERT_TRUE(fits) << error_text(fits);
  EXPECT_EQ(fits->total, 500000u);
  // One row more needs 1000002 nodes. All six sources draw on the same budget, so a small source
  // can be the one that breaks it.
  store("r1", "f", numbers(11));
  EXPECT_EQ(error_text(rows(request)),
            "invalid input: table scan exceeds 1000000 visited nodes; narrow "
            "Sources/columns/filters");
}

}  // namespace
