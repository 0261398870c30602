// The view configurations of snapshot-table panels: reading by tag, the
// written order, and the checks with their messages.
#include "wem/core/snapshot_view_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace wem;

std::string refusal(std::string_view text) {
  auto v = json::from_json<SnapshotView>(text);
  if (v) return "<read>";
  const auto& e = v.error();
  return e.path.empty() ? e.message : e.path + ": " + e.message;
}

std::string check(std::string_view text) {
  auto v = json::from_json<SnapshotView>(text);
  if (!v) return "unread: " + v.error().message;
  auto valid = v->validate();
  return valid ? "<valid>" : valid.error();
}

const std::string bar_members =
    R"("categoryPath":"/c","orientation":"vertical","layout":"stacked","order":"label",)";

TEST(SnapshotViewConfig, ReadsByTagWhereverItStands) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"type":"bar"})", "missing field `categoryPath`"},
      {R"({"idPaths":["$key"],"statusPath":"/s","type":"status-grid"})", "missing field `density`"},
      {R"({"type":"bar","density":"compact"})",
       "density: unknown field `density`, expected one of `categoryPath`, `valuePaths`, "
       "`aggregation`, `orientation`, `layout`, `order`, `limit`, `decimals`, `unit`"},
      {R"({"Type":"bar"})", "missing field `type`"},
      {R"({"x":1,"type":"chart"})",
       "type: unknown variant `chart`, expected `bar` or `status-grid`"},
      {R"({"type":"bar","type":"bar"})", "duplicate field `type`"},
      {R"({"type":"bar",)" + bar_members + R"("valuePaths":[],"aggregation":"count","limit":256})",
       "limit: invalid value: integer `256`, expected u8"},
      {R"({"type":"bar",)" + bar_members +
           R"("valuePaths":[],"aggregation":"count","limit":5,"decimals":null})",
       "decimals: invalid type: null, expected u8"},
      {R"(["status-grid",["$key"],"/s","","","","","linear"])",
       "invalid length 7, expected struct SnapshotView::StatusGrid with 13 elements"},
      {"[]", "missing field `type`"},
      {"1.5", "missing field `type`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum SnapshotView"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.expected) << c.text;

  auto grid = json::from_json<SnapshotView>(
      R"({"colors":{"ok":"#00ff00","bad":"#FF0000"},"density":"compact","statusPath":"/s",)"
      R"("type":"status-grid","idPaths":["$key"],"gap":4})");
  ASSERT_TRUE(grid);
  EXPECT_EQ(json::to_json(*grid),
            R"({"type":"status-grid","idPaths":["$key"],"statusPath":"/s","density":"compact",)"
            R"("gap":4,"colors":{"bad":"#FF0000","ok":"#00ff00"}})");
  auto back = json::from_json<SnapshotView>(json::to_json(*grid));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *grid);
}

TEST(SnapshotViewConfig, ChecksAnswerTheFirstFailure) {
  const std::string bar = R"({"type":"bar",)" + bar_members;
  const std::string grid = R"({"type":"status-grid","idPaths":["$key"],"statusPath":"/s",)";
  EXPECT_EQ(check(bar + R"("valuePaths":[],"aggregation":"count","limit":50,"decimals":20})"),
            "<valid>");
  EXPECT_EQ(check(bar + R"("valuePaths":["/v"],"aggregation":"sum","limit":51})"),
            "bar limit must be 1..50 and decimals must be 0..20");
  EXPECT_EQ(check(bar + R"("valuePaths":["/v"],"aggregation":"sum","limit":5,"unit":")" +
                  std::string(41, 'u') + R"("})"),
            "bar unit must contain at most 40 characters");
  EXPECT_NE(check(bar + R"("valuePaths":[],"aggregation":"sum","limit":5})"), "<valid>");
  EXPECT_NE(check(bar + R"("valuePaths":["/v"],"aggregation":"count","limit":5})"), "<valid>");
  EXPECT_EQ(check(grid + R"("density":"compact","columns":64,"cellSize":12,"gap":12})"), "<valid>");
  EXPECT_EQ(check(grid + R"("density":"compact","columns":65})"),
            "status grid columns must be 1..64, cell size 12..40, and gap 2..12");
  EXPECT_EQ(check(grid + R"("density":"compact","colors":{"ok":"#0f0"}})"),
            "status colors require at most 128 bounded state keys and #RRGGBB values");
}

}  // namespace
