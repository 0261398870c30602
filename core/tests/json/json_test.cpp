// Free JSON values: reading, writing, error texts and positions, doubles.
#include "wem/core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace {
using namespace wem::json;

struct ReadCase {
  const char* input;
  const char* written;  // compact form of what was read
};

// Each input is read, written and compared with the expected text; that text is then read again
// and must give an equal value. The second half shows that sorting keys, dropping repeated ones
// and decoding escapes lose nothing beyond the first pass.
TEST(JsonValue, ReadsAndWritesBack) {
  const ReadCase cases[] = {
      // Numbers keep their token text; only integers that fit 64 bits are
      // normalised, which changes nothing but -0.
      {"1.50", "1.50"},
      {"1E5", "1E5"},
      {"1e400", "1e400"},
      {"1e-400", "1e-400"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"-0e0", "-0e0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"[0,-1,1.0,2e+3,2E-3]", "[0,-1,1.0,2e+3,2E-3]"},
      // Keys sorted by bytes; a repeated key keeps the later value.
      {" \t\r\n{\"b\":1,\"a\":2,\"b\":[3]} \r\n", R"({"a":2,"b":[3]})"},
      {R"({"é":1,"Z":2,"a":3,"":4,"a":null})", R"({"":4,"Z":2,"a":null,"é":1})"},
      {R"({"k":{"y":1,"x":2},"k":{"z":3}})", R"({"k":{"z":3}})"},
      // Wider objects are ordered by another path than small ones.
      {R"({"r":1,"q":2,"p":3,"o":4,"n":5,"m":6,"l":7,"k":8,"j":9,"i":10,"h":11,"g":12,"f":13,)"
       R"("e":14,"d":15,"c":16,"b":17,"a":18,"q":0})",
       R"({"a":18,"b":17,"c":16,"d":15,"e":14,"f":13,"g":12,"h":11,"i":10,"j":9,"k":8,"l":7,)"
       R"("m":6,"n":5,"o":4,"p":3,"q":0,"r":1})"},
      {R"([true,false,null,[],{},[{}],[[]]])", R"([true,false,null,[],{},[{}],[[]]])"},
      // Escapes are decoded; the writer uses the short forms and \u00xx only
      // where it must.
      {R"("\"\\\/\b\f\n\r\t\u0001\u001F\u007f\u00e9\ud83d\ude00")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {R"({"\u0061":1,"a\u0000":2})", R"({"a":1,"a\u0000":2})"},
      // Unescaped keys and strings stay intact while the rest of their
      // container is read.
      {R"(["a\nb","c\\d","e"])", R"(["a\nb","c\\d","e"])"},
      {R"({"b\u0062":"\u0031","a\n":["x\ty","z"],"b\u0062":"\t"})",
       R"({"a\n":["x\ty","z"],"bb":"\t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_TRUE(v) << v.error().to_string();
    const std::string out = to_string(*v);
    EXPECT_EQ(out, c.written);
    auto again = parse(out);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *v);
  }
}

// Equality looks at the number's text, so 1 and 1.0 differ although they are the same quantity. -0
// equals 0 because it is already rewritten when read, and member order does not matter because
// objects are held sorted by key.
TEST(JsonValue, NumbersCompareByText) {
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_NE(*parse("1e2"), *parse("1E2"));
  EXPECT_EQ(*parse("-0"), *parse("0"));
  EXPECT_EQ(*parse(R"({"a":1,"b":2})"), *parse(R"({"b":2,"a":1})"));
}

// A conversion gives a value only if the number fits the type asked for, and nullopt otherwise; it
// never clamps or wraps here. 18446744073709551615 fits u64 but not i64, and -9223372036854775808
// the other way round.
TEST(JsonValue, NumberConversions) {
  auto v = parse("[-0,18446744073709551615,-9223372036854775808,1.5,1e400,7]");
  ASSERT_TRUE(v);
  // The array belongs to `v`, so this reference is good only while `v` lives.
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].to_u64(), 0u);
  EXPECT_EQ(a[1].to_u64(), UINT64_MAX);
  EXPECT_EQ(a[1].to_i64(), std::nullopt);
  EXPECT_EQ(a[2].to_i64(), INT64_MIN);
  EXPECT_EQ(a[2].to_u64(), std::nullopt);
  EXPECT_EQ(a[3].to_i64(), std::nullopt);
  // A fraction is refused by to_i64 and not truncated to 1, while to_f64 reads the same element
  // exactly.
  EXPECT_EQ(a[3].to_f64(), 1.5);
  EXPECT_EQ(a[4].to_f64(), std::nullopt);  // beyond a double
  EXPECT_EQ(a[5].to_f64(), 7.0);
  // A value that holds a string is not a number, and asking for a double gives nullopt instead of
  // an error or an exception.
  EXPECT_EQ(Value("x").to_f64(), std::nullopt);
}

// The input is a std::string and not a C string because one case contains a raw zero byte and
// needs its length given explicitly.
struct ErrorCase {
  std::string input;
  std::string text;  // Error::to_string()
  Category category;
};

TEST(JsonValue, SyntaxErrorsArePlacedExactly) {
  // The two categories separate a wrong byte from a text that stops too soon: `nulx` is a syntax
  // error at its fourth byte, but `nul` could still have become `null` and is an eof error.
  const auto S = Category::syntax;
  const auto E = Category::eof;
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", E},
      {"   ", "EOF while parsing a value at line 1 column 3", E},
      {"[", "EOF while parsing a list at line 1 column 1", E},
      {"[1", "EOF while parsing a list at line 1 column 2", E},
      {"[1,", "EOF while parsing a value at line 1 column 3", E},
      {"[1,]", "trailing comma at line 1 column 4", S},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", S},
      {"[,1]", "expected value at line 1 column 2", S},
      {"{", "EOF while parsing an object at line 1 column 1", E},
      {R"({"a")", "EOF while parsing an object at line 1 column 4", E},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5", E},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", E},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7", E},
      {R"({"a":1,})", "trailing comma at line 1 column 8", S},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", S},
      {R"({"a" 1})", "expected `:` at line 1 column 6", S},
      {R"({"a":})", "expected value at line 1 column 6", S},
      {"{1:2}", "key must be a string at line 1 column 2", S},
      {"{,}", "key must be a string at line 1 column 2", S},
      {"nul", "EOF while parsing a value at line 1 column 3", E},
      {"nulx", "expected ident at line 1 column 4", S},
      {"trUe", "expected ident at line 1 column 3", S},
      {"x", "expected value at line 1 column 1", S},
      {".5", "expected value at line 1 column 1", S},
      {"+1", "expected value at line 1 column 1", S},
      {"01", "invalid number at line 1 column 2", S},
      {"-", "EOF while parsing a value at line 1 column 1", E},
      {"-a", "invalid number at line 1 column 2", S},
      {"1.", "EOF while parsing a value at line 1 column 2", E},
      {"1.a", "invalid number at line 1 column 3", S},
      {"1e", "EOF while parsing a value at line 1 column 2", E},
      {"1e+", "EOF while parsing a value at line 1 column 3", E},
      {"1ex", "invalid number at line 1 column 3", S},
      {"1 2", "trailing characters at line 1 column 3", S},
      {"[] x", "trailing characters at line 1 column 4", S},
      // JSON white space is space, tab, line feed and carriage return only.
      {"[\f]", "expected value at line 1 column 2", S},
      {"\xc2\xa0[]", "expected value at line 1 column 1", S},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1", S},
      // Strings.
      {R"("abc)", "EOF while parsing a string at line 1 column 4", E},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", S},
      {std::string("\"ab\0\"", 5),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4", S},
      {R"("\x")", "invalid escape at line 1 column 3", S},
      {R"("\)", "EOF while parsing a string at line 1 column 2", E},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6", E},
      {R"("\u12G4")", "invalid escape at line 1 column 7", S},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", S},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9", S},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", S},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13", S},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", S},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7", E},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 8", E},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4", S},
      // Several lines: the column restarts after each line feed.
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1", S},
      {"[\n1,\n2\n", "EOF while parsing a list at line 4 column 0", E},
      {"[1,\r\n  x]", "expected value at line 2 column 3", S},
      {"\n\n  \"ab", "EOF while parsing a string at line 3 column 5", E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse(c.input);
    ASSERT_FALSE(v) << to_string(*v);
    EXPECT_EQ(v.error().to_string(), c.text);
    // The category is compared apart from the text, because the message alone does not show which
    // one a caller would receive.
    EXPECT_EQ(v.error().category, c.category);
  }
}

// The path joins member names with dots and gives array positions in brackets, counted from 0.
// Here x is the second element of b, which sits in the second element of a, so the path is
// a[1].b[1]. An error at the top level has an empty path, and its text then carries no prefix.
TEST(JsonValue, ErrorPathNamesTheMemberAtFault) {
  auto v = parse(R"({"a":[1,{"b":[true,x]}]})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().path, "a[1].b[1]");
  EXPECT_EQ(v.error().to_string_with_path(), "a[1].b[1]: expected value at line 1 column 20");
  EXPECT_EQ(parse("[x]").error().to_string_with_path(), "[0]: expected value at line 1 column 2");
  EXPECT_EQ(parse("x").error().to_string_with_path(), "expected value at line 1 column 1");
}

TEST(JsonValue, TrailingTextMayBeIgnored) {
  // With Trailing::ignore reading stops after the first complete value, so what follows need not
  // be JSON. The default refuses such text but still permits white space after the value.
  auto v = parse(R"({"a":1} trailing {)", Trailing::ignore);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"a":1})");
  EXPECT_FALSE(parse(R"({"a":1} trailing {)"));
  EXPECT_TRUE(parse("[1] \t\r\n"));
}

// Well-formed UTF-8 is accepted and bad sequences refused, both in the
// word-at-a-time scan (long strings) and the byte loop (short ones, escapes).
TEST(JsonValue, ValidatesUtf8InStrings) {
  // These sit at the edges of what is permitted: the first and last character of each multi-byte
  // length, the neighbours on both sides of the surrogate range, and the last one-byte character.
  const char* accepted[] = {
      "\xc2\x80",     "\xdf\xbf",         "\xe0\xa0\x80",     "\xed\x9f\xbf", "\xee\x80\x80",
      "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\x7f",
  };
  const char* refused[] = {
      "\x80",              // lone continuation byte
      "\xc0\xaf",          // overlong
      "\xc1\xbf",          // overlong
      "\xe0\x9f\xbf",      // overlong
      "\xf0\x8f\xbf\xbf",  // overlong
      "\xed\xa0\x80",      // surrogate U+D800
      "\xed\xbf\xbf",      // surrogate U+DFFF
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfe",
      "\xff",
      "\xc2",          // truncated
      "\xe2\x82",      // truncated
      "\xf0\x9f\x98",  // truncated
      "\xc2\x41",      // lead byte without continuation
  };
  // Seventeen bytes fill two eight-byte words and begin a third, so the sequence has long plain
  // runs before and after it.
  const std::string pad(17, 'a');
  // The two loops give four settings for each sequence: short or padded, and with or without an
  // escape in front. The outcome must not depend on which scanning path meets the sequence.
  for (const std::string& around : {std::string(), pad}) {
    for (const std::string& escape : {std::string(), std::string("\\n")}) {
      for (const char* s : accepted) {
        // A truncated sequence is followed directly by the closing quote or by an `a`, and neither
        // may be taken as its continuation byte.
        const std::string text = "\"" + around + escape + s + around + "\"";
        SCOPED_TRACE(text);
        auto v = parse(text);
        ASSERT_TRUE(v) << v.error().to_string();
        // The escape is two characters in the JSON text but one line feed in the decoded string,
        // so the expected value is built separately from the input.
        EXPECT_EQ(v->as_string(), around + (escape.empty() ? "" : "\n") + s + around);
      }
      for (const char* s : refused) {
        const std::string text = "\"" + around + escape + s + around + "\"";
        SCOPED_TRACE(text);
        auto v = parse(text);
        ASSERT_FALSE(v);
        // Reported after the closing quote.
        EXPECT_EQ(v.error().to_string(),
                  "invalid unicode code point at line 1 column " + std::to_string(text.size()));
      }
    }
  }
}

// Repeats `open` and `close` `depth` times around `inner`: depth 2 with brackets and "1" gives
// [[1]]. An `open` that starts two containers adds two levels for each repeat.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonValue, NestsAtMost127Deep) {
  // The literal depths below rest on this value, so a changed limit stops the test here.
  ASSERT_EQ(max_depth, 127u);
  EXPECT_TRUE(parse(nested(127, "[", "", "]")));
  EXPECT_TRUE(parse(nested(127, R"({"a":)", "1", "}")));
  // Sixty-three repeats of an array holding an object make 126 levels, and the inner [] is the
  // 127th. In the line above, the inner 1 is a scalar and adds no level.
  EXPECT_TRUE(parse(nested(63, R"([{"a":)", "[]", "}]")));

  auto arrays = parse(nested(128, "[", "", "]"));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().to_string(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(arrays.error().category, Category::syntax);

  // Objects and arrays share the one depth count: the 128th opening brace is refused just as the
  // 128th bracket was.
  auto objects = parse(nested(128, R"({"a":)", "{}", "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");

  // Hostile depth is refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1a\x1f", R"("\u0001\u000b\u000e\u001a\u001f")"},
      {" ~\x7f", "\" ~\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff\x80", "\"\xff\x80\""},  // bytes pass through as they are
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    std::string s;
    write_string(s, in);
    EXPECT_EQ(s, out);
  }
}

// Every position of a string long enough for the word-at-a-time scan, with a
// byte that needs an escape and a non-ASCII one next to it.
TEST(JsonWriter, EscapesAtEveryPositionOfLongStrings) {
  const std::pair<std::string, std::string> specials[] = {
      {"\n", "\\n"},    {"\"", "\\\""}, {"\\", "\\\\"},   {"\x1f", "\\u001f"},
      {"\x80", "\x80"}, {"\x20", " "},  {"\x7f", "\x7f"},
  };
  for (const auto& [raw, escaped] : specials) {
    // Head and tail together are always 24 bytes, so the string keeps its length of 27 while the
    // special byte moves from offset 0 to 24. At 3, for example, it follows three x and precedes
    // the two-byte character and 21 y.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string head(at, 'x'), tail(24 - at, 'y');
      std::string s;
      write_string(s, head + raw + "\xc3\xa9" + tail);
      EXPECT_EQ(s, "\"" + head + escaped + "\xc3\xa9" + tail + "\"") << "at " << at;
    }
  }
}

// All 128 characters go through one string, the zero character included, which std::string holds
// like any other. No raw control byte may remain in the output, since the reader would refuse it.
TEST(JsonWriter, EveryAsciiCharacterRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string s;
  write_string(s, all);
  // char may be signed, so the cast makes the comparison one of byte values from 0 to 255.
  for (char c : s) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
  auto v = parse(s);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->as_string(), all);
}

// In these cases magnitudes from 1e-5 up to, but not including, 1e16 are written without an
// exponent, and whole numbers get ".0" so that they still look like doubles. Outside that range an
// exponent is used, with no plus sign: 1e-5 is 0.00001, but 1e-6 stays 1e-6. Zero keeps its sign.
TEST(JsonWriter, DoublesAreShortestWithFractionOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e17, "1e17"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e30, "1e30"},
      {-1e30, "-1e30"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(format_double(v), text);
    // A double stored in a Value must come out in the same text as from format_double.
    EXPECT_EQ(to_string(Value(v)), text);
  }
}

TEST(JsonWriter, DoublesReadBackToTheSameBits) {
  // The fixed seed makes each run test the same numbers. Random bits, unlike evenly spread values,
  // reach very small and very large exponents as well.
  std::mt19937_64 rng(20240531);
  for (int i = 0; i < 200'000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // About one bit pattern in 2048 is an infinity or not a number; these have no JSON number form
    // and are skipped.
    if (!std::isfinite(v)) continue;
    const std::string s = format_double(v);
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
    const double back = std::strtod(s.c_str(), nullptr);
    // Bits are compared because == would treat -0.0 and 0.0 as equal and hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << s;
    auto parsed = parse(s);  // and it is a JSON number of our grammar
    ASSERT_TRUE(parsed && parsed->is_number()) << s;
  }
}

// The caller gives only the structure, with key() before each value in an object and each begin
// matched by its end; the Writer puts in the commas and colons. The expected text is one document,
// so a separator lost or doubled after any kind of value shows up.
TEST(JsonWriter, WriterSeparatesAndWritesNonFiniteAsNull) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.i64(-3);
  w.u64(UINT64_MAX);
  w.f64(2.0);
  w.f64(std::nan(""));
  w.f64(-INFINITY);
  w.number_text("1.50");
  w.boolean(false);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b\n");
  w.string("x\"");
  w.key("c");
  // Raw text goes in as it stands, whereas value() below writes a parsed value and so puts x
  // before y.
  w.raw_value(R"({"z":[]})");
  w.key("d");
  w.value(*parse(R"({"y":1,"x":[1.0]})"));
  w.end_object();
  EXPECT_EQ(out, R"({"a":[-3,18446744073709551615,2.0,null,null,1.50,false,null,{}],"b\n":"x\"",)"
                 R"("c":{"z":[]},"d":{"x":[1.0],"y":1}})");
  // The Value constructor applies the same rule as f64(): a double that JSON cannot express
  // becomes null.
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(INFINITY).is_null());
}

}  // namespace
