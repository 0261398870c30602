/*
 * Turns numbers, strings and whole Value trees into compact JSON text, and holds the parts of
 * Value that copy, compare and convert. Numbers are kept as text, so a Value is written back with
 * the digits it was given and is parsed only when a caller asks for a C++ type. Writer emits a
 * document piece by piece: values and keys call separate() first, then leave need_comma_ telling
 * whether the next item follows a finished one. Both routes share write_string for escaping.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "wem/core/json.hpp"

namespace wem::json {

// ---------------------------------------------------------------------------
// Numbers

bool is_integer_text(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!is_integer_text(text)) return std::nullopt;
  std::int64_t v;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for the type sets ec, so overflow gives nullopt and v is read only after a
  // successful parse.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!is_integer_text(text)) return std::nullopt;
  if (text[0] == '-') {
    // Only the integer 0 may carry a minus sign.
    if (text.find_first_not_of('0', 1) == std::string_view::npos) return 0;
    return std::nullopt;
  }
  std::uint64_t v;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The value must be finite; the callers here test that first.
void write_double(std::string& out, double v) {
  // Shortest round-trip digits from the standard library, laid out so that the
  // text always has a fraction or an exponent: plain decimals for magnitudes
  // from 1e-5 up to 1e16, exponent form ("1e30", "1.5e-7") elsewhere.
  if (v == 0) {
    // Zero is handled apart to keep its sign: -0.0 compares equal to 0 but is written "-0.0".
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Collects the digits without the point, so 1500 arrives as "1.5e+03" and leaves "15" with
  // length 2.
  char digits[32];
  int length = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
  // k is how many zeros must follow the digits to reach the decimal point; negative means the
  // point falls inside or before them. For 1500, kk is 4 and k is 2, giving "15", "00", ".0".
  const int k = kk - length;
  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // For 12.5 the digits are "125" and kk is 2, so the point goes after "12".
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and kk is -3, so three zeros come between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_double(double v) {
  std::string s;
  write_double(s, v);
  return s;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(std::int64_t v) : kind_(Kind::number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  set_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Value::Value(std::uint64_t v) : kind_(Kind::number) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  set_number(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// NaN and the infinities have no JSON form; they set nothing here, and the Value keeps its initial
// kind.
Value::Value(double v) {
  if (std::isfinite(v)) {
    set_number(format_double(v));
    kind_ = Kind::number;
  }
}

// The payload members share storage, so the one that kind_ selects must be built with placement
// new before use. For numbers, heap_number_ further tells whether the text is in s_ or n_, and has
// to be copied before it is tested.
Value::Value(const Value& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::boolean: b_ = other.b_; break;
    case Kind::number:
      heap_number_ = other.heap_number_;
      if (heap_number_)
        new (&s_) std::string(other.s_);
      else
        n_ = other.n_;
      break;
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
    default: break;
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is finished before anything is destroyed, so a throwing allocation leaves this value
  // as it was.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value (v = std::move(v.as_array()[0])):
  // take it out before destroying what holds it.
  Value taken(std::move(other));
  destroy();
  kind_ = taken.kind_;
  move_from(taken);
  return *this;
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return b_ == other.b_;
    // Compares spelling, not magnitude: 1 and 1.0 are unequal.
    case Kind::number: return number_text() == other.number_text();
    case Kind::string: return s_ == other.s_;
    case Kind::array: return a_ == other.a_;
    case Kind::object: return o_ == other.o_;
  }
  return false;
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

// Goes by the number's text, so 1.0 gives nullopt even though its value is whole.
std::optional<std::int64_t> Value::to_i64() const {
  if (!is_number()) return std::nullopt;
  return parse_i64(number_text());
}

std::optional<std::uint64_t> Value::to_u64() const {
  if (!is_number()) return std::nullopt;
  return parse_u64(number_text());
}

std::optional<double> Value::to_f64() const {
  if (!is_number()) return std::nullopt;
  return parse_f64(number_text());
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Escape table: 0 = as is; otherwise the character after the backslash
// ('u' for the \u00xx form).
constexpr auto make_escapes() {
  std::array<char, 256> t{};
  // Fills the whole control range first; the short forms below then overwrite their own entries.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto escapes = make_escapes();

// Tests eight bytes at once. Taking 0x20 from a byte below it sets the high bit: 0x0a becomes
// 0xea, while 'A' (0x41) becomes 0x21. XOR with a repeated character turns its matches into zero
// bytes. A borrow may also mark the byte above a match, but only where a match exists, so the yes
// or no answer holds in either byte order.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // Bytes >= 0x80 make the subtraction test unreliable, so they count too;
  // the byte loop then passes them through unchanged.
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* data = s.data();
  const std::size_t n = s.size();
  // Bytes from run up to i need no escape and are not yet copied. In a"b the quote at 1 flushes
  // "a", run moves to 2, and the final append adds "b".
  std::size_t i = 0, run = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      // memcpy because data + i may be unaligned.
      std::memcpy(&w, data + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(data[i]);
    char e = escapes[c];
    if (e == 0) {
      ++i;
      continue;
    }
    out.append(data + run, i - run);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      out += "00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  out.append(data + run, n - run);
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Writer

void Writer::spill() {
  // The first sink error is kept and later pieces are dropped, yet piece_ is emptied either way so
  // it cannot keep growing after a failure.
  if (!sink_ || piece_.empty()) return;
  if (!sink_error_) {
    if (auto r = sink_->write_all(piece_); !r) sink_error_ = std::move(r.error());
  }
  piece_.clear();
}

void Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::i64(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::u64(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::f64(double v) {
  // Returns before separate(), because null() calls it itself.
  if (!std::isfinite(v)) return null();
  separate();
  write_double(out_, v);
  need_comma_ = true;
}

void Writer::number_text(std::string_view text) {
  separate();
  out_ += text;
  need_comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::key(std::string_view k) {
  separate();
  write_string(out_, k);
  out_.push_back(':');
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  need_comma_ = false;
}

// A closed container is itself a finished item of its parent, so one flag serves any depth without
// a stack. Callers must pair begin and end themselves.
void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

// The text is appended unchecked, so it must already be one complete JSON value.
void Writer::raw_value(std::string_view json) {
  separate();
  out_ += json;
  need_comma_ = true;
}

namespace {
// Places its own commas and calls itself for nested values, so stack use grows with the depth of
// the tree.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::number: out += v.number_text(); return;
    case Value::Kind::string: write_string(out, v.as_string()); return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}
}  // namespace

void Writer::value(const Value& v) {
  // Once for the whole tree, as write_value doesn't touch need_comma_.
  separate();
  write_value(out_, v);
  need_comma_ = true;
}

void write(std::string& out, const Value& v) { write_value(out, v); }

std::string to_string(const Value& v) {
  std::string s;
  write_value(s, v);
  return s;
}

// ---------------------------------------------------------------------------
// Error

std::string Error::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::to_string_with_path() const {
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

}  // namespace wem::json
