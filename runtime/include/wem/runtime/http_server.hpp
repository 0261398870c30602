// The HTTP/1.1 server: accepts TCP connections and serves each with the
// router, one coroutine per connection, keep-alive included.
//
// Per request: the header is read first (bounded by `header_limit`), the
// router chooses the endpoint, the endpoint's admission check runs (a refusal
// is answered with the body unread, and the connection is then closed
// gracefully as below), and only then the body is read under that endpoint's
// limit, plain or chunked. Up to `max_leading_empty_lines` empty
// lines before a request line are ignored. `Expect: 100-continue` is
// answered with 100 Continue only when the endpoint takes a body and the
// declared length fits. A body over the limit is answered by the handler (it
// sees BodyRead::Status::too_large; a chunked one is first looked through to
// its end, up to `drain_limit` bytes past the limit, its data dropped, so
// that a broken one is refused as malformed below); the connection is then closed
// gracefully: the send side is shut down and what the client still sends is
// drained up to a bound, so the client reads the answer rather than a reset.
// HEAD gets the GET answer's status and headers without the body. Malformed
// requests are answered 400 (431 for an oversized header) and the connection
// closed the same way; so are requests whose framing a proxy in front could
// read otherwise: a header line folded onto the one before, Transfer-Encoding
// whose final coding is not chunked, Content-Length beside
// Transfer-Encoding, Transfer-Encoding in an HTTP/1.0 request, or more than
// one Host line. A chunked body whose framing is broken (its size lines,
// extensions, the CRLF after each chunk's data, its trailer fields: see
// src/chunked_body.hpp; a size line or trailer section longer than
// `header_limit` counts as broken) is malformed too, and no handler runs for
// it: a message that cannot be read is never acted on. Heads and chunked
// bodies are looked at as their bytes arrive, so each of these is answered
// once the byte that makes it malformed has been read, never at a deadline.
// These answers, made without any route acting on the request, come from the
// router's `refusal`; but a chunked body whose framing is broken is answered
// by its endpoint's `body_failure` when it has one (http_router.hpp), as its
// route refuses a body it cannot read, still without running its handler.
// An answer with `switch_protocols` set is not written: the connection leaves
// the server and goes to it instead (switched_connection.hpp).
//
// Deadlines: no connection is held for ever by a client that stops.
// - Waiting for a request (the first or the next on a kept-alive
//   connection): `idle_timeout`.
// - The header: `header_timeout` from the moment its first byte arrives.
// - The body: it must move on at least every `body_idle_timeout` (a chunk's
//   size line counts as one step), and the whole body arrive within
//   `body_timeout` plus one second for every `body_rate_floor` bytes of the
//   endpoint's body limit (for the default limits: 30 s + 2 MiB at 64 KiB
//   per second = 62 s).
// - An answer: it must keep moving, as the client reads it: the connection
//   is cut once for `write_idle_timeout` the server could write nothing of
//   it and the client took nothing of what was queued for it (as its
//   kernel acknowledges it: on loopback about every 64 KiB the client
//   reads). So a client that reads, however slowly, keeps its answer as
//   long as it takes that much within each such stretch, and a write
//   waiting for room is not cut while it does. A cut answer ends with a
//   reset, not the end of the stream, so that the client cannot take it
//   for a whole one.
// At any of them the connection is closed without an answer; the handler's
// time is not bounded.
//
// A client that leaves: when it closes or resets its connection, or shuts
// down its sending side, while its handler runs, what the handler awaits is
// cancelled (terminal cancellation through the slot the handler's awaits
// see, so the awaited operation ends with operation_aborted), and once the
// handler returns the connection is closed without an answer. The bytes of
// further requests sent before (pipelining) do not hide that end, which is
// then looked for every `pipelined_look_interval`; while the client stays,
// they are kept and its requests answered in turn.
//
// Connections: at most `max_connections` are open at once (0: the soft
// descriptor limit read at `bind`, less `descriptor_reserve` for the rest of
// the process, and never below `min_connections`). At the bound the oldest
// idle connection (waiting for a request, nothing of one begun) is closed to
// admit the new one; when none is idle the new connection is closed at once.
// A request in progress is never cut to make room.
// Accept failures never end the accept loop: per-connection failures are
// skipped, others (such as running out of descriptors) pause accepting for
// `accept_backoff`.
//
// Shutdown: `shutdown` closes the listener, closes idle connections at once
// and lets each request in progress finish its answer before its connection
// closes. Connections still open after `shutdown_grace` are closed, so a
// stalled client cannot keep the process alive; then serving is finished.
//
// `abort` is the forced end: every connection is closed at once, requests in
// progress included, and serving is finished.
//
// Where it runs (HttpServerContexts): on one io_context, which any number of
// threads may run, each connection on a strand of its own; or on a Runtime's
// workers: the listener runs on the first and hands the connections it
// accepts to the workers in turn, each pinned to its worker's context (one
// thread: no strand, and no lock shared with the other workers). What a
// handler awaits resumes on its connection's executor either way.
//
// Thread-safety: `shutdown`, `abort`, `local_address`, `local_port` and
// `local_socket_address` may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "wem/runtime/http_router.hpp"
#include "wem/runtime/socket_address.hpp"

namespace boost::asio {
class io_context;
}

namespace wem::runtime {

class Runtime;

inline constexpr std::size_t default_header_limit = 64 * 1024;
// How long open connections may take to finish after shutdown begins.
inline constexpr std::chrono::milliseconds default_shutdown_grace = std::chrono::seconds(30);
// Bounds on draining a refused body before the connection is closed; the
// first also bounds how far past its limit a chunked body is looked through.
inline constexpr std::size_t default_drain_limit = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds default_drain_timeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds accept_backoff = std::chrono::seconds(1);
// Once a request's first byte has arrived, its header must be complete
// within this time, so a client that trickles a header cannot hold a
// connection (and a shutdown) for ever.
inline constexpr std::chrono::milliseconds default_header_timeout = std::chrono::seconds(30);
// Longer than browsers and HTTP client libraries keep an unused connection,
// so that a client that behaves closes it first.
inline constexpr std::chrono::milliseconds default_idle_timeout = std::chrono::seconds(75);
// A body must keep arriving; a client that stops sending gives up its
// connection after this long.
inline constexpr std::chrono::milliseconds default_body_idle_timeout = std::chrono::seconds(30);
// The whole body's time: this much, plus a second for every
// `default_body_rate_floor` bytes of the endpoint's body limit, so that a
// body trickled just fast enough to beat the gap still ends.
inline constexpr std::chrono::milliseconds default_body_timeout = std::chrono::seconds(30);
inline constexpr std::size_t default_body_rate_floor = 64 * 1024;
// A client that stops reading its answer gives up its connection, and the
// answer's memory, after this long without progress.
inline constexpr std::chrono::milliseconds default_write_idle_timeout = std::chrono::seconds(30);
// While an answer waits for room in the send buffer, the server looks this
// often, and at least `write_looks_per_idle` times within the write's idle
// timeout, whether its client took some of what was queued.
inline constexpr std::chrono::milliseconds max_write_look_interval = std::chrono::seconds(1);
inline constexpr int write_looks_per_idle = 4;
// Descriptors kept out of the connection bound for the rest of the process:
// its stores, a scraper's outgoing connections, files being served.
inline constexpr std::size_t descriptor_reserve = 256;
// The buffers of closed connections (a flood of slow request heads holds
// their limit each) stay with the allocator: a server that is asked to
// (`HttpServerLimits::hand_back_after_close`) hands its free memory back
// (wem/runtime/free_memory.hpp) once connections have closed, on the blocking pool, at most once
// per this interval, the last closes of a burst included.
inline constexpr std::chrono::milliseconds closed_connections_hand_back_interval{1000};
// The least connection bound derived from a small descriptor limit.
inline constexpr std::size_t min_connections = 16;
// While a handler runs and bytes of a further request wait unread, how often
// the server looks whether the client left behind them (see above).
inline constexpr std::chrono::milliseconds pipelined_look_interval{100};
// How much is read at once while a connection waits for its next request.
inline constexpr std::size_t first_read_bytes = 4096;
// Empty lines ignored before a request line (RFC 9112 asks for at least
// one: some clients send a CRLF after a body); more are refused as malformed.
inline constexpr std::size_t max_leading_empty_lines = 4;

struct HttpServerLimits {
  std::size_t header_limit = default_header_limit;
  std::chrono::milliseconds header_timeout = default_header_timeout;
  std::chrono::milliseconds idle_timeout = default_idle_timeout;
  std::chrono::milliseconds body_idle_timeout = default_body_idle_timeout;
  std::chrono::milliseconds body_timeout = default_body_timeout;
  // Bytes per second of the body limit that earn a second more; 0: the whole
  // body within `body_timeout`.
  std::size_t body_rate_floor = default_body_rate_floor;
  std::chrono::milliseconds write_idle_timeout = default_write_idle_timeout;
  std::size_t max_connections = 0;  // 0: derived from the descriptor limit
  std::chrono::milliseconds shutdown_grace = default_shutdown_grace;
  std::size_t drain_limit = default_drain_limit;
  std::chrono::milliseconds drain_timeout = default_drain_timeout;
  // Hands the allocator's free memory back after connections close (see
  // `closed_connections_hand_back_interval`): for a daemon that many clients
  // reach, not for a server embedded in another program, whose memory is its
  // host's to manage.
  bool hand_back_after_close = false;
};

// An HTTP date (IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT").
std::string format_http_date(std::time_t seconds);

// The contexts a server runs on (see the contract above). Converts from
// either kind of place, so that `bind` takes both.
struct HttpServerContexts {
  // Connections on strands of `shared`, as is the listener.
  HttpServerContexts(boost::asio::io_context& shared);
  // Connections pinned to the runtime's workers in turn.
  HttpServerContexts(Runtime& runtime);

  boost::asio::io_context* listener;
  std::vector<boost::asio::io_context*> workers;  // empty: strands of `listener`
};

class HttpServer {
 public:
  // Binds a listener on `address` (a numeric IPv4 or IPv6 address) and
  // `port` (0: the system chooses). Nothing is accepted before `start`.
  // Errors: the system error of resolving the address text, binding or
  // listening.
  static tl::expected<std::unique_ptr<HttpServer>, std::error_code> bind(
      HttpServerContexts contexts, std::string_view address, std::uint16_t port,
      std::shared_ptr<const Router> router, HttpServerLimits limits = {});
  // The same for an already parsed address (an IPv6 scope id included).
  static tl::expected<std::unique_ptr<HttpServer>, std::error_code> bind(
      HttpServerContexts contexts, const SocketAddress& address,
      std::shared_ptr<const Router> router, HttpServerLimits limits = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener if still open; connections keep what they need alive.
  ~HttpServer();

  // The bound address, e.g. "127.0.0.1:9110" or "[::1]:9110".
  std::string local_address() const;
  std::uint16_t local_port() const;
  // The bound address as the system reports it, scope id included.
  SocketAddress local_socket_address() const;

  // Starts accepting. `on_finished` runs once (on an io_context thread)
  // after `shutdown` when the listener is closed and every connection has
  // ended or the grace period has run out.
  void start(std::function<void()> on_finished);
  // Begins the graceful shutdown described above; idempotent.
  void shutdown();
  // Closes the listener and every connection now and finishes serving
  // (`on_finished` runs if it has not yet); idempotent.
  void abort();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  template <class Endpoint>
  static tl::expected<std::unique_ptr<HttpServer>, std::error_code> bind_endpoint(
      HttpServerContexts contexts, const Endpoint& endpoint, std::shared_ptr<const Router> router,
      HttpServerLimits limits);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wem::runtime
