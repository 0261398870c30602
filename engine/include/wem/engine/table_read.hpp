// The read control of one large read (a table or view read, a page of
// snapshots, a series query, a diff, the chart catalog): a cancel flag
// shared between the request's handler and the blocking thread that runs the
// read, a deadline fixed when the control is made, and the read's share of
// the memory the large reads share.
//
// The daemon makes one control per request, before the read is queued, so
// that time spent waiting for a blocking thread counts against the deadline.
// It hands a copy to the read and cancels the control once the read returned
// or the request was dropped. The read calls `check` at every check point
// (its entry, each loaded snapshot, each visited JSON node, each rendered
// row) and gives up with its error, dropping all partial work.
//
// Memory: a read takes its share through its control before it loads, and
// the control holds it until its last copy ends, so that a caller that keeps
// a copy with the answer keeps the memory counted until the answer is
// written. A control made `without_waiting` never lets a read wait for
// memory on its thread: a read that finds too little room fails at once and
// the control says how much it wanted; the caller waits for that without a
// thread (`Engine::wait_for_read_memory`) and runs the read again, which then
// takes the memory waited for. The caller may also bound what the read takes
// (`limit_memory`): a read that would hold more fails the same way, so that
// it can be moved to the line of the large reads.
//
// Thread-safety: copies share the flag, an atomic boolean that one side sets
// and the other reads; nothing else is published through it, so a check that
// races with `cancel` may pass once and fail at the next one. The deadline is
// immutable; the share sits behind a mutex of its own. A copy may be used
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>

#include "wem/engine/error.hpp"

namespace wem {

namespace detail {
// What a control holds of the read memory (storage/read_memory.hpp).
struct ReadAdmission;
}  // namespace detail

// The most a small read holds of the read memory (a page of a few small
// states, a series query, the chart catalog): small reads take free room
// ahead of the large ones waiting, and the daemon runs them beside the large
// ones, in run slots of their own.
inline constexpr std::uint64_t small_read_bytes = 32 * 1024 * 1024;
// What `limit_memory` takes to lift the bound.
inline constexpr std::uint64_t no_memory_limit = std::numeric_limits<std::uint64_t>::max();

// How long a table or view read may run, counted from its control's making.
inline constexpr std::chrono::seconds table_read_timeout{30};

// The clock of the deadline. It is read at every visited node, so it is the
// coarse monotonic clock where the system has one: a few milliseconds of
// resolution, far finer than the deadline, at a fraction of the cost.
struct TableReadClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TableReadClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + duration(ts.tv_nsec));
#else
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
#endif
  }
};

class TableReadControl {
 public:
  using Clock = TableReadClock;

  // A fresh flag and the deadline `table_read_timeout` from now; its reads
  // wait for memory on their own thread.
  TableReadControl() : TableReadControl(Clock::now() + table_read_timeout) {}
  // A fresh flag and the given deadline.
  explicit TableReadControl(Clock::time_point deadline);
  // A control whose reads do not wait for memory (see the file comment).
  static TableReadControl without_waiting(Clock::time_point deadline);

  // Sets the shared flag for good. Idempotent; never fails.
  void cancel() const { cancelled_->store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_->load(std::memory_order_relaxed); }
  Clock::time_point deadline() const { return deadline_; }

  // Succeeds while the flag is clear and now is before the deadline. Fails
  // with `InvalidInput` "table read cancelled" once the flag is set (even
  // past the deadline), else with "table read exceeded 30 seconds; narrow
  // run/source/field selection" from the deadline on.
  EngineResult<void> check() const { return check_at(Clock::now()); }
  // `check` as if the clock read `now`.
  EngineResult<void> check_at(Clock::time_point now) const;

  // The bytes a read under a control made `without_waiting` wanted and could
  // not take at once; 0 when it took its share or never asked.
  std::uint64_t memory_wanted() const;
  // The bytes of read memory the control holds now.
  std::uint64_t memory_held() const;
  // Keeps only `bytes` of the share, once what remains of the read (its
  // answer's text, say) needs no more.
  void shrink_memory(std::uint64_t bytes) const;
  // Bounds the share the control's next reads may take to `bytes`
  // (`no_memory_limit`, the default, lifts it): a read that would hold more
  // gives back what it holds and fails at once, as a read under a control
  // made `without_waiting` does when the memory is taken, with
  // `memory_wanted` saying how much it wanted.
  void limit_memory(std::uint64_t bytes) const;

  // The control's memory, for the reads (engine/src).
  detail::ReadAdmission& admission() const { return *admission_; }

 private:
  TableReadControl(Clock::time_point deadline, bool may_wait);

  std::shared_ptr<std::atomic<bool>> cancelled_;
  Clock::time_point deadline_;
  std::shared_ptr<detail::ReadAdmission> admission_;
};

}  // namespace wem
