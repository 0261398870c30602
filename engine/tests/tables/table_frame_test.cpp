// The frame of the table reads: the read control, the checks of a selection
// and of a rows request in their order, the work budget and the answer bound.
#include "tables/table_frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "wem/engine/table_read.hpp"

namespace {
using namespace wem;
using Ids = std::vector<std::string>;

// Checks the guards of a table read on plain values, with no store behind them. Each guard returns
// a result that error_text() turns into a string, so passing and refusing inputs can share one
// table of cases and refusals are compared by their exact message. Several inputs carry two faults
// at once to fix which one is reported first. The work budget and the answer size are tried
// exactly at their limit and then one step past it.
const std::string cancelled_text = "invalid input: table read cancelled";
// The text is fixed: it names 30 seconds even for a control that was given another deadline, such
// as the one of an hour below.
const std::string deadline_text =
    "invalid input: table read exceeded 30 seconds; narrow run/source/field selection";

// Works for a result of any value type, since it looks at the error alone. The brackets keep
// "<ok>" apart from real messages.
template <class T>
std::string error_text(const EngineResult<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(TableReadControl, CancelWinsAndTheDeadlineIsExclusive) {
  const TableReadControl fresh;
  EXPECT_EQ(error_text(fresh.check()), "<ok>");
  // The default deadline lies about 30 seconds ahead. Asking for 29 leaves a second for the time
  // between making the control and reading the clock.
  EXPECT_GE(fresh.deadline() - TableReadControl::Clock::now(), std::chrono::seconds(29));

  const auto deadline = TableReadControl::Clock::now() + std::chrono::hours(1);
  const TableReadControl control(deadline);
  // check_at() takes the time as an argument, so both sides of the deadline can be tried without
  // waiting. One nanosecond before it passes; the deadline itself is already too late.
  EXPECT_EQ(error_text(control.check_at(deadline - std::chrono::nanoseconds(1))), "<ok>");
  EXPECT_EQ(error_text(control.check_at(deadline)), deadline_text);

  // A copy shares its cancel flag with the original, so cancelling the copy stops the control too.
  // A second cancel changes nothing.
  const TableReadControl copy = control;
  copy.cancel();
  copy.cancel();
  EXPECT_EQ(error_text(control.check()), cancelled_text);
  // Here the control is both cancelled and an hour overdue, and the cancel is the one reported.
  EXPECT_EQ(error_text(control.check_at(deadline + std::chrono::hours(1))), cancelled_text);
  // The flag is shared between copies, not between controls made separately.
  EXPECT_EQ(error_text(fresh.check()), "<ok>");
}

TEST(TableSelection, ChecksRunsThenSourcesThenTheRunCount) {
  const std::string ids_text = "invalid input: too many identifiers, or empty/oversized identifier";
  const std::string duplicate_text = "invalid input: duplicate identifiers are not allowed";
  // The ids are all distinct, so their number is the one fault. The same holds for the source ids
  // below.
  const Ids sixty_five_runs = [] {
    Ids ids;
    for (int i = 0; i < 65; ++i) ids.push_back("r" + std::to_string(i));
    return ids;
  }();
  const Ids many_sources = [] {
    Ids ids;
    for (int i = 0; i < 257; ++i) ids.push_back("s" + std::to_string(i));
    return ids;
  }();
  // The order shows in the cases with two faults. A repeated run id is reported although the
  // source id is empty, so runs are checked first. An empty run list with the good source s gives
  // the run count message, but with an empty source id it gives the identifier message, so the run
  // count comes last. Ids with blanks around them are accepted as they are, while an id made of
  // blanks alone is refused.
  const struct {
    const char* name;
    Ids runs;
    Ids sources;
    std::string expected;
  } cases[] = {
      {"one run", {"r"}, {}, "<ok>"},
      {"ids used untrimmed", {" r "}, {"\ts"}, "<ok>"},
      {"id of 4096 bytes", {std::string(4096, 'r')}, {}, "<ok>"},
      {"id of 4097 bytes", {std::string(4097, 'r')}, {}, ids_text},
      {"blank run id", {"r", " \n"}, {}, ids_text},
      {"65 run ids", sixty_five_runs, {}, ids_text},
      {"repeated run id before a bad source", {"r", "r"}, {""}, duplicate_text},
      {"257 source ids", {"r"}, many_sources, ids_text},
      {"repeated source id", {"r"}, {"s", "t", "s"}, duplicate_text},
      {"no run id after the source checks",
       {},
       {"s"},
       "invalid input: tables require 1..64 run_ids"},
      {"no run id, bad source", {}, {""}, ids_text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(tables::validate_selection(c.runs, c.sources)), c.expected) << c.name;

  // The limit is an argument: an empty list fits a limit of 0, and two ids break a limit of 1. In
  // the last line two ids fit the limit of 2, so the repetition is what is found.
  EXPECT_EQ(error_text(tables::unique_ids(Ids{}, 0)), "<ok>");
  EXPECT_EQ(error_text(tables::unique_ids(Ids{"7", "8"}, 1)), ids_text);
  EXPECT_EQ(error_text(tables::unique_ids(Ids{"7", "7"}, 2)), duplicate_text);
}

TEST(TableRowsChecks, FirstFailureInRequestOrder) {
  const std::string pointer_text =
      "protocol error: invalid snapshot: field path must be an RFC 6901 JSON pointer";
  // Starts from a request that passes and applies one change, so a refusal can come from nothing
  // but that change.
  const auto request = [](auto change) {
    TableRowsRequest r{.run_ids = {"r"}, .path = "/t", .limit = 10};
    change(r);
    return r;
  };
  // Each filter is valid by itself; together they are one more than the 32 allowed.
  const std::vector<TableFilter> thirty_three(33, TableFilter{"$key", TableFilterOp::eq, "x"});
  const struct {
    const char* name;
    TableRowsRequest request;
    std::string expected;
  } cases[] = {
      {"plain", request([](auto&) {}), "<ok>"},
      {"whole state as the table", request([](auto& r) { r.path = ""; }), "<ok>"},
      {"pseudo-column as the table", request([](auto& r) { r.path = "$key"; }), pointer_text},
      {"bad path before bad limit", request([](auto& r) { r.path = "t", r.limit = 0; }),
       pointer_text},
      {"limit 0", request([](auto& r) { r.limit = 0; }),
       "invalid input: table limit must be 1..256"},
      {"limit 257", request([](auto& r) { r.limit = 257; }),
       "invalid input: table limit must be 1..256"},
      {"limit 256, offset 1000000", request([](auto& r) { r.limit = 256, r.offset = 1000000; }),
       "<ok>"},
      {"offset 1000001", request([](auto& r) { r.offset = 1000001; }),
       "invalid input: table offset must be at most 1000000"},
      {"no columns", request([](auto& r) { r.columns = Ids{}; }),
       "invalid input: columns must contain 1..128 column pointers"},
      {"129 columns", request([](auto& r) { r.columns = Ids(129, "$key"); }),
       "invalid input: columns must contain 1..128 column pointers"},
      {"repeated column", request([](auto& r) {
         r.columns = Ids{"$key", "/a", "$key"};
       }),
       "invalid input: duplicate columns are not allowed"},
      {"bad column", request([](auto& r) {
         // A column is a pointer or one of the known pseudo-columns. A leading $ alone does not
         // make a name valid.
         r.columns = Ids{"$key", "$other"};
       }),
       pointer_text},
      {"filters on pseudo-columns", request([](auto& r) {
         r.filters = {{"$value", TableFilterOp::gt, "1"}, {"$key", TableFilterOp::eq, "a"}};
       }),
       "<ok>"},
      {"33 filters", request([&](auto& r) { r.filters = thirty_three; }),
       "invalid input: at most 32 table filters are supported"},
      {"filter path before its value", request([](auto& r) {
         // Both parts are bad here: the path lacks its slash and the value is one byte too long.
         // The path is reported, so it is checked first.
         r.filters = {{"a", TableFilterOp::eq, std::string(4097, 'x')}};
       }),
       pointer_text},
      {"filter value of 4097 bytes", request([](auto& r) {
         // With a good path the same value gets as far as the length check.
         r.filters = {{"/a", TableFilterOp::eq, std::string(4097, 'x')}};
       }),
       "invalid input: table filter value exceeds 4096 bytes"},
      {"bad sort path", request([](auto& r) {
         // The sort path follows the same pointer rule as columns and filters.
         r.sort = TableSort{"a", TableSortDirection::asc};
       }),
       pointer_text},
      {"search of 4096 bytes", request([](auto& r) { r.search = std::string(4096, 'x'); }), "<ok>"},
      {"search of 4097 bytes", request([](auto& r) { r.search = std::string(4097, 'x'); }),
       "invalid input: table search exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(tables::validate_rows_limit(c.request, tables::max_table_rows_limit)),
              c.expected)
        << c.name;
  }
  // The caller passes the largest limit it accepts and the message repeats that number, so 2049 is
  // refused against 2048 here while the cases above are held to 256.
  EXPECT_EQ(error_text(tables::validate_rows_limit(request([](auto& r) { r.limit = 2049; }), 2048)),
            "invalid input: table limit must be 1..2048");
}

TEST(TableWorkBudget, CountsNodesAndTextToTheirLimits) {
  const TableReadControl control;
  tables::WorkBudget budget;
  // One below the limit: the next visit reaches 1000000 and passes, and the one after it fails.
  budget.visited_nodes = tables::max_visited_nodes - 1;
  EXPECT_EQ(error_text(budget.visit(control)), "<ok>");
  EXPECT_EQ(error_text(budget.visit(control)),
            "invalid input: table scan exceeds 1000000 visited nodes; narrow "
            "Sources/columns/filters");

  // The whole 64 MiB may be charged at once; a single byte more is refused.
  EXPECT_EQ(error_text(budget.text(tables::max_text_work_bytes)), "<ok>");
  EXPECT_EQ(error_text(budget.text(1)),
            "invalid input: table search/filter/sort exceeds 64 MiB of text work; narrow "
            "Sources/filters or sort by a shorter column");
  // The refused byte is in the count as well, so a charge is added before it is compared with the
  // limit.
  EXPECT_EQ(budget.text_bytes, tables::max_text_work_bytes + 1);

  // The state, its two members and the two elements; keys are not nodes.
  const auto state = json::parse(R"({"a":[1,{}],"b":"x"})");
  ASSERT_TRUE(state);
  tables::WorkBudget walk;
  EXPECT_EQ(error_text(walk.tree(*state, control)), "<ok>");
  EXPECT_EQ(walk.visited_nodes, 5u);

  const TableReadControl cancelled;
  cancelled.cancel();
  tables::WorkBudget stopped;
  EXPECT_EQ(error_text(stopped.tree(*state, cancelled)), cancelled_text);
  // The walk asks the control before it counts the first node, so a cancelled read charges
  // nothing.
  EXPECT_EQ(stopped.visited_nodes, 0u);
}

TEST(TableResponseBound, SixteenMebibytesPassOneMoreByteFails) {
  // The serialized cell with an empty text gives the size of everything around the text. Since x
  // needs no escaping, each one adds exactly one byte, and the cell below comes to exactly 16 MiB.
  const std::string envelope = TableCell{TableCellKind::string, "", false}.serialize();
  TableCell cell{TableCellKind::string,
                 std::string(tables::max_response_bytes - envelope.size(), 'x'), false};
  EXPECT_EQ(tables::json_size(cell).value(), 16777216u);
  EXPECT_EQ(error_text(tables::bounded_response(cell)), "<ok>");
  cell.text.push_back('x');
  // The size function itself refuses the larger cell, and the bound gives the same message.
  EXPECT_EQ(error_text(tables::json_size(cell)),
            "invalid input: table response exceeds 16 MiB; narrow selection");
  EXPECT_EQ(error_text(tables::bounded_response(cell)),
            "invalid input: table response exceeds 16 MiB; narrow selection");
}

}  // namespace
