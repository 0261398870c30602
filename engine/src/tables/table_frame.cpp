/*
 * Checks the ids and the rows-shaped part of a request against fixed limits, and counts the work
 * of a read against its budget. The checks read their arguments and keep nothing; counts are
 * tested before the lists are sorted or walked, which bounds the cost of checking. The budget's
 * counters are the only state, and they are never reset here.
 */
#include "tables/table_frame.hpp"

#include <algorithm>
#include <vector>

#include "storage/snapshot_store.hpp"

namespace wem::tables {

// The texts below spell the limits out.
static_assert(max_run_ids == 64 && max_columns == 128 && max_rows_offset == 1000000 &&
              max_filters == 32 && max_filter_value_bytes == 4096 && max_search_bytes == 4096);
static_assert(max_visited_nodes == 1000000 && max_text_work_bytes == 64 * 1024 * 1024);

namespace {

// Sorts views, so the caller's order stays and no text is copied; equal texts end up as
// neighbours. Texts are compared byte by byte, so "a" and "A" are distinct.
bool has_duplicates(std::span<const std::string> texts) {
  std::vector<std::string_view> sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// `path` as a field pointer; the validator's error as `Protocol`.
EngineResult<void> validate_pointer(std::string_view path) {
  if (auto r = snapshots::validate_snapshot_pointer(path); !r)
    return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  return {};
}

EngineResult<void> validate_columns(const std::vector<std::string>& columns) {
  // An explicit empty list is refused, whereas a request without a list never gets here.
  if (columns.empty() || columns.size() > max_columns)
    return invalid_input("columns must contain 1..128 column pointers");
  if (has_duplicates(columns)) return invalid_input("duplicate columns are not allowed");
  for (const std::string& column : columns)
    if (auto r = validate_column(column); !r) return r;
  return {};
}

EngineResult<void> validate_filters(const std::vector<TableFilter>& filters) {
  // No filters at all is fine, and several filters may name the same path, for example a "gt" and
  // a "lt" on one column.
  if (filters.size() > max_filters) return invalid_input("at most 32 table filters are supported");
  for (const TableFilter& filter : filters) {
    if (auto r = validate_column(filter.path); !r) return r;
    if (filter.value.size() > max_filter_value_bytes)
      return invalid_input("table filter value exceeds 4096 bytes");
  }
  return {};
}

}  // namespace

EngineResult<void> unique_ids(std::span<const std::string> ids, std::size_t max) {
  // Goes first because it caps the number of ids that the duplicate check then sorts.
  if (auto r = snapshot_store::check_ids(ids, max); !r) return r;
  if (has_duplicates(ids)) return invalid_input(std::string(duplicate_identifiers_text));
  return {};
}

EngineResult<void> validate_selection(std::span<const std::string> run_ids,
                                      std::span<const std::string> source_ids) {
  if (auto r = unique_ids(run_ids, max_run_ids); !r) return r;
  if (auto r = unique_ids(source_ids, max_source_ids); !r) return r;
  // Emptiness is tested last, so a request with no run ids and a repeated source id reports the
  // duplicate.
  if (run_ids.empty()) return invalid_input("tables require 1..64 run_ids");
  return {};
}

EngineResult<void> validate_column(std::string_view path) {
  if (path == "$key" || path == "$value") return {};
  return validate_pointer(path);
}

EngineResult<void> validate_rows_limit(const TableRowsRequest& request, std::uint64_t max_limit) {
  if (auto r = validate_pointer(request.path); !r) return r;
  if (request.limit < 1 || request.limit > max_limit)
    return invalid_input("table limit must be 1.." + std::to_string(max_limit));
  // The limit itself passes: 1000000 is accepted, 1000001 is not.
  if (request.offset > max_rows_offset)
    return invalid_input("table offset must be at most 1000000");
  // Columns, sort and search are optional, and an absent one skips its check.
  if (request.columns) {
    if (auto r = validate_columns(*request.columns); !r) return r;
  }
  if (auto r = validate_filters(request.filters); !r) return r;
  if (request.sort) {
    if (auto r = validate_column(request.sort->path); !r) return r;
  }
  if (request.search && request.search->size() > max_search_bytes)
    return invalid_input("table search exceeds 4096 bytes");
  return {};
}

EngineResult<void> WorkBudget::too_many_nodes() {
  // Reached on visit 1000001; the millionth node still passes.
  return invalid_input("table scan exceeds 1000000 visited nodes; narrow Sources/columns/filters");
}

EngineResult<void> WorkBudget::text(std::uint64_t bytes) {
  // Added before the test and not taken back, so after one refusal later charges fail too, even
  // one of 0 bytes. Exactly 64 MiB still passes.
  text_bytes += bytes;
  if (text_bytes > max_text_work_bytes)
    return invalid_input(
        "table search/filter/sort exceeds 64 MiB of text work; narrow Sources/filters or sort by a "
        "shorter column");
  return {};
}

// Recursion is bounded: free values nest at most json::max_depth levels.
EngineResult<void> WorkBudget::tree(const json::Value& value, const TableReadControl& control) {
  // The parent is charged before its children, so {"a":[1,2]} costs four visits: the object, the
  // array and two numbers.
  if (auto r = visit(control); !r) return r;
  if (value.is_array()) {
    for (const json::Value& element : value.as_array())
      if (auto r = tree(element, control); !r) return r;
  } else if (value.is_object()) {
    for (const auto& member : value.as_object())
      if (auto r = tree(member.value, control); !r) return r;
  }
  return {};
}

}  // namespace wem::tables
