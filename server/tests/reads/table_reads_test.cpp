// The table catalog and rows routes: decode, the read under its control, and
// the answer (the engine's reads themselves are the engine tests' subject).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "answer_support.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/server/router.hpp"
#include "wem/server/tables.hpp"

namespace {
using namespace wem::server;
using namespace wem::server::tests;
namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string invalid(const std::string& text) {
  return json_shown(400, R"({"error":"invalid input: )" + text + R"("})");
}

class TableReadRoutesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto project = engine_->create_project("p");
    auto experiment = engine_->create_experiment(project->id, "x");
    run_id_ = engine_->create_run(experiment->id, "run", "{}")->id;
    runtime_.start();
    router_ = *application(engine_, dir_ / "ui", AccessPolicy());
  }

  // What the router answers to a POST of `body` to `path`.
  std::string post(const std::string& path, const std::string& body) {
    wem::runtime::Request request;
    request.method = "POST";
    request.path = path;
    request.headers.emplace_back("host", "127.0.0.1");  // admitted without a token
    request.headers.emplace_back("content-type", "application/json");
    request.body.body = body;
    auto answer = asio::co_spawn(runtime_.executor(), router_->dispatch(std::move(request)),
                                 asio::use_future);
    if (answer.wait_for(10s) != std::future_status::ready) return "no answer";
    const Answer a = answer.get();
    return shown_with_body(a, a.body);
  }

  std::string run_id_;
  wem::runtime::Runtime runtime_;
  std::shared_ptr<wem::runtime::Router> router_;
};

TEST_F(TableReadRoutesTest, CatalogAndRowsAnswerThroughTheirReads) {
  const std::string run = R"({"run_ids":[")" + run_id_ + R"("])";
  EXPECT_EQ(post("/api/tables/catalog", run + "}"),
            json_shown(200, R"({"tables":[],"truncated":false})"));
  EXPECT_EQ(post("/api/tables/rows", run + R"(,"path":"/t"})"),
            invalid("table rows require one completed snapshot for every selected Source; "
                    "select source_ids explicitly"));
  EXPECT_EQ(post("/api/tables/rows", run + R"(,"path":"/t","limit":257})"),
            invalid("table limit must be 1..256"));
  EXPECT_EQ(post("/api/tables/catalog", R"({"run_ids":[]})"),
            invalid("tables require 1..64 run_ids"));
}

TEST_F(TableReadRoutesTest, BodiesThatDoNotDecodeAreJsonErrors) {
  EXPECT_EQ(post("/api/tables/rows", R"({"run_ids":[],"path":"","Limit":1})"),
            invalid("Failed to deserialize the JSON body into the target type: Limit: unknown "
                    "field `Limit`, expected one of `run_ids`, `source_ids`, `path`, `columns`, "
                    "`snapshot_ids`, `search`, `filters`, `sort`, `offset`, `limit` at line 1 "
                    "column 31"));
  EXPECT_EQ(post("/api/tables/rows", R"({"run_ids":[]})"),
            invalid("Failed to deserialize the JSON body into the target type: missing field "
                    "`path` at line 1 column 14"));
  EXPECT_EQ(post("/api/tables/catalog", R"({"run_ids":[],"source_ids":null})"),
            invalid("Failed to deserialize the JSON body into the target type: source_ids: "
                    "invalid type: null, expected a sequence at line 1 column 31"));
}

TEST_F(TableReadRoutesTest, SnapshotViewsAnswerThroughTheirReads) {
  const std::string run = R"({"run_ids":[")" + run_id_ + R"("],"path":"/t")";
  EXPECT_EQ(post("/api/snapshots/records", run + R"(,"identity_paths":[]})"),
            invalid("field paths require 1..4 unique entries"));
  EXPECT_EQ(post("/api/snapshots/records", run + R"(,"identity_paths":["$key"],"limit":2049})"),
            invalid("table limit must be 1..2048"));
  EXPECT_EQ(post("/api/snapshots/records", run + R"(,"identity_paths":["$key"]})"),
            invalid("table rows require one completed snapshot for every selected Source; "
                    "select source_ids explicitly"));
  const std::string measures = R"(,"group_by":["/k"],"measures":[{"id":"n","op":"count"}])";
  EXPECT_EQ(post("/api/snapshots/aggregate", run + measures + R"(,"limit":0})"),
            invalid("aggregate requires 1..8 measures, offset at most 50000, and limit 1..256"));
  EXPECT_EQ(post("/api/snapshots/aggregate", R"({"run_ids":[],"path":"","search":null})"),
            invalid("Failed to deserialize the JSON body into the target type: search: invalid "
                    "type: null, expected a string at line 1 column 37"));
  EXPECT_EQ(post("/api/snapshots/aggregate", R"({"run_ids":[],"path":"")" + measures + "}"),
            invalid("tables require 1..64 run_ids"));
}

}  // namespace
