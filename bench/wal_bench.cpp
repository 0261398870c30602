// The size of the write-ahead log under writes and continuous overlapping
// reads: a writer commits rows of `row_bytes` one by one as fast as it can
// (WAL, synchronous FULL, with a `sqlite::Checkpointer`), while `readers`
// threads each borrow a pooled read connection, hold a read transaction for
// `read_hold`, and start the next one at once. Every second it prints the
// -wal file's size; at the end its largest size, the writer's and readers'
// rates, the longest commit and the longest wait to borrow a connection.
//
// Usage: wal_bench [seconds] [dir]   (default: 60 s, the system temp directory)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "figure.hpp"
#include "ingest_workload.hpp"
#include "storage/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace sqlite = wem::sqlite;
using Clock = std::chrono::steady_clock;

constexpr int readers = 4;
constexpr int row_bytes = 3000;
constexpr auto read_hold = std::chrono::milliseconds(12);

[[noreturn]] void die(const std::string& what) { wem::bench::die("wal_bench", what); }

template <class T>
T checked(wem::EngineResult<T> r) {
  if (!r) die(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Reads {
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::atomic<double> longest_borrow_ms{0};
};

void read_loop(sqlite::ReadPool& pool, Reads& reads) {
  while (!reads.stop.load()) {
    const auto start = Clock::now();
    auto lease = checked(pool.borrow());
    const double waited = ms_since(start);
    double longest = reads.longest_borrow_ms.load();
    while (waited > longest && !reads.longest_borrow_ms.compare_exchange_weak(longest, waited)) {
    }
    checked(lease->exec("BEGIN"));
    auto max = checked(lease->prepare("SELECT max(id) FROM rows"));
    (void)checked(max.step());
    std::this_thread::sleep_for(read_hold);
    ++reads.count;
  }  // the lease ends its transaction
}

struct Written {
  long rows = 0;
  std::uintmax_t largest = 0;
  double seconds = 0;
  double longest_commit_ms = 0;
};

// Commits rows one by one for `seconds`, watching the -wal file.
Written write_for(sqlite::Connection& writer, double seconds, const fs::path& wal,
                  const Reads& reads) {
  Written w;
  auto insert = checked(writer.prepare("INSERT INTO rows(b) VALUES (randomblob(?1))"));
  const auto start = Clock::now();
  auto next_report = start + std::chrono::seconds(1);
  for (;;) {
    const auto commit = Clock::now();
    checked(insert.reset().bind(1, std::int64_t{row_bytes}).run());
    w.longest_commit_ms = std::max(w.longest_commit_ms, ms_since(commit));
    ++w.rows;
    w.largest = std::max(w.largest, size_of(wal));
    const auto now = Clock::now();
    if (now < next_report) continue;
    w.seconds = std::chrono::duration<double>(now - start).count();
    std::printf("  %5.0f s: -wal %7.1f MB (largest %7.1f MB), %ld rows, %ld reads\n", w.seconds,
                static_cast<double>(size_of(wal)) / 1e6, static_cast<double>(w.largest) / 1e6,
                w.rows, reads.count.load());
    std::fflush(stdout);
    if (w.seconds >= seconds) return w;
    next_report += std::chrono::seconds(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = wem::bench::fresh_dir(base, "wem-wal-bench");
  const std::string path = (dir / "t.db").string();

  Written w;
  Reads reads;
  {
    const sqlite::OpenOptions options{{{"journal_mode", "WAL"}, {"synchronous", "FULL"}}};
    auto writer = checked(sqlite::Connection::open(path, options));
    checked(writer->exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, b BLOB NOT NULL)"));
    // Declared before the checkpointer, which pauses it, so that it outlives it.
    sqlite::ReadPool pool(path, {}, readers);
    auto checkpointer = checked(sqlite::Checkpointer::start(*writer, path, options, &pool));

    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) threads.emplace_back([&] { read_loop(pool, reads); });
    std::printf("%d readers holding %lld ms each, rows of %d B, in %s\n", readers,
                static_cast<long long>(read_hold.count()), row_bytes, dir.c_str());
    w = write_for(*writer, seconds, path + "-wal", reads);
    reads.stop = true;
    for (auto& t : threads) t.join();
  }
  std::printf("largest -wal %.1f MB; %.0f rows/s, %.0f reads/s\n",
              static_cast<double>(w.largest) / 1e6, static_cast<double>(w.rows) / w.seconds,
              static_cast<double>(reads.count.load()) / w.seconds);
  std::printf("longest commit %.1f ms, longest wait to borrow %.1f ms\n", w.longest_commit_ms,
              reads.longest_borrow_ms.load());
  wem::bench::print_figure("wal_max_mib", static_cast<double>(w.largest) / 1048576.0);
  fs::remove_all(dir);
  return 0;
}
