// The UI documents: what their readers refuse, with which path and text; the
// compact and free forms; and the content checks of the two save requests.
#include "wem/core/ui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {
using namespace wem;

// "path: message" of a refused text (no position), or "<read>".
template <class T>
std::string refusal(std::string_view text) {
  auto r = T::deserialize(text);
  if (r) return "<read>";
  const auto& e = r.error();
  return e.path.empty() ? e.message : e.path + ": " + e.message;
}

// A save whose one set holds `panel` (a JSON object text) in section "s".
std::string save_with_panel(std::string_view panel) {
  return R"({"revision":0,"mutation_id":"m","sets":[{"id":"w","name":"W","experimentId":"e",)"
         R"("sections":[{"id":"s","name":"","collapsed":false}],"panels":[)" +
         std::string(panel) + "]}]}";
}

std::string map_of(std::size_t n, std::string_view value) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(value) + "\"";
  return out + "}";
}

TEST(UiDocuments, ReadersRefuseWithPathAndText) {
  const std::string prefs =
      R"({"revision":0,"mutation_id":"m","theme":"light","sidebar_width":280,"selected":{},)";
  const struct {
    std::string text;
    std::string expected;
  } workspace_cases[] = {
      {R"({"revision":0,"mutation_id":"m"})", "missing field `sets`"},
      {R"([0,"m",[]])", "invalid type: sequence, expected struct SaveWorkspaces"},
      {R"({"revision":null,"mutation_id":"m","sets":[]})",
       "revision: invalid type: null, expected u64"},
      {R"({"revision":-1,"mutation_id":"m","sets":[]})",
       "revision: invalid value: integer `-1`, expected u64"},
      {R"({"revision":0,"mutation_id":"m","sets":[{"id":"w","name":"W","experiment_id":"e"}]})",
       "sets[0].experiment_id: unknown field `experiment_id`, expected one of `id`, `name`, "
       "`experimentId`, `panels`, `sections`"},
      {R"({"revision":0,"mutation_id":"m","sets":[{"id":"w","name":"W","experimentId":"e",)"
       R"("panels":[],"sections":[{"id":"a","name":"","collapsed":false},)"
       R"({"id":"b","name":"","collapsed":"no"}]}]})",
       "sets[0].sections[1].collapsed: invalid type: string \"no\", expected a boolean"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"s","size":"normal",)"
                       R"("path":"/a","title":"t"})"),
       "sets[0].panels[0]: table-only fields are not valid chart configuration"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"s","size":"normal","paths":[]})"),
       "sets[0].panels[0]: missing field `path`"},
      {save_with_panel(R"({"kind":"metric-table","id":"p","sectionId":"s","size":"normal",)"
                       R"("paths":["/a"],"view":{"type":"status-grid","idPaths":["$key"],)"
                       R"("statusPath":"/s","density":"compact"}})"),
       "sets[0].panels[0]: path/presentation are not valid metric-table configuration"},
      {save_with_panel(R"({"kind":"snapshot-table","id":"p","sectionId":"s","size":"normal",)"
                       R"("path":"","paths":["/a"]})"),
       "sets[0].panels[0]: paths/presentation are not valid snapshot-table configuration"},
      {save_with_panel(R"({"kind":"Chart","id":"p","sectionId":"s","size":"normal"})"),
       "sets[0].panels[0]: unknown variant `Chart`, expected one of `chart`, `metric-table`, "
       "`snapshot-table`"},
      {save_with_panel(R"({"kind":"x","id":"p","sectionId":"s"})"),
       "sets[0].panels[0]: missing field `size`"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"s","size":"Wide","path":"/a"})"),
       "sets[0].panels[0].size: unknown variant `Wide`, expected `normal` or `wide`"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"s","size":"wide","path":"/a",)"
                       R"("presentation":null})"),
       "sets[0].panels[0].presentation: invalid type: null, expected struct ChartPresentation"},
      {save_with_panel(R"({"kind":"metric-table","id":"p","sectionId":"s","size":"wide",)"
                       R"("paths":["/a"],"columns":[{"id":"c","decimals":21}]})"),
       "sets[0].panels[0].columns[0].decimals: decimals must be an integer from 0 through 20"},
      {save_with_panel(
           R"({"kind":"metric-table","id":"p","sectionId":"s","size":"wide",)"
           R"("paths":["/a"],"query":{"filters":[{"path":"/a","op":"eq","op":"gt"}]}})"),
       "sets[0].panels[0].query.filters[0]: duplicate field `op`"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"s","size":"wide","path":"/a",)"
                       R"("source_ids":[]})"),
       "sets[0].panels[0].source_ids: unknown field `source_ids`, expected one of `kind`, `id`, "
       "`sectionId`, `size`, `path`, `paths`, `presentation`, `title`, `sourceIds`, `columns`, "
       "`query`, `view`"},
  };
  for (const auto& c : workspace_cases)
    EXPECT_EQ(refusal<SaveWorkspaces>(c.text), c.expected) << c.text;

  const struct {
    std::string text;
    std::string expected;
  } preference_cases[] = {
      {prefs + R"("run_colors":"x"})",
       "run_colors: invalid type: string \"x\", expected at most 1000 distinct Run-to-color "
       "overrides"},
      {prefs.substr(0, prefs.size() - 1) + "}", "missing field `run_colors`"},
      {prefs + R"("run_colors":{"a":"#000000","a":"#000000"}})",
       "run_colors: duplicate or excessive run_colors overrides"},
      {prefs + R"("run_colors":{"a":1}})",
       "run_colors.a: invalid type: integer `1`, expected a string"},
      {prefs + "\"run_colors\":" + map_of(1001, "#000000") + "}",
       "run_colors: duplicate or excessive run_colors overrides"},
      {R"({"revision":0,"mutation_id":"m","theme":"Dark","sidebar_width":280,"selected":{},)"
       R"("run_colors":{}})",
       "theme: unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"revision":0,"mutation_id":"m","theme":"dark","sidebar_width":70000,"selected":{},)"
       R"("run_colors":{}})",
       "sidebar_width: invalid value: integer `70000`, expected u16"},
      {R"({"revision":0,"mutation_id":"m","theme":"dark","sidebar_width":280,)"
       R"("selected":)" +
           map_of(101, "w") + R"(,"run_colors":{}})",
       "selected: duplicate or excessive workspace selections"},
  };
  for (const auto& c : preference_cases)
    EXPECT_EQ(refusal<SaveBrowserPreferences>(c.text), c.expected) << c.text;

  EXPECT_EQ(
      refusal<SaveBrowserPreferences>(prefs + "\"run_colors\":" + map_of(1000, "#000000") + "}"),
      "<read>");
  // Stored preferences without colours read with none; without a theme not.
  EXPECT_EQ(refusal<BrowserPreferences>(R"({"revision":0,"theme":"light","sidebar_width":280,)"
                                        R"("selected":{}})"),
            "<read>");
  EXPECT_EQ(refusal<BrowserPreferences>(R"({"revision":0,"sidebar_width":280,"selected":{}})"),
            "missing field `theme`");
}

TEST(UiDocuments, CompactTextIsCanonicalAndFreeFormSortsKeys) {
  EXPECT_EQ(BrowserPreferences{}.serialize(),
            R"({"revision":0,"theme":"light","sidebar_width":280,"selected":{},"run_colors":{}})");
  auto a = SaveBrowserPreferences::deserialize(
      R"({"run_colors":{"r2":"#000000","r1":"#FFFFFF"},"selected":{},"sidebar_width":300,)"
      R"( "theme":"dark","mutation_id":"m","revision":4})");
  auto b = SaveBrowserPreferences::deserialize(
      R"({"revision":4,"mutation_id":"m","theme":"dark","sidebar_width":300,"selected":{},)"
      R"("run_colors":{"r1":"#FFFFFF","r2":"#000000"}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->serialize(), b->serialize());

  auto save = SaveWorkspaces::deserialize(save_with_panel(
      R"({"size":"wide","path":"/a","presentation":{"yMin":-1.5,"lineWidth":2},"sectionId":"s",)"
      R"("id":"p","kind":"chart"},{"kind":"metric-table","id":"q","sectionId":"s","size":"normal",)"
      R"("paths":["/a"],"columns":[{"decimals":2,"width":240,"id":"/loss","hidden":true}],)"
      R"("query":{}})"));
  ASSERT_TRUE(save) << save.error().to_string_with_path();
  const WorkspaceDocument document{1, save->sets};
  EXPECT_EQ(document.serialize(),
            R"({"revision":1,"sets":[{"id":"w","name":"W","experimentId":"e","panels":[)"
            R"({"kind":"chart","id":"p","sectionId":"s","size":"wide","path":"/a",)"
            R"("presentation":{"lineWidth":2.0,"yMin":-1.5}},)"
            R"({"kind":"metric-table","id":"q","sectionId":"s","size":"normal","paths":["/a"],)"
            R"("columns":[{"id":"/loss","hidden":true,"width":240.0,"decimals":2}],"query":{}}],)"
            R"("sections":[{"id":"s","name":"","collapsed":false}]}]})");
  EXPECT_EQ(json::to_string(document.to_value()),
            R"({"revision":1,"sets":[{"experimentId":"e","id":"w","name":"W","panels":[)"
            R"({"id":"p","kind":"chart","path":"/a","presentation":{"lineWidth":2.0,"yMin":-1.5},)"
            R"("sectionId":"s","size":"wide"},)"
            R"({"columns":[{"decimals":2,"hidden":true,"id":"/loss","width":240.0}],"id":"q",)"
            R"("kind":"metric-table","paths":["/a"],"query":{},"sectionId":"s","size":"normal"}],)"
            R"("sections":[{"collapsed":false,"id":"s","name":""}]}]})");
  auto back = WorkspaceDocument::deserialize(document.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, document);
}

TEST(UiDocuments, IdentifierRule) {
  EXPECT_TRUE(ui::valid_ui_id("a b"));
  EXPECT_TRUE(ui::valid_ui_id(std::string(256, 'x')));
  EXPECT_TRUE(ui::valid_ui_id("x\u00A0y"));
  EXPECT_TRUE(ui::valid_ui_id("\u00e9t\u00e9"));
  for (std::string_view bad : {"", " a", "a ", "a\tb", "\u00A0a", "a\u0085", "a\x7f"})
    EXPECT_FALSE(ui::valid_ui_id(bad)) << bad;
  EXPECT_FALSE(ui::valid_ui_id(std::string(257, 'x')));
}

// Each case changes one thing of a valid save and names the first failure.
TEST(UiDocuments, SaveChecksAnswerTheFirstFailure) {
  const auto check = [](const std::string& text) -> std::string {
    auto save = SaveWorkspaces::deserialize(text);
    if (!save) return "unread: " + save.error().to_string_with_path();
    auto valid = save->validate();
    return valid ? "<valid>" : valid.error();
  };
  const std::string chart = R"({"kind":"chart","id":"p","sectionId":"s","size":"wide","path":)";
  const std::string table =
      R"({"kind":"metric-table","id":"p","sectionId":"s","size":"wide","paths":["/a"],)";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {save_with_panel(chart + R"("/a"})"), "<valid>"},
      {save_with_panel(chart + R"("a"})"), "invalid chart path"},
      {save_with_panel(chart + R"("/a","paths":["/b"]})"),
       "chart paths must be 1..64 unique metric paths including path"},
      {save_with_panel(chart + R"("/a","presentation":{"title":"  "}})"), "invalid chart title"},
      {save_with_panel(chart + R"("/a","presentation":{"lineWidth":6.01}})"),
       "lineWidth must be finite and from 0.5 through 6"},
      {save_with_panel(chart + R"("/a","presentation":{"yMin":1,"yMax":1}})"),
       "yMin must be less than yMax"},
      {save_with_panel(
           R"({"kind":"metric-table","id":"p","sectionId":"s","size":"wide","paths":[]})"),
       "table paths must be 1..64 unique metric paths"},
      {save_with_panel(table + R"("columns":[{"id":""},{"id":""}]})"),
       "invalid or duplicate column ID"},
      {save_with_panel(table + R"("columns":[{"id":"c","width":69.9}]})"),
       "column width must be finite and from 70 through 800"},
      {save_with_panel(table + R"("sourceIds":["a","a"]})"),
       "invalid, duplicate, or excessive Source IDs"},
      {save_with_panel(table + R"("query":{"filters":[{"path":"/a","op":"eq","value":")" +
                       std::string(4097, 'x') + R"("}]}})"),
       "at most 32 filters with 4096-byte strings are allowed"},
      {save_with_panel(R"({"kind":"snapshot-table","id":"p","sectionId":"s","size":"wide",)"
                       R"("path":"a"})"),
       "invalid snapshot-table path"},
      {save_with_panel(R"({"kind":"snapshot-table","id":"p","sectionId":"s","size":"wide",)"
                       R"("path":"","view":{"type":"status-grid","idPaths":["$key"],)"
                       R"("statusPath":"/s","density":"compact","gap":1}})"),
       "status grid columns must be 1..64, cell size 12..40, and gap 2..12"},
      {save_with_panel(R"({"kind":"chart","id":"p","sectionId":"t","size":"wide","path":"/a"})"),
       "panel references an unknown section"},
      {R"({"revision":9007199254740992,"mutation_id":"m","sets":[]})",
       "revision exceeds JavaScript safe integer"},
      {R"({"revision":9007199254740991,"mutation_id":" m","sets":[]})",
       "mutation_id must contain 1..256 bounded bytes"},
      {R"({"revision":0,"mutation_id":"m","sets":[{"id":"w","name":" W","experimentId":"e",)"
       R"("panels":[],"sections":[{"id":"s","name":"","collapsed":false}]}]})",
       "workspace name must be trimmed, nonempty, and at most 80 characters"},
      {R"({"revision":0,"mutation_id":"m","sets":[{"id":"w","name":"W","experimentId":"e",)"
       R"("panels":[],"sections":[]}]})",
       "workspace requires 1..24 sections and at most 24 panels"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;

  const auto preferences = [](std::string_view members) -> std::string {
    auto save = SaveBrowserPreferences::deserialize(
        R"({"revision":0,"mutation_id":"m","theme":"dark",)" + std::string(members) + "}");
    if (!save) return "unread: " + save.error().to_string_with_path();
    auto valid = save->validate();
    return valid ? "<valid>" : valid.error();
  };
  EXPECT_EQ(preferences(R"("sidebar_width":220,"selected":{},"run_colors":{"r":"#aBc123"})"),
            "<valid>");
  EXPECT_EQ(preferences(R"("sidebar_width":521,"selected":{},"run_colors":{})"),
            "sidebar_width must be an integer from 220 through 520");
  EXPECT_EQ(preferences(R"("sidebar_width":300,"selected":{"e":""},"run_colors":{})"),
            "invalid selection identifier");
  EXPECT_EQ(preferences(R"("sidebar_width":300,"selected":{},"run_colors":{"r":"abc123"})"),
            "run_colors must map bounded Run IDs to six-digit #RRGGBB colors");

  // A browser's runs tables: read, then checked member by member.
  const auto tables = [&](std::string_view run_tables) {
    return preferences(R"("sidebar_width":300,"selected":{},"run_colors":{},"run_tables":)" +
                       std::string(run_tables));
  };
  const auto ids = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
    return out + "]";
  };
  const std::string metrics_ok =
      R"("metrics":[{"path":"/loss","statistics":["minimum","current"]}])";
  const std::string metrics_bad =
      "run_tables metrics must be at most 64 distinct metric paths, "
      "each with distinct statistics";
  const std::string drawn_bad = "drawn_runs must be at most 1000 distinct valid Run IDs";
  struct TableCase {
    std::string run_tables, expected;
  };
  const TableCase table_cases[] = {
      {"[]", "<valid>"},
      {R"([{"experiment_id":"e"}])", "<valid>"},
      {R"([{"experiment_id":"e",)" + metrics_ok + R"(,"drawn_runs":)" + ids(1000) + "}]",
       "<valid>"},
      {R"([{"experiment_id":"e","drawn_runs":[]}])", "<valid>"},
      {R"([{"experiment_id":"e"},{"experiment_id":"e"}])",
       "run_tables must name distinct valid experiment IDs"},
      {R"([{"experiment_id":" e"}])", "run_tables must name distinct valid experiment IDs"},
      {R"([{"experiment_id":"e","metrics":[{"path":"loss","statistics":["p95"]}]}])", metrics_bad},
      {R"([{"experiment_id":"e","metrics":[{"path":"/a","statistics":[]}]}])", metrics_bad},
      {R"([{"experiment_id":"e","metrics":[{"path":"/a","statistics":["p95","p95"]}]}])",
       metrics_bad},
      {R"([{"experiment_id":"e","metrics":[{"path":"/a","statistics":["p95"]},)"
       R"({"path":"/a","statistics":["average"]}]}])",
       metrics_bad},
      {R"([{"experiment_id":"e","drawn_runs":)" + ids(1001) + "}]", drawn_bad},
      {R"([{"experiment_id":"e","drawn_runs":["r","r"]}])", drawn_bad},
      {R"([{"experiment_id":"e","drawn_runs":[""]}])", drawn_bad},
      {R"([{"experiment_id":"e","metrics":[{"path":"/a","statistics":["last"]}]}])",
       "unread: run_tables[0].metrics[0].statistics[0]: unknown variant `last`, expected one of "
       "`current`, `minimum`, `maximum`, `average`, `p95`"},
      {R"([{"experiment_id":"e","drawn_runs":null}])",
       "unread: run_tables[0].drawn_runs: invalid type: null, expected a sequence"},
      {R"([{"experiment_id":"e","sort":{}}])",
       "unread: run_tables[0].sort: unknown field `sort`, expected one of `experiment_id`, "
       "`metrics`, `drawn_runs`"},
  };
  // A read error ends with where in the text it was found.
  for (const auto& c : table_cases)
    EXPECT_TRUE(tables(c.run_tables).starts_with(c.expected))
        << tables(c.run_tables) << " for " << c.run_tables;
  std::string many = "[";
  for (std::size_t i = 0; i <= max_run_tables; ++i)
    many += (i ? ",{\"experiment_id\":\"e" : "{\"experiment_id\":\"e") + std::to_string(i) + "\"}";
  EXPECT_EQ(tables(many + "]"), "at most 100 run_tables are allowed");
}

// Runs tables are left out when absent, so a document stored before them
// reads and writes as it always did, and come back as they were written.
TEST(UiDocuments, RunTablesAreOptionalAndRoundTrip) {
  const std::string plain =
      R"({"revision":3,"theme":"dark","sidebar_width":300,"selected":{},"run_colors":{}})";
  auto before = BrowserPreferences::deserialize(plain);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->run_tables);
  EXPECT_EQ(before->serialize(), plain);
  const std::string with = plain.substr(0, plain.size() - 1) +
                           R"(,"run_tables":[{"experiment_id":"e","metrics":[{"path":"/loss",)"
                           R"("statistics":["minimum","current"]}],"drawn_runs":["r2","r1"]}]})";
  auto after = BrowserPreferences::deserialize(with);
  ASSERT_TRUE(after) << after.error().to_string_with_path();
  ASSERT_TRUE(after->run_tables);
  EXPECT_EQ(after->run_tables->at(0).metrics->at(0).statistics,
            (std::vector{RunStatistic::minimum, RunStatistic::current}));
  EXPECT_EQ(after->serialize(), with);
}

}  // namespace
