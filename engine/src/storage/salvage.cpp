#include "storage/salvage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "storage/id_reservation.hpp"
#include "storage/snapshot_store.hpp"
#include "storage/sqlite.hpp"
#include "wem/core/clock.hpp"

namespace wem {
namespace {

using IdSpan = SalvageReport::IdSpan;

// The tables copied row by row; the others (the latest-snapshot table, the
// chart index) are derived from them.
constexpr std::array<std::string_view, 3> copied_tables = {"snapshots", "snapshot_cursors",
                                                           "snapshot_gaps"};
// Rows get ids from 1 on; a span of lost ids that reaches the end has none.
constexpr std::int64_t first_rowid = 1;
constexpr std::int64_t last_rowid = std::numeric_limits<std::int64_t>::max();

// A failure of reading a row of the damaged store, or of a row that reads
// as something the new store refuses: the row is lost, the salvage goes on.
// Anything else (the new store's disk is full, say) stops the salvage.
bool is_unreadable(const EngineError& error) {
  const auto* sqlite = error.get_if<EngineError::Sqlite>();
  if (sqlite == nullptr) return false;
  const int code = sqlite->error.extended_code;
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return true;
    default:
      return code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ ||
             code == SQLITE_IOERR_CORRUPTFS;
  }
}

// Copies the rows of one table of the damaged store into the same table of
// the new one, on two connections: a connection that met damage is left to
// read only, and the new store's writes never wait on it.
class TableCopy {
 public:
  TableCopy(sqlite::Connection& from, sqlite::Connection& to, std::string_view table)
      : from_(from),
        to_(to),
        table_(table),
        scan_sql_("SELECT rowid, * FROM " + table_ + " WHERE rowid >= ?1 ORDER BY rowid"),
        seek_sql_("SELECT rowid FROM " + table_ + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1") {}

  // Copies every row that reads; the spans of ids it could not read.
  EngineResult<std::vector<IdSpan>> run();

 private:
  // How far a scan from an id got: the last id it copied (one less than
  // where it began when none), and whether it read to the table's end.
  struct Scanned {
    std::int64_t last = 0;
    bool to_the_end = false;
  };
  // Where a lookup of an id lands: on a row (its id), past the last row, or
  // on damage.
  struct Landing {
    bool read = false;
    std::optional<std::int64_t> rowid;
  };
  // Copies the rows from `first` on, in order, up to the first that does
  // not read; a row the new store refuses (garbage that read as a row) is
  // lost alone.
  EngineResult<Scanned> copy_from(std::int64_t first, std::vector<IdSpan>& lost);
  // Inserts the row `row` holds (its columns after the rowid).
  EngineResult<void> insert(const sqlite::Statement& row);
  EngineResult<Landing> seek(std::int64_t id);
  // The first landing at or after `from` that reads: past the damaged
  // pages, whose lookups fail.
  EngineResult<Landing> next_readable(std::int64_t from);

  sqlite::Connection& from_;
  sqlite::Connection& to_;
  std::string table_;
  std::string scan_sql_;
  std::string seek_sql_;
  std::string insert_sql_;  // made once the column count is known
};

EngineResult<void> TableCopy::insert(const sqlite::Statement& row) {
  const int columns = row.column_count() - 1;
  if (insert_sql_.empty()) {
    insert_sql_ = "INSERT INTO " + table_ + " VALUES (";
    for (int i = 1; i <= columns; ++i) insert_sql_ += (i > 1 ? ",?" : "?") + std::to_string(i);
    insert_sql_ += ")";
  }
  auto st = to_.prepare(insert_sql_);
  if (!st) return error_of(st);
  for (int i = 1; i <= columns; ++i) {
    switch (row.column_type(i)) {
      case sqlite::ColumnType::integer: st->bind(i, row.column_int64(i)); break;
      case sqlite::ColumnType::real: st->bind(i, row.column_double(i)); break;
      case sqlite::ColumnType::null: st->bind_null(i); break;
      default: st->bind(i, row.column_text(i)); break;
    }
  }
  return st->run();
}

EngineResult<TableCopy::Scanned> TableCopy::copy_from(std::int64_t first,
                                                      std::vector<IdSpan>& lost) {
  auto st = from_.prepare(scan_sql_);
  if (!st) return error_of(st);
  st->bind(1, first);
  Scanned scanned{first - 1, false};
  for (;;) {
    auto more = st->step();
    if (!more) {
      if (is_unreadable(more.error())) return scanned;
      return error_of(more);
    }
    if (!*more) {
      scanned.to_the_end = true;
      return scanned;
    }
    const std::int64_t rowid = st->column_int64(0);
    if (auto r = insert(*st); !r) {
      if (!is_unreadable(r.error())) return error_of(r);
      lost.push_back({rowid, rowid});
    }
    scanned.last = rowid;
  }
}

EngineResult<TableCopy::Landing> TableCopy::seek(std::int64_t id) {
  auto st = from_.prepare(seek_sql_);
  if (!st) return error_of(st);
  auto row = st->bind(1, id).step();
  if (!row) {
    if (is_unreadable(row.error())) return Landing{};
    return error_of(row);
  }
  if (!*row) return Landing{true, std::nullopt};
  return Landing{true, st->column_int64(0)};
}

EngineResult<TableCopy::Landing> TableCopy::next_readable(std::int64_t from) {
  // Doubling steps past the damage, then a bisection back to its end.
  std::int64_t failed = from - 1;
  std::int64_t probe = from;
  std::int64_t step = 1;
  auto landing = seek(probe);
  for (;;) {
    if (!landing) return landing;
    if (landing->read) break;
    failed = probe;
    if (step > last_rowid - probe) return Landing{true, std::nullopt};
    probe += step;
    step = step > last_rowid / 2 ? last_rowid : 2 * step;
    landing = seek(probe);
  }
  Landing found = *landing;
  while (probe - failed > 1) {
    const std::int64_t middle = failed + (probe - failed) / 2;
    auto at = seek(middle);
    if (!at) return at;
    if (at->read) {
      probe = middle;
      found = *at;
    } else {
      failed = middle;
    }
  }
  return found;
}

EngineResult<std::vector<IdSpan>> TableCopy::run() {
  std::vector<IdSpan> lost;
  std::int64_t at = first_rowid;
  for (;;) {
    auto scanned = copy_from(at, lost);
    if (!scanned) return error_of(scanned);
    if (scanned->to_the_end || scanned->last == last_rowid) return lost;
    const std::int64_t after = scanned->last + 1;
    auto next = next_readable(after);
    if (!next) return error_of(next);
    if (!next->rowid) {
      lost.push_back({after, last_rowid});
      return lost;
    }
    if (*next->rowid == after) {
      // Its id reads but the row does not (a damaged page of its text).
      lost.push_back({after, after});
      if (after == last_rowid) return lost;
      at = after + 1;
      continue;
    }
    lost.push_back({after, *next->rowid - 1});
    at = *next->rowid;
  }
}

// Each stretch of sequences of a session that the new store neither holds
// nor explains by a gap recorded before: between two stored sequences,
// before the first, and after the last up to the session's cursor.
constexpr std::string_view missing_sql =
    "WITH stored AS (SELECT source_id, source_session_id, sequence, "
    "LAG(sequence, 1, -1) OVER (PARTITION BY source_id, source_session_id ORDER BY sequence) "
    "AS previous FROM snapshots),\n"
    "holes(source_id, source_session_id, first, end) AS ("
    "SELECT source_id, source_session_id, previous + 1, sequence FROM stored "
    "WHERE sequence > previous + 1\n"
    "UNION ALL SELECT c.source_id, c.source_session_id, COALESCE((SELECT MAX(s.sequence) + 1 "
    "FROM snapshots s WHERE s.source_id = c.source_id "
    "AND s.source_session_id = c.source_session_id), 0), c.next_sequence "
    "FROM snapshot_cursors c)\n"
    "SELECT source_id, source_session_id, first, end FROM holes h WHERE end > first "
    "AND NOT EXISTS (SELECT 1 FROM snapshot_gaps g WHERE g.source_id = h.source_id "
    "AND g.source_session_id = h.source_session_id AND g.expected_sequence <= h.first "
    "AND g.oldest_sequence >= h.end) ORDER BY 1, 2, 3";

constexpr std::string_view record_missing_sql =
    "INSERT INTO snapshot_gaps(source_id, source_session_id, expected_sequence, "
    "oldest_sequence, observed_at_ns) VALUES (?1, ?2, ?3, ?4, ?5)";

// The latest-snapshot table goes, to be filled from the rows by the store's
// next opening, as for a store written before the table existed.
constexpr std::string_view drop_heads_sql = "DROP TABLE snapshot_heads";

constexpr std::string_view old_highest_id_sql =
    "SELECT seq FROM sqlite_sequence WHERE name = 'snapshots'";

EngineResult<std::vector<SalvageReport::Missing>> record_missing(sqlite::Connection& db) {
  auto st = db.prepare(missing_sql);
  if (!st) return error_of(st);
  auto missing = sqlite::collect_rows(*st, [](const sqlite::Statement& row) {
    sqlite::RowReader r(row);
    SalvageReport::Missing m;
    m.source_id = r.text();
    m.source_session_id = r.text();
    m.first = r.int64();
    m.end = r.int64();
    if (auto e = r.error()) return EngineResult<SalvageReport::Missing>(*e);
    return EngineResult<SalvageReport::Missing>(std::move(m));
  });
  if (!missing) return missing;
  auto insert = db.prepare(record_missing_sql);
  if (!insert) return error_of(insert);
  for (const auto& m : *missing) {
    insert->bind(1, m.source_id).bind(2, m.source_session_id).bind(3, m.first).bind(4, m.end);
    if (auto r = insert->bind(5, now_ns()).run(); !r) return error_of(r);
    insert->reset();
  }
  return missing;
}

// Copies the tables and records what is missing, in one transaction of the
// new store.
EngineResult<void> copy_into_fresh(sqlite::Connection& from, sqlite::Connection& to,
                                   SalvageReport& report) {
  auto tx = sqlite::Transaction::begin(to);
  if (!tx) return error_of(tx);
  for (std::string_view table : copied_tables) {
    auto lost = TableCopy(from, to, table).run();
    if (!lost) return error_of(lost);
    if (table == copied_tables.front()) report.unreadable_ids = std::move(*lost);
  }
  auto missing = record_missing(to);
  if (!missing) return error_of(missing);
  report.missing = std::move(*missing);
  if (auto r = to.exec(drop_heads_sql); !r) return r;
  auto count = to.prepare("SELECT COUNT(*) FROM snapshots");
  if (!count) return error_of(count);
  auto n = count->single_int64("COUNT(*) returned no row");
  if (!n) return error_of(n);
  report.snapshots = static_cast<std::uint64_t>(*n);
  count->reset();
  return tx->commit();
}

// The highest id the damaged store's own record gives, when it reads.
std::optional<std::int64_t> old_highest_id(sqlite::Connection& db) {
  auto st = db.prepare(old_highest_id_sql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

}  // namespace

EngineResult<SalvageReport> salvage_snapshot_store(const std::filesystem::path& damaged,
                                                   const std::filesystem::path& into) {
  std::error_code ec;
  if (std::filesystem::exists(into, ec) || ec)
    return tl::make_unexpected(EngineError::io(
        ec ? ec : std::make_error_code(std::errc::file_exists), "creating " + into.string()));
  {
    // Made as any new store is; its id reservation, kept beside it, holds.
    auto fresh = SnapshotStore::open(into);
    if (!fresh) return error_of(fresh);
  }
  auto from = sqlite::Connection::open(damaged.string());
  if (!from) return error_of(from);
  // The damage is known: the salvage says what it lost itself.
  (*from)->expect_damage();
  SalvageReport report;
  {
    auto to = sqlite::Connection::open(into.string());
    if (!to) return error_of(to);
    if (auto r = copy_into_fresh(**from, **to, report); !r) return error_of(r);
  }
  if (const auto highest = old_highest_id(**from)) {
    IdReservation ids = IdReservation::read(into);
    if (auto r = ids.cover(*highest); !r) return error_of(r);
  }
  // Opened as the engine will open it: the latest-snapshot table and the
  // chart index are built from the rows.
  auto store = SnapshotStore::open(into);
  if (!store) return error_of(store);
  return report;
}

std::string SalvageReport::text() const {
  std::string out = "Recovered " + std::to_string(snapshots) + " snapshots.\n";
  for (const IdSpan& span : unreadable_ids) {
    out += "Snapshot ids " + std::to_string(span.first);
    out += span.last == last_rowid ? " and above" : " to " + std::to_string(span.last);
    out += " could not be read (damaged pages).\n";
  }
  for (const Missing& m : missing)
    out += "Missing, recorded as a gap: source " + m.source_id + ", session " +
           m.source_session_id + ", sequences " + std::to_string(m.first) + " to " +
           std::to_string(m.end - 1) + ".\n";
  return out;
}

}  // namespace wem
