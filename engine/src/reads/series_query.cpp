// The numeric series query: one series per (run, source, path), read from the
// chart index, placed on an axis and thinned to a number of points.
//
// Two halves. The projection step scans the selected observations' indexed
// values in one read transaction on a read connection of the store (the
// table summary shares it). The series half then orders, checks coverage,
// thins and measures the answer on data the call owns, with the connection
// given back.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "reads/axis_seek.hpp"
#include "reads/series_extremes.hpp"
#include "storage/chart_index.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json_size.hpp"
#include "wem/core/text.hpp"

namespace wem {

namespace {

using snapshot_store::Filter;
using snapshot_store::Projected;

constexpr const char* scan_budget_text =
    "snapshot query scan budget exceeded; narrow run/source/time filters";
constexpr const char* scan_byte_budget_text =
    "snapshot query scan byte budget exceeded; narrow query";
constexpr const char* response_budget_text = "snapshot query response exceeds 16 MiB; narrow query";
static_assert(snapshot_store::response_budget_bytes == 16 * 1024 * 1024);

// The axis kinds; any text other than the two built-in names is a named axis.
enum class AxisKind { wall_time, elapsed, named };

AxisKind axis_kind(std::string_view axis) {
  if (axis == chart_index::wall_time_axis) return AxisKind::wall_time;
  if (axis == chart_index::elapsed_axis) return AxisKind::elapsed;
  return AxisKind::named;
}

// The path as it appears in messages: quoted, with quotation marks,
// backslashes and control characters (C0, DEL and C1) escaped, so that any
// path reads back unambiguously.
std::string debug_text(std::string_view path) {
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < path.size()) {
      const unsigned char next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(next));
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::size_t json_string_bytes(std::string_view s, std::string& scratch) {
  scratch.clear();
  json::write_string(scratch, s);
  return scratch.size();
}

bool covers(std::string_view exclusion, std::string_view path) {
  return path.size() >= exclusion.size() && path.substr(0, exclusion.size()) == exclusion &&
         (path.size() == exclusion.size() || path[exclusion.size()] == '/');
}

// The scan statement over the chart index. The inner select walks
// snapshot_projection_order, so its LIMIT stops the walk one observation past
// the scan budget whatever the joins below find.
// Observations one statement of the scan takes: the statement sorts its
// rows before it yields the first, so this bounds how long the scan keeps
// the log from a restart before it may give way. A statement of 1,024 took
// 60 to 300 ms on 8 cores under a load average of 30 to 40, past the
// restart's first wait (`sqlite::restart_pause`).
constexpr std::size_t scan_part_observations = 256;
// Rows of a statement of the scan between two asks of the caller's check,
// the first before the statement's first step: an ask reads the clock, which
// cost a read of 100,000 observations (400,000 rows) some 2 % of its time
// when asked before every row, and 64 rows take well under a millisecond.
constexpr std::size_t rows_per_check = 64;

std::string scan_sql(const Filter& filter, std::size_t path_count) {
  std::string sql =
      "SELECT s.id,s.run_id,s.source_id,s.source_session_id,s.sequence,s.observed_at_ns,\n"
      "r.first_observed_at_ns,a.value,c.exclusions_json,v.path,v.value\n"
      "FROM (SELECT id,run_id,source_id,source_session_id,sequence,observed_at_ns\n"
      "FROM snapshots s INDEXED BY snapshot_projection_order ";
  sql += filter.sql();
  sql += " ORDER BY run_id,source_id,observed_at_ns,id LIMIT ";
  sql += std::to_string(scan_part_observations);
  sql +=
      ") s\n"
      "JOIN chart_runs r ON r.run_id=s.run_id\n"
      "JOIN chart_observations c ON c.snapshot_id=s.id\n"
      "LEFT JOIN chart_axes a ON a.snapshot_id=s.id AND a.name=?\n"
      "LEFT JOIN chart_values v ON v.snapshot_id=s.id AND v.path IN (";
  for (std::size_t i = 0; i < path_count; ++i) {
    if (i > 0) sql += ',';
    sql += '?';
  }
  sql +=
      ")\n"
      "ORDER BY s.run_id,s.source_id,s.observed_at_ns,s.id,v.path";
  return sql;
}

}  // namespace

namespace snapshot_store {

bool any_covers(std::span<const std::string> exclusions, std::string_view path) {
  for (const std::string& e : exclusions)
    if (covers(e, path)) return true;
  return false;
}

// The texts state the limits.
static_assert(max_query_run_ids == 64 && max_query_paths == 64);
EngineResult<void> check_query_selection(std::span<const std::string> run_ids,
                                         std::span<const std::string> source_ids,
                                         std::span<const std::string> paths) {
  if (auto r = check_ids(run_ids, max_query_run_ids); !r) return r;
  if (auto r = check_ids(source_ids, max_query_source_ids); !r) return r;
  if (run_ids.empty() || paths.empty() || paths.size() > max_query_paths)
    return invalid_input("query requires 1..64 run_ids and 1..64 paths");
  return {};
}

std::vector<std::size_t> projection_positions(std::size_t k, std::size_t n) {
  if (k == 1) return {n - 1};
  std::vector<std::size_t> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(i * (n - 1) / (k - 1));
  return out;
}

}  // namespace snapshot_store

namespace {

using snapshot_store::FieldScope;
using snapshot_store::ProjectedGroups;
using snapshot_store::Projection;
using snapshot_store::SqlValue;

// What a projection selects, as its steps share it.
struct Selection {
  std::span<const std::string> run_ids;
  std::span<const std::string> source_ids;
  std::span<const std::string> paths;
  std::string_view axis;
  AxisKind kind;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  const WaitCheck& check;
  // Told the work of each of the scan's statements (a testing aid).
  const std::function<void(std::int64_t)>& part_done;

  bool in_range(std::int64_t value) const {
    return (!from || value >= *from) && (!to || value <= *to);
  }
  // The caller's check, run as the scan reads rows.
  EngineResult<void> check_row() const {
    if (check) return check();
    return {};
  }
};

// The slot of each requested path (its place in the request), looked up by
// the text of a value row.
class PathSlots {
 public:
  explicit PathSlots(std::span<const std::string> paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) slots_.emplace_back(paths[i], i);
    std::sort(slots_.begin(), slots_.end());
  }

  std::optional<std::size_t> find(std::string_view path) const {
    const auto slot = std::lower_bound(slots_.begin(), slots_.end(), Slot(path, 0));
    if (slot == slots_.end() || slot->first != path) return std::nullopt;
    return slot->second;
  }

 private:
  using Slot = std::pair<std::string_view, std::size_t>;
  std::vector<Slot> slots_;
};

// The budgets of one projection: the count of bytes read, which the field
// scope and the scan share, and the scan's count of observations and of the
// value slots they hold.
class ProjectionBudget {
 public:
  explicit ProjectionBudget(std::size_t path_count) : path_count_(path_count) {}

  // Counts `bytes` read; false once the total is past `max_query_read_bytes`.
  bool read(std::uint64_t bytes) {
    bytes_read_ += bytes;
    return bytes_read_ <= snapshot_store::max_query_read_bytes;
  }

  // Counts one more scanned observation, of `bytes` read.
  EngineResult<void> observation(std::uint64_t bytes) {
    if (observations_ >= snapshot_store::max_scanned_observations)
      return invalid_input(scan_budget_text);
    if (!read(bytes)) return invalid_input(scan_budget_text);
    ++observations_;
    if (observations_ * path_count_ > snapshot_store::max_projection_slots)
      return invalid_input("snapshot projection budget exceeded; narrow query");
    return {};
  }

 private:
  std::size_t path_count_;
  std::uint64_t bytes_read_ = 0;
  std::size_t observations_ = 0;
};

// The checks a projection makes before it borrows a connection.
EngineResult<void> check_selection(const Selection& s) {
  const std::string axis_text(s.axis);
  if (auto r = snapshot_store::check_ids(std::span(&axis_text, 1), 1); !r) return r;
  for (const std::string& path : s.paths) {
    if (auto r = snapshots::validate_snapshot_pointer(path); !r)
      return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  }
  std::set<std::string_view> seen;
  for (const std::string& path : s.paths)
    if (!seen.insert(path).second) return invalid_input("duplicate query paths");
  return snapshot_store::validate_range(s.from, s.to);
}

// The first observation time the chart index holds for `run`; none when it
// holds no observation of the run.
EngineResult<std::optional<std::int64_t>> run_origin(sqlite::Connection& db, std::string_view run) {
  auto st = db.prepare("SELECT first_observed_at_ns FROM chart_runs WHERE run_id=?");
  if (!st) return error_of(st);
  auto row = st->bind_static(1, run).step();
  if (!row) return error_of(row);
  if (!*row) return std::nullopt;
  auto origin = st->int64_at(0);
  if (!origin) return error_of(origin);
  return *origin;
}

// The range of observation times the scan of one source walks: on wall
// time the axis range itself, on elapsed time the range shifted by the run's
// own origin (read under the same lock as the scan, so that both see the
// same index), on an ordered named axis the times its bounds lie at. None
// where the range is applied to the scanned rows alone (a named axis that is
// not ordered).
using TimeRange = axis_seek::TimeBounds;

// The range on elapsed time of `run`'s sources; nullopt when it matches none
// (a run without observations).
EngineResult<std::optional<TimeRange>> elapsed_range(sqlite::Connection& db, const Selection& s,
                                                     std::string_view run) {
  auto origin = run_origin(db, run);
  if (!origin) return error_of(origin);
  if (!*origin) return std::nullopt;
  TimeRange range;
  for (auto [bound, shifted] : {std::pair{s.from, &range.from}, std::pair{s.to, &range.to}}) {
    if (!bound) continue;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(**origin, *bound, &sum))
      return invalid_input("elapsed range overflows observation time i64");
    *shifted = sum;
  }
  return range;
}

// The statements of a window of a source's observations around a time: those
// before it, latest first, and those from it on.
const std::string& window_sql(bool before) {
  static const auto text = [](bool b) {
    return std::string(
               "SELECT observed_at_ns,(SELECT value FROM chart_axes WHERE snapshot_id=s.id "
               "AND name=?) FROM snapshots s INDEXED BY snapshot_projection_order "
               "WHERE run_id=? AND source_id=? AND observed_at_ns") +
           (b ? "<? ORDER BY observed_at_ns DESC,id DESC" : ">=? ORDER BY observed_at_ns,id") +
           " LIMIT " + std::to_string(axis_seek::window_side);
  };
  static const std::string before_sql = text(true);
  static const std::string from_sql = text(false);
  return before ? before_sql : from_sql;
}

// The rows of one side of the window around `at`, in the statement's order;
// `complete` is set when the side holds all there are.
EngineResult<std::vector<axis_seek::Row>> window_side(sqlite::Connection& db, const Selection& s,
                                                      std::string_view run, std::string_view source,
                                                      std::int64_t at, bool before,
                                                      bool& complete) {
  if (auto r = s.check_row(); !r) return error_of(r);
  auto st = db.prepare(window_sql(before));
  if (!st) return error_of(st);
  st->bind_static(1, s.axis).bind_static(2, run).bind_static(3, source).bind(4, at);
  auto rows =
      sqlite::collect_rows(*st, [](const sqlite::Statement& row) -> EngineResult<axis_seek::Row> {
        auto value = row.optional_int64_at(1);
        if (!value) return error_of(value);
        return axis_seek::Row{row.column_int64(0), *value};
      });
  if (!rows) return error_of(rows);
  complete = rows->size() < axis_seek::window_side;
  return rows;
}

// The window of the source's observations around `at`.
EngineResult<axis_seek::Window> read_window(sqlite::Connection& db, const Selection& s,
                                            std::string_view run, std::string_view source,
                                            std::int64_t at) {
  axis_seek::Window window;
  auto before = window_side(db, s, run, source, at, true, window.first);
  if (!before) return error_of(before);
  auto after = window_side(db, s, run, source, at, false, window.last);
  if (!after) return error_of(after);
  window.rows.assign(before->rbegin(), before->rend());
  window.rows.insert(window.rows.end(), after->begin(), after->end());
  return window;
}

// Whether the named axis of the selection is ordered on the source.
EngineResult<bool> axis_ordered(sqlite::Connection& db, const Selection& s, std::string_view run,
                                std::string_view source) {
  auto st =
      db.prepare("SELECT ordered FROM chart_axis_order WHERE run_id=? AND source_id=? AND name=?");
  if (!st) return error_of(st);
  auto row = st->bind_static(1, run).bind_static(2, source).bind_static(3, s.axis).step();
  if (!row) return error_of(row);
  return *row && st->column_int64(0) != 0;
}

// The range on a named axis of one source; nullopt when the source holds no
// value of the axis in it. A bound on an axis that is not ordered (its
// values went back, as when a trainer restarts from an earlier step) cannot
// be told in time: the scan walks the whole source and keeps what is in
// range.
EngineResult<std::optional<TimeRange>> named_range(sqlite::Connection& db, const Selection& s,
                                                   std::string_view run, std::string_view source) {
  auto ordered = axis_ordered(db, s, run, source);
  if (!ordered) return error_of(ordered);
  if (!*ordered) return TimeRange{};
  auto bounds = axis_seek::seek(
      [&](std::int64_t at) { return read_window(db, s, run, source, at); }, s.from, s.to);
  if (!bounds) return error_of(bounds);
  if (!*bounds) return std::nullopt;
  return **bounds;
}

// The range of a source's observations the scan walks; nullopt when it
// matches none.
EngineResult<std::optional<TimeRange>> time_range(sqlite::Connection& db, const Selection& s,
                                                  std::string_view run, std::string_view source) {
  if (s.kind == AxisKind::wall_time) return TimeRange{s.from, s.to};
  if (!s.from && !s.to) return TimeRange{};
  if (s.kind == AxisKind::elapsed) return elapsed_range(db, s, run);
  return named_range(db, s, run, source);
}

// Field scope: which requested paths each selected source reports. A path
// that none of them reports fails the query.
EngineResult<void> read_field_scope(sqlite::Connection& db, const Selection& s,
                                    const PathSlots& slots, ProjectionBudget& budget,
                                    FieldScope& scope) {
  using namespace snapshot_store;
  Filter filter;
  filter.ids("run_id", s.run_ids);
  filter.ids("source_id", s.source_ids);
  filter.ids("path", s.paths);
  const std::string sql = "SELECT run_id,source_id,path,first_snapshot_id FROM chart_fields " +
                          filter.sql() + " LIMIT " + std::to_string(max_field_scope_entries + 1);
  auto st = db.prepare_uncached(sql);
  if (!st) return error_of(st);
  bind_all(*st, filter.params);
  std::vector<bool> indexed(s.paths.size(), false);
  for (;;) {
    if (auto r = s.check_row(); !r) return r;
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) break;
    sqlite::RowReader r(*st);
    std::string run = r.text();
    std::string source = r.text();
    std::string path = r.text();
    const std::int64_t first = r.int64();
    if (auto e = r.error()) return *e;
    if (!budget.read(run.size() + source.size() + path.size() + scope_row_overhead_bytes))
      return invalid_input("snapshot field scope exceeds query byte budget");
    if (const auto slot = slots.find(path)) indexed[*slot] = true;
    scope.insert_or_assign({std::move(run), std::move(source), std::move(path)}, first);
    if (scope.size() > max_field_scope_entries)
      return invalid_input("snapshot field scope exceeds query budget");
  }
  for (std::size_t i = 0; i < s.paths.size(); ++i) {
    if (!indexed[i])
      return invalid_input("field " + debug_text(s.paths[i]) +
                           " is not an indexed numeric field in the selected sources/runs");
  }
  return {};
}

// The walk over the scan's rows: one row per (observation, requested path
// with a value), or a single row with a null path for an observation that
// has none. The first row of an observation opens it; every row adds its
// value.
class ScanWalk {
 public:
  ScanWalk(const Selection& s, const PathSlots& slots, ProjectionBudget& budget,
           ProjectedGroups& groups)
      : s_(s), slots_(slots), budget_(budget), groups_(groups) {}

  EngineResult<void> row(const sqlite::Statement& st) {
    const std::int64_t id = st.column_int64(0);
    if (!current_id_ || id != *current_id_) {
      current_id_ = id;
      if (auto r = open(st, id); !r) return r;
    }
    return add_value(st);
  }

 private:
  EngineResult<void> open(const sqlite::Statement& st, std::int64_t id);
  EngineResult<std::optional<std::int64_t>> axis_value(const sqlite::Statement& st,
                                                       std::int64_t observed) const;
  std::vector<Projected>& group_of(std::string_view run, std::string_view source);
  EngineResult<void> parse_exclusions(std::string_view text);
  EngineResult<void> add_value(const sqlite::Statement& st);

  const Selection& s_;
  const PathSlots& slots_;
  ProjectionBudget& budget_;
  ProjectedGroups& groups_;
  std::optional<std::int64_t> current_id_;
  bool dropped_ = false;  // the current observation is outside the range
  std::vector<Projected>* group_ = nullptr;
  const std::pair<std::string, std::string>* group_key_ = nullptr;
  // Exclusion texts repeat from one observation to the next: parse each once.
  std::string exclusions_text_ = "[]";
  std::vector<std::string> exclusions_;
};

EngineResult<void> ScanWalk::open(const sqlite::Statement& st, std::int64_t id) {
  auto observed = st.int64_at(5);
  if (!observed) return error_of(observed);
  auto axis = axis_value(st, *observed);
  if (!axis) return error_of(axis);
  const std::string_view run = st.column_text(1);
  const std::string_view source = st.column_text(2);
  const std::string_view session = st.column_text(3);
  auto exclusions_text = st.text_view_at(8);
  if (!exclusions_text) return error_of(exclusions_text);
  if (auto r = budget_.observation(run.size() + source.size() + session.size() +
                                   exclusions_text->size() +
                                   snapshot_store::scan_observation_overhead_bytes);
      !r)
    return r;

  dropped_ = !*axis || !s_.in_range(**axis);
  if (dropped_) return {};
  std::vector<Projected>& group = group_of(run, source);
  if (auto r = parse_exclusions(*exclusions_text); !r) return r;
  auto sequence = st.int64_at(4);
  if (!sequence) return error_of(sequence);
  Projected& p = group.emplace_back();
  p.source_session_id = session;
  p.exclusions = exclusions_;
  p.values.assign(s_.paths.size(), std::nullopt);
  p.id = id;
  p.sequence = static_cast<std::uint64_t>(*sequence);
  p.axis = **axis;
  p.observed_at_ns = *observed;
  return {};
}

// The observation's value on the requested axis; none when it has no value
// on a named axis.
EngineResult<std::optional<std::int64_t>> ScanWalk::axis_value(const sqlite::Statement& st,
                                                               std::int64_t observed) const {
  switch (s_.kind) {
    case AxisKind::wall_time: return observed;
    case AxisKind::elapsed: {
      auto origin = st.int64_at(6);
      if (!origin) return error_of(origin);
      std::int64_t elapsed = 0;
      if (__builtin_sub_overflow(observed, *origin, &elapsed))
        return invalid_input("elapsed observation time overflows i64");
      return elapsed;
    }
    case AxisKind::named: return st.optional_int64_at(7);
  }
  return std::nullopt;
}

std::vector<Projected>& ScanWalk::group_of(std::string_view run, std::string_view source) {
  if (!group_key_ || group_key_->first != run || group_key_->second != source) {
    auto [it, inserted] = groups_.try_emplace({std::string(run), std::string(source)});
    group_key_ = &it->first;
    group_ = &it->second;
  }
  return *group_;
}

EngineResult<void> ScanWalk::parse_exclusions(std::string_view text) {
  if (text == exclusions_text_) return {};
  auto parsed = json::from_json<std::vector<std::string>>(text);
  if (!parsed) return tl::make_unexpected(EngineError::json(std::move(parsed.error())));
  exclusions_ = std::move(*parsed);
  exclusions_text_ = text;
  return {};
}

EngineResult<void> ScanWalk::add_value(const sqlite::Statement& st) {
  if (dropped_ || st.column_is_null(9)) return {};
  const std::string_view path = st.column_text(9);
  if (!budget_.read(path.size() + snapshot_store::scan_value_overhead_bytes))
    return invalid_input(scan_byte_budget_text);
  const auto slot = slots_.find(path);
  if (!slot) return {};  // the IN list rules this out
  if (!st.column_is_null(10)) group_->back().values[*slot] = st.column_double(10);
  return {};
}

// One selected source of one selected run, which the scan walks in turn,
// and the observation times it walks.
struct ScanSource {
  std::string run;
  std::string source;
  TimeRange range;
};

// The selected sources that hold observations in the range, in the scan's
// order. Read in the state the scan began from: a source's first
// observation sets its head in the same commit, and a head is never removed.
// The scan names each by equality rather than the selection's lists, so that
// its statements' text does not grow with the selection and stays prepared.
EngineResult<std::vector<ScanSource>> scan_sources(sqlite::Connection& db, const Selection& s) {
  Filter filter;
  filter.ids("run_id", s.run_ids);
  filter.ids("source_id", s.source_ids);
  auto st = db.prepare_uncached("SELECT run_id,source_id FROM snapshot_heads " + filter.sql() +
                                " ORDER BY run_id,source_id");
  if (!st) return error_of(st);
  snapshot_store::bind_all(*st, filter.params);
  auto heads =
      sqlite::collect_rows(*st, [](const sqlite::Statement& row) -> EngineResult<ScanSource> {
        sqlite::RowReader r(row);
        ScanSource out{r.text(), r.text(), {}};
        if (auto e = r.error()) return *e;
        return out;
      });
  if (!heads) return error_of(heads);
  std::vector<ScanSource> out;
  for (ScanSource& head : *heads) {
    auto range = time_range(db, s, head.run, head.source);
    if (!range) return error_of(range);
    if (!*range) continue;
    head.range = **range;
    out.push_back(std::move(head));
  }
  return out;
}

// Where a scan of one source goes on after giving way: past the last
// observation it walked, in the scan's order, first among the observations
// of the same time (`later` false), then past that time (`later` true).
// Two statements rather than one condition on both columns: SQLite seeks
// the index to a time and an id only by equality on the time, and to the
// time alone otherwise, so that one statement would walk every observation
// of that time again.
struct ScanKey {
  std::int64_t observed_at_ns = 0;
  std::int64_t id = 0;
  bool later = false;
};

// One statement of the scan of `source`, from `after` on when given: true
// when the source's scan has ended; false when it stopped after
// `scan_part_observations`, at an observation's start to give way, or at
// the end of the observations of `after`'s time, with `after` set to where
// the next one goes on. The budget ends the scan past
// `max_scanned_observations`. The run and source are named by equality so
// that the statement seeks to `after` in the index: with the selection's
// lists alone, each statement would walk the source's observations from its
// first, and one step of a late statement would outlast a restart's wait.
// For the same reason a statement has one lower bound on the time: SQLite
// seeks by one of two, and with the range's `from` beside `after`, each
// statement walked again from `from`. Every time past `after` is at or above
// `from` already.
EngineResult<bool> scan_part(sqlite::ReadPool::Lease& db, const Selection& s, Filter filter,
                             const ScanSource& source, ScanWalk& walk,
                             std::optional<ScanKey>& after) {
  filter.push("s.run_id=?", source.run);
  filter.push("s.source_id=?", source.source);
  if (after && !after->later) {
    filter.push("s.observed_at_ns=?", after->observed_at_ns);
    filter.push("s.id>?", after->id);
  } else {
    if (after) filter.push("s.observed_at_ns>?", after->observed_at_ns);
    if (!after && source.range.from) filter.push("s.observed_at_ns>=?", *source.range.from);
    if (source.range.to) filter.push("s.observed_at_ns<=?", *source.range.to);
  }
  const std::string sql = scan_sql(filter, s.paths.size());
  const std::size_t params = filter.params.size() + 1 + s.paths.size();
  auto st = params <= snapshot_store::max_cached_scan_params ? db->prepare(sql)
                                                             : db->prepare_uncached(sql);
  if (!st) return error_of(st);
  snapshot_store::bind_all(*st, filter.params);
  int index = static_cast<int>(filter.params.size()) + 1;
  st->bind_static(index++, s.axis);
  for (const std::string& path : s.paths) st->bind_static(index++, path);
  std::optional<ScanKey> last;
  std::size_t observations = 0;
  const auto tell_work = [&s, &st] {
    if (s.part_done) s.part_done(st->work_steps());
  };
  for (std::size_t rows = 0;; ++rows) {
    if (rows % rows_per_check == 0) {
      if (auto r = s.check_row(); !r) return error_of(r);
    }
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) {
      tell_work();
      if (observations < scan_part_observations) {
        if (!after || after->later) return true;
        after->later = true;
        return false;
      }
      after = last;
      return false;
    }
    const std::int64_t id = st->column_int64(0);
    if (!last || last->id != id) {
      // Every row of the observation before is walked.
      if (last && db.asked_to_give_way()) {
        tell_work();
        after = last;
        return false;
      }
      last = ScanKey{st->column_int64(5), id, false};
      ++observations;
    }
    if (auto r = walk.row(*st); !r) return error_of(r);
  }
}

// The scan of the selected observations' indexed values, into `groups`,
// source by source, inside the read transaction of `db`. `filter` keeps it
// to observations the state it began from holds, whose indexed values never
// change, so when a restart of the log waits it ends the transaction between
// two observations, gives way, and goes on after them in a new one.
EngineResult<void> scan(sqlite::ReadPool::Lease& db, const Selection& s, const Filter& filter,
                        std::span<const ScanSource> sources, const PathSlots& slots,
                        ProjectionBudget& budget, ProjectedGroups& groups) {
  ScanWalk walk(s, slots, budget, groups);
  for (const ScanSource& source : sources) {
    std::optional<ScanKey> after;
    for (;;) {
      auto ended = scan_part(db, s, filter, source, walk, after);
      if (!ended) return error_of(ended);
      if (auto r = db.give_way_in_read(s.check); !r) return r;
      if (*ended) break;
    }
  }
  return {};
}

// The newest stored observation: the scan reads none past it.
EngineResult<std::int64_t> newest_id(sqlite::Connection& db) {
  auto st = db.prepare("SELECT COALESCE(MAX(id),0) FROM snapshots");
  if (!st) return error_of(st);
  return st->single_int64("MAX(id) returned no row");
}

// ---------------------------------------------------------------------------
// The series half

// The checks of a query request beyond those the projection makes. The text
// states the limit.
static_assert(snapshot_store::max_query_points_per_series == 10000);
static_assert(max_extreme_columns == 10000 && series_extremes::max_points_per_column == 8);
static_assert(max_chart_points == 100000);
EngineResult<void> check_query_request(const SnapshotQueryRequest& request) {
  using namespace snapshot_store;
  if (auto r = check_query_selection(request.run_ids, request.source_ids, request.paths); !r)
    return r;
  if (request.max_points < 1 || request.max_points > max_query_points_per_series)
    return invalid_input("max_points must be 1..10000");
  const SeriesThinning& thin = request.thin;
  if (thin.mode != SeriesThinningMode::extremes) {
    if (thin.columns != 0) return invalid_input("columns are for keeping every extreme");
    if (thin.points != 0) return invalid_input("points are for keeping every extreme");
    return {};
  }
  if (thin.columns > max_extreme_columns) return invalid_input("columns must be 1..10000");
  if (thin.columns == 0) return invalid_input("keeping every extreme needs columns 1..10000");
  if (thin.points > max_chart_points) return invalid_input("points must be 1..100000");
  // A single column keeps up to 8 points; fewer could not hold its extremes.
  if (request.max_points < series_extremes::max_points_per_column)
    return invalid_input("max_points must be at least 8 to keep every extreme");
  return {};
}

// The budgets of the answer: its compact bytes and its points over all
// series.
struct SeriesBudget {
  std::size_t bytes = snapshot_store::response_envelope_bytes;
  std::size_t points = 0;
  std::string scratch;  // a text being measured
};

void sort_on_axis(std::vector<Projected>& group) {
  std::stable_sort(group.begin(), group.end(), [](const Projected& a, const Projected& b) {
    if (a.axis != b.axis) return a.axis < b.axis;
    if (a.observed_at_ns != b.observed_at_ns) return a.observed_at_ns < b.observed_at_ns;
    return a.sequence < b.sequence;
  });
}

// Whether the group's series of `path` (at `slot`) can be trusted. A path the
// source never registered must not lie under any observation's exclusions;
// one registered at `first_id` must not, in observations indexed before that,
// lack a value under a cut subtree: a missing value there is unknown, not
// absent. Returns whether the path is registered.
EngineResult<bool> check_coverage(const FieldScope& scope,
                                  const std::pair<std::string, std::string>& key,
                                  const std::string& path, std::size_t slot,
                                  const std::vector<Projected>& group) {
  const auto entry = scope.find({key.first, key.second, path});
  if (entry == scope.end()) {
    for (const Projected& obs : group)
      if (snapshot_store::any_covers(obs.exclusions, path))
        return invalid_input(
            "selected source has an incomplete field index; select indexed source/fields");
    return false;
  }
  for (const Projected& obs : group)
    if (obs.id < entry->second && !obs.values[slot] &&
        snapshot_store::any_covers(obs.exclusions, path))
      return invalid_input(
          "field coverage is incomplete in a truncated snapshot index; narrow source/time "
          "filters");
  return true;
}

// The `k` points of the group that the series of `slot` keeps. A thinned
// series must not bridge a gap: when two kept neighbours both hold values but
// a point between them does not, that empty point is kept instead of the
// earlier neighbour.
std::vector<std::size_t> kept_positions(const std::vector<Projected>& group, std::size_t slot,
                                        std::size_t k) {
  std::vector<std::size_t> positions = snapshot_store::projection_positions(k, group.size());
  for (std::size_t j = positions.size(); j-- > 1;) {
    const std::size_t a = positions[j - 1];
    const std::size_t b = positions[j];
    if (!group[a].values[slot] || !group[b].values[slot]) continue;
    for (std::size_t c = b; c-- > a + 1;) {
      if (!group[c].values[slot]) {
        positions[j - 1] = c;
        break;
      }
    }
  }
  return positions;
}

// The compact bytes of the series' key as the answer writes it.
std::size_t series_key_bytes(const std::string& run_id, const std::string& source_id,
                             const std::string& path) {
  std::string key = "[";
  json::write_string(key, run_id);
  key += ',';
  json::write_string(key, source_id);
  key += ',';
  json::write_string(key, path);
  key += ']';
  return key.size();
}

// The series of `path` (at `slot`) over the group's points at `positions`.
EngineResult<SnapshotQuerySeries> build_series(const std::pair<std::string, std::string>& key,
                                               const std::string& path, std::size_t slot,
                                               const std::vector<Projected>& group,
                                               std::span<const std::size_t> positions,
                                               SeriesBudget& budget) {
  using namespace snapshot_store;
  budget.bytes += series_key_bytes(key.first, key.second, path) + series_overhead_bytes;
  SnapshotQuerySeries series;
  series.run_id = key.first;
  series.source_id = key.second;
  series.path = path;
  series.snapshot_ids.reserve(positions.size());
  series.source_session_ids.reserve(positions.size());
  series.sequences.reserve(positions.size());
  series.axes.reserve(positions.size());
  series.observed_at_ns.reserve(positions.size());
  series.values.reserve(positions.size());
  for (std::size_t position : positions) {
    const Projected& obs = group[position];
    budget.bytes += json_string_bytes(obs.source_session_id, budget.scratch) + point_overhead_bytes;
    if (budget.bytes > response_budget_bytes) return invalid_input(response_budget_text);
    series.snapshot_ids.push_back(obs.id);
    series.source_session_ids.push_back(obs.source_session_id);
    series.sequences.push_back(obs.sequence);
    series.axes.push_back(obs.axis);
    series.observed_at_ns.push_back(obs.observed_at_ns);
    series.values.push_back(obs.values[slot]);
  }
  return series;
}

// At most `max_points` of the group's points that hold a value at `slot`,
// evenly spaced among those, the first and the last kept: a field recorded
// once in many observations keeps its values, and its last is the last one
// recorded.
std::vector<std::size_t> kept_value_positions(const std::vector<Projected>& group, std::size_t slot,
                                              std::uint64_t max_points) {
  std::vector<std::size_t> held;
  for (std::size_t i = 0; i < group.size(); ++i)
    if (group[i].values[slot]) held.push_back(i);
  if (held.empty()) return held;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(max_points, held.size()));
  std::vector<std::size_t> positions = snapshot_store::projection_positions(k, held.size());
  for (std::size_t& position : positions) position = held[position];
  return positions;
}

// How the answer's series keep their points: thinned as the request says, or
// every extreme over one grid of columns shared by all of them, so that the
// lines of one chart fall into the same columns.
struct Thinning {
  const SnapshotQueryRequest& request;
  std::optional<series_extremes::ColumnGrid> grid;
};

// The grid of `columns` over the request's range, or over the first and last
// axis value of the projected observations where it gives no bound.
series_extremes::ColumnGrid column_grid(const SnapshotQueryRequest& request,
                                        const ProjectedGroups& groups, std::uint32_t columns) {
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  for (const auto& [key, group] : groups) {
    for (const Projected& obs : group) {
      low = std::min(low, obs.axis);
      high = std::max(high, obs.axis);
    }
  }
  if (request.from) low = *request.from;
  if (request.to) high = *request.to;
  if (low > high) low = high;
  return {low, high, columns};
}

// The columns of `grid` at which the lines of all groups (sorted on the
// axis), one per requested path, keep at most `points` values together.
std::uint32_t chart_columns(const ProjectedGroups& groups, std::size_t path_count,
                            const series_extremes::ColumnGrid& grid, std::size_t points) {
  std::vector<std::vector<std::int64_t>> axes;
  std::vector<std::vector<std::optional<double>>> values;
  axes.reserve(groups.size());
  values.reserve(groups.size() * path_count);
  for (const auto& [key, group] : groups) {
    auto& group_axes = axes.emplace_back();
    for (const Projected& obs : group) group_axes.push_back(obs.axis);
    for (std::size_t slot = 0; slot < path_count; ++slot) {
      auto& line = values.emplace_back();
      for (const Projected& obs : group) line.push_back(obs.values[slot]);
    }
  }
  std::vector<series_extremes::Line> lines;
  for (std::size_t i = 0; i < values.size(); ++i)
    lines.push_back({axes[i / path_count], values[i]});
  return series_extremes::shared_columns(lines, grid, points);
}

// The points of `slot` that keep every extreme of the group's line.
std::vector<std::size_t> kept_extreme_positions(const std::vector<Projected>& group,
                                                std::span<const std::int64_t> axes,
                                                std::size_t slot,
                                                const series_extremes::ColumnGrid& grid,
                                                std::uint64_t max_points) {
  std::vector<std::optional<double>> values;
  values.reserve(group.size());
  for (const Projected& obs : group) values.push_back(obs.values[slot]);
  return series_extremes::extreme_positions_within(axes, values, grid,
                                                   static_cast<std::size_t>(max_points));
}

// The points of the group's series of `slot` that `thinning` keeps; `axes`
// holds the group's axis values when it keeps every extreme.
std::vector<std::size_t> series_positions(const Thinning& thinning,
                                          const std::vector<Projected>& group,
                                          std::span<const std::int64_t> axes, std::size_t slot) {
  const SnapshotQueryRequest& request = thinning.request;
  if (thinning.grid)
    return kept_extreme_positions(group, axes, slot, *thinning.grid, request.max_points);
  if (request.thin.mode == SeriesThinningMode::values)
    return kept_value_positions(group, slot, request.max_points);
  const std::size_t k =
      static_cast<std::size_t>(std::min<std::uint64_t>(request.max_points, group.size()));
  return kept_positions(group, slot, k);
}

// The series of one (run, source) group (sorted on the axis), one per
// requested path the source registered, appended to `response`.
EngineResult<void> append_group_series(const Thinning& thinning, const FieldScope& scope,
                                       const std::pair<std::string, std::string>& key,
                                       std::vector<Projected>& group, SeriesBudget& budget,
                                       SnapshotQueryResponse& response) {
  const SnapshotQueryRequest& request = thinning.request;
  std::vector<std::int64_t> axes;
  if (thinning.grid) {
    axes.reserve(group.size());
    for (const Projected& obs : group) axes.push_back(obs.axis);
  }
  for (std::size_t slot = 0; slot < request.paths.size(); ++slot) {
    const std::string& path = request.paths[slot];
    auto registered = check_coverage(scope, key, path, slot, group);
    if (!registered) return error_of(registered);
    if (!*registered) continue;
    const std::vector<std::size_t> positions = series_positions(thinning, group, axes, slot);
    budget.points += positions.size();
    if (budget.points > snapshot_store::max_output_points)
      return invalid_input("snapshot query output budget exceeded; narrow query");
    auto series = build_series(key, path, slot, group, positions, budget);
    if (!series) return error_of(series);
    response.series.push_back(std::move(*series));
  }
  return {};
}

}  // namespace

EngineResult<snapshot_store::Projection> SnapshotStore::projection(
    std::span<const std::string> run_ids, std::span<const std::string> source_ids,
    std::span<const std::string> paths, std::string_view axis, std::optional<std::int64_t> from,
    std::optional<std::int64_t> to, const WaitCheck& check) {
  const Selection selection{run_ids, source_ids, paths, axis,           axis_kind(axis),
                            from,    to,         check, scan_part_hook_};
  if (auto r = check_selection(selection); !r) return error_of(r);
  const PathSlots slots(paths);

  auto db = borrow(check);
  if (!db) return error_of(db);
  if (auto r = selection.check_row(); !r) return error_of(r);
  Projection out;
  ProjectionBudget budget(paths.size());
  // One read transaction: the range's origins, the field scope, the newest
  // observation and the sources come from one state of the database, and the
  // scan's statements cost one look at the log, not one each.
  auto transaction = sqlite::Transaction::begin(**db);
  if (!transaction) return error_of(transaction);
  if (auto r = read_field_scope(**db, selection, slots, budget, out.field_scope); !r)
    return error_of(r);
  auto newest = newest_id(**db);
  if (!newest) return error_of(newest);
  Filter filter;
  filter.push("s.id<=?", *newest);
  auto sources = scan_sources(**db, selection);
  if (!sources) return error_of(sources);
  if (auto r = scan(*db, selection, filter, *sources, slots, budget, out.groups); !r)
    return error_of(r);
  if (auto r = transaction->commit(); !r) return error_of(r);
  return out;
}

EngineResult<SnapshotQueryResponse> SnapshotStore::query(const SnapshotQueryRequest& request,
                                                         const TableReadControl& control) {
  if (auto r = check_query_request(request); !r) return error_of(r);
  if (auto r = reserve_read_memory(read_memory_, snapshot_store::answer_memory_bytes, control); !r)
    return error_of(r);
  // Asked as the scan reads rows: a read whose client left, or past its
  // deadline, stops within a statement's part.
  const WaitCheck check = [&control] { return control.check(); };
  auto projected = projection(request.run_ids, request.source_ids, request.paths, request.axis,
                              request.from, request.to, check);
  if (!projected) return error_of(projected);
  // The read connection is given back: what follows works on the call's own
  // data.
  if (connection_returned_hook_) connection_returned_hook_();

  SnapshotQueryResponse response;
  response.axis = request.axis;
  SeriesBudget budget;
  Thinning thinning{request, std::nullopt};
  for (auto& [key, group] : projected->groups) sort_on_axis(group);
  if (request.thin.mode == SeriesThinningMode::extremes) {
    thinning.grid = column_grid(request, projected->groups, request.thin.columns);
    if (request.thin.points > 0)
      thinning.grid->columns = chart_columns(projected->groups, request.paths.size(),
                                             *thinning.grid, request.thin.points);
  }
  for (auto& [key, group] : projected->groups) {
    if (auto r = control.check(); !r) return error_of(r);
    if (auto r =
            append_group_series(thinning, projected->field_scope, key, group, budget, response);
        !r)
      return error_of(r);
  }
  static_assert(snapshot_store::response_budget_bytes == json_size::max_bytes);
  if (!json_size::measure(response)) return invalid_input(response_budget_text);
  return response;
}

}  // namespace wem
