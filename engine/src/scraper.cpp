// The scrape coordinator and one scrape of one source.
//
// The coordinator is a single coroutine on a strand of its own; its state
// (known sources, due queue, running scrapes) is touched by nothing else.
// Each scrape runs as a task of a TaskSet on a strand of its own, holding one
// permit of the concurrency semaphore; its database steps run on the
// blocking pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// Entries of the due queue: earliest instant first, then the smaller id in
// byte order (std::string compares bytes, a proper prefix first).
using DueEntry = std::pair<Clock::time_point, std::string>;

struct Coordinator {
  std::shared_ptr<Engine> engine;
  std::unordered_map<std::string, Source> known_sources;
  std::set<DueEntry> due_queue;
  std::unordered_set<std::string> queued_ids;

  void queue(const std::string& id, Clock::time_point due) {
    queued_ids.insert(id);
    due_queue.emplace(due, id);
  }
};

void refresh_schedule(Coordinator& c) {
  auto listed = EngineParts::repository(*c.engine).list_sources(std::nullopt);
  if (!listed) {
    std::cerr << "Wem scraper could not list sources: " << listed.error().to_string() << "\n"
              << std::flush;
    return;
  }
  const Clock::time_point now = Clock::now();
  for (Source& source : *listed) {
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

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// One scrape task: the scrape, then the recording of its failure. Ends by
// throwing only when cancelled (the coordinator is stopping); any other
// abnormal end of the scrape is treated as a failed scrape, so that the
// source is counted, shows the failure and is scraped again.
asio::awaitable<ScrapeDone> scrape_task(std::shared_ptr<Engine> engine,
                                        runtime::Semaphore::Permit permit, Source source,
                                        const detail::ScrapeFunction* scrape) {
  EngineResult<std::uint64_t> result = std::uint64_t{0};
  try {
    result = co_await (*scrape)(engine, source);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    result = tl::make_unexpected(EngineError::runtime(e.what()));
  } catch (const std::exception& e) {
    result = tl::make_unexpected(EngineError::runtime(e.what()));
  } catch (...) {
    result = tl::make_unexpected(EngineError::runtime("scrape ended by an unknown exception"));
  }
  // A step abandoned because the coordinator is stopping comes back as an
  // error value; that is not a failure of the source.
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);

  ScrapeDone done{std::move(source), false};
  if (result) {
    done.more_pending = *result > 0;
  } else {
    engine->record_scrape_failure();
    auto recorded = EngineParts::repository(*engine).update_source_failure(
        done.source.id, result.error().to_string());
    if (!recorded)
      std::cerr << "Wem could not persist scrape failure for " << done.source.id << ": "
                << recorded.error().to_string() << "\n"
                << std::flush;
  }
  permit.release();
  co_return done;
}

// Which event woke the coordinator. The order is the rotation in which ready
// events are considered.
enum Event { kDeadline = 0, kTick = 1, kTaskDone = 2, kStop = 3, kEventCount = 4 };

asio::awaitable<void> coordinate(std::shared_ptr<Engine> engine, std::size_t concurrency,
                                 runtime::WatchReceiver<bool> stop, detail::ScrapeFunction scrape) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  Coordinator c;
  c.engine = engine;
  runtime::Semaphore permits(std::max<std::size_t>(concurrency, 1));
  runtime::TaskSet<ScrapeDone> tasks(executor);
  std::minstd_rand rotation(std::random_device{}());
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once
  asio::steady_timer timer(executor);

  auto requeue = [&c](const ScrapeDone& done, Clock::time_point now) {
    const auto delay = done.more_pending
                           ? Clock::duration(retry_delay)
                           : Clock::duration(std::chrono::milliseconds(
                                 static_cast<std::int64_t>(done.source.scrape_interval_ms)));
    c.queue(done.source.id, now + delay);
  };
  // A task that did not complete normally was cancelled (scrape_task turns
  // every other end into a recorded failure); nothing to queue.
  auto collect = [&] {
    while (auto outcome = tasks.try_next()) {
      if (*outcome) requeue(**outcome, Clock::now());
    }
  };

  refresh_schedule(c);
  next_tick += refresh_period;

  bool stopping = false;
  while (!stopping) {
    collect();

    const Clock::time_point now = Clock::now();
    while (!c.due_queue.empty() && c.due_queue.begin()->first <= now) {
      std::string id = std::move(c.due_queue.begin()->second);
      c.due_queue.erase(c.due_queue.begin());
      c.queued_ids.erase(id);
      auto known = c.known_sources.find(id);
      if (known == c.known_sources.end()) continue;
      auto permit = permits.try_acquire();
      if (!permit) {
        c.queue(id, now + retry_delay);
        break;
      }
      tasks.spawn(scrape_task(engine, std::move(*permit), known->second, &scrape));
    }

    const Clock::time_point deadline =
        c.due_queue.empty() ? Clock::now() + idle_wakeup : c.due_queue.begin()->first;
    timer.expires_at(std::min(deadline, next_tick));
    bool woken_ok = true;
    if (tasks.size() > 0) {
      auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto task_ready = tasks.ready();
      auto stop_ready = stop.ready();
      auto first = co_await (std::move(timed) || std::move(task_ready) || std::move(stop_ready));
      if (first.index() == 1) woken_ok = std::get<1>(first) == runtime::WaitResult::ok;
      if (first.index() == 2) woken_ok = std::get<2>(first) == runtime::WaitResult::ok;
    } else {
      auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto stop_ready = stop.ready();
      auto first = co_await (std::move(timed) || std::move(stop_ready));
      if (first.index() == 1) woken_ok = std::get<1>(first) == runtime::WaitResult::ok;
    }
    // A wait cancelled from outside means the coordinator itself is being
    // torn down: stop as if told to.
    asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
    if (!woken_ok || cancel_state.cancelled() != asio::cancellation_type::none) break;

    // Act on one ready event, starting the rotation at a random member so
    // that none can starve the others; the rest stay ready for the next
    // pass. A finished task is collected whichever event is chosen (its
    // outcome must not be lost), as the next pass would do anyway.
    const Clock::time_point woke = Clock::now();
    bool task_done = false;
    if (auto outcome = tasks.try_next()) {
      if (*outcome) requeue(**outcome, woke);
      task_done = true;
    }
    const bool ready[kEventCount] = {deadline <= woke, next_tick <= woke, task_done,
                                     stop.has_changed() || stop.is_closed()};
    const int start = static_cast<int>(rotation() % kEventCount);
    for (int i = 0; i < kEventCount; ++i) {
      const int event = (start + i) % kEventCount;
      if (!ready[event]) continue;
      if (event == kTick) {
        refresh_schedule(c);
        // Missed ticks are skipped: the next tick is the next period boundary.
        const auto behind = (woke - next_tick) / refresh_period;
        next_tick += refresh_period * (behind + 1);
      } else if (event == kStop) {
        const bool value = stop.get_and_mark_seen();
        if (value || stop.is_closed()) stopping = true;
      }
      break;
    }
  }

  co_await tasks.cancel_and_drain();
  while (tasks.try_next()) {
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
