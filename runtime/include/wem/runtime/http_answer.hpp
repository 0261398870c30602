// The answer every HTTP handler of the system returns, and how reading a
// request body ended: plain data, free of Asio, so that pure answer-building
// code can use them without the networking headers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wem::runtime {

// The largest body a route reads unless it sets its own limit.
inline constexpr std::size_t default_body_limit = 2097152;

inline constexpr int status_ok = 200;
inline constexpr int status_not_modified = 304;
inline constexpr int status_not_found = 404;
inline constexpr int status_method_not_allowed = 405;
inline constexpr int status_internal_error = 500;

inline constexpr std::string_view json_content_type = "application/json";

// The connection that a protocol switch takes over (switched_connection.hpp).
struct SwitchedConnection;
using ProtocolSwitch = std::function<void(SwitchedConnection)>;

// One HTTP response, before the HTTP server adds its framing headers
// (content-length, date, connection). Header names are lowercase.
struct Answer {
  int status = status_ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by a handler that switches protocols: the HTTP server writes nothing
  // and hands the connection, with this answer's headers, to it instead.
  std::shared_ptr<const ProtocolSwitch> switch_protocols{};
  // What the answer keeps alive until the HTTP server has written it or
  // given up on the client, then lets go of after the body (such as the
  // share of memory the body is counted in).
  std::shared_ptr<const void> hold{};

  // The value of the first header named `name` (lowercase), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header named `name` (lowercase) by one with `value`.
  void set_header(std::string_view name, std::string value);
  bool operator==(const Answer&) const = default;
};

// How reading the body ended; the HTTP server fills this in. A body that
// could not be read (broken framing, a client that left) reaches no handler:
// the server answers it, or the connection is gone.
struct BodyRead {
  enum class Status { complete, too_large };
  Status status = Status::complete;
  std::string body;  // the whole body when complete
};

}  // namespace wem::runtime
