// A snapshot store on a fresh database, filled through `SnapshotStore::ingest`
// exactly as the scraper fills it, for the tests of the store's reads; and the
// pieces of that filling the store's other tests build on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/snapshot_store.hpp"
#include "wem/core/json.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::testing {

// An empty directory of the running test's own (named after the process and
// the test, so parallel runs do not share it); the caller removes it.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                     info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One observation to ingest: its time, its state as JSON text and its axes.
struct Obs {
  std::int64_t observed_at_ns = 0;
  std::string state = "{}";
  std::vector<std::pair<std::string, std::int64_t>> axes = {};
};

class SnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir("wem-reads");
    auto s = SnapshotStore::open(db_path());
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path db_path() const { return dir_ / "snapshots.db"; }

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
  EngineResult<std::uint64_t> try_ingest(SnapshotStore& store, const std::string& run_id,
                                         const std::string& source_id,
                                         const std::vector<Obs>& observations) {
    const Source source = trainer_source(source_id, run_id);
    const SnapshotDescriptor d = descriptor_of(source, session_of(source_id));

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

  // What a read returned while another thread ingested meanwhile.
  template <class T>
  struct ReadWhileIngesting {
    EngineResult<T> read;
    bool ingested_meanwhile = false;  // the ingest finished while the read worked
    // None: the read never reached the point where its connection is back.
    std::optional<EngineResult<std::uint64_t>> ingested;
  };

  // Runs `read` with `observations` ingested from another thread once the
  // read has given its connection back and works on its own copies. The
  // wait is bounded, so that an ingest held up by the read fails the test
  // instead of deadlocking it.
  template <class Read>
  auto read_while_ingesting(Read read, const std::string& run_id, const std::string& source_id,
                            const std::vector<Obs>& observations)
      -> ReadWhileIngesting<typename decltype(read())::value_type> {
    bool ingested_meanwhile = false;
    // Kept outside the hook, so that it outlives the read.
    std::future<EngineResult<std::uint64_t>> pending;
    store_->set_connection_returned_hook([&] {
      pending = std::async(std::launch::async,
                           [&] { return try_ingest(*store_, run_id, source_id, observations); });
      ingested_meanwhile = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    auto r = read();
    store_->set_connection_returned_hook(nullptr);
    std::optional<EngineResult<std::uint64_t>> ingested;
    if (pending.valid()) ingested = pending.get();
    return {std::move(r), ingested_meanwhile, std::move(ingested)};
  }

  std::filesystem::path dir_;
  std::unique_ptr<SnapshotStore> store_;
  std::map<std::string, std::uint64_t> next_sequence_;
};

template <class T>
std::string error_text(const EngineResult<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace wem::testing
