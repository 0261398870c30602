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

#include "sqlite.hpp"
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

// What the index has registered for one run and source: its field paths
// (sorted) and axis names. The snapshots of one ingested page share their
// run and source, so ingestion loads this once per page instead of once per
// snapshot. It mirrors the database only inside the transaction that used it:
// keep one per transaction, for one (run, source), and drop it with the
// transaction.
struct SourceRegistry {
  bool loaded = false;
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> axes;
};

// As above, reading and updating `registry` (for this run and source).
EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot, SourceRegistry& registry);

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
