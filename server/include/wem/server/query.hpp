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

#include "wem/core/json_record.hpp"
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

// The rejection text of a query string: "Failed to deserialize query string: "
// and `why`. The plain-text routes answer it as it is, the table routes in
// their JSON error.
std::string query_rejection_text(std::string_view why);

// `decode_query_filter` with the rejection as its text.
tl::expected<std::optional<std::string>, std::string> read_query_value(std::string_view query,
                                                                       std::string_view key);

// The value of `key` as one of the enumeration's names (json::EnumInfo),
// `absent` when the key is not given. A name the enumeration lacks is
// refused with the list of the names it has.
template <json::TextEnum E>
tl::expected<E, std::string> read_query_enum(std::string_view query, std::string_view key,
                                             E absent) {
  auto value = read_query_value(query, key);
  if (!value) return tl::make_unexpected(std::move(value.error()));
  if (!*value) return absent;
  if (auto named = json::enum_from_name<E>(**value)) return *named;
  const auto& names = json::EnumInfo<E>::names;
  return tl::make_unexpected(
      query_rejection_text(std::string(key) + ": " +
                           json::unknown_variant_message(**value, names.data(), names.size())));
}

// The value of `key` as "true" or "false", false when the key is not given.
tl::expected<bool, std::string> read_query_flag(std::string_view query, std::string_view key);

}  // namespace wem::server
