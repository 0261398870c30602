// Identifiers of stored records: a prefix and a random version-4 UUID, drawn
// from the operating system's random source.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace wem {

// Random bits of the UUID behind an identifier.
inline constexpr std::size_t id_random_bytes = 16;
// Hex digits after the prefix and its underscore.
inline constexpr std::size_t id_hex_digits = 2 * id_random_bytes;

// Fills `out` with `size` bytes from the operating system's random source
// (getrandom(2), falling back to /dev/urandom, on Linux; arc4random_buf on
// macOS and the BSDs). Fails only when the system cannot deliver them at all;
// `out` is then unspecified.
tl::expected<void, std::error_code> os_random_bytes(void* out, std::size_t size);

// The 32 lowercase hex digits of a fresh random version-4 UUID (RFC 4122
// variant), without hyphens. Fails with the OS error when no random bytes can
// be had.
tl::expected<std::string, std::error_code> try_uuid_hex();

// prefix + "_" + the digits of `try_uuid_hex`. Fails as that does.
tl::expected<std::string, std::error_code> try_new_id(std::string_view prefix);

// As `try_new_id`, for callers that have no way to report an error. When the
// system's random source fails (it practically cannot: no getrandom(2) and no
// /dev/urandom) this prints the reason on standard error and terminates the
// process rather than hand out an identifier that might not be unique.
std::string new_id(std::string_view prefix);

}  // namespace wem
