// Requests and answers of the table reads (catalog, rows, summary), and the
// row filter and sort that the view requests share with them.
//
// A table is an array or object inside a snapshot's state, addressed by a
// JSON Pointer; its rows are the elements (keyed by decimal index) or the
// members (keyed by name, in key order).
//
// Requests are read from a JSON object, whose keys must all be known (an
// unknown key is refused, naming the keys the record has), or from an array
// holding the members in declaration order; the array may stop early only
// where every member left off has a default value (an optional member has
// none there). Only the first JSON value of the text is read; what follows it
// is not examined. Reading checks shape and types only: identifiers, list
// lengths, limits and paths are judged by the engine's table reads.
//
// Answers are written in the two forms of the other read records:
// `serialize` (members in declaration order: what the size counter measures)
// and `to_value` (a free value whose objects list their members by key: what
// the daemon answers). Absent optionals are written as null, except a
// column's `kinds`, a table's `collection_kinds` and a summary row's
// `positions`, which are left out.
// Both forms hold the same members and value texts, so they are equally long.
//
// Records are plain values owning their texts and lists. Readers and writers
// keep no state and are safe from any thread; writing cannot fail. The
// requests and the summary row give every member a default (`{}`: empty), so
// that a designated initialiser names only the members it sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace wem {

// Rows per page when a rows request names no limit.
inline constexpr std::uint64_t default_table_rows_limit = 100;

// ---------------------------------------------------------------------------
// Requests

enum class TableFilterOp : std::uint8_t { contains, eq, gt, lt };
enum class TableSortDirection : std::uint8_t { asc, desc };

// One row filter. `value` is a text for every operator; how it is compared
// (as a number for gt and lt) belongs to the evaluation.
struct TableFilter {
  std::string path;  // a column path: "$key", "$value" or a JSON Pointer
  TableFilterOp op = TableFilterOp::contains;
  std::string value;

  bool operator==(const TableFilter&) const = default;
};

struct TableSort {
  std::string path;  // a column path
  TableSortDirection direction = TableSortDirection::asc;

  // Compact text, `path` then `direction`.
  std::string serialize() const;
  bool operator==(const TableSort&) const = default;
};

struct TableCatalogRequest {
  std::vector<std::string> run_ids{};
  std::vector<std::string> source_ids{};  // empty: every source of the runs

  static tl::expected<TableCatalogRequest, json::Error> deserialize(std::string_view text);
  bool operator==(const TableCatalogRequest&) const = default;
};

struct TableRowsRequest {
  std::vector<std::string> run_ids{};
  std::vector<std::string> source_ids{};
  std::string path{};  // the collection inside the state
  std::optional<std::vector<std::string>> columns{};
  std::optional<std::vector<std::string>> snapshot_ids{};  // absent: each source's latest
  std::optional<std::string> search{};
  std::vector<TableFilter> filters{};
  std::optional<TableSort> sort{};
  std::uint64_t offset = 0;
  std::uint64_t limit = default_table_rows_limit;

  static tl::expected<TableRowsRequest, json::Error> deserialize(std::string_view text);
  bool operator==(const TableRowsRequest&) const = default;
};

namespace tables {
// The axis of a summary request that names none.
std::string default_table_axis();
}  // namespace tables

struct TableSummaryRequest {
  std::vector<std::string> run_ids{};
  std::vector<std::string> paths{};
  std::vector<std::string> source_ids{};
  std::string axis = tables::default_table_axis();
  std::optional<std::int64_t> from{};  // inclusive bounds on the axis
  std::optional<std::int64_t> to{};
  // Whether each row also tells where its values were reached. Not a member
  // of the record's JSON forms (left out of its field list), whose members
  // and texts its clients rely on: the caller sets it from outside the body.
  bool positions = false;

  static tl::expected<TableSummaryRequest, json::Error> deserialize(std::string_view text);
  bool operator==(const TableSummaryRequest&) const = default;
};

// ---------------------------------------------------------------------------
// Answers

enum class TableCellKind : std::uint8_t { missing, null, number, string, boolean, object, array };
enum class TableCollectionKind : std::uint8_t { array, object };

struct TableColumn {
  std::string path;
  std::string name;
  std::optional<std::vector<TableCellKind>> kinds;  // left out when absent

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableColumn&) const = default;
};

// One selected source and the stored snapshot read for it.
struct TableSource {
  std::string run_id;
  std::string source_id;
  std::string label;
  std::string role;
  std::optional<std::int64_t> rank;
  std::optional<std::string> node_id;
  std::string snapshot_id;  // decimal text
  std::int64_t observed_at_ns = 0;
  std::uint64_t row_count = 0;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableSource&) const = default;
};

struct TableDefinition {
  std::string path;
  std::string name;
  std::vector<TableColumn> columns;
  std::vector<TableSource> sources;
  std::optional<std::vector<TableCollectionKind>> collection_kinds;  // left out when absent

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableDefinition&) const = default;
};

struct TableCatalogResponse {
  std::vector<TableDefinition> tables;
  bool truncated = false;  // a discovery limit cut the list short

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableCatalogResponse&) const = default;
};

struct TableCell {
  TableCellKind kind = TableCellKind::missing;
  std::string text;
  bool truncated = false;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableCell&) const = default;
};

struct TableDataRow {
  std::string run_id;
  std::string source_id;
  std::string snapshot_id;
  std::string row_key;
  json::SortedMap<TableCell> cells;  // by column path

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableDataRow&) const = default;
};

struct TableRowsResponse {
  std::vector<TableColumn> columns;
  std::vector<TableDataRow> rows;
  std::uint64_t total = 0;  // rows that matched before paging
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<TableSource> snapshots;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableRowsResponse&) const = default;
};

// Where a summary row's values were reached, as values of the request's axis:
// the sample `current` is read from; the last sample holding a value, and that
// value; the first sample holding the minimum, and the maximum (the same value
// in total order, so -0.0 and 0.0 are told apart). Each is null when there is
// no such sample.
struct TableSummaryPositions {
  std::optional<std::int64_t> current_at{};
  std::optional<double> latest{};
  std::optional<std::int64_t> latest_at{};
  std::optional<std::int64_t> minimum_at{};
  std::optional<std::int64_t> maximum_at{};

  bool operator==(const TableSummaryPositions&) const = default;
};

// The statistics of one path over one source's samples; every statistic is
// null when no sample holds a value (and `snapshot_id`, `observed_at_ns`
// when there is no sample at all). Non-finite values are written as null.
struct TableSummaryRow {
  std::string run_id{};
  std::string source_id{};
  std::string path{};
  std::uint64_t observations = 0;
  std::uint64_t count = 0;
  std::uint64_t missing = 0;
  std::optional<double> current{};
  std::optional<double> minimum{};
  std::optional<double> average{};
  std::optional<double> p95{};
  std::optional<double> maximum{};
  std::optional<std::string> snapshot_id{};
  std::optional<std::int64_t> observed_at_ns{};
  std::optional<TableSummaryPositions> positions{};  // only when asked; left out when absent

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableSummaryRow&) const = default;
};

struct TableSummaryResponse {
  std::string axis;
  std::vector<TableSummaryRow> rows;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const TableSummaryResponse&) const = default;
};

}  // namespace wem

// ---------------------------------------------------------------------------
// Record descriptions (member order = array form = compact text order).

template <>
struct wem::json::EnumInfo<wem::TableFilterOp> {
  static constexpr std::array<std::string_view, 4> names = {"contains", "eq", "gt", "lt"};
};

template <>
struct wem::json::EnumInfo<wem::TableSortDirection> {
  static constexpr std::array<std::string_view, 2> names = {"asc", "desc"};
};

template <>
struct wem::json::EnumInfo<wem::TableCellKind> {
  static constexpr std::array<std::string_view, 7> names = {"missing", "null",   "number", "string",
                                                            "boolean", "object", "array"};
};

template <>
struct wem::json::EnumInfo<wem::TableCollectionKind> {
  static constexpr std::array<std::string_view, 2> names = {"array", "object"};
};

// The requests refuse unknown keys. Their optional members have no default,
// so the array form must hold them (null for absent).
template <>
struct wem::json::RecordInfo<wem::TableFilter> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::TableFilter;
  static constexpr std::string_view name = "TableFilter";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("op", &T::op), field("value", &T::value)};
};

template <>
struct wem::json::RecordInfo<wem::TableSort> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::TableSort;
  static constexpr std::string_view name = "TableSort";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("direction", &T::direction)};
};

template <>
struct wem::json::RecordInfo<wem::TableCatalogRequest> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::TableCatalogRequest;
  static constexpr std::string_view name = "TableCatalogRequest";
  static constexpr auto fields =
      std::tuple{field("run_ids", &T::run_ids), field("source_ids", &T::source_ids).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::TableRowsRequest> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::TableRowsRequest;
  static constexpr std::string_view name = "TableRowsRequest";
  static constexpr auto fields = std::tuple{field("run_ids", &T::run_ids),
                                            field("source_ids", &T::source_ids).defaulted(),
                                            field("path", &T::path),
                                            field("columns", &T::columns),
                                            field("snapshot_ids", &T::snapshot_ids),
                                            field("search", &T::search),
                                            field("filters", &T::filters).defaulted(),
                                            field("sort", &T::sort),
                                            field("offset", &T::offset).defaulted().usize(),
                                            field("limit", &T::limit).defaulted().usize()};
};

template <>
struct wem::json::RecordInfo<wem::TableSummaryRequest> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  using T = wem::TableSummaryRequest;
  static constexpr std::string_view name = "TableSummaryRequest";
  static constexpr auto fields = std::tuple{field("run_ids", &T::run_ids),
                                            field("paths", &T::paths),
                                            field("source_ids", &T::source_ids).defaulted(),
                                            field("axis", &T::axis).defaulted(),
                                            field("from", &T::from),
                                            field("to", &T::to)};
};

template <>
struct wem::json::RecordInfo<wem::TableColumn> : RecordDefaults {
  using T = wem::TableColumn;
  static constexpr std::string_view name = "TableColumn";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("name", &T::name),
                                            field("kinds", &T::kinds).omit_if_absent()};
};

template <>
struct wem::json::RecordInfo<wem::TableSource> : RecordDefaults {
  using T = wem::TableSource;
  static constexpr std::string_view name = "TableSource";
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id),
                                            field("source_id", &T::source_id),
                                            field("label", &T::label),
                                            field("role", &T::role),
                                            field("rank", &T::rank),
                                            field("node_id", &T::node_id),
                                            field("snapshot_id", &T::snapshot_id),
                                            field("observed_at_ns", &T::observed_at_ns),
                                            field("row_count", &T::row_count)};
};

template <>
struct wem::json::RecordInfo<wem::TableDefinition> : RecordDefaults {
  using T = wem::TableDefinition;
  static constexpr std::string_view name = "TableDefinition";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("name", &T::name), field("columns", &T::columns),
                 field("sources", &T::sources),
                 field("collection_kinds", &T::collection_kinds).omit_if_absent()};
};

template <>
struct wem::json::RecordInfo<wem::TableCatalogResponse> : RecordDefaults {
  using T = wem::TableCatalogResponse;
  static constexpr std::string_view name = "TableCatalogResponse";
  static constexpr auto fields =
      std::tuple{field("tables", &T::tables), field("truncated", &T::truncated)};
};

template <>
struct wem::json::RecordInfo<wem::TableCell> : RecordDefaults {
  using T = wem::TableCell;
  static constexpr std::string_view name = "TableCell";
  static constexpr auto fields = std::tuple{field("kind", &T::kind), field("text", &T::text),
                                            field("truncated", &T::truncated)};
};

template <>
struct wem::json::RecordInfo<wem::TableDataRow> : RecordDefaults {
  using T = wem::TableDataRow;
  static constexpr std::string_view name = "TableDataRow";
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id), field("source_id", &T::source_id),
                 field("snapshot_id", &T::snapshot_id), field("row_key", &T::row_key),
                 field("cells", &T::cells)};
};

template <>
struct wem::json::RecordInfo<wem::TableRowsResponse> : RecordDefaults {
  using T = wem::TableRowsResponse;
  static constexpr std::string_view name = "TableRowsResponse";
  static constexpr auto fields = std::tuple{
      field("columns", &T::columns), field("rows", &T::rows),   field("total", &T::total),
      field("offset", &T::offset),   field("limit", &T::limit), field("snapshots", &T::snapshots)};
};

template <>
struct wem::json::RecordInfo<wem::TableSummaryPositions> : RecordDefaults {
  using T = wem::TableSummaryPositions;
  static constexpr std::string_view name = "TableSummaryPositions";
  static constexpr auto fields =
      std::tuple{field("current_at", &T::current_at), field("latest", &T::latest),
                 field("latest_at", &T::latest_at), field("minimum_at", &T::minimum_at),
                 field("maximum_at", &T::maximum_at)};
};

template <>
struct wem::json::RecordInfo<wem::TableSummaryRow> : RecordDefaults {
  using T = wem::TableSummaryRow;
  static constexpr std::string_view name = "TableSummaryRow";
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id),
                                            field("source_id", &T::source_id),
                                            field("path", &T::path),
                                            field("observations", &T::observations),
                                            field("count", &T::count),
                                            field("missing", &T::missing),
                                            field("current", &T::current),
                                            field("minimum", &T::minimum),
                                            field("average", &T::average),
                                            field("p95", &T::p95),
                                            field("maximum", &T::maximum),
                                            field("snapshot_id", &T::snapshot_id),
                                            field("observed_at_ns", &T::observed_at_ns),
                                            field("positions", &T::positions).omit_if_absent()};
};

template <>
struct wem::json::RecordInfo<wem::TableSummaryResponse> : RecordDefaults {
  using T = wem::TableSummaryResponse;
  static constexpr std::string_view name = "TableSummaryResponse";
  static constexpr auto fields = std::tuple{field("axis", &T::axis), field("rows", &T::rows)};
};
