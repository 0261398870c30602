// The chart catalog against a floor: a minimal program on the raw SQLite API
// that reads the same chart index rows.
//
// One database holds `max_runs` runs, each with one source that reported
// `fields` numeric fields (names drawn from the kinds a training job
// publishes: losses, rates, per-GPU and per-queue gauges) over
// `snapshots_per_run` snapshots with two axes, ingested through
// `SnapshotStore::ingest` as the scraper does. The engine side calls
// `chart_index::catalog` for the first 8 and for all 64 runs on its own
// connection. The floor runs, on another connection with statements prepared
// once and in one read transaction, the same queries with the same bindings,
// and reads every column of every row into plain structs: the run row, the
// truncation flag, the axis names, the field rows, and the reporters of each
// field in each run. What
// the engine does beyond that (names, groups, units, labels, entry pricing,
// the primary step, defaults, and writing the answer once to measure it) is
// what the ratio measures.
//
// The sides alternate call by call; each figure is the median of
// `repetitions` calls.
//
// Usage:
//   chart_catalog_bench [dir]                    the table (database under dir,
//                                                default: the system temp directory)
//   chart_catalog_bench profile <seconds> [dir]  the 64-run catalog only, for a profiler
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reads/chart_catalog.hpp"
#include "rng.hpp"
#include "storage/snapshot_store.hpp"
#include "storage/sqlite.hpp"
#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/testing/snapshots.hpp"

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int max_runs = 64;
constexpr int fields = 200;
constexpr int snapshots_per_run = 16;
constexpr int repetitions = 21;
constexpr std::uint64_t seed = 0x5eed'2024'1212ULL;

using wem::bench::Rng;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chart_catalog_bench: %s\n", what.c_str());
  std::exit(1);
}

// 200 field paths as (object path, leaf) pairs; objects stay under 256
// members so that the index takes every field.
std::vector<std::pair<std::vector<std::string>, std::string>> field_names() {
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  const char* train[] = {"loss",
                         "reward",
                         "accuracy",
                         "entropy",
                         "kl",
                         "grad_norm",
                         "lr",
                         "loss_scale",
                         "step_time_ms",
                         "tokens_per_second",
                         "samples_per_second"};
  for (const char* leaf : train) out.push_back({{"train"}, leaf});
  const char* gpu[] = {"utilization", "memory_used_bytes", "power_watts", "temperature_c",
                       "memory_percent"};
  for (int g = 0; g < 8; ++g)
    for (const char* leaf : gpu) out.push_back({{"system", "gpu", std::to_string(g)}, leaf});
  for (const char* leaf : gpu) out.push_back({{"system", "gpu"}, leaf});
  const char* cpu[] = {"percent", "load1", "load5", "load15"};
  for (const char* leaf : cpu) out.push_back({{"system", "cpu"}, leaf});
  const char* queue[] = {"depth", "latency_ms", "pending", "inflight", "backlog"};
  for (int q = 0; q < 6; ++q)
    for (const char* leaf : queue)
      out.push_back({{"pipeline", "queue", "q" + std::to_string(q)}, leaf});
  for (int i = 0; out.size() < static_cast<std::size_t>(fields); ++i)
    out.push_back({{"layers", "l" + std::to_string(i / 4)},
                   std::string(i % 2 ? "grad_norm" : "weight_norm") + std::to_string(i % 4)});
  out.resize(fields);
  return out;
}

json::Value state_of(const std::vector<std::pair<std::vector<std::string>, std::string>>& names,
                     Rng& rng) {
  json::Value root{json::Object{}};
  for (const auto& [objects, leaf] : names) {
    json::Value* at = &root;
    for (const std::string& key : objects) {
      json::Value* next = at->as_object().find(key);
      if (!next) next = &at->as_object().insert_or_assign(key, json::Value(json::Object{}));
      at = next;
    }
    at->as_object().insert_or_assign(leaf, json::Value(rng.between(0.0, 100.0)));
  }
  return root;
}

struct Fixture {
  std::vector<wem::Source> sources;  // one per run
  std::vector<std::string> run_ids;
};

Fixture build(const fs::path& db_path) {
  auto opened = wem::SnapshotStore::open(db_path);
  if (!opened) die(opened.error().to_string());
  wem::SnapshotStore& store = **opened;
  const auto names = field_names();
  Rng rng(seed);
  Fixture f;
  for (int r = 0; r < max_runs; ++r) {
    char run_id[64], source_id[64];
    std::snprintf(run_id, sizeof run_id, "run_%032x", r);
    std::snprintf(source_id, sizeof source_id, "source_%032x", r);
    wem::Source s;
    s.id = source_id;
    s.run_id = run_id;
    s.attempt_id = "attempt-0";
    s.role = "trainer";
    s.endpoint = "http://127.0.0.1:" + std::to_string(9000 + r);
    s.rank = 0;
    s.node_id = "node-" + std::to_string(r % 8);
    s.descriptor = json::parse(R"({"labels":{"wem.primary":"true"}})").value();

    const wem::SnapshotDescriptor d =
        wem::testing::descriptor_of(s, "session_" + std::to_string(r), "lm", "sweep");
    wem::SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = d.source_session_id;
    page.oldest_sequence = 0;
    for (int k = 0; k < snapshots_per_run; ++k) {
      wem::StateSnapshot snap;
      snap.source_session_id = d.source_session_id;
      snap.sequence = static_cast<std::uint64_t>(k);
      snap.observed_at_ns = 1'718'000'000'000'000'000 + k * 1'000'000'000LL;
      snap.axes.insert_or_assign("step", k * 10);
      snap.axes.insert_or_assign("epoch", k / 8);
      snap.state = state_of(names, rng);
      page.snapshots.push_back(std::move(snap));
    }
    page.next_sequence = snapshots_per_run;
    auto n = store.ingest(s, d, page);
    if (!n) die(n.error().to_string());
    f.run_ids.push_back(s.run_id);
    f.sources.push_back(std::move(s));
  }
  return f;
}

// ---------------------------------------------------------------------------
// The floor

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    die(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct FieldRow {
  std::size_t run;  // index into the run list
  std::string path;
  std::string source_id;
  double value;
  bool has_value;
  std::int64_t observed_at_ns;
};

class Floor {
 public:
  explicit Floor(const fs::path& db_path) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db_path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      die("cannot open the floor's connection");
    prepare(&run_,
            "SELECT snapshot_count,first_observed_at_ns,last_observed_at_ns FROM chart_runs "
            "WHERE run_id=?");
    prepare(&truncated_, "SELECT EXISTS(SELECT 1 FROM chart_runs WHERE run_id=? AND truncated=1)");
    prepare(&axes_,
            "SELECT DISTINCT name FROM chart_source_axes WHERE run_id=? ORDER BY name LIMIT 257");
    prepare(&fields_,
            "SELECT f.path,f.source_id,v.value,s.observed_at_ns\n"
            "FROM chart_fields f JOIN snapshot_heads h ON h.run_id=f.run_id AND "
            "h.source_id=f.source_id\n"
            "JOIN snapshots s ON s.id=h.snapshot_id\n"
            "LEFT JOIN chart_values v ON v.snapshot_id=s.id AND v.path=f.path\n"
            "WHERE f.run_id=? ORDER BY f.path,f.source_id LIMIT 16385");
    prepare(&reporters_, "SELECT source_id FROM chart_fields WHERE run_id=? AND path=?");
  }
  ~Floor() {
    for (sqlite3_stmt* st : {run_, truncated_, axes_, fields_, reporters_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  // Reads what the catalog reads for `run_ids` (distinct, sorted); returns
  // the number of field rows, so the work cannot be optimised away.
  std::size_t read(const std::vector<std::string>& run_ids) {
    std::vector<FieldRow> rows;
    std::vector<std::string> axes;
    std::int64_t sink = 0;
    check(db_, sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr), "BEGIN");
    for (std::size_t i = 0; i < run_ids.size(); ++i) {
      const std::string& run = run_ids[i];
      bind(run_, run);
      while (step(run_))
        sink += sqlite3_column_int64(run_, 0) + sqlite3_column_int64(run_, 1) +
                sqlite3_column_int64(run_, 2);
      bind(truncated_, run);
      while (step(truncated_)) sink += sqlite3_column_int64(truncated_, 0);
      bind(axes_, run);
      while (step(axes_)) axes.emplace_back(text(axes_, 0));
      bind(fields_, run);
      while (step(fields_)) {
        FieldRow row;
        row.run = i;
        row.path = text(fields_, 0);
        row.source_id = text(fields_, 1);
        row.has_value = sqlite3_column_type(fields_, 2) != SQLITE_NULL;
        row.value = sqlite3_column_double(fields_, 2);
        row.observed_at_ns = sqlite3_column_int64(fields_, 3);
        rows.push_back(std::move(row));
      }
    }
    // One reporter query per field and run, as the primary step does.
    for (const FieldRow& row : rows) {
      bind(reporters_, run_ids[row.run], row.path);
      while (step(reporters_)) sink += static_cast<std::int64_t>(text(reporters_, 0).size());
    }
    check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
    return rows.size() + axes.size() + static_cast<std::size_t>(sink & 1);
  }

 private:
  void prepare(sqlite3_stmt** st, const char* sql) {
    check(db_, sqlite3_prepare_v2(db_, sql, -1, st, nullptr), sql);
  }
  void bind(sqlite3_stmt* st, std::string_view a, std::string_view b = {}) {
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    if (sqlite3_bind_parameter_count(st) > 1)
      sqlite3_bind_text(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  bool step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    check(db_, rc, "step");
    return rc == SQLITE_ROW;
  }
  static std::string_view text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* run_ = nullptr;
  sqlite3_stmt* truncated_ = nullptr;
  sqlite3_stmt* axes_ = nullptr;
  sqlite3_stmt* fields_ = nullptr;
  sqlite3_stmt* reporters_ = nullptr;
};

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool profile = !args.empty() && args[0] == "profile";
  if (profile && args.size() < 2) {
    std::fprintf(
        stderr, "usage: chart_catalog_bench [dir] | chart_catalog_bench profile <seconds> [dir]\n");
    return 2;
  }
  const std::size_t dir_arg = profile ? 2 : 0;
  const fs::path base = args.size() > dir_arg ? fs::path(args[dir_arg]) : fs::temp_directory_path();
  const fs::path dir = base / "wem-chart-catalog-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db_path = dir / "snapshots.db";

  const auto build_start = Clock::now();
  const Fixture f = build(db_path);
  std::printf("%d runs x %d numeric fields, %d snapshots each, built in %.1f s under %s\n",
              max_runs, fields, snapshots_per_run, since(build_start), dir.c_str());

  auto connection = wem::sqlite::Connection::open(db_path.string());
  if (!connection) die(connection.error().to_string());
  Floor floor(db_path);

  if (profile) {
    const double budget = std::atof(args[1].c_str());
    const wem::ChartCatalogRequest request{f.run_ids};
    const auto start = Clock::now();
    int calls = 0;
    while (since(start) < budget) {
      auto response = wem::chart_index::catalog(**connection, request, f.sources);
      if (!response) die(response.error().to_string());
      ++calls;
    }
    std::printf("%d catalogs of %d runs\n", calls, max_runs);
    connection->reset();
    fs::remove_all(dir);
    return 0;
  }

  for (int runs : {8, 64}) {
    wem::ChartCatalogRequest request;
    request.run_ids.assign(f.run_ids.begin(), f.run_ids.begin() + runs);
    std::vector<std::string> sorted = request.run_ids;
    std::sort(sorted.begin(), sorted.end());
    const std::span<const wem::Source> sources(f.sources.data(), static_cast<std::size_t>(runs));

    std::vector<double> engine, raw;
    std::size_t answer_bytes = 0, entries = 0, floor_rows = 0;
    for (int r = 0; r < repetitions; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        const auto start = Clock::now();
        if ((turn == 0) == (r % 2 == 0)) {
          auto response = wem::chart_index::catalog(**connection, request, sources);
          engine.push_back(since(start));
          if (!response) die(response.error().to_string());
          if (response->truncated) die("the catalog was truncated");
          answer_bytes = response->serialize().size();
          entries = 0;
          for (const auto& m : response->metrics) entries += m.sources.size();
        } else {
          floor_rows = floor.read(sorted);
          raw.push_back(since(start));
        }
      }
    }
    const double e = median(engine), fl = median(raw);
    std::printf(
        "%2d runs: %zu entries, answer %zu B; catalog %7.2f ms, raw SQLite floor %7.2f ms "
        "(%zu rows), ratio %.2f\n",
        runs, entries, answer_bytes, e * 1e3, fl * 1e3, floor_rows, e / fl);
  }
  connection->reset();
  fs::remove_all(dir);
  return 0;
}
