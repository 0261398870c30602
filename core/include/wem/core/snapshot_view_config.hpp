// The view configurations of snapshot-table panels: a bar view (rows grouped
// by a category field, counted or aggregated over up to 8 value fields) or a
// status grid (one cell per identified row, coloured by its state). The
// engine never evaluates a view; it reads, checks, stores and returns it
// inside the UI's workspace document (ui.hpp).
//
// JSON form: an object whose member `type` ("bar" or "status-grid") names
// the record, in any position, followed by that record's members (lower
// camel case, unknown keys refused, optional members absent or holding a
// value, never null); or an array of the tag and the members by position,
// which may end before optional members (`defaulted()`: left unset) but not
// before a required one. The members are read from the document's own text,
// so a repeated key, in `colors` too, is seen as such; being read only once
// the tag is known, they are buffered text (TextForm), whose enumerations and
// arrays answer some faults in their own words.
// Written: `type` first, then the members in declaration order, unset
// optional members left out, `colors` by key.
//
// `validate` answers the first failed rule's message; the field and list
// checks are those of the view requests (snapshot_views.hpp).
//
// Plain values; readers and writers keep no state and are safe from any
// thread; writing cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>
#include <variant>
#include <vector>

#include "wem/core/bounded_text_map.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/snapshot_views.hpp"
#include "wem/core/tables.hpp"

namespace wem {

inline constexpr std::size_t max_bar_value_paths = 8;
inline constexpr std::uint8_t min_bar_limit = 1;
inline constexpr std::uint8_t max_bar_limit = 50;
inline constexpr std::uint8_t max_bar_decimals = 20;
inline constexpr std::size_t max_bar_unit_chars = 40;
inline constexpr std::size_t max_status_id_paths = 4;
inline constexpr std::uint8_t max_status_columns = 64;
inline constexpr std::uint8_t min_status_cell_size = 12;
inline constexpr std::uint8_t max_status_cell_size = 40;
inline constexpr std::uint8_t min_status_gap = 2;
inline constexpr std::uint8_t max_status_gap = 12;
inline constexpr std::size_t max_status_colors = 128;
inline constexpr std::size_t max_status_key_bytes = 256;

enum class BarOrientation : std::uint8_t { horizontal, vertical };
enum class BarLayout : std::uint8_t { grouped, stacked };
enum class BarOrder : std::uint8_t { value_desc, value_asc, label };
enum class StatusDensity : std::uint8_t { comfortable, compact };
enum class ShadeScale : std::uint8_t { linear, log };

struct StatusColorLimits {
  static constexpr std::size_t max = max_status_colors;
  static constexpr std::string_view expecting = "at most 128 distinct state colors";
  static constexpr std::string_view message = "duplicate or excessive status colors";
};
static_assert(max_status_colors == 128, "the expectation states it");
using StatusColors = BoundedTextMap<StatusColorLimits>;  // state -> "#RRGGBB"

struct BarView {
  std::string category_path;
  std::vector<std::string> value_paths;
  SnapshotAggregation aggregation = SnapshotAggregation::count;
  BarOrientation orientation = BarOrientation::horizontal;
  BarLayout layout = BarLayout::grouped;
  BarOrder order = BarOrder::value_desc;
  std::uint8_t limit = 0;
  std::optional<std::uint8_t> decimals;
  std::optional<std::string> unit;
  bool operator==(const BarView&) const = default;
};

struct StatusGridView {
  std::vector<std::string> id_paths;
  std::string status_path;
  std::optional<std::string> label_path;
  std::optional<std::string> group_path;
  std::optional<std::string> value_path;
  std::optional<std::string> shade_path;
  std::optional<ShadeScale> shade_scale;
  StatusDensity density = StatusDensity::comfortable;
  std::optional<TableSort> sort;
  std::optional<std::uint8_t> columns;
  std::optional<std::uint8_t> cell_size;
  std::optional<std::uint8_t> gap;
  std::optional<StatusColors> colors;
  bool operator==(const StatusGridView&) const = default;
};

struct SnapshotView {
  std::variant<BarView, StatusGridView> config;

  tl::expected<void, std::string> validate() const;
  bool operator==(const SnapshotView&) const = default;
};

}  // namespace wem

template <>
struct wem::json::EnumInfo<wem::BarOrientation> {
  static constexpr std::array<std::string_view, 2> names = {"horizontal", "vertical"};
};
template <>
struct wem::json::EnumInfo<wem::BarLayout> {
  static constexpr std::array<std::string_view, 2> names = {"grouped", "stacked"};
};
template <>
struct wem::json::EnumInfo<wem::BarOrder> {
  static constexpr std::array<std::string_view, 3> names = {"value-desc", "value-asc", "label"};
};
template <>
struct wem::json::EnumInfo<wem::StatusDensity> {
  static constexpr std::array<std::string_view, 2> names = {"comfortable", "compact"};
};
template <>
struct wem::json::EnumInfo<wem::ShadeScale> {
  static constexpr std::array<std::string_view, 2> names = {"linear", "log"};
};

template <>
struct wem::json::RecordInfo<wem::BarView> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view kind = "struct variant";
  using T = wem::BarView;
  static constexpr std::string_view name = "SnapshotView::Bar";
  static constexpr auto fields = std::tuple{field("categoryPath", &T::category_path),
                                            field("valuePaths", &T::value_paths),
                                            field("aggregation", &T::aggregation),
                                            field("orientation", &T::orientation),
                                            field("layout", &T::layout),
                                            field("order", &T::order),
                                            field("limit", &T::limit),
                                            field("decimals", &T::decimals).present().defaulted(),
                                            field("unit", &T::unit).present().defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::StatusGridView> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view kind = "struct variant";
  using T = wem::StatusGridView;
  static constexpr std::string_view name = "SnapshotView::StatusGrid";
  static constexpr auto fields =
      std::tuple{field("idPaths", &T::id_paths),
                 field("statusPath", &T::status_path),
                 field("labelPath", &T::label_path).present().defaulted(),
                 field("groupPath", &T::group_path).present().defaulted(),
                 field("valuePath", &T::value_path).present().defaulted(),
                 field("shadePath", &T::shade_path).present().defaulted(),
                 field("shadeScale", &T::shade_scale).present().defaulted(),
                 field("density", &T::density),
                 field("sort", &T::sort).present().defaulted(),
                 field("columns", &T::columns).present().defaulted(),
                 field("cellSize", &T::cell_size).present().defaulted(),
                 field("gap", &T::gap).present().defaulted(),
                 field("colors", &T::colors).present().defaulted()};
};

// Read by its tag first (see the file comment); written with `type` first.
template <>
struct wem::json::Codec<wem::SnapshotView> {
  static bool read(Reader& r, wem::SnapshotView& out, const Hints& = {});
  static void write(Writer& w, const wem::SnapshotView& v);
  static Value to_value(const wem::SnapshotView& v);
};
