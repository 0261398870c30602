// What the guard reads of a request: pure functions of its head, kept apart
// from the guard's flow so that they can be fuzzed on their own.
#include <charconv>
#include <string>

#include "wem/core/text.hpp"
#include "wem/server/access_guard.hpp"
#include "wem/server/query.hpp"
#include "wem/server/request_headers.hpp"

namespace wem::server::access {
namespace {

constexpr int status_see_other = 303;
constexpr std::string_view loopback_name = "localhost";
constexpr std::string_view login_page_prefix = "/login?next=";

// The page navigations that are sent to the login page rather than refused.
bool is_ui_page(std::string_view path) {
  return path == "/" || path == "/wem" || path.starts_with("/wem/");
}

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A q parameter's value: a number above 0 and at most 1.
bool positive_quality(std::string_view text) {
  text = trim_ows(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  float q = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
  return error == std::errc() && end == text.data() + text.size() && q > 0 && q <= 1;
}

// One element of an Accept value takes HTML: its media range is text/html
// and no q parameter rules it out.
bool accepts_html_element(std::string_view element) {
  std::size_t semicolon = element.find(';');
  if (!ascii_iequals(trim_ows(element.substr(0, semicolon)), "text/html")) return false;
  while (semicolon != std::string_view::npos) {
    element.remove_prefix(semicolon + 1);
    semicolon = element.find(';');
    const std::string_view parameter = trim_ows(element.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!ascii_iequals(trim_ows(parameter.substr(0, equals)), "q")) continue;
    if (!positive_quality(parameter.substr(equals + 1))) return false;
  }
  return true;
}

bool is_page_navigation(const runtime::Request& request) {
  if (request.header("sec-fetch-dest") == std::optional<std::string_view>("document")) return true;
  const auto accept = request.header("accept");
  if (!accept || !is_visible_text(*accept)) return false;
  std::string_view rest = *accept;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (accepts_html_element(rest.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view request_path(const runtime::Request& request) {
  return request.path.empty() ? std::string_view("/") : std::string_view(request.path);
}

bool has_query(const runtime::Request& request) {
  return request.target.find('?') != std::string::npos;
}

bool is_authentication_request(const runtime::Request& request) {
  const std::string_view path = request_path(request);
  return request.method == "POST" && (path == login_path || path == logout_path);
}

std::optional<Url> request_origin(const runtime::Request& request) {
  const auto host = request.header("host");
  if (!host || !is_visible_text(*host)) return std::nullopt;
  auto url = parse_url("http://" + std::string(*host));
  if (!url || url->has_credentials() || url->path != "/" || url->query || url->fragment)
    return std::nullopt;
  return std::move(*url);
}

bool loopback_host(const Url& origin) {
  if (origin.host_kind == HostKind::domain) return origin.host == loopback_name;
  // The URL parser has written the address in its canonical form; the
  // listener's rule judges it.
  const auto address = SocketAddress::parse(origin.host + ":0");
  return address && address->is_loopback();
}

bool public_request(const runtime::Request& request) {
  const std::string_view path = request_path(request);
  if (request.method == "GET" && path == session_path) return true;
  if (is_read_method(request.method) &&
      (path == "/login" || path == "/login/" || path.starts_with("/login/assets/")))
    return true;
  return is_authentication_request(request);
}

std::optional<Answer> login_redirect(const runtime::Request& request) {
  if (!is_read_method(request.method) || !is_page_navigation(request) ||
      !is_ui_page(request_path(request)))
    return std::nullopt;
  const std::string_view target =
      request.target.empty() ? std::string_view("/") : std::string_view(request.target);
  return Answer{status_see_other,
                {{"location", std::string(login_page_prefix) + form_urlencode(target)}},
                {}};
}

}  // namespace wem::server::access
