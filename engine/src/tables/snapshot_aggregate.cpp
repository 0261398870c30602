// The aggregate view: rows grouped by one or two fields, measured per group
// and Source, ranked by one measure and paged.
//
// Sums are exact over integers (128 bits) until the first value that is not
// a 64-bit integer; from then on they are floating-point sums, flagged
// approximate, but still rounded once from the exact total (`ExactSum`), so
// 19 + 10.0 is 29, not the 28.999999999999996 that summing value / largest
// gives.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "storage/snapshot_store.hpp"
#include "tables/exact_sum.hpp"
#include "tables/table_frame.hpp"
#include "tables/table_keys.hpp"
#include "tables/table_page.hpp"
#include "tables/table_scan.hpp"
#include "tables/view_keys.hpp"

namespace wem {

namespace {

using tables::Cell;
using tables::Int128;
using tables::NumericKey;

// Bounds the distinct groups of one request, and so the accumulators held at once; the refusal
// text in `group_of` repeats the number.
constexpr std::size_t max_aggregate_groups = 50000;

__extension__ typedef unsigned __int128 UInt128;

// Casts before negating: the lowest Int128 has no positive counterpart in the signed type, while
// unsigned negation wraps to the right magnitude, 2^127.
UInt128 magnitude_of(Int128 value) {
  return value < 0 ? -static_cast<UInt128>(value) : static_cast<UInt128>(value);
}

std::string decimal(Int128 value) {
  const bool negative = value < 0;
  UInt128 magnitude = magnitude_of(value);
  std::string digits;
  // Digits come out lowest first, and the sign is pushed last so that the reversal puts it in
  // front: -120 collects "021-" and becomes "-120". The body runs at least once, so 0 gives "0"
  // and not an empty text.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Adds `value` exactly, as chunks of at most 43 bits, each exact in a double.
void add_exactly(ExactSum& sum, Int128 value) {
  // A 128-bit magnitude needs at most three chunks, at shifts 0, 43 and 86, each with the sign of
  // the whole: 2^43 + 5 is added as 5 and then 1 * 2^43. Every chunk raises the count inside
  // `sum`, so its `mean` has no meaning afterwards.
  const bool negative = value < 0;
  UInt128 magnitude = magnitude_of(value);
  for (int shift = 0; magnitude != 0; shift += 43, magnitude >>= 43) {
    const auto chunk =
        static_cast<double>(static_cast<std::uint64_t>(magnitude & ((1ull << 43) - 1)));
    sum.add(std::ldexp(negative ? -chunk : chunk, shift));
  }
}

TableCell number_cell(std::string text) { return {TableCellKind::number, std::move(text), false}; }

// One measure over the rows of one group and one Source.
class Accumulator {
 public:
  // `cell` is none for a measure without a path.
  EngineResult<void> add(const SnapshotMeasure& measure, const std::optional<Cell>& cell,
                         tables::WorkBudget& budget);
  EngineResult<SnapshotAggregateValue> finish(const SnapshotMeasure& measure) const;

 private:
  EngineResult<void> add_number(SnapshotAggregation op, const json::Value& number);
  EngineResult<void> add_to_sum(const json::Value& number);
  void add_to_min(const json::Value& number);
  EngineResult<SnapshotAggregateValue> finish_value(const SnapshotMeasure& measure) const;

  // For `count`, the rows with a present cell or with no path to read; for the other operations,
  // only the rows that held a number.
  std::uint64_t count_ = 0;
  std::uint64_t missing_ = 0;
  std::uint64_t non_numeric_ = 0;
  Int128 integer_sum_ = 0;
  // Changes at most once, from false to true. Before that the total is in `integer_sum_`,
  // afterwards it is wholly in `float_sum_` and `integer_sum_` is no longer read.
  bool float_mode_ = false;
  ExactSum float_sum_;
  // Numbers of the snapshot, kept as they were written; their keys are made
  // again for each comparison, which keeps the many accumulators small.
  const json::Value* extreme_ = nullptr;
  // The nonzero number closest to zero, tracked only for `min` and stored with its sign. Like
  // `extreme_` it borrows from the loaded snapshots, which must outlive `finish`.
  const json::Value* smallest_magnitude_ = nullptr;
};

// Puts each row into exactly one of the three counters, unless the work budget refuses it; only
// numbers go on to `add_number`.
EngineResult<void> Accumulator::add(const SnapshotMeasure& measure, const std::optional<Cell>& cell,
                                    tables::WorkBudget& budget) {
  // A JSON null is treated like a missing field. Without a cell `absent` is false, so a `count`
  // measure that has no path counts every row.
  const bool absent = cell && (cell->kind == Cell::Kind::missing ||
                               (cell->kind == Cell::Kind::value && cell->value->is_null()));
  if (measure.op == SnapshotAggregation::count) {
    ++(absent ? missing_ : count_);
    return {};
  }
  if (absent) {
    ++missing_;
    return {};
  }
  // A key cell is turned away before `value` is looked at, so a row key such as "12" is
  // non-numeric here.
  if (!cell || cell->kind == Cell::Kind::key || !cell->value->is_number()) {
    ++non_numeric_;
    return {};
  }
  const std::uint64_t length = cell->value->number_text().size();
  // `min` pays double because it compares twice, once by value and once by magnitude, and each
  // comparison builds two keys from number texts. The charge comes before that work, so a long
  // number is refused before it is parsed.
  const std::uint64_t charged = measure.op == SnapshotAggregation::min ? 4 * length : 2 * length;
  if (auto r = budget.text(charged); !r) return r;
  ++count_;
  return add_number(measure.op, *cell->value);
}

// The comparisons are strict, so among numbers that compare equal the first one met stays, and its
// spelling is the one shown in the answer.
EngineResult<void> Accumulator::add_number(SnapshotAggregation op, const json::Value& number) {
  if (op == SnapshotAggregation::sum) return add_to_sum(number);
  const NumericKey key = NumericKey::of(number);
  if (op == SnapshotAggregation::min) {
    add_to_min(number);
    if (!extreme_ || compare(key, NumericKey::of(*extreme_)) < 0) extreme_ = &number;
  } else if (!extreme_ || compare(key, NumericKey::of(*extreme_)) > 0) {
    extreme_ = &number;
  }
  return {};
}

EngineResult<void> Accumulator::add_to_sum(const json::Value& number) {
  const std::optional<Int128> integer = tables::integer_of(number);
  if (integer && !float_mode_) {
    if (__builtin_add_overflow(integer_sum_, *integer, &integer_sum_))
      return invalid_input("aggregate integer sum overflow");
    return {};
  }
  const std::optional<double> value = number.to_f64();
  // A number such as 1e400 lies beyond the doubles, and `ExactSum` takes only finite values, so it
  // has to be stopped here.
  if (!value || !std::isfinite(*value))
    return invalid_input("aggregate sum requires finite inputs");
  // Runs for the first value that is not an integer. With 19 summed so far and 2.5 arriving, 19
  // moves into `float_sum_` and 2.5 follows, giving 21.5; moving the integers again on a later
  // value would count them twice.
  if (!float_mode_) {
    // The integers so far join the floating-point total exactly.
    add_exactly(float_sum_, integer_sum_);
    float_mode_ = true;
  }
  float_sum_.add(*value);
  return {};
}

void Accumulator::add_to_min(const json::Value& number) {
  const NumericKey magnitude = NumericKey::of(number).magnitude();
  // Zeros take no part in the magnitude: for 0, -0.5 and 3 the minimum is -0.5 and the minimum
  // magnitude 0.5, whose sign `finish` strips.
  if (magnitude.is_zero()) return;
  if (!smallest_magnitude_ ||
      compare(magnitude, NumericKey::of(*smallest_magnitude_).magnitude()) < 0)
    smallest_magnitude_ = &number;
}

EngineResult<SnapshotAggregateValue> Accumulator::finish(const SnapshotMeasure& measure) const {
  auto out = finish_value(measure);
  if (!out) return out;
  out->count = count_;
  out->missing = missing_;
  out->non_numeric = non_numeric_;
  out->approximate = float_mode_;
  if (measure.op == SnapshotAggregation::min) {
    // Starts as a missing cell, which remains when the series had no numbers or only zeros.
    out->minimum_magnitude = tables::preview(Cell::missing());
    if (smallest_magnitude_) {
      std::string_view text = smallest_magnitude_->number_text();
      if (text.starts_with('-')) text.remove_prefix(1);
      out->minimum_magnitude = number_cell(std::string(text));
    }
  }
  return out;
}

// The order of the branches matters. `count` answers with a number even when it is 0, while the
// other operations answer with a missing cell when no number arrived; that test also keeps
// `extreme_` from being read while it is null.
EngineResult<SnapshotAggregateValue> Accumulator::finish_value(
    const SnapshotMeasure& measure) const {
  SnapshotAggregateValue out;
  if (measure.op == SnapshotAggregation::count) {
    out.value = number_cell(std::to_string(count_));
  } else if (count_ == 0) {
    out.value = tables::preview(Cell::missing());
  } else if (measure.op != SnapshotAggregation::sum) {
    // Copies the number's own text, so digits beyond the precision of a double survive.
    out.value = number_cell(std::string(extreme_->number_text()));
  } else if (!float_mode_) {
    out.value = number_cell(decimal(integer_sum_));
  } else {
    const double total = float_sum_.sum();
    // Finite inputs can still add up beyond the largest double, as 1e308 added twice does;
    // infinity cannot be written as a JSON number, so the request fails.
    if (!std::isfinite(total)) return invalid_input("aggregate sum overflow or nonfinite result");
    std::string text;
    json::Writer(text).f64(total);
    out.value = number_cell(std::move(text));
  }
  return out;
}

// The rows of one group and one Source.
struct Series {
  const StoredSnapshot* snapshot = nullptr;
  std::vector<Accumulator> measures;  // in request order
};

// `key` is the text that identifies the group and later breaks ties in the order, while `cells`
// are previews for display. The map's string views borrow the ids held by the snapshots, so those
// must stay loaded while `series` is in use.
struct Group {
  std::string key;
  std::vector<TableCell> cells;
  std::map<std::pair<std::string_view, std::string_view>, Series> series;  // by run, Source
};

// The groups of the scanned rows, in order of first appearance.
class Grouping {
 public:
  Grouping(const SnapshotAggregateRequest& request, tables::scan::ScannedRows& scanned,
           const TableReadControl& control);

  EngineResult<void> add(const tables::Record& row);
  std::vector<Group>& groups() { return groups_; }

 private:
  EngineResult<Group*> group_of(const tables::Record& row);

  const SnapshotAggregateRequest& request_;
  tables::WorkBudget& budget_;
  const TableReadControl& control_;
  std::vector<tables::FieldPath> group_fields_;
  std::vector<std::optional<tables::FieldPath>> measure_fields_;
  // Maps a key text to a position in `groups_`. Positions stay valid when that vector grows and
  // moves its elements; pointers would not.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Group> groups_;
};

Grouping::Grouping(const SnapshotAggregateRequest& request, tables::scan::ScannedRows& scanned,
                   const TableReadControl& control)
    : request_(request), budget_(scanned.budget), control_(control) {
  // Rows mostly fall into few groups or each into its own: room for the
  // latter spares the rehashing.
  index_.reserve(std::min(scanned.rows.size(), max_aggregate_groups));
  for (const std::string& path : request.group_by) group_fields_.emplace_back(path);
  for (const SnapshotMeasure& m : request.measures)
    measure_fields_.push_back(m.path ? std::optional<tables::FieldPath>(std::in_place, *m.path)
                                     : std::nullopt);
}

// Reads each grouping field as a scalar and joins the scalars into one key text; rows with equal
// texts share a group. The returned pointer may go stale when a later call adds a group, so `add`
// finishes with it before the next row.
EngineResult<Group*> Grouping::group_of(const tables::Record& row) {
  static_assert(max_aggregate_groups == 50000, "the groups text names it");
  std::vector<views::Scalar> scalars;
  std::vector<Cell> cells;
  for (const tables::FieldPath& field : group_fields_) {
    if (auto r = budget_.visit(control_); !r) return error_of(r);
    cells.push_back(field.cell(row));
    auto s = views::scalar(cells.back(), views::ScalarMode::group);
    if (!s) return error_of(s);
    scalars.push_back(std::move(*s));
  }
  std::string key = views::scalars_text(scalars);
  if (auto r = budget_.text(key.size()); !r) return error_of(r);
  if (auto found = index_.find(key); found != index_.end()) return &groups_[found->second];
  // Tested only after the lookup failed, so at the bound rows of known groups are still taken and
  // just a new key is refused.
  if (groups_.size() >= max_aggregate_groups)
    return invalid_input("aggregate exceeds 50000 groups; narrow Sources/filters");
  // `key` is copied here because the next step moves it into the index. The size read there,
  // before the push, is the position this group is about to get.
  Group group{key, {}, {}};
  for (const Cell& cell : cells) group.cells.push_back(tables::preview(cell));
  index_.emplace(std::move(key), groups_.size());
  groups_.push_back(std::move(group));
  return &groups_.back();
}

EngineResult<void> Grouping::add(const tables::Record& row) {
  auto group = group_of(row);
  if (!group) return error_of(group);
  Series& series = (*group)->series[{row.snapshot->run_id, row.snapshot->source_id}];
  // A null snapshot marks a series that `operator[]` has just created; its accumulators are made
  // now, one per measure, in the order the loop below relies on.
  if (!series.snapshot) {
    series.snapshot = row.snapshot;
    series.measures.resize(request_.measures.size());
  }
  for (std::size_t m = 0; m < request_.measures.size(); ++m) {
    if (auto r = budget_.visit(control_); !r) return r;
    // Stays none for a measure without a path, which the accumulator tells apart from a field
    // missing in the row.
    std::optional<Cell> cell;
    if (measure_fields_[m]) cell = measure_fields_[m]->cell(row);
    if (auto r = series.measures[m].add(request_.measures[m], cell, budget_); !r) return r;
  }
  return {};
}

// The answer of every group, in grouping order; charges the keys' bytes
// times the sort depth of the groups.
EngineResult<std::vector<SnapshotAggregateGroup>> finish_groups(
    const SnapshotAggregateRequest& request, std::vector<Group>& groups, tables::WorkBudget& budget,
    const TableReadControl& control) {
  std::vector<SnapshotAggregateGroup> out;
  std::uint64_t key_bytes = 0;
  for (Group& group : groups) {
    if (auto r = control.check(); !r) return error_of(r);
    key_bytes = tables::saturating_add(key_bytes, group.key.size());
    // Empties the group, so this function can run only once over `groups`; the key's size had to
    // be read before the move.
    SnapshotAggregateGroup answer{std::move(group.key), std::move(group.cells), {}};
    for (const auto& [source, series] : group.series) {
      SnapshotAggregateSeries written{std::string(source.first),
                                      std::string(source.second),
                                      std::to_string(series.snapshot->id),
                                      {}};
      for (std::size_t m = 0; m < request.measures.size(); ++m) {
        if (auto r = budget.visit(control); !r) return error_of(r);
        auto value = series.measures[m].finish(request.measures[m]);
        if (!value) return error_of(value);
        written.measures.insert_or_assign(request.measures[m].id, std::move(*value));
      }
      answer.series.push_back(std::move(written));
    }
    group.series.clear();  // its accumulators are done with: the peak stays lower
    out.push_back(std::move(answer));
  }
  const std::uint64_t factor = tables::sort_work_factor(out.size());
  // The sum and the product both saturate, since a wrapped result would look small and pass the
  // budget.
  if (auto r = budget.text(tables::saturating_mul(key_bytes, factor)); !r) return error_of(r);
  return out;
}

// Each group's largest value of the order measure over its Sources; none
// for a group without a number there, and for every group without an order.
// The keys borrow the groups' texts.
EngineResult<std::vector<std::optional<NumericKey>>> rank_categories(
    const std::vector<SnapshotAggregateGroup>& groups, const SnapshotAggregateRequest& request,
    tables::WorkBudget& budget, const TableReadControl& control) {
  std::vector<std::optional<NumericKey>> out(groups.size());
  // With no ranks at all, `group_page` falls back to key order.
  if (!request.order) return out;
  const std::uint64_t factor = tables::sort_work_factor(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (auto r = control.check(); !r) return error_of(r);
    for (const SnapshotAggregateSeries& series : groups[g].series) {
      if (auto r = budget.visit(control); !r) return error_of(r);
      const SnapshotAggregateValue* value = series.measures.find(request.order->measure);
      if (!value || value->value.kind != TableCellKind::number) continue;
      const std::string& text = value->value.text;
      if (auto r = budget.text(tables::saturating_mul(text.size(), factor)); !r) return error_of(r);
      auto parsed = json::parse(text);
      if (!parsed) return tl::make_unexpected(EngineError::json(std::move(parsed.error())));
      // Only the integer is taken from `parsed`, which ends with this pass. The key refers to
      // `text` inside `groups`, so the groups must stay unchanged while the ranks are in use.
      const NumericKey key = NumericKey::from_token(text, tables::integer_of(*parsed));
      // A group whose Sources give 3 and 7 ranks as 7, for ascending order as well as descending.
      if (!out[g] || compare(key, *out[g]) > 0) out[g] = key;
    }
  }
  return out;
}

// The page of group indexes: groups with an order value first, by it
// (reversed for "desc"), then by key bytes, ascending in either direction.
EngineResult<std::vector<std::size_t>> group_page(
    const SnapshotAggregateRequest& request, const std::vector<SnapshotAggregateGroup>& groups,
    const std::vector<std::optional<NumericKey>>& ranks, const TableReadControl& control) {
  // Indexes are ordered instead of the groups themselves, so `ranks` keeps matching `groups` by
  // position.
  std::vector<std::size_t> indexes(groups.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  const bool descending = request.order && request.order->direction == TableSortDirection::desc;
  const auto order = [&](std::size_t a, std::size_t b) {
    if (ranks[a] && ranks[b]) {
      const auto c = compare(*ranks[a], *ranks[b]);
      // `0 <=> c` swaps less and greater. Only two ranked groups are reversed; a group without a
      // rank is placed by the next branch and comes last in both directions.
      if (c != 0) return descending ? 0 <=> c : c;
    } else if (ranks[a] || ranks[b]) {
      return ranks[a] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // No two groups share a key, so different groups never tie, and pages taken from the same data
    // neither repeat nor skip one.
    return groups[a].key.compare(groups[b].key) <=> 0;
  };
  auto range = tables::select_page(indexes, request.offset, request.limit, order, control);
  if (!range) return error_of(range);
  return std::vector<std::size_t>(indexes.begin() + static_cast<std::ptrdiff_t>(range->start),
                                  indexes.begin() + static_cast<std::ptrdiff_t>(range->end));
}

// Carries over the parts that select rows, so that the row checks and the scan can be reused.
// Grouping, measures and order stay behind, and `offset` and `limit` page groups in this view.
TableRowsRequest rows_request(const SnapshotAggregateRequest& request) {
  TableRowsRequest rows;
  rows.run_ids = request.run_ids;
  rows.source_ids = request.source_ids;
  rows.path = request.path;
  rows.snapshot_ids = request.snapshot_ids;
  rows.search = request.search;
  rows.filters = request.filters;
  rows.offset = request.offset;
  rows.limit = request.limit;
  return rows;
}

}  // namespace

// Validates, loads, scans, groups, finishes, ranks and pages, in that order, and returns the first
// error met. The budget that comes with the scan is charged on through grouping, finishing and
// ranking, so these steps share one allowance. `loaded` and `scanned` live to the end because the
// accumulators point into their data.
EngineResult<SnapshotAggregateResponse> SnapshotStore::snapshot_aggregate(
    const SnapshotAggregateRequest& request, std::span<const Source> sources,
    const TableReadControl& control) {
  if (auto r = request.validate(); !r) return invalid_input(std::move(r.error()));
  const TableRowsRequest rows = rows_request(request);
  if (auto r = tables::validate_rows_limit(rows, max_aggregate_limit); !r) return error_of(r);
  auto loaded = table_snapshots(sources, rows.snapshot_ids, true, control);
  if (!loaded) return error_of(loaded);
  auto scanned =
      tables::scan::records(*loaded, rows, sources, tables::scan::ScanPurpose::aggregate, control);
  if (!scanned) return error_of(scanned);
  Grouping grouping(request, *scanned, control);
  for (const tables::Record& row : scanned->rows)
    if (auto r = grouping.add(row); !r) return error_of(r);
  auto groups = finish_groups(request, grouping.groups(), scanned->budget, control);
  if (!groups) return error_of(groups);
  auto ranks = rank_categories(*groups, request, scanned->budget, control);
  if (!ranks) return error_of(ranks);
  auto page = group_page(request, *groups, *ranks, control);
  if (!page) return error_of(page);
  // The two totals are taken before paging: all groups, and all scanned rows that went into them.
  SnapshotAggregateResponse out{{},
                                groups->size(),
                                scanned->rows.size(),
                                request.offset,
                                request.limit,
                                std::move(scanned->sources)};
  // Moving is possible only now, after ranking and paging are done with the texts, and works
  // because each index occurs once in the page.
  for (std::size_t index : *page) out.groups.push_back(std::move((*groups)[index]));
  if (auto r = tables::bounded_response(out); !r) return error_of(r);
  return out;
}

}  // namespace wem
