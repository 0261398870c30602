// A narrow parser for absolute http and https URLs, following the WHATWG URL
// Standard's basic URL parser for that subset, without a base URL.
//
// What it accepts and how it normalises:
// - Leading and trailing C0 controls and spaces are stripped, and every tab,
//   line feed and carriage return is removed wherever it stands.
// - The scheme is matched ASCII case-insensitively and stored in lowercase.
// - Any number of "/" and "\" may follow "http:" or "https:"; "\" also ends
//   the host and separates path segments.
// - User name and password are kept percent-encoded.
// - The host is percent-decoded and lowercased; a host that ends in a number
//   is read as an IPv4 address (decimal, octal "0..." or hexadecimal "0x..."
//   parts, shorthand forms such as "0x7f.1") and written in dotted decimal; a
//   bracketed host is an IPv6 address, written in its shortest form.
// - A port equal to the scheme's default (80, 443) is dropped.
// - "." and ".." path segments (also spelled "%2e") are resolved; an empty
//   path becomes "/".
// - Path, query and fragment are percent-encoded as the standard says, bytes
//   at or above 0x80 included; existing "%" escapes are kept as they are.
//
// What it refuses (where the standard would accept):
// - Every scheme other than http and https (`UrlError::Kind::unsupported_scheme`);
//   such a URL is not checked any further, so its text may or may not be
//   valid for its own scheme.
// - Relative references: there is no base URL, so input without a scheme fails.
// - Host names that need internationalised-domain processing: any non-ASCII
//   code point in the host after percent-decoding, and any label starting
//   with "xn--". These fail with `UrlError::Kind::invalid`.
// - Input that is not well-formed UTF-8.
//
// Errors are values; nothing throws except std::bad_alloc. The functions keep
// no state and are safe to call from any thread; `Url` is plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace wem {

struct UrlError {
  enum class Kind : std::uint8_t {
    invalid,             // not a valid absolute URL (or refused, see above)
    unsupported_scheme,  // a syntactically valid scheme other than http or https
  };
  Kind kind = Kind::invalid;
  // A short lowercase phrase for logs and causes, e.g. "invalid port". Callers
  // answer their users with their own fixed texts.
  std::string message;
};

enum class HostKind : std::uint8_t {
  domain,  // an ASCII domain in lowercase
  ipv4,    // dotted decimal, e.g. "127.0.0.1"
  ipv6,    // bracketed, compressed, lowercase hex, e.g. "[::1]"
};

// A parsed absolute http(s) URL. Every text field is already serialized and
// normalised as the standard prescribes, so `href()` is the plain
// concatenation of the parts.
struct Url {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded; may be empty
  std::string password;  // percent-encoded; may be empty
  std::string host;      // serialized; never empty
  HostKind host_kind = HostKind::domain;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the default
  std::string path = "/";               // serialized; always starts with "/"
  std::optional<std::string> query;     // without the "?"; present (maybe empty) when "?" was given
  std::optional<std::string> fragment;  // without the "#"; present (maybe empty) when "#" was given

  // The serialization: scheme "://" [username [":" password] "@"] host
  // [":" port] path ["?" query] ["#" fragment].
  std::string href() const;
  // The serialized origin: scheme "://" host [":" port]. Two URLs have the
  // same origin exactly when these texts are equal.
  std::string origin() const;
  // True when a user name or a password is present.
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The explicit port, or the scheme's default.
  std::uint16_t port_or_default() const;

  bool operator==(const Url&) const = default;
};

// The default port of "http" (80) and "https" (443).
inline constexpr std::uint16_t http_default_port = 80;
inline constexpr std::uint16_t https_default_port = 443;

// Parses `input` as an absolute http or https URL; see the file comment.
tl::expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace wem
