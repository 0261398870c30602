// `blocking(f)`: run a blocking function on the blocking pool and resume the
// awaiting coroutine on its own executor with the result.
//
// Contract: never throws to the caller. The result is
//   - f's return value, when f returns;
//   - an error text when the task did not complete: f threw (the text carries
//     the exception's what()), the pool was shut down before f ran, or the
//     awaiting operation was cancelled (f may still run to its end on the
//     pool, with its effects; its result is then dropped).
// The error texts describe the failed task; callers wrap them, e.g. the daemon
// answers "runtime error: " + text.
//
// f is moved (or copied) in when blocking() is called, submitted when the
// awaitable is first awaited, and runs and is destroyed on a pool thread;
// whatever it owns (a lock guard, say) is released there, after f returned.
//
// `BlockingBatcher` (below) runs many such steps in batches instead, one pool
// trip for each batch.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"

namespace wem::runtime {

inline constexpr const char* blocking_abandoned_text = "blocking task was cancelled before it ran";
inline constexpr const char* blocking_cancelled_text = "blocking task was cancelled";
inline constexpr const char* blocking_no_pool_text =
    "no blocking pool is attached to this executor";

template <class T>
using BlockingResult = tl::expected<T, std::string>;

namespace detail {

std::string describe_task_exception(std::exception_ptr error);

template <class R>
struct BlockingShared {
  WaitCore core;
  std::optional<BlockingResult<R>> result;  // guarded by core.mutex
};

template <class R>
void finish_blocking(const std::shared_ptr<BlockingShared<R>>& shared, BlockingResult<R> result) {
  std::optional<WaitCore::Handler> waiter;
  {
    std::lock_guard lock(shared->core.mutex);
    shared->result.emplace(std::move(result));
    waiter = shared->core.pop_locked();
  }
  if (waiter) WaitCore::complete(std::move(*waiter), WaitResult::ok);
}

template <class F, class R>
class BlockingTaskImpl final : public BlockingTask {
 public:
  BlockingTaskImpl(F f, std::shared_ptr<BlockingShared<R>> shared)
      : f_(std::move(f)), shared_(std::move(shared)) {}

  void run() noexcept override {
    BlockingResult<R> result = invoke();
    f_.reset();  // release what f owns before the awaiter resumes
    finish_blocking(shared_, std::move(result));
  }
  void abandon() noexcept override {
    f_.reset();
    finish_blocking(shared_, BlockingResult<R>(tl::unexpect, blocking_abandoned_text));
  }

 private:
  BlockingResult<R> invoke() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        std::move (*f_)();
        return {};
      } else {
        return BlockingResult<R>(std::move(*f_)());
      }
    } catch (...) {
      return BlockingResult<R>(tl::unexpect, describe_task_exception(std::current_exception()));
    }
  }
  std::optional<F> f_;
  std::shared_ptr<BlockingShared<R>> shared_;
};

}  // namespace detail

namespace detail {

// The blocking pool of the awaiting coroutine's execution context, or null.
boost::asio::awaitable<BlockingPool*> current_pool();

// Waits for the result that finish_blocking() hands to `shared`.
template <class R>
boost::asio::awaitable<BlockingResult<R>> await_result(std::shared_ptr<BlockingShared<R>> shared) {
  WaitResult woken = co_await shared->core.wait([&]() -> std::optional<WaitResult> {
    if (shared->result) return WaitResult::ok;
    return std::nullopt;
  });
  if (woken != WaitResult::ok) co_return BlockingResult<R>(tl::unexpect, blocking_cancelled_text);
  std::lock_guard lock(shared->core.mutex);
  co_return std::move(*shared->result);
}

template <class R>
boost::asio::awaitable<BlockingResult<R>> await_blocking(
    BlockingPool* pool, std::unique_ptr<BlockingTask> task,
    std::shared_ptr<BlockingShared<R>> shared) {
  if (pool == nullptr) pool = co_await current_pool();
  if (pool == nullptr) co_return BlockingResult<R>(tl::unexpect, blocking_no_pool_text);
  pool->submit(std::move(task));
  co_return co_await await_result(std::move(shared));
}

}  // namespace detail

// Runs f on `pool` once awaited. See the contract at the top of this file.
// Not a coroutine: f is moved at once into a heap task.
//
// GCC 12 fault: a temporary closure written inside the co_await expression,
// as in `co_await blocking([g = std::move(guard)] {...})`, is destroyed once
// too often, so a guard captured in it is released twice. Name the closure
// first (`auto step = [...]{...}; co_await blocking(std::move(step));`).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&&>>
boost::asio::awaitable<BlockingResult<R>> blocking(BlockingPool& pool, F&& f) {
  auto shared = detail::make_state<detail::BlockingShared<R>>();
  auto task =
      std::make_unique<detail::BlockingTaskImpl<std::decay_t<F>, R>>(std::forward<F>(f), shared);
  return detail::await_blocking<R>(&pool, std::move(task), std::move(shared));
}

// Runs f on the blocking pool of the awaiting coroutine's execution context
// (the one a Runtime attaches to its io_context).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&&>>
boost::asio::awaitable<BlockingResult<R>> blocking(F&& f) {
  auto shared = detail::make_state<detail::BlockingShared<R>>();
  auto task =
      std::make_unique<detail::BlockingTaskImpl<std::decay_t<F>, R>>(std::forward<F>(f), shared);
  return detail::await_blocking<R>(nullptr, std::move(task), std::move(shared));
}

// Work that coroutines hand in one item at a time and that runs on the
// blocking pool of the submitting coroutine's execution context in batches,
// one batch at a time: many small blocking steps (each a transaction, say)
// then cost one pool trip and one commit between them. Whatever is submitted
// while a batch runs forms the next one, at most `max_batch` items each, in
// submission order.
//
// Contract of submit(item): never throws to the caller. The result is
//   - what `process` put in the item's slot of `results`;
//   - an error text when the item was not processed: `process` threw (every
//     item of that batch gets the text with the exception's what()), the pool
//     was shut down before the batch ran, there is no pool, or the awaiting
//     operation was cancelled (the item is still processed with its batch,
//     with its effects; its result is then dropped).
// `process(items, results)` runs on a pool thread, never concurrently with
// itself; `results` is as long as `items` and default-constructed.
// Items are moved in by submit() and destroyed on the pool thread once their
// batch's `process` returned, before any waiter of the batch resumes: what an
// item owns (a lock guard, say) is released there.
//
// Thread-safety: submit() may be called from any coroutine on any thread. The
// batcher may be destroyed while a batch runs; the batch keeps what it needs.
// As with blocking(), name an item that owns a guard before the co_await
// instead of building it inside the co_await expression (the GCC 12 fault).
template <class Item, class R>
class BlockingBatcher {
 public:
  using Process = std::function<void(std::span<Item> items, std::span<R> results)>;

  BlockingBatcher(std::size_t max_batch, Process process) : state_(std::make_shared<State>()) {
    state_->max_batch = std::max<std::size_t>(max_batch, 1);
    state_->process = std::move(process);
  }

  boost::asio::awaitable<BlockingResult<R>> submit(Item item) {
    auto shared = detail::make_state<detail::BlockingShared<R>>();
    BlockingPool* pool = co_await detail::current_pool();
    if (pool == nullptr) co_return BlockingResult<R>(tl::unexpect, blocking_no_pool_text);
    bool start = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->items.push_back(std::move(item));
      state_->waiters.push_back(shared);
      start = !std::exchange(state_->running, true);
    }
    if (start) pool->submit(std::make_unique<Batches>(state_));
    co_return co_await detail::await_result(std::move(shared));
  }

  // Items submitted and not yet taken by a batch, as of the call.
  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  using Shared = detail::BlockingShared<R>;
  struct State {
    std::mutex mutex;
    std::size_t max_batch = 1;
    Process process;
    // Submitted and not yet taken by a batch; guarded by `mutex`.
    std::vector<Item> items;
    std::vector<std::shared_ptr<Shared>> waiters;
    bool running = false;  // a Batches task is submitted or running
  };

  // The pool task that runs batches until nothing is left.
  class Batches final : public BlockingTask {
   public:
    explicit Batches(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void run() noexcept override {
      for (;;) {
        std::vector<Item> items;
        std::vector<std::shared_ptr<Shared>> waiters;
        {
          std::lock_guard lock(state_->mutex);
          if (state_->items.empty()) {
            state_->running = false;
            return;
          }
          take_locked(std::min(state_->items.size(), state_->max_batch), items, waiters);
        }
        run_batch(std::move(items), waiters);
      }
    }

    void abandon() noexcept override {
      std::vector<Item> items;
      std::vector<std::shared_ptr<Shared>> waiters;
      {
        std::lock_guard lock(state_->mutex);
        take_locked(state_->items.size(), items, waiters);
        state_->running = false;
      }
      items.clear();
      for (auto& shared : waiters)
        detail::finish_blocking(shared, BlockingResult<R>(tl::unexpect, blocking_abandoned_text));
    }

   private:
    void take_locked(std::size_t n, std::vector<Item>& items,
                     std::vector<std::shared_ptr<Shared>>& waiters) {
      const auto end = std::next(state_->items.begin(), static_cast<std::ptrdiff_t>(n));
      items.assign(std::make_move_iterator(state_->items.begin()), std::make_move_iterator(end));
      state_->items.erase(state_->items.begin(), end);
      waiters.assign(state_->waiters.begin(), std::next(state_->waiters.begin(), n));
      state_->waiters.erase(state_->waiters.begin(), std::next(state_->waiters.begin(), n));
    }

    void run_batch(std::vector<Item> items, const std::vector<std::shared_ptr<Shared>>& waiters) {
      std::vector<R> results(items.size());
      std::optional<std::string> failure;
      try {
        state_->process(std::span<Item>(items), std::span<R>(results));
      } catch (...) {
        failure = detail::describe_task_exception(std::current_exception());
      }
      items.clear();  // release what the items own before their waiters resume
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        detail::finish_blocking(waiters[i], failure ? BlockingResult<R>(tl::unexpect, *failure)
                                                    : BlockingResult<R>(std::move(results[i])));
      }
    }

    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace wem::runtime
