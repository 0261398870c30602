#include "scraping/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned http11 = 11;
constexpr unsigned first_error_status = 400;

struct Connection {
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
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
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() ||
         ex.target<asio::strand<asio::io_context::executor_type>>();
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
  if (u.port) t.host_header += ":" + std::to_string(*u.port);
  t.host_name = u.host;
  if (u.host_kind == HostKind::ipv6) t.host_name = u.host.substr(1, u.host.size() - 2);
  t.key = u.scheme + "://" + u.host + ":" + std::to_string(u.port_or_default());
  return t;
}

}  // namespace

struct HttpClient::Impl {
  asio::ssl::context tls_context{asio::ssl::context::tls_client};

  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Idle>> idle;
  // No idle connection expires before this: until then a use need not walk
  // every origin's connections, a walk that grows with the sources.
  Clock::time_point next_expiry = Clock::time_point::max();
  std::vector<std::string> spare_bodies;  // empty, with their capacity

  static bool smaller_capacity(const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  }

  // The spare body buffer of the largest capacity, or an empty string.
  std::string take_spare_body() {
    std::lock_guard lock(mutex);
    if (spare_bodies.empty()) return {};
    auto largest = std::max_element(spare_bodies.begin(), spare_bodies.end(), smaller_capacity);
    std::string body = std::move(*largest);
    spare_bodies.erase(largest);
    return body;
  }

  // Keeps `body` (cleared) as a spare when there is room, or in place of a
  // smaller one.
  void keep_spare_body(std::string body) {
    body.clear();
    std::lock_guard lock(mutex);
    if (spare_bodies.size() < max_spare_body_buffers) {
      spare_bodies.push_back(std::move(body));
      return;
    }
    auto smallest = std::min_element(spare_bodies.begin(), spare_bodies.end(), smaller_capacity);
    if (smaller_capacity(*smallest, body)) *smallest = std::move(body);
  }

  // The most recently used live connection of `key`, or null.
  std::unique_ptr<Connection> checkout(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> expired;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      take_expired_locked(Clock::now(), expired);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        found = std::move(it->second.back().connection);
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
      }
    }
    for (auto& c : expired) c->close();
    return found;
  }

  void checkin(const std::string& key, std::unique_ptr<Connection> connection) {
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      take_expired_locked(now, expired);
      auto& list = idle[key];
      if (list.size() < max_idle_connections_per_origin) {
        list.push_back(Idle{std::move(connection), now});
        next_expiry = std::min(next_expiry, now + idle_connection_limit);
      } else {
        expired.push_back(std::move(connection));
      }
    }
    for (auto& c : expired) c->close();
  }

  // Sweeping every origin once a connection may have expired keeps
  // descriptors of sources that went away from lingering until the client
  // ends.
  void take_expired_locked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
    if (now < next_expiry) return;
    next_expiry = Clock::time_point::max();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](Idle& i) {
        if (now - i.since < idle_connection_limit) {
          next_expiry = std::min(next_expiry, i.since + idle_connection_limit);
          return false;
        }
        out.push_back(std::move(i.connection));
        return true;
      });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }
};

namespace {

using Parser = http::response_parser<http::string_body>;
using Request = http::request<http::empty_body>;

// One request's state, touched only from the request's strand. The
// FinishWatch is declared after the connection so that it is destroyed first.
struct Exchange {
  Exchange(std::shared_ptr<HttpClient::Impl> impl, Target target, std::chrono::milliseconds timeout,
           asio::any_io_executor io)
      : impl(std::move(impl)), target(std::move(target)), timeout(timeout), io(std::move(io)) {}

  std::shared_ptr<HttpClient::Impl> impl;
  Target target;
  std::chrono::milliseconds timeout;
  asio::any_io_executor io;  // sockets and the resolver: not the strand
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::unique_ptr<Connection> connection;
  FinishWatch finish{watch};
  std::optional<Parser> parser;

  // The error of a failed `stage`: the time-out once the deadline has fired,
  // since the timer's closing of the socket is what made the stage fail.
  EngineError failure(const std::string& stage, const error_code& ec) const {
    if (watch->fired)
      return http_error(target.shown + ": timed out after " + std::to_string(timeout.count()) +
                        " ms");
    return http_error(target.shown + ": " + stage + " failed: " + ec.message(), ec);
  }
};

// A plain socket takes a request of a few hundred bytes at once, as a rule:
// written here, it needs no hop back through the executor. The socket is
// non-blocking, so what it does not take at once is left to `serializer`'s
// asynchronous write.
error_code write_at_once(tcp::socket& socket,
                         http::request_serializer<http::empty_body>& serializer) {
  error_code ec;
  http::write(socket, serializer, ec);
  return ec == asio::error::would_block ? error_code{} : ec;
}
error_code write_at_once(asio::ssl::stream<tcp::socket>&,
                         http::request_serializer<http::empty_body>&) {
  return {};
}

// Writes the request and reads the response header into `parser`.
template <class Stream>
asio::awaitable<error_code> send_and_read_header(Stream& stream, beast::flat_buffer& buffer,
                                                 const Request& request, Parser& parser) {
  http::request_serializer<http::empty_body> serializer(request);
  if (const error_code ec = write_at_once(stream, serializer); ec) co_return ec;
  if (!serializer.is_done()) {
    auto [write_ec, written] = co_await http::async_write(stream, serializer, use_tuple);
    (void)written;
    if (write_ec) co_return write_ec;
  }
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)read;
  co_return read_ec;
}

template <class Stream>
asio::awaitable<error_code> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)n;
  co_return ec;
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Arms the deadline of the whole exchange: when it passes first, it cancels
// the resolver or closes the connection, whichever the request waits on.
void arm_deadline(asio::steady_timer& deadline, std::shared_ptr<Watch> watch,
                  std::chrono::milliseconds timeout) {
  deadline.expires_after(timeout);
  deadline.async_wait([watch = std::move(watch)](const error_code& ec) {
    if (ec || watch->finished) return;
    watch->fired = true;
    error_code ignored;
    if (watch->resolver) watch->resolver->cancel();
    if (watch->connection) watch->connection->socket().close(ignored);
  });
}

// The TLS layer over a connected socket: the server name, the peer checks
// and the handshake.
asio::awaitable<EngineResult<void>> start_tls(Exchange& x) {
  auto& tls = *x.connection->tls;
  const Target& t = x.target;
  // SNI carries names only; IP literals are verified but not announced.
  if (t.url.host_kind == HostKind::domain &&
      SSL_set_tlsext_host_name(tls.native_handle(), t.host_name.c_str()) != 1) {
    co_return tl::make_unexpected(
        x.failure("setting the TLS server name", asio::error::invalid_argument));
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(t.host_name));
  auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_ec) {
    co_await throw_if_cancelled();
    co_return tl::make_unexpected(x.failure("the TLS handshake", handshake_ec));
  }
  co_return EngineResult<void>{};
}

// Opens a new connection to the target into x.connection (TCP, then TLS for
// https).
asio::awaitable<EngineResult<void>> open_connection(Exchange& x) {
  const Target& t = x.target;
  tcp::resolver resolver(x.io);
  x.watch->resolver = &resolver;
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      t.host_name, std::to_string(t.url.port_or_default()), use_tuple);
  x.watch->resolver = nullptr;
  if (resolve_ec) {
    co_await throw_if_cancelled();
    co_return tl::make_unexpected(x.failure("resolving the host", resolve_ec));
  }
  if (x.watch->fired)
    co_return tl::make_unexpected(x.failure("resolving the host", asio::error::timed_out));

  x.connection = std::make_unique<Connection>();
  if (t.url.scheme == "https") {
    x.connection->tls.emplace(x.io, x.impl->tls_context);
  } else {
    x.connection->plain.emplace(x.io);
  }
  x.watch->connection = x.connection.get();
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(x.connection->socket(), endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) {
    co_await throw_if_cancelled();
    co_return tl::make_unexpected(x.failure("connecting", connect_ec));
  }
  error_code option_ec;
  x.connection->socket().set_option(tcp::no_delay(true), option_ec);
  x.connection->socket().non_blocking(true, option_ec);  // for write_at_once
  if (!x.connection->tls) co_return EngineResult<void>{};
  EngineResult<void> secured = co_await start_tls(x);
  co_return secured;
}

// Writes the request on x.connection and reads the response header into a
// fresh parser.
asio::awaitable<error_code> write_request_and_read_head(Exchange& x, const Request& request) {
  x.watch->connection = x.connection.get();
  x.parser.emplace();
  // Beast reserves a declared length as soon as the header is parsed.
  x.parser->get().body() = x.impl->take_spare_body();
  x.parser->header_limit(max_response_header_bytes);
  // The budget is applied after the status check, so that an error status
  // is reported as such whatever length it declares.
  x.parser->body_limit(boost::none);
  Connection& c = *x.connection;
  error_code ec;
  if (c.tls) {
    ec = co_await send_and_read_header(*c.tls, c.buffer, request, *x.parser);
  } else {
    ec = co_await send_and_read_header(*c.plain, c.buffer, request, *x.parser);
  }
  co_return ec;
}

// Sends the request on a pooled connection of the origin, or on a new one,
// and reads the response header.
asio::awaitable<EngineResult<void>> send_request(Exchange& x, const Request& request) {
  x.connection = x.impl->checkout(x.target.key);
  bool reused = x.connection != nullptr;
  for (;;) {
    if (!x.connection) {
      EngineResult<void> opened = co_await open_connection(x);
      if (!opened) co_return opened;
    }
    const error_code ec = co_await write_request_and_read_head(x, request);
    if (!ec) co_return EngineResult<void>{};
    co_await throw_if_cancelled();
    // A pooled connection may have been closed by the server while idle;
    // a GET is safe to send again on a fresh one.
    if (!reused || x.watch->fired || x.parser->got_some())
      co_return tl::make_unexpected(x.failure("reading the response header", ec));
    x.watch->connection = nullptr;
    x.connection.reset();
    reused = false;
  }
}

// Refuses an error status.
EngineResult<void> check_status(const Exchange& x) {
  const auto& header = x.parser->get();
  if (header.result_int() < first_error_status) return {};
  return tl::make_unexpected(http_error(x.target.shown + ": HTTP status " +
                                        std::to_string(header.result_int()) + " " +
                                        std::string(header.reason())));
}

// Parses what the header's read left in the buffer: often the whole body,
// which then needs no read (and no hop back through the executor).
error_code parse_buffered(beast::flat_buffer& buffer, Parser& parser) {
  parser.eager(true);
  if (buffer.size() == 0) return {};
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec == http::error::need_more ? error_code{} : ec;
}

// Reads the body, at most `budget` bytes; a declared length over the budget
// is refused before anything of the body is read.
asio::awaitable<EngineResult<void>> read_body_within(Exchange& x, std::uint64_t budget) {
  const auto declared = x.parser->content_length();
  if (declared && *declared > budget)
    co_return tl::make_unexpected(EngineError::invalid_input(budget_exceeded_text));
  x.parser->body_limit(budget);
  Connection& c = *x.connection;
  error_code ec = parse_buffered(c.buffer, *x.parser);
  if (!ec && !x.parser->is_done()) {
    if (c.tls) {
      ec = co_await read_body(*c.tls, c.buffer, *x.parser);
    } else {
      ec = co_await read_body(*c.plain, c.buffer, *x.parser);
    }
  }
  if (ec == http::error::body_limit)
    co_return tl::make_unexpected(EngineError::invalid_input(budget_exceeded_text));
  if (ec) {
    co_await throw_if_cancelled();
    co_return tl::make_unexpected(x.failure("reading the body", ec));
  }
  co_return EngineResult<void>{};
}

// Ends a whole exchange: takes the body and returns the connection to the
// pool when it can carry another request.
std::string finish_exchange(Exchange& x) {
  // The deadline may have passed after the last byte arrived: the response
  // is whole, but the timer has closed the socket, so it cannot be pooled.
  const bool keep = !x.watch->fired && x.parser->keep_alive() && x.connection->buffer.size() == 0;
  std::string body = x.parser->release().body();
  x.watch->connection = nullptr;
  x.watch->finished = true;
  if (keep) x.impl->checkin(x.target.key, std::move(x.connection));
  return body;
}

asio::awaitable<EngineResult<std::string>> run_request(std::shared_ptr<HttpClient::Impl> impl,
                                                       Target t, std::chrono::milliseconds timeout,
                                                       std::uint64_t budget,
                                                       asio::any_io_executor io) {
  auto strand = co_await asio::this_coro::executor;
  Exchange x(std::move(impl), std::move(t), timeout, std::move(io));
  asio::steady_timer deadline(strand);
  arm_deadline(deadline, x.watch, timeout);

  Request request{http::verb::get, x.target.request_target, http11};
  request.set(http::field::host, x.target.host_header);
  EngineResult<void> head = co_await send_request(x, request);
  if (!head) co_return tl::make_unexpected(std::move(head.error()));
  if (auto status = check_status(x); !status)
    co_return tl::make_unexpected(std::move(status.error()));
  EngineResult<void> body = co_await read_body_within(x, budget);
  if (!body) co_return tl::make_unexpected(std::move(body.error()));
  co_return EngineResult<std::string>(finish_exchange(x));
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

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

asio::awaitable<EngineResult<std::string>> HttpClient::get(std::string url,
                                                           std::chrono::milliseconds timeout,
                                                           std::uint64_t budget) {
  auto target = make_target(url);
  if (!target) co_return tl::make_unexpected(std::move(target.error()));
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor io = inner_executor(ex);
  auto op = run_request(impl_, std::move(*target), timeout, budget, io);
  // A caller on a strand serialises the request already, and its
  // cancellation is emitted there: the request runs on it, without two hops
  // to a strand of its own and back.
  if (is_strand(ex)) {
    EngineResult<std::string> result = co_await std::move(op);
    co_return result;
  }
  auto strand = asio::make_strand(io);
  // Cancellation of the caller is forwarded safely (see run_on_strand.hpp).
  EngineResult<std::string> result = co_await runtime::run_on_strand(strand, std::move(op));
  co_return result;
}

void HttpClient::recycle(std::string body) { impl_->keep_spare_body(std::move(body)); }

void HttpClient::close_idle() {
  std::map<std::string, std::vector<Impl::Idle>> taken;
  {
    std::lock_guard lock(impl_->mutex);
    taken.swap(impl_->idle);
    impl_->next_expiry = Clock::time_point::max();
  }
  for (auto& [key, list] : taken)
    for (auto& idle : list) idle.connection->close();
}

std::size_t HttpClient::idle_connection_count() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

}  // namespace wem
