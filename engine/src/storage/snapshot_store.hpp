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
// This header declares every read of the store; ingestion, cursors and counts
// are defined in storage/, the page reads, series query, diff and
// chart catalog and chart lines in reads/, the table and view reads in tables/, so that the
// storage layer includes nothing above it.
//
// Contracts:
// - Thread-safety: writes (ingestion) use one read-write SQLite connection
//   behind one mutex, held for each write's whole transaction, so writes run
//   one at a time and in the order they take the mutex. Reads never take it:
//   each borrows a read-only connection of its own from a pool (one per
//   hardware thread; a read waits while all are lent) and runs its
//   statements inside one read transaction, or as one statement, so it sees
//   one committed state of the database: all of a write's transaction or
//   none of it, never part of a page. A read that loads stored states (page
//   reads, table reads, the diff) picks their ids in one such state and
//   then loads each by id, which is the same since a stored observation is
//   never updated or deleted, and gives way to a restart of the log between
//   two; the series scan likewise reads the chart index's values up to the
//   newest observation of the state it began in, and gives way between two
//   observations. Readers run beside each other and, through the WAL, beside the
//   writer, which they never hold up; the writer holds new reads up only
//   while the log restarts (at most `sqlite::max_restart_pause`, see
//   sqlite.hpp). A read sees every write whose
//   commit returned before the read began. The series query, the diff and
//   the table reads give their connection back once their rows are loaded
//   and finish on their own copies. Argument checks run before a connection
//   is borrowed.
// - Across databases: the scraper commits a batch of pages here first and
//   its scrapes' success records in the repository's database after, in two
//   commits. So a read may see a page whose success record is not committed
//   yet, but once a success record can be read, so can its page.
// - Memory: every read that loads states or builds a large answer (page
//   reads, the series query, the diff, the chart catalog, the table and view
//   reads) holds a share of `read_memory_bytes` sized to what it may keep,
//   taken through its control before it borrows a connection and shrunk
//   once it knows what it loaded; a read that finds too little room waits
//   for it within its control's deadline, or, under a control that may not
//   wait, fails at once saying how much it wanted (`ReadMemory`,
//   `reserve_read_memory`). The control keeps the share until its last copy
//   ends.
// - Atomicity: a page is stored whole or not at all. Any failure after its
//   storing began (a page check, a conflicting re-delivery, a storage or
//   chart index error) rolls back the whole page, chart rows included; the
//   cursor keeps its old value. Several pages may share one transaction
//   (`ingest_checked`), each in a savepoint of its own.
// - Errors are values (`EngineError`): validator failures as `Protocol`,
//   page and identity checks as `InvalidInput` with fixed texts, SQLite
//   failures as `Sqlite`, stored JSON that no longer reads as `Json`.
// - Durability: every commit is synced (WAL, synchronous FULL) before it
//   returns. The WAL checkpoints run on a `sqlite::Checkpointer` (a thread
//   and connection of their own) rather than inside ingestion's commits;
//   see sqlite.hpp for why that keeps every committed page. A read holds
//   back the log's restart for one state at a time, never a commit; once
//   the log passes its bound, new reads wait briefly while it restarts
//   (sqlite.hpp).
// - Ids: a snapshot's id is never given again, even after a recovery that
//   lost the newest rows and SQLite's own record of the highest id: every id
//   given is reserved first in snapshots.ids beside the database
//   (`IdReservation`), and the store opens with its next id above both.
// - Ownership: the store owns its connections and checkpointer and closes
//   them when destroyed: the checkpointer first (it pauses the read pool),
//   then the read connections, then the writer's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "storage/checked_wait.hpp"
#include "storage/id_reservation.hpp"
#include "storage/read_memory.hpp"
#include "storage/sqlite.hpp"
#include "wem/core/json.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshot_views.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem {

namespace snapshot_store {

// Longest identifier a request may name (untrimmed bytes): the protocol's.
using snapshots::max_identifier_bytes;

// Page reads (latest, history): how many sources a request may name and how
// many observations one page may hold.
inline constexpr std::size_t max_page_source_ids = 256;
inline constexpr std::uint64_t min_page_limit = 1;
inline constexpr std::uint64_t max_page_limit = 256;

// Every answer of the store is held to this many bytes of compact JSON; the
// count starts at the envelope allowance, so the members around the listed
// elements always fit.
inline constexpr std::size_t response_budget_bytes = max_message_bytes;
inline constexpr std::size_t response_envelope_bytes = 16384;

// A page's statement stays prepared on its connection when it binds at most
// this many values: its text varies only with how many source ids and which
// cursors it names, so the few short variants are worth keeping, while one
// naming hundreds of sources is not.
inline constexpr std::size_t max_cached_page_params = 8;
// A statement of the series scan stays prepared on its connection when it
// binds at most this many values: its text varies with the range, where the
// statement goes on from and the number of paths, so a query of a few paths
// over any number of runs and sources reuses it.
inline constexpr std::size_t max_cached_scan_params = 16;

// Series query. Each budget fails the query with a text that says what to
// narrow; nothing is ever cut silently.
inline constexpr std::size_t max_query_run_ids = 64;
inline constexpr std::size_t max_query_source_ids = 256;
inline constexpr std::size_t max_query_paths = 64;
inline constexpr std::uint64_t max_query_points_per_series = 10000;
inline constexpr std::size_t max_field_scope_entries = 1000000;
// Field scope and scan share one counter of bytes read.
inline constexpr std::uint64_t max_query_read_bytes = 268435456;
inline constexpr std::size_t max_scanned_observations = 100000;
// Observations times requested paths: the value slots the scan may hold.
inline constexpr std::size_t max_projection_slots = 1000000;
inline constexpr std::size_t max_output_points = 100000;
// Fixed per-item costs the query adds to its byte counters, standing for the
// members and separators around the counted texts.
inline constexpr std::uint64_t scope_row_overhead_bytes = 128;
inline constexpr std::uint64_t scan_observation_overhead_bytes = 128;
inline constexpr std::uint64_t scan_value_overhead_bytes = 8;
inline constexpr std::size_t series_overhead_bytes = 256;
inline constexpr std::size_t point_overhead_bytes = 128;

// Page cache of the store's connection, in KiB. Dirty pages beyond it are
// written to the WAL before the commit (and often again by it); a scrape
// batch (16 pages of 64 observations of a few KiB, with their index rows)
// fits. Clean pages stay cached up to this size, which bounds the memory.
inline constexpr std::int64_t page_cache_kib = 32768;

// Diff: the most changes one answer lists before it is marked truncated.
inline constexpr std::size_t max_diff_changes = 1000;

// Memory (storage/read_memory.hpp). A read holds, for each byte of stored
// text it loads, the text, the values parsed from it and what the answer
// makes of them: `memory_per_text_byte` bytes in all (the parsed values of a
// state take about twice its text, its copy in the answer's value as much
// again, and the answer's text once more).
inline constexpr std::uint64_t memory_per_text_byte = 6;
// What a page of `rows` observations may load: as many states as the
// protocol allows, up to the answer's budget.
constexpr std::uint64_t page_text_bound(std::uint64_t rows) {
  const std::uint64_t bound = rows * snapshots::max_snapshot_bytes + response_envelope_bytes;
  return bound < response_budget_bytes ? bound : response_budget_bytes;
}
// The diff loads two states.
inline constexpr std::uint64_t diff_text_bound = 2 * snapshots::max_snapshot_bytes;
// The series query and the chart catalog load no states: they hold their
// answer, as values and as text, each up to the answer's budget.
inline constexpr std::uint64_t answer_memory_bytes = 2 * response_budget_bytes;

// Succeeds when `ids` holds at most `max` entries, each non-blank after
// trimming Unicode white space and at most `max_identifier_bytes` long.
// Duplicates are allowed. Otherwise `InvalidInput` "too many identifiers, or
// empty/oversized identifier".
EngineResult<void> check_ids(std::span<const std::string> ids, std::size_t max);

// The checks of a page read: the run id and up to `max_page_source_ids`
// source ids as for `check_ids`, then a limit within
// `min_page_limit..max_page_limit` ("page limit must be 1..256").
EngineResult<void> validate_page(std::string_view run_id, std::span<const std::string> source_ids,
                                 std::uint64_t limit);

// Fails with "from must not exceed to" when both bounds are present and `to`
// is below `from`; equal or missing bounds pass.
EngineResult<void> validate_range(std::optional<std::int64_t> from, std::optional<std::int64_t> to);

// Columns of every row read as a `StoredSnapshot`, in the order `from_row`
// expects them.
inline constexpr std::string_view stored_columns =
    "id, run_id, source_id, ingested_at_ns, snapshot_json";
// The index of `snapshot_json` among `stored_columns`.
inline constexpr int stored_text_column = 4;

// Builds a `StoredSnapshot` from the current row of a statement that selected
// `stored_columns`. A column of another storage class is `Sqlite`; a stored
// text that no longer reads as an observation is `Json`.
EngineResult<StoredSnapshot> from_row(const sqlite::Statement& row);

// A value bound to one "?" placeholder.
using SqlValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<unsigned char>>;

// Binds `values` to the placeholders `first`, `first` + 1, ... of `st`. Texts
// are bound without a copy: `values` must outlive the statement's use.
void bind_all(sqlite::Statement& st, std::span<const SqlValue> values, int first = 1);

// One SQL WHERE clause built from conditions, with the values of their "?"
// placeholders in placeholder order. Owned by the read that builds it.
struct Filter {
  std::vector<std::string> clauses;
  std::vector<SqlValue> params;

  // `column IN (?,...)` with one text value per id; nothing for an empty list.
  void ids(std::string_view column, std::span<const std::string> ids);
  // One condition with one placeholder.
  void push(std::string condition, SqlValue value);
  // "WHERE " and the conditions joined with " AND ". Callers add at least one
  // condition first.
  std::string sql() const;
};

// One observation scanned by the projection step, with the indexed value of
// each requested path at that path's slot (request order).
struct Projected {
  std::string source_session_id;
  // Subtrees the chart index left out of this observation.
  std::vector<std::string> exclusions;
  std::vector<std::optional<double>> values;
  std::int64_t id = 0;
  std::uint64_t sequence = 0;
  std::int64_t axis = 0;  // the value on the requested axis
  std::int64_t observed_at_ns = 0;
};

// (run id, source id, path) -> the first snapshot in which the chart index
// registered the path for that source. Keys compare as bytes.
using FieldScope = std::map<std::tuple<std::string, std::string, std::string>, std::int64_t>;
// (run id, source id) -> the pair's observations in scan order; a group is
// never empty.
using ProjectedGroups = std::map<std::pair<std::string, std::string>, std::vector<Projected>>;

struct Projection {
  FieldScope field_scope;
  ProjectedGroups groups;
};

// Whether one of `exclusions` (subtrees the chart index left out of an
// observation) covers `path`: equals it, or is a prefix of it followed by
// "/". The empty exclusion covers every path.
bool any_covers(std::span<const std::string> exclusions, std::string_view path);

// The selection checks of a series query, which the table summary shares:
// the run ids, then the source ids (`check_ids`), then 1..64 run ids and
// 1..64 paths ("query requires 1..64 run_ids and 1..64 paths").
EngineResult<void> check_query_selection(std::span<const std::string> run_ids,
                                         std::span<const std::string> source_ids,
                                         std::span<const std::string> paths);

// The k indexes into n sorted points that a series keeps (1 <= k <= n): the
// last point alone when k is 1, otherwise i * (n - 1) / (k - 1) for
// i = 0..k-1, so the first and the last are always kept.
std::vector<std::size_t> projection_positions(std::size_t k, std::size_t n);

// Appends to `response` the changes that turn `before` into `after` (either
// may be absent), found depth first under the JSON Pointer `path`; `path` is
// extended in place and restored. `budget` counts the compact bytes of the
// recorded changes; at `max_diff_changes` changes or past
// `response_budget_bytes` the response is marked truncated and nothing more
// is recorded, so the list stays a prefix of the full list.
EngineResult<void> diff_values(std::string& path, const json::Value* before,
                               const json::Value* after, SnapshotDiffResponse& response,
                               std::size_t& budget);

}  // namespace snapshot_store

class SnapshotStore {
 public:
  // Opens (creating if missing) the database at `path` in WAL mode with full
  // synchronous commits and a page cache that holds a scrape batch, creates
  // the snapshot tables when missing, fills the head table when it is new,
  // then creates, rebuilds or backfills the chart index, which can take long
  // on a large database, and starts the checkpointer. Runs before the store
  // is shared. On failure nothing stays open.
  static EngineResult<std::unique_ptr<SnapshotStore>> open(const std::filesystem::path& path);

  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;
  ~SnapshotStore();

  // The next sequence expected for (source, session) as last committed,
  // read on a read connection; 0 when nothing was ingested for it yet.
  EngineResult<std::uint64_t> committed_cursor(std::string_view source_id,
                                               std::string_view source_session_id);

  // Validates `page` (and `descriptor` against `source`, the registered source
  // as just re-read) and stores its new observations in one transaction,
  // recording a gap when the source dropped observations at the cursor and
  // indexing each new row in the chart index. Re-delivered observations equal
  // to the stored ones are skipped. Returns how many rows were inserted.
  // `check` followed by `ingest_checked` of the one page.
  EngineResult<std::uint64_t> ingest(const Source& source, const SnapshotDescriptor& descriptor,
                                     const SnapshotHistoryResponse& page);

  // The checks of `ingest` that need no database, so that callers can run
  // them outside the store's mutex: the protocol's validators on `descriptor`
  // and `page`, the page's session, and the identity against `source`.
  // Returns each observation's compact text, as it is stored.
  static EngineResult<std::vector<std::string>> check(const Source& source,
                                                      const SnapshotDescriptor& descriptor,
                                                      const SnapshotHistoryResponse& page);

  // A page that passed `check`, with the texts it returned. Views of the
  // caller's records, which outlive the call it is passed to.
  struct CheckedPage {
    const Source& source;
    const SnapshotHistoryResponse& page;
    std::span<const std::string> texts;
  };
  // What storing one page did: the rows inserted, and the cursor of its
  // session after it.
  struct PageIngested {
    std::uint64_t inserted = 0;
    std::uint64_t cursor = 0;
  };
  // Stores checked pages in order as `ingest` does, in one transaction with
  // one commit: each page in a savepoint of its own, so that a page that
  // fails is rolled back alone and gets its error in `results` (as long as
  // `pages`, all values on entry). When the transaction fails as a whole
  // (its commit, say) no page is stored and each gets the error.
  void ingest_checked(std::span<const CheckedPage> pages,
                      std::span<EngineResult<PageIngested>> results);

  // A value that moves once a change to the store is committed, the chart
  // index's included (sqlite::ChangeWatch).
  EngineResult<std::int64_t> change_version() { return watch_->version(); }

  // Number of stored observations, and of recorded gaps.
  EngineResult<std::uint64_t> count();
  EngineResult<std::uint64_t> gap_count();
  // Whether no observation is stored, without counting them.
  EngineResult<bool> is_empty();

  // Testing aid: runs `sql` on the writer's connection under its lock, so a
  // test can make the writes fail as on a full disk (a `PRAGMA
  // max_page_count` at the current size) and succeed again.
  EngineResult<void> exec_on_writer(std::string_view sql);

  // One stored observation. Fails with "snapshot ID must be positive" or
  // "unknown snapshot ID <id>".
  EngineResult<StoredSnapshot> get(std::int64_t id,
                                   const TableReadControl& control = TableReadControl());

  // The newest observation of each selected source of a run, by ascending
  // source id, a page at a time; `next_source_id` continues after the page.
  EngineResult<SnapshotLatestResponse> latest(const SnapshotLatestRequest& request,
                                              const TableReadControl& control = TableReadControl());

  // A run's observations newest first (descending id), a page at a time;
  // `next_before_id` continues with the older ones.
  EngineResult<SnapshotHistoryPage> history(const SnapshotHistoryRequest& request,
                                            const TableReadControl& control = TableReadControl());

  // The observations whose ids a statement selects, in its order, asking for
  // `limit` + 1 ids: at most `limit` observations, fewer when the next would
  // carry the answer past `response_budget_bytes`, and whether more exist.
  // The first observation alone past the budget fails the read. The ids come
  // from one committed state; each observation is then loaded by its id (a
  // stored observation never changes), giving way to a restart of the log
  // between two of them, so that a page of megabytes holds the log up for
  // one state at a time. The read's memory is reserved through `control` for
  // `text_bound` bytes of stored text before it borrows a connection, and
  // shrinks to what it loaded.
  struct PageRows {
    std::vector<StoredSnapshot> snapshots;
    bool more = false;
  };
  EngineResult<PageRows> page(std::string_view sql,
                              std::span<const snapshot_store::SqlValue> params, std::uint64_t limit,
                              std::uint64_t rows_bound, const TableReadControl& control);

  // Numeric series of the requested paths per (run, source), read from the
  // chart index (never from stored texts), sorted on the requested axis and
  // thinned to `max_points` per series with gaps kept visible. Every budget
  // failure is `InvalidInput` naming what to narrow; no partial answers. The
  // read connection is held only for the scan; the series are assembled
  // without it. The request's `thin` may keep every extreme instead.
  EngineResult<SnapshotQueryResponse> query(const SnapshotQueryRequest& request,
                                            const TableReadControl& control = TableReadControl());

  // The scan shared by the series query and the table summary: checks the
  // axis, the paths and the range, then reads the field scope and the
  // selected observations' indexed values in one read transaction on a read
  // connection, which it borrows and gives back itself, running `check`
  // (when given) while it waits for the connection, once it holds it and
  // before each row. The run and source ids are the caller's to check.
  EngineResult<snapshot_store::Projection> projection(
      std::span<const std::string> run_ids, std::span<const std::string> source_ids,
      std::span<const std::string> paths, std::string_view axis, std::optional<std::int64_t> from,
      std::optional<std::int64_t> to, const WaitCheck& check = {});

  // The table summary: per selected source (in the given order) and
  // requested path, the count, minimum, mean, 95th percentile, maximum and
  // latest value of the path over the source's observations in the axis
  // range, read from the chart index through `projection`. A read
  // connection is held only for the projection; `control` is checked at the
  // start, once the connection is held, before each row read and before each
  // (source, path). Fails with
  // the query's selection and projection texts, "summary field index
  // coverage is incomplete; narrow source/time/field selection" when an
  // observation's index was cut above the path and holds no value there, or
  // the table answer bound.
  EngineResult<TableSummaryResponse> table_summary(const TableSummaryRequest& request,
                                                   std::span<const Source> sources,
                                                   const TableReadControl& control);

  // The changes between the states of two stored observations, at most
  // `max_diff_changes` and `response_budget_bytes`, else marked truncated.
  // A read connection is held only while the two rows are loaded.
  EngineResult<SnapshotDiffResponse> diff(const SnapshotDiffRequest& request,
                                          const TableReadControl& control = TableReadControl());

  // The chart catalog of the given sources (those of the requested runs),
  // built from the chart index in one read transaction. The request's own
  // checks run first, before a connection is borrowed.
  EngineResult<ChartCatalogResponse> catalog(const ChartCatalogRequest& request,
                                             std::span<const Source> sources,
                                             const TableReadControl& control = TableReadControl());

  // The facts of the lines of the requested runs (reads/chart_lines.hpp),
  // read by key from the chart index in one read transaction; the request's
  // checks run first, before a connection is borrowed.
  EngineResult<ChartLinesResponse> chart_lines(
      const ChartLinesRequest& request, const TableReadControl& control = TableReadControl());

  // --- Table reads (tables/table_store.cpp, tables/table_catalog.cpp) ---
  // Each runs on the caller's (blocking) thread under `control`, which it
  // checks at every step: a cancelled or overdue read ends with the control's
  // error. `sources` are the read's selected Sources (`Repository::
  // table_sources`). Refusals are `InvalidInput` texts naming the limit or
  // the offending value; nothing partial is returned.

  // The snapshots of one read, at most one per Source, sorted by (run id,
  // Source id): each Source's latest, or those named by `snapshot_ids`
  // (canonical positive decimal texts, one per Source, each of a selected
  // Source). With `require_all`, every Source must have one. Their stored
  // JSON may total `tables::max_snapshot_scan_bytes` (checked before each is
  // read) and their states `tables::max_visited_nodes` nodes. Before they
  // load, the read takes its memory share through `control` for as many
  // states as it names (`tables::read_share_before_load`); once they are
  // loaded the share shrinks to what they hold. A read connection is held
  // only while they load, in one read transaction.
  EngineResult<std::vector<StoredSnapshot>> table_snapshots(
      std::span<const Source> sources, const std::optional<std::vector<std::string>>& snapshot_ids,
      bool require_all, const TableReadControl& control);

  // The tables that the latest snapshots of `sources` hold, with their
  // columns and Sources. Discovery and size limits never fail the read: they
  // cut the list and set `truncated`.
  EngineResult<TableCatalogResponse> table_catalog(std::span<const Source> sources,
                                                   const TableReadControl& control);

  // One page of the rows of the table at `request.path`, filtered, searched
  // and sorted across the read's snapshots.
  EngineResult<TableRowsResponse> table_rows(const TableRowsRequest& request,
                                             std::span<const Source> sources,
                                             const TableReadControl& control);

  // --- Snapshot views (tables/snapshot_records.cpp, snapshot_aggregate.cpp)
  // Read like `table_rows`, under the same rules.

  // One page of records, each identified by its `identity_paths` values
  // (unique within its Source's snapshot): without a sort the Sources take
  // turns, each in identity order; with one, by the sort key, then Source,
  // then identity.
  EngineResult<SnapshotRecordsResponse> snapshot_records(const SnapshotRecordsRequest& request,
                                                         std::span<const Source> sources,
                                                         const TableReadControl& control);

  // One page of the groups of rows by their `group_by` values, with each
  // measure per group and Source, ranked by the `order` measure's largest
  // value over the group's Sources, then by key.
  EngineResult<SnapshotAggregateResponse> snapshot_aggregate(
      const SnapshotAggregateRequest& request, std::span<const Source> sources,
      const TableReadControl& control);

  // Testing aid: called where a read has given its connection back and goes
  // on with its own copies: by `query` and `table_summary` once their scan
  // is done, by `diff` once both observations are loaded and by the table
  // reads once their snapshots are, so a test can act in that part of a
  // read (show that ingestion proceeds, or cancel it there). Set it before
  // the store is shared; null (the default) calls nothing.
  void set_connection_returned_hook(std::function<void()> hook) {
    connection_returned_hook_ = std::move(hook);
  }

  // Testing aid: called by a page read (latest, history) after each
  // observation it loads, so a test can make a read last as long as it
  // likes. Set it before the store is shared; null (the default) calls
  // nothing.
  void set_state_loaded_hook(std::function<void()> hook) { state_loaded_hook_ = std::move(hook); }

  // Testing aid: called by every read just before it borrows its read
  // connection, so a test can change the database between what the read's
  // caller did first (the engine's listing of sources, say) and the state
  // the read sees. Set it before the store is shared; null (the default)
  // calls nothing.
  void set_before_borrow_hook(std::function<void()> hook) { before_borrow_hook_ = std::move(hook); }

  // Testing aid: called by a series scan after each of its statements with
  // the work SQLite did for it (`Statement::work_steps`), so a test can show
  // that a statement's work does not grow with the observations scanned
  // before it. Set it before the store is shared; null (the default) calls
  // nothing.
  void set_scan_part_hook(std::function<void(std::int64_t)> hook) {
    scan_part_hook_ = std::move(hook);
  }

  // The memory the large reads share (`read_memory_bytes`).
  ReadMemory& read_memory() { return read_memory_; }

 private:
  SnapshotStore(std::unique_ptr<sqlite::Connection> connection, const std::filesystem::path& path,
                IdReservation ids);

  // A read connection for one read; `check` while waiting for one. The
  // reads without a control (counts, a cursor) hold it for one statement,
  // so they borrow as small reads by default.
  EngineResult<sqlite::ReadPool::Lease> borrow(
      const WaitCheck& check = {}, sqlite::ReadPool::Lane lane = sqlite::ReadPool::Lane::small);
  // A read connection for the read under `control`: in the lane its memory
  // bound puts it in, waiting within its check.
  EngineResult<sqlite::ReadPool::Lease> borrow_for(const TableReadControl& control);
  // A read connection with one read transaction open on it, which ends
  // (rolled back: it wrote nothing) when the read does.
  struct Reader {
    sqlite::ReadPool::Lease lease;
    sqlite::Transaction transaction;
    sqlite::Connection& db() const { return *lease; }
  };
  EngineResult<Reader> begin_read(const WaitCheck& check = {});

  // The cursor as the writer's open transaction sees it, pages stored in it
  // so far included. Run on the writer's connection with `mutex_` held,
  // inside ingest_checked's transaction.
  EngineResult<std::uint64_t> writer_cursor(std::string_view source_id,
                                            std::string_view source_session_id);
  EngineResult<PageIngested> store_page(const CheckedPage& checked);
  // Reads on the connection they are given.
  static EngineResult<std::uint64_t> count_rows(sqlite::Connection& db, std::string_view sql);
  static EngineResult<StateSnapshot> load_snapshot(sqlite::Connection& db, std::int64_t id);
  // Called with the length of a row's stored text before it is parsed; its
  // error ends the load (a page that must grow its memory share first).
  using TextCheck = std::function<EngineResult<void>(std::uint64_t text_bytes)>;
  static EngineResult<StoredSnapshot> load_stored(sqlite::Connection& db, std::int64_t id,
                                                  const TextCheck& before_parse = {});
  // The ids a statement of `sql` with `params` selects (column 0), in order.
  static EngineResult<std::vector<std::int64_t>> select_ids(
      sqlite::Connection& db, std::string_view sql,
      std::span<const snapshot_store::SqlValue> params);
  static EngineResult<std::vector<std::int64_t>> table_heads(sqlite::Connection& db,
                                                             std::span<const Source> sources,
                                                             bool require_all,
                                                             const TableReadControl& control);
  struct LoadedSnapshots {
    std::vector<StoredSnapshot> snapshots;
    std::uint64_t stored_bytes = 0;
    std::uint64_t nodes = 0;
  };
  // Gives way to a restart of the log between two snapshots.
  static EngineResult<LoadedSnapshots> load_table_snapshots(sqlite::ReadPool::Lease& db,
                                                            std::span<const std::int64_t> ids,
                                                            std::span<const Source> sources,
                                                            const TableReadControl& control);

  std::function<void()> before_borrow_hook_;
  std::function<void()> connection_returned_hook_;
  std::function<void()> state_loaded_hook_;
  std::function<void(std::int64_t)> scan_part_hook_;

  // Held for each write's whole transaction on `connection_`.
  std::mutex mutex_;
  std::unique_ptr<sqlite::Connection> connection_;
  // Covers every id given, before the commit that gives it; under `mutex_`.
  IdReservation ids_;
  // Declared after the writer's connection, so closed before it: the last
  // connection to close checkpoints the WAL into the database.
  sqlite::ReadPool readers_;
  // Declared after the connection it checkpoints for and the pool it
  // pauses, so that it stops first.
  std::unique_ptr<sqlite::Checkpointer> checkpointer_;
  // Declared after the writer's connection, so closed before it.
  std::unique_ptr<sqlite::ChangeWatch> watch_;
  ReadMemory read_memory_{read_memory_bytes};
};

}  // namespace wem
