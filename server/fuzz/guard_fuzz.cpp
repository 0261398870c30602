// libFuzzer target for what the request guard reads of a request's head: the
// Host, Origin, Referer, Authorization, Cookie, Accept and Fetch Metadata
// headers, the method and the target.
//
// An input is lines: method, target, host, origin, authorization, cookie,
// a second cookie, referer, accept, and a value for both sec-fetch-site and
// sec-fetch-dest; an empty or missing line leaves its header out. For every
// input it checks properties that hold for all heads rather than expected
// answers:
// - nothing crashes, leaks or hits undefined behaviour (the sanitizers turn
//   those into crashes);
// - a request origin is always a bare http origin;
// - only the token itself authorizes: as a bearer token, or as the one
//   canonical base64 text of "qoz:" and the token, never from a browser;
// - a cookie digest is always the keyed digest of a well-formed wem_session
//   value the request sent;
// - a required origin is also a same origin, and an accepted public origin
//   is bare;
// - a login redirect is a 303 of a GET or HEAD to "/login?next=" with the
//   target form-encoded so that it reads back unchanged.
// A violated property calls std::abort() so libFuzzer records the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wem/core/text.hpp"
#include "wem/server/access_guard.hpp"
#include "wem/server/access_policy.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/query.hpp"

namespace {

using namespace wem;
using namespace wem::server;

constexpr std::string_view token = "fuzz-token-0123456789abcdefghijkl";
// base64 of "qoz:" and the token.
constexpr std::string_view basic_credentials =
    "cW96OmZ1enotdG9rZW4tMDEyMzQ1Njc4OWFiY2RlZmdoaWprbA==";

enum Field { method, target, host, origin, authorization, cookie, cookie2, referer, accept, fetch };
constexpr std::array<std::string_view, 10> header_of = {
    "", "", "host", "origin", "authorization", "cookie", "cookie", "referer", "accept", ""};

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "guard_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < header_of.size()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  lines.resize(header_of.size());
  return lines;
}

runtime::Request request_of(const std::vector<std::string>& lines) {
  runtime::Request request;
  request.method = lines[method];
  request.target = lines[target];
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (std::size_t i = host; i < header_of.size(); ++i) {
    if (lines[i].empty()) continue;
    if (i == fetch) {
      request.headers.emplace_back("sec-fetch-site", lines[i]);
      request.headers.emplace_back("sec-fetch-dest", lines[i]);
    } else {
      request.headers.emplace_back(std::string(header_of[i]), lines[i]);
    }
  }
  request.peer_address = "127.0.0.1";
  return request;
}

void check_origin(const runtime::Request& request) {
  const auto own = access::request_origin(request);
  if (!own) return;
  if (own->scheme != "http" || own->has_credentials() || own->path != "/" || own->query ||
      own->fragment)
    fail("request origin is not a bare http origin", own->href());
  (void)access::loopback_host(*own);
}

void check_authorization(const AccessPolicy& policy, const runtime::Request& request,
                         const std::vector<std::string>& lines) {
  if (!policy.authorized(request)) {
    if (lines[authorization] == "Bearer " + std::string(token)) fail("the token was refused");
    return;
  }
  const std::string_view value = lines[authorization];
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) fail("authorized without a scheme", value);
  const std::string_view scheme = value.substr(0, space);
  const std::string_view credentials = trim_ows(value.substr(space + 1));
  const bool bearer = ascii_iequals(scheme, "bearer") && credentials == token;
  const bool basic =
      ascii_iequals(scheme, "basic") && credentials == basic_credentials && lines[fetch].empty();
  if (!bearer && !basic) fail("authorized by something other than the token", value);
}

void check_cookie(const AccessPolicy& policy, const runtime::Request& request,
                  const std::vector<std::string>& lines) {
  const auto digest = policy.cookie_digest(request);
  if (!digest) return;
  const std::string prefix = std::string(session_cookie_name) + "=";
  for (const std::string& header : {lines[cookie], lines[cookie2]}) {
    for (std::size_t at = header.find(prefix); at != std::string::npos;
         at = header.find(prefix, at + 1)) {
      const std::string value = header.substr(at + prefix.size(), session_cookie_hex_digits);
      if (is_session_cookie_value(value) && policy.keyed_digest(cookie_label, value) == digest)
        return;
    }
  }
  fail("cookie digest of no cookie sent", lines[cookie] + "\n" + lines[cookie2]);
}

void check_origins(const AccessPolicy& policy, const runtime::Request& request,
                   const std::vector<std::string>& lines) {
  const auto own = access::request_origin(request);
  const Url fallback = *parse_url("http://127.0.0.1:9110");
  const Url& expected = own ? *own : fallback;
  if (policy.required_origin(request, expected) && !policy.same_origin(request, expected))
    fail("required origin without same origin", lines[origin]);
  if (const auto parsed = parse_origin(lines[origin]);
      parsed && parsed->href() != parsed->origin() + "/")
    fail("accepted origin is not bare", parsed->href());
}

void check_redirect(const runtime::Request& request) {
  const auto redirect = access::login_redirect(request);
  if (!redirect) return;
  if (redirect->status != 303 || (request.method != "GET" && request.method != "HEAD"))
    fail("redirect of the wrong kind", request.method);
  const std::string_view location = redirect->header("location").value_or("");
  constexpr std::string_view prefix = "/login?next=";
  if (!location.starts_with(prefix)) fail("redirect elsewhere", location);
  if (!is_valid_utf8(request.target)) return;
  const auto pairs = parse_form_urlencoded(location.substr(location.find('?') + 1));
  const std::string sent = request.target.empty() ? "/" : request.target;
  if (pairs.size() != 1 || pairs[0].first != "next" || pairs[0].second != sent)
    fail("redirect target does not read back", location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AccessPolicy loopback;
  static const AccessPolicy token_mode = *AccessPolicy::authenticated(token, std::nullopt);
  static const AccessPolicy proxied =
      *AccessPolicy::authenticated(token, std::string_view("https://wem.example"));
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const runtime::Request request = request_of(lines);

  check_origin(request);
  if (!loopback.authorized(request) || loopback.cookie_digest(request))
    fail("loopback mode judged credentials");
  for (const AccessPolicy* policy : {&token_mode, &proxied}) {
    check_authorization(*policy, request, lines);
    check_cookie(*policy, request, lines);
    check_origins(*policy, request, lines);
  }
  check_redirect(request);
  (void)access::public_request(request);
  return 0;
}
