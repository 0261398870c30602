/*
 * Picks one named cookie out of a request's headers and builds the text of a Set-Cookie header. On
 * the reading side, single_cookie skips pieces that is_visible_text refuses and hands the value to
 * the caller's own check; a second match, or a value that check refuses, ends in no cookie.
 */
#include "wem/server/request_headers.hpp"

#include "wem/core/text.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

bool is_visible_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The returned view points into the request's header text, so it must not outlive `request`.
std::optional<std::string_view> single_cookie(const runtime::Request& request,
                                              std::string_view name,
                                              bool (*well_formed)(std::string_view value)) {
  std::optional<std::string_view> found;
  for (const auto& [header, value] : request.headers) {
    // Compared as is, so header names must already be in lower case.
    if (header != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view piece = trim_ows(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos || !is_visible_text(piece)) continue;
      if (piece.substr(0, equals) != name) continue;
      // A repeated name is refused, not resolved by order: `a=1; a=2` yields no cookie.
      if (found) return std::nullopt;
      found = piece.substr(equals + 1);
      if (!well_formed(*found)) return std::nullopt;
    }
  }
  return found;
}

std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age_s,
                       bool secure) {
  std::string cookie(name);
  cookie += '=';
  cookie += value;
  cookie += "; HttpOnly; SameSite=Strict; Path=/; Max-Age=";
  cookie += std::to_string(max_age_s);
  if (secure) cookie += "; Secure";
  return cookie;
}

}  // namespace wem::server
