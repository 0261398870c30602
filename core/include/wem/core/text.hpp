// Small text helpers shared by the validators and the protocol layers.
//
// ASCII case: only the letters A-Z and a-z change or compare without regard
// to case; every other byte, UTF-8 included, stays as it is. That is how the
// protocols fold their names (URL schemes and hosts, HTTP header names,
// media types), so the helpers never depend on the process locale.
//
// Thread-safety: every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wem {

// Removes characters with the Unicode White_Space property (space, tab, line
// feed, U+00A0, U+3000, ...) from both ends of UTF-8 text. Bytes that do not
// form valid UTF-8 are kept. Returns a view into `s`.
std::string_view trim_white_space(std::string_view s);

// Unicode scalar values in valid UTF-8 text (bytes that do not continue a
// sequence).
std::size_t utf8_char_count(std::string_view s);

// "#RRGGBB": "#" and six ASCII hexadecimal digits of either case.
bool is_hex_colour(std::string_view s);

// True when nothing is left after trimming.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// `c` in ASCII lower case.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline void ascii_lower_in_place(std::string& s) {
  for (char& c : s) c = ascii_lower(c);
}

// `s` without the optional white space of HTTP (spaces and tabs) at either end.
std::string_view trim_ows(std::string_view s);

// Whether `c` may appear in an HTTP token (RFC 9110, section 5.6.2): the
// names of fields, media types, codings and chunk extensions.
constexpr bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The value of the ASCII hexadecimal digit `c` (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A lower-cased copy of `s`.
std::string to_ascii_lower(std::string_view s);

// Whether `a` and `b` are equal ignoring ASCII case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace wem
