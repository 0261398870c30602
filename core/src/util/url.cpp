#include "wem/core/url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "wem/core/text.hpp"

namespace wem {
namespace {

using Unexpected = tl::unexpected<UrlError>;

Unexpected fail(const char* message) {
  return Unexpected(UrlError{UrlError::Kind::invalid, message});
}

// The largest value of one port or IPv4 number that we keep exactly; bigger
// ones saturate here, which is enough to know they are out of range.
constexpr std::uint64_t number_saturation = std::uint64_t{1} << 40;
constexpr std::uint64_t max_port = 65535;
constexpr std::size_t ipv4_max_parts = 4;
constexpr int max_ipv4_byte = 255;
// An IPv6 address is eight groups of 16 bits.
constexpr std::size_t ipv6_groups = 8;
constexpr std::size_t ipv6_max_hex_digits = 4;
constexpr int end_of_input = -1;

bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  const unsigned char l = c | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// standard works on scalar values, so other byte sequences have no meaning.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The percent-encode sets, each a superset of the one before it. Every byte
// at or above 0x80 is in all of them, so encoding the UTF-8 bytes one by one
// equals encoding each code point.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <class InSet>
void percent_encode_append(std::string& out, std::string_view s, InSet in_set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// "%" followed by two hex digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(static_cast<unsigned char>(s[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Decimal digits, saturating at `number_saturation`.
std::uint64_t saturating_decimal(std::string_view digits) {
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > number_saturation) return number_saturation;
  }
  return v;
}

// One part of an IPv4 address: decimal, "0x"/"0X" hexadecimal or "0" octal;
// "0x" alone is zero. Empty on failure; large values saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char ch : part) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    if (v < number_saturation) v = v * radix + static_cast<unsigned>(d);
  }
  return v < number_saturation ? v : number_saturation;
}

// Whether the last label (ignoring one trailing dot) is a number, which makes
// the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return false;
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::array<std::uint64_t, ipv4_max_parts> numbers{};
  std::size_t count = 0;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count == ipv4_max_parts) return std::nullopt;
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > max_ipv4_byte) return std::nullopt;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, ipv6_groups>;

// A read position in the text of an IPv6 address.
struct Ipv6Reader {
  std::string_view text;
  std::size_t p = 0;

  // The byte `ahead` places on, or `end_of_input`.
  int peek(std::size_t ahead = 0) const {
    return p + ahead < text.size() ? static_cast<unsigned char>(text[p + ahead]) : end_of_input;
  }
  bool at_end() const { return peek() == end_of_input; }
  bool at_digit() const { return !at_end() && is_ascii_digit(static_cast<unsigned char>(peek())); }
};

// Up to four hex digits as one group; none read leaves the position as it was.
unsigned read_hex_group(Ipv6Reader& in) {
  unsigned value = 0;
  for (std::size_t length = 0; length < ipv6_max_hex_digits && !in.at_end(); ++length) {
    const int digit = hex_value(static_cast<unsigned char>(in.peek()));
    if (digit < 0) break;
    value = value * 16 + static_cast<unsigned>(digit);
    ++in.p;
  }
  return value;
}

// One decimal number of an embedded IPv4 address (the reader is on a digit):
// no leading zeros, at most `max_ipv4_byte`.
std::optional<int> read_ipv4_byte(Ipv6Reader& in) {
  int value = -1;
  while (in.at_digit()) {
    const int digit = in.peek() - '0';
    if (value == 0) return std::nullopt;
    value = value == -1 ? digit : value * 10 + digit;
    if (value > max_ipv4_byte) return std::nullopt;
    ++in.p;
  }
  return value;
}

// The dotted IPv4 address that ends an IPv6 address, written into the two
// groups from `group` on; exactly four numbers.
bool read_embedded_ipv4(Ipv6Reader& in, Ipv6& address, std::size_t& group) {
  std::size_t numbers_seen = 0;
  while (!in.at_end()) {
    if (numbers_seen > 0) {
      if (in.peek() != '.' || numbers_seen == ipv4_max_parts) return false;
      ++in.p;
    }
    if (!in.at_digit()) return false;
    const auto number = read_ipv4_byte(in);
    if (!number) return false;
    address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *number);
    ++numbers_seen;
    if (numbers_seen % 2 == 0) ++group;
  }
  return numbers_seen == ipv4_max_parts;
}

// Moves the groups written after the "::" at `compress` to the end of the
// address; the ones skipped over stay zero.
void expand_compression(Ipv6& address, std::size_t group, std::size_t compress) {
  std::size_t swaps = group - compress;
  group = ipv6_groups - 1;
  while (group != 0 && swaps > 0) {
    std::swap(address[group], address[compress + swaps - 1]);
    --group;
    --swaps;
  }
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  Ipv6Reader in{s};
  if (in.peek() == ':') {
    if (in.peek(1) != ':') return std::nullopt;
    in.p += 2;
    compress = ++group;
  }
  while (!in.at_end()) {
    if (group == ipv6_groups) return std::nullopt;
    if (in.peek() == ':') {
      if (compress) return std::nullopt;
      ++in.p;
      compress = ++group;
      continue;
    }
    const std::size_t start = in.p;
    const unsigned value = read_hex_group(in);
    if (in.peek() == '.') {
      // An embedded IPv4 address fills the last two groups.
      if (in.p == start || group > ipv6_groups - 2) return std::nullopt;
      in.p = start;
      if (!read_embedded_ipv4(in, address, group)) return std::nullopt;
      break;
    }
    if (in.peek() == ':') {
      ++in.p;
      if (in.at_end()) return std::nullopt;
    } else if (!in.at_end()) {
      return std::nullopt;
    }
    address[group++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    expand_compression(address, group, *compress);
  } else if (group != ipv6_groups) {
    return std::nullopt;
  }
  return address;
}

// Lowercase hex groups; the first longest run of two or more zero groups
// becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < ipv6_groups;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < ipv6_groups && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < ipv6_groups; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != ipv6_groups - 1) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case 0x7F: return true;
    default: return c < 0x20;
  }
}

bool has_punycode_label(std::string_view domain) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    if (label.starts_with("xn--")) return true;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

struct Host {
  std::string text;
  HostKind kind;
};

// `text` is not empty.
tl::expected<Host, UrlError> parse_host(std::string_view text) {
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return fail("unclosed IPv6 address");
    const auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return Host{serialize_ipv6(*address), HostKind::ipv6};
  }
  std::string domain = percent_decode(text);
  for (char& c : domain) {
    // Non-ASCII hosts and "xn--" labels need internationalised-domain
    // mapping and validation, which this parser leaves out: refusing them is
    // safer than accepting a host the standard would map or reject.
    if (static_cast<unsigned char>(c) >= 0x80) return fail("internationalised host name");
    c = ascii_lower(c);
  }
  if (has_punycode_label(domain)) return fail("internationalised host name");
  for (char c : domain)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail("forbidden host code point");
  if (ends_in_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) return fail("invalid IPv4 address");
    return Host{serialize_ipv4(*address), HostKind::ipv4};
  }
  return Host{std::move(domain), HostKind::domain};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  auto dot_at = [&](std::size_t i, std::size_t& next) {
    if (i < s.size() && s[i] == '.') return next = i + 1, true;
    if (s.size() - i >= 3 && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E'))
      return next = i + 3, true;
    return false;
  };
  std::size_t mid = 0, end = 0;
  return dot_at(0, mid) && dot_at(mid, end) && end == s.size();
}

bool is_path_delimiter(char c) { return c == '/' || c == '\\'; }

// Appends the path that starts at `s[p]` (after the host and port) to
// `url.path` and returns where the query or fragment starts.
std::size_t parse_path(std::string_view s, std::size_t p, Url& url) {
  if (p < s.size() && is_path_delimiter(s[p])) ++p;
  std::string& path = url.path;
  path.clear();
  std::string segment;
  for (;;) {
    const bool at_end = p == s.size() || s[p] == '?' || s[p] == '#';
    if (at_end || is_path_delimiter(s[p])) {
      if (is_double_dot(segment)) {
        const std::size_t last = path.rfind('/');
        if (last != std::string::npos) path.erase(last);
        if (at_end) path.push_back('/');
      } else if (is_single_dot(segment)) {
        if (at_end) path.push_back('/');
      } else {
        path.push_back('/');
        path += segment;
      }
      segment.clear();
      if (at_end) return p;
      ++p;
      continue;
    }
    percent_encode_append(segment, s.substr(p, 1), in_path_set);
    ++p;
  }
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? https_default_port : http_default_port;
}

// Outer C0 controls and spaces go; tabs and newlines go everywhere.
std::string strip_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  return cleaned;
}

bool is_scheme_code_point(unsigned char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then
// ":". Stored in lowercase; returns the offset after the ":".
tl::expected<std::size_t, UrlError> parse_scheme(std::string_view s, Url& url) {
  if (s.empty() || !is_ascii_alpha(static_cast<unsigned char>(s[0]))) return fail("missing scheme");
  std::size_t p = 0;
  while (p < s.size() && is_scheme_code_point(static_cast<unsigned char>(s[p]))) ++p;
  if (p == s.size() || s[p] != ':') return fail("missing scheme");
  url.scheme = to_ascii_lower(s.substr(0, p));
  if (url.scheme != "http" && url.scheme != "https")
    return Unexpected(UrlError{UrlError::Kind::unsupported_scheme, "unsupported scheme"});
  return p + 1;
}

// The authority starting at `begin` ends at the first slash, backslash, "?"
// or "#".
std::size_t authority_end(std::string_view s, std::size_t begin) {
  std::size_t end = begin;
  while (end < s.size() && !is_path_delimiter(s[end]) && s[end] != '?' && s[end] != '#') ++end;
  return end;
}

// Moves the user information at the front of `authority` into `url` and
// returns the rest. The last "@" ends it; earlier ones belong to it and are
// encoded like any other member of the userinfo set.
std::string_view take_userinfo(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return authority;
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  percent_encode_append(url.username, userinfo.substr(0, colon), in_userinfo_set);
  if (colon != std::string_view::npos)
    percent_encode_append(url.password, userinfo.substr(colon + 1), in_userinfo_set);
  return authority.substr(at + 1);
}

// Where the host ends: at the first ":" outside brackets.
std::size_t host_end(std::string_view authority) {
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == ':' && !in_brackets) return i;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  return authority.size();
}

// The digits after the host's ":"; none at all is no port.
tl::expected<void, UrlError> parse_port(std::string_view digits, Url& url) {
  for (char c : digits)
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return fail("invalid port");
  if (digits.empty()) return {};
  const std::uint64_t port = saturating_decimal(digits);
  if (port > max_port) return fail("port out of range");
  if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  return {};
}

tl::expected<void, UrlError> parse_host_and_port(std::string_view authority, Url& url) {
  const std::size_t end = host_end(authority);
  if (end == 0) return fail("missing host");
  auto host = parse_host(authority.substr(0, end));
  if (!host) return Unexpected(std::move(host.error()));
  url.host = std::move(host->text);
  url.host_kind = host->kind;
  if (end == authority.size()) return {};
  return parse_port(authority.substr(end + 1), url);
}

// The query from a "?" at `p` and the fragment from a "#" after it.
void parse_query_and_fragment(std::string_view s, std::size_t p, Url& url) {
  if (p < s.size() && s[p] == '?') {
    const std::size_t hash = s.find('#', p + 1);
    url.query.emplace();
    percent_encode_append(*url.query, s.substr(p + 1, hash == s.npos ? s.npos : hash - p - 1),
                          in_special_query_set);
    p = hash == s.npos ? s.size() : hash;
  }
  if (p < s.size() && s[p] == '#') {
    url.fragment.emplace();
    percent_encode_append(*url.fragment, s.substr(p + 1), in_fragment_set);
  }
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme;
  out += "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) {
      out.push_back(':');
      out += password;
    }
    out.push_back('@');
  }
  out += host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme;
  out += "://";
  out += host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::uint16_t Url::port_or_default() const { return port.value_or(default_port(scheme)); }

tl::expected<Url, UrlError> parse_url(std::string_view input) {
  const std::string cleaned = strip_input(input);
  const std::string_view s = cleaned;
  if (!is_valid_utf8(s)) return fail("not valid UTF-8");
  Url url;
  const auto scheme_end = parse_scheme(s, url);
  if (!scheme_end) return Unexpected(scheme_end.error());
  // Any run of slashes and backslashes leads to the authority.
  std::size_t begin = *scheme_end;
  while (begin < s.size() && is_path_delimiter(s[begin])) ++begin;
  const std::size_t end = authority_end(s, begin);
  const std::string_view host_and_port = take_userinfo(s.substr(begin, end - begin), url);
  if (auto host = parse_host_and_port(host_and_port, url); !host)
    return Unexpected(std::move(host.error()));
  parse_query_and_fragment(s, parse_path(s, end, url), url);
  return url;
}

}  // namespace wem
