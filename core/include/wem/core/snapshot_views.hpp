// The snapshot views (records and aggregates) and the panel views built on
// them name rows' fields the same way: "$key" (the row's key in its
// collection), "$value" (the row itself) or a JSON Pointer relative to the
// row, the empty text meaning the whole row. The checks here are shared by
// every such request and configuration.
//
// The checks are pure functions over plain values: no state, safe from any
// thread; a failure is an owned text, the request is left unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/json_record.hpp"

namespace wem {

// What a measure or a bar view computes over the rows of one group.
enum class SnapshotAggregation : std::uint8_t { count, sum, min, max };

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
