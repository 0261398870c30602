/*
 * Decides who may use the server and which web origins may act on it, from one optional token and
 * one optional public origin. Settings travel from the environment through from_settings to
 * authenticated, which checks them and fills a policy; the request checks then read that policy
 * without changing it. Without a token the policy admits every request and validate_listener
 * accepts loopback addresses alone, so that check belongs before the server starts to listen. With
 * a token, authorized judges the Authorization header, while cookie_digest and keyed_digest derive
 * HMAC values keyed by the token.
 */
#include "wem/server/access_policy.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wem/core/text.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/digest.hpp"
#include "wem/server/request_headers.hpp"

namespace wem::server {
namespace {

// The label views include their terminating zero byte. keyed_digest joins label and data with
// nothing between them, so this byte marks where the label ends.
static_assert(cookie_label.size() == 22 && cookie_label.back() == '\0');
static_assert(session_key_label.size() == 19 && session_key_label.back() == '\0');
// Two uses of the same token key stay apart only while their labels differ.
static_assert(cookie_label != session_key_label);

constexpr std::string_view fetch_metadata_prefix = "sec-fetch-";
constexpr std::string_view origin_requires_token = "WEM_PUBLIC_ORIGIN requires WEM_API_TOKEN";
constexpr std::string_view origin_not_absolute =
    "WEM_PUBLIC_ORIGIN must be an absolute HTTP(S) origin";
constexpr std::string_view origin_not_bare =
    "WEM_PUBLIC_ORIGIN must contain only HTTP(S) scheme, host, and optional port";
constexpr std::string_view listener_needs_token =
    "non-loopback listeners require WEM_API_TOKEN; configure a protected environment file";

// Built from the constants that authenticated tests, so the message follows when a limit changes.
// It quotes the rule and leaves out the rejected token.
std::string token_rule_text() {
  return std::string(token_variable) + " must contain " + std::to_string(min_token_bytes) + ".." +
         std::to_string(max_token_bytes) + " printable ASCII characters without whitespace";
}

// The result converts to any tl::expected whose error is DaemonError, so functions with different
// value types can all return it.
tl::unexpected<DaemonError> refuse(std::string_view message, std::vector<std::string> causes = {}) {
  return tl::make_unexpected(DaemonError{std::string(message), std::move(causes)});
}

// Every byte is compared, whatever the first difference: the time tells
// nothing about how much of a guess was right.
bool equal_digests(const AuthDigest& a, const AuthDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 0x21 to 0x7E leaves out the space (0x20) and DEL (0x7F). Bytes above 0x7F fail whether char is
// signed or not: as negative numbers they miss the lower bound, otherwise the upper one. With no
// spaces in a token, the trimming in authorized cannot alter a correct one.
bool is_token_byte(char c) { return c >= 0x21 && c <= 0x7E; }

int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 in its one canonical form: padded to whole quads, "="
// only at the end, and the bits that padding leaves unused all zero. Any
// other spelling of the same bytes is refused, so one credential has one
// text.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  // Empty text passes this test and decodes to an empty string; authorized then refuses it for
  // want of a colon.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> sextets{};
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      // Padding counts only in the last two places of the last quad. An "=" elsewhere goes on to
      // base64_sextet, which gives -1 for it. Padded places keep their initial zero in sextets.
      if (c == '=' && last && k >= 2) {
        ++padding;
        continue;
      }
      sextets[k] = base64_sextet(c);
      // A character after padding is refused too, as in "QQ=A".
      if (padding > 0 || sextets[k] < 0) return std::nullopt;
    }
    // Two "=" leave one byte, so 4 of the 12 bits read are spare; one "=" leaves two bytes and 2
    // spare bits. "QQ==" gives sextets 16 and 16 and decodes to "A" (65), while "QR==" gives 16
    // and 17, has a spare bit set and is refused.
    if ((padding == 2 && (sextets[1] & 0x0F) != 0) || (padding == 1 && (sextets[2] & 0x03) != 0))
      return std::nullopt;
    const std::uint32_t n = static_cast<std::uint32_t>(sextets[0] << 18 | sextets[1] << 12 |
                                                       sextets[2] << 6 | sextets[3]);
    bytes.push_back(static_cast<char>(n >> 16));
    if (padding < 2) bytes.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (padding < 1) bytes.push_back(static_cast<char>(n & 0xFF));
  }
  return bytes;
}

// Browsers send Fetch Metadata on every request; their Basic credentials
// could come from a prompt any site can trigger.
bool from_browser(const runtime::Request& request) {
  // The comparison is case-sensitive, so it relies on header names being held in lower case.
  for (const auto& [name, value] : request.headers)
    if (name.starts_with(fetch_metadata_prefix)) return true;
  return false;
}

// An environment variable: unset is nullopt; set, it must be UTF-8.
tl::expected<std::optional<std::string_view>, DaemonError> read_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy of the
  // name. The returned view points into the environment itself and holds only until that variable
  // is changed.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return refuse(std::string(name) + " must be valid Unicode");
  return text;
}

}  // namespace

// Upper-case digits are refused, so a given value has one spelling and cookie_digest one result
// for it.
bool is_session_cookie_value(std::string_view value) {
  if (value.size() != session_cookie_hex_digits) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

tl::expected<Url, DaemonError> parse_origin(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    // Another scheme parses as a URL, just not as ours.
    if (url.error().kind == UrlError::Kind::unsupported_scheme) return refuse(origin_not_bare);
    return refuse(origin_not_absolute, {url.error().message});
  }
  if (url->has_credentials() || url->path != "/" || url->query || url->fragment)
    return refuse(origin_not_bare);
  return std::move(*url);
}

tl::expected<AccessPolicy, DaemonError> AccessPolicy::from_env() {
  auto origin = read_variable(origin_variable);
  if (!origin) return tl::make_unexpected(std::move(origin.error()));
  auto token = read_variable(token_variable);
  if (!token) return tl::make_unexpected(std::move(token.error()));
  return from_settings(*origin, *token);
}

// A token that is set but empty still counts as given and fails the length rule in authenticated,
// so it stops the start instead of turning authentication off. An origin without a token is an
// error, not a setting to ignore.
tl::expected<AccessPolicy, DaemonError> AccessPolicy::from_settings(
    std::optional<std::string_view> public_origin, std::optional<std::string_view> token) {
  if (token) return authenticated(*token, public_origin);
  if (public_origin) return refuse(origin_requires_token);
  return AccessPolicy();
}

tl::expected<AccessPolicy, DaemonError> AccessPolicy::authenticated(
    std::string_view token, std::optional<std::string_view> public_origin) {
  if (token.size() < min_token_bytes || token.size() > max_token_bytes ||
      !std::all_of(token.begin(), token.end(), is_token_byte))
    return refuse(token_rule_text());
  AccessPolicy policy;
  if (public_origin) {
    auto origin = parse_origin(*public_origin);
    if (!origin) return tl::make_unexpected(std::move(origin.error()));
    policy.public_origin_ = std::move(*origin);
  }
  // The policy keeps both forms: the digest for password_matches to compare with, and the text as
  // the HMAC key. Copies of the policy share the one immutable string through the shared_ptr.
  const auto digest = sha256({token});
  if (!digest) return refuse(std::string(token_variable) + " could not be hashed");
  policy.token_ = std::make_shared<const std::string>(token);
  policy.token_digest_ = *digest;
  return policy;
}

// Only the configured public origin counts. Behind a TLS proxy the server's own connection may be
// plain HTTP, so it cannot tell.
bool AccessPolicy::secure_cookies() const {
  return public_origin_ && public_origin_->scheme == "https";
}

tl::expected<void, DaemonError> AccessPolicy::validate_listener(const SocketAddress& listen) const {
  if (token_mode() || listen.is_loopback()) return {};
  return refuse(listener_needs_token);
}

// Computes HMAC-SHA256 over the label followed by the data, with the token as key. A changed token
// therefore changes each digest. Callers must handle nullopt, which means no token or a failed
// HMAC.
std::optional<AuthDigest> AccessPolicy::keyed_digest(std::string_view label,
                                                     std::string_view data) const {
  if (!token_mode()) return std::nullopt;
  std::string message(label);
  message += data;
  AuthDigest digest{};
  unsigned int length = 0;
  // HMAC hashes a key longer than its block first, as RFC 2104 says.
  if (HMAC(EVP_sha256(), token_->data(), static_cast<int>(token_->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr)
    return std::nullopt;
  return digest;
}

std::optional<AuthDigest> AccessPolicy::cookie_digest(const runtime::Request& request) const {
  if (!token_mode()) return std::nullopt;
  const auto value = single_cookie(request, session_cookie_name, is_session_cookie_value);
  if (!value) return std::nullopt;
  return keyed_digest(cookie_label, *value);
}

// Hashing first gives both sides the same fixed length, as the comparison requires, whatever the
// length of the candidate. A failed hash counts as a mismatch.
bool AccessPolicy::password_matches(std::string_view candidate) const {
  if (!token_mode()) return false;
  const auto digest = sha256({candidate});
  return digest && equal_digests(*digest, token_digest_);
}

bool AccessPolicy::authorized(const runtime::Request& request) const {
  if (!token_mode()) return true;
  const auto header = request.header("authorization");
  // The size limit comes first, so an oversized header is neither scanned nor decoded.
  if (!header || header->size() > max_authorization_bytes || !is_visible_text(*header))
    return false;
  const std::size_t space = header->find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view scheme = header->substr(0, space);
  const std::string_view credentials = trim_ows(header->substr(space + 1));
  if (ascii_iequals(scheme, "bearer")) return password_matches(credentials);
  if (!ascii_iequals(scheme, "basic") || from_browser(request)) return false;
  const auto decoded = decode_canonical_base64(credentials);
  if (!decoded) return false;
  // The first colon ends the user name; later ones belong to the password, as a token may itself
  // contain ":".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos || std::string_view(*decoded).substr(0, colon) != basic_user_name)
    return false;
  return password_matches(std::string_view(*decoded).substr(colon + 1));
}

bool AccessPolicy::same_origin(const runtime::Request& request, const Url& own_origin) const {
  // "same-site" and "cross-site" are refused here, before any URL is compared. A request without
  // this header goes on to the checks below.
  if (const auto site = request.header("sec-fetch-site");
      site && *site != "none" && *site != "same-origin")
    return false;
  // A configured public origin replaces the server's own; the two are not alternatives.
  const std::string expected = (public_origin_ ? *public_origin_ : own_origin).origin();
  for (const std::string_view name : {"origin", "referer"}) {
    const auto value = request.header(name);
    // An absent header is no objection, so a request with neither header passes. Callers that need
    // proof of origin use required_origin.
    if (!value) continue;
    if (!is_visible_text(*value)) return false;
    const auto url = parse_url(*value);
    if (!url || url->origin() != expected) return false;
  }
  return true;
}

bool AccessPolicy::required_origin(const runtime::Request& request, const Url& own_origin) const {
  // Exactly one Origin header must be present. The count also makes the dereference below valid.
  const auto origins = std::count_if(request.headers.begin(), request.headers.end(),
                                     [](const auto& header) { return header.first == "origin"; });
  if (origins != 1) return false;
  const std::string_view value = *request.header("origin");
  // parse_origin is stricter than the parse in same_origin: a value with a path, query or
  // credentials is refused even if its origin matches.
  return is_visible_text(value) && parse_origin(value) && same_origin(request, own_origin);
}

}  // namespace wem::server
