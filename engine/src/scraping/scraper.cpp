// The scrape coordinator and one scrape of one source.
//
// The coordinator is a single coroutine on a strand of its own; its state
// (known sources, due queue, running scrapes) is touched by nothing else.
// Each scrape runs as a task of a TaskSet on a strand of its own, holding one
// permit of the concurrency semaphore. Every database step, the
// coordinator's listing of the sources as much as a scrape's reads, ingest
// and failure record, runs on the blocking pool: a synchronous SQLite call on
// a worker thread would stall everything else that thread serves. A scrape's
// steps go through the engine's batchers (ScrapeState), so that concurrent
// scrapes share pool trips and commits instead of each holding a pool thread
// that waits for a store's mutex.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine_parts.hpp"
#include "scraping/http_client.hpp"
#include "scraping/scraper_detail.hpp"
#include "storage/data_dir.hpp"
#include "storage/repository.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/clock.hpp"
#include "wem/core/url.hpp"
#include "wem/engine/engine.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/runtime/run_on_strand.hpp"
#include "wem/runtime/sync.hpp"
#include "wem/runtime/task_set.hpp"

namespace wem {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How often the coordinator lists the sources.
constexpr std::chrono::seconds refresh_period{1};
// A source with more pending snapshots, or one that found no free permit,
// comes due again after this.
constexpr std::chrono::milliseconds retry_delay{1};
// The longest wait when nothing is queued.
constexpr std::chrono::seconds idle_wakeup{1};

template <class T>
EngineResult<T> from_blocking(runtime::BlockingResult<EngineResult<T>> result) {
  if (!result) return tl::make_unexpected(EngineError::runtime(std::move(result.error())));
  return std::move(*result);
}

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

bool is_schedulable(const Source& source) {
  switch (source.state) {
    case SourceState::discovered:
    case SourceState::active:
    case SourceState::stale: break;
    default: return false;
  }
  auto url = parse_url(source.endpoint);
  return url && !url->host.empty();
}

bool is_stopped_state(SourceState state) {
  return state == SourceState::draining || state == SourceState::ended ||
         state == SourceState::lost;
}

// What a scrape task yields when it completes.
struct ScrapeDone {
  Source source;
  bool more_pending = false;
};

// The scrape step, with every abnormal end but cancellation turned into a
// failed scrape, so that the source is counted, shows the failure and is
// scraped again.
asio::awaitable<EngineResult<std::uint64_t>> guarded_scrape(const detail::ScrapeFunction& scrape,
                                                            std::shared_ptr<Engine> engine,
                                                            const Source& source) {
  EngineResult<std::uint64_t> result = std::uint64_t{0};
  try {
    result = co_await scrape(std::move(engine), source);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    result = tl::make_unexpected(EngineError::runtime(e.what()));
  } catch (const std::exception& e) {
    result = tl::make_unexpected(EngineError::runtime(e.what()));
  } catch (...) {
    result = tl::make_unexpected(EngineError::runtime("scrape ended by an unknown exception"));
  }
  co_return result;
}

// Counts a failed scrape and shows its error on the source. A stop that
// cancels the wait for the update is not a failure to store it: the update
// still runs to its end on the pool.
asio::awaitable<void> record_failure(std::shared_ptr<Engine> engine, std::string source_id,
                                     std::string error) {
  engine->record_scrape_failure();
  ScrapeWrite failure{engine, std::nullopt, source_id, std::move(error)};
  auto& writes = EngineParts::scraping(*engine).writes;
  EngineResult<std::uint64_t> recorded = from_blocking(co_await writes.submit(std::move(failure)));
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  // A database fault is said once, when it starts, and shown on the source.
  if (recorded || is_cancelled(cancel_state) || StoreFaults::counts(recorded.error())) co_return;
  std::cerr << "Wem could not persist scrape failure for " << source_id << ": "
            << recorded.error().to_string() << "\n"
            << std::flush;
}

// One scrape task: the scrape, then the recording of its failure. Ends by
// throwing only when cancelled (the coordinator is stopping).
asio::awaitable<ScrapeDone> scrape_task(std::shared_ptr<Engine> engine,
                                        runtime::Semaphore::Permit permit, Source source,
                                        const detail::ScrapeFunction* scrape) {
  EngineResult<std::uint64_t> result = co_await guarded_scrape(*scrape, engine, source);
  // A step abandoned because the coordinator is stopping comes back as an
  // error value; that is not a failure of the source.
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(cancel_state)) throw boost::system::system_error(asio::error::operation_aborted);

  ScrapeDone done{std::move(source), false};
  if (result) {
    done.more_pending = *result > 0;
  } else {
    co_await record_failure(engine, done.source.id, result.error().to_string());
  }
  permit.release();
  co_return done;
}

// Which event woke the coordinator. The order is the rotation in which ready
// events are considered.
enum class Event { deadline, tick, task_done, stop };
constexpr std::size_t event_count = 4;
static_assert(static_cast<std::size_t>(Event::stop) + 1 == event_count);

// Entries of the due queue: earliest instant first, then the smaller id in
// byte order (std::string compares bytes, a proper prefix first).
using DueEntry = std::pair<Clock::time_point, std::string>;

// The coordinator's state. `scrape` is declared before `tasks`, whose
// scrapes point to it.
struct Coordinator {
  Coordinator(std::shared_ptr<Engine> engine, std::size_t concurrency,
              runtime::WatchReceiver<bool> stop, detail::ScrapeFunction scrape,
              const asio::any_io_executor& executor)
      : engine(std::move(engine)),
        scrape(std::move(scrape)),
        stop(std::move(stop)),
        permits(std::max<std::size_t>(concurrency, 1)),
        tasks(executor),
        timer(executor) {}

  void queue(const std::string& id, Clock::time_point due) {
    queued_ids.insert(id);
    due_queue.emplace(due, id);
  }

  std::shared_ptr<Engine> engine;
  detail::ScrapeFunction scrape;
  runtime::WatchReceiver<bool> stop;
  std::unordered_map<std::string, Source> known_sources;
  std::set<DueEntry> due_queue;
  std::unordered_set<std::string> queued_ids;
  runtime::Semaphore permits;
  runtime::TaskSet<ScrapeDone> tasks;
  std::minstd_rand rotation{std::random_device{}()};
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  asio::steady_timer timer;
};

// Keeps the schedulable sources of a listing: a new one is due at once, one
// that is no longer schedulable is forgotten (its queue entry is skipped).
void schedule_listed(Coordinator& c, std::vector<Source> listed) {
  const Clock::time_point now = Clock::now();
  for (Source& source : listed) {
    if (!is_schedulable(source)) {
      c.known_sources.erase(source.id);
      continue;
    }
    if (!c.known_sources.contains(source.id) && !c.queued_ids.contains(source.id))
      c.queue(source.id, now);
    std::string id = source.id;
    c.known_sources.insert_or_assign(std::move(id), std::move(source));
  }
}

// Refreshes the known sources from the repository. False when the
// coordinator was cancelled from outside meanwhile (it is being torn down).
asio::awaitable<bool> refresh_schedule(Coordinator& c) {
  auto list = [engine = c.engine] {
    return EngineParts::repository(*engine).list_sources(std::nullopt);
  };
  EngineResult<std::vector<Source>> listed =
      from_blocking(co_await runtime::blocking(std::move(list)));
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  if (is_cancelled(cancel_state)) co_return false;
  if (listed) {
    schedule_listed(c, std::move(*listed));
  } else {
    std::cerr << "Wem scraper could not list sources: " << listed.error().to_string() << "\n"
              << std::flush;
  }
  co_return true;
}

void requeue(Coordinator& c, const ScrapeDone& done, Clock::time_point now) {
  const auto delay = done.more_pending
                         ? Clock::duration(retry_delay)
                         : Clock::duration(std::chrono::milliseconds(
                               static_cast<std::int64_t>(done.source.scrape_interval_ms)));
  c.queue(done.source.id, now + delay);
}

// A task that did not complete normally was cancelled (scrape_task turns
// every other end into a recorded failure); nothing to queue.
void collect_finished(Coordinator& c) {
  while (auto outcome = c.tasks.try_next()) {
    if (*outcome) requeue(c, **outcome, Clock::now());
  }
}

// Starts the due scrapes in queue order while permits last; the first one
// left without a permit comes due again after the retry delay, and the rest
// wait for a later pass.
void start_due_scrapes(Coordinator& c) {
  const Clock::time_point now = Clock::now();
  while (!c.due_queue.empty() && c.due_queue.begin()->first <= now) {
    std::string id = c.due_queue.begin()->second;
    c.due_queue.erase(c.due_queue.begin());
    c.queued_ids.erase(id);
    auto known = c.known_sources.find(id);
    if (known == c.known_sources.end()) continue;
    auto permit = c.permits.try_acquire();
    if (!permit) {
      c.queue(id, now + retry_delay);
      break;
    }
    c.tasks.spawn(scrape_task(c.engine, std::move(*permit), known->second, &c.scrape));
  }
}

Clock::time_point next_deadline(const Coordinator& c) {
  return c.due_queue.empty() ? Clock::now() + idle_wakeup : c.due_queue.begin()->first;
}

// Waits until `deadline` or the next tick, a finished scrape or a stop
// signal. False when the wait failed or was cancelled from outside: the
// coordinator is being torn down and stops as if told to.
asio::awaitable<bool> wait_for_event(Coordinator& c, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  c.timer.expires_at(std::min(deadline, c.next_tick));
  bool woken_ok = true;
  // With no scrape running the task set is ready at once: leave it out.
  if (c.tasks.size() > 0) {
    auto timed = c.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto task_ready = c.tasks.ready();
    auto stop_ready = c.stop.ready();
    auto first = co_await (std::move(timed) || std::move(task_ready) || std::move(stop_ready));
    if (first.index() == 1) woken_ok = std::get<1>(first) == runtime::WaitResult::ok;
    if (first.index() == 2) woken_ok = std::get<2>(first) == runtime::WaitResult::ok;
  } else {
    auto timed = c.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stop_ready = c.stop.ready();
    auto first = co_await (std::move(timed) || std::move(stop_ready));
    if (first.index() == 1) woken_ok = std::get<1>(first) == runtime::WaitResult::ok;
  }
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  co_return woken_ok && !is_cancelled(cancel_state);
}

// The first ready event of the rotation, which starts at a random member so
// that no event can starve the others.
std::optional<Event> first_ready(std::minstd_rand& rotation,
                                 const std::array<bool, event_count>& ready) {
  const std::size_t start = rotation() % event_count;
  for (std::size_t i = 0; i < event_count; ++i) {
    const std::size_t event = (start + i) % event_count;
    if (ready[event]) return static_cast<Event>(event);
  }
  return std::nullopt;
}

// Acts on one ready event; the rest stay ready for the next pass. A finished
// task is collected whichever event is chosen (its outcome must not be
// lost), as the next pass would do anyway. True when the coordinator stops.
asio::awaitable<bool> handle_event(Coordinator& c, Clock::time_point deadline) {
  const Clock::time_point woke = Clock::now();
  bool task_done = false;
  if (auto outcome = c.tasks.try_next()) {
    if (*outcome) requeue(c, **outcome, woke);
    task_done = true;
  }
  const std::array<bool, event_count> ready = {deadline <= woke, c.next_tick <= woke, task_done,
                                               c.stop.has_changed() || c.stop.is_closed()};
  const std::optional<Event> event = first_ready(c.rotation, ready);
  if (event == Event::tick) {
    // Missed ticks are skipped: the next tick is the next period boundary.
    const auto behind = (woke - c.next_tick) / refresh_period;
    c.next_tick += refresh_period * (behind + 1);
    const bool running = co_await refresh_schedule(c);
    co_return !running;
  }
  if (event == Event::stop) {
    const bool value = c.stop.get_and_mark_seen();
    co_return value || c.stop.is_closed();
  }
  co_return false;
}

asio::awaitable<void> coordinate(std::shared_ptr<Engine> engine, std::size_t concurrency,
                                 runtime::WatchReceiver<bool> stop, detail::ScrapeFunction scrape) {
  auto executor = co_await asio::this_coro::executor;
  Coordinator c(engine, concurrency, std::move(stop), std::move(scrape), executor);
  bool running = co_await refresh_schedule(c);
  c.next_tick += refresh_period;
  while (running) {
    collect_finished(c);
    start_due_scrapes(c);
    const Clock::time_point deadline = next_deadline(c);
    const bool woken = co_await wait_for_event(c, deadline);
    if (!woken) break;
    const bool stopping = co_await handle_event(c, deadline);
    running = !stopping;
  }

  co_await c.tasks.cancel_and_drain();
  while (c.tasks.try_next()) {
  }
  // No request of this engine runs any more; do not keep sockets of this
  // io_context alive inside the engine.
  EngineParts::http(*engine).close_idle();
}

// GET of the source's endpoint followed by `path`, under the source's
// time-out and `budget`, read as a T (SnapshotDescriptor or
// SnapshotHistoryResponse). Errors: Http, InvalidInput (budget), Json.
template <class T>
asio::awaitable<EngineResult<T>> pull_json(Engine& engine, const Source& source, std::string path,
                                           std::uint64_t budget) {
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(source.timeout_ms, INT64_MAX / 1000000)));
  auto result = co_await get_json<T>(EngineParts::http(engine), source.endpoint, std::move(path),
                                     timeout, budget);
  co_return result;
}

// The source's descriptor, valid and of the registered identity: a scrape
// that finds another source there stops before asking for its history.
asio::awaitable<EngineResult<SnapshotDescriptor>> pull_descriptor(std::shared_ptr<Engine> engine,
                                                                  const Source& source) {
  EngineResult<SnapshotDescriptor> descriptor = co_await pull_json<SnapshotDescriptor>(
      *engine, source, "/v1/snapshots/descriptor", descriptor_budget);
  if (!descriptor) co_return descriptor;
  if (auto valid = snapshots::validate_snapshot_descriptor(*descriptor); !valid)
    co_return tl::make_unexpected(EngineError::protocol(std::move(valid.error())));
  if (descriptor->run_id != source.run_id || descriptor->attempt_id != source.attempt_id ||
      descriptor->role != source.role)
    co_return tl::make_unexpected(
        EngineError::invalid_input("source descriptor identity does not match registration"));
  co_return descriptor;
}

// The cursor of `session`: known when the source's last stored page was of
// that session, else read from the store.
asio::awaitable<EngineResult<std::uint64_t>> resume_point(std::shared_ptr<Engine> engine,
                                                          const SourceScrapes& scrapes,
                                                          std::string source_id,
                                                          std::string session) {
  if (scrapes.cursor && scrapes.cursor->first == session) co_return scrapes.cursor->second;
  CursorRead read{engine, std::move(source_id), std::move(session)};
  auto& reads = EngineParts::scraping(*engine).cursor_reads;
  co_return from_blocking(co_await reads.submit(std::move(read)));
}

// The batches behind ScrapeState::source_reads and cursor_reads.
void read_sources(std::span<SourceRead> reads, std::span<EngineResult<Source>> results) {
  for (std::size_t i = 0; i < reads.size(); ++i)
    results[i] = EngineParts::repository(*reads[i].engine).source_by_id(reads[i].source_id);
}
void read_cursors(std::span<CursorRead> reads, std::span<EngineResult<std::uint64_t>> results) {
  for (std::size_t i = 0; i < reads.size(); ++i)
    results[i] =
        EngineParts::store(*reads[i].engine).committed_cursor(reads[i].source_id, reads[i].session);
}

// Stores the pages of a batch of scrape writes in one transaction. Under
// each page's scrape lock, which its item still holds, the source's known
// cursor follows what was committed (and is forgotten when nothing was).
std::vector<EngineResult<SnapshotStore::PageIngested>> store_pages(std::span<ScrapeWrite> writes) {
  std::vector<SnapshotStore::CheckedPage> pages;
  for (const ScrapeWrite& w : writes)
    if (w.page) pages.push_back({w.page->source, w.page->page, w.page->texts});
  std::vector<EngineResult<SnapshotStore::PageIngested>> stored(pages.size());
  if (!pages.empty()) EngineParts::store(*writes.front().engine).ingest_checked(pages, stored);
  std::size_t next = 0;
  for (ScrapeWrite& w : writes) {
    if (!w.page) continue;
    const auto& result = stored[next++];
    auto& cursor = w.page->scrapes->cursor;
    StoreFaults& faults = EngineParts::scraping(*w.engine).faults;
    if (result) {
      cursor.emplace(w.page->page.source_session_id, result->cursor);
      faults.stored(w.page->source.id, result->inserted);
    } else {
      cursor.reset();
      faults.failed(w.page->source.id, result.error());
    }
  }
  return stored;
}

// The batch behind ScrapeState::writes: the pages first, then one outcome per
// scrape whose page was stored or that failed, recorded together.
void write_scrapes(std::span<ScrapeWrite> writes, std::span<EngineResult<std::uint64_t>> results) {
  const auto stored = store_pages(writes);
  const std::int64_t at_ns = now_ns();
  std::vector<Repository::ScrapeOutcome> outcomes;
  std::vector<std::size_t> outcome_of;  // index into `writes` of each outcome
  std::size_t next = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const ScrapeWrite& w = writes[i];
    if (!w.page) {
      outcomes.push_back({w.failed_source_id, nullptr, 0, w.error});
    } else if (const auto& page = stored[next++]; page) {
      results[i] = page->inserted;
      outcomes.push_back({w.page->source.id, &w.page->descriptor, at_ns, {}});
    } else {
      results[i] = tl::make_unexpected(page.error());
      continue;
    }
    outcome_of.push_back(i);
  }
  std::vector<EngineResult<void>> recorded(outcomes.size());
  EngineParts::repository(*writes.front().engine).record_scrapes(outcomes, recorded);
  StoreFaults& faults = EngineParts::scraping(*writes.front().engine).record_faults;
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    if (recorded[k]) {
      faults.stored(std::string(outcomes[k].source_id), 1);
      continue;
    }
    faults.failed(std::string(outcomes[k].source_id), recorded[k].error());
    results[outcome_of[k]] = tl::make_unexpected(recorded[k].error());
  }
}

}  // namespace

ScrapeState::ScrapeState(const std::filesystem::path& data_dir)
    : source_reads(max_scrape_read_batch, read_sources),
      cursor_reads(max_scrape_read_batch, read_cursors),
      writes(max_scrape_write_batch, write_scrapes),
      faults(data_dir / "snapshots.db",
             {"store snapshots", "a page is stored again", "stores snapshots"}),
      record_faults(data_dir / "metadata.db",
                    {"record scrapes", "a scrape is recorded again", "records scrapes"}) {}

bool StoreFaults::counts(const EngineError& error) {
  return error.is<EngineError::Sqlite>() || error.is<EngineError::Io>();
}

void StoreFaults::stored(const std::string& source_id, std::uint64_t inserted) {
  if (count_.load() == 0 && !failing_.load()) return;
  std::lock_guard lock(mutex_);
  if (by_source_.erase(source_id) != 0) changes_.fetch_add(1, std::memory_order_release);
  count_.store(by_source_.size());
  // A page without snapshots may write nothing at all: only one that added
  // some shows that the store takes writes again.
  if (inserted == 0 || !failing_.load()) return;
  failing_.store(false);
  std::cerr << "Wem " << texts_.done << " in " << store_path_.string() << " again\n" << std::flush;
}

void StoreFaults::failed(const std::string& source_id, const EngineError& error) {
  if (!counts(error)) return;
  std::lock_guard lock(mutex_);
  by_source_.insert_or_assign(source_id, error.to_string());
  changes_.fetch_add(1, std::memory_order_release);
  count_.store(by_source_.size());
  if (failing_.load()) return;
  failing_.store(true);
  std::cerr << "Wem cannot " << texts_.doing << " in " << store_path_.string() << ": "
            << error.to_string() << full_disk_note(store_path_.parent_path())
            << "; the sources show it until " << texts_.until << "\n"
            << std::flush;
}

void StoreFaults::show(std::span<Source> sources) const {
  if (count_.load() == 0) return;
  std::lock_guard lock(mutex_);
  for (Source& source : sources) {
    auto fault = by_source_.find(source.id);
    if (fault == by_source_.end() || is_stopped_state(source.state)) continue;
    source.state = SourceState::stale;
    source.last_error = fault->second;
  }
}

std::shared_ptr<SourceScrapes> ScrapeState::source(const std::string& source_id) {
  std::lock_guard lock(mutex);
  auto& entry = sources[source_id];
  if (!entry) entry = std::make_shared<SourceScrapes>();
  return entry;
}

asio::awaitable<EngineResult<std::uint64_t>> Engine::scrape_source(std::shared_ptr<Engine> engine,
                                                                   Source source) {
  ScrapeState& state = *engine->scrape_state_;
  std::shared_ptr<SourceScrapes> scrapes = state.source(source.id);
  // Usually free: taken at once, without a hop through the executor.
  std::optional<runtime::AsyncMutex::Guard> guard = scrapes->lock.try_lock();
  if (!guard) {
    auto locked = co_await scrapes->lock.lock();
    if (!locked) co_return tl::make_unexpected(EngineError::runtime(runtime::task_cancelled_text));
    guard.emplace(std::move(*locked));
  }

  SourceRead read{engine, source.id};
  EngineResult<Source> current = from_blocking(co_await state.source_reads.submit(std::move(read)));
  if (!current) co_return tl::make_unexpected(std::move(current.error()));
  if (is_stopped_state(current->state)) co_return std::uint64_t{0};

  EngineResult<SnapshotDescriptor> descriptor = co_await pull_descriptor(engine, *current);
  if (!descriptor) co_return tl::make_unexpected(std::move(descriptor.error()));
  EngineResult<std::uint64_t> cursor =
      co_await resume_point(engine, *scrapes, current->id, descriptor->source_session_id);
  if (!cursor) co_return tl::make_unexpected(std::move(cursor.error()));

  std::string history_path = "/v1/snapshots/history?after=" + std::to_string(*cursor) +
                             "&limit=" + std::to_string(history_page_limit);
  EngineResult<SnapshotHistoryResponse> page = co_await pull_json<SnapshotHistoryResponse>(
      *engine, *current, std::move(history_path), history_page_budget);
  if (!page) co_return tl::make_unexpected(std::move(page.error()));
  // The store's checks that need no database run here, outside its lock.
  auto texts = SnapshotStore::check(*current, *descriptor, *page);
  if (!texts) co_return tl::make_unexpected(std::move(texts.error()));

  // The lock moves into the write: a scrape cancelled while its page is
  // stored keeps the source locked until the page and its success are
  // recorded.
  ScrapeWrite write{engine,
                    ScrapedPage{std::move(scrapes), std::move(*guard), std::move(*current),
                                std::move(*descriptor), std::move(*page), std::move(*texts)},
                    {},
                    {}};
  co_return from_blocking(co_await state.writes.submit(std::move(write)));
}

asio::awaitable<void> Engine::run_scraper(std::shared_ptr<Engine> engine, std::size_t concurrency,
                                          runtime::WatchReceiver<bool> stop) {
  return detail::run_scraper_with(std::move(engine), concurrency, std::move(stop),
                                  &Engine::scrape_source);
}

asio::awaitable<void> detail::run_scraper_with(std::shared_ptr<Engine> engine,
                                               std::size_t concurrency,
                                               runtime::WatchReceiver<bool> stop,
                                               ScrapeFunction scrape) {
  // The coordinator's own timers and waits are cancelled from its strand.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto coordinator = coordinate(std::move(engine), concurrency, std::move(stop), std::move(scrape));
  co_await runtime::run_on_strand(strand, std::move(coordinator));
}

}  // namespace wem
