// The size counter and the writer that feeds a sink.
#include "wem/core/json_size.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace {
using namespace wem;

// The limit is inclusive: a total equal to max_bytes is accepted, and the first byte beyond it is
// refused.
TEST(JsonSizeCounter, TakesExactlyTheLimit) {
  json_size::Counter counter;
  // Half the limit is 8388608 bytes, so two such pieces add up to 16777216 with nothing left over.
  const std::string piece(json_size::max_bytes / 2, 'x');
  EXPECT_TRUE(counter.write_all(piece));
  EXPECT_TRUE(counter.write_all(piece));
  EXPECT_EQ(counter.bytes(), 16777216u);
  EXPECT_FALSE(counter.exceeded());

  auto over = counter.write_all("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response size limit");
  EXPECT_TRUE(counter.exceeded());
  // The exceeded state lasts. An empty piece adds no bytes and still succeeds after a refusal, but
  // that success does not clear the state, and the next real byte is refused again.
  EXPECT_TRUE(counter.write_all(""));
  EXPECT_FALSE(counter.write_all("y"));
  EXPECT_TRUE(counter.exceeded());
}

// Keeps what it is handed, piece by piece; refuses once it holds `room`.
class RecordingSink final : public json::Sink {
 public:
  explicit RecordingSink(std::size_t room) : room_(room) {}
  tl::expected<void, std::string> write_all(std::string_view bytes) override {
    // The size is tested before the piece is added, so the piece that crosses `room_` is kept
    // whole. With room 10 and 9 bytes held, a piece of 5 brings the text to 14 and the next call
    // is refused, even an empty one.
    if (text.size() >= room_) return tl::make_unexpected(std::string("full"));
    pieces.emplace_back(bytes);
    text += bytes;
    return {};
  }
  std::vector<std::string> pieces;
  std::string text;

 private:
  std::size_t room_;
};

TEST(JsonWriterSink, HandsOverTheSameTextInPieces) {
  std::vector<std::string> strings;
  for (int i = 0; i < 2000; ++i) strings.push_back("item \"" + std::to_string(i) + "\"\n");
  const std::string expected = json::to_json(strings);

  // Room for exactly the expected text: the sink refuses any call after the last byte, so finish()
  // can only succeed if the writer sends nothing more.
  RecordingSink sink(expected.size());
  json::Writer writer(sink);
  json::Codec<std::vector<std::string>>::write(writer, strings);
  EXPECT_TRUE(writer.finish());
  EXPECT_EQ(sink.text, expected);
  // More than two pieces shows that the text was handed over on the way and not gathered whole
  // until finish().
  EXPECT_GT(sink.pieces.size(), 2u);
  for (const std::string& piece : sink.pieces)
    EXPECT_LE(piece.size(), json::Writer::sink_piece_bytes + 64);

  // A refused piece ends the writing: nothing more reaches the sink.
  RecordingSink small(json::Writer::sink_piece_bytes);
  json::Writer refused(small);
  json::Codec<std::vector<std::string>>::write(refused, strings);
  EXPECT_FALSE(refused.finish());
  EXPECT_EQ(refused.sink_error(), std::optional<std::string>("full"));
  // The last accepted piece began below one piece size and added at most 64 bytes more than that,
  // so the text stays under two piece sizes plus 64.
  EXPECT_LT(small.text.size(), 3 * json::Writer::sink_piece_bytes);
}

TEST(JsonSizeMeasure, CountsTheCompactTextOrRefusesPastTheLimit) {
  // The line feed counts as its two-byte escape, so the text is 11 bytes: 3 and 5 for the strings,
  // one comma and two brackets.
  const std::vector<std::string> small = {"a", "b\n"};
  EXPECT_EQ(json_size::measure(small), json::to_json(small).size());
  // Two quotes and a comma around each text, and the brackets.
  const std::size_t text_bytes = json_size::max_bytes / 2 - 3;
  // The strings hold 8388605 and 8388604 bytes. Four quotes, one comma and two brackets add 7,
  // which makes 16777216.
  std::vector<std::string> exact = {std::string(text_bytes, 'x'), std::string(text_bytes - 1, 'x')};
  EXPECT_EQ(json_size::measure(exact), json_size::max_bytes);
  exact[1].push_back('x');
  EXPECT_EQ(json_size::measure(exact), std::nullopt);
}

}  // namespace
