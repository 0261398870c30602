/*
 * Pins down how request text becomes values and how failures become HTTP answers. Raw bytes pass
 * through percent decoding and UTF-8 checks, on which path parameters and query filters are then
 * judged. Decoders hand back either a value or a complete `Answer` to send, so the tests compare
 * status, headers and body together. The exact wording of those bodies is therefore part of what
 * is kept. The tests share no state and may run in any order.
 */
#include "wem/server/decode.hpp"

#include <gtest/gtest.h>

#include "wem/server/api_error.hpp"
#include "wem/server/query.hpp"

namespace {
using namespace wem::server;
using wem::EngineError;

TEST(DecodeTest, JsonContentTypes) {
  // Case, parameters and outer white space don't matter, and a `+json` suffix counts as JSON.
  for (std::string_view ok :
       {"application/json", "application/json; charset=utf-8", "Application/JSON",
        "application/problem+json", " application/vnd.api+json ;q=1"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // The suffix needs a name before it, so `application/+json` fails, and the subtype must match to
  // its end, so `application/jsonx` does too.
  for (std::string_view bad :
       {"", "text/json", "application/jsonx", "application/+json", "application/json-seq",
        "application", "text/plain", "application/x json", "json"})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;

  // An empty optional means a missing header here, while an empty result means the request may go
  // on.
  auto rejected = reject_content_type(std::nullopt);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (Answer{415,
                               {{"content-type", "text/plain; charset=utf-8"}},
                               "Expected request with `Content-Type: application/json`"}));
  EXPECT_FALSE(reject_content_type("application/json"));
}

TEST(DecodeTest, PercentDecodingAndUtf8) {
  // Broken escapes stay as written: `%zz` has no hex digits and `%4` ends too early.
  EXPECT_EQ(percent_decode("a+b%20c%2Fd%zz%4", false), "a+b c/d%zz%4");
  // A `+` turns into a space only in form mode; `%2B` must still yield a plus, so decoded output
  // must not be scanned for `+` again.
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a byte UTF-8 never uses, an overlong NUL, the surrogate U+D800, U+110000 (just past
  // the last code point), and a sequence cut short.
  for (std::string_view bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad));
  // One replacement per maximal invalid subpart.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82"
                       "c\xF0\x9F\x98"),
            "a\uFFFD"
            "b\uFFFD"
            "c\uFFFD");
  // 0xC0 can begin no valid sequence, so both bytes are replaced separately, unlike the cut-off
  // `E2 82` above, which gives one.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\uFFFD\uFFFD");
}

TEST(DecodeTest, PathParameters) {
  EXPECT_EQ(decode_path_param("run_1", "run_id"), "run_1");
  EXPECT_EQ(decode_path_param("%20", "run_id"), " ");
  EXPECT_EQ(decode_path_param("a+b%C3%A9", "run_id"), "a+b\xC3\xA9");
  // Invalid UTF-8 in a path is refused, whereas form pairs replace it with U+FFFD.
  auto bad = decode_path_param("%FF", "source_id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Answer{400,
                                 {{"content-type", "text/plain; charset=utf-8"}},
                                 "Invalid URL: Invalid UTF-8 in `source_id`"}));
}

TEST(QueryTest, FormPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between `&` vanish, but an empty name is kept. Only the first `=` splits, so
  // `d=e=f` gives `d` and `e=f`; repeated names stay in order.
  EXPECT_EQ(
      parse_form_urlencoded("a=1&&b&c=x+y%21&=v&a=%FF&d=e=f"),
      (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"", "v"}, {"a", "\uFFFD"}, {"d", "e=f"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(QueryTest, Filters) {
  struct Case {
    std::string_view query;
    // Empty when the field is absent; a field present without a value gives an empty string.
    std::optional<std::string> value;
  };
  // Names are decoded before they are compared: `project%5Fid` matches because `%5F` is an
  // underscore.
  const std::vector<Case> cases = {
      {"", std::nullopt},      {"run_id=r", std::nullopt}, {"project_id=p_1", "p_1"},
      {"project_id=", ""},     {"project_id", ""},         {"x=1&project_id=a+b%2B&y", "a b+"},
      {"project%5Fid=q", "q"},
  };
  for (const Case& c : cases) {
    auto v = decode_query_filter(c.query, "project_id");
    ASSERT_TRUE(v) << c.query;
    EXPECT_EQ(*v, c.value) << c.query;
  }
  // Repeating the field is an error even when both values agree.
  auto dup = decode_query_filter("project_id=a&project_id=a", "project_id");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(),
            (Answer{400,
                    {{"content-type", "text/plain; charset=utf-8"}},
                    "Failed to deserialize query string: duplicate field `project_id`"}));
}

TEST(ApiErrorTest, StatusAndBodyPerVariant) {
  struct Case {
    EngineError error;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {EngineError::auth_session_unavailable(), 500,
       R"({"error":"authentication sessions are temporarily unavailable"})"},
      {EngineError::ui_bootstrap("bad document"), 400, R"({"error":"bad document"})"},
      {EngineError::invalid_input(
           "table read exceeded 30 seconds; narrow run/source/field selection"),
       400,
       R"({"error":"invalid input: table read exceeded 30 seconds; narrow run/source/field selection"})"},
      {EngineError::protocol(wem::ProtocolError::empty("run_id")), 400,
       R"({"error":"protocol error: run_id must not be empty"})"},
      {EngineError::sqlite(19, "UNIQUE constraint failed: projects.name"), 500,
       R"({"error":"storage error: UNIQUE constraint failed: projects.name"})"},
      {EngineError::io(std::make_error_code(std::errc::permission_denied), "x"), 500,
       R"({"error":"I/O error: x: Permission denied"})"},
      {EngineError::json(wem::json::Error{wem::json::Category::data, "m", "", 1, 2}), 500,
       R"({"error":"serialization error: m at line 1 column 2"})"},
      {EngineError::http("connect failed"), 500, R"({"error":"HTTP error: connect failed"})"},
      {EngineError::runtime("task panicked"), 500, R"({"error":"runtime error: task panicked"})"},
      {EngineError::invalid_input("say \"hi\"\\\n\x01 \xC3\xA9"), 400,
       R"({"error":"invalid input: say \"hi\"\\\n\u0001 )"
       "\xC3\xA9"
       R"("})"},
  };
  for (const Case& c : cases) {
    Answer a = ApiError(c.error).into_response();
    EXPECT_EQ(a, (Answer{c.status, {{"content-type", "application/json"}}, c.body}))
        << c.error.to_string();
  }

  // `revision` goes in before `panels`, yet the expected body lists keys alphabetically, so output
  // doesn't depend on insertion order.
  wem::json::Object doc;
  doc.insert_or_assign("revision", wem::json::Value(std::int64_t{3}));
  doc.insert_or_assign("panels", wem::json::Value(wem::json::Array{}));
  Answer conflict =
      ApiError(EngineError::ui_conflict("stale revision", wem::json::Value(doc))).into_response();
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"current":{"panels":[],"revision":3},"error":"stale revision"})");
}

}  // namespace
