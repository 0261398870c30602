// What the handler tests share: request bodies, answers written as one
// comparable line, and an engine on a fresh directory per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wem/engine/engine.hpp"
#include "wem/server/metadata.hpp"

namespace wem::server::tests {

inline constexpr std::string_view json_type = "application/json";
inline constexpr std::string_view text_type = "text/plain; charset=utf-8";

// A body read in full, sent with content type `type` (none when nullopt).
inline BodyRequest json_body(std::string body, std::optional<std::string_view> type = json_type) {
  return BodyRequest{type, BodyRead{BodyRead::Status::complete, std::move(body)}};
}

// The answer as "status content-type body", with `body` standing for its own
// body so that callers can first replace the random parts.
inline std::string shown_with_body(const Answer& a, std::string_view body) {
  return std::to_string(a.status) + " " + std::string(a.header("content-type").value_or("-")) +
         " " + std::string(body);
}
inline std::string json_shown(int status, std::string body) {
  return std::to_string(status) + " " + std::string(json_type) + " " + body;
}
inline std::string text_shown(int status, std::string body) {
  return std::to_string(status) + " " + std::string(text_type) + " " + body;
}
// The rejections of a body that parses but does not fit, and of one that
// does not parse.
inline std::string data_error(std::string text) {
  return text_shown(422, "Failed to deserialize the JSON body into the target type: " + text);
}
inline std::string syntax_error(std::string text) {
  return text_shown(400, "Failed to parse the request body as JSON: " + text);
}

// An engine on a directory of its own per test (named after the process and
// the test, so parallel runs do not share it), removed afterwards.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        std::filesystem::temp_directory_path() / ("wem-server-" + std::to_string(::getpid()) + "-" +
                                                  info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    auto e = wem::Engine::open(dir_);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<wem::Engine> engine_;
};

}  // namespace wem::server::tests
