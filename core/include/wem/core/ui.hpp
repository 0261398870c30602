// The browser UI's documents: the one workspace document shared by every
// browser (workspace sets of sections and panels per experiment), each
// browser's preferences, and the two save requests that replace them.
//
// JSON forms:
// - Keys of the documents, the requests and sections are snake case; keys of
//   workspace sets, panels, chart presentations and table preferences are
//   lower camel case (`experimentId`, `sectionId`, `lineWidth`).
// - Every record is read from a JSON object only (no array form); unknown keys
//   are refused, naming the record's members. Optional members of panels,
//   presentations and table preferences are either absent or hold a value: a
//   JSON null is refused, and an absent member is left out when written.
// - `serialize` is the compact text (declaration order, maps by key, no white
//   space): the HTTP answers, the stored documents and the stored text of the
//   last save are this same text, so a repeated save is recognised by
//   comparing texts byte for byte. `to_value` is the free value form (every
//   object's keys sorted), used for the `current` document of a conflict.
// - `deserialize` (stored text) allows only white space after the object;
//   its errors carry the path of the failing member (`sets[0].panels[2]`),
//   which the request reader reports and the store does not.
// - The readers check shape only, plus the entry limits of the two maps and
//   the range of a column's decimals; `validate` (ui_validate.cpp) checks the
//   content of a save request before anything is stored.
//
// Records are plain values; readers and writers keep no state and are safe
// from any thread; writing cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <vector>

#include "wem/core/bounded_text_map.hpp"
#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/snapshot_view_config.hpp"

namespace wem {

// ---------------------------------------------------------------------------
// Limits (the readers enforce the map sizes and decimals; the rest is checked
// by `validate`).

inline constexpr std::size_t max_ui_id_bytes = 256;
inline constexpr std::size_t max_run_colors = 1000;
inline constexpr std::size_t max_selections = 100;
inline constexpr std::uint8_t max_column_decimals = 20;
// The largest integer a JavaScript number holds exactly: revisions stay at
// or below it, so the browser never rounds one.
inline constexpr std::uint64_t max_ui_revision = 9007199254740991;
inline constexpr std::size_t max_workspace_sets = 100;
inline constexpr std::size_t max_sections_per_set = 24;
inline constexpr std::size_t max_panels_per_set = 24;
inline constexpr std::size_t max_workspace_name_chars = 80;
inline constexpr std::size_t max_section_name_chars = 100;
inline constexpr std::size_t max_ui_title_chars = 120;
inline constexpr std::size_t max_ui_text_bytes = 4096;
inline constexpr std::size_t max_panel_paths = 64;
inline constexpr double min_line_width = 0.5;
inline constexpr double max_line_width = 6;
inline constexpr std::size_t max_panel_sources = 256;
inline constexpr std::size_t max_table_columns = 131;
inline constexpr double min_column_width = 70;
inline constexpr double max_column_width = 800;
inline constexpr std::size_t max_table_filters = 32;
inline constexpr std::uint16_t min_sidebar_width = 220;
inline constexpr std::uint16_t max_sidebar_width = 520;
inline constexpr std::uint16_t default_sidebar_width = 280;
// A browser's runs tables: one per experiment, up to as many as selections,
// each naming at most as many runs as there are colour overrides.
inline constexpr std::size_t max_run_tables = 100;
inline constexpr std::size_t max_run_table_metrics = max_panel_paths;
inline constexpr std::size_t max_drawn_runs = max_run_colors;

// ---------------------------------------------------------------------------
// Enumerations

enum class Theme : std::uint8_t { light, dark };
enum class PanelKind : std::uint8_t { chart, metric_table, snapshot_table };
enum class PanelSize : std::uint8_t { normal, wide };
enum class ChartStyle : std::uint8_t { line, area };
enum class ChartLegend : std::uint8_t { automatic, show, hide };
enum class UiFilterOp : std::uint8_t { contains, eq, gt, lt };
enum class UiSortDirection : std::uint8_t { asc, desc };
// The statistics of the table summary a runs table column can show.
enum class RunStatistic : std::uint8_t { current, minimum, maximum, average, p95 };

// ---------------------------------------------------------------------------
// Table preferences of table panels

// A column's decimals: the reader refuses values above `max_column_decimals`.
struct ColumnDecimals {
  std::uint8_t value = 0;
  bool operator==(const ColumnDecimals&) const = default;
};

struct ColumnPreference {
  std::string id;
  std::optional<bool> hidden;
  std::optional<double> width;
  std::optional<ColumnDecimals> decimals;
  bool operator==(const ColumnPreference&) const = default;
};

struct UiTableFilter {
  std::string path;
  UiFilterOp op = UiFilterOp::contains;
  std::string value;
  std::optional<bool> enabled;
  bool operator==(const UiTableFilter&) const = default;
};

struct TableSortPreference {
  std::string path;
  UiSortDirection direction = UiSortDirection::asc;
  bool operator==(const TableSortPreference&) const = default;
};

struct TableQueryPreference {
  std::optional<std::string> search;
  std::optional<std::vector<UiTableFilter>> filters;
  std::optional<TableSortPreference> sort;
  bool operator==(const TableQueryPreference&) const = default;
};

// ---------------------------------------------------------------------------
// Panels

struct ChartPresentation {
  std::optional<std::string> title;
  std::optional<ChartStyle> style;
  std::optional<double> line_width;
  std::optional<bool> points;
  std::optional<ChartLegend> legend;
  std::optional<double> y_min;
  std::optional<double> y_max;
  bool operator==(const ChartPresentation&) const = default;
};

// Every member any kind of panel can have, in the order they are written. A
// panel's kind decides which of the optional ones it may hold (checked when
// it is read), so writing these members in order gives each kind's own order.
struct PanelFields {
  std::string kind;
  std::string id;
  std::string section_id;
  PanelSize size = PanelSize::normal;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  std::optional<ChartPresentation> presentation;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> source_ids;
  std::optional<std::vector<ColumnPreference>> columns;
  std::optional<TableQueryPreference> query;
  std::optional<SnapshotView> view;
  bool operator==(const PanelFields&) const = default;
};

// One panel: its fields, of which exactly the members of `kind` are held.
struct PanelSpec {
  PanelKind kind = PanelKind::chart;
  PanelFields fields;
  bool operator==(const PanelSpec&) const = default;
};

// ---------------------------------------------------------------------------
// Documents

struct RunColorLimits {
  static constexpr std::size_t max = max_run_colors;
  static constexpr std::string_view expecting = "at most 1000 distinct Run-to-color overrides";
  static constexpr std::string_view message = "duplicate or excessive run_colors overrides";
};
struct SelectionLimits {
  static constexpr std::size_t max = max_selections;
  static constexpr std::string_view expecting =
      "at most 100 distinct experiment-to-workspace selections";
  static constexpr std::string_view message = "duplicate or excessive workspace selections";
};
static_assert(max_run_colors == 1000 && max_selections == 100, "the expectations state them");

using RunColors = BoundedTextMap<RunColorLimits>;    // run id -> "#RRGGBB"
using Selections = BoundedTextMap<SelectionLimits>;  // experiment id -> workspace set id

// A metric of a browser's runs table and the statistics shown of it.
struct RunTableMetric {
  std::string path;
  std::vector<RunStatistic> statistics;
  bool operator==(const RunTableMetric&) const = default;
};

// How one browser shows an experiment's runs table. Absent members keep
// their defaults: the chart catalog's default metrics, every run drawn.
struct RunTablePreference {
  std::string experiment_id;
  std::optional<std::vector<RunTableMetric>> metrics;
  // The runs the experiment's charts draw.
  std::optional<std::vector<std::string>> drawn_runs;
  bool operator==(const RunTablePreference&) const = default;
};

struct SectionSpec {
  std::string id;
  std::string name;
  bool collapsed = false;
  bool operator==(const SectionSpec&) const = default;
};

struct WorkspaceSet {
  std::string id;
  std::string name;
  std::string experiment_id;
  std::vector<PanelSpec> panels;
  std::vector<SectionSpec> sections;
  bool operator==(const WorkspaceSet&) const = default;
};

struct WorkspaceDocument {
  std::uint64_t revision = 0;
  std::vector<WorkspaceSet> sets;

  static tl::expected<WorkspaceDocument, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const WorkspaceDocument&) const = default;
};

struct BrowserPreferences {
  std::uint64_t revision = 0;
  Theme theme = Theme::light;
  std::uint16_t sidebar_width = default_sidebar_width;
  Selections selected;
  RunColors run_colors;  // empty when a stored text has none
  // Left out when absent: documents stored before it read as before.
  std::optional<std::vector<RunTablePreference>> run_tables{};

  static tl::expected<BrowserPreferences, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const BrowserPreferences&) const = default;
};

struct SaveWorkspaces {
  std::uint64_t revision = 0;  // the revision the edit starts from
  std::string mutation_id;     // repeated by a retry of the same save
  std::vector<WorkspaceSet> sets;

  static tl::expected<SaveWorkspaces, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  // The first failed content check's message.
  tl::expected<void, std::string> validate() const;
  bool operator==(const SaveWorkspaces&) const = default;
};

struct SaveBrowserPreferences {
  std::uint64_t revision = 0;
  std::string mutation_id;
  Theme theme = Theme::light;
  std::uint16_t sidebar_width = default_sidebar_width;
  Selections selected;
  RunColors run_colors;
  // Absent: the stored runs tables stay as they are, so a client that does
  // not know them keeps them for the ones that do.
  std::optional<std::vector<RunTablePreference>> run_tables{};

  static tl::expected<SaveBrowserPreferences, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  tl::expected<void, std::string> validate() const;
  bool operator==(const SaveBrowserPreferences&) const = default;
};

// The answer of the UI state read.
struct UiState {
  WorkspaceDocument workspaces;
  BrowserPreferences browser;

  std::string serialize() const;
};

namespace ui {

// The one rule for identifiers inside UI documents: 1 to 256 bytes, no
// leading or trailing Unicode white space, no control character (U+0000 to
// U+001F, U+007F to U+009F).
bool valid_ui_id(std::string_view id);

// The checks of a table panel's optional settings (title, sources, columns,
// query), each only when present; the first failure's message.
tl::expected<void, std::string> validate_table(const PanelFields& panel);

}  // namespace ui

}  // namespace wem

// ---------------------------------------------------------------------------
// Record descriptions (member order = compact text order).

template <>
struct wem::json::EnumInfo<wem::Theme> {
  static constexpr std::array<std::string_view, 2> names = {"light", "dark"};
};
template <>
struct wem::json::EnumInfo<wem::PanelKind> {
  static constexpr std::array<std::string_view, 3> names = {"chart", "metric-table",
                                                            "snapshot-table"};
};
template <>
struct wem::json::EnumInfo<wem::PanelSize> {
  static constexpr std::array<std::string_view, 2> names = {"normal", "wide"};
};
template <>
struct wem::json::EnumInfo<wem::ChartStyle> {
  static constexpr std::array<std::string_view, 2> names = {"line", "area"};
};
template <>
struct wem::json::EnumInfo<wem::ChartLegend> {
  static constexpr std::array<std::string_view, 3> names = {"auto", "show", "hide"};
};
template <>
struct wem::json::EnumInfo<wem::UiFilterOp> {
  static constexpr std::array<std::string_view, 4> names = {"contains", "eq", "gt", "lt"};
};
template <>
struct wem::json::EnumInfo<wem::UiSortDirection> {
  static constexpr std::array<std::string_view, 2> names = {"asc", "desc"};
};
template <>
struct wem::json::EnumInfo<wem::RunStatistic> {
  static constexpr std::array<std::string_view, 5> names = {"current", "minimum", "maximum",
                                                            "average", "p95"};
};

// The UI records: unknown keys refused, objects only.
struct UiRecordDefaults : wem::json::RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr bool objects_only = true;
};

template <>
struct wem::json::Codec<wem::ColumnDecimals> {
  static bool read(Reader& r, wem::ColumnDecimals& out, const Hints& = {}) {
    std::uint8_t v = 0;
    if (!Codec<std::uint8_t>::read(r, v)) return false;
    if (v > wem::max_column_decimals)
      return r.data_error("decimals must be an integer from 0 through 20");
    out.value = v;
    return true;
  }
  static void write(Writer& w, wem::ColumnDecimals v) { w.u64(v.value); }
  static Value to_value(wem::ColumnDecimals v) { return Value(std::uint64_t{v.value}); }
};
static_assert(wem::max_column_decimals == 20, "the decimals message states it");

template <>
struct wem::json::RecordInfo<wem::ColumnPreference> : UiRecordDefaults {
  using T = wem::ColumnPreference;
  static constexpr std::string_view name = "ColumnPreference";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("hidden", &T::hidden).present(),
                 field("width", &T::width).present(), field("decimals", &T::decimals).present()};
};

template <>
struct wem::json::RecordInfo<wem::UiTableFilter> : UiRecordDefaults {
  using T = wem::UiTableFilter;
  static constexpr std::string_view name = "UiTableFilter";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("op", &T::op), field("value", &T::value),
                 field("enabled", &T::enabled).present()};
};

template <>
struct wem::json::RecordInfo<wem::TableSortPreference> : UiRecordDefaults {
  using T = wem::TableSortPreference;
  static constexpr std::string_view name = "TableSortPreference";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("direction", &T::direction)};
};

template <>
struct wem::json::RecordInfo<wem::TableQueryPreference> : UiRecordDefaults {
  using T = wem::TableQueryPreference;
  static constexpr std::string_view name = "TableQueryPreference";
  static constexpr auto fields =
      std::tuple{field("search", &T::search).present(), field("filters", &T::filters).present(),
                 field("sort", &T::sort).present()};
};

template <>
struct wem::json::RecordInfo<wem::ChartPresentation> : UiRecordDefaults {
  using T = wem::ChartPresentation;
  static constexpr std::string_view name = "ChartPresentation";
  static constexpr auto fields = std::tuple{field("title", &T::title).present(),
                                            field("style", &T::style).present(),
                                            field("lineWidth", &T::line_width).present(),
                                            field("points", &T::points).present(),
                                            field("legend", &T::legend).present(),
                                            field("yMin", &T::y_min).present(),
                                            field("yMax", &T::y_max).present()};
};

template <>
struct wem::json::RecordInfo<wem::PanelFields> : UiRecordDefaults {
  using T = wem::PanelFields;
  static constexpr std::string_view name = "PanelFields";
  static constexpr auto fields = std::tuple{field("kind", &T::kind),
                                            field("id", &T::id),
                                            field("sectionId", &T::section_id),
                                            field("size", &T::size),
                                            field("path", &T::path).present(),
                                            field("paths", &T::paths).present(),
                                            field("presentation", &T::presentation).present(),
                                            field("title", &T::title).present(),
                                            field("sourceIds", &T::source_ids).present(),
                                            field("columns", &T::columns).present(),
                                            field("query", &T::query).present(),
                                            field("view", &T::view).present()};
};

// A panel is read as `PanelFields`, then judged as a whole by its kind (the
// members the kind refuses, then the one it requires), so those faults carry
// the panel's own path.
template <>
struct wem::json::Codec<wem::PanelSpec> {
  static bool read(Reader& r, wem::PanelSpec& out, const Hints& = {});
  static void write(Writer& w, const wem::PanelSpec& v) {
    Codec<wem::PanelFields>::write(w, v.fields);
  }
  static Value to_value(const wem::PanelSpec& v) {
    return Codec<wem::PanelFields>::to_value(v.fields);
  }
};

template <>
struct wem::json::RecordInfo<wem::RunTableMetric> : UiRecordDefaults {
  using T = wem::RunTableMetric;
  static constexpr std::string_view name = "RunTableMetric";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("statistics", &T::statistics)};
};

template <>
struct wem::json::RecordInfo<wem::RunTablePreference> : UiRecordDefaults {
  using T = wem::RunTablePreference;
  static constexpr std::string_view name = "RunTablePreference";
  static constexpr auto fields =
      std::tuple{field("experiment_id", &T::experiment_id), field("metrics", &T::metrics).present(),
                 field("drawn_runs", &T::drawn_runs).present()};
};

template <>
struct wem::json::RecordInfo<wem::SectionSpec> : UiRecordDefaults {
  using T = wem::SectionSpec;
  static constexpr std::string_view name = "SectionSpec";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("collapsed", &T::collapsed)};
};

template <>
struct wem::json::RecordInfo<wem::WorkspaceSet> : UiRecordDefaults {
  using T = wem::WorkspaceSet;
  static constexpr std::string_view name = "WorkspaceSet";
  static constexpr auto fields = std::tuple{
      field("id", &T::id), field("name", &T::name), field("experimentId", &T::experiment_id),
      field("panels", &T::panels), field("sections", &T::sections)};
};

template <>
struct wem::json::RecordInfo<wem::WorkspaceDocument> : UiRecordDefaults {
  using T = wem::WorkspaceDocument;
  static constexpr std::string_view name = "WorkspaceDocument";
  static constexpr auto fields =
      std::tuple{field("revision", &T::revision), field("sets", &T::sets)};
};

template <>
struct wem::json::RecordInfo<wem::BrowserPreferences> : UiRecordDefaults {
  using T = wem::BrowserPreferences;
  static constexpr std::string_view name = "BrowserPreferences";
  static constexpr std::size_t unnamed_tail = 1;  // as the save's
  static constexpr auto fields = std::tuple{field("revision", &T::revision),
                                            field("theme", &T::theme),
                                            field("sidebar_width", &T::sidebar_width),
                                            field("selected", &T::selected),
                                            field("run_colors", &T::run_colors).defaulted(),
                                            field("run_tables", &T::run_tables).present()};
};

template <>
struct wem::json::RecordInfo<wem::SaveWorkspaces> : UiRecordDefaults {
  using T = wem::SaveWorkspaces;
  static constexpr std::string_view name = "SaveWorkspaces";
  static constexpr auto fields =
      std::tuple{field("revision", &T::revision), field("mutation_id", &T::mutation_id),
                 field("sets", &T::sets)};
};

template <>
struct wem::json::RecordInfo<wem::SaveBrowserPreferences> : UiRecordDefaults {
  using T = wem::SaveBrowserPreferences;
  static constexpr std::string_view name = "SaveBrowserPreferences";
  // The runs tables are the UI's own: a save of a client that knows only
  // the other members is refused with the list of those alone.
  static constexpr std::size_t unnamed_tail = 1;
  static constexpr auto fields = std::tuple{field("revision", &T::revision),
                                            field("mutation_id", &T::mutation_id),
                                            field("theme", &T::theme),
                                            field("sidebar_width", &T::sidebar_width),
                                            field("selected", &T::selected),
                                            field("run_colors", &T::run_colors),
                                            field("run_tables", &T::run_tables).present()};
};

template <>
struct wem::json::RecordInfo<wem::UiState> : UiRecordDefaults {
  using T = wem::UiState;
  static constexpr std::string_view name = "UiState";
  static constexpr auto fields =
      std::tuple{field("workspaces", &T::workspaces), field("browser", &T::browser)};
};
