#include "wem/runtime/http_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunked_body.hpp"
#include "http_head.hpp"
#include "wem/core/text.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/runtime/free_memory.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/switched_connection.hpp"
#include "wem/runtime/within.hpp"

namespace wem::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// The server's own waits: their result as a tuple, and no cancellation
// slot, so that the watch's cancellation (ClientWatch) reaches only what a
// handler awaits, and the server's reads and writes cost nothing for it.
auto use_tuple() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}
constexpr std::size_t drain_chunk = 64 * 1024;
// How much of a chunked body one read takes at most.
constexpr std::size_t body_read_bytes = 64 * 1024;
// Whatever a route's body limit, its body ends within this much more than
// the base time (and the deadline's arithmetic cannot overflow).
constexpr std::chrono::seconds longest_body_extra = std::chrono::hours(24);

// The example in the header's contract block.
static_assert(default_body_timeout +
                  std::chrono::seconds(default_body_limit / default_body_rate_floor) ==
              std::chrono::seconds(62));

// The most a connection holds of what it has read but not yet parsed: a
// whole header with room to spare. Bodies are parsed as they arrive, so only
// an unfinished line can fill it: a chunk's size line (with its extensions)
// longer than this is refused rather than buffered without bound.
std::size_t read_buffer_limit(const HttpServerLimits& limits) {
  return limits.header_limit + first_read_bytes;
}

// Accept failures that concern only the one connection being accepted.
bool is_per_connection_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

}  // namespace

// Watches, while a handler runs, for its client to leave: a client that
// closes its connection, shuts down its sending side or resets it waits for
// no answer, so what the handler awaits is cancelled and the connection ends
// without one. Started only once the handler has let its executor run
// something else, so that an answer made at once costs no more than a post.
// The watch never reads: bytes the client sends meanwhile are a pipelined
// request, left for the next read. It looks at the client's end each time
// the socket turns readable; while unread bytes keep it readable, a wait
// would end at once, so it looks every `pipelined_look_interval` instead,
// for the end of the stream behind them. Touched only on the connection's
// executor.
struct ClientWatch {
  explicit ClientWatch(const asio::any_io_executor& executor) : look_timer(executor) {}

  // Its slot is the serve coroutine's (bound when it is spawned), which the
  // server's own waits do not take: an emission cancels what the handler
  // awaits. Emitted only while a handler runs.
  asio::cancellation_signal cancel;
  asio::steady_timer look_timer;  // the next look while unread bytes wait
  std::uint64_t begun = 0;        // handlers begun on the connection
  std::uint64_t running = 0;      // the number of the handler running; 0: none
  bool waiting = false;           // a wait for readability or the next look is pending
  bool gone = false;              // the client left: the connection ends unanswered
};

struct Connection : std::enable_shared_from_this<Connection> {
  // Idle: waiting for a request, nothing of one begun. The connection claims
  // itself busy when a request's first byte arrives, and the acceptor evicts
  // an idle one to make room; whichever swaps first wins, so a request that
  // has begun is never cut for room and an evicted connection serves nothing.
  enum class State { idle, busy, evicted };

  explicit Connection(tcp::socket socket)
      : stream(std::move(socket)), watch(stream.get_executor()) {}

  bool claim() { return leave_idle(State::busy); }
  bool evict() { return leave_idle(State::evicted); }
  // Back to idle after a request, unless evicted meanwhile.
  void rest() {
    State expected = State::busy;
    state.compare_exchange_strong(expected, State::idle);
  }

  beast::tcp_stream stream;
  std::atomic<State> state{State::idle};
  // Touched only on the connection's executor: shutdown began, no further
  // request here.
  bool closing = false;
  ClientWatch watch;

 private:
  bool leave_idle(State next) {
    State expected = State::idle;
    return state.compare_exchange_strong(expected, next);
  }
};

namespace {

using BodyParser = http::request_parser<http::string_body>;
using Head = http::request<http::empty_body>;

// The client's address, read once per connection.
struct Peer {
  std::string address;
  std::uint16_t port = 0;
};

// What answering needs of a request's head, kept apart because the head's
// parser moves on to read the body.
struct Framing {
  unsigned version = 11;
  bool keep_alive = true;
  bool is_head = false;
};

// How reading a request's body ended: read (or there was none), refused (the
// connection closes after the handler's answer), malformed (no handler runs:
// the server answers 400 and the connection closes) or lost (the connection
// is done).
enum class BodyEnd { read, refused, malformed, lost };

Peer peer_of(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return {};
  return Peer{endpoint.address().to_string(), endpoint.port()};
}

std::string_view text_of(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Drops empty lines from the front of `buffer` while fewer than the allowed
// number have been dropped; the count so far.
std::size_t drop_empty_lines(beast::flat_buffer& buffer, std::size_t dropped) {
  while (dropped < max_leading_empty_lines && text_of(buffer).starts_with("\r\n")) {
    buffer.consume(2);
    ++dropped;
  }
  return dropped;
}

// Nothing of a request yet: the buffer is empty, or holds a CR that may
// begin one more empty line.
bool awaits_request(const beast::flat_buffer& buffer, std::size_t dropped) {
  const std::string_view text = text_of(buffer);
  return text.empty() || (text == "\r" && dropped < max_leading_empty_lines);
}

// Waits for the next request to begin, unless its first bytes are buffered
// already; empty lines before it are dropped. While it waits here the
// connection is idle: a shutdown or the connection bound may close it, and
// so does `idle_timeout`; not so once a request has begun. Once shutting
// down it waits for none. False when the connection is done.
asio::awaitable<bool> await_request(Connection& connection, beast::flat_buffer& buffer,
                                    std::chrono::milliseconds idle_timeout) {
  auto& stream = connection.stream;
  std::size_t dropped = drop_empty_lines(buffer, 0);
  while (awaits_request(buffer, dropped)) {
    if (connection.closing) co_return false;
    connection.rest();
    stream.expires_after(idle_timeout);
    auto [error, n] =
        co_await stream.async_read_some(buffer.prepare(first_read_bytes), use_tuple());
    if (error) co_return false;
    buffer.commit(n);
    // Evicted to make room while the bytes were arriving.
    if (!connection.claim()) co_return false;
    dropped = drop_empty_lines(buffer, dropped);
  }
  co_return true;
}

Request request_of(const Head& header, const Peer& peer) {
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : header) {
    request.headers.emplace_back(to_ascii_lower(field.name_string()), std::string(field.value()));
  }
  request.peer_address = peer.address;
  request.peer_port = peer.port;
  return request;
}

Framing framing_of(const Head& header) {
  return Framing{header.version(), header.keep_alive(), header.method() == http::verb::head};
}

// Whether an answer being written still moves: bytes handed to the socket,
// or bytes of its send queue that the client took since the last look. The
// second matters for a client that reads slowly: the kernel lets the server
// write again only once a good part of the send buffer is free, which a
// client reading a little at a time may take minutes to free while it reads
// all along.
class WriteProgress {
 public:
  WriteProgress(tcp::socket& socket, std::chrono::milliseconds idle)
      : socket_(socket), idle_(idle) {}

  // How long a wait for room goes before the next look at the queue.
  std::chrono::milliseconds look_interval() const {
    return std::min(max_write_look_interval, idle_ / write_looks_per_idle);
  }
  void wrote() {
    last_moved_ = Clock::now();
    queued_.reset();
  }
  // Before a wait for room: the queue as it stands after the last write.
  // Looked at only then, since most answers fit at once and a look costs a
  // system call.
  void waiting() {
    if (!queued_) queued_ = queued_bytes();
  }
  // After a wait that found no room: false once nothing moved for `idle`.
  bool moving() {
    const int queued = queued_bytes();
    if (queued_ && queued < *queued_) last_moved_ = Clock::now();
    queued_ = queued;
    return Clock::now() - last_moved_ < idle_;
  }

 private:
  // Bytes in the send queue, not yet sent or not yet acknowledged; where
  // the system does not say, a full queue, so that only writes count.
  int queued_bytes() const {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), TIOCOUTQ, &queued) != 0)
      return std::numeric_limits<int>::max();
    return queued;
  }

  tcp::socket& socket_;
  const std::chrono::milliseconds idle_;
  Clock::time_point last_moved_ = Clock::now();
  std::optional<int> queued_;  // unknown until a write would wait
};

// Writes `message`. Each write goes straight to the socket, which takes what
// fits; when nothing fits, it waits for room, and fails with a timeout once
// nothing moved (WriteProgress) for `idle`: the connection is then reset, so
// that the client sees its answer cut, not ended, and the kernel lets go of
// what was queued for it.
template <class Body>
asio::awaitable<boost::system::error_code> write_message(beast::tcp_stream& stream,
                                                         const http::response<Body>& message,
                                                         std::chrono::milliseconds idle) {
  http::response_serializer<Body> serializer(message);
  tcp::socket& socket = stream.socket();
  boost::system::error_code error;
  // A write then takes what fits and never blocks the thread. The mode stays
  // for the connection's later answers (asio's own waits do not mind it), and
  // a protocol switch sets it back (switch_protocols): each change is a
  // system call, and clearing it has asio set its own again on the next read.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, error);
    if (error) co_return error;
  }
  WriteProgress progress(socket, idle);
  while (!serializer.is_done()) {
    (void)http::write_some(socket, serializer, error);
    if (!error) {
      progress.wrote();
      continue;
    }
    if (error != asio::error::would_block && error != asio::error::try_again) co_return error;
    progress.waiting();
    auto room = co_await within(
        socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)),
        progress.look_interval());
    if (room) {
      const auto [waited] = *room;
      if (waited) co_return waited;
    } else if (!progress.moving()) {
      const linger reset{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      socket.close(error);
      co_return beast::error::timeout;
    }
  }
  co_return boost::system::error_code{};
}

// Sends 100 Continue to a client that waits for it before sending the body;
// refuses without inviting the body when the endpoint takes none.
asio::awaitable<BodyEnd> invite_body(beast::tcp_stream& stream, const HeadParser& head,
                                     const Endpoint& endpoint, const HttpServerLimits& limits) {
  const unsigned version = head.get().version();
  const bool expects_continue =
      version >= 11 && ascii_iequals(head.get()[http::field::expect], "100-continue");
  if (!expects_continue) co_return BodyEnd::read;
  if (!endpoint.accepts_body) co_return BodyEnd::refused;
  const http::response<http::empty_body> proceed{http::status::continue_, version};
  const auto error = co_await write_message(stream, proceed, limits.write_idle_timeout);
  co_return error ? BodyEnd::lost : BodyEnd::read;
}

// The time a whole body under `body_limit` may take (see the header).
std::chrono::milliseconds body_time(const HttpServerLimits& limits, std::size_t body_limit) {
  if (limits.body_rate_floor == 0) return limits.body_timeout;
  const auto extra = std::min<std::size_t>(body_limit / limits.body_rate_floor,
                                           static_cast<std::size_t>(longest_body_extra.count()));
  return limits.body_timeout + std::chrono::seconds(extra);
}

// How reading a request's body ended, and for a malformed one why.
struct BodyOutcome {
  BodyEnd end = BodyEnd::read;
  std::string fault;
};

// Reads the rest of a body framed by its length: no read may wait longer
// than `gap`, and every read ends by `deadline`.
asio::awaitable<BodyOutcome> read_sized(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        BodyParser& parser, std::chrono::milliseconds gap,
                                        Clock::time_point deadline, BodyRead& body) {
  while (!parser.is_done()) {
    stream.expires_at(std::min(deadline, Clock::now() + gap));
    auto [error, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple());
    (void)n;
    if (error == http::error::body_limit) {
      body.status = BodyRead::Status::too_large;
      co_return BodyOutcome{BodyEnd::refused, {}};
    }
    // The client went away or stopped sending.
    if (error) co_return BodyOutcome{BodyEnd::lost, {}};
  }
  body.body = std::move(parser.get().body());
  co_return BodyOutcome{};
}

// Reads the rest of a chunked body under the same bounds, its framing looked
// at as each byte arrives (chunked_body.hpp): a fault ends the body there.
asio::awaitable<BodyOutcome> read_chunked(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          ChunkedBody& chunks, std::chrono::milliseconds gap,
                                          Clock::time_point deadline, BodyRead& body) {
  while (true) {
    const ChunkedBody::Step step = chunks.decode(text_of(buffer), body.body);
    buffer.consume(step.used);
    switch (step.status) {
      case ChunkedBody::Status::done: co_return BodyOutcome{};
      case ChunkedBody::Status::too_large:
        body.body.clear();
        body.status = BodyRead::Status::too_large;
        // Whether read to its end or not, the body is the handler's last.
        co_return BodyOutcome{BodyEnd::refused, {}};
      case ChunkedBody::Status::malformed:
        body.body.clear();
        co_return BodyOutcome{BodyEnd::malformed, std::string(chunks.fault())};
      case ChunkedBody::Status::more: break;
    }
    stream.expires_at(std::min(deadline, Clock::now() + gap));
    // All of the buffer was decoded: it is empty.
    const std::size_t room = std::min(body_read_bytes, buffer.max_size());
    auto [error, n] = co_await stream.async_read_some(buffer.prepare(room), use_tuple());
    if (error) co_return BodyOutcome{BodyEnd::lost, {}};
    buffer.commit(n);
  }
}

// Reads the body, if there is one, under the endpoint's limit and the body
// deadlines into `body`. `head` has moved on to the body's parser afterwards.
asio::awaitable<BodyOutcome> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       HeadParser& head, const Endpoint& endpoint,
                                       const HttpServerLimits& limits, BodyRead& body) {
  if (head.is_done()) co_return BodyOutcome{};
  const auto declared = head.content_length();
  if (declared && *declared > endpoint.body_limit) {
    body.status = BodyRead::Status::too_large;
    co_return BodyOutcome{BodyEnd::refused, {}};
  }
  const BodyEnd invited = co_await invite_body(stream, head, endpoint, limits);
  if (invited != BodyEnd::read) co_return BodyOutcome{invited, {}};
  const Clock::time_point deadline = Clock::now() + body_time(limits, endpoint.body_limit);
  const auto gap = limits.body_idle_timeout;
  if (head.chunked()) {
    ChunkedBody chunks(endpoint.body_limit, limits.header_limit, limits.drain_limit);
    co_return co_await read_chunked(stream, buffer, chunks, gap, deadline, body);
  }
  BodyParser parser(std::move(head));
  parser.body_limit(endpoint.body_limit);
  co_return co_await read_sized(stream, buffer, parser, gap, deadline, body);
}

// The endpoint's admission check: its refusal, or nullopt when the request
// goes on. A check that throws refuses with 500.
asio::awaitable<std::optional<Answer>> refusal_of(const Endpoint& endpoint, Request& request) {
  std::optional<Answer> refusal;
  if (!endpoint.admission) co_return refusal;
  try {
    refusal = co_await endpoint.admission(request);
  } catch (const std::exception&) {
    refusal = Answer{status_internal_error, {}, {}};
  }
  co_return refusal;
}

// A handler that throws is answered 500 rather than left to end the
// connection without an answer.
asio::awaitable<Answer> answer_of(const Endpoint& endpoint, const Request& request) {
  Answer answer;
  try {
    answer = co_await endpoint.handler(request);
  } catch (const std::exception&) {
    answer = Answer{status_internal_error, {}, {}};
  }
  co_return answer;
}

// A request whose chunked framing is broken: its route's answer to a body it
// cannot read, or, for a route without one, the router's refusal. An answer
// that throws is 500, as a handler's is.
asio::awaitable<Answer> refuse_malformed(const Router& router, const Endpoint& endpoint,
                                         const Request& request, const std::string& fault) {
  if (!endpoint.body_failure)
    co_return router.refusal(status_bad_request, "malformed chunked body: " + fault);
  Answer answer;
  try {
    answer = co_await router.refuse_body(endpoint, request, fault);
  } catch (const std::exception&) {
    answer = Answer{status_internal_error, {}, {}};
  }
  co_return answer;
}

// What the client's end shows, looked at without reading from it, so that
// the bytes of a pipelined request stay where the next read finds them.
enum class ClientSide { quiet, sending, gone };

ClientSide look_at_client(tcp::socket& socket) {
  pollfd look{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&look, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ClientSide::quiet;
  // The client closed, shut down its sending side or reset the connection,
  // whatever it sent before: nobody is left to read an answer.
  if ((look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return ClientSide::gone;
  return (look.revents & POLLIN) != 0 ? ClientSide::sending : ClientSide::quiet;
}

void watch_client(std::shared_ptr<Connection> connection, std::uint64_t handler);

// The wait of the watch over handler number `handler` (for readability or
// for the next look) ended with `error`.
void on_watch_wake(std::shared_ptr<Connection> connection, std::uint64_t handler,
                   const boost::system::error_code& error) {
  ClientWatch& watch = connection->watch;
  // The handler returned meanwhile and cancelled the wait.
  if (watch.running != handler) return;
  watch.waiting = false;
  if (error) return;
  watch_client(std::move(connection), handler);
}

// Looks at the client of handler number `handler` (see ClientWatch), then
// waits for the next look while the handler runs: for the socket to turn
// readable, or for the look interval while unread bytes keep it readable.
// The wait holds the connection, and the handler's return cancels it.
void watch_client(std::shared_ptr<Connection> connection, std::uint64_t handler) {
  ClientWatch& watch = connection->watch;
  if (watch.running != handler) return;  // answered before anything else ran
  auto& socket = connection->stream.socket();
  // Closed under the handler: the shutdown grace ran out, or abort.
  if (!socket.is_open()) return;
  const ClientSide side = look_at_client(socket);
  if (side == ClientSide::gone) {
    watch.gone = true;
    watch.cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  watch.waiting = true;
  auto wake = [connection, handler](boost::system::error_code error) {
    on_watch_wake(connection, handler, error);
  };
  if (side == ClientSide::quiet) {
    socket.async_wait(tcp::socket::wait_read, std::move(wake));
    return;
  }
  watch.look_timer.expires_after(pipelined_look_interval);
  watch.look_timer.async_wait(std::move(wake));
}

// Starts the watch over the handler about to run (see ClientWatch), also
// when a further request is buffered already: a client that pipelines may
// still leave before its answers.
void begin_watch(Connection& connection) {
  ClientWatch& watch = connection.watch;
  const std::uint64_t handler = ++watch.begun;
  watch.running = handler;
  // Runs once the handler has let go of the executor, or after it returned.
  auto start = [connection = connection.shared_from_this(), handler] {
    watch_client(connection, handler);
  };
  asio::post(connection.stream.get_executor(), std::move(start));
}

// Ends the watch once the handler has returned. True when the client left
// meanwhile.
bool end_watch(Connection& connection) {
  ClientWatch& watch = connection.watch;
  watch.running = 0;
  if (std::exchange(watch.waiting, false)) {
    boost::system::error_code ignored;
    connection.stream.socket().cancel(ignored);
    watch.look_timer.cancel();
  }
  return watch.gone;
}

// The answer with the server's framing headers, written in lowercase like
// the handlers' own so that every header of an answer reads alike.
http::response<http::string_body> frame(Answer answer, const Framing& framing, bool keep) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                             framing.version};
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  if (!keep) {
    response.insert("connection", "close");
  } else if (framing.version < 11) {
    response.insert("connection", "keep-alive");
  }
  const bool bodiless_status =
      answer.status < 200 || answer.status == 204 || answer.status == status_not_modified;
  if (!bodiless_status) {
    // HEAD announces the length the GET answer would have.
    response.insert("content-length", std::to_string(answer.body.size()));
    if (!framing.is_head) response.body() = std::move(answer.body);
  }
  response.insert("date", format_http_date(std::time(nullptr)));
  return response;
}

// Hands the connection over to the handler's protocol switch; the socket
// leaves the stream, so the serve loop's end does not close it.
void switch_protocols(Connection& connection, Answer answer) {
  const auto taker = std::move(answer.switch_protocols);
  // The taker finds the socket in the mode a socket starts in.
  boost::system::error_code ignored;
  connection.stream.socket().non_blocking(false, ignored);
  (*taker)(SwitchedConnection{connection.stream.release_socket(), std::move(answer.headers)});
}

// Closes the connection's socket on its executor, which ends what it awaits.
void close_on_executor(const std::shared_ptr<Connection>& connection) {
  asio::post(connection->stream.get_executor(), [connection] {
    boost::system::error_code ignored;
    connection->stream.socket().close(ignored);
  });
}

std::uint64_t soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

// The connection bound for a soft descriptor limit (see the header).
std::size_t connection_bound(std::uint64_t descriptor_limit) {
  const std::uint64_t room =
      descriptor_limit > descriptor_reserve ? descriptor_limit - descriptor_reserve : 0;
  const std::uint64_t bound = std::max<std::uint64_t>(room, min_connections);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(bound, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(HttpServerContexts contexts, std::shared_ptr<const Router> router, HttpServerLimits limits)
      : io(*contexts.listener),
        workers(std::move(contexts.workers)),
        accept_strand(asio::make_strand(io)),
        acceptor(accept_strand),
        grace_timer(accept_strand),
        hand_back_timer(accept_strand),
        router(std::move(router)),
        limits(limits),
        max_connections(limits.max_connections != 0 ? limits.max_connections
                                                    : connection_bound(soft_descriptor_limit())) {}

  asio::io_context& io;
  std::vector<asio::io_context*> workers;  // empty: connections on strands of `io`
  std::size_t next_worker = 0;             // accept strand only
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  // The next hand-back of free memory after connections close, and the
  // earliest it may run; the accept strand's.
  asio::steady_timer hand_back_timer;
  bool hand_back_due = false;
  std::chrono::steady_clock::time_point next_hand_back{};
  std::shared_ptr<const Router> router;
  HttpServerLimits limits;
  std::size_t max_connections;
  tcp::endpoint local;

  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;  // oldest first
  std::size_t evicting = 0;  // of `connections`, those evicted and not yet ended
  bool stopping = false;
  bool accepting = false;
  bool finished = false;
  std::function<void()> on_finished;

  enum class Admission { admitted, refused, stopping };

  asio::awaitable<void> accept_loop();
  asio::any_io_executor connection_executor();
  Admission admit(const std::shared_ptr<Connection>& connection);
  std::shared_ptr<Connection> evict_oldest_idle();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<bool> serve_request(Connection& connection, beast::flat_buffer& buffer,
                                      const Peer& peer);
  asio::awaitable<bool> read_head(Connection& connection, beast::flat_buffer& buffer,
                                  HeadParser& parser);
  asio::awaitable<bool> write_answer(Connection& connection, Answer answer, const Framing& framing,
                                     bool close_after);
  asio::awaitable<void> close_gracefully(Connection& connection);
  void begin_shutdown();
  void close_all();
  void forget(const std::shared_ptr<Connection>& connection);
  // After a connection closed: has its memory handed back soon, off the
  // connections' threads.
  void hand_back_after_close();
  asio::awaitable<void> hand_back_memory();
  void finish_if_done(bool force);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (acceptor.is_open()) {
    auto executor = connection_executor();
    tcp::socket socket(executor);
    auto [error] = co_await acceptor.async_accept(socket, use_tuple());
    if (error) {
      if (!acceptor.is_open()) break;
      if (is_per_connection_error(error)) continue;
      // Out of descriptors or similar: retrying at once would spin.
      asio::steady_timer pause(accept_strand, accept_backoff);
      co_await pause.async_wait(use_tuple());
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    const Admission admission = admit(connection);
    if (admission == Admission::stopping) break;
    if (admission == Admission::refused) {
      // Closed at once rather than left in the backlog, where it would
      // wait for room that may not come before the client gives up.
      boost::system::error_code ignored;
      connection->stream.socket().close(ignored);
      continue;
    }
    auto ended = [self, connection](std::exception_ptr) {
      boost::system::error_code ignored;
      connection->stream.socket().close(ignored);
      self->forget(connection);
      if (self->limits.hand_back_after_close) self->hand_back_after_close();
    };
    // The watch's signal cancels what the connection's handler awaits.
    asio::co_spawn(executor, serve(connection),
                   asio::bind_cancellation_slot(connection->watch.cancel.slot(), std::move(ended)));
  }
  {
    std::lock_guard lock(mutex);
    accepting = false;
  }
  finish_if_done(false);
}

// Where the next connection runs: the next worker's context, where only
// its thread runs it, or else a strand of its own.
asio::any_io_executor HttpServer::Impl::connection_executor() {
  if (workers.empty()) return asio::make_strand(io);
  asio::io_context& worker = *workers[next_worker];
  next_worker = (next_worker + 1) % workers.size();
  return worker.get_executor();
}

// Adds `connection` to the open ones; at the bound it takes the place of
// the oldest idle connection, or is refused when none is idle.
HttpServer::Impl::Admission HttpServer::Impl::admit(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex);
    if (stopping) return Admission::stopping;
    if (connections.size() - evicting >= max_connections) {
      evicted = evict_oldest_idle();
      if (!evicted) return Admission::refused;
    }
    connections.push_back(connection);
  }
  if (evicted) close_on_executor(evicted);
  return Admission::admitted;
}

// Under the mutex.
std::shared_ptr<Connection> HttpServer::Impl::evict_oldest_idle() {
  for (const auto& connection : connections) {
    if (!connection->evict()) continue;
    ++evicting;
    return connection;
  }
  return nullptr;
}

asio::awaitable<void> HttpServer::Impl::close_gracefully(Connection& connection) {
  boost::system::error_code ignored;
  auto& socket = connection.stream.socket();
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.stream.expires_after(limits.drain_timeout);
  std::vector<char> scratch(drain_chunk);
  std::size_t drained = 0;
  while (drained < limits.drain_limit) {
    auto [error, n] =
        co_await connection.stream.async_read_some(asio::buffer(scratch), use_tuple());
    if (error) break;
    drained += n;
  }
  socket.close(ignored);
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> connection) {
  const Peer peer = peer_of(connection->stream.socket());
  beast::flat_buffer buffer(read_buffer_limit(limits));
  // Also while shutting down: a request whose first bytes came with the one
  // before it has begun, and is answered (see await_request).
  while (true) {
    const bool open = co_await serve_request(*connection, buffer, peer);
    if (!open) co_return;
  }
}

// One request: its head, then (once the route is known) its body, then the
// handler's answer. False when the connection is done.
asio::awaitable<bool> HttpServer::Impl::serve_request(Connection& connection,
                                                      beast::flat_buffer& buffer,
                                                      const Peer& peer) {
  const bool begun = co_await await_request(connection, buffer, limits.idle_timeout);
  if (!begun) co_return false;
  HeadParser head;
  const bool head_read = co_await read_head(connection, buffer, head);
  if (!head_read) co_return false;

  Request request = request_of(head.get(), peer);
  const Framing framing = framing_of(head.get());
  Endpoint endpoint = router->resolve(request.method, request.path);
  request.route = std::move(endpoint.route);
  request.params = std::move(endpoint.params);
  // Refused before its body: a body left unread must not be taken for the
  // next request, so the connection closes after the answer.
  std::optional<Answer> refusal = co_await refusal_of(endpoint, request);
  if (refusal)
    co_return co_await write_answer(connection, std::move(*refusal), framing, !head.is_done());
  const BodyOutcome body =
      co_await read_body(connection.stream, buffer, head, endpoint, limits, request.body);
  if (body.end == BodyEnd::lost) co_return false;
  // No route acts on a message whose framing is broken: its route refuses it
  // as it refuses any body it cannot read, and the connection closes.
  if (body.end == BodyEnd::malformed) {
    Answer refused = co_await refuse_malformed(*router, endpoint, request, body.fault);
    co_return co_await write_answer(connection, std::move(refused), framing, true);
  }

  begin_watch(connection);
  Answer answer = co_await answer_of(endpoint, request);
  // The client left while the answer was being made: nobody is there to read it.
  if (end_watch(connection)) co_return false;
  if (answer.switch_protocols) {
    switch_protocols(connection, std::move(answer));
    co_return false;
  }
  co_return co_await write_answer(connection, std::move(answer), framing,
                                  body.end == BodyEnd::refused);
}

// Reads a request's head within the header deadline. A head that cannot be
// parsed, is oversized, folds a line or frames its body in a way the server
// does not take is refused (http_head.hpp) and the connection closed. The
// parser sees the bytes as they arrive, so a malformed head is refused when
// its fault has arrived, not at the deadline. False when the connection is
// done.
asio::awaitable<bool> HttpServer::Impl::read_head(Connection& connection,
                                                  beast::flat_buffer& buffer, HeadParser& parser) {
  auto& stream = connection.stream;
  stream.expires_after(limits.header_timeout);
  prepare_head_parser(parser, limits.header_limit);
  FoldedLineWatch folds;
  boost::system::error_code error;
  std::optional<HeadRefusal> refusal;
  while (true) {
    if (folds.folded(text_of(buffer))) {
      refusal = HeadRefusal{status_bad_request, "malformed request: folded header line"};
      break;
    }
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    folds.consumed(used);
    if (error != http::error::need_more) break;
    // The buffer holds a header's limit with room to spare: the parser
    // refuses an oversized header before it fills.
    const std::size_t room = std::min(first_read_bytes, buffer.max_size() - buffer.size());
    if (room == 0) {
      error = http::error::header_limit;
      break;
    }
    auto [read_error, n] = co_await stream.async_read_some(buffer.prepare(room), use_tuple());
    if (read_error) co_return false;
    buffer.commit(n);
  }
  stream.expires_never();
  // Once shutting down, a head that cannot be read gets no answer.
  if ((refusal || error) && connection.closing) co_return false;
  if (!refusal) refusal = error ? parse_refusal(error, limits.header_limit) : head_refusal(parser);
  if (!refusal) co_return true;
  // Nothing of an unparsed head is known: answered as HTTP/1.1, with a body.
  const Framing framing = error || !parser.is_header_done() ? Framing{} : framing_of(parser.get());
  co_await write_answer(connection, router->refusal(refusal->status, refusal->reason), framing,
                        true);
  co_return false;
}

// Writes the answer, then ends the connection when it may carry no further
// request. False when the connection is done.
asio::awaitable<bool> HttpServer::Impl::write_answer(Connection& connection, Answer answer,
                                                     const Framing& framing, bool close_after) {
  const bool keep = framing.keep_alive && !close_after && !connection.closing;
  // Declared before the response, so it is let go of after the body.
  const std::shared_ptr<const void> hold = std::move(answer.hold);
  const http::response<http::string_body> response = frame(std::move(answer), framing, keep);
  // On failure the frame that owns the answer ends here, freeing it.
  const auto error = co_await write_message(connection.stream, response, limits.write_idle_timeout);
  if (error) co_return false;
  if (close_after) {
    co_await close_gracefully(connection);
    co_return false;
  }
  if (!keep) {
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

void HttpServer::Impl::forget(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex);
    if (connection->state.load() == Connection::State::evicted) --evicting;
    connections.erase(std::remove(connections.begin(), connections.end(), connection),
                      connections.end());
  }
  finish_if_done(false);
}

void HttpServer::Impl::hand_back_after_close() {
  asio::post(accept_strand, [self = shared_from_this()] {
    // One due at a time: the closes that come before it runs share it.
    if (self->hand_back_due) return;
    {
      std::lock_guard lock(self->mutex);
      if (self->stopping) return;
    }
    self->hand_back_due = true;
    self->hand_back_timer.expires_at(
        std::max(std::chrono::steady_clock::now(), self->next_hand_back));
    self->hand_back_timer.async_wait([self](boost::system::error_code error) {
      self->hand_back_due = false;
      if (error) return;
      self->next_hand_back =
          std::chrono::steady_clock::now() + closed_connections_hand_back_interval;
      asio::co_spawn(self->accept_strand, self->hand_back_memory(), asio::detached);
    });
  });
}

asio::awaitable<void> HttpServer::Impl::hand_back_memory() {
  auto self = shared_from_this();
  const auto hand_back = [] {
    return_free_memory();
    return true;
  };
  // Without a blocking pool (or once it is shut down) the memory stays: the
  // connections' threads must not walk the allocator's arenas.
  auto handed = co_await blocking(hand_back);
  (void)handed;
}

void HttpServer::Impl::finish_if_done(bool force) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex);
    if (!stopping || finished) return;
    if (!force && (accepting || !connections.empty())) return;
    finished = true;
    done = std::move(on_finished);
  }
  // The timer is only touched on the accept strand; callers come from any
  // connection's executor.
  asio::post(accept_strand, [self = shared_from_this()] {
    self->grace_timer.cancel();
    self->hand_back_timer.cancel();
  });
  if (done) done();
}

void HttpServer::Impl::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    open = connections;
  }
  for (const auto& connection : open) close_on_executor(connection);
}

void HttpServer::Impl::begin_shutdown() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    open = connections;
  }
  auto self = shared_from_this();
  asio::post(accept_strand, [self] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (auto& connection : open) {
    asio::post(connection->stream.get_executor(), [connection] {
      connection->closing = true;
      if (connection->state.load() == Connection::State::idle) {
        boost::system::error_code ignored;
        connection->stream.socket().close(ignored);
      }
    });
  }
  asio::post(accept_strand, [self] {
    {
      std::lock_guard lock(self->mutex);
      if (self->finished) return;
    }
    self->grace_timer.expires_after(self->limits.shutdown_grace);
    self->grace_timer.async_wait([self](boost::system::error_code error) {
      if (error) return;
      self->close_all();
      self->finish_if_done(true);
    });
  });
  finish_if_done(false);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { shutdown(); }

namespace {

tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::v4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return tcp::endpoint(asio::ip::address_v4(bytes), address.port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  tcp::endpoint endpoint(asio::ip::address_v6(bytes, address.scope_id), address.port);
  // Asio has no setter for the flow information; it lives in the raw address.
  reinterpret_cast<sockaddr_in6*>(endpoint.data())->sin6_flowinfo = htonl(address.flowinfo);
  return endpoint;
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    return out;
  }
  out.family = SocketAddress::Family::v6;
  const auto v6 = endpoint.address().to_v6();
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  out.flowinfo = ntohl(reinterpret_cast<const sockaddr_in6*>(endpoint.data())->sin6_flowinfo);
  return out;
}

}  // namespace

HttpServerContexts::HttpServerContexts(asio::io_context& shared) : listener(&shared) {}

HttpServerContexts::HttpServerContexts(Runtime& runtime) : listener(&runtime.context()) {
  for (std::size_t i = 0; i < runtime.worker_count(); ++i)
    workers.push_back(&runtime.worker_context(i));
}

template <class Endpoint>
tl::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::bind_endpoint(
    HttpServerContexts contexts, const Endpoint& endpoint, std::shared_ptr<const Router> router,
    HttpServerLimits limits) {
  auto impl = std::make_shared<Impl>(std::move(contexts), std::move(router), limits);
  boost::system::error_code error;
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), error); error)
    return tl::make_unexpected(std::error_code(error));
  if (acceptor.set_option(asio::socket_base::reuse_address(true), error); error) {
    return tl::make_unexpected(std::error_code(error));
  }
  if (acceptor.bind(endpoint, error); error) return tl::make_unexpected(std::error_code(error));
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) {
    return tl::make_unexpected(std::error_code(error));
  }
  impl->local = acceptor.local_endpoint(error);
  if (error) return tl::make_unexpected(std::error_code(error));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

tl::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::bind(
    HttpServerContexts contexts, std::string_view address, std::uint16_t port,
    std::shared_ptr<const Router> router, HttpServerLimits limits) {
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(std::string(address), error);
  if (error) return tl::make_unexpected(std::error_code(error));
  return bind_endpoint(std::move(contexts), tcp::endpoint(ip, port), std::move(router), limits);
}

tl::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::bind(
    HttpServerContexts contexts, const SocketAddress& address, std::shared_ptr<const Router> router,
    HttpServerLimits limits) {
  return bind_endpoint(std::move(contexts), to_endpoint(address), std::move(router), limits);
}

std::string HttpServer::local_address() const {
  const auto& local = impl_->local;
  const std::string host = local.address().to_string();
  return (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
}

std::uint16_t HttpServer::local_port() const { return impl_->local.port(); }

SocketAddress HttpServer::local_socket_address() const { return from_endpoint(impl_->local); }

void HttpServer::start(std::function<void()> on_finished) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || impl_->accepting) return;
    impl_->accepting = true;
    impl_->on_finished = std::move(on_finished);
  }
  asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
}

void HttpServer::shutdown() { impl_->begin_shutdown(); }

void HttpServer::abort() {
  impl_->begin_shutdown();
  impl_->close_all();
  impl_->finish_if_done(true);
}

}  // namespace wem::runtime
