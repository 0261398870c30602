/*
 * Turns requests for snapshots, series, diffs and charts into reads to be run later. A route
 * function decodes its input at once and gives back either a rejection to send or a SnapshotRead,
 * a closure that owns an engine share and the decoded input. The runner calls that closure with a
 * TableReadControl on a blocking thread, possibly more than once, and read_answer turns what came
 * back into the HTTP answer.
 */
#include "wem/server/snapshots.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include "wem/core/snapshot_reads.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/query.hpp"

namespace wem::server {

namespace {

constexpr std::string_view invalid_url_prefix = "Invalid URL: ";
// The integer type the `:id` segment must fit, as rejections name it.
constexpr std::string_view snapshot_id_type = "i64";
// The columns' rejection states the bound.
static_assert(max_extreme_columns == 10000);

// A read that calls `read` on the engine with `input` and the control, and
// converts the record on the same (blocking) thread, so that a large answer
// is not built on a worker thread.
template <class Input, class Read>
SnapshotRead make_read(std::shared_ptr<Engine> engine, Input input, Read read) {
  // The closure owns what it needs because it can outlive the coroutine that started it. It leaves
  // `input` unchanged, which matters since run_read calls the read again after waiting for more
  // memory.
  return [engine = std::move(engine), input = std::move(input),
          read](const TableReadControl& control) -> ReadResult {
    auto result = read(*engine, input, control);
    if (!result) return tl::make_unexpected(std::move(result.error()));
    return result->to_value();
  };
}

template <class Request, class Read>
tl::expected<SnapshotRead, Answer> body_read(std::shared_ptr<Engine> engine,
                                             const BodyRequest& request, Read read) {
  auto input = decode_json_request<Request>(request.content_type, request.body);
  if (!input) return tl::make_unexpected(std::move(input.error()));
  return make_read(std::move(engine), std::move(*input), read);
}

}  // namespace

// The whole segment must be one signed 64-bit decimal: `7`, `+7` and `-7` pass, while empty text,
// `7x` and values out of range are refused.
tl::expected<std::int64_t, Answer> decode_snapshot_id(std::string_view raw_segment) {
  auto text = decode_path_param(raw_segment, "id");
  if (!text) return tl::make_unexpected(std::move(text.error()));
  // Worked through: `+7` is parsed as `7`, `+-7` keeps its plus and fails on it, and `++7` loses
  // one plus and fails on the other.
  std::string_view digits = *text;
  // from_chars takes "-" but not "+"; a second sign must still fail.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, id);
  // from_chars stops at the first character it can't use and still reports success, so `ptr !=
  // end` is what refuses `7x`. The message quotes the decoded segment with its sign.
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return tl::make_unexpected(
        text_answer(status_bad_request, std::string(invalid_url_prefix) + "Cannot parse `" + *text +
                                            "` to a `" + std::string(snapshot_id_type) + "`"));
  }
  return id;
}

tl::expected<SnapshotRead, Answer> snapshot_get(std::shared_ptr<Engine> engine,
                                                std::string_view raw_id) {
  auto id = decode_snapshot_id(raw_id);
  if (!id) return tl::make_unexpected(std::move(id.error()));
  return make_read(std::move(engine), *id,
                   [](Engine& e, std::int64_t snapshot_id, const TableReadControl& control) {
                     return e.snapshot_get(snapshot_id, control);
                   });
}

tl::expected<SnapshotRead, Answer> snapshot_latest(std::shared_ptr<Engine> engine,
                                                   const BodyRequest& request) {
  return body_read<SnapshotLatestRequest>(
      std::move(engine), request,
      [](Engine& e, const SnapshotLatestRequest& r, const TableReadControl& control) {
        return e.snapshot_latest(r, control);
      });
}

tl::expected<SnapshotRead, Answer> snapshot_history(std::shared_ptr<Engine> engine,
                                                    const BodyRequest& request) {
  return body_read<SnapshotHistoryRequest>(
      std::move(engine), request,
      [](Engine& e, const SnapshotHistoryRequest& r, const TableReadControl& control) {
        return e.snapshot_history(r, control);
      });
}

namespace {

// The series read's thinning, and the options the engine reads it with,
// from the route's query string.
struct SeriesQueryOptions {
  SeriesThinning thin = SeriesThinning::observations;
  SeriesReadOptions read;
};

// `thin` and `columns` go together: `columns` is required with `extremes` and refused with any
// other thinning. So `thin=extremes&columns=500` gives 500, and `columns=500` alone is refused, as
// the default is observations.
tl::expected<SeriesQueryOptions, std::string> read_series_options(std::string_view query) {
  auto thin = read_query_enum(query, series_thinning_key, SeriesThinning::observations);
  if (!thin) return tl::make_unexpected(std::move(thin.error()));
  auto columns = read_query_value(query, series_columns_key);
  if (!columns) return tl::make_unexpected(std::move(columns.error()));
  SeriesQueryOptions options{*thin, {}};
  if (*thin != SeriesThinning::extremes) {
    if (*columns)
      return tl::make_unexpected(query_rejection_text("columns: given without `thin=extremes`"));
    return options;
  }
  if (!*columns) return tl::make_unexpected(query_rejection_text("missing field `columns`"));
  const std::string& text = **columns;
  // Unsigned, so from_chars refuses a minus sign by itself; a plus is refused too. `0` and `10001`
  // parse and fall to the range test.
  std::uint32_t count = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, count);
  if (text.empty() || ec != std::errc() || ptr != end || count < 1 || count > max_extreme_columns)
    return tl::make_unexpected(query_rejection_text("columns: invalid value `" + text +
                                                    "`, expected an integer 1..10000"));
  options.read.extreme_columns = count;
  return options;
}

}  // namespace

tl::expected<SnapshotRead, Answer> snapshot_query(std::shared_ptr<Engine> engine,
                                                  const BodyRequest& request) {
  // The body is decoded before the query string, so its rejection comes first when both are wrong.
  auto input = decode_json_request<SnapshotQueryRequest>(request.content_type, request.body);
  if (!input) return tl::make_unexpected(std::move(input.error()));
  auto options = read_series_options(request.query);
  if (!options)
    return tl::make_unexpected(text_answer(status_bad_request, std::move(options.error())));
  // Thinning is taken from the query string, over whatever the body decoder left in the field.
  input->thin = options->thin;
  // The column count travels in the lambda's capture, beside the request rather than in it.
  return make_read(std::move(engine), std::move(*input),
                   [read = options->read](Engine& e, const SnapshotQueryRequest& r,
                                          const TableReadControl& control) {
                     return e.snapshot_query(r, control, read);
                   });
}

tl::expected<SnapshotRead, Answer> snapshot_diff(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request) {
  return body_read<SnapshotDiffRequest>(
      std::move(engine), request,
      [](Engine& e, const SnapshotDiffRequest& r, const TableReadControl& control) {
        return e.snapshot_diff(r, control);
      });
}

tl::expected<SnapshotRead, Answer> chart_catalog(std::shared_ptr<Engine> engine,
                                                 const BodyRequest& request) {
  return body_read<ChartCatalogRequest>(
      std::move(engine), request,
      [](Engine& e, const ChartCatalogRequest& r, const TableReadControl& control) {
        return e.chart_catalog(r, control);
      });
}

tl::expected<SnapshotRead, Answer> chart_lines(std::shared_ptr<Engine> engine,
                                               const BodyRequest& request) {
  return body_read<ChartLinesRequest>(
      std::move(engine), request,
      [](Engine& e, const ChartLinesRequest& r, const TableReadControl& control) {
        return e.chart_lines(r, control);
      });
}

// Two failures are nested here: the outer one means the blocking run itself broke and carries only
// text, the inner one is the engine's own error. The outer must be tested first, since
// `*delivered` holds nothing when it failed.
Answer read_answer(DeliveredRead delivered) {
  if (!delivered)
    return ApiError(EngineError::runtime(std::move(delivered.error()))).into_response();
  if (!*delivered) return ApiError(std::move(delivered->error())).into_response();
  return json_answer(status_ok, **delivered);
}

}  // namespace wem::server
