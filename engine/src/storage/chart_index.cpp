#include "storage/chart_index.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/json_pointer.hpp"

namespace wem::chart_index {

namespace {

using sqlite::Connection;

constexpr std::int64_t chart_table_count = 10;

constexpr std::string_view count_tables_sql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
    "('chart_index_meta','chart_fields','chart_values','chart_axes','chart_observations',"
    "'chart_runs','chart_source_axes','chart_word_fields','chart_lines','chart_axis_order')";
constexpr std::string_view version_sql = "SELECT version FROM chart_index_meta";
constexpr std::string_view watermark_sql = "SELECT last_id FROM chart_index_meta";

// The INSERT below writes the format version as a literal.
static_assert(format_version == 1);
constexpr std::string_view rebuild_sql =
    "DROP TABLE IF EXISTS chart_index_meta;"
    "DROP TABLE IF EXISTS chart_fields;"
    "DROP TABLE IF EXISTS chart_values;"
    "DROP TABLE IF EXISTS chart_axes;"
    "DROP TABLE IF EXISTS chart_observations;"
    "DROP TABLE IF EXISTS chart_runs;"
    "DROP TABLE IF EXISTS chart_source_axes;"
    "DROP TABLE IF EXISTS chart_word_fields;"
    "DROP TABLE IF EXISTS chart_lines;"
    "DROP TABLE IF EXISTS chart_axis_order;"
    "CREATE TABLE chart_index_meta(version INTEGER NOT NULL, last_id INTEGER NOT NULL);"
    "CREATE TABLE chart_fields(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "path TEXT NOT NULL, first_snapshot_id INTEGER NOT NULL, "
    "PRIMARY KEY(run_id,source_id,path));"
    "CREATE INDEX chart_field_reporters ON chart_fields(run_id,path,source_id);"
    "CREATE TABLE chart_values(snapshot_id INTEGER NOT NULL REFERENCES snapshots(id), "
    "path TEXT NOT NULL, value REAL NOT NULL, PRIMARY KEY(snapshot_id,path));"
    "CREATE TABLE chart_axes(snapshot_id INTEGER NOT NULL REFERENCES snapshots(id), "
    "name TEXT NOT NULL, value INTEGER NOT NULL, PRIMARY KEY(snapshot_id,name));"
    "CREATE TABLE chart_observations(snapshot_id INTEGER PRIMARY KEY REFERENCES snapshots(id), "
    "truncated INTEGER NOT NULL, exclusions_json TEXT NOT NULL);"
    "CREATE TABLE chart_runs(run_id TEXT PRIMARY KEY, snapshot_count INTEGER NOT NULL, "
    "first_observed_at_ns INTEGER NOT NULL, last_observed_at_ns INTEGER NOT NULL, "
    "truncated INTEGER NOT NULL);"
    "CREATE TABLE chart_source_axes(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "name TEXT NOT NULL, PRIMARY KEY(run_id,source_id,name));"
    "CREATE TABLE chart_word_fields(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "path TEXT NOT NULL, PRIMARY KEY(run_id,source_id,path));"
    "CREATE TABLE chart_lines(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "path TEXT NOT NULL, first_id INTEGER NOT NULL, numbers INTEGER NOT NULL, "
    "words INTEGER NOT NULL, last_id INTEGER NOT NULL, last_word INTEGER NOT NULL, "
    "since_id INTEGER, turned_id INTEGER, turned_word INTEGER, "
    "PRIMARY KEY(run_id,source_id,path));"
    "CREATE TABLE chart_axis_order(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "name TEXT NOT NULL, ordered INTEGER NOT NULL, last_observed_at_ns INTEGER NOT NULL, "
    "last_value INTEGER NOT NULL, PRIMARY KEY(run_id,source_id,name));"
    "INSERT INTO chart_index_meta VALUES (1,0);";

const std::string& backfill_sql() {
  static const std::string sql =
      "SELECT id,run_id,source_id,snapshot_json FROM snapshots WHERE id>? ORDER BY id LIMIT " +
      std::to_string(backfill_batch_snapshots);
  return sql;
}

constexpr std::string_view select_fields_sql =
    "SELECT path FROM chart_fields WHERE run_id=? AND source_id=?";
constexpr std::string_view insert_field_sql =
    "INSERT INTO chart_fields(run_id,source_id,path,first_snapshot_id) VALUES (?,?,?,?)";
constexpr std::string_view insert_values_head = "INSERT INTO chart_values(snapshot_id,path,value)";
constexpr std::string_view insert_axes_head = "INSERT INTO chart_axes(snapshot_id,name,value)";
constexpr std::string_view insert_observations_head =
    "INSERT INTO chart_observations(snapshot_id,truncated,exclusions_json)";
constexpr std::string_view select_source_axes_sql =
    "SELECT name FROM chart_source_axes WHERE run_id=? AND source_id=?";
constexpr std::string_view insert_source_axis_sql = "INSERT INTO chart_source_axes VALUES (?,?,?)";
constexpr std::string_view upsert_run_sql =
    "INSERT INTO chart_runs VALUES (?,?,?,?,?)\n"
    "ON CONFLICT(run_id) DO UPDATE SET snapshot_count=snapshot_count+excluded.snapshot_count,\n"
    "first_observed_at_ns=MIN(first_observed_at_ns,excluded.first_observed_at_ns),\n"
    "last_observed_at_ns=MAX(last_observed_at_ns,excluded.last_observed_at_ns),\n"
    "truncated=MAX(truncated,excluded.truncated)";
constexpr std::string_view update_watermark_sql = "UPDATE chart_index_meta SET last_id=?";
constexpr std::string_view select_axis_order_sql =
    "SELECT name,ordered,last_observed_at_ns,last_value FROM chart_axis_order "
    "WHERE run_id=? AND source_id=?";
constexpr std::string_view upsert_axis_order_sql =
    "INSERT INTO chart_axis_order VALUES (?,?,?,?,?,?)\n"
    "ON CONFLICT(run_id,source_id,name) DO UPDATE SET ordered=excluded.ordered,\n"
    "last_observed_at_ns=excluded.last_observed_at_ns,last_value=excluded.last_value";
constexpr std::string_view select_word_paths_sql =
    "SELECT path FROM chart_word_fields WHERE run_id=? AND source_id=?";
constexpr std::string_view insert_word_path_sql = "INSERT INTO chart_word_fields VALUES (?,?,?)";
// A page's facts of a line merged with its stored row as `merge` does: the
// stored since and turned stay where the page's final runs span all of its
// records (they start at its first) and continue the stored ones. Every
// value on the right is the row's before the update.
constexpr std::string_view insert_lines_head =
    "INSERT INTO chart_lines(run_id,source_id,path,first_id,numbers,words,last_id,last_word,"
    "since_id,turned_id,turned_word)";
constexpr std::size_t line_columns = 11;
constexpr std::string_view upsert_lines_tail =
    "\nON CONFLICT(run_id,source_id,path) DO UPDATE SET numbers=numbers+excluded.numbers,\n"
    "words=words+excluded.words,\n"
    "since_id=CASE WHEN excluded.since_id=excluded.first_id AND last_word=excluded.last_word\n"
    "THEN since_id ELSE excluded.since_id END,\n"
    "turned_id=CASE WHEN excluded.turned_id=excluded.first_id AND last_word<>0\n"
    "THEN turned_id ELSE excluded.turned_id END,\n"
    "turned_word=CASE WHEN excluded.turned_id=excluded.first_id AND last_word<>0\n"
    "THEN turned_word ELSE excluded.turned_word END,\n"
    "last_id=excluded.last_id,last_word=excluded.last_word";

// The INSERT texts of one table of `columns` columns (3 unless told), for 1,
// 2, 4, ... `rows_per_insert` rows: the sizes `write_rows` uses, so that few
// statements are cached. `tail` follows the rows (an upsert's clause).
class RowInserts {
 public:
  explicit RowInserts(std::string_view head, std::size_t columns = 3, std::string_view tail = {})
      : columns_(columns) {
    std::string row = "(?";
    for (std::size_t i = 1; i < columns; ++i) row += ",?";
    row += ')';
    for (std::size_t rows = 1; rows <= rows_per_insert; rows *= 2) {
      std::string sql(head);
      sql += " VALUES ";
      for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? row : "," + row;
      sql += tail;
      texts_.push_back(std::move(sql));
    }
  }
  // `rows` is a power of two up to `rows_per_insert`.
  std::string_view sql(std::size_t rows) const {
    return texts_[static_cast<std::size_t>(std::countr_zero(rows))];
  }
  std::size_t columns() const { return columns_; }

 private:
  std::size_t columns_;
  std::vector<std::string> texts_;
};
static_assert(std::has_single_bit(rows_per_insert));

// Writes rows with `bind(statement, first_placeholder, row)` in statements of
// `rows_per_insert` rows while that many are left; with `all`, the rest too,
// in statements of fewer rows (powers of two). Erases what was written.
template <class Row, class Bind>
EngineResult<void> write_rows(Connection& connection, const RowInserts& inserts,
                              std::vector<Row>& rows, bool all, Bind bind) {
  std::size_t done = 0;
  for (std::size_t chunk = rows_per_insert; chunk > 0; chunk /= 2) {
    while (rows.size() - done >= chunk) {
      auto statement = connection.prepare(inserts.sql(chunk));
      if (!statement) return error_of(statement);
      for (std::size_t k = 0; k < chunk; ++k)
        bind(*statement, static_cast<int>(inserts.columns() * k + 1), rows[done + k]);
      if (auto r = statement->run(); !r) return r;
      done += chunk;
    }
    if (!all) break;
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done));
  return {};
}

// Writes the batch's rows: the full statements' worth, or with `all` every
// one. Texts are bound without a copy: the rows outlive each statement.
EngineResult<void> write_batch_rows(Connection& connection, SourceBatch& batch, bool all) {
  static const RowInserts values(insert_values_head);
  static const RowInserts axes(insert_axes_head);
  static const RowInserts observations(insert_observations_head);
  const auto keyed = [](sqlite::Statement& st, int i, const auto& row) {
    st.bind(i, row.snapshot_id).bind_static(i + 1, row.key).bind(i + 2, row.value);
  };
  if (auto r = write_rows(connection, values, batch.values, all, keyed); !r) return r;
  if (auto r = write_rows(connection, axes, batch.axis_values, all, keyed); !r) return r;
  return write_rows(connection, observations, batch.observations, all,
                    [](sqlite::Statement& st, int i, const ObservationRow& row) {
                      st.bind(i, row.snapshot_id)
                          .bind(i + 1, std::int64_t{row.truncated ? 1 : 0})
                          .bind_static(i + 2, row.exclusions_json);
                    });
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Paths and names come back in key order from the primary key, but nothing
// promises it without ORDER BY; the merges below rely on it.
void ensure_sorted(std::vector<std::string>& texts) {
  if (!std::is_sorted(texts.begin(), texts.end())) std::sort(texts.begin(), texts.end());
}

EngineResult<bool> index_is_current(Connection& connection) {
  auto count = connection.prepare(count_tables_sql);
  if (!count) return error_of(count);
  auto row = count->step();
  if (!row) return error_of(row);
  if (!*row || count->column_int64(0) != chart_table_count) return false;

  auto version = connection.prepare(version_sql);
  if (!version) return error_of(version);
  row = version->step();
  if (!row) return error_of(row);
  // A missing row or a version of another format or storage class alike mean
  // the tables were not written by this code: derived data is rebuilt.
  return *row && version->column_type(0) == sqlite::ColumnType::integer &&
         version->column_int64(0) == format_version;
}

EngineResult<void> rebuild(Connection& connection) {
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return error_of(transaction);
  if (auto r = connection.exec(rebuild_sql); !r) return r;
  return transaction->commit();
}

EngineResult<std::int64_t> read_watermark(Connection& connection) {
  auto statement = connection.prepare(watermark_sql);
  if (!statement) return error_of(statement);
  return statement->single_int64("query returned no rows");
}

// Indexes the snapshots after the watermark in the current transaction and
// returns how many it processed.
EngineResult<std::size_t> backfill_batch(Connection& connection, std::int64_t watermark) {
  auto statement = connection.prepare(backfill_sql());
  if (!statement) return error_of(statement);
  statement->bind(1, watermark);
  std::size_t count = 0;
  std::size_t total = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return error_of(row);
    if (!*row) break;
    // Read in place: stored texts can be large, and only their parse is kept.
    auto text = statement->text_view_at(3);
    if (!text) return error_of(text);
    const std::size_t n = text->size();
    if (count >= 1 && total + n > backfill_batch_bytes) break;
    auto snapshot = StateSnapshot::deserialize(*text);
    if (!snapshot) return tl::make_unexpected(EngineError::json(std::move(snapshot.error())));
    sqlite::RowReader r(*statement);
    const std::int64_t id = r.int64();
    const std::string run_id = r.text();
    const std::string source_id = r.text();
    if (auto e = r.error()) return *e;
    if (auto inserted = insert(connection, id, run_id, source_id, *snapshot); !inserted)
      return error_of(inserted);
    total += n;
    ++count;
    if (total >= backfill_batch_bytes) break;
  }
  return count;
}

EngineResult<void> backfill(Connection& connection) {
  for (;;) {
    auto watermark = read_watermark(connection);
    if (!watermark) return error_of(watermark);
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return error_of(transaction);
    auto count = backfill_batch(connection, *watermark);
    if (!count) return error_of(count);
    if (auto r = transaction->commit(); !r) return r;
    if (*count == 0) return {};
  }
}

// Reads the order of the source's axes into the batch.
EngineResult<void> load_axis_order(Connection& connection, std::string_view run_id,
                                   std::string_view source_id, SourceBatch& batch) {
  auto select = connection.prepare(select_axis_order_sql);
  if (!select) return error_of(select);
  select->bind_static(1, run_id).bind_static(2, source_id);
  batch.axis_order.clear();
  for (;;) {
    auto row = select->step();
    if (!row) return error_of(row);
    if (!*row) return {};
    sqlite::RowReader r(*select);
    std::string name = r.text();
    AxisOrder order;
    order.ordered = r.int64() != 0;
    order.last_observed_at_ns = r.int64();
    order.last_value = r.int64();
    if (auto e = r.error()) return *e;
    batch.axis_order.insert_or_assign(std::move(name), order);
  }
}

// Writes the order of the axes the batch's snapshots changed.
EngineResult<void> write_axis_order(Connection& connection, std::string_view run_id,
                                    std::string_view source_id, SourceBatch& batch) {
  for (auto& [name, order] : batch.axis_order) {
    if (!order.changed) continue;
    auto upsert = connection.prepare(upsert_axis_order_sql);
    if (!upsert) return error_of(upsert);
    upsert->bind_static(1, run_id)
        .bind_static(2, source_id)
        .bind_static(3, name)
        .bind(4, std::int64_t{order.ordered ? 1 : 0})
        .bind(5, order.last_observed_at_ns)
        .bind(6, order.last_value);
    if (auto r = upsert->run(); !r) return r;
    order.changed = false;
  }
  return {};
}

// Reads what is registered for the run and source, once per batch.
EngineResult<void> load_registry(Connection& connection, std::string_view run_id,
                                 std::string_view source_id, SourceBatch& batch) {
  if (batch.loaded) return {};
  {
    auto select = connection.prepare(select_fields_sql);
    if (!select) return error_of(select);
    select->bind_static(1, run_id).bind_static(2, source_id);
    auto texts = sqlite::collect_rows(*select, sqlite::first_text);
    if (!texts) return error_of(texts);
    batch.paths = std::move(*texts);
  }
  ensure_sorted(batch.paths);
  {
    auto select = connection.prepare(select_source_axes_sql);
    if (!select) return error_of(select);
    select->bind_static(1, run_id).bind_static(2, source_id);
    auto texts = sqlite::collect_rows(*select, sqlite::first_text);
    if (!texts) return error_of(texts);
    batch.axes.clear();
    batch.axes.insert(std::make_move_iterator(texts->begin()),
                      std::make_move_iterator(texts->end()));
  }
  if (auto r = load_axis_order(connection, run_id, source_id, batch); !r) return r;
  {
    auto select = connection.prepare(select_word_paths_sql);
    if (!select) return error_of(select);
    select->bind_static(1, run_id).bind_static(2, source_id);
    auto texts = sqlite::collect_rows(*select, sqlite::first_text);
    if (!texts) return error_of(texts);
    batch.word_paths = std::move(*texts);
  }
  ensure_sorted(batch.word_paths);
  batch.loaded = true;
  return {};
}

// Registers the leaves the source has not registered yet, in path order:
// first come, first served up to the cap; a leaf past it is excluded.
// Returns the leaves registered now.
EngineResult<std::vector<const Leaf*>> register_paths(
    Connection& connection, std::int64_t snapshot_id, std::string_view run_id,
    std::string_view source_id, const Leaves& leaves, Exclusions& exclusions, bool& truncated,
    const std::vector<std::string>& registered) {
  std::vector<const Leaf*> added;
  auto statement = connection.prepare(insert_field_sql);
  if (!statement) return error_of(statement);
  auto old = registered.begin();
  for (const Leaf& leaf : leaves) {
    while (old != registered.end() && *old < leaf.path) ++old;
    if (old != registered.end() && *old == leaf.path) continue;
    if (registered.size() + added.size() >= max_registered_paths) {
      truncated = true;
      exclusions.insert(leaf.path);
      continue;
    }
    statement->reset()
        .bind_static(1, run_id)
        .bind_static(2, source_id)
        .bind_static(3, leaf.path)
        .bind(4, snapshot_id);
    if (auto r = statement->run(); !r) return error_of(r);
    added.push_back(&leaf);
  }
  return added;
}

// What a record holds at a path: a finite number, or a word.
struct Held {
  double value = 0;
  Word word = Word::none;
};

// What the state holds at `path` when discovery did not reach it: searched
// only under an exclusion (arrays, cut-off subtrees).
std::optional<Held> held_at(const json::Value& state, std::string_view path) {
  const json::Value* node = json_pointer::resolve(state, path);
  if (!node) return std::nullopt;
  if (node->is_string()) {
    if (const std::optional<Word> word = word_of(node->as_string())) return Held{0, *word};
    return std::nullopt;
  }
  if (const std::optional<double> value = node->to_f64()) return Held{*value, Word::none};
  return std::nullopt;
}

// The leaf at `path` of leaves sorted by path, moving `at` forward: the
// paths asked for must come in ascending order.
const Leaf* leaf_at(const Leaves& leaves, Leaves::const_iterator& at, std::string_view path) {
  while (at != leaves.end() && at->path < path) ++at;
  return at != leaves.end() && at->path == path ? &*at : nullptr;
}

// What the snapshot holds at `path`, among its sorted numbers and words or
// else under its exclusions.
std::optional<Held> held_of(const json::Value& state, const Leaf* number, const Leaf* word,
                            const Exclusions& exclusions, std::string_view path) {
  if (number) return Held{number->value, Word::none};
  if (word) return Held{0, word->word};
  if (!exclusions.empty()) return held_at(state, path);
  return std::nullopt;
}

// Records of lines in ascending path order, walking the batch's facts once
// instead of looking each path up.
class LineCursor {
 public:
  explicit LineCursor(std::map<std::string, LineFacts, std::less<>>& lines)
      : lines_(lines), at_(lines.begin()) {}
  void record(const std::string& path, std::int64_t snapshot_id, Word word) {
    while (at_ != lines_.end() && at_->first < path) ++at_;
    if (at_ == lines_.end() || at_->first != path)
      at_ = lines_.emplace_hint(at_, path, LineFacts{});
    at_->second.record(snapshot_id, word);
  }

 private:
  std::map<std::string, LineFacts, std::less<>>& lines_;
  std::map<std::string, LineFacts, std::less<>>::iterator at_;
};

// Adds to the batch the value of every registered path, old and new, in path
// order, and the record of its line. A path discovery reached has its value
// among the leaves already; one it did not reach can only lie under an
// exclusion (arrays, cut-off subtrees), so the state is searched only then.
void add_values(std::int64_t snapshot_id, const json::Value& state, const Leaves& leaves,
                const Leaves& words, const Exclusions& exclusions,
                const std::vector<const Leaf*>& added, SourceBatch& batch) {
  const std::vector<std::string>& registered = batch.paths;
  LineCursor lines(batch.lines);
  auto old = registered.begin();
  auto fresh = added.begin();
  auto leaf = leaves.begin();
  auto word = words.begin();
  while (old != registered.end() || fresh != added.end()) {
    const bool take_old =
        fresh == added.end() || (old != registered.end() && *old < (*fresh)->path);
    const std::string& path = take_old ? *old++ : (*fresh++)->path;
    const std::optional<Held> held =
        held_of(state, leaf_at(leaves, leaf, path), leaf_at(words, word, path), exclusions, path);
    if (!held) continue;
    if (held->word == Word::none) batch.values.push_back({snapshot_id, path, held->value});
    lines.record(path, snapshot_id, held->word);
  }
}

// Merges the paths registered now into the batch's sorted list.
void merge_registered(std::vector<std::string>& registered, const std::vector<const Leaf*>& added) {
  if (added.empty()) return;
  std::vector<std::string> merged;
  merged.reserve(registered.size() + added.size());
  auto fresh = added.begin();
  for (std::string& old : registered) {
    while (fresh != added.end() && (*fresh)->path < old) merged.push_back((*fresh++)->path);
    merged.push_back(std::move(old));
  }
  while (fresh != added.end()) merged.push_back((*fresh++)->path);
  registered = std::move(merged);
}

// Registers the new leaf paths of the source, then adds the value of every
// registered path the snapshot holds to the batch.
EngineResult<void> index_fields(Connection& connection, std::int64_t snapshot_id,
                                std::string_view run_id, std::string_view source_id,
                                const json::Value& state, const Leaves& leaves, const Leaves& words,
                                Exclusions& exclusions, bool& truncated, SourceBatch& batch) {
  auto added = register_paths(connection, snapshot_id, run_id, source_id, leaves, exclusions,
                              truncated, batch.paths);
  if (!added) return error_of(added);
  add_values(snapshot_id, state, leaves, words, exclusions, *added, batch);
  merge_registered(batch.paths, *added);
  return {};
}

bool holds(const std::vector<std::string>& sorted, std::string_view path) {
  return std::binary_search(sorted.begin(), sorted.end(), path);
}

LineFacts& facts_of(SourceBatch& batch, const std::string& path) {
  auto at = batch.lines.find(path);
  if (at == batch.lines.end()) at = batch.lines.emplace(path, LineFacts{}).first;
  return at->second;
}

// Records the lines that words registered and no number did (their records
// after `index_fields` added the registered paths'), then registers the
// paths of words no line has, up to the source's cap. Both are rare: a field
// that held a word before any number.
EngineResult<void> index_word_lines(Connection& connection, std::int64_t snapshot_id,
                                    std::string_view run_id, std::string_view source_id,
                                    const json::Value& state, const Leaves& leaves,
                                    const Leaves& words, const Exclusions& exclusions,
                                    SourceBatch& batch) {
  auto leaf = leaves.begin();
  auto word = words.begin();
  for (const std::string& path : batch.word_paths) {
    const Leaf* number = leaf_at(leaves, leaf, path);
    const Leaf* text = leaf_at(words, word, path);
    if (holds(batch.paths, path)) continue;
    if (const std::optional<Held> held = held_of(state, number, text, exclusions, path))
      facts_of(batch, path).record(snapshot_id, held->word);
  }
  for (const Leaf& text : words) {
    if (holds(batch.paths, text.path) || holds(batch.word_paths, text.path)) continue;
    if (batch.word_paths.size() >= max_registered_word_paths) continue;
    auto add = connection.prepare(insert_word_path_sql);
    if (!add) return error_of(add);
    add->bind_static(1, run_id).bind_static(2, source_id).bind_static(3, text.path);
    if (auto r = add->run(); !r) return r;
    batch.word_paths.insert(
        std::upper_bound(batch.word_paths.begin(), batch.word_paths.end(), text.path), text.path);
    facts_of(batch, text.path).record(snapshot_id, text.word);
  }
  return {};
}

// A line's row as `finish` writes it: the batch's facts of the line.
struct LineRow {
  const std::string* path;
  const LineFacts* facts;
};

// Merges the batch's facts of every line into chart_lines, in statements of
// up to `rows_per_insert` rows, and empties them.
EngineResult<void> write_lines(Connection& connection, std::string_view run_id,
                               std::string_view source_id, SourceBatch& batch) {
  static const RowInserts upserts(insert_lines_head, line_columns, upsert_lines_tail);
  std::vector<LineRow> rows;
  rows.reserve(batch.lines.size());
  for (const auto& [path, facts] : batch.lines) rows.push_back({&path, &facts});
  const auto id_or_null = [](std::int64_t id) {
    return id == 0 ? std::nullopt : std::optional<std::int64_t>(id);
  };
  auto written = write_rows(
      connection, upserts, rows, true, [&](sqlite::Statement& st, int i, const LineRow& row) {
        const LineFacts& f = *row.facts;
        const bool word = f.last_word != Word::none;
        st.bind_static(i, run_id)
            .bind_static(i + 1, source_id)
            .bind_static(i + 2, *row.path)
            .bind(i + 3, f.first_id)
            .bind(i + 4, f.numbers)
            .bind(i + 5, f.words)
            .bind(i + 6, f.last_id)
            .bind(i + 7, std::int64_t{static_cast<std::uint8_t>(f.last_word)})
            .bind(i + 8, word ? id_or_null(f.since_id) : std::nullopt)
            .bind(i + 9, word ? id_or_null(f.turned_id) : std::nullopt)
            .bind(i + 10,
                  word ? std::optional<std::int64_t>(static_cast<std::uint8_t>(f.turned_word))
                       : std::nullopt);
      });
  batch.lines.clear();
  return written;
}

// Registers the new axis names of the source, adds the snapshot's named axes
// to the batch and records them in the order of the registered ones.
EngineResult<void> index_axes(Connection& connection, std::int64_t snapshot_id,
                              std::string_view run_id, std::string_view source_id,
                              const StateSnapshot& snapshot, bool& truncated, SourceBatch& batch) {
  std::set<std::string, std::less<>>& registered = batch.axes;
  for (const auto& [name, value] : snapshot.axes) {
    if (name == elapsed_axis || name == wall_time_axis) continue;
    batch.axis_values.push_back({snapshot_id, name, value});
    if (!registered.contains(name)) {
      if (registered.size() >= max_registered_axes) {
        truncated = true;
        continue;
      }
      auto add = connection.prepare(insert_source_axis_sql);
      if (!add) return error_of(add);
      add->bind_static(1, run_id).bind_static(2, source_id).bind_static(3, name);
      if (auto r = add->run(); !r) return r;
      registered.insert(name);
    }
    auto order = batch.axis_order.find(name);
    if (order == batch.axis_order.end())
      batch.axis_order.emplace(name, AxisOrder{snapshot.observed_at_ns, value, true, true});
    else
      order->second.record(snapshot.observed_at_ns, value);
  }
  return {};
}

// The exclusion list as stored: compact JSON, or the whole-state list (and
// `truncated`) when it would be longer than its cap.
std::string exclusions_text(const Exclusions& exclusions, bool& truncated) {
  std::string text;
  {
    json::Writer writer(text);
    writer.begin_array();
    for (const std::string& e : exclusions) writer.string(e);
    writer.end_array();
  }
  if (text.size() > max_exclusions_bytes) {
    text = whole_state_exclusions;
    truncated = true;
  }
  return text;
}

// Adds one indexed snapshot to what the batch adds to its run's row.
void count_snapshot(SourceBatch& batch, std::int64_t snapshot_id, std::int64_t observed_at_ns,
                    bool truncated) {
  if (batch.snapshots == 0) {
    batch.first_observed_at_ns = observed_at_ns;
    batch.last_observed_at_ns = observed_at_ns;
  }
  batch.first_observed_at_ns = std::min(batch.first_observed_at_ns, observed_at_ns);
  batch.last_observed_at_ns = std::max(batch.last_observed_at_ns, observed_at_ns);
  batch.truncated = batch.truncated || truncated;
  batch.last_id = std::max(batch.last_id, snapshot_id);
  ++batch.snapshots;
}

}  // namespace

std::optional<Word> word_of(std::string_view text) {
  if (text == "NaN") return Word::nan;
  if (text == "Infinity") return Word::infinity;
  if (text == "-Infinity") return Word::negative_infinity;
  return std::nullopt;
}

std::string_view word_text(Word word) {
  switch (word) {
    case Word::nan: return "NaN";
    case Word::infinity: return "Infinity";
    case Word::negative_infinity: return "-Infinity";
    case Word::none: return {};
  }
  return {};
}

void LineFacts::record(std::int64_t snapshot_id, Word word) {
  if (numbers + words == 0) first_id = snapshot_id;
  if (word == Word::none) {
    ++numbers;
    since_id = 0;
    turned_id = 0;
    turned_word = Word::none;
  } else {
    ++words;
    if (last_word != word) since_id = snapshot_id;
    if (last_word == Word::none) {
      turned_id = snapshot_id;
      turned_word = word;
    }
  }
  last_id = snapshot_id;
  last_word = word;
}

void AxisOrder::record(std::int64_t observed_at_ns, std::int64_t value) {
  if (!ordered) return;
  // Indexed after the last, this one comes after it in the order of times
  // then ids unless its time is earlier.
  ordered = observed_at_ns >= last_observed_at_ns && value >= last_value;
  last_observed_at_ns = observed_at_ns;
  last_value = value;
  changed = true;
}

LineFacts merge(const LineFacts& before, const LineFacts& after) {
  if (after.numbers + after.words == 0) return before;
  if (before.numbers + before.words == 0) return after;
  LineFacts out = after;
  out.first_id = before.first_id;
  out.numbers += before.numbers;
  out.words += before.words;
  // A final run that spans all of `after` continues one of `before`.
  if (after.since_id != 0 && after.since_id == after.first_id &&
      before.last_word == after.last_word)
    out.since_id = before.since_id;
  if (after.turned_id != 0 && after.turned_id == after.first_id && before.last_word != Word::none) {
    out.turned_id = before.turned_id;
    out.turned_word = before.turned_word;
  }
  return out;
}

void discover(std::string& path, const json::Value& value, Leaves& leaves, std::uint64_t& visited,
              bool& truncated, Exclusions& exclusions, Leaves* words) {
  ++visited;
  if (visited > max_visited_nodes || path.size() > max_path_bytes) {
    truncated = true;
    exclusions.emplace(parent_of(path));
    return;
  }
  switch (value.kind()) {
    case json::Value::Kind::number: {
      if (leaves.size() >= max_leaves) {
        truncated = true;
        exclusions.insert(path);
        return;
      }
      // Empty for a number beyond the double range: not finite, not charted.
      if (auto v = value.to_f64()) leaves.push_back(Leaf{path, *v});
      return;
    }
    case json::Value::Kind::string: {
      if (!words || words->size() >= max_word_leaves) return;
      if (const std::optional<Word> word = word_of(value.as_string()))
        words->push_back(Leaf{path, 0, *word});
      return;
    }
    case json::Value::Kind::array:
      // Elements have no stable identity across snapshots; charts skip them.
      exclusions.insert(path);
      return;
    case json::Value::Kind::object: {
      const json::Object& object = value.as_object();
      if (object.size() > max_object_members) {
        truncated = true;
        exclusions.insert(path);
        return;
      }
      const std::size_t base = path.size();
      for (const auto& member : object) {
        if (visited >= max_visited_nodes) {
          truncated = true;
          exclusions.insert(path);
          return;
        }
        path.push_back('/');
        json_pointer::append_token(path, member.key);
        discover(path, member.value, leaves, visited, truncated, exclusions, words);
        path.resize(base);
      }
      return;
    }
    default: return;
  }
}

EngineResult<void> initialize(sqlite::Connection& connection) {
  auto current = index_is_current(connection);
  if (!current) return error_of(current);
  if (!*current) {
    if (auto r = rebuild(connection); !r) return r;
  }
  return backfill(connection);
}

EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot) {
  SourceBatch batch;
  if (auto r = insert(connection, snapshot_id, run_id, source_id, snapshot, batch); !r) return r;
  return finish(connection, run_id, source_id, batch);
}

EngineResult<void> insert(sqlite::Connection& connection, std::int64_t snapshot_id,
                          std::string_view run_id, std::string_view source_id,
                          const StateSnapshot& snapshot, SourceBatch& batch) {
  if (auto r = load_registry(connection, run_id, source_id, batch); !r) return r;
  Leaves leaves;
  Leaves words;
  Exclusions exclusions;
  bool truncated = false;
  {
    std::string path;
    std::uint64_t visited = 0;
    discover(path, snapshot.state, leaves, visited, truncated, exclusions, &words);
  }
  const auto by_path = [](const Leaf& a, const Leaf& b) { return a.path < b.path; };
  std::sort(leaves.begin(), leaves.end(), by_path);
  std::sort(words.begin(), words.end(), by_path);

  if (auto r = index_fields(connection, snapshot_id, run_id, source_id, snapshot.state, leaves,
                            words, exclusions, truncated, batch);
      !r)
    return r;
  if (!words.empty() || !batch.word_paths.empty()) {
    if (auto r = index_word_lines(connection, snapshot_id, run_id, source_id, snapshot.state,
                                  leaves, words, exclusions, batch);
        !r)
      return r;
  }
  if (auto r = index_axes(connection, snapshot_id, run_id, source_id, snapshot, truncated, batch);
      !r)
    return r;
  std::string exclusions_json = exclusions_text(exclusions, truncated);
  batch.observations.push_back({snapshot_id, truncated, std::move(exclusions_json)});
  count_snapshot(batch, snapshot_id, snapshot.observed_at_ns, truncated);
  return write_batch_rows(connection, batch, false);
}

EngineResult<void> finish(sqlite::Connection& connection, std::string_view run_id,
                          std::string_view source_id, SourceBatch& batch) {
  if (auto r = write_batch_rows(connection, batch, true); !r) return r;
  if (auto r = write_lines(connection, run_id, source_id, batch); !r) return r;
  if (auto r = write_axis_order(connection, run_id, source_id, batch); !r) return r;
  if (batch.snapshots == 0) return {};
  auto run = connection.prepare(upsert_run_sql);
  if (!run) return error_of(run);
  run->bind_static(1, run_id)
      .bind(2, batch.snapshots)
      .bind(3, batch.first_observed_at_ns)
      .bind(4, batch.last_observed_at_ns)
      .bind(5, std::int64_t{batch.truncated ? 1 : 0});
  if (auto r = run->run(); !r) return r;

  auto watermark = connection.prepare(update_watermark_sql);
  if (!watermark) return error_of(watermark);
  watermark->bind(1, batch.last_id);
  if (auto r = watermark->run(); !r) return r;
  batch.snapshots = 0;
  batch.truncated = false;
  batch.last_id = 0;
  return {};
}

}  // namespace wem::chart_index
