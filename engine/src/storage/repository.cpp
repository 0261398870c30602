// Opening metadata.db, creating and listing projects, experiments and runs,
// registering and reading sources, and the row mappers.
#include "storage/repository.hpp"

#include "storage/repository_rows.hpp"
#include "wem/core/clock.hpp"
#include "wem/core/ids.hpp"
#include "wem/core/json_reader.hpp"
#include "wem/core/text.hpp"

namespace wem {

namespace {

// Never altered once created: a database from an earlier layout keeps its
// tables, and every statement below must stay valid against them.
constexpr std::string_view metadata_schema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS experiments (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  created_at_ns INTEGER NOT NULL,
  UNIQUE(project_id, name)
);
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL REFERENCES experiments(id),
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at_ns INTEGER NOT NULL,
  updated_at_ns INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  attempt_id TEXT NOT NULL,
  role TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  node_id TEXT,
  rank INTEGER,
  state TEXT NOT NULL,
  source_session_id TEXT,
  last_success_at_ns INTEGER,
  last_error TEXT,
  scrape_interval_ms INTEGER NOT NULL,
  timeout_ms INTEGER NOT NULL,
  UNIQUE(run_id, endpoint)
);
CREATE TABLE IF NOT EXISTS source_descriptors (
  source_id TEXT PRIMARY KEY REFERENCES sources(id) ON DELETE CASCADE,
  descriptor_json TEXT NOT NULL,
  updated_at_ns INTEGER NOT NULL
);
)sql";

// The workspace table always holds its one row, so readers never have to
// create it. Browsers stored before visits were recorded count as seen now.
constexpr std::string_view ui_schema = R"sql(
CREATE TABLE IF NOT EXISTS ui_workspaces (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  document_json TEXT NOT NULL,
  mutation_id TEXT,
  mutation_json TEXT
);
INSERT OR IGNORE INTO ui_workspaces(singleton, document_json)
  VALUES (1, '{"revision":0,"sets":[]}');
CREATE TABLE IF NOT EXISTS ui_browsers (
  browser_id TEXT PRIMARY KEY,
  document_json TEXT NOT NULL,
  mutation_id TEXT,
  mutation_json TEXT
);
CREATE TABLE IF NOT EXISTS ui_browser_visits (
  browser_id TEXT PRIMARY KEY,
  visited_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ui_browser_visits_time ON ui_browser_visits(visited_at);
INSERT OR IGNORE INTO ui_browser_visits(browser_id, visited_at)
  SELECT browser_id, CAST(strftime('%s', 'now') AS INTEGER) FROM ui_browsers;
)sql";

// The key table can hold at most one row, because singleton is the primary key and must equal 1.
// Unlike the workspace row, none is inserted here, so a reader has to handle an empty table. Both
// digests must have a length of 32, and an insert of any other length fails. The index lets
// sessions be found by expiry without scanning the table.
constexpr std::string_view auth_schema = R"sql(
CREATE TABLE IF NOT EXISTS auth_session_key (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  key_digest BLOB NOT NULL CHECK(length(key_digest)=32)
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  digest BLOB PRIMARY KEY NOT NULL CHECK(length(digest)=32),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_sessions_expiry ON auth_sessions(expires_at);
)sql";

// Position of the descriptor subquery in the source columns.
constexpr int descriptor_column = 13;

// Drawing random data can fail, so the failure becomes an io error for the caller to pass on. The
// create methods call this before they take the mutex, so nothing has been written when it fails.
EngineResult<std::string> fresh_id(std::string_view prefix) {
  auto id = try_new_id(prefix);
  if (!id) return tl::make_unexpected(EngineError::io(id.error(), "drawing a random identifier"));
  return std::move(*id);
}

// A value stored from an unsigned field comes back as the same bits.
std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// Undoes as_stored. SQLite integers are signed 64-bit, so 18446744073709551615 is stored as -1 and
// comes back here as 18446744073709551615. SQL that compares or sorts such a column would see the
// negative number.
std::uint64_t from_stored(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Columns are read by position, so the SELECT in list_projects must name id, name and
// created_at_ns in exactly this order. The reader is asked for an error once, after the last read,
// and the half-filled record is dropped if there is one.
EngineResult<Project> project_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  Project p;
  p.id = r.text();
  p.name = r.text();
  p.created_at_ns = r.int64();
  if (auto e = r.error()) return *e;
  return p;
}

// Relies on the column order id, project_id, name, created_at_ns, which both statements in
// list_experiments must keep.
EngineResult<Experiment> experiment_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  Experiment e;
  e.id = r.text();
  e.project_id = r.text();
  e.name = r.text();
  e.created_at_ns = r.int64();
  if (auto error = r.error()) return *error;
  return e;
}

// The stored descriptor of a source row: none when the column is null.
EngineResult<std::optional<json::Value>> descriptor_from_row(const sqlite::Statement& row) {
  // SQL null means that no descriptor is stored. That differs from the stored JSON text "null",
  // which parses and gives a descriptor holding a JSON null.
  if (row.column_is_null(descriptor_column)) return std::nullopt;
  // The text is only viewed inside the current row, so it has to be parsed before the statement is
  // stepped or destroyed.
  auto text = row.text_view_at(descriptor_column);
  if (!text) return error_of(text);
  auto value = json::parse(*text);
  // Text that does not parse is reported as a storage error rather than as invalid input, since
  // the fault lies in the stored row and not in the caller's argument. The parser's message goes
  // both into the text and into the nested cause.
  if (!value) {
    std::string cause = value.error().to_string();
    auto source = std::make_shared<const ErrorCause>(ErrorCause{cause, nullptr});
    return tl::make_unexpected(EngineError::sqlite(
        SqliteError{0,
                    "stored descriptor at index " + std::to_string(descriptor_column) +
                        " (text) is not JSON: " + cause,
                    std::move(source)}));
  }
  return std::move(*value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row mappers

namespace repository {

// The reads follow the order of WEM_REPOSITORY_RUN_COLUMNS. Adding or moving a column there needs
// the same change here, because a swap of two text columns would raise no error and would just
// fill the wrong fields.
EngineResult<Run> run_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  Run run;
  run.id = r.text();
  run.experiment_id = r.text();
  run.name = r.text();
  run.status = parse_run_status(r.text_view());
  run.config_json = r.text();
  run.created_at_ns = r.int64();
  run.updated_at_ns = r.int64();
  if (auto e = r.error()) return *e;
  return run;
}

// Thirteen reads take columns 0 to 12 of WEM_REPOSITORY_SOURCE_COLUMNS, which leaves the
// descriptor at index 13. A new column read before it must also raise descriptor_column.
EngineResult<Source> source_from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  Source s;
  s.id = r.text();
  s.run_id = r.text();
  s.attempt_id = r.text();
  s.role = r.text();
  s.endpoint = r.text();
  // node_id, rank, session, last success and last error are nullable in the table, so they are
  // read as optionals. The other columns are declared NOT NULL.
  s.node_id = r.optional_text();
  s.rank = r.optional_int64();
  s.state = parse_source_state(r.text_view());
  s.source_session_id = r.optional_text();
  s.last_success_at_ns = r.optional_int64();
  s.last_error = r.optional_text();
  s.scrape_interval_ms = from_stored(r.int64());
  s.timeout_ms = from_stored(r.int64());
  // Errors of the sequential reads are reported first, and the descriptor is parsed only for a row
  // whose plain columns were readable.
  if (auto e = r.error()) return *e;
  auto descriptor = descriptor_from_row(row);
  if (!descriptor) return error_of(descriptor);
  s.descriptor = std::move(*descriptor);
  return s;
}

}  // namespace repository

// ---------------------------------------------------------------------------
// Opening

EngineResult<std::unique_ptr<Repository>> Repository::open(const std::filesystem::path& path) {
  // std::filesystem gives the native narrow form: UTF-8 on the platforms we
  // build for, which is what SQLite takes.
  auto db =
      sqlite::Connection::open(path.string(), {{{"journal_mode", "WAL"}, {"synchronous", "FULL"}}});
  if (!db) return error_of(db);
  // The scripts run on each open, and IF NOT EXISTS and OR IGNORE make a repeat harmless: an
  // existing workspace document or visit time is not overwritten. Inside a script the order
  // matters, as the visit backfill selects from ui_browsers, created just above it.
  for (std::string_view script : {metadata_schema, ui_schema, auth_schema}) {
    if (auto r = (*db)->exec(script); !r) return error_of(r);
  }
  // Opened from the same path only after the schema scripts have succeeded. If it fails, the local
  // connection is closed on return.
  auto watch = sqlite::ChangeWatch::open(path.string());
  if (!watch) return error_of(watch);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Repository>(new Repository(std::move(*db), std::move(*watch)));
}

// ---------------------------------------------------------------------------
// Creating

EngineResult<Project> Repository::create_project(std::string_view name) {
  // The name is checked first, so a blank one costs neither an identifier nor a wait for the
  // mutex.
  if (auto ok = validate_name("project name", name); !ok)
    return tl::make_unexpected(EngineError::protocol(ok.error()));
  auto id = fresh_id("project");
  if (!id) return error_of(id);
  // Uniqueness applies to the trimmed name: " demo " and "demo" are both stored as "demo", and the
  // second insert fails.
  Project p{std::move(*id), std::string(trim_white_space(name)), now_ns()};

  // Only the database work is done under the lock. The creation time was taken before it, so with
  // two threads the row inserted first may carry the later time.
  std::lock_guard lock(mutex_);
  auto stmt = db_->prepare("INSERT INTO projects(id, name, created_at_ns) VALUES (?1, ?2, ?3)");
  if (!stmt) return error_of(stmt);
  if (auto r = stmt->bind(1, p.id).bind(2, p.name).bind(3, p.created_at_ns).run(); !r)
    return error_of(r);
  // The record is returned as built, without reading the row back, so its fields must match what
  // was bound above.
  return p;
}

EngineResult<Experiment> Repository::create_experiment(std::string_view project_id,
                                                       std::string_view name) {
  // Only the name is checked here. The project identifier goes to the insert as given, and a name
  // is unique within its project, so two projects may each have an experiment "baseline".
  if (auto ok = validate_name("experiment name", name); !ok)
    return tl::make_unexpected(EngineError::protocol(ok.error()));
  auto id = fresh_id("experiment");
  if (!id) return error_of(id);
  Experiment e{std::move(*id), std::string(project_id), std::string(trim_white_space(name)),
               now_ns()};

  std::lock_guard lock(mutex_);
  auto stmt = db_->prepare(
      "INSERT INTO experiments(id, project_id, name, created_at_ns) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return error_of(stmt);
  if (auto r =
          stmt->bind(1, e.id).bind(2, e.project_id).bind(3, e.name).bind(4, e.created_at_ns).run();
      !r)
    return error_of(r);
  return e;
}

EngineResult<Run> Repository::create_run(std::string_view experiment_id, std::string_view name,
                                         std::string_view config_json) {
  if (auto ok = validate_name("run name", name); !ok)
    return tl::make_unexpected(EngineError::protocol(ok.error()));
  {
    // Only whether it parses matters; the text is stored as given, so
    // validate without building the value.
    json::Reader reader(config_json);
    // Exactly one value is accepted, with only white space after it: {"lr":1} and 7 pass, while
    // empty text and {"lr":1} x are refused. The second check is skipped when the first fails, so
    // the error taken is that of the first failure.
    if (!reader.skip_value() || !reader.finish(json::Trailing::whitespace_only))
      return invalid_input(reader.take_error().to_string());
  }
  // The clock is read once, so a new run has equal creation and update times.
  const std::int64_t now = now_ns();
  auto id = fresh_id("run");
  if (!id) return error_of(id);
  Run run{std::move(*id),
          std::string(experiment_id),
          std::string(trim_white_space(name)),
          RunStatus::created,
          std::string(config_json),
          now,
          now};

  std::lock_guard lock(mutex_);
  auto stmt = db_->prepare(
      "INSERT INTO runs(id, experiment_id, name, status, config_json, created_at_ns, "
      "updated_at_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return error_of(stmt);
  // The status is stored as its word, and run_from_row turns it back with parse_run_status. Both
  // must keep the same spelling for existing databases to stay readable.
  if (auto r = stmt->bind(1, run.id)
                   .bind(2, run.experiment_id)
                   .bind(3, run.name)
                   .bind_static(4, to_string(RunStatus::created))
                   .bind(5, run.config_json)
                   .bind(6, run.created_at_ns)
                   .bind(7, run.updated_at_ns)
                   .run();
      !r)
    return error_of(r);
  return run;
}

// ---------------------------------------------------------------------------
// Listing

EngineResult<std::vector<Project>> Repository::list_projects() {
  std::lock_guard lock(mutex_);
  auto stmt = db_->prepare("SELECT id, name, created_at_ns FROM projects ORDER BY created_at_ns");
  if (!stmt) return error_of(stmt);
  // Rows become records while the mutex is held. The statement is declared after the lock and so
  // is destroyed before the mutex is released; swapping the two declarations would break that.
  return sqlite::collect_rows(*stmt, project_from_row);
}

EngineResult<std::vector<Experiment>> Repository::list_experiments(
    std::optional<std::string_view> project_id) {
  std::lock_guard lock(mutex_);
  // No filter and an empty filter differ: nullopt lists each experiment, while "" selects only
  // rows whose project_id is the empty string.
  auto stmt = project_id ? db_->prepare(
                               "SELECT id, project_id, name, created_at_ns FROM experiments "
                               "WHERE project_id = ?1 ORDER BY created_at_ns")
                         : db_->prepare(
                               "SELECT id, project_id, name, created_at_ns FROM experiments "
                               "ORDER BY created_at_ns");
  if (!stmt) return error_of(stmt);
  // Bound only when the filtered text was prepared, as the other statement has no ?1 to bind.
  if (project_id) stmt->bind(1, *project_id);
  return sqlite::collect_rows(*stmt, experiment_from_row);
}

EngineResult<std::vector<Run>> Repository::list_runs(
    std::optional<std::string_view> experiment_id) {
  std::lock_guard lock(mutex_);
  // The column list is a macro joined to the neighbouring string literals by the compiler, so it
  // must expand to a literal, and the space before FROM is needed to keep the SQL valid.
  auto stmt = experiment_id ? db_->prepare("SELECT " WEM_REPOSITORY_RUN_COLUMNS
                                           " FROM runs WHERE experiment_id = ?1"
                                           " ORDER BY created_at_ns DESC")
                            : db_->prepare("SELECT " WEM_REPOSITORY_RUN_COLUMNS
                                           " FROM runs ORDER BY created_at_ns DESC");
  if (!stmt) return error_of(stmt);
  if (experiment_id) stmt->bind(1, *experiment_id);
  return sqlite::collect_rows(*stmt, repository::run_from_row);
}

EngineResult<std::vector<Source>> Repository::list_sources(std::optional<std::string_view> run_id) {
  std::lock_guard lock(mutex_);
  // With one run selected, run_id is the same in each row and is left out of the sort. SQLite
  // sorts nulls first, so within a role the ranks come as none, 0, 1, 2.
  auto stmt = run_id ? db_->prepare("SELECT " WEM_REPOSITORY_SOURCE_COLUMNS
                                    " FROM sources WHERE run_id = ?1"
                                    " ORDER BY role, rank, endpoint")
                     : db_->prepare("SELECT " WEM_REPOSITORY_SOURCE_COLUMNS
                                    " FROM sources ORDER BY run_id, role, rank, endpoint");
  if (!stmt) return error_of(stmt);
  if (run_id) stmt->bind(1, *run_id);
  return sqlite::collect_rows(*stmt, repository::source_from_row);
}

EngineResult<std::vector<Source>> Repository::list_experiment_sources(
    std::string_view experiment_id) {
  std::lock_guard lock(mutex_);
  // An experiment that does not exist, or has no runs, makes the inner select empty, and the
  // result is then an empty list rather than an error.
  auto stmt = db_->prepare("SELECT " WEM_REPOSITORY_SOURCE_COLUMNS
                           " FROM sources WHERE run_id IN"
                           " (SELECT id FROM runs WHERE experiment_id = ?1)"
                           " ORDER BY run_id, role, rank, endpoint");
  if (!stmt) return error_of(stmt);
  stmt->bind(1, experiment_id);
  return sqlite::collect_rows(*stmt, repository::source_from_row);
}

// Takes the mutex and leaves the work to source_row. Code that already holds the mutex must call
// source_row directly, since locking it a second time on the same thread is not allowed.
EngineResult<Source> Repository::source_by_id(std::string_view source_id) {
  std::lock_guard lock(mutex_);
  return source_row(source_id);
}

// The id is the primary key, so at most one row matches. The text passed after the identifier is
// for the error given when none does.
EngineResult<Run> Repository::run_row(std::string_view run_id) {
  return repository::row_by_id(*db_, "SELECT " WEM_REPOSITORY_RUN_COLUMNS " FROM runs WHERE id=?1",
                               run_id, repository::unknown_run_text, repository::run_from_row);
}

// Shared by source_by_id and by code that already holds the lock, so it takes none itself.
EngineResult<Source> Repository::source_row(std::string_view source_id) {
  return repository::row_by_id(
      *db_, "SELECT " WEM_REPOSITORY_SOURCE_COLUMNS " FROM sources WHERE id=?1", source_id,
      repository::unknown_source_text, repository::source_from_row);
}

// ---------------------------------------------------------------------------
// Registering

EngineResult<Source> Repository::register_source(const Source& source) {
  std::lock_guard lock(mutex_);
  {
    // Only a clash on (run_id, endpoint) turns into an update. A new endpoint that reuses an
    // existing source id still breaks the primary key and fails as a storage error. The name
    // excluded stands for the row that was to be inserted, and columns missing from the SET list
    // keep their stored values.
    auto upsert = db_->prepare(
        "INSERT INTO sources(id, run_id, attempt_id, role, endpoint, node_id, rank, state, "
        "source_session_id, last_success_at_ns, last_error, scrape_interval_ms, timeout_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(run_id, endpoint) DO UPDATE SET attempt_id=excluded.attempt_id, "
        "role=excluded.role, node_id=excluded.node_id, rank=excluded.rank, "
        "scrape_interval_ms=excluded.scrape_interval_ms, timeout_ms=excluded.timeout_ms");
    if (!upsert) return error_of(upsert);
    // The bind numbers follow the column list of the insert. Values for id, state, session, last
    // success and last error are bound in each case but take effect only when the endpoint is new.
    if (auto r = upsert->bind(1, source.id)
                     .bind(2, source.run_id)
                     .bind(3, source.attempt_id)
                     .bind(4, source.role)
                     .bind(5, source.endpoint)
                     .bind(6, source.node_id)
                     .bind(7, source.rank)
                     .bind_static(8, to_string(source.state))
                     .bind(9, source.source_session_id)
                     .bind(10, source.last_success_at_ns)
                     .bind(11, source.last_error)
                     .bind(12, as_stored(source.scrape_interval_ms))
                     .bind(13, as_stored(source.timeout_ms))
                     .run();
        !r)
      return error_of(r);
  }
  // The row is looked up by run and endpoint, not by source.id, because a known endpoint keeps its
  // earlier identifier. If it was stored as "a" and is registered again as "b", a search for "b"
  // would find nothing. The upsert statement has already been destroyed at the end of its block.
  auto stmt = db_->prepare("SELECT " WEM_REPOSITORY_SOURCE_COLUMNS
                           " FROM sources WHERE run_id=?1 AND endpoint=?2");
  if (!stmt) return error_of(stmt);
  auto found = stmt->bind(1, source.run_id).bind(2, source.endpoint).step();
  if (!found) return error_of(found);
  // A step can succeed without giving a row, which is a separate case from a failed step and has
  // to be ruled out before the columns are read.
  if (!*found) return invalid_input("source registration failed");
  // The mapper reads the row the statement stands on, so it must run before another step. The
  // caller thus gets the stored state and descriptor, which can differ from those in the argument.
  return repository::source_from_row(*stmt);
}

}  // namespace wem
