// The table and view endpoints: table catalog, rows and summary, and the
// snapshot record and aggregate views. They follow the snapshot endpoints
// (decode, blocking read, answer) with two differences:
//   1. a body that cannot be decoded is answered 400 with the JSON error
//      {"error":"invalid input: " + the framework's text} (not 415, 413 or
//      422 in plain text);
//   2. each read checks its `TableReadControl` (made by `run_read`,
//      read_runner.hpp) throughout: past the control's deadline it fails
//      with "table read exceeded 30 seconds; ...", and once the control is
//      cancelled (its client left) it ends at its next check with "table
//      read cancelled", which nobody receives, and frees its thread.
// The answer is the response record as a free JSON value (keys sorted at
// every depth), or the engine's error through ApiError.
//
// Threading: the decode steps are pure; a `TableRead` blocks and belongs on
// the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <tl/expected.hpp>
#include <utility>

#include "wem/engine/engine.hpp"
#include "wem/engine/table_read.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/metadata.hpp"
#include "wem/server/snapshots.hpp"

namespace wem::server {

// A decoded table or view read: run as every large read is (read_runner.hpp).
using TableRead = SnapshotRead;

// How the table and view routes refuse an input: 400 with the JSON error
// "invalid input: " and the framework's rejection `text`.
Answer table_rejection(std::string text);

// The body step of the table and view routes: the request record, or the 400
// JSON answer carrying the framework's rejection text.
template <class Request>
tl::expected<Request, Answer> decode_table_request(const BodyRequest& request) {
  auto input = read_json_request<Request>(request.content_type, request.body);
  if (!input) return tl::make_unexpected(table_rejection(std::move(input.error().text)));
  return std::move(*input);
}

// Decode steps. `engine` must not be null; its share moves into the read.
// POST /api/tables/catalog
tl::expected<TableRead, Answer> table_catalog(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request);
// POST /api/tables/rows
tl::expected<TableRead, Answer> table_rows(std::shared_ptr<Engine> engine,
                                           const BodyRequest& request);
// POST /api/tables/summary; with the query string's `positions=true` each
// row also tells where its values were reached. It is no member of the body,
// whose members and texts are the request record's alone; a value other than
// "true" or "false" is refused, after the body, as every body rejection is.
inline constexpr std::string_view summary_positions_key = "positions";
tl::expected<TableRead, Answer> table_summary(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request);
// POST /api/snapshots/records
tl::expected<TableRead, Answer> snapshot_records(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request);
// POST /api/snapshots/aggregate
tl::expected<TableRead, Answer> snapshot_aggregate(std::shared_ptr<Engine> engine,
                                                   const BodyRequest& request);

}  // namespace wem::server
