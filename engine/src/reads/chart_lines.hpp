// The facts of chart lines: per line (run, source, path) how many records
// held a number and how many a word ("NaN", "Infinity", "-Infinity"), its
// last record, and where its final runs of words began, read from the chart
// index's chart_lines rows (storage/chart_index.hpp). A view says what a line
// holds and since when from these, whatever the length of the run: the read
// looks rows up by key and never scans snapshots.
//
// Contracts:
// - `lines` runs on one of the snapshot store's read connections, inside one
//   read transaction (its own when the connection has none open), and only
//   reads. Its work is a few index lookups per line answered: the records it
//   names (at most three a line) are looked up by snapshot id for their time
//   and axes. `SnapshotStore::chart_lines` (defined beside it) borrows the
//   connection.
// - Errors are values: `InvalidInput` for a request over its limits,
//   `Protocol` for a path that is not a JSON Pointer, `Sqlite` for a failed
//   query. An answer past `max_chart_lines` lines or `max_chart_lines_bytes`
//   stops there and says `truncated`.
#pragma once

#include <cstddef>
#include <string_view>

#include "storage/sqlite.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/engine/error.hpp"

namespace wem::chart_index {

// A request names 1 to this many runs (duplicates allowed), and at most
// this many paths and source ids.
inline constexpr std::size_t max_lines_runs = 1000;
inline constexpr std::size_t max_lines_paths = 256;
inline constexpr std::size_t max_lines_sources = 256;
inline constexpr std::string_view lines_request_text =
    "chart lines require 1..1000 run_ids, at most 256 paths and 256 source_ids";
static_assert(max_lines_runs == 1000 && max_lines_paths == 256 && max_lines_sources == 256,
              "lines_request_text states the limits");

// An answer holds at most this many lines, and at most this many bytes of
// compact text less room for its envelope.
inline constexpr std::size_t max_chart_lines = 20000;
inline constexpr std::size_t max_chart_lines_bytes = max_message_bytes;
inline constexpr std::size_t chart_lines_envelope_bytes = 64;

// The checks made before a read connection is borrowed: the limits above
// (`InvalidInput` `lines_request_text`, or the identifiers' own text for a
// blank or oversized one) and every path a JSON Pointer.
EngineResult<void> check_lines_request(const ChartLinesRequest& request);

// The lines of the request's runs, ordered by run id, source id and path
// (byte order), filtered by its source ids and paths when it names any, and
// to those that recorded a word with `words_only`.
EngineResult<ChartLinesResponse> lines(sqlite::Connection& connection,
                                       const ChartLinesRequest& request);

}  // namespace wem::chart_index
