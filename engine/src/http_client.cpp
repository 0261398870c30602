/*
 * Performs HTTP/1.1 GET requests over plain or TLS connections that are kept for reuse.
 * HttpClient::get parses the URL and runs run_request on a strand of its own; that takes an idle
 * connection from Impl or opens one, sends the request, checks status and size, and returns the
 * body. One timer bounds the whole request: through the shared Watch it cancels the resolver or
 * closes the socket, which makes the pending step fail. A connection belongs either to the
 * mutex-guarded pool or to a single request, and goes back to the pool only after a completely
 * read response.
 */
#include "http_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "wem/core/url.hpp"
#include "wem/runtime/run_on_strand.hpp"

namespace wem {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Operations give their error code as a value instead of throwing, so each step can turn it into
// an EngineError that names the stage.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned http11 = 11;
// Statuses from here up become errors; lower ones, redirects included, yield their body as the
// result.
constexpr unsigned first_error_status = 400;

// One of `plain` and `tls` must be set before socket() is called. The buffer stays with the stream
// because a read may take in more bytes than the parser has used so far.
struct Connection {
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  // Closes the TCP socket without a TLS shutdown exchange, so it never waits for the peer.
  // Operations pending on the socket complete with an error.
  void close() {
    error_code ignored;
    socket().close(ignored);
  }
};

// What the deadline's timer may touch. The timer's handler and the request
// run on one strand, and `finished` is set before anything pointed to goes
// away, so the handler never reaches a freed or pooled connection.
struct Watch {
  bool finished = false;
  bool fired = false;
  tcp::resolver* resolver = nullptr;
  Connection* connection = nullptr;
};

// Marks the watch finished on every way out of run_request, exceptions included.
struct FinishWatch {
  std::shared_ptr<Watch> watch;
  ~FinishWatch() { watch->finished = true; }
};

EngineError http_error(std::string message, const error_code& ec = {}) {
  HttpError e{std::move(message)};
  if (ec) e.source = std::make_shared<const ErrorCause>(ErrorCause{ec.message(), nullptr});
  return EngineError::http(std::move(e));
}

// Strand-wrapped executors are unwrapped so that pooled sockets do not stay
// tied to the strand of the task that opened them.
asio::any_io_executor inner_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  // target() matches the exact type only, so a strand over either executor type has to be tried;
  // any other executor is returned as it is.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

struct Target {
  Url url;
  std::string key;          // pool key: scheme, host, port
  std::string shown;        // for error texts: no credentials
  std::string host_header;  // host [":" port]
  std::string host_name;    // for resolving and certificate checks: no brackets
  std::string request_target;
};

EngineResult<Target> make_target(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed)
    return tl::make_unexpected(
        http_error("invalid URL \"" + text + "\": " + parsed.error().message));
  Target t;
  t.url = std::move(*parsed);
  const Url& u = t.url;
  t.request_target = u.path;
  if (u.query) t.request_target += "?" + *u.query;
  t.shown = u.origin() + t.request_target;
  t.host_header = u.host;
  // Only a port written in the URL is sent, while the pool key below always has one.
  if (u.port) t.host_header += ":" + std::to_string(*u.port);
  t.host_name = u.host;
  // The brackets are cut off: "[::1]" has 5 characters, so substr(1, 3) gives "::1".
  if (u.host_kind == HostKind::ipv6) t.host_name = u.host.substr(1, u.host.size() - 2);
  // With the default port filled in, an https URL without a port and one with port 443 share their
  // pooled connections.
  t.key = u.scheme + "://" + u.host + ":" + std::to_string(u.port_or_default());
  return t;
}

}  // namespace

// State shared by the client's requests. Each running request holds a shared_ptr to it, so it
// outlives the client if need be.
struct HttpClient::Impl {
  asio::ssl::context tls_context{asio::ssl::context::tls_client};

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  // Guards `idle`. It is held for work on the map only; sockets are closed after it is released.
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Idle>> idle;

  // The most recently used live connection of `key`, or null.
  std::unique_ptr<Connection> checkout(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      take_expired_locked(Clock::now(), expired);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        // checkin appends, so the back is the entry used last and the least likely to have been
        // closed by the server.
        found = std::move(it->second.back().connection);
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
      }
    }
    for (auto& c : expired) c->close();
    return found;
  }

  // Takes over a connection whose response was read to the end. When the origin's list is full,
  // the incoming connection is closed and the older ones stay.
  void checkin(const std::string& key, std::unique_ptr<Connection> connection) {
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      take_expired_locked(now, expired);
      auto& list = idle[key];
      if (list.size() < max_idle_connections_per_origin) {
        list.push_back(Idle{std::move(connection), now});
      } else {
        expired.push_back(std::move(connection));
      }
    }
    for (auto& c : expired) c->close();
  }

  // Sweeping every origin on each use keeps descriptors of sources that went
  // away from lingering until the client ends.
  void take_expired_locked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](Idle& i) {
        // An entry idle for exactly the limit already counts as expired.
        if (now - i.since < idle_connection_limit) return false;
        // The connection is moved out before its entry is erased, so the caller can close it once
        // the lock is released.
        out.push_back(std::move(i.connection));
        return true;
      });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

namespace {

using Parser = http::response_parser<http::string_body>;

// Writes the request and reads the response header into `parser`.
template <class Stream>
asio::awaitable<error_code> send_and_read_header(Stream& stream, beast::flat_buffer& buffer,
                                                 const http::request<http::empty_body>& request,
                                                 Parser& parser) {
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  (void)written;
  if (write_ec) co_return write_ec;
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)read;
  co_return read_ec;
}

// Goes on with the parser and buffer of the header read, since that read may already have buffered
// the first bytes of the body.
template <class Stream>
asio::awaitable<error_code> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)n;
  co_return ec;
}

// A cancelled operation reports an ordinary error code, and may report the same one when the
// deadline closes the socket. Looking at the coroutine's cancellation state tells them apart: the
// caller's cancellation leaves as an exception, while a deadline becomes an error result.
asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Opens a connection to `t` (TCP, then TLS for https).
asio::awaitable<EngineResult<std::unique_ptr<Connection>>> open_connection(
    HttpClient::Impl& impl, const Target& t, asio::any_io_executor io, Watch& watch,
    std::chrono::milliseconds timeout) {
  using Out = EngineResult<std::unique_ptr<Connection>>;
  auto fail = [&](const char* stage, const error_code& ec) -> Out {
    // When the timer caused the failure, the code only says that the operation was aborted, so the
    // timeout is reported instead.
    if (watch.fired)
      return tl::make_unexpected(
          http_error(t.shown + ": timed out after " + std::to_string(timeout.count()) + " ms"));
    return tl::make_unexpected(http_error(t.shown + ": " + stage + " failed: " + ec.message(), ec));
  };

  tcp::resolver resolver(io);
  watch.resolver = &resolver;
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      t.host_name, std::to_string(t.url.port_or_default()), use_tuple);
  // The resolver is local to this coroutine, so the timer must not find it after this step.
  watch.resolver = nullptr;
  if (resolve_ec) {
    co_await throw_if_cancelled();
    co_return fail("resolving the host", resolve_ec);
  }
  // The timer may fire when resolving has succeeded but this coroutine has not resumed yet. Its
  // cancel then has no effect and there is no connection to close, so without this check the
  // connect would start with no deadline left.
  if (watch.fired) co_return fail("resolving the host", asio::error::timed_out);

  auto connection = std::make_unique<Connection>();
  if (t.url.scheme == "https") {
    connection->tls.emplace(io, impl.tls_context);
  } else {
    connection->plain.emplace(io);
  }
  // From here the timer can interrupt connecting and the handshake by closing this socket. On a
  // failure the pointer stays set, but run_request then returns without suspending and marks the
  // watch finished before the handler can run.
  watch.connection = connection.get();
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(connection->socket(), endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) {
    co_await throw_if_cancelled();
    co_return fail("connecting", connect_ec);
  }
  error_code option_ec;
  // A failure is ignored because the option affects latency only.
  connection->socket().set_option(tcp::no_delay(true), option_ec);

  if (connection->tls) {
    auto& tls = *connection->tls;
    // SNI carries names only; IP literals are verified but not announced.
    if (t.url.host_kind == HostKind::domain &&
        SSL_set_tlsext_host_name(tls.native_handle(), t.host_name.c_str()) != 1) {
      co_return fail("setting the TLS server name", asio::error::invalid_argument);
    }
    // Both settings must precede the handshake: the peer's chain has to lead to a loaded root, and
    // its certificate has to match the host name.
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(t.host_name));
    auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_ec) {
      co_await throw_if_cancelled();
      co_return fail("the TLS handshake", handshake_ec);
    }
  }
  co_return Out(std::move(connection));
}

// Must run on a strand, because the timer's handler shares `watch` with it without a lock. The
// target and the Impl pointer are taken by value so that they live in the coroutine's frame across
// suspensions.
asio::awaitable<EngineResult<std::string>> run_request(std::shared_ptr<HttpClient::Impl> impl,
                                                       Target t, std::chrono::milliseconds timeout,
                                                       std::uint64_t budget,
                                                       asio::any_io_executor io) {
  auto strand = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>();
  std::unique_ptr<Connection> connection;
  // Declared after the connection so that it is destroyed first.
  FinishWatch finish{watch};

  asio::steady_timer deadline(strand);
  // Set once, so resolving, connecting, a second attempt and reading the body all share the same
  // time.
  deadline.expires_after(timeout);
  // The handler owns a share of the watch because it may run after the request has ended.
  // Destroying the timer cannot recall a handler that is already queued with success, hence the
  // test of `finished` as well as `ec`.
  deadline.async_wait([watch](const error_code& ec) {
    if (ec || watch->finished) return;
    watch->fired = true;
    error_code ignored;
    if (watch->resolver) watch->resolver->cancel();
    if (watch->connection) watch->connection->socket().close(ignored);
  });

  auto timed_out = [&]() -> EngineResult<std::string> {
    return tl::make_unexpected(
        http_error(t.shown + ": timed out after " + std::to_string(timeout.count()) + " ms"));
  };
  auto failed = [&](const char* stage, const error_code& ec) -> EngineResult<std::string> {
    if (watch->fired) return timed_out();
    return tl::make_unexpected(http_error(t.shown + ": " + stage + " failed: " + ec.message(), ec));
  };

  http::request<http::empty_body> request{http::verb::get, t.request_target, http11};
  request.set(http::field::host, t.host_header);

  // A parser serves one message only, so each attempt constructs a fresh one in place.
  std::optional<Parser> parser;
  connection = impl->checkout(t.key);
  bool reused = connection != nullptr;
  for (;;) {
    if (!connection) {
      auto opened = co_await open_connection(*impl, t, io, *watch, timeout);
      if (!opened) co_return tl::make_unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    watch->connection = connection.get();
    parser.emplace();
    parser->header_limit(max_response_header_bytes);
    // The budget is applied after the status check, so that an error status
    // is reported as such whatever length it declares.
    parser->body_limit(boost::none);

    error_code ec;
    if (connection->tls) {
      ec = co_await send_and_read_header(*connection->tls, connection->buffer, request, *parser);
    } else {
      ec = co_await send_and_read_header(*connection->plain, connection->buffer, request, *parser);
    }
    if (!ec) break;
    co_await throw_if_cancelled();
    // A pooled connection may have been closed by the server while idle;
    // a GET is safe to send again on a fresh one.
    if (reused && !watch->fired && !parser->got_some()) {
      // Cleared before the connection is freed, so the timer cannot reach it while the new one is
      // being opened. With `reused` false, a second failure is reported, so there is at most one
      // retry.
      watch->connection = nullptr;
      connection.reset();
      reused = false;
      continue;
    }
    co_return failed("reading the response header", ec);
  }

  const auto& header = parser->get();
  // The body is left unread on this path, so the connection is dropped and not pooled.
  if (header.result_int() >= first_error_status) {
    co_return tl::make_unexpected(http_error(t.shown + ": HTTP status " +
                                             std::to_string(header.result_int()) + " " +
                                             std::string(header.reason())));
  }
  // With a budget of 1000, a declared length of 1001 is refused before any body is read, and 1000
  // passes. A chunked response declares no length and is caught by the limit set below, while its
  // body is read.
  const auto declared = parser->content_length();
  if (declared && *declared > budget)
    co_return tl::make_unexpected(EngineError::invalid_input(budget_exceeded_text));
  // The limit has to be set before body bytes are parsed, which holds here because the header read
  // stops the parser at the end of the header.
  parser->body_limit(budget);

  error_code body_ec;
  if (connection->tls) {
    body_ec = co_await read_body(*connection->tls, connection->buffer, *parser);
  } else {
    body_ec = co_await read_body(*connection->plain, connection->buffer, *parser);
  }
  if (body_ec == http::error::body_limit)
    co_return tl::make_unexpected(EngineError::invalid_input(budget_exceeded_text));
  if (body_ec) {
    co_await throw_if_cancelled();
    co_return failed("reading the body", body_ec);
  }
  // The deadline may have passed after the last byte arrived: the response
  // is whole, but the timer has closed the socket, so it cannot be pooled.
  const bool keep = !watch->fired && parser->keep_alive() && connection->buffer.size() == 0;
  // Comes after the keep_alive check, because release moves the message out of the parser.
  std::string body = parser->release().body();
  watch->connection = nullptr;
  // Must precede checkin: once pooled, the connection may be taken by a request on another strand,
  // and this timer must no longer be able to close it.
  watch->finished = true;
  if (keep) impl->checkin(t.key, std::move(connection));
  co_return EngineResult<std::string>(std::move(body));
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

// The TLS context's constructor reports failure by throwing, the later calls through `ec`; both
// end as an error result. Only the certificates in `roots` are added, and the system's own store
// is not loaded.
EngineResult<std::shared_ptr<HttpClient>> HttpClient::create(std::string_view roots) {
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>();
  } catch (const boost::system::system_error& e) {
    return tl::make_unexpected(http_error("could not set up TLS", e.code()));
  }
  error_code ec;
  impl->tls_context.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (ec) return tl::make_unexpected(http_error("could not load the root certificates", ec));
  impl->tls_context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return tl::make_unexpected(http_error("could not set up TLS verification", ec));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// An invalid URL is reported before any network work. `budget` limits the body in bytes, and
// `timeout` covers the whole request.
asio::awaitable<EngineResult<std::string>> HttpClient::get(std::string url,
                                                           std::chrono::milliseconds timeout,
                                                           std::uint64_t budget) {
  auto target = make_target(url);
  if (!target) co_return tl::make_unexpected(std::move(target.error()));
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor io = inner_executor(ex);
  // A new strand for each request keeps it in step with its own timer while separate requests can
  // run in parallel.
  auto strand = asio::make_strand(io);
  auto op = run_request(impl_, std::move(*target), timeout, budget, io);
  // Cancellation of the caller is forwarded safely (see run_on_strand.hpp).
  EngineResult<std::string> result = co_await runtime::run_on_strand(strand, std::move(op));
  co_return result;
}

// Connections in use are not affected and may enter the pool afterwards. The map is swapped out
// under the lock so that closing happens without it.
void HttpClient::close_idle() {
  std::map<std::string, std::vector<Impl::Idle>> taken;
  {
    std::lock_guard lock(impl_->mutex);
    taken.swap(impl_->idle);
  }
  for (auto& [key, list] : taken)
    for (auto& idle : list) idle.connection->close();
}

// Counts entries past their idle limit too, until the next checkout or checkin sweeps them out.
std::size_t HttpClient::idle_connection_count() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

}  // namespace wem
