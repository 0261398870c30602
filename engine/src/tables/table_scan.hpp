// Private to the engine's sources: the row scan and the page rendering that
// the table rows read and the record and aggregate views share.
//
// `records` reads the collection at a request's `path` in each loaded
// snapshot, in the given order, and keeps the rows that pass the filters and
// the search, discovering the table's columns on the way; `render` turns one
// page of those rows into a bounded rows answer; `table_page_order` cuts the
// page of a rows read in the table row order.
//
// Every row, every probe of a referenced path and every filter and search
// step charges the read's one work budget (1000000 nodes, 64 MiB of text),
// and the read control is checked with every node, so a scan is bounded
// however large the collections are and stops at its next node once
// cancelled. Errors are `InvalidInput` values; nothing partial is returned.
//
// Ownership: rows borrow the snapshots passed in, which must outlive them.
// Everything runs on the read's thread, on the read's own copies, unlocked.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tables/table_cells.hpp"
#include "tables/table_frame.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem::tables {

// The rows of a page of a rows read, as indexes into the scanned rows in
// page order: the request's `offset` and `limit` over the rows in scan order,
// or, with a `sort`, in the table row order: the sort keys (reversed for
// "desc"), then run id, Source id and position, always ascending. Every sort
// key's text is charged as text work, `sort_work_factor` times, before any
// comparison.
// The rows that break ties of the sort keys: a strict total order of row
// indexes.
using RowTieBreak = std::function<std::strong_ordering(std::size_t, std::size_t)>;

// The page `offset`, `limit` of `rows` ordered by `sort`'s keys (reversed for
// "desc"), then by `tie_break`, always ascending. Charges each key's text
// `sort_work_factor` times before any comparison.
EngineResult<std::vector<std::size_t>> sorted_page(std::span<const Record> rows,
                                                   const TableSort& sort, std::uint64_t offset,
                                                   std::uint64_t limit,
                                                   const RowTieBreak& tie_break, WorkBudget& budget,
                                                   const TableReadControl& control);

EngineResult<std::vector<std::size_t>> table_page_order(const TableRowsRequest& request,
                                                        std::span<const Record> rows,
                                                        WorkBudget& budget,
                                                        const TableReadControl& control);

namespace scan {

// Who scans: the rows read, the records view or the aggregate view.
enum class ScanPurpose : std::uint8_t { rows, records, aggregate };

struct ScannedRows {
  std::vector<Record> rows;  // kept rows: snapshot order, then collection order
  // The answer's column paths: the request's `columns` in their order, else
  // the discovered schema in byte order ("$key" first); none for aggregates.
  std::vector<std::string> columns;
  std::vector<TableSource> sources;  // one per snapshot, in order
  WorkBudget budget;                 // as the scan left it; callers go on charging it
  bool all_objects = true;           // every scanned collection was an object
};

// Scans `snapshots` (loaded for `sources` and ordered by the caller) for
// `request`, whose `path`, `columns`, `search`, `filters` and `sort` the
// caller has checked. Refuses a `path` that is not an array or object in some
// snapshot ("table path ... is missing in Source ..., snapshot ...; refresh
// the catalog or select compatible Sources"), and a filter, sort or (rows
// read) requested column that no scanned row has ("unknown table column ...
// in selected snapshots"); records and aggregate reads over no rows at all
// refuse nothing of the latter.
EngineResult<ScannedRows> records(std::span<const StoredSnapshot> snapshots,
                                  const TableRowsRequest& request, std::span<const Source> sources,
                                  ScanPurpose purpose, const TableReadControl& control);

// The rows answer of one page: its `columns` (without kinds), the rows at
// the `page` indexes of `rows` in page order with one preview per column,
// `total` = all scanned rows, `offset` and `limit` as given and `sources` as
// `snapshots`. Measured row by row: a page past 16 MiB fails with "table
// response exceeds 16 MiB; reduce limit or selected columns", an answer past
// it without its rows with "table response exceeds 16 MiB; narrow selection".
EngineResult<TableRowsResponse> render(std::span<const Record> rows,
                                       std::span<const std::string> columns,
                                       std::vector<TableSource> sources,
                                       std::span<const std::size_t> page, std::uint64_t offset,
                                       std::uint64_t limit, const TableReadControl& control);

}  // namespace scan

}  // namespace wem::tables
