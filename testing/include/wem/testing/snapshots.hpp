// Valid records of the snapshot protocol for tests and benchmarks: a source
// session's descriptor with every member set, a registered trainer source and
// the descriptor that source announces. A case changes what it needs on the
// copy it gets.
//
// Plain functions returning new values; safe from any thread. Nothing here
// fails.
#pragma once

#include <string>
#include <string_view>

#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"

namespace wem::testing {

// 40 bytes, as long as the session ids a source makes.
inline constexpr std::string_view session_id = "session_0123456789abcdef0123456789abcdef";

// The descriptor of session `session`: the trainer of run "run_1", attempt
// "attempt_1", in project "vision" and experiment "baseline", with rank 0,
// node "node-0", pid 42 and the label name="worker 0".
SnapshotDescriptor descriptor(std::string session = std::string(session_id));

// A trainer source `id` of `run_id` (attempt "attempt_1", endpoint
// http://127.0.0.1:9000), as registered before its first scrape.
Source trainer_source(std::string id, std::string run_id);

// What `source` announces in session `session`: its run, attempt and role, in
// `project` and `experiment`; no rank, node, pid or labels.
SnapshotDescriptor descriptor_of(const Source& source, std::string session,
                                 std::string project = "project",
                                 std::string experiment = "experiment");

}  // namespace wem::testing
