// The engine: the one object through which everything outside reaches a data
// directory. It owns the metadata repository (metadata.db) and the snapshot
// store (snapshots.db), and counts failed scrapes.
//
// Thread-safety: every operation may be called from any thread, concurrently.
// The repository runs its operations (login sessions and UI state included)
// one at a time on its one connection; the snapshot store runs its writes one
// at a time and its reads on pooled read-only connections, beside each other
// and beside the writes. Operations on the two stores run in parallel. The
// engine is shared by std::shared_ptr and closes both databases when the last
// holder lets go.
//
// Errors: every operation returns its result or an EngineError. The checks of
// register_source and update_source_state run before any database access, so a
// refused call changes nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Only the coroutine type; the networking headers stay in scraper.cpp.
#include <boost/asio/awaitable.hpp>

#include "wem/core/metadata.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshot_views.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/core/tables.hpp"
#include "wem/core/ui.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem {

namespace runtime {
template <class T>
class WatchReceiver;
}  // namespace runtime
class DataDirOwner;
class HttpClient;
class Repository;
class SnapshotStore;
struct EngineParts;
struct ScrapeState;

// The smallest pause between scrapes a source may ask for.
inline constexpr std::uint64_t min_scrape_interval_ms = 50;
// A scrape's time-out must stay below this many scrape intervals.
inline constexpr std::uint64_t max_timeout_intervals = 10;

// A SHA-256 or HMAC-SHA-256 digest: what the login session store keeps in
// place of cookie values and the API token.
inline constexpr std::size_t auth_digest_bytes = 32;
using AuthDigest = std::array<std::uint8_t, auth_digest_bytes>;
// How long a login session lives: 7 days, also the session cookie's Max-Age.
inline constexpr std::int64_t auth_session_lifetime_s = 604800;
// How long a browser keeps its `wem_browser` cookie: 365 days.
inline constexpr std::int64_t browser_cookie_lifetime_s = 31536000;
// The most browsers whose UI preferences are stored.
inline constexpr std::int64_t max_ui_browsers = 10000;
// The longest compact text of one UI save request: 2 MiB.
inline constexpr std::size_t max_ui_request_bytes = 2097152;

// The UI state as one browser reads it.
struct UiSession {
  UiState state;
  std::string browser_id;
  bool created = false;  // this read made the browser: hand it its id
};

namespace ui_state {
// "browser_" and 32 lowercase hexadecimal digits, as `new_id` makes them.
bool valid_browser_id(std::string_view id);
}  // namespace ui_state

// The most unexpired login sessions stored at once.
inline constexpr std::int64_t max_auth_sessions = 10000;

// What the answers of the reads a page repeats (the lists of runs and
// sources, the statistics, the chart catalog, the latest snapshots, the
// series) are made of: both databases' committed contents and what the
// engine keeps in memory beside them. Read before a read, an equal mark
// later means an equal answer to the same request. Cheap: it reads no
// contents of either database.
struct ChangeMark {
  std::int64_t metadata = 0;
  std::int64_t snapshots = 0;
  std::uint64_t scrape_failures = 0;
  std::uint64_t store_faults = 0;

  bool operator==(const ChangeMark&) const = default;
};

class Engine {
 public:
  // Creates the directory (and missing parents) when needed, takes its lock
  // (one engine, daemon or Python, owns a directory, and wem.lock names it; a
  // second one fails with Io "data directory D is in use by process P"; a
  // child this process forks does not hold it), then, when the disk has room
  // to start (else Io naming the full disk), opens metadata.db and
  // snapshots.db inside it; a failure to open them on a full disk says so. Opening the snapshot
  // store may rebuild or backfill the chart index and take long. A snapshot store without snapshots
  // while metadata.db records some stored is warned of on standard error. On failure nothing stays
  // open (the directory, once created, stays).
  static EngineResult<std::shared_ptr<Engine>> open(const std::filesystem::path& data_dir);
  // Recovers the damaged snapshots.db of `data_dir`, which no engine may own
  // meanwhile: moves it (with its log) into a new folder damaged-N there and
  // copies every row that still reads into a new snapshots.db, recording
  // the sequences lost as gaps of their sources; ids are kept, and new ones
  // start above every id given. The text says where the damaged copy went,
  // how many snapshots came back and what is missing. On failure the
  // damaged store is put back as it was.
  static EngineResult<std::string> recover_snapshot_store(const std::filesystem::path& data_dir);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  EngineResult<std::vector<Project>> list_projects();
  EngineResult<Project> create_project(std::string_view name);
  EngineResult<std::vector<Experiment>> list_experiments(
      std::optional<std::string_view> project_id);
  EngineResult<Experiment> create_experiment(std::string_view project_id, std::string_view name);
  EngineResult<std::vector<Run>> list_runs(std::optional<std::string_view> experiment_id);
  EngineResult<Run> create_run(std::string_view experiment_id, std::string_view name,
                               std::string_view config_json);
  EngineResult<Run> update_run_status(std::string_view run_id, RunStatus status);

  // Checks the registration (non-blank identity, an absolute http(s) base URL
  // without query or fragment, interval and time-out bounds), normalises the
  // endpoint (lowercase scheme and host, no default port, no trailing "/")
  // and stores it: registering the same run and endpoint again returns the
  // existing source.
  EngineResult<Source> register_source(const SourceRegistration& registration);
  // A source whose last scraped page the snapshot store refused shows
  // "stale" with the store's error even when the failure could not be
  // recorded in metadata.db (a full disk): it is kept in memory until a page
  // of the source is stored.
  EngineResult<std::vector<Source>> list_sources(std::optional<std::string_view> run_id);
  // The same of the runs of one experiment: what a page of that experiment
  // needs, without the rest of the daemon's sources.
  EngineResult<std::vector<Source>> list_experiment_sources(std::string_view experiment_id);
  // Only the control states draining, ended and lost may be set.
  EngineResult<Source> update_source_state(std::string_view source_id, SourceState state);

  // --- Reads (snapshot store and chart catalog) ---------------------------
  // Forwarded unchanged to the snapshot store. Each takes its share of the
  // read memory through `control` (table_read.hpp), which only the memory
  // concerns: these reads have no deadline of their own.
  EngineResult<StoredSnapshot> snapshot_get(std::int64_t id,
                                            const TableReadControl& control = TableReadControl());
  EngineResult<SnapshotLatestResponse> snapshot_latest(
      const SnapshotLatestRequest& request, const TableReadControl& control = TableReadControl());
  EngineResult<SnapshotHistoryPage> snapshot_history(
      const SnapshotHistoryRequest& request, const TableReadControl& control = TableReadControl());
  EngineResult<SnapshotQueryResponse> snapshot_query(
      const SnapshotQueryRequest& request, const TableReadControl& control = TableReadControl());
  EngineResult<SnapshotDiffResponse> snapshot_diff(
      const SnapshotDiffRequest& request, const TableReadControl& control = TableReadControl());
  // 1 to 64 run ids (checked before any database access), then the catalog
  // over the sources of each run in request order.
  EngineResult<ChartCatalogResponse> chart_catalog(
      const ChartCatalogRequest& request, const TableReadControl& control = TableReadControl());
  // What each line (run, source, path) of the runs recorded: counts of
  // numbers and words, its last record and where its final runs of words
  // began (engine/src/reads/chart_lines.hpp). Checked before any database
  // access; read from the chart index by key.
  EngineResult<ChartLinesResponse> chart_lines(
      const ChartLinesRequest& request, const TableReadControl& control = TableReadControl());

  // Waits, without holding a thread, for the read memory that the last read
  // under `control` (made `TableReadControl::without_waiting`) wanted, and
  // gives it to the control for the read's next run. Fails (InvalidInput
  // "read memory is busy") at the control's deadline or when the awaiting
  // operation is cancelled, holding nothing. Must run on an io_context.
  boost::asio::awaitable<EngineResult<void>> wait_for_read_memory(const TableReadControl& control);

  // --- Table reads ----------------------------------------------------------
  // Each runs on the caller's (blocking) thread: the control's check, the
  // selection's checks (1..64 distinct run ids, at most 256 distinct source
  // ids), the selected sources (every source of the runs, or the named ones,
  // by run id then source id), then the snapshot store's read of the same
  // name. `control` is checked throughout; the first failure is returned.
  // Callers run them on the blocking pool and cancel the control when the
  // client goes away.
  EngineResult<TableCatalogResponse> table_catalog_controlled(const TableCatalogRequest& request,
                                                              const TableReadControl& control);
  EngineResult<TableRowsResponse> table_rows_controlled(const TableRowsRequest& request,
                                                        const TableReadControl& control);
  EngineResult<TableSummaryResponse> table_summary_controlled(const TableSummaryRequest& request,
                                                              const TableReadControl& control);
  // The snapshot views, read the same way.
  EngineResult<SnapshotRecordsResponse> snapshot_records_controlled(
      const SnapshotRecordsRequest& request, const TableReadControl& control);
  EngineResult<SnapshotAggregateResponse> snapshot_aggregate_controlled(
      const SnapshotAggregateRequest& request, const TableReadControl& control);

  // The eight counts, not taken in one transaction.
  EngineResult<EngineStats> stats();
  // The mark of what the engine holds now (see ChangeMark).
  EngineResult<ChangeMark> change_mark();

  // --- Login sessions (engine/src/storage/auth_sessions.hpp) --------------
  // Forwarded unchanged to the session store over metadata.db, which keeps
  // only digests: `key_digest` is the session-key digest derived from the
  // API token, `digest` the keyed digest of one session cookie's value.
  EngineResult<void> configure_auth_sessions(const AuthDigest& key_digest);
  // `AuthSessionUnavailable` when the stored key is not `key_digest` or the
  // session limit is reached.
  EngineResult<void> create_auth_session(const AuthDigest& key_digest, const AuthDigest& digest,
                                         const std::optional<AuthDigest>& replaced);
  EngineResult<bool> auth_session_active(const AuthDigest& key_digest, const AuthDigest& digest);
  EngineResult<void> revoke_auth_session(const AuthDigest& digest);

  // --- Browser UI state (engine/src/storage/ui_state_store.hpp) -----------
  EngineResult<UiSession> ui_state(const std::optional<std::string>& browser_id);
  EngineResult<WorkspaceDocument> save_workspaces(std::string_view browser_id,
                                                  const SaveWorkspaces& request);
  EngineResult<BrowserPreferences> save_browser_preferences(std::string_view browser_id,
                                                            const SaveBrowserPreferences& request);
  EngineResult<Theme> ui_theme(const std::optional<std::string>& browser_id);

  // Counts one failed scrape (never stored; reported by stats()).
  void record_scrape_failure() { scrape_failures_.fetch_add(1); }
  std::uint64_t scrape_failures() const { return scrape_failures_.load(); }

  // --- Scraping (scraper.cpp) ---------------------------------------------
  // The scrape coordinator: keeps every schedulable source pulled, at most
  // max(concurrency, 1) scrapes at once, until `stop` turns true or its
  // sender is gone; then cancels and drains its scrapes and returns. Never
  // fails: scrape failures are counted and recorded on their sources, and
  // a failed listing is reported on standard error. Must run on an
  // io_context that has a blocking pool (runtime::Runtime's does). When it
  // returns no request of this engine is in flight and the pooled
  // connections are closed, so the engine may outlive that io_context.
  static boost::asio::awaitable<void> run_scraper(std::shared_ptr<Engine> engine,
                                                  std::size_t concurrency,
                                                  runtime::WatchReceiver<bool> stop);

  // One scrape of `source`: takes its scrape lock, re-reads it, pulls the
  // descriptor and one history page after the stored cursor and ingests the
  // page. Returns the number of snapshots inserted (0 without a request for a
  // draining, ended or lost source). Records success on the source; a failure
  // is returned, not recorded (the coordinator records it).
  static boost::asio::awaitable<EngineResult<std::uint64_t>> scrape_source(
      std::shared_ptr<Engine> engine, Source source);

 private:
  // The engine's own sources reach its parts through EngineParts
  // (engine/src/engine_parts.hpp).
  friend struct EngineParts;

  Engine(std::unique_ptr<DataDirOwner> owner, std::unique_ptr<Repository> repository,
         std::unique_ptr<SnapshotStore> store, std::shared_ptr<HttpClient> http);

  // The first steps of every table read: the control's check, the selection's
  // checks and the selected sources.
  EngineResult<std::vector<Source>> table_sources(std::span<const std::string> run_ids,
                                                  std::span<const std::string> source_ids,
                                                  const TableReadControl& control);

  // The lock that makes this engine the data directory's one owner. First,
  // so that it goes last: the lock holds until both databases have closed,
  // and it then says whether their logs were folded back.
  std::unique_ptr<DataDirOwner> owner_;
  std::unique_ptr<Repository> repository_;
  std::unique_ptr<SnapshotStore> store_;
  std::shared_ptr<HttpClient> http_;
  // What the scrapes of this engine share: each source's scrape lock, and
  // their batched trips to the stores (scraper_detail.hpp).
  std::unique_ptr<ScrapeState> scrape_state_;
  std::atomic<std::uint64_t> scrape_failures_{0};
};

// The endpoint as register_source stores it, or InvalidInput with the texts
// of the registration checks. Exposed for the callers that show what a
// registration would store.
EngineResult<std::string> normalize_source_endpoint(std::string_view endpoint);

}  // namespace wem
