// Recovery of a damaged snapshot store: copies every row that still reads
// into a new store, reading around the damaged pages, and records what the
// lost rows held as gaps.
//
// SQLite's own copy of a table (the command-line tool's .dump) stops at the
// first page of a table it cannot read, dropping every row beneath it. The
// salvage copies rows by ranges of ids instead: where a range meets damage
// it copies up to the last row that reads, then finds the first id past the
// damage that a lookup reaches again (ids grow one by one, so a few doubling
// steps and a bisection find it) and goes on from there. What it gives up
// are the rows of the damaged pages and those beneath a damaged interior
// page of the table's tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "wem/engine/error.hpp"

namespace wem {

struct SalvageReport {
  // A stretch of snapshot ids that could not be read (some may never have
  // been given).
  struct IdSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  // Sequences of a source's session that the new store does not hold and
  // that no gap recorded before explains: [first, end).
  struct Missing {
    std::string source_id;
    std::string source_session_id;
    std::int64_t first = 0;
    std::int64_t end = 0;
  };
  std::uint64_t snapshots = 0;
  std::vector<IdSpan> unreadable_ids;
  std::vector<Missing> missing;

  // What came back and what is missing, in lines for a user.
  std::string text() const;
};

// Copies what the snapshot store at `damaged` (with its log beside it) still
// reads into a new store at `into`, which must not exist yet, and records
// each stretch of missing sequences as a gap of its source. The chart index
// and the latest-snapshot table are rebuilt from the rows; new snapshots
// start above every id either store's records and `into`'s id reservation
// know of. Fails when `damaged` cannot be opened or its schema not read.
EngineResult<SalvageReport> salvage_snapshot_store(const std::filesystem::path& damaged,
                                                   const std::filesystem::path& into);

}  // namespace wem
