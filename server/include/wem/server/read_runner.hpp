// How the daemon runs a large read (a snapshot, chart, table or view read)
// once its request is decoded, so that no client mix holds more memory or
// more threads than the reads that run need:
//   1. the read runs on the blocking pool under a control made
//      `without_waiting` (table_read.hpp), whose deadline is fixed before
//      the read is queued; it takes its share of the engine's read memory
//      there, and builds its answer's text there too, keeping only that;
//   2. a read that found too little memory has failed at once, saying how
//      much it wanted: the coroutine waits for that without a thread, in
//      line with the other reads (`Engine::wait_for_read_memory`), and runs
//      the read again, which takes what was waited for. A read still waiting
//      at its deadline is answered 503 with `retry-after`: the daemon is
//      busy, the request is fine;
//   3. the answer keeps the control, and so the memory its text is counted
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
#include <functional>
#include <memory>
#include <string_view>

#include "wem/engine/engine.hpp"
#include "wem/engine/table_read.hpp"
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

// Waits without a thread for the memory a read under the control wanted and
// hands it to the control; fails when it will not come.
using MemoryWait =
    std::function<boost::asio::awaitable<EngineResult<void>>(const TableReadControl& control)>;
// The engine's own wait (`Engine::wait_for_read_memory`).
MemoryWait memory_wait_of(std::shared_ptr<Engine> engine);

// Runs `read` as the file comment says, with a deadline `timeout` from now,
// waiting for memory through `wait`, and answers it: `read_answer` of what it
// delivered, or the busy answer.
boost::asio::awaitable<Answer> run_read(
    MemoryWait wait, SnapshotRead read,
    std::chrono::steady_clock::duration timeout = table_read_timeout);

}  // namespace wem::server
