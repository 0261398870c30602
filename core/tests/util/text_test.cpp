#include "wem/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Pairs whose bytes differ by 0x20 but are not letters, and non-ASCII
// letters, must not fold: a shortcut on the case bit alone would.
struct CaseRow {
  std::string_view a;
  std::string_view b;
  bool equal;
};

constexpr CaseRow case_table[] = {
    {"", "", true},
    {"Content-Type", "content-type", true},
    {"BYTES=", "bytes=", true},
    {"AZ", "az", true},
    {"a", "ab", false},
    {"@", "`", false},
    {"[", "{", false},
    {"^", "~", false},
    {"\xC3\x84", "\xC3\xA4", false},  // "Ä" and "ä" in UTF-8
};

TEST(AsciiCaseTest, EqualityIgnoresOnlyAsciiLetterCase) {
  for (const CaseRow& row : case_table) {
    EXPECT_EQ(wem::ascii_iequals(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(wem::ascii_iequals(row.b, row.a), row.equal) << row.b << " / " << row.a;
    EXPECT_EQ(wem::to_ascii_lower(row.a) == wem::to_ascii_lower(row.b), row.equal) << row.a;
  }
}

TEST(AsciiCaseTest, LowerCaseChangesOnlyAsciiCapitals) {
  const struct {
    std::string_view text;
    std::string_view lower;
  } rows[] = {
      {"", ""},
      {"HTTP://Example.COM", "http://example.com"},
      {"@AZ[`az{", "@az[`az{"},
      {"\xC3\x84X", "\xC3\x84x"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(wem::to_ascii_lower(row.text), row.lower);
    std::string in_place(row.text);
    wem::ascii_lower_in_place(in_place);
    EXPECT_EQ(in_place, row.lower);
  }
  static_assert(wem::ascii_lower('Q') == 'q' && wem::ascii_lower('q') == 'q');
  static_assert(wem::ascii_iequals("Range", "rANGE"));
}

}  // namespace
