#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

namespace wem::sqlite {

std::string_view to_string(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "integer";
    case ColumnType::real: return "real";
    case ColumnType::text: return "text";
    case ColumnType::blob: return "blob";
    case ColumnType::null: return "null";
  }
  return "unknown";
}

namespace {

ColumnType column_type_of(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

// Reads of a file to tell damage from a failing device go this many bytes at
// a time.
constexpr int probe_chunk_bytes = 64 * 1024;

// Whether `file` (a handle SQLite opened) reads from start to end without an
// I/O error. Read through SQLite's own handle, so that whatever lies below it
// fails here as it failed there.
bool reads_through(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return true;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return false;
  std::vector<char> chunk(probe_chunk_bytes);
  for (sqlite3_int64 offset = 0; offset < size; offset += probe_chunk_bytes) {
    const int amount = static_cast<int>(std::min<sqlite3_int64>(probe_chunk_bytes, size - offset));
    const int rc = file->pMethods->xRead(file, chunk.data(), amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
  }
  return true;
}

// Whether the database of `db` and its log read without an I/O error. SQLite
// answers a read the device failed (EIO) as damage ("database disk image is
// malformed"), though the file may be whole once the device works again.
bool database_reads_through(sqlite3* db) {
  for (const int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", op, &file) != SQLITE_OK) continue;
    if (!reads_through(file)) return false;
  }
  return true;
}

std::string database_name(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  return file ? file : "";
}

// The I/O errors of reading and of writing, by SQLite's extended codes; the
// rest (locks, opening, closing) are said as a use of the file.
bool is_read_error(int rc) {
  switch (rc) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
    case SQLITE_IOERR_CORRUPTFS:
    case SQLITE_IOERR_FSTAT:
    case SQLITE_IOERR_MMAP:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_SEEK: return true;
    default: return false;
  }
}

bool is_write_error(int rc) {
  switch (rc) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_DELETE:
    case SQLITE_IOERR_BEGIN_ATOMIC:
    case SQLITE_IOERR_COMMIT_ATOMIC:
    case SQLITE_IOERR_DATA: return true;
    default: return false;
  }
}

// "cannot read FILE: disk I/O error; check the device" and its kin: what a
// user can act on, where SQLite names neither the file nor the device. (A
// full disk is said by the callers, who know the data directory.)
EngineError io_error(sqlite3* db, int rc) {
  const char* verb = is_read_error(rc) ? "read " : is_write_error(rc) ? "write " : "use ";
  return EngineError::sqlite(
      rc, "cannot " + std::string(verb) + database_name(db) + ": disk I/O error; check the device");
}

// The database files found damaged so far in this process, each said once.
struct DamageSaid {
  std::mutex mutex;
  std::set<std::string> names;
  bool contains(const std::string& name) {
    std::lock_guard lock(mutex);
    return names.count(name) != 0;
  }
  // True when `name` was not in yet.
  bool insert(const std::string& name) {
    std::lock_guard lock(mutex);
    return names.insert(name).second;
  }
};

DamageSaid& damage_said() {
  // Never destroyed: a connection may fail during exit.
  static auto* said = new DamageSaid();
  return *said;
}

// Says once per database file, on standard error, that the file is damaged
// and what to do: the answers that meet the damage only carry SQLite's text,
// which names neither the file nor a way out. False, saying nothing, when
// the file was not found damaged before and does not read through now: the
// device failed, and the file may be whole.
bool report_damage(sqlite3* db, std::string_view message) {
  const std::string name = database_name(db);
  if (damage_said().contains(name)) return true;
  // A large file takes a while to read: no lock is held meanwhile.
  if (!database_reads_through(db)) return false;
  if (!damage_said().insert(name)) return true;
  std::cerr << "Wem found the database " << name << " damaged (" << message
            << "): reads of its damaged parts fail; stop wem and recover the file as README.md "
               "says under \"A damaged store\"\n"
            << std::flush;
  return true;
}

// A failure of `db` with code `rc` and SQLite's text as an EngineError: an
// I/O error said as one, damage only where the file reads without one.
EngineError describe(sqlite3* db, int rc, std::string message) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_IOERR && rc != SQLITE_IOERR_NOMEM) return io_error(db, rc);
  if (db != nullptr && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) &&
      !report_damage(db, message))
    return io_error(db, SQLITE_IOERR_READ);
  return EngineError::sqlite(rc, std::move(message));
}

EngineError error_from(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the connection's last error; when that is not
  // the code we got (e.g. a bind failure), describe the code itself.
  int current = db ? sqlite3_extended_errcode(db) : rc;
  if (!msg || current != rc) msg = sqlite3_errstr(rc);
  return describe(db, rc, msg ? msg : "unknown SQLite error");
}

}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(other.stmt_),
      busy_(other.busy_),
      bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) Connection::release(stmt_, busy_);
}

void Statement::remember_bind_error(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
  remember_bind_error(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  remember_bind_error(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  remember_bind_error(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_static(int index, std::string_view text) {
  remember_bind_error(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  remember_bind_error(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  remember_bind_error(sqlite3_bind_null(stmt_, index));
  return *this;
}

EngineResult<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return tl::make_unexpected(connection_->error(bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::make_unexpected(connection_->error(rc));
}

EngineResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return error_of(more);
    if (!*more) return {};
  }
}

EngineResult<std::int64_t> Statement::single_int64(std::string_view no_row) {
  auto row = step();
  if (!row) return error_of(row);
  if (!*row) return tl::make_unexpected(EngineError::sqlite(0, std::string(no_row)));
  return int64_at(0);
}

Statement& Statement::reset() {
  // The code returned repeats the last step's error, already reported there.
  (void)sqlite3_reset(stmt_);
  bind_error_ = SQLITE_OK;
  return *this;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::int64_t Statement::work_steps() const {
  return sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0);
}

ColumnType Statement::column_type(int index) const {
  return column_type_of(sqlite3_column_type(stmt_, index));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

EngineError Statement::column_type_error(int index, ColumnType expected) const {
  const char* name = sqlite3_column_name(stmt_, index);
  std::string message = "invalid column type " + std::string(to_string(column_type(index))) +
                        " at index " + std::to_string(index) + ", name " + (name ? name : "?") +
                        " (expected " + std::string(to_string(expected)) + ")";
  return EngineError::sqlite(SqliteError{0, std::move(message)});
}

EngineResult<std::int64_t> Statement::int64_at(int index) const {
  if (column_type(index) != ColumnType::integer)
    return tl::make_unexpected(column_type_error(index, ColumnType::integer));
  return column_int64(index);
}

EngineResult<std::optional<std::int64_t>> Statement::optional_int64_at(int index) const {
  if (column_is_null(index)) return std::optional<std::int64_t>();
  auto v = int64_at(index);
  if (!v) return error_of(v);
  return std::optional<std::int64_t>(*v);
}

EngineResult<std::string> Statement::text_at(int index) const {
  if (column_type(index) != ColumnType::text)
    return tl::make_unexpected(column_type_error(index, ColumnType::text));
  return std::string(column_text(index));
}

EngineResult<std::optional<std::string>> Statement::optional_text_at(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  auto v = text_at(index);
  if (!v) return error_of(v);
  return std::optional<std::string>(std::move(*v));
}

EngineResult<std::string_view> Statement::text_view_at(int index) const {
  if (column_type(index) != ColumnType::text)
    return tl::make_unexpected(column_type_error(index, ColumnType::text));
  return column_text(index);
}

// ---------------------------------------------------------------------------
// RowReader

template <class T>
T RowReader::next(EngineResult<T> (Statement::*read)(int) const) {
  const int index = index_++;
  if (error_) return T{};
  auto value = (row_.*read)(index);
  if (!value) {
    error_ = std::move(value.error());
    return T{};
  }
  return std::move(*value);
}

template <class T>
std::optional<T> RowReader::next_optional(EngineResult<T> (Statement::*read)(int) const) {
  if (error_ || row_.column_is_null(index_)) {
    ++index_;
    return std::nullopt;
  }
  return next(read);
}

std::int64_t RowReader::int64() { return next(&Statement::int64_at); }

std::optional<std::int64_t> RowReader::optional_int64() {
  return next_optional(&Statement::int64_at);
}

std::string RowReader::text() { return next(&Statement::text_at); }

std::optional<std::string> RowReader::optional_text() { return next_optional(&Statement::text_at); }

std::string_view RowReader::text_view() { return next(&Statement::text_view_at); }

std::optional<tl::unexpected<EngineError>> RowReader::error() const {
  if (!error_) return std::nullopt;
  return tl::make_unexpected(*error_);
}

// ---------------------------------------------------------------------------
// Connection

namespace {

// SQLite counts its memory in use under one process-wide mutex on every
// allocation unless told not to; nothing here reads the counts, and with
// reads on several connections that mutex would serialise them. Only
// possible before SQLite initialises: where something else in the process
// initialised it first, the counting stays on.
void configure_sqlite_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

EngineResult<std::unique_ptr<Connection>> Connection::open(const std::string& path,
                                                           const OpenOptions& options) {
  configure_sqlite_once();
  if (path.find('\0') != std::string::npos)
    return tl::make_unexpected(
        EngineError::sqlite(SqliteError{SQLITE_CANTOPEN, "database path contains a NUL byte"}));
  sqlite3* db = nullptr;
  const int access =
      options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int flags = access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    EngineError e = error_from(db, rc);
    sqlite3_close(db);  // a handle is returned even on failure
    return tl::make_unexpected(std::move(e));
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // Foreign keys are off by default in some builds; every REFERENCES clause
  // of the schema must be enforced.
  if (auto r = connection->exec("PRAGMA foreign_keys = ON"); !r) return error_of(r);
  for (const auto& [name, value] : options.pragmas) {
    if (auto r = connection->exec("PRAGMA " + name + " = " + value); !r) return error_of(r);
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close(db_);
}

EngineError Connection::error(int rc) const { return error_from(db_, rc); }

void Connection::expect_damage() { (void)damage_said().insert(database_name(db_)); }

EngineResult<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string msg = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return tl::make_unexpected(describe(db_, sqlite3_extended_errcode(db_), std::move(msg)));
  }
  return {};
}

bool Connection::exec_quietly(const char* sql) noexcept {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

EngineResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::make_unexpected(error(rc));
  }
  if (it != cache_.end()) {
    // The cached one is in use further up the stack: hand out a private copy.
    return Statement(this, stmt, nullptr);
  }
  // Map nodes are stable, so the statement may keep a pointer to its flag.
  auto [added, _] = cache_.emplace(std::string(sql), Cached{stmt, true});
  return Statement(this, stmt, &added->second.busy);
}

EngineResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::make_unexpected(error(rc));
  }
  return Statement(this, stmt, nullptr);
}

void Connection::release(sqlite3_stmt* stmt, bool* busy) {
  if (!busy) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The next use counts its own work from zero.
  (void)sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  *busy = false;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------------------
// Transaction

EngineResult<Transaction> Transaction::begin(Connection& connection) {
  if (auto r = connection.exec("BEGIN DEFERRED"); !r) return error_of(r);
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ && connection_->in_transaction()) (void)connection_->exec_quietly("ROLLBACK");
}

EngineResult<void> Transaction::commit() {
  Connection* c = connection_;
  auto r = c->exec("COMMIT");
  if (r) connection_ = nullptr;  // a failed COMMIT leaves the rollback to us
  return r;
}

// ---------------------------------------------------------------------------
// ChangeWatch

EngineResult<std::unique_ptr<ChangeWatch>> ChangeWatch::open(const std::string& path) {
  OpenOptions options;
  options.read_only = true;
  auto connection = Connection::open(path, options);
  if (!connection) return error_of(connection);
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(std::move(*connection)));
}

EngineResult<std::int64_t> ChangeWatch::version() {
  std::lock_guard lock(mutex_);
  auto st = connection_->prepare("PRAGMA data_version");
  if (!st) return error_of(st);
  return st->single_int64("PRAGMA data_version returned no row");
}

// ---------------------------------------------------------------------------
// Savepoint

EngineResult<Savepoint> Savepoint::begin(Connection& connection) {
  if (auto r = connection.exec("SAVEPOINT part"); !r) return error_of(r);
  return Savepoint(connection);
}

Savepoint::~Savepoint() {
  if (connection_ && connection_->in_transaction())
    (void)connection_->exec_quietly("ROLLBACK TO part; RELEASE part");
}

EngineResult<void> Savepoint::release() {
  Connection* c = connection_;
  auto r = c->exec("RELEASE part");
  if (r) connection_ = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// Checkpointer

EngineResult<std::unique_ptr<Checkpointer>> Checkpointer::start(Connection& writer,
                                                                const std::string& path,
                                                                const OpenOptions& options,
                                                                ReadPool* readers,
                                                                std::chrono::milliseconds pause) {
  auto own = Connection::open(path, options);
  if (!own) return error_of(own);
  // Applied by the writer's first commit after the log starts over.
  const std::string limit = std::to_string(wal_size_limit_bytes);
  if (auto r = writer.exec("PRAGMA journal_size_limit = " + limit); !r) return error_of(r);
  std::unique_ptr<Checkpointer> checkpointer(
      new Checkpointer(writer, std::move(*own), readers, pause));
  // Only a restart waits for locks on this connection; PASSIVE never does.
  sqlite3_busy_handler(checkpointer->own_->db_, &Checkpointer::wait_for_locks, checkpointer.get());
  checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->run(); });
  // Replaces SQLite's own checkpoint after each commit.
  sqlite3_wal_hook(writer.db_, &Checkpointer::after_commit, checkpointer.get());
  return checkpointer;
}

Checkpointer::~Checkpointer() {
  // Replaces the hook.
  sqlite3_wal_autocheckpoint(writer_.db_, checkpoint_wal_frames);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int Checkpointer::after_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (checkpointer->writer_wanted_.load()) {
    // A restart is under way, which starts the log over: nothing more to do.
    checkpointer->stand_by();
  } else if (frames >= checkpoint_wal_frames) {
    if (frames >= max_wal_frames) {
      // Busy when the thread is checkpointing right now: the next commit
      // tries again.
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // The thread is woken past `max_wal_frames` too: a log that grew there
    // while restarts failed (reads that did not give way in time) starts over
    // only by a restart, which the thread alone tries, and a PASSIVE
    // checkpoint never does it.
    checkpointer->ask_for_checkpoint(frames);
  }
  // A commit is durable before its hook runs: nothing here can fail it.
  return SQLITE_OK;
}

void Checkpointer::stand_by() {
  std::unique_lock lock(mutex_);
  writer_standing_by_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !writer_wanted_.load(); });
  writer_standing_by_ = false;
}

void Checkpointer::ask_for_checkpoint(int frames) {
  std::unique_lock lock(mutex_);
  pending_ = true;
  changed_.notify_all();
  if (frames < hold_wal_frames || stop_) return;
  const std::uint64_t seen = restarts_;
  // Out of the log's way already: a restart need not wait for this writer's
  // next commit.
  writer_waiting_ = true;
  writer_standing_by_ = true;
  changed_.notify_all();
  changed_.wait_until(lock, std::chrono::steady_clock::now() + max_writer_hold,
                      [&] { return restarts_ != seen || stop_; });
  // A restart that holds the writer counts on it to stay out of the log's
  // way until the restart ends, which is bounded by the restart's own wait.
  changed_.wait(lock, [this] { return !writer_wanted_.load(); });
  writer_waiting_ = false;
  writer_standing_by_ = false;
}

int Checkpointer::wait_for_locks(void* self, int /*tries*/) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  std::unique_lock lock(checkpointer->mutex_);
  const auto now = std::chrono::steady_clock::now();
  const SteadyTime deadline = checkpointer->restart_deadline_;
  if (checkpointer->stop_ || now >= deadline) return 0;
  const auto stopped = [checkpointer] { return checkpointer->stop_; };
  checkpointer->changed_.wait_until(lock, std::min(now + restart_lock_poll, deadline), stopped);
  return checkpointer->stop_ ? 0 : 1;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stop_; });
    if (stop_) return;
    pending_ = false;
    lock.unlock();
    checkpoint();
    lock.lock();
  }
}

void Checkpointer::checkpoint() {
  int log_frames = -1;
  // A failed or partial checkpoint leaves its frames in the log, where
  // readers still find them; a later one copies them.
  const int rc = sqlite3_wal_checkpoint_v2(own_->db_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &log_frames, nullptr);
  // Every frame copied is not enough: a read begun before the copy ended
  // still keeps the log from starting over.
  if (rc != SQLITE_OK || log_frames < restart_wal_frames) return;
  if (!restart_due()) return;
  const bool restarted = restart();
  wait_ = restarted ? std::max(pause_, wait_ / 2)
                    : std::min(2 * wait_, std::max(pause_, max_restart_pause));
  std::lock_guard lock(mutex_);
  if (!restarted) {
    next_restart_ = std::chrono::steady_clock::now() + restart_retry;
    return;
  }
  ++restarts_;
  changed_.notify_all();
  // The commits that asked for a checkpoint meanwhile counted the old log,
  // which the writer's next commit starts over.
  pending_ = false;
}

bool Checkpointer::restart_due() {
  std::unique_lock lock(mutex_);
  // After a failed try the reads go on for `restart_retry` before the next;
  // a writer that waits for the restart waits for that one, not for a
  // commit of its own to ask again.
  if (writer_waiting_) changed_.wait_until(lock, next_restart_, [this] { return stop_; });
  return !stop_ && std::chrono::steady_clock::now() >= next_restart_;
}

bool Checkpointer::restart() {
  const auto reads_deadline = std::chrono::steady_clock::now() + wait_;
  const std::optional<ReadPool::Pause> pause =
      readers_ ? readers_->pause_until(reads_deadline) : std::nullopt;
  if (readers_ && !pause) return false;
  hold_writer();
  // Copies what is left and waits (wait_for_locks) for any read still in the
  // log to leave it.
  const int rc =
      sqlite3_wal_checkpoint_v2(own_->db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  release_writer();
  return rc == SQLITE_OK;
}

void Checkpointer::hold_writer() {
  // The writer's transaction in progress gets a wait of its own.
  restart_deadline_ = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mutex_);
  writer_wanted_ = true;
  // A writer that is writing stands by after its commit, out of the log's
  // way. Taking its lock from under it instead would leave its next
  // transaction, begun during the copy, reading from the log, and the
  // restart waiting for it. A writer that does not come within the wait is
  // idle, and its lock free, or in a long transaction, and the restart fails.
  changed_.wait_until(lock, restart_deadline_, [this] { return writer_standing_by_ || stop_; });
}

void Checkpointer::release_writer() {
  {
    std::lock_guard lock(mutex_);
    writer_wanted_ = false;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// ReadPool

namespace {

OpenOptions read_only(OpenOptions options) {
  options.read_only = true;
  return options;
}

// Runs `undo` when it goes out of scope unless dismissed first: for a step
// that must be undone on every path out but the one that succeeds, a throw
// included.
template <class Undo>
class UndoUnlessDismissed {
 public:
  explicit UndoUnlessDismissed(Undo undo) : undo_(std::move(undo)) {}
  UndoUnlessDismissed(const UndoUnlessDismissed&) = delete;
  UndoUnlessDismissed& operator=(const UndoUnlessDismissed&) = delete;
  ~UndoUnlessDismissed() {
    if (armed_) undo_();
  }
  void dismiss() { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

}  // namespace

ReadPool::ReadPool(std::string path, OpenOptions options, std::size_t size, Opener opener)
    : path_(std::move(path)),
      options_(read_only(std::move(options))),
      size_(size),
      large_bound_(size - std::min(reserved_for_small_reads, size > 0 ? size - 1 : 0)),
      opener_(std::move(opener)) {
  idle_.reserve(size_);
}

ReadPool::~ReadPool() {
  assert(idle_.size() == open_ && reading_ == 0 && large_lent_ == 0 && small_waiting_.empty() &&
         large_waiting_.empty() && !paused_);
}

ReadPool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_), lane_);
}

EngineResult<ReadPool::Lease> ReadPool::borrow(const WaitCheck& check, Lane lane) {
  std::unique_lock lock(mutex_);
  if (auto r = wait_turn(lock, lane, check); !r) return error_of(r);
  ++reading_;
  if (lane == Lane::large) ++large_lent_;
  if (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection), lane);
  }
  // Counted before it opens, so that no other read opens one past `size_`;
  // uncounted on every path that does not lend it, or the borrows to come
  // would wait for a connection that is never opened.
  ++open_;
  lock.unlock();
  UndoUnlessDismissed uncount([this, lane] { forget_open(lane); });
  auto opened = opener_(path_, options_);
  if (!opened) return error_of(opened);
  uncount.dismiss();
  return Lease(*this, std::move(*opened), lane);
}

EngineResult<void> ReadPool::wait_turn(std::unique_lock<std::mutex>& lock, Lane lane,
                                       const WaitCheck& check) {
  std::deque<Waiter*>& line = lane == Lane::small ? small_waiting_ : large_waiting_;
  // Nobody of its lane ahead of it: no need to stand in line.
  if (line.empty() && !paused_ && may_lend(lane)) return {};
  Waiter me;
  line.push_back(&me);
  const auto turn = [&] { return !paused_ && line.front() == &me && may_lend(lane); };
  auto waited = wait_checked(me.turn, lock, turn, check);
  line.erase(std::find(line.begin(), line.end(), &me));
  // The next in line is first now and may find a connection too; a large
  // borrow may find that no small one waits any more.
  wake_next();
  return waited;
}

bool ReadPool::may_lend(Lane lane) const {
  const bool free = !idle_.empty() || open_ < size_;
  if (lane == Lane::small) return free;
  return free && small_waiting_.empty() && large_lent_ < large_bound_;
}

void ReadPool::wake_next() noexcept {
  if (paused_) return;
  // No large borrow is served while a small one waits.
  if (!small_waiting_.empty()) {
    if (may_lend(Lane::small)) small_waiting_.front()->turn.notify_one();
  } else if (!large_waiting_.empty() && may_lend(Lane::large)) {
    large_waiting_.front()->turn.notify_one();
  }
}

void ReadPool::stop_reading() noexcept {
  --reading_;
  if (paused_ && reading_ == 0) pause_changed_.notify_all();
}

std::optional<ReadPool::Pause> ReadPool::pause_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  assert(!paused_);
  paused_ = true;
  pause_asked_ = true;
  if (pause_changed_.wait_until(lock, deadline, [this] { return reading_ == 0; }))
    return Pause(*this);
  end_pause();
  return std::nullopt;
}

EngineResult<void> ReadPool::Lease::give_way(const WaitCheck& check) {
  // Read without the lock: most calls find no restart waiting.
  if (!asked_to_give_way()) return {};
  return pool_->give_way(check);
}

EngineResult<void> ReadPool::Lease::give_way_in_read(const WaitCheck& check) {
  if (!asked_to_give_way()) return {};
  const bool open = connection_->in_transaction();
  if (open) {
    if (auto r = connection_->exec("COMMIT"); !r) return r;
  }
  if (auto r = pool_->give_way(check); !r) return r;
  if (open) return connection_->exec("BEGIN DEFERRED");
  return {};
}

EngineResult<void> ReadPool::give_way(const WaitCheck& check) {
  std::unique_lock lock(mutex_);
  if (!paused_) return {};
  stop_reading();
  auto waited = wait_checked(
      pause_changed_, lock, [this] { return !paused_; }, check);
  // Counted again on every path: the lease is still out, and its end uncounts it.
  ++reading_;
  return waited;
}

ReadPool::Pause::~Pause() {
  if (pool_) pool_->resume();
}

void ReadPool::resume() noexcept {
  std::lock_guard lock(mutex_);
  end_pause();
}

void ReadPool::end_pause() noexcept {
  paused_ = false;
  pause_asked_ = false;
  pause_changed_.notify_all();
  wake_next();
}

std::size_t ReadPool::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ReadPool::give_back(std::unique_ptr<Connection> connection, Lane lane) noexcept {
  // A transaction left open would pin this read's state for the next read.
  // Ended here without allocating; a connection whose transaction does not
  // end is closed rather than lent again.
  if (connection->in_transaction()) (void)connection->exec_quietly("ROLLBACK");
  // It closes on the way out, outside the lock.
  if (connection->in_transaction()) return forget_open(lane);
  std::lock_guard lock(mutex_);
  // No more are open than `size_`, the capacity reserved: this never allocates.
  assert(idle_.size() < idle_.capacity());
  idle_.push_back(std::move(connection));
  uncount_lent(lane);
  wake_next();
}

void ReadPool::forget_open(Lane lane) noexcept {
  std::lock_guard lock(mutex_);
  --open_;
  uncount_lent(lane);
  wake_next();
}

void ReadPool::uncount_lent(Lane lane) noexcept {
  stop_reading();
  if (lane == Lane::large) --large_lent_;
}

}  // namespace wem::sqlite
