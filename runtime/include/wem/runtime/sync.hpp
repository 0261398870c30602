// Coroutine synchronisation primitives that Asio lacks: an async mutex, a
// counting semaphore that can be closed, and a watch channel.
//
// Thread-safety: all of them may be used from any thread at once; their state
// sits behind a std::mutex that is never held while user code runs. A waiter is
// always resumed by posting to its own completion executor, never inline
// inside release()/send()/close().
//
// Cancellation: every wait honours Asio's per-operation cancellation (any
// cancellation type). A cancelled wait gives up its place and reports
// WaitResult::cancelled; nothing is acquired. Cancellation must be emitted on
// the awaiting coroutine's executor (a strand when that executor is
// multi-threaded), as Asio requires of every cancellation slot; TaskSet does so.
//
// Handles (guards, permits) hold the primitive's state by shared reference, so
// they stay valid, and may be moved to and released on any thread, after the
// primitive object itself is gone.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace wem::runtime {

enum class WaitResult {
  ok,
  cancelled,  // the wait was cancelled through its cancellation slot
  closed,     // the semaphore was closed / the watch's sender is gone
  busy,       // try_acquire only: no permit is free right now
};

namespace detail {

// The waiter list shared by the primitives. `mutex` also guards the owning
// primitive's own fields, so that checking the state and queueing a waiter is
// one atomic step.
class WaitCore {
 public:
  // A queued waiter's completion, erased. post() hands the result to the
  // waiter's own executor without ever running it inline.
  class Completion {
   public:
    virtual ~Completion() = default;
    virtual void post(WaitResult result) = 0;
  };
  using Handler = std::unique_ptr<Completion>;

  std::mutex mutex;

  // Must be called once, right after the owner is created, with a shared
  // reference to this core (usually an aliasing pointer into the owner).
  void bind_self(std::weak_ptr<WaitCore> self) { self_ = std::move(self); }

  // Suspends until woken. `ready` runs under `mutex`; when it returns a result
  // the wait completes with it at once (still by posting), otherwise the
  // caller joins the FIFO queue.
  template <class Ready>
  boost::asio::awaitable<WaitResult> wait(Ready ready) {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(WaitResult)>(
        [this, &ready](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Handler erased = std::make_unique<CompletionImpl<decltype(handler)>>(std::move(handler));
          std::unique_lock lock(mutex);
          if (std::optional<WaitResult> now = ready()) {
            lock.unlock();
            complete(std::move(erased), *now);
            return;
          }
          enqueue_locked(std::move(erased), slot);
        },
        boost::asio::use_awaitable);
  }

  // The following require `mutex` to be held. Completing the handlers they
  // return is the caller's job, after unlocking.
  std::optional<Handler> pop_locked();
  std::vector<Handler> take_all_locked();
  bool has_waiters_locked() const { return !waiters_.empty(); }
  std::size_t waiter_count_locked() const { return waiters_.size(); }

  static void complete(Handler handler, WaitResult result) { handler->post(result); }

 private:
  template <class H>
  class CompletionImpl final : public Completion {
   public:
    explicit CompletionImpl(H handler) : handler_(std::move(handler)) {}
    void post(WaitResult result) override {
      auto executor = boost::asio::get_associated_executor(handler_);
      boost::asio::post(executor, boost::asio::append(std::move(handler_), result));
    }

   private:
    H handler_;
  };

  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };
  void enqueue_locked(Handler handler, boost::asio::cancellation_slot slot);
  void cancel(std::uint64_t id);

  std::weak_ptr<WaitCore> self_;
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

template <class State>
std::shared_ptr<State> make_state() {
  auto state = std::make_shared<State>();
  state->core.bind_self(std::shared_ptr<WaitCore>(state, &state->core));
  return state;
}

}  // namespace detail

// A mutex for coroutines. Waiters acquire it in the order they started
// waiting; unlocking hands it straight to the first waiter, so a newcomer
// cannot overtake the queue.
class AsyncMutex {
  struct State {
    detail::WaitCore core;
    bool locked = false;
  };

 public:
  // Proof of ownership. Movable (also across threads: it may be moved into a
  // blocking task and released there); releasing twice is a no-op.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return state_ != nullptr; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(detail::make_state<State>()) {}

  // Fails only with WaitResult::cancelled.
  boost::asio::awaitable<tl::expected<Guard, WaitResult>> lock();
  std::optional<Guard> try_lock();
  // Coroutines queued for the lock right now (diagnostics).
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore with FIFO hand-off and close(): after close(), waiting
// and later acquirers fail with WaitResult::closed; permits already held stay
// valid.
class Semaphore {
  struct State {
    detail::WaitCore core;
    std::size_t available = 0;
    bool closed = false;
  };

 public:
  // One acquired permit; returns it on destruction or release().
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool valid() const { return state_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);

  boost::asio::awaitable<tl::expected<Permit, WaitResult>> acquire();
  // Fails with closed, or with busy when no permit is free right now.
  tl::expected<Permit, WaitResult> try_acquire();
  // Adds permits beyond those handed out (waiters take them first).
  void add_permits(std::size_t count);
  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiter_count() const;

 private:
  static void give_back(const std::shared_ptr<State>& state, std::size_t count);
  std::shared_ptr<State> state_;
};

// A single value with versioned change notification. One sender (move-only;
// destroying it closes the channel) and any number of receivers (copyable;
// each copy remembers which version it has seen).
template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  WaitCore core;
  T value{};
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  // The current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->value;
  }
  // The current value, marking it seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->core.mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->closed;
  }
  // Completes with ok once has_changed() or is_closed() holds (or with
  // cancelled), consuming nothing: safe as a branch of a wait for the first
  // of several events (awaitable operators' ||), where a losing branch's
  // result is dropped. Read the value with get_and_mark_seen() afterwards.
  boost::asio::awaitable<WaitResult> ready() {
    auto state = state_;
    co_return co_await state->core.wait([&]() -> std::optional<WaitResult> {
      if (state->version != seen_ || state->closed) return WaitResult::ok;
      return std::nullopt;
    });
  }

  // Completes with ok once a value newer than the last seen one is there
  // (and marks it seen), with closed when the sender is gone and nothing new
  // is left to see, or with cancelled. It consumes the change: as a losing
  // branch of `||` it could swallow one, so use ready() there.
  boost::asio::awaitable<WaitResult> changed() {
    auto state = state_;
    WaitResult result = co_await state->core.wait([&]() -> std::optional<WaitResult> {
      if (state->version != seen_) return WaitResult::ok;
      if (state->closed) return WaitResult::closed;
      return std::nullopt;
    });
    // ok comes only with a version newer than seen_, so seeing the latest is
    // right even if more sends came in between.
    if (result == WaitResult::ok) {
      std::lock_guard lock(state->core.mutex);
      seen_ = state->version;
    }
    co_return result;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// After close() (or a move away) only close() and destruction are allowed.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes every waiting receiver.
  void send(T value) {
    if (!state_) return;
    std::vector<detail::WaitCore::Handler> woken;
    {
      std::lock_guard lock(state_->core.mutex);
      state_->value = std::move(value);
      ++state_->version;
      woken = state_->core.take_all_locked();
    }
    for (auto& handler : woken) detail::WaitCore::complete(std::move(handler), WaitResult::ok);
  }
  T get() const {
    std::lock_guard lock(state_->core.mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->core.mutex);
    return WatchReceiver<T>(state_, state_->version);
  }
  // Receivers then report closed once they have seen the last value.
  void close() {
    if (!state_) return;
    std::vector<detail::WaitCore::Handler> woken;
    {
      std::lock_guard lock(state_->core.mutex);
      state_->closed = true;
      woken = state_->core.take_all_locked();
    }
    for (auto& handler : woken) detail::WaitCore::complete(std::move(handler), WaitResult::closed);
    state_.reset();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = detail::make_state<detail::WatchState<T>>();
  state->value = std::move(initial);
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace wem::runtime
