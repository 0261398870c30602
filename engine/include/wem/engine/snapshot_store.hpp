// The snapshot store: every observation the engine has scraped, kept in
// snapshots.db together with the per-session resume points of the scraper,
// the stretches a source dropped before they were read, and the newest row of
// each (run, source). The chart index lives in the same database and is
// maintained on the store's connection.
//
// Ingestion works per (registered source, source session): the store keeps a
// cursor, the next sequence it expects, and accepts a page only when it
// continues exactly there, or says that the source already dropped what lies
// between. Everything below a cursor is stored or recorded as missing.
//
// Contracts:
// - Thread-safety: one SQLite connection behind one mutex; every operation
//   takes the mutex for the whole of its database work, so operations of any
//   threads run one at a time and a reader sees all or nothing of a page.
//   Argument checks run before the mutex is taken.
// - Atomicity: an ingest is one transaction. Any failure after it began (a
//   page check, a conflicting re-delivery, a storage or chart index error)
//   rolls back the whole page, chart rows included; the cursor keeps its old
//   value.
// - Errors are values (`EngineError`): validator failures as `Protocol`,
//   page and identity checks as `InvalidInput` with fixed texts, SQLite
//   failures as `Sqlite`, stored JSON that no longer reads as `Json`.
// - Ownership: the store owns its connection and closes it when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/lib.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/sqlite.hpp"

namespace wem {

namespace snapshot_store {

// Longest identifier a request may name (untrimmed bytes).
inline constexpr std::size_t max_identifier_bytes = 4096;

// Succeeds when `ids` holds at most `max` entries, each non-blank after
// trimming Unicode white space and at most `max_identifier_bytes` long.
// Duplicates are allowed. Otherwise `InvalidInput` "too many identifiers, or
// empty/oversized identifier".
sqlite::Result<void> check_ids(std::span<const std::string> ids, std::size_t max);

// `InvalidInput` carrying `message`, ready to be returned as any result's
// failure.
tl::unexpected<EngineError> invalid(std::string message);

}  // namespace snapshot_store

class SnapshotStore {
 public:
  // Opens (creating if missing) the database at `path` in WAL mode with full
  // synchronous commits, creates the snapshot tables when missing, fills the
  // head table when it is new, then creates, rebuilds or backfills the chart
  // index, which can take long on a large database. Runs before the store is
  // shared. On failure nothing stays open.
  static sqlite::Result<std::unique_ptr<SnapshotStore>> open(const std::filesystem::path& path);

  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;
  ~SnapshotStore();

  // The next sequence expected for (source, session); 0 when nothing was
  // ingested for it yet.
  sqlite::Result<std::uint64_t> cursor(std::string_view source_id,
                                       std::string_view source_session_id);

  // Validates `page` (and `descriptor` against `source`, the registered source
  // as just re-read) and stores its new observations in one transaction,
  // recording a gap when the source dropped observations at the cursor and
  // indexing each new row in the chart index. Re-delivered observations equal
  // to the stored ones are skipped. Returns how many rows were inserted.
  sqlite::Result<std::uint64_t> ingest(const Source& source, const SnapshotDescriptor& descriptor,
                                       const SnapshotHistoryResponse& page);

  // Number of stored observations, and of recorded gaps.
  sqlite::Result<std::uint64_t> count();
  sqlite::Result<std::uint64_t> gap_count();

 private:
  explicit SnapshotStore(std::unique_ptr<sqlite::Connection> connection);

  // Both run with `mutex_` held.
  sqlite::Result<std::uint64_t> read_cursor(std::string_view source_id,
                                            std::string_view source_session_id);
  sqlite::Result<std::uint64_t> count_rows(std::string_view sql);

  // Held for each operation's whole database work; reads that finish their
  // work unlocked release it once their rows are loaded.
  std::mutex mutex_;
  std::unique_ptr<sqlite::Connection> connection_;
};

}  // namespace wem
