// The JSON toolkit: the free JSON value, its reader and its two writers.
//
// Free values keep every number as the text of its token (an integer that fits
// 64 bits in plain decimal, so -0 becomes 0; any other number exactly as read)
// and every object as a map with unique keys in ascending byte order, where a
// repeated key keeps the later value. Two numbers are equal only when their
// texts are equal.
//
// Reading never throws and never asserts on its input: every fault comes back
// as a `json::Error` value with a message, the path of the member at fault,
// and the line and column where the reader stopped. Nesting deeper than
// `max_depth` levels is refused, so hostile input cannot exhaust the stack.
//
// Thread-safety: values are plain data (safe to read from many threads, not to
// mutate concurrently); the free functions keep no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace wem::json {

// Arrays and objects may nest at most this deep, counted from the outermost one.
inline constexpr std::size_t max_depth = 127;

class Value;

// A map with unique keys kept in ascending byte order of the keys. Used for
// free JSON objects and for typed maps (snapshot axes, labels).
// One member of a SortedMap. Kept outside the map so that SortedMap<Value>
// can be named inside Value before Value is complete.
class Reader;

template <class T>
struct MapMember {
  std::string key;
  T value;
  bool operator==(const MapMember&) const = default;
};

template <class T>
class SortedMap {
 public:
  using Member = MapMember<T>;
  using const_iterator = typename std::vector<Member>::const_iterator;
  using iterator = typename std::vector<Member>::iterator;

  SortedMap() = default;

  // Builds a map from members in any order; of repeated keys the later wins.
  static SortedMap from_members(std::vector<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  const T* find(std::string_view key) const;
  T* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  T& insert_or_assign(std::string key, T value);
  bool erase(std::string_view key);

  // Defined out of line: a defaulted one would need a complete T here.
  bool operator==(const SortedMap& other) const;

 private:
  friend class Reader;  // hands over members it has already ordered
  std::size_t lower_bound(std::string_view key) const;
  std::vector<Member> members_;
};

using Array = std::vector<Value>;
using Object = SortedMap<Value>;

// A number held as its text (see the file comment for the normalisation).
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  // Selects the constructor that takes a number's text as it stands.
  struct NumberText {};

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v);
  Value(std::uint32_t v) : Value(static_cast<std::uint64_t>(v)) {}
  // Shortest round-trip text with a fraction or an exponent; a value that is
  // not finite becomes null.
  Value(double v);
  Value(Number n) : Value(NumberText{}, n.text) {}
  // `text` must be a number token of the JSON grammar; it is not checked.
  Value(NumberText, std::string_view text) : kind_(Kind::number) { set_number(text); }
  Value(std::string s) : kind_(Kind::string), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), s_(s) {}
  Value(const char* s) : kind_(Kind::string), s_(s) {}
  Value(Array a) : kind_(Kind::array), a_(std::move(a)) {}
  Value(Object o) : kind_(Kind::object), o_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_) { move_from(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (owns_memory()) destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::number; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Accessors; calling the wrong one is a programming error and throws
  // std::bad_variant_access.
  bool as_bool() const { return check(Kind::boolean), b_; }
  std::string_view number_text() const {
    check(Kind::number);
    return heap_number_ ? std::string_view(s_) : std::string_view(n_.text, n_.size);
  }
  const std::string& as_string() const { return check(Kind::string), s_; }
  const Array& as_array() const { return check(Kind::array), a_; }
  Array& as_array() { return check(Kind::array), a_; }
  const Object& as_object() const { return check(Kind::object), o_; }
  Object& as_object() { return check(Kind::object), o_; }

  // Number conversions from the held text; empty when the value is not a
  // number or the text is not of that kind (an integer literal in range for
  // the integer forms; any finite number for the double form).
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::optional<double> to_f64() const;

  bool operator==(const Value& other) const;

 private:
  void check(Kind k) const {
    if (kind_ != k) wrong_kind();
  }
  [[noreturn]] static void wrong_kind();
  // Nulls, booleans and short numbers are destroyed by doing nothing, and most
  // values are of those kinds: they skip the call.
  bool owns_memory() const { return kind_ > Kind::number || heap_number_; }
  // The reader builds each value once, in its final place: these fill a null
  // value. A null holds nothing that `other` could live in, so adopting it
  // needs none of the care of the move assignment.
  friend class Reader;
  void fill_bool(bool b) {
    b_ = b;
    kind_ = Kind::boolean;
  }
  void fill_number(std::string_view text) {
    set_number(text);
    kind_ = Kind::number;
  }
  void fill_string(std::string_view s) {
    new (&s_) std::string(s);
    kind_ = Kind::string;
  }
  void adopt(Value& other) noexcept {
    kind_ = other.kind_;
    move_from(other);
  }
  void destroy() noexcept {
    switch (kind_) {
      case Kind::number:
        if (heap_number_) s_.~basic_string();
        break;
      case Kind::string: s_.~basic_string(); break;
      case Kind::array: a_.~Array(); break;
      case Kind::object: o_.~Object(); break;
      default: break;
    }
  }
  // Constructs this (whose kind_ is already other's) from `other`.
  void move_from(Value& other) noexcept {
    switch (kind_) {
      case Kind::boolean: b_ = other.b_; break;
      case Kind::number:
        heap_number_ = other.heap_number_;
        if (heap_number_)
          new (&s_) std::string(std::move(other.s_));
        else
          n_ = other.n_;
        break;
      case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
      case Kind::array: new (&a_) Array(std::move(other.a_)); break;
      case Kind::object: new (&o_) Object(std::move(other.o_)); break;
      default: break;
    }
  }
  // Stores a number's text, inline when it fits (every double's shortest
  // text and every 64-bit integer does), so reading numbers allocates nothing.
  void set_number(std::string_view text) {
    if (text.size() <= sizeof n_.text) {
      heap_number_ = false;
      n_.size = static_cast<unsigned char>(text.size());
      copy_short(n_.text, text.data(), text.size());
    } else {
      heap_number_ = true;
      new (&s_) std::string(text);
    }
  }
  struct InlineNumber {
    char text[31];
    unsigned char size;
  };
  // Copies at most 32 bytes as two fixed-size, possibly overlapping pieces:
  // an inline number's text is that short, and a call to memcpy for each
  // number costs more than the copy.
  static void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }
  static_assert(sizeof(InlineNumber::text) <= 32, "copy_short copies at most 32 bytes");

  // A hand-made union: moving and destroying values is the reader's hottest
  // work, and a switch on the kind beats the generic variant's dispatch.
  Kind kind_ = Kind::null;
  bool heap_number_ = false;  // a number whose text did not fit in n_
  union {
    bool b_;
    InlineNumber n_;
    std::string s_;  // string, or the text of a long number
    Array a_;
    Object o_;
  };
};

// ---------------------------------------------------------------------------
// Errors.

enum class Category : std::uint8_t {
  syntax,  // malformed JSON text
  eof,     // the text ended inside a value
  data,    // well-formed JSON that does not form the record asked for
};

struct Error {
  Category category = Category::syntax;
  std::string message;  // e.g. "missing field `run_id`"
  std::string path;     // e.g. "filters[0].op"; empty at the top
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}".
  std::string to_string() const;
  // "{path}: " before the above, left out when the path is empty.
  std::string to_string_with_path() const;
};

// What may follow the document.
enum class Trailing : std::uint8_t {
  whitespace_only,  // only space, tab, line feed and carriage return
  ignore,           // the text after the first value is not examined
};

// Reads one free JSON value.
tl::expected<Value, Error> parse(std::string_view text,
                                 Trailing trailing = Trailing::whitespace_only);

// ---------------------------------------------------------------------------
// Writing. Compact: no white space, "," and ":" as the only separators.
// Strings escape the quotation mark and the backslash, \b \t \n \f \r, every
// other byte below 0x20 as \u00xx (lowercase hex); all other bytes, 0x7F and
// non-ASCII included, are written as they are.

// Where a writer that does not keep its text puts it: pieces in order, each
// handed over once. A sink that refuses a piece says why; the writer then
// stops handing it pieces.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual tl::expected<void, std::string> write_all(std::string_view bytes) = 0;
};

// Appends compact JSON tokens to a string, or passes them on to a sink. The
// writer inserts the commas; the caller is responsible for a well-formed
// sequence of calls.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Collects the text in pieces of about `sink_piece_bytes` and hands each to
  // `sink`; `finish` hands over the rest. After the sink refused a piece the
  // text goes nowhere and `failed` is true.
  explicit Writer(Sink& sink) : out_(piece_), sink_(&sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  static constexpr std::size_t sink_piece_bytes = 4096;

  void null();
  void boolean(bool b);
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);  // non-finite values are written as null
  void number_text(std::string_view text);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);
  // Appends text that already is one compact JSON value.
  void raw_value(std::string_view json);

  // Hands what is left to the sink; true unless the sink refused a piece.
  // Does nothing for a writer into a string.
  bool finish() {
    spill();
    return !sink_error_;
  }
  // Whether the sink refused a piece, and the reason it gave.
  bool failed() const { return sink_error_.has_value(); }
  const std::optional<std::string>& sink_error() const { return sink_error_; }

 private:
  void separate() {
    if (sink_ && out_.size() >= sink_piece_bytes) spill();
    if (need_comma_) out_.push_back(',');
  }
  void spill();

  std::string piece_;  // the pending text of a writer into a sink
  std::string& out_;
  Sink* sink_ = nullptr;
  std::optional<std::string> sink_error_;
  bool need_comma_ = false;
};

void write(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Appends `s` as a JSON string literal, quotes included.
void write_string(std::string& out, std::string_view s);
// Appends the shortest text that reads back to `v`, always with a fraction or
// an exponent ("2.0", "1e30", "1.5e-7"); `v` must be finite.
void write_double(std::string& out, double v);
std::string format_double(double v);

// Number texts of the reader's grammar.
bool is_integer_text(std::string_view text);  // no fraction, no exponent
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The double nearest a number token; empty when it overflows to infinity
// (an underflow gives zero or a subnormal).
std::optional<double> parse_f64(std::string_view text);

// ---------------------------------------------------------------------------

template <class T>
std::size_t SortedMap<T>::lower_bound(std::string_view key) const {
  std::size_t lo = 0, hi = members_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(members_[mid].key) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

template <class T>
bool SortedMap<T>::operator==(const SortedMap& other) const {
  return members_ == other.members_;
}

template <class T>
const T* SortedMap<T>::find(std::string_view key) const {
  std::size_t i = lower_bound(key);
  return i < members_.size() && members_[i].key == key ? &members_[i].value : nullptr;
}

template <class T>
T* SortedMap<T>::find(std::string_view key) {
  std::size_t i = lower_bound(key);
  return i < members_.size() && members_[i].key == key ? &members_[i].value : nullptr;
}

template <class T>
T& SortedMap<T>::insert_or_assign(std::string key, T value) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) {
    members_[i].value = std::move(value);
    return members_[i].value;
  }
  auto it = members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                            Member{std::move(key), std::move(value)});
  return it->value;
}

template <class T>
bool SortedMap<T>::erase(std::string_view key) {
  std::size_t i = lower_bound(key);
  if (i < members_.size() && members_[i].key == key) {
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

namespace detail {
// Sorts members by key (stable) and keeps the last of each run of equal keys.
template <class Member>
void sort_unique_keep_last(std::vector<Member>& m);
}  // namespace detail

template <class T>
SortedMap<T> SortedMap<T>::from_members(std::vector<Member> members) {
  detail::sort_unique_keep_last(members);
  SortedMap out;
  out.members_ = std::move(members);
  return out;
}

}  // namespace wem::json

#include <algorithm>

namespace wem::json::detail {
template <class Member>
void sort_unique_keep_last(std::vector<Member>& m) {
  // Members usually arrive sorted (our own writers emit them so): check first.
  bool sorted = true;
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (!(std::string_view(m[i - 1].key) < std::string_view(m[i].key))) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;  // a later one wins
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}
}  // namespace wem::json::detail
