#include "storage/snapshot_store.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "storage/chart_index.hpp"
#include "wem/core/clock.hpp"
#include "wem/core/text.hpp"

namespace wem {

namespace snapshot_store {

EngineResult<void> check_ids(std::span<const std::string> ids, std::size_t max) {
  bool ok = ids.size() <= max;
  for (std::size_t i = 0; ok && i < ids.size(); ++i)
    ok = !is_blank(ids[i]) && ids[i].size() <= max_identifier_bytes;
  if (!ok) return invalid_input("too many identifiers, or empty/oversized identifier");
  return {};
}

}  // namespace snapshot_store

namespace {

// Every statement is CREATE ... IF NOT EXISTS: opening an existing database
// changes nothing, and tables are never altered.
constexpr std::string_view schema_sql =
    "CREATE TABLE IF NOT EXISTS snapshots("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "run_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "source_session_id TEXT NOT NULL,"
    "sequence INTEGER NOT NULL CHECK(sequence >= 0),"
    "observed_at_ns INTEGER NOT NULL,"
    "ingested_at_ns INTEGER NOT NULL,"
    "snapshot_json TEXT NOT NULL,"
    "UNIQUE(source_id, source_session_id, sequence));\n"
    "CREATE INDEX IF NOT EXISTS snapshot_run_history ON snapshots(run_id, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS snapshot_source_latest ON snapshots(run_id, source_id, id DESC);\n"
    "CREATE INDEX IF NOT EXISTS snapshot_observation ON snapshots(run_id, observed_at_ns, id);\n"
    // The series query names this index with INDEXED BY.
    "CREATE INDEX IF NOT EXISTS snapshot_projection_order "
    "ON snapshots(run_id, source_id, observed_at_ns, id);\n"
    "CREATE TABLE IF NOT EXISTS snapshot_heads("
    "run_id TEXT NOT NULL,"
    "source_id TEXT NOT NULL,"
    "snapshot_id INTEGER NOT NULL REFERENCES snapshots(id),"
    "PRIMARY KEY(run_id, source_id));\n"
    "CREATE TABLE IF NOT EXISTS snapshot_cursors("
    "source_id TEXT NOT NULL,"
    "source_session_id TEXT NOT NULL,"
    "next_sequence INTEGER NOT NULL,"
    "updated_at_ns INTEGER NOT NULL,"
    "PRIMARY KEY(source_id, source_session_id));\n"
    "CREATE TABLE IF NOT EXISTS snapshot_gaps("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "source_id TEXT NOT NULL,"
    "source_session_id TEXT NOT NULL,"
    "expected_sequence INTEGER NOT NULL,"
    "oldest_sequence INTEGER NOT NULL,"
    "observed_at_ns INTEGER NOT NULL);\n";

constexpr std::string_view heads_table_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='snapshot_heads')";

// A database written before the head table existed gets it filled once from
// its rows; ids grow with ingestion, so the largest id is the last insert.
constexpr std::string_view fill_heads_sql =
    "INSERT INTO snapshot_heads(run_id,source_id,snapshot_id)\n"
    "SELECT run_id,source_id,MAX(id) FROM snapshots GROUP BY run_id,source_id";

constexpr std::string_view cursor_sql =
    "SELECT next_sequence FROM snapshot_cursors WHERE source_id=?1 AND source_session_id=?2";

constexpr std::string_view stored_row_sql =
    "SELECT run_id, snapshot_json FROM snapshots "
    "WHERE source_id=?1 AND source_session_id=?2 AND sequence=?3";

constexpr std::string_view insert_snapshot_sql =
    "INSERT INTO snapshots(run_id,source_id,source_session_id,sequence,observed_at_ns,"
    "ingested_at_ns,snapshot_json)\n"
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";

constexpr std::string_view move_head_sql =
    "INSERT INTO snapshot_heads(run_id,source_id,snapshot_id) VALUES (?1,?2,?3)\n"
    "ON CONFLICT(run_id,source_id) DO UPDATE SET snapshot_id=excluded.snapshot_id";

constexpr std::string_view insert_gap_sql =
    "INSERT INTO snapshot_gaps(source_id,source_session_id,expected_sequence,oldest_sequence,"
    "observed_at_ns)\n"
    "VALUES (?1,?2,?3,?4,?5)";

// MAX keeps a cursor from moving back even if a page somehow asks it to.
constexpr std::string_view advance_cursor_sql =
    "INSERT INTO snapshot_cursors(source_id,source_session_id,next_sequence,updated_at_ns) "
    "VALUES (?1,?2,?3,?4)\n"
    "ON CONFLICT(source_id,source_session_id) DO UPDATE SET\n"
    "next_sequence=MAX(snapshot_cursors.next_sequence,excluded.next_sequence),"
    "updated_at_ns=excluded.updated_at_ns";

constexpr const char* skipped_sequence_text = "snapshot page skips an unreported sequence";
constexpr const char* expired_cursor_text = "expired snapshot cursor requires dropped_before";
constexpr const char* cannot_advance_text =
    "empty or duplicate page cannot advance the snapshot cursor";
constexpr const char* conflicting_duplicate_text =
    "duplicate snapshot sequence contains conflicting state";
constexpr const char* regression_text = "snapshot sequence regresses behind its committed cursor";
constexpr const char* identity_mismatch_text =
    "snapshot descriptor identity does not match registration";

// The validators keep every sequence at or below 2^63 - 1, so it fits the
// signed column unchanged.
std::int64_t stored_sequence(std::uint64_t sequence) { return static_cast<std::int64_t>(sequence); }

// A page continues a session at cursor h when its first observation at or
// above h is exactly where the source says it resumed, and says so when it
// jumped over dropped observations.
EngineResult<void> check_continuation(const SnapshotHistoryResponse& page, std::uint64_t h) {
  const std::uint64_t oldest = page.oldest_sequence;
  // Validated pages are consecutive, so the first observation at or above h
  // is found from the ends alone.
  const bool has_new = !page.snapshots.empty() && page.snapshots.back().sequence >= h;
  if (!has_new) {
    if (page.next_sequence > h) return invalid_input(cannot_advance_text);
    return {};
  }
  const std::uint64_t first_new = std::max(page.snapshots.front().sequence, h);
  if (first_new != std::max(h, oldest)) return invalid_input(skipped_sequence_text);
  if (oldest > h && !page.dropped_before) return invalid_input(expired_cursor_text);
  return {};
}

// Looks for the stored row of `sequence` with `lookup` (source and session
// bound). True when it holds `snapshot` exactly, false when there is none;
// any other stored content is a conflict. `text` is the observation's compact
// text.
EngineResult<bool> stored_copy(sqlite::Statement& lookup, std::int64_t sequence,
                               std::string_view run_id, std::string_view text,
                               const StateSnapshot& snapshot) {
  auto row = lookup.bind(3, sequence).step();
  if (!row) return error_of(row);
  if (!*row) return false;
  if (lookup.column_text(0) != run_id) return invalid_input(conflicting_duplicate_text);
  // Our writer is deterministic, so equal texts are the common case of a
  // re-sent page; otherwise compare as values, where numbers are equal only
  // when their texts are.
  if (lookup.column_text(1) == text) return true;
  auto stored = StateSnapshot::deserialize(lookup.column_text(1));
  if (!stored) return tl::make_unexpected(EngineError::json(std::move(stored.error())));
  if (*stored == snapshot) return true;
  return invalid_input(conflicting_duplicate_text);
}

// The checks of a page before the store is touched: the descriptor and the
// page by the protocol's validators (which write each observation's compact
// text to `texts`), then the page's session and the descriptor's identity
// against the registered source.
EngineResult<void> check_page(const Source& source, const SnapshotDescriptor& descriptor,
                              const SnapshotHistoryResponse& page,
                              std::vector<std::string>& texts) {
  if (auto r = snapshots::validate_snapshot_descriptor(descriptor); !r)
    return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  if (auto r = snapshots::validate_snapshot_history_response(page, texts); !r)
    return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  if (descriptor.source_session_id != page.source_session_id)
    return tl::make_unexpected(EngineError::protocol(ProtocolError::SessionMismatch{}));
  if (descriptor.run_id != source.run_id || descriptor.attempt_id != source.attempt_id ||
      descriptor.role != source.role)
    return invalid_input(identity_mismatch_text);
  if (auto r = snapshot_store::check_ids(std::span(&source.id, 1), 1); !r) return r;
  return snapshot_store::check_ids(std::span(&source.run_id, 1), 1);
}

// The run, source and session a page belongs to. Views of the caller's
// records, which outlive the ingest.
struct PageKey {
  std::string_view run_id;
  std::string_view source_id;
  std::string_view session;
};

// `sql` prepared with the page's source and session bound to ?1 and ?2.
EngineResult<sqlite::Statement> prepare_for_session(sqlite::Connection& db, std::string_view sql,
                                                    const PageKey& key) {
  auto st = db.prepare(sql);
  if (st) st->bind_static(1, key.source_id).bind_static(2, key.session);
  return st;
}

struct Inserted {
  std::uint64_t count = 0;
  std::int64_t newest_id = 0;  // the row inserted last, when `count` > 0
};

// Inserts the page's observations that are not stored yet, each indexed in
// the chart index, and skips the re-delivered ones. A new observation behind
// the cursor `h` is a regression.
EngineResult<Inserted> insert_new(sqlite::Connection& db, const PageKey& key,
                                  const SnapshotHistoryResponse& page,
                                  std::span<const std::string> texts, std::uint64_t h) {
  // Prepared once per page and reset after each use, so that a failed bind
  // of the texts bound here still reaches the first step. Every text is bound
  // without a copy: `text` and the caller's records outlive each step.
  auto lookup = prepare_for_session(db, stored_row_sql, key);
  if (!lookup) return error_of(lookup);
  auto insert = db.prepare(insert_snapshot_sql);
  if (!insert) return error_of(insert);
  insert->bind_static(1, key.run_id).bind_static(2, key.source_id).bind_static(3, key.session);

  Inserted out;
  // Every snapshot of the page has this run and source: the chart index
  // reads their registrations once for the whole page and writes its rows in
  // a few statements.
  chart_index::SourceBatch batch;
  for (std::size_t i = 0; i < page.snapshots.size(); ++i) {
    const StateSnapshot& snapshot = page.snapshots[i];
    const std::string& text = texts[i];
    const std::int64_t sequence = stored_sequence(snapshot.sequence);

    auto stored = stored_copy(*lookup, sequence, key.run_id, text, snapshot);
    // Done with the row: no read stays open across the writes below.
    lookup->reset();
    if (!stored) return error_of(stored);
    if (*stored) continue;
    if (snapshot.sequence < h) return invalid_input(regression_text);

    insert->bind(4, sequence)
        .bind(5, snapshot.observed_at_ns)
        .bind(6, now_ns())
        .bind_static(7, text);
    if (auto r = insert->run(); !r) return error_of(r);
    insert->reset();
    const std::int64_t id = db.last_insert_rowid();
    if (auto r = chart_index::insert(db, id, key.run_id, key.source_id, snapshot, batch); !r)
      return error_of(r);
    out.newest_id = id;
    ++out.count;
  }
  if (auto r = chart_index::finish(db, key.run_id, key.source_id, batch); !r) return error_of(r);
  return out;
}

// Points the head of the page's (run, source) at `newest_id`: moved once per
// page, since nothing reads it before the commit.
EngineResult<void> move_head(sqlite::Connection& db, const PageKey& key, std::int64_t newest_id) {
  auto st = db.prepare(move_head_sql);
  if (!st) return error_of(st);
  st->bind_static(1, key.run_id).bind_static(2, key.source_id).bind(3, newest_id);
  return st->run();
}

// Records that the source dropped the observations from `expected` up to
// `oldest` before they were read.
EngineResult<void> record_gap(sqlite::Connection& db, const PageKey& key, std::uint64_t expected,
                              std::uint64_t oldest) {
  auto st = prepare_for_session(db, insert_gap_sql, key);
  if (!st) return error_of(st);
  return st->bind(3, stored_sequence(expected))
      .bind(4, stored_sequence(oldest))
      .bind(5, now_ns())
      .run();
}

// The cursor of (source, session) as `db` sees it; 0 when there is none.
EngineResult<std::uint64_t> cursor_on(sqlite::Connection& db, std::string_view source_id,
                                      std::string_view source_session_id) {
  auto st = db.prepare(cursor_sql);
  if (!st) return error_of(st);
  st->bind_static(1, source_id).bind_static(2, source_session_id);
  auto row = st->step();
  if (!row) return error_of(row);
  if (!*row) return std::uint64_t{0};
  auto next = st->int64_at(0);
  if (!next) return error_of(next);
  if (*next < 0)
    return tl::make_unexpected(
        EngineError::sqlite(0, "stored snapshot cursor is negative: " + std::to_string(*next)));
  return static_cast<std::uint64_t>(*next);
}

// Two read connections per hardware thread. A read keeps its connection
// while it parses the rows it loads, so with one per core the cores are not
// all busy with reads: a read that could run waits for a connection to come
// back, and a 64-client load of small pages ran at two thirds the rate. Idle
// connections cost little (SQLite's default page cache, filled on use).
inline constexpr std::size_t read_connections_per_core = 2;

std::size_t read_connection_count() {
  return read_connections_per_core * std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

EngineResult<void> advance_cursor(sqlite::Connection& db, const PageKey& key,
                                  std::uint64_t next_sequence) {
  auto st = prepare_for_session(db, advance_cursor_sql, key);
  if (!st) return error_of(st);
  return st->bind(3, stored_sequence(next_sequence)).bind(4, now_ns()).run();
}

// The highest id the store has given as SQLite keeps it (AUTOINCREMENT's
// record, or the largest id where that record is gone).
constexpr std::string_view highest_id_sql =
    "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name='snapshots'),0),"
    "COALESCE((SELECT MAX(id) FROM snapshots),0))";
constexpr std::string_view raise_sequence_sql =
    "UPDATE sqlite_sequence SET seq=?1 WHERE name='snapshots'";
constexpr std::string_view insert_sequence_sql =
    "INSERT INTO sqlite_sequence(name,seq) VALUES ('snapshots',?1)";

// Makes the next id the store gives lie above every id it gave: above its
// own record and above the reservation `ids`, which survives the loss of
// both the newest rows and that record; then reserves the next id.
EngineResult<void> start_ids_above(sqlite::Connection& db, IdReservation& ids) {
  auto st = db.prepare(highest_id_sql);
  if (!st) return error_of(st);
  auto highest = st->single_int64("highest snapshot id query returned no row");
  if (!highest) return error_of(highest);
  if (ids.reserved() > *highest) {
    auto lift = db.prepare(raise_sequence_sql);
    if (!lift) return error_of(lift);
    if (auto r = lift->bind(1, ids.reserved()).run(); !r) return r;
    if (db.changes() == 0) {
      auto insert = db.prepare(insert_sequence_sql);
      if (!insert) return error_of(insert);
      if (auto r = insert->bind(1, ids.reserved()).run(); !r) return r;
    }
  }
  // The next id is reserved now when the file lags (a new store, or one
  // older than the file), so that ingestion writes the file only once per
  // block of ids it gives.
  return ids.cover(*highest + 1);
}

}  // namespace

SnapshotStore::SnapshotStore(std::unique_ptr<sqlite::Connection> connection,
                             const std::filesystem::path& path, IdReservation ids)
    : connection_(std::move(connection)),
      ids_(std::move(ids)),
      readers_(path.string(), sqlite::OpenOptions{{{"temp_store", "MEMORY"}}},
               read_connection_count()) {}

SnapshotStore::~SnapshotStore() = default;

EngineResult<std::unique_ptr<SnapshotStore>> SnapshotStore::open(
    const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  // A negative cache_size counts KiB.
  options.pragmas = {{"journal_mode", "WAL"},
                     {"synchronous", "FULL"},
                     {"temp_store", "MEMORY"},
                     {"cache_size", std::to_string(-snapshot_store::page_cache_kib)}};
  auto opened = sqlite::Connection::open(path.string(), options);
  if (!opened) return error_of(opened);
  std::unique_ptr<sqlite::Connection> connection = std::move(*opened);

  {
    auto tx = sqlite::Transaction::begin(*connection);
    if (!tx) return error_of(tx);
    bool had_heads = false;
    {
      auto st = connection->prepare(heads_table_exists_sql);
      if (!st) return error_of(st);
      auto exists = st->single_int64("sqlite_master query returned no row");
      if (!exists) return error_of(exists);
      had_heads = *exists != 0;
    }
    if (auto r = connection->exec(schema_sql); !r) return error_of(r);
    if (!had_heads) {
      if (auto r = connection->exec(fill_heads_sql); !r) return error_of(r);
    }
    if (auto r = tx->commit(); !r) return error_of(r);
  }

  if (auto r = chart_index::initialize(*connection); !r) return error_of(r);
  IdReservation ids = IdReservation::read(path);
  if (auto r = start_ids_above(*connection, ids); !r) return error_of(r);
  std::unique_ptr<SnapshotStore> store(
      new SnapshotStore(std::move(connection), path, std::move(ids)));
  auto checkpointer =
      sqlite::Checkpointer::start(*store->connection_, path.string(), options, &store->readers_);
  if (!checkpointer) return error_of(checkpointer);
  store->checkpointer_ = std::move(*checkpointer);
  auto watch = sqlite::ChangeWatch::open(path.string());
  if (!watch) return error_of(watch);
  store->watch_ = std::move(*watch);
  return store;
}

EngineResult<sqlite::ReadPool::Lease> SnapshotStore::borrow(const WaitCheck& check,
                                                            sqlite::ReadPool::Lane lane) {
  if (before_borrow_hook_) before_borrow_hook_();
  return readers_.borrow(check, lane);
}

EngineResult<sqlite::ReadPool::Lease> SnapshotStore::borrow_for(const TableReadControl& control) {
  const auto lane =
      bounded_to_small(control) ? sqlite::ReadPool::Lane::small : sqlite::ReadPool::Lane::large;
  return borrow([&control] { return control.check(); }, lane);
}

EngineResult<SnapshotStore::Reader> SnapshotStore::begin_read(const WaitCheck& check) {
  auto lease = borrow(check);
  if (!lease) return error_of(lease);
  auto transaction = sqlite::Transaction::begin(**lease);
  if (!transaction) return error_of(transaction);
  return Reader{std::move(*lease), std::move(*transaction)};
}

EngineResult<std::uint64_t> SnapshotStore::writer_cursor(std::string_view source_id,
                                                         std::string_view source_session_id) {
  return cursor_on(*connection_, source_id, source_session_id);
}

EngineResult<std::uint64_t> SnapshotStore::committed_cursor(std::string_view source_id,
                                                            std::string_view source_session_id) {
  auto db = borrow();
  if (!db) return error_of(db);
  return cursor_on(**db, source_id, source_session_id);
}

EngineResult<std::vector<std::string>> SnapshotStore::check(const Source& source,
                                                            const SnapshotDescriptor& descriptor,
                                                            const SnapshotHistoryResponse& page) {
  std::vector<std::string> texts;
  if (auto r = check_page(source, descriptor, page, texts); !r) return error_of(r);
  return texts;
}

EngineResult<std::uint64_t> SnapshotStore::ingest(const Source& source,
                                                  const SnapshotDescriptor& descriptor,
                                                  const SnapshotHistoryResponse& page) {
  auto texts = check(source, descriptor, page);
  if (!texts) return error_of(texts);
  const CheckedPage checked{source, page, *texts};
  EngineResult<PageIngested> ingested;
  ingest_checked(std::span(&checked, 1), std::span(&ingested, 1));
  if (!ingested) return error_of(ingested);
  return ingested->inserted;
}

void SnapshotStore::ingest_checked(std::span<const CheckedPage> pages,
                                   std::span<EngineResult<PageIngested>> results) {
  // Held until the transaction has ended, so that a failed page is rolled
  // back before another operation can take the connection.
  std::lock_guard lock(mutex_);
  sqlite::transaction_of_parts(*connection_, results,
                               [&](std::size_t i) { return store_page(pages[i]); });
}

EngineResult<SnapshotStore::PageIngested> SnapshotStore::store_page(const CheckedPage& checked) {
  const SnapshotHistoryResponse& page = checked.page;
  const PageKey key{checked.source.run_id, checked.source.id, page.source_session_id};
  sqlite::Connection& db = *connection_;
  auto cursor = writer_cursor(key.source_id, key.session);
  if (!cursor) return error_of(cursor);
  const std::uint64_t h = *cursor;
  if (auto r = check_continuation(page, h); !r) return error_of(r);

  auto inserted = insert_new(db, key, page, checked.texts, h);
  if (!inserted) return error_of(inserted);
  if (inserted->count > 0) {
    // Ids grow with ingestion: the newest covers the page's others.
    if (auto r = ids_.cover(inserted->newest_id); !r) return error_of(r);
    if (auto r = move_head(db, key, inserted->newest_id); !r) return error_of(r);
    if (page.oldest_sequence > h) {
      if (auto r = record_gap(db, key, h, page.oldest_sequence); !r) return error_of(r);
    }
  }
  const std::uint64_t next = std::max(h, page.next_sequence);
  if (auto r = advance_cursor(db, key, next); !r) return error_of(r);
  return PageIngested{inserted->count, next};
}

EngineResult<std::uint64_t> SnapshotStore::count_rows(sqlite::Connection& db,
                                                      std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return error_of(st);
  auto n = st->single_int64("COUNT(*) returned no row");
  if (!n) return error_of(n);
  return static_cast<std::uint64_t>(*n);
}

EngineResult<std::uint64_t> SnapshotStore::count() {
  auto db = borrow();
  if (!db) return error_of(db);
  return count_rows(**db, "SELECT COUNT(*) FROM snapshots");
}

EngineResult<std::uint64_t> SnapshotStore::gap_count() {
  auto db = borrow();
  if (!db) return error_of(db);
  return count_rows(**db, "SELECT COUNT(*) FROM snapshot_gaps");
}

EngineResult<bool> SnapshotStore::is_empty() {
  auto db = borrow();
  if (!db) return error_of(db);
  auto any = count_rows(**db, "SELECT EXISTS(SELECT 1 FROM snapshots)");
  if (!any) return error_of(any);
  return *any == 0;
}

EngineResult<void> SnapshotStore::exec_on_writer(std::string_view sql) {
  std::lock_guard lock(mutex_);
  return connection_->exec(sql);
}

}  // namespace wem
