// Reading and writing of the pull protocol records.
#include "wem/core/snapshots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace wem;

// The message of a failed read, or "<read>" when the read succeeded.
template <class T>
std::string read_message(std::string_view text) {
  auto r = T::deserialize(text);
  return r ? "<read>" : r.error().message;
}

// The full error text for faults found at the very end of a one-line text.
std::string at_end(std::string_view message, std::string_view text) {
  // Columns count from 1, so the last character of a one-line ASCII text stands at column size().
  // A fault found earlier in the text doesn't fit this helper.
  return std::string(message) + " at line 1 column " + std::to_string(text.size());
}

// Holds the four required members and nothing else; schema_version and axes come from their
// defaults.
constexpr std::string_view minimal_snapshot =
    R"({"source_session_id":"s","sequence":3,"observed_at_ns":-5,"state":{}})";

TEST(StateSnapshotRecord, MinimalObjectTakesDefaultsAndWritesAllMembers) {
  auto s = StateSnapshot::deserialize(minimal_snapshot);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->schema_version, 1u);
  EXPECT_TRUE(s->axes.empty());
  EXPECT_EQ(s->observed_at_ns, -5);
  EXPECT_EQ(s->serialize(),
            R"({"source_session_id":"s","sequence":3,"observed_at_ns":-5,"schema_version":1,)"
            R"("axes":{},"state":{}})");
}

// Record members and free-form content differ on repeated keys: inside `state` the later value
// wins, so `"a":1E5` gives way to the array, while a repeated record member is an error. Numbers
// keep their text, except that -0 is written as 0; 1e400 survives although a double can't hold it.
TEST(StateSnapshotRecord, KeepsSortedMapsExactNumbersAndLaterDuplicates) {
  auto s = StateSnapshot::deserialize(
      R"({"state":{"b":1.50,"a":1E5,"a":[-0,1e400]},"axes":{"step":2,"epoch":1},)"
      R"("source_session_id":"s","sequence":0,"observed_at_ns":0,)"
      R"("ignored":[1,{"x":null}]})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->serialize(),
            R"({"source_session_id":"s","sequence":0,"observed_at_ns":0,"schema_version":1,)"
            R"("axes":{"epoch":1,"step":2},"state":{"a":[0,1e400],"b":1.50}})");
}

// A wrong type and a value out of range have different messages: 1.0 counts as floating point even
// though it is whole, while 4294967296, one past the unsigned 32-bit maximum, is an integer that
// doesn't fit. The array form needs all six elements, because `state`, the last of them, has no
// default.
TEST(StateSnapshotRecord, ReadFailures) {
  // Leaves out `sequence` and the closing brace, so that each row using it supplies them together
  // with its own fault.
  const std::string prefix = R"({"source_session_id":"s","observed_at_ns":0,"state":{},)";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"source_session_id":"s","sequence":1,"observed_at_ns":2})", "missing field `state`"},
      {R"({"sequence":1,"sequence":1,"source_session_id":"s","observed_at_ns":2,"state":{}})",
       "duplicate field `sequence`"},
      {prefix + R"("sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {prefix + R"("sequence":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {prefix + R"("sequence":"1"})", "invalid type: string \"1\", expected u64"},
      {prefix + R"("sequence":1,"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {prefix + R"("sequence":1,"axes":{"step":2.5}})",
       "invalid type: floating point `2.5`, expected i64"},
      {prefix + R"("sequence":1,"axes":null})", "invalid type: null, expected a map"},
      {"5", "invalid type: integer `5`, expected struct StateSnapshot"},
      {R"(["s",1,2,1,{}])", "invalid length 5, expected struct StateSnapshot with 6 elements"},
      {R"(["s",1,2,1,{},{},7])", "trailing characters"},
      {std::string(minimal_snapshot) + "x", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_message<StateSnapshot>(c.text), c.message) << c.text;
  // Faults found at the closing brace or bracket carry its position.
  EXPECT_EQ(StateSnapshot::deserialize(cases[0].text).error().to_string(),
            at_end("missing field `state`", cases[0].text));
  // The rows are picked by index, so inserting one above them would shift these checks.
  EXPECT_EQ(StateSnapshot::deserialize(cases[9].text).error().to_string(),
            at_end(cases[9].message, cases[9].text));
}

// The reader doesn't require the state to be an object: null and 7 pass here, and it is
// validate_state_snapshot that refuses them. Whitespace around the record and an empty session id
// are accepted too.
TEST(StateSnapshotRecord, AcceptedShapes) {
  const char* cases[] = {
      R"({"source_session_id":"s","sequence":1,"observed_at_ns":2,"state":null})",
      R"(["s",1,2,1,{"b":1,"a":2},{"x":1}])",
      "\n {\"source_session_id\":\"\",\"sequence\":0,\"observed_at_ns\":0,\"state\":7}\n",
  };
  for (const char* text : cases) EXPECT_EQ(read_message<StateSnapshot>(text), "<read>") << text;
  auto array_form = StateSnapshot::deserialize(cases[1]);
  // `b` comes first in the text; the map has sorted its keys by the time it is read back.
  EXPECT_EQ(array_form->axes.members().front().key, "a");
}

TEST(StateSnapshotRecord, NestingLimitOfTheReader) {
  // The brackets sit inside the record's own object, so the total is depth + 1: 126 gives 127 and
  // is read, 127 gives 128 and is refused.
  auto nested = [](int depth) {
    std::string state = std::string(depth, '[') + std::string(depth, ']');
    return R"({"source_session_id":"s","sequence":1,"observed_at_ns":2,"state":)" + state + "}";
  };
  EXPECT_EQ(read_message<StateSnapshot>(nested(70)), "<read>");
  EXPECT_EQ(read_message<StateSnapshot>(nested(126)), "<read>");  // 127 with the record itself
  EXPECT_EQ(read_message<StateSnapshot>(nested(127)), "recursion limit exceeded");
  EXPECT_EQ(read_message<StateSnapshot>(nested(130)), "recursion limit exceeded");
}

TEST(SnapshotDescriptorRecord, OptionalIdentityReadsAsNullAndIsWrittenAsNull) {
  auto d = SnapshotDescriptor::deserialize(
      R"({"protocol_version":1,"source_session_id":"s","project":"p","experiment":"e",)"
      R"("run_id":"r","attempt_id":"a","role":"trainer"})");
  ASSERT_TRUE(d) << d.error().to_string();
  // Presence is tested, not the value, so a rank or pid of 0 would fail this line as well.
  EXPECT_FALSE(d->rank || d->node_id || d->pid);
  EXPECT_TRUE(d->labels.empty());
  EXPECT_EQ(d->schema_version, 1u);
  EXPECT_EQ(d->serialize(),
            R"({"protocol_version":1,"source_session_id":"s","project":"p","experiment":"e",)"
            R"("run_id":"r","attempt_id":"a","role":"trainer","rank":null,"node_id":null,)"
            R"("pid":null,"labels":{},"schema_version":1})");
}

// In the array form rank, node_id and pid must each hold a place, if only as null, whereas the
// object form may omit them. Labels and schema_version, the last two, may be left off: seven plus
// three elements are read, seven plus two report length 9. A repeated key is reported as soon as
// it is met, ahead of the members still absent.
TEST(SnapshotDescriptorRecord, ArrayFormNeedsTheFirstTenMembers) {
  const std::string seven = R"([1,"s","p","e","r","a","trainer")";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {seven + R"(,null,null,null])", "<read>"},
      {seven + R"(,3,"n",42,{"k":"v"},1])", "<read>"},
      {seven + "]", "invalid length 7, expected struct SnapshotDescriptor with 12 elements"},
      {seven + ",null,null]",
       "invalid length 9, expected struct SnapshotDescriptor with 12 elements"},
      {seven + R"(,null,null,null,{},1,0])", "trailing characters"},
      {R"({"protocol_version":1,"protocol_version":1})", "duplicate field `protocol_version`"},
      {R"({"protocol_version":1,"source_session_id":"s","project":"p","experiment":"e","run_id":"r","attempt_id":"a"})",
       "missing field `role`"},
      {"\"x\"", "invalid type: string \"x\", expected struct SnapshotDescriptor"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_message<SnapshotDescriptor>(c.text), c.message) << c.text;
  // Row 1 is the full array. Comparing an optional with a plain value also fails when the optional
  // is empty.
  auto full = SnapshotDescriptor::deserialize(cases[1].text);
  EXPECT_EQ(full->rank, 3);
  EXPECT_EQ(full->node_id, "n");
  EXPECT_EQ(full->pid, 42u);
}

// The two forms can be mixed: an object page holds an observation in array form, and writing turns
// both into objects.
TEST(SnapshotHistoryResponseRecord, ReadsAndWrites) {
  const std::string body =
      R"({"protocol_version":1,"source_session_id":"s","oldest_sequence":4,"next_sequence":5,)"
      R"("snapshots":[["s",4,9,1,{},{"a":true}]]})";
  auto page = SnapshotHistoryResponse::deserialize(body);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_FALSE(page->dropped_before);
  EXPECT_EQ(
      page->serialize(),
      R"({"protocol_version":1,"source_session_id":"s","oldest_sequence":4,"next_sequence":5,)"
      R"("dropped_before":null,"snapshots":[{"source_session_id":"s","sequence":4,)"
      R"("observed_at_ns":9,"schema_version":1,"axes":{},"state":{"a":true}}]})");

  // The list may be empty but has no default, so leaving it out is an error, while an absent
  // dropped_before is accepted.
  const std::string no_list =
      R"({"protocol_version":1,"source_session_id":"s","oldest_sequence":4,"next_sequence":5})";
  EXPECT_EQ(SnapshotHistoryResponse::deserialize(no_list).error().to_string(),
            at_end("missing field `snapshots`", no_list));
  EXPECT_EQ(read_message<SnapshotHistoryResponse>(R"([1,"s",4,5,null])"),
            "invalid length 5, expected struct SnapshotHistoryResponse with 6 elements");
  EXPECT_EQ(read_message<SnapshotHistoryResponse>(R"([1,"s",4,5,null,[]])"), "<read>");
  EXPECT_EQ(read_message<SnapshotHistoryResponse>(R"([1,"s",4,5,4,[]])"), "<read>");
  // An observation inside the page is read by the observation's rules.
  EXPECT_EQ(read_message<SnapshotHistoryResponse>(R"([1,"s",4,5,null,[{"sequence":4}]])"),
            "missing field `source_session_id`");
}

// The snapshot's members are written at the same level as the id and source. In the value tree the
// sorting runs across both groups, so `axes` comes ahead of `id`.
TEST(StoredSnapshotRecord, FlatInBothForms) {
  StoredSnapshot stored{
      7, "run_1", "source_1", 99,
      *StateSnapshot::deserialize(R"(["s",2,3,1,{"step":4},{"loss":0.5,"a":null}])")};
  EXPECT_EQ(stored.serialize(),
            R"({"id":7,"run_id":"run_1","source_id":"source_1","ingested_at_ns":99,)"
            R"("source_session_id":"s","sequence":2,"observed_at_ns":3,"schema_version":1,)"
            R"("axes":{"step":4},"state":{"a":null,"loss":0.5}})");
  EXPECT_EQ(json::to_string(stored.to_value()),
            R"({"axes":{"step":4},"id":7,"ingested_at_ns":99,"observed_at_ns":3,)"
            R"("run_id":"run_1","schema_version":1,"sequence":2,"source_id":"source_1",)"
            R"("source_session_id":"s","state":{"a":null,"loss":0.5}})");
}

}  // namespace
