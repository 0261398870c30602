#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_parts.hpp"
#include "loopback_responder.hpp"
#include "scraping/scraper_detail.hpp"
#include "storage/repository.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/engine/engine.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"

namespace wem {
namespace {

using namespace std::chrono_literals;
using namespace wem::testing;

constexpr std::uint64_t long_interval = 60000;  // only the 1 ms retry can explain a fast drain

// A snapshot source on loopback serving a buffer of observations over the
// pull protocol, with switches for the ways a source can misbehave.
class TestSource {
 public:
  struct Options {
    std::string prefix{};               // path segment before the protocol paths
    std::string role = "trainer";       // served in the descriptor
    std::uint64_t oldest = 0;           // sequences below were evicted
    std::uint64_t next = 0;             // one past the newest sequence
    bool report_dropped = true;         // send dropped_before when the cursor expired
    bool chunked = false;               // history pages with chunked encoding
    std::string descriptor_override{};  // a whole raw answer for the descriptor
    std::chrono::milliseconds delay{0};
    bool hang = false;       // never answer until destroyed
    bool not_found = false;  // answer 404 to everything
    // Counts requests in flight across several sources.
    std::shared_ptr<std::atomic<int>> group_in_flight = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> group_max = std::make_shared<std::atomic<int>>(0);
  };

  explicit TestSource(Options options)
      : options_(std::move(options)),
        responder_([this](const std::string& t) { return answer(t); }) {}
  ~TestSource() { release(); }

  std::string endpoint() const { return responder_.base() + options_.prefix; }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const std::string& head : responder_.requests()) {
      const auto start = head.find(' ') + 1;
      out.push_back(head.substr(start, head.find(' ', start) - start));
    }
    return out;
  }
  std::chrono::steady_clock::time_point first_request_at() {
    std::lock_guard lock(mutex_);
    return first_request_at_.value_or(std::chrono::steady_clock::time_point::max());
  }
  // Ends every hanging request.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::string answer(const std::string& target) {
    {
      std::lock_guard lock(mutex_);
      if (!first_request_at_) first_request_at_ = std::chrono::steady_clock::now();
    }
    const int now = ++*options_.group_in_flight;
    int seen = *options_.group_max;
    while (now > seen && !options_.group_max->compare_exchange_weak(seen, now)) {
    }
    std::string out = respond(target);
    --*options_.group_in_flight;
    return out;
  }

  std::string respond(const std::string& target) {
    {
      std::unique_lock lock(mutex_);
      if (options_.hang)
        released_cv_.wait(lock, [&] { return released_; });
      else if (options_.delay.count() > 0)
        released_cv_.wait_for(lock, options_.delay, [&] { return released_; });
    }
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (options_.not_found || target.rfind(options_.prefix, 0) != 0) return not_found;
    const std::string path = target.substr(options_.prefix.size());
    if (path == "/v1/snapshots/descriptor") {
      if (!options_.descriptor_override.empty()) return options_.descriptor_override;
      SnapshotDescriptor d;
      d.protocol_version = 1;
      d.source_session_id = "session_1";
      d.project = "p";
      d.experiment = "e";
      d.run_id = run_id;
      d.attempt_id = "attempt_1";
      d.role = options_.role;
      return ok_response(d.serialize());
    }
    const std::string history = "/v1/snapshots/history?after=";
    if (path.rfind(history, 0) != 0) return not_found;
    std::uint64_t after = 0;
    std::from_chars(path.data() + history.size(), path.data() + path.size(), after);
    SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = "session_1";
    page.oldest_sequence = options_.oldest;
    page.next_sequence = options_.next;
    if (after < options_.oldest && options_.report_dropped) page.dropped_before = options_.oldest;
    for (std::uint64_t s = std::max(after, options_.oldest);
         s < options_.next && page.snapshots.size() < 64; ++s) {
      StateSnapshot snapshot;
      snapshot.source_session_id = "session_1";
      snapshot.sequence = s;
      snapshot.observed_at_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(s);
      snapshot.state = json::parse(R"({"loss":)" + std::to_string(s) + ".5}").value();
      page.snapshots.push_back(std::move(snapshot));
    }
    // The page's next_sequence is the one after its last snapshot.
    if (!page.snapshots.empty()) page.next_sequence = page.snapshots.back().sequence + 1;
    const std::string body = page.serialize();
    return options_.chunked ? chunked_response(body, 1000) : ok_response(body);
  }

 public:
  std::string run_id;

 private:
  Options options_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::optional<std::chrono::steady_clock::time_point> first_request_at_;
  Responder responder_;  // last: its threads call back into the members above
};

class ScraperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-scraper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    engine_ = Engine::open(dir_).value();
    auto project = engine_->create_project("p").value();
    auto experiment = engine_->create_experiment(project.id, "e").value();
    run_id_ = engine_->create_run(experiment.id, "r", "{}").value().id;
    runtime_.start();
  }
  void TearDown() override {
    stop_scraper();
    runtime_.stop();
    runtime_.join();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  Source register_source(TestSource& source, std::uint64_t interval_ms = long_interval,
                         std::uint64_t timeout_ms = 5000) {
    source.run_id = run_id_;
    SourceRegistration r;
    r.run_id = run_id_;
    r.attempt_id = "attempt_1";
    r.role = "trainer";
    r.endpoint = source.endpoint();
    r.scrape_interval_ms = interval_ms;
    r.timeout_ms = timeout_ms;
    return engine_->register_source(r).value();
  }

  void start_scraper(std::size_t concurrency = 256, detail::ScrapeFunction scrape = {}) {
    auto [sender, receiver] = runtime::make_watch(false);
    stop_.emplace(std::move(sender));
    auto task = scrape ? detail::run_scraper_with(engine_, concurrency, std::move(receiver),
                                                  std::move(scrape))
                       : Engine::run_scraper(engine_, concurrency, std::move(receiver));
    done_ = std::promise<void>();
    ended_ = done_.get_future();
    boost::asio::co_spawn(runtime_.executor(), std::move(task),
                          [this](std::exception_ptr) { done_.set_value(); });
  }
  // Asks the coordinator to stop; true when it ended within `limit`.
  bool stop_scraper(std::chrono::milliseconds limit = 5000ms) {
    if (!stop_) return true;
    stop_->send(true);
    const bool ended = ended_.wait_for(limit) == std::future_status::ready;
    stop_.reset();
    return ended;
  }

  Source source_row(const std::string& id) {
    return EngineParts::repository(*engine_).source_by_id(id).value();
  }
  std::uint64_t stored() { return EngineParts::store(*engine_).count().value(); }

  // Polls `condition` every 5 ms for up to `limit`.
  template <class F>
  bool eventually(F condition, std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  EngineResult<std::uint64_t> scrape_once(const Source& source) {
    std::promise<EngineResult<std::uint64_t>> result;
    boost::asio::co_spawn(
        runtime_.executor(), Engine::scrape_source(engine_, source),
        [&](std::exception_ptr, EngineResult<std::uint64_t> r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<Engine> engine_;
  std::string run_id_;
  runtime::Runtime runtime_;
  std::optional<runtime::WatchSender<bool>> stop_;
  std::promise<void> done_;
  std::future<void> ended_;
};

TEST_F(ScraperTest, DrainsPendingPagesBackToBackUnderAPathPrefix) {
  TestSource source({.prefix = "/jobs/7", .next = 150, .chunked = true});
  Source registered = register_source(source);
  start_scraper();
  ASSERT_TRUE(eventually([&] { return stored() == 150; }))
      << stored() << " " << source_row(registered.id).last_error.value_or("") << " "
      << source.targets().size();
  // 150 snapshots in pages of 64, then an empty page: with a one-minute
  // interval only the 1 ms retry of a non-empty page gets this far.
  ASSERT_TRUE(eventually([&] { return source.targets().size() >= 8; }));
  std::vector<std::string> targets = source.targets();
  const std::vector<std::string> expected = {
      "/jobs/7/v1/snapshots/descriptor", "/jobs/7/v1/snapshots/history?after=0&limit=64",
      "/jobs/7/v1/snapshots/descriptor", "/jobs/7/v1/snapshots/history?after=64&limit=64",
      "/jobs/7/v1/snapshots/descriptor", "/jobs/7/v1/snapshots/history?after=128&limit=64",
      "/jobs/7/v1/snapshots/descriptor", "/jobs/7/v1/snapshots/history?after=150&limit=64"};
  targets.resize(8);
  EXPECT_EQ(targets, expected);
  // The empty page recorded a success and queued the next scrape a minute on.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source.targets().size(), 8u);
  const Source row = source_row(registered.id);
  EXPECT_EQ(row.state, SourceState::active);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_EQ(row.source_session_id, std::optional<std::string>("session_1"));
  EXPECT_EQ(engine_->scrape_failures(), 0u);
  EXPECT_TRUE(stop_scraper());
}

// Each failure is counted, shown on the source and retried after the
// interval; the identity check stops the scrape before the history request.
TEST_F(ScraperTest, FailedScrapesAreCountedRecordedAndRetried) {
  const std::string oversized =
      "HTTP/1.1 200 OK\r\nContent-Length: 262145\r\n\r\n";  // the body never comes
  struct Case {
    const char* name;
    TestSource::Options options;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"404", {.not_found = true}, ""},
      {"declared length over budget",
       {.descriptor_override = oversized},
       "invalid input: snapshot response exceeds byte budget"},
      {"identity mismatch",
       {.role = "evaluator", .next = 3},
       "invalid input: source descriptor identity does not match registration"},
      {"expired cursor without dropped_before",
       {.oldest = 5, .next = 9, .report_dropped = false},
       "invalid input: expired snapshot cursor requires dropped_before"},
  };
  std::vector<std::unique_ptr<TestSource>> sources;
  std::vector<Source> registered;
  for (const Case& c : cases) {
    sources.push_back(std::make_unique<TestSource>(c.options));
    registered.push_back(
        register_source(*sources.back(), /*interval_ms=*/200, /*timeout_ms=*/1000));
  }
  start_scraper();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(
        eventually([&] { return source_row(registered[i].id).state == SourceState::stale; }));
    const Source row = source_row(registered[i].id);
    ASSERT_TRUE(row.last_error);
    if (cases[i].last_error.empty()) {
      EXPECT_EQ(row.last_error->rfind("HTTP error: ", 0), 0u) << *row.last_error;
      EXPECT_NE(row.last_error->find("404"), std::string::npos) << *row.last_error;
    } else {
      EXPECT_EQ(*row.last_error, cases[i].last_error);
    }
    // Retried after the interval.
    ASSERT_TRUE(eventually([&] { return sources[i]->targets().size() >= 2; }));
  }
  for (const std::string& target : sources[2]->targets())
    EXPECT_EQ(target.find("history"), std::string::npos) << target;
  EXPECT_TRUE(eventually([&] { return engine_->scrape_failures() >= cases.size() * 2; }));
  EXPECT_EQ(stored(), 0u);
  EXPECT_TRUE(stop_scraper());
}

TEST_F(ScraperTest, ExpiredCursorWithDroppedBeforeRecordsAGap) {
  TestSource source({.oldest = 5, .next = 9});
  Source registered = register_source(source);
  auto inserted = scrape_once(registered);
  ASSERT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_EQ(*inserted, 4u);
  EXPECT_EQ(EngineParts::store(*engine_).gap_count().value(), 1u);
  EXPECT_EQ(source_row(registered.id).state, SourceState::active);
}

TEST_F(ScraperTest, ADrainingSourceIsNeitherRequestedNorRescheduled) {
  TestSource source({.next = 3});
  Source registered = register_source(source);
  engine_->update_source_state(registered.id, SourceState::draining).value();
  // A scrape that started before the change re-reads the source under its
  // lock and makes no request.
  auto inserted = scrape_once(registered);
  ASSERT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_EQ(*inserted, 0u);
  start_scraper();
  std::this_thread::sleep_for(1200ms);  // past the first refresh
  EXPECT_TRUE(source.targets().empty());
  EXPECT_EQ(source_row(registered.id).state, SourceState::draining);
}

TEST_F(ScraperTest, StopDoesNotWaitForASlowSource) {
  TestSource source({.hang = true});
  register_source(source, long_interval, /*timeout_ms=*/30000);
  start_scraper();
  ASSERT_TRUE(eventually([&] { return !source.targets().empty(); }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_scraper(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
  // Abandoned at stop: nothing recorded.
  EXPECT_EQ(engine_->scrape_failures(), 0u);
  source.release();
}

TEST_F(ScraperTest, OnePermitRunsOneScrapeAtATimeInIdOrder) {
  TestSource::Options options{.next = 1, .delay = 50ms};
  TestSource a(options);
  TestSource b(options);  // shares the in-flight counters
  Source first = register_source(a);
  Source second = register_source(b);
  TestSource* first_source = &a;
  TestSource* second_source = &b;
  if (second.id < first.id) {
    std::swap(first, second);
    std::swap(first_source, second_source);
  }
  start_scraper(/*concurrency=*/0);  // 0 counts as 1
  ASSERT_TRUE(eventually([&] {
    return source_row(first.id).state == SourceState::active &&
           source_row(second.id).state == SourceState::active;
  }));
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(options.group_max->load(), 1);
  // Both came due at once: the smaller id went first, the other waited for
  // the permit.
  EXPECT_LT(first_source->first_request_at(), second_source->first_request_at());
}

// A scrape that ends by an exception is a failed scrape like any other:
// counted, shown as a runtime error and tried again after the interval.
TEST_F(ScraperTest, AScrapeEndingInAnExceptionIsRecordedAndRetried) {
  TestSource source({.next = 2});
  Source registered = register_source(source, /*interval_ms=*/100, /*timeout_ms=*/500);
  std::atomic<int> calls{0};
  std::promise<std::optional<std::string>> error_seen_by_retry;
  start_scraper(4,
                [&](std::shared_ptr<Engine> engine,
                    Source s) -> boost::asio::awaitable<EngineResult<std::uint64_t>> {
                  const int call = calls.fetch_add(1);
                  if (call == 0) throw std::runtime_error("scrape step fell over");
                  if (call == 1)
                    error_seen_by_retry.set_value(
                        EngineParts::repository(*engine).source_by_id(s.id)->last_error);
                  co_return co_await Engine::scrape_source(std::move(engine), std::move(s));
                });
  EXPECT_EQ(error_seen_by_retry.get_future().get(),
            std::optional<std::string>("runtime error: scrape step fell over"));
  ASSERT_TRUE(eventually(
      [&] { return stored() == 2 && source_row(registered.id).state == SourceState::active; }));
  EXPECT_EQ(engine_->scrape_failures(), 1u);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A store that refuses pages (the writes of a full disk, here a page limit at
// the store's size) shows on the source at once, from memory while
// metadata.db refuses the failure's record too; the log says it once, and
// once when pages are stored again. The source keeps its snapshots, and
// every one of them is stored once the store takes writes again, without a
// restart.
TEST_F(ScraperTest, AStoreThatRefusesPagesShowsOnTheSourceUntilItStoresAgain) {
  TestSource source({.next = 150});
  Source registered = register_source(source, /*interval_ms=*/50, /*timeout_ms=*/450);
  auto& store = EngineParts::store(*engine_);
  auto& repository = EngineParts::repository(*engine_);
  // Below the current size: held at it.
  ASSERT_TRUE(store.exec_on_writer("PRAGMA max_page_count = 1"));
  ASSERT_TRUE(repository.exec_on_writer("PRAGMA query_only = 1"));
  ::testing::internal::CaptureStderr();
  start_scraper();
  const auto listed = [&] { return engine_->list_sources(run_id_).value().at(0); };
  const bool shown = eventually([&] { return listed().state == SourceState::stale; });
  const std::size_t failures = engine_->scrape_failures();
  ASSERT_TRUE(eventually([&] { return engine_->scrape_failures() >= failures + 2; }));
  const Source failing = listed();
  // Nothing of it was written down.
  EXPECT_EQ(source_row(registered.id).state, SourceState::discovered);
  EXPECT_EQ(stored(), 0u);

  ASSERT_TRUE(store.exec_on_writer("PRAGMA max_page_count = 1073741823"));
  ASSERT_TRUE(repository.exec_on_writer("PRAGMA query_only = 0"));
  const bool resumed = eventually([&] { return stored() == 150; });
  const bool cleared = eventually([&] { return listed().state == SourceState::active; });
  EXPECT_TRUE(stop_scraper());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown);
  EXPECT_EQ(failing.last_error,
            std::optional<std::string>("storage error: database or disk is full"));
  EXPECT_TRUE(resumed) << stored();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(listed().last_error, std::nullopt);
  EXPECT_EQ(source_row(registered.id).state, SourceState::active);
  const std::string store_path = (dir_ / "snapshots.db").string();
  EXPECT_EQ(occurrences(log, "Wem cannot store snapshots in " + store_path +
                                 ": storage error: database or disk is full"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "Wem stores snapshots in " + store_path + " again\n"), 1u) << log;
}

// With only metadata.db refusing writes, the pages are stored, and every
// source shows the same state, stale with metadata.db's error, from memory;
// the log says it once when it starts and once when it ends, however many
// scrapes fail meanwhile.
TEST_F(ScraperTest, AMetadataStoreThatRefusesRecordsShowsOneStateOnEverySourceAndLogsTwice) {
  constexpr std::size_t source_count = 3;
  std::vector<std::unique_ptr<TestSource>> sources;
  for (std::size_t i = 0; i < source_count; ++i) {
    sources.push_back(std::make_unique<TestSource>(TestSource::Options{.next = 150}));
    register_source(*sources.back(), /*interval_ms=*/50, /*timeout_ms=*/450);
  }
  auto& repository = EngineParts::repository(*engine_);
  ASSERT_TRUE(repository.exec_on_writer("PRAGMA query_only = 1"));
  ::testing::internal::CaptureStderr();
  start_scraper();
  const auto listed = [&] { return engine_->list_sources(run_id_).value(); };
  const auto all_in = [&](SourceState state) {
    const auto shown = listed();
    return std::all_of(shown.begin(), shown.end(),
                       [&](const Source& s) { return s.state == state; });
  };
  const bool shown = eventually([&] { return stored() == 450 && all_in(SourceState::stale); });
  const std::size_t failures = engine_->scrape_failures();
  const bool failed_on =
      eventually([&] { return engine_->scrape_failures() >= failures + 2 * source_count; });
  const std::vector<Source> failing = listed();
  ASSERT_TRUE(repository.exec_on_writer("PRAGMA query_only = 0"));
  const bool cleared = eventually([&] { return all_in(SourceState::active); });
  EXPECT_TRUE(stop_scraper());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown) << stored();
  EXPECT_TRUE(failed_on);
  for (const Source& source : failing)
    EXPECT_EQ(source.last_error,
              std::optional<std::string>("storage error: attempt to write a readonly database"));
  EXPECT_TRUE(cleared);
  const std::string metadata_path = (dir_ / "metadata.db").string();
  EXPECT_EQ(occurrences(log, "Wem cannot record scrapes in " + metadata_path +
                                 ": storage error: attempt to write a readonly database"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "Wem records scrapes in " + metadata_path + " again\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "\n"), 2u) << log;
}

// A source stopped by a client keeps its state: a refused page of a scrape
// that started before is not shown over it.
TEST_F(ScraperTest, AStoreFaultIsNotShownOverAStoppedSource) {
  TestSource source({.next = 150});
  Source registered = register_source(source);
  ASSERT_TRUE(EngineParts::store(*engine_).exec_on_writer("PRAGMA max_page_count = 1"));
  ::testing::internal::CaptureStderr();
  const bool refused = !scrape_once(registered);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused);
  EXPECT_EQ(engine_->list_sources(run_id_).value().at(0).state, SourceState::stale);
  engine_->update_source_state(registered.id, SourceState::draining).value();
  const Source shown = engine_->list_sources(run_id_).value().at(0);
  EXPECT_EQ(shown.state, SourceState::draining);
  EXPECT_EQ(shown.last_error, std::nullopt);
}

TEST_F(ScraperTest, AFalseStopSignalKeepsTheCoordinatorRunning) {
  TestSource source({.next = 1});
  register_source(source, /*interval_ms=*/100, /*timeout_ms=*/500);
  start_scraper();
  stop_->send(false);
  const std::size_t before = (std::this_thread::sleep_for(50ms), source.targets().size());
  EXPECT_TRUE(eventually([&] { return source.targets().size() >= before + 4; }));
  EXPECT_EQ(ended_.wait_for(0ms), std::future_status::timeout);
}

}  // namespace
}  // namespace wem
