// Private to the engine's sources: the keys by which the table and view reads
// compare values, exactly and without floating point.
//
// A JSON number is compared by its exact decimal value, read from the text of
// its token as stored: 1, 1.0, 1e0 and 10e-1 are equal, -0 equals 0, two
// 30-digit integers that differ only in their last digit differ, and 1e400 is
// larger than every double. A sort key ranks values first by kind (missing,
// null, boolean, number, string, array, object), then within the kind.
//
// Keys are plain values built once per compared item. They borrow the texts
// they are made from (a number's token, a string, a row key), which must
// outlive them: the snapshots and rows of the read, or the parsed filter
// value. Comparisons never fail. Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tables/table_cells.hpp"
#include "wem/core/json.hpp"

namespace wem::tables {

// Wide enough for every signed and every unsigned 64-bit value.
__extension__ typedef __int128 Int128;

// The value of a number that is an integer within signed or unsigned 64
// bits; none for any other value.
std::optional<Int128> integer_of(const json::Value& value);

// The exact value of one JSON number token: value = ± 0.d1d2d3... × 10^exponent.
class NumericKey {
 public:
  // The key of a number token (the JSON grammar's, not checked) and its
  // integer value when it has one that fits 64 bits; borrows `token`.
  static NumericKey from_token(std::string_view token, std::optional<Int128> integer);
  // The key of a JSON number value, which it borrows; `value` must be a
  // number.
  static NumericKey of(const json::Value& value);

  friend std::strong_ordering compare(const NumericKey& a, const NumericKey& b);

  bool is_zero() const { return digits_.empty(); }
  // The same key without its sign.
  NumericKey magnitude() const;
  // One text per numeric value, so equal numbers group together: "0" for
  // zero, else the sign, "0.", the significant digits without trailing
  // zeros, "e" and the exact decimal exponent (1, 1.0 and 10e-1: "0.1e1").
  std::string canonical_text() const;

 private:
  // A decimal exponent: a 64-bit value when it fits, else its sign and
  // decimal digits without leading zeros (exponent texts are unbounded).
  struct Exponent {
    std::int64_t small = 0;
    bool big = false;
    bool big_negative = false;
    std::string big_digits;
  };
  friend std::strong_ordering compare(const Exponent& a, const Exponent& b);
  static Exponent add(std::string_view exponent_text, std::int64_t base);

  std::optional<Int128> integer_;
  bool negative_ = false;  // never set for zero
  // The mantissa from its first significant digit on ("." kept); empty for
  // zero.
  std::string_view digits_;
  Exponent exponent_;
};

// The sort key of a cell. Texts are borrowed.
class SortKey {
 public:
  struct Missing {};
  struct Null {};
  struct ArrayCount {
    std::size_t count;
  };
  struct ObjectCount {
    std::size_t count;
  };
  // In rank order.
  using Variant =
      std::variant<Missing, Null, bool, NumericKey, std::string_view, ArrayCount, ObjectCount>;

  static SortKey missing() { return SortKey(Missing{}); }
  static SortKey text(std::string_view text) { return SortKey(text); }
  // The key of a JSON value, which must outlive the key.
  static SortKey of(const json::Value& value);
  // The key of a cell: missing, its row key as a text, or its value's.
  static SortKey of(const Cell& cell);

  friend std::strong_ordering compare(const SortKey& a, const SortKey& b);

 private:
  explicit SortKey(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The factor by which text that takes part in sorting `n` items is charged
// against a read's text work: 2 × (binary digits of n) + 2, which bounds the
// comparisons each key takes part in.
std::uint64_t sort_work_factor(std::uint64_t n);

}  // namespace wem::tables
