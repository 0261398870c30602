/*
 * Answers the JSON routes for projects, experiments, runs, sources and stats. A handler with input
 * decodes it first, returns the decoder's ready-made rejection if that fails, and only then calls
 * the engine; record_answer and list_answer turn the engine's result or error into the HTTP
 * answer. These calls run on the caller's own thread. Stats are split into read_stats and
 * stats_answer, so that the read can run on one thread and the answer be made on another.
 */
#include "wem/server/metadata.hpp"

#include <utility>
#include <vector>

#include "wem/core/json_record.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/query.hpp"

namespace wem::server {

namespace {

// A record answered alone, or the engine's error.
template <class T>
Answer record_answer(int status, EngineResult<T> result) {
  if (!result) return ApiError(std::move(result.error())).into_response();
  return json_answer(status, json::to_value(*result));
}

// A list answered as {"<key>": [...]}, or the engine's error.
template <class T>
Answer list_answer(std::string_view key, EngineResult<std::vector<T>> result) {
  if (!result) return ApiError(std::move(result.error())).into_response();
  std::vector<json::Object::Member> members;
  members.push_back({std::string(key), json::to_value(*result)});
  return json_answer(status_ok, json::Value(json::Object::from_members(std::move(members))));
}

// The view borrows the string inside `s`, so the filter must stay alive until the engine call
// returns. An absent filter stays absent rather than becoming empty text.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

// Takes the input by value so that its strings are moved, not copied. A field added to SourceInput
// reaches the engine only once it is also assigned here.
SourceRegistration to_registration(SourceInput input) {
  SourceRegistration r;
  r.run_id = std::move(input.run_id);
  r.attempt_id = std::move(input.attempt_id);
  r.role = std::move(input.role);
  r.endpoint = std::move(input.endpoint);
  r.node_id = std::move(input.node_id);
  r.rank = input.rank;
  r.scrape_interval_ms = input.scrape_interval_ms;
  r.timeout_ms = input.timeout_ms;
  return r;
}

// An absent config becomes the text of a default-built json::Value, so the engine is handed JSON
// text in either case.
std::string config_json_text(const std::optional<json::Value>& config) {
  return config ? json::to_string(*config) : json::to_string(json::Value());
}

Answer projects(Engine& engine) { return list_answer("projects", engine.list_projects()); }

Answer create_project(Engine& engine, const BodyRequest& request) {
  auto input = decode_json_request<ProjectInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_created, engine.create_project(input->name));
}

Answer experiments(Engine& engine, std::string_view query) {
  auto filter = decode_query_filter(query, "project_id");
  if (!filter) return std::move(filter.error());
  return list_answer("experiments", engine.list_experiments(as_view(*filter)));
}

Answer create_experiment(Engine& engine, const BodyRequest& request) {
  auto input = decode_json_request<ExperimentInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_created, engine.create_experiment(input->project_id, input->name));
}

Answer runs(Engine& engine, std::string_view query) {
  auto filter = decode_query_filter(query, "experiment_id");
  if (!filter) return std::move(filter.error());
  return list_answer("runs", engine.list_runs(as_view(*filter)));
}

Answer create_run(Engine& engine, const BodyRequest& request) {
  auto input = decode_json_request<RunInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_created, engine.create_run(input->experiment_id, input->name,
                                                         config_json_text(input->config)));
}

Answer update_run(Engine& engine, std::string_view raw_run_id, const BodyRequest& request) {
  // The path is decoded before the body, so a request with both wrong is answered for its run id.
  auto run_id = decode_path_param(raw_run_id, "run_id");
  if (!run_id) return std::move(run_id.error());
  auto input = decode_json_request<RunStatusInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_ok, engine.update_run_status(*run_id, input->status));
}

Answer sources(Engine& engine, std::string_view query) {
  // Both filters are decoded before the engine is called, so a bad `experiment_id` is refused even
  // when `run_id` is good.
  auto filter = decode_query_filter(query, "run_id");
  if (!filter) return std::move(filter.error());
  auto experiment = decode_query_filter(query, "experiment_id");
  if (!experiment) return std::move(experiment.error());
  if (!*experiment) return list_answer("sources", engine.list_sources(as_view(*filter)));
  auto listed = engine.list_experiment_sources(**experiment);
  // The engine call takes only the experiment, so the run is matched here: sources of runs a, b, a
  // with `run_id=a` leave two, in their order. A failed listing skips this step and is answered
  // below as its error.
  if (listed && *filter)
    std::erase_if(*listed, [&run = **filter](const Source& s) { return s.run_id != run; });
  return list_answer("sources", std::move(listed));
}

Answer register_source(Engine& engine, const BodyRequest& request) {
  auto input = decode_json_request<SourceInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_created, engine.register_source(to_registration(std::move(*input))));
}

Answer update_source(Engine& engine, std::string_view raw_source_id, const BodyRequest& request) {
  auto source_id = decode_path_param(raw_source_id, "source_id");
  if (!source_id) return std::move(source_id.error());
  auto input = decode_json_request<SourceStateInput>(request.content_type, request.body);
  if (!input) return std::move(input.error());
  return record_answer(status_ok, engine.update_source_state(*source_id, input->state));
}

// Converts to JSON here too, so the router's blocking thread does that work along with the read.
EngineResult<json::Value> read_stats(Engine& engine) {
  auto stats = engine.stats();
  if (!stats) return tl::make_unexpected(std::move(stats.error()));
  return json::to_value(*stats);
}

// Also takes failures from outside the engine: the router passes a failed blocking run in as an
// EngineError.
Answer stats_answer(EngineResult<json::Value> result) {
  if (!result) return ApiError(std::move(result.error())).into_response();
  return json_answer(status_ok, *result);
}

}  // namespace wem::server
