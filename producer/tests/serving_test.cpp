#include "wem/producer/serving.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "test_http.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::producer {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::fetch;
using Clock = std::chrono::steady_clock;

std::shared_ptr<SnapshotProducer> make_producer() {
  return *SnapshotProducer::create(wem::testing::descriptor(), 1024, 67108864);
}

SocketAddress loopback(std::uint16_t port = 0) {
  return *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
}

// Threads of this process with the serving thread name (Linux only; -1
// elsewhere, where the checks are skipped).
int serving_threads() {
#if defined(__linux__)
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == serving_thread_name) ++count;
  }
  return count;
#else
  return -1;
#endif
}

// How much later than due an event may come on a busy machine.
constexpr int slack_seconds = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SocketAddressText, ParseAndShow) {
  const struct {
    const char* text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:9", "[::1]:9"},
      {"[fe80::1%2]:0", "[fe80::1%2]:0"},
      {"[::1%0]:1", "[::1]:1"},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
      {"localhost:0", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"1.2.3:0", nullptr},
      {"::1:0", nullptr},
      {"[::1]", nullptr},
      {"[::1]0", nullptr},
      {"[fe80::1%eth0]:0", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = SocketAddress::parse(c.text);
    if (c.shown == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.shown);
    }
  }
  EXPECT_EQ(*SocketAddress::parse("[::1]:80"), *SocketAddress::parse("[0::1]:80"));
  EXPECT_NE(*SocketAddress::parse("[fe80::1%1]:80"), *SocketAddress::parse("[fe80::1%2]:80"));
  EXPECT_NE(*SocketAddress::parse("127.0.0.1:80"), *SocketAddress::parse("127.0.0.1:81"));
}

TEST(Serving, PortZeroBindsAFreePortOnOneNamedThread) {
  const int before = serving_threads();
  auto serving = Serving::start(make_producer(), loopback());
  ASSERT_TRUE(serving.has_value()) << serving.error();
  const std::uint16_t port = serving->address().port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(serving->listen(), loopback());
  EXPECT_EQ(serving->endpoint_url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(serving->finished());

  auto health = fetch(port, "GET", "/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  // The worker has answered, so it has named itself by now.
  if (before >= 0) {
    EXPECT_EQ(serving_threads(), before + 1);
  }

  EXPECT_TRUE(serving->stop().has_value());
  EXPECT_TRUE(serving->finished());
  EXPECT_TRUE(serving->stop().has_value());  // a second stop does nothing
  if (before >= 0) {
    EXPECT_EQ(serving_threads(), before);
  }
  EXPECT_FALSE(Connection(port).ok());
}

TEST(Serving, Ipv6LoopbackUrlUsesBrackets) {
  auto serving = Serving::start(make_producer(), *SocketAddress::parse("[::1]:0"));
  if (!serving) GTEST_SKIP() << "no IPv6 loopback: " << serving.error();
  EXPECT_EQ(serving->address().family, SocketAddress::Family::v6);
  EXPECT_EQ(serving->endpoint_url(), "http://[::1]:" + std::to_string(serving->address().port));
  EXPECT_TRUE(serving->stop().has_value());
}

TEST(Serving, IdleKeepAliveConnectionsDoNotDelayTheStop) {
  auto serving = Serving::start(make_producer(), loopback());
  ASSERT_TRUE(serving.has_value());
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 3; ++i) {
    connections.push_back(std::make_unique<Connection>(serving->address().port));
    auto answer = connections.back()->request("GET", "/healthz");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header("connection"), std::nullopt);  // kept alive
  }
  const auto start = Clock::now();
  EXPECT_TRUE(serving->stop().has_value());
  EXPECT_LT(seconds_since(start), 1.0);
  for (auto& connection : connections) EXPECT_TRUE(connection->closed_by_peer());
}

// The HTTP server's framing rules hold here too: what follows a head whose
// Transfer-Encoding does not end in chunked is never read as a request.
TEST(Serving, AHeadNotFramedByChunkedIsRefusedAndNothingAfterItRuns) {
  auto serving = Serving::start(make_producer(), loopback());
  ASSERT_TRUE(serving.has_value());
  {
    Connection connection(serving->address().port);
    ASSERT_TRUE(connection.send_all(
        "GET /healthz HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  EXPECT_TRUE(serving->stop().has_value());
}

// A body whose chunked framing is broken reaches no route: it is refused in
// the source's JSON error, with the daemon's words for a body it could not
// read, and the connection closes.
TEST(Serving, ABrokenChunkedBodyIsRefusedInTheJsonErrorAndTheConnectionClosed) {
  auto serving = Serving::start(make_producer(), loopback());
  ASSERT_TRUE(serving.has_value());
  {
    Connection connection(serving->address().port);
    ASSERT_TRUE(connection.send_all(
        "GET /healthz HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "zz\r\n"));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("content-type"), "application/json");
    EXPECT_EQ(answer->body,
              R"({"error":"Failed to buffer the request body: chunk size is not 1 to 16 )"
              R"(hexadecimal digits"})");
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  EXPECT_TRUE(serving->stop().has_value());
}

TEST(Serving, ABusyServerIsCancelledAfterTwoSeconds) {
  auto producer = make_producer();
  const SocketAddress listen = loopback();
  auto serving = Serving::start(producer, listen);
  ASSERT_TRUE(serving.has_value());
  const std::uint16_t port = serving->address().port;
  // A request that has begun but never completes keeps its connection busy.
  // It began with a whole request, so once that is answered the server holds
  // its first bytes.
  Connection stalled(port);
  ASSERT_TRUE(
      stalled.send_all("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\n"));
  ASSERT_TRUE(stalled.read_response());

  const auto start = Clock::now();
  auto stopped = serving->stop();
  const double elapsed = seconds_since(start);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "snapshot HTTP shutdown exceeded 2 seconds; task was cancelled");
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 2.0 + slack_seconds);
  EXPECT_TRUE(stalled.closed_by_peer());

  // The same address can be served again at once.
  auto again = Serving::start(producer, loopback(port));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(fetch(port, "GET", "/healthz")->status, 200);
  EXPECT_TRUE(again->stop().has_value());
}

TEST(Serving, AFailedBindLeavesNothingBehind) {
  auto first = Serving::start(make_producer(), loopback());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(fetch(first->address().port, "GET", "/healthz").has_value());  // worker named
  const int threads = serving_threads();
  auto producer = make_producer();
  auto second = Serving::start(producer, loopback(first->address().port));
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(second.error().empty());
  EXPECT_EQ(serving_threads(), threads);
  EXPECT_EQ(producer.use_count(), 1);  // the failed server kept no reference
  EXPECT_TRUE(first->stop().has_value());
}

TEST(Serving, TheServerHoldsTheProducerUntilItStops) {
  auto producer = make_producer();
  auto serving = Serving::start(producer, loopback());
  ASSERT_TRUE(serving.has_value());
  EXPECT_GT(producer.use_count(), 1);
  EXPECT_TRUE(serving->stop().has_value());
  EXPECT_EQ(producer.use_count(), 1);
}

// A reader that does not take the page it asked for stalls the server's
// write; captures must not wait for it, since the page holds its own
// references and no lock is held while it is written.
TEST(Serving, CaptureDoesNotWaitForAPageBeingWritten) {
  auto producer = make_producer();
  const std::string filler(2000000, 'x');
  for (int i = 0; i < 8; ++i) {
    std::vector<SnapshotEvent> events(1);
    events[0].state = *json::parse(R"({"blob":")" + filler + R"("})");
    ASSERT_TRUE(producer->capture_batch(std::move(events)).has_value());
  }
  auto serving = Serving::start(producer, loopback());
  ASSERT_TRUE(serving.has_value());

  Connection slow(serving->address().port);
  ASSERT_TRUE(slow.ok());
  // A fixed receive buffer (no autotuning) far smaller than the page, so the
  // server's write fills the socket buffers and waits for the reader.
  const int receive_buffer = 65536;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  ASSERT_TRUE(slow.send_all("GET /v1/snapshots/history HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The page's first bytes: it was chosen, and its write soon fills the buffers.
  ASSERT_TRUE(slow.readable_within(slack_seconds));

  for (int i = 0; i < 20; ++i) {
    std::vector<SnapshotEvent> events(1);
    events[0].state = *json::parse(R"({"step":1})");
    const auto start = Clock::now();
    auto receipt = producer->capture_batch(std::move(events));
    ASSERT_TRUE(receipt.has_value());
    // The page stays unwritten until it is read below: a capture that waited
    // for it would never return. The bound only allows for a loaded machine.
    EXPECT_LT(seconds_since(start), slack_seconds);
  }
  // Other clients are still served by the same worker meanwhile.
  auto health = fetch(serving->address().port, "GET", "/healthz");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);

  // The page, read only now, is the one selected before the captures.
  auto page = slow.read_response();
  ASSERT_TRUE(page.has_value());
  auto parsed = SnapshotHistoryResponse::deserialize(page->body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->snapshots.size(), 8u);
  EXPECT_EQ(parsed->next_sequence, 8u);
  EXPECT_EQ(producer->stats().next_sequence, 28u);
  EXPECT_TRUE(serving->stop().has_value());
}

}  // namespace
}  // namespace wem::producer
