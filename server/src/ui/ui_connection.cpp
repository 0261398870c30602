#include <any>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <utility>

#include "wem/runtime/switched_connection.hpp"
#include "wem/server/ui_connections.hpp"

namespace wem::server::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Permit = runtime::Semaphore::Permit;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int status_switching_protocols = 101;

// One close frame the daemon sends before it ends a connection.
struct Closing {
  websocket::close_code code;
  std::string_view reason;
};

constexpr Closing shutting_down{websocket::close_code::going_away, "server shutting down"};
constexpr Closing idle_timeout{websocket::close_code::policy_error, "heartbeat idle timeout"};
constexpr Closing bad_frame{websocket::close_code::too_big, "invalid or oversized frame"};
constexpr Closing rate_limited{websocket::close_code::policy_error, "heartbeat rate limit"};
constexpr Closing bad_ping{websocket::close_code::policy_error,
                           "expected ping with a bounded ASCII id"};
constexpr Closing binary_message{websocket::close_code::policy_error, "text JSON required"};
constexpr Closing session_ended{websocket::close_code::policy_error, "session expired or revoked"};
constexpr Closing peer_closed{websocket::close_code::normal, "closed"};

// What the socket brought, in the order it arrived.
enum class Event { message, ping_frame, pong_frame, close_frame, peer_gone, receive_error };

// What the connection's one outstanding read reports to its task. The read
// and the control frame callback hold it too, so the task may end while a
// read is pending: the read then ends with the socket, into this.
struct Inbox {
  explicit Inbox(asio::any_io_executor executor) : wake(std::move(executor)) {}

  // Waited on with the idle time-out; cancelled when something arrives.
  asio::steady_timer wake;
  beast::flat_buffer message;
  bool reading = false;
  std::optional<beast::error_code> read_end;
  std::deque<websocket::frame_type> controls;
  // A frame header declared more than the size limit (WatchedStream).
  bool oversized = false;
  // The connection's socket while its task runs; null once the task ends,
  // for a read that completes after it.
  UiSocket* socket = nullptr;
};

// Lends the task's socket to its inbox for as long as the task runs.
struct SocketLoan {
  SocketLoan(Inbox& inbox, UiSocket& socket) : inbox(inbox) { inbox.socket = &socket; }
  ~SocketLoan() { inbox.socket = nullptr; }
  SocketLoan(const SocketLoan&) = delete;
  SocketLoan& operator=(const SocketLoan&) = delete;
  Inbox& inbox;
};

// The rate window: the start of the current one and its count.
struct RateWindow {
  Clock::time_point start = Clock::now();
  std::uint32_t count = 0;

  bool admit(Clock::time_point now) {
    if (now - start < heartbeat_rate_window) return ++count <= heartbeat_rate_limit;
    start = now;
    count = 1;
    return true;
  }
};

bool shutdown_seen(const runtime::WatchReceiver<bool>& shutdown) {
  return shutdown.get() || shutdown.is_closed();
}

// The WebSocket settings of every connection: whole messages of bounded
// size, and the daemon's own heartbeat in place of Beast's idle pings.
void configure(UiSocket& socket, std::vector<std::pair<std::string, std::string>> headers) {
  // The size limit is the heartbeat's own (the header watch, read_piece),
  // with its own close frame; the layer's would close first, with a reason
  // of its own.
  socket.read_message_max(0);
  socket.auto_fragment(false);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = upgrade_write_timeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  socket.set_option(timeout);
  // The headers the router's layers gave the 101 answer.
  socket.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::response_type& response) {
        for (const auto& [name, value] : headers) response.set(name, value);
      }));
}

// Reads the rest of the current message piece by piece, so that one over
// the size limit is refused after at most one piece past the limit.
void read_piece(const std::shared_ptr<Inbox>& inbox, const asio::any_io_executor& executor) {
  auto done = [inbox, executor](beast::error_code error, std::size_t) {
    UiSocket* socket = inbox->socket;
    if (!error && inbox->message.size() > max_ui_message_bytes)
      error = websocket::error::message_too_big;
    if (!error && socket && !socket->is_message_done()) return read_piece(inbox, executor);
    inbox->reading = false;
    inbox->read_end = error;
    inbox->wake.cancel();
  };
  inbox->socket->async_read_some(inbox->message, max_ui_message_bytes + 1,
                                 asio::bind_executor(executor, std::move(done)));
}

void start_read(const std::shared_ptr<Inbox>& inbox, const asio::any_io_executor& executor) {
  inbox->reading = true;
  inbox->message.clear();
  read_piece(inbox, executor);
}

Event event_of_read(const beast::error_code& error) {
  if (!error) return Event::message;
  // The close frame itself came through the control callback already.
  if (error == websocket::error::closed) return Event::peer_gone;
  if (error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::operation_aborted || error == beast::error::timeout)
    return Event::peer_gone;
  return Event::receive_error;
}

// The oldest thing that arrived and is not handled yet.
std::optional<Event> take_event(Inbox& inbox) {
  if (!inbox.controls.empty()) {
    const websocket::frame_type kind = inbox.controls.front();
    inbox.controls.pop_front();
    if (kind == websocket::frame_type::ping) return Event::ping_frame;
    if (kind == websocket::frame_type::pong) return Event::pong_frame;
    return Event::close_frame;
  }
  if (inbox.oversized) return Event::receive_error;
  if (!inbox.read_end) return std::nullopt;
  const beast::error_code error = *inbox.read_end;
  inbox.read_end.reset();
  return event_of_read(error);
}

// The next event, waiting for it under the idle time-out; the shutdown
// watch comes first whenever both are there.
asio::awaitable<tl::expected<Event, Closing>> next_event(runtime::WatchReceiver<bool>& shutdown,
                                                         const std::shared_ptr<Inbox>& inbox) {
  std::optional<Event> event = take_event(*inbox);
  if (!event) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (!inbox->reading) start_read(inbox, executor);
    inbox->wake.expires_after(heartbeat_idle_timeout);
    auto changed = shutdown.ready();
    auto woken = inbox->wake.async_wait(use_tuple);
    co_await (std::move(changed) || std::move(woken));
    event = take_event(*inbox);
  }
  if (shutdown_seen(shutdown)) co_return tl::make_unexpected(shutting_down);
  if (!event) co_return tl::make_unexpected(idle_timeout);
  co_return *event;
}

// Whether the login session is still live, asked under the re-check
// time-out; shutdown wins over the answer.
asio::awaitable<std::optional<Closing>> recheck(const CookieSession& session,
                                                runtime::WatchReceiver<bool>& shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor, session_recheck_timeout);
  auto changed = shutdown.ready();
  auto check = session.active();
  auto expired = timer.async_wait(use_tuple);
  auto first = co_await (std::move(changed) || std::move(check) || std::move(expired));
  if (shutdown_seen(shutdown)) co_return shutting_down;
  const bool live = first.index() == 1 && std::get<1>(first) && *std::get<1>(first);
  if (!live) co_return session_ended;
  co_return std::nullopt;
}

enum class Sent { sent, failed, shutting_down };

// Sends the pong under the send time-out; shutdown wins over the send.
asio::awaitable<Sent> reply(UiSocket& socket, const std::string& pong,
                            runtime::WatchReceiver<bool>& shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor, reply_send_timeout);
  socket.text(true);
  auto changed = shutdown.ready();
  auto sent = socket.async_write(asio::buffer(pong), use_tuple);
  auto expired = timer.async_wait(use_tuple);
  auto first = co_await (std::move(changed) || std::move(sent) || std::move(expired));
  if (shutdown_seen(shutdown)) co_return Sent::shutting_down;
  if (first.index() != 1 || std::get<0>(std::get<1>(first))) co_return Sent::failed;
  co_return Sent::sent;
}

// How one event is answered: the pong text (empty for a ping frame, which
// the WebSocket layer answers itself), nothing (a pong frame), or the end.
tl::expected<std::optional<std::string>, std::optional<Closing>> answer_of(Event event,
                                                                           UiSocket& socket,
                                                                           Inbox& inbox) {
  switch (event) {
    case Event::message: {
      if (!socket.got_text()) return tl::make_unexpected(binary_message);
      std::optional<std::string> pong = pong_for(beast::buffers_to_string(inbox.message.data()));
      if (!pong) return tl::make_unexpected(bad_ping);
      return pong;
    }
    case Event::ping_frame: return std::string();
    case Event::pong_frame: return std::nullopt;
    case Event::close_frame: return tl::make_unexpected(peer_closed);
    case Event::peer_gone: return tl::make_unexpected(std::nullopt);
    case Event::receive_error: break;
  }
  return tl::make_unexpected(bad_frame);
}

// The loop of one connection, until it ends: the close frame to send, or
// nullopt to end without one.
asio::awaitable<std::optional<Closing>> serve(UiSocket& socket,
                                              runtime::WatchReceiver<bool>& shutdown,
                                              const std::optional<CookieSession>& session,
                                              const std::shared_ptr<Inbox>& inbox) {
  RateWindow rate;
  for (;;) {
    if (shutdown_seen(shutdown)) co_return shutting_down;
    tl::expected<Event, Closing> event = co_await next_event(shutdown, inbox);
    if (!event) co_return event.error();
    if (!rate.admit(Clock::now())) co_return rate_limited;
    auto answer = answer_of(*event, socket, *inbox);
    if (!answer) co_return answer.error();
    if (!*answer) continue;
    if (session) {
      std::optional<Closing> ended = co_await recheck(*session, shutdown);
      if (ended) co_return ended;
    }
    if ((*answer)->empty()) continue;
    const Sent sent = co_await reply(socket, **answer, shutdown);
    if (sent == Sent::shutting_down) co_return shutting_down;
    if (sent == Sent::failed) co_return std::nullopt;
  }
}

// Sends one close frame, waiting at most the close time-out; what goes
// wrong is of no further use to anyone.
asio::awaitable<void> close(UiSocket& socket, Closing closing) {
  asio::steady_timer timer(co_await asio::this_coro::executor, close_send_timeout);
  const websocket::close_reason reason(closing.code, closing.reason);
  auto sent = socket.async_close(reason, use_tuple);
  auto expired = timer.async_wait(use_tuple);
  co_await (std::move(sent) || std::move(expired));
}

// The request as Beast's handshake reads it.
http::request<http::empty_body> handshake_of(const runtime::Request& request) {
  http::request<http::empty_body> head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(11);
  for (const auto& [name, value] : request.headers) head.insert(name, value);
  return head;
}

bool is_opening_handshake(const http::request<http::empty_body>& head) {
  return websocket::is_upgrade(head) && head[http::field::sec_websocket_version] == "13" &&
         !head[http::field::sec_websocket_key].empty();
}

// Answers the handshake on the switched connection; once it is done the
// connection goes to the registry with its permit. Without a permit the
// request was no opening handshake, and Beast answers its rejection.
asio::awaitable<void> accept(UiConnections connections, runtime::SwitchedConnection switched,
                             http::request<http::empty_body> head, std::shared_ptr<Permit> permit,
                             std::optional<CookieSession> session) {
  UiSocket socket(beast::tcp_stream(std::move(switched.socket)));
  configure(socket, std::move(switched.headers));
  auto [error] = co_await socket.async_accept(head, use_tuple);
  if (error || !permit) co_return;
  connections.attach(std::move(socket), std::move(*permit), std::move(session));
}

}  // namespace

std::optional<std::string> pong_for(std::string_view text) {
  auto ping = json::from_json<Heartbeat>(text);
  if (!ping || ping->type != "ping" || ping->id.empty() || ping->id.size() > max_ping_id_bytes)
    return std::nullopt;
  for (const char c : ping->id)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return json::to_json(Heartbeat{std::move(ping->id), "pong"});
}

asio::awaitable<void> heartbeat(UiSocket socket, runtime::WatchReceiver<bool> shutdown,
                                Permit permit, std::optional<CookieSession> session) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(executor);
  const SocketLoan loan(*inbox, socket);
  socket.control_callback([inbox](websocket::frame_type kind, beast::string_view) {
    inbox->controls.push_back(kind);
    inbox->wake.cancel();
  });
  // Refused as soon as its header is in: the payload may never come.
  socket.next_layer().watch(max_ui_message_bytes, [inbox] {
    inbox->oversized = true;
    inbox->wake.cancel();
  });
  const std::optional<Closing> closing = co_await serve(socket, shutdown, session, inbox);
  if (closing) co_await close(socket, *closing);
  // The permit, the session and the socket go with this frame.
  (void)permit;
}

asio::awaitable<Answer> upgrade(UiConnections connections, const runtime::Request& request) {
  http::request<http::empty_body> head = handshake_of(request);
  std::shared_ptr<Permit> permit;
  if (is_opening_handshake(head)) {
    auto taken = connections.try_permit();
    if (!taken)
      co_return json_error(status_unavailable,
                           "WebSocket connection limit reached or server shutting down");
    permit = std::make_shared<Permit>(std::move(*taken));
  }
  std::optional<CookieSession> session;
  if (const auto* cookie = std::any_cast<CookieSession>(&request.extension)) session = *cookie;
  Answer answer{status_switching_protocols, {}, {}};
  answer.switch_protocols = std::make_shared<const runtime::ProtocolSwitch>(
      [connections, head = std::move(head), permit = std::move(permit),
       session = std::move(session)](runtime::SwitchedConnection switched) {
        auto executor = switched.socket.get_executor();
        asio::co_spawn(executor, accept(connections, std::move(switched), head, permit, session),
                       asio::detached);
      });
  co_return answer;
}

}  // namespace wem::server::connection
