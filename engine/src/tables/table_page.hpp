// Private to the engine's sources: how the table and view reads cut one page
// out of an ordered list without sorting the list.
//
// The orders handed in must be strict and total over the items of one read
// (their last tie-breaks identify the item), so that partial selection
// followed by sorting the page alone gives exactly the page of the fully
// sorted list, and consecutive pages neither repeat nor skip an item.
//
// Runs on the read's thread; fails only with the read control's errors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem::tables {

// Places `start`..`end` of a page.
struct PageRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The page bounds of `offset` and `limit` over `count` items.
inline PageRange page_range(std::size_t count, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t start = std::min<std::uint64_t>(offset, count);
  const std::uint64_t room = count - start;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(start + std::min(limit, room))};
}

// Arranges `items` so that places `start`..`end` of the returned range hold
// the items of those ranks under `order` (a three-way comparison), sorted;
// the other places in any arrangement. Checks the control before and after
// each step.
template <class Item, class Order>
EngineResult<PageRange> select_page(std::vector<Item>& items, std::uint64_t offset,
                                    std::uint64_t limit, Order order,
                                    const TableReadControl& control) {
  if (auto r = control.check(); !r) return error_of(r);
  const PageRange page = page_range(items.size(), offset, limit);
  if (page.start == page.end) return page;
  const auto less = [&order](const Item& a, const Item& b) { return order(a, b) < 0; };
  const auto first = items.begin();
  if (page.end < items.size()) {
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(page.end), items.end(), less);
    if (auto r = control.check(); !r) return error_of(r);
  }
  if (page.start > 0) {
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(page.start),
                     first + static_cast<std::ptrdiff_t>(page.end), less);
    if (auto r = control.check(); !r) return error_of(r);
  }
  std::sort(first + static_cast<std::ptrdiff_t>(page.start),
            first + static_cast<std::ptrdiff_t>(page.end), less);
  if (auto r = control.check(); !r) return error_of(r);
  return page;
}

}  // namespace wem::tables
