/*
 * Checks what stands between a UI client and the server: the bound on connections, shutdown, the
 * answer to pings and the watch on declared message sizes. The connection tests need a running
 * runtime because shutdown is a coroutine. The ping and frame tests are plain calls on text and
 * bytes and need no fixture.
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
    // get() blocks the test thread, so the coroutine has to advance on the runtime started in
    // SetUp. It also rethrows an exception that leaves the coroutine, which then fails the test.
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
    // The permit has to outlive the iteration; if it were released here, the bound would not be
    // reached.
    held.push_back(std::move(*permit));
  }
  // One past the bound is refused at once as busy, with no waiting for a release.
  EXPECT_EQ(connections.try_permit().error(), runtime::WaitResult::busy);
  held.pop_back();
  EXPECT_TRUE(connections.try_permit());
}

TEST_F(UiConnectionsTest, ShutdownRefusesPermitsDropsLateSocketsAndReturnsAtOnceTwice) {
  const UiConnections connections(runtime_.executor());
  // Taken before the shutdown, since none can be had afterwards. Being held with no socket
  // attached, it must not make the shutdown wait for the drain time.
  auto held = connections.try_permit();
  ASSERT_TRUE(held);
  EXPECT_LT(shut_down(connections), ui_shutdown_drain);
  // Closed, not busy: releasing a permit would not help any more.
  EXPECT_EQ(connections.try_permit().error(), runtime::WaitResult::closed);
  // An upgrade that completes after shutdown took the tasks gets none.
  connections.attach(UiSocket(boost::beast::tcp_stream(runtime_.context())), std::move(*held),
                     std::nullopt);
  EXPECT_EQ(connections.live(), 0u);
  EXPECT_LT(shut_down(connections), ui_shutdown_drain);
}

TEST(PongTest, AnswersAValidPingOnly) {
  // The answer puts id before type whatever the order in the ping. The next line shows that a
  // space after the object is allowed and that a quote in the id is escaped again.
  EXPECT_EQ(connection::pong_for(R"({"type":"ping","id":"a"})"), R"({"id":"a","type":"pong"})");
  EXPECT_EQ(connection::pong_for(R"({"id":"\"","type":"ping"} )"), R"({"id":"\"","type":"pong"})");
  // The limit is inclusive: an id of this length is answered, and the first bad row adds one more
  // x.
  const std::string longest(max_ping_id_bytes, 'x');
  EXPECT_TRUE(connection::pong_for(R"({"type":"ping","id":")" + longest + "\"}"));
  // The rest are an empty id, a non-ASCII id, a missing, repeated or extra key, the wrong type and
  // text after the object. The std::string wrappers give the list a single element type, as the
  // first row is already a std::string.
  for (const std::string& bad :
       {R"({"type":"ping","id":")" + longest + "x\"}", std::string(R"({"type":"ping","id":""})"),
        std::string(R"({"type":"ping","id":"é"})"), std::string(R"({"type":"ping"})"),
        std::string(R"({"type":"ping","id":"a","id":"a"})"),
        std::string(R"({"type":"ping","id":"a","x":1})"),
        std::string(R"({"type":"pong","id":"a"})"), std::string(R"({"type":"ping","id":"a"}{})")})
    EXPECT_FALSE(connection::pong_for(bad)) << bad;
}

// A masked client frame header (zero mask) with `opcode_byte` (FIN and
// opcode) declaring `length`, in the shortest form that holds it unless
// `form` asks for a longer one (126: 16 bits, 127: 64 bits).
std::string frame_header(std::uint8_t opcode_byte, std::uint64_t length, int form = 0) {
  if (form == 0) form = length < 126 ? 0 : length <= 0xffff ? 126 : 127;
  // For 0x81 and 2000 the form is 126, so the bytes are 81 FE 07 D0 and then the four mask bytes:
  // FE is the mask bit 0x80 with 126, and 07 D0 is 2000 with the high byte first.
  std::string header{static_cast<char>(opcode_byte)};
  const int bytes = form == 126 ? 2 : form == 127 ? 8 : 0;
  header += static_cast<char>(0x80 | (bytes == 0 ? length : static_cast<std::uint64_t>(form)));
  for (int i = bytes - 1; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xff);
  return header + std::string(4, '\0');
}

// The watch decides from declared lengths alone, however the bytes are cut,
// and passes over payloads whatever they hold.
TEST(FrameHeaderWatchTest, DeclaredLengthsOverTheBoundAreSeenAtTheirHeader) {
  const std::uint64_t bound = max_ui_message_bytes;
  // A 14-byte header declaring 2^40 bytes. Sent as payload it must be skipped; a watch that lost
  // its place would read the huge length.
  const std::string looks_like_a_header = frame_header(0x81, 1ull << 40);
  const struct {
    const char* what;
    std::string bytes;
    // Rows may end right after a header, as the verdict is due before the payload arrives. 0x01
    // opens a message without FIN and 0x80 ends it, so their lengths add up: 1000 + 25 = 1025. A
    // finished message starts the sum afresh, and control frames are left out of it.
    bool exceeded;
  } cases[] = {
      {"2000 bytes", frame_header(0x81, 2000), true},
      {"2^40 bytes", frame_header(0x82, 1ull << 40), true},
      {"top bit set", frame_header(0x81, (1ull << 63) | 5), true},
      {"the bound in 64 bits", frame_header(0x81, bound, 127) + std::string(bound, 'x'), false},
      {"fragments over the bound together",
       frame_header(0x01, 1000) + std::string(1000, 'x') + frame_header(0x80, 25), true},
      {"two messages at the bound",
       frame_header(0x81, bound) + std::string(bound, 'x') + frame_header(0x81, bound), false},
      {"a payload that reads as a header",
       frame_header(0x81, looks_like_a_header.size()) + looks_like_a_header +
           frame_header(0x89, 125),
       false},
      {"a control frame (the WebSocket layer's to refuse)", frame_header(0x89, 2000), false},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    FrameHeaderWatch whole(bound);
    EXPECT_EQ(whole.see(bytes, c.bytes.size()), c.exceeded) << c.what;
    // A second watch, because the first one carries its position and verdict along. Fed single
    // bytes, it has to keep a partly read header from one call to the next.
    FrameHeaderWatch bytewise(bound);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytewise.see(bytes + i, 1);
    EXPECT_EQ(bytewise.exceeded(), c.exceeded) << c.what << " byte by byte";
  }
}

}  // namespace
}  // namespace wem::server::tests
