/*
 * Filters and searches the items of one collection per snapshot, cuts a sorted or plain page out
 * of the kept rows, and renders that page within a byte limit. A Scanner runs in a fixed order:
 * prepare once, scan_snapshot for each snapshot, then finish, which moves the result out and so
 * ends its use. The paging functions hand around indexes into the kept rows, which render turns
 * back into rows. The work budget travels inside the scan's result, so sorting is charged on top
 * of what the scan has spent.
 */
#include "tables/table_scan.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/json_pointer.hpp"
#include "common/unicode.hpp"
#include "tables/table_filter.hpp"
#include "tables/table_keys.hpp"
#include "tables/table_page.hpp"

namespace wem::tables {

namespace {

// The kind of a table path's target that is not a collection, as the refusal
// names it.
std::string_view not_a_collection(const json::Value* target) {
  // A null pointer means the path led to nothing, as opposed to a JSON null stored there.
  if (!target) return "missing";
  switch (target->kind()) {
    case json::Value::Kind::null: return "null";
    case json::Value::Kind::boolean: return "boolean";
    case json::Value::Kind::number: return "number";
    // The caller has ruled out arrays and objects, so a string is the one kind left.
    default: return "string";
  }
}

// A path that a filter, the sort or a requested column reads, and whether any
// scanned row had something there.
struct Referenced {
  FieldPath field;
  // Stays set once any item of any snapshot has the path, so one occurrence in the whole scan is
  // enough for finish.
  bool seen = false;
};

// The compiled test is handed a cell rather than a path, so the path it reads is kept beside it.
struct Filter {
  CompiledFilter compiled;
  FieldPath field;
};

// One scan: what the request asks, compiled once, and what it found so far.
class Scanner {
 public:
  Scanner(const TableRowsRequest& request, std::span<const Source> sources,
          scan::ScanPurpose purpose, const TableReadControl& control)
      : request_(request), sources_(sources), purpose_(purpose), control_(control) {}

  EngineResult<void> prepare();
  EngineResult<void> scan_snapshot(const StoredSnapshot& snapshot);
  EngineResult<scan::ScannedRows> finish();

 private:
  EngineResult<bool> keeps(std::string_view key, const json::Value& value);

  // The request and the control are borrowed and must outlive the scanner.
  const TableRowsRequest& request_;
  std::span<const Source> sources_;
  scan::ScanPurpose purpose_;
  const TableReadControl& control_;
  // Starts with the key column, so a discovered schema has it even when every collection is empty.
  std::set<std::string, std::less<>> schema_{std::string(key_column)};
  // Keyed by path, so a path named by both a filter and the sort is probed once per item. If
  // several are unknown, finish reports the first in byte order.
  std::map<std::string, Referenced, std::less<>> referenced_;  // byte order of the paths
  std::vector<Filter> filters_;
  std::optional<std::string> needle_;
  bool discovering_ = false;
  // Counts items across all snapshots, including those the filters reject.
  std::uint64_t visited_items_ = 0;
  scan::ScannedRows out_;
};

EngineResult<void> Scanner::prepare() {
  const auto reference = [this](const std::string& path) {
    // The key column starts as seen because every item has a key. A path already entered keeps its
    // first entry.
    referenced_.try_emplace(path, Referenced{FieldPath(path), path == key_column});
  };
  for (const TableFilter& f : request_.filters) reference(f.path);
  if (request_.sort) reference(request_.sort->path);
  // Requested columns count as references for a rows read alone; for the other purposes an absent
  // one is not refused.
  if (purpose_ == scan::ScanPurpose::rows && request_.columns)
    for (const std::string& path : *request_.columns) reference(path);
  for (const TableFilter& f : request_.filters) {
    auto compiled = CompiledFilter::compile(f);
    if (!compiled) return error_of(compiled);
    filters_.push_back({std::move(*compiled), FieldPath(f.path)});
  }
  // An empty search text is treated like no search.
  if (request_.search && !request_.search->empty()) needle_ = lowered(*request_.search);
  // Without discovery the schema keeps just the key column, and finish then relies on the seen
  // flags.
  discovering_ = !request_.columns && purpose_ != scan::ScanPurpose::aggregate;
  return {};
}

EngineResult<void> Scanner::scan_snapshot(const StoredSnapshot& snapshot) {
  if (auto r = control_.check(); !r) return r;
  const json::Value* table = json_pointer::resolve(snapshot.snapshot.state, request_.path);
  if (!table || !(table->is_array() || table->is_object())) {
    return invalid_input("table path " + unicode::quoted(request_.path) + " is " +
                         std::string(not_a_collection(table)) + " in Source " +
                         unicode::quoted(snapshot.source_id) + ", snapshot " +
                         std::to_string(snapshot.id) +
                         "; refresh the catalog or select compatible Sources");
  }
  out_.sources.push_back(table_source(snapshot, sources_, item_count(*table)));
  // One array among the collections makes this false for the rest of the scan.
  out_.all_objects = out_.all_objects && table->is_object();
  std::size_t position = 0;
  // The visitor can only answer whether to go on, so an error is parked here, the walk is stopped,
  // and the error is returned afterwards.
  std::optional<EngineError> failure;
  collection(*table, [&](std::string_view key, const json::Value& value) {
    auto kept = keeps(key, value);
    if (!kept) {
      failure = std::move(kept.error());
      return false;
    }
    // The key is copied, while the snapshot and the value are kept as pointers into the caller's
    // snapshots.
    if (*kept) out_.rows.push_back({std::string(key), &snapshot, &value, position});
    // Advances for rejected items too: if the second of three is filtered out, the third still has
    // position 2. Restarts at 0 in each snapshot.
    ++position;
    ++visited_items_;
    return true;
  });
  if (failure) return tl::make_unexpected(std::move(*failure));
  return {};
}

// Charges the item, discovers its columns, marks the referenced paths it
// has, and tells whether it passes the filters and the search.
EngineResult<bool> Scanner::keeps(std::string_view key, const json::Value& value) {
  if (auto r = out_.budget.visit(control_); !r) return error_of(r);
  if (discovering_) {
    if (auto r = row_columns(value, schema_, max_schema_columns); !r) return error_of(r);
  }
  // Probed before any filter runs, so a column found only in rejected items still counts as known.
  // Each probe costs a visit: an item with three referenced paths takes four before its first
  // filter.
  for (auto& [path, ref] : referenced_) {
    if (auto r = out_.budget.visit(control_); !r) return error_of(r);
    if (ref.field.cell(key, value).kind != Cell::Kind::missing) ref.seen = true;
  }
  for (const Filter& f : filters_) {
    auto match = f.compiled.matches(f.field.cell(key, value), out_.budget, control_);
    // Returns both an error and a plain mismatch, so later filters and the search spend no work on
    // this item.
    if (!match || !*match) return match;
  }
  if (!needle_) return true;
  auto found = contains(Cell::of_key(key), *needle_, out_.budget, control_);
  // The value is searched only when the key did not match; an error from the key's search skips
  // this and is returned below.
  if (found && !*found) found = contains(Cell::of_value(value), *needle_, out_.budget, control_);
  return found;
}

EngineResult<scan::ScannedRows> Scanner::finish() {
  // With no items visited, a rows read that sorts by an unknown path is refused, while a records
  // or aggregate read passes.
  if (purpose_ == scan::ScanPurpose::rows || visited_items_ > 0) {
    for (const auto& [path, ref] : referenced_) {
      if (!ref.seen && !schema_.contains(path))
        return invalid_input("unknown table column " + unicode::quoted(path) +
                             " in selected snapshots");
    }
  }
  if (purpose_ != scan::ScanPurpose::aggregate) {
    if (request_.columns)
      out_.columns = *request_.columns;
    else
      out_.columns.assign(schema_.begin(), schema_.end());
  }
  // The explicit move is needed because a returned member would otherwise be copied with all its
  // rows.
  return std::move(out_);
}

}  // namespace

EngineResult<scan::ScannedRows> scan::records(std::span<const StoredSnapshot> snapshots,
                                              const TableRowsRequest& request,
                                              std::span<const Source> sources, ScanPurpose purpose,
                                              const TableReadControl& control) {
  Scanner scanner(request, sources, purpose, control);
  if (auto r = scanner.prepare(); !r) return error_of(r);
  for (const StoredSnapshot& snapshot : snapshots) {
    if (auto r = scanner.scan_snapshot(snapshot); !r) return error_of(r);
  }
  return scanner.finish();
}

EngineResult<TableRowsResponse> scan::render(std::span<const Record> rows,
                                             std::span<const std::string> columns,
                                             std::vector<TableSource> sources,
                                             std::span<const std::size_t> page,
                                             std::uint64_t offset, std::uint64_t limit,
                                             const TableReadControl& control) {
  static_assert(max_response_bytes == 16 * 1024 * 1024, "the page text names the limit");
  TableRowsResponse out;
  // Parsed once per column and used by the same index as the columns for every row.
  std::vector<FieldPath> fields;
  for (const std::string& path : columns) {
    out.columns.push_back(column(path));
    fields.emplace_back(path);
  }
  out.total = rows.size();
  out.offset = offset;
  out.limit = limit;
  out.snapshots = std::move(sources);
  // Measured while the answer has no rows yet, so everything else must be filled in before this
  // point.
  auto size = json_size(out);
  if (!size) return error_of(size);
  std::uint64_t running = *size;
  for (std::size_t index : page) {
    if (auto r = control.check(); !r) return error_of(r);
    const Record& row = rows[index];
    TableDataRow data{row.snapshot->run_id,
                      row.snapshot->source_id,
                      std::to_string(row.snapshot->id),
                      row.key,
                      {}};
    std::vector<json::SortedMap<TableCell>::Member> cells;
    cells.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c)
      cells.push_back({columns[c], preview(fields[c].cell(row))});
    data.cells = json::SortedMap<TableCell>::from_members(std::move(cells));
    auto row_size = json_size(data);
    if (!row_size) return error_of(row_size);
    // The extra 1 is for the comma between rows. Being added for the first row as well, it can
    // overstate the total by one byte, never understate it.
    running += *row_size + 1;
    if (running > max_response_bytes)
      return invalid_input("table response exceeds 16 MiB; reduce limit or selected columns");
    out.rows.push_back(std::move(data));
  }
  if (auto r = bounded_response(out); !r) return error_of(r);
  return out;
}

namespace {

// The text a sort key charges: a row key's, a string's, a number token's.
std::size_t sort_text_length(const Cell& cell) {
  if (cell.kind == Cell::Kind::key) return cell.key.size();
  if (cell.kind != Cell::Kind::value) return 0;
  if (cell.value->is_string()) return cell.value->as_string().size();
  if (cell.value->is_number()) return cell.value->number_text().size();
  // Missing cells, nulls, booleans, arrays and objects are ranked without reading text, so they
  // cost nothing here.
  return 0;
}

// Selection shuffles these small pairs and leaves the rows in place; the index leads back to the
// row.
struct KeyedRow {
  std::size_t index;
  SortKey key;
};

}  // namespace

EngineResult<std::vector<std::size_t>> sorted_page(std::span<const Record> rows,
                                                   const TableSort& sort, std::uint64_t offset,
                                                   std::uint64_t limit,
                                                   const RowTieBreak& tie_break, WorkBudget& budget,
                                                   const TableReadControl& control) {
  const FieldPath field(sort.path);
  // For 1000 rows, which is 10 binary digits, the factor is 22, so a 40-byte string is charged 880
  // bytes.
  const std::uint64_t factor = sort_work_factor(rows.size());
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto r = control.check(); !r) return error_of(r);
    const Cell cell = field.cell(rows[i]);
    // Texts are far below 2^32 bytes and the factor below 2^8: no overflow.
    if (auto r = budget.text(sort_text_length(cell) * factor); !r) return error_of(r);
    // The key borrows its text from the row or its snapshot, not from the local cell, so it
    // outlives this iteration.
    keyed.push_back({i, SortKey::of(cell)});
  }
  const bool descending = sort.direction == TableSortDirection::desc;
  const auto order = [&](const KeyedRow& a, const KeyedRow& b) {
    auto by_key = compare(a.key, b.key);
    // Comparing 0 with the result swaps less and greater. Missing values rank lowest, so they come
    // first ascending and last descending; ties are not reversed.
    if (by_key != 0) return descending ? 0 <=> by_key : by_key;
    return tie_break(a.index, b.index);
  };
  auto range = select_page(keyed, offset, limit, order, control);
  if (!range) return error_of(range);
  std::vector<std::size_t> page;
  // Only the places in this range are sorted. With 25 rows, offset 20 and limit 10, it is 20 to 25
  // and the page has five indexes.
  for (std::size_t i = range->start; i < range->end; ++i) page.push_back(keyed[i].index);
  return page;
}

EngineResult<std::vector<std::size_t>> table_page_order(const TableRowsRequest& request,
                                                        std::span<const Record> rows,
                                                        WorkBudget& budget,
                                                        const TableReadControl& control) {
  // The kept rows are already in scan order, so the page is a plain run of indexes and charges no
  // text work.
  if (!request.sort) {
    std::vector<std::size_t> page;
    const PageRange range = page_range(rows.size(), request.offset, request.limit);
    for (std::size_t i = range.start; i < range.end; ++i) page.push_back(i);
    return page;
  }
  const auto in_scan_order = [rows](std::size_t a, std::size_t b) {
    const Record& x = rows[a];
    const Record& y = rows[b];
    if (auto c = x.snapshot->run_id.compare(y.snapshot->run_id); c != 0) return c <=> 0;
    if (auto c = x.snapshot->source_id.compare(y.snapshot->source_id); c != 0) return c <=> 0;
    // Positions repeat between snapshots, so they decide only within one run and Source. The order
    // is total only if the rows hold at most one snapshot for each such pair.
    return x.position <=> y.position;
  };
  return sorted_page(rows, *request.sort, request.offset, request.limit, in_scan_order, budget,
                     control);
}

}  // namespace wem::tables
