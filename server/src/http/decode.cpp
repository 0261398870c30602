/*
 * Reads the encoded parts of a request (content type, percent escapes, UTF-8) and words the
 * refusals. A refused body is described by a BodyRejection, a status and a text, which callers can
 * shape into their own kind of answer; a refused path parameter becomes a plain text answer at
 * once. Strict validation and lossy repair share utf8_sequence, so they agree on which bytes are
 * valid.
 */
#include "wem/server/decode.hpp"

#include <algorithm>
#include <cstdint>

#include "wem/core/text.hpp"

namespace wem::server {

namespace {

constexpr std::string_view content_type_rejection_text =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view buffer_failure_prefix = "Failed to buffer the request body: ";
constexpr std::string_view length_limit_text = "length limit exceeded";
constexpr std::string_view syntax_failure_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view data_failure_prefix =
    "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view path_failure_prefix = "Invalid URL: Invalid UTF-8 in `";
// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// RFC 7230 token characters: what a media type's type and subtype consist of.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Length of the valid UTF-8 sequence at `i`, or 0 when invalid; `invalid_len`
// receives the length of the maximal subpart to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  // For E2 82 41, the lead byte E2 asks for two more: 82 fits and sets invalid_len to 2, then 41
  // does not fit and 0 is returned. The lossy caller writes one U+FFFD for the two bytes and goes
  // on at 41.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF. They
  // fall to the last branch, as does a continuation byte with no lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed bounds for E0 and F0 shut out overlong forms; the one for F4 stops at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // In a sequence cut off by the end of the text, invalid_len covers just the bytes present, so
    // the caller's step stays within the text.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    // Only the second byte has a range that depends on the lead byte.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    invalid_len = k + 1;
  }
  invalid_len = 1;
  return need + 1;
}

}  // namespace

Answer json_answer(int status, const json::Value& value) {
  return Answer{status, {{"content-type", std::string(json_content_type)}}, json::to_string(value)};
}

Answer text_answer(int status, std::string text) {
  return Answer{status, {{"content-type", std::string(text_content_type)}}, std::move(text)};
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters are ignored: "application/problem+json; charset=utf-8" is judged as
  // "application/problem+json" and accepted.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim_ows(essence);
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  const std::string sub = to_ascii_lower(subtype);
  constexpr std::string_view suffix = "+json";
  // The size check refuses a bare "application/+json", which has nothing before the suffix.
  return ascii_iequals(type, "application") &&
         (sub == "json" || (sub.size() > suffix.size() && sub.ends_with(suffix)));
}

std::optional<BodyRejection> content_type_rejection(std::optional<std::string_view> content_type) {
  // A missing header is refused just as a wrong one is.
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return BodyRejection{status_unsupported_media_type, std::string(content_type_rejection_text)};
}

BodyRejection too_large_rejection() {
  return {status_payload_too_large,
          std::string(buffer_failure_prefix) + std::string(length_limit_text)};
}

BodyRejection json_rejection(const json::Error& error) {
  // JSON that parses but does not fit the target type is 422; every other category is 400.
  if (error.category == json::Category::data)
    return {status_unprocessable, std::string(data_failure_prefix) + error.to_string_with_path()};
  return {status_bad_request, std::string(syntax_failure_prefix) + error.to_string_with_path()};
}

BodyRejection unreadable_rejection(std::string_view reason) {
  return {status_bad_request, std::string(buffer_failure_prefix) + std::string(reason)};
}

BodyRejection unreadable_body_rejection(std::optional<std::string_view> content_type,
                                        std::string_view reason) {
  if (auto rejected = content_type_rejection(content_type)) return std::move(*rejected);
  return unreadable_rejection(reason);
}

std::optional<Answer> reject_content_type(std::optional<std::string_view> content_type) {
  if (auto rejected = content_type_rejection(content_type)) return rejected->answer();
  return std::nullopt;
}

tl::expected<std::string, Answer> decode_path_param(std::string_view raw_segment,
                                                    std::string_view name) {
  // A plus sign stays a plus in a path. UTF-8 is checked after decoding, since escapes can spell
  // any byte: "%FF" is plain ASCII before it and invalid after.
  std::string decoded = percent_decode(raw_segment, false);
  if (!is_valid_utf8(decoded))
    return tl::make_unexpected(text_answer(
        status_bad_request, std::string(path_failure_prefix) + std::string(name) + "`"));
  return decoded;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape without two hex digits is no error but is kept as written: in "a%2" the percent
    // sign at index 1 fails 1 + 2 < 3 and is copied.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the digits, so a decoded byte is never decoded again: "%2B" gives a plus even when
        // plus_is_space, and "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid_len;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, invalid_len);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid_len;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, invalid_len);
    if (n == 0) {
      out += replacement_character;
      // invalid_len is at least 1, so the loop always advances.
      i += invalid_len;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace wem::server
