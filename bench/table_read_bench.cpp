// The table rows and catalog reads against the cost of loading their data:
// the same snapshots read back through `Engine::snapshot_latest`, which
// fetches and parses the latest stored state of each Source and nothing more.
//
// Two data sets, each in its own data directory, filled through the snapshot
// store as the scraper fills it:
// - rows: `row_sources` Sources of one run whose states hold a collection
//   "/gpus" of `rows_per_source` device records (50,000 rows in all); the
//   read filters them (util > 20), searches them ("node-1"), sorts them by
//   util descending and answers a page of 100;
// - catalog: `catalog_sources` Sources of one run whose states hold a record
//   map of devices, an array of losses and a configuration object, small
//   enough that discovery walks all of them within its 50,000 nodes; the
//   read is the catalog.
// Over the rows data set the two snapshot views are measured as well, each
// against the rows read of the same collection in the same run: a records
// page of 100 over all 50,000 records (identified by "/name", the Sources in
// turns, so every record's identity is built and checked), and an aggregate
// that groups the 50,000 records by their "/id" into 50,000 groups with a
// count, a sum and a max per group, ranked by the sum. The group keys and
// the ranking values are charged as text work times the depth of their sort
// (34 at 50,000 groups): these keys (25 bytes) and sums (at most 5 digits)
// take about 55 of the 64 MiB; keys of 50 bytes, or ranking by the max of
// "/util" (17-digit texts), would pass the budget.
//
// What the reads do beyond loading (the node walk of the loaded states, the
// scan with its filters, search and sort keys, discovery, measuring and
// building the answer) is what the ratio measures; the target is 3.
//
// Memory: every C++ allocation of the process goes through the counting
// operators below, so the peak of live heap bytes during one call is known.
// SQLite's own page cache is not counted (the same for both sides). A read's
// peak is bounded by what it loads (64 MiB of stored JSON, 1,000,000 nodes)
// and by its rows, not by anything beyond the budgets.
//
// The sides take turns `repetitions` times (which one goes first alternates);
// the medians are reported.
//
// Usage: table_read_bench [dir]   (data directories under dir, default: the
//                                  system temp directory)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine_parts.hpp"
#include "figure.hpp"
#include "rng.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json.hpp"
#include "wem/core/snapshot_reads.hpp"
#include "wem/core/snapshot_views.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/engine.hpp"
#include "wem/engine/table_read.hpp"
#include "wem/testing/snapshots.hpp"

// ---------------------------------------------------------------------------
// Heap accounting: live bytes (as the allocator sized them) and their peak.

namespace {
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wem::bench::Rng;

constexpr int row_sources = 10;
constexpr int rows_per_source = 5000;
constexpr int catalog_sources = 256;
constexpr int repetitions = 9;
constexpr std::uint64_t seed = 0x5eed'2024'0612ULL;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "table_read_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(wem::EngineResult<T> r) {
  if (!r) die(r.error().to_string());
  return std::move(*r);
}

json::Object object(std::vector<json::Object::Member> members) {
  return json::Object::from_members(std::move(members));
}

// A data directory with one run whose Sources each store `state(i, rng)`.
struct Data {
  fs::path dir;
  std::shared_ptr<wem::Engine> engine;
  std::string run_id;
  std::uint64_t stored_bytes = 0;
};

Data fill(const fs::path& dir, int sources, const std::function<json::Value(int, Rng&)>& state) {
  fs::remove_all(dir);
  Data data{dir, must(wem::Engine::open(dir)), {}, 0};
  wem::Engine& engine = *data.engine;
  const auto project = must(engine.create_project("bench"));
  const auto experiment = must(engine.create_experiment(project.id, "tables"));
  data.run_id = must(engine.create_run(experiment.id, "run", "{}")).id;
  Rng rng(seed);
  for (int i = 0; i < sources; ++i) {
    wem::SourceRegistration reg{data.run_id,
                                "attempt-0",
                                "trainer",
                                "http://127.0.0.1:" + std::to_string(10000 + i),
                                "node-" + std::to_string(i / 8),
                                i,
                                1000,
                                5000};
    const wem::Source source = must(engine.register_source(reg));
    const auto d = wem::testing::descriptor_of(source, "session_" + source.id);
    wem::SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = d.source_session_id;
    wem::StateSnapshot s;
    s.source_session_id = d.source_session_id;
    s.observed_at_ns = 1'718'000'000'000'000'000;
    s.state = state(i, rng);
    data.stored_bytes += json::to_string(s.state).size();
    page.snapshots.push_back(std::move(s));
    page.next_sequence = 1;
    must(wem::EngineParts::store(engine).ingest(source, d, page));
  }
  return data;
}

json::Value device_state(int source, Rng& rng) {
  json::Array gpus;
  for (int i = 0; i < rows_per_source; ++i) {
    gpus.push_back(json::Value(object({
        {"host", json::Value("node-" + std::to_string(source) + std::to_string(i % 10))},
        {"id", json::Value(static_cast<std::int64_t>(source * rows_per_source + i))},
        {"mem", json::Value(static_cast<std::int64_t>(rng.below(81920)))},
        {"name", json::Value("gpu-" + std::to_string(i))},
        {"util", json::Value(rng.between(0.0, 100.0))},
    })));
  }
  return json::Value(object({{"gpus", json::Value(std::move(gpus))}, {"step", json::Value(7)}}));
}

json::Value training_state(int, Rng& rng) {
  std::vector<json::Object::Member> devices, config;
  for (int g = 0; g < 8; ++g)
    devices.push_back({"gpu" + std::to_string(g),
                       json::Value(object({{"mem", json::Value(rng.between(0.0, 80.0))},
                                           {"util", json::Value(rng.between(0.0, 100.0))}}))});
  for (int k = 0; k < 6; ++k)
    config.push_back({"option_" + std::to_string(k), json::Value(rng.between(0.0, 1.0))});
  json::Array losses;
  for (int k = 0; k < 8; ++k) losses.push_back(json::Value(rng.between(1.0, 3.0)));
  return json::Value(object({{"config", json::Value(object(std::move(config)))},
                             {"devices", json::Value(object(std::move(devices)))},
                             {"losses", json::Value(std::move(losses))}}));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Measured {
  double read = 0, load = 0, ratio = 0;
  std::size_t read_peak = 0, load_peak = 0;
};

// Runs `read` and `load` in turns; times and peak heap above the live bytes
// before each call.
Measured measure(const std::function<void()>& read, const std::function<void()>& load) {
  std::vector<double> reads, loads, ratios;
  Measured m;
  for (int rep = -1; rep < repetitions; ++rep) {
    double times[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool is_read = (turn == 0) == (rep % 2 == 0);
      const std::size_t base = live_bytes.load();
      peak_bytes = base;
      const auto start = Clock::now();
      (is_read ? read : load)();
      times[is_read ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
      std::size_t& peak = is_read ? m.read_peak : m.load_peak;
      peak = std::max(peak, peak_bytes.load() - base);
    }
    if (rep < 0) continue;
    reads.push_back(times[0]);
    loads.push_back(times[1]);
    ratios.push_back(times[0] / times[1]);
  }
  m.read = median(reads);
  m.load = median(loads);
  m.ratio = median(ratios);
  return m;
}

void report(const char* name, const Data& data, const Measured& m, const std::string& answer) {
  std::printf("%-8s %10.2f %10.2f %7.2f %12.1f %12.1f %12.1f  %s\n", name, m.read * 1e3,
              m.load * 1e3, m.ratio, static_cast<double>(data.stored_bytes) / 1048576.0,
              static_cast<double>(m.read_peak) / 1048576.0,
              static_cast<double>(m.load_peak) / 1048576.0, answer.c_str());
}

wem::TableRowsRequest rows_request_of(const Data& rows) {
  wem::TableRowsRequest request;
  request.run_ids = {rows.run_id};
  request.path = "/gpus";
  request.filters = {{"/util", wem::TableFilterOp::gt, "20"}};
  request.search = "NODE-1";
  request.sort = wem::TableSort{"/util", wem::TableSortDirection::desc};
  request.limit = 100;
  return request;
}

wem::SnapshotRecordsRequest records_request_of(const Data& rows) {
  wem::SnapshotRecordsRequest request;
  request.run_ids = {rows.run_id};
  request.path = "/gpus";
  request.identity_paths = {"/name"};
  request.limit = 100;
  return request;
}

wem::SnapshotAggregateRequest aggregate_request_of(const Data& rows) {
  wem::SnapshotAggregateRequest request;
  request.run_ids = {rows.run_id};
  request.path = "/gpus";
  request.group_by = {"/id"};
  request.measures = {{"n", wem::SnapshotAggregation::count, std::nullopt},
                      {"mem", wem::SnapshotAggregation::sum, "/mem"},
                      {"util", wem::SnapshotAggregation::max, "/util"}};
  request.order = wem::SnapshotAggregateOrder{"mem", wem::TableSortDirection::desc};
  return request;
}

// The latest read of all of `data`'s Sources: the cost of loading alone.
std::function<void()> latest_read(const Data& data) {
  return [&data] {
    wem::SnapshotLatestRequest request;
    request.run_id = data.run_id;
    request.limit = 256;
    must(data.engine->snapshot_latest(request));
  };
}

// The rows and catalog reads against the latest read of the same data.
void table_reads(const Data& rows, const Data& catalog) {
  const wem::TableRowsRequest rows_request = rows_request_of(rows);
  wem::TableCatalogRequest catalog_request;
  catalog_request.run_ids = {catalog.run_id};
  std::string rows_answer, catalog_answer;
  const Measured r = measure(
      [&] {
        const auto answer = must(rows.engine->table_rows_controlled(rows_request, {}));
        rows_answer = std::to_string(answer.total) + " matched, " +
                      std::to_string(answer.rows.size()) + " answered";
      },
      latest_read(rows));
  const Measured c = measure(
      [&] {
        const auto answer = must(catalog.engine->table_catalog_controlled(catalog_request, {}));
        catalog_answer = std::to_string(answer.tables.size()) + " tables" +
                         (answer.truncated ? ", truncated" : "");
      },
      latest_read(catalog));
  std::printf("table reads against the latest read of the same data, median of %d\n", repetitions);
  std::printf("%-8s %10s %10s %7s %12s %12s %12s  %s\n", "read", "read ms", "load ms", "ratio",
              "stored MiB", "read peak", "load peak", "answer");
  report("rows", rows, r, rows_answer);
  report("catalog", catalog, c, catalog_answer);
  wem::bench::print_figure("table_rows_ratio", r.ratio);
  wem::bench::print_figure("table_catalog_ratio", c.ratio);
}

// The record and aggregate views against the rows read of the same collection.
void view_reads(const Data& rows) {
  const wem::TableRowsRequest rows_request = rows_request_of(rows);
  const wem::SnapshotRecordsRequest records_request = records_request_of(rows);
  const wem::SnapshotAggregateRequest aggregate_request = aggregate_request_of(rows);
  std::string records_answer, aggregate_answer;
  const auto rows_read = [&] { must(rows.engine->table_rows_controlled(rows_request, {})); };
  const Measured rec = measure(
      [&] {
        const auto answer = must(rows.engine->snapshot_records_controlled(records_request, {}));
        records_answer = std::to_string(answer.total) + " records, " +
                         std::to_string(answer.rows.size()) + " answered";
      },
      rows_read);
  const Measured agg = measure(
      [&] {
        const auto answer = must(rows.engine->snapshot_aggregate_controlled(aggregate_request, {}));
        aggregate_answer = std::to_string(answer.total_groups) + " groups, " +
                           std::to_string(answer.groups.size()) + " answered";
      },
      rows_read);
  std::printf("\nsnapshot views against the rows read of the same collection, median of %d\n",
              repetitions);
  std::printf("%-8s %10s %10s %7s %12s %12s %12s  %s\n", "read", "view ms", "rows ms", "ratio",
              "stored MiB", "view peak", "rows peak", "answer");
  report("records", rows, rec, records_answer);
  report("groups", rows, agg, aggregate_answer);
  wem::bench::print_figure("view_records_ratio", rec.ratio);
  wem::bench::print_figure("view_groups_ratio", agg.ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const Data rows = fill(base / "wem-table-bench-rows", row_sources, device_state);
  const Data catalog = fill(base / "wem-table-bench-catalog", catalog_sources, training_state);
  table_reads(rows, catalog);
  view_reads(rows);
  for (const Data* d : {&rows, &catalog}) fs::remove_all(d->dir);
  return 0;
}
