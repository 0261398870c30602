// `within(operation, timeout)`: an awaitable operation raced against a
// timer, for waits that end at a deadline (a read waiting for memory or for
// its turn).
//
// Contract: completes with the operation's result when it completes first;
// with none when the timeout passes first, after the operation was cancelled
// through its cancellation slot (so an operation that honours cancellation
// holds nothing then). A timeout of zero or less still starts the operation,
// and ends it at once unless it completes at once. Cancelling the awaiting
// operation cancels both.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace wem::runtime {

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto first = co_await (std::move(operation) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace wem::runtime
