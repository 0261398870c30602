/*
 * Converts socket addresses between text and the binary SocketAddress. Parsing splits the host
 * from the port, lets inet_pton judge the host and stores its bytes in network order; formatting
 * passes the same bytes to inet_ntop, so no byte swapping is needed. The text that comes back may
 * be a shorter spelling of what was parsed.
 */
#include "wem/runtime/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace wem::runtime {
namespace {

// Decimal digits only, no sign, within `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most max before the next multiplication and the
    // 64-bit sum cannot overflow for the types used here. With max 65535, "65536" passes as 6553
    // and fails on its last digit; leading zeros are accepted, so "0080" gives 80.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

// Only the strict dotted form with four decimal parts: inet_pton accepts no
// shorthand forms, unlike inet_aton.
bool parse_v4(std::string_view text, SocketAddress& out) {
  // Longest form: "255.255.255.255".
  constexpr std::size_t max_v4_text = 15;
  if (text.size() > max_v4_text) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  in_addr address{};
  if (inet_pton(AF_INET, owned.c_str(), &address) != 1) return false;
  out.family = SocketAddress::Family::v4;
  std::memcpy(out.bytes.data(), &address, sizeof address);
  return true;
}

bool parse_v6(std::string_view text, SocketAddress& out) {
  // Longest form: eight groups of four digits, or the IPv4-mapped form.
  constexpr std::size_t max_v6_text = 45;
  if (text.size() > max_v6_text) return false;
  const std::string owned(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, owned.c_str(), &address) != 1) return false;
  out.family = SocketAddress::Family::v6;
  std::memcpy(out.bytes.data(), &address, sizeof address);
  return true;
}

tl::unexpected<std::string> invalid() {
  return tl::make_unexpected(std::string(invalid_socket_address_text));
}

}  // namespace

tl::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    // For "[fe80::1%3]:443" close is 10, host becomes "fe80::1%3" and port_text "443". "[::1]" is
    // refused because the port is mandatory.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid();
    }
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    const std::size_t percent = host.find('%');
    if (percent != std::string_view::npos) {
      // The scope must be a number: an interface name such as "eth0" fails, and so does an empty
      // scope.
      const auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1), UINT32_MAX);
      if (!scope) return invalid();
      out.scope_id = *scope;
      host = host.substr(0, percent);
    }
    if (!parse_v6(host, out)) return invalid();
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    if (!parse_v4(text.substr(0, colon), out)) return invalid();
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_decimal<std::uint16_t>(port_text, UINT16_MAX);
  if (!port) return invalid();
  out.port = *port;
  return out;
}

std::string SocketAddress::address_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == Family::v4) {
    in_addr address{};
    std::memcpy(&address, bytes.data(), sizeof address);
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  } else {
    in6_addr address{};
    std::memcpy(&address, bytes.data(), sizeof address);
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  }
  return buffer;
}

std::string SocketAddress::to_string() const {
  const std::string port_text = std::to_string(port);
  // Appended piece by piece: GCC 12 warns (falsely) about `"[" + text`.
  std::string out;
  if (family == Family::v4) {
    out = address_text();
  } else {
    out += '[';
    out += address_text();
    // Scope 0 means no scope, so a parsed "%0" is not written back.
    if (scope_id != 0) {
      out += '%';
      out += std::to_string(scope_id);
    }
    out += ']';
  }
  out += ':';
  out += port_text;
  return out;
}

}  // namespace wem::runtime
