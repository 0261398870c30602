/*
 * Checks the field paths of a snapshot view: paths tests the size of the list and its uniqueness,
 * then passes each entry to validate_snapshot_field and returns the first failure.
 */
#include "wem/core/snapshot_views.hpp"

#include <string>
#include <unordered_set>

#include "wem/core/snapshots.hpp"

namespace wem::snapshot_views {

tl::expected<void, std::string> validate_snapshot_field(std::string_view path) {
  // The pointer check looks only at length, the leading slash and "~" escapes, so it would let a
  // null character through.
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(std::string("snapshot field paths must not contain null characters"));
  }
  // Neither name starts with "/", so both must be accepted before the pointer check refuses them.
  if (path == "$key" || path == "$value") return {};
  auto pointer = snapshots::validate_snapshot_pointer(path);
  if (!pointer) return tl::unexpected(pointer.error().to_string());
  return {};
}

tl::expected<void, std::string> paths(const std::vector<std::string>& fields, std::size_t min_count,
                                      std::size_t max_count) {
  // The views point into the strings of `fields`, which outlive the set.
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

}  // namespace wem::snapshot_views
