/*
 * Checks what the snapshot store answers when asked which lines a chart can draw: one line per
 * run, source and field path, with counts of its numbers and words. Each test ingests JSON states
 * through the fixture, calls chart_lines on the fixture's store and compares the response or the
 * error text. The cases cover the serialized answer, selection and order, request limits and the
 * cut at the largest answer.
 */
#include "reads/chart_lines.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "snapshot_read_fixture.hpp"
#include "storage/snapshot_store.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::Obs;
namespace ci = wem::chart_index;

class ChartLinesTest : public wem::testing::SnapshotReadTest {
 protected:
  // A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. The caller then goes on with an empty response, so a failure still fails the test
  // where an empty answer is expected.
  ChartLinesResponse read(const ChartLinesRequest& request) {
    auto r = store_->chart_lines(request);
    EXPECT_TRUE(r) << error_text(r);
    return r ? std::move(*r) : ChartLinesResponse{};
  }
  // The lines answered, one "run source path numbers words" each.
  std::vector<std::string> keys(const ChartLinesRequest& request) {
    std::vector<std::string> out;
    for (const ChartLine& l : read(request).lines)
      out.push_back(l.run_id + " " + l.source_id + " " + l.path + " " + std::to_string(l.numbers) +
                    " " + std::to_string(l.words));
    return out;
  }
};

// A run whose loss turns Infinity then NaN, whose validation loss is NaN at
// every record it has, and whose accuracy stays finite: the whole answer.
TEST_F(ChartLinesTest, AnswersEachLineWithItsRecordsAndTheirAxes) {
  ingest("r", "s",
         {{1000, R"({"acc":0.5,"loss":2.0,"val":"NaN"})", {{"step", 0}}},
          {1010, R"({"acc":0.6,"loss":"Infinity"})", {{"step", 1}}}});
  // The second batch continues the same line: its records get snapshots 3 and 4, and elapsed still
  // counts from the first batch's 1000, so 1030 gives 30.
  ingest("r", "s",
         {{1020, R"({"acc":0.7,"loss":"NaN","val":"NaN"})", {{"step", 2}}},
          {1030, R"({"acc":0.8,"loss":"NaN"})", {{"step", 3}}}});
  const ChartLinesResponse answer = read({{"r"}, {}, {}, false});
  // The comparison is on exact text, so key order matters too. For /loss, "last" is the newest NaN
  // (snapshot 4), "since" the first of that unbroken NaN stretch (3), and "turned" the first word
  // after the last number, the Infinity at 2. For /val, snapshot 2 lacks the field, which does not
  // end the stretch: "since" stays at 1. /acc ends on a number, so its word, "since" and "turned"
  // are null.
  EXPECT_EQ(answer.serialize(),
            R"({"lines":[)"
            R"({"run_id":"r","source_id":"s","path":"/acc","numbers":4,"words":0,)"
            R"("last":{"word":null,"snapshot_id":4,"observed_at_ns":1030,)"
            R"("axes":{"elapsed":30,"step":3,"wall_time":1030}},"since":null,"turned":null},)"
            R"({"run_id":"r","source_id":"s","path":"/loss","numbers":1,"words":3,)"
            R"("last":{"word":"NaN","snapshot_id":4,"observed_at_ns":1030,)"
            R"("axes":{"elapsed":30,"step":3,"wall_time":1030}},)"
            R"("since":{"word":"NaN","snapshot_id":3,"observed_at_ns":1020,)"
            R"("axes":{"elapsed":20,"step":2,"wall_time":1020}},)"
            R"("turned":{"word":"Infinity","snapshot_id":2,"observed_at_ns":1010,)"
            R"("axes":{"elapsed":10,"step":1,"wall_time":1010}}},)"
            R"({"run_id":"r","source_id":"s","path":"/val","numbers":0,"words":2,)"
            R"("last":{"word":"NaN","snapshot_id":3,"observed_at_ns":1020,)"
            R"("axes":{"elapsed":20,"step":2,"wall_time":1020}},)"
            R"("since":{"word":"NaN","snapshot_id":1,"observed_at_ns":1000,)"
            R"("axes":{"elapsed":0,"step":0,"wall_time":1000}},)"
            R"("turned":{"word":"NaN","snapshot_id":1,"observed_at_ns":1000,)"
            R"("axes":{"elapsed":0,"step":0,"wall_time":1000}}}],"truncated":false})");
}

TEST_F(ChartLinesTest, SelectsByRunSourcePathAndWordsInByteOrder) {
  // Ingested out of order on purpose: s1 before s0, and r10 last, though it sorts before r2
  // because '1' is less than '2'. The key "c~d" comes back as /c~0d, the JSON Pointer escape for a
  // tilde.
  ingest("r2", "s1", {{10, R"({"a":1,"b":"NaN","c~d":2})"}});
  ingest("r2", "s0", {{20, R"({"a":"-Infinity","b":3})"}});
  ingest("r10", "s9", {{5, R"({"a":1})"}});
  struct Case {
    const char* what;
    ChartLinesRequest request;
    std::vector<std::string> lines;
  };
  // Request fields are positional: runs, paths, sources, words only. Repeating r2 or listing /b
  // before /a changes nothing in the answer, and an unknown name gives no lines rather than an
  // error.
  const Case cases[] = {
      {"every line, runs and sources in byte order",
       {{"r2", "r10", "r2"}, {}, {}, false},
       {"r10 s9 /a 1 0", "r2 s0 /a 0 1", "r2 s0 /b 1 0", "r2 s1 /a 1 0", "r2 s1 /b 0 1",
        "r2 s1 /c~0d 1 0"}},
      {"paths",
       {{"r2", "r10"}, {"/b", "/a"}, {}, false},
       {"r10 s9 /a 1 0", "r2 s0 /a 0 1", "r2 s0 /b 1 0", "r2 s1 /a 1 0", "r2 s1 /b 0 1"}},
      {"sources",
       {{"r2"}, {}, {"s1", "s9"}, false},
       {"r2 s1 /a 1 0", "r2 s1 /b 0 1", "r2 s1 /c~0d 1 0"}},
      {"words only", {{"r2", "r10"}, {}, {}, true}, {"r2 s0 /a 0 1", "r2 s1 /b 0 1"}},
      {"all three", {{"r2"}, {"/a"}, {"s0"}, true}, {"r2 s0 /a 0 1"}},
      {"an unknown run or path", {{"nothing"}, {"/zz"}, {}, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keys(c.request), c.lines);
  }
}

TEST_F(ChartLinesTest, RefusesRequestsBeyondItsLimits) {
  // Limits count entries as sent, repeats included: 1000 copies of "r" pass and 1001 are refused.
  const std::vector<std::string> runs_1000(1000, "r");
  const std::vector<std::string> paths_256(256, "/a");
  const std::vector<std::string> sources_256(256, "s");
  ASSERT_TRUE(store_->chart_lines({runs_1000, paths_256, sources_256, true}));
  const std::string limits = "invalid input: " + std::string(ci::lines_request_text);
  const std::string ids = "invalid input: too many identifiers, or empty/oversized identifier";
  struct Case {
    const char* what;
    ChartLinesRequest request;
    std::string error;
  };
  const Case cases[] = {
      {"no run", {{}, {}, {}, false}, limits},
      {"1001 runs", {std::vector<std::string>(1001, "r"), {}, {}, false}, ids},
      {"257 paths", {{"r"}, std::vector<std::string>(257, "/a"), {}, false}, limits},
      {"257 sources", {{"r"}, {}, std::vector<std::string>(257, "s"), false}, ids},
      {"a blank run", {{" "}, {}, {}, false}, ids},
      {"a path that is no pointer",
       {{"r"}, {"loss"}, {}, false},
       "protocol error: invalid snapshot: field path must be an RFC 6901 JSON pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = store_->chart_lines(c.request);
    EXPECT_EQ(error_text(r), c.error);
  }
}

// 5 sources of 4096 fields (16 objects of 256) are 20,480 lines: the
// answer stops at 20,000.
TEST_F(ChartLinesTest, StopsAt20000LinesAndSaysSo) {
  // Group and member numbers are zero-padded, so byte order of the paths equals numeric order and
  // the last line before the cut can be computed.
  std::string state;
  for (int group = 0; group < 16; ++group) {
    state += group ? "},\"g" : "{\"g";
    state += std::to_string(group / 10) + std::to_string(group % 10) + "\":{";
    for (int m = 0; m < 256; ++m) {
      char member[32];
      std::snprintf(member, sizeof member, "%s\"m%03d\":%d", m ? "," : "", m, m);
      state += member;
    }
  }
  state += "}}";
  for (int s = 0; s < 5; ++s) ingest("r", "s" + std::to_string(s), {{100, state}});
  const ChartLinesResponse all = read({{"r"}, {}, {}, false});
  EXPECT_TRUE(all.truncated);
  // ASSERT stops the test here on a wrong size, so back() is not called on an empty list.
  ASSERT_EQ(all.lines.size(), ci::max_chart_lines);
  EXPECT_EQ(all.lines.back().source_id, "s4");
  // Four whole sources take 16,384 lines, leaving 3,616 for s4. That is 14 groups of 256 plus 32,
  // so the last line is member 31 of group 14.
  EXPECT_EQ(all.lines.back().path, "/g14/m031");
  const ChartLinesResponse fewer = read({{"r"}, {}, {"s0", "s1", "s2", "s3"}, false});
  EXPECT_FALSE(fewer.truncated);
  EXPECT_EQ(fewer.lines.size(), 4u * 4096);
}

}  // namespace
