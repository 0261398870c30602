// The table and view endpoints: table catalog, rows and summary, and the
// snapshot record and aggregate views. They follow the snapshot endpoints
// (decode, blocking read, answer) with two differences:
//   1. a body that cannot be decoded is answered 400 with the JSON error
//      {"error":"invalid input: " + the framework's text} (not 415, 413 or
//      422 in plain text);
//   2. each read carries a `TableReadControl`: `table_blocking` makes it
//      after the body was decoded, before the read is queued (so waiting for
//      a blocking thread counts against the deadline), and cancels it when
//      it is done with the read, however that happens: after the read
//      returned, or when the awaiting coroutine is destroyed because its
//      request was dropped. A read still running then ends at its next check
//      with "table read cancelled", which nobody receives, and frees its
//      thread.
// The answer is the response record as a free JSON value (keys sorted at
// every depth), or the engine's error through ApiError.
//
// Threading: the decode steps are pure; a `TableRead` blocks and belongs on
// the blocking pool; `table_blocking` runs on a worker thread and awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// A decoded table or view read, ready for the blocking pool: the engine call
// with its request, given the read's control. Owns a share of the engine and
// the request.
using TableRead = std::function<ReadResult(const TableReadControl& control)>;

// Cancels its control when it is destroyed, however that happens.
class CancelTableOnDrop {
 public:
  explicit CancelTableOnDrop(TableReadControl control) : control_(std::move(control)) {}
  ~CancelTableOnDrop() { control_.cancel(); }
  CancelTableOnDrop(const CancelTableOnDrop&) = delete;
  CancelTableOnDrop& operator=(const CancelTableOnDrop&) = delete;

 private:
  TableReadControl control_;
};

// Runs `read` on the blocking pool of the awaiting coroutine's context with a
// fresh control whose deadline is `timeout` from now (see the file comment).
// Delivers the read's result, or the description of a task that did not
// complete.
boost::asio::awaitable<DeliveredRead> table_blocking(
    TableRead read, std::chrono::steady_clock::duration timeout = table_read_timeout);

// The body step of the table and view routes: the request record, or the 400
// JSON answer carrying the framework's rejection text.
template <class Request>
tl::expected<Request, Answer> decode_table_request(const BodyRequest& request) {
  auto input = read_json_request<Request>(request.content_type, request.body);
  if (!input)
    return tl::make_unexpected(
        ApiError(EngineError::invalid_input(std::move(input.error().text))).into_response());
  return std::move(*input);
}

// Decode steps. `engine` must not be null; its share moves into the read.
// POST /api/tables/catalog
tl::expected<TableRead, Answer> table_catalog(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request);
// POST /api/tables/rows
tl::expected<TableRead, Answer> table_rows(std::shared_ptr<Engine> engine,
                                           const BodyRequest& request);
// POST /api/tables/summary
tl::expected<TableRead, Answer> table_summary(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request);
// POST /api/snapshots/records
tl::expected<TableRead, Answer> snapshot_records(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request);
// POST /api/snapshots/aggregate
tl::expected<TableRead, Answer> snapshot_aggregate(std::shared_ptr<Engine> engine,
                                                   const BodyRequest& request);

}  // namespace wem::server
