// The chart catalog: what a chart view can draw for a set of runs, built from
// the chart index (storage/chart_index.hpp) without parsing stored snapshots. Per run
// it reports the indexed snapshot count and time span; per numeric field path
// a display name, group and unit, and per source that reports the field its
// label, newest value and whether it is the primary reporter; the axis names a
// series query accepts; and up to six fields to show by default. Names,
// groups, units and defaults come from fixed keyword tables over the path.
//
// Contracts:
// - `catalog` runs on one of the snapshot store's read connections, inside
//   one read transaction (its own when the connection has none open), so it
//   sees one committed state of the index while ingestion goes on; given its
//   lease, it ends that transaction and begins another only to give way to a
//   restart of the log, and still answers from the state it began from. It
//   only reads. `SnapshotStore::catalog` (defined beside it) borrows that
//   connection.
// - Errors are values: `Sqlite` for a failed query, `InvalidInput` for an
//   answer over `max_catalog_bytes`, `Json` if writing fails. Limits reached
//   while collecting are not errors: the answer says `truncated`.
// - The other functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/engine/error.hpp"

namespace wem::chart_index {

// A request names 1 to this many runs (duplicates allowed).
inline constexpr std::size_t max_catalog_runs = 64;
inline constexpr std::string_view catalog_run_count_text = "catalog requires 1..64 run_ids";

// Axis names listed after the two built-in ones; each run reads one name
// more than this, so a run holding more always marks the answer truncated.
inline constexpr std::size_t max_catalog_axes = 256;
// Metric source entries per answer; each run reads one field row more.
inline constexpr std::size_t max_catalog_entries = 16384;
// The compact text of a whole answer may not be longer.
inline constexpr std::size_t max_catalog_bytes = max_message_bytes;
// Room kept for the answer's run information and axes.
inline constexpr std::uint64_t catalog_envelope_bytes = 16384;
// Running price of the entries: the answer's limit less room for the rest of it.
inline constexpr std::uint64_t catalog_entry_budget_bytes =
    max_catalog_bytes - catalog_envelope_bytes;
// Added to each entry's price for the metric text around it.
inline constexpr std::uint64_t catalog_entry_overhead_bytes = 256;
inline constexpr std::string_view catalog_too_large_text =
    "chart catalog exceeds 16 MiB; select fewer runs";
static_assert(max_catalog_bytes == 16 * 1024 * 1024, "catalog_too_large_text states the limit");
inline constexpr std::size_t max_default_metrics = 6;

// The descriptor label that marks a source as the primary reporter of its
// run, and the only text that sets it.
inline constexpr std::string_view primary_label = "wem.primary";
inline constexpr std::string_view primary_label_value = "true";

// The checks of a catalog request made before a read connection is borrowed:
// at most `max_catalog_runs` ids, each non-blank and at most 4096 bytes
// (`InvalidInput` "too many identifiers, or empty/oversized identifier"),
// and at least one (`InvalidInput` `catalog_run_count_text`).
EngineResult<void> check_catalog_request(const ChartCatalogRequest& request);

// Builds the catalog of the request's runs from the chart index. `sources`
// are the registered sources of those runs (any order, repeats allowed),
// listed before the read; they supply labels, ranks, nodes and the primary
// mark. A source the index holds that is not among them was registered and
// scraped after they were listed: the answer leaves it out, as if it had
// come after the read, and it takes no primary mark from a listed one.
// With `lease` (whose connection `connection` is), the read gives way to a
// restart of the log between two field rows, and between two metrics'
// reporters, running `check` while it waits; what it loads after giving way
// is still of the state it began from (the runs' counts, axes and heads are
// read before it may).
EngineResult<ChartCatalogResponse> catalog(sqlite::Connection& connection,
                                           const ChartCatalogRequest& request,
                                           std::span<const Source> sources,
                                           sqlite::ReadPool::Lease* lease = nullptr,
                                           const WaitCheck& check = {});

// The segments of a JSON Pointer, unescaped ("~1" to "/" first, then "~0" to
// "~") and split at "/", without empty ones. An escaped "/" therefore splits
// its key in two.
std::vector<std::string> metric_parts(std::string_view path);

// Index of the first segment that is a context word (cpu, gpu, memory, ...,
// compared in ASCII lower case).
std::optional<std::size_t> context_start(std::span<const std::string> segments);

// What a path measures when a context word scopes it: the context word and
// the leaf in ASCII lower case, and whether at least two segments follow the
// context word (a per-instance field such as gpu/0/utilization).
struct ScopedSignal {
  std::string context;
  bool nested = false;
  std::string leaf;
  bool operator==(const ScopedSignal&) const = default;
};
std::optional<ScopedSignal> scoped_signal(std::string_view path);

// Display text: pieces split at "_", "-" and " ", known words written in
// their usual form (GPU, Mbps, Load 15), any other piece with its first
// character upper-cased, joined by single spaces.
std::string humanize(std::string_view text);

// Display name, group and unit of a field path.
struct MetricNaming {
  std::string name;
  ChartGroup group = ChartGroup::other;
  std::optional<std::string> unit;
  bool operator==(const MetricNaming&) const = default;
};
MetricNaming name_metric(std::string_view path);

// Up to `max_default_metrics` paths of `metrics` to show first: the best
// Training, Throughput, Pipeline and Resources fields, then the best of the
// rest. Bookkeeping fields and per-instance fields covered by an aggregate
// of the same runs are never chosen.
std::vector<std::string> default_paths(std::span<const ChartMetric> metrics);

}  // namespace wem::chart_index
