// The view configurations of snapshot-table panels: reading by tag, the
// written order, and the checks with their messages.
#include "wem/core/snapshot_view_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wem/core/ui.hpp"

namespace {
using namespace wem;

// A panel's view inside a one-set document, as a save's body ("m" set) or as
// the stored text.
std::string document_with_view(std::string_view view, bool body) {
  const std::string set =
      R"({"id":"w","name":"W","experimentId":"e","sections":[{"id":"s","name":"",)"
      R"("collapsed":false}],"panels":[{"kind":"snapshot-table","id":"p","sectionId":"s",)"
      R"("size":"normal","path":"","view":)" +
      std::string(view) + "}]}";
  return std::string(body ? R"({"revision":0,"mutation_id":"m","sets":[)"
                          : R"({"revision":1,"sets":[)") +
         set + "]}";
}

// "path: message" of a refused view (the path within the view), or "<read>":
// what both readers of a workspace, the save's body and the stored text, say.
std::string refusal(std::string_view view) {
  auto body = SaveWorkspaces::deserialize(document_with_view(view, true));
  auto stored = WorkspaceDocument::deserialize(document_with_view(view, false));
  if (body.has_value() != stored.has_value()) return "the readers disagree";
  if (body) return body->sets[0].panels[0] == stored->sets[0].panels[0] ? "<read>" : "unequal";
  const auto& e = body.error();
  if (e.message != stored.error().message || e.path != stored.error().path)
    return "the readers disagree: " + stored.error().to_string_with_path();
  constexpr std::string_view panel = "sets[0].panels[0].view";
  std::string_view path = e.path;
  if (!path.starts_with(panel)) return "outside the view: " + e.to_string_with_path();
  path.remove_prefix(panel.size());
  if (path.starts_with('.')) path.remove_prefix(1);
  return path.empty() ? e.message : std::string(path) + ": " + e.message;
}

std::string colors_of(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":\"#000000\"";
  return out + "}";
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
  const std::string grid_members =
      R"({"type":"status-grid","idPaths":["$key"],"statusPath":"/s","density":"compact",)";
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
       "invalid length 7, expected struct variant SnapshotView::StatusGrid with 13 elements"},
      {R"(["status-grid",["$key"],"/s"])",
       "invalid length 7, expected struct variant SnapshotView::StatusGrid with 13 elements"},
      {R"(["status-grid",["$key"],"/s","","","","","linear","compact"])", "<read>"},
      {R"(["bar","/k",[],"count","horizontal","grouped","label",10])", "<read>"},
      {R"(["bar","/k",[],"count","horizontal","grouped","label",10,2])", "<read>"},
      {R"(["bar","/k",[],"count","horizontal","grouped","label"])",
       "invalid length 6, expected struct variant SnapshotView::Bar with 9 elements"},
      {R"(["bar","/k",[],"count","horizontal","grouped","label",10,null])",
       "[7]: invalid type: null, expected u8"},
      {R"(["bar","/k",[],"count","horizontal","grouped","label",10,2,"u",true])",
       "invalid length 10, expected 9 elements in sequence"},
      {R"(["status-grid",["$key"],"/s","","","","","linear","compact",)"
       R"({"path":"/s","direction":"asc"},8,12,2,{},0])",
       "invalid length 14, expected 13 elements in sequence"},
      {R"({"type":"bar",)" + bar_members +
           R"("valuePaths":[],"aggregation":{"count":1},"limit":5})",
       "aggregation: invalid type: integer `1`, expected unit"},
      {R"({"type":"bar","orientation":true})",
       "orientation: invalid type: boolean `true`, expected string or map"},
      {R"({"type":"bar","order":{}})", "order: invalid value: map, expected map with a single key"},
      {grid_members + R"("shadeScale":{"log":{}}})", "<read>"},
      {grid_members + R"("shadeScale":{"linear":null,"log":null}})",
       "shadeScale: invalid value: map, expected map with a single key"},
      {grid_members + R"("sort":["/s","asc","/t"]})",
       "sort: invalid length 3, expected 2 elements in sequence"},
      {grid_members + R"("sort":{"path":"/s","direction":5}})",
       "sort.direction: invalid type: integer `5`, expected string or map"},
      {grid_members + R"("sort":{"path":"/s","direction":{"asc":null,"asc":null}}})",
       "sort.direction: invalid value: map, expected map with a single key"},
      {grid_members + R"("sort":{"path":"/s","direction":{ "desc" : { } }}})", "<read>"},
      {grid_members + R"("sort":{"path":"/s","direction":{"up":{}}}})",
       "sort.direction: unknown variant `up`, expected `asc` or `desc`"},
      {grid_members + R"("colors":{"a":"#000000","a":"#000000"}})",
       "colors: duplicate or excessive status colors"},
      {grid_members + R"("colors":)" + colors_of(max_status_colors) + "}", "<read>"},
      {grid_members + R"("colors":)" + colors_of(max_status_colors + 1) + "}",
       "colors: duplicate or excessive status colors"},
      {grid_members + R"("sort":{"path":"/a","path":"/b","direction":"asc"}})",
       "sort: duplicate field `path`"},
      {R"(["status-grid",["$key"],"/s","","","","","linear","compact",)"
       R"({"path":"/s","direction":"asc"},8,12,2,{"a":"#000000","a":"#000000"}])",
       "[12]: duplicate or excessive status colors"},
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

  // Members left off the array's end are unset, and white space inside a
  // member's value reads as anywhere else.
  auto bar = json::from_json<SnapshotView>(
      R"(["bar", "/k", [ ], "count", "horizontal", {"grouped" : null}, "label", 10])");
  ASSERT_TRUE(bar);
  EXPECT_EQ(json::to_json(*bar),
            R"({"type":"bar","categoryPath":"/k","valuePaths":[],"aggregation":"count",)"
            R"("orientation":"horizontal","layout":"grouped","order":"label","limit":10})");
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
