// The HTTP side of the pull protocol: the answers of the four routes that a
// source serves over its producer.
//
//   GET/HEAD /v1/snapshots/descriptor   200 with the descriptor
//   GET/HEAD /v1/snapshots/latest       200 with the newest snapshot, 503 before the first
//   GET/HEAD /v1/snapshots/history      200 with a page, 400 on a bad query
//   GET/HEAD /healthz                   200 {"sealed":bool,"status":"ok"}
//
// Other methods on these paths get 405 with Allow "GET, HEAD" and a JSON
// error; other paths 404 {"error":"route not found"}. Every answer, errors
// included, carries the two cache headers of `no_cache`. HEAD answers the
// GET status and headers without the body (the HTTP server drops it).
//
// Thread-safety: the functions are pure or read the producer through its own
// lock; the router built by `SnapshotProducer::router` may be shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/producer/producer.hpp"
#include "wem/runtime/http_answer.hpp"

namespace wem::producer {

inline constexpr std::string_view descriptor_path = "/v1/snapshots/descriptor";
inline constexpr std::string_view latest_path = "/v1/snapshots/latest";
inline constexpr std::string_view history_path = "/v1/snapshots/history";
inline constexpr std::string_view health_path = "/healthz";

// The URL query of the history route: only `after` and `limit`, each at most
// once, each a decimal that fits 64 bits unsigned.
struct HistoryQuery {
  std::uint64_t after = 0;
  std::uint64_t limit = default_history_limit;
};
// Empty (unexpected) when the query does not decode; the caller answers with
// the fixed history-query text.
tl::expected<HistoryQuery, std::monostate> parse_history_query(std::string_view query);

// 200 application/json with the bytes, or the error's status (Input 400,
// Sealed 409, SequenceExhausted 507, Unavailable 503) and its JSON error.
runtime::Answer raw_response(tl::expected<std::string, ProducerError> result);
// `status` with {"error": text} as application/json.
runtime::Answer json_error(int status, std::string_view text);
// Sets Cache-Control "no-store, no-cache, must-revalidate" and Pragma
// "no-cache", replacing earlier values.
void no_cache(runtime::Answer& answer);
// 404 "route not found" and 405 "only GET and HEAD are supported" (the latter
// with Allow "GET, HEAD"), before `no_cache`.
runtime::Answer not_found();
runtime::Answer method_not_allowed();

}  // namespace wem::producer
