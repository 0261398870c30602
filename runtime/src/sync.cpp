/*
 * Implements a coroutine mutex and a counting semaphore on a shared first-in, first-out list of
 * waiting handlers. Methods ending in _locked expect the caller to hold the core's mutex. Wake-ups
 * take handlers off the list under that mutex and complete them after releasing it. A released
 * lock or permit goes straight to the oldest waiter, so a woken coroutine already owns it and does
 * not compete again.
 */
#include "wem/runtime/sync.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace wem::runtime {
namespace detail {

// The caller's lock also covers the gap between assigning the slot and listing the waiter: a
// cancellation that fires in between blocks in cancel() until the waiter can be found.
void WaitCore::enqueue_locked(Handler handler, boost::asio::cancellation_slot slot) {
  std::uint64_t id = next_id_++;
  if (slot.is_connected()) {
    // The slot outlives this wait (it belongs to the awaiting coroutine), so
    // the handler holds the core weakly and looks its waiter up by id: after
    // a normal wake-up it simply finds nothing.
    slot.assign([self = self_, id](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto core = self.lock()) core->cancel(id);
    });
  }
  waiters_.push_back(Waiter{id, std::move(handler)});
}

// Removal under the mutex decides the race with a normal wake-up: whoever takes the waiter off the
// list completes its handler, so it completes once. With ids 4, 5 and 6 waiting, cancel(5) leaves
// 4 and 6 in order.
void WaitCore::cancel(std::uint64_t id) {
  std::optional<Handler> handler;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        handler.emplace(std::move(it->handler));
        waiters_.erase(it);
        break;
      }
    }
  }
  if (handler) complete(std::move(*handler), WaitResult::cancelled);
}

std::optional<WaitCore::Handler> WaitCore::pop_locked() {
  if (waiters_.empty()) return std::nullopt;
  Handler handler = std::move(waiters_.front().handler);
  waiters_.pop_front();
  return handler;
}

std::vector<WaitCore::Handler> WaitCore::take_all_locked() {
  std::vector<Handler> all;
  all.reserve(waiters_.size());
  for (auto& waiter : waiters_) all.push_back(std::move(waiter.handler));
  waiters_.clear();
  return all;
}

}  // namespace detail

void AsyncMutex::Guard::release() {
  if (!state_) return;
  // Emptying state_ first turns a second release() into a no-op; the local pointer keeps the mutex
  // and list alive until the end.
  auto state = std::move(state_);
  std::optional<detail::WaitCore::Handler> next;
  {
    std::lock_guard lock(state->core.mutex);
    next = state->core.pop_locked();
    // With a waiter the lock passes to it and stays locked.
    if (!next) state->locked = false;
  }
  if (next) detail::WaitCore::complete(std::move(*next), WaitResult::ok);
}

boost::asio::awaitable<tl::expected<AsyncMutex::Guard, WaitResult>> AsyncMutex::lock() {
  // No Guard object exists until the lock is ours, and there is a single
  // co_return of one: GCC 12 released a guard twice when an early co_return
  // moved one out of an if-declaration.
  auto state = state_;
  WaitResult result = co_await state->core.wait([&]() -> std::optional<WaitResult> {
    // No check for waiters is needed here: release() clears locked just when the list is empty, so
    // an unlocked mutex has nobody queued. After a handover locked is still true, and the woken
    // coroutine has nothing left to set.
    if (state->locked) return std::nullopt;
    state->locked = true;
    return WaitResult::ok;
  });
  if (result != WaitResult::ok) co_return tl::unexpected(result);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->core.mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(state_->core.mutex);
  return state_->core.waiter_count_locked();
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(state_->core.mutex);
  return state_->core.waiter_count_locked();
}

Semaphore::Semaphore(std::size_t permits) : state_(detail::make_state<State>()) {
  state_->available = permits;
}

// With none available, three waiters and count 2, the two oldest are woken, available returns to 0
// and the third keeps waiting. After close() the permits are still counted, but nobody is woken.
void Semaphore::give_back(const std::shared_ptr<State>& state, std::size_t count) {
  std::vector<detail::WaitCore::Handler> woken;
  {
    std::lock_guard lock(state->core.mutex);
    state->available += count;
    if (!state->closed) {
      while (state->available > 0) {
        auto next = state->core.pop_locked();
        if (!next) break;
        --state->available;
        woken.push_back(std::move(*next));
      }
    }
  }
  for (auto& handler : woken) detail::WaitCore::complete(std::move(handler), WaitResult::ok);
}

void Semaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  give_back(state, 1);
}

boost::asio::awaitable<tl::expected<Semaphore::Permit, WaitResult>> Semaphore::acquire() {
  auto state = state_;
  WaitResult result = co_await state->core.wait([&]() -> std::optional<WaitResult> {
    if (state->closed) return WaitResult::closed;
    // Newcomers queue behind existing waiters instead of overtaking them. A queued coroutine's
    // permit is already deducted by give_back(), so it skips the decrement below.
    if (state->available == 0 || state->core.has_waiters_locked()) return std::nullopt;
    --state->available;
    return WaitResult::ok;
  });
  if (result != WaitResult::ok) co_return tl::unexpected(result);
  co_return Permit(std::move(state));
}

tl::expected<Semaphore::Permit, WaitResult> Semaphore::try_acquire() {
  std::lock_guard lock(state_->core.mutex);
  // Tested first, so a closed semaphore reports closed even while permits remain.
  if (state_->closed) return tl::unexpected(WaitResult::closed);
  if (state_->available == 0 || state_->core.has_waiters_locked())
    return tl::unexpected(WaitResult::busy);
  --state_->available;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t count) { give_back(state_, count); }

// Fails the current waiters, and later acquires see the flag. Permits already held stay valid and
// are still counted when released.
void Semaphore::close() {
  std::vector<detail::WaitCore::Handler> woken;
  {
    std::lock_guard lock(state_->core.mutex);
    state_->closed = true;
    woken = state_->core.take_all_locked();
  }
  for (auto& handler : woken) detail::WaitCore::complete(std::move(handler), WaitResult::closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->core.mutex);
  return state_->closed;
}

// A snapshot: other threads may change the count as soon as the lock is gone.
std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->core.mutex);
  return state_->available;
}

}  // namespace wem::runtime
