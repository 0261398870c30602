// Draining snapshot sources through the scraper against the ingest floor.
//
// `sources` snapshot sources run on loopback, each a SnapshotProducer served
// by its own Serving (one server thread per source) and each holding
// `snapshots` buffered observations of about 2 KiB (the states of
// ingest_bench). An engine on a fresh data directory has them registered;
// the scrape coordinator then runs with the default concurrency on a
// runtime, and the time from its start until every snapshot is stored is
// the drain rate. The store is watched through a second, read-only
// connection (WAL readers do not block the writer), so the watching does not
// take the store's own lock.
//
// In the same run the floor of ingest_bench stores the same rows (the same
// texts and numeric leaves, pages of 64, sources in turn) into a new
// database through the raw SQLite API: what the scraper adds beyond that
// (HTTP, JSON reading, the store's checks and chart index, the metadata
// updates) is what the ratio measures. Drain and floor alternate for
// `rounds` rounds, each on new sources and databases, and the median of
// the rounds' ratios is the result.
//
// With --store, the same pages also go through `SnapshotStore::ingest` alone
// (no HTTP, no metadata) once after the rounds, which splits the gap into the
// store's share and the scraper's. With --no-floor, one drain round runs
// alone.
//
// Usage:
//   scrape_drain_bench [--sources N] [--snapshots M] [--dir D] [--no-floor] [--store]
// (defaults: 256 sources, 10000 snapshots each, the system temp directory).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "figure.hpp"
#include "ingest_workload.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/engine/engine.hpp"
#include "wem/producer/producer.hpp"
#include "wem/producer/serving.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t default_sources = 256;
constexpr std::size_t default_snapshots = 10000;
constexpr std::size_t default_concurrency = 256;
constexpr std::size_t page_snapshots = 64;  // the scraper's history page
constexpr std::size_t capture_batch_events = wem::producer::max_batch_events;
// Each source buffers everything it captured: the buffer is never the limit.
constexpr std::size_t producer_buffer_bytes = wem::producer::max_buffer_bytes_limit;
constexpr auto poll_period = 20ms;
// A drain that makes no progress for this long is reported as stuck.
constexpr auto stall_limit = 60s;
// Drain and floor take turns this many times; the median ratio is reported,
// since one pair on a busy machine says little.
constexpr int rounds = 5;

[[noreturn]] void die(const std::string& what) { wem::bench::die("scrape_drain_bench", what); }

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident set size in MiB, from /proc (0 where there is none).
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Options {
  std::size_t sources = default_sources;
  std::size_t snapshots = default_snapshots;
  fs::path dir = fs::temp_directory_path();
  bool floor = true;
  bool store = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--sources") {
      o.sources = std::stoul(value());
    } else if (arg == "--snapshots") {
      o.snapshots = std::stoul(value());
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--no-floor") {
      o.floor = false;
    } else if (arg == "--store") {
      o.store = true;
    } else {
      die("usage: scrape_drain_bench [--sources N] [--snapshots M] [--dir D] [--no-floor] "
          "[--store]");
    }
  }
  if (o.sources == 0 || o.snapshots == 0) die("--sources and --snapshots must be positive");
  if (o.snapshots > wem::producer::max_capacity) die("--snapshots exceeds a producer's capacity");
  return o;
}

// The observations every source serves (sequences 0..snapshots-1), with what
// the floor needs of each. The compact texts carry the first source's
// session; every session id has the same length, so the floor writes as
// many bytes as the store.
struct Template {
  std::vector<wem::StateSnapshot> snapshots;
  std::vector<std::string> texts;
  std::vector<wem::chart_index::Leaves> leaves;
  std::size_t state_bytes = 0;
};

std::string session_of(std::size_t source) {
  char text[64];
  std::snprintf(text, sizeof text, "session_drain_%018zu", source);
  return text;
}

Template make_template(std::size_t count) {
  Template t;
  wem::bench::Rng rng(wem::bench::workload_seed);
  const std::string session = session_of(0);
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    wem::StateSnapshot s = wem::bench::training_snapshot(rng, session, seq);
    t.state_bytes += wem::json::to_string(s.state).size();
    t.texts.push_back(s.serialize());
    t.leaves.push_back(wem::bench::leaves_of(s.state));
    t.snapshots.push_back(std::move(s));
  }
  return t;
}

struct Source {
  wem::Source registered;
  std::shared_ptr<wem::producer::SnapshotProducer> producer;
  std::optional<wem::producer::Serving> serving;
};

// Captures the template into `producer`, in batches as training code would.
void fill(wem::producer::SnapshotProducer& producer, const Template& t) {
  for (std::size_t first = 0; first < t.snapshots.size(); first += capture_batch_events) {
    const std::size_t end = std::min(t.snapshots.size(), first + capture_batch_events);
    std::vector<wem::producer::SnapshotEvent> events;
    events.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      const wem::StateSnapshot& s = t.snapshots[i];
      events.push_back({s.state, s.observed_at_ns, s.axes});
    }
    auto receipt = producer.capture_batch(std::move(events));
    if (!receipt) die("capture: " + receipt.error().to_string());
  }
  if (producer.stats().buffered_snapshots != t.snapshots.size())
    die("a producer dropped snapshots; its buffer is too small");
}

// Runs `work(i)` for i in [0, n) on all processors.
template <class F>
void parallel_for(std::size_t n, F work) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  std::atomic<std::size_t> next{0};
  for (std::size_t k = 0; k < threads; ++k)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) work(i);
    });
  for (auto& thread : pool) thread.join();
}

// The highest snapshot id stored so far: the stored count, since every
// snapshot of this run is new and ids are assigned in order.
class StoreWatch {
 public:
  explicit StoreWatch(const fs::path& db_path) {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      die("cannot open the store for watching");
    sqlite3_busy_timeout(db_, 5000);
    wem::bench::sqlite_check(
        db_, sqlite3_prepare_v2(db_, "SELECT coalesce(max(id), 0) FROM snapshots", -1, &stmt_, 0),
        "prepare");
  }
  ~StoreWatch() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  std::uint64_t stored() {
    wem::bench::sqlite_check(db_, sqlite3_step(stmt_), "watch");
    const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, 0));
    sqlite3_reset(stmt_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct DrainResult {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_rss_mib = 0;
  std::uint64_t failures = 0;
};

// A fresh engine on `dir` and the run every source belongs to.
struct DrainEngine {
  std::shared_ptr<wem::Engine> engine;
  std::string run_id;
};

DrainEngine open_engine(const fs::path& dir) {
  auto engine = wem::Engine::open(dir);
  if (!engine) die("open engine: " + engine.error().to_string());
  auto project = (*engine)->create_project("lm");
  if (!project) die(project.error().to_string());
  auto experiment = (*engine)->create_experiment(project->id, "lm-1b3");
  if (!experiment) die(experiment.error().to_string());
  auto run = (*engine)->create_run(experiment->id, "drain", "{}");
  if (!run) die(run.error().to_string());
  return {std::move(*engine), run->id};
}

// One producer per source, each holding the whole template.
std::vector<Source> make_sources(const Options& o, const Template& t, const std::string& run_id) {
  std::vector<Source> sources(o.sources);
  for (std::size_t i = 0; i < o.sources; ++i) {
    wem::Source identity;
    identity.run_id = run_id;
    identity.attempt_id = "attempt-0";
    identity.role = "trainer";
    auto producer = wem::producer::SnapshotProducer::create(
        wem::bench::descriptor_for(identity, session_of(i)), o.snapshots, producer_buffer_bytes);
    if (!producer) die("producer: " + producer.error().to_string());
    sources[i].producer = std::move(*producer);
  }
  const auto fill_start = Clock::now();
  parallel_for(o.sources, [&](std::size_t i) { fill(*sources[i].producer, t); });
  std::printf("filled %zu sources in %.1f s (RSS %.0f MiB)\n", o.sources, since(fill_start),
              rss_mib());
  return sources;
}

// Serves every source on its own loopback port and registers it.
void serve_and_register(std::vector<Source>& sources, wem::Engine& engine,
                        const std::string& run_id) {
  auto address = wem::producer::SocketAddress::parse("127.0.0.1:0");
  if (!address) die(address.error());
  for (Source& source : sources) {
    auto serving = wem::producer::Serving::start(source.producer, *address);
    if (!serving) die("serve: " + serving.error());
    wem::SourceRegistration r;
    r.run_id = run_id;
    r.attempt_id = "attempt-0";
    r.role = "trainer";
    r.endpoint = serving->endpoint_url();
    r.scrape_interval_ms = wem::default_scrape_interval_ms;
    r.timeout_ms = wem::default_scrape_timeout_ms;
    auto registered = engine.register_source(r);
    if (!registered) die("register: " + registered.error().to_string());
    source.registered = std::move(*registered);
    source.serving.emplace(std::move(*serving));
  }
}

// Polls the store until it holds `total` snapshots, with a progress line
// every 10 s; a drain that stalls ends the benchmark. Returns the peak RSS
// seen meanwhile.
double wait_until_stored(StoreWatch& watch, std::uint64_t total, const wem::Engine& engine,
                         Clock::time_point start) {
  double peak_rss_mib = 0;
  std::uint64_t stored = 0;
  auto progress_at = Clock::now();
  auto report_at = Clock::now() + 10s;
  while (stored < total) {
    std::this_thread::sleep_for(poll_period);
    const std::uint64_t now_stored = watch.stored();
    if (now_stored != stored) progress_at = Clock::now();
    stored = now_stored;
    peak_rss_mib = std::max(peak_rss_mib, rss_mib());
    if (Clock::now() >= report_at) {
      std::printf("  %6.1f s: %llu of %llu stored\n", since(start),
                  static_cast<unsigned long long>(stored), static_cast<unsigned long long>(total));
      std::fflush(stdout);
      report_at += 10s;
    }
    if (Clock::now() - progress_at > stall_limit)
      die("no progress for a minute at " + std::to_string(stored) + " of " + std::to_string(total) +
          " stored, " + std::to_string(engine.scrape_failures()) + " failed scrapes");
  }
  return peak_rss_mib;
}

// Every snapshot stored exactly once, then the sources stop serving.
void check_and_stop(wem::Engine& engine, std::vector<Source>& sources, std::uint64_t total) {
  auto stats = engine.stats();
  if (!stats || stats->snapshots != total)
    die("the store does not hold every snapshot exactly once");
  for (auto& source : sources)
    if (auto stopped = source.serving->stop(); !stopped) die("stop serving: " + stopped.error());
}

DrainResult drain(const Options& o, const Template& t, const fs::path& dir) {
  const DrainEngine setup = open_engine(dir);
  std::vector<Source> sources = make_sources(o, t, setup.run_id);
  serve_and_register(sources, *setup.engine, setup.run_id);

  const std::uint64_t total = static_cast<std::uint64_t>(o.sources) * o.snapshots;
  StoreWatch watch(dir / "snapshots.db");
  wem::runtime::Runtime runtime;
  runtime.start();
  auto [stop, stop_receiver] = wem::runtime::make_watch(false);
  std::promise<void> ended;
  DrainResult result;

  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  auto coordinator =
      wem::Engine::run_scraper(setup.engine, default_concurrency, std::move(stop_receiver));
  boost::asio::co_spawn(runtime.executor(), std::move(coordinator),
                        [&ended](std::exception_ptr) { ended.set_value(); });
  result.peak_rss_mib = wait_until_stored(watch, total, *setup.engine, start);
  result.seconds = since(start);
  result.cpu_seconds = process_cpu_seconds() - cpu_start;
  result.failures = setup.engine->scrape_failures();

  stop.send(true);
  if (ended.get_future().wait_for(30s) != std::future_status::ready)
    die("the scrape coordinator did not stop");
  runtime.stop();
  runtime.join();
  check_and_stop(*setup.engine, sources, total);
  return result;
}

// One drain on a fresh data directory, removed afterwards.
DrainResult drain_round(const Options& o, const Template& t) {
  const fs::path engine_dir = wem::bench::fresh_dir(o.dir, "wem-scrape-drain-engine");
  const DrainResult d = drain(o, t, engine_dir);
  fs::remove_all(engine_dir);
  return d;
}

// Sources as the floor and the store alone see them.
std::vector<wem::Source> bench_sources(std::size_t count) {
  std::vector<wem::Source> sources(count);
  for (std::size_t i = 0; i < count; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "source_%032zx", i);
    sources[i].id = id;
    sources[i].run_id = "run_0123456789abcdef0123456789abcdef";
    sources[i].attempt_id = "attempt-0";
    sources[i].role = "trainer";
    sources[i].endpoint = "http://127.0.0.1:9100";
  }
  return sources;
}

// The same pages through the store alone, in the floor's order; only the
// ingest calls are timed (building each page is not).
double store_seconds(const Options& o, const Template& t, const fs::path& dir) {
  const std::vector<wem::Source> sources = bench_sources(o.sources);
  auto store = wem::SnapshotStore::open(dir / "snapshots.db");
  if (!store) die("open store: " + store.error().to_string());
  double seconds = 0;
  for (std::size_t first = 0; first < o.snapshots; first += page_snapshots) {
    const std::size_t n = std::min(page_snapshots, o.snapshots - first);
    for (std::size_t i = 0; i < o.sources; ++i) {
      const std::string session = session_of(i);
      wem::SnapshotHistoryResponse page;
      page.protocol_version = 1;
      page.source_session_id = session;
      page.oldest_sequence = 0;
      page.next_sequence = first + n;
      for (std::size_t k = first; k < first + n; ++k) {
        page.snapshots.push_back(t.snapshots[k]);
        page.snapshots.back().source_session_id = session;
      }
      const wem::SnapshotDescriptor descriptor = wem::bench::descriptor_for(sources[i], session);
      const auto start = Clock::now();
      auto inserted = (*store)->ingest(sources[i], descriptor, page);
      seconds += since(start);
      if (!inserted || *inserted != n) die("the store did not take a whole page");
    }
  }
  return seconds;
}

// The floor stores the same rows: each source's pages in turn, as a drain
// with every source behind interleaves them.
double floor_seconds(const Options& o, const Template& t, const fs::path& dir) {
  const std::vector<wem::Source> sources = bench_sources(o.sources);
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < o.sources; ++i) sessions.push_back(session_of(i));
  wem::bench::Floor floor(dir);
  const auto start = Clock::now();
  for (std::size_t first = 0; first < o.snapshots; first += page_snapshots) {
    const std::size_t n = std::min(page_snapshots, o.snapshots - first);
    for (std::size_t i = 0; i < o.sources; ++i)
      floor.store(sources[i], sessions[i], std::span(t.snapshots).subspan(first, n),
                  std::span(t.texts).subspan(first, n), std::span(t.leaves).subspan(first, n));
  }
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const Template t = make_template(o.snapshots);
  const double total = static_cast<double>(o.sources) * static_cast<double>(o.snapshots);
  std::printf("%zu sources x %zu snapshots, %.0f B of state each, concurrency %zu, in %s\n",
              o.sources, o.snapshots, static_cast<double>(t.state_bytes) / o.snapshots,
              default_concurrency, o.dir.c_str());
  std::fflush(stdout);

  std::vector<double> ratios;
  const int round_count = o.floor ? rounds : 1;
  for (int round = 1; round <= round_count; ++round) {
    const DrainResult d = drain_round(o, t);
    std::printf(
        "round %d: %-19s %12.0f snapshots/s (%.1f s, %.1f CPU s, peak RSS %.0f MiB, %llu failed "
        "scrapes)\n",
        round, "scrape drain", total / d.seconds, d.seconds, d.cpu_seconds, d.peak_rss_mib,
        static_cast<unsigned long long>(d.failures));
    std::fflush(stdout);
    if (!o.floor) break;
    const fs::path floor_dir = wem::bench::fresh_dir(o.dir, "wem-scrape-drain-floor");
    const double floor = floor_seconds(o, t, floor_dir);
    fs::remove_all(floor_dir);
    ratios.push_back(floor / d.seconds);
    std::printf("round %d: %-19s %12.0f snapshots/s (%.1f s)\n", round, "raw SQLite floor",
                total / floor, floor);
    std::printf("round %d: %-19s %12.2f\n", round, "drain / floor", ratios.back());
    std::fflush(stdout);
  }
  if (o.store) {
    const fs::path store_dir = wem::bench::fresh_dir(o.dir, "wem-scrape-drain-store");
    const double store = store_seconds(o, t, store_dir);
    fs::remove_all(store_dir);
    std::printf("%-28s %12.0f snapshots/s (%.1f s)\n", "SnapshotStore::ingest alone", total / store,
                store);
  }
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-28s %12.2f (median of %zu rounds, %.2f-%.2f)\n", "drain / floor",
              ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back());
  wem::bench::print_figure("drain_ratio", ratios[ratios.size() / 2]);
  return 0;
}
