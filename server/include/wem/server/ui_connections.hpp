// The live connections of open browser UIs: the registry that bounds and
// owns them, and the WebSocket at GET /api/ui/connection that each UI keeps.
//
// Registry (`UiConnections`): at most `ui_connection_permits` connections,
// live or still switching protocols, each holding one permit from the
// upgrade until its task ends, however it ends. `attach` starts the task of
// an upgraded socket, or drops the socket (no close frame) once shutdown has
// begun. `shutdown` tells every task to close (1001), refuses every later
// permit, waits up to `ui_shutdown_drain` for the tasks, then cancels the
// rest and waits for them to end; a second call finds nothing and returns at
// once.
//
// Connection: the client sends text pings {"type":"ping","id":ID} (ID 1 to
// `max_ping_id_bytes` ASCII bytes, no other member) and gets
// {"id":ID,"type":"pong"} for each; nothing else is sent but one final close
// frame. The connection closes on silence (`heartbeat_idle_timeout`), on
// more than `heartbeat_rate_limit` frames of any kind within a second, on a
// bad or binary message, on an oversized or malformed frame, when the login
// session it was opened with (if any; bearer, Basic and loopback ones have
// none) is no longer live before a reply, and at shutdown. The close codes
// and reasons are in ui_connections.cpp.
//
// Thread-safety: `UiConnections` is a cheap handle, copies share one
// registry; every member may be called from any thread. The registry's
// mutex is held only for a few steps without waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wem/core/json_record.hpp"
#include "wem/runtime/http_router.hpp"
#include "wem/runtime/sync.hpp"
#include "wem/server/auth_state.hpp"
#include "wem/server/watched_stream.hpp"

namespace wem::server {

inline constexpr std::size_t ui_connection_permits = 128;
inline constexpr std::chrono::seconds ui_shutdown_drain{2};

inline constexpr std::size_t max_ping_id_bytes = 64;
inline constexpr std::size_t max_ui_message_bytes = 1024;
inline constexpr std::chrono::seconds heartbeat_idle_timeout{30};
inline constexpr std::uint32_t heartbeat_rate_limit = 10;
inline constexpr std::chrono::seconds heartbeat_rate_window{1};
inline constexpr std::chrono::seconds session_recheck_timeout{1};
inline constexpr std::chrono::seconds reply_send_timeout{1};
inline constexpr std::chrono::milliseconds close_send_timeout{250};
// How long a client may take to finish the opening handshake once its
// request is read: the daemon's 101 must leave within it.
inline constexpr std::chrono::seconds upgrade_write_timeout{30};

using UiSocket = boost::beast::websocket::stream<WatchedStream>;

// The one message a client sends; `type` is "ping". The reply is the same
// record with `type` "pong", written in this member order.
struct Heartbeat {
  std::string id;
  std::string type;
};

class UiConnections {
 public:
  // Tasks run on strands of `executor` (a Runtime's: spread over its workers).
  explicit UiConnections(boost::asio::any_io_executor executor);

  // A permit without waiting: busy when all are taken, closed once shutdown
  // has begun.
  tl::expected<runtime::Semaphore::Permit, runtime::WaitResult> try_permit() const;
  // Starts the heartbeat task of `socket`, or drops all three after shutdown.
  void attach(UiSocket socket, runtime::Semaphore::Permit permit,
              std::optional<CookieSession> session) const;
  // See the file comment. Await it from a strand.
  boost::asio::awaitable<void> shutdown() const;
  // Connection tasks running now.
  std::size_t live() const;

  struct Connections;

 private:
  std::shared_ptr<Connections> state_;
};

namespace connection {

// The handler of GET /api/ui/connection: the WebSocket layer's rejection
// (Beast's own 400 or 426 answer) for a request that is
// not an opening handshake, 503 {"error": ...} when no permit is left or
// shutdown has begun, else 101 with the connection handed to `connections`.
boost::asio::awaitable<Answer> upgrade(UiConnections connections, const runtime::Request& request);

// The task of one upgraded socket, started by `UiConnections::attach`; it
// ends when the connection does, releasing `permit`.
boost::asio::awaitable<void> heartbeat(UiSocket socket, runtime::WatchReceiver<bool> shutdown,
                                       runtime::Semaphore::Permit permit,
                                       std::optional<CookieSession> session);

// The reply to one text message: the pong text, or none when the text is
// not a valid ping.
std::optional<std::string> pong_for(std::string_view text);

}  // namespace connection
}  // namespace wem::server

template <>
struct wem::json::RecordInfo<wem::server::Heartbeat> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "Heartbeat";
  static constexpr auto fields =
      std::tuple{field("id", &server::Heartbeat::id), field("type", &server::Heartbeat::type)};
};
