// The snapshot and chart endpoints: one stored snapshot by id, the latest
// snapshots of a run's sources, a page of a run's history, numeric series,
// the diff of two snapshots and the chart catalog.
//
// Each endpoint is split in two so that the Asio-free part is testable on
// its own:
//   1. the decode step (this header): the path segment or JSON body is
//      decoded into the engine's request record; a failure is the framework's
//      plain-text rejection and no engine work is done. On success it returns
//      a `SnapshotRead`, a closure owning a share of the engine and the
//      decoded request, to be run on the blocking pool under a read control
//      (read_runner.hpp);
//   2. `read_answer`, which turns what the blocking pool delivered into the
//      answer: 200 with the record as a free JSON value (keys sorted at every
//      depth), or the engine's error through ApiError.
// The router awaits the read in between (router.cpp).
//
// No handler checks its input beyond decoding: every limit belongs to the
// engine read, so that the daemon and the Python binding reject alike.
//
// Threading: the decode functions are pure; a `SnapshotRead` may run on any
// thread and blocks on the snapshot store, so it belongs on the blocking
// pool, never on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/json.hpp"
#include "wem/engine/engine.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/metadata.hpp"

namespace wem::server {

// What one read delivers: the response converted to a free JSON value, or
// the engine's error.
using ReadResult = EngineResult<json::Value>;
// A decoded read, ready for the blocking pool: the engine call with its
// request, given the read's control. Copyable; owns what it uses.
using SnapshotRead = std::function<ReadResult(const TableReadControl& control)>;
// What the blocking pool delivered: the read's result, or the text that
// describes a task that did not complete.
using DeliveredRead = tl::expected<ReadResult, std::string>;

// The `:id` segment as sent: percent-decoded, then a signed 64-bit decimal
// with an optional leading sign and nothing around the digits. Anything else,
// or a value beyond 64 bits, is the 400 "Invalid URL: ..." rejection naming
// the text and the expected type. Zero and negative ids pass: the engine
// judges them.
tl::expected<std::int64_t, Answer> decode_snapshot_id(std::string_view raw_segment);

// Decode steps. `engine` must not be null; its share moves into the read.
// GET /api/snapshots/:id
tl::expected<SnapshotRead, Answer> snapshot_get(std::shared_ptr<Engine> engine,
                                                std::string_view raw_id);
// POST /api/snapshots/latest
tl::expected<SnapshotRead, Answer> snapshot_latest(std::shared_ptr<Engine> engine,
                                                   const BodyRequest& request);
// POST /api/snapshots/history
tl::expected<SnapshotRead, Answer> snapshot_history(std::shared_ptr<Engine> engine,
                                                    const BodyRequest& request);
// POST /api/snapshots/query; the query string's `thin` names the series'
// thinning (SeriesThinning, "observations" when absent), and with `extremes`
// its `columns` the number of columns, 1..max_extreme_columns (a chart's plot
// width), over which every extreme is kept. Neither is a member of the body,
// whose members and texts are the request record's alone; a value that names
// no thinning, or columns missing, given without `extremes` or out of range,
// is the plain-text 400 "Failed to deserialize query string: ..." rejection,
// after the body's.
inline constexpr std::string_view series_thinning_key = "thin";
inline constexpr std::string_view series_columns_key = "columns";
tl::expected<SnapshotRead, Answer> snapshot_query(std::shared_ptr<Engine> engine,
                                                  const BodyRequest& request);
// POST /api/snapshots/diff
tl::expected<SnapshotRead, Answer> snapshot_diff(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request);
// POST /api/charts/catalog
tl::expected<SnapshotRead, Answer> chart_catalog(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request);
// POST /api/charts/lines
tl::expected<SnapshotRead, Answer> chart_lines(std::shared_ptr<Engine> engine,
                                               const BodyRequest& request);

// 200 with the JSON value; an engine error through ApiError; a task that did
// not complete as the 500 "runtime error: " answer with its description.
Answer read_answer(DeliveredRead delivered);

}  // namespace wem::server
