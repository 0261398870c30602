/*
 * Checks the wording of EngineError and what it carries: a table of errors built through the named
 * factories is compared with its display text and its list of causes, then payloads are read back
 * after a trip through EngineResult. The cause list comes from a small helper that flattens the
 * linked causes, so a wrong order shows up as well as a wrong text.
 */
#include "wem/engine/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/protocol_error.hpp"

namespace {
using namespace wem;

// Follows the source links from the nearest cause to the root and copies their texts. The error's
// own display text is not part of the result, and an error without a source gives an empty list.
std::vector<std::string> chain(const EngineError& e) {
  std::vector<std::string> out;
  for (auto c = e.source(); c; c = c->source) out.push_back(c->text);
  return out;
}

TEST(EngineError, DisplayTextsAndCauses) {
  // A lone brace is cut off mid-object, so parse fails and error() may be read. Its text is taken
  // from the parser, which keeps the case independent of the parser's wording.
  json::Error parse_error = json::parse("{").error();
  const std::string parse_text = parse_error.to_string();
  // The null source ends the chain here, so the HTTP case expects two causes.
  auto refused = std::make_shared<const ErrorCause>(ErrorCause{"connection refused", nullptr});

  struct Case {
    EngineError error;
    std::string display;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {EngineError::auth_session_unavailable(),
       "authentication sessions are temporarily unavailable",
       {}},
      {EngineError::ui_conflict("workspace revision conflict", json::Value(3)),
       "workspace revision conflict",
       {}},
      {EngineError::ui_bootstrap("ui bootstrap failed"), "ui bootstrap failed", {}},
      {EngineError::invalid_input("unknown source: source_x"),
       "invalid input: unknown source: source_x",
       {}},
      {EngineError::protocol(ProtocolError::empty("run_id")),
       "protocol error: run_id must not be empty",
       {"run_id must not be empty"}},
      {EngineError::sqlite(2067, "UNIQUE constraint failed: projects.name"),
       "storage error: UNIQUE constraint failed: projects.name",
       {"UNIQUE constraint failed: projects.name"}},
      {EngineError::io(std::error_code(ENOENT, std::generic_category()), "creating /x"),
       "I/O error: creating /x: " + std::generic_category().message(ENOENT),
       {"creating /x: " + std::generic_category().message(ENOENT)}},
      {EngineError::json(parse_error), "serialization error: " + parse_text, {parse_text}},
      {EngineError::http(HttpError{"error sending request", refused}),
       "HTTP error: error sending request",
       {"error sending request", "connection refused"}},
      {EngineError::runtime("task cancelled"), "runtime error: task cancelled", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(chain(c.error), c.causes);
  }
}

TEST(EngineError, CarriesPayloadThroughExpected) {
  auto fail = []() -> EngineResult<int> {
    return tl::make_unexpected(
        EngineError::ui_conflict("stale revision", json::parse(R"({"revision":4})").value()));
  };
  auto r = fail();
  ASSERT_FALSE(r);
  const auto* conflict = r.error().get_if<EngineError::UiConflict>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(json::to_string(conflict->current), R"({"revision":4})");

  // This moves the error out of r, where conflict points, so the payload behind conflict is
  // compared before this line.
  EngineError moved = std::move(r).error();
  EXPECT_TRUE(moved.is<EngineError::UiConflict>());

  auto sql = EngineError::sqlite(SqliteError{19, "constraint failed"});
  EXPECT_EQ(sql.get_if<EngineError::Sqlite>()->error.extended_code, 19);
}

}  // namespace
