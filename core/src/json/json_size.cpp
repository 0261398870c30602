/*
 * Counts bytes without keeping them, and fails nonempty writes once the total has passed
 * max_bytes.
 */
#include "wem/core/json_size.hpp"

#include <limits>

namespace wem::json_size {

tl::expected<void, std::string> Counter::write_all(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - bytes_;
  // Saturates, since a wrapped total could land under the limit.
  bytes_ = bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : bytes_ + bytes.size();
  if (bytes_ > max_bytes) exceeded_ = true;
  if (exceeded_) return tl::make_unexpected(std::string(limit_error));
  return {};
}

}  // namespace wem::json_size
