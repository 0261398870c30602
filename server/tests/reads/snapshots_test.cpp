/*
 * Checks how snapshot ids are decoded from a path and what the snapshot and chart routes answer
 * for bad bodies, refused arguments and an engine without data. A route works in two steps: it
 * first returns either a rejection or a deferred read, and running that read gives a result which
 * read_answer turns into the final answer. The fixture's helpers run both steps on the test's own
 * thread and return one string to compare.
 */
#include "wem/server/snapshots.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "answer_support.hpp"

namespace {
using namespace wem::server;
using namespace wem::server::tests;

// No masking is needed, because the answers compared here hold no generated ids or times.
std::string shown(const Answer& a) { return shown_with_body(a, a.body); }

TEST(SnapshotIdTest, DecodesSignedDecimalsAndRejectsTheRest) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Percent escapes are decoded before the number is parsed, so %34%32 reads as 42. A plus is kept
  // as a sign and not turned into a space, and leading zeros are allowed. The last two rows are
  // the exact ends of the 64-bit range.
  const struct {
    std::string raw;
    std::int64_t id;
  } accepted[] = {{"42", 42},
                  {"+5", 5},
                  {"-7", -7},
                  {"0", 0},
                  {"-0", 0},
                  {"%34%32", 42},
                  {"007", 7},
                  {"9223372036854775807", max},
                  {"-9223372036854775808", min}};
  for (const auto& c : accepted) {
    auto id = decode_snapshot_id(c.raw);
    // Must be an ASSERT, since the next line dereferences id.
    ASSERT_TRUE(id) << c.raw << ": " << id.error().body;
    EXPECT_EQ(*id, c.id) << c.raw;
  }
  // Blanks are not trimmed, only one sign is allowed, and the last two rows lie one step outside
  // the range, so overflow is rejected and not wrapped or clamped.
  const struct {
    std::string raw;
    std::string shown_text;  // the decoded text the rejection names
  } rejected[] = {{"abc", "abc"},
                  {"1.0", "1.0"},
                  {"%201", " 1"},
                  {"1%20", "1 "},
                  {"+", "+"},
                  {"-", "-"},
                  {"+-5", "+-5"},
                  {"--1", "--1"},
                  {"0x10", "0x10"},
                  {"1e3", "1e3"},
                  {"%2B%2B1", "++1"},
                  {"9223372036854775808", "9223372036854775808"},
                  {"-9223372036854775809", "-9223372036854775809"}};
  for (const auto& c : rejected) {
    auto id = decode_snapshot_id(c.raw);
    ASSERT_FALSE(id) << c.raw;
    EXPECT_EQ(shown(id.error()),
              text_shown(400, "Invalid URL: Cannot parse `" + c.shown_text + "` to a `i64`"))
        << c.raw;
  }
  // The byte FF never occurs in UTF-8, so decoding fails before there is any text to quote; the
  // message names the parameter instead.
  auto bad_utf8 = decode_snapshot_id("%FF");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(shown(bad_utf8.error()), text_shown(400, "Invalid URL: Invalid UTF-8 in `id`"));
}

class SnapshotRoutesTest : public EngineTest {
 protected:
  // What a body route answers when its read runs at once on this thread.
  using BodyRoute = std::function<tl::expected<SnapshotRead, Answer>(std::shared_ptr<wem::Engine>,
                                                                     const BodyRequest&)>;
  // A rejection and a failed read both come back as text, so the result alone does not tell
  // whether the read was run.
  std::string answer(const BodyRoute& route, const BodyRequest& request) {
    auto read = route(engine_, request);
    if (!read) return shown(read.error());
    return shown(read_answer((*read)(wem::TableReadControl())));
  }
  // Separate from answer because this route takes the raw path text and no body.
  std::string answer_get(std::string_view raw_id) {
    auto read = snapshot_get(engine_, raw_id);
    if (!read) return shown(read.error());
    return shown(read_answer((*read)(wem::TableReadControl())));
  }
};

TEST_F(SnapshotRoutesTest, BodyRejectionsComeBeforeTheEngine) {
  // Columns again point at where parsing stopped: in the text id row, 16 is the closing quote of
  // "5". A null limit is a type error and does not count as left out. The query row with empty
  // paths reports the missing run_ids, since required members are checked before the limits on
  // list sizes.
  const struct {
    const char* name;
    BodyRoute route;
    BodyRequest request;
    std::string expected;
  } cases[] = {
      {"latest without content type", snapshot_latest, json_body(R"({"run_id":"r"})", std::nullopt),
       text_shown(415, "Expected request with `Content-Type: application/json`")},
      {"history too large", snapshot_history,
       BodyRequest{json_type, {BodyRead::Status::too_large, {}}},
       text_shown(413, "Failed to buffer the request body: length limit exceeded")},
      {"query malformed", snapshot_query, json_body("{"),
       syntax_error("EOF while parsing an object at line 1 column 1")},
      {"query without run_ids", snapshot_query, json_body(R"({"paths":[]})"),
       data_error("missing field `run_ids` at line 1 column 12")},
      {"diff without after_id", snapshot_diff, json_body(R"({"before_id":1})"),
       data_error("missing field `after_id` at line 1 column 15")},
      {"diff id as text", snapshot_diff, json_body(R"({"before_id":"5","after_id":6})"),
       data_error("before_id: invalid type: string \"5\", expected i64 at line 1 column 16")},
      {"catalog without run_ids", chart_catalog, json_body(R"({"runs":["r"]})"),
       data_error("missing field `run_ids` at line 1 column 14")},
      {"latest limit null", snapshot_latest, json_body(R"({"run_id":"r","limit":null})"),
       data_error("limit: invalid type: null, expected usize at line 1 column 26")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.route, c.request), c.expected) << c.name;
}

TEST_F(SnapshotRoutesTest, EngineErrorsAreJsonAnswers) {
  // These bodies all parse, so the errors concern values: list sizes, page limits, range order and
  // unknown ids. For [1,2], the array form of before and after, only the first unknown id is
  // named.
  const struct {
    const char* name;
    BodyRoute route;
    std::string body;
    std::string expected;
  } cases[] = {
      {"catalog of no runs", chart_catalog, R"({"run_ids":[],"x":{"y":[1]}})",
       json_shown(400, R"({"error":"invalid input: catalog requires 1..64 run_ids"})")},
      {"diff of unknown ids", snapshot_diff, R"([1,2])",
       json_shown(400, R"({"error":"invalid input: unknown snapshot ID 1"})")},
      {"history of a reversed range", snapshot_history, R"({"run_id":"r","from":5,"to":4})",
       json_shown(400, R"({"error":"invalid input: from must not exceed to"})")},
      {"latest page of zero", snapshot_latest, R"({"run_id":"r","limit":0})",
       json_shown(400, R"({"error":"invalid input: page limit must be 1..256"})")},
      {"query of no paths", snapshot_query, R"({"run_ids":["r"],"paths":[]})",
       json_shown(400,
                  R"({"error":"invalid input: query requires 1..64 run_ids and 1..64 paths"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.route, json_body(c.body)), c.expected) << c.name;

  // Zero is a valid number to decode_snapshot_id; the demand for a positive id comes later, so the
  // answer is a JSON error and not an invalid URL.
  EXPECT_EQ(answer_get("0"),
            json_shown(400, R"({"error":"invalid input: snapshot ID must be positive"})"));
  EXPECT_EQ(answer_get("77"),
            json_shown(400, R"({"error":"invalid input: unknown snapshot ID 77"})"));
}

TEST_F(SnapshotRoutesTest, AnswersAreSortedFreeValues) {
  // An unknown run is still listed, with no snapshots and null times.
  EXPECT_EQ(
      answer(chart_catalog, json_body(R"({"run_ids":["r1"]})")),
      json_shown(200, R"({"axes":["wall_time","elapsed"],"defaults":[],"metrics":[],"runs":[{)"
                      R"("first_observed_at_ns":null,"last_observed_at_ns":null,)"
                      R"("run_id":"r1","snapshot_count":0}],"truncated":false})"));
  // The array form may stop after run_id. With nothing to list, the cursor for the next page is
  // null, here and in the history below.
  EXPECT_EQ(answer(snapshot_latest, json_body(R"(["r1"])")),
            json_shown(200, R"({"next_source_id":null,"snapshots":[]})"));
  EXPECT_EQ(answer(snapshot_history, json_body(R"({"run_id":"r1"})")),
            json_shown(200, R"({"next_before_id":null,"snapshots":[]})"));
}

// The error is a plain string for a task that gave no result at all, and it becomes a 500, whereas
// the refused arguments above are answered with 400.
TEST(SnapshotReadAnswerTest, UnfinishedTaskIsARuntimeError) {
  EXPECT_EQ(shown(read_answer(tl::make_unexpected(std::string("blocking task was cancelled")))),
            json_shown(500, R"({"error":"runtime error: blocking task was cancelled"})"));
}

}  // namespace
