#include "wem/server/read_runner.hpp"

#include <string>
#include <utility>
#include <vector>

#include "wem/runtime/blocking.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

namespace {

// The read's answer, built on the blocking thread: a large answer's text is
// not made on a worker thread, and the read's memory shrinks to it.
Answer answered(const SnapshotRead& read, const TableReadControl& control) {
  Answer answer = read_answer(DeliveredRead(read(control)));
  control.shrink_memory(answer.body.size());
  return answer;
}

// Keeps the control's memory with the answer until the answer is let go of.
Answer holding(Answer answer, const TableReadControl& control) {
  answer.hold = std::make_shared<const TableReadControl>(control);
  return answer;
}

}  // namespace

Answer busy_answer() {
  std::vector<json::Object::Member> members;
  members.push_back({"error", json::Value(std::string(busy_text))});
  Answer answer =
      json_answer(status_busy, json::Value(json::Object::from_members(std::move(members))));
  answer.headers.emplace_back("retry-after", std::to_string(busy_retry_after.count()));
  return answer;
}

MemoryWait memory_wait_of(std::shared_ptr<Engine> engine) {
  return [engine = std::move(engine)](const TableReadControl& control) {
    return engine->wait_for_read_memory(control);
  };
}

boost::asio::awaitable<Answer> run_read(MemoryWait wait, SnapshotRead read,
                                        std::chrono::steady_clock::duration timeout) {
  const auto control = TableReadControl::without_waiting(TableReadControl::Clock::now() + timeout);
  const CancelTableOnDrop guard(control);
  for (;;) {
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice. The task's copies of the control and the read are
    // released on the blocking thread once the read returned.
    auto step = [read, control] { return answered(read, control); };
    auto delivered = co_await runtime::blocking(std::move(step));
    if (!delivered)
      co_return read_answer(DeliveredRead(tl::unexpect, std::move(delivered.error())));
    if (control.memory_wanted() == 0) co_return holding(std::move(*delivered), control);
    const EngineResult<void> waited = co_await wait(control);
    if (!waited) co_return busy_answer();
  }
}

}  // namespace wem::server
