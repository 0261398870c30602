// Ingestion throughput of the snapshot store against a floor: a minimal
// program on the raw SQLite API that stores the same rows.
//
// Both sides store the same pages of `page_snapshots` observations (states of
// about 2 KiB with `numeric_leaves` numbers each) in one transaction per page,
// on a fresh database with the store's settings (WAL, synchronous FULL,
// temp_store MEMORY, foreign keys on). The engine side calls
// `SnapshotStore::ingest` with the chart index on, exactly as the scraper
// does. The floor inserts, per observation, its row of `snapshots` (compact
// text written beforehand) and one `chart_values` row per numeric leaf
// (values found beforehand), into tables declared as the store declares them,
// with statements prepared once. What the engine does beyond that (checking
// the page, writing each observation's text, the duplicate lookup, the rest
// of the chart index, head, cursor) is what the ratio measures.
//
// The two sides take turns page by page on new databases; each of
// `repetitions` runs gives a ratio, and the median is reported.
//
// Usage:
//   ingest_bench [dir]                    the table (databases under dir,
//                                         default: the system temp directory)
//   ingest_bench profile <seconds> [dir]  engine side only, for a profiler
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rng.hpp"
#include "wem/core/json.hpp"
#include "wem/core/lib.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/chart_index.hpp"
#include "wem/engine/snapshot_store.hpp"

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int page_snapshots = 64;
constexpr int pages_per_run = 100;
constexpr int repetitions = 7;
constexpr int numeric_leaves = 16;
constexpr std::size_t target_state_bytes = 2048;
constexpr std::uint64_t seed = 0x5eed'2024'0105ULL;

using wem::bench::Rng;

json::Object object(std::vector<json::Object::Member> members) {
  return json::Object::from_members(std::move(members));
}

// Sixteen numbers in nested objects, and text that brings the compact state
// to about `target_state_bytes`.
json::Value training_state(Rng& rng, std::int64_t step) {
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

struct Workload {
  wem::Source source;
  wem::SnapshotDescriptor descriptor;
  std::vector<wem::SnapshotHistoryResponse> pages;
  // For the floor: each observation's compact text and numeric leaves.
  std::vector<std::string> texts;
  std::vector<wem::chart_index::Leaves> leaves;
  std::size_t state_bytes = 0;
};

Workload make_workload() {
  Workload w;
  w.source.id = "source_0123456789abcdef0123456789abcdef";
  w.source.run_id = "run_0123456789abcdef0123456789abcdef";
  w.source.attempt_id = "attempt-0";
  w.source.role = "trainer";
  w.source.endpoint = "http://127.0.0.1:9100";
  const std::string session = "session_01HZX3K8Q4W2M7N5P6R9T0V1Y2";
  w.descriptor.protocol_version = 1;
  w.descriptor.source_session_id = session;
  w.descriptor.project = "lm";
  w.descriptor.experiment = "lm-1b3";
  w.descriptor.run_id = w.source.run_id;
  w.descriptor.attempt_id = w.source.attempt_id;
  w.descriptor.role = w.source.role;

  Rng rng(seed);
  std::uint64_t seq = 0;
  for (int p = 0; p < pages_per_run; ++p) {
    wem::SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = session;
    page.oldest_sequence = seq;
    for (int i = 0; i < page_snapshots; ++i, ++seq) {
      wem::StateSnapshot s;
      s.source_session_id = session;
      s.sequence = seq;
      s.observed_at_ns = 1'718'000'000'000'000'000 + static_cast<std::int64_t>(seq) * 250'000'000;
      s.axes.insert_or_assign("epoch", 3);
      s.axes.insert_or_assign("step", static_cast<std::int64_t>(seq) * 10);
      s.state = training_state(rng, static_cast<std::int64_t>(seq) * 10);
      w.state_bytes += json::to_string(s.state).size();
      w.texts.push_back(s.serialize());
      wem::chart_index::Leaves leaves;
      wem::chart_index::Exclusions exclusions;
      std::string path;
      std::uint64_t visited = 0;
      bool truncated = false;
      wem::chart_index::discover(path, s.state, leaves, visited, truncated, exclusions);
      if (leaves.size() != numeric_leaves) {
        std::fprintf(stderr, "state has %zu numeric leaves, not %d\n", leaves.size(),
                     numeric_leaves);
        std::exit(1);
      }
      w.leaves.push_back(std::move(leaves));
      page.snapshots.push_back(std::move(s));
    }
    page.next_sequence = seq;
    w.pages.push_back(std::move(page));
  }
  return w;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path fresh_dir(const fs::path& base, const char* name) {
  fs::path dir = base / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    die(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, 0, 0, 0), sql); }

// The floor: the same rows into tables declared as the store declares them.
constexpr const char* floor_schema =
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

class Floor {
 public:
  Floor(const Workload& w, const fs::path& dir) : w_(w) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2((dir / "snapshots.db").c_str(), &db_, flags, nullptr) != SQLITE_OK)
      die("cannot open the floor's database");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    exec(db_, "PRAGMA foreign_keys = ON");
    exec(db_, "PRAGMA journal_mode = WAL");
    exec(db_, "PRAGMA synchronous = FULL");
    exec(db_, "PRAGMA temp_store = MEMORY");
    exec(db_, floor_schema);
    check(db_,
          sqlite3_prepare_v2(db_,
                             "INSERT INTO snapshots(run_id,source_id,source_session_id,sequence,"
                             "observed_at_ns,ingested_at_ns,snapshot_json) "
                             "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                             -1, &insert_row_, nullptr),
          "prepare");
    check(db_,
          sqlite3_prepare_v2(db_, "INSERT INTO chart_values(snapshot_id,path,value) VALUES (?,?,?)",
                             -1, &insert_value_, nullptr),
          "prepare");
  }
  ~Floor() {
    sqlite3_finalize(insert_row_);
    sqlite3_finalize(insert_value_);
    sqlite3_close(db_);
  }

  // Stores page `p`, whose first observation is number `k` of the workload.
  void store(std::size_t p, std::size_t k) {
    const auto& page = w_.pages[p];
    const auto& source = w_.source;
    exec(db_, "BEGIN DEFERRED");
    for (const auto& s : page.snapshots) {
      const std::string& text = w_.texts[k];
      sqlite3_bind_text(insert_row_, 1, source.run_id.data(), (int)source.run_id.size(),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_row_, 2, source.id.data(), (int)source.id.size(), SQLITE_STATIC);
      sqlite3_bind_text(insert_row_, 3, page.source_session_id.data(),
                        (int)page.source_session_id.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_row_, 4, static_cast<sqlite3_int64>(s.sequence));
      sqlite3_bind_int64(insert_row_, 5, s.observed_at_ns);
      sqlite3_bind_int64(insert_row_, 6, wem::now_ns());
      sqlite3_bind_text(insert_row_, 7, text.data(), (int)text.size(), SQLITE_STATIC);
      check(db_, sqlite3_step(insert_row_), "insert snapshot");
      sqlite3_reset(insert_row_);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
      for (const auto& leaf : w_.leaves[k]) {
        sqlite3_bind_int64(insert_value_, 1, id);
        sqlite3_bind_text(insert_value_, 2, leaf.path.data(), (int)leaf.path.size(), SQLITE_STATIC);
        sqlite3_bind_double(insert_value_, 3, leaf.value);
        check(db_, sqlite3_step(insert_value_), "insert value");
        sqlite3_reset(insert_value_);
      }
      ++k;
    }
    exec(db_, "COMMIT");
  }

 private:
  const Workload& w_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_row_ = nullptr;
  sqlite3_stmt* insert_value_ = nullptr;
};

std::unique_ptr<wem::SnapshotStore> open_store(const fs::path& dir) {
  auto store = wem::SnapshotStore::open(dir / "snapshots.db");
  if (!store) die(store.error().to_string());
  return std::move(*store);
}

void ingest(wem::SnapshotStore& store, const Workload& w, std::size_t p) {
  const auto& page = w.pages[p];
  auto n = store.ingest(w.source, w.descriptor, page);
  if (!n) die(n.error().to_string());
  if (*n != page.snapshots.size()) die("the store kept part of a page");
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: steadier than wall time on a busy machine, and
// free of the disk's waits, so it shows the work each side does itself.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double engine = 0;
  double floor = 0;
  double engine_cpu = 0;
  double floor_cpu = 0;
};

// One repetition on new databases. The two sides take turns page by page
// (which one goes first alternates), so that the disk's moods, which
// dominate commits under synchronous FULL, fall on both alike.
Timing run_both(const Workload& w, const fs::path& base) {
  const fs::path engine_dir = fresh_dir(base, "wem-ingest-bench-engine");
  const fs::path floor_dir = fresh_dir(base, "wem-ingest-bench-floor");
  Timing t;
  {
    auto store = open_store(engine_dir);
    Floor floor(w, floor_dir);
    std::size_t k = 0;
    for (std::size_t p = 0; p < w.pages.size(); ++p) {
      for (int turn = 0; turn < 2; ++turn) {
        const auto start = Clock::now();
        const double cpu_start = cpu_now();
        if ((turn == 0) == (p % 2 == 0)) {
          ingest(*store, w, p);
          t.engine += since(start);
          t.engine_cpu += cpu_now() - cpu_start;
        } else {
          floor.store(p, k);
          t.floor += since(start);
          t.floor_cpu += cpu_now() - cpu_start;
        }
      }
      k += w.pages[p].snapshots.size();
    }
  }
  fs::remove_all(engine_dir);
  fs::remove_all(floor_dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool profile = !args.empty() && args[0] == "profile";
  if (profile && args.size() < 2) {
    std::fprintf(stderr, "usage: ingest_bench [dir] | ingest_bench profile <seconds> [dir]\n");
    return 2;
  }
  const std::size_t dir_arg = profile ? 2 : 0;
  const fs::path base = args.size() > dir_arg ? fs::path(args[dir_arg]) : fs::temp_directory_path();

  const Workload w = make_workload();
  const double snapshots = static_cast<double>(w.texts.size());

  if (profile) {
    const double budget = std::atof(args[1].c_str());
    const auto start = Clock::now();
    int runs = 0;
    while (since(start) < budget) {
      const fs::path dir = fresh_dir(base, "wem-ingest-bench-engine");
      {
        auto store = open_store(dir);
        for (std::size_t p = 0; p < w.pages.size(); ++p) ingest(*store, w, p);
      }
      fs::remove_all(dir);
      ++runs;
    }
    std::printf("%d runs of %.0f snapshots\n", runs, snapshots);
    return 0;
  }

  std::printf("%d pages of %d snapshots, %.0f B of state each (%d numeric leaves), in %s\n",
              pages_per_run, page_snapshots, static_cast<double>(w.state_bytes) / snapshots,
              numeric_leaves, base.c_str());
  std::vector<Timing> runs;
  std::vector<double> ratios, cpu_ratios;
  for (int r = 0; r < repetitions; ++r) {
    const Timing t = run_both(w, base);
    runs.push_back(t);
    ratios.push_back(t.floor / t.engine);
    cpu_ratios.push_back(t.floor_cpu / t.engine_cpu);
    std::printf("  run %d: engine %8.0f/s, floor %8.0f/s, ratio %.2f (CPU only %.2f)\n", r + 1,
                snapshots / t.engine, snapshots / t.floor, ratios.back(), cpu_ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  double best_engine = 1e300, best_floor = 1e300;
  for (const Timing& t : runs) {
    best_engine = std::min(best_engine, t.engine);
    best_floor = std::min(best_floor, t.floor);
  }
  std::printf("%-28s %12.0f snapshots/s (best run)\n", "SnapshotStore::ingest",
              snapshots / best_engine);
  std::printf("%-28s %12.0f snapshots/s (best run)\n", "raw SQLite floor", snapshots / best_floor);
  std::printf("%-28s %12.2f (median of runs)\n", "engine / floor", ratios[ratios.size() / 2]);
  std::printf("%-28s %12.2f (median of runs)\n", "engine / floor, CPU time",
              cpu_ratios[cpu_ratios.size() / 2]);
  return 0;
}
