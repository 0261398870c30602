// Handing the allocator's free memory back to the system.
//
// Memory freed by a thread stays with the allocator (glibc keeps it in the
// arena of the thread that freed it), so a process whose large reads or
// many connections have ended keeps the peak it reached. Handing it back
// walks every arena and makes every thread drop its cached page mappings:
// callers do it off the paths that answer requests, and rarely (the
// engine's read memory after large reads end; the HTTP server after
// connections close).
//
// Thread-safety: any thread may call; at most one hand-back runs at a time
// in the process.
#pragma once

#include <cstdint>

namespace wem::runtime {

// The allocator's free memory below which a hand-back leaves it there: the
// work to come takes it again sooner than the system would.
inline constexpr std::uint64_t hand_back_free_bytes = 64 * 1024 * 1024;

// Hands the allocator's free pages back to the system when it holds at least
// `hand_back_free_bytes` free, where the allocator can (glibc); elsewhere it
// does nothing. A call while another runs waits for it, then looks again.
void return_free_memory();

}  // namespace wem::runtime
