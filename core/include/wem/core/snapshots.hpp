// The snapshot pull protocol: the records a source serves and the engine
// reads (an observation, a session's identity, a history page), the form in
// which the engine keeps an observation, and the validators that hold the
// protocol's limits.
//
// Reading only establishes shape and types; whether a record is acceptable
// (versions, identifiers, sequence order, sizes) is decided by the validators
// below, which every caller runs before it trusts a record.
//
// Records are plain values owning their texts, maps and lists. Readers and
// writers keep no state; any number of threads may use them at once on
// distinct records (or on one record, read only). Reading reports every fault
// as a `json::Error`; writing cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/limits.hpp"
#include "wem/core/protocol_error.hpp"

namespace wem {

// One observation of one source session.
struct StateSnapshot {
  std::string source_session_id;
  std::uint64_t sequence = 0;
  std::int64_t observed_at_ns = 0;
  std::uint32_t schema_version = 1;
  json::SortedMap<std::int64_t> axes;
  json::Value state;  // acceptable only as an object; reading admits any value

  // Reads one document; only white space may follow it.
  static tl::expected<StateSnapshot, json::Error> deserialize(std::string_view text);
  std::string serialize() const;  // compact text, members in declaration order
  json::Value to_value() const;   // free value, members sorted by key

  bool operator==(const StateSnapshot&) const = default;
};

// The identity of one source session (the descriptor a source serves).
struct SnapshotDescriptor {
  std::uint32_t protocol_version = 0;
  std::string source_session_id;
  std::string project;
  std::string experiment;
  std::string run_id;
  std::string attempt_id;
  std::string role;
  // Null when absent from an object; the array form must still hold them.
  std::optional<std::int64_t> rank;
  std::optional<std::string> node_id;
  std::optional<std::uint32_t> pid;
  json::SortedMap<std::string> labels;
  std::uint32_t schema_version = 1;

  static tl::expected<SnapshotDescriptor, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;

  bool operator==(const SnapshotDescriptor&) const = default;
};

// One page of a session's observations.
struct SnapshotHistoryResponse {
  std::uint32_t protocol_version = 0;
  std::string source_session_id;
  std::uint64_t oldest_sequence = 0;
  std::uint64_t next_sequence = 0;
  std::optional<std::uint64_t> dropped_before;
  std::vector<StateSnapshot> snapshots;

  static tl::expected<SnapshotHistoryResponse, json::Error> deserialize(std::string_view text);
  std::string serialize() const;
  json::Value to_value() const;

  bool operator==(const SnapshotHistoryResponse&) const = default;
};

// An observation as the engine keeps it. Written only: its observation's
// members stand inline after `ingested_at_ns`, so it is one flat object; the
// engine rebuilds it from a row and the observation's stored compact text.
struct StoredSnapshot {
  std::int64_t id = 0;
  std::string run_id;
  std::string source_id;
  std::int64_t ingested_at_ns = 0;
  StateSnapshot snapshot;

  std::string serialize() const;
  json::Value to_value() const;

  bool operator==(const StoredSnapshot&) const = default;
};

namespace snapshots {

// Protocol limits. Byte counts are UTF-8 bytes of the text as received.
inline constexpr std::uint32_t protocol_version = 1;
inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::size_t max_identifier_bytes = 4096;
inline constexpr std::size_t max_field_path_bytes = 4096;
// One below the signed maximum, so that the sequence after the last
// observation, which becomes the store's cursor, still fits a signed column.
inline constexpr std::uint64_t max_sequence = 9223372036854775806ULL;
inline constexpr std::uint64_t max_next_sequence = 9223372036854775807ULL;
inline constexpr std::size_t max_axes = 64;
inline constexpr std::size_t max_state_nodes = 100000;
inline constexpr std::size_t max_state_depth = 64;
inline constexpr std::size_t max_snapshot_bytes = 4194304;  // compact text of one observation
inline constexpr std::size_t max_history_snapshots = 256;
inline constexpr std::size_t max_history_bytes = max_message_bytes;  // compact text of one page

// The default axis of a series query: a new "wall_time" on every call.
std::string default_snapshot_axis();

// Each validator returns the first failing check of its fixed order and
// leaves its argument untouched. Stateless; safe from any thread.

// Session id, schema and state shape, sequence range, axis count, then a walk
// of the state (node count, nesting depth, number texts) and the compact size.
tl::expected<void, ProtocolError> validate_state_snapshot(const StateSnapshot& snapshot);

// Versions, then the six identity texts (blank, then length, field by field).
tl::expected<void, ProtocolError> validate_snapshot_descriptor(
    const SnapshotDescriptor& descriptor);

// Version, session, page length, sequence bounds, then each observation
// (validated as above, same session, consecutive), next_sequence and size.
tl::expected<void, ProtocolError> validate_snapshot_history_response(
    const SnapshotHistoryResponse& page);
// The same, also handing back each observation's compact text (the text the
// size checks measure), so that a caller storing them need not write them
// again. `compact_texts` is filled only on success.
tl::expected<void, ProtocolError> validate_snapshot_history_response(
    const SnapshotHistoryResponse& page, std::vector<std::string>& compact_texts);

// A field path: empty (the whole state) or a JSON Pointer of "/"-separated
// segments with "~0"/"~1" escapes, at most `max_field_path_bytes` long.
// Fails only with `ProtocolError::InvalidSnapshot`.
tl::expected<void, ProtocolError> validate_snapshot_pointer(std::string_view path);

}  // namespace snapshots
}  // namespace wem

template <>
struct wem::json::RecordInfo<wem::StateSnapshot> : RecordDefaults {
  using T = wem::StateSnapshot;
  static constexpr std::string_view name = "StateSnapshot";
  static constexpr auto fields = std::tuple{field("source_session_id", &T::source_session_id),
                                            field("sequence", &T::sequence),
                                            field("observed_at_ns", &T::observed_at_ns),
                                            field("schema_version", &T::schema_version).defaulted(),
                                            field("axes", &T::axes).defaulted(),
                                            field("state", &T::state)};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotDescriptor> : RecordDefaults {
  using T = wem::SnapshotDescriptor;
  static constexpr std::string_view name = "SnapshotDescriptor";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &T::protocol_version),
                 field("source_session_id", &T::source_session_id),
                 field("project", &T::project),
                 field("experiment", &T::experiment),
                 field("run_id", &T::run_id),
                 field("attempt_id", &T::attempt_id),
                 field("role", &T::role),
                 field("rank", &T::rank),
                 field("node_id", &T::node_id),
                 field("pid", &T::pid),
                 field("labels", &T::labels).defaulted(),
                 field("schema_version", &T::schema_version).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::SnapshotHistoryResponse> : RecordDefaults {
  using T = wem::SnapshotHistoryResponse;
  static constexpr std::string_view name = "SnapshotHistoryResponse";
  static constexpr auto fields = std::tuple{field("protocol_version", &T::protocol_version),
                                            field("source_session_id", &T::source_session_id),
                                            field("oldest_sequence", &T::oldest_sequence),
                                            field("next_sequence", &T::next_sequence),
                                            field("dropped_before", &T::dropped_before),
                                            field("snapshots", &T::snapshots)};
};

template <>
struct wem::json::RecordInfo<wem::StoredSnapshot> : RecordDefaults {
  using T = wem::StoredSnapshot;
  static constexpr std::string_view name = "StoredSnapshot";
  static constexpr auto fields = std::tuple{
      field("id", &T::id), field("run_id", &T::run_id), field("source_id", &T::source_id),
      field("ingested_at_ns", &T::ingested_at_ns), field("snapshot", &T::snapshot).flatten()};
};
