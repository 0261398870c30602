// The keys of the table reads: exact decimal comparison of number texts, the
// ranked sort key, and the column paths that pick cells.
#include "tables/table_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wem/core/json.hpp"

namespace {
using namespace wem;
using tables::Cell;
using tables::FieldPath;
using tables::NumericKey;
using tables::SortKey;

// Turns short JSON texts into values, builds number keys, sort keys and cells from them and checks
// how these compare or what they pick. A text that does not parse fails the test and yields a
// default value, so the result is not dereferenced without one. The tests keep parsed values alive
// for as long as the keys and cells made from them are in use, and a new test should do the same.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// -1, 0 or 1 for two number tokens, through the values the reader keeps.
int compare_numbers(std::string_view a, std::string_view b) {
  const json::Value x = parse(a), y = parse(b);
  const auto r = compare(NumericKey::of(x), NumericKey::of(y));
  // Folds the ordering to -1, 0 or 1, so the expected result of a swapped pair is simply the
  // negated number.
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Numbers are compared by digits and exponent, not through a double. For example
// 0.01e9223372036854775808 and 1e9223372036854775806 are both 0.1e9223372036854775807 and so
// equal, although the first exponent does not fit a signed 64-bit integer.
TEST(NumericKeyTest, ComparesExactDecimalValues) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1", "1.0", 0},
      {"1", "1e0", 0},
      {"1", "10e-1", 0},
      {"1.0", "0.1e1", 0},
      {"-0", "0", 0},
      {"-0.0", "0e5", 0},
      {"100", "1e2", 0},
      {"0.0001", "0.001", -1},
      {"2", "10", -1},
      {"-2", "-10", 1},
      {"-1", "0", -1},
      {"0", "1e-400", -1},
      {"-1e-400", "0", -1},
      {"1.5", "1.25", 1},
      {"-1.5", "-1.25", -1},
      // Beyond 64 bits, and equal as doubles: still told apart.
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"123456789012345678901234567890", "1.2345678901234567890123456789e29", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"1e400", "1.7976931348623157e308", 1},
      {"1e400", "10e399", 0},
      // Exponent texts beyond 64 bits compare exactly too.
      {"1e99999999999999999999", "1e99999999999999999998", 1},
      {"1e99999999999999999999", "10e99999999999999999998", 0},
      {"1e-99999999999999999999", "1e-99999999999999999998", -1},
      {"-1e-99999999999999999999", "-1e-99999999999999999998", 1},
      {"1e9223372036854775807", "10e9223372036854775806", 0},
      {"0.01e9223372036854775808", "1e9223372036854775806", 0},
      {"1e-9223372036854775808", "1e9223372036854775807", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_numbers(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the pair must flip the sign, which catches a comparison that treats its two sides
    // differently.
    EXPECT_EQ(compare_numbers(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// The canonical form puts the first nonzero digit right behind the point, drops trailing zeros and
// adjusts the exponent to match. Thus -2.50 becomes -0.25e1, and 1.5e3 and 1500 both become
// 0.15e4. Zero has the single form 0, whatever its sign or exponent. The last case adds 2 to its
// exponent for the two digits of 12, in decimal text beyond 64 bits.
TEST(NumericKeyTest, CanonicalTextsAndMagnitudes) {
  const struct {
    const char* token;
    const char* canonical;
  } cases[] = {
      {"1", "0.1e1"},
      {"10e-1", "0.1e1"},
      {"15", "0.15e2"},
      {"0.05", "0.5e-1"},
      {"-2.50", "-0.25e1"},
      {"1.5e3", "0.15e4"},
      {"1500", "0.15e4"},
      {"-0.0", "0"},
      {"0e5", "0"},
      {"18446744073709551615", "0.18446744073709551615e20"},
      {"1e99999999999999999999", "0.1e100000000000000000000"},
      {"-12e-99999999999999999999", "-0.12e-99999999999999999997"},
  };
  for (const auto& c : cases) {
    const json::Value v = parse(c.token);
    EXPECT_EQ(NumericKey::of(v).canonical_text(), c.canonical) << c.token;
  }
  const json::Value small = parse("-0.5"), large = parse("0.7"),
                    huge = parse("-9223372036854775808");
  EXPECT_TRUE(compare(NumericKey::of(small).magnitude(), NumericKey::of(large)) < 0);
  // With its sign this number would sort below 0.7; the magnitude drops the sign and so it sorts
  // above.
  EXPECT_TRUE(compare(NumericKey::of(huge).magnitude(), NumericKey::of(large)) > 0);
  EXPECT_TRUE(NumericKey::of(parse("-0.0")).is_zero());
}

TEST(SortKeyTest, RanksKindsThenValues) {
  // In ascending order; equal neighbours are marked.
  const std::vector<std::pair<std::string, bool>> values = {
      {"", false},  // missing
      {"null", false},  {"false", false},    {"true", false},  {"-5", false},
      {"1", false},     {"1.0", true},       {"\"\"", false},  {"\"B\"", false},
      {"\"a\"", false}, {"\"ab\"", false},   {"[9,9]", false}, {"[1,2,3]", false},
      {"{}", false},    {"{\"z\":1}", false}};
  std::vector<json::Value> parsed;
  // Keeps the values in place while the vector fills, so a key that refers to its value stays
  // valid.
  parsed.reserve(values.size());
  std::vector<SortKey> keys;
  for (const auto& [text, equal] : values) {
    // JSON has no text for a missing value, so the empty string stands for it here.
    if (text.empty()) {
      keys.push_back(SortKey::missing());
      continue;
    }
    parsed.push_back(parse(text));
    keys.push_back(SortKey::of(parsed.back()));
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const auto expected =
        values[i].second ? std::strong_ordering::equal : std::strong_ordering::less;
    EXPECT_EQ(compare(keys[i - 1], keys[i]), expected)
        << values[i - 1].first << " " << values[i].first;
  }
  // Row keys sort as text: "10" before "9".
  EXPECT_TRUE(compare(SortKey::text("10"), SortKey::text("9")) < 0);
}

TEST(SortKeyTest, WorkFactorGrowsWithBinaryDigits) {
  // The factor is twice the number of binary digits plus two, with no digits for 0. So 3 has two
  // digits and gives 6, and 100 has seven and gives 16.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 2}, {1, 4}, {2, 6}, {3, 6}, {4, 8}, {7, 8}, {100, 16}, {1000, 22}, {1000000, 42}};
  for (auto [n, factor] : cases) EXPECT_EQ(tables::sort_work_factor(n), factor) << n;
}

TEST(FieldPathTest, PicksCells) {
  // The member named 0 is there because a numeric step names a member in an object but an index in
  // an array.
  const json::Value row = parse(R"({"a":{"x/y":[10,{"b~":true}]},"0":"zero","s":"t"})");
  const json::Value scalar = parse("[5]");
  // In a path ~1 stands for a slash and ~0 for a tilde. An array step must be a plain index: 01,
  // +1 and - pick nothing, and neither does an index past the end. Stepping into a string gives
  // missing and not an error. $value picks a row that is not an object, and is missing for one
  // that is.
  struct Case {
    const char* path;
    const json::Value* row;
    const char* expected;  // compact JSON of the value, "missing" or "key:<key>"
  } cases[] = {
      {"$key", &row, "key:k"},
      {"$value", &row, "missing"},
      {"$value", &scalar, "[5]"},
      {"", &row, R"({"0":"zero","a":{"x/y":[10,{"b~":true}]},"s":"t"})"},
      {"/a/x~1y/0", &row, "10"},
      {"/a/x~1y/1/b~0", &row, "true"},
      {"/0", &row, "\"zero\""},
      {"/a/x~1y/01", &row, "missing"},
      {"/a/x~1y/+1", &row, "missing"},
      {"/a/x~1y/-", &row, "missing"},
      {"/a/x~1y/2", &row, "missing"},
      {"/s/0", &row, "missing"},
      {"/nope", &row, "missing"},
      {"/0", &scalar, "5"},
  };
  for (const Case& c : cases) {
    const Cell cell = FieldPath(c.path).cell("k", *c.row);
    // The kind is looked at first because key and value are each read for their own kind alone.
    std::string got = cell.kind == Cell::Kind::missing ? "missing"
                      : cell.kind == Cell::Kind::key   ? "key:" + std::string(cell.key)
                                                       : json::to_string(*cell.value);
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST(FieldPathTest, MemberPathsEscapeAndReadBack) {
  // The old content shows that member_path() replaces the text and does not append to it.
  std::string path = "left over";
  tables::member_path("a/b~c", path);
  EXPECT_EQ(path, "/a~1b~0c");
  const json::Value row = parse(R"({"a/b~c":1})");
  // Reading the escaped path back must find the member with the slash and tilde in its name.
  const Cell cell = FieldPath(path).cell("k", row);
  ASSERT_EQ(cell.kind, Cell::Kind::value);
  EXPECT_EQ(json::to_string(*cell.value), "1");
}

TEST(FieldPathTest, CollectionYieldsItemsInOrder) {
  // Written with b first, yet the items come out as a and then b, in name order.
  const json::Value object = parse(R"({"b":1,"a":2})");
  const json::Value array = parse(R"([5,"x"])");
  const auto keys = [](const json::Value& v) {
    std::string out;
    // The callback returns true for each item and is given them all, with array indexes passed as
    // text.
    tables::collection(v, [&](std::string_view key, const json::Value&) {
      out += std::string(key) + ",";
      return true;
    });
    return out;
  };
  EXPECT_EQ(keys(object), "a,b,");
  EXPECT_EQ(keys(array), "0,1,");
  // A scalar is not a collection; it yields no items and no error.
  EXPECT_EQ(keys(parse("3")), "");
  EXPECT_EQ(tables::item_count(array), 2u);
}

}  // namespace
