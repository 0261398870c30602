/*
 * Tests the snapshot producer without a network: its construction limits, batch capture, eviction,
 * sealing and the bytes it hands to readers. Small helpers build a producer and events with fixed
 * values, so sequences, byte costs and error texts can be compared exactly. Most tests capture
 * batches first and then compare receipts, stats or pages with numbers worked out by hand. The
 * limits are approached from both sides where that is practical, and refused batches are checked
 * to leave the producer's state alone.
 */
#include "wem/producer/producer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wem/core/clock.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem::producer {

// Reaches into the producer's private state, so that a test can stand near the end of the sequence
// space without capturing its way there.
struct ProducerTestAccess {
  static void set_next_sequence(SnapshotProducer& producer, std::uint64_t next) {
    // Takes the producer's own mutex, as the field is shared state. Only the next sequence is
    // changed, not the buffer or the other counters, so it belongs on a producer that has captured
    // nothing yet.
    std::lock_guard lock(producer.mutex_);
    producer.state_.next_sequence = next;
  }
};

namespace {

// 64 MiB, roomy enough that eviction in tests using it comes from the snapshot count and not from
// bytes.
constexpr std::size_t default_bytes = 67108864;
using wem::testing::descriptor;
const std::string session_id(wem::testing::session_id);

std::shared_ptr<SnapshotProducer> make(std::size_t capacity = 1024,
                                       std::size_t bytes = default_bytes,
                                       const SnapshotDescriptor& d = descriptor()) {
  auto producer = SnapshotProducer::create(d, capacity, bytes);
  EXPECT_TRUE(producer.has_value()) << producer.error().to_string();
  return *producer;
}

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return *value;
}

// The fixed observation time of 1000 keeps snapshot lengths predictable;
// `state_of_snapshot_length` relies on the same value. Passing nullopt leaves the time for the
// producer to fill in.
SnapshotEvent event(std::string_view state = R"({"loss":0.5})",
                    std::optional<std::int64_t> observed = 1000) {
  SnapshotEvent e;
  e.state = parse(state);
  e.observed_at_ns = observed;
  return e;
}

std::vector<SnapshotEvent> batch(std::size_t n) {
  std::vector<SnapshotEvent> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(event());
  return events;
}

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the actual error.
std::string error_text(const tl::expected<CaptureReceipt, ProducerError>& result) {
  return result ? "accepted" : result.error().to_string();
}

// A state nested `depth` containers deep, the state itself counted.
std::string nested_state(std::size_t depth) {
  // The object is the first level and the loops add depth - 1 arrays: depth 3 gives {"a":[[1]]}.
  std::string text = "{\"a\":";
  for (std::size_t i = 1; i < depth; ++i) text += "[";
  text += "1";
  for (std::size_t i = 1; i < depth; ++i) text += "]";
  return text + "}";
}

// A state whose snapshot, written with the sequence 0, is exactly `length`
// bytes long.
std::string state_of_snapshot_length(std::size_t length) {
  StateSnapshot probe;
  probe.source_session_id = session_id;
  // Must equal the default time in `event`, since its digits are part of the measured length.
  probe.observed_at_ns = 1000;
  probe.state = parse(R"({"s":""})");
  const std::size_t overhead = probe.serialize().size();
  // An 'x' needs no escaping and adds exactly one byte, so the padding is the wanted length minus
  // that of the snapshot with an empty string. The length must not be below that overhead, or the
  // unsigned subtraction wraps.
  return R"({"s":")" + std::string(length - overhead, 'x') + R"("})";
}

TEST(ProducerConstruction, LimitsAreCheckedInclusively) {
  const std::string text =
      "invalid snapshot producer input: buffer count/byte limits must be positive and within "
      "supported bounds";
  // Both limits are tried at zero, at one, at the largest accepted value and one above it. Either
  // one out of bounds gives the same text.
  const struct {
    std::size_t capacity;
    std::size_t bytes;
    bool ok;
  } cases[] = {{0, 1, false},          {1000001, 1, false}, {1, 0, false},
               {1, 1073741825, false}, {1, 1, true},        {1000000, 1073741824, true}};
  for (const auto& c : cases) {
    auto producer = SnapshotProducer::create(descriptor(), c.capacity, c.bytes);
    EXPECT_EQ(producer.has_value(), c.ok) << c.capacity << " " << c.bytes;
    if (!producer) {
      EXPECT_EQ(producer.error().to_string(), text);
    }
  }
}

TEST(ProducerConstruction, IdentityChecksRunInOrder) {
  const std::string nonblank = " must be nonblank and contain at most 256 UTF-8 bytes";
  // Cases with two faults pin the order of the checks: versions come before the role, and the
  // project comes before the role. The changes are captureless lambdas, which is what lets them
  // convert to plain function pointers.
  const struct {
    const char* name;
    void (*change)(SnapshotDescriptor&);
    std::string text;  // empty: accepted
  } cases[] = {
      {"schema 2", [](SnapshotDescriptor& d) { d.schema_version = 2; },
       "protocol_version and schema_version must be 1"},
      {"protocol 0 before a bad role",
       [](SnapshotDescriptor& d) {
         d.protocol_version = 0;
         d.role = "";
       },
       "protocol_version and schema_version must be 1"},
      {"role of 257 bytes", [](SnapshotDescriptor& d) { d.role = std::string(257, 'r'); },
       "role" + nonblank},
      {"role of spaces", [](SnapshotDescriptor& d) { d.role = " \t\u3000"; }, "role" + nonblank},
      {"role of 256 bytes", [](SnapshotDescriptor& d) { d.role = std::string(256, 'r'); }, ""},
      {"project before role",
       [](SnapshotDescriptor& d) {
         d.project = " ";
         d.role = "";
       },
       "project" + nonblank},
      {"blank node id", [](SnapshotDescriptor& d) { d.node_id = " "; }, "node_id" + nonblank},
      {"65 labels",
       [](SnapshotDescriptor& d) {
         for (int i = 0; i < 65; ++i) d.labels.insert_or_assign("k" + std::to_string(i), "v");
       },
       "labels exceed 64 entries"},
      {"blank label name", [](SnapshotDescriptor& d) { d.labels.insert_or_assign(" ", "v"); },
       "label name must be nonblank and contain at most 256 UTF-8 bytes"},
      {"blank label value", [](SnapshotDescriptor& d) { d.labels.insert_or_assign("k", ""); }, ""},
      {"label value of 1025 bytes",
       [](SnapshotDescriptor& d) { d.labels.insert_or_assign("k", std::string(1025, 'v')); },
       "label value must contain at most 1024 UTF-8 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh descriptor for each case, so that one change cannot leak into the next.
    SnapshotDescriptor d = descriptor();
    c.change(d);
    auto producer = SnapshotProducer::create(d, 10, 1000000);
    if (c.text.empty()) {
      EXPECT_TRUE(producer.has_value()) << c.name;
    } else {
      ASSERT_FALSE(producer.has_value()) << c.name;
      EXPECT_EQ(producer.error().to_string(), "invalid snapshot producer input: " + c.text)
          << c.name;
    }
  }
}

TEST(ProducerErrors, DisplayTexts) {
  EXPECT_EQ(ProducerError(ProducerError::Sealed{}).to_string(),
            "snapshot producer is sealed; capture is no longer allowed");
  EXPECT_EQ(ProducerError(ProducerError::SequenceExhausted{}).to_string(),
            "snapshot producer sequence space is exhausted");
  EXPECT_EQ(ProducerError(ProducerError::Unavailable{}).to_string(),
            "snapshot is unavailable until the first capture");
  // A protocol error keeps its own prefix inside the producer's, so the text carries both.
  EXPECT_EQ(input_error(ProtocolError::invalid_snapshot("x")).to_string(),
            "invalid snapshot producer input: invalid snapshot: x");
}

TEST(ProducerCapture, ReceiptsAndEvictionByCount) {
  auto producer = make(3);
  // Two events at a time into room for three: after the second batch 1, 2, 3 remain and one is
  // dropped; after the third 3, 4, 5 remain. The last number of a receipt is the running total of
  // drops, hence 0, 1, 3 and not 0, 1, 2.
  const CaptureReceipt expected[] = {{0, 2, 2, 0}, {2, 4, 2, 1}, {4, 6, 2, 3}};
  for (const auto& want : expected) {
    auto receipt = producer->capture_batch(batch(2));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
    EXPECT_EQ(*receipt, want);
  }
  const ProducerStats stats = producer->stats();
  EXPECT_EQ(stats.buffered_snapshots, 3u);
  EXPECT_EQ(stats.oldest_sequence, 3u);
  EXPECT_EQ(stats.next_sequence, 6u);
  EXPECT_EQ(stats.dropped_snapshots, 3u);
  EXPECT_FALSE(stats.sealed);
  // Compared as text, which pins the names and the order of the members as well as the values.
  EXPECT_EQ(to_json(CaptureReceipt{4, 6, 2, 3}),
            R"({"first_sequence":4,"next_sequence":6,"accepted":2,"dropped_snapshots":3})");
  EXPECT_EQ(to_json(stats),
            R"({"buffered_snapshots":3,"buffered_bytes":)" + std::to_string(stats.buffered_bytes) +
                R"(,"dropped_snapshots":3,"oldest_sequence":3,"next_sequence":6,"sealed":false})");
}

// The bound is the smaller of the capacity and 256, and the error names the bound in force: 256
// for a capacity of 1024, 10 for a capacity of 10. An empty batch gets the same text as one that
// is too large.
TEST(ProducerCapture, BatchSizeBoundIsCapacityUpTo256) {
  const std::string prefix = "invalid snapshot producer input: batch size must be between 1 and ";
  EXPECT_EQ(error_text(make()->capture_batch(batch(257))), prefix + "256");
  EXPECT_EQ(error_text(make()->capture_batch({})), prefix + "256");
  EXPECT_EQ(error_text(make(10)->capture_batch(batch(11))), prefix + "10");
  EXPECT_EQ(error_text(make(10)->capture_batch(batch(10))), "accepted");
  EXPECT_EQ(error_text(make()->capture_batch(batch(256))), "accepted");
}

TEST(ProducerCapture, AccountedCostMatchesTheWorkedExample) {
  auto producer = make();
  SnapshotEvent e = event(R"({"loss":0.5})");
  e.axes.insert_or_assign("step", 1);
  std::vector<SnapshotEvent> events;
  events.push_back(std::move(e));
  ASSERT_TRUE(producer->capture_batch(std::move(events)).has_value());
  // Pins the length of the id next to the total, so a changed fixture is noticed here and not just
  // as an odd cost.
  EXPECT_EQ(session_id.size(), 40u);
  EXPECT_EQ(producer->stats().buffered_bytes, 947u);

  // Leaves and containers by kind: 64 each, plus text, keys and 128 per member.
  EXPECT_EQ(*accounted_value(parse(R"(null)"), 0), 64u);
  // A number is charged by the length of its text, here the seven characters of -12.5e3, and not
  // by its numeric value.
  EXPECT_EQ(*accounted_value(parse(R"(-12.5e3)"), 0), 64u + 7);
  EXPECT_EQ(*accounted_value(parse(R"("abc")"), 0), 64u + 3);
  // The outer array, the literal and the empty inner array cost 64 each; array elements carry no
  // member charge.
  EXPECT_EQ(*accounted_value(parse(R"([true,[]])"), 0), 64u + 64 + 64);
  // 64 for each of the two objects, 2 for the key "ab" and 128 for the one member, 258 in total.
  EXPECT_EQ(*accounted_value(parse(R"({"ab":{}})"), 0), 64u + 64 + 2 + 128);
}

TEST(ProducerCapture, NestingLimitCountsTheState) {
  auto producer = make();
  std::vector<SnapshotEvent> ok;
  // One object around 63 arrays, the deepest state accepted; one more array is refused below.
  ok.push_back(event(nested_state(64)));
  EXPECT_EQ(error_text(producer->capture_batch(std::move(ok))), "accepted");
  std::vector<SnapshotEvent> deep;
  deep.push_back(event(nested_state(65)));
  EXPECT_EQ(error_text(producer->capture_batch(std::move(deep))),
            "invalid snapshot producer input: JSON nesting exceeds 64 levels");
}

TEST(ProducerCapture, ABadEventRejectsTheWholeBatchAndUsesNoSequence) {
  auto producer = make();
  ASSERT_TRUE(producer->capture_batch(batch(1)).has_value());
  // Taken after one accepted capture, so the comparisons below would show a lost snapshot as well
  // as an added one.
  const ProducerStats before = producer->stats();

  // The first case fails on its state, the next two on the axis name, the last on a number that
  // fits no finite float. `parse` accepts 1e999, so it is the capture that refuses it.
  const struct {
    std::string state;
    std::string axis;
    std::string text;
  } cases[] = {
      {"[1]", "step", "state must be a JSON object"},
      {R"({"a":1})", " ", "axis name must be nonblank and contain at most 256 UTF-8 bytes"},
      {R"({"a":1})", std::string(257, 'x'),
       "axis name must be nonblank and contain at most 256 UTF-8 bytes"},
      {R"({"a":1e999})", "step",
       "invalid snapshot: state numbers must be signed/unsigned 64-bit integers or finite floats"},
  };
  for (const auto& c : cases) {
    // Two good events stand before the bad one. Storing events while still checking the rest would
    // leave these two behind and change the stats.
    auto events = batch(2);
    SnapshotEvent bad = event(c.state);
    bad.axes.insert_or_assign(c.axis, 1);
    events.push_back(std::move(bad));
    EXPECT_EQ(error_text(producer->capture_batch(std::move(events))),
              "invalid snapshot producer input: " + c.text);
    EXPECT_EQ(producer->stats(), before);
  }
  auto events = batch(1);
  // 65 distinct names, one above the limit; equal names would replace each other and never reach
  // it.
  for (int i = 0; i < 65; ++i) events[0].axes.insert_or_assign("a" + std::to_string(i), i);
  EXPECT_EQ(error_text(producer->capture_batch(std::move(events))),
            "invalid snapshot producer input: axes exceed 64 entries");

  auto next = producer->capture_batch(batch(1));
  ASSERT_TRUE(next.has_value());
  // The single accepted capture took 0, so the refused batches must have left 1 as the next
  // sequence.
  EXPECT_EQ(next->first_sequence, 1u);
}

TEST(ProducerCapture, MissingObservationTimeIsTheCaptureTime) {
  auto producer = make();
  const std::int64_t before = now_ns();
  std::vector<SnapshotEvent> events;
  events.push_back(event(R"({"a":1})", std::nullopt));
  ASSERT_TRUE(producer->capture_batch(std::move(events)).has_value());
  const std::int64_t after = now_ns();
  auto latest = StateSnapshot::deserialize(*producer->latest_bytes());
  ASSERT_TRUE(latest.has_value());
  // The bounds are inclusive because two readings of the clock may be equal.
  EXPECT_GE(latest->observed_at_ns, before);
  EXPECT_LE(latest->observed_at_ns, after);
}

TEST(ProducerCapture, ByteBudgetEvictsAndBoundsEachSnapshot) {
  // The worked example costs 947: a budget of 1000 holds one such snapshot.
  auto producer = make(1024, 1000);
  std::vector<SnapshotEvent> events;
  for (int i = 0; i < 3; ++i) {
    SnapshotEvent e = event(R"({"loss":0.5})");
    e.axes.insert_or_assign("step", i);
    events.push_back(std::move(e));
  }
  auto receipt = producer->capture_batch(std::move(events));
  ASSERT_TRUE(receipt.has_value());
  // Two snapshots would cost 1894, so each new one pushes out the one before it, even within a
  // single batch. The receipt still counts three accepted, with two dropped, and only sequence 2
  // remains.
  EXPECT_EQ(*receipt, (CaptureReceipt{0, 3, 3, 2}));
  EXPECT_EQ(producer->stats().buffered_snapshots, 1u);
  EXPECT_EQ(producer->stats().buffered_bytes, 947u);
  EXPECT_EQ(producer->stats().oldest_sequence, 2u);

  // One byte below the cost of the snapshot. No eviction could make room for it, so the capture
  // fails instead of emptying the buffer.
  auto small = make(1024, 946);
  std::vector<SnapshotEvent> too_large;
  SnapshotEvent e = event(R"({"loss":0.5})");
  e.axes.insert_or_assign("step", 1);
  too_large.push_back(std::move(e));
  EXPECT_EQ(error_text(small->capture_batch(std::move(too_large))),
            "invalid snapshot producer input: a snapshot exceeds the accounted buffer byte budget");
}

TEST(ProducerCapture, SnapshotLengthIsCheckedWithItsAssignedSequence) {
  // Exactly 4 MiB when written with the one-digit sequence 0, so any longer sequence pushes it
  // over the limit.
  const std::string state = state_of_snapshot_length(4194304);
  auto producer = make();
  std::vector<SnapshotEvent> first;
  first.push_back(event(state));
  EXPECT_EQ(error_text(producer->capture_batch(std::move(first))), "accepted");
  ASSERT_EQ(producer->latest_bytes()->size(), 4194304u);

  // Sequences 1 to 9 are used up here. The same state then needs the two digits of 10, which makes
  // it 4194305 bytes.
  ASSERT_TRUE(producer->capture_batch(batch(9)).has_value());  // next is 10
  std::vector<SnapshotEvent> late;
  late.push_back(event(state));
  EXPECT_EQ(error_text(producer->capture_batch(std::move(late))),
            "invalid snapshot producer input: snapshot exceeds 4 MiB including its assigned "
            "sequence");
  // The refusal comes after a sequence was worked out for the snapshot, yet that sequence must not
  // be consumed.
  EXPECT_EQ(producer->stats().next_sequence, 10u);

  std::vector<SnapshotEvent> over;
  // One byte too long already with sequence 0. The text differs from the one above, which is kept
  // for snapshots that become too long through their assigned sequence.
  over.push_back(event(state_of_snapshot_length(4194305)));
  EXPECT_EQ(error_text(make()->capture_batch(std::move(over))),
            "invalid snapshot producer input: invalid snapshot: snapshot exceeds 4 MiB");
}

TEST(ProducerCapture, BatchTextIsLimitedTo16MiB) {
  // Four snapshots of 4 MiB and their separators pass the 16 MiB limit.
  const std::string state = state_of_snapshot_length(4194304);
  std::vector<SnapshotEvent> events;
  // The four take sequences 0 to 3, one digit each, so their bytes alone come to exactly 16777216,
  // the limit itself. It is the separators that go beyond it, which shows that they are counted.
  for (int i = 0; i < 4; ++i) events.push_back(event(state));
  EXPECT_EQ(error_text(make()->capture_batch(std::move(events))),
            "invalid snapshot producer input: snapshot batch exceeds 16 MiB");
}

TEST(ProducerCapture, SequenceSpaceEndsAtTheSignedMaximum) {
  auto producer = make();
  // Two below 2^63. The one capture left takes this value and moves the next sequence to 2^63 - 1,
  // which is never assigned: the capture after it is refused.
  ProducerTestAccess::set_next_sequence(*producer, 9223372036854775806ULL);
  auto last = producer->capture_batch(batch(1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->next_sequence, 9223372036854775807ULL);
  EXPECT_EQ(error_text(producer->capture_batch(batch(1))),
            "snapshot producer sequence space is exhausted");
  // The refused capture neither adds a snapshot nor evicts the last one.
  EXPECT_EQ(producer->stats().buffered_snapshots, 1u);
  auto latest = StateSnapshot::deserialize(*producer->latest_bytes());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sequence, 9223372036854775806ULL);
}

TEST(ProducerSealing, SealIsFinalAndReadsKeepWorking) {
  auto producer = make();
  ASSERT_TRUE(producer->capture_batch(batch(2)).has_value());
  EXPECT_EQ(producer->seal(), 2u);
  // Sealing again is harmless and returns the same final next sequence.
  EXPECT_EQ(producer->seal(), 2u);
  // An empty batch and, below, an event with a bad state are both faulty in themselves. Getting
  // the sealed text for them shows that the seal is checked before the input.
  EXPECT_EQ(error_text(producer->capture_batch({})),
            "snapshot producer is sealed; capture is no longer allowed");
  std::vector<SnapshotEvent> invalid;
  invalid.push_back(event("[]"));
  EXPECT_EQ(error_text(producer->capture_batch(std::move(invalid))),
            "snapshot producer is sealed; capture is no longer allowed");
  EXPECT_TRUE(producer->latest_bytes().has_value());
  EXPECT_TRUE(producer->stats().sealed);

  const std::uint64_t dropped = producer->stats().dropped_snapshots;
  EXPECT_EQ(producer->seal_and_release_history(), 2u);
  // Releasing empties the buffer and moves the oldest sequence up to the next one, but the
  // released snapshots are not added to the dropped count.
  EXPECT_EQ(producer->stats(), (ProducerStats{0, 0, dropped, 2, 2, true}));
  EXPECT_EQ(producer->latest_bytes().error().to_string(),
            "snapshot is unavailable until the first capture");
}

TEST(ProducerCapture, ConcurrentBatchesTakeUnbrokenRuns) {
  // Room for far more than the 6000 snapshots captured below: the four threads run 500 batches
  // each, with sizes cycling through 1 to 5.
  auto producer = make(100000, 1073741824);
  constexpr int threads = 4;
  constexpr int batches = 500;
  // Sized before the threads start, and each thread appends to its own list, so the receipts need
  // no lock.
  std::vector<std::vector<CaptureReceipt>> receipts(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < batches; ++i) {
        auto receipt = producer->capture_batch(batch(1 + (i + t) % 5));
        // A failed capture is just left out here; the size check after the join reports it from
        // the main thread.
        if (receipt) receipts[t].push_back(*receipt);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (const auto& list : receipts) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(batches));
    for (const auto& r : list) {
      EXPECT_EQ(r.next_sequence - r.first_sequence, r.accepted);
      runs.emplace_back(r.first_sequence, r.next_sequence);
    }
  }
  // Threads finish in no fixed order, so the runs are sorted by their first sequence. Each must
  // then start where the previous one ended, which rules out both gaps and overlaps.
  std::sort(runs.begin(), runs.end());
  std::uint64_t expected = 0;
  for (const auto& [first, next] : runs) {
    EXPECT_EQ(first, expected);
    expected = next;
  }
  EXPECT_EQ(producer->stats().next_sequence, expected);
}

TEST(ProducerReads, BytesAreTheRecordsCompactForms) {
  // A session id that needs escaping checks the kept head of every snapshot.
  SnapshotDescriptor d = descriptor("session \"quoted\" \\ \x01 \xc3\xa9");
  auto producer = make(3, default_bytes, d);
  EXPECT_EQ(*producer->descriptor_bytes(), d.serialize());

  // Twelve captures into room for three leave 9, 10 and 11, so the page holds both one-digit and
  // two-digit sequences.
  for (int i = 0; i < 12; ++i) {
    std::vector<SnapshotEvent> events;
    SnapshotEvent e = event(R"({"b":[1,2.5,"x"],"a":{"z":null}})", 1000 + i);
    e.axes.insert_or_assign("step", i);
    events.push_back(std::move(e));
    ASSERT_TRUE(producer->capture_batch(std::move(events)).has_value());
  }
  const std::string latest = *producer->latest_bytes();
  auto snapshot = StateSnapshot::deserialize(latest);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->sequence, 11u);
  EXPECT_EQ(snapshot->source_session_id, d.source_session_id);
  // Reading the bytes and writing them again must give the same text, which shows that the
  // producer's output is already in the record's own form.
  EXPECT_EQ(snapshot->serialize(), latest);

  const std::string page = *producer->history_bytes(0, 64);
  auto parsed = SnapshotHistoryResponse::deserialize(page);
  ASSERT_TRUE(parsed.has_value()) << page;
  EXPECT_EQ(parsed->serialize(), page);
  EXPECT_EQ(parsed->oldest_sequence, 9u);
  EXPECT_EQ(parsed->dropped_before, std::optional<std::uint64_t>(9));
  ASSERT_EQ(parsed->snapshots.size(), 3u);
  EXPECT_EQ(parsed->snapshots[0].sequence, 9u);
  EXPECT_EQ(parsed->snapshots[2].serialize(), latest);
}

TEST(ProducerReads, HistorySelection) {
  auto producer = make(3);
  // With nothing captured, asking from 0 is valid and reports no drop, since nothing before 0 can
  // be missing.
  const std::string empty = *producer->history_bytes(0, 64);
  EXPECT_EQ(empty,
            R"({"protocol_version":1,"source_session_id":")" + session_id +
                R"(","oldest_sequence":0,"next_sequence":0,"dropped_before":null,"snapshots":[]})");
  ASSERT_TRUE(producer->capture_batch(batch(3)).has_value());
  ASSERT_TRUE(producer->capture_batch(batch(3)).has_value());  // buffer: 3, 4, 5

  const struct {
    std::uint64_t after, limit;
    std::optional<std::uint64_t> dropped_before;
    std::vector<std::uint64_t> sequences;
    std::uint64_t next;
  } cases[] = {
      {0, 64, 3, {3, 4, 5}, 6},
      {4, 1, std::nullopt, {4}, 5},
      {6, 64, std::nullopt, {}, 6},
      {3, 2, std::nullopt, {3, 4}, 5},
  };
  for (const auto& c : cases) {
    auto selection = producer->select_history(c.after, c.limit);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->dropped_before, c.dropped_before) << c.after;
    EXPECT_EQ(selection->oldest_sequence, 3u);
    std::vector<std::uint64_t> sequences;
    for (const auto& s : selection->snapshots) sequences.push_back(s->sequence);
    EXPECT_EQ(sequences, c.sequences) << c.after;
    EXPECT_EQ(selection->next_sequence, c.next) << c.after;
  }
  const std::string prefix = "invalid snapshot producer input: ";
  // 7 is one past the next sequence, the first value to be refused.
  EXPECT_EQ(producer->history_bytes(7, 64).error().to_string(),
            prefix + "after must not exceed next_sequence");
  EXPECT_EQ(producer->history_bytes(0, 0).error().to_string(),
            prefix + "limit must be between 1 and 256");
  // Both arguments are bad here; the text shows that the limit is checked before `after`.
  EXPECT_EQ(producer->history_bytes(99, 257).error().to_string(),
            prefix + "limit must be between 1 and 256");

  producer->seal_and_release_history();
  auto released = producer->select_history(4, 64);
  // Nothing is left below 6, so a reader at 4 is told that it missed what came before 6, while one
  // already at 6 missed nothing.
  EXPECT_EQ(released->dropped_before, std::optional<std::uint64_t>(6));
  EXPECT_EQ(released->oldest_sequence, 6u);
  EXPECT_EQ(released->next_sequence, 6u);
  EXPECT_TRUE(released->snapshots.empty());
  EXPECT_EQ(producer->select_history(6, 64)->dropped_before, std::nullopt);
}

TEST(ProducerReads, PageIsCutToTheResponseBudget) {
  auto producer = make();
  // Four such snapshots take 16000000 bytes and fit the 16777216 of a page; a fifth would bring it
  // to 20000000.
  const std::string state = state_of_snapshot_length(4000000);
  for (int i = 0; i < 5; ++i) {
    std::vector<SnapshotEvent> events;
    events.push_back(event(state));
    ASSERT_TRUE(producer->capture_batch(std::move(events)).has_value());
  }
  auto selection = producer->select_history(0, 64);
  ASSERT_TRUE(selection.has_value());
  EXPECT_EQ(selection->snapshots.size(), 4u);
  // The cut page ends its next sequence at 4 and not at 5, the producer's own, so that a reader
  // continuing from it gets the snapshot left out.
  EXPECT_EQ(selection->next_sequence, 4u);
  const std::string page = *producer->history_bytes(0, 64);
  EXPECT_LE(page.size(), 16777216u);
  auto next = producer->select_history(4, 64);
  EXPECT_EQ(next->snapshots.size(), 1u);
  EXPECT_EQ(next->next_sequence, 5u);
}

TEST(ProducerReads, ReadersKeepEvictedSnapshots) {
  auto producer = make(1);
  ASSERT_TRUE(producer->capture_batch(batch(1)).has_value());
  // The selection shares ownership of its snapshots, so the capture below evicts sequence 0 from
  // the buffer without ending its life. Its JSON can still be written from the held entry.
  auto held = producer->select_history(0, 1);
  ASSERT_TRUE(producer->capture_batch(batch(1)).has_value());
  ASSERT_EQ(held->snapshots.size(), 1u);
  auto snapshot = StateSnapshot::deserialize(producer->snapshot_json(*held->snapshots[0]));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->sequence, 0u);
  EXPECT_EQ(producer->stats().oldest_sequence, 1u);
}

TEST(ProducerEvents, ReadingRefusesUnknownAndRepeatedMembers) {
  auto ok = json::from_json<std::vector<SnapshotEvent>>(
      R"([{"state":{"a":1}},{"state":{},"observed_at_ns":null,"axes":{"step":3}}])");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE((*ok)[0].observed_at_ns.has_value());
  EXPECT_EQ(*(*ok)[1].axes.find("step"), 3);

  auto unknown = json::from_json<std::vector<SnapshotEvent>>(R"([{"state":{},"extra":1}])");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message,
            "unknown field `extra`, expected one of `state`, `observed_at_ns`, `axes`");
  // Repeating a member is an error even when both values are equal.
  auto repeated = json::from_json<std::vector<SnapshotEvent>>(R"([{"state":{},"state":{}}])");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "duplicate field `state`");
  auto missing = json::from_json<std::vector<SnapshotEvent>>(R"([{"axes":{}}])");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `state`");
  auto wrong = json::from_json<std::vector<SnapshotEvent>>(R"([1])");
  ASSERT_FALSE(wrong.has_value());
  // Just the type's name is looked for, which leaves the rest of the JSON reader's wording free to
  // change.
  EXPECT_NE(wrong.error().message.find("struct SnapshotEvent"), std::string::npos)
      << wrong.error().message;
}

}  // namespace
}  // namespace wem::producer
