// The chart index: derived tables inside snapshots.db that record, for every
// stored snapshot, its numeric leaves under their JSON Pointer paths, its named
// axes and what it left out; per run and source the paths and axis names seen;
// per run a count and the observed time span. Reads of series, the chart
// catalog and table summaries use them instead of parsing stored JSON.
//
// Tables (all derived, never migrated: another format version or a missing
// table drops and refills them all):
//   chart_index_meta(version, last_id)        one row; last_id is the watermark
//   chart_fields(run_id, source_id, path, first_snapshot_id)
//   chart_values(snapshot_id, path, value)    finite numbers of registered paths
//   chart_axes(snapshot_id, name, value)      named axes except the built-in ones
//   chart_observations(snapshot_id, truncated, exclusions_json)
//   chart_runs(run_id, snapshot_count, first/last_observed_at_ns, truncated)
//   chart_source_axes(run_id, source_id, name)
//
// Exclusion list (chart_observations.exclusions_json): a compact JSON array of
// JSON Pointers, ascending byte order, naming the subtrees of a snapshot's
// state that were not (completely) indexed. A path is covered by an entry when
// it equals the entry or continues it after "/"; [""] covers the whole state.
//
// Contracts: every function runs on the snapshot store's connection under the
// store's mutex; the index has no lock of its own. Content beyond a limit is
// never an error: it is left out and the snapshot (and its run) marked
// truncated. Errors are `EngineError::Sqlite` for the database and
// `EngineError::Json` for a stored snapshot text that does not read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "wem/core/json.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/error.hpp"

namespace wem::chart_index {

// Format version kept in chart_index_meta; another value rebuilds the index.
inline constexpr std::int64_t format_version = 1;

// The backfill commits after this many snapshots, or once this much stored
// snapshot text has been indexed, so an interrupted open loses one batch at
// most and no transaction grows without bound.
inline constexpr std::size_t backfill_batch_snapshots = 64;
inline constexpr std::size_t backfill_batch_bytes = max_message_bytes;

// Discovery bounds per snapshot: the work and the rows one snapshot can cost.
inline constexpr std::uint64_t max_visited_nodes = 8192;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_object_members = 256;
inline constexpr std::size_t max_leaves = 4096;

// Per (run, source) caps on what is registered, first come first served.
inline constexpr std::size_t max_registered_paths = 4096;
inline constexpr std::size_t max_registered_axes = 256;

// A longer exclusion list is stored as the whole-state list instead.
inline constexpr std::size_t max_exclusions_bytes = 16384;
inline constexpr std::string_view whole_state_exclusions = "[\"\"]";

// Axis names that name built-in chart axes; never indexed as named axes.
inline constexpr std::string_view wall_time_axis = "wall_time";
inline constexpr std::string_view elapsed_axis = "elapsed";

// One numeric leaf found by discovery.
struct Leaf {
  std::string path;  // JSON Pointer, "~0"/"~1" escaped
  double value;      // finite
  bool operator==(const Leaf&) const = default;
};
// Leaves in the order of the walk (not sorted: escaping and "/" break the
// relation between key order and path order). Paths are unique.
using Leaves = std::vector<Leaf>;
// The exclusion list being built, in ascending byte order.
using Exclusions = std::set<std::string, std::less<>>;

// Creates the tables when they are missing or of another version, then indexes
// every stored snapshot past the watermark, in bounded batches, each in its own
// transaction. Called once when the snapshot store opens, after the snapshot
// tables exist and while no transaction is open. Batches committed before a
// failure stay; the next call resumes after them.
EngineResult<void> initialize(sqlite::Connection& connection);

// Indexes one stored snapshot inside the caller's transaction (it opens none);
// on error the caller rolls back what the call wrote. The row `snapshot_id`
// of table snapshots must exist. Moves the watermark to `snapshot_id`.
EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot);

// Rows of chart_values, chart_axes and chart_observations go in with one
// statement for up to this many rows: running a statement costs SQLite far
// more than one row of these tables, so a page of snapshots is written in a
// few statements instead of one per row.
inline constexpr std::size_t rows_per_insert = 64;

// A row of chart_values or chart_axes: the snapshot, a path or axis name,
// and the value.
template <class Value>
struct KeyedRow {
  std::int64_t snapshot_id;
  std::string key;
  Value value;
};
struct ObservationRow {
  std::int64_t snapshot_id;
  bool truncated;
  std::string exclusions_json;
};

// The index's work for the snapshots of one run and source inside one
// transaction: what it has registered for them, read once (the snapshots of
// one ingested page share their run and source), and the rows indexed but
// not written yet. It mirrors the database only inside the transaction that
// used it: keep one per transaction, for one (run, source), call `finish`
// before the transaction (or savepoint) ends, and drop it with it.
struct SourceBatch {
  bool loaded = false;
  std::vector<std::string> paths;  // sorted
  std::set<std::string, std::less<>> axes;

  // Fewer than `rows_per_insert` of each, once `insert` returns.
  std::vector<KeyedRow<double>> values;
  std::vector<KeyedRow<std::int64_t>> axis_values;
  std::vector<ObservationRow> observations;
  // What the snapshots indexed since the last `finish` add to their run's
  // chart_runs row, and the watermark they move.
  std::int64_t snapshots = 0;
  std::int64_t first_observed_at_ns = 0;
  std::int64_t last_observed_at_ns = 0;
  bool truncated = false;
  std::int64_t last_id = 0;
};

// As above, for the run and source of `batch`, but leaves some rows, the
// run's counts and the watermark to `finish`: the snapshot is indexed once
// `finish` has succeeded in the same transaction.
EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot, SourceBatch& batch);

// Writes what `batch` still holds: the remaining rows, the run's counts and
// span, and the watermark; the batch is then empty of rows and may index
// more snapshots of its run and source in the same transaction.
EngineResult<void> finish(sqlite::Connection& connection, std::string_view run_id,
                          SourceBatch& batch);

// The walk that finds numeric leaves of `value`, whose JSON Pointer is `path`
// (the root is called with an empty path and a zero `visited`). Objects are
// descended in key order; arrays are listed in `exclusions` and not descended;
// numbers become leaves when finite. Every limit above that cuts the walk sets
// `truncated` and lists the uncovered subtree in `exclusions`. `path` is
// extended in place and restored before returning. Recursion depth is bounded
// by `max_path_bytes`, since every level adds at least one byte to the path.
void discover(std::string& path, const json::Value& value, Leaves& leaves, std::uint64_t& visited,
              bool& truncated, Exclusions& exclusions);

}  // namespace wem::chart_index
