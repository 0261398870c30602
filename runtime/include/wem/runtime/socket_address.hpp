// A numeric socket address: IPv4 with port, or IPv6 with port, flow
// information and scope id. Host names are never resolved.
//
// Plain value, free of Asio so that pure code can hold and compare it; safe
// to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace wem::runtime {

inline constexpr std::string_view invalid_socket_address_text = "invalid socket address syntax";

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only; never parsed from or shown in text
  std::uint32_t scope_id = 0;  // IPv6 only

  // "127.0.0.1:0", "[::1]:8080", "[fe80::1%2]:0" (a decimal scope id). Any
  // other text, host names included, fails with `invalid_socket_address_text`.
  static tl::expected<SocketAddress, std::string> parse(std::string_view text);
  // The standard text form: "a.b.c.d:port", "[v6]:port", or "[v6%scope]:port"
  // when the scope id is not zero; flow information is never shown. IPv6 is
  // written in its RFC 5952 form.
  std::string to_string() const;
  // The address alone: "a.b.c.d" or "v6" (no brackets, no scope).
  std::string address_text() const;

  // Equal as socket addresses: family, address and port, and for IPv6 also
  // flow information and scope id.
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace wem::runtime
