/*
 * Validates the field paths and aggregate settings that snapshot requests carry, and turns a
 * records request into a table request. The checks build on each other: requests call `paths` for
 * their lists, which calls `validate_snapshot_field` for each entry. The first failure is returned
 * as text and ends the check. The conversion to a table request validates nothing itself.
 */
#include "wem/core/snapshot_views.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "wem/core/snapshots.hpp"
#include "wem/core/text.hpp"
#include "wem/core/ui.hpp"

namespace wem {

// A request body may carry text after its object; it is not examined.
WEM_RECORD_READER(SnapshotRecordsRequest, ignore)
WEM_RECORD_READER(SnapshotAggregateRequest, ignore)

WEM_RECORD_WRITERS(SnapshotRecordsResponse)
WEM_RECORD_WRITERS(SnapshotAggregateValue)
WEM_RECORD_WRITERS(SnapshotAggregateSeries)
WEM_RECORD_WRITERS(SnapshotAggregateGroup)
WEM_RECORD_WRITERS(SnapshotAggregateResponse)

namespace {

tl::expected<void, std::string> check_measures(const std::vector<SnapshotMeasure>& measures) {
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto& m = measures[i];
    // Only the measures before `i` are searched, so a measure never matches itself. With IDs a, b,
    // a the repeat is found at index 2.
    const bool repeated = std::any_of(measures.begin(), measures.begin() + i,
                                      [&](const SnapshotMeasure& e) { return e.id == m.id; });
    if (!ui::valid_ui_id(m.id) || repeated) {
      return tl::unexpected(std::string("measure IDs must be unique and bounded"));
    }
    // Only a count may omit its path, but a path that is given is checked for a count too.
    if (m.path) {
      auto field = snapshot_views::validate_snapshot_field(*m.path);
      if (!field) return field;
    } else if (m.op != SnapshotAggregation::count) {
      return tl::unexpected(std::string("numeric measures require a path"));
    }
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> SnapshotRecordsRequest::validate_identity_paths() const {
  return snapshot_views::paths(identity_paths, 1, max_identity_paths);
}

// `identity_paths` is not carried over, so a caller that needs those paths must take them from
// this request.
TableRowsRequest SnapshotRecordsRequest::table_request() const {
  return TableRowsRequest{.run_ids = run_ids,
                          .source_ids = source_ids,
                          .path = path,
                          .columns = columns,
                          .snapshot_ids = snapshot_ids,
                          .search = search,
                          .filters = filters,
                          .sort = sort,
                          .offset = offset,
                          .limit = limit};
}

tl::expected<void, std::string> SnapshotAggregateRequest::validate() const {
  auto fields = snapshot_views::paths(group_by, 1, max_group_by_paths);
  if (!fields) return fields;
  // An offset of 0 is accepted, but a limit of 0 is refused.
  if (measures.empty() || measures.size() > max_aggregate_measures ||
      offset > max_aggregate_offset || limit == 0 || limit > max_aggregate_limit) {
    return tl::unexpected("aggregate requires 1.." + std::to_string(max_aggregate_measures) +
                          " measures, offset at most " + std::to_string(max_aggregate_offset) +
                          ", and limit 1.." + std::to_string(max_aggregate_limit));
  }
  auto checked = check_measures(measures);
  if (!checked) return checked;
  // Ordering goes by measure ID, so it must name one of this request's own measures; without an
  // order there is nothing to check.
  if (order && std::none_of(measures.begin(), measures.end(),
                            [&](const SnapshotMeasure& m) { return m.id == order->measure; })) {
    return tl::unexpected(std::string("aggregate order references an unknown measure"));
  }
  return {};
}

namespace snapshot_views {

tl::expected<void, std::string> validate_snapshot_field(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(std::string("snapshot field paths must not contain null characters"));
  }
  // These two names do not go through the pointer check; they are accepted only as exact matches,
  // so `$keys` is still treated as a pointer.
  if (path == "$key" || path == "$value") return {};
  auto pointer = snapshots::validate_snapshot_pointer(path);
  if (!pointer) return tl::unexpected(pointer.error().to_string());
  return {};
}

tl::expected<void, std::string> paths(const std::vector<std::string>& fields, std::size_t min_count,
                                      std::size_t max_count) {
  // The set holds views into `fields`, which avoids copying the strings. For `/a`, `/b`, `/a` it
  // holds 2 entries against 3 fields, so the list is refused. Entries are compared as plain text.
  const std::unordered_set<std::string_view> distinct(fields.begin(), fields.end());
  if (fields.size() < min_count || fields.size() > max_count || distinct.size() != fields.size()) {
    return tl::unexpected("field paths require " + std::to_string(min_count) + ".." +
                          std::to_string(max_count) + " unique entries");
  }
  for (const auto& field : fields) {
    auto checked = validate_snapshot_field(field);
    if (!checked) return checked;
  }
  return {};
}

}  // namespace snapshot_views
}  // namespace wem
