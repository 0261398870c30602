/*
 * Covers connection permits, shutdown and ping answers for the UI registry. Permits are taken and
 * released directly, while shutdown runs as a coroutine on a live runtime and is timed against the
 * drain limit. Ping answers are checked as plain text in and out.
 */
#include "wem/server/ui_connections.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <vector>

#include "wem/runtime/runtime.hpp"

namespace wem::server::tests {
namespace {

namespace asio = boost::asio;

class UiConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }

  // Runs the registry's shutdown to its end; how long it took.
  std::chrono::steady_clock::duration shut_down(const UiConnections& connections) {
    const auto started = std::chrono::steady_clock::now();
    // The test thread waits here, so the runtime must already be started for the coroutine to
    // finish.
    asio::co_spawn(asio::make_strand(runtime_.executor()), connections.shutdown(), asio::use_future)
        .get();
    return std::chrono::steady_clock::now() - started;
  }

  runtime::Runtime runtime_;
};

TEST_F(UiConnectionsTest, PermitsRunOutAtTheBoundAndComeBackWhenReleased) {
  const UiConnections connections(runtime_.executor());
  std::vector<runtime::Semaphore::Permit> held;
  for (std::size_t i = 0; i < ui_connection_permits; ++i) {
    auto permit = connections.try_permit();
    ASSERT_TRUE(permit) << i;
    // Moving the permit into the vector keeps it taken; popping it later gives exactly one place
    // back.
    held.push_back(std::move(*permit));
  }
  EXPECT_EQ(connections.try_permit().error(), runtime::WaitResult::busy);
  held.pop_back();
  EXPECT_TRUE(connections.try_permit());
}

TEST_F(UiConnectionsTest, ShutdownRefusesPermitsDropsLateSocketsAndReturnsAtOnceTwice) {
  const UiConnections connections(runtime_.executor());
  auto held = connections.try_permit();
  ASSERT_TRUE(held);
  // Nothing is attached yet, so finishing below the drain limit shows that an idle registry does
  // not sit the limit out, even with a permit still held.
  EXPECT_LT(shut_down(connections), ui_shutdown_drain);
  EXPECT_EQ(connections.try_permit().error(), runtime::WaitResult::closed);
  // An upgrade that completes after shutdown took the tasks gets none.
  connections.attach(UiSocket(boost::beast::tcp_stream(runtime_.context())), std::move(*held),
                     std::nullopt);
  // The late socket was dropped and not counted, which also leaves the second shutdown nothing to
  // wait for.
  EXPECT_EQ(connections.live(), 0u);
  EXPECT_LT(shut_down(connections), ui_shutdown_drain);
}

TEST(PongTest, AnswersAValidPingOnly) {
  // Key order in the ping does not matter, and the answer has a fixed order of its own.
  EXPECT_EQ(connection::pong_for(R"({"type":"ping","id":"a"})"), R"({"id":"a","type":"pong"})");
  EXPECT_EQ(connection::pong_for(R"({"id":"\"","type":"ping"} )"), R"({"id":"\"","type":"pong"})");
  const std::string longest(max_ping_id_bytes, 'x');
  EXPECT_TRUE(connection::pong_for(R"({"type":"ping","id":")" + longest + "\"}"));
  // A ping must have exactly the two keys, each once, and an id that is neither empty, too long
  // nor outside ASCII.
  for (const std::string& bad :
       {R"({"type":"ping","id":")" + longest + "x\"}", std::string(R"({"type":"ping","id":""})"),
        std::string(R"({"type":"ping","id":"é"})"), std::string(R"({"type":"ping"})"),
        std::string(R"({"type":"ping","id":"a","id":"a"})"),
        std::string(R"({"type":"ping","id":"a","x":1})"),
        std::string(R"({"type":"pong","id":"a"})"), std::string(R"({"type":"ping","id":"a"}{})")})
    EXPECT_FALSE(connection::pong_for(bad)) << bad;
}

}  // namespace
}  // namespace wem::server::tests
