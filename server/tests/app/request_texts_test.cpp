// What the daemon's clients match on: the texts with which every request
// record refuses a body (its array form's length, the members it names for a
// key it does not know), the options some routes take beside their body, and
// each family's answer to a body whose chunked framing is broken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wem/engine/engine.hpp"
#include "wem/runtime/http_server.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/server/router.hpp"

namespace wem::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";
// The longest wait for the server; a passing test never waits it out.
constexpr int client_timeout_s = 10;

// The daemon's router over a fresh data directory and a small UI directory,
// with the runtime its handlers run on.
class DaemonRoutes : public ::testing::Test {
 protected:
  // Each step needs the one before: the UI files and the engine go into the router, and the
  // runtime must already run when the first request is dispatched. The policy is the default one,
  // without a token.
  void SetUp() override {
    fs::create_directories(root_ / "ui" / "login");
    std::ofstream(root_ / "ui" / "index.html") << "index";
    std::ofstream(root_ / "ui" / "login" / "index.html") << "login";
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::make_unique<runtime::Runtime>(std::move(options));
    runtime_->start();
    // The engine is opened below `root_`, beside the UI directory, and then moved into the
    // router's construction; the fixture keeps no handle of its own.
    auto engine = Engine::open(root_ / "data");
    ASSERT_TRUE(engine.has_value());
    auto router = application(std::move(*engine), root_ / "ui", AccessPolicy());
    ASSERT_TRUE(router.has_value());
    router_ = std::move(*router);
  }

  void TearDown() override {
    // The router goes first, then the runtime it was dispatched on, and the files last, when
    // nothing is left that could use them. The removal also matters for the next test in this
    // process, which gets the same path and expects an empty store.
    router_.reset();
    runtime_.reset();
    fs::remove_all(root_);
  }

  // The answer to a request whose body was read whole, as "status
  // content-type body".
  std::string answer(std::string method, std::string target, std::string body,
                     std::string_view content_type = json_type) {
    runtime::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    // Splits the target at the first question mark: `/api/snapshots/query?thin=values` gives the
    // path `/api/snapshots/query` and the query `thin=values`. Without a mark `substr` takes the
    // whole target, and the query keeps its default.
    const std::size_t mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
    // A loopback host, which the access guard admits without a token.
    request.headers.emplace_back("host", "127.0.0.1");
    // An empty content type leaves the header out altogether, which is not the same as sending it
    // with an empty value.
    if (!content_type.empty()) request.headers.emplace_back("content-type", content_type);
    request.body.body = std::move(body);
    // The handler chain runs on the runtime's workers while the test thread blocks in `get()`. An
    // exception that leaves the coroutine is rethrown there and fails the test.
    auto future = asio::co_spawn(runtime_->context(), router_->dispatch(std::move(request)),
                                 asio::use_future);
    const Answer a = future.get();
    return std::to_string(a.status) + " " + std::string(a.header("content-type").value_or("-")) +
           " " + a.body;
  }

  // The process id keeps parallel test processes apart. Tests within one process share the path
  // and rely on TearDown to clear it.
  const fs::path root_ =
      fs::temp_directory_path() / ("wem-request-texts-" + std::to_string(::getpid()));
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<runtime::Router> router_;
};

// Refusals come in several forms, and these helpers build the expected line for each in the format
// of answer(): plain text here, and a JSON object with an `error` member in json_text.
std::string plain(int status, std::string_view text) {
  return std::to_string(status) + " " + std::string(text_type) + " " + std::string(text);
}
// A body that parses but does not fit its record gets 422 and plain text on the routes that use
// this form; table_unfit gives the same message as 400 and JSON.
std::string unfit(std::string_view text) {
  return plain(422,
               "Failed to deserialize the JSON body into the target type: " + std::string(text));
}
// The text goes in unescaped. That works because the expected messages quote names with backquotes
// and contain no double quotes or backslashes.
std::string json_text(int status, std::string_view text) {
  return std::to_string(status) + " " + std::string(json_type) + " {\"error\":\"" +
         std::string(text) + "\"}";
}
// The `invalid input: ` prefix sets this form apart from that of the `/api/ui` routes, whose cases
// call json_text directly and have no prefix.
std::string table_unfit(std::string_view text) {
  return json_text(400,
                   "invalid input: Failed to deserialize the JSON body into the target "
                   "type: " +
                       std::string(text));
}

// Each record's array form stops before a member it cannot go without; the
// records of the table and view routes name their members for a key they do
// not know, the others skip such a key.
TEST_F(DaemonRoutes, EveryRequestRecordRefusesWithItsOwnTexts) {
  // The columns tell when a refusal happens. In `{"x":1}` an unknown key is refused at column 4,
  // the closing quote of the key, before its value is read; a missing field shows only at the
  // closing brace, column 7. Nested records put their place in front, so `{"filters":[{"x":1}]}`
  // is refused as `filters[0].x` at column 16.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    // The length in a refusal is the position of the member that could not be left out, not the
    // number of elements sent. The summary's `[["r"],["/m"]]` has two elements but is refused with
    // length 4: `source_ids` and `axis` may be absent, while `from`, the fifth member, may not. A
    // change to the order of a record's members, or to which of them are optional, therefore
    // changes these texts.
    std::string expected;
  } cases[] = {
      {"POST", "/api/experiments/projects", "[]",
       unfit("invalid length 0, expected struct ProjectInput with 1 element at line 1 column 2")},
      {"POST", "/api/experiments/projects", R"({"x":1})",
       unfit("missing field `name` at line 1 column 7")},
      {"POST", "/api/experiments/experiments", "[]",
       unfit("invalid length 0, expected struct ExperimentInput with 2 elements at line 1 column "
             "2")},
      {"POST", "/api/experiments/runs", "[]",
       unfit("invalid length 0, expected struct RunInput with 3 elements at line 1 column 2")},
      {"PATCH", "/api/experiments/runs/r", "[]",
       unfit("invalid length 0, expected struct RunStatusInput with 1 element at line 1 column "
             "2")},
      {"POST", "/api/experiments/sources", "[]",
       unfit("invalid length 0, expected struct SourceInput with 8 elements at line 1 column 2")},
      {"PATCH", "/api/experiments/sources/s", "[]",
       unfit("invalid length 0, expected struct SourceStateInput with 1 element at line 1 column "
             "2")},
      {"POST", "/api/snapshots/latest", "[]",
       unfit("invalid length 0, expected struct SnapshotLatestRequest with 4 elements at line 1 "
             "column 2")},
      {"POST", "/api/snapshots/history", "[]",
       unfit("invalid length 0, expected struct SnapshotHistoryRequest with 6 elements at line 1 "
             "column 2")},
      {"POST", "/api/snapshots/query", "[]",
       unfit("invalid length 0, expected struct SnapshotQueryRequest with 7 elements at line 1 "
             "column 2")},
      {"POST", "/api/snapshots/query", R"({"paths":[],"thin":"values"})",
       unfit("missing field `run_ids` at line 1 column 28")},
      {"POST", "/api/snapshots/diff", "[]",
       unfit("invalid length 0, expected struct SnapshotDiffRequest with 2 elements at line 1 "
             "column 2")},
      {"POST", "/api/charts/catalog", "[]",
       unfit("invalid length 0, expected struct ChartCatalogRequest with 1 element at line 1 "
             "column 2")},
      {"POST", "/api/charts/lines", "[]",
       unfit("invalid length 0, expected struct ChartLinesRequest with 4 elements at line 1 "
             "column 2")},
      {"POST", "/api/tables/catalog", "[]",
       table_unfit("invalid length 0, expected struct TableCatalogRequest with 2 elements at line "
                   "1 column 2")},
      {"POST", "/api/tables/catalog", R"({"x":1})",
       table_unfit("x: unknown field `x`, expected `run_ids` or `source_ids` at line 1 column 4")},
      {"POST", "/api/tables/rows", "[]",
       table_unfit("invalid length 0, expected struct TableRowsRequest with 10 elements at line 1 "
                   "column 2")},
      {"POST", "/api/tables/rows", R"({"Limit":1})",
       table_unfit("Limit: unknown field `Limit`, expected one of `run_ids`, `source_ids`, `path`, "
                   "`columns`, `snapshot_ids`, `search`, `filters`, `sort`, `offset`, `limit` at "
                   "line 1 column 8")},
      {"POST", "/api/tables/rows", R"({"filters":[[]]})",
       table_unfit("filters[0]: invalid length 0, expected struct TableFilter with 3 elements at "
                   "line 1 column 14")},
      {"POST", "/api/tables/rows", R"({"filters":[{"x":1}]})",
       table_unfit("filters[0].x: unknown field `x`, expected one of `path`, `op`, `value` at line "
                   "1 column 16")},
      {"POST", "/api/tables/rows", R"({"sort":[]})",
       table_unfit("sort: invalid length 0, expected struct TableSort with 2 elements at line 1 "
                   "column 10")},
      {"POST", "/api/tables/rows", R"({"sort":{"x":1}})",
       table_unfit("sort.x: unknown field `x`, expected `path` or `direction` at line 1 column "
                   "12")},
      {"POST", "/api/tables/summary", R"([["r"],["/m"]])",
       table_unfit("invalid length 4, expected struct TableSummaryRequest with 6 elements at line "
                   "1 column 14")},
      {"POST", "/api/tables/summary", R"({"run_ids":["r"],"paths":["/m"],"max_points":5})",
       table_unfit("max_points: unknown field `max_points`, expected one of `run_ids`, `paths`, "
                   "`source_ids`, `axis`, `from`, `to` at line 1 column 44")},
      {"POST", "/api/snapshots/records", "[]",
       table_unfit("invalid length 0, expected struct SnapshotRecordsRequest with 11 elements at "
                   "line 1 column 2")},
      {"POST", "/api/snapshots/records", R"({"x":1})",
       table_unfit("x: unknown field `x`, expected one of `run_ids`, `source_ids`, `path`, "
                   "`columns`, `snapshot_ids`, `search`, `filters`, `sort`, `offset`, `limit`, "
                   "`identity_paths` at line 1 column 4")},
      {"POST", "/api/snapshots/aggregate", "[]",
       table_unfit("invalid length 0, expected struct SnapshotAggregateRequest with 11 elements "
                   "at line 1 column 2")},
      {"POST", "/api/snapshots/aggregate", R"({"x":1})",
       table_unfit("x: unknown field `x`, expected one of `run_ids`, `source_ids`, `path`, "
                   "`snapshot_ids`, `search`, `filters`, `group_by`, `measures`, `order`, "
                   "`offset`, `limit` at line 1 column 4")},
      {"POST", "/api/snapshots/aggregate", R"({"measures":[[]]})",
       table_unfit("measures[0]: invalid length 0, expected struct SnapshotMeasure with 3 elements "
                   "at line 1 column 15")},
      {"POST", "/api/snapshots/aggregate", R"({"measures":[{"x":1}]})",
       table_unfit("measures[0].x: unknown field `x`, expected one of `id`, `op`, `path` at line 1 "
                   "column 17")},
      {"POST", "/api/snapshots/aggregate", R"({"order":[]})",
       table_unfit(
           "order: invalid length 0, expected struct SnapshotAggregateOrder with 2 elements "
           "at line 1 column 11")},
      {"POST", "/api/snapshots/aggregate", R"({"order":{"x":1}})",
       table_unfit("order.x: unknown field `x`, expected `measure` or `direction` at line 1 column "
                   "13")},
      {"PUT", "/api/ui/workspaces", R"({"x":1})",
       json_text(400,
                 "Failed to deserialize the JSON body into the target type: x: unknown field "
                 "`x`, expected one of `revision`, `mutation_id`, `sets` at line 1 column 4")},
      {"PUT", "/api/ui/browser", R"({"x":1})",
       json_text(400,
                 "Failed to deserialize the JSON body into the target type: x: unknown field "
                 "`x`, expected one of `revision`, `mutation_id`, `theme`, `sidebar_width`, "
                 "`selected`, `run_colors` at line 1 column 4")},
  };
  // One loop covers all the routes; a failure prints method, path and body, which together
  // identify the case.
  for (const auto& c : cases)
    EXPECT_EQ(answer(c.method, c.path, c.body), c.expected)
        << c.method << " " << c.path << " " << c.body;
}

// The series query's thinning and the summary's positions are query
// parameters, read after the body and refused in their route's own form.
TEST_F(DaemonRoutes, OptionsBesideTheBodyAreQueryParameters) {
  // The run `none` does not exist in the fresh store. The body itself is well formed, so the
  // request gets past parsing and is refused only afterwards.
  const std::string query_body = R"({"run_ids":["none"],"paths":["/a"]})";
  const std::string summary_body = R"({"run_ids":["none"],"paths":["/a"]})";
  // These two answers, made without any option, are the yardstick: a request with an accepted
  // option must get exactly the same one. The engine's own wording thus need not be repeated here.
  const std::string no_run = answer("POST", "/api/snapshots/query", query_body);
  const std::string no_summary_run = answer("POST", "/api/tables/summary", summary_body);
  // Values are matched exactly: `Values` is refused for its capital and `1` does not stand for
  // `true`. A repeated `thin` is refused even when both values agree, while the unknown `other` is
  // passed over. The case with both a bad `thin` and the body `[]` fixes the order, since the
  // answer must be the body's refusal.
  const struct {
    const char* target;
    std::string body;
    std::string expected;
  } cases[] = {
      {"/api/snapshots/query?thin=values", query_body, no_run},
      {"/api/snapshots/query?thin=observations&other=1", query_body, no_run},
      {"/api/snapshots/query?thin=Values", query_body,
       plain(400,
             "Failed to deserialize query string: thin: unknown variant `Values`, expected one "
             "of `observations`, `values`, `extremes`")},
      {"/api/snapshots/query?thin=values&thin=values", query_body,
       plain(400, "Failed to deserialize query string: duplicate field `thin`")},
      {"/api/snapshots/query?thin=Values", "[]",
       unfit("invalid length 0, expected struct SnapshotQueryRequest with 7 elements at line 1 "
             "column 2")},
      {"/api/tables/summary?positions=true", summary_body, no_summary_run},
      {"/api/tables/summary?positions=false", summary_body, no_summary_run},
      {"/api/tables/summary?positions=1", summary_body,
       json_text(400,
                 "invalid input: Failed to deserialize query string: positions: invalid "
                 "value `1`, expected `true` or `false`")},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("POST", c.target, c.body), c.expected) << c.target;
  // What the two unread options leave to the engine: its own refusals.
  EXPECT_TRUE(no_run.starts_with("400 application/json ")) << no_run;
  // The comparisons above would also hold if both sides failed in some other way. The status and
  // content type show that the yardstick is not the plain-text refusal that the query route gives
  // to a bad option.
  EXPECT_TRUE(no_summary_run.starts_with("400 application/json ")) << no_summary_run;
}

// A blocking client on a raw socket that reads one answer to the end of the
// connection; every read is bounded.
class RawClient {
 public:
  // A constructor cannot return a failure, so the outcome of the connection is kept in
  // `connected_`, and send() reports it as false.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit applies to each single `recv`, not to the whole answer, so a server that keeps
    // sending slowly may take longer in total.
    timeval timeout{client_timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must be in network byte order, hence `htons` and `htonl`.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time, by which point
  // the number may belong to another socket.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view data) {
    // The kernel may take only part of the data in one call, so the part sent is cut off the front
    // until nothing remains. A client that never connected skips the loop and returns false.
    while (connected_ && !data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return;
      // otherwise SIGPIPE would end the whole test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Everything until the server closes; nothing when it stays open.
  std::optional<std::string> read_to_end() {
    std::string all;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means that the server closed its side in order, and only then is the answer known to
      // be complete.
      if (n == 0) return all;
      // A timeout and a reset connection both end here, and whatever was read before is dropped.
      // The caller thus never takes a cut answer for a whole one.
      if (n < 0) return std::nullopt;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A lowercase header's value in a raw answer ("" when absent).
std::string header_of(const std::string& raw, std::string_view name) {
  // The leading line break ties the name to the start of a line, so asking for `type` does not
  // find `content-type`. The search is case-sensitive and expects a single space after the colon.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = raw.find(key);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + key.size();
  // The value runs up to the next line break: `connection: close` gives `close`.
  return raw.substr(begin, raw.find("\r\n", begin) - begin);
}

// A broken chunk size reaches no handler: each family answers it as it
// answers any body it cannot read (the routes that read a body after their
// content type's check), and the connection closes.
TEST_F(DaemonRoutes, ABrokenChunkedBodyGetsItsRoutesOwnAnswerAndNoHandlerRuns) {
  // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
  // read back from local_port(). The server shares `router_` with answer(), so both see the same
  // store.
  auto bound = runtime::HttpServer::bind(*runtime_, "127.0.0.1", 0, router_);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  runtime::HttpServer& server = **bound;
  // The callback holds a reference to this promise, so the promise must live until the server has
  // reported its end; the wait at the bottom of the test sees to that.
  std::promise<void> finished;
  server.start([&finished] { finished.set_value(); });
  // Host and Origin are both built from this authority, so the requests appear to come from a page
  // of the daemon itself.
  const std::string authority = "127.0.0.1:" + std::to_string(server.local_port());

  const std::string reason =
      "Failed to buffer the request body: chunk size is not 1 to 16 "
      "hexadecimal digits";
  // The line brings its own line break because it is pasted straight into the request head; a case
  // without headers uses an empty string.
  const std::string json = "Content-Type: application/json\r\n";
  // The pairs with and without the content type show the order of checks: a POST to the projects
  // route without it gets 415 and never mentions the chunk. Routes that need no body, such as `GET
  // /healthz`, still refuse a broken one. Login keeps its single fixed text and does not give the
  // reason.
  const struct {
    const char* method;
    const char* path;
    std::string headers;
    std::string expected;  // "status content-type body"
  } cases[] = {
      {"POST", "/api/experiments/projects", json, plain(400, reason)},
      {"POST", "/api/experiments/projects", "",
       plain(415, "Expected request with `Content-Type: application/json`")},
      {"GET", "/api/experiments/projects", "", plain(400, reason)},
      {"POST", "/api/snapshots/query", json, plain(400, reason)},
      {"POST", "/api/charts/catalog", json, plain(400, reason)},
      {"POST", "/api/tables/summary", json, json_text(400, "invalid input: " + reason)},
      {"POST", "/api/snapshots/records", "",
       json_text(400, "invalid input: Expected request with `Content-Type: application/json`")},
      {"PUT", "/api/ui/workspaces", json, json_text(400, reason)},
      {"GET", "/api/ui/state", "", json_text(400, reason)},
      {"POST", "/api/auth/login", json, json_text(400, "Invalid login request.")},
      {"POST", "/api/auth/logout", "", json_text(400, reason)},
      {"GET", "/healthz", "", json_text(400, reason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.headers);
    // Each case needs a connection of its own, since the server closes it after the refusal. The
    // size `c` is hexadecimal for 12, the length of `{"name":"p"}`, so the first chunk is valid
    // and would be a complete project body; `zz` is where the framing breaks.
    RawClient client(server.local_port());
    // A whole first chunk, then a size line that is no size.
    ASSERT_TRUE(client.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: " +
                            authority + "\r\nOrigin: http://" + authority + "\r\n" + c.headers +
                            "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"name\":\"p\"}\r\nzz\r\n"));
    const std::optional<std::string> raw = client.read_to_end();
    ASSERT_TRUE(raw.has_value()) << "the connection stayed open";
    // The blank line ends the head, and the body starts four characters after its position. In the
    // status line `HTTP/1.1 ` takes nine characters, so the three digits of the status start at
    // index 9.
    const std::size_t head_end = raw->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *raw;
    EXPECT_EQ(
        raw->substr(9, 3) + " " + header_of(*raw, "content-type") + " " + raw->substr(head_end + 4),
        c.expected);
    // The header must announce the close that read_to_end() has already observed: after a broken
    // size nobody can tell where a next request would begin.
    EXPECT_EQ(header_of(*raw, "connection"), "close");
  }
  // The project in the first chunk was never created.
  EXPECT_EQ(answer("GET", "/api/experiments/projects", ""),
            "200 " + std::string(json_type) + R"( {"projects":[]})");
  // The shutdown comes after the last request. The callback given to start() must then fire within
  // ten seconds, which shows that the server really finishes after having refused these bodies.
  server.shutdown();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace wem::server
