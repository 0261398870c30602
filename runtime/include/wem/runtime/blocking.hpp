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
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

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

template <class R>
boost::asio::awaitable<BlockingResult<R>> await_blocking(
    BlockingPool* pool, std::unique_ptr<BlockingTask> task,
    std::shared_ptr<BlockingShared<R>> shared) {
  if (pool == nullptr) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    if (!boost::asio::has_service<BlockingPool>(context)) {
      co_return BlockingResult<R>(tl::unexpect, blocking_no_pool_text);
    }
    pool = &boost::asio::use_service<BlockingPool>(context);
  }
  pool->submit(std::move(task));
  WaitResult woken = co_await shared->core.wait([&]() -> std::optional<WaitResult> {
    if (shared->result) return WaitResult::ok;
    return std::nullopt;
  });
  if (woken != WaitResult::ok) co_return BlockingResult<R>(tl::unexpect, blocking_cancelled_text);
  std::lock_guard lock(shared->core.mutex);
  co_return std::move(*shared->result);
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

}  // namespace wem::runtime
