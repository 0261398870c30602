// A blocking wait for a shared resource that the waiter may give up: a read
// waiting for a connection or for memory stops once it is cancelled or out
// of time, instead of when the resource comes.
//
// The waiter's check has no way to wake a condition variable (a cancel flag
// is set from another thread without one), so the wait wakes at least every
// `wait_check_interval` to run it; a resource that comes wakes it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "wem/engine/error.hpp"

namespace wem {

// Whether a read may go on: its failure (a cancelled or overdue read's) ends
// the read with that error. A wait runs it before each wait and at least
// every `wait_check_interval` while waiting; a read also runs it between the
// steps of its work (the projection, before each row). Empty: the wait never
// gives up.
using WaitCheck = std::function<EngineResult<void>()>;

inline constexpr std::chrono::milliseconds wait_check_interval{10};

// Waits on `changed` (with `lock` held on entry and exit) until `ready()`
// holds, or until `check` fails. `check` runs without the lock: it is the
// caller's, and may take its time without holding up the others that wait.
template <class Ready>
EngineResult<void> wait_checked(std::condition_variable& changed,
                                std::unique_lock<std::mutex>& lock, Ready ready,
                                const WaitCheck& check) {
  while (!ready()) {
    if (check) {
      lock.unlock();
      auto r = check();
      lock.lock();
      if (!r) return r;
      // What changed while the lock was free woke no one.
      if (!ready()) changed.wait_for(lock, wait_check_interval);
    } else {
      changed.wait(lock);
    }
  }
  return {};
}

}  // namespace wem
