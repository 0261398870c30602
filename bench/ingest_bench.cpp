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
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "figure.hpp"
#include "ingest_workload.hpp"
#include "storage/chart_index.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wem::bench::Floor;
using wem::bench::fresh_dir;

constexpr int page_snapshots = 64;
constexpr int pages_per_run = 100;
constexpr int repetitions = 7;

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
  w.descriptor = wem::bench::descriptor_for(w.source, session);

  wem::bench::Rng rng(wem::bench::workload_seed);
  std::uint64_t seq = 0;
  for (int p = 0; p < pages_per_run; ++p) {
    wem::SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = session;
    page.oldest_sequence = seq;
    for (int i = 0; i < page_snapshots; ++i, ++seq) {
      wem::StateSnapshot s = wem::bench::training_snapshot(rng, session, seq);
      w.state_bytes += json::to_string(s.state).size();
      w.texts.push_back(s.serialize());
      w.leaves.push_back(wem::bench::leaves_of(s.state));
      page.snapshots.push_back(std::move(s));
    }
    page.next_sequence = seq;
    w.pages.push_back(std::move(page));
  }
  return w;
}

[[noreturn]] void die(const std::string& what) { wem::bench::die("ingest_bench", what); }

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

double cpu_now() { return wem::bench::thread_cpu_now(); }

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
    Floor floor(floor_dir);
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
          const auto& page = w.pages[p];
          const std::size_t n = page.snapshots.size();
          floor.store(w.source, page.source_session_id, page.snapshots,
                      std::span(w.texts).subspan(k, n), std::span(w.leaves).subspan(k, n));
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
              wem::bench::numeric_leaves, base.c_str());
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
  wem::bench::print_figure("ingest_ratio", ratios[ratios.size() / 2]);
  wem::bench::print_figure("ingest_cpu_ratio", cpu_ratios[cpu_ratios.size() / 2]);
  return 0;
}
