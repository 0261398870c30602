// A set of coroutine tasks that can be cancelled and drained together.
//
// Each task runs on its own strand of the set's executor, so that its
// cancellation is delivered on the task's own executor as Asio requires; when
// that executor is a Runtime worker's own (not a strand on it), the strands
// are of the workers in turn (next_worker), so that the tasks use every
// worker rather than queue on the one that started them. A
// task ends normally, with an exception (reported as a text), or through
// cancellation (a pending wait fails with operation_aborted or, for the
// primitives of sync.hpp, WaitResult::cancelled, and the task unwinds).
//
// GCC 12 miscompiles a co_await inside an if/while condition (the frame is
// corrupted); await into a variable first, here and in callers.
//
// Thread-safety: every member may be called from any thread, but the
// awaiting members should be awaited from a strand (or a single-threaded
// context) because their time-outs cancel the inner wait from a timer.
// Destroying the set cancels every task without waiting for them; tasks keep
// the shared state alive until they end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"

namespace wem::runtime {

inline constexpr const char* task_cancelled_text = "task was cancelled";

// Why a task ended abnormally, as a text: "task was cancelled" for Asio's
// operation_aborted, otherwise the failure.
std::string describe_task_end(std::exception_ptr error);

// T is what a task yields; with void, outcomes are not kept (there is nothing
// to collect), and next()/try_next() are unavailable.
template <class T = void>
class TaskSet {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // The value of a task that ended normally, or the text of why it did not.
  using Outcome = tl::expected<Value, std::string>;

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(detail::make_state<State>()) {}
  ~TaskSet() { cancel_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(boost::asio::awaitable<T> task) {
    auto strand = boost::asio::make_strand(next_worker(executor_));
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id;
    {
      std::lock_guard lock(state_->core.mutex);
      id = state_->next_id++;
      state_->running.emplace(id, Entry{strand, signal});
    }
    boost::asio::co_spawn(
        strand, wrap(std::move(task)),
        boost::asio::bind_cancellation_slot(
            signal->slot(), [state = state_, id, signal, strand](std::exception_ptr error,
                                                                 std::optional<Value> value) {
              std::vector<detail::WaitCore::Handler> woken;
              {
                std::lock_guard lock(state->core.mutex);
                state->running.erase(id);
                if constexpr (!std::is_void_v<T>) {
                  if (error) {
                    state->finished.emplace_back(tl::unexpect, describe_task_end(error));
                  } else {
                    state->finished.emplace_back(std::move(*value));
                  }
                }
                woken = state->core.take_all_locked();
              }
              for (auto& handler : woken)
                detail::WaitCore::complete(std::move(handler), WaitResult::ok);
              // The signal carries co_spawn's cancellation hook, which may
              // still be on the stack that called us; let it go later.
              boost::asio::post(strand, [signal] {});
            }));
  }

  // Tasks still running.
  std::size_t size() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->running.size();
  }

  // Requests terminal cancellation of every running task; does not wait.
  void cancel_all() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(state_->core.mutex);
      for (auto& [id, entry] : state_->running) entries.push_back(entry);
    }
    for (auto& entry : entries) {
      boost::asio::post(entry.strand, [signal = entry.signal] {
        signal->emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  // Completes with ok once no task is running (or with cancelled).
  boost::asio::awaitable<WaitResult> wait_all() { return wait_until_empty(state_); }

  // True when every task ended within `limit`.
  boost::asio::awaitable<bool> wait_all_for(std::chrono::steady_clock::duration limit) {
    return wait_until_empty_for(state_, limit);
  }

  // Cancel and drain: cancels every task and waits until all have ended.
  boost::asio::awaitable<void> cancel_and_drain() {
    cancel_all();
    co_await wait_all();
  }

  // Waits up to `grace` for the tasks to end by themselves, then cancels the
  // rest and waits until each has ended.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::duration grace) {
    bool ended = co_await wait_all_for(grace);
    if (!ended) co_await cancel_and_drain();
  }

  // Completes with ok once an outcome waits for try_next() or no task is
  // running (or with cancelled), consuming nothing: unlike next(), safe as a
  // branch of a wait for the first of several events, where a losing
  // branch's result is dropped.
  boost::asio::awaitable<WaitResult> ready() requires(!std::is_void_v<T>) {
    return wait_ready(state_);
  }

  // The outcome of a task that has already ended, without waiting.
  std::optional<Outcome> try_next() requires(!std::is_void_v<T>) {
    std::lock_guard lock(state_->core.mutex);
    if (state_->finished.empty()) return std::nullopt;
    Outcome outcome = std::move(state_->finished.front());
    state_->finished.pop_front();
    return outcome;
  }

  // The outcome of the next task to end; nullopt when no task is running and
  // none is left to collect (or when the wait is cancelled).
  boost::asio::awaitable<std::optional<Outcome>> next() requires(!std::is_void_v<T>) {
    auto state = state_;
    for (;;) {
      WaitResult result = co_await state->core.wait([&]() -> std::optional<WaitResult> {
        if (!state->finished.empty() || state->running.empty()) return WaitResult::ok;
        return std::nullopt;
      });
      if (result != WaitResult::ok) co_return std::nullopt;
      std::lock_guard lock(state->core.mutex);
      if (!state->finished.empty()) {
        Outcome outcome = std::move(state->finished.front());
        state->finished.pop_front();
        co_return outcome;
      }
      if (state->running.empty()) co_return std::nullopt;
    }
  }

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  struct Entry {
    Strand strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct State {
    detail::WaitCore core;
    std::map<std::uint64_t, Entry> running;
    std::deque<Outcome> finished;
    std::uint64_t next_id = 0;
  };

  // These take the state by value, not `this`, so that an awaitable stays
  // valid however late it is resumed.
  static boost::asio::awaitable<WaitResult> wait_until_empty(std::shared_ptr<State> state) {
    for (;;) {
      WaitResult result = co_await state->core.wait([&]() -> std::optional<WaitResult> {
        if (state->running.empty()) return WaitResult::ok;
        return std::nullopt;
      });
      if (result != WaitResult::ok) co_return result;
      std::lock_guard lock(state->core.mutex);
      if (state->running.empty()) co_return WaitResult::ok;
    }
  }

  static boost::asio::awaitable<bool> wait_until_empty_for(
      std::shared_ptr<State> state, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    // Built as separate statements: GCC 12 mishandles coroutine temporaries
    // inside one co_await expression.
    auto all_ended = wait_until_empty(state);
    auto expired = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = co_await (std::move(all_ended) || std::move(expired));
    co_return first.index() == 0 && std::get<0>(first) == WaitResult::ok;
  }

  static boost::asio::awaitable<WaitResult> wait_ready(std::shared_ptr<State> state) {
    co_return co_await state->core.wait([&]() -> std::optional<WaitResult> {
      if (!state->finished.empty() || state->running.empty()) return WaitResult::ok;
      return std::nullopt;
    });
  }

  static boost::asio::awaitable<std::optional<Value>> wrap(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Value{};
    } else {
      co_return co_await std::move(task);
    }
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace wem::runtime
