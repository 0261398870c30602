// The protocol validators: check orders, limits and their exact boundaries.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wem/core/snapshots.hpp"
#include "wem/testing/snapshots.hpp"

namespace {
using namespace wem;
using namespace wem::snapshots;

// "ok" on success, else the display text of the error.
std::string outcome(const tl::expected<void, ProtocolError>& r) {
  return r ? "ok" : r.error().to_string();
}

// The result passes validation as it is, so a test changes just the member it is about. The
// default session matches the one page() uses.
StateSnapshot observation(std::uint64_t sequence, std::string session = "s") {
  StateSnapshot s;
  s.source_session_id = std::move(session);
  s.sequence = sequence;
  s.state = json::Object();
  return s;
}

// A failed parse is recorded with EXPECT, since ASSERT needs a void function; returning a null
// value then avoids dereferencing the failed result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A state object whose only member is an array of `count` numbers.
json::Value numbers_state(std::size_t count) {
  // The validator counts the object, the array and each number as nodes, so the total is count +
  // 2: 99998 numbers make 100000, the highest total accepted.
  json::Array numbers(count, json::Value(1));
  json::Object state;
  state.insert_or_assign("n", json::Value(std::move(numbers)));
  return state;
}

// `levels` objects nested below the state, the innermost holding `innermost`.
json::Value chain_state(int levels, json::Value innermost) {
  json::Value v = std::move(innermost);
  // Wraps from the inside out. With the state at depth 0, `innermost` ends at depth `levels`:
  // chain_state(64, {}) reaches 64 and passes, while {"b":1} in its place puts the number at 65
  // and fails. With 0 levels the argument comes back unwrapped.
  for (int i = 0; i < levels; ++i) {
    json::Object o;
    o.insert_or_assign("a", std::move(v));
    v = std::move(o);
  }
  return v;
}

// Where a row carries two faults, the expected message shows which check runs first. The id
// precedes schema version and state type, which precede the sequence; the axis count precedes the
// walk of the state. That walk visits siblings from last to first and reports the first fault it
// meets, so moving a member can change the message.
TEST(ValidateStateSnapshot, ChecksInOrder) {
  using Edit = std::function<void(StateSnapshot&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"valid", [](StateSnapshot&) {}, "ok"},
      {"spaces", [](StateSnapshot& s) { s.source_session_id = "   "; },
       "source_session_id must not be empty"},
      {"no-break space", [](StateSnapshot& s) { s.source_session_id = "\u00a0"; },
       "source_session_id must not be empty"},
      {"4096-byte id", [](StateSnapshot& s) { s.source_session_id.assign(4096, 'x'); }, "ok"},
      {"4097-byte id then bad schema",
       [](StateSnapshot& s) {
         s.source_session_id.assign(4097, 'x');
         s.schema_version = 2;
       },
       "invalid snapshot: session identifier exceeds 4096 bytes"},
      {"schema 2", [](StateSnapshot& s) { s.schema_version = 2; },
       "invalid snapshot: schema_version must be 1 and state must be an object"},
      {"array state", [](StateSnapshot& s) { s.state = json::Array(); },
       "invalid snapshot: schema_version must be 1 and state must be an object"},
      {"null state", [](StateSnapshot& s) { s.state = nullptr; },
       "invalid snapshot: schema_version must be 1 and state must be an object"},
      {"number state then bad sequence",
       [](StateSnapshot& s) {
         // The state type is reported because the sequence check comes later. The highest sequence
         // accepted is 2^63-2, which leaves sequence + 1 within a signed 64-bit integer.
         s.state = 3;
         s.sequence = max_next_sequence;
       },
       "invalid snapshot: schema_version must be 1 and state must be an object"},
      {"sequence 2^63-2", [](StateSnapshot& s) { s.sequence = 9223372036854775806ULL; }, "ok"},
      {"sequence 2^63-1", [](StateSnapshot& s) { s.sequence = 9223372036854775807ULL; },
       "invalid snapshot: sequence exceeds durable cursor range"},
      {"64 axes",
       [](StateSnapshot& s) {
         for (int i = 0; i < 64; ++i) s.axes.insert_or_assign("a" + std::to_string(i), i);
       },
       "ok"},
      {"65 axes then too deep",
       [](StateSnapshot& s) {
         for (int i = 0; i < 65; ++i) s.axes.insert_or_assign("a" + std::to_string(i), i);
         s.state = chain_state(70, json::Object());
       },
       "snapshot contains too many logical axes"},
      {"empty state is one node", [](StateSnapshot&) {}, "ok"},
      {"99998 numbers (100000 nodes)", [](StateSnapshot& s) { s.state = numbers_state(99998); },
       "ok"},
      {"99999 numbers", [](StateSnapshot& s) { s.state = numbers_state(99999); },
       "invalid snapshot: state exceeds 100000 JSON nodes"},
      {"64 levels", [](StateSnapshot& s) { s.state = chain_state(64, json::Object()); }, "ok"},
      {"value at depth 65",
       [](StateSnapshot& s) { s.state = chain_state(64, parse(R"({"b":1})")); },
       "invalid snapshot: JSON nesting exceeds 64 levels"},
      {"greatest key walked first",
       [](StateSnapshot& s) {
         // Each member has a fault of its own: `a` is too deep and `z` has too many nodes. `z` is
         // walked first, so the node limit is passed before the depth of `a` matters.
         json::Object state;
         state.insert_or_assign("a", chain_state(65, json::Object()));
         state.insert_or_assign("z", numbers_state(100000));
         s.state = std::move(state);
       },
       "invalid snapshot: state exceeds 100000 JSON nodes"},
      {"last element walked first",
       [](StateSnapshot& s) {
         json::Array a{chain_state(65, json::Object()), parse("1e400")};
         s.state = chain_state(1, json::Value(std::move(a)));
       },
       "invalid snapshot: state numbers must be signed/unsigned 64-bit integers or finite floats"},
  };
  for (const Case& c : cases) {
    StateSnapshot s = observation(1);
    c.edit(s);
    EXPECT_EQ(outcome(validate_state_snapshot(s)), c.expected) << c.name;
  }
  // The sibling order also decides between depth and number faults.
  StateSnapshot s = observation(1);
  s.state = json::Object();
  s.state.as_object().insert_or_assign("a", parse("1e400"));
  // The deep chain sits under the greater key here, so depth is reported and the number under `a`
  // isn't reached.
  s.state.as_object().insert_or_assign("b", chain_state(65, json::Object()));
  EXPECT_EQ(outcome(validate_state_snapshot(s)),
            "invalid snapshot: JSON nesting exceeds 64 levels");
}

// Integers may run from -2^63 to 2^64-1, the signed and unsigned 64-bit ranges joined. One past
// either end is refused instead of being taken as a float, though a double could hold 2^64
// exactly. 1e400 is beyond the range of a double.
TEST(ValidateStateSnapshot, NumberTexts) {
  const char* bad =
      "invalid snapshot: state numbers must be signed/unsigned 64-bit integers or finite floats";
  struct Case {
    const char* number;
    bool ok;
  } cases[] = {
      {"-9223372036854775808", true},
      {"18446744073709551615", true},
      {"-0", true},
      {"1.5", true},
      {"2e3", true},
      {"1E-7", true},
      {"1.50", true},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e400", false},
  };
  for (const Case& c : cases) {
    StateSnapshot s = observation(1);
    s.state = parse(std::string(R"({"v":[)") + c.number + "]}");
    EXPECT_EQ(outcome(validate_state_snapshot(s)), c.ok ? "ok" : bad) << c.number;
  }
}

// An observation whose compact text is exactly `bytes` long.
StateSnapshot observation_of_size(std::uint64_t sequence, std::size_t bytes) {
  StateSnapshot s = observation(sequence);
  // The empty pad goes in first so that its key and quotes are part of the measured base. With
  // sequence 1 the base is 105 bytes, and each `x` then adds one, as it needs no escape. `bytes`
  // must not be below the base, or the unsigned subtraction wraps.
  s.state.as_object().insert_or_assign("pad", "");
  const std::size_t base = s.serialize().size();
  s.state.as_object().insert_or_assign("pad", std::string(bytes - base, 'x'));
  EXPECT_EQ(s.serialize().size(), bytes);
  return s;
}

// The limit is inclusive: exactly max_snapshot_bytes passes and one byte more fails.
TEST(ValidateStateSnapshot, CompactSizeBoundary) {
  EXPECT_EQ(outcome(validate_state_snapshot(observation_of_size(1, max_snapshot_bytes))), "ok");
  EXPECT_EQ(outcome(validate_state_snapshot(observation_of_size(1, max_snapshot_bytes + 1))),
            "invalid snapshot: snapshot exceeds 4 MiB");
}

// The protocol version is checked ahead of the schema version and the identifiers. Identifiers are
// taken one field at a time, each for blankness and length, instead of all blanks first: a blank
// project is reported before a long run id, but a long session before a blank project. Blank
// includes Unicode spaces such as U+3000.
TEST(ValidateSnapshotDescriptor, ChecksInOrder) {
  using Edit = std::function<void(SnapshotDescriptor&)>;
  const std::string long_text(5000, 'x');
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"valid", [](SnapshotDescriptor&) {}, "ok"},
      {"protocol 2 with blanks",
       [](SnapshotDescriptor& d) {
         d.protocol_version = 2;
         d.project = d.role = "";
         d.schema_version = 0;
       },
       "unsupported protocol version 2"},
      {"schema 0", [](SnapshotDescriptor& d) { d.schema_version = 0; },
       "invalid snapshot: unsupported schema_version"},
      {"blank project before long run id",
       [&](SnapshotDescriptor& d) {
         d.project = " \t";
         d.run_id = long_text;
       },
       "project must not be empty"},
      {"long session before blank project",
       [&](SnapshotDescriptor& d) {
         d.source_session_id = long_text;
         d.project = "";
       },
       "invalid snapshot: descriptor identifier exceeds 4096 bytes"},
      {"4096-byte role", [](SnapshotDescriptor& d) { d.role.assign(4096, 'r'); }, "ok"},
      {"blank role", [](SnapshotDescriptor& d) { d.role = "\u3000"; }, "role must not be empty"},
      {"blank attempt", [](SnapshotDescriptor& d) { d.attempt_id = ""; },
       "attempt_id must not be empty"},
      {"unchecked extras",
       [&](SnapshotDescriptor& d) {
         // Neither the node id nor the labels are held to the blankness and length rules of the
         // identifiers.
         d.node_id = "";
         d.labels.insert_or_assign("", long_text);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SnapshotDescriptor d = wem::testing::descriptor();
    c.edit(d);
    EXPECT_EQ(outcome(validate_snapshot_descriptor(d)), c.expected) << c.name;
  }
}

// Builds the page as told without checking it, so that rows can ask for inconsistent cursors.
// dropped_before stays empty.
SnapshotHistoryResponse page(std::uint64_t oldest, std::uint64_t next,
                             std::vector<std::uint64_t> sequences) {
  SnapshotHistoryResponse p;
  p.protocol_version = 1;
  p.source_session_id = "s";
  p.oldest_sequence = oldest;
  p.next_sequence = next;
  for (std::uint64_t seq : sequences) p.snapshots.push_back(observation(seq));
  return p;
}

// The number of observations is checked first. next_sequence must be neither below oldest_sequence
// nor above 2^63-1, and with observations present it must be exactly one past the last: after 7,
// 8, 9 it is 10, not 11. Sequences must be consecutive, not merely increasing, and start no lower
// than oldest_sequence; starting above it is fine, as 7 with oldest 5 shows. An observation's own
// check runs before its session is compared with the page's.
TEST(ValidateSnapshotHistoryResponse, ChecksInOrder) {
  const std::string next_error = "next_sequence must be greater than every returned sequence";
  const std::string order_error = "snapshot sequence must be strictly increasing within a batch";
  using Edit = std::function<void(SnapshotHistoryResponse&)>;
  struct Case {
    const char* name;
    SnapshotHistoryResponse page;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"empty page", page(10, 10, {}), {}, "ok"},
      {"oldest above next", page(11, 10, {}), {}, next_error},
      {"next beyond 2^63-1", page(0, 9223372036854775808ULL, {}), {}, next_error},
      {"next at 2^63-1", page(0, 9223372036854775807ULL, {}), {}, "ok"},
      {"7 8 9", page(5, 10, {7, 8, 9}), {}, "ok"},
      {"7 9", page(5, 10, {7, 9}), {}, order_error},
      {"4 5 below oldest", page(5, 6, {4, 5}), {}, order_error},
      {"next not one past last", page(5, 11, {7, 8, 9}), {}, next_error},
      {"protocol 2 before blank session", page(0, 0, {}),
       [](SnapshotHistoryResponse& p) {
         p.protocol_version = 2;
         p.source_session_id = "";
       },
       "unsupported protocol version 2"},
      {"blank session", page(0, 0, {}),
       [](SnapshotHistoryResponse& p) { p.source_session_id = " "; },
       "source_session_id must not be empty"},
      {"dropped_before differs", page(5, 5, {}),
       [](SnapshotHistoryResponse& p) { p.dropped_before = 3; },
       "invalid snapshot: dropped_before must equal oldest_sequence"},
      {"dropped_before equals oldest", page(5, 5, {}),
       [](SnapshotHistoryResponse& p) { p.dropped_before = 5; }, "ok"},
      {"second of another session", page(0, 2, {0, 1}),
       [](SnapshotHistoryResponse& p) { p.snapshots[1].source_session_id = "t"; },
       "snapshot session does not match the response session"},
      {"second blank", page(0, 2, {0, 1}),
       [](SnapshotHistoryResponse& p) { p.snapshots[1].source_session_id = ""; },
       "source_session_id must not be empty"},
      {"observation error passed up", page(0, 2, {0, 1}),
       [](SnapshotHistoryResponse& p) { p.snapshots[0].schema_version = 3; },
       "invalid snapshot: schema_version must be 1 and state must be an object"},
      {"257 observations before anything else", page(0, 0, {}),
       [](SnapshotHistoryResponse& p) {
         p.oldest_sequence = 9;
         p.snapshots.assign(257, observation(0, ""));
       },
       "invalid snapshot: history page exceeds 256 snapshots"},
      {"256 observations", page(0, 256, {}),
       [](SnapshotHistoryResponse& p) {
         for (std::uint64_t i = 0; i < 256; ++i) p.snapshots.push_back(observation(i));
       },
       "ok"},
  };
  for (Case& c : cases) {
    // Rows without an edit hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.edit) c.edit(c.page);
    EXPECT_EQ(outcome(validate_snapshot_history_response(c.page)), c.expected) << c.name;
  }
}

TEST(ValidateSnapshotHistoryResponse, CompactSizeBoundary) {
  // Five observations under 4 MiB each, the last one padded so that the
  // whole page's compact text lands exactly on the limit.
  SnapshotHistoryResponse p = page(0, 5, {});
  // Must equal oldest_sequence, 0 here, and has to be set before the page is measured, as `null`
  // and `0` differ in length.
  p.dropped_before = 0;
  // Five times 3,300,000 bytes is 16,500,000, below the 16,777,216 of 16 MiB. The rest, less than
  // 280,000 bytes, goes to the last observation and leaves it under its own 4 MiB limit.
  for (std::uint64_t i = 0; i < 5; ++i) p.snapshots.push_back(observation_of_size(i, 3300000));
  json::Object& last = p.snapshots.back().state.as_object();
  // Reads the old length before replacing the pad, so the compact text grows by exactly `bytes`.
  // `last` refers into p.snapshots, so adding to that list while it is in use could leave it
  // dangling.
  auto grow_last = [&](std::size_t bytes) {
    last.insert_or_assign("pad", std::string(last.find("pad")->as_string().size() + bytes, 'x'));
  };
  grow_last(max_history_bytes - p.serialize().size());
  ASSERT_EQ(p.serialize().size(), max_history_bytes);
  EXPECT_EQ(outcome(validate_snapshot_history_response(p)), "ok");

  grow_last(1);
  ASSERT_EQ(p.serialize().size(), max_history_bytes + 1);
  EXPECT_EQ(outcome(validate_snapshot_history_response(p)),
            "invalid snapshot: history page exceeds 16 MiB");
}

// A tilde must be followed by 0 or 1, so `/~~0` fails at its first tilde. The row of 4097 tildes
// gets the pointer message, which shows that start and length are checked before escapes.
TEST(ValidateSnapshotPointer, Paths) {
  // One message serves two faults: a non-empty path that doesn't start with a slash, and one
  // longer than 4096 bytes, slash included.
  const std::string not_pointer = "invalid snapshot: field path must be an RFC 6901 JSON pointer";
  const std::string bad_escape = "invalid snapshot: invalid JSON pointer escape";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", "ok"},
      {"/", "ok"},
      {"//x/", "ok"},
      {"/a~1b/c~0d", "ok"},
      {"/" + std::string(4095, 'a'), "ok"},
      {"a/b", not_pointer},
      {"/a~2", bad_escape},
      {"/a~", bad_escape},
      {"/~~0", bad_escape},
      {"/" + std::string(4096, 'a'), not_pointer},
      {std::string(4097, '~'), not_pointer},
  };
  // The label is cut to 20 characters because some paths run to thousands.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_snapshot_pointer(c.path)), c.expected) << c.path.substr(0, 20);
}

}  // namespace
