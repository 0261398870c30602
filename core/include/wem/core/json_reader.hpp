// The pull reader under `json::parse` and the typed record readers of
// json_record.hpp. Most code should use those two; this header is for codecs.
//
// Contract of every `bool` method: true on success; false after recording
// exactly one error in the reader, after which the caller must return false
// at once (adding its own path segment on the way out where it owns one).
//
// Positions follow one rule: an error is placed either after the last byte
// consumed, or (for faults found by looking ahead) after the byte looked at.
// Lines count from 1; the column counts the bytes of that line up to the
// position (0 when none).
//
// A Reader is used by one thread; it borrows the text it reads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wem/core/json.hpp"

namespace wem::json {

// The faults of malformed text; their messages are fixed, since clients see them.
enum class SyntaxCode : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};
std::string_view syntax_message(SyntaxCode code);

// Describes what an integer, float or string token is in a type error
// ("integer `5`", "floating point `1.5`", "string \"x\"").
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// How a reader's text came to it: as sent, or `buffered`: set aside as text
// before the type to read it as was known (the members of a tagged view).
// Buffered enumerations and positional records answer some faults in their
// own words (json_record.hpp).
enum class TextForm : std::uint8_t { direct, buffered };

class Reader {
 public:
  explicit Reader(std::string_view text, TextForm form = TextForm::direct)
      : text_(text), buffered_(form == TextForm::buffered) {}
  bool buffered() const { return buffered_; }

  // --- Position and look-ahead ---------------------------------------------
  // Skips JSON white space; returns the next byte, or -1 at the end.
  int peek_nonws() {
    const char* const data = text_.data();
    std::size_t i = pos_;
    const std::size_t n = text_.size();
    if (i < n) {
      // Compact text has no white space: a byte above ' ' ends the skip at once.
      const unsigned char next = static_cast<unsigned char>(data[i]);
      if (next > ' ') return next;
    }
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        pos_ = i;
        return c;
      }
      ++i;
    }
    pos_ = i;
    return -1;
  }
  void bump() { ++pos_; }
  std::size_t position() const { return pos_; }
  // The text consumed since `begin`, a position taken earlier.
  std::string_view consumed_since(std::size_t begin) const {
    return text_.substr(begin, pos_ - begin);
  }

  // --- Errors ----------------------------------------------------------------
  bool syntax_at_peek(SyntaxCode code);  // placed after the byte looked at
  bool syntax_here(SyntaxCode code);     // placed after the last byte consumed
  bool data_error(std::string message);  // placed after the last byte consumed
  // "invalid type: {found}, expected {expecting}": consumes a scalar token to
  // describe it (a container is described without being consumed).
  bool invalid_type(std::string_view expecting);
  // Path segments, added innermost first while an error unwinds.
  void add_key_segment(std::string_view key);
  void add_index_segment(std::size_t index);
  bool failed() const { return failed_; }
  Error take_error();

  // --- Values ----------------------------------------------------------------
  bool read_value(Value& out);  // any free JSON value
  bool skip_value();            // any JSON value, validated and dropped
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out, std::string_view expecting = "a boolean");
  bool read_u64(std::uint64_t& out, std::string_view expecting = "u64");
  bool read_i64(std::int64_t& out, std::string_view expecting = "i64");
  bool read_u32(std::uint32_t& out, std::string_view expecting = "u32");
  bool read_f64(double& out, std::string_view expecting = "f64");
  // When the next value is null: consumes it and sets `was_null`.
  bool read_null_if_present(bool& was_null);
  // Reads "null" or fails with "invalid type: {found}, expected {expecting}".
  bool read_unit(std::string_view expecting = "unit");

  // --- Containers ------------------------------------------------------------
  // Enters the container whose opening byte is next (checks the depth).
  bool enter();
  void leave() { --depth_; }
  // Object members. `next_key` sets `has` false at the closing brace (which it
  // leaves for `end_object`), else reads the key into `key` (a view into the
  // text or into `scratch`).
  bool next_key(bool& first, bool& has, std::string_view& key, std::string& scratch);
  bool colon();
  bool end_object();
  // Array elements: `has` false at the closing bracket (left for `end_array`).
  bool next_element(bool& first, bool& has);
  bool end_array();

  // After the document.
  bool finish(Trailing trailing);

 private:
  enum class NumberKind : std::uint8_t { unsigned_int, signed_int, floating };
  struct ScannedNumber {
    NumberKind kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
    bool negative_zero;  // "-0": the integer 0, but -0.0 for a double member
  };
  bool next_item(char close, SyntaxCode eof, SyntaxCode expected, bool& first, bool& has, int& c);
  bool scan_number_token(std::size_t& begin);  // validates the grammar
  bool scan_number(ScannedNumber& out);        // a token as a typed member reads it
  bool scan_string(std::string_view& view, std::string& scratch);
  bool scan_string_rest(const char* start, const char* p, std::string_view& view,
                        std::string& scratch);
  bool unescape_string(bool bad_utf8, std::string_view& view, std::string& scratch);
  bool unicode_escape(std::string& scratch);
  bool parse_ident(std::string_view rest);
  bool read_number_typed(ScannedNumber& n, std::string_view expecting);
  // A value read but not yet built into its parent (see parse_push).
  struct Pending {
    const char* text;  // a scalar's text: a number's token, a string's contents
    std::size_t size;  // its size, or a container's index on containers_
    Value::Kind kind;
    bool boolean;
  };
  // The sizes of the stacks when a value began.
  struct Marks {
    std::size_t pending, containers, keys, held;
  };
  bool parse_push();
  bool push_literal(std::string_view rest, Value::Kind kind, bool boolean);
  bool push_string();
  bool push_number();
  void place(const Pending& pending, Value& out);
  // `text`, or a copy kept until its container is built when it lies in the
  // scratch buffer.
  std::string_view hold(std::string_view text) {
    return text.data() == scratch_.data() ? hold_copy(text) : text;
  }
  std::string_view hold_copy(std::string_view text);
  void reserve_stacks();
  Marks mark() const;
  void release(const Marks& marks);
  void push_container(const Marks& marks, Value container);
  bool push_array();
  bool push_object();
  bool read_members(std::size_t key_base, bool& ascending);
  Object build_object(const Marks& marks, bool ascending);
  void order_keys(const std::string_view* keys, std::size_t count);

  bool fail(Category category, std::string message, std::size_t at);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  bool buffered_;
  Error error_;
  std::size_t error_at_ = 0;
  struct Segment {
    bool index;
    std::string text;
  };
  std::vector<Segment> segments_;  // innermost first
  std::string scratch_;
  std::vector<Pending> pending_;                    // values read, not yet built
  std::vector<Value> containers_;                   // the containers among them
  std::vector<std::string_view> key_stack_;         // the keys of their objects
  std::vector<std::unique_ptr<std::string>> held_;  // their texts that had escapes
  std::vector<std::uint32_t> order_scratch_;        // reused when ordering keys
};

namespace detail {

// Marks (in its high bit) each of the 8 bytes of `w` that is below 0x20, is
// '"' or '\\', or has its high bit set: those bytes need the careful loop.
// A byte below 0x80 sets the high bit of `byte - k` only when it is below k,
// and a byte with its own high bit set is flagged anyway. The subtractions
// borrow only out of a byte that is flagged, so a flag can be spurious only
// above a real one, and the lowest is exact.
inline std::uint64_t attention_mask(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = (w ^ (ones * '"')) - ones;
  const std::uint64_t backslash = (w ^ (ones * '\\')) - ones;
  const std::uint64_t below_space = w - ones * 0x20;
  return (quote | backslash | below_space | w) & highs;
}

// Index of the first byte of the word that needs attention.
inline std::size_t first_flagged_byte(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(mask)) >> 3;
  else
    return 0;  // the byte loop finds it
}

// The first byte at or after `p` that ends a string's plain run: '"', '\\',
// a control byte, a non-ASCII byte, or `end`. Words are loaded only while
// eight bytes remain, so the scan never reads past the text.
inline const char* skip_plain_string_bytes(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (std::uint64_t mask = attention_mask(w)) return p + first_flagged_byte(mask);
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

}  // namespace detail

// Inline, because the free value reader runs them for every member and
// element: the placing of pending values, the fast path of strings and the
// container steps.

// Builds a pending value into `out`, which is null.
inline void Reader::place(const Pending& pending, Value& out) {
  const std::string_view text(pending.text, pending.size);
  switch (pending.kind) {
    case Value::Kind::null: break;
    case Value::Kind::boolean: out.fill_bool(pending.boolean); break;
    case Value::Kind::number: out.fill_number(text); break;
    case Value::Kind::string: out.fill_string(text); break;
    case Value::Kind::array:
    case Value::Kind::object: out.adopt(containers_[pending.size]); break;
  }
}

inline bool Reader::scan_string(std::string_view& view, std::string& scratch) {
  // Precondition: the next byte is the opening quote. Works on local pointers:
  // stores through `char` may alias the members, so the compiler would
  // otherwise reload them.
  const char* const data = text_.data();
  const char* const end = data + text_.size();
  const char* const start = data + pos_ + 1;
  // Most strings are plain ASCII up to their closing quote: this path keeps
  // them short, and anything else continues in the careful loop.
  const char* const p = detail::skip_plain_string_bytes(start, end);
  if (p != end && *p == '"') {
    view = std::string_view(start, static_cast<std::size_t>(p - start));
    pos_ = static_cast<std::size_t>(p + 1 - data);
    return true;
  }
  return scan_string_rest(start, p, view, scratch);
}

inline bool Reader::enter() {
  if (depth_ + 1 > max_depth) return syntax_at_peek(SyntaxCode::recursion_limit_exceeded);
  ++depth_;
  bump();
  return true;
}

// The step between the items of a container, shared by objects and arrays:
// sets `has` false at the closing byte (left for the end step), else
// consumes the comma before all but the first item and leaves the item's
// first byte in `c`.
inline bool Reader::next_item(char close, SyntaxCode eof, SyntaxCode expected, bool& first,
                              bool& has, int& c) {
  c = peek_nonws();
  if (c == close) {
    has = false;
    return true;
  }
  if (!first) {
    if (c != ',') return syntax_at_peek(c == -1 ? eof : expected);
    bump();
    c = peek_nonws();
  } else if (c == -1) {
    return syntax_at_peek(eof);
  }
  first = false;
  if (c == close) return syntax_at_peek(SyntaxCode::trailing_comma);
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  has = true;
  return true;
}

inline bool Reader::next_key(bool& first, bool& has, std::string_view& key, std::string& scratch) {
  int c;
  if (!next_item('}', SyntaxCode::eof_while_parsing_object,
                 SyntaxCode::expected_object_comma_or_end, first, has, c))
    return false;
  if (!has) return true;
  if (c != '"') return syntax_at_peek(SyntaxCode::key_must_be_a_string);
  return scan_string(key, scratch);
}

inline bool Reader::colon() {
  int c = peek_nonws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_object);
  return syntax_at_peek(SyntaxCode::expected_colon);
}

inline bool Reader::end_object() {
  int c = peek_nonws();
  if (c == '}') {
    bump();
    leave();
    return true;
  }
  if (c == ',') return syntax_at_peek(SyntaxCode::trailing_comma);
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_object);
  return syntax_at_peek(SyntaxCode::trailing_characters);
}

inline bool Reader::next_element(bool& first, bool& has) {
  int c;
  return next_item(']', SyntaxCode::eof_while_parsing_list, SyntaxCode::expected_list_comma_or_end,
                   first, has, c);
}

inline bool Reader::end_array() {
  int c = peek_nonws();
  if (c == ']') {
    bump();
    leave();
    return true;
  }
  if (c == ',') {
    bump();
    if (peek_nonws() == ']') return syntax_at_peek(SyntaxCode::trailing_comma);
    return syntax_at_peek(SyntaxCode::trailing_characters);
  }
  if (c == -1) return syntax_at_peek(SyntaxCode::eof_while_parsing_list);
  return syntax_at_peek(SyntaxCode::trailing_characters);
}

}  // namespace wem::json
