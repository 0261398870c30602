// How the daemon runs a large read (a snapshot, chart, table or view read)
// once its request is decoded, so that no client mix holds more memory or
// more threads than the reads that run need:
//   1. the read waits, without a thread, for a run slot of the blocking
//      pool, in arrival order: one of the `max_running_small_reads` slots of
//      the small reads until it is known to be large, then one of the
//      `max_running_reads` slots of the large ones. A read learns its size
//      only as it runs, so every read starts as a small one; so a small read
//      never waits behind large ones, which cannot take its slots;
//   2. it runs on the blocking pool under a control made `without_waiting`
//      (table_read.hpp), whose deadline is fixed before the read is queued,
//      and which, while the read is small, lets it take no more than
//      `small_read_bytes`; it takes its share of the engine's read memory
//      there, and builds its answer's text there too, keeping only that.
//      The slot is given back when the run returns;
//   3. a read that found too little memory, or wanted more than a small
//      read holds, has failed at once, saying how much it wanted: the
//      coroutine waits for that without a thread, in line with the other
//      reads (`Engine::wait_for_read_memory`), and runs the read again (from
//      1, as a large read when it wanted more than a small one), which takes
//      what was waited for. A read still waiting for a slot or for memory at
//      its deadline is answered 503 with `retry-after`: the daemon is busy,
//      the request is fine;
//   4. the answer keeps the control, and so the memory its text is counted
//      in, until the HTTP server has written it or given up on the client
//      (its write deadline).
// The control is cancelled once the coroutine is done with the read, also
// when it is let go of because its client left: a read still running ends
// at its next check and frees its thread.
//
// Threading: `run_read` runs on a worker thread, which it never blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "wem/engine/engine.hpp"
#include "wem/engine/table_read.hpp"
#include "wem/runtime/sync.hpp"
#include "wem/server/snapshots.hpp"

namespace wem::server {

inline constexpr int status_busy = 503;
// What a client waits before it asks again after a busy answer.
inline constexpr std::chrono::seconds busy_retry_after{2};
inline constexpr std::string_view busy_text =
    "server busy: the reads in progress hold the memory for large reads; retry later";

// Cancels its control when it is destroyed, however that happens.
class CancelTableOnDrop {
 public:
  explicit CancelTableOnDrop(TableReadControl control) : control_(std::move(control)) {}
  ~CancelTableOnDrop() { control_.cancel(); }
  CancelTableOnDrop(const CancelTableOnDrop&) = delete;
  CancelTableOnDrop& operator=(const CancelTableOnDrop&) = delete;

 private:
  TableReadControl control_;
};

// 503 {"error": busy_text} with `retry-after`.
Answer busy_answer();

// Large reads running on the blocking pool at once. The read memory bounds
// how many large ones run; this bounds the threads that the rest take from
// the light requests.
inline constexpr std::size_t max_running_reads = 32;
// Small reads, and first runs that learn a read's size, running at once:
// enough to keep every core busy with reads that end in milliseconds.
inline constexpr std::size_t max_running_small_reads = 16;

// Waits without a thread for the memory a read under the control wanted and
// hands it to the control; fails when it will not come.
using MemoryWait =
    std::function<boost::asio::awaitable<EngineResult<void>>(const TableReadControl& control)>;

// What the large reads of one daemon share.
struct ReadLimits {
  MemoryWait memory;
  // `max_running_reads` permits, one per running large read.
  std::shared_ptr<runtime::Semaphore> runs;
  // `max_running_small_reads` permits, one per running small read.
  std::shared_ptr<runtime::Semaphore> small_runs;
};

// The engine's own memory wait (`Engine::wait_for_read_memory`) and new run
// slots.
ReadLimits read_limits_of(std::shared_ptr<Engine> engine);

// Runs `read` as the file comment says, with a deadline `timeout` from now,
// within `limits`, and answers it: `read_answer` of what it delivered, or
// the busy answer.
boost::asio::awaitable<Answer> run_read(
    ReadLimits limits, SnapshotRead read,
    std::chrono::steady_clock::duration timeout = table_read_timeout);

}  // namespace wem::server
