// The snapshot views (records and aggregates) and the panel views built on
// them name rows' fields the same way: "$key" (the row's key in its
// collection), "$value" (the row itself) or a JSON Pointer relative to the
// row, the empty text meaning the whole row. The checks here are shared by
// every such request and configuration.
//
// The records request is a table rows request plus the fields identifying a
// record; the aggregate request selects rows the same way, groups them by
// one or two fields and computes up to eight named measures per group and
// source. Both are read like the table requests (tables.hpp), with one
// difference: the aggregate request's optional members (`snapshot_ids`,
// `search`, `order`, a measure's `path`) take no null, only absence.
//
// The answers are written like the table answers: `serialize` in declaration
// order (what the size counter measures), `to_value` with members by key
// (what the daemon answers); nothing is written as null, and a value's
// `minimum_magnitude` (min measures only) is left out when absent, and so are
// the aggregate request's optional members when it is written.
//
// The checks are pure functions over plain values: no state, safe from any
// thread; a failure is an owned text, the request is left unchanged. As in
// tables.hpp, the requests and the aggregate's answer records give every
// member a default, so that a designated initialiser names only what it sets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/json_record.hpp"
#include "wem/core/tables.hpp"

namespace wem {

// What a measure or a bar view computes over the rows of one group.
enum class SnapshotAggregation : std::uint8_t { count, sum, min, max };

// Records per page when a records request names no limit.
inline constexpr std::uint64_t default_snapshot_records_limit = 1000;
// Groups per page when an aggregate request names no limit.
inline constexpr std::uint64_t default_snapshot_aggregate_limit = 50;
inline constexpr std::size_t max_identity_paths = 4;
inline constexpr std::size_t max_group_by_paths = 2;
inline constexpr std::size_t max_aggregate_measures = 8;
inline constexpr std::uint64_t max_aggregate_offset = 50000;
inline constexpr std::uint64_t max_aggregate_limit = 256;

struct SnapshotRecordsRequest {
  std::vector<std::string> run_ids{};
  std::vector<std::string> source_ids{};
  std::string path{};
  std::optional<std::vector<std::string>> columns{};
  std::optional<std::vector<std::string>> snapshot_ids{};
  std::optional<std::string> search{};
  std::vector<TableFilter> filters{};
  std::optional<TableSort> sort{};
  std::uint64_t offset = 0;
  std::uint64_t limit = default_snapshot_records_limit;
  std::vector<std::string> identity_paths{};

  static tl::expected<SnapshotRecordsRequest, json::Error> deserialize(std::string_view text);
  // 1 to `max_identity_paths` distinct valid fields.
  tl::expected<void, std::string> validate_identity_paths() const;
  // The same read as a rows request; the rows bounds apply to it.
  TableRowsRequest table_request() const;
  bool operator==(const SnapshotRecordsRequest&) const = default;
};

struct SnapshotMeasure {
  std::string id{};
  SnapshotAggregation op = SnapshotAggregation::count;
  std::optional<std::string> path{};

  bool operator==(const SnapshotMeasure&) const = default;
};

struct SnapshotAggregateOrder {
  std::string measure;  // a measure's id
  TableSortDirection direction = TableSortDirection::asc;

  bool operator==(const SnapshotAggregateOrder&) const = default;
};

struct SnapshotAggregateRequest {
  std::vector<std::string> run_ids{};
  std::vector<std::string> source_ids{};
  std::string path{};
  std::optional<std::vector<std::string>> snapshot_ids{};
  std::optional<std::string> search{};
  std::vector<TableFilter> filters{};
  std::vector<std::string> group_by{};
  std::vector<SnapshotMeasure> measures{};
  std::optional<SnapshotAggregateOrder> order{};
  std::uint64_t offset = 0;
  std::uint64_t limit = default_snapshot_aggregate_limit;

  static tl::expected<SnapshotAggregateRequest, json::Error> deserialize(std::string_view text);
  // Group fields, the bounds, each measure, then the order; first fault wins.
  tl::expected<void, std::string> validate() const;
  bool operator==(const SnapshotAggregateRequest&) const = default;
};

struct SnapshotRecordsResponse {
  std::vector<TableColumn> columns;
  std::vector<TableDataRow> rows;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<TableSource> snapshots;
  std::vector<std::string> identities;  // one per row, in row order

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotRecordsResponse&) const = default;
};

struct SnapshotAggregateValue {
  TableCell value{};
  std::optional<TableCell> minimum_magnitude{};  // min measures only
  std::uint64_t count = 0;
  std::uint64_t missing = 0;
  std::uint64_t non_numeric = 0;
  bool approximate = false;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotAggregateValue&) const = default;
};

struct SnapshotAggregateSeries {
  std::string run_id{};
  std::string source_id{};
  std::string snapshot_id{};
  json::SortedMap<SnapshotAggregateValue> measures{};  // by measure id

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotAggregateSeries&) const = default;
};

struct SnapshotAggregateGroup {
  std::string key;
  std::vector<TableCell> cells;  // one per group field
  std::vector<SnapshotAggregateSeries> series;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotAggregateGroup&) const = default;
};

struct SnapshotAggregateResponse {
  std::vector<SnapshotAggregateGroup> groups{};
  std::uint64_t total_groups = 0;
  std::uint64_t matched_rows = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<TableSource> snapshots{};

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotAggregateResponse&) const = default;
};

namespace snapshot_views {

// "$key", "$value" or a snapshot JSON Pointer; no NUL byte anywhere.
tl::expected<void, std::string> validate_snapshot_field(std::string_view path);

// `min_count` to `max_count` distinct fields (exact bytes), each passing
// `validate_snapshot_field`; the first failure in list order is the result.
tl::expected<void, std::string> paths(const std::vector<std::string>& fields, std::size_t min_count,
                                      std::size_t max_count);

}  // namespace snapshot_views
}  // namespace wem

template <>
struct wem::json::EnumInfo<wem::SnapshotAggregation> {
  static constexpr std::array<std::string_view, 4> names = {"count", "sum", "min", "max"};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotRecordsRequest> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::SnapshotRecordsRequest;
  static constexpr std::string_view name = "SnapshotRecordsRequest";
  static constexpr auto fields = std::tuple{field("run_ids", &T::run_ids),
                                            field("source_ids", &T::source_ids).defaulted(),
                                            field("path", &T::path),
                                            field("columns", &T::columns),
                                            field("snapshot_ids", &T::snapshot_ids),
                                            field("search", &T::search),
                                            field("filters", &T::filters).defaulted(),
                                            field("sort", &T::sort),
                                            field("offset", &T::offset).defaulted().usize(),
                                            field("limit", &T::limit).defaulted().usize(),
                                            field("identity_paths", &T::identity_paths)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotMeasure> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::SnapshotMeasure;
  static constexpr std::string_view name = "SnapshotMeasure";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("op", &T::op),
                 field("path", &T::path).defaulted().refuse_null().omit_if_absent()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateOrder> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::SnapshotAggregateOrder;
  static constexpr std::string_view name = "SnapshotAggregateOrder";
  static constexpr auto fields =
      std::tuple{field("measure", &T::measure), field("direction", &T::direction)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateRequest> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::SnapshotAggregateRequest;
  static constexpr std::string_view name = "SnapshotAggregateRequest";
  static constexpr auto fields =
      std::tuple{field("run_ids", &T::run_ids),
                 field("source_ids", &T::source_ids).defaulted(),
                 field("path", &T::path),
                 field("snapshot_ids", &T::snapshot_ids).defaulted().refuse_null().omit_if_absent(),
                 field("search", &T::search).defaulted().refuse_null().omit_if_absent(),
                 field("filters", &T::filters).defaulted(),
                 field("group_by", &T::group_by),
                 field("measures", &T::measures),
                 field("order", &T::order).defaulted().refuse_null().omit_if_absent(),
                 field("offset", &T::offset).defaulted().usize(),
                 field("limit", &T::limit).defaulted().usize()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotRecordsResponse> : RecordDefaults {
  using T = wem::SnapshotRecordsResponse;
  static constexpr std::string_view name = "SnapshotRecordsResponse";
  static constexpr auto fields =
      std::tuple{field("columns", &T::columns),      field("rows", &T::rows),
                 field("total", &T::total),          field("offset", &T::offset),
                 field("limit", &T::limit),          field("snapshots", &T::snapshots),
                 field("identities", &T::identities)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateValue> : RecordDefaults {
  using T = wem::SnapshotAggregateValue;
  static constexpr std::string_view name = "SnapshotAggregateValue";
  static constexpr auto fields =
      std::tuple{field("value", &T::value),
                 field("minimum_magnitude", &T::minimum_magnitude).omit_if_absent(),
                 field("count", &T::count),
                 field("missing", &T::missing),
                 field("non_numeric", &T::non_numeric),
                 field("approximate", &T::approximate)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateSeries> : RecordDefaults {
  using T = wem::SnapshotAggregateSeries;
  static constexpr std::string_view name = "SnapshotAggregateSeries";
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id), field("source_id", &T::source_id),
                 field("snapshot_id", &T::snapshot_id), field("measures", &T::measures)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateGroup> : RecordDefaults {
  using T = wem::SnapshotAggregateGroup;
  static constexpr std::string_view name = "SnapshotAggregateGroup";
  static constexpr auto fields =
      std::tuple{field("key", &T::key), field("cells", &T::cells), field("series", &T::series)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotAggregateResponse> : RecordDefaults {
  using T = wem::SnapshotAggregateResponse;
  static constexpr std::string_view name = "SnapshotAggregateResponse";
  static constexpr auto fields = std::tuple{field("groups", &T::groups),
                                            field("total_groups", &T::total_groups),
                                            field("matched_rows", &T::matched_rows),
                                            field("offset", &T::offset),
                                            field("limit", &T::limit),
                                            field("snapshots", &T::snapshots)};
};
