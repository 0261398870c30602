// Private to the scraper and its tests: the budgets of a scrape's requests,
// what the scrapes of one engine share, and the scrape coordinator with its
// scrape step replaced, for tests that need a scrape to fail in ways a real
// source cannot make it fail (an exception thrown out of the step, say).
// Everything else is Engine::run_scraper.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wem/engine/engine.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/runtime/sync.hpp"

namespace wem {

// Body budgets of the two pull requests of a scrape.
inline constexpr std::uint64_t descriptor_budget = 262144;
inline constexpr std::uint64_t history_page_budget = snapshots::max_history_bytes;
// Snapshots asked for per history page.
inline constexpr std::uint64_t history_page_limit = 64;

// The most reads of one kind that one trip to the blocking pool makes.
inline constexpr std::size_t max_scrape_read_batch = 64;
// The most scrapes whose pages and bookkeeping share one commit: at most this
// many history pages' rows hold the store's lock at a time.
inline constexpr std::size_t max_scrape_write_batch = 16;

// One source's scrape lock, and what a scrape that holds it knows of the
// source: the session it last stored a page of and the cursor after that
// page, so that the next scrape of that session need not read the store.
// While the engine runs, its scrapes are the only writers of cursors, so the
// cursor known here is the one stored.
struct SourceScrapes {
  runtime::AsyncMutex lock;
  std::optional<std::pair<std::string, std::uint64_t>> cursor;  // guarded by `lock`
};

// The items of ScrapeState's batchers. Each holds the engine, which a
// cancelled scrape may let go of while the batch still runs.
struct SourceRead {
  std::shared_ptr<Engine> engine;
  std::string source_id;
};
struct CursorRead {
  std::shared_ptr<Engine> engine;
  std::string source_id;
  std::string session;
};
// A page to store and the success to record after it, with the scrape lock
// that is released once both are done.
struct ScrapedPage {
  std::shared_ptr<SourceScrapes> scrapes;
  runtime::AsyncMutex::Guard held;
  Source source;  // as re-read under the lock
  SnapshotDescriptor descriptor;
  SnapshotHistoryResponse page;
  std::vector<std::string> texts;  // from SnapshotStore::check
};
// The end of one scrape: its page, or its failure.
struct ScrapeWrite {
  std::shared_ptr<Engine> engine;
  std::optional<ScrapedPage> page;
  std::string failed_source_id;
  std::string error;
};

// The sources whose last scrape a database refused to record (the snapshot
// store a page, or metadata.db the scrape's outcome: a full disk, say), kept
// in memory: the disk that refuses one write often refuses the failure's
// record in metadata.db too, and a user must still see at once that nothing
// is being recorded, the same on every source. The log says when writing
// starts failing and when it works again, once each. Thread-safe; a batch
// that writes without any fault known costs two atomic loads.
class StoreFaults {
 public:
  // What the log says of the database at `path`: "Wem cannot {doing} in
  // PATH: ERROR; the sources show it until {until}" and "Wem {done} in PATH
  // again".
  struct Texts {
    const char* doing;
    const char* until;
    const char* done;
  };
  StoreFaults(std::filesystem::path path, Texts texts)
      : store_path_(std::move(path)), texts_(texts) {}

  // A write of `source_id` succeeded, with `inserted` new rows: only one that
  // added some shows that the database takes writes again (a page without
  // snapshots may write nothing at all).
  void stored(const std::string& source_id, std::uint64_t inserted);
  // A write of `source_id` was refused with `error`; only the failures of the
  // database itself (SQLite, files) count, not a page the store found invalid.
  void failed(const std::string& source_id, const EngineError& error);
  // Shows each known fault on its source, as the failure's record would
  // have: "stale" with the error, unless a client has stopped the source.
  void show(std::span<Source> sources) const;
  // Moves after each change to the faults shown, once `show` shows it.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // Whether `error` is one that `failed` counts.
  static bool counts(const EngineError& error);

 private:
  const std::filesystem::path store_path_;
  const Texts texts_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> by_source_;  // guarded by mutex_
  // Mirror by_source_'s size and whether writing fails, for the look
  // without the lock. Changed under mutex_.
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> failing_{false};
  std::atomic<std::uint64_t> changes_{0};
};

// What the scrapes of one engine share: each source's entry, and the
// batchers that every database step of a scrape goes through.
struct ScrapeState {
  // The databases of `data_dir` are named in what the log says of them.
  explicit ScrapeState(const std::filesystem::path& data_dir);

  // The entry of `source_id`, made on first use and kept for the engine's
  // life (one per source id ever scraped).
  std::shared_ptr<SourceScrapes> source(const std::string& source_id);

  std::mutex mutex;  // held only to find or insert an entry of `sources`
  std::unordered_map<std::string, std::shared_ptr<SourceScrapes>> sources;
  runtime::BlockingBatcher<SourceRead, EngineResult<Source>> source_reads;
  runtime::BlockingBatcher<CursorRead, EngineResult<std::uint64_t>> cursor_reads;
  // Pages are stored in one transaction of the store, then the outcomes
  // recorded in one of the repository; the inserted rows, or the error.
  runtime::BlockingBatcher<ScrapeWrite, EngineResult<std::uint64_t>> writes;
  // The snapshot store's refusals of pages, and metadata.db's of outcomes.
  StoreFaults faults;
  StoreFaults record_faults;
};

}  // namespace wem

namespace wem::detail {

using ScrapeFunction = std::function<boost::asio::awaitable<EngineResult<std::uint64_t>>(
    std::shared_ptr<Engine>, Source)>;

boost::asio::awaitable<void> run_scraper_with(std::shared_ptr<Engine> engine,
                                              std::size_t concurrency,
                                              runtime::WatchReceiver<bool> stop,
                                              ScrapeFunction scrape);

}  // namespace wem::detail
