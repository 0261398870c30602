// The chart index: derived tables inside snapshots.db that record, for every
// stored snapshot, its numeric leaves under their JSON Pointer paths, its named
// axes and what it left out; per run and source the paths and axis names seen;
// per run a count and the observed time span; per line (run, source, path)
// what it recorded, numbers and the words trainers write for the values JSON
// has no number for. Reads of series, the chart catalog, table summaries and
// the facts of lines use them instead of parsing stored JSON.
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
//   chart_word_fields(run_id, source_id, path)  lines first seen holding a word
//   chart_lines(run_id, source_id, path, first_id, numbers, words, last_id,
//               last_word, since_id, turned_id, turned_word)
//   chart_axis_order(run_id, source_id, name, ordered, last_observed_at_ns,
//                    last_value)  per registered named axis of a source
//
// Axis order: a named axis of a source is ordered while its values never go
// down in the order of its observations' times (then ids), as a step does
// until a trainer restarts from an earlier one. On an ordered axis a bound
// is a time bound: the series read seeks to it instead of walking every
// observation before it. The row keeps the last value and its time, so that
// the next observation can tell; one that comes earlier in time than the
// last, or with a lower value, makes the axis unordered for good.
//
// Lines: a line is a registered path of a source (chart_fields) or one that a
// word registered (chart_word_fields). A record of a line is a snapshot
// whose state holds at the path (found as chart_values finds a registered
// path) a finite number or one of the words; records are ordered by snapshot
// id. Its row
// counts them and keeps its last record, where the final run of records
// holding the last record's word began (since) and where the final run of
// records holding any word began, with that word (turned); the three ids are
// snapshot ids, since and turned null when the last record is a number.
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
#include <map>
#include <optional>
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

// Format version kept in chart_index_meta; another value rebuilds the index,
// and so does a store without one of the tables (one written before the
// tables of lines or of axis order existed).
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
// Words found per snapshot, apart from the numbers: words never take the
// numbers' room, so what is charted does not depend on them. Past this a
// snapshot's further words are left out without marking it truncated.
inline constexpr std::size_t max_word_leaves = 4096;

// Per (run, source) caps on what is registered, first come first served.
inline constexpr std::size_t max_registered_paths = 4096;
inline constexpr std::size_t max_registered_axes = 256;
// Per (run, source): paths registered as lines by a word before any number
// (a field NaN at every record), first come first served; a later word at
// another such path is not kept.
inline constexpr std::size_t max_registered_word_paths = 4096;

// A longer exclusion list is stored as the whole-state list instead.
inline constexpr std::size_t max_exclusions_bytes = 16384;
inline constexpr std::string_view whole_state_exclusions = "[\"\"]";

// Axis names that name built-in chart axes; never indexed as named axes.
inline constexpr std::string_view wall_time_axis = "wall_time";
inline constexpr std::string_view elapsed_axis = "elapsed";

// What a record holds where it is no finite number: the JSON strings
// "NaN", "Infinity" and "-Infinity". The values are stored in chart_lines.
enum class Word : std::uint8_t { none = 0, nan = 1, infinity = 2, negative_infinity = 3 };
// The word a string holds, if it is one (exactly, case included).
std::optional<Word> word_of(std::string_view text);
// The text of a word; empty for `none`.
std::string_view word_text(Word word);

// One leaf found by discovery: a finite number, or a word.
struct Leaf {
  std::string path;  // JSON Pointer, "~0"/"~1" escaped
  double value = 0;  // finite; 0 for a word
  Word word = Word::none;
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

// A named axis's order as the observations indexed so far leave it (see
// "Axis order" above).
struct AxisOrder {
  std::int64_t last_observed_at_ns = 0;
  std::int64_t last_value = 0;
  bool ordered = true;
  bool changed = false;  // since read from chart_axis_order: `finish` writes it

  // Adds an observation at `observed_at_ns` holding `value` on the axis,
  // indexed after every one before (a higher snapshot id).
  void record(std::int64_t observed_at_ns, std::int64_t value);
};

// The facts of a line over a stretch of its records (all of them, for a
// stored row). Ids are snapshot ids; 0 where there is none: `since_id` and
// `turned_id` (with `turned_word`) are kept only while the last record is a
// word. The stored row holds the same, with null for 0.
struct LineFacts {
  std::int64_t first_id = 0;
  std::int64_t numbers = 0;
  std::int64_t words = 0;
  std::int64_t last_id = 0;
  Word last_word = Word::none;
  std::int64_t since_id = 0;
  std::int64_t turned_id = 0;
  Word turned_word = Word::none;

  // Adds the record `snapshot_id`, later than every one before, holding
  // `word` (`none`: a finite number).
  void record(std::int64_t snapshot_id, Word word);
  bool operator==(const LineFacts&) const = default;
};
// The facts of the records of `before` followed by those of `after` (each
// later than every one of `before`): what the upsert of `finish` writes.
LineFacts merge(const LineFacts& before, const LineFacts& after);

// The index's work for the snapshots of one run and source inside one
// transaction: what it has registered for them, read once (the snapshots of
// one ingested page share their run and source), and the rows indexed but
// not written yet. It mirrors the database only inside the transaction that
// used it: keep one per transaction, for one (run, source), call `finish`
// before the transaction (or savepoint) ends, and drop it with it.
struct SourceBatch {
  bool loaded = false;
  std::vector<std::string> paths;       // sorted
  std::vector<std::string> word_paths;  // sorted; chart_word_fields
  std::set<std::string, std::less<>> axes;
  // The order of registered axes seen so far; written by `finish`.
  std::map<std::string, AxisOrder, std::less<>> axis_order;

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
  // What those snapshots recorded per line, merged into chart_lines by
  // `finish` (one upsert row per line, not per record).
  std::map<std::string, LineFacts, std::less<>> lines;
};

// As above, for the run and source of `batch`, but leaves some rows, the
// run's counts and the watermark to `finish`: the snapshot is indexed once
// `finish` has succeeded in the same transaction.
EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot, SourceBatch& batch);

// Writes what `batch` still holds: the remaining rows, the run's counts and
// span, the lines' facts merged with their stored rows, the axes' order, and
// the watermark;
// the batch is then empty of rows and may index more snapshots of its run
// and source in the same transaction.
EngineResult<void> finish(sqlite::Connection& connection, std::string_view run_id,
                          std::string_view source_id, SourceBatch& batch);

// The walk that finds the leaves of `value`, whose JSON Pointer is `path`
// (the root is called with an empty path and a zero `visited`). Objects are
// descended in key order; arrays are listed in `exclusions` and not descended;
// numbers become `leaves` when finite; with `words`, strings that are words
// become leaves there, up to `max_word_leaves` and never listed in
// `exclusions`, so that the numbers found do not depend on them. Every limit
// above that cuts the walk sets `truncated` and lists the uncovered subtree
// in `exclusions`. `path` is extended in place and restored before
// returning. Recursion depth is bounded by `max_path_bytes`, since every
// level adds at least one byte to the path.
void discover(std::string& path, const json::Value& value, Leaves& leaves, std::uint64_t& visited,
              bool& truncated, Exclusions& exclusions, Leaves* words = nullptr);

}  // namespace wem::chart_index
