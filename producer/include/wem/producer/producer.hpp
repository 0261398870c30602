// The snapshot producer: the bounded in-memory history of one source session,
// and the read side of the pull protocol over it.
//
// Training code hands the producer batches of capture events; each batch is
// validated whole, turned into snapshots of the producer's session with
// consecutive sequence numbers, and kept within a count limit and a budget of
// accounted bytes, the oldest evicted first. Readers take the descriptor, the
// newest snapshot and history pages as compact JSON bytes.
//
// Every buffered snapshot keeps its compact text from capture, so that the
// latest answer and a history page are assembled by copying bytes, never by
// writing JSON again: history pages are pulled very often while an engine
// catches up.
//
// Thread-safety: every member function may be called from any thread at any
// time. One mutex guards the changing state, held only for short sections
// (the sealed check, committing a prepared batch with its evictions, sealing,
// statistics, copying shared snapshot pointers for a read); no JSON is read,
// validated or written under it, so a slow reader never blocks a capture.
// Buffered snapshots are immutable and shared by reference count: a reader
// keeps what it took even after eviction.
//
// Errors are values (`ProducerError`); nothing here throws except
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/error_variant.hpp"
#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/snapshots.hpp"

namespace wem::runtime {
class Router;
}

namespace wem::producer {

// Limits of a producer and its batches.
inline constexpr std::size_t max_capacity = 1000000;
inline constexpr std::size_t max_buffer_bytes_limit = 1073741824;  // 1 GiB
inline constexpr std::size_t max_batch_events = 256;
inline constexpr std::size_t max_batch_bytes = max_message_bytes;  // compact texts of one batch
inline constexpr std::size_t max_identity_text_bytes = 256;
inline constexpr std::size_t max_labels = 64;
inline constexpr std::size_t max_label_value_bytes = 1024;
inline constexpr std::size_t max_axes = 64;
inline constexpr std::size_t max_axis_name_bytes = 256;
inline constexpr std::size_t max_accounted_depth = 64;
inline constexpr std::size_t max_history_limit = 256;
inline constexpr std::uint64_t default_history_limit = 64;
inline constexpr std::size_t max_page_bytes = snapshots::max_history_bytes;  // response budget
// Accounting constants: what a value costs beyond its own bytes.
inline constexpr std::size_t value_cost = 64;
inline constexpr std::size_t member_cost = 128;
inline constexpr std::size_t axis_cost = 128;
inline constexpr std::size_t snapshot_cost = 512;
// A page's fixed share of the response budget, plus this many times the
// session id's length (it appears in the page and in every snapshot).
inline constexpr std::size_t page_overhead_bytes = 1024;
inline constexpr std::size_t page_session_id_factor = 6;

// The refusal of a batch whose compact texts exceed `max_batch_bytes`; the
// Python class refuses a longer batch text with it, too.
inline constexpr std::string_view batch_too_large_text = "snapshot batch exceeds 16 MiB";
static_assert(max_batch_bytes == 16 * 1024 * 1024, "batch_too_large_text states the limit");

// The error of every producer operation. Kinds in this order; `to_string`
// gives the display texts.
struct ProducerErrorKinds {
  struct Input {
    std::string message;
  };
  struct Sealed {};
  struct SequenceExhausted {};
  struct Unavailable {};
};

class ProducerError
    : public ProducerErrorKinds,
      public ErrorVariant<ProducerErrorKinds::Input, ProducerErrorKinds::Sealed,
                          ProducerErrorKinds::SequenceExhausted, ProducerErrorKinds::Unavailable> {
 public:
  using ErrorVariant::ErrorVariant;

  static ProducerError input(std::string message) { return Input{std::move(message)}; }

  // "invalid snapshot producer input: <message>",
  // "snapshot producer is sealed; capture is no longer allowed",
  // "snapshot producer sequence space is exhausted",
  // "snapshot is unavailable until the first capture".
  std::string to_string() const;

  bool operator==(const ProducerError& other) const { return to_string() == other.to_string(); }
};

// Turns any error with a display text (`to_string()`) into an Input error.
template <class E>
ProducerError input_error(const E& error) {
  return ProducerError::input(error.to_string());
}

// One element of a capture batch (a JSON object; unknown members refused).
struct SnapshotEvent {
  json::Value state;                           // required; capture accepts only an object
  std::optional<std::int64_t> observed_at_ns;  // absent or null: the capture time
  json::SortedMap<std::int64_t> axes;          // absent: empty
};

// The result of an accepted batch.
struct CaptureReceipt {
  std::uint64_t first_sequence = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t accepted = 0;
  std::uint64_t dropped_snapshots = 0;  // the producer's total after the batch
  bool operator==(const CaptureReceipt&) const = default;
};

struct ProducerStats {
  std::uint64_t buffered_snapshots = 0;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t dropped_snapshots = 0;
  std::uint64_t oldest_sequence = 0;  // next_sequence when nothing is buffered
  std::uint64_t next_sequence = 0;
  bool sealed = false;
  bool operator==(const ProducerStats&) const = default;
};

// The number of decimal digits of `value` (1 for 0).
std::size_t decimal_digits(std::uint64_t value);

// Compact JSON of the two result records, keys in declaration order.
inline std::string to_json(const CaptureReceipt& receipt) { return json::to_json(receipt); }
inline std::string to_json(const ProducerStats& stats) { return json::to_json(stats); }

// A buffered snapshot as readers share it, immutable once published. Only
// its compact text is kept, split around the sequence digits: every snapshot
// of a producer begins with the same `{"source_session_id":...,"sequence":`,
// so the producer keeps that head once and each snapshot the rest (`tail`,
// from the character after the digits to the closing brace). The text was
// written once, at capture, with the sequence 0; the real sequence is
// spliced in when a reader copies the bytes.
struct SharedSnapshot {
  std::uint64_t sequence = 0;
  std::string tail;
};

// One history page before it is written.
struct HistorySelection {
  std::optional<std::uint64_t> dropped_before;  // set when `after` was older than the buffer
  std::uint64_t oldest_sequence = 0;
  std::vector<std::shared_ptr<const SharedSnapshot>> snapshots;  // consecutive sequences
  std::uint64_t next_sequence = 0;
};

// The accounted bytes of `value` nested `depth` containers deep (the state
// itself is at depth 0). Fails with Input "JSON nesting exceeds 64 levels"
// for a depth above 64.
tl::expected<std::size_t, ProducerError> accounted_value(const json::Value& value,
                                                         std::size_t depth);

class SnapshotProducer {
 public:
  // Checks the limits (capacity 1..1000000, max_buffer_bytes 1..1 GiB), the
  // versions, the identity texts and the labels, in that order; the first
  // failure is an Input error. Keeps a copy of the descriptor.
  static tl::expected<std::shared_ptr<SnapshotProducer>, ProducerError> create(
      const SnapshotDescriptor& descriptor, std::size_t capacity, std::size_t max_buffer_bytes);

  SnapshotProducer(const SnapshotProducer&) = delete;
  SnapshotProducer& operator=(const SnapshotProducer&) = delete;

  // Accepts the whole batch or nothing: Sealed, an Input error (batch size,
  // any event's fault, a snapshot too long with its assigned sequence) or
  // SequenceExhausted leave the producer as it was.
  tl::expected<CaptureReceipt, ProducerError> capture_batch(std::vector<SnapshotEvent> events);

  // Both return next_sequence; sealing is final. The release variant also
  // empties the buffer (its entries are freed after the lock is dropped).
  std::uint64_t seal();
  std::uint64_t seal_and_release_history();

  ProducerStats stats() const;
  bool sealed() const;

  // The read side of the pull protocol; each returns compact JSON bytes.
  tl::expected<std::string, ProducerError> descriptor_bytes() const;
  // Unavailable when nothing is buffered.
  tl::expected<std::string, ProducerError> latest_bytes() const;
  // `after` is the first sequence wanted (inclusive). Input errors: limit
  // outside 1..256 (checked before the lock), after above next_sequence.
  // The page is cut to the 16 MiB response budget.
  tl::expected<HistorySelection, ProducerError> select_history(std::uint64_t after,
                                                               std::uint64_t limit) const;
  tl::expected<std::string, ProducerError> history_bytes(std::uint64_t after,
                                                         std::uint64_t limit) const;

  // The compact JSON of one buffered snapshot, and its length.
  std::string snapshot_json(const SharedSnapshot& snapshot) const;
  std::size_t snapshot_json_size(const SharedSnapshot& snapshot) const;

  // The pull protocol's HTTP routes over `producer` (see pull_endpoint.hpp);
  // the router holds one reference to it. `producer` must not be null.
  static std::shared_ptr<runtime::Router> router(std::shared_ptr<SnapshotProducer> producer);

  const SnapshotDescriptor& descriptor() const { return descriptor_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t max_buffer_bytes() const { return max_buffer_bytes_; }

 private:
  // Lets tests place next_sequence near the end of the sequence space, which
  // no sequence of captures could reach.
  friend struct ProducerTestAccess;

  struct Buffered {
    std::shared_ptr<const SharedSnapshot> snapshot;
    std::size_t cost = 0;
  };
  struct State {
    std::deque<Buffered> buffer;
    std::size_t buffered_bytes = 0;
    std::uint64_t dropped_snapshots = 0;
    std::uint64_t next_sequence = 0;
    bool sealed = false;
  };
  // One event after validation, ready to be committed.
  struct Prepared {
    std::shared_ptr<SharedSnapshot> snapshot;
    std::size_t cost = 0;
    std::size_t length = 0;  // of the compact text with the sequence 0
  };

  SnapshotProducer(SnapshotDescriptor descriptor, std::size_t capacity,
                   std::size_t max_buffer_bytes);

  // The steps of `capture_batch`, in its order. Sealed and the batch size.
  tl::expected<void, ProducerError> check_batch(std::size_t count) const;
  // Without the lock: prices and writes each event (taking its state and
  // axes), then checks the batch's bytes and each snapshot's cost.
  tl::expected<std::vector<Prepared>, ProducerError> prepare_batch(
      std::vector<SnapshotEvent>& events) const;
  // The event's compact text with the sequence 0; `page` and `texts` are
  // scratch space kept across the events of a batch.
  tl::expected<std::string, ProducerError> compact_text(SnapshotEvent& event,
                                                        SnapshotHistoryResponse& page,
                                                        std::vector<std::string>& texts) const;
  // Under the lock: sealed, the sequences, then the entries with their
  // evictions (handed to `evicted`, to be freed after the lock), and the
  // receipt.
  tl::expected<CaptureReceipt, ProducerError> commit(std::vector<Prepared>& prepared,
                                                     std::vector<Buffered>& evicted);
  // SequenceExhausted, or a snapshot too long with its sequence from `first`.
  static tl::expected<void, ProducerError> check_sequences(const std::vector<Prepared>& prepared,
                                                           std::uint64_t first);
  // Under the lock: evicts the oldest entries until one of `cost` fits.
  void evict_for(std::size_t cost, std::vector<Buffered>& evicted);

  void append_snapshot_json(std::string& out, const SharedSnapshot& snapshot) const;

  const SnapshotDescriptor descriptor_;
  // Written once: the descriptor never changes and is pulled on every scrape.
  const std::string descriptor_json_;
  // `{"source_session_id":"<id>","sequence":`, the start of every snapshot.
  const std::string snapshot_head_;
  const std::size_t capacity_;
  const std::size_t max_buffer_bytes_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace wem::producer

template <>
struct wem::json::RecordInfo<wem::producer::CaptureReceipt> : RecordDefaults {
  using T = wem::producer::CaptureReceipt;
  static constexpr std::string_view name = "CaptureReceipt";
  static constexpr auto fields = std::tuple{
      field("first_sequence", &T::first_sequence), field("next_sequence", &T::next_sequence),
      field("accepted", &T::accepted), field("dropped_snapshots", &T::dropped_snapshots)};
};

template <>
struct wem::json::RecordInfo<wem::producer::ProducerStats> : RecordDefaults {
  using T = wem::producer::ProducerStats;
  static constexpr std::string_view name = "ProducerStats";
  static constexpr auto fields = std::tuple{field("buffered_snapshots", &T::buffered_snapshots),
                                            field("buffered_bytes", &T::buffered_bytes),
                                            field("dropped_snapshots", &T::dropped_snapshots),
                                            field("oldest_sequence", &T::oldest_sequence),
                                            field("next_sequence", &T::next_sequence),
                                            field("sealed", &T::sealed)};
};

template <>
struct wem::json::RecordInfo<wem::producer::SnapshotEvent> : RecordDefaults {
  using T = wem::producer::SnapshotEvent;
  static constexpr std::string_view name = "SnapshotEvent";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("observed_at_ns", &T::observed_at_ns),
                 field("axes", &T::axes).defaulted()};
};
