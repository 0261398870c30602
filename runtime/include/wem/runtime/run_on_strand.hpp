// `run_on_strand(strand, op)`: await a coroutine that runs on another strand, with
// the awaiting coroutine's cancellation forwarded to it safely.
//
// Asio's own `co_await co_spawn(strand, op, use_awaitable)` forwards a
// cancellation by posting a raw pointer into co_spawn's state to the other
// strand; when the operation finishes on another thread before that post
// runs, the pointer dangles (a crash seen when a scrape was cancelled at
// stop). Here the forwarding goes through a signal that both sides own,
// emitted on the operation's strand.
//
// Contract: `op` runs on `strand`; the result (or exception) of `op` is the
// result of the await. A cancellation of the awaiting coroutine (any type its
// filter passes) is emitted to `op` on `strand`; what `op` does with it is up
// to `op`. Thread-safety: the awaiting coroutine and `op` may run on
// different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace wem::runtime {

template <class T, class Strand>
boost::asio::awaitable<T> run_on_strand(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto completion = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(op), completion);
    if (caller_slot.is_connected()) caller_slot.clear();
  } else {
    T result = co_await asio::co_spawn(strand, std::move(op), completion);
    if (caller_slot.is_connected()) caller_slot.clear();
    co_return result;
  }
}

}  // namespace wem::runtime
