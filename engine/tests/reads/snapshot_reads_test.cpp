// Plain reads of the snapshot store: get, latest, history and their checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot_read_fixture.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::Obs;
using wem::testing::SnapshotReadTest;

// Keeps the order of the page, so one comparison checks both which sources came back and how they
// are sorted.
std::vector<std::string> sources_of(const std::vector<StoredSnapshot>& snapshots) {
  std::vector<std::string> out;
  for (const auto& s : snapshots) out.push_back(s.source_id);
  return out;
}

// Sources, time bounds and cursor stay at their defaults, so a test sets only the ones it is
// about.
SnapshotHistoryRequest history_request(std::string run_id,
                                       std::uint64_t limit = default_snapshot_page_limit) {
  SnapshotHistoryRequest r;
  r.run_id = std::move(run_id);
  r.limit = limit;
  return r;
}

// The filter needs no store: it gathers the SQL text and the bound values side by side. An empty
// list adds neither, so it means no restriction rather than no match.
TEST(SnapshotFilter, BuildsInListsAndConditions) {
  snapshot_store::Filter f;
  f.ids("run_id", std::vector<std::string>{"r"});
  f.ids("source_id", std::vector<std::string>{});
  f.ids("source_id", std::vector<std::string>{"a", "b", "c"});
  f.push("id < ?", std::int64_t{7});
  EXPECT_EQ(f.sql(), "WHERE run_id IN (?) AND source_id IN (?,?,?) AND id < ?");
  // One value for the run, three for the sources and one for the id, in the order of their
  // question marks; index 3 is thus the last source.
  ASSERT_EQ(f.params.size(), 5u);
  EXPECT_EQ(std::get<std::string>(f.params[3]), "c");
  EXPECT_EQ(std::get<std::int64_t>(f.params[4]), 7);
}

TEST_F(SnapshotReadTest, GetReadsTheStoredObservation) {
  auto ids = ingest("run_1", "a", {{5, R"({"loss":1.50,"tags":["x"]})", {{"step", 3}}}});
  auto got = store_->get(ids[0]);
  ASSERT_TRUE(got) << got.error().to_string();
  // The ingest time comes from the clock, so it is taken from the answer itself. The loss must
  // come back as 1.50, with its trailing zero.
  EXPECT_EQ(got->serialize(),
            R"({"id":1,"run_id":"run_1","source_id":"a","ingested_at_ns":)" +
                std::to_string(got->ingested_at_ns) +
                R"(,"source_session_id":"session_a","sequence":0,"observed_at_ns":5,)"
                R"("schema_version":1,"axes":{"step":3},"state":{"loss":1.50,"tags":["x"]}})");

  for (std::int64_t bad : {0, -5})
    EXPECT_EQ(error_text(store_->get(bad)), "invalid input: snapshot ID must be positive");
  EXPECT_EQ(error_text(store_->get(99)), "invalid input: unknown snapshot ID 99");
}

// A second connection changes the rows behind the store's back. The two kinds of damage must stay
// apart in the error, and neither may pass for an unknown id.
TEST_F(SnapshotReadTest, DamagedRowsFailTheRead) {
  auto ids = ingest("run_1", "a", {{1}, {2}});
  auto raw = sqlite::Connection::open(db_path().string());
  ASSERT_TRUE(raw);
  // Still proper text for the column, so the row loads and the failure comes from parsing it.
  ASSERT_TRUE((*raw)->exec("UPDATE snapshots SET snapshot_json='{' WHERE id=1"));
  // A blob where text is expected, which fails while the column is read.
  ASSERT_TRUE((*raw)->exec("UPDATE snapshots SET source_id=x'00' WHERE id=2"));
  auto json_err = store_->get(ids[0]);
  ASSERT_FALSE(json_err);
  EXPECT_TRUE(json_err.error().is<EngineError::Json>()) << json_err.error().to_string();
  auto sqlite_err = store_->get(ids[1]);
  ASSERT_FALSE(sqlite_err);
  EXPECT_TRUE(sqlite_err.error().is<EngineError::Sqlite>()) << sqlite_err.error().to_string();
}

TEST_F(SnapshotReadTest, LatestPagesHeadsBySourceId) {
  // The sources arrive as c, a, b, so a page sorted by name cannot come from the order of
  // insertion.
  ingest("run_1", "c", {{1}});
  auto a = ingest("run_1", "a", {{1}, {2}});
  ingest("run_1", "b", {{1}});
  // The name sorts between a and b, so a page that mixed up the runs would show it.
  ingest("run_2", "a2", {{1}});

  SnapshotLatestRequest req;
  req.run_id = "run_1";
  req.limit = 2;
  auto first = store_->latest(req);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(sources_of(first->snapshots), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first->snapshots[0].id, a[1]);  // the newest of a
  // The cursor is the last source returned, and it is exclusive: passing "b" back makes the next
  // page begin at c.
  EXPECT_EQ(first->next_source_id, "b");

  req.after_source_id = "b";
  auto second = store_->latest(req);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(sources_of(second->snapshots), (std::vector<std::string>{"c"}));
  EXPECT_EQ(second->next_source_id, std::nullopt);

  // Exactly `limit` heads: no further page.
  req.after_source_id.reset();
  // The order of the chosen sources does not matter; the answer is sorted all the same.
  req.source_ids = {"c", "a"};
  auto chosen = store_->latest(req);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(sources_of(chosen->snapshots), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(chosen->next_source_id, std::nullopt);
}

TEST_F(SnapshotReadTest, PageRequestChecks) {
  const std::string ids_text = "invalid input: too many identifiers, or empty/oversized identifier";
  struct Case {
    // Filled in the order run_id, source_ids, limit, after_source_id. Blank identifiers are
    // refused like empty ones, also when the blank is the wide space U+3000. The last case sits on
    // every upper limit at once, 256 sources, a page of 256 and a cursor of 4096 bytes, and must
    // pass.
    SnapshotLatestRequest req;
    std::string error;
  } cases[] = {
      {{"run_1", {}, 0, {}}, "invalid input: page limit must be 1..256"},
      {{"run_1", {}, 257, {}}, "invalid input: page limit must be 1..256"},
      {{"run_1", std::vector<std::string>(257, "s"), 10, {}}, ids_text},
      {{"run_1", {}, 10, " \u3000"}, ids_text},
      {{" ", {}, 10, {}}, ids_text},
      {{"run_1", {std::string(4097, 'x')}, 10, {}}, ids_text},
      {{"run_1", std::vector<std::string>(256, "s"), 256, std::string(4096, 'x')}, "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(store_->latest(c.req)), c.error);

  auto h = history_request("run_1");
  h.from = 11;
  h.to = 10;
  EXPECT_EQ(error_text(store_->history(h)), "invalid input: from must not exceed to");
  // With the reversed bounds gone, only before_id is wrong. It stays wrong below, so the last
  // request has two faults and shows which is reported.
  h.from.reset();
  h.before_id = 0;
  EXPECT_EQ(error_text(store_->history(h)), "invalid input: before_id must be positive");
  h.limit = 0;  // the page checks come first
  EXPECT_EQ(error_text(store_->history(h)), "invalid input: page limit must be 1..256");
}

TEST_F(SnapshotReadTest, HistoryPagesNewestFirst) {
  std::vector<Obs> obs;
  // The time of each observation is its index, so in this fresh store the one at time i gets id i
  // + 1.
  for (int i = 0; i < 300; ++i) obs.push_back({i});
  ingest("run_1", "a", std::vector<Obs>(obs.begin(), obs.begin() + 200));
  ingest("run_1", "b", std::vector<Obs>(obs.begin() + 200, obs.end()));

  auto req = history_request("run_1", 256);
  auto first = store_->history(req);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->snapshots.size(), 256u);
  EXPECT_EQ(first->snapshots.front().id, 300);
  // 256 rows down from 300 end at 45. The cursor is exclusive, so the second page starts at 44 and
  // its 44 rows are all that remain.
  EXPECT_EQ(first->snapshots.back().id, 45);
  EXPECT_EQ(first->next_before_id, 45);

  req.before_id = first->next_before_id;
  auto second = store_->history(req);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->snapshots.size(), 44u);
  EXPECT_EQ(second->snapshots.front().id, 44);
  EXPECT_EQ(second->snapshots.back().id, 1);
  EXPECT_EQ(second->next_before_id, std::nullopt);

  // Inclusive time bounds, source selection.
  auto at = history_request("run_1");
  // Equal bounds are allowed and match the one observation at that instant, since both ends are
  // inclusive.
  at.from = 210;
  at.to = 210;
  auto exact = store_->history(at);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->snapshots.size(), 1u);
  EXPECT_EQ(exact->snapshots[0].snapshot.observed_at_ns, 210);
  // Time 210 lies in the second batch, which belongs to b, so asking for a leaves nothing.
  at.source_ids = {"a"};
  EXPECT_TRUE(store_->history(at)->snapshots.empty());
}

TEST_F(SnapshotReadTest, PageStopsAtTheResponseBudget) {
  // Four observations of almost 4 MiB: the fourth would carry the page past
  // 16 MiB, so the page ends after three with its cursor set.
  const std::string big = R"({"blob":")" + std::string(4194000, 'x') + R"("})";
  for (int i = 0; i < 4; ++i) ingest("run_1", "a", {{i, big}});

  // A limit of 10 is more than the four rows, so only the size can end the page.
  auto req = history_request("run_1", 10);
  auto first = store_->history(req);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->snapshots.size(), 3u);
  // The page held ids 4, 3 and 2; the observation left over, id 1, makes up the next page.
  EXPECT_EQ(first->next_before_id, 2);
  req.before_id = 2;
  auto rest = store_->history(req);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->snapshots.size(), 1u);
  EXPECT_EQ(rest->next_before_id, std::nullopt);

  // A single stored observation beyond the budget cannot be answered at all.
  auto raw = sqlite::Connection::open(db_path().string());
  ASSERT_TRUE(raw);
  const std::string huge =
      R"({"source_session_id":"session_a","sequence":3,"observed_at_ns":3,"schema_version":1,)"
      R"("axes":{},"state":{"blob":")" +
      std::string(16777216, 'x') + R"("}})";
  // Id 4 is the newest and so comes first on the page. With nothing before it to return, the read
  // cannot end the page early and has to fail.
  auto st = (*raw)->prepare("UPDATE snapshots SET snapshot_json=? WHERE id=4");
  ASSERT_TRUE(st);
  st->bind(1, huge);
  ASSERT_TRUE(st->run());
  req.before_id.reset();
  EXPECT_EQ(error_text(store_->history(req)),
            "invalid input: stored snapshot exceeds response budget");
}

// A page begins as a small read: one of small states stays within a small
// read's memory, while one whose next state and one more as large do not
// fit asks for its whole bound, which a small read may not take.
TEST_F(SnapshotReadTest, APageOfSmallStatesStaysSmallAndOneOfLargeStatesTakesItsBound) {
  constexpr int sources = 16;
  for (int i = 0; i < sources; ++i) ingest("run_1", "s" + std::to_string(i), {{1}});
  // Two of 3 MiB are more than the 32 MiB of a small read holds, at 6 bytes
  // per byte of text.
  const std::string large = R"({"blob":")" + std::string(3 << 20, 'x') + R"("})";
  ingest("run_2", "a", {{1, large}, {2, large}, {3, large}});

  // Each read gets a control of its own, because the control carries what that read holds and
  // wants. It does not wait for memory, so a request for too much is refused at once.
  const auto small_control = [] {
    auto control =
        TableReadControl::without_waiting(TableReadControl::Clock::now() + table_read_timeout);
    control.limit_memory(small_read_bytes);
    return control;
  };
  SnapshotLatestRequest latest;
  latest.run_id = "run_1";
  const auto control = small_control();
  auto heads = store_->latest(latest, control);
  ASSERT_TRUE(heads) << heads.error().to_string();
  EXPECT_EQ(heads->snapshots.size(), std::size_t{sources});
  // Nothing was asked for beyond the small allowance, although the page held 16 heads.
  EXPECT_EQ(control.memory_wanted(), 0u);

  constexpr std::uint64_t limit = 10;
  const auto refused_control = small_control();
  EXPECT_EQ(error_text(store_->history(history_request("run_2", limit), refused_control)),
            "invalid input: read memory is busy");
  // The amount wanted follows from the limit of 10, not from the three rows there are, and a
  // refused read keeps hold of nothing.
  EXPECT_EQ(refused_control.memory_wanted(),
            snapshot_store::page_text_bound(limit) * snapshot_store::memory_per_text_byte);
  EXPECT_EQ(refused_control.memory_held(), 0u);
  // The same request without the small control goes through, so the refusal came from the memory
  // limit and not from the data.
  auto page = store_->history(history_request("run_2", limit));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->snapshots.size(), 3u);
}

}  // namespace
