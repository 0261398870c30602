// Query strings: application/x-www-form-urlencoded pairs and the one-key
// filters of the list endpoints.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "wem/server/decode.hpp"

namespace wem::server {

// Splits on "&", drops empty segments, splits each at its first "=" (a bare key
// has the empty value), turns "+" into a space, percent-decodes, and replaces
// bytes that are not UTF-8 by U+FFFD. Pairs keep their order; duplicates stay.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// `text` as one name or value of application/x-www-form-urlencoded: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte
// "%" and two uppercase hex digits.
std::string form_urlencode(std::string_view text);

// The value of `key` (the empty text included), or no value when the key is
// absent; other keys are ignored. A key given twice is the 400 rejection
// "duplicate field `key`". `query` is the text after "?" (empty when none).
tl::expected<std::optional<std::string>, Answer> decode_query_filter(std::string_view query,
                                                                     std::string_view key);

// The 400 rejection of a query string, saying `what` is wrong with it.
Answer query_failure(std::string_view what);

}  // namespace wem::server
