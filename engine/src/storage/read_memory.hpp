// The memory that the running large reads share (page reads, the series
// query, the diff, the chart catalog, the table and view reads). Each read
// holds a share as large as what it may keep (its loaded states, the values
// parsed from them, its work and the answer being written) until it ends; a
// read that finds too little room waits, in arrival order, until earlier
// reads give theirs back, so that many clients cannot multiply the memory of
// one read. A read may give up waiting (it was cancelled or its deadline
// passed), and then nothing is held.
//
// Small shares (`small_share_bytes` or less: a read of a few states) do not
// queue behind large ones: they take room whenever it is free, and large
// shares leave `small_reads_bytes` of the capacity to them, so that a busy
// queue of heavy reads never holds up the light ones.
//
// Waiting: `reserve` blocks its thread (for callers that own their thread,
// such as the Python binding); `reserve_async` waits without a thread, for
// the daemon, whose blocking threads must stay free for the reads that run.
// Both wait in the same line.
//
// Memory freed by a large read stays with the allocator, which keeps it for
// the thread that freed it. Handing it back to the system walks every arena
// and makes every thread of the process drop its cached page mappings, so it
// is never done on a read's path: a thread of the `ReadMemory` hands back
// once the shares that ended used `HandBack::bytes` in all since the last
// time (what they shrank to, which is what the reads loaded, not the worst
// case they reserved), or once no share is held after some ended, at most
// once per `HandBack::interval`; and the allocator gives back only when it
// holds `hand_back_free_bytes` free. So a busy daemon hands back about once
// a second, and one whose reads ended does within a second.
//
// Thread-safety: any thread may reserve and give back; a share may end on
// another thread than the one that took it, and after the `ReadMemory`
// itself (it holds the budget's state by shared reference).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "storage/checked_wait.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"
#include "wem/runtime/free_memory.hpp"

namespace wem {

// What the running large reads share, together; each read's share is sized
// by the read (the page reads in reads/, the table frame in tables/).
inline constexpr std::uint64_t read_memory_bytes = 768 * 1024 * 1024;
// A share this small may take free room ahead of larger ones waiting: a page
// of a few small states, a series query, the chart catalog.
inline constexpr std::uint64_t small_share_bytes = small_read_bytes;
// The room larger shares leave to the small ones.
inline constexpr std::uint64_t small_reads_bytes = 64 * 1024 * 1024;

// The memory that the ended shares used, in all, that makes the next
// hand-back while reads go on: the reads of a few large states, or of some
// hundred small pages.
inline constexpr std::uint64_t hand_back_bytes = 64 * 1024 * 1024;
// The least time from one hand-back's start to the next one's.
inline constexpr std::chrono::milliseconds hand_back_interval{1000};
// The allocator gives back only when it holds this much free.
using runtime::hand_back_free_bytes;
// Shared with the HTTP server, which hands back after connections close.
using runtime::return_free_memory;

class ReadMemory {
  struct State;

 public:
  // Which shares do not queue behind large ones, and the room large shares
  // leave them (none when the capacity is not more than twice that room).
  struct SmallReads {
    std::uint64_t share = small_share_bytes;
    std::uint64_t room = small_reads_bytes;
  };
  // When and how the freed memory goes back (see the file comment).
  struct HandBack {
    std::uint64_t bytes = hand_back_bytes;
    std::chrono::milliseconds interval = hand_back_interval;
    std::function<void()> run = return_free_memory;
  };
  explicit ReadMemory(std::uint64_t capacity);
  ReadMemory(std::uint64_t capacity, SmallReads small);
  ReadMemory(std::uint64_t capacity, SmallReads small, HandBack hand_back);
  // Stops the hand-back thread, letting one that runs finish.
  ~ReadMemory();
  ReadMemory(const ReadMemory&) = delete;
  ReadMemory& operator=(const ReadMemory&) = delete;

  // Bytes held by one read; given back when it ends. Empty when
  // default-made or moved from.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : state_(std::move(other.state_)),
          bytes_(std::exchange(other.bytes_, 0)),
          largest_(other.largest_),
          used_(other.used_) {}
    Share& operator=(Share&& other) noexcept;
    ~Share() { give_back(); }

    explicit operator bool() const { return state_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    // Keeps only `bytes` when that is less than held, once the read knows it
    // needs no more; the rest goes to the waiting reads. The largest `bytes`
    // a share was shrunk to is what its read used, for the hand-back.
    void shrink(std::uint64_t bytes);
    // Grows the share to `bytes` when that is more than held and the room is
    // free now, without waiting (a read that holds memory must not wait for
    // more: two such reads would wait for each other). False when it does
    // not fit; the share is then unchanged.
    bool try_grow(std::uint64_t bytes);

   private:
    friend class ReadMemory;
    Share(std::shared_ptr<State> state, std::uint64_t bytes)
        : state_(std::move(state)), bytes_(bytes), largest_(bytes) {}
    void give_back();
    std::shared_ptr<State> state_;
    std::uint64_t bytes_ = 0;
    std::uint64_t largest_ = 0;  // the most it held
    std::uint64_t used_ = 0;     // the most it was shrunk to; 0 when never shrunk
  };

  // A share of `bytes`, cut to what a read may hold alone. Waits while it
  // does not fit, or (unless small) while reads that arrived earlier wait;
  // `check` runs while waiting and its failure ends the wait with its error.
  EngineResult<Share> reserve(std::uint64_t bytes, const WaitCheck& check);
  // The share at once when it would not wait, else nothing.
  std::optional<Share> try_reserve(std::uint64_t bytes);
  // `reserve` without a thread: completes with the share, or with an empty
  // one when the awaiting operation is cancelled through its cancellation
  // slot (emitted on the awaiting coroutine's executor), holding nothing.
  boost::asio::awaitable<Share> reserve_async(std::uint64_t bytes);

  std::uint64_t capacity() const;
  // Bytes held by shares now.
  std::uint64_t held() const;
  // Reads waiting now.
  std::size_t waiting() const;
  // What the shares that ended used since the last hand-back began.
  std::uint64_t used_since_hand_back() const;

 private:
  // How a queued read is handed its share: on the waiter's own executor for
  // `reserve_async`, through a condition for `reserve`. Called without the
  // budget's lock held.
  class Grant {
   public:
    virtual ~Grant() = default;
    virtual void give(Share share) = 0;
  };
  // A share handed to a waiter under the lock, given once it is released.
  struct Handed {
    std::unique_ptr<Grant> grant;
    std::uint64_t bytes;
  };
  template <class Handler>
  class HandlerGrant;
  class BlockingGrant;

  // Joins the line (and is served at once when it may go); its ticket.
  static std::uint64_t queue(const std::shared_ptr<State>& state, std::uint64_t bytes,
                             std::unique_ptr<Grant> grant);
  // Leaves the line: the waiter's grant, or null when it was granted already.
  static std::unique_ptr<Grant> leave(const std::shared_ptr<State>& state, std::uint64_t ticket);
  // Gives `bytes` back; `used` of them were the ended read's, for the
  // hand-back.
  static void release(std::shared_ptr<State> state, std::uint64_t bytes, std::uint64_t used = 0);
  // Hands each granted waiter its share, outside the lock.
  static void give_all(const std::shared_ptr<State>& state, std::vector<Handed> handed);
  void queue_async(std::uint64_t bytes, std::unique_ptr<Grant> grant,
                   boost::asio::cancellation_slot slot);
  // The hand-back thread's loop, until the `ReadMemory` ends.
  static void hand_back_loop(State& state, const HandBack& hand_back);

  std::shared_ptr<State> state_;
  HandBack hand_back_;
  std::thread hand_back_thread_;
};

template <class Handler>
class ReadMemory::HandlerGrant final : public Grant {
 public:
  explicit HandlerGrant(Handler handler) : handler_(std::move(handler)) {}
  void give(Share share) override {
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, boost::asio::append(std::move(handler_), std::move(share)));
  }

 private:
  Handler handler_;
};

inline boost::asio::awaitable<ReadMemory::Share> ReadMemory::reserve_async(std::uint64_t bytes) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Share)>(
      [this, bytes](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        queue_async(bytes, std::make_unique<HandlerGrant<decltype(handler)>>(std::move(handler)),
                    slot);
      },
      boost::asio::use_awaitable);
}

namespace detail {

// What the reads under one control hold of the read memory.
struct ReadAdmission {
  explicit ReadAdmission(bool may_wait) : may_wait(may_wait) {}
  const bool may_wait;
  mutable std::mutex mutex;
  ReadMemory::Share share;                // guarded by mutex
  std::uint64_t wanted = 0;               // guarded by mutex; see TableReadControl::memory_wanted
  std::uint64_t limit = no_memory_limit;  // guarded by mutex; see TableReadControl::limit_memory
};

}  // namespace detail

// What a read that may not wait answers when the memory is taken.
inline constexpr std::string_view read_memory_busy_text = "read memory is busy";

// Gives the read under `control` a share of at least `bytes` of `memory`:
// what the control holds when that is enough, else (within the control's
// limit) grown at once when there is room, else waited for within the
// control's check when the control may wait (holding nothing meanwhile),
// else the error `read_memory_busy_text` (InvalidInput), holding nothing and
// leaving `bytes` wanted in the control.
EngineResult<void> reserve_read_memory(ReadMemory& memory, std::uint64_t bytes,
                                       const TableReadControl& control);
// Makes `share`, waited for without a thread, the control's, for the read's
// next run.
void grant_read_memory(const TableReadControl& control, ReadMemory::Share share);
// Whether the reads under `control` are bounded to a small read's memory
// (`limit_memory` of `small_read_bytes` or less). Such a read ends soon, so
// it borrows its read connection in the small reads' lane; one without that
// bound (a large read, or one whose caller bounds nothing) may keep its
// connection for seconds, and borrows in the large reads' lane.
bool bounded_to_small(const TableReadControl& control);

}  // namespace wem
