// What the HTTP server hands to a handler that switches protocols (such as a
// WebSocket upgrade, Answer::switch_protocols): the connection's socket, no
// longer served as HTTP, and the headers of the handler's answer (after
// every router layer), for the new protocol's own opening answer.
//
// Nothing of the connection stays with the HTTP server: it no longer counts
// against its connection bound, and its shutdown does not wait for it; the
// taker owns its end. What the client sent after the request's head is not
// handed over, so the new protocol must be one whose client waits for the
// switch's answer before sending (as a WebSocket client does).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>
#include <vector>

namespace wem::runtime {

struct SwitchedConnection {
  boost::asio::ip::tcp::socket socket;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercase
};

}  // namespace wem::runtime
