// The table summary: statistics of numeric fields per selected source, and
// when asked the axis values where they were reached, read from the chart
// index through the projection step of the series query.
//
// Only the projection holds a read connection of the store; the statistics
// are computed afterwards on the call's own samples.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/snapshot_store.hpp"
#include "tables/exact_sum.hpp"
#include "tables/table_frame.hpp"

namespace wem {

namespace {

using snapshot_store::Projected;

// The percentile the summary reports, by nearest rank.
constexpr std::uint64_t summary_percentile = 95;

// The place of the percentile among n sorted values (n > 0): the smallest k
// with k + 1 >= n * 95 / 100, that is ceil(95 n / 100) - 1.
std::size_t percentile_index(std::size_t n) {
  const std::uint64_t scaled = summary_percentile * n;
  return static_cast<std::size_t>(scaled / 100 - (scaled % 100 == 0 ? 1 : 0));
}

// IEEE 754 total order: -0.0 before 0.0. The chart index holds no NaN.
bool total_less(double a, double b) {
  const auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
  };
  return key(a) < key(b);
}

// A sample whose index was cut above `path` holds no value there only
// because of the cut, unless the path was first indexed at or before it:
// such a sample would make every statistic a guess.
EngineResult<void> check_coverage(const std::vector<Projected>& samples, const std::string& path,
                                  std::size_t slot, std::optional<std::int64_t> first_indexed) {
  for (const Projected& sample : samples) {
    if (sample.values[slot] || (first_indexed && sample.id >= *first_indexed)) continue;
    if (snapshot_store::any_covers(sample.exclusions, path))
      return invalid_input(
          "summary field index coverage is incomplete; narrow source/time/field selection");
  }
  return {};
}

// The statistics of `values`, sorted in total order, into `row`.
void fill_statistics(const std::vector<double>& values, TableSummaryRow& row) {
  if (values.empty()) return;
  row.minimum = values.front();
  row.maximum = values.back();
  row.p95 = values[percentile_index(values.size())];
  ExactSum sum;
  for (double v : values) sum.add(v);
  // The mean of values lies between their extremes; so does the average,
  // whatever the rounding of the sum and the division.
  row.average = std::clamp(sum.mean(), values.front(), values.back());
}

// The axis value of the first sample whose value at `slot` is `value` in
// total order, the order the statistics are taken in: a minimum of -0.0 is
// found where -0.0 was recorded, not at an earlier 0.0.
std::optional<std::int64_t> first_at(const std::vector<Projected>& samples, std::size_t slot,
                                     double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (const Projected& sample : samples)
    if (sample.values[slot] && std::bit_cast<std::uint64_t>(*sample.values[slot]) == bits)
      return sample.axis;
  return std::nullopt;
}

// Where the values of `row` were reached among `samples` (in scan order, the
// order `current` is taken in): a few passes over the samples, no read.
TableSummaryPositions positions_of(const std::vector<Projected>& samples, std::size_t slot,
                                   const TableSummaryRow& row) {
  TableSummaryPositions out;
  if (samples.empty()) return out;
  out.current_at = samples.back().axis;
  // A field recorded less often than the snapshots is null in most of them,
  // the latest included; its last recorded value is what a reader wants.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [slot](const Projected& sample) {
    return sample.values[slot].has_value();
  });
  if (last != samples.rend()) {
    out.latest = last->values[slot];
    out.latest_at = last->axis;
  }
  if (row.minimum) out.minimum_at = first_at(samples, slot, *row.minimum);
  if (row.maximum) out.maximum_at = first_at(samples, slot, *row.maximum);
  return out;
}

TableSummaryRow summarize(const Source& source, const std::string& path, std::size_t slot,
                          const std::vector<Projected>& samples, bool with_positions,
                          std::vector<double>& values) {
  TableSummaryRow row;
  row.run_id = source.run_id;
  row.source_id = source.id;
  row.path = path;
  values.clear();
  for (const Projected& sample : samples)
    if (sample.values[slot]) values.push_back(*sample.values[slot]);
  std::sort(values.begin(), values.end(), total_less);
  row.observations = samples.size();
  row.count = values.size();
  row.missing = row.observations - row.count;
  fill_statistics(values, row);
  if (!samples.empty()) {
    const Projected& latest = samples.back();
    row.current = latest.values[slot];
    row.snapshot_id = std::to_string(latest.id);
    row.observed_at_ns = latest.observed_at_ns;
  }
  if (with_positions) row.positions = positions_of(samples, slot, row);
  return row;
}

}  // namespace

EngineResult<TableSummaryResponse> SnapshotStore::table_summary(const TableSummaryRequest& request,
                                                                std::span<const Source> sources,
                                                                const TableReadControl& control) {
  if (auto r = control.check(); !r) return error_of(r);
  if (auto r =
          snapshot_store::check_query_selection(request.run_ids, request.source_ids, request.paths);
      !r)
    return error_of(r);
  const WaitCheck check = [&control] { return control.check(); };
  auto projected = projection(request.run_ids, request.source_ids, request.paths, request.axis,
                              request.from, request.to, check);
  if (!projected) return error_of(projected);
  // The connection is given back: what follows works on the call's own
  // samples.
  if (connection_returned_hook_) connection_returned_hook_();

  TableSummaryResponse response;
  response.axis = request.axis;
  response.rows.reserve(sources.size() * request.paths.size());
  const std::vector<Projected> no_samples;
  std::vector<double> values;
  for (const Source& source : sources) {
    const auto group = projected->groups.find({source.run_id, source.id});
    const auto& samples = group == projected->groups.end() ? no_samples : group->second;
    for (std::size_t slot = 0; slot < request.paths.size(); ++slot) {
      if (auto r = control.check(); !r) return error_of(r);
      const std::string& path = request.paths[slot];
      const auto first = projected->field_scope.find({source.run_id, source.id, path});
      const std::optional<std::int64_t> first_indexed =
          first == projected->field_scope.end() ? std::nullopt : std::optional(first->second);
      if (auto r = check_coverage(samples, path, slot, first_indexed); !r) return error_of(r);
      response.rows.push_back(summarize(source, path, slot, samples, request.positions, values));
    }
  }
  if (auto r = tables::bounded_response(response); !r) return error_of(r);
  return response;
}

}  // namespace wem
