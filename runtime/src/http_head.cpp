#include "http_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>

#include "wem/core/text.hpp"

namespace wem::runtime {

namespace http = boost::beast::http;

namespace {

// The last coding of the Transfer-Encoding fields taken as one list: elements
// between commas, white space around them dropped, empty ones not counted.
std::string_view final_coding(const HeadParser::value_type& head) {
  std::string_view last;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trim_ows(rest.substr(0, comma));
      if (!element.empty()) last = element;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return last;
}

}  // namespace

bool FoldedLineWatch::folded(std::string_view unparsed) {
  while (!ended_ && seen_ < unparsed.size()) {
    if (line_begins_) {
      const char first = unparsed[seen_++];
      if (first == ' ' || first == '\t') return true;
      // A CR that begins a line begins the empty one: the fields end there.
      ended_ = first == '\r';
      line_begins_ = first == '\n';
      continue;
    }
    const std::size_t line_end = unparsed.find('\n', seen_);
    if (line_end == std::string_view::npos) {
      seen_ = unparsed.size();
      break;
    }
    seen_ = line_end + 1;
    line_begins_ = true;
  }
  return false;
}

void prepare_head_parser(HeadParser& parser, std::size_t header_limit) {
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  // The parser checks a declared length against its own body limit (1 MiB
  // by default) while reading the header; the route's limit is applied when
  // the body is read, once the route is known.
  parser.body_limit(boost::none);
}

HeadRefusal parse_refusal(const boost::system::error_code& error, std::size_t header_limit) {
  if (error == http::error::header_limit)
    return {status_header_too_large,
            "request header larger than " + std::to_string(header_limit) + " bytes"};
  return {status_bad_request, "malformed request: " + error.message()};
}

std::optional<HeadRefusal> head_refusal(const HeadParser& parser) {
  const auto& head = parser.get();
  if (head.count(http::field::host) > 1)
    return HeadRefusal{status_bad_request, "more than one Host"};
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  // The parser reads an HTTP/1.0 body as chunked all the same, and keeps the
  // connection alive when asked to.
  if (head.version() < 11)
    return HeadRefusal{status_bad_request, "Transfer-Encoding in an HTTP/1.0 request"};
  // The parser itself refuses a length beside chunked and a coding after a
  // length, but would read the body of another coding by a length after it.
  if (head.find(http::field::content_length) != head.end())
    return HeadRefusal{status_bad_request, "Content-Length beside Transfer-Encoding"};
  // The parser reads the body as chunked only when it finds chunked last and
  // once (else it reads none); but it passes over what is not a token, so a
  // byte that makes "chunked" another coding can escape it.
  if (!parser.chunked() || !ascii_iequals(final_coding(head), "chunked"))
    return HeadRefusal{status_bad_request, "Transfer-Encoding must end with chunked"};
  return std::nullopt;
}

}  // namespace wem::runtime
