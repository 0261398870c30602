// The table routes: their body rejections as JSON errors, the summary route's
// answers, and how `run_read` runs a read: its control's deadline, its
// cancellation once the handler lets go of the read, and its waits for a run
// slot and for memory.
#include "wem/server/tables.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_support.hpp"
#include "storage/read_memory.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/server/read_runner.hpp"
#include "wem/server/router.hpp"

namespace {
using namespace wem::server;
using namespace wem::server::tests;
using wem::TableReadControl;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds every wait of these tests, so that a fault fails instead of hanging.
constexpr auto test_limit = 10s;

std::string shown(const Answer& a) { return shown_with_body(a, a.body); }

std::string invalid(std::string text) {
  return json_shown(400, R"({"error":"invalid input: )" + text + R"("})");
}

TEST(CancelTableOnDrop, CancelsTheSharedFlagWhenReleased) {
  const TableReadControl control;
  {
    const CancelTableOnDrop guard(control);
    EXPECT_FALSE(control.cancelled());
  }
  EXPECT_TRUE(control.cancelled());
}

class TableRoutesTest : public EngineTest {
 protected:
  // What the summary route answers when its read runs at once on this thread
  // under `control`.
  std::string summary(const BodyRequest& request, const TableReadControl& control = {}) {
    auto read = table_summary(engine_, request);
    if (!read) return shown(read.error());
    return shown(read_answer((*read)(control)));
  }
};

TEST_F(TableRoutesTest, RejectedBodiesAreJsonErrors) {
  const struct {
    const char* name;
    BodyRequest request;
    std::string expected;
  } cases[] = {
      {"no content type", json_body(R"({"run_ids":["r"],"paths":["/v"]})", std::nullopt),
       invalid("Expected request with `Content-Type: application/json`")},
      {"a text content type", json_body("{}", "text/plain"),
       invalid("Expected request with `Content-Type: application/json`")},
      {"too large", BodyRequest{json_type, {BodyRead::Status::too_large, {}}},
       invalid("Failed to buffer the request body: length limit exceeded")},
      {"empty", json_body(""),
       invalid("Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
               "column 0")},
      {"unknown member", json_body(R"({"run_ids":["r"],"paths":["/v"],"limit":1})"),
       invalid("Failed to deserialize the JSON body into the target type: limit: unknown field "
               "`limit`, expected one of `run_ids`, `paths`, `source_ids`, `axis`, `from`, `to` "
               "at line 1 column 39")},
      {"missing member", json_body(R"({"run_ids":["r"]})"),
       invalid("Failed to deserialize the JSON body into the target type: missing field `paths` "
               "at line 1 column 17")},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.request), c.expected) << c.name;
}

TEST_F(TableRoutesTest, SummaryAnswers) {
  EXPECT_EQ(summary(json_body(R"({"run_ids":[],"paths":["/v"]})")),
            invalid("tables require 1..64 run_ids"));
  EXPECT_EQ(summary(json_body(R"({"run_ids":["r"],"paths":["/v"]})")),
            invalid(R"(unknown Run \"r\")"));

  auto project = engine_->create_project("p");
  auto experiment = engine_->create_experiment(project->id, "x");
  auto run = engine_->create_run(experiment->id, "run", "{}");
  ASSERT_TRUE(run);
  const std::string body = R"({"run_ids":[")" + run->id + R"("],"paths":["/v"]})";
  EXPECT_EQ(
      summary(json_body(body)),
      invalid(R"(field \"/v\" is not an indexed numeric field in the selected sources/runs)"));
  const TableReadControl expired(TableReadControl::Clock::now());
  EXPECT_EQ(summary(json_body(body), expired),
            invalid("table read exceeded 30 seconds; narrow run/source/field selection"));
}

TEST_F(TableRoutesTest, TheSummaryRouteReadsOnTheBlockingPool) {
  wem::runtime::Runtime rt;
  rt.start();
  const auto router = *application(engine_, dir_ / "ui", AccessPolicy());
  const auto dispatch = [&](std::string method, std::optional<std::string> type, std::string body) {
    wem::runtime::Request request;
    request.method = std::move(method);
    request.path = "/api/tables/summary";
    request.headers.emplace_back("host", "127.0.0.1");  // admitted without a token
    if (type) request.headers.emplace_back("content-type", *type);
    request.body.body = std::move(body);
    auto answer =
        asio::co_spawn(rt.executor(), router->dispatch(std::move(request)), asio::use_future);
    if (answer.wait_for(test_limit) != std::future_status::ready) return std::string("no answer");
    return shown(answer.get());
  };
  EXPECT_EQ(dispatch("POST", std::nullopt, "{}"),
            invalid("Expected request with `Content-Type: application/json`"));
  EXPECT_EQ(dispatch("POST", "application/json", R"({"run_ids":[],"paths":[]})"),
            invalid("tables require 1..64 run_ids"));
  EXPECT_EQ(dispatch("GET", std::nullopt, ""), "405 - ");
}

// A read that runs until its control stops it, as a long scan does between
// its checks, and reports when it started and how it ended.
struct LongRead {
  std::promise<void> started;
  std::promise<std::string> ended;

  TableRead read() {
    return [this](const TableReadControl& control) -> ReadResult {
      started.set_value();
      const auto give_up = std::chrono::steady_clock::now() + test_limit;
      for (;;) {
        auto checked = control.check();
        if (!checked) {
          ended.set_value(checked.error().to_string());
          return tl::make_unexpected(std::move(checked.error()));
        }
        if (std::chrono::steady_clock::now() > give_up) {
          ended.set_value("still running");
          return wem::json::Value();
        }
        std::this_thread::sleep_for(1ms);
      }
    };
  }
};

// A memory wait that must not be reached: the reads above never ask for
// memory they cannot take.
MemoryWait no_memory_wait() {
  return [](const TableReadControl&) -> asio::awaitable<wem::EngineResult<void>> {
    ADD_FAILURE() << "waited for memory";
    co_return wem::invalid_input("unexpected wait");
  };
}

// The limits of one daemon, with `memory` as its wait for memory.
ReadLimits limits(MemoryWait memory) {
  return ReadLimits{std::move(memory), std::make_shared<wem::runtime::Semaphore>(max_running_reads),
                    std::make_shared<wem::runtime::Semaphore>(max_running_small_reads)};
}

TEST(RunRead, ReadPastItsDeadlineAnswersTheDeadlineText) {
  wem::runtime::Runtime rt;
  rt.start();
  LongRead long_read;
  auto answer = asio::co_spawn(
      rt.executor(), run_read(limits(no_memory_wait()), long_read.read(), 50ms), asio::use_future);
  ASSERT_EQ(answer.wait_for(test_limit), std::future_status::ready);
  EXPECT_EQ(shown(answer.get()),
            invalid("table read exceeded 30 seconds; narrow run/source/field selection"));
}

// The server lets go of a request's handler by cancelling what it awaits
// (Asio's per-operation cancellation). `run_read` then returns at once, and
// its guard cancels the read, which ends at its next check and frees its
// thread.
TEST(RunRead, HandlerLettingGoCancelsTheRead) {
  wem::runtime::Runtime rt;
  rt.start();
  LongRead long_read;
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal drop;
  auto answer = asio::co_spawn(strand, run_read(limits(no_memory_wait()), long_read.read()),
                               asio::bind_cancellation_slot(drop.slot(), asio::use_future));
  auto started = long_read.started.get_future();
  ASSERT_EQ(started.wait_for(test_limit), std::future_status::ready);
  asio::post(strand, [&drop] { drop.emit(asio::cancellation_type::terminal); });

  ASSERT_EQ(answer.wait_for(test_limit), std::future_status::ready);
  EXPECT_EQ(shown(answer.get()),
            json_shown(500, R"({"error":"runtime error: blocking task was cancelled"})"));
  auto ended = long_read.ended.get_future();
  ASSERT_EQ(ended.wait_for(test_limit), std::future_status::ready);
  EXPECT_EQ(ended.get(), "invalid input: table read cancelled");
}

// Memory as the engine's reads take it, from budgets of the test's own: a
// read asks `full` for `wanted` bytes, which it cannot give, so its first
// run fails at once saying what it wanted; the wait may hand it a share of
// `spare`, which its next run then takes.
struct MemoryHungryRead {
  static constexpr std::uint64_t wanted = 1000;
  wem::ReadMemory full{wanted};
  wem::ReadMemory::Share full_held = *full.try_reserve(wanted);
  wem::ReadMemory spare{10 * wanted};
  std::atomic<int> runs{0};

  SnapshotRead read() {
    return [this](const TableReadControl& control) -> ReadResult {
      ++runs;
      if (auto r = wem::reserve_read_memory(full, wanted, control); !r)
        return tl::make_unexpected(std::move(r.error()));
      return wem::json::Value(std::string("read"));
    };
  }
  MemoryWait wait(bool grants) {
    return [this,
            grants](const TableReadControl& control) -> asio::awaitable<wem::EngineResult<void>> {
      EXPECT_EQ(control.memory_wanted(), wanted);
      if (!grants) co_return wem::invalid_input(std::string(wem::read_memory_busy_text));
      wem::grant_read_memory(control, *spare.try_reserve(control.memory_wanted()));
      co_return wem::EngineResult<void>{};
    };
  }
};

TEST(RunRead, AReadThatGetsNoMemoryByItsDeadlineIsAnsweredBusy) {
  wem::runtime::Runtime rt;
  rt.start();
  MemoryHungryRead hungry;
  auto answer = asio::co_spawn(rt.executor(), run_read(limits(hungry.wait(false)), hungry.read()),
                               asio::use_future);
  ASSERT_EQ(answer.wait_for(test_limit), std::future_status::ready);
  const Answer busy = answer.get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":")" + std::string(busy_text) + R"("})");
  EXPECT_EQ(busy.header("retry-after"), std::to_string(busy_retry_after.count()));
  EXPECT_EQ(hungry.runs.load(), 1);
}

// The read runs again with the memory waited for, and its answer keeps the
// part its text is counted in until the answer is let go of.
TEST(RunRead, AReadRunsAgainWithTheMemoryWaitedForAndItsAnswerHoldsIt) {
  wem::runtime::Runtime rt;
  rt.start();
  MemoryHungryRead hungry;
  auto answer = asio::co_spawn(rt.executor(), run_read(limits(hungry.wait(true)), hungry.read()),
                               asio::use_future);
  ASSERT_EQ(answer.wait_for(test_limit), std::future_status::ready);
  std::optional<Answer> read = answer.get();
  EXPECT_EQ(shown(*read), json_shown(200, R"("read")"));
  EXPECT_EQ(hungry.runs.load(), 2);
  EXPECT_EQ(hungry.spare.held(), read->body.size());
  read.reset();
  EXPECT_EQ(hungry.spare.held(), 0u);
}

// A read finds every small run slot taken (every read runs first as a small
// one): it waits for one without running (nor taking a thread), runs once a
// slot is given back, and is answered busy when none comes by its deadline.
TEST(RunRead, AReadWaitsInLineForARunSlot) {
  wem::runtime::Runtime rt;
  rt.start();
  for (const bool given_back : {true, false}) {
    SCOPED_TRACE(given_back ? "slot given back" : "no slot by the deadline");
    ReadLimits full = limits(no_memory_wait());
    std::vector<wem::runtime::Semaphore::Permit> taken;
    while (auto permit = full.small_runs->try_acquire()) taken.push_back(std::move(*permit));
    std::atomic<int> runs{0};
    SnapshotRead read = [&runs](const TableReadControl&) -> ReadResult {
      ++runs;
      return wem::json::Value(std::string("read"));
    };
    auto answer = asio::co_spawn(
        rt.executor(), run_read(full, read, given_back ? test_limit : 50ms), asio::use_future);
    if (given_back) {
      // The read has joined the line once the permit goes to it, not back.
      const auto give_up = std::chrono::steady_clock::now() + test_limit;
      while (full.small_runs->waiter_count() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      ASSERT_EQ(full.small_runs->waiter_count(), 1u);
      EXPECT_EQ(runs.load(), 0);
      taken.pop_back();
    }
    ASSERT_EQ(answer.wait_for(test_limit), std::future_status::ready);
    const Answer got = answer.get();
    EXPECT_EQ(got.status, given_back ? 200 : 503);
    EXPECT_EQ(runs.load(), given_back ? 1 : 0);
  }
}

// Reads of a given size from a read memory with room for them, whose wait
// grants what a read wanted.
struct SizedReads {
  wem::ReadMemory memory{16 * wem::small_read_bytes};

  SnapshotRead read(std::uint64_t bytes, std::atomic<int>& runs) {
    return [this, bytes, &runs](const TableReadControl& control) -> ReadResult {
      ++runs;
      if (auto r = wem::reserve_read_memory(memory, bytes, control); !r)
        return tl::make_unexpected(std::move(r.error()));
      return wem::json::Value(std::string("read"));
    };
  }
  MemoryWait wait() {
    return [this](const TableReadControl& control) -> asio::awaitable<wem::EngineResult<void>> {
      wem::grant_read_memory(control, *memory.try_reserve(control.memory_wanted()));
      co_return wem::EngineResult<void>{};
    };
  }
};

// Every large run slot is taken: a small read still runs at once, while a
// large one runs once (as every read first does, as a small one), learns
// that it is large and waits in the large reads' line without its small
// slot, then runs again once a large slot is given back.
TEST(RunRead, SmallReadsRunWhileTheLargeSlotsAreTakenAndLargeReadsWaitForOne) {
  wem::runtime::Runtime rt;
  rt.start();
  SizedReads reads;
  ReadLimits full = limits(reads.wait());
  std::vector<wem::runtime::Semaphore::Permit> taken;
  while (auto permit = full.runs->try_acquire()) taken.push_back(std::move(*permit));

  std::atomic<int> small_runs{0};
  auto small = asio::co_spawn(
      rt.executor(), run_read(full, reads.read(wem::small_read_bytes, small_runs), test_limit),
      asio::use_future);
  ASSERT_EQ(small.wait_for(test_limit), std::future_status::ready);
  EXPECT_EQ(shown(small.get()), json_shown(200, R"("read")"));
  EXPECT_EQ(small_runs.load(), 1);

  std::atomic<int> large_runs{0};
  auto large = asio::co_spawn(
      rt.executor(), run_read(full, reads.read(wem::small_read_bytes + 1, large_runs), test_limit),
      asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + test_limit;
  while (full.runs->waiter_count() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_EQ(full.runs->waiter_count(), 1u);
  EXPECT_EQ(large_runs.load(), 1);
  // Its small slot is free again for the small reads.
  std::vector<wem::runtime::Semaphore::Permit> small_slots;
  while (auto permit = full.small_runs->try_acquire()) small_slots.push_back(std::move(*permit));
  EXPECT_EQ(small_slots.size(), max_running_small_reads);
  small_slots.clear();

  taken.pop_back();
  ASSERT_EQ(large.wait_for(test_limit), std::future_status::ready);
  EXPECT_EQ(shown(large.get()), json_shown(200, R"("read")"));
  EXPECT_EQ(large_runs.load(), 2);
}

}  // namespace
