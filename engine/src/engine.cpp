/*
 * Opens a data directory as one engine over two databases, metadata.db through `repository_` and
 * snapshots.db through `store_`, and passes the engine's calls on to them. `open` acquires the
 * directory's owner before it touches either database; `recover_snapshot_store` acquires the same
 * owner and works without an engine. Most methods check their arguments at most and then forward.
 * Table reads and the chart catalog go through both databases in a fixed order: the repository
 * first resolves the runs to sources, then the store reads what those sources recorded. Faults and
 * failure counts live in memory and are laid over what the databases return.
 */
#include "wem/engine/engine.hpp"

#include <array>
#include <iostream>
#include <limits>
#include <system_error>

#include "reads/chart_catalog.hpp"
#include "scraping/http_client.hpp"
#include "scraping/scraper_detail.hpp"
#include "storage/auth_sessions.hpp"
#include "storage/data_dir.hpp"
#include "storage/repository.hpp"
#include "storage/salvage.hpp"
#include "storage/snapshot_store.hpp"
#include "storage/ui_state_store.hpp"
#include "tables/table_frame.hpp"
#include "wem/core/ids.hpp"
#include "wem/core/url.hpp"
#include "wem/runtime/within.hpp"

namespace wem {
namespace {

// The message in `register_source` spells the limit as the text "50", so a change of the constant
// stops the build here until the message is changed with it.
static_assert(min_scrape_interval_ms == 50, "register_source's message names the limit");

// Turns the plain error of `validate_name` into a protocol error of the engine. `label` is the
// field's name as the caller of the API knows it, such as "run_id".
EngineResult<void> check_name(const char* label, std::string_view value) {
  if (auto r = validate_name(label, value); !r)
    return tl::make_unexpected(EngineError::protocol(r.error()));
  return {};
}

// A failure to open a database, with the full disk said when it is full:
// SQLite says "disk I/O error" for most of the writes a full disk refuses.
tl::unexpected<EngineError> on_disk_of(const std::filesystem::path& data_dir, EngineError error) {
  // `sqlite` points into `error`, so `error` may be moved from only on the path that no longer
  // needs the pointer. Errors of other kinds leave it null, get an empty note and pass through
  // unchanged.
  const auto* sqlite = error.get_if<EngineError::Sqlite>();
  const std::string note = sqlite ? full_disk_note(data_dir) : std::string();
  if (note.empty()) return tl::make_unexpected(std::move(error));
  // The extended code is kept and only the message grows, so code that tells errors apart by
  // number sees the same one with or without the note.
  return tl::make_unexpected(
      EngineError::sqlite(sqlite->error.extended_code, sqlite->error.message + note));
}

// A snapshot store emptied or replaced (cut to nothing, say) opens as a new
// one; the sources that metadata.db records as stored tell it apart from a
// new directory. The engine goes on: live trainers keep being recorded.
void warn_of_emptied_store(Repository& repository, SnapshotStore& store,
                           const std::filesystem::path& data_dir) {
  // A failed read here or of the source count ends the check silently: this is only a warning, and
  // it must not keep the engine from opening. An empty store with 3 stored sources warns; an empty
  // store with 0 is an ordinary new directory.
  auto empty = store.is_empty();
  if (!empty || !*empty) return;
  auto stored = repository.stored_source_count();
  if (!stored || *stored == 0) return;
  std::cerr << "Wem warning: " << (data_dir / "snapshots.db").string()
            << " holds no snapshots, while " << (data_dir / "metadata.db").string() << " records "
            << *stored << " source(s) whose snapshots were stored: the snapshot store was emptied "
            << "or replaced; their history is gone unless it is restored from a copy\n"
            << std::flush;
}

}  // namespace

EngineResult<std::string> normalize_source_endpoint(std::string_view endpoint) {
  auto url = parse_url(endpoint);
  if (!url) return invalid_input("source endpoint must be an absolute HTTP(S) URL");
  if (url->query || url->fragment)
    return invalid_input("source endpoint must be a base URL without query or fragment");
  std::string href = url->href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  return href;
}

// Each step returns at its first failure, and what was acquired before it is released by the local
// results as they go out of scope. An `Engine` is therefore built only once the owner, both
// databases and the HTTP client all exist.
EngineResult<std::shared_ptr<Engine>> Engine::open(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Missing parent directories are made too, and a directory that already exists is no error. The
  // overload with an error code reports file system failures as a value instead of throwing.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return tl::make_unexpected(EngineError::io(ec, "creating " + data_dir.string()));
  // create_directories accepts an existing path of any kind; a regular file
  // there must fail like a directory that cannot be made.
  if (!std::filesystem::is_directory(data_dir, ec))
    return tl::make_unexpected(
        EngineError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                        "opening " + data_dir.string()));
  // Comes before the disk check and both databases, so a directory whose owner cannot be acquired
  // is left without a database being opened in it.
  auto owner = DataDirOwner::acquire(data_dir);
  if (!owner) return error_of(owner);
  // Nothing can be recorded on a full disk, and SQLite, rebuilding the index
  // of a write-ahead log in memory it maps from the disk, may even be killed
  // by the kernel there (on file systems of small blocks): say it first.
  if (const std::string note = full_disk_note(data_dir, start_room_bytes(data_dir)); !note.empty())
    return tl::make_unexpected(EngineError::io(std::make_error_code(std::errc::no_space_on_device),
                                               "opening " + data_dir.string() + note));
  auto repository = Repository::open(data_dir / "metadata.db");
  if (!repository) return on_disk_of(data_dir, repository.error());
  auto store = SnapshotStore::open(data_dir / "snapshots.db");
  if (!store) return on_disk_of(data_dir, store.error());
  // Needs both databases open, since it compares what one records with what the other holds.
  warn_of_emptied_store(**repository, **store, data_dir);
  auto http = HttpClient::create();
  if (!http) return error_of(http);
  (*owner)->watch_logs();
  // The moves leave the local results holding null pointers, so anything still to be called on
  // them, like `watch_logs` on the owner, has to come before this statement.
  return std::shared_ptr<Engine>(
      new Engine(std::move(*owner), std::move(*repository), std::move(*store), std::move(*http)));
}

namespace {

// The files of a snapshot store: the database and its log and index.
constexpr std::array<const char*, 3> store_files = {"snapshots.db", "snapshots.db-wal",
                                                    "snapshots.db-shm"};

// A folder in `data_dir` that does not exist yet, for a damaged store.
std::filesystem::path new_damaged_folder(const std::filesystem::path& data_dir) {
  // Takes the lowest free number: with damaged-1 and damaged-2 present the answer is damaged-3,
  // and if damaged-1 was deleted since, it is used again. The folder is only named here; the
  // caller creates it.
  for (int n = 1;; ++n) {
    std::filesystem::path folder = data_dir / ("damaged-" + std::to_string(n));
    std::error_code ec;
    // `exists` also answers false when the path cannot be examined, so an error ends the loop
    // instead of letting it count on forever.
    if (!std::filesystem::exists(folder, ec)) return folder;
  }
}

// Moves the store's files that exist from `from` to `to`.
EngineResult<void> move_store(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The log must travel with the database: in write-ahead mode it can hold committed transactions
  // that are not yet in the main file. The log and index are often absent after an orderly close,
  // so a missing file is skipped.
  for (const char* name : store_files) {
    std::error_code ec;
    if (!std::filesystem::exists(from / name, ec)) continue;
    // A rename stays within one file system. That holds for the callers here, because the damaged
    // folder lies inside the data directory.
    std::filesystem::rename(from / name, to / name, ec);
    if (ec) return tl::make_unexpected(EngineError::io(ec, "moving " + (from / name).string()));
  }
  return {};
}

}  // namespace

// Sets the damaged files aside in a folder of their own and salvages from there into a new
// database under the usual name. On success the damaged files stay in that folder, and the
// returned text tells a person where they are and what was read. The owner is held until the
// method returns.
EngineResult<std::string> Engine::recover_snapshot_store(const std::filesystem::path& data_dir) {
  auto owner = DataDirOwner::acquire(data_dir);
  if (!owner) return error_of(owner);
  std::error_code ec;
  // Only the main file decides whether there is a store to recover; a log or index alone does not
  // count. `ec` is clear when the file is simply absent, hence the substitute error.
  if (!std::filesystem::exists(data_dir / store_files.front(), ec))
    return tl::make_unexpected(
        EngineError::io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                        "recovering " + (data_dir / store_files.front()).string()));
  const std::filesystem::path folder = new_damaged_folder(data_dir);
  std::filesystem::create_directory(folder, ec);
  if (ec) return tl::make_unexpected(EngineError::io(ec, "creating " + folder.string()));
  if (auto r = move_store(data_dir, folder); !r) return error_of(r);
  // Source and target have the same file name in different directories, which is why the move has
  // to come first: the new database takes the path the old one had.
  auto report = salvage_snapshot_store(folder / "snapshots.db", data_dir / "snapshots.db");
  if (!report) {
    // Puts the directory back as it was. What the salvage began to write goes first, because the
    // old files return to the same names, and a leftover new log beside the old database would be
    // taken for its own.
    for (const char* name : store_files) std::filesystem::remove(data_dir / name, ec);
    (void)move_store(folder, data_dir);
    // `remove` deletes a directory only when it is empty, so if a file could not be moved back,
    // the folder stays and the file with it. Errors of this cleanup are dropped in favour of the
    // salvage's own error.
    std::filesystem::remove(folder, ec);
    return error_of(report);
  }
  return "Moved the damaged store to " + folder.string() + "; a new " +
         (data_dir / "snapshots.db").string() + " holds what it still read.\n" + report->text();
}

// `scrape_state_` reads the path through `owner_`, as the `owner` parameter is already null by
// then. Members are initialised in the order of their declaration, so `owner_` has to stay
// declared before `scrape_state_`.
Engine::Engine(std::unique_ptr<DataDirOwner> owner, std::unique_ptr<Repository> repository,
               std::unique_ptr<SnapshotStore> store, std::shared_ptr<HttpClient> http)
    : owner_(std::move(owner)),
      repository_(std::move(repository)),
      store_(std::move(store)),
      http_(std::move(http)),
      scrape_state_(std::make_unique<ScrapeState>(owner_->path())) {}

// Defined in this source because a `unique_ptr` member can be destroyed only where its type is
// complete.
Engine::~Engine() = default;

EngineResult<std::vector<Project>> Engine::list_projects() { return repository_->list_projects(); }

EngineResult<Project> Engine::create_project(std::string_view name) {
  return repository_->create_project(name);
}

EngineResult<std::vector<Experiment>> Engine::list_experiments(
    std::optional<std::string_view> project_id) {
  return repository_->list_experiments(project_id);
}

EngineResult<Experiment> Engine::create_experiment(std::string_view project_id,
                                                   std::string_view name) {
  return repository_->create_experiment(project_id, name);
}

EngineResult<std::vector<Run>> Engine::list_runs(std::optional<std::string_view> experiment_id) {
  return repository_->list_runs(experiment_id);
}

EngineResult<Run> Engine::create_run(std::string_view experiment_id, std::string_view name,
                                     std::string_view config_json) {
  return repository_->create_run(experiment_id, name, config_json);
}

// Only the identifier is checked here. Whether the run exists is left to the repository.
EngineResult<Run> Engine::update_run_status(std::string_view run_id, RunStatus status) {
  if (auto r = check_name("run_id", run_id); !r) return error_of(r);
  return repository_->update_run_status(run_id, status);
}

// Checks everything it can without a database, then builds a new source and hands it over. The
// answer is the source the repository returns, not the local one built here.
EngineResult<Source> Engine::register_source(const SourceRegistration& registration) {
  // Pointers avoid copying the strings. The order of the rows decides which field is named when
  // several are invalid, as the loop stops at the first.
  const std::pair<const char*, const std::string*> identity[] = {
      {"run_id", &registration.run_id},
      {"attempt_id", &registration.attempt_id},
      {"role", &registration.role},
      {"endpoint", &registration.endpoint}};
  for (const auto& [label, value] : identity)
    if (auto r = check_name(label, *value); !r) return error_of(r);
  auto endpoint = normalize_source_endpoint(registration.endpoint);
  if (!endpoint) return error_of(endpoint);
  if (registration.scrape_interval_ms < min_scrape_interval_ms)
    return invalid_input("scrape_interval_ms must be at least 50");
  // The bound saturates instead of wrapping for huge intervals.
  const std::uint64_t interval = registration.scrape_interval_ms;
  // Dividing first tells whether the product would overflow without computing it. At the smallest
  // interval, 50, the bound is 50 times `max_timeout_intervals`.
  const std::uint64_t bound =
      interval > std::numeric_limits<std::uint64_t>::max() / max_timeout_intervals
          ? std::numeric_limits<std::uint64_t>::max()
          : interval * max_timeout_intervals;
  // The bound itself is excluded: a timeout equal to it is refused, one less is accepted. With a
  // saturated bound only the largest 64-bit value is refused.
  if (registration.timeout_ms == 0 || registration.timeout_ms >= bound)
    return invalid_input("timeout_ms must be positive and bounded");

  // Drawn after the checks, so a refused registration uses no identifier. The random source can
  // fail, and this is returned as an I/O error.
  auto id = try_new_id("source");
  if (!id) return tl::make_unexpected(EngineError::io(id.error(), "drawing a random identifier"));
  Source source;
  source.id = std::move(*id);
  source.run_id = registration.run_id;
  source.attempt_id = registration.attempt_id;
  source.role = registration.role;
  source.endpoint = std::move(*endpoint);
  source.node_id = registration.node_id;
  source.rank = registration.rank;
  // `update_source_state` refuses this state, so a control call cannot set a source back to it.
  source.state = SourceState::discovered;
  source.scrape_interval_ms = registration.scrape_interval_ms;
  source.timeout_ms = registration.timeout_ms;
  return repository_->register_source(source);
}

// The rows come from metadata.db, while the faults are kept in memory by `scrape_state_` and are
// laid over the rows just read. A failed read has no rows and is returned as it is.
EngineResult<std::vector<Source>> Engine::list_sources(std::optional<std::string_view> run_id) {
  auto listed = repository_->list_sources(run_id);
  if (listed) {
    // The snapshot store's fault is the one shown when both databases fail.
    scrape_state_->record_faults.show(*listed);
    scrape_state_->faults.show(*listed);
  }
  return listed;
}

EngineResult<std::vector<Source>> Engine::list_experiment_sources(std::string_view experiment_id) {
  auto listed = repository_->list_experiment_sources(experiment_id);
  if (listed) scrape_state_->faults.show(*listed);
  return listed;
}

// Accepts only the states in which a source is winding down or gone. Any other, such as
// discovered, is refused before the repository is asked.
EngineResult<Source> Engine::update_source_state(std::string_view source_id, SourceState state) {
  if (auto r = check_name("source_id", source_id); !r) return error_of(r);
  if (state != SourceState::draining && state != SourceState::ended && state != SourceState::lost)
    return invalid_input("source control state must be draining, ended, or lost");
  return repository_->update_source_state(source_id, state);
}

EngineResult<ChangeMark> Engine::change_mark() {
  // The memory first: a change read from the databases after it is at least
  // as new, and a mark may only ever be older than what a read then sees.
  ChangeMark mark;
  // Suppose 4 failures are read here and a fifth happens while the databases are asked. The mark
  // says 4, the next one says 5, and the difference causes one more read. Read last, the 5 could
  // hide a change that the database part of the mark had missed.
  mark.scrape_failures = scrape_failures();
  // Both stores' faults show on the sources, so either moves the mark.
  mark.store_faults = scrape_state_->faults.changes() + scrape_state_->record_faults.changes();
  auto metadata = repository_->change_version();
  if (!metadata) return error_of(metadata);
  auto snapshots = store_->change_version();
  if (!snapshots) return error_of(snapshots);
  mark.metadata = *metadata;
  mark.snapshots = *snapshots;
  return mark;
}

// The figures come from separate calls to two databases, not from one transaction, so a snapshot
// stored meanwhile may show in one figure and not in another. One failed count fails the whole
// answer.
EngineResult<EngineStats> Engine::stats() {
  auto counts = repository_->counts();
  if (!counts) return error_of(counts);
  auto snapshots = store_->count();
  if (!snapshots) return error_of(snapshots);
  auto gaps = store_->gap_count();
  if (!gaps) return error_of(gaps);
  EngineStats s;
  s.projects = static_cast<std::uint64_t>(counts->projects);
  s.experiments = static_cast<std::uint64_t>(counts->experiments);
  s.runs = static_cast<std::uint64_t>(counts->runs);
  s.sources = static_cast<std::uint64_t>(counts->sources);
  s.active_sources = static_cast<std::uint64_t>(counts->active_sources);
  s.snapshots = *snapshots;
  s.cursor_gaps = *gaps;
  // Unlike the other figures, this one is a counter in the memory of this engine and is not read
  // from a database.
  s.scrape_failures = scrape_failures_.load();
  return s;
}

// This read and those that follow down to `snapshot_diff` need no source rows, so they go straight
// to the store. `control` travels along because it carries the read's deadline.
EngineResult<StoredSnapshot> Engine::snapshot_get(std::int64_t id,
                                                  const TableReadControl& control) {
  return store_->get(id, control);
}

EngineResult<SnapshotLatestResponse> Engine::snapshot_latest(const SnapshotLatestRequest& request,
                                                             const TableReadControl& control) {
  return store_->latest(request, control);
}

EngineResult<SnapshotHistoryPage> Engine::snapshot_history(const SnapshotHistoryRequest& request,
                                                           const TableReadControl& control) {
  return store_->history(request, control);
}

EngineResult<SnapshotQueryResponse> Engine::snapshot_query(const SnapshotQueryRequest& request,
                                                           const TableReadControl& control) {
  return store_->query(request, control);
}

EngineResult<SnapshotDiffResponse> Engine::snapshot_diff(const SnapshotDiffRequest& request,
                                                         const TableReadControl& control) {
  return store_->diff(request, control);
}

// Waits without blocking the thread until the store's read memory has room for what `control`
// asks, or its deadline passes. `control` is held by reference across the suspension, so the
// caller must keep it alive until the coroutine ends.
boost::asio::awaitable<EngineResult<void>> Engine::wait_for_read_memory(
    const TableReadControl& control) {
  // The deadline is a point in time and the wait takes a duration: a deadline 2 seconds ahead of
  // the clock leaves 2 seconds to wait. Time already spent on the request is thereby counted.
  auto share =
      co_await runtime::within(store_->read_memory().reserve_async(control.memory_wanted()),
                               control.deadline() - TableReadControl::Clock::now());
  // The deadline came first, or the wait was cancelled: nothing is held.
  if (!share || !*share) co_return invalid_input(std::string(read_memory_busy_text));
  // The share passes to `control`, so the memory does not go back when this coroutine's locals are
  // destroyed.
  grant_read_memory(control, std::move(*share));
  co_return EngineResult<void>{};
}

EngineResult<ChartCatalogResponse> Engine::chart_catalog(const ChartCatalogRequest& request,
                                                         const TableReadControl& control) {
  // Checked before the loop, since each run costs a query of its own.
  if (request.run_ids.empty() || request.run_ids.size() > chart_index::max_catalog_runs)
    return invalid_input(std::string(chart_index::catalog_run_count_text));
  std::vector<Source> sources;
  // Asks the repository directly rather than `Engine::list_sources`, so the sources come as
  // stored, without the faults kept in memory. A run without sources adds nothing; a failed query
  // ends the whole request.
  for (const std::string& run_id : request.run_ids) {
    auto listed = repository_->list_sources(run_id);
    if (!listed) return error_of(listed);
    sources.insert(sources.end(), std::make_move_iterator(listed->begin()),
                   std::make_move_iterator(listed->end()));
  }
  return store_->catalog(request, sources, control);
}

EngineResult<ChartLinesResponse> Engine::chart_lines(const ChartLinesRequest& request,
                                                     const TableReadControl& control) {
  return store_->chart_lines(request, control);
}

// The common first step of the table and record reads below: turns the chosen runs and sources
// into the source rows that the store then works on.
EngineResult<std::vector<Source>> Engine::table_sources(std::span<const std::string> run_ids,
                                                        std::span<const std::string> source_ids,
                                                        const TableReadControl& control) {
  // A read that has already run out fails here, before its selection is examined or metadata.db is
  // queried.
  if (auto r = control.check(); !r) return error_of(r);
  if (auto r = tables::validate_selection(run_ids, source_ids); !r) return error_of(r);
  return repository_->table_sources(run_ids, source_ids);
}

// The request is not passed on, because its run and source selection is already resolved into
// `sources`. The reads after this one pass their request too, for the rest of what it asks.
EngineResult<TableCatalogResponse> Engine::table_catalog_controlled(
    const TableCatalogRequest& request, const TableReadControl& control) {
  auto sources = table_sources(request.run_ids, request.source_ids, control);
  if (!sources) return error_of(sources);
  return store_->table_catalog(*sources, control);
}

// The two databases are read one after the other, so a source registered after `table_sources`
// returned is not part of this answer.
EngineResult<TableRowsResponse> Engine::table_rows_controlled(const TableRowsRequest& request,
                                                              const TableReadControl& control) {
  auto sources = table_sources(request.run_ids, request.source_ids, control);
  if (!sources) return error_of(sources);
  return store_->table_rows(request, *sources, control);
}

EngineResult<SnapshotRecordsResponse> Engine::snapshot_records_controlled(
    const SnapshotRecordsRequest& request, const TableReadControl& control) {
  auto sources = table_sources(request.run_ids, request.source_ids, control);
  if (!sources) return error_of(sources);
  return store_->snapshot_records(request, *sources, control);
}

EngineResult<SnapshotAggregateResponse> Engine::snapshot_aggregate_controlled(
    const SnapshotAggregateRequest& request, const TableReadControl& control) {
  auto sources = table_sources(request.run_ids, request.source_ids, control);
  if (!sources) return error_of(sources);
  return store_->snapshot_aggregate(request, *sources, control);
}

EngineResult<TableSummaryResponse> Engine::table_summary_controlled(
    const TableSummaryRequest& request, const TableReadControl& control) {
  auto sources = table_sources(request.run_ids, request.source_ids, control);
  if (!sources) return error_of(sources);
  return store_->table_summary(request, *sources, control);
}

// In `ui_state::read` the name before `::` is looked up among namespaces and types only, so this
// method of the same name does not hide the namespace.
EngineResult<UiSession> Engine::ui_state(const std::optional<std::string>& browser_id) {
  return ui_state::read(*repository_, browser_id);
}

// Reading the state takes an optional browser identifier, but saving needs one.
EngineResult<WorkspaceDocument> Engine::save_workspaces(std::string_view browser_id,
                                                        const SaveWorkspaces& request) {
  return ui_state::save_workspaces(*repository_, browser_id, request);
}

EngineResult<BrowserPreferences> Engine::save_browser_preferences(
    std::string_view browser_id, const SaveBrowserPreferences& request) {
  return ui_state::save_browser_preferences(*repository_, browser_id, request);
}

EngineResult<Theme> Engine::ui_theme(const std::optional<std::string>& browser_id) {
  return ui_state::theme(*repository_, browser_id);
}

// This and the session calls below work on `repository_`, so they use metadata.db and not the
// snapshot store.
EngineResult<void> Engine::configure_auth_sessions(const AuthDigest& key_digest) {
  return auth_sessions::configure(*repository_, key_digest);
}

// A session to be replaced is named in the same call as the new one, so the caller does not go
// through `revoke_auth_session` for it.
EngineResult<void> Engine::create_auth_session(const AuthDigest& key_digest,
                                               const AuthDigest& digest,
                                               const std::optional<AuthDigest>& replaced) {
  return auth_sessions::create(*repository_, key_digest, digest, replaced);
}

// The result converts to true whenever the lookup worked, even if the session is not active.
// Callers must test the result first and then the value inside it.
EngineResult<bool> Engine::auth_session_active(const AuthDigest& key_digest,
                                               const AuthDigest& digest) {
  return auth_sessions::active(*repository_, key_digest, digest);
}

// Takes no key digest, unlike the other session calls: the session's own digest is enough to name
// it.
EngineResult<void> Engine::revoke_auth_session(const AuthDigest& digest) {
  return auth_sessions::revoke(*repository_, digest);
}

}  // namespace wem
