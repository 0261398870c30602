// The scrape coordinator and one scrape of one source.
//
// The coordinator is a single coroutine on a strand of its own; its state
// (known sources, due queue, running scrapes) is touched by nothing else.
// Each scrape runs as a task of a TaskSet on a strand of its own, holding one
// permit of the concurrency semaphore. Every database step, the
// coordinator's listing of the sources as much as a scrape's reads, ingest
// and failure record, runs on the blocking pool: a synchronous SQLite call on
// a worker thread would stall everything else that thread serves.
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
#include "http_client.hpp"
#include "scraper_detail.hpp"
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
  auto update = [engine, id = source_id, error = std::move(error)] {
    return EngineParts::repository(*engine).update_source_failure(id, error);
  };
  EngineResult<void> recorded = from_blocking(co_await runtime::blocking(std::move(update)));
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  if (recorded || is_cancelled(cancel_state)) co_return;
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

}  // namespace

template <class T>
asio::awaitable<EngineResult<T>> Engine::pull_json(const Source& source, std::string_view path,
                                                   std::uint64_t budget) {
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(source.timeout_ms, INT64_MAX / 1000000)));
  auto result = co_await get_json<T>(*http_, source.endpoint, std::string(path), timeout, budget);
  co_return result;
}

template asio::awaitable<EngineResult<SnapshotDescriptor>> Engine::pull_json<SnapshotDescriptor>(
    const Source&, std::string_view, std::uint64_t);
template asio::awaitable<EngineResult<SnapshotHistoryResponse>>
Engine::pull_json<SnapshotHistoryResponse>(const Source&, std::string_view, std::uint64_t);

std::shared_ptr<runtime::AsyncMutex> Engine::scrape_lock(const std::string& source_id) {
  std::lock_guard lock(scrape_locks_mutex_);
  auto& entry = scrape_locks_[source_id];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex>();
  return entry;
}

asio::awaitable<EngineResult<std::uint64_t>> Engine::scrape_source(std::shared_ptr<Engine> engine,
                                                                   Source source) {
  auto read_fresh = [engine, id = source.id] {
    return EngineParts::repository(*engine).source_by_id(id);
  };
  EngineResult<Source> fresh = from_blocking(co_await runtime::blocking(std::move(read_fresh)));
  if (!fresh) co_return tl::make_unexpected(std::move(fresh.error()));

  std::shared_ptr<runtime::AsyncMutex> lock = engine->scrape_lock(fresh->id);
  auto guard = co_await lock->lock();
  if (!guard) co_return tl::make_unexpected(EngineError::runtime(runtime::task_cancelled_text));

  auto read_locked = [engine, id = fresh->id] {
    return EngineParts::repository(*engine).source_by_id(id);
  };
  EngineResult<Source> current = from_blocking(co_await runtime::blocking(std::move(read_locked)));
  if (!current) co_return tl::make_unexpected(std::move(current.error()));
  if (is_stopped_state(current->state)) co_return std::uint64_t{0};

  EngineResult<SnapshotDescriptor> descriptor = co_await engine->pull_json<SnapshotDescriptor>(
      *current, "/v1/snapshots/descriptor", descriptor_budget);
  if (!descriptor) co_return tl::make_unexpected(std::move(descriptor.error()));
  if (auto valid = snapshots::validate_snapshot_descriptor(*descriptor); !valid)
    co_return tl::make_unexpected(EngineError::protocol(std::move(valid.error())));
  if (descriptor->run_id != current->run_id || descriptor->attempt_id != current->attempt_id ||
      descriptor->role != current->role)
    co_return tl::make_unexpected(
        EngineError::invalid_input("source descriptor identity does not match registration"));

  auto read_cursor = [engine, id = current->id, session = descriptor->source_session_id] {
    return EngineParts::store(*engine).cursor(id, session);
  };
  EngineResult<std::uint64_t> cursor =
      from_blocking(co_await runtime::blocking(std::move(read_cursor)));
  if (!cursor) co_return tl::make_unexpected(std::move(cursor.error()));

  const std::string history_path = "/v1/snapshots/history?after=" + std::to_string(*cursor) +
                                   "&limit=" + std::to_string(history_page_limit);
  EngineResult<SnapshotHistoryResponse> page = co_await engine->pull_json<SnapshotHistoryResponse>(
      *current, history_path, history_page_budget);
  if (!page) co_return tl::make_unexpected(std::move(page.error()));

  // The lock moves into the step: a scrape cancelled while its ingest runs
  // keeps the source locked until the ingest and its recording are done.
  auto ingest = [engine, held = std::move(*guard), source = std::move(*current),
                 descriptor = std::move(*descriptor),
                 page = std::move(*page)]() mutable -> EngineResult<std::uint64_t> {
    auto inserted = EngineParts::store(*engine).ingest(source, descriptor, page);
    if (!inserted) return inserted;
    auto recorded =
        EngineParts::repository(*engine).update_source_success(source.id, descriptor, now_ns());
    if (!recorded) return tl::make_unexpected(std::move(recorded.error()));
    held.release();
    return inserted;
  };
  co_return from_blocking(co_await runtime::blocking(std::move(ingest)));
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
