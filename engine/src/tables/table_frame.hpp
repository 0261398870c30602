// The frame every table and view read runs in: the checks of its selection
// and of a rows-shaped request, the work budget that caps what one read may
// walk, and the bound on the size of its answer.
//
// Limits (inclusive maxima) are the constants below; each text that states a
// limit is checked against its constant when compiled. Every refusal is an
// `InvalidInput` with a fixed lowercase text that names the limit or the
// offending value and says what to narrow, except a bad path, which is the
// pointer validator's `Protocol` error. Checks stop at the first failure.
//
// Everything here is plain functions and values, used by one read on one
// thread; the only state shared across threads is the read control's flag
// (wem/engine/table_read.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "wem/core/json.hpp"
#include "wem/core/json_size.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem::tables {

// Selection: run ids, source ids and named snapshots of one request.
inline constexpr std::size_t max_run_ids = 64;
inline constexpr std::size_t max_source_ids = 256;
inline constexpr std::size_t max_snapshot_ids = 256;
// Longest identifier (untrimmed bytes): the protocol's.
using snapshots::max_identifier_bytes;

// Rows-shaped requests. The largest `limit` is the caller's: table rows take
// `max_table_rows_limit`.
inline constexpr std::uint64_t max_table_rows_limit = 256;
inline constexpr std::uint64_t max_rows_offset = 1000000;
inline constexpr std::size_t max_columns = 128;
inline constexpr std::size_t max_filters = 32;
inline constexpr std::size_t max_filter_value_bytes = 4096;
inline constexpr std::size_t max_search_bytes = 4096;

// What one read may load and walk.
inline constexpr std::uint64_t max_snapshot_scan_bytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t max_visited_nodes = 1000000;
inline constexpr std::uint64_t max_text_work_bytes = 64 * 1024 * 1024;
// The largest answer, as compact JSON.
inline constexpr std::uint64_t max_response_bytes = json_size::max_bytes;

// Memory. The running large reads share `read_memory_bytes` (`ReadMemory`,
// in storage/read_memory.hpp), each holding what it may keep: the text of its
// loaded states, a node record of `loaded_node_bytes` per JSON node in them,
// and the text its work and answer make of them (sort and group keys,
// rendered cells), which a read draws from what it loaded: twice the loaded
// text and `text_work_floor_bytes`, up to `max_text_work_bytes`.
inline constexpr std::uint64_t loaded_node_bytes = 64;
inline constexpr std::uint64_t text_work_floor_bytes = 1024 * 1024;

// The share of a read that loads states of `stored_bytes` holding `nodes`
// JSON nodes, and does its text work on them.
constexpr std::uint64_t read_share_bytes(std::uint64_t stored_bytes, std::uint64_t nodes) {
  const std::uint64_t work = 2 * stored_bytes + text_work_floor_bytes;
  return stored_bytes + nodes * loaded_node_bytes +
         (work < max_text_work_bytes ? work : max_text_work_bytes);
}
// The share of a read before it loads `snapshots` states: each state as
// large as the protocol allows, up to the limits of one read.
constexpr std::uint64_t read_share_before_load(std::uint64_t snapshots) {
  const std::uint64_t bytes = snapshots * snapshots::max_snapshot_bytes;
  const std::uint64_t nodes = snapshots * snapshots::max_state_nodes;
  return read_share_bytes(bytes < max_snapshot_scan_bytes ? bytes : max_snapshot_scan_bytes,
                          nodes < max_visited_nodes ? nodes : max_visited_nodes);
}

// The texts that more than one check gives.
inline constexpr std::string_view duplicate_identifiers_text =
    "duplicate identifiers are not allowed";
inline constexpr std::string_view response_too_large_text =
    "table response exceeds 16 MiB; narrow selection";

// `snapshot_store::check_ids` (at most `max` entries, each non-blank and at
// most `max_identifier_bytes` long), then no entry twice (else
// `duplicate_identifiers_text`). An empty list passes.
EngineResult<void> unique_ids(std::span<const std::string> ids, std::size_t max);

// The selection of a table or view request: `unique_ids` of the run ids (at
// most `max_run_ids`), then of the source ids (at most `max_source_ids`),
// then at least one run id ("tables require 1..64 run_ids").
EngineResult<void> validate_selection(std::span<const std::string> run_ids,
                                      std::span<const std::string> source_ids);

// A column path: "$key", "$value", or a field pointer as the protocol's
// pointer validator accepts it (its error as `Protocol`).
EngineResult<void> validate_column(std::string_view path);

// A rows-shaped request, in this order: the table path (a field pointer, not
// a pseudo-column), `limit` within 1..`max_limit`, `offset`, the columns
// (1..`max_columns`, distinct, each a column path), the filters (at most
// `max_filters`; each path a column path, then its value's length), the sort
// path, the search text's length.
EngineResult<void> validate_rows_limit(const TableRowsRequest& request, std::uint64_t max_limit);

// Work counts that stop at the largest value instead of wrapping, so that a
// huge charge still fails the budget.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// What one read has walked: JSON nodes visited and bytes of text compared,
// searched or sorted. Starts at zero, only grows, and belongs to one read.
struct WorkBudget {
  // The deadline is read from the clock at every this many nodes; the cancel
  // flag at every node. A node takes well under a microsecond, so a read still
  // ends within microseconds of its deadline, without a clock read per node.
  static constexpr std::uint64_t clock_check_interval = 64;

  std::uint64_t visited_nodes = 0;
  std::uint64_t text_bytes = 0;

  // The control's check, then one more node; past `max_visited_nodes`:
  // "table scan exceeds 1000000 visited nodes; narrow Sources/columns/filters".
  EngineResult<void> visit(const TableReadControl& control) {
    if (visited_nodes % clock_check_interval == 0 || control.cancelled()) {
      if (auto r = control.check(); !r) return r;
    }
    if (++visited_nodes > max_visited_nodes) return too_many_nodes();
    return {};
  }
  // Adds `bytes` (kept after a failure); past `max_text_work_bytes`: "table
  // search/filter/sort exceeds 64 MiB of text work; narrow Sources/filters or
  // sort by a shorter column".
  EngineResult<void> text(std::uint64_t bytes);
  // `visit` for `value` and, depth first, for every element and member value
  // below it (keys are not counted). Stops at the first failure.
  EngineResult<void> tree(const json::Value& value, const TableReadControl& control);

 private:
  static EngineResult<void> too_many_nodes();
};

// The length of `record`'s compact text, or `response_too_large_text` when it
// is longer than `max_response_bytes`. The text is counted, never built.
template <class T>
EngineResult<std::uint64_t> json_size(const T& record) {
  static_assert(max_response_bytes == 16 * 1024 * 1024, "response_too_large_text names it");
  const auto bytes = wem::json_size::measure(record);
  if (!bytes) return invalid_input(std::string(response_too_large_text));
  return *bytes;
}

// `json_size` for an answer whose size is not needed.
template <class T>
EngineResult<void> bounded_response(const T& response) {
  if (auto r = json_size(response); !r) return error_of(r);
  return {};
}

}  // namespace wem::tables
