#include "wem/server/read_runner.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read_hook.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/runtime/within.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

namespace {

// Null in the daemon; only a test build sets it (read_hook.hpp).
ReadHook read_hook = nullptr;

// The read's answer, built on the blocking thread: a large answer's text is
// not made on a worker thread, and the read's memory shrinks to it.
Answer answered(const SnapshotRead& read, const TableReadControl& control) {
  if (read_hook != nullptr) read_hook(control);
  Answer answer = read_answer(DeliveredRead(read(control)));
  control.shrink_memory(answer.body.size());
  return answer;
}

// Keeps the control's memory with the answer until the answer is let go of.
Answer holding(Answer answer, const TableReadControl& control) {
  answer.hold = std::make_shared<const TableReadControl>(control);
  return answer;
}

// A slot of `runs`, waited for in line until the control's deadline; none
// when the deadline came first or the wait was cancelled.
boost::asio::awaitable<std::optional<runtime::Semaphore::Permit>> run_slot(
    runtime::Semaphore& runs, const TableReadControl& control) {
  if (auto free = runs.try_acquire()) co_return std::move(*free);
  auto waited =
      co_await runtime::within(runs.acquire(), control.deadline() - TableReadControl::Clock::now());
  if (!waited || !*waited) co_return std::nullopt;
  co_return std::move(**waited);
}

}  // namespace

void set_read_hook(ReadHook hook) { read_hook = hook; }

Answer busy_answer() {
  std::vector<json::Object::Member> members;
  members.push_back({"error", json::Value(std::string(busy_text))});
  Answer answer =
      json_answer(status_busy, json::Value(json::Object::from_members(std::move(members))));
  answer.headers.emplace_back("retry-after", std::to_string(busy_retry_after.count()));
  return answer;
}

ReadLimits read_limits_of(std::shared_ptr<Engine> engine) {
  return ReadLimits{[engine = std::move(engine)](const TableReadControl& control) {
                      return engine->wait_for_read_memory(control);
                    },
                    std::make_shared<runtime::Semaphore>(max_running_reads),
                    std::make_shared<runtime::Semaphore>(max_running_small_reads)};
}

boost::asio::awaitable<Answer> run_read(ReadLimits limits, SnapshotRead read,
                                        std::chrono::steady_clock::duration timeout) {
  const auto control = TableReadControl::without_waiting(TableReadControl::Clock::now() + timeout);
  const CancelTableOnDrop guard(control);
  bool large = false;
  for (;;) {
    auto slot = co_await run_slot(large ? *limits.runs : *limits.small_runs, control);
    if (!slot) co_return busy_answer();
    control.limit_memory(large ? no_memory_limit : small_read_bytes);
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice. The task's copies of the control and the read, and
    // the slot, are released on the blocking thread once the read returned,
    // also when this coroutine no longer waits for it.
    auto step = [read, control, slot = std::move(*slot)] { return answered(read, control); };
    auto delivered = co_await runtime::blocking(std::move(step));
    if (!delivered)
      co_return read_answer(DeliveredRead(tl::unexpect, std::move(delivered.error())));
    if (control.memory_wanted() == 0) co_return holding(std::move(*delivered), control);
    large = large || control.memory_wanted() > small_read_bytes;
    const EngineResult<void> waited = co_await limits.memory(control);
    if (!waited) co_return busy_answer();
  }
}

}  // namespace wem::server
