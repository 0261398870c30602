// The chart index: derived tables inside snapshots.db that record, for every
// stored snapshot, its numeric leaves under their JSON Pointer paths, its named
// axes and what it left out; per run and source the paths and axis names seen;
// per run a count and the observed time span. Reads of series, the chart
// catalog and table summaries use them instead of parsing stored JSON.
//
// Contracts: both functions run on the snapshot store's connection under the
// store's mutex; the index has no lock of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "wem/core/snapshots.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/sqlite.hpp"

namespace wem::chart_index {

// Format version kept in chart_index_meta; another value rebuilds the index.
inline constexpr std::int64_t format_version = 1;

// Creates the tables when they are missing or of another version, then indexes
// every stored snapshot past the watermark, in bounded batches, each in its own
// transaction. Called once when the snapshot store opens.
sqlite::Result<void> initialize(sqlite::Connection& connection);

// Indexes one stored snapshot inside the caller's transaction (it opens none);
// on error the caller rolls back what the call wrote.
sqlite::Result<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                            std::string_view run_id, std::string_view source_id,
                            const StateSnapshot& snapshot);

}  // namespace wem::chart_index
