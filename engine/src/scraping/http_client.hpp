// The engine's HTTP/1.1 client: one GET per call against a source's endpoint,
// over http or https, with pooled keep-alive connections.
//
// What it does on the wire: a GET whose only header is Host (nothing of the
// engine's own: no user agent, no Accept, no Connection). https verifies the
// peer against a set of public root certificates built into the library (not
// the host's store, whose contents vary by machine), checks the certificate
// against the host name (or IP address) and sends the name as SNI.
// Connections are reused per (scheme, host, port); an idle one is closed after
// idle_connection_limit. A request that fails on a pooled connection before
// any of the answer arrived is sent once more on a new connection (a GET is
// safe to repeat), under the same deadline.
// TCP_NODELAY is set on every connection.
//
// One deadline covers the whole exchange: resolving, connecting, the TLS
// handshake, writing the request, reading the header and reading the body.
//
// Errors are values (`EngineError`):
// - `Http`: an unparsable URL, a transport failure, the deadline, a status of
//   400 or above, a malformed response;
// - `InvalidInput` budget_exceeded_text: the declared length is over the budget
//   (the body is not read), or the bytes received pass the budget while
//   reading an unsized or chunked body; a body of exactly the budget passes;
// - `Json` (from `get_json`): the body is not the record asked for.
//
// Cancellation: when the awaiting coroutine is cancelled (its cancellation
// slot is emitted), the request is abandoned and the await throws
// boost::system::system_error(operation_aborted), the runtime's convention for
// unwinding a cancelled task; nothing else throws except std::bad_alloc.
//
// Thread-safety: one client may be used from any number of coroutines on any
// threads at once. Every request runs on a strand: the awaiting coroutine's
// when it runs on one, else one of its own, so callers need not await from a
// strand. The client (and every request still running) must
// end before the io_context its requests ran on is destroyed, because pooled
// connections belong to that context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// Only the coroutine type; the networking headers stay in the .cpp.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "wem/core/json_record.hpp"
#include "wem/engine/error.hpp"

namespace wem {

// Servers drop idle keep-alive connections on their own timers; beyond this
// we stop trusting one and close it ourselves.
inline constexpr std::chrono::seconds idle_connection_limit{60};
// Sources are polled one request at a time, so a few idle connections per
// origin cover every overlap without hoarding descriptors.
inline constexpr std::size_t max_idle_connections_per_origin = 4;
// A response header larger than this is refused as malformed; the pull
// protocol's headers are a few hundred bytes.
inline constexpr std::uint32_t max_response_header_bytes = 16 * 1024;
// Body buffers handed back by `recycle` and kept for later requests. Pages of
// many MiB, allocated and freed one per request on whichever thread runs it,
// would spread over the allocator's per-thread arenas, which keep what they
// once held; a few reused buffers cover the pages read at once.
inline constexpr std::size_t max_spare_body_buffers = 4;

// The public root certificates the client trusts by default, as PEM text
// (generated at build time from the Mozilla-derived bundle).
std::string_view built_in_root_certificates();

inline constexpr const char* budget_exceeded_text = "snapshot response exceeds byte budget";

class HttpClient {
 public:
  // Builds the TLS context trusting `roots` (PEM certificates; by default
  // the built-in set). Fails with `Http` when the TLS library cannot be set
  // up or `roots` holds no certificate.
  static EngineResult<std::shared_ptr<HttpClient>> create(
      std::string_view roots = built_in_root_certificates());

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET of `url`; on a status below 400 the body, at most `budget` bytes.
  // `timeout` bounds the whole exchange (see the file comment).
  boost::asio::awaitable<EngineResult<std::string>> get(std::string url,
                                                        std::chrono::milliseconds timeout,
                                                        std::uint64_t budget);

  // Hands back a body that `get` returned, once read, for a later request
  // to read its body into (the largest `max_spare_body_buffers` are kept).
  void recycle(std::string body);

  // Idle pooled connections right now (for tests and statistics).
  std::size_t idle_connection_count() const;

  // Closes every idle pooled connection. Called once no request runs any
  // more, so that the client may outlive the io_context its connections
  // belonged to; later requests open new connections.
  void close_idle();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// GET of `endpoint` followed by `path` (appended as text), read as JSON into
// a T with `json::from_json`. Errors as for `HttpClient::get`, plus `Json`.
template <class T>
boost::asio::awaitable<EngineResult<T>> get_json(HttpClient& client, std::string endpoint,
                                                 std::string path,
                                                 std::chrono::milliseconds timeout,
                                                 std::uint64_t budget) {
  std::string url = std::move(endpoint);
  url += path;
  EngineResult<std::string> body = co_await client.get(std::move(url), timeout, budget);
  if (!body) co_return tl::make_unexpected(std::move(body.error()));
  tl::expected<T, json::Error> record = json::from_json<T>(*body);
  client.recycle(std::move(*body));
  if (!record) co_return tl::make_unexpected(EngineError::json(std::move(record.error())));
  co_return std::move(*record);
}

}  // namespace wem
