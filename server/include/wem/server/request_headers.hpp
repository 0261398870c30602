// Request header values as the daemon's access checks and handlers read
// them, and the cookies the daemon sets.
//
// A header value is visible text when every byte is a tab or lies in
// 0x20..0x7E. Values that are not are never interpreted: a check that needs
// one treats it as absent or refuses.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wem/runtime/http_router.hpp"

namespace wem::server {

bool is_visible_text(std::string_view value);

// The value of the one cookie named `name` (case-sensitive) among all the
// request's `cookie` headers, when `well_formed` accepts it. None when there
// is no such cookie, when the name occurs twice (a second cookie planted
// beside the real one by another path or subdomain) or when the value is
// malformed.
//
// Each header value is split at ";" into pieces, each trimmed of spaces and tabs and
// split at its first "="; pieces without "=" are skipped. So are pieces that
// are not visible text, one by one: every application on a host shares its
// cookies, and another one's unreadable cookie must not hide this one.
std::optional<std::string_view> single_cookie(const runtime::Request& request,
                                              std::string_view name,
                                              bool (*well_formed)(std::string_view value));

// A `set-cookie` value of the daemon: name=value with "; HttpOnly;
// SameSite=Strict; Path=/; Max-Age=" and `max_age_s`, then "; Secure" when
// `secure` (the public origin uses https).
std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age_s,
                       bool secure);

}  // namespace wem::server
