// The field checks shared by the snapshot views and the panel views: the
// texts, and which check answers first.
#include "wem/core/snapshot_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wem/core/json.hpp"

namespace {
using namespace wem;

template <class Result>
std::string outcome(const Result& r) {
  return r ? "<ok>" : r.error();
}

TEST(SnapshotFields, OneField) {
  const std::string rfc = "invalid snapshot: field path must be an RFC 6901 JSON pointer";
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"$key", "<ok>"},
      {"$value", "<ok>"},
      {"", "<ok>"},
      {"/a/b~0~1", "<ok>"},
      {"a/b", rfc},
      {"$keys", rfc},
      {"/" + std::string(4096, 'a'), rfc},
      {"/a~2", "invalid snapshot: invalid JSON pointer escape"},
      // The NUL test comes first, also ahead of the escape fault.
      {std::string("/a~2\0", 5), "snapshot field paths must not contain null characters"},
      {std::string("$key\0", 5), "snapshot field paths must not contain null characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(snapshot_views::validate_snapshot_field(c.path)), c.expected) << c.path;
  }
}

TEST(SnapshotFields, Lists) {
  const std::string bounds = "field paths require 1..4 unique entries";
  const struct {
    std::vector<std::string> fields;
    std::string expected;
  } cases[] = {
      {{"$key", "/a/b"}, "<ok>"},
      {{""}, "<ok>"},
      {{}, bounds},
      {{"/a", "/b", "/c", "/d", "/e"}, bounds},
      {{"/a", "/a"}, bounds},
      // A repeat is found before a malformed entry; entries are judged in order.
      {{"x", "x"}, bounds},
      {{"/a", "x", "/b~2"}, "invalid snapshot: field path must be an RFC 6901 JSON pointer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(snapshot_views::paths(c.fields, 1, 4)), c.expected);
  }
  EXPECT_EQ(outcome(snapshot_views::paths({"/a"}, 0, 0)),
            "field paths require 0..0 unique entries");
}

TEST(SnapshotFields, AggregationNames) {
  for (auto [op, name] : {std::pair{SnapshotAggregation::count, "\"count\""},
                          std::pair{SnapshotAggregation::sum, "\"sum\""},
                          std::pair{SnapshotAggregation::min, "\"min\""},
                          std::pair{SnapshotAggregation::max, "\"max\""}}) {
    EXPECT_EQ(json::to_json(op), name);
  }
}

}  // namespace
