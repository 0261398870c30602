// A snapshot store for the tests of the table reads: Sources whose states
// are stored as the scraper stores them, listed as the engine hands them to
// the store (by run id, then Source id), and the read's control.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "snapshot_read_fixture.hpp"
#include "wem/core/json.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/table_read.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::testing {

class TableReadTest : public SnapshotReadTest {
 protected:
  // Stores `state` as the next snapshot of Source `source_id` of `run_id`
  // (observed at `observed_at_ns`) and selects the Source; returns the id.
  std::int64_t store(const std::string& run_id, const std::string& source_id,
                     const std::string& state, std::int64_t observed_at_ns = 1000) {
    select(run_id, source_id);
    return ingest(run_id, source_id, {{observed_at_ns, state}}).front();
  }
  // Selects a Source without storing anything for it.
  void select(const std::string& run_id, const std::string& source_id) {
    for (const Source& s : sources_)
      if (s.id == source_id) return;
    sources_.push_back(trainer_source(source_id, run_id));
    std::sort(sources_.begin(), sources_.end(), [](const Source& a, const Source& b) {
      return std::tie(a.run_id, a.id) < std::tie(b.run_id, b.id);
    });
  }

  // A rows request over the table at `path`.
  static TableRowsRequest rows_request(std::string path) {
    TableRowsRequest request;
    request.run_ids = {"r1"};
    request.path = std::move(path);
    return request;
  }

  EngineResult<TableRowsResponse> rows(const TableRowsRequest& request) {
    return store_->table_rows(request, sources_, control());
  }
  EngineResult<TableCatalogResponse> catalog() {
    return store_->table_catalog(sources_, control());
  }

  // The answer as the daemon writes it, or the error's text.
  template <class T>
  static std::string answer(const EngineResult<T>& r) {
    return r ? json::to_string(r->to_value()) : r.error().to_string();
  }

  // The control of the next read: the test's, or else a fresh one, so that a
  // read's deadline runs from its start as in the daemon, however long the
  // test took to store what it reads.
  TableReadControl control() const { return control_.value_or(TableReadControl()); }

  std::vector<Source> sources_;
  std::optional<TableReadControl> control_;  // set by a test that cancels or ends its reads
};

}  // namespace wem::testing
