// The metadata endpoints under /api/experiments: their request records and
// one handler per route.
//
// Each handler decodes its inputs in request order (path parameter, then the
// query filter or the JSON body), calls exactly one engine operation with
// the decoded values unchanged, and answers the record as JSON (201 for the
// four creates, 200 otherwise) or the engine's error through ApiError. The
// first input that fails to decode ends the request with its plain-text
// rejection; the engine is then not called.
//
// Threading: the handlers call the engine directly and block while the
// repository's mutex is held, so they suit the runtime's worker threads. The
// statistics read is split in two: `read_stats` for the blocking pool and
// `stats_answer` for the handler that awaited it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/engine/engine.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

// --- Request records (unknown keys are ignored) -----------------------------

struct ProjectInput {
  std::string name;
};

struct ExperimentInput {
  std::string project_id;
  std::string name;
};

struct RunInput {
  std::string experiment_id;
  std::string name;
  std::optional<json::Value> config;  // absent and null alike
};

struct RunStatusInput {
  RunStatus status = RunStatus::created;
};

struct SourceInput {
  std::string run_id;
  std::string attempt_id;
  std::string role;
  std::string endpoint;
  std::optional<std::string> node_id;
  std::optional<std::int64_t> rank;
  std::uint64_t scrape_interval_ms = default_scrape_interval_ms;
  std::uint64_t timeout_ms = default_scrape_timeout_ms;
};

struct SourceStateInput {
  SourceState state = SourceState::discovered;
};

// Every member moved unchanged; the engine validates.
SourceRegistration to_registration(SourceInput input);

// The compact text stored as a run's configuration: null when absent, keys
// sorted, numbers with their request text.
std::string config_json_text(const std::optional<json::Value>& config);

// --- Raw request inputs the HTTP layer hands over ----------------------------

struct BodyRequest {
  std::optional<std::string_view> content_type;  // absent when the header is missing
  BodyRead body;
  // The text after "?" (empty when none): the few routes that take options
  // beside their body read them there.
  std::string_view query{};
};

// --- Handlers ----------------------------------------------------------------

// GET /api/experiments/projects (the query string is not read).
Answer projects(Engine& engine);
// POST /api/experiments/projects.
Answer create_project(Engine& engine, const BodyRequest& request);
// GET /api/experiments/experiments?project_id=...
Answer experiments(Engine& engine, std::string_view query);
// POST /api/experiments/experiments.
Answer create_experiment(Engine& engine, const BodyRequest& request);
// GET /api/experiments/runs?experiment_id=...
Answer runs(Engine& engine, std::string_view query);
// POST /api/experiments/runs.
Answer create_run(Engine& engine, const BodyRequest& request);
// PATCH /api/experiments/runs/:run_id; `raw_run_id` is the segment as sent.
Answer update_run(Engine& engine, std::string_view raw_run_id, const BodyRequest& request);
// GET /api/experiments/sources?run_id=...; `experiment_id=...` keeps the
// sources of that experiment's runs (with `run_id` too: of that run, if it
// is one of them).
Answer sources(Engine& engine, std::string_view query);
// POST /api/experiments/sources.
Answer register_source(Engine& engine, const BodyRequest& request);
// PATCH /api/experiments/sources/:source_id.
Answer update_source(Engine& engine, std::string_view raw_source_id, const BodyRequest& request);

// The blocking half of GET /api/experiments/stats: the counts converted to
// their JSON value. Run it on the blocking pool.
EngineResult<json::Value> read_stats(Engine& engine);
// The answer for what `read_stats` (through the blocking helper) delivered;
// a failed blocking task arrives as EngineError::runtime.
Answer stats_answer(EngineResult<json::Value> result);

}  // namespace wem::server

// --- JSON readers --------------------------------------------------------------

template <>
struct wem::json::RecordInfo<wem::server::ProjectInput> : RecordDefaults {
  using T = wem::server::ProjectInput;
  static constexpr std::string_view name = "ProjectInput";
  static constexpr auto fields = std::tuple{field("name", &T::name)};
};

template <>
struct wem::json::RecordInfo<wem::server::ExperimentInput> : RecordDefaults {
  using T = wem::server::ExperimentInput;
  static constexpr std::string_view name = "ExperimentInput";
  static constexpr auto fields =
      std::tuple{field("project_id", &T::project_id), field("name", &T::name)};
};

template <>
struct wem::json::RecordInfo<wem::server::RunInput> : RecordDefaults {
  using T = wem::server::RunInput;
  static constexpr std::string_view name = "RunInput";
  static constexpr auto fields =
      std::tuple{field("experiment_id", &T::experiment_id), field("name", &T::name),
                 field("config", &T::config).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::server::RunStatusInput> : RecordDefaults {
  using T = wem::server::RunStatusInput;
  static constexpr std::string_view name = "RunStatusInput";
  static constexpr auto fields = std::tuple{field("status", &T::status)};
};

template <>
struct wem::json::RecordInfo<wem::server::SourceInput> : RecordDefaults {
  using T = wem::server::SourceInput;
  static constexpr std::string_view name = "SourceInput";
  // node_id and rank may be left out of an object but not out of an array.
  static constexpr auto fields =
      std::tuple{field("run_id", &T::run_id),
                 field("attempt_id", &T::attempt_id),
                 field("role", &T::role),
                 field("endpoint", &T::endpoint),
                 field("node_id", &T::node_id),
                 field("rank", &T::rank),
                 field("scrape_interval_ms", &T::scrape_interval_ms).defaulted(),
                 field("timeout_ms", &T::timeout_ms).defaulted()};
};

template <>
struct wem::json::RecordInfo<wem::server::SourceStateInput> : RecordDefaults {
  using T = wem::server::SourceStateInput;
  static constexpr std::string_view name = "SourceStateInput";
  static constexpr auto fields = std::tuple{field("state", &T::state)};
};
