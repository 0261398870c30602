// The numeric series query: one series per (run, source, path), read from the
// chart index, placed on an axis and thinned to a number of points.
//
// Two halves. The projection step scans the selected observations' indexed
// values under the store mutex (the table summary shares it). The series half
// then orders, checks coverage, thins and measures the answer on data the
// call owns, with the mutex released.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "wem/core/text.hpp"
#include "wem/engine/chart_index.hpp"
#include "wem/engine/snapshot_store.hpp"

namespace wem {

namespace {

using snapshot_store::Filter;
using snapshot_store::Projected;

// Reported both for too many observations and for too many bytes of observation rows; value rows
// that pass the byte limit report scan_byte_budget_text.
constexpr const char* scan_budget_text =
    "snapshot query scan budget exceeded; narrow run/source/time filters";
constexpr const char* scan_byte_budget_text =
    "snapshot query scan byte budget exceeded; narrow query";
// Returned at two places in query: by the running estimate and by the final measurement. The size
// is spelled out in the text, so it does not follow a change of response_budget_bytes.
constexpr const char* response_budget_text = "snapshot query response exceeds 16 MiB; narrow query";

// The axis kinds; any text other than the two built-in names is a named axis.
enum class AxisKind { wall_time, elapsed, named };

// The comparison is exact, so a misspelt built-in name becomes a named axis. Observations without
// a value under that name are then dropped instead of raising an error.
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
        // Skips the second byte of the pair; the loop's own increment has only accounted for C2.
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
          // The bytes of other multi-byte characters pass through one by one, so their UTF-8
          // sequences stay intact.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Counts by writing the string, so quotes and escapes are included. The caller passes the same
// scratch each time to reuse its memory, and it must be cleared because write_string appends.
std::size_t json_string_bytes(std::string_view s, std::string& scratch) {
  scratch.clear();
  json::write_string(scratch, s);
  return scratch.size();
}

// Prefix match on whole path segments: "/a" covers "/a" and "/a/b" but not "/ab". An empty
// exclusion covers the empty path and every path that starts with a slash. The character after the
// prefix is read only when the path is longer than the exclusion.
bool covers(std::string_view exclusion, std::string_view path) {
  return path.size() >= exclusion.size() && path.substr(0, exclusion.size()) == exclusion &&
         (path.size() == exclusion.size() || path[exclusion.size()] == '/');
}

bool any_covers(const std::vector<std::string>& exclusions, std::string_view path) {
  for (const std::string& e : exclusions)
    if (covers(e, path)) return true;
  return false;
}

// The scan statement over the chart index. The inner select walks
// snapshot_projection_order, so its LIMIT stops the walk one observation past
// the scan budget whatever the joins below find.
std::string scan_sql(const Filter& filter, std::size_t path_count) {
  // Parameters are bound in the order in which they appear: the filter's values, then the axis
  // name, then path_count paths. The inner table also carries the alias s, which the filter's
  // clauses rely on. The left joins keep an observation that has no axis value or none of the
  // paths.
  std::string sql =
      "SELECT s.id,s.run_id,s.source_id,s.source_session_id,s.sequence,s.observed_at_ns,\n"
      "r.first_observed_at_ns,a.value,c.exclusions_json,v.path,v.value\n"
      "FROM (SELECT id,run_id,source_id,source_session_id,sequence,observed_at_ns\n"
      "FROM snapshots s INDEXED BY snapshot_projection_order ";
  sql += filter.sql();
  sql += " ORDER BY run_id,source_id,observed_at_ns,id LIMIT ";
  // The one extra row lets the reader tell a selection that exactly fills the budget from one that
  // was cut off.
  sql += std::to_string(snapshot_store::max_scanned_observations + 1);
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
  // The order is stated again because a join does not promise to keep that of the inner select.
  // The reader needs all rows of an observation next to each other, and the observations of a run
  // and source together.
  sql +=
      ")\n"
      "ORDER BY s.run_id,s.source_id,s.observed_at_ns,s.id,v.path";
  return sql;
}

}  // namespace

namespace snapshot_store {

// Picks k evenly spread indices out of n, with both ends included: k=5 and n=10 give 0, 2, 4, 6,
// 9. A single point is the last one, which also avoids dividing by zero. Callers must keep k
// between 1 and n; with k no larger than n the indices are distinct, and k equal to n returns all
// of them.
std::vector<std::size_t> projection_positions(std::size_t k, std::size_t n) {
  if (k == 1) return {n - 1};
  std::vector<std::size_t> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(i * (n - 1) / (k - 1));
  return out;
}

}  // namespace snapshot_store

// Reads the field scope first and the observations second, both under one hold of the mutex, so
// the coverage checks in query compare data from the same state. Groups come back in scan order,
// not axis order. An error at any point discards what was gathered.
EngineResult<snapshot_store::Projection> SnapshotStore::projection(
    std::span<const std::string> run_ids, std::span<const std::string> source_ids,
    std::span<const std::string> paths, std::string_view axis, std::optional<std::int64_t> from,
    std::optional<std::int64_t> to) {
  using namespace snapshot_store;
  {
    // The axis name goes through the same check as an id, as a list of one; the copy exists
    // because that check takes strings, not views.
    const std::string axis_text(axis);
    if (auto r = check_ids(std::span(&axis_text, 1), 1); !r) return error_of(r);
  }
  for (const std::string& path : paths) {
    if (auto r = snapshots::validate_snapshot_pointer(path); !r)
      return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  }
  {
    // Each path must own exactly one slot. With a duplicate, the lookup would find only the first,
    // leaving the second marked as not indexed.
    std::set<std::string_view> seen;
    for (const std::string& path : paths)
      if (!seen.insert(path).second) return invalid_input("duplicate query paths");
  }
  if (auto r = validate_range(from, to); !r) return error_of(r);
  const AxisKind kind = axis_kind(axis);

  // Slot of each path, looked up by the text of a value row.
  std::vector<std::pair<std::string_view, std::size_t>> slots;
  for (std::size_t i = 0; i < paths.size(); ++i) slots.emplace_back(paths[i], i);
  // Sorted for binary search, while the second member keeps the position in the request, which is
  // where the value is stored.
  std::sort(slots.begin(), slots.end());

  std::lock_guard lock(mutex_);
  sqlite::Connection& db = *connection_;

  Filter scan;
  scan.ids("s.run_id", run_ids);
  scan.ids("s.source_id", source_ids);
  // Wall time and elapsed ranges narrow the scan in SQL. A named axis has its values in another
  // table, so its range is applied row by row further down, and observations outside it still
  // count against the scan budgets.
  if (kind == AxisKind::wall_time) {
    if (from) scan.push("s.observed_at_ns >= ?", *from);
    if (to) scan.push("s.observed_at_ns <= ?", *to);
  } else if (kind == AxisKind::elapsed && (from || to)) {
    // Each run's range is shifted by its own origin, read under the same lock
    // as the scan so that both see the same index.
    std::set<std::string_view> runs(run_ids.begin(), run_ids.end());
    std::string condition;
    std::vector<SqlValue> values;
    for (std::string_view run : runs) {
      auto st = db.prepare("SELECT first_observed_at_ns FROM chart_runs WHERE run_id=?");
      if (!st) return error_of(st);
      st->bind_static(1, run);
      auto row = st->step();
      if (!row) return error_of(row);
      // A run without an origin can be left out: the scan joins chart_runs and would return
      // nothing for it.
      if (!*row) continue;
      auto origin = st->int64_at(0);
      if (!origin) return error_of(origin);
      std::string clause = "(s.run_id=?";
      values.emplace_back(std::string(run));
      for (auto [bound, op] : {std::pair{from, ">="}, std::pair{to, "<="}}) {
        if (!bound) continue;
        std::int64_t shifted = 0;
        // With an origin of 1000, a range of 5 to 20 becomes observed times 1005 to 1020. A sum
        // that does not fit is refused, since a wrapped bound would select the wrong rows.
        if (__builtin_add_overflow(*origin, *bound, &shifted))
          return invalid_input("elapsed range overflows observation time i64");
        clause += " AND s.observed_at_ns";
        clause += op;
        clause += '?';
        // Values are collected in the order of the placeholders: the run first, then its lower and
        // upper bounds where given.
        values.emplace_back(shifted);
      }
      clause += ')';
      if (!condition.empty()) condition += " OR ";
      condition += clause;
    }
    if (condition.empty()) {
      // None of the runs is known, so a constant false clause makes the scan empty. Without it the
      // range would be ignored.
      scan.clauses.push_back("0");
    } else {
      // The parentheses keep the OR between runs from mixing with the filter's other conditions.
      scan.clauses.push_back("(" + condition + ")");
      for (SqlValue& v : values) scan.params.push_back(std::move(v));
    }
  }

  Projection out;
  std::uint64_t bytes_read = 0;

  // Field scope: which requested paths each selected source reports.
  std::vector<bool> indexed(paths.size(), false);
  {
    Filter scope;
    scope.ids("run_id", run_ids);
    scope.ids("source_id", source_ids);
    scope.ids("path", paths);
    // One row past the limit is requested so that an oversized scope is noticed instead of
    // silently truncated.
    const std::string sql = "SELECT run_id,source_id,path,first_snapshot_id FROM chart_fields " +
                            scope.sql() + " LIMIT " + std::to_string(max_field_scope_entries + 1);
    auto st = db.prepare_uncached(sql);
    if (!st) return error_of(st);
    bind_all(*st, scope.params);
    for (;;) {
      auto row = st->step();
      if (!row) return error_of(row);
      if (!*row) break;
      auto run = st->text_at(0);
      if (!run) return error_of(run);
      auto source = st->text_at(1);
      if (!source) return error_of(source);
      auto path = st->text_at(2);
      if (!path) return error_of(path);
      auto first = st->int64_at(3);
      if (!first) return error_of(first);
      // The same counter carries on into the scan below, so field scope and observations share one
      // read budget.
      bytes_read += run->size() + source->size() + path->size() + scope_row_overhead_bytes;
      if (bytes_read > max_query_read_bytes)
        return invalid_input("snapshot field scope exceeds query byte budget");
      // Index 0 makes the search key sort no later than the path's own entry, whatever its slot.
      // This lookup must come before the strings are moved into field_scope.
      auto slot = std::lower_bound(slots.begin(), slots.end(),
                                   std::pair<std::string_view, std::size_t>(*path, 0));
      if (slot != slots.end() && slot->first == *path) indexed[slot->second] = true;
      out.field_scope.insert_or_assign({std::move(*run), std::move(*source), std::move(*path)},
                                       *first);
      if (out.field_scope.size() > max_field_scope_entries)
        return invalid_input("snapshot field scope exceeds query budget");
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A path passes if at least one selected source reports it. Sources that do not are dealt with
    // one by one in query.
    if (!indexed[i])
      return invalid_input("field " + debug_text(paths[i]) +
                           " is not an indexed numeric field in the selected sources/runs");
  }

  // The scan: one row per (observation, requested path with a value), or a
  // single row with a null path for an observation that has none.
  auto st = db.prepare_uncached(scan_sql(scan, paths.size()));
  if (!st) return error_of(st);
  bind_all(*st, scan.params);
  // SQLite numbers parameters from 1, so the axis name takes the first number after the filter's
  // values and the paths follow it.
  int index = static_cast<int>(scan.params.size()) + 1;
  st->bind_static(index++, axis);
  for (const std::string& path : paths) st->bind_static(index++, path);

  std::size_t observations = 0;
  std::int64_t previous_id = 0;
  // Needed because previous_id starts at 0, which must not be mistaken for the id of an earlier
  // row.
  bool first_row = true;
  bool dropped = false;  // the current observation is outside the range
  std::vector<Projected>* group = nullptr;
  const std::pair<std::string, std::string>* group_key = nullptr;
  // Exclusion texts repeat from one observation to the next: parse each once.
  std::string last_exclusions_text = "[]";
  std::vector<std::string> last_exclusions;

  for (;;) {
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) break;
    const std::int64_t id = st->column_int64(0);
    const bool new_observation = first_row || id != previous_id;
    first_row = false;
    previous_id = id;

    // An observation's own columns repeat on each of its value rows, so they are read, counted and
    // checked only on the first.
    if (new_observation) {
      auto observed = st->int64_at(5);
      if (!observed) return error_of(observed);
      std::optional<std::int64_t> axis_value;
      switch (kind) {
        case AxisKind::wall_time: axis_value = *observed; break;
        case AxisKind::elapsed: {
          auto origin = st->int64_at(6);
          if (!origin) return error_of(origin);
          std::int64_t elapsed = 0;
          if (__builtin_sub_overflow(*observed, *origin, &elapsed))
            return invalid_input("elapsed observation time overflows i64");
          axis_value = elapsed;
          break;
        }
        case AxisKind::named: {
          auto named = st->optional_int64_at(7);
          // A missing axis value is not an error: the observation has no place on the axis and is
          // dropped below.
          if (!named) return error_of(named);
          axis_value = *named;
          break;
        }
      }
      // These views point into the current row and are good only until the next step, so whatever
      // is kept from them is copied into the group.
      const std::string_view run = st->column_text(1);
      const std::string_view source = st->column_text(2);
      const std::string_view session = st->column_text(3);
      // text_at is called here for its error; the text itself is read as a view just below.
      if (st->column_type(8) != sqlite::ColumnType::text) {
        auto text = st->text_at(8);  // names the column in its error
        if (!text) return error_of(text);
      }
      const std::string_view exclusions_text = st->column_text(8);

      // Checked before counting, so exactly the maximum is accepted and the extra row from the
      // inner LIMIT triggers the error. Dropped observations count too.
      if (observations >= max_scanned_observations) return invalid_input(scan_budget_text);
      bytes_read += run.size() + source.size() + session.size() + exclusions_text.size() +
                    scan_observation_overhead_bytes;
      if (bytes_read > max_query_read_bytes) return invalid_input(scan_budget_text);
      ++observations;
      // Each kept observation holds one slot per path whether or not it has a value: 1000
      // observations with 64 paths need 64000 slots.
      if (observations * paths.size() > max_projection_slots)
        return invalid_input("snapshot projection budget exceeded; narrow query");

      // Both bounds are inclusive. The flag stays set for the remaining rows of the same
      // observation, so their values are skipped as well.
      dropped = !axis_value || (from && *axis_value < *from) || (to && *axis_value > *to);
      if (dropped) continue;

      // The scan is ordered by run and source, so the map is searched only when one of them
      // changes. A group is made only for an observation that is kept, and is therefore never
      // empty.
      if (!group_key || group_key->first != run || group_key->second != source) {
        auto [it, inserted] = out.groups.try_emplace({std::string(run), std::string(source)});
        group_key = &it->first;
        group = &it->second;
      }
      if (exclusions_text != last_exclusions_text) {
        auto parsed = json::from_json<std::vector<std::string>>(exclusions_text);
        if (!parsed) return tl::make_unexpected(EngineError::json(std::move(parsed.error())));
        last_exclusions = std::move(*parsed);
        // Updated only after the parse has succeeded, so text and vector always belong together.
        last_exclusions_text = exclusions_text;
      }
      auto sequence = st->int64_at(4);
      if (!sequence) return error_of(sequence);
      Projected& p = group->emplace_back();
      p.source_session_id = session;
      p.exclusions = last_exclusions;
      // Every slot starts empty. One that no value row fills remains a gap, which is how query
      // tells missing values from numbers.
      p.values.assign(paths.size(), std::nullopt);
      p.id = id;
      p.sequence = static_cast<std::uint64_t>(*sequence);
      p.axis = *axis_value;
      p.observed_at_ns = *observed;
    }
    // A null path means the observation has none of the requested values. It stays in its group
    // with empty slots so that the gap remains visible.
    if (dropped || st->column_is_null(9)) continue;

    const std::string_view path = st->column_text(9);
    bytes_read += path.size() + scan_value_overhead_bytes;
    if (bytes_read > max_query_read_bytes) return invalid_input(scan_byte_budget_text);
    auto slot = std::lower_bound(slots.begin(), slots.end(),
                                 std::pair<std::string_view, std::size_t>(path, 0));
    if (slot == slots.end() || slot->first != path) continue;  // the IN list rules this out
    // A null value leaves the slot empty, the same as having no row. Writing to the last element
    // is right because all rows of an observation arrive together.
    if (!st->column_is_null(10)) group->back().values[slot->second] = st->column_double(10);
  }
  return out;
}

// Checks the request, lets projection gather the data, then builds the series by group and, within
// a group, in the order of the requested paths. All limits end in an error rather than a shortened
// answer.
EngineResult<SnapshotQueryResponse> SnapshotStore::query(const SnapshotQueryRequest& request) {
  using namespace snapshot_store;
  if (auto r = check_ids(request.run_ids, max_query_run_ids); !r) return error_of(r);
  if (auto r = check_ids(request.source_ids, max_query_source_ids); !r) return error_of(r);
  // source_ids may be empty, unlike the other two lists.
  if (request.run_ids.empty() || request.paths.empty() || request.paths.size() > max_query_paths)
    return invalid_input("query requires 1..64 run_ids and 1..64 paths");
  if (request.max_points < 1 || request.max_points > max_query_points_per_series)
    return invalid_input("max_points must be 1..10000");

  auto projected = projection(request.run_ids, request.source_ids, request.paths, request.axis,
                              request.from, request.to);
  if (!projected) return error_of(projected);
  // The mutex is released: what follows works on the call's own data.
  if (unlocked_work_hook_) unlocked_work_hook_();

  SnapshotQueryResponse response;
  response.axis = request.axis;
  // A running estimate of the response size, which stops an oversized answer before it is fully
  // built. The serialized size is still checked at the end.
  std::size_t budget = response_envelope_bytes;
  std::size_t points = 0;
  std::string scratch;

  for (auto& [key, group] : projected->groups) {
    const auto& [run_id, source_id] = key;
    // The scan's order is by observation time, which a named axis need not follow. Ties on the
    // axis go by time and then sequence; being stable, the sort leaves full ties in id order.
    std::stable_sort(group.begin(), group.end(), [](const Projected& a, const Projected& b) {
      if (a.axis != b.axis) return a.axis < b.axis;
      if (a.observed_at_ns != b.observed_at_ns) return a.observed_at_ns < b.observed_at_ns;
      return a.sequence < b.sequence;
    });
    const std::size_t n = group.size();
    // Both values are at least 1, since groups are never empty and max_points has been checked, so
    // k meets the needs of projection_positions.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(request.max_points, n));

    for (std::size_t p = 0; p < request.paths.size(); ++p) {
      const std::string& path = request.paths[p];
      auto entry = projected->field_scope.find({run_id, source_id, path});
      // This source never reported the path. That is no error and gives no series, unless an
      // exclusion covers the path: then a value may have been cut, and leaving the series out
      // would hide it.
      if (entry == projected->field_scope.end()) {
        for (const Projected& obs : group)
          if (any_covers(obs.exclusions, path))
            return invalid_input(
                "selected source has an incomplete field index; select indexed source/fields");
        continue;
      }
      // Observations indexed before the path was registered for this source
      // may have held a value under a cut subtree: a missing value there is
      // unknown, not absent.
      for (const Projected& obs : group)
        if (obs.id < entry->second && !obs.values[p] && any_covers(obs.exclusions, path))
          return invalid_input(
              "field coverage is incomplete in a truncated snapshot index; narrow source/time "
              "filters");

      // Counted over all series and before this one is built, so the limit bounds the whole
      // response.
      points += k;
      if (points > max_output_points)
        return invalid_input("snapshot query output budget exceeded; narrow query");
      std::vector<std::size_t> positions = projection_positions(k, n);

      // A thinned series must not bridge a gap: when two kept neighbours both
      // hold values but a point between them does not, keep that empty point
      // instead of the earlier neighbour.
      for (std::size_t j = positions.size(); j-- > 1;) {
        const std::size_t a = positions[j - 1];
        const std::size_t b = positions[j];
        if (!group[a].values[p] || !group[b].values[p]) continue;
        // Visits b-1 down to a+1, so the empty point nearest the right neighbour is kept. Adjacent
        // positions give no iterations.
        for (std::size_t c = b; c-- > a + 1;) {
          if (!group[c].values[p]) {
            positions[j - 1] = c;
            break;
          }
        }
      }

      // Built only to measure how much the run, source and path add to the response once escaped.
      std::string ident = "[";
      json::write_string(ident, run_id);
      ident += ',';
      json::write_string(ident, source_id);
      ident += ',';
      json::write_string(ident, path);
      ident += ']';
      budget += ident.size() + series_overhead_bytes;

      SnapshotQuerySeries series;
      series.run_id = run_id;
      series.source_id = source_id;
      series.path = path;
      series.snapshot_ids.reserve(k);
      series.source_session_ids.reserve(k);
      series.sequences.reserve(k);
      series.axes.reserve(k);
      series.observed_at_ns.reserve(k);
      series.values.reserve(k);
      for (std::size_t position : positions) {
        const Projected& obs = group[position];
        budget += json_string_bytes(obs.source_session_id, scratch) + point_overhead_bytes;
        // Checked for each point before it is copied, so one long series cannot grow far past the
        // limit.
        if (budget > response_budget_bytes) return invalid_input(response_budget_text);
        series.snapshot_ids.push_back(obs.id);
        series.source_session_ids.push_back(obs.source_session_id);
        series.sequences.push_back(obs.sequence);
        series.axes.push_back(obs.axis);
        series.observed_at_ns.push_back(obs.observed_at_ns);
        // An empty value is kept as such, so the six columns have equal length and the gap stays
        // visible.
        series.values.push_back(obs.values[p]);
      }
      response.series.push_back(std::move(series));
    }
  }

  // The estimate uses fixed overheads per series and point, so the actual serialized text decides.
  if (response.serialize().size() > response_budget_bytes)
    return invalid_input(response_budget_text);
  return response;
}

}  // namespace wem
