#include "wem/core/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace wem::json {

std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::eof_while_parsing_list: return "EOF while parsing a list";
    case SyntaxCode::eof_while_parsing_object: return "EOF while parsing an object";
    case SyntaxCode::eof_while_parsing_string: return "EOF while parsing a string";
    case SyntaxCode::eof_while_parsing_value: return "EOF while parsing a value";
    case SyntaxCode::expected_colon: return "expected `:`";
    case SyntaxCode::expected_list_comma_or_end: return "expected `,` or `]`";
    case SyntaxCode::expected_object_comma_or_end: return "expected `,` or `}`";
    case SyntaxCode::expected_some_ident: return "expected ident";
    case SyntaxCode::expected_some_value: return "expected value";
    case SyntaxCode::invalid_escape: return "invalid escape";
    case SyntaxCode::invalid_number: return "invalid number";
    case SyntaxCode::number_out_of_range: return "number out of range";
    case SyntaxCode::invalid_unicode_code_point: return "invalid unicode code point";
    case SyntaxCode::control_character_while_parsing_string:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::key_must_be_a_string: return "key must be a string";
    case SyntaxCode::lone_leading_surrogate_in_hex_escape:
      return "lone leading surrogate in hex escape";
    case SyntaxCode::trailing_comma: return "trailing comma";
    case SyntaxCode::trailing_characters: return "trailing characters";
    case SyntaxCode::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case SyntaxCode::recursion_limit_exceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace {

Category category_of(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::eof_while_parsing_list:
    case SyntaxCode::eof_while_parsing_object:
    case SyntaxCode::eof_while_parsing_string:
    case SyntaxCode::eof_while_parsing_value: return Category::eof;
    default: return Category::syntax;
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Marks (in its high nibble) each of the 8 bytes of `w` that is not an ASCII
// digit: a digit has the high nibble 3, and adding 6 to it keeps that nibble.
// The addition carries out of a byte only from 0xFA and above, a non-digit
// already flagged, so as in detail::attention_mask the lowest flag is exact.
inline std::uint64_t non_digit_mask(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t threes = ones * 0x30;
  return ((w & high_nibbles) ^ threes) | (((w + ones * 6) & high_nibbles) ^ threes);
}

// The end of the run of digits starting at `p`. Words are loaded only while
// eight bytes remain before `end`, so the scan never reads past the text; the
// tail (and, on a big-endian machine, the word holding the first non-digit)
// goes byte by byte.
inline const char* skip_digits(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (std::uint64_t mask = non_digit_mask(w)) {
      if constexpr (std::endian::native == std::endian::little)
        return p + detail::first_flagged_byte(mask);
      break;
    }
    p += 8;
  }
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// Byte order of keys, as std::string_view compares them (bytes unsigned).
// Keys are short and mostly differ early: a byte loop beats a call to memcmp.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Objects with more keys than this are ordered by merge sort, fewer by
// insertion sort, whose quadratic worst case stays small below it.
constexpr std::size_t insertion_sort_limit = 16;

// Room the reader's stacks get before the first value: enough for the
// members of most objects, and more for long texts, whose containers tend to
// be wider. Growing them mid-document costs an allocation and a move of all
// that is pending at each doubling; past the cap, doublings are rare enough.
constexpr std::size_t stack_reserve = 16;
constexpr std::size_t text_bytes_per_stack_slot = 1024;
constexpr std::size_t stack_reserve_cap = 4096;

}  // namespace

// Parses a number token's text as a double the way the typed reader needs:
// nullopt when it overflows to infinity; underflow gives zero (or a subnormal).
std::optional<double> parse_f64(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Rare: decide between overflow and underflow with the C library.
    std::string copy(text);
    errno = 0;
    double d = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

std::string describe_unsigned(std::uint64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}

std::string describe_signed(std::int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}

std::string describe_float(double v) {
  std::string s = "floating point `";
  if (std::isfinite(v))
    write_double(s, v);
  else
    s += std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  s += '`';
  return s;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Errors

bool Reader::fail(Category category, std::string message, std::size_t at) {
  failed_ = true;
  error_.category = category;
  error_.message = std::move(message);
  error_at_ = at;
  segments_.clear();
  return false;
}

bool Reader::syntax_at_peek(SyntaxCode code) {
  return fail(category_of(code), std::string(syntax_message(code)),
              std::min(text_.size(), pos_ + 1));
}

bool Reader::syntax_here(SyntaxCode code) {
  return fail(category_of(code), std::string(syntax_message(code)), pos_);
}

bool Reader::data_error(std::string message) {
  return fail(Category::data, std::move(message), pos_);
}

void Reader::add_key_segment(std::string_view key) {
  segments_.push_back(Segment{false, std::string(key)});
}

void Reader::add_index_segment(std::size_t index) {
  segments_.push_back(Segment{true, "[" + std::to_string(index) + "]"});
}

Error Reader::take_error() {
  Error e = std::move(error_);
  e.line = 1;
  std::size_t line_start = 0;
  std::size_t at = std::min(error_at_, text_.size());
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = at - line_start;
  e.path.clear();
  bool first = true;
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (!it->index && !first) e.path.push_back('.');
    e.path += it->text;
    first = false;
  }
  segments_.clear();
  failed_ = false;
  error_ = Error{};
  return e;
}

bool Reader::invalid_type(std::string_view expecting) {
  std::string found;
  int c = peek_nonws();
  switch (c) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view view;
      if (!scan_string(view, scratch_)) return false;
      found = describe_string(view);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case -1: return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
    default:
      if (c == '-' || is_digit(c)) {
        ScannedNumber n;
        if (!scan_number(n)) return false;
        found = n.kind == NumberKind::unsigned_int ? describe_unsigned(n.u)
                : n.kind == NumberKind::signed_int ? describe_signed(n.i)
                                                   : describe_float(n.f);
        break;
      }
      return syntax_at_peek(SyntaxCode::expected_some_value);
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expecting;
  return data_error(std::move(msg));
}

// ---------------------------------------------------------------------------
// Tokens

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return syntax_here(SyntaxCode::eof_while_parsing_value);
    char c = text_[pos_++];
    if (c != expected) return syntax_here(SyntaxCode::expected_some_ident);
  }
  return true;
}

bool Reader::scan_number_token(std::size_t& begin) {
  // Works on local pointers: stores through `char` may alias the members, so
  // the compiler would otherwise reload pos_ on every byte.
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* p = data + pos_;
  begin = pos_;
  auto at = [&](const char* q) { pos_ = static_cast<std::size_t>(q - data); };
  if (*p == '-') ++p;
  if (p == end) return at(p), syntax_here(SyntaxCode::eof_while_parsing_value);
  char c = *p++;
  if (c == '0') {
    if (p < end && is_digit(*p)) return at(p), syntax_at_peek(SyntaxCode::invalid_number);
  } else if (c >= '1' && c <= '9') {
    p = skip_digits(p, end);
  } else {
    return at(p), syntax_here(SyntaxCode::invalid_number);
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end) return at(p), syntax_at_peek(SyntaxCode::eof_while_parsing_value);
    if (!is_digit(*p)) return at(p), syntax_at_peek(SyntaxCode::invalid_number);
    p = skip_digits(p, end);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return at(p), syntax_here(SyntaxCode::eof_while_parsing_value);
    if (!is_digit(*p++)) return at(p), syntax_here(SyntaxCode::invalid_number);
    p = skip_digits(p, end);
  }
  at(p);
  return true;
}

bool Reader::scan_number(ScannedNumber& out) {
  std::size_t begin;
  if (!scan_number_token(begin)) return false;
  std::string_view tok = text_.substr(begin, pos_ - begin);
  bool negative = tok[0] == '-';
  out.negative_zero = false;
  if (is_integer_text(tok)) {
    if (!negative) {
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out.u);
      if (r.ec == std::errc()) {
        out.kind = NumberKind::unsigned_int;
        return true;
      }
    } else {
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out.i);
      if (r.ec == std::errc()) {
        // -0 is the integer 0.
        if (out.i == 0) {
          out.u = 0;
          out.negative_zero = true;
          out.kind = NumberKind::unsigned_int;
        } else {
          out.kind = NumberKind::signed_int;
        }
        return true;
      }
    }
  }
  // Fractions, exponents and integers beyond 64 bits read as doubles.
  auto d = parse_f64(tok);
  if (!d) return syntax_here(SyntaxCode::number_out_of_range);
  out.kind = NumberKind::floating;
  out.f = *d;
  return true;
}

// The string that began at `start`, from `p` on: non-ASCII bytes (validated
// as UTF-8), the first escape, a control byte or the end of the text.
bool Reader::scan_string_rest(const char* start, const char* p, std::string_view& view,
                              std::string& scratch) {
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  bool bad_utf8 = false;
  for (;;) {
    p = detail::skip_plain_string_bytes(p, end);
    if (p == end) {
      pos_ = text_.size();
      return syntax_here(SyntaxCode::eof_while_parsing_string);
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      view = std::string_view(start, static_cast<std::size_t>(p - start));
      pos_ = static_cast<std::size_t>(p + 1 - data);
      if (bad_utf8) return syntax_here(SyntaxCode::invalid_unicode_code_point);
      return true;
    }
    if (c == '\\') {
      pos_ = static_cast<std::size_t>(p - data);
      scratch.assign(start, static_cast<std::size_t>(p - start));
      return unescape_string(bad_utf8, view, scratch);
    }
    if (c < 0x20) {
      pos_ = static_cast<std::size_t>(p + 1 - data);
      return syntax_here(SyntaxCode::control_character_while_parsing_string);
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                             static_cast<std::size_t>(end - p));
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      p += len;
      continue;
    }
    ++p;  // a plain byte where the word scan stopped short (big-endian machines)
  }
}

// The rest of a string from its first escape (at pos_), unescaped after the
// part already in `scratch`.
bool Reader::unescape_string(bool bad_utf8, std::string_view& view, std::string& scratch) {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  for (;;) {
    if (pos_ >= n) return syntax_here(SyntaxCode::eof_while_parsing_string);
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      if (bad_utf8) return syntax_here(SyntaxCode::invalid_unicode_code_point);
      view = scratch;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return syntax_here(SyntaxCode::control_character_while_parsing_string);
    }
    if (c >= 0x80) {
      std::size_t len =
          utf8_sequence_length(reinterpret_cast<const unsigned char*>(data + pos_), n - pos_);
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      scratch.append(data + pos_, len);
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= n) return syntax_here(SyntaxCode::eof_while_parsing_string);
    char e = data[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u':
        if (!unicode_escape(scratch)) return false;
        break;
      default: return syntax_here(SyntaxCode::invalid_escape);
    }
  }
}

// The code point of a \u escape whose "\u" is consumed (with the second half
// of a surrogate pair), appended to `scratch` as UTF-8.
bool Reader::unicode_escape(std::string& scratch) {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  auto hex4 = [&](std::uint32_t& v) -> bool {
    if (n - pos_ < 4) {
      pos_ = n;
      return syntax_here(SyntaxCode::eof_while_parsing_string);
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(static_cast<unsigned char>(data[pos_ + i]));
      if (h < 0) {
        pos_ += 4;
        return syntax_here(SyntaxCode::invalid_escape);
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF)
    return syntax_here(SyntaxCode::lone_leading_surrogate_in_hex_escape);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= n) return syntax_here(SyntaxCode::eof_while_parsing_string);
    if (data[pos_] != '\\') {
      ++pos_;
      return syntax_here(SyntaxCode::unexpected_end_of_hex_escape);
    }
    ++pos_;
    if (pos_ >= n) return syntax_here(SyntaxCode::eof_while_parsing_string);
    if (data[pos_] != 'u') {
      ++pos_;
      return syntax_here(SyntaxCode::unexpected_end_of_hex_escape);
    }
    ++pos_;
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return syntax_here(SyntaxCode::lone_leading_surrogate_in_hex_escape);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch, cp);
  return true;
}

// ---------------------------------------------------------------------------
// Containers

bool Reader::finish(Trailing trailing) {
  if (trailing == Trailing::ignore) return true;
  if (peek_nonws() != -1) return syntax_at_peek(SyntaxCode::trailing_characters);
  return true;
}

// ---------------------------------------------------------------------------
// Values

bool Reader::read_value(Value& out) {
  reserve_stacks();
  const Marks marks = mark();
  const bool read = parse_push();
  if (read) {
    Value value;
    place(pending_.back(), value);
    out = std::move(value);
  }
  release(marks);
  return read;
}

// A free value is read in two steps. `parse_push` records each scalar as its
// text on `pending_` (a view into the text, or into `held_` when it had
// escapes), and each container, once built, on `containers_`. The container
// that holds them then builds every value once, in its final place: no
// scalar is ever moved, and a container is moved once, into its parent.
bool Reader::parse_push() {
  int c = peek_nonws();
  switch (c) {
    case 'n': bump(); return push_literal("ull", Value::Kind::null, false);
    case 't': bump(); return push_literal("rue", Value::Kind::boolean, true);
    case 'f': bump(); return push_literal("alse", Value::Kind::boolean, false);
    case '"': return push_string();
    case '[': return push_array();
    case '{': return push_object();
    case -1: return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
    default:
      if (c == '-' || is_digit(c)) return push_number();
      return syntax_at_peek(SyntaxCode::expected_some_value);
  }
}

bool Reader::push_literal(std::string_view rest, Value::Kind kind, bool boolean) {
  if (!parse_ident(rest)) return false;
  pending_.push_back(Pending{nullptr, 0, kind, boolean});
  return true;
}

bool Reader::push_string() {
  std::string_view scanned;
  if (!scan_string(scanned, scratch_)) return false;
  const std::string_view text = hold(scanned);
  pending_.push_back(Pending{text.data(), text.size(), Value::Kind::string, false});
  return true;
}

bool Reader::push_number() {
  std::size_t begin;
  if (!scan_number_token(begin)) return false;
  std::string_view token = text_.substr(begin, pos_ - begin);
  if (token == "-0") token = "0";
  pending_.push_back(Pending{token.data(), token.size(), Value::Kind::number, false});
  return true;
}

// Text unescaped into the scratch buffer would be overwritten by the next
// string: a copy that stays put is kept until the enclosing container is
// built (containers finish innermost first, so the kept texts form a stack).
std::string_view Reader::hold_copy(std::string_view text) {
  return *held_.emplace_back(std::make_unique<std::string>(text));
}

void Reader::reserve_stacks() {
  const std::size_t room =
      std::clamp(text_.size() / text_bytes_per_stack_slot, stack_reserve, stack_reserve_cap);
  pending_.reserve(room);
  containers_.reserve(room);
  key_stack_.reserve(room);
}

Reader::Marks Reader::mark() const {
  return Marks{pending_.size(), containers_.size(), key_stack_.size(), held_.size()};
}

void Reader::release(const Marks& marks) {
  pending_.resize(marks.pending);
  containers_.resize(marks.containers);
  key_stack_.resize(marks.keys);
  held_.resize(marks.held);
}

// Replaces what the container read since `marks` with the container itself.
void Reader::push_container(const Marks& marks, Value container) {
  const Value::Kind kind = container.kind();
  release(marks);
  containers_.push_back(std::move(container));
  pending_.push_back(Pending{nullptr, containers_.size() - 1, kind, false});
}

bool Reader::push_array() {
  if (!enter()) return false;
  const Marks marks = mark();
  bool first = true, has = false;
  for (std::size_t index = 0;; ++index) {
    if (!next_element(first, has)) return false;
    if (!has) break;
    if (!parse_push()) {
      add_index_segment(index);
      return false;
    }
  }
  if (!end_array()) return false;
  Array array(pending_.size() - marks.pending);
  for (std::size_t i = 0; i < array.size(); ++i) place(pending_[marks.pending + i], array[i]);
  push_container(marks, Value(std::move(array)));
  return true;
}

bool Reader::push_object() {
  if (!enter()) return false;
  const Marks marks = mark();
  bool ascending = true;  // keys so far strictly ascending: no reordering needed
  if (!read_members(marks.keys, ascending) || !end_object()) return false;
  push_container(marks, Value(build_object(marks, ascending)));
  return true;
}

// Keys stay views into the text (or held) while their object is read, so
// each is copied once, into its member.
bool Reader::read_members(std::size_t key_base, bool& ascending) {
  bool first = true, has = false;
  for (;;) {
    std::string_view scanned;
    if (!next_key(first, has, scanned, scratch_)) return false;
    if (!has) return true;
    const std::string_view key = hold(scanned);
    if (ascending && key_stack_.size() > key_base && !key_less(key_stack_.back(), key))
      ascending = false;
    key_stack_.push_back(key);
    if (!colon() || !parse_push()) {
      add_key_segment(key);
      return false;
    }
  }
}

Object Reader::build_object(const Marks& marks, bool ascending) {
  const std::size_t count = key_stack_.size() - marks.keys;
  const std::string_view* keys = key_stack_.data() + marks.keys;
  const Pending* values = pending_.data() + marks.pending;
  Object object;
  std::vector<Object::Member>& members = object.members_;
  members.reserve(count);
  auto add = [&](std::size_t i) {
    Object::Member& member = members.emplace_back();
    member.key.append(keys[i]);
    place(values[i], member.value);
  };
  if (ascending) {
    for (std::size_t i = 0; i < count; ++i) add(i);
    return object;
  }
  order_keys(keys, count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t i = order_scratch_[k];
    // Of repeated keys the later one was ordered last, and wins.
    if (k + 1 < count && keys[order_scratch_[k + 1]] == keys[i]) continue;
    add(i);
  }
  return object;
}

// Orders the positions of `count` keys in `order_scratch_` by key, stably
// (positions move cheaper than members). Objects are small: insertion sort
// needs no buffer, and larger ones go to the library's merge sort.
void Reader::order_keys(const std::string_view* keys, std::size_t count) {
  order_scratch_.resize(count);
  for (std::size_t i = 0; i < count; ++i) order_scratch_[i] = static_cast<std::uint32_t>(i);
  auto less = [keys](std::uint32_t a, std::uint32_t b) { return key_less(keys[a], keys[b]); };
  if (count > insertion_sort_limit) {
    std::stable_sort(order_scratch_.begin(), order_scratch_.end(), less);
    return;
  }
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint32_t moving = order_scratch_[i];
    std::size_t j = i;
    for (; j > 0 && less(moving, order_scratch_[j - 1]); --j)
      order_scratch_[j] = order_scratch_[j - 1];
    order_scratch_[j] = moving;
  }
}

bool Reader::skip_value() {
  int c = peek_nonws();
  switch (c) {
    case 'n': bump(); return parse_ident("ull");
    case 't': bump(); return parse_ident("rue");
    case 'f': bump(); return parse_ident("alse");
    case '"': {
      std::string_view view;
      return scan_string(view, scratch_);
    }
    case '[': {
      if (!enter()) return false;
      // A skipped value is not part of any record: faults inside it are
      // reported at the key that holds it, without deeper path segments.
      bool first = true, has = false;
      for (;;) {
        if (!next_element(first, has)) return false;
        if (!has) break;
        if (!skip_value()) return false;
      }
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      bool first = true, has = false;
      std::string key_scratch;
      for (;;) {
        std::string_view key;
        if (!next_key(first, has, key, key_scratch)) return false;
        if (!has) break;
        if (!colon() || !skip_value()) return false;
      }
      return end_object();
    }
    case -1: return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
    default:
      if (c == '-' || is_digit(c)) {
        std::size_t begin;
        return scan_number_token(begin);
      }
      return syntax_at_peek(SyntaxCode::expected_some_value);
  }
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  int c = peek_nonws();
  if (c == '"') {
    std::string_view view;
    if (!scan_string(view, scratch_)) return false;
    out.assign(view);
    return true;
  }
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  return invalid_type(expecting);
}

bool Reader::read_bool(bool& out, std::string_view expecting) {
  int c = peek_nonws();
  if (c == 't') {
    bump();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    bump();
    out = false;
    return parse_ident("alse");
  }
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  return invalid_type(expecting);
}

bool Reader::read_number_typed(ScannedNumber& n, std::string_view expecting) {
  int c = peek_nonws();
  if (c == '-' || is_digit(c)) return scan_number(n);
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  return invalid_type(expecting);
}

bool Reader::read_u64(std::uint64_t& out, std::string_view expecting) {
  ScannedNumber n;
  if (!read_number_typed(n, expecting)) return false;
  switch (n.kind) {
    case NumberKind::unsigned_int: out = n.u; return true;
    case NumberKind::signed_int:
      return data_error("invalid value: " + describe_signed(n.i) + ", expected " +
                        std::string(expecting));
    case NumberKind::floating:
      return data_error("invalid type: " + describe_float(n.f) + ", expected " +
                        std::string(expecting));
  }
  return false;
}

bool Reader::read_u32(std::uint32_t& out, std::string_view expecting) {
  std::uint64_t v;
  if (!read_u64(v, expecting)) return false;
  if (v > UINT32_MAX)
    return data_error("invalid value: " + describe_unsigned(v) + ", expected " +
                      std::string(expecting));
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool Reader::read_i64(std::int64_t& out, std::string_view expecting) {
  ScannedNumber n;
  if (!read_number_typed(n, expecting)) return false;
  switch (n.kind) {
    case NumberKind::unsigned_int:
      if (n.u > static_cast<std::uint64_t>(INT64_MAX))
        return data_error("invalid value: " + describe_unsigned(n.u) + ", expected " +
                          std::string(expecting));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case NumberKind::signed_int: out = n.i; return true;
    case NumberKind::floating:
      return data_error("invalid type: " + describe_float(n.f) + ", expected " +
                        std::string(expecting));
  }
  return false;
}

bool Reader::read_f64(double& out, std::string_view expecting) {
  ScannedNumber n;
  if (!read_number_typed(n, expecting)) return false;
  switch (n.kind) {
    case NumberKind::unsigned_int: out = n.negative_zero ? -0.0 : static_cast<double>(n.u); break;
    case NumberKind::signed_int: out = static_cast<double>(n.i); break;
    case NumberKind::floating: out = n.f; break;
  }
  return true;
}

bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (peek_nonws() != 'n') return true;
  bump();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_unit(std::string_view expecting) {
  int c = peek_nonws();
  if (c == 'n') {
    bump();
    return parse_ident("ull");
  }
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  return invalid_type(expecting);
}

tl::expected<Value, Error> parse(std::string_view text, Trailing trailing) {
  Reader r(text);
  Value v;
  if (!r.read_value(v) || !r.finish(trailing)) return tl::make_unexpected(r.take_error());
  return v;
}

}  // namespace wem::json
