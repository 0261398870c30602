/*
 * Keeps a bounded window of one session's snapshots as nearly finished JSON text and builds the
 * pull answers from it. A capture runs in three stages: `check_batch` refuses early,
 * `prepare_batch` prices, validates and writes each event without the lock, and `commit` assigns
 * sequences and evicts old entries under `mutex_`. Each kept text lacks only its sequence number,
 * which `append_snapshot_json` puts between a shared head and the entry's own tail. Readers copy
 * shared pointers under the lock and build their text after releasing it, so an eviction cannot
 * free what they are reading. `mutex_` guards `state_`; the descriptor, its JSON, the head and the
 * limits are set at construction and read without it.
 */
#include "wem/producer/producer.hpp"

#include <algorithm>
#include <utility>

#include "wem/core/clock.hpp"
#include "wem/core/text.hpp"

namespace wem::producer {
namespace {

// JSON output buffers start this large, so that small answers need one
// allocation.
constexpr std::size_t initial_output_bytes = 128;
// A batch's running size starts at the two brackets of its array.
constexpr std::size_t batch_brackets = 2;

// The limit texts below spell the numbers out; keep them with the constants.
static_assert(max_identity_text_bytes == 256 && max_axis_name_bytes == 256 && max_labels == 64 &&
              max_label_value_bytes == 1024 && max_axes == 64 && max_accounted_depth == 64 &&
              max_history_limit == 256 && snapshots::max_snapshot_bytes == 4 * 1024 * 1024 &&
              snapshots::protocol_version == 1 && snapshots::schema_version == 1);

constexpr std::string_view input_prefix = "invalid snapshot producer input: ";
constexpr std::string_view sealed_text =
    "snapshot producer is sealed; capture is no longer allowed";
constexpr std::string_view exhausted_text = "snapshot producer sequence space is exhausted";
constexpr std::string_view unavailable_text = "snapshot is unavailable until the first capture";

// The message goes in without `input_prefix`; `to_string` adds that when the error is turned into
// text.
tl::unexpected<ProducerError> input(std::string message) {
  return tl::make_unexpected(ProducerError::input(std::move(message)));
}

// The limit counts bytes, not characters: 128 two-byte characters just fit, 129 do not.
bool is_identity_text(std::string_view text) {
  return text.size() <= max_identity_text_bytes && !is_blank(text);
}

tl::expected<void, ProducerError> check_descriptor(const SnapshotDescriptor& d) {
  if (d.protocol_version != snapshots::protocol_version ||
      d.schema_version != snapshots::schema_version) {
    return input("protocol_version and schema_version must be 1");
  }
  // An absent `node_id` becomes a null pointer and is skipped below, while one that is present but
  // blank is refused like the other texts.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"source_session_id", &d.source_session_id},
      {"project", &d.project},
      {"experiment", &d.experiment},
      {"run_id", &d.run_id},
      {"attempt_id", &d.attempt_id},
      {"role", &d.role},
      {"node_id", d.node_id ? &*d.node_id : nullptr}};
  for (const auto& [name, text] : texts) {
    if (text != nullptr && !is_identity_text(*text)) {
      return input(std::string(name) + " must be nonblank and contain at most 256 UTF-8 bytes");
    }
  }
  if (d.labels.size() > max_labels) return input("labels exceed 64 entries");
  for (const auto& label : d.labels) {
    if (!is_identity_text(label.key)) {
      return input("label name must be nonblank and contain at most 256 UTF-8 bytes");
    }
    // Only the length is checked, so unlike a label name a value may be empty or blank.
    if (label.value.size() > max_label_value_bytes) {
      return input("label value must contain at most 1024 UTF-8 bytes");
    }
  }
  return {};
}

// Ends right after the colon so that digits can follow; for the session "s1" it is
// {"source_session_id":"s1","sequence": with nothing after it. It must equal the start of the text
// the validator writes, because `prepare_batch` cuts that start off by length alone.
std::string make_snapshot_head(const std::string& session_id) {
  std::string head = R"({"source_session_id":)";
  json::write_string(head, session_id);
  head += R"(,"sequence":)";
  return head;
}

void append_u64(std::string& out, std::uint64_t value) { json::Writer(out).u64(value); }

// The accounted bytes of one event as a snapshot of a session whose id is
// `session_bytes` long. Checks, in order: the state is an object, its
// nesting, the number of axes, each axis name.
tl::expected<std::size_t, ProducerError> price_event(const SnapshotEvent& event,
                                                     std::size_t session_bytes) {
  if (!event.state.is_object()) return input("state must be a JSON object");
  auto state_cost = accounted_value(event.state, 0);
  if (!state_cost) return tl::make_unexpected(state_cost.error());
  if (event.axes.size() > max_axes) return input("axes exceed 64 entries");
  std::size_t cost = snapshot_cost + session_bytes + *state_cost;
  for (const auto& axis : event.axes) {
    if (axis.key.size() > max_axis_name_bytes || is_blank(axis.key)) {
      return input("axis name must be nonblank and contain at most 256 UTF-8 bytes");
    }
    // An axis is charged for its name plus a flat amount; its value adds nothing of its own. An
    // axis named "step" adds 4 + `axis_cost`.
    cost += axis.key.size() + axis_cost;
  }
  return cost;
}

}  // namespace

// Only Input carries its own message, the other kinds have fixed texts. The visitor needs an
// overload for each kind, so a new one without a text does not compile.
std::string ProducerError::to_string() const {
  struct Visitor {
    std::string operator()(const Input& e) const { return std::string(input_prefix) + e.message; }
    std::string operator()(const Sealed&) const { return std::string(sealed_text); }
    std::string operator()(const SequenceExhausted&) const { return std::string(exhausted_text); }
    std::string operator()(const Unavailable&) const { return std::string(unavailable_text); }
  };
  return std::visit(Visitor{}, variant());
}

// Zero counts as one digit, as it is written. 1234 is divided three times (123, 12, 1) and gives
// 4.
std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Adds up a cost for the whole tree by recursion, as a measure for the buffer budget and not the
// length of the JSON text. For {"a":[1,"xy"]} the array costs 3 * `value_cost` + 1 + 2, and the
// object adds `value_cost` + 1 + `member_cost`.
tl::expected<std::size_t, ProducerError> accounted_value(const json::Value& value,
                                                         std::size_t depth) {
  // The state object itself is depth 0, so values down to depth 64 pass and anything at 65 is
  // refused, scalars included. The test comes before the switch and so also bounds the recursion.
  if (depth > max_accounted_depth) return input("JSON nesting exceeds 64 levels");
  switch (value.kind()) {
    case json::Value::Kind::null:
    case json::Value::Kind::boolean: return value_cost;
    case json::Value::Kind::number: return value_cost + value.number_text().size();
    case json::Value::Kind::string: return value_cost + value.as_string().size();
    case json::Value::Kind::array: {
      std::size_t total = value_cost;
      for (const json::Value& element : value.as_array()) {
        auto cost = accounted_value(element, depth + 1);
        if (!cost) return cost;
        total += *cost;
      }
      return total;
    }
    case json::Value::Kind::object: {
      std::size_t total = value_cost;
      for (const auto& member : value.as_object()) {
        auto cost = accounted_value(member.value, depth + 1);
        if (!cost) return cost;
        total += *cost + member.key.size() + member_cost;
      }
      return total;
    }
  }
  // The cases above all return, so this is reached only for a kind without a case, which would be
  // priced as a bare value.
  return value_cost;
}

// The JSON and the head are computed from the member `descriptor_`, since the parameter has been
// moved from. `descriptor_` must therefore stay declared before both in the class.
SnapshotProducer::SnapshotProducer(SnapshotDescriptor descriptor, std::size_t capacity,
                                   std::size_t max_buffer_bytes)
    : descriptor_(std::move(descriptor)),
      descriptor_json_(descriptor_.serialize()),
      snapshot_head_(make_snapshot_head(descriptor_.source_session_id)),
      capacity_(capacity),
      max_buffer_bytes_(max_buffer_bytes) {}

tl::expected<std::shared_ptr<SnapshotProducer>, ProducerError> SnapshotProducer::create(
    const SnapshotDescriptor& descriptor, std::size_t capacity, std::size_t max_buffer_bytes) {
  // The constructor checks nothing, so the limits must be settled here. With a capacity of 0,
  // `check_batch` would refuse every batch.
  if (capacity < 1 || capacity > max_capacity || max_buffer_bytes < 1 ||
      max_buffer_bytes > max_buffer_bytes_limit) {
    return input("buffer count/byte limits must be positive and within supported bounds");
  }
  if (auto checked = check_descriptor(descriptor); !checked) {
    return tl::make_unexpected(checked.error());
  }
  return std::shared_ptr<SnapshotProducer>(
      new SnapshotProducer(descriptor, capacity, max_buffer_bytes));
}

// A batch is taken whole or not at all: one bad event refuses it before any sequence is used.
// Three events captured when the next sequence is 5 get 5, 6 and 7, and the receipt's next
// sequence is 8.
tl::expected<CaptureReceipt, ProducerError> SnapshotProducer::capture_batch(
    std::vector<SnapshotEvent> events) {
  if (auto checked = check_batch(events.size()); !checked) {
    return tl::make_unexpected(checked.error());
  }
  // Everything that reads, measures or writes JSON happens here, before the
  // lock: a capture holds the lock only to commit.
  auto prepared = prepare_batch(events);
  if (!prepared) return tl::make_unexpected(prepared.error());
  // Released after the lock: evicted entries whose last reference was the
  // buffer's would otherwise be freed under it.
  std::vector<Buffered> evicted;
  return commit(*prepared, evicted);
}

tl::expected<void, ProducerError> SnapshotProducer::check_batch(std::size_t count) const {
  if (sealed()) return tl::make_unexpected(ProducerError(ProducerError::Sealed{}));
  // Limiting the batch to the capacity keeps the entry count alone from pushing out the batch's
  // own first entries.
  const std::size_t limit = std::min(capacity_, max_batch_events);
  if (count == 0 || count > limit) {
    return input("batch size must be between 1 and " + std::to_string(limit));
  }
  return {};
}

tl::expected<std::vector<SnapshotProducer::Prepared>, ProducerError>
SnapshotProducer::prepare_batch(std::vector<SnapshotEvent>& events) const {
  std::vector<Prepared> prepared;
  prepared.reserve(events.size());
  std::size_t batch_bytes = batch_brackets;
  SnapshotHistoryResponse page;
  page.protocol_version = snapshots::protocol_version;
  page.source_session_id = descriptor_.source_session_id;
  // The page holds one snapshot with sequence 0, so its next sequence is 1.
  page.next_sequence = 1;
  std::vector<std::string> texts;
  for (SnapshotEvent& event : events) {
    // Pricing must come first, because `compact_text` moves the axes and the state out of the
    // event.
    auto cost = price_event(event, descriptor_.source_session_id.size());
    if (!cost) return tl::make_unexpected(cost.error());
    auto text = compact_text(event, page, texts);
    if (!text) return tl::make_unexpected(text.error());
    const std::size_t length = text->size();
    // Each text is counted with a comma, the last one too, so the sum is one byte above the real
    // array: texts of 100 and 50 bytes give 2 + 101 + 51 = 154 for an array of 153.
    if (batch_bytes + length + 1 > max_batch_bytes) return input(std::string(batch_too_large_text));
    batch_bytes += length + 1;
    // `evict_for` depends on this check: an entry within the budget always fits once the buffer is
    // empty, so its loop ends before it would read the front of an empty buffer.
    if (*cost > max_buffer_bytes_) {
      return input("a snapshot exceeds the accounted buffer byte budget");
    }
    // The text was written with the sequence 0: a head shared by every
    // snapshot of the session, the digit "0", then the tail kept here.
    auto shared = std::make_shared<SharedSnapshot>();
    text->erase(0, snapshot_head_.size() + 1);
    shared->tail = std::move(*text);
    // The length is that of the full text with the one-digit sequence, not of the tail;
    // `check_sequences` corrects it for the real number.
    prepared.push_back(Prepared{std::move(shared), *cost, length});
  }
  return prepared;
}

tl::expected<std::string, ProducerError> SnapshotProducer::compact_text(
    SnapshotEvent& event, SnapshotHistoryResponse& page, std::vector<std::string>& texts) const {
  // Validated as a page of one snapshot (sequence 0): the same checks as for
  // a lone snapshot, whose failures they report unchanged (the page's own
  // checks cannot fail for a producer's session), and the validator hands
  // back the compact text it measured, so the snapshot is written once only.
  page.snapshots.clear();
  StateSnapshot& snapshot = page.snapshots.emplace_back();
  snapshot.source_session_id = descriptor_.source_session_id;
  snapshot.sequence = 0;
  // An event without its own time gets the time of preparation, not of commit. Two captures
  // running at once may therefore commit in the opposite order to their times.
  snapshot.observed_at_ns = event.observed_at_ns ? *event.observed_at_ns : now_ns();
  snapshot.schema_version = descriptor_.schema_version;
  snapshot.axes = std::move(event.axes);
  snapshot.state = std::move(event.state);
  if (auto valid = snapshots::validate_snapshot_history_response(page, texts); !valid) {
    return tl::make_unexpected(input_error(valid.error()));
  }
  // `texts` is reused for each event of the batch, so this relies on the validator putting the
  // current snapshot's text first on every call.
  return std::move(texts.front());
}

tl::expected<CaptureReceipt, ProducerError> SnapshotProducer::commit(
    std::vector<Prepared>& prepared, std::vector<Buffered>& evicted) {
  std::lock_guard lock(mutex_);
  // `check_batch` read the flag under an earlier lock, so a seal may have come in while the batch
  // was prepared. This second test ensures nothing is added after `seal` has returned its final
  // sequence.
  if (state_.sealed) return tl::make_unexpected(ProducerError(ProducerError::Sealed{}));
  const std::uint64_t first = state_.next_sequence;
  // Must stay ahead of the loop: it is the last check that can refuse the batch, and nothing in
  // `state_` has changed yet.
  if (auto fits = check_sequences(prepared, first); !fits) {
    return tl::make_unexpected(fits.error());
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    Prepared& entry = prepared[i];
    // Set before the entry enters the buffer, because readers use the sequence after they have
    // released the lock.
    entry.snapshot->sequence = first + i;
    // Room is made entry by entry, so a batch can evict its own earlier entries by bytes: with a
    // budget of 100 and two entries costing 60 each, the second pushes out the first.
    evict_for(entry.cost, evicted);
    state_.buffered_bytes += entry.cost;
    state_.buffer.push_back(Buffered{std::move(entry.snapshot), entry.cost});
  }
  const std::uint64_t count = prepared.size();
  state_.next_sequence = first + count;
  return CaptureReceipt{first, state_.next_sequence, count, state_.dropped_snapshots};
}

tl::expected<void, ProducerError> SnapshotProducer::check_sequences(
    const std::vector<Prepared>& prepared, std::uint64_t first) {
  const std::uint64_t count = prepared.size();
  // Compares by subtraction because `first + count` could wrap around. Starting two below the
  // maximum, a batch of 2 passes and one of 3 is refused.
  if (first > snapshots::max_next_sequence || count > snapshots::max_next_sequence - first) {
    return tl::make_unexpected(ProducerError(ProducerError::SequenceExhausted{}));
  }
  // The sequence 0 the texts were measured with is one digit long.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    // A text measured at exactly 4194304 bytes still fits with sequence 7, but with sequence 10 it
    // would be 4194304 - 1 + 2 = 4194305 bytes and is refused.
    if (prepared[i].length - 1 + decimal_digits(first + i) > snapshots::max_snapshot_bytes) {
      return input("snapshot exceeds 4 MiB including its assigned sequence");
    }
  }
  return {};
}

// Drops the oldest entries until both limits leave room for one more of `cost`. The caller holds
// the lock. With capacity 3, budget 100 and entries costing 40, 30 and 20, a new cost of 45 evicts
// the 40: two entries and 50 bytes remain, and 50 + 45 fits.
void SnapshotProducer::evict_for(std::size_t cost, std::vector<Buffered>& evicted) {
  while (state_.buffer.size() >= capacity_ || state_.buffered_bytes + cost > max_buffer_bytes_) {
    state_.buffered_bytes -= state_.buffer.front().cost;
    evicted.push_back(std::move(state_.buffer.front()));
    state_.buffer.pop_front();
    ++state_.dropped_snapshots;
  }
}

// Buffered snapshots stay readable. Because of the lock, a racing commit is either counted in the
// returned sequence or refused afterwards; calling it again returns the same number.
std::uint64_t SnapshotProducer::seal() {
  std::lock_guard lock(mutex_);
  state_.sealed = true;
  return state_.next_sequence;
}

// Besides sealing, this empties the buffer but keeps the next sequence and does not count the
// released entries as dropped. Later history requests get empty pages, and `latest_bytes` reports
// Unavailable.
std::uint64_t SnapshotProducer::seal_and_release_history() {
  std::deque<Buffered> released;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    state_.sealed = true;
    state_.buffered_bytes = 0;
    released.swap(state_.buffer);
    next = state_.next_sequence;
  }
  return next;  // `released` frees the history here, outside the lock
}

ProducerStats SnapshotProducer::stats() const {
  std::lock_guard lock(mutex_);
  ProducerStats stats;
  stats.buffered_snapshots = state_.buffer.size();
  stats.buffered_bytes = state_.buffered_bytes;
  stats.dropped_snapshots = state_.dropped_snapshots;
  // With an empty buffer the oldest sequence equals the next one, the same convention as in
  // `select_history`.
  stats.oldest_sequence =
      state_.buffer.empty() ? state_.next_sequence : state_.buffer.front().snapshot->sequence;
  stats.next_sequence = state_.next_sequence;
  stats.sealed = state_.sealed;
  return stats;
}

bool SnapshotProducer::sealed() const {
  std::lock_guard lock(mutex_);
  return state_.sealed;
}

// Must match what `append_snapshot_json` writes, since the page limit is checked with it: a head
// of 40 bytes, sequence 123 and a tail of 200 give 243.
std::size_t SnapshotProducer::snapshot_json_size(const SharedSnapshot& snapshot) const {
  return snapshot_head_.size() + decimal_digits(snapshot.sequence) + snapshot.tail.size();
}

void SnapshotProducer::append_snapshot_json(std::string& out,
                                            const SharedSnapshot& snapshot) const {
  out += snapshot_head_;
  append_u64(out, snapshot.sequence);
  out += snapshot.tail;
}

std::string SnapshotProducer::snapshot_json(const SharedSnapshot& snapshot) const {
  std::string out;
  out.reserve(snapshot_json_size(snapshot));
  append_snapshot_json(out, snapshot);
  return out;
}

tl::expected<std::string, ProducerError> SnapshotProducer::descriptor_bytes() const {
  return descriptor_json_;
}

tl::expected<std::string, ProducerError> SnapshotProducer::latest_bytes() const {
  std::shared_ptr<const SharedSnapshot> newest;
  {
    std::lock_guard lock(mutex_);
    if (state_.buffer.empty()) {
      return tl::make_unexpected(ProducerError(ProducerError::Unavailable{}));
    }
    // The copied pointer keeps the snapshot alive if a capture evicts it while its text is being
    // built.
    newest = state_.buffer.back().snapshot;
  }
  return snapshot_json(*newest);
}

// `after` is the first sequence wanted, not the last one seen. With 5 to 9 buffered, after 3 and
// limit 2 give 5 and 6, `dropped_before` 5 and next sequence 7.
tl::expected<HistorySelection, ProducerError> SnapshotProducer::select_history(
    std::uint64_t after, std::uint64_t limit) const {
  if (limit < 1 || limit > max_history_limit) return input("limit must be between 1 and 256");
  HistorySelection selection;
  std::uint64_t start = 0;
  {
    std::lock_guard lock(mutex_);
    // Equality is allowed and means the reader has caught up: it gets an empty page with the same
    // next sequence.
    if (after > state_.next_sequence) return input("after must not exceed next_sequence");
    const std::uint64_t oldest =
        state_.buffer.empty() ? state_.next_sequence : state_.buffer.front().snapshot->sequence;
    selection.oldest_sequence = oldest;
    if (after < oldest) selection.dropped_before = oldest;
    start = std::max(after, oldest);
    // The buffer holds consecutive sequences from `oldest`; `start` lies in
    // [oldest, next_sequence], so the offset is within the buffer or at its end.
    const std::size_t first = static_cast<std::size_t>(start - oldest);
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(limit), state_.buffer.size() - first);
    selection.snapshots.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      selection.snapshots.push_back(state_.buffer[first + i].snapshot);
    }
  }
  std::size_t total =
      page_overhead_bytes + page_session_id_factor * descriptor_.source_session_id.size();
  for (std::size_t i = 0; i < selection.snapshots.size(); ++i) {
    total += snapshot_json_size(*selection.snapshots[i]) + 1;
    if (total > max_page_bytes) {
      // Keeps only the leading snapshots that fit. If 5 and 6 fit but 7 passes the limit, the page
      // ends at 6.
      selection.snapshots.resize(i);
      break;
    }
  }
  // This is where the following page starts, not the producer's own next sequence, so a snapshot
  // cut off above is the first one of the next request.
  selection.next_sequence =
      selection.snapshots.empty() ? start : selection.snapshots.back()->sequence + 1;
  return selection;
}

tl::expected<std::string, ProducerError> SnapshotProducer::history_bytes(
    std::uint64_t after, std::uint64_t limit) const {
  auto selection = select_history(after, limit);
  if (!selection) return tl::make_unexpected(selection.error());

  // The page is assembled from the kept texts: sized first, then copied.
  std::string session;
  json::write_string(session, descriptor_.source_session_id);
  // The size only serves the reserve; an estimate that is too low costs another allocation but
  // does not change the answer.
  std::size_t size = initial_output_bytes + session.size();
  for (const auto& snapshot : selection->snapshots) size += snapshot_json_size(*snapshot) + 1;
  std::string out;
  out.reserve(size);
  out += R"({"protocol_version":)";
  append_u64(out, snapshots::protocol_version);
  out += R"(,"source_session_id":)";
  out += session;
  out += R"(,"oldest_sequence":)";
  append_u64(out, selection->oldest_sequence);
  out += R"(,"next_sequence":)";
  append_u64(out, selection->next_sequence);
  out += R"(,"dropped_before":)";
  // A number tells the reader that it missed snapshots: with 5 as the oldest, after 3 writes 5 and
  // after 5 writes null.
  if (selection->dropped_before) {
    append_u64(out, *selection->dropped_before);
  } else {
    out += "null";
  }
  out += R"(,"snapshots":[)";
  for (std::size_t i = 0; i < selection->snapshots.size(); ++i) {
    if (i != 0) out += ',';
    append_snapshot_json(out, *selection->snapshots[i]);
  }
  out += "]}";
  return out;
}

}  // namespace wem::producer
