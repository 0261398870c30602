// A thin layer over SQLite for the engine's two stores.
//
// Contracts:
// - A Connection is used by one thread at a time (it is opened without
//   SQLite's own mutex): a store's writer's connection is serialised by the
//   store's mutex, a read connection is lent to one reader at a time
//   (`ReadPool`), and a checkpointer's connection is its thread's alone.
// - Every failure becomes `EngineError::Sqlite` carrying SQLite's message and
//   extended result code, but for an I/O error, whose text names the file
//   ("cannot read FILE: disk I/O error; check the device"). Damage
//   (SQLITE_CORRUPT, SQLITE_NOTADB) is said, once per file on standard
//   error, only of a file that reads through without an I/O error: SQLite
//   answers a read the device failed as damage, and such an answer becomes
//   the I/O error it was.
// - Statements are prepared once per connection and cached by their SQL
//   text. `Connection::prepare` hands out a `Statement` that resets and
//   unbinds the cached statement when it goes out of scope, so no statement is
//   ever held past the operation that used it.
// - `Transaction` opens "BEGIN DEFERRED" and rolls back on every path that does
//   not reach `commit()`; `Savepoint` does the same for a part of one, and
//   `transaction_of_parts` commits several independent parts at once.
// - `Checkpointer` moves the WAL checkpoints of a writer off its commits,
//   onto a thread and connection of its own, and keeps the log near
//   `restart_wal_frames` frames by starting it over, pausing the reads of a
//   `ReadPool` and the writer for a moment to do so.
// - `ReadPool` lends read-only connections to one database, one read at a
//   time each and in the order the reads ask, so that reads run beside each
//   other and (in WAL mode) beside the one writer. A connection comes back
//   without an open transaction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/checked_wait.hpp"
#include "wem/engine/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wem::sqlite {

// How long a statement waits for a lock held by another connection.
inline constexpr int busy_timeout_ms = 5000;

class Connection;

// Storage class of a column value.
enum class ColumnType : std::uint8_t { integer, real, text, blob, null };
std::string_view to_string(ColumnType type);

// One use of a cached prepared statement. Binding indexes start at 1, column
// indexes at 0. Texts and blobs bound here are copied by SQLite unless bound
// with the `_static` forms, whose data must outlive this Statement.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value) = delete;  // say how it is stored
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind_static(int index, std::string_view text);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Runs to the next row: true when a row is ready, false when done.
  EngineResult<bool> step();
  // Runs to completion, ignoring rows.
  EngineResult<void> run();
  // Runs to the one row the statement yields and reads its integer column 0;
  // no row is a storage error carrying `no_row`.
  EngineResult<std::int64_t> single_int64(std::string_view no_row);
  // Makes the statement ready to run again within the same use (bindings are
  // kept until rebound), so a loop can rebind one statement per row instead
  // of looking it up again.
  Statement& reset();

  // Columns of the result rows (0 for a statement that returns none).
  int column_count() const;
  // The virtual machine steps SQLite took for this use of the statement
  // (since it was prepared, or taken from the cache): the work it did, rows
  // passed over included.
  std::int64_t work_steps() const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::null; }
  // Unchecked reads (SQLite converts between storage classes).
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;  // valid until the next step
  // Checked reads: a value of another storage class is a storage error naming
  // the column, since a row that does not have the shape we wrote is damage.
  EngineResult<std::int64_t> int64_at(int index) const;
  EngineResult<std::optional<std::int64_t>> optional_int64_at(int index) const;
  EngineResult<std::string> text_at(int index) const;
  EngineResult<std::optional<std::string>> optional_text_at(int index) const;
  // The text in place, valid until the next step: for a text only needed
  // while it is parsed.
  EngineResult<std::string_view> text_view_at(int index) const;

 private:
  friend class Connection;
  // `busy` is the cache entry's flag; null for a private statement.
  Statement(Connection* connection, sqlite3_stmt* stmt, bool* busy) noexcept
      : connection_(connection), stmt_(stmt), busy_(busy) {}
  EngineError column_type_error(int index, ColumnType expected) const;
  void remember_bind_error(int rc);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool* busy_;          // null: a private statement, finalized on release
  int bind_error_ = 0;  // first failed bind, reported by step()
};

// Reads the columns of the current row of a statement in order, from column
// 0, with the checked reads, so that a row mapper is one line per column:
//
//   sqlite::RowReader r(row);
//   p.id = r.text();
//   p.created_at_ns = r.int64();
//   if (auto e = r.error()) return *e;
//
// The first failed read is kept and is the one `error()` reports; reads after
// it return empty values without looking at the row. Borrows the statement,
// which must not step while the reader is in use.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  std::int64_t int64();
  std::optional<std::int64_t> optional_int64();
  std::string text();
  std::optional<std::string> optional_text();
  // In place, valid until the statement steps.
  std::string_view text_view();
  // Passes over a column read otherwise (e.g. unchecked).
  void skip() { ++index_; }

  // The first failed read, ready to be returned as any result's failure.
  std::optional<tl::unexpected<EngineError>> error() const;

 private:
  template <class T>
  T next(EngineResult<T> (Statement::*read)(int) const);
  template <class T>
  std::optional<T> next_optional(EngineResult<T> (Statement::*read)(int) const);

  const Statement& row_;
  int index_ = 0;
  std::optional<EngineError> error_;
};

// Steps `statement` to its end and maps every row with `map`, a function of
// `const Statement&` that returns an `EngineResult`; the first failed step or
// mapping fails the whole read.
template <class Map>
using MappedRow = typename std::invoke_result_t<Map&, const Statement&>::value_type;
template <class Map>
EngineResult<std::vector<MappedRow<Map>>> collect_rows(Statement& statement, Map map) {
  std::vector<MappedRow<Map>> out;
  for (;;) {
    auto more = statement.step();
    if (!more) return error_of(more);
    if (!*more) return out;
    auto item = map(std::as_const(statement));
    if (!item) return error_of(item);
    out.push_back(std::move(*item));
  }
}

// The text of column 0 of `row`: a mapper for `collect_rows` and the like.
inline EngineResult<std::string> first_text(const Statement& row) { return row.text_at(0); }

// Options of `Connection::open`.
struct OpenOptions {
  // Pragmas run after opening, in order, e.g. {"journal_mode", "WAL"}.
  std::vector<std::pair<std::string, std::string>> pragmas;
  // Opens an existing database for reading only: every write fails.
  bool read_only = false;
};

class Connection {
 public:
  // Opens (creating if missing) the database at `path` read-write, or an
  // existing one read-only as `options` say, with URI names allowed, extended
  // result codes, the busy timeout and foreign keys on, then runs the
  // pragmas. A path with a NUL byte is refused.
  static EngineResult<std::unique_ptr<Connection>> open(const std::string& path,
                                                        const OpenOptions& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text that may hold several statements (schema scripts).
  EngineResult<void> exec(std::string_view sql);
  // Runs `sql`, NUL-terminated, without allocating and without saying why it
  // failed: for destructors and other paths that must not throw. True when
  // it succeeded.
  bool exec_quietly(const char* sql) noexcept;
  // A statement prepared once per connection and reused.
  EngineResult<Statement> prepare(std::string_view sql);
  // A statement prepared for this one use and finalized when released: for
  // SQL whose text varies with the input (e.g. one placeholder per element
  // of a list), which would otherwise fill the cache with texts seen once.
  EngineResult<Statement> prepare_uncached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;

  // The current error of the connection as an EngineError.
  EngineError error(int rc) const;
  // The database is known to be damaged (a salvage reads around its damage
  // and says what it lost): its damage is not said on standard error.
  void expect_damage();

 private:
  friend class Statement;
  friend class Checkpointer;
  friend class ReadPool;
  explicit Connection(sqlite3* db) : db_(db) {}
  static void release(sqlite3_stmt* stmt, bool* busy);

  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
  };
  // Looked up by string_view: prepare() runs for every statement of every
  // ingested snapshot, so it must not allocate.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept {
      return std::hash<std::string_view>{}(sql);
    }
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached, SqlHash, std::equal_to<>> cache_;
};

// "BEGIN DEFERRED" ... "COMMIT"; "ROLLBACK" on destruction unless committed
// (and only while a transaction is still open: SQLite may already have rolled
// back after some errors).
class Transaction {
 public:
  static EngineResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  EngineResult<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// "SAVEPOINT" ... "RELEASE" inside an open transaction: a part of it that can
// fail alone. Destroyed unreleased, it rolls back to where it began and
// releases (while the transaction is still open).
class Savepoint {
 public:
  static EngineResult<Savepoint> begin(Connection& connection);
  Savepoint(Savepoint&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  EngineResult<void> release();

 private:
  explicit Savepoint(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// The version of a database's committed contents, as a read-only connection
// of its own sees it (`PRAGMA data_version`): it moves once another
// connection's commit is visible to new reads, never before, so a read begun
// after `version` returned sees at least what that version stands for. Its
// values mean nothing beyond equality within one watch. Thread-safe: the
// connection sits behind a mutex of its own, held for one pragma.
class ChangeWatch {
 public:
  // Opens the existing database at `path` for reading only.
  static EngineResult<std::unique_ptr<ChangeWatch>> open(const std::string& path);

  EngineResult<std::int64_t> version();

 private:
  explicit ChangeWatch(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_
};

// Runs `part()` in a savepoint of its own: rolled back alone when it fails.
template <class Part, class Result = std::invoke_result_t<Part&>>
Result in_savepoint(Connection& connection, Part&& part) {
  auto savepoint = Savepoint::begin(connection);
  if (!savepoint) return error_of(savepoint);
  Result result = part();
  if (!result) return result;
  if (auto released = savepoint->release(); !released) return error_of(released);
  return result;
}

// A WAL commit appends frames to the log; a checkpoint copies them into the
// database file so that the log can start over. By default SQLite runs one
// inside each commit that leaves 1000 frames or more, on the writer's thread,
// where the copy and the database file's sync hold up every write behind it.
// With a Checkpointer the writer's commits only append: a commit that leaves
// at least `checkpoint_wal_frames` frames (SQLite's own threshold) wakes the
// checkpointer's thread, which runs a PASSIVE checkpoint (it waits for no
// reader or writer) on a connection of its own while the writer goes on. A
// commit that leaves `max_wal_frames` or more (the thread may be behind)
// also runs that checkpoint on the writer, as SQLite would, and still wakes
// the thread, whose restarts alone start the log over.
//
// A PASSIVE checkpoint copies only the frames that no open read still needs,
// and the log starts over only at a moment when no read has it open; reads
// that overlap each other without a break would keep it growing for good.
// So what bounds the log is this: once a checkpoint leaves it at
// `restart_wal_frames` frames or more, the checkpointer pauses the
// `ReadPool` it was given (new borrows wait in their line), waits for the
// reads out to end or give way (`Lease::give_way`: a read of many stored
// states gives way between two of them, and goes on after the restart), has
// the writer stand by after its commit in progress (an idle writer is out of
// the way already), and runs a RESTART checkpoint on its own connection,
// which copies the rest and leaves no read in the log, so that the writer's
// next commit starts it over; then the reads and the writer go on. The wait
// for the reads, and then the wait for the writer, each last at most the
// restart's wait: `restart_pause` at first. When the reads or the write in
// progress do not stop within it, the reads go on at once, the checkpointer
// tries again `restart_retry` later, and each try after one that failed
// waits twice as long as the one before, up to `max_restart_pause`; a
// restart that succeeds halves the wait, down to `restart_pause`, so that
// under reads that give way only after longer stretches (a busy machine)
// the restarts go on succeeding at their first try, rather than failing a
// few times after each success while the log grows. The
// writer's `journal_size_limit` is `wal_size_limit_bytes`, so that its first
// commit after a restart cuts the log's file back to that size. Reads
// outside the pool (or all of them, without one) are not paused: the
// restart waits for them within the wait for the writer.
//
// So the log starts over within the tries up to the first that waits
// `max_restart_pause` (each waiting for the reads and then for the writer,
// `restart_retry` apart: 4.5 s with the constants below) of passing
// `restart_wal_frames`, as long as every stretch of a read between two
// points where it gives way (a whole read, for one that never does) and
// every write transaction lasts less than `max_restart_pause`. New reads
// wait at most the restart's wait.
//
// The writer does not outrun a restart: while one waits for the reads, or
// the thread has yet to run at all (a busy machine), or the next try waits
// out `restart_retry` after one that failed, the writer could go on
// committing and the log pass twice its limit. So a commit that leaves
// `hold_wal_frames` frames or more waits after it until a restart
// succeeds, at most `max_writer_hold`; meanwhile it counts as standing by,
// so that the restart does not wait for it, and the thread tries the next
// restart as soon as the retry's wait allows rather than at the writer's
// next commit. The wait holds no lock (the commit is over, and the
// checkpointer's mutex is let go while it waits): a read that waits for the
// writer holds it up only until `max_writer_hold` ends the wait, and a
// checkpointer that stops ends it at once. The log's file therefore stays
// within twice `wal_size_limit_bytes` after every commit, as long as no
// commit writes `checkpoint_wal_frames` frames or more and a restart
// succeeds within `max_writer_hold` of the commit that waits for it; while
// none does (a read that never gives way), the writer commits once per
// `max_writer_hold`.
//
// Durability is the writer's commits' alone: each is synced in the log before
// it returns, and a checkpoint, on whichever connection, syncs the database
// file before it marks frames copied, so that the log restarts only over
// frames the database file holds safely. The checkpointer's connection is
// opened with the writer's options (synchronous included) for that reason.
inline constexpr int checkpoint_wal_frames = 1000;
// A few checkpoints' worth: the reads pause once per this many frames
// written, not at every checkpoint.
inline constexpr int restart_wal_frames = 4 * checkpoint_wal_frames;
inline constexpr int max_wal_frames = 16384;
inline constexpr std::chrono::milliseconds restart_pause{50};
// A read that never gives way (one outside the pool) may last longer
// than `restart_pause`, and reads that overlap without a break would then
// keep every try from succeeding; the wait grows up to this instead, which
// is still short beside a request's deadline.
inline constexpr std::chrono::milliseconds max_restart_pause{8 * restart_pause};
inline constexpr std::chrono::seconds restart_retry{1};
// The commit after which the writer waits for a restart: one commit of fewer
// than `checkpoint_wal_frames` frames short of twice the limit.
inline constexpr int hold_wal_frames = 2 * restart_wal_frames - checkpoint_wal_frames;
// The writer's longest wait for a restart: the retry's wait after a try that
// failed, the next try's longest waits for the reads and the writer, its
// copy, and the time a busy machine takes to run the thread.
inline constexpr std::chrono::milliseconds max_writer_hold{2000};
static_assert(max_writer_hold > restart_retry + 2 * max_restart_pause);
// How often a restart that finds the log locked looks again.
inline constexpr std::chrono::milliseconds restart_lock_poll{1};
// A frame of the log: a page of SQLite's default size, which the stores
// keep, and its 24-byte header.
inline constexpr std::int64_t wal_frame_bytes = 4096 + 24;
inline constexpr std::int64_t wal_size_limit_bytes = restart_wal_frames * wal_frame_bytes;

class ReadPool;

class Checkpointer {
 public:
  // Opens a connection to the database of `writer` at `path` with `options`,
  // sets the writer's `journal_size_limit`, and starts the thread; from then
  // on `writer` checkpoints only past `max_wal_frames`. `writer` must outlive
  // the Checkpointer, and the two are used under the writer's own
  // serialisation (the hook runs inside the writer's commits). `readers`
  // (when given) lends the reads of the same database, and must outlive the
  // Checkpointer too: it is paused while the log restarts. `pause` is the
  // restart's first wait (a test may give a longer one, as slack on a busy
  // machine); it grows up to `max_restart_pause` or `pause`, the longer.
  static EngineResult<std::unique_ptr<Checkpointer>> start(
      Connection& writer, const std::string& path, const OpenOptions& options,
      ReadPool* readers = nullptr, std::chrono::milliseconds pause = restart_pause);
  // Gives the writer back SQLite's own checkpoints, then stops the thread
  // after the checkpoint it may be running and closes its connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  Checkpointer(Connection& writer, std::unique_ptr<Connection> own, ReadPool* readers,
               std::chrono::milliseconds pause)
      : writer_(writer), own_(std::move(own)), readers_(readers), pause_(pause), wait_(pause) {}
  static int after_commit(void* self, sqlite3* db, const char* schema, int frames);
  // The busy handler of the checkpointer's connection.
  static int wait_for_locks(void* self, int tries);
  void run();
  void checkpoint();
  // Pauses the reads and the writer and starts the log over; false when
  // they did not stop in time or the log did not start over.
  bool restart();
  // Whether a restart may be tried now: after a failed one, not before
  // `restart_retry`, which the thread waits out while the writer waits.
  bool restart_due();
  // Has the writer stand by after its commit in progress, and waits for it
  // to, within the restart's wait for the writer.
  void hold_writer();
  void release_writer();
  // Run by the writer after a commit: waits while a restart holds it.
  void stand_by();
  // Run by the writer after a commit that leaves `frames` frames past
  // `checkpoint_wal_frames`: wakes the thread, and past `hold_wal_frames`
  // waits for a restart (see the comment on the constants).
  void ask_for_checkpoint(int frames);

  Connection& writer_;
  std::unique_ptr<Connection> own_;
  ReadPool* const readers_;
  const std::chrono::milliseconds pause_;
  // The restart's wait for the reads and for the writer; the thread's own.
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable changed_;  // any of the fields below changed
  bool pending_ = false;             // a commit asked for a checkpoint
  bool stop_ = false;
  // A restart wants the writer to stand by after its commit. Changed under
  // mutex_; the writer's commits read it without the lock.
  std::atomic<bool> writer_wanted_{false};
  bool writer_standing_by_ = false;  // guarded by mutex_
  // The writer waits for a restart (and stands by meanwhile). Guarded by mutex_.
  bool writer_waiting_ = false;
  std::uint64_t restarts_ = 0;  // restarts that succeeded; guarded by mutex_
  // No restart is tried before it. Set by the thread, read by the writer;
  // guarded by mutex_.
  SteadyTime next_restart_{};
  // The thread's own:
  SteadyTime restart_deadline_{};  // the end of the restart's wait for the writer
  std::thread thread_;
};

// One transaction for independent parts, so that they share one commit:
// `part(i)` runs for each index of `results` (which start as values) in a
// savepoint of its own and its result goes to results[i]; a part that fails
// is rolled back alone. When the transaction itself fails (BEGIN, COMMIT, or
// an error after which SQLite rolled it back), nothing of it is stored and
// every part that had succeeded, or had not run yet, gets that error.
template <class T, class Part>
void transaction_of_parts(Connection& connection, std::span<EngineResult<T>> results, Part&& part) {
  const auto fail_rest = [&results](const EngineError& error) {
    for (auto& result : results)
      if (result) result = tl::make_unexpected(error);
  };
  auto tx = Transaction::begin(connection);
  if (!tx) return fail_rest(tx.error());
  for (std::size_t i = 0; i < results.size(); ++i) {
    results[i] = in_savepoint(connection, [&] { return part(i); });
    if (!results[i] && !connection.in_transaction()) return fail_rest(results[i].error());
  }
  if (auto committed = tx->commit(); !committed) fail_rest(committed.error());
}

// The connections of a `ReadPool` that large reads leave to small ones: two,
// so that a light request finds one free even while another light one runs
// beside every large read the pool allows.
inline constexpr std::size_t reserved_for_small_reads = 2;

// Read-only connections to one database, opened on first need up to `size`
// and kept until the pool is destroyed. A read borrows one for its whole
// work and gives it back when its `Lease` ends. Each borrow comes in one of
// two lanes: a small read's (one that holds little and ends soon: a page of
// small states, a count) or a large read's (one that may hold its
// connection for seconds: pages of large states, table reads). Large leases
// hold at most `size - reserved_for_small_reads` connections (in a pool of
// `reserved_for_small_reads` or fewer, all but one), so that the rest stay
// for small reads however many large ones come; a small borrow takes any
// free connection, and no large borrow is served while a small one waits.
// So a small read waits only while every connection is lent or the pool is
// paused, and then only for small reads that came before it or for a
// connection given back, never behind a large borrower. Within a lane the
// reads that wait are served in the order they came. While the pool is
// paused for a restart of the log, every borrow waits. Any thread may
// borrow; a lent connection is its borrower's alone, so the connections need
// no mutex of their own. The counts of open, idle and large-lent
// connections stay right on every path, a failed or throwing open included,
// and a lease's end never throws.
class ReadPool {
 public:
  // Opens each connection: `Connection::open`, unless a test puts a fault
  // there.
  using Opener = std::function<EngineResult<std::unique_ptr<Connection>>(
      const std::string& path, const OpenOptions& options)>;

  // Which reads a borrow is for (see the class comment).
  enum class Lane { small, large };

  ReadPool(std::string path, OpenOptions options, std::size_t size,
           Opener opener = &Connection::open);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;
  // Every lease must have ended (checked in debug builds).
  ~ReadPool();

  // One borrowed connection.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), connection_(std::move(other.connection_)), lane_(other.lane_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

    // Called by a read between its statements, with no transaction open on
    // the connection: while a restart of the log holds the pool paused, the
    // read stops counting as one that may have the log open and waits until
    // the pause ends, so that a read of many rows holds up a restart for one
    // row, not for all of them. `check` runs while it waits, and its failure
    // ends the wait with its error. What the read loads after it comes from
    // a newer state of the database: a read gives way only where what it
    // loads next cannot have changed since it began (rows by id that are
    // never updated or deleted).
    EngineResult<void> give_way(const WaitCheck& check = {});
    // `give_way` for a read of rows by id inside one read transaction (so
    // that its rows cost one snapshot of the log, not one each): when a
    // restart waits, the transaction ends, the read gives way, and a new
    // one begins. Rows loaded after it come from the newer state.
    EngineResult<void> give_way_in_read(const WaitCheck& check = {});
    // Whether a restart of the log waits for this read to give way: for a
    // read that must do more than call `give_way` to get to where it may
    // (end a statement and take it up again after). Never blocks.
    bool asked_to_give_way() const { return pool_->pause_asked_.load(std::memory_order_relaxed); }

   private:
    friend class ReadPool;
    Lease(ReadPool& pool, std::unique_ptr<Connection> connection, Lane lane)
        : pool_(&pool), connection_(std::move(connection)), lane_(lane) {}
    ReadPool* pool_;
    std::unique_ptr<Connection> connection_;
    Lane lane_;
  };

  // A connection for one read in `lane`: an idle one, a new one while fewer
  // than `size` are open, else one given back once the reads of its lane
  // that came earlier have theirs (a large one also once small borrows no
  // longer wait and large leases hold fewer than their bound). `check` (when
  // given) runs while waiting and its failure ends the wait with its error,
  // and the read's place in line with it. Fails also when a new connection
  // does not open, and throws what the opener throws (std::bad_alloc);
  // either way the pool stays as it was.
  EngineResult<Lease> borrow(const WaitCheck& check = {}, Lane lane = Lane::small);

  // Holds new borrows back while the leases out end or give way, so that no
  // read has the log open (see Checkpointer). The borrows, and the reads
  // that gave way, wait, and go on (the borrows in their lanes' order, the
  // small ones first) when the Pause ends.
  class Pause {
   public:
    Pause(Pause&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Pause& operator=(Pause&&) = delete;
    ~Pause();

   private:
    friend class ReadPool;
    explicit Pause(ReadPool& pool) : pool_(&pool) {}
    ReadPool* pool_;
  };
  // Holds new borrows back and waits until every lease has ended or is
  // giving way, or until `deadline`. When they have, borrows stay held back
  // (and reads that give way wait) until the Pause returned ends; else the
  // pool lends again at once and nothing is returned. One pause at a time;
  // the pool outlives it.
  std::optional<Pause> pause_until(std::chrono::steady_clock::time_point deadline);

  // Connections open now (lent, idle, or opening for a borrower).
  std::size_t open_count() const;

 private:
  // A borrow waiting in its lane's line. Each has a condition variable of
  // its own, so that a connection given back wakes the one borrow whose turn
  // it is rather than every borrow that waits.
  struct Waiter {
    std::condition_variable turn;
  };
  // Waits (with `lock` held on entry and exit) until it is this borrow's
  // turn in its lane and the lane may take a connection.
  EngineResult<void> wait_turn(std::unique_lock<std::mutex>& lock, Lane lane,
                               const WaitCheck& check);
  // Whether a borrow of `lane` first in its line may take a connection now.
  // With mutex_ held.
  bool may_lend(Lane lane) const;
  // Wakes the borrow whose turn it is, if it may take a connection now.
  // With mutex_ held.
  void wake_next() noexcept;
  // Uncounts a read that may have the log open; wakes a pause waiting for
  // the last of them. With mutex_ held.
  void stop_reading() noexcept;
  EngineResult<void> give_way(const WaitCheck& check);
  void give_back(std::unique_ptr<Connection> connection, Lane lane) noexcept;
  // Uncounts a connection counted open and reading, for a borrower that did
  // not get it or whose connection closes instead of coming back.
  void forget_open(Lane lane) noexcept;
  // Uncounts a lease of `lane` that ends. With mutex_ held.
  void uncount_lent(Lane lane) noexcept;
  void resume() noexcept;
  // Lends again after a pause, with mutex_ held.
  void end_pause() noexcept;

  const std::string path_;
  const OpenOptions options_;
  const std::size_t size_;
  // The most connections large leases hold at once.
  const std::size_t large_bound_;
  const Opener opener_;
  mutable std::mutex mutex_;
  // Pausing and resuming: a pause waits on it for the reads to stop, and the
  // reads that gave way wait on it for the pause to end.
  std::condition_variable pause_changed_;
  // Its capacity is `size_` from the start, so that giving back never
  // allocates. Guarded by mutex_.
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // guarded by mutex_
  // Connections lent (or opening for a borrower) whose read may have the log
  // open: every one but those giving way. Guarded by mutex_.
  std::size_t reading_ = 0;
  bool paused_ = false;  // guarded by mutex_
  // Mirrors paused_ for reads that look without the lock.
  std::atomic<bool> pause_asked_{false};
  // Connections lent (or opening) for large borrows. Guarded by mutex_.
  std::size_t large_lent_ = 0;
  // Each lane's waiting borrows in arrival order. Guarded by mutex_.
  std::deque<Waiter*> small_waiting_{};
  std::deque<Waiter*> large_waiting_{};
};

}  // namespace wem::sqlite
