// What the HTTP server makes of a request's head before any route sees it:
// how the head is parsed, and which heads it refuses outright.
//
// Where a request ends is decided from its head alone, by rules that leave a
// proxy in front of the server no room to disagree (RFC 9112, section 6.3):
// a request with Transfer-Encoding is read as chunked, and only when chunked
// is its final coding (compared case-insensitively); any other coding, and
// Content-Length beside Transfer-Encoding, is refused, since the bytes after
// such a head could be taken for a request of their own. HTTP/1.0 has no
// chunked coding, so an HTTP/1.0 request with Transfer-Encoding is refused
// whatever its codings (RFC 9112, section 6.1), and so is a request with more
// than one Host line, which the server and a proxy could each read their own
// way (section 3.2). A line that begins with white space, folded onto the
// one before (obs-fold), is refused as soon as its first byte arrives: a
// proxy that reads it as a field of its own (a length, say) would see
// another message than the server (section 5.2). A refused head is answered
// once and the connection closed, its bytes never parsed further.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wem::runtime {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

inline constexpr int status_bad_request = 400;
inline constexpr int status_header_too_large = 431;

// Why a request is refused before routing: the status and the reason of its answer.
struct HeadRefusal {
  int status = status_bad_request;
  std::string reason;
};

// Looks at a head's bytes as they arrive for a line folded onto the one
// before, up to the empty line that ends the head.
class FoldedLineWatch {
 public:
  // Whether the bytes of `unparsed` not looked at yet fold a line; the
  // first of them begins the head, or follows the bytes looked at before.
  bool folded(std::string_view unparsed);
  // The parser took the first `bytes` of what was looked at.
  void consumed(std::size_t bytes) { seen_ -= bytes; }

 private:
  std::size_t seen_ = 0;      // bytes of the unparsed text looked at
  bool line_begins_ = false;  // the next byte begins a line
  bool ended_ = false;        // the empty line after the fields was seen
};

// Sets `parser` up as the server reads every head: at most `header_limit`
// bytes, and no body limit of its own (the route's applies to the body).
void prepare_head_parser(HeadParser& parser, std::size_t header_limit);

// The refusal of a head that failed to parse with `error`, a parse error of
// the HTTP parser: 431 over `header_limit`, 400 otherwise.
HeadRefusal parse_refusal(const boost::system::error_code& error, std::size_t header_limit);

// The refusal of a parsed head that the server does not take (its body
// framing or its Host lines, see above), or nullopt.
std::optional<HeadRefusal> head_refusal(const HeadParser& parser);

}  // namespace wem::runtime
