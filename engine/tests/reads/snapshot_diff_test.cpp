// The diff of two stored observations: order, escaping, kinds, limits, and
// the comparison made off the connection.
#include <gtest/gtest.h>

#include <string>

#include "snapshot_read_fixture.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::SnapshotReadTest;

// The store comes from the base fixture. diff_of serves the tests that need nothing but two
// states; a test that cares about ids or about the source ingests for itself.
class SnapshotDiffTest : public SnapshotReadTest {
 protected:
  // Stores the two states and diffs them.
  EngineResult<SnapshotDiffResponse> diff_of(const std::string& before, const std::string& after) {
    // The states go under two different sources of one run, so these diffs reach across sources.
    // ComparesWithoutHoldingTheStore diffs two observations of a single source.
    auto a = ingest("r", "a", {{1, before}});
    auto b = ingest("r", "b", {{2, after}});
    return store_->diff({a[0], b[0]});
  }
};

TEST_F(SnapshotDiffTest, ChecksIds) {
  auto ids = ingest("r", "a", {{1, R"({"x":1})"}});
  // Zero and a negative id, one in each position, so both fields are shown to be checked.
  EXPECT_EQ(error_text(store_->diff({0, ids[0]})), "invalid input: snapshot IDs must be positive");
  EXPECT_EQ(error_text(store_->diff({ids[0], -1})), "invalid input: snapshot IDs must be positive");
  // The first id is loaded first, so it is the one named.
  EXPECT_EQ(error_text(store_->diff({7, 8})), "invalid input: unknown snapshot ID 7");
  EXPECT_EQ(error_text(store_->diff({ids[0], 8})), "invalid input: unknown snapshot ID 8");
  // One id given twice is a valid request and answers with an empty list, not an error.
  auto same = store_->diff({ids[0], ids[0]});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->serialize(), R"({"before_id":1,"after_id":1,"changes":[],"truncated":false})");
}

// Members are walked in name order, not as written: the fourth case has n first in its text, yet
// /f is listed before /n. Numbers count as equal only when spelled alike, so 1 against 1.0 is a
// change while 1.50 against 1.50 is none. Where the kind of value differs, as in /m, the whole
// value is one change and the walk goes no deeper.
TEST_F(SnapshotDiffTest, ListsChangesDepthFirst) {
  struct Case {
    const char* before;
    const char* after;
    // The exact text of the list. Paths are JSON Pointers, in which "~" is written ~0 and "/" ~1,
    // so the member x/y~z becomes /x~1y~0z.
    const char* changes;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"a":2,"b":[1],"c":null})",
       R"([{"path":"/a","kind":"changed","before":1,"after":2},)"
       R"({"path":"/b/1","kind":"removed","before":2},{"path":"/c","kind":"added","after":null}])"},
      {R"({"x/y~z":1})", R"({"x/y~z":2})",
       R"([{"path":"/x~1y~0z","kind":"changed","before":1,"after":2}])"},
      {R"({"m":{"k":[1]}})", R"({"m":[{"k":1}]})",
       R"([{"path":"/m","kind":"changed","before":{"k":[1]},"after":[{"k":1}]}])"},
      {R"({"n":1,"f":1000})", R"({"n":1.0,"f":1e3})",
       R"([{"path":"/f","kind":"changed","before":1000,"after":1e3},)"
       R"({"path":"/n","kind":"changed","before":1,"after":1.0}])"},
      {R"({"v":null,"o":{"deep":{"same":[1,{"x":1.50}]}}})",
       R"({"v":1,"o":{"deep":{"same":[1,{"x":1.50}]},"new":{"a":[]}}})",
       R"([{"path":"/o/new","kind":"added","after":{"a":[]}},)"
       R"({"path":"/v","kind":"changed","before":null,"after":1}])"},
      {R"({"a":[1,2,3]})", R"({"a":[1,9,3,4,5]})",
       R"([{"path":"/a/1","kind":"changed","before":2,"after":9},)"
       R"({"path":"/a/3","kind":"added","after":4},{"path":"/a/4","kind":"added","after":5}])"},
  };
  for (const Case& c : cases) {
    auto r = diff_of(c.before, c.after);
    ASSERT_TRUE(r) << r.error().to_string();
    std::string changes = "[";
    // Joining the changes one by one leaves out the ids around them, which differ from case to
    // case as the store fills.
    for (std::size_t i = 0; i < r->changes.size(); ++i)
      changes += (i ? "," : "") + r->changes[i].serialize();
    EXPECT_EQ(changes + "]", c.changes) << c.before << " -> " << c.after;
    EXPECT_FALSE(r->truncated);
  }
}

TEST_F(SnapshotDiffTest, StopsAtAThousandChanges) {
  std::string before = "{\"a\":[", after = "{\"a\":[";
  for (int i = 0; i < 1500; ++i) {
    before += (i ? ",0" : "0");
    after += (i ? ",1" : "1");
  }
  auto r = diff_of(before + "]}", after + "]}");
  ASSERT_TRUE(r) << r.error().to_string();
  // The 1500 elements all differ, and their changes are far too small to reach the size budget, so
  // only the count can end the list here.
  ASSERT_EQ(r->changes.size(), 1000u);
  EXPECT_EQ(r->changes.front().path, "/a/0");
  EXPECT_EQ(r->changes.back().path, "/a/999");
  EXPECT_TRUE(r->truncated);
}

TEST(SnapshotDiffValues, StopsAtTheSizeBudget) {
  // A stored observation is at most 4 MiB, so only the walk itself can meet
  // values this large: five removed members of almost 4 MiB each, of which
  // three fit in 16 MiB beside the envelope allowance.
  json::Object members;
  // Five values come to 20,970,000 bytes. Four would be 16,776,000, only 1,216 short of 16 MiB,
  // which is why the fourth no longer fits.
  for (int i = 0; i < 5; ++i)
    members.insert_or_assign("k" + std::to_string(i), json::Value(std::string(4194000, 'x')));
  const json::Value before(std::move(members));
  const json::Value after{json::Object{}};

  SnapshotDiffResponse response;
  // The count starts at the envelope's allowance, not at zero.
  std::size_t budget = snapshot_store::response_envelope_bytes;
  std::string path;
  ASSERT_TRUE(snapshot_store::diff_values(path, &before, &after, response, budget));
  ASSERT_EQ(response.changes.size(), 3u);
  EXPECT_EQ(response.changes.back().path, "/k2");
  EXPECT_EQ(response.changes.back().kind, SnapshotChangeKind::removed);
  EXPECT_TRUE(response.truncated);
  // The walk extends this one string on its way down and has to restore it, also when it stops
  // early.
  EXPECT_EQ(path, "");
}

TEST_F(SnapshotDiffTest, ComparesWithoutHoldingTheStore) {
  auto a = ingest("r", "a", {{1, R"({"v":1})"}});
  auto b = ingest("r", "a", {{2, R"({"v":2})"}});
  const auto diff = [&] { return store_->diff({a[0], b[0]}); };
  auto [r, ingested_meanwhile, added] = read_while_ingesting(diff, "r", "a", {{3, R"({"v":3})"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(ingested_meanwhile);
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(*added);
  // The third observation does not touch the answer: the diff is still of the two ids asked for.
  EXPECT_EQ(r->changes.size(), 1u);
}

}  // namespace
