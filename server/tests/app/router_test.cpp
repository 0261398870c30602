/*
 * Checks how a router picks a handler for a method and path, what it answers when none fits, and
 * how layers and body refusals surround those answers. Handlers made by answering() echo their own
 * name and the captured parameters, so an answer's body shows which route ran. sample() builds the
 * table that the first four tests share, and run() sends one request through dispatch() on a fresh
 * runtime and waits for the result. The last test uses the daemon's own application() router
 * instead, built over a temporary directory.
 */
#include "wem/server/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "wem/engine/engine.hpp"
#include "wem/runtime/runtime.hpp"

namespace wem::server {
namespace {

namespace asio = boost::asio;

// Makes a handler whose 200 answer spells out the match: the name, then " key=value" for each
// parameter. For example, "index*" on /wem/a/b/c yields "index* path=a/b/c". The name lives in the
// lambda's closure, which the coroutine reads when it runs, so the router holding the handler must
// outlive the dispatch.
runtime::Handler answering(std::string name) {
  return [name](const runtime::Request& request) -> asio::awaitable<Answer> {
    std::string body = name;
    for (const auto& [key, value] : request.params) body += " " + key + "=" + value;
    co_return Answer{200, {}, body};
  };
}

// Blocks until the answer is ready, which keeps the referenced router alive for the whole
// coroutine. Each call starts its own runtime, so calls share nothing but the router.
Answer run(const runtime::Router& router, std::string method, std::string path) {
  // A runtime with its blocking pool, where the UI page is read.
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  runtime::Runtime runtime(std::move(options));
  runtime.start();
  runtime::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  // Copied from request.path because the path argument has already been moved from.
  request.target = request.path;
  // A loopback host, which the daemon's access guard admits without a token.
  request.headers.emplace_back("host", "127.0.0.1");
  auto future =
      asio::co_spawn(runtime.context(), router.dispatch(std::move(request)), asio::use_future);
  // With use_future, an exception thrown inside the coroutine is rethrown here and fails the
  // calling test.
  return future.get();
}

// The patterns overlap on purpose: /wem, /wem/ and the wildcard differ by little more than a
// slash, /api/runs has two methods, and "latest" competes with :id. Changing an entry shifts the
// expected bodies and allow lists in the tests below.
runtime::Router sample() {
  runtime::Router router;
  router.route("/", "GET", answering("root"));
  router.route("/wem", "GET", answering("index"));
  router.route("/wem/", "GET", answering("index/"));
  router.route("/wem/*path", "GET", answering("index*"));
  // A service is registered without a method, so it also takes DELETE, and it sees the remainder
  // of the path as the parameter "rest".
  router.service("/assets", answering("assets"));
  router.route("/api/runs", "GET", answering("runs"));
  router.route("/api/runs", "POST", answering("create"));
  // The 10 is this route's body limit; the other routes leave it at the default.
  router.route("/api/runs/:run_id", "PATCH", answering("update"), 10);
  router.route("/api/snapshots/:id", "GET", answering("snapshot"));
  router.route("/api/snapshots/latest", "POST", answering("latest"));
  return router;
}

TEST(RouterTest, MatchesByPatternThenMethod) {
  const runtime::Router router = sample();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The rows pin down the edges of matching. HEAD is answered by the GET handler, body included. A
  // prefix counts only at a segment boundary, so /wemx and /assetsx are not found. An empty
  // segment does not fill a parameter, so /api/runs/ is 404, and r%201 reaches the handler still
  // encoded. The last row shows that the pattern is chosen before the method: the literal "latest"
  // has no GET, and the router does not fall back to :id.
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"HEAD", "/", 200, "root"},
      {"GET", "/wem", 200, "index"},
      {"GET", "/wem/", 200, "index/"},
      {"GET", "/wem/a/b/c", 200, "index* path=a/b/c"},
      {"GET", "/wemx", 404, R"({"error":"not found"})"},
      {"DELETE", "/assets", 200, "assets rest="},
      {"GET", "/assets/x/y.js", 200, "assets rest=/x/y.js"},
      {"GET", "/assetsx", 404, R"({"error":"not found"})"},
      {"POST", "/api/runs", 200, "create"},
      {"PATCH", "/api/runs/r%201", 200, "update run_id=r%201"},
      {"PATCH", "/api/runs/", 404, R"({"error":"not found"})"},
      {"GET", "/api/runs/", 404, R"({"error":"not found"})"},
      {"GET", "/api/runs/a/b", 404, R"({"error":"not found"})"},
      {"GET", "/api/snapshots/7", 200, "snapshot id=7"},
      // The literal segment wins over the parameter registered before it.
      {"POST", "/api/snapshots/latest", 200, "latest"},
      {"GET", "/api/snapshots/latest", 405, ""},
  };
  for (const Case& c : cases) {
    const Answer answer = run(router, c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
  }
}

TEST(RouterTest, WrongMethodListsAllowedMethods) {
  const runtime::Router router = sample();
  // HEAD is listed wherever GET is registered. /api/snapshots/latest lists POST alone, since the
  // GET of the overlapping :id pattern does not count.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "GET,HEAD"},
      {"/api/runs", "GET,HEAD,POST"},
      {"/api/runs/1", "PATCH"},
      {"/api/snapshots/latest", "POST"},
  };
  for (const auto& [path, allowed] : cases) {
    const Answer answer = run(router, "PUT", path);
    EXPECT_EQ(answer.status, 405) << path;
    // Wrapping the expected text in a string_view compares characters rather than pointers, and a
    // missing header fails as an empty optional.
    EXPECT_EQ(answer.header("allow"), std::optional<std::string_view>(allowed)) << path;
    EXPECT_EQ(answer.body, "") << path;
  }
}

TEST(RouterTest, EndpointCarriesBodyLimitAndWhetherABodyIsRead) {
  const runtime::Router router = sample();
  // resolve() only looks the route up and runs no handler, so limits and body handling can be
  // known before a body is read.
  const runtime::Endpoint update = router.resolve("PATCH", "/api/runs/1");
  EXPECT_TRUE(update.accepts_body);
  EXPECT_EQ(update.body_limit, 10u);
  // The route is the registered pattern, not the requested path; an unmatched path leaves it
  // empty.
  EXPECT_EQ(update.route, "/api/runs/:run_id");
  EXPECT_TRUE(router.resolve("POST", "/api/runs").accepts_body);
  EXPECT_EQ(router.resolve("POST", "/api/runs").body_limit, default_body_limit);
  EXPECT_FALSE(router.resolve("GET", "/api/runs").accepts_body);
  EXPECT_FALSE(router.resolve("POST", "/nothing").accepts_body);
  EXPECT_EQ(router.resolve("GET", "/nothing").route, "");
}

// Layers see every answer, including 405, 404 and services; the later layer
// runs outside the earlier one.
TEST(RouterTest, LayersWrapEveryAnswer) {
  runtime::Router router = sample();
  // Builds a layer that appends its mark after the inner answer has come back, so the order of the
  // x-layer headers records the nesting, innermost first.
  auto tag = [](std::string mark) {
    return [mark](const runtime::Request& request,
                  const runtime::Handler& next) -> asio::awaitable<Answer> {
      Answer answer = co_await next(request);
      answer.headers.emplace_back("x-layer", mark);
      co_return answer;
    };
  };
  router.wrap(tag("inner")).wrap(tag("outer"));
  // Wrapped last, so this layer is outermost. It answers /refused without calling next, and the
  // 401 expected below replaces the 404 that the unrouted path would otherwise get.
  router.wrap(
      [](const runtime::Request& request, const runtime::Handler& next) -> asio::awaitable<Answer> {
        if (request.path == "/refused") co_return Answer{401, {}, {}};
        co_return co_await next(request);
      });
  for (const auto& [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/"}, {"PUT", "/"}, {"GET", "/nothing"}, {"GET", "/assets/a"}}) {
    const Answer answer = run(router, method, path);
    // Two headers come from the layers, and a 405 or a 404 brings one of its own: PUT / gives 2 +
    // 1 = 3. This must be an ASSERT, because the index size() - 2 below would wrap around on a
    // shorter list.
    ASSERT_EQ(answer.headers.size(),
              2u + (answer.status == 405 ? 1 : 0) + (answer.status == 404 ? 1 : 0))
        << path;
    EXPECT_EQ(answer.headers[answer.headers.size() - 2].second, "inner") << path;
    EXPECT_EQ(answer.headers.back().second, "outer") << path;
  }
  EXPECT_EQ(run(router, "GET", "/refused").status, 401);
}

// A body that cannot be read is answered by its route's own refusal, else by
// the router's, passed through the layers like a handler's answer; the
// handler never runs.
TEST(RouterTest, AnUnreadableBodyGetsItsRoutesOwnRefusal) {
  runtime::Router router;
  // The refusal names its owner, the path and the reason, so the body tells which refusal was
  // chosen.
  const auto refusal = [](std::string who) {
    return [who](const runtime::Request& request, std::string_view reason) {
      return Answer{400, {}, who + " " + request.path + ": " + std::string(reason)};
    };
  };
  router.route("/own", "POST", answering("own ran"), default_body_limit, refusal("own"));
  router.route("/plain", "POST", answering("plain ran"));
  router.wrap(
      [](const runtime::Request& request, const runtime::Handler& next) -> asio::awaitable<Answer> {
        Answer answer = co_await next(request);
        answer.headers.emplace_back("x-layer", "seen");
        co_return answer;
      });
  // Has to come before refuse_bodies(): at this point neither the route nor the router has a
  // refusal to offer.
  EXPECT_FALSE(router.resolve("POST", "/plain").body_failure);
  router.refuse_bodies(refusal("default"));
  // PUT /own gets the default although the path is known, because the route's own refusal belongs
  // to its POST.
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/own", "own /own: why"},
      {"POST", "/plain", "default /plain: why"},
      {"PUT", "/own", "default /own: why"},
      {"POST", "/nowhere", "default /nowhere: why"},
  };
  runtime::RuntimeOptions options;
  options.worker_threads = 1;
  runtime::Runtime runtime(std::move(options));
  runtime.start();
  for (const auto& c : cases) {
    const runtime::Endpoint endpoint = router.resolve(c.method, c.path);
    runtime::Request request;
    request.method = c.method;
    request.path = c.path;
    // The endpoint and the request are locals of this iteration and stay alive until get()
    // returns.
    auto future = asio::co_spawn(runtime.context(), router.refuse_body(endpoint, request, "why"),
                                 asio::use_future);
    const Answer answer = future.get();
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(answer.header("x-layer"), std::optional<std::string_view>("seen")) << c.path;
  }
}

TEST(DaemonRoutesTest, TableAnswers) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("wem-routes-" + std::to_string(::getpid()));
  fs::create_directories(root / "ui" / "login" / "assets");
  fs::create_directories(root / "ui" / "assets");
  // Each temporary stream closes at the end of its statement, so the files are complete before any
  // request reads them.
  std::ofstream(root / "ui" / "index.html") << "index";
  std::ofstream(root / "ui" / "login" / "index.html") << "login";
  std::ofstream(root / "ui" / "assets" / "app.js") << "app";
  auto engine = Engine::open(root / "data");
  ASSERT_TRUE(engine.has_value());
  const auto router = application(std::move(*engine), root / "ui", AccessPolicy());
  ASSERT_TRUE(router.has_value());

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* header;  // "name: value" expected among the headers, or ""
  };
  // Deep paths under /wem serve the same index page, while /login/other is not found. A missing
  // asset has an empty 404 body, unlike the JSON body of an unrouted path.
  const Case cases[] = {
      {"GET", "/", 307, "", "location: /wem"},
      {"GET", "/healthz", 200, "ok\n", "content-type: text/plain; charset=utf-8"},
      {"GET", "/wem", 200, "index", "content-type: text/html; charset=utf-8"},
      {"GET", "/wem/", 200, "index", ""},
      {"GET", "/wem/a/b/c", 200, "index", ""},
      {"GET", "/wemx", 404, R"({"error":"not found"})", "content-type: application/json"},
      {"GET", "/login", 200, "login", ""},
      {"DELETE", "/login/", 405, "", "allow: GET,HEAD"},
      {"GET", "/login/other", 404, R"({"error":"not found"})", ""},
      {"GET", "/assets/app.js", 200, "app", "content-type: text/javascript"},
      {"GET", "/assets/missing.js", 404, "", ""},
      {"POST", "/assets/app.js", 405, "", "allow: GET,HEAD"},
      {"DELETE", "/api/experiments/projects", 405, "", "allow: GET,HEAD,POST"},
      {"GET", "/api/experiments/runs/x", 405, "", "allow: PATCH"},
      {"GET", "/api/experiments/runs/", 404, R"({"error":"not found"})", ""},
      {"GET", "/api/experiments/projects", 200, R"({"projects":[]})", ""},
  };
  for (const Case& c : cases) {
    // The first star unwraps the checked result, the second the pointer it holds.
    const Answer answer = run(**router, c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    const std::string_view header = c.header;
    if (!header.empty()) {
      // Splits "name: value" at the first separator: in "allow: GET,HEAD" the colon is at 5 and
      // the value starts at 7.
      const std::size_t colon = header.find(": ");
      EXPECT_EQ(answer.header(header.substr(0, colon)), std::optional(header.substr(colon + 2)))
          << c.method << " " << c.path;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace wem::server
