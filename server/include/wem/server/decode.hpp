// The answer every handler returns, and the decoding of request bodies and
// path parameters into typed inputs.
//
// Nothing here knows about sockets: the HTTP layer hands over what it has
// read of a request (header values, the body, how the read ended) and sends
// back the `Answer` unchanged. A request whose inputs cannot be decoded is
// answered with a plain-text rejection and never reaches the engine; its
// status and text are fixed, since clients and their tests match on them.
//
// Thread-safety: every function is pure; `Answer` is plain data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/runtime/http_answer.hpp"

namespace wem::server {

// The answer type, the body read and the limits shared with every server.
using runtime::Answer;
using runtime::BodyRead;
// The largest JSON body the API routes read unless a route sets its own.
using runtime::default_body_limit;

using runtime::status_ok;
inline constexpr int status_created = 201;
inline constexpr int status_bad_request = 400;
inline constexpr int status_conflict = 409;
inline constexpr int status_payload_too_large = 413;
inline constexpr int status_unsupported_media_type = 415;
inline constexpr int status_unprocessable = 422;
using runtime::status_internal_error;

using runtime::json_content_type;
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// `value` written compactly (its objects are already sorted by key) with
// content-type application/json.
Answer json_answer(int status, const json::Value& value);
// A rejection of undecodable input: `text` as text/plain in UTF-8.
Answer text_answer(int status, std::string text);

// --- Request bodies ---------------------------------------------------------

// True for "application/json" and "application/<x>+json", parameters allowed,
// type and subtype matched ASCII case-insensitively.
bool is_json_content_type(std::string_view content_type);

// Why a body was not decoded: the framework's status for it and its text.
// Most routes answer it as it is (`answer`); the table routes put the text
// in their own JSON error.
struct BodyRejection {
  int status = status_bad_request;
  std::string text;

  // `text` as the plain-text answer with `status`.
  Answer answer() const { return text_answer(status, text); }
};

// 415 when the content type (absent when the request has none) is not JSON;
// the HTTP layer may ask before it reads the body.
std::optional<BodyRejection> content_type_rejection(std::optional<std::string_view> content_type);
// 413 for a body over the route's limit.
BodyRejection too_large_rejection();
// 400 for malformed text, 422 for well-formed text that is not the record.
BodyRejection json_rejection(const json::Error& error);
// 400 for a body that could not be read from the connection (its chunked
// framing broken), `reason` saying why.
BodyRejection unreadable_rejection(std::string_view reason);
// A body route's refusal of a body it could not read, in request order: its
// content type is looked at first, as when a body is read.
BodyRejection unreadable_body_rejection(std::optional<std::string_view> content_type,
                                        std::string_view reason);

// The answer of the first rejection.
std::optional<Answer> reject_content_type(std::optional<std::string_view> content_type);

// The whole body step in request order: content type, then how the body
// read ended, then the JSON, of which only the first value is looked at
// (what follows it is ignored).
template <class T>
tl::expected<T, BodyRejection> read_json_request(std::optional<std::string_view> content_type,
                                                 const BodyRead& read) {
  if (auto rejected = content_type_rejection(content_type))
    return tl::make_unexpected(std::move(*rejected));
  if (read.status == BodyRead::Status::too_large) return tl::make_unexpected(too_large_rejection());
  auto value = json::from_json<T>(read.body, json::Trailing::ignore);
  if (!value) return tl::make_unexpected(json_rejection(value.error()));
  return std::move(*value);
}

// `read_json_request` with a rejection answered as it is.
template <class T>
tl::expected<T, Answer> decode_json_request(std::optional<std::string_view> content_type,
                                            const BodyRead& read) {
  auto value = read_json_request<T>(content_type, read);
  if (!value) return tl::make_unexpected(value.error().answer());
  return std::move(*value);
}

// --- Path parameters --------------------------------------------------------

// Percent-decodes one raw path segment ("+" stays "+"; a "%" not followed by
// two hex digits stays as it is). Decoded bytes that are not UTF-8 give the
// 400 answer naming `name` (e.g. "run_id"). The text is not trimmed.
tl::expected<std::string, Answer> decode_path_param(std::string_view raw_segment,
                                                    std::string_view name);

// --- Helpers shared with the query decoder -----------------------------------

// Replaces every "%XY" (X, Y hex digits) by its byte; with `plus_is_space`
// also "+" by a space. Malformed escapes are kept as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace wem::server
