// The snapshot store's side of the table reads: loading the snapshots of one
// read on a read connection, within its memory share, and the rows read over
// them.
#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "common/unicode.hpp"
#include "storage/snapshot_store.hpp"
#include "tables/table_frame.hpp"
#include "tables/table_scan.hpp"

namespace wem {

namespace {

constexpr std::string_view head_sql =
    "SELECT snapshot_id FROM snapshot_heads WHERE run_id=? AND source_id=?";
// The stored columns and, after them, the length of the stored text: the
// checks of a row run before its text is read.
const std::string stored_with_length_sql = "SELECT " + std::string(snapshot_store::stored_columns) +
                                           ", length(CAST(snapshot_json AS BLOB)) FROM snapshots "
                                           "WHERE id=?";
constexpr int run_id_column = 1;
constexpr int source_id_column = 2;
constexpr int length_column = 5;

// The ids named by a request, in its order: each the canonical decimal text
// of an integer from 1 to the largest signed 64-bit value.
EngineResult<std::vector<std::int64_t>> parse_snapshot_ids(std::span<const std::string> texts) {
  if (auto r = tables::unique_ids(texts, tables::max_snapshot_ids); !r) return error_of(r);
  if (texts.empty()) return invalid_input("snapshot_ids must be nonempty when supplied");
  std::vector<std::int64_t> ids;
  for (const std::string& text : texts) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    const bool canonical = !text.empty() && text[0] >= '1' && text[0] <= '9' && ec == std::errc() &&
                           end == text.data() + text.size();
    if (!canonical) return invalid_input("snapshot_ids must be canonical positive decimal strings");
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

// The head snapshot of each Source, in the given order; a Source without one
// is skipped, or refused when all are required.
EngineResult<std::vector<std::int64_t>> SnapshotStore::table_heads(
    sqlite::Connection& db, std::span<const Source> sources, bool require_all,
    const TableReadControl& control) {
  std::vector<std::int64_t> ids;
  auto st = db.prepare(head_sql);
  if (!st) return error_of(st);
  for (const Source& source : sources) {
    if (auto r = control.check(); !r) return error_of(r);
    st->reset();
    st->bind(1, source.run_id).bind(2, source.id);
    auto row = st->step();
    if (!row) return error_of(row);
    if (*row) {
      ids.push_back(st->column_int64(0));
    } else if (require_all) {
      return invalid_input("Source " + unicode::quoted(source.id) + " has no completed snapshot");
    }
  }
  return ids;
}

// The snapshots of `ids`, each of a selected Source and of a Source of its
// own, within the scan limits, with the bytes and nodes they hold.
EngineResult<SnapshotStore::LoadedSnapshots> SnapshotStore::load_table_snapshots(
    sqlite::ReadPool::Lease& db, std::span<const std::int64_t> ids, std::span<const Source> sources,
    const TableReadControl& control) {
  static_assert(tables::max_snapshot_scan_bytes == 64 * 1024 * 1024, "the scan text names it");
  std::set<std::pair<std::string_view, std::string_view>> selected;
  for (const Source& s : sources) selected.emplace(s.run_id, s.id);
  std::set<std::string> seen;
  std::uint64_t bytes = 0;
  tables::WorkBudget budget;
  std::vector<StoredSnapshot> out;
  auto st = db->prepare(stored_with_length_sql);
  if (!st) return error_of(st);
  const WaitCheck check = [&control] { return control.check(); };
  for (std::int64_t id : ids) {
    if (auto r = control.check(); !r) return error_of(r);
    // A stored row never changes: the read may give way to a restart of the
    // log between two.
    st->reset();
    if (auto r = db.give_way_in_read(check); !r) return error_of(r);
    st->bind(1, id);
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) return invalid_input("unknown snapshot ID " + std::to_string(id));
    if (!selected.contains({st->column_text(run_id_column), st->column_text(source_id_column)}))
      return invalid_input("snapshot " + std::to_string(id) +
                           " does not belong to selected run_ids/source_ids");
    if (!seen.insert(std::string(st->column_text(source_id_column))).second)
      return invalid_input("snapshot_ids must contain exactly one snapshot per selected Source");
    bytes += static_cast<std::uint64_t>(st->column_int64(length_column));
    if (bytes > tables::max_snapshot_scan_bytes)
      return invalid_input("table snapshot scan exceeds 64 MiB; narrow run_ids/source_ids");
    auto stored = snapshot_store::from_row(*st);
    if (!stored) return error_of(stored);
    if (auto r = budget.tree(stored->snapshot.state, control); !r) return error_of(r);
    out.push_back(std::move(*stored));
  }
  return LoadedSnapshots{std::move(out), bytes, budget.visited_nodes};
}

EngineResult<std::vector<StoredSnapshot>> SnapshotStore::table_snapshots(
    std::span<const Source> sources, const std::optional<std::vector<std::string>>& snapshot_ids,
    bool require_all, const TableReadControl& control) {
  if (auto r = control.check(); !r) return error_of(r);
  std::vector<std::int64_t> ids;
  if (snapshot_ids) {
    auto parsed = parse_snapshot_ids(*snapshot_ids);
    if (!parsed) return error_of(parsed);
    ids = std::move(*parsed);
  }
  // At most one state per named snapshot, or per Source.
  if (auto r = reserve_read_memory(
          read_memory_, tables::read_share_before_load(snapshot_ids ? ids.size() : sources.size()),
          control);
      !r)
    return error_of(r);
  std::vector<StoredSnapshot> out;
  {
    auto db = borrow_for(control);
    if (!db) return error_of(db);
    if (auto r = control.check(); !r) return error_of(r);
    // One read transaction: every head comes from one state of the
    // database, and the rows cost one look at the log rather than one each.
    // The rows the heads name never change, so the loads may give way to a
    // restart of the log (which ends the transaction) and go on after it.
    auto transaction = sqlite::Transaction::begin(**db);
    if (!transaction) return error_of(transaction);
    if (!snapshot_ids) {
      auto heads = table_heads(**db, sources, require_all, control);
      if (!heads) return error_of(heads);
      ids = std::move(*heads);
    }
    auto loaded = load_table_snapshots(*db, ids, sources, control);
    if (!loaded) return error_of(loaded);
    if (auto r = transaction->commit(); !r) return error_of(r);
    control.shrink_memory(tables::read_share_bytes(loaded->stored_bytes, loaded->nodes));
    out = std::move(loaded->snapshots);
  }
  if (connection_returned_hook_) connection_returned_hook_();
  std::set<std::string_view> sources_loaded;
  for (const StoredSnapshot& s : out) sources_loaded.insert(s.source_id);
  if (require_all && (out.empty() || sources_loaded.size() < sources.size()))
    return invalid_input(
        "table rows require one completed snapshot for every selected Source; select source_ids "
        "explicitly");
  std::stable_sort(out.begin(), out.end(), [](const StoredSnapshot& a, const StoredSnapshot& b) {
    return std::tie(a.run_id, a.source_id) < std::tie(b.run_id, b.source_id);
  });
  return out;
}

EngineResult<TableRowsResponse> SnapshotStore::table_rows(const TableRowsRequest& request,
                                                          std::span<const Source> sources,
                                                          const TableReadControl& control) {
  if (auto r = tables::validate_rows_limit(request, tables::max_table_rows_limit); !r)
    return error_of(r);
  auto loaded = table_snapshots(sources, request.snapshot_ids, true, control);
  if (!loaded) return error_of(loaded);
  auto scanned =
      tables::scan::records(*loaded, request, sources, tables::scan::ScanPurpose::rows, control);
  if (!scanned) return error_of(scanned);
  if (auto r = control.check(); !r) return error_of(r);
  auto page = tables::table_page_order(request, scanned->rows, scanned->budget, control);
  if (!page) return error_of(page);
  return tables::scan::render(scanned->rows, scanned->columns, std::move(scanned->sources), *page,
                              request.offset, request.limit, control);
}

}  // namespace wem
