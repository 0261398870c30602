// Plain reads of the snapshot store: one observation by id, the head of each
// source of a run, a run's history newest first, and the helpers the other
// reads share (checks, the WHERE builder, the row mapper).
#include <algorithm>
#include <string>
#include <utility>

#include "storage/snapshot_store.hpp"
#include "wem/core/json_size.hpp"

namespace wem {

namespace snapshot_store {

// The text of the limit check names the bounds.
static_assert(min_page_limit == 1 && max_page_limit == 256);

EngineResult<void> validate_page(std::string_view run_id, std::span<const std::string> source_ids,
                                 std::uint64_t limit) {
  const std::string run(run_id);
  if (auto r = check_ids(std::span(&run, 1), 1); !r) return r;
  if (auto r = check_ids(source_ids, max_page_source_ids); !r) return r;
  if (limit < min_page_limit || limit > max_page_limit)
    return invalid_input("page limit must be 1..256");
  return {};
}

EngineResult<void> validate_range(std::optional<std::int64_t> from,
                                  std::optional<std::int64_t> to) {
  if (from && to && *to < *from) return invalid_input("from must not exceed to");
  return {};
}

EngineResult<StoredSnapshot> from_row(const sqlite::Statement& row) {
  sqlite::RowReader r(row);
  StoredSnapshot out;
  out.id = r.int64();
  out.run_id = r.text();
  out.source_id = r.text();
  out.ingested_at_ns = r.int64();
  // Read in place: the text is only needed while it is parsed.
  const std::string_view text = r.text_view();
  if (auto e = r.error()) return *e;
  auto snapshot = StateSnapshot::deserialize(text);
  if (!snapshot) return tl::make_unexpected(EngineError::json(std::move(snapshot.error())));
  out.snapshot = std::move(*snapshot);
  return out;
}

void bind_all(sqlite::Statement& st, std::span<const SqlValue> values, int first) {
  int index = first;
  for (const SqlValue& v : values) {
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>)
            st.bind_null(index);
          else if constexpr (std::is_same_v<X, std::vector<unsigned char>>)
            st.bind_blob(index, x.data(), x.size());
          else if constexpr (std::is_same_v<X, std::string>)
            st.bind_static(index, x);
          else
            st.bind(index, x);
        },
        v);
    ++index;
  }
}

void Filter::ids(std::string_view column, std::span<const std::string> ids) {
  if (ids.empty()) return;
  std::string clause(column);
  clause += " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) clause += ',';
    clause += '?';
    params.emplace_back(ids[i]);
  }
  clause += ')';
  clauses.push_back(std::move(clause));
}

void Filter::push(std::string condition, SqlValue value) {
  clauses.push_back(std::move(condition));
  params.push_back(std::move(value));
}

std::string Filter::sql() const {
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out += " AND ";
    out += clauses[i];
  }
  return out;
}

}  // namespace snapshot_store

namespace {

using snapshot_store::Filter;

}  // namespace

EngineResult<std::vector<std::int64_t>> SnapshotStore::select_ids(
    sqlite::Connection& db, std::string_view sql,
    std::span<const snapshot_store::SqlValue> params) {
  auto st = params.size() <= snapshot_store::max_cached_page_params ? db.prepare(sql)
                                                                    : db.prepare_uncached(sql);
  if (!st) return error_of(st);
  snapshot_store::bind_all(*st, params);
  return sqlite::collect_rows(*st, [](const sqlite::Statement& row) { return row.int64_at(0); });
}

EngineResult<SnapshotStore::PageRows> SnapshotStore::page(
    std::string_view sql, std::span<const snapshot_store::SqlValue> params, std::uint64_t limit,
    std::uint64_t rows_bound, const TableReadControl& control) {
  using snapshot_store::memory_per_text_byte;
  const std::uint64_t full_share =
      snapshot_store::page_text_bound(rows_bound) * memory_per_text_byte;
  // A page begins as a small read, and takes its whole bound only once its
  // states show that they do not fit: so a page of small states stays small.
  std::uint64_t share = std::min(full_share, small_read_bytes);
  if (auto r = reserve_read_memory(read_memory_, share, control); !r) return error_of(r);
  auto db = borrow_for(control);
  if (!db) return error_of(db);
  // The ids and their rows are read in one transaction, one look at the log
  // rather than one per row; it ends early only for a restart of the log.
  auto read = sqlite::Transaction::begin(**db);
  if (!read) return error_of(read);
  auto ids = select_ids(**db, sql, params);
  if (!ids) return error_of(ids);
  const WaitCheck check = [&control] { return control.check(); };

  PageRows out;
  out.more = ids->size() > limit;
  if (out.more) ids->resize(limit);
  std::size_t budget = snapshot_store::response_envelope_bytes;
  for (const std::int64_t id : *ids) {
    if (auto r = db->give_way_in_read(check); !r) return error_of(r);
    // The row's text is read, but nothing is parsed yet: a page whose next
    // state and one more as large do not fit takes its whole bound now, so
    // that one of large states learns it is large before it parses one.
    const auto before_parse = [&](std::uint64_t text) -> EngineResult<void> {
      if (share >= full_share || (budget + 2 * (text + 1)) * memory_per_text_byte <= share)
        return {};
      share = full_share;
      return reserve_read_memory(read_memory_, share, control);
    };
    auto stored = load_stored(**db, id, before_parse);
    if (!stored) return error_of(stored);
    if (state_loaded_hook_) state_loaded_hook_();
    // Measured, not written: a state of megabytes is written once, into the
    // answer. A row too long to measure is past the budget.
    static_assert(snapshot_store::response_budget_bytes == json_size::max_bytes);
    const auto size = json_size::measure(*stored);
    budget += size ? *size + 1 : snapshot_store::response_budget_bytes + 1;
    if (budget > snapshot_store::response_budget_bytes) {
      if (out.snapshots.empty()) return invalid_input("stored snapshot exceeds response budget");
      // The cursor of the answer resumes at this row, so the client still
      // makes progress.
      out.more = true;
      break;
    }
    out.snapshots.push_back(std::move(*stored));
  }
  if (auto r = read->commit(); !r) return error_of(r);
  control.shrink_memory(budget * memory_per_text_byte);
  return out;
}

EngineResult<StoredSnapshot> SnapshotStore::get(std::int64_t id, const TableReadControl& control) {
  if (id <= 0) return invalid_input("snapshot ID must be positive");
  if (auto r = reserve_read_memory(
          read_memory_, snapshot_store::page_text_bound(1) * snapshot_store::memory_per_text_byte,
          control);
      !r)
    return error_of(r);
  auto db = borrow_for(control);
  if (!db) return error_of(db);
  return load_stored(**db, id);
}

EngineResult<StoredSnapshot> SnapshotStore::load_stored(sqlite::Connection& db, std::int64_t id,
                                                        const TextCheck& before_parse) {
  static const std::string sql =
      "SELECT " + std::string(snapshot_store::stored_columns) + " FROM snapshots WHERE id=?";
  auto st = db.prepare(sql);
  if (!st) return error_of(st);
  st->bind(1, id);
  auto row = st->step();
  if (!row) return error_of(row);
  if (!*row) return invalid_input("unknown snapshot ID " + std::to_string(id));
  if (before_parse) {
    if (auto r = before_parse(st->column_text(snapshot_store::stored_text_column).size()); !r)
      return error_of(r);
  }
  return snapshot_store::from_row(*st);
}

EngineResult<SnapshotLatestResponse> SnapshotStore::latest(const SnapshotLatestRequest& request,
                                                           const TableReadControl& control) {
  if (auto r = snapshot_store::validate_page(request.run_id, request.source_ids, request.limit); !r)
    return error_of(r);
  if (request.after_source_id) {
    if (auto r = snapshot_store::check_ids(std::span(&*request.after_source_id, 1), 1); !r)
      return error_of(r);
  }

  Filter filter;
  filter.ids("h.run_id", std::span(&request.run_id, 1));
  filter.ids("h.source_id", request.source_ids);
  if (request.after_source_id) filter.push("h.source_id > ?", *request.after_source_id);

  // The page walks the heads table's primary key, which names one row per
  // source in source order; `page` fetches each row by id: nothing is sorted.
  std::string sql = "SELECT h.snapshot_id FROM snapshot_heads h ";
  sql += filter.sql();
  sql += " ORDER BY h.source_id LIMIT ?";
  filter.params.emplace_back(static_cast<std::int64_t>(request.limit + 1));

  // One row per source at most.
  const std::uint64_t rows_bound =
      request.source_ids.empty()
          ? request.limit
          : std::min<std::uint64_t>(request.limit, request.source_ids.size());
  auto rows = page(sql, filter.params, request.limit, rows_bound, control);
  if (!rows) return error_of(rows);
  SnapshotLatestResponse out;
  if (rows->more && !rows->snapshots.empty()) out.next_source_id = rows->snapshots.back().source_id;
  out.snapshots = std::move(rows->snapshots);
  return out;
}

EngineResult<SnapshotHistoryPage> SnapshotStore::history(const SnapshotHistoryRequest& request,
                                                         const TableReadControl& control) {
  if (auto r = snapshot_store::validate_page(request.run_id, request.source_ids, request.limit); !r)
    return error_of(r);
  if (auto r = snapshot_store::validate_range(request.from, request.to); !r) return error_of(r);
  if (request.before_id && *request.before_id <= 0)
    return invalid_input("before_id must be positive");

  Filter filter;
  filter.ids("run_id", std::span(&request.run_id, 1));
  filter.ids("source_id", request.source_ids);
  if (request.before_id) filter.push("id < ?", *request.before_id);
  if (request.from) filter.push("observed_at_ns >= ?", *request.from);
  if (request.to) filter.push("observed_at_ns <= ?", *request.to);

  std::string sql = "SELECT id FROM snapshots ";
  sql += filter.sql();
  sql += " ORDER BY id DESC LIMIT ?";
  filter.params.emplace_back(static_cast<std::int64_t>(request.limit + 1));

  auto rows = page(sql, filter.params, request.limit, request.limit, control);
  if (!rows) return error_of(rows);
  SnapshotHistoryPage out;
  if (rows->more && !rows->snapshots.empty()) out.next_before_id = rows->snapshots.back().id;
  out.snapshots = std::move(rows->snapshots);
  return out;
}

}  // namespace wem
