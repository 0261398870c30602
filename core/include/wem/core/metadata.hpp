// The metadata records (projects, experiments, runs, sources), their life-cycle
// enumerations and the non-blank name check.
//
// Records are plain owned values with JSON writers only (members in
// declaration order through `json::to_json`, sorted by key through
// `json::to_value`; absent optionals are written as null). The two
// enumerations also have JSON readers: a text, or an object with that text as
// its only key and null as its value; anything else is refused with
// "unknown variant `x`, expected one of `created`, ...".
//
// Thread-safety: every function here may be called from any thread; none
// keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/protocol_error.hpp"

namespace wem {

// ---------------------------------------------------------------------------
// Enumerations. Their texts are what JSON and the metadata database hold.

enum class RunStatus : std::uint8_t { created, running, finished, failed, cancelled };

enum class SourceState : std::uint8_t { discovered, active, stale, draining, ended, lost };

std::string_view to_string(RunStatus status);
std::string_view to_string(SourceState state);

// Exact, case-sensitive; empty for any other text.
std::optional<RunStatus> run_status_from_string(std::string_view text);
std::optional<SourceState> source_state_from_string(std::string_view text);

// For texts read back from storage, where a row must never fail over its
// status: anything unknown counts as the initial value (`created`,
// `discovered`).
RunStatus parse_run_status_lenient(std::string_view text);
SourceState parse_source_state_lenient(std::string_view text);

// ---------------------------------------------------------------------------
// Records

struct Project {
  std::string id;    // "project_" + 32 hex digits
  std::string name;  // trimmed; unique among projects
  std::int64_t created_at_ns = 0;
};

struct Experiment {
  std::string id;          // "experiment_" + 32 hex digits
  std::string project_id;  // as the caller passed it
  std::string name;        // trimmed; unique within its project
  std::int64_t created_at_ns = 0;
};

struct Run {
  std::string id;             // "run_" + 32 hex digits
  std::string experiment_id;  // as the caller passed it
  std::string name;           // trimmed; not unique
  RunStatus status = RunStatus::created;
  std::string config_json;  // JSON text kept verbatim; written as a JSON string
  std::int64_t created_at_ns = 0;
  std::int64_t updated_at_ns = 0;  // last status change; == created_at_ns until then
};

struct Source {
  std::string id;  // "source_" + 32 hex digits
  std::string run_id;
  std::string attempt_id;
  std::string role;
  std::string endpoint;  // base URL; unique together with run_id
  std::optional<std::string> node_id;
  std::optional<std::int64_t> rank;
  SourceState state = SourceState::discovered;
  std::optional<std::string> source_session_id;  // absent until the first success
  std::optional<std::int64_t> last_success_at_ns;
  std::optional<std::string> last_error;  // cleared by the next success
  std::uint64_t scrape_interval_ms = 0;
  std::uint64_t timeout_ms = 0;
  std::optional<json::Value> descriptor;  // last stored descriptor, as a free value
};

// What registering a source supplies. No JSON form; the callers that take it
// from outside fill in the defaults below when the interval or timeout is
// left out.
struct SourceRegistration {
  std::string run_id;
  std::string attempt_id;
  std::string role;
  std::string endpoint;
  std::optional<std::string> node_id;
  std::optional<std::int64_t> rank;
  std::uint64_t scrape_interval_ms = 0;
  std::uint64_t timeout_ms = 0;
};

inline constexpr std::uint64_t default_scrape_interval_ms = 1000;
inline constexpr std::uint64_t default_scrape_timeout_ms = 5000;

struct EngineStats {
  std::uint64_t projects = 0;
  std::uint64_t experiments = 0;
  std::uint64_t runs = 0;
  std::uint64_t sources = 0;
  std::uint64_t active_sources = 0;  // sources in state `active`
  std::uint64_t snapshots = 0;
  std::uint64_t cursor_gaps = 0;
  std::uint64_t scrape_failures = 0;  // since the engine was opened; not persisted
};

// ---------------------------------------------------------------------------
// Names

// Succeeds when `value` keeps at least one character after Unicode white
// space is trimmed from both ends; else ProtocolError::Empty carrying `label`,
// which must be a static text (the error keeps the pointer). `value` itself
// is not changed; callers store the trimmed text themselves.
tl::expected<void, ProtocolError> validate_name(const char* label, std::string_view value);

}  // namespace wem

// ---------------------------------------------------------------------------
// JSON forms

template <>
struct wem::json::EnumInfo<wem::RunStatus> {
  static constexpr std::array<std::string_view, 5> names = {"created", "running", "finished",
                                                            "failed", "cancelled"};
};

template <>
struct wem::json::EnumInfo<wem::SourceState> {
  static constexpr std::array<std::string_view, 6> names = {"discovered", "active", "stale",
                                                            "draining",   "ended",  "lost"};
};

template <>
struct wem::json::RecordInfo<wem::Project> : RecordDefaults {
  using T = wem::Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                            field("created_at_ns", &T::created_at_ns)};
};

template <>
struct wem::json::RecordInfo<wem::Experiment> : RecordDefaults {
  using T = wem::Experiment;
  static constexpr std::string_view name = "Experiment";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("project_id", &T::project_id), field("name", &T::name),
                 field("created_at_ns", &T::created_at_ns)};
};

template <>
struct wem::json::RecordInfo<wem::Run> : RecordDefaults {
  using T = wem::Run;
  static constexpr std::string_view name = "Run";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("experiment_id", &T::experiment_id),
                                            field("name", &T::name),
                                            field("status", &T::status),
                                            field("config_json", &T::config_json),
                                            field("created_at_ns", &T::created_at_ns),
                                            field("updated_at_ns", &T::updated_at_ns)};
};

template <>
struct wem::json::RecordInfo<wem::Source> : RecordDefaults {
  using T = wem::Source;
  static constexpr std::string_view name = "Source";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("run_id", &T::run_id),
                                            field("attempt_id", &T::attempt_id),
                                            field("role", &T::role),
                                            field("endpoint", &T::endpoint),
                                            field("node_id", &T::node_id),
                                            field("rank", &T::rank),
                                            field("state", &T::state),
                                            field("source_session_id", &T::source_session_id),
                                            field("last_success_at_ns", &T::last_success_at_ns),
                                            field("last_error", &T::last_error),
                                            field("scrape_interval_ms", &T::scrape_interval_ms),
                                            field("timeout_ms", &T::timeout_ms),
                                            field("descriptor", &T::descriptor)};
};

template <>
struct wem::json::RecordInfo<wem::EngineStats> : RecordDefaults {
  using T = wem::EngineStats;
  static constexpr std::string_view name = "EngineStats";
  static constexpr auto fields = std::tuple{field("projects", &T::projects),
                                            field("experiments", &T::experiments),
                                            field("runs", &T::runs),
                                            field("sources", &T::sources),
                                            field("active_sources", &T::active_sources),
                                            field("snapshots", &T::snapshots),
                                            field("cursor_gaps", &T::cursor_gaps),
                                            field("scrape_failures", &T::scrape_failures)};
};
