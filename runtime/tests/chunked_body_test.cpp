#include "../src/chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wem::runtime {
namespace {

struct Decoded {
  ChunkedBody::Status status = ChunkedBody::Status::more;
  std::string body;
  std::string fault;
  std::size_t left = 0;  // input bytes after the body
  bool operator==(const Decoded&) const = default;
};

constexpr std::size_t line_limit = 64;
constexpr std::size_t body_limit = 8;
constexpr std::size_t over_limit = 16;

// Decodes `input` handed over in pieces of `piece` bytes (0: all at once).
Decoded decode(const std::string& input, std::size_t piece) {
  ChunkedBody chunks(body_limit, line_limit, over_limit);
  Decoded out;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t size = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
    const auto step = chunks.decode(std::string_view(input).substr(at, size), out.body);
    at += step.used;
    out.status = step.status;
    if (step.status != ChunkedBody::Status::more) break;
  }
  out.fault = std::string(chunks.fault());
  out.left = input.size() - at;
  return out;
}

// The decoder keeps its place between reads: however the bytes arrive, the
// body, the verdict and where the body ends come out the same. The server's
// tests hold what each verdict is; here, bytes one at a time and in pairs.
TEST(ChunkedBodyTest, TheVerdictDoesNotDependOnHowTheBytesArrive) {
  const std::vector<std::string> inputs{
      "3;a=\"b\\\"c\"\r\nabc\r\n2 ; x = y\r\nde\r\n0\r\nA: b\r\n\r\nNEXT",
      "8\r\n12345678\r\n0\r\n\r\n",
      "9\r\n123456789\r\n0\r\n\r\nNEXT",   // over the limit, looked through
      "8\r\n12345678\r\n9\r\n123456789X",  // over the limit and broken
      "8\r\n12345678\r\n11\r\n",           // past what is looked through
      "5;a=\"b\r\nhello\r\n0\r\n\r\n",
      "0\r\nA: b\r\n c\r\n\r\n",
      "1;" + std::string(line_limit, 'a') + "\r\n",  // an endless size line
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const Decoded whole = decode(input, 0);
    EXPECT_NE(whole.status, ChunkedBody::Status::more);
    EXPECT_EQ(decode(input, 1), whole);
    EXPECT_EQ(decode(input, 2), whole);
  }
  EXPECT_EQ(decode(inputs[0], 0), (Decoded{ChunkedBody::Status::done, "abcde", "", 4}));
  EXPECT_EQ(decode(inputs[2], 0), (Decoded{ChunkedBody::Status::too_large, "", "", 4}));
  EXPECT_EQ(decode(inputs[3], 0).status, ChunkedBody::Status::malformed);
  EXPECT_EQ(decode(inputs[4], 0).status, ChunkedBody::Status::too_large);
}

}  // namespace
}  // namespace wem::runtime
