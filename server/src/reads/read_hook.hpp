// A test seam of the large reads (snapshot, chart, table and view reads),
// kept beside their code and out of the library's public headers. wemd
// never sets it, so the daemon runs no hook; only the test build of the
// daemon, `wemd_stalling_reads`, sets one, to make every such read behave as
// one of a collection far larger than a test can build.
#pragma once

#include "wem/engine/table_read.hpp"

namespace wem::server {

// Run on the blocking thread before each large read, given the read's
// control; the read follows once it returns.
using ReadHook = void (*)(const TableReadControl& control);

// Sets the hook; null (the default) runs none. Only before serving starts,
// ahead of the threads that run the reads: they read it without a lock.
void set_read_hook(ReadHook hook);

}  // namespace wem::server
