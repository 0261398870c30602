/*
 * Checks the snapshot routes and /healthz over real HTTP against a producer served in the same
 * process. Each fixture test calls serve() first, which creates the producer and records the bound
 * port; get() then sends one request to that port, and page() decodes a history answer on top of
 * it. capture() bypasses HTTP and writes to the shared producer, so the next request shows state
 * changed behind the running server. The last test needs no server and calls the answer builders
 * directly.
 */
#include "wem/producer/pull_endpoint.hpp"

#include <gtest/gtest.h>

#include "test_http.hpp"
#include "wem/producer/serving.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::producer {
namespace {

using testing::Connection;
using testing::fetch;
using testing::Response;

using wem::testing::descriptor;
const std::string session_id(wem::testing::session_id);

std::vector<SnapshotEvent> batch(std::size_t n) {
  std::vector<SnapshotEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    SnapshotEvent e;
    e.state = *json::parse(R"({"loss":0.25})");
    e.observed_at_ns = 7;
    events.push_back(std::move(e));
  }
  return events;
}

// A producer served on an ephemeral loopback port.
class PullEndpoint : public ::testing::Test {
 protected:
  // Must run before capture() or get(): until then producer is null and port is 0. The default
  // capacity exceeds what the tests here capture, so only serve(3) evicts.
  void serve(std::size_t capacity = 1024) {
    producer = *SnapshotProducer::create(descriptor(), capacity, 67108864);
    auto started = Serving::start(producer, *SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(started.has_value()) << started.error();
    serving.emplace(std::move(*started));
    // Port 0 was asked for, so the number to connect to is known only after the start.
    port = serving->address().port;
  }
  void capture(std::size_t n) { ASSERT_TRUE(producer->capture_batch(batch(n)).has_value()); }

  Response get(std::string_view target, std::string_view method = "GET") {
    auto response = fetch(port, method, target);
    EXPECT_TRUE(response.has_value()) << target;
    // A failed request is recorded above and becomes a Response with status 0, so the caller's
    // checks can still run without an empty optional.
    return response.value_or(Response{});
  }

  // The sequences of a history page and its cursor members.
  struct Page {
    std::vector<std::uint64_t> sequences;
    std::uint64_t oldest = 0, next = 0;
    // Set only when the requested after lies below the oldest held sequence: with oldest 3,
    // after=0 gives 3 and after=4 gives none.
    std::optional<std::uint64_t> dropped_before;
  };
  Page page(std::string_view target) {
    const Response response = get(target);
    EXPECT_EQ(response.status, 200) << target << " " << response.body;
    auto parsed = SnapshotHistoryResponse::deserialize(response.body);
    Page out;
    if (!parsed) return out;
    for (const auto& s : parsed->snapshots) out.sequences.push_back(s.sequence);
    out.oldest = parsed->oldest_sequence;
    out.next = parsed->next_sequence;
    out.dropped_before = parsed->dropped_before;
    return out;
  }

  // Declared before serving, so it is destroyed after the server that shares it.
  std::shared_ptr<SnapshotProducer> producer;
  std::optional<Serving> serving;
  std::uint16_t port = 0;
};

void expect_json_with_no_cache(const Response& response) {
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(response.header("pragma"), "no-cache");
}

TEST_F(PullEndpoint, FreshProducer) {
  serve();
  const Response latest = get("/v1/snapshots/latest");
  EXPECT_EQ(latest.status, 503);
  EXPECT_EQ(latest.body, R"({"error":"snapshot is unavailable until the first capture"})");
  expect_json_with_no_cache(latest);

  const Response history = get("/v1/snapshots/history");
  EXPECT_EQ(history.status, 200);
  // With nothing captured the page is still a 200: both cursors are 0 and dropped_before is
  // written as null, not left out.
  EXPECT_EQ(history.body,
            R"({"protocol_version":1,"source_session_id":")" + session_id +
                R"(","oldest_sequence":0,"next_sequence":0,"dropped_before":null,"snapshots":[]})");
  expect_json_with_no_cache(history);

  // The descriptor route ignores a query, while the history route refuses a parameter it does not
  // know, as from=1 in QueryValidation.
  const Response described = get("/v1/snapshots/descriptor?ignored=yes");
  EXPECT_EQ(described.status, 200);
  EXPECT_EQ(described.body, descriptor().serialize());
  expect_json_with_no_cache(described);

  const Response health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"sealed":false,"status":"ok"})");
  expect_json_with_no_cache(health);
}

TEST_F(PullEndpoint, HistoryPagesFollowTheCursor) {
  serve();
  capture(5);
  // The cursor is inclusive: after=3 starts at 3 itself. next is one past the last sequence
  // returned, so limit=2&after=1 gives 1 and 2 and then 3 as the following after.
  const struct {
    const char* target;
    std::vector<std::uint64_t> sequences;
    std::uint64_t next;
  } cases[] = {
      {"/v1/snapshots/history?after=0", {0, 1, 2, 3, 4}, 5},
      {"/v1/snapshots/history?after=3", {3, 4}, 5},
      {"/v1/snapshots/history?after=5", {}, 5},
      {"/v1/snapshots/history?limit=2&after=1", {1, 2}, 3},
  };
  for (const auto& c : cases) {
    const Page p = page(c.target);
    EXPECT_EQ(p.sequences, c.sequences) << c.target;
    EXPECT_EQ(p.next, c.next) << c.target;
    EXPECT_EQ(p.dropped_before, std::nullopt) << c.target;
  }
  const Response beyond = get("/v1/snapshots/history?after=6");
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(beyond.body,
            R"({"error":"invalid snapshot producer input: after must not exceed next_sequence"})");

  const Response latest = get("/v1/snapshots/latest");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body, *producer->latest_bytes());
  expect_json_with_no_cache(latest);
}

TEST_F(PullEndpoint, EvictedHistoryReportsDroppedBefore) {
  serve(3);
  capture(3);
  capture(3);  // buffer: 3, 4, 5
  // Sequences 0 to 2 are gone, so the page starts at the oldest held one and dropped_before tells
  // the reader that its cursor missed everything below 3.
  const Page from_start = page("/v1/snapshots/history?after=0");
  EXPECT_EQ(from_start.dropped_before, std::optional<std::uint64_t>(3));
  EXPECT_EQ(from_start.oldest, 3u);
  EXPECT_EQ(from_start.sequences, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(from_start.next, 6u);

  // Sequence 4 is still held, so no loss is reported although older ones were evicted. The limit
  // ends the page early, hence next is 5 and not the producer's 6.
  const Page one = page("/v1/snapshots/history?after=4&limit=1");
  EXPECT_EQ(one.dropped_before, std::nullopt);
  EXPECT_EQ(one.oldest, 3u);
  EXPECT_EQ(one.sequences, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(one.next, 5u);
}

TEST_F(PullEndpoint, QueryValidation) {
  serve();
  capture(1);
  // Two refusals are told apart: this text for a query that cannot be read, limit_text for a
  // readable limit out of range. So limit=-1 gets this one, as it is not a nonnegative number,
  // while 0 and 257 get the other.
  const std::string query_text =
      R"({"error":"invalid history query; expected nonnegative after and limit between 1 and 256"})";
  const std::string limit_text =
      R"({"error":"invalid snapshot producer input: limit must be between 1 and 256"})";
  // One capture makes next_sequence 1, so after=%31 passes as the decoded after=1 with an empty
  // page. 18446744073709551616 is 2^64, one more than a 64-bit unsigned cursor can hold.
  const struct {
    const char* query;
    int status;
    std::string body;  // empty: a page
  } cases[] = {
      {"", 200, ""},
      {"limit=256", 200, ""},
      {"after=%31", 200, ""},
      {"limit=257", 400, limit_text},
      {"limit=0", 400, limit_text},
      {"limit=-1", 400, query_text},
      {"after=x", 400, query_text},
      {"after=", 400, query_text},
      {"from=1", 400, query_text},
      {"after=1&after=2", 400, query_text},
      {"after=18446744073709551616", 400, query_text},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("/v1/snapshots/history?") + c.query;
    const Response response = get(target);
    EXPECT_EQ(response.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.query;
    }
    expect_json_with_no_cache(response);
  }
}

TEST_F(PullEndpoint, WrongMethodAndUnknownPath) {
  serve();
  const Response posted = get("/v1/snapshots/latest", "POST");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.header("allow"), "GET, HEAD");
  EXPECT_EQ(posted.body, R"({"error":"only GET and HEAD are supported"})");
  expect_json_with_no_cache(posted);

  // An unknown path wins over a wrong method: DELETE gets 404 here, not 405.
  for (const char* method : {"GET", "DELETE"}) {
    const Response missing = get("/v1/snapshots", method);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"route not found"})");
    expect_json_with_no_cache(missing);
  }
  EXPECT_EQ(get("/v1/snapshots/latest/").status, 404);
}

TEST_F(PullEndpoint, HeadAnswersWithoutBody) {
  serve();
  // Both answers on one keep-alive connection: a HEAD answer that carried a
  // body would break the framing of the next one.
  Connection connection(port);
  ASSERT_TRUE(connection.ok());
  auto head = connection.request("HEAD", "/v1/snapshots/latest");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 503);
  EXPECT_TRUE(head->body.empty());
  const std::string error = R"({"error":"snapshot is unavailable until the first capture"})";
  // The length is that of the body a GET would get, though none is sent.
  EXPECT_EQ(head->header("content-length"), std::to_string(error.size()));
  expect_json_with_no_cache(*head);

  auto missing = connection.request("HEAD", "/nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  capture(1);
  auto described = connection.request("HEAD", "/v1/snapshots/descriptor");
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->status, 200);
  EXPECT_EQ(described->header("content-length"), std::to_string(descriptor().serialize().size()));
  auto latest = connection.request("GET", "/v1/snapshots/latest");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->body, *producer->latest_bytes());
}

TEST_F(PullEndpoint, SealedAndReleasedProducer) {
  serve();
  capture(10);
  producer->seal();
  EXPECT_EQ(get("/healthz").body, R"({"sealed":true,"status":"ok"})");
  EXPECT_EQ(get("/v1/snapshots/latest").status, 200);
  EXPECT_EQ(page("/v1/snapshots/history?after=8").sequences, (std::vector<std::uint64_t>{8, 9}));

  // Releasing drops the snapshots but keeps the numbering: oldest and next both stand at 10, so
  // after=4 reports a loss up to 10 and after=10 reports none.
  producer->seal_and_release_history();
  EXPECT_EQ(get("/v1/snapshots/latest").status, 503);
  const Page released = page("/v1/snapshots/history?after=4");
  EXPECT_EQ(released.oldest, 10u);
  EXPECT_EQ(released.next, 10u);
  EXPECT_EQ(released.dropped_before, std::optional<std::uint64_t>(10));
  EXPECT_TRUE(released.sequences.empty());
  EXPECT_EQ(page("/v1/snapshots/history?after=10").dropped_before, std::nullopt);
}

TEST(PullAnswers, ErrorKindsMapToStatuses) {
  const struct {
    ProducerError error;
    int status;
  } cases[] = {{ProducerError::input("x"), 400},
               {ProducerError(ProducerError::Sealed{}), 409},
               {ProducerError(ProducerError::SequenceExhausted{}), 507},
               {ProducerError(ProducerError::Unavailable{}), 503}};
  for (const auto& c : cases) {
    const runtime::Answer answer = raw_response(tl::make_unexpected(c.error));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    // The text is pasted in without escaping, so it must hold no character that JSON escapes.
    EXPECT_EQ(answer.body, R"({"error":")" + c.error.to_string() + R"("})");
  }
  runtime::Answer answer = json_error(418, "say \"hi\"");
  // Set beforehand to show that no_cache replaces an existing cache-control value; a second entry
  // beside it would fail the count below.
  answer.headers.emplace_back("cache-control", "max-age=60");
  no_cache(answer);
  EXPECT_EQ(answer.body, R"({"error":"say \"hi\""})");
  EXPECT_EQ(answer.header("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(std::count_if(answer.headers.begin(), answer.headers.end(),
                          [](const auto& h) { return h.first == "cache-control"; }),
            1);
}

}  // namespace
}  // namespace wem::producer
