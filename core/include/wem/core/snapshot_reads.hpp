// Requests and responses of the snapshot reads (latest, history, series query,
// diff), of the chart catalog and of the facts of chart lines.
//
// Requests are read from a JSON object (members in any order, unknown keys
// skipped, a repeated key refused) or from an array holding the members in
// declaration order, which may stop early only where every member left off
// has a default. Reading checks shape and types only: identifier texts, list
// lengths, limits, paths and axis names are judged by the engine when the read
// runs.
//
// Responses are written in two forms: `serialize` gives the compact text with
// members in declaration order (what budgets measure and the Python binding
// returns); `to_value` gives a free value whose objects list their members by
// key (what the daemon answers). Absent optionals are written as null, except
// the `before`/`after` of a change, which are left out. Writing cannot fail.
//
// Records are plain values; readers and writers keep no state and are safe
// from any thread.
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
#include "wem/core/snapshots.hpp"

namespace wem {

// Default page size of the latest and history reads.
inline constexpr std::uint64_t default_snapshot_page_limit = 100;
// Default number of points per series after downsampling.
inline constexpr std::uint64_t default_query_max_points = 1600;

// ---------------------------------------------------------------------------
// Latest

struct SnapshotLatestRequest {
  std::string run_id;
  std::vector<std::string> source_ids;  // empty: every source of the run
  std::uint64_t limit = default_snapshot_page_limit;
  std::optional<std::string> after_source_id;

  static tl::expected<SnapshotLatestRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotLatestRequest&) const = default;
};

struct SnapshotLatestResponse {
  std::vector<StoredSnapshot> snapshots;
  std::optional<std::string> next_source_id;  // null on the last page

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotLatestResponse&) const = default;
};

// ---------------------------------------------------------------------------
// History

struct SnapshotHistoryRequest {
  std::string run_id;
  std::vector<std::string> source_ids;
  std::optional<std::int64_t> before_id;
  std::optional<std::int64_t> from;  // observed_at_ns lower bound, inclusive
  std::optional<std::int64_t> to;    // observed_at_ns upper bound, inclusive
  std::uint64_t limit = default_snapshot_page_limit;

  static tl::expected<SnapshotHistoryRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotHistoryRequest&) const = default;
};

struct SnapshotHistoryPage {
  std::vector<StoredSnapshot> snapshots;  // newest first
  std::optional<std::int64_t> next_before_id;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotHistoryPage&) const = default;
};

// ---------------------------------------------------------------------------
// Series query

// What a series is thinned among: every observation of its source (one that
// lacks the field is a null, so gaps show), or only those that hold a value
// at the path (a field recorded every 90th step keeps its values). Chosen by
// the query route's `thin` parameter (its names: `EnumInfo` below), never by
// the request's body, whose members and texts its clients rely on.
//
// Or every extreme kept: the range cut into columns (a chart's pixels, the
// route's `columns`) and each line's first, last, lowest and highest value
// kept in each, so a drawn line covers what it would with every point.
enum class SeriesThinning : std::uint8_t { observations, values, extremes };

struct SnapshotQueryRequest {
  std::vector<std::string> run_ids;
  std::vector<std::string> paths;
  std::vector<std::string> source_ids;
  std::string axis = snapshots::default_snapshot_axis();
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::uint64_t max_points = default_query_max_points;
  // Not a member of the record's JSON forms (left out of its field list):
  // set by the caller from outside the body.
  SeriesThinning thin = SeriesThinning::observations;

  static tl::expected<SnapshotQueryRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotQueryRequest&) const = default;
};

// One series: six parallel arrays of equal length, position k describing
// point k.
struct SnapshotQuerySeries {
  std::string run_id;
  std::string source_id;
  std::string path;
  std::vector<std::int64_t> snapshot_ids;
  std::vector<std::string> source_session_ids;
  std::vector<std::uint64_t> sequences;
  std::vector<std::int64_t> axes;
  std::vector<std::int64_t> observed_at_ns;
  // Empty where the point holds no number; non-finite values are written as
  // null as well.
  std::vector<std::optional<double>> values;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotQuerySeries&) const = default;
};

struct SnapshotQueryResponse {
  std::string axis;
  std::vector<SnapshotQuerySeries> series;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotQueryResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Diff

struct SnapshotDiffRequest {
  std::int64_t before_id = 0;
  std::int64_t after_id = 0;

  static tl::expected<SnapshotDiffRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotDiffRequest&) const = default;
};

enum class SnapshotChangeKind : std::uint8_t { added, removed, changed };

// One difference. A state's JSON null is a value like any other: an engaged
// optional holding null is written as null, and only a disengaged one (the
// value does not exist on that side) leaves the member out.
struct SnapshotChange {
  std::string path;
  SnapshotChangeKind kind = SnapshotChangeKind::changed;
  std::optional<json::Value> before;
  std::optional<json::Value> after;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotChange&) const = default;
};

struct SnapshotDiffResponse {
  std::int64_t before_id = 0;
  std::int64_t after_id = 0;
  std::vector<SnapshotChange> changes;
  bool truncated = false;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const SnapshotDiffResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Chart catalog

struct ChartCatalogRequest {
  std::vector<std::string> run_ids;

  static tl::expected<ChartCatalogRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartCatalogRequest&) const = default;
};

// Display group of a metric. The declared order is the comparison order
// (training sorts first, other last); written as its capitalised name.
enum class ChartGroup : std::uint8_t { training, throughput, pipeline, resources, other };

struct ChartRunInfo {
  std::string run_id;
  std::uint64_t snapshot_count = 0;
  std::optional<std::int64_t> first_observed_at_ns;  // null when the run has none
  std::optional<std::int64_t> last_observed_at_ns;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartRunInfo&) const = default;
};

struct ChartMetricSource {
  std::string run_id;
  std::string source_id;
  std::string label;
  std::string role;
  std::optional<std::int64_t> rank;
  std::optional<std::string> node_id;
  bool primary = false;
  // Null when the newest snapshot holds no number at the path; non-finite
  // values are written as null as well.
  std::optional<double> latest_value;
  std::int64_t observed_at_ns = 0;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartMetricSource&) const = default;
};

struct ChartMetric {
  std::string path;
  std::string name;
  ChartGroup group = ChartGroup::other;
  std::optional<std::string> unit;
  std::vector<std::string> run_ids;
  std::vector<ChartMetricSource> sources;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartMetric&) const = default;
};

struct ChartCatalogResponse {
  std::vector<ChartRunInfo> runs;
  std::vector<ChartMetric> metrics;
  std::vector<std::string> defaults;
  std::vector<std::string> axes;
  bool truncated = false;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartCatalogResponse&) const = default;
};

// ---------------------------------------------------------------------------
// Chart lines: what each line (run, source, path) recorded, numbers and the
// words "NaN", "Infinity" and "-Infinity", as the chart index keeps it.

struct ChartLinesRequest {
  std::vector<std::string> run_ids;
  std::vector<std::string> paths;       // empty: every line of the runs
  std::vector<std::string> source_ids;  // empty: every source of the runs
  bool words_only = false;              // only lines that recorded a word

  static tl::expected<ChartLinesRequest, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartLinesRequest&) const = default;
};

// One record of a line: the snapshot, what it held there (null for a
// number) and its axes, `wall_time` and `elapsed` among them.
struct ChartLineRecord {
  std::optional<std::string> word;
  std::int64_t snapshot_id = 0;
  std::int64_t observed_at_ns = 0;
  json::SortedMap<std::int64_t> axes;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartLineRecord&) const = default;
};

struct ChartLine {
  std::string run_id;
  std::string source_id;
  std::string path;
  std::uint64_t numbers = 0;
  std::uint64_t words = 0;
  ChartLineRecord last;
  // Null while the last record is a number.
  std::optional<ChartLineRecord> since;
  std::optional<ChartLineRecord> turned;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartLine&) const = default;
};

struct ChartLinesResponse {
  std::vector<ChartLine> lines;
  bool truncated = false;

  std::string serialize() const;
  json::Value to_value() const;
  bool operator==(const ChartLinesResponse&) const = default;
};

}  // namespace wem

// ---------------------------------------------------------------------------
// Record descriptions (member order = array form = compact text order).

template <>
struct wem::json::EnumInfo<wem::SnapshotChangeKind> {
  static constexpr std::array<std::string_view, 3> names = {"added", "removed", "changed"};
};

template <>
struct wem::json::EnumInfo<wem::SeriesThinning> {
  static constexpr std::array<std::string_view, 3> names = {"observations", "values", "extremes"};
};

template <>
struct wem::json::EnumInfo<wem::ChartGroup> {
  static constexpr std::array<std::string_view, 5> names = {"Training", "Throughput", "Pipeline",
                                                            "Resources", "Other"};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotLatestRequest> : RecordDefaults {
  using T = wem::SnapshotLatestRequest;
  static constexpr std::string_view name = "SnapshotLatestRequest";
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id), field("source_ids", &T::source_ids).defaulted(),
                 field("limit", &T::limit).defaulted().usize(),
                 field("after_source_id", &T::after_source_id).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotLatestResponse> : RecordDefaults {
  using T = wem::SnapshotLatestResponse;
  static constexpr std::string_view name = "SnapshotLatestResponse";
  static constexpr auto fields =
      std::tuple{field("snapshots", &T::snapshots), field("next_source_id", &T::next_source_id)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotHistoryRequest> : RecordDefaults {
  using T = wem::SnapshotHistoryRequest;
  static constexpr std::string_view name = "SnapshotHistoryRequest";
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id),
                                            field("source_ids", &T::source_ids).defaulted(),
                                            field("before_id", &T::before_id).defaulted(),
                                            field("from", &T::from).defaulted(),
                                            field("to", &T::to).defaulted(),
                                            field("limit", &T::limit).defaulted().usize()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotHistoryPage> : RecordDefaults {
  using T = wem::SnapshotHistoryPage;
  static constexpr std::string_view name = "SnapshotHistoryPage";
  static constexpr auto fields =
      std::tuple{field("snapshots", &T::snapshots), field("next_before_id", &T::next_before_id)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotQueryRequest> : RecordDefaults {
  using T = wem::SnapshotQueryRequest;
  static constexpr std::string_view name = "SnapshotQueryRequest";
  static constexpr auto fields =
      std::tuple{field("run_ids", &T::run_ids),
                 field("paths", &T::paths),
                 field("source_ids", &T::source_ids).defaulted(),
                 field("axis", &T::axis).defaulted(),
                 field("from", &T::from).defaulted(),
                 field("to", &T::to).defaulted(),
                 field("max_points", &T::max_points).defaulted().usize()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotQuerySeries> : RecordDefaults {
  using T = wem::SnapshotQuerySeries;
  static constexpr std::string_view name = "SnapshotQuerySeries";
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id),
                                            field("source_id", &T::source_id),
                                            field("path", &T::path),
                                            field("snapshot_ids", &T::snapshot_ids),
                                            field("source_session_ids", &T::source_session_ids),
                                            field("sequences", &T::sequences),
                                            field("axes", &T::axes),
                                            field("observed_at_ns", &T::observed_at_ns),
                                            field("values", &T::values)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotQueryResponse> : RecordDefaults {
  using T = wem::SnapshotQueryResponse;
  static constexpr std::string_view name = "SnapshotQueryResponse";
  static constexpr auto fields = std::tuple{field("axis", &T::axis), field("series", &T::series)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotDiffRequest> : RecordDefaults {
  using T = wem::SnapshotDiffRequest;
  static constexpr std::string_view name = "SnapshotDiffRequest";
  static constexpr auto fields =
      std::tuple{field("before_id", &T::before_id), field("after_id", &T::after_id)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotChange> : RecordDefaults {
  using T = wem::SnapshotChange;
  static constexpr std::string_view name = "SnapshotChange";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("kind", &T::kind),
                                            field("before", &T::before).omit_if_absent(),
                                            field("after", &T::after).omit_if_absent()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotDiffResponse> : RecordDefaults {
  using T = wem::SnapshotDiffResponse;
  static constexpr std::string_view name = "SnapshotDiffResponse";
  static constexpr auto fields =
      std::tuple{field("before_id", &T::before_id), field("after_id", &T::after_id),
                 field("changes", &T::changes), field("truncated", &T::truncated)};
};

template <>
struct wem::json::RecordInfo<wem::ChartCatalogRequest> : RecordDefaults {
  using T = wem::ChartCatalogRequest;
  static constexpr std::string_view name = "ChartCatalogRequest";
  static constexpr auto fields = std::tuple{field("run_ids", &T::run_ids)};
};

template <>
struct wem::json::RecordInfo<wem::ChartRunInfo> : RecordDefaults {
  using T = wem::ChartRunInfo;
  static constexpr std::string_view name = "ChartRunInfo";
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id), field("snapshot_count", &T::snapshot_count),
                 field("first_observed_at_ns", &T::first_observed_at_ns),
                 field("last_observed_at_ns", &T::last_observed_at_ns)};
};

template <>
struct wem::json::RecordInfo<wem::ChartMetricSource> : RecordDefaults {
  using T = wem::ChartMetricSource;
  static constexpr std::string_view name = "ChartMetricSource";
  static constexpr auto fields = std::tuple{field("run_id", &T::run_id),
                                            field("source_id", &T::source_id),
                                            field("label", &T::label),
                                            field("role", &T::role),
                                            field("rank", &T::rank),
                                            field("node_id", &T::node_id),
                                            field("primary", &T::primary),
                                            field("latest_value", &T::latest_value),
                                            field("observed_at_ns", &T::observed_at_ns)};
};

template <>
struct wem::json::RecordInfo<wem::ChartMetric> : RecordDefaults {
  using T = wem::ChartMetric;
  static constexpr std::string_view name = "ChartMetric";
  static constexpr auto fields = std::tuple{
      field("path", &T::path), field("name", &T::name),       field("group", &T::group),
      field("unit", &T::unit), field("run_ids", &T::run_ids), field("sources", &T::sources)};
};

template <>
struct wem::json::RecordInfo<wem::ChartCatalogResponse> : RecordDefaults {
  using T = wem::ChartCatalogResponse;
  static constexpr std::string_view name = "ChartCatalogResponse";
  static constexpr auto fields = std::tuple{
      field("runs", &T::runs), field("metrics", &T::metrics), field("defaults", &T::defaults),
      field("axes", &T::axes), field("truncated", &T::truncated)};
};

template <>
struct wem::json::RecordInfo<wem::ChartLinesRequest> : RecordDefaults {
  using T = wem::ChartLinesRequest;
  static constexpr std::string_view name = "ChartLinesRequest";
  static constexpr auto fields =
      std::tuple{field("run_ids", &T::run_ids), field("paths", &T::paths).defaulted(),
                 field("source_ids", &T::source_ids).defaulted(),
                 field("words_only", &T::words_only).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::ChartLineRecord> : RecordDefaults {
  using T = wem::ChartLineRecord;
  static constexpr std::string_view name = "ChartLineRecord";
  static constexpr auto fields =
      std::tuple{field("word", &T::word), field("snapshot_id", &T::snapshot_id),
                 field("observed_at_ns", &T::observed_at_ns), field("axes", &T::axes)};
};

template <>
struct wem::json::RecordInfo<wem::ChartLine> : RecordDefaults {
  using T = wem::ChartLine;
  static constexpr std::string_view name = "ChartLine";
  static constexpr auto fields = std::tuple{
      field("run_id", &T::run_id),   field("source_id", &T::source_id), field("path", &T::path),
      field("numbers", &T::numbers), field("words", &T::words),         field("last", &T::last),
      field("since", &T::since),     field("turned", &T::turned)};
};

template <>
struct wem::json::RecordInfo<wem::ChartLinesResponse> : RecordDefaults {
  using T = wem::ChartLinesResponse;
  static constexpr std::string_view name = "ChartLinesResponse";
  static constexpr auto fields =
      std::tuple{field("lines", &T::lines), field("truncated", &T::truncated)};
};
