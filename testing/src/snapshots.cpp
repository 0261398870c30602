/*
 * Builds the sample records in layers: a source is made first, a descriptor copies its identity
 * from it, and the fullest descriptor adds the remaining members on top.
 */
#include "wem/testing/snapshots.hpp"

#include <utility>

namespace wem::testing {

SnapshotDescriptor descriptor(std::string session) {
  SnapshotDescriptor d =
      descriptor_of(trainer_source("source_1", "run_1"), std::move(session), "vision", "baseline");
  d.rank = 0;
  d.node_id = "node-0";
  d.pid = 42;
  d.labels.insert_or_assign("name", "worker 0");
  return d;
}

Source trainer_source(std::string id, std::string run_id) {
  Source s;
  s.id = std::move(id);
  s.run_id = std::move(run_id);
  s.attempt_id = "attempt_1";
  s.role = "trainer";
  s.endpoint = "http://127.0.0.1:9000";
  return s;
}

SnapshotDescriptor descriptor_of(const Source& source, std::string session, std::string project,
                                 std::string experiment) {
  SnapshotDescriptor d;
  // Taken from the protocol's own constants, so the records follow a version change without an
  // edit here.
  d.protocol_version = snapshots::protocol_version;
  d.source_session_id = std::move(session);
  d.project = std::move(project);
  d.experiment = std::move(experiment);
  // Copied from the source and not passed separately, so that a descriptor cannot disagree with
  // the source it belongs to.
  d.run_id = source.run_id;
  d.attempt_id = source.attempt_id;
  d.role = source.role;
  d.schema_version = snapshots::schema_version;
  return d;
}

}  // namespace wem::testing
