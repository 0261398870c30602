// The JSONTestSuite parsing corpus (MIT, see data/json-parsing/LICENSE):
// y_ documents must be read, n_ documents refused, and the i_ documents,
// which the corpus leaves to each reader, behave as listed below.
//
// Where our rules differ from what a reader is commonly expected to do:
// - nesting deeper than 127 levels is refused (i_structure_500_nested_arrays);
// - numbers are kept as their text, so numbers beyond a double or beyond
//   64 bits are read without error and written back unchanged (i_number_*);
//   only -0 is rewritten, as 0;
// - a repeated key keeps the later value (y_object_duplicated_key).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "wem/core/json.hpp"

namespace {
using namespace wem::json;
namespace fs = std::filesystem;

// The outcome wanted for one i_ document. `accepted` is compared with whether parse() succeeds;
// `reason` is only printed when that comparison fails.
struct Implementation {
  const char* file;
  bool accepted;
  const char* reason;
};

constexpr const char* kept_text = "number kept as its text";
constexpr const char* lone_surrogate = "\\u escape with a lone or mismatched surrogate";
constexpr const char* bad_utf8 = "string bytes are not well-formed UTF-8";
constexpr const char* not_utf8 = "document is not UTF-8 (or starts with a byte order mark)";

// This list and the i_ files on disk must match both ways: a file without an entry fails the
// outcome test, and so does an entry without a file.
const Implementation implementation_defined[] = {
    {"i_number_double_huge_neg_exp.json", true, kept_text},
    {"i_number_huge_exp.json", true, kept_text},
    {"i_number_neg_int_huge_exp.json", true, kept_text},
    {"i_number_pos_double_huge_exp.json", true, kept_text},
    {"i_number_real_neg_overflow.json", true, kept_text},
    {"i_number_real_pos_overflow.json", true, kept_text},
    {"i_number_real_underflow.json", true, kept_text},
    {"i_number_too_big_neg_int.json", true, kept_text},
    {"i_number_too_big_pos_int.json", true, kept_text},
    {"i_number_very_big_negative_int.json", true, kept_text},
    {"i_object_key_lone_2nd_surrogate.json", false, lone_surrogate},
    {"i_string_1st_surrogate_but_2nd_missing.json", false, lone_surrogate},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false, lone_surrogate},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false, lone_surrogate},
    {"i_string_incomplete_surrogate_pair.json", false, lone_surrogate},
    {"i_string_incomplete_surrogates_escape_valid.json", false, lone_surrogate},
    {"i_string_invalid_lonely_surrogate.json", false, lone_surrogate},
    {"i_string_invalid_surrogate.json", false, lone_surrogate},
    {"i_string_inverted_surrogates_U+1D11E.json", false, lone_surrogate},
    {"i_string_lone_second_surrogate.json", false, lone_surrogate},
    {"i_string_UTF-8_invalid_sequence.json", false, bad_utf8},
    {"i_string_UTF8_surrogate_U+D800.json", false, bad_utf8},
    {"i_string_invalid_utf-8.json", false, bad_utf8},
    {"i_string_iso_latin_1.json", false, bad_utf8},
    {"i_string_lone_utf8_continuation_byte.json", false, bad_utf8},
    {"i_string_not_in_unicode_range.json", false, bad_utf8},
    {"i_string_overlong_sequence_2_bytes.json", false, bad_utf8},
    {"i_string_overlong_sequence_6_bytes.json", false, bad_utf8},
    {"i_string_overlong_sequence_6_bytes_null.json", false, bad_utf8},
    {"i_string_truncated-utf-8.json", false, bad_utf8},
    {"i_string_UTF-16LE_with_BOM.json", false, not_utf8},
    {"i_string_utf16BE_no_BOM.json", false, not_utf8},
    {"i_string_utf16LE_no_BOM.json", false, not_utf8},
    {"i_structure_UTF-8_BOM_empty_object.json", false, not_utf8},
    {"i_structure_500_nested_arrays.json", false, "nested deeper than 127 levels"},
};

// The macro must be defined by the build and name the directory that holds json-parsing.
const fs::path suite_dir = fs::path(WEM_TESTDATA_DIR) / "json-parsing";

// Binary mode keeps carriage returns and malformed bytes as they are on disk. A file that cannot
// be opened gives an empty string, which parse() then refuses as an early end of text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every document of the corpus, by file name.
std::map<std::string, std::string> load_suite() {
  std::map<std::string, std::string> docs;
  for (const auto& entry : fs::directory_iterator(suite_dir)) {
    const std::string name = entry.path().filename().string();
    // The extension test leaves out LICENSE. The map sorts by name, so the documents are visited
    // in the same order whatever order the directory gives.
    if (entry.path().extension() == ".json") docs.emplace(name, read_file(entry.path()));
  }
  return docs;
}

TEST(JsonSuite, EveryDocumentHasTheExpectedOutcome) {
  // Stops here when the corpus is not in place, before directory_iterator throws on a directory
  // that does not exist.
  ASSERT_TRUE(fs::exists(suite_dir / "LICENSE")) << suite_dir;
  const auto docs = load_suite();
  // Only i_ files are checked against a list, so without this count a lost y_ or n_ document would
  // go unnoticed.
  ASSERT_EQ(docs.size(), 318u) << "the corpus is incomplete";

  // The pointers refer to the static table above. Each entry is erased once its file has been
  // seen, so what remains at the end has no file.
  std::map<std::string, const Implementation*> listed;
  for (const auto& i : implementation_defined) listed.emplace(i.file, &i);

  for (const auto& [name, text] : docs) {
    SCOPED_TRACE(name);
    auto v = parse(text);
    // The first letter of the file name selects the rule. The streamed operands are evaluated only
    // when the expectation fails, so error() is called only on a refused document and *v only on
    // an accepted one.
    switch (name[0]) {
      case 'y': EXPECT_TRUE(v) << v.error().to_string(); break;
      case 'n': EXPECT_FALSE(v) << "accepted as " << to_string(*v); break;
      case 'i': {
        auto it = listed.find(name);
        // This must hold before `it` is dereferenced. As an ASSERT it leaves the whole test, so
        // the documents after an unlisted one are not visited.
        ASSERT_NE(it, listed.end()) << "not listed";
        EXPECT_EQ(bool(v), it->second->accepted) << it->second->reason;
        listed.erase(it);
        break;
      }
      default: ADD_FAILURE() << "unexpected file";
    }
  }
  for (const auto& [name, _] : listed) ADD_FAILURE() << name << " is listed but missing";
}

// Writing must reach a fixed point: the written text reads back to an equal value, and writing
// that value gives the same text again. The text is not compared with the document itself, because
// white space, key order and escapes may change on the first pass.
TEST(JsonSuite, AcceptedDocumentsSurviveWriteAndRead) {
  for (const auto& [name, text] : load_suite()) {
    auto v = parse(text);
    // Refused documents have nothing to write; whether the refusal was right is decided by the
    // outcome test.
    if (!v) continue;
    SCOPED_TRACE(name);
    const std::string once = to_string(*v);
    auto again = parse(once);
    ASSERT_TRUE(again) << again.error().to_string() << " in " << once;
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_string(*again), once);
  }
}

TEST(JsonSuite, OurOwnRulesOnSelectedDocuments) {
  // Each pair is a file and the exact text written after reading it. 1E22 keeps its capital E and
  // 123123e100000 keeps its digits because numbers are carried as text, while the negative zero
  // comes out as 0.
  const std::pair<const char*, const char*> cases[] = {
      {"y_object_duplicated_key.json", R"({"a":"c"})"},
      {"y_number_negative_zero.json", "[0]"},
      {"y_number_real_capital_e.json", "[1E22]"},
      {"i_number_real_pos_overflow.json", "[123123e100000]"},
      {"i_number_very_big_negative_int.json",
       "[-237462374673276894279832749832423479823246327846]"},
  };
  for (const auto& [name, written] : cases) {
    auto v = parse(read_file(suite_dir / name));
    // An unreadable file arrives here as empty text and fails, before *v is used.
    ASSERT_TRUE(v) << name;
    EXPECT_EQ(to_string(*v), written) << name;
  }
  // The first 127 brackets open the permitted levels, and the 128th, at column 128, is the one
  // refused.
  EXPECT_EQ(parse(read_file(suite_dir / "i_structure_500_nested_arrays.json")).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
}

// Cutting a document anywhere must give an error placed inside the text (or a
// shorter valid document), never a crash or a read past the end.
TEST(JsonSuite, EveryPrefixIsReadSafely) {
  for (const auto& [name, text] : load_suite()) {
    // Each prefix is read from its start, so the work grows with the square of the length. With
    // the cap, one document costs at most 4096 * 4095 / 2, about 8.4 million bytes.
    const std::size_t limit = std::min<std::size_t>(text.size(), 4096);
    for (std::size_t n = 0; n < limit; ++n) {
      // A copy and not a view into `text`: a read past the cut would leave the string instead of
      // quietly meeting the rest of the document.
      const std::string prefix = text.substr(0, n);
      auto v = parse(prefix);
      if (v) continue;
      const std::size_t lines =
          static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
      ASSERT_LE(v.error().line, lines + 1) << name << " cut at " << n;
      ASSERT_LE(v.error().column, n) << name << " cut at " << n;
    }
  }
}

}  // namespace
