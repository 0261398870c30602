// libFuzzer target for how the HTTP server reads a request's head and
// decides where the request ends.
//
// An input is one byte that says where to cut, then the bytes a client
// sends: a head and whatever follows it. They reach the head parser in two
// reads cut there, set up and judged as the server does (http_head.hpp). For
// every input it checks properties rather than expected answers:
// - nothing crashes, leaks or hits undefined behaviour (the sanitizers turn
//   those into crashes);
// - a refusal is 431 exactly when the head is over the limit, else 400,
//   always with a reason;
// - a head that is let through has at most one Host line; with
//   Transfer-Encoding it is HTTP/1.1 or later, has no Content-Length, is read
//   as chunked, and chunked is its final coding as the fields' list syntax
//   reads it; one without Transfer-Encoding is never read as chunked.
// A violated property calls std::abort() so libFuzzer records the input.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http_head.hpp"
#include "wem/core/text.hpp"

namespace {

using namespace wem;
using namespace wem::runtime;
namespace http = boost::beast::http;

// Small, so that inputs of a few kilobytes reach the limit.
constexpr std::size_t header_limit = 1024;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "head_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Feeds `sent` to `parser` in two reads cut at `cut`, keeping what it has not
// consumed, as reading from a connection does. The parse error, success once
// the head is complete, or nullopt while it is not (the server would wait).
std::optional<boost::system::error_code> read_head(HeadParser& parser, std::string_view sent,
                                                   std::size_t cut) {
  std::string buffered;
  for (const std::string_view read : {sent.substr(0, cut), sent.substr(cut)}) {
    buffered += read;
    // Like the server's reads, no empty buffer is ever put to the parser.
    while (!parser.is_header_done() && !buffered.empty()) {
      boost::system::error_code error;
      const std::size_t used = parser.put(boost::asio::buffer(buffered), error);
      buffered.erase(0, used);
      if (error == http::error::need_more) break;
      if (error) return error;
    }
  }
  if (!parser.is_header_done()) return std::nullopt;
  return boost::system::error_code{};
}

bool is_ows_or_comma(char c) { return c == ' ' || c == '\t' || c == ','; }

// Whether the Transfer-Encoding fields, joined into one list, end in the
// element chunked, read backwards from the end: past white space and empty
// elements, "chunked" in any case, then white space, then a comma or nothing.
bool ends_in_chunked(const HeadParser& parser) {
  std::string joined;
  for (const auto& field : parser.get()) {
    if (field.name() == http::field::transfer_encoding) joined += std::string(field.value()) + ",";
  }
  std::string_view rest = joined;
  while (!rest.empty() && is_ows_or_comma(rest.back())) rest.remove_suffix(1);
  constexpr std::string_view chunked = "chunked";
  if (rest.size() < chunked.size() ||
      !ascii_iequals(rest.substr(rest.size() - chunked.size()), chunked))
    return false;
  rest.remove_suffix(chunked.size());
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest.empty() || rest.back() == ',';
}

void check_refusal(const HeadRefusal& refusal, const boost::system::error_code& error) {
  const bool over_limit = error == http::error::header_limit;
  if ((refusal.status == status_header_too_large) != over_limit ||
      (refusal.status != status_header_too_large && refusal.status != status_bad_request))
    fail("refusal with the wrong status", refusal.reason);
  if (refusal.reason.empty()) fail("refusal without a reason");
}

void check_framing(const HeadParser& parser) {
  const auto& head = parser.get();
  if (head.count(http::field::host) > 1) fail("more than one Host let through");
  if (head.find(http::field::transfer_encoding) == head.end()) {
    if (parser.chunked()) fail("chunked without Transfer-Encoding");
    return;
  }
  if (head.version() < 11) fail("Transfer-Encoding let through in HTTP/1.0");
  if (head.find(http::field::content_length) != head.end())
    fail("Content-Length let through beside Transfer-Encoding");
  if (!parser.chunked()) fail("Transfer-Encoding let through without chunked");
  if (!ends_in_chunked(parser)) fail("read as chunked, but chunked is not the final coding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = sent.empty() ? 0 : data[0] % (sent.size() + 1);
  HeadParser parser;
  prepare_head_parser(parser, header_limit);
  const std::optional<boost::system::error_code> error = read_head(parser, sent, cut);
  if (!error) return 0;
  if (*error) {
    check_refusal(parse_refusal(*error, header_limit), *error);
    return 0;
  }
  const std::optional<HeadRefusal> refusal = head_refusal(parser);
  if (refusal) {
    check_refusal(*refusal, *error);
    return 0;
  }
  check_framing(parser);
  return 0;
}
