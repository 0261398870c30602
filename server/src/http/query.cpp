/*
 * Parses and writes form-encoded query text. read_query_value holds the shared rule: it decodes
 * the whole query, then picks one key and refuses it when repeated. decode_query_filter turns that
 * error into a 400 answer, while read_query_flag narrows the value to a bool and keeps the error
 * as text.
 */
#include "wem/server/query.hpp"

namespace wem::server {

namespace {
constexpr std::string_view query_failure_prefix = "Failed to deserialize query string: ";
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its value.
    // "a=1&&b=x=y&c" gives (a, 1), (b, x=y) and (c, empty).
    std::size_t amp = query.find('&');
    std::string_view segment = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t eq = segment.find('=');
    std::string_view name = segment.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
    // Parsing cannot fail: bytes that are not UTF-8 after decoding become U+FFFD.
    pairs.emplace_back(utf8_lossy(percent_decode(name, true)),
                       utf8_lossy(percent_decode(value, true)));
  }
  return pairs;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up give a valid index below: 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

tl::expected<std::optional<std::string>, Answer> decode_query_filter(std::string_view query,
                                                                     std::string_view key) {
  auto value = read_query_value(query, key);
  if (!value) return tl::make_unexpected(text_answer(status_bad_request, std::move(value.error())));
  return std::move(*value);
}

std::string query_rejection_text(std::string_view why) {
  return std::string(query_failure_prefix) + std::string(why);
}

tl::expected<std::optional<std::string>, std::string> read_query_value(std::string_view query,
                                                                       std::string_view key) {
  std::optional<std::string> found;
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    // Names are compared in decoded form, and other keys are ignored, repeated or not.
    if (name != key) continue;
    if (found)
      return tl::make_unexpected(
          query_rejection_text("duplicate field `" + std::string(key) + "`"));
    found = std::move(value);
  }
  return found;
}

tl::expected<bool, std::string> read_query_flag(std::string_view query, std::string_view key) {
  auto value = read_query_value(query, key);
  if (!value) return tl::make_unexpected(std::move(value.error()));
  // An absent flag is false, but "key=" is present with an empty value and is refused, as is
  // "True".
  if (!*value || **value == "false") return false;
  if (**value == "true") return true;
  return tl::make_unexpected(query_rejection_text(std::string(key) + ": invalid value `" + **value +
                                                  "`, expected `true` or `false`"));
}

}  // namespace wem::server
