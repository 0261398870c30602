// Size limits that several parts of the system share.
#pragma once

#include <cstddef>

namespace wem {

// The longest JSON text the system takes or makes in one piece: a history
// page, a capture batch, an answer of the snapshot store or the chart
// catalog, one commit of the chart index's backfill.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

}  // namespace wem
