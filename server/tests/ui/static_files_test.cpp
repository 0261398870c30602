/*
 * Runs serve_directory against a small real directory tree and checks status, body and headers for
 * plain, ranged and conditional requests. The fixture makes the tree before each test and removes
 * it afterwards, and its get helper builds the request in memory, so no socket is involved. The
 * date tests at the end cover the formatter and parser that the conditional requests depend on.
 */
#include "wem/server/static_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wem::server {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "ui" / "sub");
    write(root_ / "ui" / "app.js", "0123456789");
    write(root_ / "ui" / "sub" / "index.html", "<p>sub</p>");
    write(root_ / "ui" / "IMAGE.PNG", "png");
    write(root_ / "ui" / "blob", "b");
    // Lies beside the served directory, so a path that climbs out would reach an existing file; a
    // 404 then shows a refusal and not just an absent name.
    write(root_ / "secret", "secret");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& file, std::string_view content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a test reads the file.
    std::ofstream(file) << content;
  }

  Answer get(std::string_view rest, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string method = "GET") {
    runtime::Request request;
    request.method = std::move(method);
    // The handler gets both the full path and the part after the prefix; the redirect test expects
    // the prefix back in its location.
    request.path = "/assets" + std::string(rest);
    request.headers = std::move(headers);
    return serve_directory(root_ / "ui", rest, request);
  }

  // The process id keeps test processes that run at the same time out of each other's tree.
  fs::path root_ = fs::temp_directory_path() / ("wem-static-" + std::to_string(::getpid()));
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndIndex) {
  struct Case {
    const char* rest;
    int status;
    const char* body;
    const char* type;  // "" when the answer has none
  };
  // The type follows the extension whatever its case, with a generic one when there is none. Empty
  // and "." segments are skipped, and %61 decodes to "a". A trailing slash asks for index.html in
  // a directory, so it turns an existing file into a 404.
  const Case cases[] = {
      {"/app.js", 200, "0123456789", "text/javascript"},
      {"/IMAGE.PNG", 200, "png", "image/png"},
      {"/blob", 200, "b", "application/octet-stream"},
      {"/sub/", 200, "<p>sub</p>", "text/html"},
      {"//sub/./index.html", 200, "<p>sub</p>", "text/html"},
      {"/%61pp.js", 200, "0123456789", "text/javascript"},
      {"/missing.js", 404, "", ""},
      {"/app.js/", 404, "", ""},
      {"/", 404, "", ""},  // a directory without index.html
  };
  for (const Case& c : cases) {
    const Answer answer = get(c.rest);
    EXPECT_EQ(answer.status, c.status) << c.rest;
    EXPECT_EQ(answer.body, c.body) << c.rest;
    EXPECT_EQ(answer.header("content-type").value_or(""), c.type) << c.rest;
  }
}

TEST_F(StaticFilesTest, NoPathLeavesTheDirectory) {
  // Escapes must be decoded before the check: %2e is a dot, %2f a slash, %5c a backslash. The last
  // row has a NUL, at which a C string would end and name the existing app.js.
  for (const char* rest :
       {"/../secret", "/sub/../../secret", "/%2e%2e/secret", "/%2E%2E%2Fsecret", "/..%2fsecret",
        "/sub%2f..%2f..%2fsecret", "/..%5csecret", "/%5c..%5csecret", "/app.js%00.png"}) {
    const Answer answer = get(rest);
    EXPECT_EQ(answer.status, 404) << rest;
    EXPECT_EQ(answer.body, "") << rest;
  }
}

TEST_F(StaticFilesTest, DirectoryWithoutSlashRedirects) {
  // Without the final slash a browser would resolve the page's relative links against the parent
  // directory.
  const Answer answer = get("/sub");
  EXPECT_EQ(answer.status, 307);
  EXPECT_EQ(answer.header("location"), std::optional<std::string_view>("/assets/sub/"));
}

TEST_F(StaticFilesTest, OnlyReadMethods) {
  const Answer answer = get("/app.js", {}, "POST");
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.header("allow"), std::optional<std::string_view>("GET,HEAD"));
  EXPECT_EQ(get("/app.js", {}, "HEAD").status, 200);
}

TEST_F(StaticFilesTest, SingleRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  // The file has 10 bytes, so the last position is 9. "-3" starts at 10 - 3 = 7, and an end of 100
  // is cut to 9. A start at 10 or a suffix of zero bytes selects nothing and gives 416.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},  {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=4-2", 200, "0123456789", ""},      // invalid: ignored
      {"items=0-1", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    const Answer answer = get("/app.js", {{"range", c.range}});
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
    EXPECT_EQ(answer.header("content-range").value_or(""), c.content_range) << c.range;
  }
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  const Answer plain = get("/app.js");
  const std::string modified(plain.header("last-modified").value());
  const auto time = parse_http_date(modified);
  ASSERT_TRUE(time);
  EXPECT_EQ(format_http_date(*time), modified);
  // One second is the smallest step the header can express, so this tests right next to the
  // boundary. An equal date counts as not modified: 304 for if-modified-since, 200 for
  // if-unmodified-since. A date that does not parse is ignored.
  const std::string earlier = format_http_date(*time - 1);

  EXPECT_EQ(get("/app.js", {{"if-modified-since", modified}}).status, 304);
  EXPECT_EQ(get("/app.js", {{"if-modified-since", earlier}}).status, 200);
  EXPECT_EQ(get("/app.js", {{"if-modified-since", "yesterday"}}).status, 200);
  EXPECT_EQ(get("/app.js", {{"if-unmodified-since", earlier}}).status, 412);
  EXPECT_EQ(get("/app.js", {{"if-unmodified-since", modified}}).status, 200);
}

TEST(HttpDateTest, KnownDates) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
            std::optional<std::time_t>(784111777));
  // The older form with a full weekday name and a two-digit year is not accepted.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
}

}  // namespace
}  // namespace wem::server
