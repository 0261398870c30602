// Typed JSON records, described once.
//
// A record is a plain struct plus a `RecordInfo` specialisation that lists its
// members in declaration order:
//
//   template <> struct wem::json::RecordInfo<Foo> : RecordDefaults {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::tuple{
//         field("id", &Foo::id),                       // required
//         field("limit", &Foo::limit).defaulted(),     // default: Foo{}.limit
//         field("note", &Foo::note).omit_if_absent()}; // optional, left out when empty
//   };
//
// `present()` marks an optional member that is absent or holds a value (null
// refused, left out when absent); `objects_only` in the RecordInfo refuses
// the array form.
//
// From that one list come: reading from an object (members in any order,
// unknown keys skipped or, with `deny_unknown`, refused) or from an array
// (positional); the compact writer (declaration order, absent optionals as
// null); and the conversion to a free value (keys sorted).
//
// Reading rules and texts (the same everywhere):
// - a key given twice: "duplicate field `k`"; a required member absent at the
//   closing brace: "missing field `k`" (a required std::optional member reads
//   as empty instead); an unknown key when refused: "unknown field `k`,
//   expected one of `a`, `b`, ...".
// - array form: members in order; when the array ends early each further
//   member must be `defaulted()`, else "invalid length {i}, expected struct
//   Foo with {n} elements"; extra elements: "trailing characters", or in
//   buffered text (TextForm) "invalid length {all}, expected {n} elements in
//   sequence".
// - type faults: "invalid type: {found}, expected {what}".
// A record with `kind` "struct variant" is named so in these texts.
// Every error records the path of the member at fault (Error::path).
//
// Members may be bool, the integer types, double, std::string, json::Value,
// std::optional<T>, std::vector<T>, json::SortedMap<T>, enumerations with an
// `EnumInfo`, other records, or any type with its own `Codec` specialisation.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_reader.hpp"

namespace wem::json {

// What a member needs beyond its type.
struct Hints {
  std::string_view int_name = {};  // expectation text of an integer ("usize")
  bool refuse_null = false;        // an optional member read directly as its value
};

template <class Owner, class M>
struct FieldDef {
  std::string_view name;
  M Owner::*member;
  bool is_defaulted = false;
  bool is_omitted_if_absent = false;
  bool is_flattened = false;
  Hints hints = {};

  // Absent members keep the value of a default-constructed record; also in
  // the array form.
  constexpr FieldDef defaulted() const {
    auto f = *this;
    f.is_defaulted = true;
    return f;
  }
  // The writers leave out an empty optional instead of writing null.
  constexpr FieldDef omit_if_absent() const {
    auto f = *this;
    f.is_omitted_if_absent = true;
    return f;
  }
  // The writers put the member record's own members in place of this one.
  // Such records cannot be read.
  constexpr FieldDef flatten() const {
    auto f = *this;
    f.is_flattened = true;
    return f;
  }
  // An optional member that only absence leaves unset: null is a type fault
  // of the member's value type.
  constexpr FieldDef refuse_null() const {
    auto f = *this;
    f.hints.refuse_null = true;
    return f;
  }
  // An optional member that is either absent or holds a value: refused as
  // null, and left out when absent.
  constexpr FieldDef present() const { return refuse_null().omit_if_absent(); }
  // Unsigned integer members report themselves as "usize" in type errors.
  constexpr FieldDef usize() const {
    auto f = *this;
    f.hints.int_name = "usize";
    return f;
  }
};

template <class Owner, class M>
constexpr FieldDef<Owner, M> field(std::string_view name, M Owner::*member) {
  return FieldDef<Owner, M>{name, member};
}

struct RecordDefaults {
  static constexpr bool deny_unknown = false;
  static constexpr bool objects_only = false;  // true: no array form
  // What the expectation texts call the record: "struct variant" for one of
  // the records of a tagged union.
  static constexpr std::string_view kind = "struct";
  // How many members, from the end of the field list, the refusal of an
  // unknown key does not name: members added after a record's clients came
  // to rely on the list that text gives.
  static constexpr std::size_t unnamed_tail = 0;
};

// Specialise for each record (see the file comment).
template <class T>
struct RecordInfo;

// Specialise for each enumeration read or written as a text: `names` in
// declaration order, the enumerators being 0, 1, 2, ...
template <class E>
struct EnumInfo;

// Codec<T>: read (into a default-constructed T), write (compact), to_value.
template <class T, class Enable = void>
struct Codec;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);
std::string unknown_field_message(std::string_view key, const std::string_view* names,
                                  std::size_t count);
std::string unknown_variant_message(std::string_view value, const std::string_view* names,
                                    std::size_t count);

// Buffered text (TextForm::buffered). An enumeration: a text, or an object of
// exactly one member whose key is the text and whose value is null or an
// empty object; `index` is the text's position in `names`.
bool read_buffered_variant(Reader& r, const std::string_view* names, std::size_t count,
                           std::size_t& index);
// The end of a record's array after its `members`: elements beyond them are
// counted, and the array is refused with its whole length.
bool end_buffered_array(Reader& r, std::size_t members);

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out, const Hints& = {}) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out, const Hints& h = {}) {
    return r.read_u64(out, h.int_name.empty() ? "u64" : h.int_name);
  }
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static Value to_value(std::uint64_t v) { return Value(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out, const Hints& h = {}) {
    return r.read_i64(out, h.int_name.empty() ? "i64" : h.int_name);
  }
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
  static Value to_value(std::int64_t v) { return Value(v); }
};

template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& r, std::uint32_t& out, const Hints& h = {}) {
    return r.read_u32(out, h.int_name.empty() ? "u32" : h.int_name);
  }
  static void write(Writer& w, std::uint32_t v) { w.u64(v); }
  static Value to_value(std::uint32_t v) { return Value(static_cast<std::uint64_t>(v)); }
};

// The narrow unsigned types: read as u64, then held to their range.
template <class U>
requires(std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t>) struct Codec<U> {
  static bool read(Reader& r, U& out, const Hints& h = {}) {
    const std::string_view expecting =
        !h.int_name.empty() ? h.int_name : (sizeof(U) == 1 ? "u8" : "u16");
    std::uint64_t v;
    if (!r.read_u64(v, expecting)) return false;
    if (v > std::numeric_limits<U>::max())
      return r.data_error("invalid value: " + describe_unsigned(v) + ", expected " +
                          std::string(expecting));
    out = static_cast<U>(v);
    return true;
  }
  static void write(Writer& w, U v) { w.u64(v); }
  static Value to_value(U v) { return Value(static_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out, const Hints& = {}) { return r.read_f64(out); }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return Value(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out, const Hints& = {}) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out, const Hints& = {}) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out, const Hints& h = {}) {
    bool was_null = false;
    if (!h.refuse_null && !r.read_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    T v{};
    if (!Codec<T>::read(r, v, h)) return false;
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out, const Hints& h = {}) {
    int c = r.peek_nonws();
    if (c != '[') {
      if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
      return r.invalid_type("a sequence");
    }
    if (!r.enter()) return false;
    out.clear();
    bool first = true, has = false;
    for (;;) {
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      T v{};
      if (!Codec<T>::read(r, v, h)) {
        r.add_index_segment(out.size());
        return false;
      }
      out.push_back(std::move(v));
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) {
      if (w.failed()) break;  // a sink refused the text: the rest goes nowhere
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

template <class T>
struct Codec<SortedMap<T>> {
  static bool read(Reader& r, SortedMap<T>& out, const Hints& h = {}) {
    int c = r.peek_nonws();
    if (c != '{') {
      if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
      return r.invalid_type("a map");
    }
    if (!r.enter()) return false;
    std::vector<typename SortedMap<T>::Member> members;
    bool first = true, has = false;
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!r.next_key(first, has, key, scratch)) return false;
      if (!has) break;
      std::string owned(key);
      T v{};
      if (!r.colon() || !Codec<T>::read(r, v, h)) {
        r.add_key_segment(owned);
        return false;
      }
      members.push_back({std::move(owned), std::move(v)});
    }
    if (!r.end_object()) return false;
    out = SortedMap<T>::from_members(std::move(members));
    return true;
  }
  static void write(Writer& w, const SortedMap<T>& v) {
    w.begin_object();
    for (const auto& m : v) {
      if (w.failed()) break;
      w.key(m.key);
      Codec<T>::write(w, m.value);
    }
    w.end_object();
  }
  static Value to_value(const SortedMap<T>& v) {
    std::vector<Object::Member> members;
    members.reserve(v.size());
    for (const auto& m : v) members.push_back({m.key, Codec<T>::to_value(m.value)});
    return Value(Object::from_members(std::move(members)));
  }
};

// ---------------------------------------------------------------------------
// Enumerations: a text, or an object with one member whose key is the text
// and whose value is null. Anything else is malformed. Buffered text has its
// own rules (read_buffered_variant).

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  EnumInfo<E>::names;
};

template <TextEnum E>
std::string_view enum_name(E e) {
  return EnumInfo<E>::names[static_cast<std::size_t>(e)];
}

template <TextEnum E>
std::optional<E> enum_from_name(std::string_view text) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <TextEnum E>
struct Codec<E> {
  static bool read_variant(Reader& r, E& out) {
    std::string value;
    if (!r.read_string(value, "variant identifier")) return false;
    auto e = enum_from_name<E>(value);
    if (!e) {
      const auto& names = EnumInfo<E>::names;
      return r.data_error(unknown_variant_message(value, names.data(), names.size()));
    }
    out = *e;
    return true;
  }
  static bool read_buffered(Reader& r, E& out) {
    const auto& names = EnumInfo<E>::names;
    std::size_t index = 0;
    if (!read_buffered_variant(r, names.data(), names.size(), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static bool read(Reader& r, E& out, const Hints& = {}) {
    if (r.buffered()) return read_buffered(r, out);
    int c = r.peek_nonws();
    if (c == '"') return read_variant(r, out);
    if (c == '{') {
      if (!r.enter()) return false;
      if (!read_variant(r, out) || !r.colon() || !r.read_unit()) return false;
      c = r.peek_nonws();
      if (c == '}') {
        r.bump();
        r.leave();
        return true;
      }
      if (c == -1) return r.syntax_here(SyntaxCode::eof_while_parsing_object);
      return r.syntax_here(SyntaxCode::expected_some_value);
    }
    if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
    return r.syntax_at_peek(SyntaxCode::expected_some_value);
  }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static Value to_value(E e) { return Value(std::string(enum_name(e))); }
};

// ---------------------------------------------------------------------------
// Records

template <class T>
concept Record = requires {
  RecordInfo<T>::fields;
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T>
constexpr auto field_names() {
  constexpr auto& fields = RecordInfo<T>::fields;
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      fields);
}

template <class T>
constexpr std::size_t field_count =
    std::tuple_size_v<std::decay_t<decltype(RecordInfo<T>::fields)>>;

template <class T>
std::string length_text() {
  constexpr std::size_t n = field_count<T>;
  std::string s(RecordInfo<T>::kind);
  s += ' ';
  s += RecordInfo<T>::name;
  s += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return s;
}

template <class T>
std::string expecting_text() {
  return std::string(RecordInfo<T>::kind) + " " + std::string(RecordInfo<T>::name);
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
  const auto& f = std::get<I>(RecordInfo<T>::fields);
  using M = std::remove_reference_t<decltype(out.*(f.member))>;
  static_assert(!std::is_same_v<M, void>);
  return Codec<M>::read(r, out.*(f.member), f.hints);
}

template <class T, std::size_t... I>
bool read_field_at(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = read_field<T, I>(r, out), true) : false) || ...);
  return ok;
}

// Fills absent members after the closing brace; false on a missing one.
template <class T, std::size_t... I>
bool finish_members(Reader& r, T& out, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  auto one = [&](const auto& f, std::size_t i) {
    if (!ok || (seen >> i) & 1 || f.is_defaulted) return;
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    if constexpr (IsOptional<M>::value) {
      (out.*(f.member)).reset();
    } else {
      ok = r.data_error("missing field `" + std::string(f.name) + "`");
    }
  };
  (one(std::get<I>(RecordInfo<T>::fields), I), ...);
  return ok;
}

template <class T, std::size_t... I>
bool read_positional(Reader& r, T& out, std::index_sequence<I...>) {
  bool ok = true, first = true, ended = false;
  auto one = [&](const auto& f, std::size_t i) {
    if (!ok) return;
    bool has = false;
    if (!ended) {
      if (!r.next_element(first, has)) {
        ok = false;
        return;
      }
      ended = !has;
    }
    if (!ended) {
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      if (!Codec<M>::read(r, out.*(f.member), f.hints)) {
        r.add_index_segment(i);
        ok = false;
      }
      return;
    }
    if (f.is_defaulted) return;
    // The array stops before a member that needs a value.
    if (!r.end_array()) {
      ok = false;
      return;
    }
    ok = r.data_error("invalid length " + std::to_string(i) + ", expected " + length_text<T>());
  };
  (one(std::get<I>(RecordInfo<T>::fields), I), ...);
  if (!ok) return false;
  if (r.buffered() && !ended) return end_buffered_array(r, sizeof...(I));
  return r.end_array();
}

template <class T, class F>
void write_member(Writer& w, const T& v, const F& f) {
  using M = std::remove_cvref_t<decltype(v.*(f.member))>;
  const M& m = v.*(f.member);
  if (f.is_flattened) {
    if constexpr (Record<M>) {
      std::apply([&](const auto&... g) { (write_member(w, m, g), ...); }, RecordInfo<M>::fields);
    }
    return;
  }
  if constexpr (IsOptional<M>::value) {
    if (f.is_omitted_if_absent && !m) return;
  }
  w.key(f.name);
  Codec<M>::write(w, m);
}

template <class T, class F>
void value_member(std::vector<Object::Member>& out, const T& v, const F& f) {
  using M = std::remove_cvref_t<decltype(v.*(f.member))>;
  const M& m = v.*(f.member);
  if (f.is_flattened) {
    if constexpr (Record<M>) {
      std::apply([&](const auto&... g) { (value_member(out, m, g), ...); }, RecordInfo<M>::fields);
    }
    return;
  }
  if constexpr (IsOptional<M>::value) {
    if (f.is_omitted_if_absent && !m) return;
  }
  out.push_back({std::string(f.name), Codec<M>::to_value(m)});
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static bool read(Reader& r, T& out, const Hints& = {}) {
    constexpr std::size_t n = detail::field_count<T>;
    static_assert(n <= 64, "records have at most 64 members");
    static constexpr auto names = detail::field_names<T>();
    int c = r.peek_nonws();
    if (c == '[' && !RecordInfo<T>::objects_only) {
      if (!r.enter()) return false;
      return detail::read_positional(r, out, std::make_index_sequence<n>{});
    }
    if (c != '{') {
      if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
      return r.invalid_type(detail::expecting_text<T>());
    }
    if (!r.enter()) return false;
    std::uint64_t seen = 0;
    bool first = true, has = false;
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!r.next_key(first, has, key, scratch)) return false;
      if (!has) break;
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (names[i] == key) {
          index = i;
          break;
        }
      }
      if (index == n) {
        if constexpr (RecordInfo<T>::deny_unknown) {
          std::string owned(key);
          // Like every record-level fault, placed after the white space
          // that follows the key.
          r.peek_nonws();
          static_assert(RecordInfo<T>::unnamed_tail < n, "an unknown key names some member");
          r.data_error(unknown_field_message(owned, names.data(), n - RecordInfo<T>::unnamed_tail));
          r.add_key_segment(owned);
          return false;
        } else {
          std::string owned(key);
          if (!r.colon() || !r.skip_value()) {
            r.add_key_segment(owned);
            return false;
          }
          continue;
        }
      }
      if ((seen >> index) & 1) {
        std::string owned(key);
        r.peek_nonws();
        return r.data_error("duplicate field `" + owned + "`");
      }
      if (!r.colon() || !detail::read_field_at(r, out, index, std::make_index_sequence<n>{})) {
        r.add_key_segment(names[index]);
        return false;
      }
      seen |= std::uint64_t{1} << index;
    }
    if (!r.end_object()) return false;
    return detail::finish_members(r, out, seen, std::make_index_sequence<n>{});
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply([&](const auto&... f) { (detail::write_member(w, v, f), ...); },
               RecordInfo<T>::fields);
    w.end_object();
  }
  static Value to_value(const T& v) {
    std::vector<Object::Member> members;
    members.reserve(detail::field_count<T>);
    std::apply([&](const auto&... f) { (detail::value_member(members, v, f), ...); },
               RecordInfo<T>::fields);
    return Value(Object::from_members(std::move(members)));
  }
};

// ---------------------------------------------------------------------------
// Entry points

// The out-of-line members of a record type T: `serialize` (the compact
// text), `to_value`, and for the records that are read, a static
// `deserialize` that allows `trailing` (a `Trailing` name) after the document.
// They are thin on purpose: every reading and writing rule lives in the
// record description, so the two written forms cannot drift apart.
#define WEM_RECORD_WRITERS(T)                                              \
  std::string T::serialize() const { return ::wem::json::to_json(*this); } \
  ::wem::json::Value T::to_value() const { return ::wem::json::to_value(*this); }
#define WEM_RECORD_READER(T, trailing)                                        \
  tl::expected<T, ::wem::json::Error> T::deserialize(std::string_view text) { \
    return ::wem::json::from_json<T>(text, ::wem::json::Trailing::trailing);  \
  }

// Reads a T from one JSON document.
template <class T>
tl::expected<T, Error> from_json(std::string_view text,
                                 Trailing trailing = Trailing::whitespace_only) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish(trailing)) return tl::make_unexpected(r.take_error());
  return out;
}

// The compact text form: members in declaration order.
template <class T>
void append_json(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// The free value form: every object's members sorted by key.
template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace wem::json
