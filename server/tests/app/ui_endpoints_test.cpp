// The UI endpoints through the whole chain: the browser cookie, saves that
// never reach the store, the page with its theme, and "no-store" on every
// answer.
#include <gtest/gtest.h>

#include <regex>

#include "access_support.hpp"
#include "wem/server/ui.hpp"

namespace wem::server {
namespace {
using namespace tests;

// Gives each test a new router under a default policy. Requests within one test go through that
// same router, so a cookie issued by bootstrap() and the revisions saved with it carry over from
// one step to the next.
class UiEndpointsTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    router_ = router(AccessPolicy());
  }
  // Without headers the request has no cookie, which is what makes the answer set one.
  Answer state(Headers headers = {}) {
    return send(*router_, hosted("GET", "/api/ui/state", headers));
  }
  // A new browser's cookie pair, checked for its form.
  std::string bootstrap() {
    const Answer answer = state();
    // Kept in a named string because the match below holds iterators into it. A missing header
    // becomes empty text and fails the form check.
    const std::string set(answer.header("set-cookie").value_or(""));
    static const std::regex form(
        "wem_browser=(browser_[0-9a-f]{32}); HttpOnly; SameSite=Strict; Path=/; "
        "Max-Age=31536000");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(set, match, form)) << set;
    // Returns just the name and value, ready to send back as a cookie header, without the
    // attributes. After a failed match the value is empty.
    return "wem_browser=" + match[1].str();
  }
  // Sends a save with the origin and content type already in place. Extra headers are appended,
  // not substituted, so passing either of those two again would send it twice.
  Answer put(std::string path, std::string body, Headers more = {}) {
    Headers headers = {{"origin", own_origin}, {"content-type", "application/json"}};
    headers.insert(headers.end(), more.begin(), more.end());
    return send(*router_, hosted("PUT", std::move(path), std::move(headers), std::move(body)));
  }
  std::shared_ptr<runtime::Router> router_;
};

TEST_F(UiEndpointsTest, TheCookieNamesOneBrowser) {
  const std::string cookie = bootstrap();
  // A cookie is known only if exactly one well-formed wem_browser pair arrives. Repeating it, in
  // one header or in two, counts as unknown even when both values agree. An unknown browser still
  // gets 200, along with a new cookie.
  const struct {
    Headers headers;
    bool known;
  } cases[] = {
      {{{"cookie", cookie}}, true},
      {{{"cookie", "a=1;  " + cookie}}, true},
      // Another application's unreadable pair hides nothing.
      {{{"cookie", "other=\xC3\xA9"}, {"cookie", cookie}}, true},
      {{{"cookie", "other=\xC3\xA9; " + cookie}}, true},
      {{{"cookie", cookie + "; " + cookie}}, false},
      {{{"cookie", cookie}, {"cookie", cookie}}, false},
      {{{"cookie", "wem_browser =" + cookie.substr(12)}}, false},
      {{{"cookie", "wem_browser=browser_X"}}, false},
  };
  for (const auto& c : cases) {
    const Answer answer = state(c.headers);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(header_count(answer, "set-cookie"), c.known ? 0u : 1u) << c.headers.back().second;
  }
}

TEST_F(UiEndpointsTest, SavesReadTheBodyFirst) {
  const std::string cookie = bootstrap();
  runtime::Request too_large =
      hosted("PUT", "/api/ui/workspaces",
             {{"origin", own_origin}, {"content-type", "application/json"}, {"cookie", cookie}});
  // Marks the body as over the limit without sending a large one; the handler must report this
  // before it looks at any JSON.
  too_large.body.status = BodyRead::Status::too_large;
  Answer answer = send(*router_, std::move(too_large));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, R"({"error":"Failed to buffer the request body: length limit exceeded"})");
  EXPECT_EQ(answer.header("cache-control"), "no-store");

  // The cookie is valid here, so the refusal can only come from the unknown field x.
  answer = put("/api/ui/workspaces", R"({"revision":0,"mutation_id":"m","sets":[],"x":1})",
               {{"cookie", cookie}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with(
      R"({"error":"Failed to deserialize the JSON body into the target type: x: unknown field)"))
      << answer.body;

  // Without a cookie a well-formed save reaches the store, which refuses it.
  answer = put("/api/ui/browser",
               R"({"revision":0,"mutation_id":"m","theme":"dark","sidebar_width":300,)"
               R"("selected":{},"run_colors":{}})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body,
            R"({"error":"missing, invalid, or unknown wem_browser cookie; GET /api/ui/state to )"
            R"(bootstrap before retrying"})");

  // The same body as before, now with the cookie: revision 0 matches a browser that has saved
  // nothing, and the save moves it to 1.
  answer = put("/api/ui/browser",
               R"({"revision":0,"mutation_id":"m","theme":"dark","sidebar_width":300,)"
               R"("selected":{},"run_colors":{}})",
               {{"cookie", cookie}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"revision":1,"theme":"dark","sidebar_width":300,"selected":{},"run_colors":{}})");
  // Still claims revision 0 while the store is at 1, and the new mutation_id makes it a separate
  // save. The conflict answer returns the stored state, whose theme is still dark.
  answer = put("/api/ui/browser",
               R"({"revision":0,"mutation_id":"n","theme":"light","sidebar_width":300,)"
               R"("selected":{},"run_colors":{}})",
               {{"cookie", cookie}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body,
            R"({"current":{"revision":1,"run_colors":{},"selected":{},"sidebar_width":300,)"
            R"("theme":"dark"},"error":"stale revision; preserve your draft and reconcile with )"
            R"(current"})");
}

TEST_F(UiEndpointsTest, ThePageWearsTheBrowsersTheme) {
  // Each marker appears twice, so the test can tell replacing the first occurrence from replacing
  // them all.
  const std::string page =
      R"(<html data-theme="light"><meta content="#f6f7f9"> data-theme="light" content="#f6f7f9")";
  std::ofstream(ui_ / "index.html") << page;
  const std::string cookie = bootstrap();
  // Nothing has been saved for this browser yet, so the page comes back byte for byte.
  Answer answer = send(*router_, hosted("GET", "/wem/runs/1", {{"cookie", cookie}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, page);
  EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.header("cache-control"), "no-store");

  // The rest of the test depends on the dark theme being stored, so a failed save ends it here.
  ASSERT_EQ(put("/api/ui/browser",
                R"({"revision":0,"mutation_id":"m","theme":"dark","sidebar_width":300,)"
                R"("selected":{},"run_colors":{}})",
                {{"cookie", cookie}})
                .status,
            200);
  // The first data-theme and the first colour change to their dark values; the later copies, plain
  // text in the page, stay light.
  answer = send(*router_, hosted("GET", "/wem", {{"cookie", cookie}}));
  EXPECT_EQ(
      answer.body,
      R"(<html data-theme="dark"><meta content="#171b23"> data-theme="light" content="#f6f7f9")");

  // The page is read again for each request, so removing the file shows up at once as a 500. This
  // step comes last because the earlier ones need the file.
  std::filesystem::remove(ui_ / "index.html");
  answer = send(*router_, hosted("GET", "/wem/", {{"cookie", cookie}}));
  EXPECT_EQ(answer.status, 500);
  // Only the prefix is compared, as the rest of an I/O message depends on the system.
  EXPECT_TRUE(answer.body.starts_with(R"({"error":"I/O error: )")) << answer.body;
  EXPECT_EQ(answer.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace wem::server
