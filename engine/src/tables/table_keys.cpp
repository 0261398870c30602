/*
 * Compares JSON numbers by exact decimal value, without rounding to doubles, and gives cells of
 * mixed kinds one sort order. A number token becomes a sign, its digits from the first nonzero
 * one, and an exponent that puts the point just before that digit: 123.45 is 0.12345e3. Comparison
 * can then go by sign, exponent and digits in turn. `SortKey` wraps such a key, a text, a flag or
 * a count. Keys view the text of the value they came from, which must outlive them.
 */
#include "tables/table_keys.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <utility>

namespace wem::tables {

namespace {

// Decimal magnitudes without leading zeros ("0" for zero), for exponents
// beyond 64 bits.
std::strong_ordering compare_magnitudes(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number, as 100 against 99; at equal
  // length, text order is numeric order.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int carry = 0;
  // Digits are produced lowest first and reversed at the end. The carry keeps the loop going past
  // both texts: 99 + 1 gives 0, 0 and then 1, so 100.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    // `d` lies in -10..9, so lending one ten always gives a digit. For 100 - 1 the digits come out
    // as 9, 9, 0; the last is a leading zero and is dropped, because `compare_magnitudes` relies
    // on lengths. One digit is kept, so equal inputs give "0".
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + d + 10 * borrow));
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

// The digits after the leading zeros; "0" when none are left.
std::string_view significant(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

// Compares two significant-digit texts digit by digit, skipping ".", the
// shorter padded with zeros.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Each text has its own index because their points may stand at different places: 1.5 and 15
  // count as equal here, since the exponent holds their difference in size.
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '.') ++i;
    while (j < b.size() && b[j] == '.') ++j;
    if (i >= a.size() && j >= b.size()) return std::strong_ordering::equal;
    // Zeros stand in for the end of the shorter text, so 15 and 150 are equal as digits.
    const char x = i < a.size() ? a[i++] : '0';
    const char y = j < b.size() ? b[j++] : '0';
    if (x != y) return x <=> y;
  }
}

}  // namespace

NumericKey::Exponent NumericKey::add(std::string_view exponent_text, std::int64_t base) {
  Exponent out;
  std::int64_t parsed = 0;
  std::string_view text = exponent_text;
  // `from_chars` accepts a minus sign but not a plus sign, which JSON exponents may have.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec == std::errc() && end == text.data() + text.size() &&
      !__builtin_add_overflow(parsed, base, &out.small))
    return out;

  // Beyond 64 bits: sign and magnitude, added digit by digit.
  const bool text_negative = !text.empty() && text.front() == '-';
  // Either the exponent text or its sum with `base` did not fit in 64 bits.
  if (text_negative) text.remove_prefix(1);
  const std::string_view magnitude = significant(text);
  const bool base_negative = base < 0;
  // The sign is cut from the text instead of negating `base`, since the smallest 64-bit value has
  // no positive counterpart.
  const std::string base_digits = std::to_string(base).substr(base_negative ? 1 : 0);
  // Equal signs add up. Otherwise the smaller magnitude is taken from the larger, whose sign the
  // result takes, because `subtract_magnitudes` needs its first operand to be no smaller.
  if (text_negative == base_negative) {
    out.big_negative = text_negative;
    out.big_digits = add_magnitudes(magnitude, base_digits);
  } else if (compare_magnitudes(magnitude, base_digits) >= 0) {
    out.big_negative = text_negative;
    out.big_digits = subtract_magnitudes(magnitude, base_digits);
  } else {
    out.big_negative = base_negative;
    out.big_digits = subtract_magnitudes(base_digits, magnitude);
  }
  // Back to 64 bits whenever the sum fits.
  const std::string signed_text = (out.big_negative ? "-" : "") + out.big_digits;
  // For 9223372036854775808 with base -1 the text alone is too large, but the sum
  // 9223372036854775807 fits. `compare` depends on this step: it takes a `big` exponent to lie
  // outside the 64-bit range.
  const auto [fit_end, fit_ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out.small);
  out.big = fit_ec != std::errc() || fit_end != signed_text.data() + signed_text.size();
  if (!out.big) out.big_digits.clear();
  return out;
}

NumericKey NumericKey::from_token(std::string_view token, std::optional<Int128> integer) {
  NumericKey key;
  const bool negative = token.starts_with('-');
  if (negative) token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  const std::string_view exponent_text =
      e == std::string_view::npos ? std::string_view("0") : token.substr(e + 1);
  // A mantissa without a point counts as having one after its last digit; `find` returns npos
  // there, which `min` turns into the length.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t skipped = std::min(mantissa.find_first_not_of("0."), mantissa.size());
  // Any zero, such as 0, -0.00 or 0e999, ends here with no digits. Its sign and exponent are
  // dropped, so all zeros are equal.
  if (skipped == mantissa.size()) {
    key.integer_ = 0;
    return key;
  }
  // The power of ten that moves the point in front of the first nonzero digit. For 0.0120e3,
  // `point` is 1 and `skipped` is 3, so `base` is 1 + 1 - 3 = -1; the extra 1 makes up for the
  // point being among the skipped characters. With the exponent 3 the key is 0.120e2, which is 12.
  const auto base = static_cast<std::int64_t>(point) + (skipped > point ? 1 : 0) -
                    static_cast<std::int64_t>(skipped);
  key.negative_ = negative;
  key.digits_ = mantissa.substr(skipped);
  key.exponent_ = add(exponent_text, base);
  key.integer_ = integer;
  return key;
}

std::optional<Int128> integer_of(const json::Value& value) {
  // The unsigned try picks up integers above the signed range, up to 18446744073709551615.
  // `Int128` holds both ranges, so comparing a negative with such a value does not wrap.
  if (auto i = value.to_i64()) return *i;
  if (auto u = value.to_u64()) return *u;
  return std::nullopt;
}

NumericKey NumericKey::of(const json::Value& value) {
  return from_token(value.number_text(), integer_of(value));
}

NumericKey NumericKey::magnitude() const {
  NumericKey out = *this;
  out.negative_ = false;
  // The sign is held twice and both must change, because `compare` prefers `integer_` when both
  // keys have one. Negation cannot overflow, as `integer_of` yields 64-bit values.
  if (out.integer_ && *out.integer_ < 0) out.integer_ = -*out.integer_;
  return out;
}

// Equal numbers give the same text however they were written: 100, 1e2 and 100.0 all become
// "0.1e3", and -0.05 becomes "-0.5e-1".
std::string NumericKey::canonical_text() const {
  if (is_zero()) return "0";
  std::string digits;
  for (char c : digits_)
    if (c != '.') digits.push_back(c);
  // Trailing zeros carry no value and would tell 1.50 from 1.5. A nonzero digit is sure to be
  // left, as zero returned above.
  digits.erase(digits.find_last_not_of('0') + 1);
  const std::string exponent = exponent_.big
                                   ? (exponent_.big_negative ? "-" : "") + exponent_.big_digits
                                   : std::to_string(exponent_.small);
  return (negative_ ? "-0." : "0.") + digits + "e" + exponent;
}

std::strong_ordering compare(const NumericKey::Exponent& a, const NumericKey::Exponent& b) {
  if (!a.big && !b.big) return a.small <=> b.small;
  // A `big` exponent is beyond every 64-bit one, so its sign alone decides.
  if (!b.big) return a.big_negative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a.big) return b.big_negative ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.big_negative != b.big_negative)
    return a.big_negative ? std::strong_ordering::less : std::strong_ordering::greater;
  const auto by_magnitude = compare_magnitudes(a.big_digits, b.big_digits);
  // Of two negative exponents the one with more magnitude is smaller; comparing 0 with an ordering
  // reverses it.
  return a.big_negative ? 0 <=> by_magnitude : by_magnitude;
}

std::strong_ordering compare(const NumericKey& a, const NumericKey& b) {
  // A shortcut for two integers. If either key has none, the digits decide, with the same
  // exactness.
  if (a.integer_ && b.integer_) return *a.integer_ <=> *b.integer_;
  const bool a_zero = a.digits_.empty(), b_zero = b.digits_.empty();
  if (a_zero && b_zero) return std::strong_ordering::equal;
  // Zero has no digits to line up, so the sign of the other number decides.
  if (a_zero) return b.negative_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (b_zero) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.negative_ != b.negative_)
    return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  // The first digit is never zero, so a larger exponent means a larger magnitude whatever the
  // digits: 9 is 0.9e1 and 10 is 0.10e2. Digits count only between equal exponents.
  auto magnitude = compare(a.exponent_, b.exponent_);
  if (magnitude == 0) magnitude = compare_digits(a.digits_, b.digits_);
  return a.negative_ ? 0 <=> magnitude : magnitude;
}

SortKey SortKey::of(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::null: return SortKey(Null{});
    case json::Value::Kind::boolean: return SortKey(value.as_bool());
    case json::Value::Kind::number: return SortKey(NumericKey::of(value));
    case json::Value::Kind::string: return SortKey(std::string_view(value.as_string()));
    // Arrays and objects sort by their number of items; their contents play no part, so [1,2] and
    // [8,9] tie.
    case json::Value::Kind::array: return SortKey(ArrayCount{value.as_array().size()});
    case json::Value::Kind::object: return SortKey(ObjectCount{value.as_object().size()});
  }
  return SortKey(Null{});
}

SortKey SortKey::of(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::missing: return missing();
    case Cell::Kind::key: return text(cell.key);
    case Cell::Kind::value: return of(*cell.value);
  }
  return missing();
}

std::strong_ordering compare(const SortKey& a, const SortKey& b) {
  // Different kinds rank by their place in the variant, so reordering its alternatives changes the
  // sort order. A missing cell and a null are different kinds and do not tie.
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  return std::visit(
      [&b](const auto& x) -> std::strong_ordering {
        using X = std::decay_t<decltype(x)>;
        // Cannot throw, since both keys hold the same alternative by now.
        const X& y = std::get<X>(b.v_);
        if constexpr (std::is_same_v<X, SortKey::Missing> || std::is_same_v<X, SortKey::Null>)
          return std::strong_ordering::equal;
        else if constexpr (std::is_same_v<X, NumericKey>)
          return compare(x, y);
        else if constexpr (std::is_same_v<X, std::string_view>)
          return x.compare(y) <=> 0;
        else if constexpr (std::is_same_v<X, bool>)
          return x <=> y;
        else
          return x.count <=> y.count;
      },
      a.v_);
}

// Grows with the base-2 logarithm of `n`, as the comparisons per item of a sort do: 0 gives 2, 1
// gives 4, and 1000, which is 10 bits wide, gives 22.
std::uint64_t sort_work_factor(std::uint64_t n) { return 2 * std::bit_width(n) + 2; }

}  // namespace wem::tables
