// The metadata repository: projects, experiments, runs and registered
// sources in `metadata.db`, with the life cycles of runs and sources and the
// bookkeeping of scrapes.
//
// Contracts:
// - One SQLite connection behind one mutex. Every operation takes the mutex
//   first and keeps it until its last statement has finished and its rows
//   have become records; no statement or row outlives the operation. The
//   mutex is not re-entrant, so operations never call one another.
// - Any thread may call any operation. The repository is owned by the engine
//   and is neither copied nor moved (hence `open` hands out a unique_ptr).
// - Errors are values (`EngineError`): blank names are `Protocol`, unknown
//   identifiers, refused transitions and bad selections `InvalidInput`, every
//   SQLite or row-conversion failure `Sqlite` ("storage error: ..."). The
//   mutex is released before an error reaches the caller and the repository
//   stays usable.
// - Every operation that writes more than one statement runs in one deferred
//   transaction: it is stored whole or not at all.
// - Identifiers and filters are used exactly as passed (not trimmed, not
//   validated); an empty filter is a filter like any other.
// - Stored status and state texts are read leniently: an unknown text counts
//   as the initial value and never fails a read.
// - The database also holds the tables of the login sessions and of the
//   browser UI state; they are created here and used through
//   `with_connection` by the code of those features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/sqlite.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/error.hpp"

namespace wem {

// The most sources one table or view read may select.
inline constexpr std::size_t table_selection_max_sources = 256;

// The counts behind the statistics read.
struct MetadataCounts {
  std::int64_t projects = 0;
  std::int64_t experiments = 0;
  std::int64_t runs = 0;
  std::int64_t sources = 0;
  std::int64_t active_sources = 0;  // sources in state `active`
};

class Repository {
 public:
  // Opens (creating when missing) the database at `path` in WAL mode with
  // synchronous FULL and creates every missing table. There is no migration:
  // tables that exist are kept as they are. A failure closes the connection;
  // tables created before it stay.
  static EngineResult<std::unique_ptr<Repository>> open(const std::filesystem::path& path);

  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // --- Creating ------------------------------------------------------------
  // The name is stored trimmed of Unicode white space; a blank one is
  // `Protocol` (Empty) with the label "project name" / "experiment name" /
  // "run name". Duplicate names (projects globally, experiments within their
  // project) and missing parents fail as storage errors; nothing is written.
  EngineResult<Project> create_project(std::string_view name);
  EngineResult<Experiment> create_experiment(std::string_view project_id, std::string_view name);
  // `config_json` must be one JSON value (any kind) and is stored verbatim;
  // text that does not parse is `InvalidInput` with the reader's error text.
  EngineResult<Run> create_run(std::string_view experiment_id, std::string_view name,
                               std::string_view config_json);

  // --- Listing -------------------------------------------------------------
  // Projects and experiments oldest first, runs newest first, sources by
  // (run, role, rank with no rank first, endpoint). Rows with equal keys come
  // in no defined order. One row that cannot be read fails the whole list.
  EngineResult<std::vector<Project>> list_projects();
  EngineResult<std::vector<Experiment>> list_experiments(
      std::optional<std::string_view> project_id);
  EngineResult<std::vector<Run>> list_runs(std::optional<std::string_view> experiment_id);
  EngineResult<std::vector<Source>> list_sources(std::optional<std::string_view> run_id);
  // The sources of the runs of one experiment, in the order of the whole list.
  EngineResult<std::vector<Source>> list_experiment_sources(std::string_view experiment_id);

  // `InvalidInput` "unknown source: {id}" when there is no such source.
  EngineResult<Source> source_by_id(std::string_view source_id);

  // Upsert on (run, endpoint): a new endpoint is stored from `source` (its
  // descriptor is ignored); a known one keeps its identifier, state, session,
  // success time, last error and descriptor and takes the new attempt, role,
  // node, rank, interval and timeout. Returns the row as stored.
  EngineResult<Source> register_source(const Source& source);

  // --- Life cycles ---------------------------------------------------------
  // Moves a run along its life cycle. Ending a run ends ("finished",
  // "cancelled") or loses ("failed") each of its sources not yet ended or
  // lost, in the same transaction. Asking for the stored status changes
  // nothing. Refusals: "unknown run: {id}", "invalid run status transition:
  // {from} -> {to}" (`InvalidInput`).
  EngineResult<Run> update_run_status(std::string_view run_id, RunStatus status);
  // Moves a source into a control state ("draining", "ended", "lost"); moves
  // into the scrape states are refused here. Changes nothing but the state.
  EngineResult<Source> update_source_state(std::string_view source_id, SourceState state);

  // --- Scrape bookkeeping --------------------------------------------------
  // One transaction: the source becomes `active` with the descriptor's
  // session and `at_ns` and no last error (only while its run is created or
  // running and it is not draining, ended or lost); the descriptor is stored
  // regardless; a `created` run becomes `running` regardless.
  EngineResult<void> update_source_success(std::string_view source_id,
                                           const SnapshotDescriptor& descriptor,
                                           std::int64_t at_ns);
  // The source becomes `stale` with `error` as its last error, under the same
  // conditions as a success; otherwise nothing changes and it still succeeds.
  EngineResult<void> update_source_failure(std::string_view source_id, std::string_view error);

  // One finished scrape: a success when `descriptor` is set (at `at_ns`),
  // else a failure with `error`. Views of the caller's records.
  struct ScrapeOutcome {
    std::string_view source_id;
    const SnapshotDescriptor* descriptor = nullptr;
    std::int64_t at_ns = 0;
    std::string_view error;
  };
  // Records each outcome as the two operations above do, all in one
  // transaction with one commit, each in a savepoint of its own: one that
  // fails is rolled back alone and gets its error in `results` (as long as
  // `outcomes`, all values on entry). When the transaction fails as a whole
  // (its commit, say) nothing is recorded and each outcome gets the error.
  void record_scrapes(std::span<const ScrapeOutcome> outcomes,
                      std::span<EngineResult<void>> results);

  // --- Reads for statistics and tables -------------------------------------
  EngineResult<MetadataCounts> counts();
  // A value that moves once a change to the database is committed, read
  // without the repository's mutex (sqlite::ChangeWatch).
  EngineResult<std::int64_t> change_version() { return watch_->version(); }
  // The sources with a recorded scrape success: each had a page stored in
  // the snapshot store.
  EngineResult<std::int64_t> stored_source_count();

  // Testing aid: runs `sql` on the connection under the lock, so a test can
  // make every write fail (`PRAGMA query_only = 1`) and succeed again.
  EngineResult<void> exec_on_writer(std::string_view sql);
  // The sources of a table read, ordered by (run id, source id) in byte
  // order, every state included. Expects what the selection check
  // guarantees: 1 to 64 distinct run identifiers and at most 256 distinct
  // source identifiers, which narrow the selection when given. Refusals
  // (`InvalidInput`): a run that does not exist, more than 256 sources, a
  // source identifier that is not among the selected runs' sources.
  EngineResult<std::vector<Source>> table_sources(std::span<const std::string> run_ids,
                                                  std::span<const std::string> source_ids);

  // Runs `f(sqlite::Connection&)` under the repository's mutex and returns
  // what it returns. For the operations of the login sessions and the browser
  // UI state, whose tables live in this database. `f` must not call back into
  // the repository (the mutex is not re-entrant) and must not keep the
  // connection or any statement past its return.
  template <class F>
  std::invoke_result_t<F&, sqlite::Connection&> with_connection(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*db_);
  }

 private:
  Repository(std::unique_ptr<sqlite::Connection> db, std::unique_ptr<sqlite::ChangeWatch> watch)
      : db_(std::move(db)), watch_(std::move(watch)) {}
  // One run or source as its record, or `InvalidInput` "unknown run: {id}" /
  // "unknown source: {id}". The caller holds mutex_.
  EngineResult<Run> run_row(std::string_view run_id);
  EngineResult<Source> source_row(std::string_view source_id);
  // The statements of one scrape outcome; `descriptor_json` is the
  // descriptor's text for a success. The caller holds mutex_ and a
  // transaction.
  EngineResult<void> record_scrape(const ScrapeOutcome& outcome, std::string_view descriptor_json);

  std::mutex mutex_;
  std::unique_ptr<sqlite::Connection> db_;  // guarded by mutex_
  // Declared after the connection, so closed before it.
  std::unique_ptr<sqlite::ChangeWatch> watch_;
};

}  // namespace wem
