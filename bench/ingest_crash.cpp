// Crash check of ingestion: a child process ingests pages through the
// snapshot store without pause, the parent kills it with SIGKILL at a random
// moment, then reopens the database and checks that nothing is half done.
//
// After every kill:
// - `SnapshotStore::open` succeeds (WAL recovery, head table, chart index);
// - PRAGMA integrity_check answers "ok";
// - every session's cursor equals the number of its stored snapshots, and
//   lies on a page boundary of the child's plan (no page partly stored);
// - the chart index holds exactly one observation per stored snapshot and its
//   watermark is the newest snapshot id; each source's head is its newest row.
//
// The child resumes every round from the cursors it finds, so the database
// grows across rounds. Page sizes follow a fixed plan (1 to 64 observations),
// so a page boundary is known without asking the child.
//
// Usage: ingest_crash [--rounds N] [--seed S] [--keep] [dir]
//   dir defaults to a new directory under the system temp directory, removed
//   at the end unless --keep is given. Exit status 0 when every round passes.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/snapshot_store.hpp"
#include "storage/sqlite.hpp"
#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/testing/snapshots.hpp"

namespace {

namespace json = wem::json;
namespace fs = std::filesystem;

constexpr int default_rounds = 20;
constexpr int source_count = 3;
constexpr std::uint64_t max_page = 64;
constexpr int min_kill_ms = 20;
constexpr int max_kill_ms = 600;
constexpr int child_failed = 3;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string source_id(int i) { return "source_" + std::to_string(i); }
std::string session_id(int i) { return "session_" + std::to_string(i); }

// Observations in page `j` of source `i`.
std::uint64_t page_size(int i, std::uint64_t j) {
  return 1 + mix(static_cast<std::uint64_t>(i) * 1'000'003 + j) % max_page;
}

// The index of the page that starts at `cursor`, or -1 when `cursor` falls
// inside a page.
std::int64_t page_at(int i, std::uint64_t cursor) {
  std::uint64_t start = 0;
  for (std::uint64_t j = 0;; ++j) {
    if (start == cursor) return static_cast<std::int64_t>(j);
    if (start > cursor) return -1;
    start += page_size(i, j);
  }
}

wem::Source source_of(int i) {
  wem::Source s;
  s.id = source_id(i);
  s.run_id = "run_crash";
  s.attempt_id = "attempt-0";
  s.role = "worker-" + std::to_string(i);
  s.endpoint = "http://127.0.0.1:" + std::to_string(9000 + i);
  return s;
}

wem::SnapshotDescriptor descriptor_of(const wem::Source& s, int i) {
  return wem::testing::descriptor_of(s, session_id(i), "crash", "crash");
}

wem::StateSnapshot observation(int i, std::uint64_t seq) {
  wem::StateSnapshot s;
  s.source_session_id = session_id(i);
  s.sequence = seq;
  s.observed_at_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(seq);
  s.axes.insert_or_assign("step", static_cast<std::int64_t>(seq));
  std::vector<json::Object::Member> metrics;
  for (int k = 0; k < 16; ++k)
    metrics.push_back({"m" + std::to_string(k),
                       json::Value(static_cast<double>(mix(seq * 16 + k) % 100000) / 7.0)});
  s.state = json::Value(json::Object::from_members({
      {"metrics", json::Value(json::Object::from_members(std::move(metrics)))},
      {"note", json::Value(std::string(1500, static_cast<char>('a' + seq % 26)))},
  }));
  return s;
}

[[noreturn]] void child_fail(const std::string& what) {
  std::fprintf(stderr, "child: %s\n", what.c_str());
  std::_Exit(child_failed);
}

// Ingests the plan's pages round-robin over the sources until killed.
[[noreturn]] void run_child(const fs::path& db) {
  auto opened = wem::SnapshotStore::open(db);
  if (!opened) child_fail(opened.error().to_string());
  wem::SnapshotStore& store = **opened;
  for (;;) {
    for (int i = 0; i < source_count; ++i) {
      const wem::Source source = source_of(i);
      auto cursor = store.committed_cursor(source.id, session_id(i));
      if (!cursor) child_fail(cursor.error().to_string());
      const std::int64_t j = page_at(i, *cursor);
      if (j < 0) child_fail("cursor " + std::to_string(*cursor) + " inside a page");
      wem::SnapshotHistoryResponse page;
      page.protocol_version = 1;
      page.source_session_id = session_id(i);
      page.oldest_sequence = *cursor;
      const std::uint64_t n = page_size(i, static_cast<std::uint64_t>(j));
      for (std::uint64_t k = 0; k < n; ++k) page.snapshots.push_back(observation(i, *cursor + k));
      page.next_sequence = *cursor + n;
      auto stored = store.ingest(source, descriptor_of(source, i), page);
      if (!stored) child_fail(stored.error().to_string());
      if (*stored != n) child_fail("stored part of a page");
    }
  }
}

std::int64_t scalar(wem::sqlite::Connection& c, const std::string& sql, std::string& problem) {
  auto st = c.prepare(sql);
  if (!st) {
    problem = st.error().to_string();
    return -1;
  }
  auto row = st->step();
  if (!row || !*row) {
    problem = row ? "no row: " + sql : row.error().to_string();
    return -1;
  }
  return st->column_is_null(0) ? 0 : st->column_int64(0);
}

// Empty when the database passes every check; else what failed.
std::string verify(const fs::path& db, std::int64_t& total) {
  std::string problem;
  {
    auto store = wem::SnapshotStore::open(db);
    if (!store) return "reopening failed: " + store.error().to_string();
    for (int i = 0; i < source_count; ++i) {
      auto cursor = (*store)->committed_cursor(source_id(i), session_id(i));
      if (!cursor) return cursor.error().to_string();
      if (page_at(i, *cursor) < 0)
        return source_id(i) + ": cursor " + std::to_string(*cursor) + " inside a page";
    }
  }
  auto opened = wem::sqlite::Connection::open(db.string());
  if (!opened) return opened.error().to_string();
  wem::sqlite::Connection& c = **opened;
  {
    auto st = c.prepare("PRAGMA integrity_check");
    if (!st) return st.error().to_string();
    auto row = st->step();
    if (!row || !*row) return "integrity_check returned nothing";
    if (st->column_text(0) != "ok") return "integrity_check: " + std::string(st->column_text(0));
  }
  for (int i = 0; i < source_count; ++i) {
    const std::string where =
        " WHERE source_id='" + source_id(i) + "' AND source_session_id='" + session_id(i) + "'";
    const auto cursor =
        scalar(c, "SELECT COALESCE(MAX(next_sequence),0) FROM snapshot_cursors" + where, problem);
    const auto rows = scalar(c, "SELECT COUNT(*) FROM snapshots" + where, problem);
    const auto head = scalar(c,
                             "SELECT COALESCE(MAX(snapshot_id),0) FROM snapshot_heads WHERE "
                             "source_id='" +
                                 source_id(i) + "'",
                             problem);
    const auto newest = scalar(
        c, "SELECT COALESCE(MAX(id),0) FROM snapshots WHERE source_id='" + source_id(i) + "'",
        problem);
    if (!problem.empty()) return problem;
    if (cursor != rows)
      return source_id(i) + ": cursor " + std::to_string(cursor) + " but " + std::to_string(rows) +
             " rows";
    if (head != newest)
      return source_id(i) + ": head " + std::to_string(head) + " but newest row " +
             std::to_string(newest);
  }
  total = scalar(c, "SELECT COUNT(*) FROM snapshots", problem);
  const auto indexed = scalar(c, "SELECT COUNT(*) FROM chart_observations", problem);
  const auto watermark = scalar(c, "SELECT last_id FROM chart_index_meta", problem);
  const auto newest = scalar(c, "SELECT COALESCE(MAX(id),0) FROM snapshots", problem);
  if (!problem.empty()) return problem;
  if (indexed != total)
    return "chart index holds " + std::to_string(indexed) + " observations for " +
           std::to_string(total) + " snapshots";
  if (watermark != newest)
    return "chart watermark " + std::to_string(watermark) + " but newest snapshot " +
           std::to_string(newest);
  return {};
}

int usage() {
  std::fprintf(stderr, "usage: ingest_crash [--rounds N] [--seed S] [--keep] [dir]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = default_rounds;
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  bool keep = false;
  fs::path dir;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--rounds" && a + 1 < argc) {
      rounds = std::atoi(argv[++a]);
    } else if (arg == "--seed" && a + 1 < argc) {
      seed = std::strtoull(argv[++a], nullptr, 10);
    } else if (arg == "--keep") {
      keep = true;
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      return usage();
    }
  }
  if (rounds <= 0) return usage();
  const bool own_dir = dir.empty();
  if (own_dir) dir = fs::temp_directory_path() / ("wem-ingest-crash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / "snapshots.db";
  std::printf("database %s, %d rounds, seed %llu\n", db.c_str(), rounds,
              static_cast<unsigned long long>(seed));

  int failures = 0;
  std::int64_t previous = 0;
  for (int r = 1; r <= rounds; ++r) {
    const int delay_ms = min_kill_ms + static_cast<int>(mix(seed + static_cast<std::uint64_t>(r)) %
                                                        (max_kill_ms - min_kill_ms + 1));
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) run_child(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string problem;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      problem = "child ended before the kill (status " + std::to_string(status) + ")";
    std::int64_t total = 0;
    if (problem.empty()) problem = verify(db, total);
    std::printf("round %2d: killed after %3d ms, %7lld snapshots (+%lld): %s\n", r, delay_ms,
                static_cast<long long>(total), static_cast<long long>(total - previous),
                problem.empty() ? "ok" : problem.c_str());
    if (!problem.empty()) ++failures;
    previous = total;
  }
  if (own_dir && !keep) fs::remove_all(dir);
  std::printf("%s: %d of %d rounds failed\n", failures ? "FAILED" : "passed", failures, rounds);
  return failures ? 1 : 0;
}
