// The engine's Unicode text services: full case mappings and quoted texts.
#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace wem;
using namespace std::string_view_literals;

std::string lower(std::string_view text) {
  std::string out;
  unicode::append_lower(out, text);
  return out;
}

TEST(UnicodeTest, LowersWithFullMappings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GPU 3.2e5", "gpu 3.2e5"},
      {"ÀÉÎ Straße", "àéî straße"},
      {"İ", "i\u0307"},                    // the one mapping to two characters
      {"\u212A", "k"},                     // Kelvin sign
      {"\u1E9E", "ß"},                     // capital sharp s
      {"ΟΔΟΣ", "οδος"},                    // a capital sigma ending a word
      {"ΣΑ ΑΣ. Σ", "σα ας. σ"},            // ...and not starting one, nor alone
      {"ΑΣ'Α ΑΣ\u0301", "ασ'α ας\u0301"},  // case-ignorable characters are skipped
      {"ǅ", "ǆ"},                          // title case
      {"\xff\xc3Z", "\xff\xc3z"},          // bytes that are not UTF-8 stay
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lower(text), expected) << text;
}

TEST(UnicodeTest, UppersFirstCharacter) {
  std::string out;
  EXPECT_EQ(unicode::append_upper_first(out, "ßa"), 2u);
  EXPECT_EQ(out, "SS");
}

TEST(UnicodeTest, QuotesForMessages) {
  EXPECT_EQ(unicode::quoted("a\"b\\c\td\ne\0f"sv), "\"a\\\"b\\\\c\\td\\ne\\0f\"");
  EXPECT_EQ(unicode::quoted("x\u00a0y\x01\xff"), "\"x\\u{a0}y\\u{1}\\xff\"");
  EXPECT_EQ(unicode::quoted("naïve/~"), "\"naïve/~\"");
}

}  // namespace
