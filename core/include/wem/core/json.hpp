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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace wem::json {

// Arrays and objects may nest at most this deep, counted from the outermost one.
inline constexpr std::size_t max_depth = 127;

class Value;

// A map with unique keys kept in ascending byte order of the keys. Used for
// free JSON objects and for typed maps (snapshot axes, labels).
// One member of a SortedMap. Kept outside the map so that SortedMap<Value>
// can be named inside Value before Value is complete.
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

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v);
  Value(std::uint32_t v) : Value(static_cast<std::uint64_t>(v)) {}
  // Shortest round-trip text with a fraction or an exponent; a value that is
  // not finite becomes null.
  Value(double v);
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; calling the wrong one is a programming error (checked by
  // std::get, which throws std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& number_text() const { return std::get<Number>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Number conversions from the held text; empty when the value is not a
  // number or the text is not of that kind (an integer literal in range for
  // the integer forms; any finite number for the double form).
  std::optional<std::int64_t> to_i64() const;
  std::optional<std::uint64_t> to_u64() const;
  std::optional<double> to_f64() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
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

// Appends compact JSON tokens to a string. The writer inserts the commas; the
// caller is responsible for a well-formed sequence of calls.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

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

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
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
