// A snapshot store on a fresh database, filled through `SnapshotStore::ingest`
// exactly as the scraper fills it, for the tests of the store's reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/engine/snapshot_store.hpp"

namespace wem::testing {

// One observation to ingest: its time, its state as JSON text and its axes.
struct Obs {
  std::int64_t observed_at_ns = 0;
  std::string state = "{}";
  std::vector<std::pair<std::string, std::int64_t>> axes = {};
};

class SnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        std::filesystem::temp_directory_path() / ("wem-reads-" + std::to_string(::getpid()) + "-" +
                                                  info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = SnapshotStore::open(dir_ / "snapshots.db");
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  static std::string session_of(const std::string& source_id) { return "session_" + source_id; }

  // Ingests `observations` as one page of the session of `source_id` (a
  // source of `run_id`), continuing where the previous page of that source
  // stopped. Returns the ids the rows got, in order.
  std::vector<std::int64_t> ingest(const std::string& run_id, const std::string& source_id,
                                   const std::vector<Obs>& observations) {
    auto r = try_ingest(*store_, run_id, source_id, observations);
    EXPECT_TRUE(r) << r.error().to_string();
    auto count = store_->count();
    std::vector<std::int64_t> ids;
    const std::int64_t last = static_cast<std::int64_t>(*count);
    for (std::size_t i = 0; i < observations.size(); ++i)
      ids.push_back(last - static_cast<std::int64_t>(observations.size() - 1 - i));
    return ids;
  }

  // As above without expectations, safe to call from another thread.
  sqlite::Result<std::uint64_t> try_ingest(SnapshotStore& store, const std::string& run_id,
                                           const std::string& source_id,
                                           const std::vector<Obs>& observations) {
    Source source;
    source.id = source_id;
    source.run_id = run_id;
    source.attempt_id = "attempt_1";
    source.role = "trainer";
    source.endpoint = "http://127.0.0.1:9000";
    SnapshotDescriptor d;
    d.protocol_version = 1;
    d.source_session_id = session_of(source_id);
    d.project = "project";
    d.experiment = "experiment";
    d.run_id = run_id;
    d.attempt_id = source.attempt_id;
    d.role = source.role;

    std::uint64_t& next = next_sequence_[source_id];
    SnapshotHistoryResponse page;
    page.protocol_version = 1;
    page.source_session_id = d.source_session_id;
    page.oldest_sequence = next;
    for (const Obs& o : observations) {
      StateSnapshot s;
      s.source_session_id = d.source_session_id;
      s.sequence = next++;
      s.observed_at_ns = o.observed_at_ns;
      for (const auto& [name, value] : o.axes) s.axes.insert_or_assign(name, value);
      auto state = json::parse(o.state);
      EXPECT_TRUE(state) << o.state;
      s.state = std::move(*state);
      page.snapshots.push_back(std::move(s));
    }
    page.next_sequence = next;
    return store.ingest(source, d, page);
  }

  std::filesystem::path dir_;
  std::unique_ptr<SnapshotStore> store_;
  std::map<std::string, std::uint64_t> next_sequence_;
};

template <class T>
std::string error_text(const sqlite::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace wem::testing
