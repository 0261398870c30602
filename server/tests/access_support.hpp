// What the access-control tests share: requests built header by header, an
// API token, and the daemon's router over a fresh engine and UI directory,
// dispatched on a runtime that has a blocking pool (the session checks need
// one).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answer_support.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/server/access_policy.hpp"
#include "wem/server/router.hpp"

namespace wem::server::tests {

using Headers = std::vector<std::pair<std::string, std::string>>;

// 33 printable bytes; the ":" shows that HTTP Basic compares the whole rest.
inline const std::string api_token = "secret:token-0123456789abcdefghij";
inline const std::string bearer = "Bearer " + api_token;
// What the guard sees from a client on loopback port 9110.
inline const std::string own_host = "127.0.0.1:9110";
inline const std::string own_origin = "http://127.0.0.1:9110";

// A request as the HTTP server hands it over: `target` split at "?", header
// names lowercase, the body (if any) read in full.
inline runtime::Request request(std::string method, std::string target, Headers headers = {},
                                std::string body = {}) {
  runtime::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const std::size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.query = r.target.substr(question + 1);
  r.headers = std::move(headers);
  r.body.body = std::move(body);
  r.peer_address = "10.0.0.1";
  return r;
}

// The same with the loopback Host the guard expects first.
inline runtime::Request hosted(std::string method, std::string target, Headers headers = {},
                               std::string body = {}) {
  headers.insert(headers.begin(), {"host", own_host});
  return request(std::move(method), std::move(target), std::move(headers), std::move(body));
}

inline AccessPolicy token_policy(std::optional<std::string_view> origin = std::nullopt) {
  auto policy = AccessPolicy::authenticated(api_token, origin);
  EXPECT_TRUE(policy) << policy.error().report();
  return std::move(*policy);
}

// How many headers named `name` an answer has.
inline std::size_t header_count(const Answer& answer, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [key, value] : answer.headers) n += key == name;
  return n;
}

// An engine of its own (EngineTest), a UI directory with a login page, a
// login asset, the UI's own asset and a secret file beside the UI directory
// that no request may reach, and a runtime to dispatch requests on.
class AccessTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ui_ = dir_ / "ui";
    std::filesystem::create_directories(ui_ / "login" / "assets");
    std::filesystem::create_directories(ui_ / "assets");
    std::ofstream(ui_ / "login" / "index.html") << "login page";
    std::ofstream(ui_ / "login" / "assets" / "login.js") << "login asset";
    std::ofstream(ui_ / "assets" / "app.js") << "app";
    std::ofstream(dir_ / "secret.txt") << "secret";
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime_ = std::make_unique<runtime::Runtime>(std::move(options));
    runtime_->start();
  }
  void TearDown() override {
    runtime_.reset();
    EngineTest::TearDown();
  }

  std::shared_ptr<runtime::Router> router(AccessPolicy policy) {
    auto built = application(engine_, ui_, std::move(policy));
    EXPECT_TRUE(built) << built.error().report();
    return built ? *built : nullptr;
  }

  // The answer of the whole chain: guard, route, handler.
  Answer send(const runtime::Router& r, runtime::Request req) {
    auto answer = boost::asio::co_spawn(runtime_->context(), r.dispatch(std::move(req)),
                                        boost::asio::use_future);
    return answer.get();
  }

  std::filesystem::path ui_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace wem::server::tests
