// Runs test coroutines on a real multi-threaded Runtime with a hard time
// limit, so that a fault shows up as a failed test instead of a hang.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "wem/runtime/runtime.hpp"

namespace wem::runtime::testing {

inline constexpr std::chrono::seconds test_limit{5};

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)                    \
  do {                                               \
    if (!(condition)) {                              \
      ADD_FAILURE() << "expected true: " #condition; \
      co_return;                                     \
    }                                                \
  } while (false)

inline RuntimeOptions with_workers(std::size_t count) {
  RuntimeOptions options;
  options.worker_threads = count;
  return options;
}

// Runs `body` on a strand of `rt` and waits for it, at most test_limit.
// Returns false (and records a failure) on time-out or exception.
inline bool run_on(Runtime& rt, std::function<boost::asio::awaitable<void>()> body) {
  auto future = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(body),
                                      boost::asio::use_future);
  if (future.wait_for(test_limit) != std::future_status::ready) {
    ADD_FAILURE() << "test coroutine did not finish in time";
    rt.stop();
    return false;
  }
  try {
    future.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test coroutine threw: " << e.what();
    return false;
  }
  return true;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Polls `condition` every millisecond until true or test_limit passes.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition) {
  auto deadline = std::chrono::steady_clock::now() + test_limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace wem::runtime::testing
