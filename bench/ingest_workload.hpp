// What the ingestion benchmarks share: the generated training states, the
// snapshots that carry them, and the floor that stores the same rows through
// the raw SQLite API.
//
// A state is about `target_state_bytes` of compact JSON with
// `numeric_leaves` numbers in nested objects. The floor inserts, per
// observation, its row of `snapshots` (compact text written beforehand) and
// one `chart_values` row per numeric leaf (values found beforehand), into
// tables declared as the store declares them, with statements prepared once,
// one transaction per page, on a database with the store's settings (WAL,
// synchronous FULL, temp_store MEMORY, foreign keys on). The store's larger
// page cache and its checkpoints off the commit path are not the floor's:
// they are part of what the store does better or worse than the floor.
//
// Everything here exits the process on failure: a benchmark that cannot set
// itself up has nothing to report.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rng.hpp"
#include "storage/chart_index.hpp"
#include "wem/core/clock.hpp"
#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::bench {

inline constexpr int numeric_leaves = 16;
inline constexpr std::size_t target_state_bytes = 2048;
inline constexpr std::uint64_t workload_seed = 0x5eed'2024'0105ULL;
inline constexpr std::int64_t first_observed_at_ns = 1'718'000'000'000'000'000;
inline constexpr std::int64_t observation_period_ns = 250'000'000;

[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

inline std::filesystem::path fresh_dir(const std::filesystem::path& base, const char* name) {
  std::filesystem::path dir = base / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// CPU time of this thread: steadier than wall time on a busy machine, and
// free of the disk's waits, so it shows the work each side does itself.
inline double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline json::Object object(std::vector<json::Object::Member> members) {
  return json::Object::from_members(std::move(members));
}

// Sixteen numbers in nested objects, and text that brings the compact state
// to about `target_state_bytes`.
inline json::Value training_state(Rng& rng, std::int64_t step) {
  json::Object state = object({
      {"data", object({{"samples_seen", json::Value(step * 256)},
                       {"tokens_per_sec", json::Value(rng.between(180000.0, 200000.0))},
                       {"tokens_seen", json::Value(step * 256 * 2048)}})},
      {"gpu", object({{"mem_allocated_bytes", json::Value(std::int64_t{30'000'000'000} + step)},
                      {"mem_reserved_bytes", json::Value(std::int64_t{34'000'000'000})},
                      {"utilization", json::Value(rng.between(0.85, 0.99))}})},
      {"loss", object({{"aux_z", json::Value(rng.between(1e-4, 3e-4))},
                       {"ema", json::Value(rng.between(2.0, 2.1))},
                       {"train", json::Value(rng.between(2.0, 2.2))}})},
      {"optim", object({{"beta2", json::Value(0.95)},
                        {"grad_norm", object({{"attn", json::Value(rng.between(0.1, 0.6))},
                                              {"mlp", json::Value(rng.between(0.2, 0.9))},
                                              {"total", json::Value(rng.between(0.5, 1.5))}})},
                        {"loss_scale", json::Value(65536.0)},
                        {"lr", json::Value(rng.between(1e-4, 3e-4))},
                        {"scheduler", json::Value("linear")}})},
      {"step", json::Value(step)},
      {"host", json::Value("trainer-node-07.cluster.internal")},
      {"phase", json::Value("train")},
      {"tags", json::Value(json::Array{"baseline", "linear-lr", "sweep-17"})},
  });
  const std::size_t bytes = json::to_string(json::Value(state)).size();
  const std::size_t pad = target_state_bytes > bytes + 12 ? target_state_bytes - bytes - 12 : 0;
  std::string note = "status: epoch 3, shard 417 of 1024, no anomalies; ";
  while (note.size() < pad) note += note;
  note.resize(pad);
  state.insert_or_assign("note", json::Value(std::move(note)));
  return json::Value(std::move(state));
}

// Observation number `sequence` of a session: a training state at step
// sequence * 10, observed every `observation_period_ns`.
inline StateSnapshot training_snapshot(Rng& rng, const std::string& session,
                                       std::uint64_t sequence) {
  StateSnapshot s;
  s.source_session_id = session;
  s.sequence = sequence;
  s.observed_at_ns =
      first_observed_at_ns + static_cast<std::int64_t>(sequence) * observation_period_ns;
  s.axes.insert_or_assign("epoch", 3);
  s.axes.insert_or_assign("step", static_cast<std::int64_t>(sequence) * 10);
  s.state = training_state(rng, static_cast<std::int64_t>(sequence) * 10);
  return s;
}

// The numeric leaves of a state, as the chart index finds them.
inline chart_index::Leaves leaves_of(const json::Value& state) {
  chart_index::Leaves leaves;
  chart_index::Exclusions exclusions;
  std::string path;
  std::uint64_t visited = 0;
  bool truncated = false;
  chart_index::discover(path, state, leaves, visited, truncated, exclusions);
  if (leaves.size() != numeric_leaves)
    die("bench", "state has " + std::to_string(leaves.size()) + " numeric leaves, not " +
                     std::to_string(numeric_leaves));
  return leaves;
}

// A descriptor matching `source`'s registration, in the workload's project.
inline SnapshotDescriptor descriptor_for(const Source& source, std::string session) {
  return testing::descriptor_of(source, std::move(session), "lm", "lm-1b3");
}

inline void sqlite_check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    die("floor", std::string(what) + ": " + sqlite3_errmsg(db));
}

inline void sqlite_exec(sqlite3* db, const char* sql) {
  sqlite_check(db, sqlite3_exec(db, sql, 0, 0, 0), sql);
}

// The floor's tables, declared as the store declares them.
inline constexpr const char* floor_schema =
    "CREATE TABLE snapshots(id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL,"
    " source_id TEXT NOT NULL, source_session_id TEXT NOT NULL,"
    " sequence INTEGER NOT NULL CHECK(sequence >= 0), observed_at_ns INTEGER NOT NULL,"
    " ingested_at_ns INTEGER NOT NULL, snapshot_json TEXT NOT NULL,"
    " UNIQUE(source_id, source_session_id, sequence));"
    "CREATE INDEX snapshot_run_history ON snapshots(run_id, id DESC);"
    "CREATE INDEX snapshot_source_latest ON snapshots(run_id, source_id, id DESC);"
    "CREATE INDEX snapshot_observation ON snapshots(run_id, observed_at_ns, id);"
    "CREATE INDEX snapshot_projection_order ON snapshots(run_id, source_id, observed_at_ns, id);"
    "CREATE TABLE chart_values(snapshot_id INTEGER NOT NULL REFERENCES snapshots(id),"
    " path TEXT NOT NULL, value REAL NOT NULL, PRIMARY KEY(snapshot_id,path));";

// The floor on `dir`/snapshots.db (a new database). Not thread-safe.
class Floor {
 public:
  explicit Floor(const std::filesystem::path& dir) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2((dir / "snapshots.db").c_str(), &db_, flags, nullptr) != SQLITE_OK)
      die("floor", "cannot open the floor's database");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    sqlite_exec(db_, "PRAGMA foreign_keys = ON");
    sqlite_exec(db_, "PRAGMA journal_mode = WAL");
    sqlite_exec(db_, "PRAGMA synchronous = FULL");
    sqlite_exec(db_, "PRAGMA temp_store = MEMORY");
    sqlite_exec(db_, floor_schema);
    sqlite_check(db_,
                 sqlite3_prepare_v2(db_,
                                    "INSERT INTO snapshots(run_id,source_id,source_session_id,"
                                    "sequence,observed_at_ns,ingested_at_ns,snapshot_json) "
                                    "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                                    -1, &insert_row_, nullptr),
                 "prepare");
    sqlite_check(db_,
                 sqlite3_prepare_v2(db_,
                                    "INSERT INTO chart_values(snapshot_id,path,value) "
                                    "VALUES (?,?,?)",
                                    -1, &insert_value_, nullptr),
                 "prepare");
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;
  ~Floor() {
    sqlite3_finalize(insert_row_);
    sqlite3_finalize(insert_value_);
    sqlite3_close(db_);
  }

  // Stores one page of `source` in session `session`: observation i is
  // `snapshots[i]` with compact text `texts[i]` and numeric leaves
  // `leaves[i]` (the three spans have the same length).
  void store(const Source& source, std::string_view session,
             std::span<const StateSnapshot> snapshots, std::span<const std::string> texts,
             std::span<const chart_index::Leaves> leaves) {
    sqlite_exec(db_, "BEGIN DEFERRED");
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      const StateSnapshot& s = snapshots[i];
      const std::string& text = texts[i];
      sqlite3_bind_text(insert_row_, 1, source.run_id.data(), (int)source.run_id.size(),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_row_, 2, source.id.data(), (int)source.id.size(), SQLITE_STATIC);
      sqlite3_bind_text(insert_row_, 3, session.data(), (int)session.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_row_, 4, static_cast<sqlite3_int64>(s.sequence));
      sqlite3_bind_int64(insert_row_, 5, s.observed_at_ns);
      sqlite3_bind_int64(insert_row_, 6, now_ns());
      sqlite3_bind_text(insert_row_, 7, text.data(), (int)text.size(), SQLITE_STATIC);
      sqlite_check(db_, sqlite3_step(insert_row_), "insert snapshot");
      sqlite3_reset(insert_row_);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
      for (const auto& leaf : leaves[i]) {
        sqlite3_bind_int64(insert_value_, 1, id);
        sqlite3_bind_text(insert_value_, 2, leaf.path.data(), (int)leaf.path.size(), SQLITE_STATIC);
        sqlite3_bind_double(insert_value_, 3, leaf.value);
        sqlite_check(db_, sqlite3_step(insert_value_), "insert value");
        sqlite3_reset(insert_value_);
      }
    }
    sqlite_exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_row_ = nullptr;
  sqlite3_stmt* insert_value_ = nullptr;
};

}  // namespace wem::bench
