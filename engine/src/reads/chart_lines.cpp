/*
 * Turns a request for chart lines into one ordered, size-limited answer. The request is checked
 * first, then its ids and paths are reduced to sorted sets, and one prepared statement is run
 * again for each run. Each row becomes a line whose snapshot ids are resolved to times and axes
 * through a reader that remembers the snapshots it has loaded. Two shared tallies, the lines
 * already in the answer and the bytes they take, decide where reading stops. The whole read stays
 * on one connection and in one transaction, so the rows and the records they name agree.
 */
#include "reads/chart_lines.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/chart_index.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json_size.hpp"

namespace wem::chart_index {

namespace {

using sqlite::Connection;
using TextSet = std::set<std::string, std::less<>>;

constexpr std::string_view run_origin_sql =
    "SELECT first_observed_at_ns FROM chart_runs WHERE run_id=?";
constexpr std::string_view observed_sql = "SELECT observed_at_ns FROM snapshots WHERE id=?";
constexpr std::string_view record_axes_sql =
    "SELECT name,value FROM chart_axes WHERE snapshot_id=?";

// The lines of one run (?1), in the primary key's order, filtered by the
// request: its source ids, then its paths, then the LIMIT last.
std::string lines_sql(std::size_t sources, std::size_t paths, bool words_only) {
  // The column order here is the order in which `line_of` reads them, so the two change together.
  std::string sql =
      "SELECT source_id,path,numbers,words,last_id,last_word,since_id,turned_id,turned_word\n"
      "FROM chart_lines WHERE run_id=?";
  // An empty list adds no condition, so it means no filter rather than no match. With two sources
  // and one path the placeholders are: 1 the run, 2 and 3 the sources, 4 the path, 5 the LIMIT.
  // `lines` binds by these positions.
  const auto list = [&sql](std::string_view column, std::size_t count) {
    if (count == 0) return;
    sql += " AND ";
    sql += column;
    sql += " IN (?";
    for (std::size_t i = 1; i < count; ++i) sql += ",?";
    sql += ')';
  };
  list("source_id", sources);
  list("path", paths);
  if (words_only) sql += " AND words>0";
  sql += "\nORDER BY source_id,path LIMIT ?";
  return sql;
}

// The text of a stored word code, or an error for a code no version wrote.
EngineResult<std::optional<std::string>> word_of_code(std::int64_t code) {
  // Code 0 stands for a record without a word. The range is tested before the cast, so a stored
  // value outside it ends the read with an error instead of becoming a `Word`.
  if (code == 0) return std::nullopt;
  if (code < 0 || code > static_cast<std::int64_t>(Word::negative_infinity))
    return tl::make_unexpected(
        EngineError::sqlite(0, "chart_lines holds an unknown word " + std::to_string(code)));
  return std::string(word_text(static_cast<Word>(code)));
}

// The records the answer names, read by snapshot id: their time and axes,
// each snapshot once (the last record of most lines of a source is the same
// snapshot).
class RecordReader {
 public:
  explicit RecordReader(Connection& connection) : connection_(connection) {}

  // The run whose records come next: `elapsed` counts from its first
  // observation.
  EngineResult<void> start_run(std::string_view run_id) {
    // Must succeed before `record` is called for the run, since `read_record` subtracts the origin
    // stored here.
    auto st = connection_.prepare(run_origin_sql);
    if (!st) return error_of(st);
    st->bind_static(1, run_id);
    auto origin = st->single_int64("chart_runs has no row for a run with lines");
    if (!origin) return error_of(origin);
    origin_ = *origin;
    return {};
  }

  // The remembered copy carries no word, because lines sharing a snapshot can hold different words
  // there. The word is set on the caller's copy only. A failed read is not remembered.
  EngineResult<ChartLineRecord> record(std::int64_t snapshot_id, std::optional<std::string> word) {
    auto known = seen_.find(snapshot_id);
    if (known == seen_.end()) {
      auto read = read_record(snapshot_id);
      if (!read) return error_of(read);
      known = seen_.emplace(snapshot_id, std::move(*read)).first;
    }
    ChartLineRecord out = known->second;
    out.word = std::move(word);
    return out;
  }

 private:
  EngineResult<ChartLineRecord> read_record(std::int64_t snapshot_id) {
    ChartLineRecord out;
    out.snapshot_id = snapshot_id;
    auto observed = connection_.prepare(observed_sql);
    if (!observed) return error_of(observed);
    observed->bind(1, snapshot_id);
    auto at = observed->single_int64("a line names a snapshot that is not stored");
    if (!at) return error_of(at);
    out.observed_at_ns = *at;
    std::int64_t elapsed = 0;
    // Both times are signed 64-bit values, so their difference may not fit. An origin of 1000 and
    // an observation at 1500 give 500, while an origin of -1 and an observation at the largest i64
    // overflow and end the read with an error.
    if (__builtin_sub_overflow(*at, origin_, &elapsed))
      return invalid_input("elapsed observation time overflows i64");

    auto axes = connection_.prepare(record_axes_sql);
    if (!axes) return error_of(axes);
    axes->bind(1, snapshot_id);
    // The two built-in axes are computed from the observation time, and the rows of `chart_axes`
    // are added after them.
    std::vector<json::MapMember<std::int64_t>> members{{std::string(wall_time_axis), *at},
                                                       {std::string(elapsed_axis), elapsed}};
    for (;;) {
      auto row = axes->step();
      if (!row) return error_of(row);
      if (!*row) break;
      sqlite::RowReader r(*axes);
      std::string name = r.text();
      const std::int64_t value = r.int64();
      if (auto e = r.error()) return *e;
      members.push_back({std::move(name), value});
    }
    out.axes = json::SortedMap<std::int64_t>::from_members(std::move(members));
    return out;
  }

  Connection& connection_;
  std::int64_t origin_ = 0;
  std::unordered_map<std::int64_t, ChartLineRecord> seen_;
};

// One row of `lines_sql` as a line of `run_id`.
EngineResult<ChartLine> line_of(const sqlite::Statement& st, std::string_view run_id,
                                RecordReader& records) {
  sqlite::RowReader r(st);
  ChartLine line;
  line.run_id = run_id;
  line.source_id = r.text();
  line.path = r.text();
  const std::int64_t numbers = r.int64();
  const std::int64_t words = r.int64();
  const std::int64_t last_id = r.int64();
  const std::int64_t last_word = r.int64();
  const std::optional<std::int64_t> since_id = r.optional_int64();
  const std::optional<std::int64_t> turned_id = r.optional_int64();
  const std::optional<std::int64_t> turned_code = r.optional_int64();
  // One check covers all the reads above, and it comes before any value is used or looked up.
  if (auto e = r.error()) return *e;
  line.numbers = static_cast<std::uint64_t>(numbers);
  line.words = static_cast<std::uint64_t>(words);

  auto word = word_of_code(last_word);
  if (!word) return error_of(word);
  auto last = records.record(last_id, *word);
  if (!last) return error_of(last);
  line.last = std::move(*last);
  // When the last record holds no word, no final run of words is open, so `since` and `turned`
  // stay unset and their snapshots are not loaded.
  if (!*word) return line;
  if (since_id) {
    // The run that began here is still going at the last record and is of the same word, so that
    // word is reused. `turned` has a code of its own.
    auto since = records.record(*since_id, *word);
    if (!since) return error_of(since);
    line.since = std::move(*since);
  }
  if (turned_id) {
    auto turned_word = word_of_code(turned_code.value_or(0));
    if (!turned_word) return error_of(turned_word);
    auto turned = records.record(*turned_id, std::move(*turned_word));
    if (!turned) return error_of(turned);
    line.turned = std::move(*turned);
  }
  return line;
}

// What the answer has room for, as lines are added.
struct Room {
  std::size_t bytes = chart_lines_envelope_bytes;
  bool truncated = false;

  // Whether `line` fits beside the lines before it (its text and a comma).
  bool take(const ChartLine& line) {
    // A line that cannot be measured is refused like one that is too big. Starting from 64 bytes,
    // a line of 200 brings the total to 265. A total equal to the limit still fits, and a refused
    // line leaves the total unchanged.
    const std::optional<std::uint64_t> size = json_size::measure(line);
    if (!size || bytes + *size + 1 > max_chart_lines_bytes) return false;
    bytes += static_cast<std::size_t>(*size) + 1;
    return true;
  }
};

// Adds the lines of `run_id` to `out` while room is left.
EngineResult<void> read_run(sqlite::Statement& select, std::string_view run_id, int limit_index,
                            RecordReader& records, Room& room, ChartLinesResponse& out) {
  // One row more than the room left is requested, to tell a full answer from a cut one. With 19998
  // lines held, `left` is 2 and the LIMIT is 3: a third row marks the answer truncated, while just
  // two rows end normally.
  const std::size_t left = max_chart_lines - out.lines.size();
  // Resetting lets the statement run again. SQLite keeps bindings over a reset, so the source and
  // path filters bound once in `lines` still hold, and only the run and the LIMIT change.
  select.reset().bind_static(1, run_id).bind(limit_index, static_cast<std::int64_t>(left + 1));
  bool started = false;
  for (std::size_t taken = 0;; ++taken) {
    auto row = select.step();
    if (!row) return error_of(row);
    if (!*row) return {};
    if (taken == left) {
      room.truncated = true;
      return {};
    }
    // The origin is looked up only once a row is found, so a run without lines adds nothing and
    // needs no `chart_runs` row.
    if (!started) {
      if (auto r = records.start_run(run_id); !r) return r;
      started = true;
    }
    auto line = line_of(select, run_id, records);
    if (!line) return error_of(line);
    // Reading stops at the first line that does not fit, even if a later one would, so the answer
    // is an unbroken prefix of the full order.
    if (!room.take(*line)) {
      room.truncated = true;
      return {};
    }
    out.lines.push_back(std::move(*line));
  }
}

}  // namespace

EngineResult<void> check_lines_request(const ChartLinesRequest& request) {
  if (auto r = snapshot_store::check_ids(request.run_ids, max_lines_runs); !r) return r;
  if (auto r = snapshot_store::check_ids(request.source_ids, max_lines_sources); !r) return r;
  if (request.run_ids.empty() || request.paths.size() > max_lines_paths)
    return invalid_input(std::string(lines_request_text));
  for (const std::string& path : request.paths) {
    if (auto r = snapshots::validate_snapshot_pointer(path); !r)
      return tl::make_unexpected(EngineError::protocol(std::move(r.error())));
  }
  return {};
}

EngineResult<ChartLinesResponse> lines(Connection& connection, const ChartLinesRequest& request) {
  // Sets drop duplicates, so a run named twice is read once, and their byte order gives the
  // answer's run order. The statement's placeholders are counted from these sets, not from the
  // request's lists.
  const TextSet runs(request.run_ids.begin(), request.run_ids.end());
  const TextSet sources(request.source_ids.begin(), request.source_ids.end());
  const TextSet paths(request.paths.begin(), request.paths.end());

  // One read transaction: every line and record comes from one state.
  std::optional<sqlite::Transaction> read;
  if (!connection.in_transaction()) {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return error_of(tx);
    read.emplace(std::move(*tx));
  }

  auto select = connection.prepare(lines_sql(sources.size(), paths.size(), request.words_only));
  if (!select) return error_of(select);
  // Position 1 is left for the run id, which `read_run` binds. After both loops `index` is the
  // position of the LIMIT. Sources come before paths, as in `lines_sql`.
  int index = 2;
  for (const std::string& source : sources) select->bind_static(index++, source);
  for (const std::string& path : paths) select->bind_static(index++, path);

  ChartLinesResponse out;
  RecordReader records(connection);
  Room room;
  for (const std::string& run_id : runs) {
    if (auto r = read_run(*select, run_id, index, records, room, out); !r) return error_of(r);
    // Later runs are skipped once a line was left out, as their lines would otherwise follow a
    // gap.
    if (room.truncated) break;
  }
  out.truncated = room.truncated;
  return out;
}

}  // namespace wem::chart_index

namespace wem {

// The store's read, here beside the lines it reads: the store below knows
// nothing of them.
EngineResult<ChartLinesResponse> SnapshotStore::chart_lines(const ChartLinesRequest& request,
                                                            const TableReadControl& control) {
  if (auto checked = chart_index::check_lines_request(request); !checked) return error_of(checked);
  // Memory is reserved before a connection is borrowed, so a refused reservation returns without
  // holding one.
  if (auto r = reserve_read_memory(read_memory_, snapshot_store::answer_memory_bytes, control); !r)
    return error_of(r);
  auto db = borrow_for(control);
  if (!db) return error_of(db);
  return chart_index::lines(**db, request);
}

}  // namespace wem
