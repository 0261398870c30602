#include "wem/core/snapshots.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "wem/core/snapshot_reads.hpp"
#include "wem/core/text.hpp"

namespace wem {

WEM_RECORD_READER(StateSnapshot, whitespace_only)
WEM_RECORD_READER(SnapshotDescriptor, whitespace_only)
WEM_RECORD_READER(SnapshotHistoryResponse, whitespace_only)
WEM_RECORD_READER(SnapshotLatestRequest, whitespace_only)
WEM_RECORD_READER(SnapshotHistoryRequest, whitespace_only)
WEM_RECORD_READER(SnapshotQueryRequest, whitespace_only)
WEM_RECORD_READER(SnapshotDiffRequest, whitespace_only)
WEM_RECORD_READER(ChartCatalogRequest, whitespace_only)
WEM_RECORD_READER(ChartLinesRequest, whitespace_only)

WEM_RECORD_WRITERS(StateSnapshot)
WEM_RECORD_WRITERS(SnapshotDescriptor)
WEM_RECORD_WRITERS(SnapshotHistoryResponse)
WEM_RECORD_WRITERS(StoredSnapshot)
WEM_RECORD_WRITERS(SnapshotLatestRequest)
WEM_RECORD_WRITERS(SnapshotLatestResponse)
WEM_RECORD_WRITERS(SnapshotHistoryRequest)
WEM_RECORD_WRITERS(SnapshotHistoryPage)
WEM_RECORD_WRITERS(SnapshotQueryRequest)
WEM_RECORD_WRITERS(SnapshotQuerySeries)
WEM_RECORD_WRITERS(SnapshotQueryResponse)
WEM_RECORD_WRITERS(SnapshotDiffRequest)
WEM_RECORD_WRITERS(SnapshotChange)
WEM_RECORD_WRITERS(SnapshotDiffResponse)
WEM_RECORD_WRITERS(ChartCatalogRequest)
WEM_RECORD_WRITERS(ChartRunInfo)
WEM_RECORD_WRITERS(ChartMetricSource)
WEM_RECORD_WRITERS(ChartMetric)
WEM_RECORD_WRITERS(ChartCatalogResponse)
WEM_RECORD_WRITERS(ChartLinesRequest)
WEM_RECORD_WRITERS(ChartLineRecord)
WEM_RECORD_WRITERS(ChartLine)
WEM_RECORD_WRITERS(ChartLinesResponse)

namespace snapshots {

// The limit texts below spell the numbers out; keep them with the constants.
static_assert(max_identifier_bytes == 4096 && max_state_nodes == 100000 && max_state_depth == 64 &&
              max_snapshot_bytes == 4 * 1024 * 1024 && max_history_snapshots == 256 &&
              max_history_bytes == 16 * 1024 * 1024);

std::string default_snapshot_axis() { return "wall_time"; }

namespace {

using Result = tl::expected<void, ProtocolError>;

tl::unexpected<ProtocolError> invalid(std::string message) {
  return tl::make_unexpected(ProtocolError::invalid_snapshot(std::move(message)));
}

// A state number must be usable by the chart index and the series query as
// it is: a 64-bit integer, or a fraction/exponent literal of a finite double.
// Integer literals beyond 64 bits and literals that overflow a double are
// kept by the reader as text, so they are refused here.
bool is_acceptable_number(const json::Value& v) {
  const std::string_view text = v.number_text();
  if (json::parse_i64(text) || json::parse_u64(text)) return true;
  if (text.find_first_of(".eE") == std::string_view::npos) return false;
  std::optional<double> d = v.to_f64();
  return d && std::isfinite(*d);
}

// Walks the state with an explicit stack so that a hostile state is refused by
// count and depth without deep recursion. The most recently pushed value is
// taken first; which message a state that breaks several rules gets depends
// on that order, so it is part of the contract.
Result walk_state(const json::Value& state) {
  struct Pending {
    const json::Value* value;
    std::size_t depth;
  };
  std::vector<Pending> stack;
  stack.push_back({&state, 0});
  std::size_t visited = 0;
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    if (visited == max_state_nodes) return invalid("state exceeds 100000 JSON nodes");
    if (top.depth > max_state_depth) return invalid("JSON nesting exceeds 64 levels");
    const json::Value& v = *top.value;
    switch (v.kind()) {
      case json::Value::Kind::number:
        if (!is_acceptable_number(v))
          return invalid("state numbers must be signed/unsigned 64-bit integers or finite floats");
        break;
      case json::Value::Kind::array:
        for (const json::Value& element : v.as_array()) stack.push_back({&element, top.depth + 1});
        break;
      case json::Value::Kind::object:
        for (const auto& member : v.as_object()) stack.push_back({&member.value, top.depth + 1});
        break;
      default: break;
    }
    ++visited;
  }
  return {};
}

// Validates one observation and yields the length of its compact text, which
// the page check reuses instead of writing every observation a second time.
// `buffer` is scratch space kept across the observations of a page.
tl::expected<std::size_t, ProtocolError> check_state_snapshot(const StateSnapshot& s,
                                                              std::string& buffer) {
  if (is_blank(s.source_session_id))
    return tl::make_unexpected(ProtocolError::empty("source_session_id"));
  if (s.source_session_id.size() > max_identifier_bytes)
    return invalid("session identifier exceeds 4096 bytes");
  if (s.schema_version != schema_version || !s.state.is_object())
    return invalid("schema_version must be 1 and state must be an object");
  if (s.sequence > max_sequence) return invalid("sequence exceeds durable cursor range");
  if (s.axes.size() > max_axes)
    return tl::make_unexpected(ProtocolError(ProtocolError::TooManyAxes{}));
  if (auto walked = walk_state(s.state); !walked) return tl::make_unexpected(walked.error());
  // Written only after the walk has bounded the depth, since the writer
  // recurses.
  buffer.clear();
  json::append_json(buffer, s);
  if (buffer.size() > max_snapshot_bytes) return invalid("snapshot exceeds 4 MiB");
  return buffer.size();
}

}  // namespace

Result validate_state_snapshot(const StateSnapshot& snapshot) {
  std::string buffer;
  auto checked = check_state_snapshot(snapshot, buffer);
  if (!checked) return tl::make_unexpected(checked.error());
  return {};
}

Result validate_snapshot_descriptor(const SnapshotDescriptor& d) {
  if (d.protocol_version != protocol_version)
    return tl::make_unexpected(
        ProtocolError(ProtocolError::UnsupportedVersion{d.protocol_version}));
  if (d.schema_version != schema_version) return invalid("unsupported schema_version");
  const struct {
    const char* name;
    const std::string& text;
  } identity[] = {{"source_session_id", d.source_session_id},
                  {"project", d.project},
                  {"experiment", d.experiment},
                  {"run_id", d.run_id},
                  {"attempt_id", d.attempt_id},
                  {"role", d.role}};
  for (const auto& field : identity) {
    if (is_blank(field.text)) return tl::make_unexpected(ProtocolError::empty(field.name));
    if (field.text.size() > max_identifier_bytes)
      return invalid("descriptor identifier exceeds 4096 bytes");
  }
  return {};
}

Result validate_snapshot_history_response(const SnapshotHistoryResponse& page) {
  std::vector<std::string> texts;
  return validate_snapshot_history_response(page, texts);
}

Result validate_snapshot_history_response(const SnapshotHistoryResponse& page,
                                          std::vector<std::string>& compact_texts) {
  if (page.protocol_version != protocol_version)
    return tl::make_unexpected(
        ProtocolError(ProtocolError::UnsupportedVersion{page.protocol_version}));
  if (is_blank(page.source_session_id))
    return tl::make_unexpected(ProtocolError::empty("source_session_id"));
  if (page.snapshots.size() > max_history_snapshots)
    return invalid("history page exceeds 256 snapshots");
  if (page.oldest_sequence > page.next_sequence || page.next_sequence > max_next_sequence)
    return tl::make_unexpected(ProtocolError(ProtocolError::InvalidNextSequence{}));
  if (page.dropped_before && *page.dropped_before != page.oldest_sequence)
    return invalid("dropped_before must equal oldest_sequence");

  std::vector<std::string> texts(page.snapshots.size());
  std::size_t snapshot_bytes = 0;
  for (std::size_t i = 0; i < page.snapshots.size(); ++i) {
    const StateSnapshot& s = page.snapshots[i];
    auto checked = check_state_snapshot(s, texts[i]);
    if (!checked) return tl::make_unexpected(checked.error());
    snapshot_bytes += *checked;
    if (s.source_session_id != page.source_session_id)
      return tl::make_unexpected(ProtocolError(ProtocolError::SessionMismatch{}));
    // A validated sequence is at most 2^63 - 2, so the successor cannot wrap.
    if (s.sequence < page.oldest_sequence ||
        (i > 0 && s.sequence != page.snapshots[i - 1].sequence + 1))
      return tl::make_unexpected(ProtocolError(ProtocolError::NonIncreasingSequence{}));
  }
  if (!page.snapshots.empty() && page.next_sequence != page.snapshots.back().sequence + 1)
    return tl::make_unexpected(ProtocolError(ProtocolError::InvalidNextSequence{}));

  // The page's compact text is its envelope with an empty list, plus every
  // observation's text and the commas between them: measured exactly without
  // writing up to 16 MiB a second time.
  SnapshotHistoryResponse envelope;
  envelope.protocol_version = page.protocol_version;
  envelope.source_session_id = page.source_session_id;
  envelope.oldest_sequence = page.oldest_sequence;
  envelope.next_sequence = page.next_sequence;
  envelope.dropped_before = page.dropped_before;
  std::size_t total = envelope.serialize().size() + snapshot_bytes;
  if (!page.snapshots.empty()) total += page.snapshots.size() - 1;
  if (total > max_history_bytes) return invalid("history page exceeds 16 MiB");
  compact_texts = std::move(texts);
  return {};
}

Result validate_snapshot_pointer(std::string_view path) {
  constexpr const char* not_a_pointer = "field path must be an RFC 6901 JSON pointer";
  if (path.size() > max_field_path_bytes) return invalid(not_a_pointer);
  if (path.empty()) return {};
  if (path.front() != '/') return invalid(not_a_pointer);
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '~') continue;
    if (i + 1 >= path.size() || (path[i + 1] != '0' && path[i + 1] != '1'))
      return invalid("invalid JSON pointer escape");
    ++i;
  }
  return {};
}

}  // namespace snapshots
}  // namespace wem
