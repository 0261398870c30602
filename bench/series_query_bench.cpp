// The series query of the snapshot store against a floor: a minimal program
// on the raw SQLite API that runs the query's projection SELECT over the same
// database file and only walks its rows.
//
// For each size, one source of one run stores `size` observations through
// `SnapshotStore::ingest` (chart index on, as the scraper does), each state
// holding `numeric_paths` numbers and a text. The engine side then asks for
// those paths on the wall-time axis, thinned to `max_points` points per
// series; the floor prepares the same scan statement, binds the same values
// and steps through every row without reading a column. What the engine does
// beyond that (checks, the field scope read, turning rows into observations,
// sorting, coverage checks, thinning, measuring and writing the answer) is
// what the ratio measures.
//
// The two sides take turns `repetitions` times (which one goes first
// alternates) on a warm page cache; the medians are reported.
//
// The same query keeping every extreme over 400 columns is timed after, by
// itself, against the evenly thinned one.
//
// Then, on the largest size, the query with a lower bound at the first
// observation against the same query without it, on each axis (wall time,
// elapsed, step): a bound must cost a seek, not a walk of what lies before
// it (figures `series_from_ratio_<axis>`, bench/README.md's targets); and
// the second half read with `from` in the middle on the step axis against
// the same observations read with `from` on wall time (figure
// `series_seek_ratio_step`).
//
// Last, `abandoned_reads` reads of the whole source at once, each cancelled
// through its control once it has begun, as the daemon cancels a read whose
// client left: the process's CPU seconds from the cancels until every read
// has returned, and that wait (figures `abandoned_reads_cpu_s`,
// `abandoned_reads_stop_ms`).
//
// Usage: series_query_bench [dir]   (databases under dir, default: the system
//                                    temp directory)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rng.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/testing/snapshots.hpp"

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t sizes[] = {10000, 100000};
constexpr int numeric_paths = 4;
constexpr std::uint64_t max_points = 1600;
// The same query keeping every extreme over a chart's columns (its plot width).
constexpr std::uint32_t extreme_columns = 400;
constexpr int repetitions = 9;
constexpr int abandoned_reads = 16;
constexpr std::uint64_t seed = 0x5eed'2024'0107ULL;

const std::string run_id = "run_0123456789abcdef0123456789abcdef";
const std::string source_id = "source_0123456789abcdef0123456789abcdef";
const std::string session = "session_01HZX3K8Q4W2M7N5P6R9T0V1Y2";
const std::vector<std::string> paths = {"/loss/train", "/lr", "/optim/grad_norm",
                                        "/throughput/tokens_per_sec"};
constexpr std::int64_t first_observed_at_ns = 1'718'000'000'000'000'000;
constexpr std::int64_t observation_interval_ns = 250'000'000;
constexpr std::int64_t step_stride = 10;

using wem::bench::Rng;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "series_query_bench: %s\n", what.c_str());
  std::exit(1);
}

json::Object object(std::vector<json::Object::Member> members) {
  return json::Object::from_members(std::move(members));
}

json::Value training_state(Rng& rng) {
  return json::Value(object({
      {"loss", object({{"train", json::Value(rng.between(2.0, 2.2))}})},
      {"lr", json::Value(rng.between(1e-4, 3e-4))},
      {"optim", object({{"grad_norm", json::Value(rng.between(0.5, 1.5))}})},
      {"phase", json::Value("train")},
      {"throughput", object({{"tokens_per_sec", json::Value(rng.between(180000.0, 200000.0))}})},
  }));
}

// Fills a new database with `size` observations of one source session.
void fill(const fs::path& db, std::size_t size) {
  auto opened = wem::SnapshotStore::open(db);
  if (!opened) die(opened.error().to_string());
  wem::SnapshotStore& store = **opened;
  wem::Source source;
  source.id = source_id;
  source.run_id = run_id;
  source.attempt_id = "attempt-0";
  source.role = "trainer";
  source.endpoint = "http://127.0.0.1:9100";
  const wem::SnapshotDescriptor d = wem::testing::descriptor_of(source, session, "lm", "lm-1b3");

  Rng rng(seed);
  std::uint64_t seq = 0;
  while (seq < size) {
    wem::SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = session;
    page.oldest_sequence = seq;
    for (std::size_t i = 0; i < wem::snapshots::max_history_snapshots && seq < size; ++i, ++seq) {
      wem::StateSnapshot s;
      s.source_session_id = session;
      s.sequence = seq;
      s.observed_at_ns =
          first_observed_at_ns + static_cast<std::int64_t>(seq) * observation_interval_ns;
      s.axes.insert_or_assign("step", static_cast<std::int64_t>(seq) * step_stride);
      s.state = training_state(rng);
      page.snapshots.push_back(std::move(s));
    }
    page.next_sequence = seq;
    auto n = store.ingest(source, d, page);
    if (!n) die(n.error().to_string());
  }
}

// The projection SELECT of the series query for one run, every source, the
// wall-time axis without bounds and `paths`.
std::string scan_sql() {
  std::string sql =
      "SELECT s.id,s.run_id,s.source_id,s.source_session_id,s.sequence,s.observed_at_ns,\n"
      "r.first_observed_at_ns,a.value,c.exclusions_json,v.path,v.value\n"
      "FROM (SELECT id,run_id,source_id,source_session_id,sequence,observed_at_ns\n"
      "FROM snapshots s INDEXED BY snapshot_projection_order WHERE s.run_id IN (?) "
      "ORDER BY run_id,source_id,observed_at_ns,id LIMIT 100001) s\n"
      "JOIN chart_runs r ON r.run_id=s.run_id\n"
      "JOIN chart_observations c ON c.snapshot_id=s.id\n"
      "LEFT JOIN chart_axes a ON a.snapshot_id=s.id AND a.name=?\n"
      "LEFT JOIN chart_values v ON v.snapshot_id=s.id AND v.path IN (";
  for (std::size_t i = 0; i < paths.size(); ++i) sql += i ? ",?" : "?";
  return sql + ")\nORDER BY s.run_id,s.source_id,s.observed_at_ns,s.id,v.path";
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    die(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The floor: a connection opened as the store opens its own, running the
// scan as the query does (prepared for each run, as the query prepares it).
class Floor {
 public:
  explicit Floor(const fs::path& db) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(db.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      die("cannot open the floor's database");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = FULL", "PRAGMA temp_store = MEMORY"})
      check(db_, sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr), pragma);
  }
  ~Floor() { sqlite3_close(db_); }

  std::size_t run() {
    const std::string sql = scan_sql();
    sqlite3_stmt* st = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), "prepare");
    sqlite3_bind_text(st, 1, run_id.data(), static_cast<int>(run_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "wall_time", -1, SQLITE_STATIC);
    for (std::size_t i = 0; i < paths.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i) + 3, paths[i].data(),
                        static_cast<int>(paths[i].size()), SQLITE_STATIC);
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++rows;
    check(db_, rc, "step");
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The query with a lower bound against the same query without it, on one axis.
struct FromResult {
  std::string axis;
  double with_from = 0, without = 0, ratio = 0;
};

// What `abandoned_reads` cancelled reads cost after their cancel.
struct AbandonedResult {
  double cpu_s = 0, stop_s = 0;
  int cancelled = 0;
};

struct Result {
  std::size_t size = 0;
  AbandonedResult abandoned;
  double query = 0, floor = 0, query_cpu = 0, floor_cpu = 0, ratio = 0, extremes = 0;
  std::size_t points = 0, rows = 0, extreme_points = 0;
  std::vector<FromResult> from;
  FromResult seek;
};

double process_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Starts `abandoned_reads` reads of the whole source, waits until each has
// begun its scan, cancels them all, and measures what follows.
AbandonedResult measure_abandoned(wem::SnapshotStore& store, wem::SnapshotQueryRequest request) {
  request.from = first_observed_at_ns;
  std::vector<wem::TableReadControl> controls(abandoned_reads);
  std::atomic<int> begun{0}, cancelled{0};
  // Told at the end of each statement's part: the read is under way.
  store.set_scan_part_hook([&begun](std::int64_t) { begun.fetch_add(1); });
  std::vector<std::thread> reads;
  for (const wem::TableReadControl& control : controls) {
    reads.emplace_back([&store, &request, &control, &cancelled] {
      auto answer = store.query(request, control);
      if (!answer && control.cancelled()) cancelled.fetch_add(1);
    });
  }
  while (begun.load() < abandoned_reads) std::this_thread::yield();
  const auto start = Clock::now();
  const double cpu_start = process_cpu_now();
  for (const wem::TableReadControl& control : controls) control.cancel();
  for (std::thread& read : reads) read.join();
  AbandonedResult r;
  r.cpu_s = process_cpu_now() - cpu_start;
  r.stop_s = std::chrono::duration<double>(Clock::now() - start).count();
  r.cancelled = cancelled.load();
  store.set_scan_part_hook({});
  return r;
}

double timed_query(wem::SnapshotStore& store, const wem::SnapshotQueryRequest& request) {
  const auto start = Clock::now();
  auto answer = store.query(request);
  if (!answer) die(answer.error().to_string());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Two queries in turns (which one goes first alternates), after one
// unmeasured turn: the medians of each and the median of the ratios.
FromResult race(wem::SnapshotStore& store, const std::string& name,
                const wem::SnapshotQueryRequest& measured,
                const wem::SnapshotQueryRequest& reference) {
  std::vector<double> measured_t, reference_t, ratios;
  for (int rep = -1; rep < repetitions; ++rep) {
    double m = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (rep % 2 == 0))
        m = timed_query(store, measured);
      else
        r = timed_query(store, reference);
    }
    if (rep < 0) continue;
    measured_t.push_back(m);
    reference_t.push_back(r);
    ratios.push_back(m / r);
  }
  return {name, median(measured_t), median(reference_t), median(ratios)};
}

// On each axis, the query whose `from` is the first observation's value
// against the same query without it.
std::vector<FromResult> measure_from(wem::SnapshotStore& store,
                                     const wem::SnapshotQueryRequest& base) {
  const std::pair<const char*, std::int64_t> axes[] = {
      {"wall_time", first_observed_at_ns}, {"elapsed", 0}, {"step", 0}};
  std::vector<FromResult> out;
  for (const auto& [axis, from] : axes) {
    wem::SnapshotQueryRequest without = base;
    without.axis = axis;
    wem::SnapshotQueryRequest with_from = without;
    with_from.from = from;
    out.push_back(race(store, axis, with_from, without));
  }
  return out;
}

// The second half of the source's `size` observations read with `from` in
// the middle on the step axis against the same observations read with
// `from` on wall time, a seek in the index of observation times: a bound on
// a named axis must cost a seek too, not the walk of the first half.
FromResult measure_seek(wem::SnapshotStore& store, const wem::SnapshotQueryRequest& base,
                        std::size_t size) {
  const auto middle = static_cast<std::int64_t>(size / 2);
  wem::SnapshotQueryRequest on_step = base;
  on_step.axis = "step";
  on_step.from = middle * step_stride;
  wem::SnapshotQueryRequest on_time = base;
  on_time.from = first_observed_at_ns + middle * observation_interval_ns;
  return race(store, "step", on_step, on_time);
}

Result measure(const fs::path& base, std::size_t size) {
  const fs::path dir = base / ("wem-series-query-bench-" + std::to_string(size));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "snapshots.db";
  fill(db, size);

  auto opened = wem::SnapshotStore::open(db);
  if (!opened) die(opened.error().to_string());
  wem::SnapshotStore& store = **opened;
  Floor floor(db);
  wem::SnapshotQueryRequest request;
  request.run_ids = {run_id};
  request.paths = paths;
  request.max_points = max_points;

  Result r;
  r.size = size;
  std::vector<double> query, floor_t, query_cpu, floor_cpu, ratios;
  // One unmeasured turn each warms the page cache and both connections.
  for (int rep = -1; rep < repetitions; ++rep) {
    double q = 0, f = 0, qc = 0, fc = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      const double cpu_start = cpu_now();
      if ((turn == 0) == (rep % 2 == 0)) {
        auto answer = store.query(request);
        if (!answer) die(answer.error().to_string());
        q = std::chrono::duration<double>(Clock::now() - start).count();
        qc = cpu_now() - cpu_start;
        r.points = 0;
        for (const auto& s : answer->series) r.points += s.snapshot_ids.size();
      } else {
        r.rows = floor.run();
        f = std::chrono::duration<double>(Clock::now() - start).count();
        fc = cpu_now() - cpu_start;
      }
    }
    if (rep < 0) continue;
    query.push_back(q);
    floor_t.push_back(f);
    query_cpu.push_back(qc);
    floor_cpu.push_back(fc);
    ratios.push_back(q / f);
  }
  r.query = median(query);
  r.floor = median(floor_t);
  r.query_cpu = median(query_cpu);
  r.floor_cpu = median(floor_cpu);
  r.ratio = median(ratios);
  wem::SnapshotQueryRequest extremes_request = request;
  extremes_request.thin = {wem::SeriesThinningMode::extremes, extreme_columns};
  std::vector<double> extremes;
  for (int rep = 0; rep < repetitions; ++rep) {
    const auto start = Clock::now();
    auto answer = store.query(extremes_request);
    if (!answer) die(answer.error().to_string());
    extremes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    r.extreme_points = 0;
    for (const auto& s : answer->series) r.extreme_points += s.snapshot_ids.size();
  }
  r.extremes = median(extremes);
  if (size == sizes[std::size(sizes) - 1]) {
    r.from = measure_from(store, request);
    r.seek = measure_seek(store, request, size);
    r.abandoned = measure_abandoned(store, request);
  }
  opened->reset();
  fs::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::vector<Result> results;
  for (std::size_t size : sizes) results.push_back(measure(base, size));

  std::printf("series query, %d numeric paths, max_points %llu, median of %d (ms)\n", numeric_paths,
              static_cast<unsigned long long>(max_points), repetitions);
  std::printf("%12s %10s %10s %10s %10s %10s %8s %8s\n", "observations", "rows", "points", "query",
              "floor", "query cpu", "floor cpu", "ratio");
  for (const Result& r : results)
    std::printf("%12zu %10zu %10zu %10.2f %10.2f %10.2f %9.2f %8.2f\n", r.size, r.rows, r.points,
                r.query * 1e3, r.floor * 1e3, r.query_cpu * 1e3, r.floor_cpu * 1e3, r.ratio);
  std::printf("every extreme over %u columns (max_points %llu), median of %d (ms)\n",
              extreme_columns, static_cast<unsigned long long>(max_points), repetitions);
  std::printf("%12s %10s %10s %10s\n", "observations", "points", "query", "vs thinned");
  for (const Result& r : results)
    std::printf("%12zu %10zu %10.2f %10.2f\n", r.size, r.extreme_points, r.extremes * 1e3,
                r.extremes / r.query);
  if (results.size() == 2) {
    const Result& a = results[0];
    const Result& b = results[1];
    std::printf("scaling %zu -> %zu: query x%.2f, floor x%.2f\n", a.size, b.size, b.query / a.query,
                b.floor / a.floor);
  }
  const Result& largest = results.back();
  std::printf("from the first observation against no bound, %zu observations, median of %d (ms)\n",
              largest.size, repetitions);
  std::printf("%12s %10s %10s %8s\n", "axis", "from", "no bound", "ratio");
  for (const FromResult& f : largest.from)
    std::printf("%12s %10.2f %10.2f %8.2f\n", f.axis.c_str(), f.with_from * 1e3, f.without * 1e3,
                f.ratio);
  for (const FromResult& f : largest.from)
    std::printf("figure series_from_ratio_%s %.3f\n", f.axis.c_str(), f.ratio);
  const FromResult& seek = largest.seek;
  std::printf(
      "the second half of %zu observations, from its middle on step against the same on wall "
      "time, median of %d: %.2f ms against %.2f ms, ratio %.2f\n",
      largest.size, repetitions, seek.with_from * 1e3, seek.without * 1e3, seek.ratio);
  std::printf("figure series_seek_ratio_step %.3f\n", seek.ratio);
  const AbandonedResult& a = largest.abandoned;
  std::printf(
      "%d reads of %zu observations cancelled once begun: %d stopped as cancelled, "
      "%.3f CPU s and %.1f ms until all returned\n",
      abandoned_reads, largest.size, a.cancelled, a.cpu_s, a.stop_s * 1e3);
  std::printf("figure abandoned_reads_cpu_s %.3f\n", a.cpu_s);
  std::printf("figure abandoned_reads_stop_ms %.1f\n", a.stop_s * 1e3);
  return 0;
}
