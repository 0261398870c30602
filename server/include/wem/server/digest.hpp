// The SHA-256 digest the daemon takes of a token, of a session's key and of
// an answer (its conditional reads' tags), through OpenSSL.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "wem/engine/engine.hpp"

namespace wem::server {

// The SHA-256 digest of `parts` one after the other; none only when OpenSSL
// fails (out of memory, say).
std::optional<AuthDigest> sha256(std::initializer_list<std::string_view> parts);

}  // namespace wem::server
