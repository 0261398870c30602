/*
 * Turns table cells into identity and group scalars, and cuts one page out of records dealt in
 * turns across Sources. `scalar` picks the rules by mode, `identity_part` makes an identity scalar
 * comparable, and the page orders records by those parts. Paging splits the records into one list
 * per Source, finds the touched turns by binary search, orders just that stretch of each list and
 * deals it out round robin. Nothing is kept between calls.
 */
#include "tables/view_keys.hpp"

#include <algorithm>
#include <deque>

#include "tables/table_page.hpp"
#include "wem/core/json.hpp"

namespace wem::views {

namespace {

constexpr std::string_view identity_error =
    "record identity values require present, non-null strings or exact 64-bit integers";

EngineResult<Scalar> identity_scalar(const tables::Cell& cell) {
  if (cell.kind == tables::Cell::Kind::key) return Scalar{"string", std::string(cell.key)};
  if (cell.kind == tables::Cell::Kind::missing) return invalid_input(std::string(identity_error));
  // The dereference relies on the key and missing kinds having returned already: a cell of another
  // kind must carry a value.
  const json::Value& v = *cell.value;
  if (v.is_string()) return Scalar{"string", v.as_string()};
  if (!v.is_number()) return invalid_input(std::string(identity_error));
  // The signed reading comes first; 9223372036854775808 is one past its range and needs the
  // unsigned one.
  if (auto i = v.to_i64()) return Scalar{"number", std::to_string(*i)};
  if (auto u = v.to_u64()) return Scalar{"number", std::to_string(*u)};
  return invalid_input("record identity values must not be floats");
}

// Missing and null both have no text, so the kind alone keeps their groups apart, just as it
// separates the string "1" from the number 1.
EngineResult<Scalar> group_scalar(const tables::Cell& cell) {
  if (cell.kind == tables::Cell::Kind::key) return Scalar{"string", std::string(cell.key)};
  if (cell.kind == tables::Cell::Kind::missing) return Scalar{"missing", std::nullopt};
  const json::Value& v = *cell.value;
  switch (v.kind()) {
    case json::Value::Kind::null: return Scalar{"null", std::nullopt};
    case json::Value::Kind::boolean: return Scalar{"boolean", v.as_bool() ? "true" : "false"};
    case json::Value::Kind::number:
      return Scalar{"number", tables::NumericKey::of(v).canonical_text()};
    case json::Value::Kind::string: return Scalar{"string", v.as_string()};
    default: return invalid_input("group_by values must be scalar, missing, or null");
  }
}

}  // namespace

EngineResult<Scalar> scalar(const tables::Cell& cell, ScalarMode mode) {
  return mode == ScalarMode::identity ? identity_scalar(cell) : group_scalar(cell);
}

// A string "a" followed by a missing cell gives [["string","a"],["missing",null]].
std::string scalars_text(std::span<const Scalar> scalars) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const Scalar& s : scalars) {
    w.begin_array();
    w.string(s.kind);
    if (s.text)
      w.string(*s.text);
    else
      w.null();
    w.end_array();
  }
  w.end_array();
  return out;
}

// The text is dereferenced unchecked, so only identity-mode scalars belong here; "missing" and
// "null" group scalars have none.
IdentityPart identity_part(const Scalar& scalar) {
  if (scalar.kind == "number") {
    // The text is the decimal of a 64-bit integer, signed or not.
    if (auto i = json::parse_i64(*scalar.text)) return tables::Int128{*i};
    return tables::Int128{*json::parse_u64(*scalar.text)};
  }
  return *scalar.text;
}

namespace {

// S(r): the records of the turns before turn `r`.
std::uint64_t taken_before(std::span<const std::vector<std::size_t>> lists, std::uint64_t r) {
  // A Source gives at most one record per turn. Lists of 3, 1 and 2 records give S(0)=0, S(1)=3,
  // S(2)=5 and S(3)=6.
  std::uint64_t sum = 0;
  for (const auto& list : lists) sum += std::min<std::uint64_t>(list.size(), r);
  return sum;
}

// The largest turn r in 0..`last` with S(r) <= `position`.
std::uint64_t turn_of(std::span<const std::vector<std::size_t>> lists, std::uint64_t last,
                      std::uint64_t position) {
  std::uint64_t low = 0, high = last;
  while (low < high) {
    // Rounding up makes `low = mid` advance: with low 2 and high 3, rounding down would try 2
    // forever.
    const std::uint64_t mid = low + (high - low + 1) / 2;
    if (taken_before(lists, mid) <= position)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

// The span borrows from the page's lists, which must not be resized while windows are queued.
struct Window {
  std::span<const std::size_t> ranks;  // the Source's records of the touched turns, in order
  std::size_t next = 0;
};

}  // namespace

// With lists of 3, 1 and 2 records, offset 3 and limit 2 touch only turn 1: the page is the second
// record of the first and of the third Source.
EngineResult<std::vector<std::size_t>> interleaved_identity_page(
    std::span<const Identity> identities, std::size_t source_count, std::uint64_t offset,
    std::uint64_t limit, const TableReadControl& control) {
  if (auto r = control.check(); !r) return error_of(r);
  const std::uint64_t n = identities.size();
  std::vector<std::size_t> page;
  if (offset >= n || limit == 0) return page;
  // Clamping against `n - offset` keeps a huge limit from overflowing the sum.
  const std::uint64_t end = offset + std::min(limit, n - offset);
  std::vector<std::vector<std::size_t>> lists(source_count);
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    if (auto r = control.check(); !r) return error_of(r);
    auto& list = lists[identities[i].source];
    list.push_back(i);
    longest = std::max<std::uint64_t>(longest, list.size());
  }
  const std::uint64_t first = turn_of(lists, longest, offset);
  const std::uint64_t last = turn_of(lists, longest, end - 1);
  const auto order = [identities](std::size_t a, std::size_t b) {
    return identity_order(identities[a], identities[b]);
  };
  std::deque<Window> queue;
  for (auto& list : lists) {
    // A Source that ran out before the first touched turn gets an empty range and is never queued.
    const std::uint64_t from = std::min<std::uint64_t>(list.size(), first);
    const std::uint64_t to = std::min<std::uint64_t>(list.size(), last + 1);
    auto range = tables::select_page(list, from, to - from, order, control);
    if (!range) return error_of(range);
    if (range->end > range->start)
      queue.push_back({std::span(list).subspan(range->start, range->end - range->start)});
  }
  // Dealing starts at the first touched turn, which may lie before `offset`; those records use up
  // their places without entering the page.
  for (std::uint64_t p = taken_before(lists, first); !queue.empty() && p < end; ++p) {
    if (auto r = control.check(); !r) return error_of(r);
    Window window = queue.front();
    queue.pop_front();
    if (p >= offset) page.push_back(window.ranks[window.next]);
    // Rejoining at the back preserves Source order, and a used-up window drops out.
    if (++window.next < window.ranks.size()) queue.push_back(window);
  }
  return page;
}

}  // namespace wem::views
