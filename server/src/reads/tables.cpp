/*
 * Turns table and snapshot-view requests into reads to be run later. A route function decodes the
 * request straight away and returns either a rejection or a TableRead, which holds its own engine
 * share and input and calls the engine only when it is given a TableReadControl. table_read covers
 * the routes whose input comes from decode_table_request alone; table_summary goes through read_of
 * itself, because it adds a flag from the query string.
 */
#include "wem/server/tables.hpp"

#include "wem/core/snapshot_views.hpp"
#include "wem/core/tables.hpp"
#include "wem/server/query.hpp"

namespace wem::server {

namespace {

// A read that calls `read` on the engine with `input` and the control, and
// converts the record on the same (blocking) thread.
template <class Request, class Read>
TableRead read_of(std::shared_ptr<Engine> engine, Request input, Read read) {
  // The request is moved into the closure and only read there, so copies of the read can run
  // later, or again, with the same input.
  return [engine = std::move(engine), input = std::move(input),
          read](const TableReadControl& control) -> ReadResult {
    auto result = read(*engine, input, control);
    if (!result) return tl::make_unexpected(std::move(result.error()));
    return result->to_value();
  };
}

// The decoded body's read.
template <class Request, class Read>
tl::expected<TableRead, Answer> table_read(std::shared_ptr<Engine> engine,
                                           const BodyRequest& request, Read read) {
  // Takes the whole request, not just content type and body as decode_json_request does.
  auto input = decode_table_request<Request>(request);
  if (!input) return tl::make_unexpected(std::move(input.error()));
  return read_of(std::move(engine), std::move(*input), read);
}

}  // namespace

// Gives query string faults the form of an engine invalid-input error, unlike snapshot_query,
// which answers them with text_answer.
Answer table_rejection(std::string text) {
  return ApiError(EngineError::invalid_input(std::move(text))).into_response();
}

tl::expected<TableRead, Answer> table_catalog(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request) {
  return table_read<TableCatalogRequest>(
      std::move(engine), request,
      [](Engine& e, const TableCatalogRequest& r, const TableReadControl& control) {
        return e.table_catalog_controlled(r, control);
      });
}

tl::expected<TableRead, Answer> table_rows(std::shared_ptr<Engine> engine,
                                           const BodyRequest& request) {
  return table_read<TableRowsRequest>(
      std::move(engine), request,
      [](Engine& e, const TableRowsRequest& r, const TableReadControl& control) {
        return e.table_rows_controlled(r, control);
      });
}

tl::expected<TableRead, Answer> table_summary(std::shared_ptr<Engine> engine,
                                              const BodyRequest& request) {
  // Body first, then query string: with both wrong, the body's rejection is the one sent.
  auto input = decode_table_request<TableSummaryRequest>(request);
  if (!input) return tl::make_unexpected(std::move(input.error()));
  auto positions = read_query_flag(request.query, summary_positions_key);
  if (!positions) return tl::make_unexpected(table_rejection(std::move(positions.error())));
  // The flag must be set before the input moves into the closure, which only reads it.
  input->positions = *positions;
  return read_of(std::move(engine), std::move(*input),
                 [](Engine& e, const TableSummaryRequest& r, const TableReadControl& control) {
                   return e.table_summary_controlled(r, control);
                 });
}

tl::expected<TableRead, Answer> snapshot_records(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request) {
  return table_read<SnapshotRecordsRequest>(
      std::move(engine), request,
      [](Engine& e, const SnapshotRecordsRequest& r, const TableReadControl& control) {
        return e.snapshot_records_controlled(r, control);
      });
}

tl::expected<TableRead, Answer> snapshot_aggregate(std::shared_ptr<Engine> engine,
                                                   const BodyRequest& request) {
  return table_read<SnapshotAggregateRequest>(
      std::move(engine), request,
      [](Engine& e, const SnapshotAggregateRequest& r, const TableReadControl& control) {
        return e.snapshot_aggregate_controlled(r, control);
      });
}

}  // namespace wem::server
