/*
 * Trims, counts and checks text held as bytes. trim_white_space works inward from both ends, one
 * UTF-8 sequence at a time, and stops at the first that is malformed or not white space. Both
 * trimming functions return views into the caller's text, which must outlive them.
 */
#include "wem/core/text.hpp"

#include <cctype>
#include <cstdint>

namespace wem {
namespace {

bool is_white_space(std::uint32_t cp) {
  // The code points with the Unicode White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length (0 if the
// bytes there are not a white-space candidate sequence we understand).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(1) & 0xC0) == 0x80) {
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    // The bytes E3 80 80 give 3 << 12 = 0x3000, the ideographic space.
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return 3;
  }
  // Four-byte sequences also end here; the white-space list stops at 0x3000, so none of them could
  // be trimmed anyway.
  return 0;
}

// Start of the UTF-8 sequence that ends at s[end-1].
std::size_t sequence_start(std::string_view s, std::size_t end) {
  // `end` must be at least 1, or this wraps. Three steps back suffice because a UTF-8 sequence has
  // at most four bytes.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::uint32_t cp;
    std::size_t len = decode_at(s, begin, cp);
    if (len == 0 || begin + len > end || !is_white_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = sequence_start(s, end);
    if (start < begin) break;
    std::uint32_t cp;
    std::size_t len = decode_at(s, start, cp);
    // For a space followed by a stray 0x80, the sequence found is the space with length 1, which
    // falls short of `end`; stopping keeps the stray byte.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, so C3 A9 adds 1; malformed text is not
  // detected.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_hex_colour(std::string_view s) {
  constexpr std::size_t colour_bytes = 7;
  // The length test comes first, so front() never sees an empty view; "#fff" is refused for its
  // length.
  if (s.size() != colour_bytes || s.front() != '#') return false;
  for (char c : s.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

}  // namespace wem
